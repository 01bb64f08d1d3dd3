/*
 * Runs the main window of a viewer that shows either a live capture device or an AVI file through
 * one control, and source_ says which. A device's picture comes from the control's own preview or,
 * for the gray view, from frames grabTimer_ fetches; previewOn_ and started_ record which of the
 * two runs, and setGray() switches between them. A movie is driven by its position: seek() and
 * showCurrentFrame() move it, and playTick() picks the frame due by the clock. A recording holds
 * the device until stopRecording() gives it back. Failures reach the user through report(), which
 * needs the error count taken before the failing call.
 */
#include "viewer_window.h"

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <QAbstractItemView>
#include <QActionGroup>
#include <QApplication>
#include <QCheckBox>
#include <QCloseEvent>
#include <QComboBox>
#include <QDialog>
#include <QDialogButtonBox>
#include <QDir>
#include <QDockWidget>
#include <QDragEnterEvent>
#include <QDropEvent>
#include <QFileDialog>
#include <QFileInfo>
#include <QFormLayout>
#include <QHBoxLayout>
#include <QLabel>
#include <QLocale>
#include <QMenuBar>
#include <QMessageBox>
#include <QMimeData>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QScreen>
#include <QSettings>
#include <QSlider>
#include <QSpinBox>
#include <QStandardItemModel>
#include <QStandardPaths>
#include <QStatusBar>
#include <QThread>
#include <QVBoxLayout>
#include <algorithm>
#include <cerrno>
#include <climits>
#include <cmath>
#include <cstring>

#include "tessaron/avi_info.h"
#include "tessaron/codecs.h"
#include "tessaron/host_services.h"
#include "tessaron/still_file.h"
#include "tessaron/trace_viewer.h"
#include "tessaron/video_devices.h"

namespace tessaron::viewer {

namespace {

// The two modes a source is opened in: startDevice() sets the first between Close() and Init(),
// openMovie() the second between Close() and InitFromFile().
constexpr short kVideoMode = 0;
constexpr short kSequenceMode = 1;
constexpr int kMaxRecent = 8;
// Not owned, just pointed to. Null means nobody measures the start-up time. setGray() tests it
// once and its slot reads it later, so the clock must live until the first picture is on screen.
const QElapsedTimer* g_startClock = nullptr;

// The preview's period that shows every frame up to the screen's rate: one refresh, in whole
// milliseconds rounded down (16 at 60 Hz), so a 30 or 50 fps device is shown whole.
uint32_t ScreenPeriodMs(const QWidget* w) {
  // A widget without a screen takes the primary one, and a missing or senseless rate counts as 60
  // Hz, so the division below has a divisor of at least 1.
  const QScreen* screen = w->screen() != nullptr ? w->screen() : QGuiApplication::primaryScreen();
  const double hz = screen != nullptr && screen->refreshRate() >= 1 ? screen->refreshRate() : 60.0;
  // Rounding down keeps the period no longer than one refresh: 144 Hz gives 6.94 and so 6 ms.
  return static_cast<uint32_t>(std::clamp(std::floor(1000.0 / hz), 1.0, 1000.0));
}

// Spells a codec code as its four characters, lowest byte first: 0x47504A4D gives 4D, 4A, 50, 47
// and so "MJPG". A byte that is not printable ASCII becomes '?', so the status line and the
// recording report get no control characters.
QString FourccText(uint32_t code) {
  if (code == 0) return QStringLiteral("DIB");
  QString text;
  for (int k = 0; k < 4; ++k) {
    const char ch = static_cast<char>((code >> (8 * k)) & 0xFF);
    text += ch >= 32 && ch < 127 ? QChar(ch) : QChar('?');
  }
  // Codes shorter than four letters are padded with spaces, which are dropped for display.
  return text.trimmed();
}

// Where a file dialog starts before a folder was kept for this kind: "record" goes to the movies
// folder, other kinds to the pictures folder, and a system that names neither gives the home
// folder.
QString DefaultFolder(const QString& kind) {
  const QString pictures = QStandardPaths::writableLocation(
      kind == "record" ? QStandardPaths::MoviesLocation : QStandardPaths::PicturesLocation);
  return pictures.isEmpty() ? QDir::homePath() : pictures;
}

QString Folder(const QString& kind) {
  return QSettings().value("folders/" + kind, DefaultFolder(kind)).toString();
}

// Kept per kind, so opening, recording and taking snapshots each remember their own folder. The
// callers do this after success, so a failed attempt leaves the folder as it was.
void KeepFolder(const QString& kind, const QString& file) {
  QSettings().setValue("folders/" + kind, QFileInfo(file).absolutePath());
}

// A sound format as the settings keep it, in the order of tessaron record's --audio-format:
// "22050:16:1" (rate, bits, channels). {} for a text that is no such format.
QString FormatKey(const SoundFormat& f) {
  return QStringLiteral("%1:%2:%3").arg(f.rate).arg(f.bits).arg(f.channels);
}

// Reads back what FormatKey() wrote. Callers compare the result with SoundFormat{} or test it with
// IsRecordableSoundFormat(), so a damaged setting ends up as no choice rather than as an odd
// format.
SoundFormat FormatOfKey(const QString& key) {
  const QStringList parts = key.split(':');
  if (parts.size() != 3) return {};
  bool ok[3] = {};
  // The structure takes rate, channels, bits while the text has rate, bits, channels, so parts[2]
  // is read before parts[1]: "22050:16:1" fills in 22050, 1, 16.
  const SoundFormat f{parts[0].toUInt(&ok[0]), static_cast<uint16_t>(parts[2].toUInt(&ok[2])),
                      static_cast<uint16_t>(parts[1].toUInt(&ok[1]))};
  return ok[0] && ok[1] && ok[2] && IsRecordableSoundFormat(f) ? f : SoundFormat{};
}

// What a sound input records, in one line: "8000 to 48000 Hz, 8 and 16 bits, mono and stereo".
QString FormatsSummary(const std::vector<SoundFormat>& formats) {
  if (formats.empty()) return QStringLiteral("none of the formats a recording writes");
  // low starts at the largest value and high at the smallest, so the first format sets both. The
  // list is not empty here, so low cannot keep its start value.
  uint32_t low = UINT32_MAX, high = 0;
  // Each property is gathered by itself, so the line is a union and does not promise each
  // combination: 8000 Hz 8-bit mono plus 48000 Hz 16-bit stereo reads as "8000 to 48000 Hz, 8 and
  // 16 bits, mono and stereo".
  bool bits8 = false, bits16 = false, mono = false, stereo = false;
  for (const SoundFormat& f : formats) {
    low = std::min(low, f.rate);
    high = std::max(high, f.rate);
    (f.bits == 8 ? bits8 : bits16) = true;
    (f.channels == 1 ? mono : stereo) = true;
  }
  const QString rates =
      low == high ? QStringLiteral("%1 Hz").arg(low) : QStringLiteral("%1 to %2 Hz").arg(low).arg(high);
  const QString bits =
      bits8 && bits16 ? QStringLiteral("8 and 16 bits") : QStringLiteral("%1 bits").arg(bits8 ? 8 : 16);
  const QString channels =
      mono && stereo ? QStringLiteral("mono and stereo") : QStringLiteral("%1").arg(mono ? "mono" : "stereo");
  return QStringLiteral("%1, %2, %3").arg(rates, bits, channels);
}

}  // namespace

void ViewerWindow::setStartClock(const QElapsedTimer* clock) { g_startClock = clock; }

// Builds the window with no source open and the control at its defaults. Kept settings are not
// read here: restoreSettings() does that afterwards, since it needs the actions and the control to
// exist.
ViewerWindow::ViewerWindow(QWidget* parent) : QMainWindow(parent) {
  setObjectName("viewer");
  setWindowTitle("Tessaron Viewer");
  setWindowIcon(QIcon::fromTheme("tessaron-viewer", QIcon(":/tessaron-viewer.svg")));
  setAcceptDrops(true);
  auto* central = new QWidget(this);
  auto* layout = new QVBoxLayout(central);
  layout->setContentsMargins(0, 0, 0, 0);
  widget_ = new TessaronWidget(central, 640, 480);
  widget_->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Expanding);
  widget_->setMinimumSize(160, 120);
  widget_->setFollowSize(true);
  widget_->services().setWindow(this);
  layout->addWidget(widget_, 1);
  // Lets eventFilter() see the picture widget's resizes, after which a movie frame has to be drawn
  // again.
  widget_->installEventFilter(this);

  // Playback: Rewind, Back, Play, Next and the frame slider.
  playBar_ = new QWidget(central);
  auto* h = new QHBoxLayout(playBar_);
  h->setContentsMargins(4, 2, 4, 2);
  auto* rewind = new QPushButton("Rewind", playBar_);
  auto* back = new QPushButton("Back", playBar_);
  playButton_ = new QPushButton("Play", playBar_);
  auto* next = new QPushButton("Next", playBar_);
  rewind->setObjectName("rewind");
  back->setObjectName("back");
  playButton_->setObjectName("play");
  next->setObjectName("next");
  // Buttons and slider take no keyboard focus, so Space, the arrows, Home and End stay with the
  // Play menu's shortcuts.
  for (QPushButton* b : {rewind, back, playButton_, next}) b->setFocusPolicy(Qt::NoFocus);
  slider_ = new QSlider(Qt::Horizontal, playBar_);
  slider_->setObjectName("frame");
  // Stays off until openMovie() finds a movie of more than one frame.
  slider_->setEnabled(false);
  slider_->setFocusPolicy(Qt::NoFocus);
  h->addWidget(rewind);
  h->addWidget(back);
  h->addWidget(playButton_);
  h->addWidget(next);
  h->addWidget(slider_, 1);
  layout->addWidget(playBar_);
  connect(rewind, &QPushButton::clicked, this, [this] { seek(0); });
  connect(back, &QPushButton::clicked, this, [this] { step(false); });
  connect(next, &QPushButton::clicked, this, [this] { step(true); });
  connect(playButton_, &QPushButton::clicked, this, [this] { setPlaying(!isPlaying()); });
  // valueChanged also fires when code moves the slider. The comparison with shownFrame() keeps
  // such a move from seeking to the frame already on screen.
  connect(slider_, &QSlider::valueChanged, this, [this](int v) {
    if (source_ == Source::Movie && v != shownFrame()) seek(v);
  });
  setCentralWidget(central);

  status_ = new QLabel(this);
  status_->setObjectName("status");
  statusBar()->addWidget(status_, 1);
  buildMenus();

  // Starting values, which restoreSettings() replaces by the kept ones.
  control().SetScaledDisplay(VARIANT_TRUE);
  // Every frame the device gives, up to the screen's rate (the control's own 40 ms shows 25 of 30).
  control().SetPreviewPeriod(ScreenPeriodMs(this));
  connect(&statusTimer_, &QTimer::timeout, this, [this] { refreshStatus(); });
  statusTimer_.start(500);
  // Must run before the first refreshStatus() below, which calls restart() on it: a QElapsedTimer
  // that was never started gives no defined time.
  rateClock_.start();
  connect(&grabTimer_, &QTimer::timeout, this, [this] { grabFrame(); });
  // playTimer_ fires twice a frame, 20 ms apart at 25 fps. Qt's default coarse timers may be off
  // by 5 percent, which would show as uneven playback.
  playTimer_.setTimerType(Qt::PreciseTimer);
  connect(&playTimer_, &QTimer::timeout, this, [this] { playTick(); });
  connect(&traceFlush_, &QTimer::timeout, this, [this] { flushTrace(); });
  // Both reach the label, the play bar and the actions, so they come after buildMenus().
  refreshStatus();
  refreshActions();
}

// The order matters. Both threads hold this window's pointer and have to be joined before it goes,
// and destroying a std::thread that is still joinable would end the program. The join below may
// wait for a sound listing under way.
ViewerWindow::~ViewerWindow() {
  if (soundThread_.joinable()) soundThread_.join();  // its answer is dropped with the window
  grabTimer_.stop();
  playTimer_.stop();
  // Finishes the file while the control is still there. It ends in setGray(), which starts the
  // live picture again, so stopLive() has to come after it.
  if (recording_) stopRecording();
  setTrace(false);
  stopLive();
  // Released once nothing draws any more: the timers are stopped and stopLive() has run, so no
  // slot can ask for these images again.
  if (color_) control().ReleaseImageHandle(color_);
  if (grayImage_) control().ReleaseImageHandle(grayImage_);
  if (about_) widget_->services().destroyModeless(*about_);
}

// ---- Settings

void ViewerWindow::restoreSettings() {
  // Needs the menus, since it sets their check marks. Values outside their range are clamped or
  // ignored, so a settings file edited by hand cannot push a bad value into the control.
  QSettings s;
  if (!restoreGeometry(s.value("window/geometry").toByteArray())) resize(680, 580);
  restoreState(s.value("window/state").toByteArray());
  // 0 stands for nothing kept and fails the test below, which leaves the period the constructor
  // took from the screen.
  const uint32_t period = s.value("display/periodMs", 0).toUInt();
  if (period >= 1 && period <= 1000) control().SetPreviewPeriod(period);
  control().SetScaledDisplay(s.value("display/scaled", true).toBool() ? VARIANT_TRUE : VARIANT_FALSE);
  // setChecked() emits toggled but not triggered, and the menu's lambdas hang on triggered. So
  // this moves the check mark without running the action.
  fitAction_->setChecked(control().GetScaledDisplay() == VARIANT_TRUE);
  gray_ = s.value("view/gray", false).toBool();
  grayAction_->setChecked(gray_);
  recordOptions_.codec = s.value("record/codec", recordOptions_.codec).toString();
  recordOptions_.quality = std::clamp(s.value("record/quality", recordOptions_.quality).toInt(), 0, 100);
  recordOptions_.sound = s.value("record/sound", false).toBool();
  recordOptions_.soundInput = s.value("record/soundInput", QString()).toString();
  recordOptions_.soundFormat = FormatOfKey(s.value("record/soundFormat", QString()).toString());
  // -1 means that no device was kept, since 0 can be a driver's number.
  restoredDriver_ = s.contains("device/driver") ? s.value("device/driver").toInt() : -1;
  if (s.value("tools/trace", false).toBool()) setTrace(true);
  settingsRestored_ = true;
}

// Runs when the window closes and when the recording options are accepted. It asks the control for
// the period and the scaling rather than keeping copies, so it needs a live control.
void ViewerWindow::saveSettings() {
  QSettings s;
  s.setValue("window/geometry", saveGeometry());
  s.setValue("window/state", saveState());
  s.setValue("display/periodMs", control().GetPreviewPeriod());
  s.setValue("display/scaled", control().GetScaledDisplay() == VARIANT_TRUE);
  s.setValue("view/gray", gray_);
  s.setValue("tools/trace", traceOn());
  s.setValue("record/codec", recordOptions_.codec);
  s.setValue("record/quality", recordOptions_.quality);
  s.setValue("record/sound", recordOptions_.sound);
  s.setValue("record/soundInput", recordOptions_.soundInput);
  // No choice is written as an empty text rather than as "0:0:0". FormatOfKey() turns it back into
  // SoundFormat{}, which the options dialog takes as the default format.
  s.setValue("record/soundFormat",
             recordOptions_.soundFormat == SoundFormat{} ? QString() : FormatKey(recordOptions_.soundFormat));
  // Written just for a live device, so a run that ends on a movie leaves the last device and its
  // size for startDevice() to find.
  if (source_ == Source::Device) {
    s.setValue("device/driver", static_cast<int>(control().GetDriver()));
    s.setValue("device/width", static_cast<int>(control().GetWidth()));
    s.setValue("device/height", static_cast<int>(control().GetHeight()));
  }
}

void ViewerWindow::closeEvent(QCloseEvent* event) {
  saveSettings();
  QMainWindow::closeEvent(event);
}

QStringList ViewerWindow::recentFiles() const { return QSettings().value("recent/files").toStringList(); }

// The newest file comes first. A path opened again is removed before it is put in front, so it
// moves up instead of standing twice; with eight files kept, a ninth pushes out the oldest. Paths
// are compared as absolute texts, so two links to one file count as two.
void ViewerWindow::addRecent(const QString& path) {
  QStringList files = recentFiles();
  const QString full = QFileInfo(path).absoluteFilePath();
  files.removeAll(full);
  files.prepend(full);
  while (files.size() > kMaxRecent) files.removeLast();
  QSettings().setValue("recent/files", files);
}

// Rebuilt when the menu is about to open, so it also shows files added since. clear() deletes the
// old actions, and each new one holds its own copy of the path.
void ViewerWindow::fillRecentMenu() {
  recentMenu_->clear();
  const QStringList files = recentFiles();
  for (const QString& f : files) {
    QAction* a = recentMenu_->addAction(QFileInfo(f).fileName(), this, [this, f] { openMovie(f); });
    a->setToolTip(f);
    a->setStatusTip(f);
  }
  if (files.isEmpty()) recentMenu_->addAction("(none)")->setEnabled(false);
}

// ---- Errors

void ViewerWindow::showError(const QString& title, const QString& text) {
  // Set even when no box appears, as one line: "Error 5" under a reason becomes "reason; Error 5".
  lastError_ = QStringLiteral("%1: %2").arg(title, QString(text).replace('\n', "; "));
  statusBar()->showMessage(lastError_, 8000);
  // With quietErrors_ set the failure shows in lastError_ and the status bar alone, and nothing
  // waits for a click.
  if (quietErrors_) return;
  // One box at a time: a new error replaces the one still open, so repeated failures do not pile
  // up windows.
  if (errorBox_) errorBox_->close();
  auto* box = new QMessageBox(QMessageBox::Warning, QStringLiteral("Tessaron Viewer - %1").arg(title), text,
                              QMessageBox::Ok, this);
  box->setObjectName("viewer-error");
  // The text may hold paths and messages from drivers, which must not be read as rich text.
  box->setTextFormat(Qt::PlainText);
  box->setAttribute(Qt::WA_DeleteOnClose);
  errorBox_ = box;
  // open() returns at once, unlike exec(), so the caller goes on and tidies up while the box is
  // still showing.
  box->open();
}

// Tells the user why a control call failed. errorsBefore must be errors() as read just before that
// call: if the count has moved, the control's last error belongs to this call; if not, that error
// is an older one and is left out in favour of the caller's reason.
void ViewerWindow::report(const QString& what, uint64_t errorsBefore, const QString& reason) {
  CTessaronCtrl& c = control();
  QString text;
  if (c.GetErrorCount() != errorsBefore) {
    // The error this call recorded: its reason first, then the control's number and text.
    const QString detail = QString::fromStdString(c.GetLastErrorDetail());
    // Up to three parts, each on its line: the caller's reason, the control's detail, then number
    // and text. Empty parts leave no blank line.
    if (!reason.isEmpty()) text += reason + "\n";
    if (!detail.isEmpty()) text += detail + "\n";
    text += QStringLiteral("Error %1: %2")
                .arg(c.GetLastErrorNum())
                .arg(QString::fromStdString(c.GetLastErrorString()));
  } else {
    text = reason.isEmpty() ? QStringLiteral("It failed without a reason from the control.") : reason;
  }
  showError(what, text);
}

// ---- Menus

void ViewerWindow::buildMenus() {
  // Called once, from the constructor. The actions are kept in members because refreshActions()
  // greys them out and other methods set their check marks.
  QMenu* file = menuBar()->addMenu("&File");
  file->addAction("&Open AVI...", QKeySequence::Open, this, [this] {
    const QString path = QFileDialog::getOpenFileName(this, "Open AVI", Folder("open"),
                                                      "AVI files (*.avi *.AVI);;All files (*)");
    if (!path.isEmpty()) openMovie(path);
  });
  recentMenu_ = file->addMenu("Open &Recent");
  connect(recentMenu_, &QMenu::aboutToShow, this, [this] { fillRecentMenu(); });
  fillRecentMenu();
  file->addSeparator();
  snapshotBmp_ = file->addAction("Snapshot as &BMP...", QKeySequence(Qt::CTRL | Qt::Key_B), this,
                                 [this] { snapshot(false); });
  snapshotJpeg_ = file->addAction("Snapshot as &JPEG...", QKeySequence(Qt::CTRL | Qt::Key_J), this,
                                  [this] { snapshot(true); });
  copyAction_ = file->addAction("&Copy picture", QKeySequence::Copy, this, [this] { copyPicture(); });
  file->addSeparator();
  recordAction_ = file->addAction("&Record AVI...", QKeySequence(Qt::CTRL | Qt::Key_R), this,
                                  [this] { toggleRecording(); });
  file->addAction("Recording &options...", this, [this] { showRecordOptions(); });
  file->addSeparator();
  file->addAction("&Quit", QKeySequence::Quit, this, &QWidget::close);

  deviceMenu_ = menuBar()->addMenu("&Device");
  fillDeviceMenu();
  // Listed afresh each time it opens: a camera plugged in meanwhile shows.
  connect(deviceMenu_, &QMenu::aboutToShow, this, [this] { fillDeviceMenu(); });

  QMenu* video = menuBar()->addMenu("&Video");
  formatAction_ = video->addAction("&Format...", this, [this] {
    // The count is taken before the dialog opens, so report() can tell an error raised in it from
    // an older one.
    const uint64_t before = errors();
    if (control().ShowFormatDlg() != VARIANT_TRUE) report("Format", before);
    refreshStatus();
  });
  sourceAction_ = video->addAction("&Source...", this, [this] {
    const uint64_t before = errors();
    if (control().ShowSourceDlg() != VARIANT_TRUE) report("Source", before);
  });
  displayAction_ = video->addAction("&Display...", this, [this] { showDisplayDialog(); });
  controlsAction_ = video->addAction("Device &controls...", this, [this] {
    if (source_ != Source::Device) return;
    if (controls_ && controls_->deviceIndex() != control().GetDriver()) controls_->deleteLater();
    if (!controls_) controls_ = new DeviceControlsDialog(control().GetDriver(), this);
    controls_->reload();  // the live driver's values, not the defaults
    controls_->show();
    controls_->raise();
  });
  video->addSeparator();
  grayAction_ = video->addAction("&Gray view", QKeySequence(Qt::CTRL | Qt::Key_G), this,
                                 [this](bool on) { setGray(on); });
  grayAction_->setCheckable(true);
  fitAction_ = video->addAction("F&it to window", QKeySequence(Qt::CTRL | Qt::Key_0), this, [this](bool on) {
    control().SetScaledDisplay(on ? VARIANT_TRUE : VARIANT_FALSE);
    if (source_ == Source::Movie) showCurrentFrame();
  });
  fitAction_->setCheckable(true);
  // Agrees with the scaled display the constructor sets on the control.
  fitAction_->setChecked(true);
  fitAction_->setToolTip("Off: the picture 1:1 at the top left corner");
  QAction* full = video->addAction("F&ull screen", QKeySequence(Qt::Key_F11), this, [this](bool on) {
    if (on)
      showFullScreen();
    else
      showNormal();
  });
  full->setCheckable(true);
  video->addAction("&Info window", this, [this] { control().ShowInfoDlg(); });

  QMenu* play = menuBar()->addMenu("&Play");
  playAction_ = play->addAction("&Play / Pause", QKeySequence(Qt::Key_Space), this,
                                [this] { setPlaying(!isPlaying()); });
  play->addAction("&Next frame", QKeySequence(Qt::Key_Right), this, [this] { step(true); });
  play->addAction("&Previous frame", QKeySequence(Qt::Key_Left), this, [this] { step(false); });
  play->addAction("&First frame", QKeySequence(Qt::Key_Home), this, [this] { seek(0); });
  // seek() clamps its argument and does nothing without a movie, so this entry needs no checks of
  // its own.
  play->addAction("&Last frame", QKeySequence(Qt::Key_End), this, [this] { seek(control().GetLen() - 1); });
  // Seconds become frames at the file's rate rounded to a whole number: 29.97 fps gives 30, so
  // from frame 100 the jumps go to 70 and 130. Near the ends the target is clamped to the first or
  // last frame. Without a known rate 10 fps is assumed, as in playback.
  const auto jump = [this](int seconds) {
    const int frames = std::max(1, static_cast<int>(std::lround(movieFps_ > 0 ? movieFps_ : 10)));
    seek(std::clamp(shownFrame() + seconds * frames, 0,
                    std::max(0, static_cast<int>(control().GetLen()) - 1)));
  };
  play->addAction("&Back 1 s", QKeySequence(Qt::Key_PageUp), this, [jump] { jump(-1); });
  play->addAction("&On 1 s", QKeySequence(Qt::Key_PageDown), this, [jump] { jump(1); });

  QMenu* tools = menuBar()->addMenu("&Tools");
  traceAction_ =
      tools->addAction("&Trace", QKeySequence(Qt::CTRL | Qt::Key_T), this, [this](bool on) { setTrace(on); });
  traceAction_->setCheckable(true);

  QMenu* help = menuBar()->addMenu("&Help");
  help->addAction("&About", this, [this] {
    QtHostServices& s = widget_->services();
    // Made at first use and then shown again and again. The destructor gives it back through the
    // same services object.
    if (!about_) {
      about_ = std::make_unique<CTessaronPropPage>(s);
      s.createModeless(*about_);
    }
    s.showModeless(*about_, true);
  });
  help->addAction("About the &viewer", this, [this] {
    QMessageBox::about(this, "About Tessaron Viewer",
                       QStringLiteral("Tessaron Viewer %1\nQt %2 (built with %3)")
                           .arg(QApplication::applicationVersion(), qVersion(), QT_VERSION_STR));
  });
}

// What can act now: the rest is greyed out, its tooltip says why.
void ViewerWindow::refreshActions() {
  // Works from source_, recording_, gray_ and the frame shown, so a method that changes one of
  // these has to call it afterwards, or the menus offer what the state forbids.
  const bool device = source_ == Source::Device, movie = source_ == Source::Movie;
  // An enabled action loses its tooltip, so an old reason does not linger after the action comes
  // back.
  auto set = [](QAction* a, bool on, const QString& why) {
    a->setEnabled(on);
    a->setToolTip(on ? QString() : why);
  };
  const QString noDevice = "Pick a device first";
  // Shown when a device is there but not free, which leaves recording or the gray view as the
  // cause. Recording is named first when both hold.
  const QString busy = recording_ ? "Not while recording" : "Not during the gray view";
  const bool free = device && !recording_ && !gray_;
  set(formatAction_, free, device ? busy : noDevice);
  set(sourceAction_, free, device ? busy : noDevice);
  set(displayAction_, device && !recording_, device ? "Not while recording" : noDevice);
  set(controlsAction_, device, noDevice);
  set(grayAction_, (device && !recording_) || movie, recording_ ? "Not while recording" : "No picture");
  set(recordAction_, device || recording_, noDevice);
  // A movie has a picture once a frame was read; shownFrame() is -1 before that.
  const bool picture = device || (movie && shownFrame() >= 0);
  set(snapshotBmp_, picture, "No picture");
  set(snapshotJpeg_, picture, "No picture");
  set(copyAction_, picture, "No picture");
  set(playAction_, movie, "Open an AVI first");
  playBar_->setEnabled(movie);
  recordAction_->setText(recording_ ? "Stop &recording" : "&Record AVI...");
}

// Asks the driver's own dialog first and falls back to a small one built here. Either way the "Fit
// to window" mark is set again at the end, because the scaling may have changed.
void ViewerWindow::showDisplayDialog() {
  CTessaronCtrl& c = control();
  if (source_ == Source::Device && c.ShowDisplayDlg() == VARIANT_TRUE) {
    fitAction_->setChecked(c.GetScaledDisplay() == VARIANT_TRUE);
    return;
  }
  // The driver offers no display dialog of its own (the test pattern without an overlay): the same two
  // settings here.
  QDialog d(this);
  d.setObjectName("display");
  d.setWindowTitle("Video Display");
  auto* form = new QFormLayout(&d);
  auto* scale = new QCheckBox(&d);
  scale->setObjectName("scale");
  scale->setChecked(c.GetScaledDisplay() == VARIANT_TRUE);
  auto* rate = new QSpinBox(&d);
  rate->setObjectName("rate");
  rate->setRange(1, 1000);
  rate->setSuffix(" ms");
  rate->setValue(static_cast<int>(c.GetPreviewPeriod()));
  rate->setToolTip(
      QStringLiteral("%1 ms shows every frame up to the screen's rate").arg(ScreenPeriodMs(this)));
  form->addRow("Stretch the picture to the window", scale);
  form->addRow("Milliseconds per displayed picture", rate);
  auto* buttons = new QDialogButtonBox(QDialogButtonBox::Ok | QDialogButtonBox::Cancel, &d);
  form->addRow(buttons);
  connect(buttons, &QDialogButtonBox::accepted, &d, &QDialog::accept);
  connect(buttons, &QDialogButtonBox::rejected, &d, &QDialog::reject);
  if (d.exec() != QDialog::Accepted) return;
  // The control is touched after OK alone, so Cancel leaves both settings as they were. The
  // widgets belong to the dialog on the stack, so their values are read before it goes out of
  // scope.
  c.SetScaledDisplay(scale->isChecked() ? VARIANT_TRUE : VARIANT_FALSE);
  c.SetPreviewPeriod(static_cast<uint32_t>(rate->value()));
  fitAction_->setChecked(scale->isChecked());
}

// Fills soundInputs_ on a thread of its own, so that opening the inputs does not hold up the
// window, and announces the result with soundInputsListed(). soundListing_ is set and cleared on
// the window's thread, so it needs no lock; a second call during a listing returns and shares its
// answer.
void ViewerWindow::listSoundInputs() {
  if (soundListing_) return;
  // Assigning to a std::thread that is still joinable would end the program. The flag is already
  // down, so the thread has posted its answer and this waits for its last steps at most.
  if (soundThread_.joinable()) soundThread_.join();  // the last listing, already done
  soundListing_ = true;
  // Copied here so that the thread does not read recordOptions_ while the dialog may change it.
  const std::string named = recordOptions_.soundInput.toStdString();
  soundThread_ = std::thread([this, named] {
    std::vector<SoundInput> inputs = ListSoundInputs();
    // An empty name means the default input and needs no search. A chosen name that the listing
    // lacks is probed by itself and added, so the dialog can still show it with its state instead
    // of losing the choice.
    const bool listed = named.empty() || std::any_of(inputs.begin(), inputs.end(),
                                                     [&](const SoundInput& i) { return i.name == named; });
    if (!listed) {
      SoundInput input;
      ProbeSoundInput(named, &input);
      input.description = "Not among ALSA's device hints";
      inputs.push_back(std::move(input));
    }
    // Hands the list over to the window's thread, the one that may touch its members. The call is
    // queued on the window, so Qt drops it if the window is destroyed first.
    QMetaObject::invokeMethod(
        this,
        [this, inputs = std::move(inputs)]() mutable {
          soundInputs_ = std::move(inputs);
          soundListing_ = false;
          emit soundInputsListed();
        },
        Qt::QueuedConnection);
  });
}

void ViewerWindow::showRecordOptions() {
  // The choices live in the dialog's widgets until OK copies them to recordOptions_; Cancel drops
  // them. The lambdas below capture locals by reference, which holds because exec() keeps this
  // method running while they can fire.
  QDialog d(this);
  d.setObjectName("record-options");
  d.setWindowTitle("Recording Options");
  auto* form = new QFormLayout(&d);
  auto* codec = new QComboBox(&d);
  codec->setObjectName("codec");
  // Stands first, so that row 0 is a codec that needs no encoder, and the loop skips the same code
  // to avoid a second entry. The item's data is the four-character code that startRecording()
  // passes on.
  codec->addItem("Uncompressed (DIB)", "DIB ");
  for (const VideoCodec& v : ListVideoCodecs()) {
    if (!v.canCompress || v.fourccText == "DIB ") continue;
    codec->addItem(
        QStringLiteral("%1 - %2").arg(QString::fromStdString(v.fourccText).trimmed(),
                                      QString::fromStdString(v.description.empty() ? v.name : v.description)),
        QString::fromStdString(v.fourccText));
  }
  // findData() gives -1 for a codec that is no longer installed, and max() turns that into the
  // uncompressed row.
  codec->setCurrentIndex(std::max(0, codec->findData(recordOptions_.codec)));
  auto* quality = new QSpinBox(&d);
  quality->setObjectName("quality");
  quality->setRange(0, 100);
  quality->setValue(recordOptions_.quality);

  // The sound input by name: the default input first, then ALSA's other inputs; those that do not open
  // now are greyed, with ALSA's reason as their tooltip and under the list. The list comes from a
  // thread: until it is in, the input chosen before stands alone.
  auto* input = new QComboBox(&d);
  input->setObjectName("sound-input");
  input->setSizeAdjustPolicy(QComboBox::AdjustToMinimumContentsLengthWithIcon);
  input->setMinimumContentsLength(36);
  auto* state = new QLabel(&d);
  state->setObjectName("sound-input-state");
  state->setWordWrap(true);
  state->setTextInteractionFlags(Qt::TextSelectableByMouse);
  // Three lines, room for ALSA's longer reasons (the whole text is the tooltip): the dialog keeps its
  // size as the choice changes.
  state->setAlignment(Qt::AlignLeft | Qt::AlignTop);
  state->setFixedHeight(3 * state->fontMetrics().lineSpacing() + 2);
  // The sound format among those the chosen input records: the one chosen before when it records it,
  // else the nearest it records (the one chosen before stays the wish when another input is picked).
  auto* format = new QComboBox(&d);
  format->setObjectName("sound-format");
  auto* sound = new QCheckBox("Record sound", &d);
  sound->setObjectName("sound");
  sound->setChecked(recordOptions_.sound);
  // A copy rather than a look at soundInputs_: row numbers in the box are indexes into this
  // vector, so the two must change together, and fill() does that.
  std::vector<SoundInput> shown;  // the inputs as the list shows them, row by row
  // The format asked for, as opposed to the one selected. showState() may select another for an
  // input that cannot record this one, but the wish stays and comes back with an input that can.
  SoundFormat wanted =
      recordOptions_.soundFormat == SoundFormat{} ? DefaultSoundFormat() : recordOptions_.soundFormat;
  // Takes the item's data, not its text: the text has the description added, and the default input
  // is known by an empty name.
  const auto chosenName = [input] { return input->currentData().toString(); };
  // Brings the format list, the state text and the enabled states in line with the chosen row and
  // the check box. It runs after a change of either and after fill().
  const auto showState = [&, input, state, format, sound] {
    const int row = input->currentIndex();
    const bool known = row >= 0 && row < static_cast<int>(shown.size());
    // While the listing is not in, nothing is known against the input, so it counts as one that
    // opens and the format box stays usable.
    const bool opens = !known || shown[static_cast<size_t>(row)].available;
    const bool on = sound->isChecked();
    input->setEnabled(on);
    state->setEnabled(on);
    std::vector<SoundFormat> offered;
    if (known && opens) offered = shown[static_cast<size_t>(row)].formats;
    SoundFormat pick = wanted;
    // With nothing to choose from, the wish becomes the one entry, so the box is not empty and OK
    // still finds a format to store.
    if (!NearestSoundFormat(offered, wanted, &pick)) offered = {wanted};  // not known yet, or none
    {
      // clear() and addItem() change the current index. Without the blocker the handler below
      // would take the first entry added as the user's wish and call this lambda again from within
      // itself.
      const QSignalBlocker quiet(format);
      format->clear();
      for (const SoundFormat& f : offered)
        format->addItem(QString::fromStdString(SoundFormatText(f)), FormatKey(f));
      format->setCurrentIndex(std::max(0, format->findData(FormatKey(pick))));
    }
    format->setEnabled(on && opens);
    if (!known) {
      state->setText(QStringLiteral("Listing the sound inputs..."));
      return;
    }
    const SoundInput& i = shown[static_cast<size_t>(row)];
    QString text = i.available ? QStringLiteral("Records %1.").arg(FormatsSummary(i.formats))
                               : QStringLiteral("Unavailable: %1").arg(QString::fromStdString(i.error));
    // Tells the user that the selected format is a substitute, since the box alone would look as
    // if the wish had been changed.
    if (i.available && !(pick == wanted))
      text += QStringLiteral(" Not %1: the nearest it records instead.")
                  .arg(QString::fromStdString(SoundFormatText(wanted)));
    state->setText(text);
    state->setToolTip(text);
  };
  // Rebuilds the rows from soundInputs_ and selects the input named by keep: first the stored
  // choice, later, when the listing arrives, whatever is selected by then.
  const auto fill = [&, input](const QString& keep) {
    const QSignalBlocker quiet(input);
    input->clear();
    shown = soundInputs_;
    // Greying out single rows needs the item model a plain QComboBox comes with. With another
    // model the rows merely stay enabled.
    auto* model = qobject_cast<QStandardItemModel*>(input->model());
    int current = -1;
    for (size_t k = 0; k < shown.size(); ++k) {
      const SoundInput& i = shown[k];
      const QString name = QString::fromStdString(i.name);
      QString text = k == 0 ? QStringLiteral("%1 (the default)").arg(name) : name;
      if (!i.description.empty()) text += " - " + QString::fromStdString(i.description);
      if (!i.available) text += "  (unavailable)";
      // The default input is kept as "" so that it follows $TESSARON_ALSA_DEVICE.
      const QString value = k == 0 ? QString() : name;
      input->addItem(text, value);
      const int row = input->count() - 1;
      input->setItemData(
          row, i.available ? QString::fromStdString(i.description) : QString::fromStdString(i.error),
          Qt::ToolTipRole);
      if (!i.available && model != nullptr) model->item(row)->setEnabled(false);
      // The default row carries an empty value, so a choice stored by name needs the second test:
      // if keep is "hw:1" and the default input is itself "hw:1", row 0 is taken. A later row
      // whose value equals keep replaces it.
      if (value == keep || (keep == name && current < 0)) current = row;
    }
    // Before the first listing there is one row, with the stored choice as its data, so pressing
    // OK early writes back the same input.
    if (shown.empty()) {
      const QString name = keep.isEmpty() ? QString::fromStdString(DefaultSoundInput()) : keep;
      input->addItem(keep.isEmpty() ? QStringLiteral("%1 (the default)").arg(name) : name, keep);
      current = 0;
    }
    input->setCurrentIndex(std::max(0, current));
    // The open list as wide as its longest line.
    input->view()->setMinimumWidth(input->view()->sizeHintForColumn(0) + 24);
    // Called by hand, because the blocker above has kept the box from announcing its new row.
    showState();
  };
  fill(recordOptions_.soundInput);
  const QMetaObject::Connection listed =
      connect(this, &ViewerWindow::soundInputsListed, &d, [&, chosenName] { fill(chosenName()); });
  // A list from an earlier opening is already on show; this fetches a new one. The slot is
  // connected before it, and it also serves when a listing is under way and this call returns at
  // once.
  listSoundInputs();
  connect(input, &QComboBox::currentIndexChanged, &d, [&](int) { showState(); });

  connect(sound, &QCheckBox::toggled, &d, [&](bool) { showState(); });
  // A format the user picks is the wish from now on, for every input picked after it.
  connect(format, &QComboBox::currentIndexChanged, &d, [&, format](int) {
    const SoundFormat f = FormatOfKey(format->currentData().toString());
    if (IsRecordableSoundFormat(f)) wanted = f;
    showState();
  });

  form->addRow("Codec", codec);
  form->addRow("Quality (0..100)", quality);
  form->addRow(sound);
  form->addRow("Sound input", input);
  form->addRow("", state);
  form->addRow("Sound format", format);
  auto* buttons = new QDialogButtonBox(QDialogButtonBox::Ok | QDialogButtonBox::Cancel, &d);
  form->addRow(buttons);
  connect(buttons, &QDialogButtonBox::accepted, &d, &QDialog::accept);
  connect(buttons, &QDialogButtonBox::rejected, &d, &QDialog::reject);
  const bool accepted = d.exec() == QDialog::Accepted;
  // The slot works on locals of this method and would refill the list whose selection is read
  // next, so it is cut off before the choices are taken.
  disconnect(listed);
  if (!accepted) return;
  recordOptions_.codec = codec->currentData().toString();
  recordOptions_.quality = quality->value();
  recordOptions_.sound = sound->isChecked();
  recordOptions_.soundInput = chosenName();
  const SoundFormat chosen = FormatOfKey(format->currentData().toString());
  recordOptions_.soundFormat = IsRecordableSoundFormat(chosen) ? chosen : SoundFormat{};
  // Written now rather than at the end, so the options survive a run that does not close in the
  // normal way.
  saveSettings();
}

bool ViewerWindow::eventFilter(QObject* watched, QEvent* event) {
  // A resize paints the control anew (white): a movie's frame is drawn again, fitted to the new size,
  // once the widget has its new surface (a live picture comes with the next frame anyway).
  if (watched == widget_ && event->type() == QEvent::Resize && source_ == Source::Movie) {
    // The conditions are tested again inside, since the source may have changed before the timer
    // fires. Show() draws the image still held and reads nothing, so the movie's position does not
    // move. The event itself goes on to the base class as usual.
    QTimer::singleShot(0, this, [this] {
      if (source_ != Source::Movie || shownFrame() < 0) return;
      const LONG image = gray_ && grayImage_ != 0 ? grayImage_ : color_;
      if (image != 0) control().Show(image);
    });
  }
  return QMainWindow::eventFilter(watched, event);
}

void ViewerWindow::dragEnterEvent(QDragEnterEvent* event) {
  // The first file alone counts, here and in dropEvent(); others dropped with it are ignored.
  const QList<QUrl> urls = event->mimeData()->urls();
  if (!urls.isEmpty() && urls.first().isLocalFile()) event->acceptProposedAction();
}

void ViewerWindow::dropEvent(QDropEvent* event) {
  const QList<QUrl> urls = event->mimeData()->urls();
  if (urls.isEmpty() || !urls.first().isLocalFile()) return;
  event->acceptProposedAction();
  const QString path = urls.first().toLocalFile();
  // Opened once the drop has been answered, so the program the file came from does not wait while
  // the movie is read or an error is shown.
  QTimer::singleShot(0, this, [this, path] { openMovie(path); });
}

// Lists the devices anew. One that is gone stays visible but grey, and while a recording runs no
// device can be picked, since startDevice() would refuse it.
void ViewerWindow::fillDeviceMenu() {
  deviceMenu_->clear();
  // clear() deletes the actions but not their group, which is the menu's child, so without this
  // loop one group would be left behind at each opening.
  for (QActionGroup* old : deviceMenu_->findChildren<QActionGroup*>()) delete old;
  auto* group = new QActionGroup(deviceMenu_);
  for (const VideoDevice& d : ListVideoDevices()) {
    QString text = QString::fromStdString(d.name);
    if (!d.devicePath.empty()) text += QStringLiteral("  (%1)").arg(QString::fromStdString(d.devicePath));
    if (!d.present) text += QStringLiteral("  [gone]");
    QAction* a = deviceMenu_->addAction(text);
    a->setCheckable(true);
    a->setEnabled(d.present && !recording_);
    a->setChecked(source_ == Source::Device && control().GetDriver() == d.index);
    // startDevice() reads this number back to move the check mark.
    a->setData(d.index);
    group->addAction(a);
    const int index = d.index;
    connect(a, &QAction::triggered, this, [this, index] { startDevice(index); });
  }
  deviceMenu_->addSeparator();
  QAction* selection = deviceMenu_->addAction("Driver &Selection...", this, [this] {
    stopLive();
    // Read after stopLive(), so that an error from stopping the picture is not taken for one from
    // the dialog.
    const uint64_t before = errors();
    if (control().ShowDriverDlg() == VARIANT_TRUE)
      startDevice(control().GetDriver());
    else if (errors() != before)
      report("Driver Selection", before);
    else if (source_ == Source::Device)
      setGray(gray_);  // cancelled: the picture goes on
  });
  selection->setEnabled(!recording_);
}

// Ends whatever feeds the picture: grabbing, playback, capture and preview. The flags are checked
// first, so the control is not told to stop what is not running. The source stays open and source_
// stays as it is, which lets setGray(gray_) start a device's picture again.
void ViewerWindow::stopLive() {
  grabTimer_.stop();
  playTimer_.stop();
  if (started_) control().Stop();
  started_ = false;
  if (previewOn_) control().SetPreview(VARIANT_FALSE);
  previewOn_ = false;
}

// Makes a driver the source and starts its picture. If that driver is already connected, its
// connection and format are kept and just the picture starts anew; otherwise the control is closed
// and opened in video mode. False means it did not become the source, or that a recording holds
// the device.
bool ViewerWindow::startDevice(int driver) {
  if (recording_) return false;
  stopLive();
  CTessaronCtrl& c = control();
  if (source_ != Source::Device || c.GetDriver() != driver || !c.GetCaptureStatistics().connected) {
    c.Close();
    c.SetMode(kVideoMode);
    c.SetDriver(driver);
    const uint64_t before = errors();
    if (c.Init() != VARIANT_TRUE) {
      report(QStringLiteral("Driver %1").arg(driver), before);
      // Close() has already dropped the former source, so there is nothing to return to.
      source_ = Source::None;
      refreshActions();
      return false;
    }
    // The size the last run used on this driver, when it still offers it.
    QSettings s;
    // Has to come before the new driver is written further down. Kept values belong to one driver:
    // a size kept for driver 0 is not applied when driver 1 is picked. A width or height of 0
    // means none was kept.
    if (s.value("device/driver", -1).toInt() == driver) {
      const int w = s.value("device/width", 0).toInt(), h = s.value("device/height", 0).toInt();
      if (w > 0 && h > 0 && (w != c.GetWidth() || h != c.GetHeight())) c.SetResolution(w, h);
    }
  }
  source_ = Source::Device;
  moviePath_.clear();
  setWindowTitle("Tessaron Viewer");
  slider_->setEnabled(false);
  const CaptureStatistics st = c.GetCaptureStatistics();
  // The control's counters run on, so refreshStatus() subtracts what they showed at this point: a
  // base of 300 and a count of 450 read as 150 frames.
  previewFramesBase_ = st.previewFrames;
  previewPicturesBase_ = st.previewPictures;
  paintBase_ = widget_->paintCount();
  // The control reckons in device pixels, Qt in logical ones: a widget of 640x480 at a ratio of 2
  // becomes 1280x960.
  const QSize d = widget_->size() * widget_->devicePixelRatioF();
  c.SetControlWidth(d.width());  // fits the picture to the widget
  c.SetControlHeight(d.height());
  // Separators and "Driver Selection" are not checkable and are passed over; they carry no driver
  // number.
  for (QAction* a : deviceMenu_->actions())
    if (a->isCheckable()) a->setChecked(a->data().toInt() == driver);
  setGray(gray_);
  QSettings().setValue("device/driver", driver);
  refreshStatus();
  refreshActions();
  return true;
}

// Sets the view and also starts the live picture: startDevice(), stopRecording() and snapshot()
// call it with gray_ unchanged to get the picture going again. For a device it ends with either
// grabbing or the preview running, not both.
void ViewerWindow::setGray(bool gray) {
  gray_ = gray;
  if (grayAction_->isChecked() != gray) grayAction_->setChecked(gray);
  refreshActions();
  // A movie is redrawn from the colour image already held, so the position stays where it is. If
  // the conversion fails, the colour picture is shown.
  if (source_ == Source::Movie) {
    const LONG image = color_;
    if (image != 0 && shownFrame() >= 0) {
      if (gray) {
        if (!grayImage_) grayImage_ = control().GetGrayImageHandle();
        if (control().ToGray(color_, grayImage_) == VARIANT_TRUE) {
          control().Show(grayImage_);
          return;
        }
      }
      control().Show(color_);
    }
    return;
  }
  // During a recording the preview shows the recorder's frames, so the picture's feed is left
  // alone.
  if (source_ != Source::Device || recording_) return;
  CTessaronCtrl& c = control();
  if (gray) {
    // The gray picture is drawn by the viewer: frames are grabbed and converted, one per period.
    if (previewOn_) c.SetPreview(VARIANT_FALSE);
    previewOn_ = false;
    const uint64_t before = errors();
    // started_ guards against a second Start() when the view was gray already. On failure neither
    // feed runs, and the flags say so.
    if (!started_ && c.Start() != VARIANT_TRUE) {
      report("Start", before);
      return;
    }
    started_ = true;
    // Not below 5 ms: a period of 1 ms would otherwise have the timer fire almost without pause. A
    // tick that finds no new frame does nothing.
    grabTimer_.start(std::max<int>(5, static_cast<int>(c.GetPreviewPeriod())));
  } else {
    grabTimer_.stop();
    // Capture ends before the preview begins, the reverse of the order above.
    if (started_) {
      c.Stop();
      started_ = false;
    }
    if (!previewOn_) {
      const uint64_t before = errors();
      if (c.SetPreview(VARIANT_TRUE) != VARIANT_TRUE) {
        report("Preview", before);
        return;
      }
      previewOn_ = true;
      // Measured once a run: firstFrameMs_ is negative until then, and firstFrameWatch_ prevents a
      // second watcher when the preview is started again before a picture came.
      if (firstFrameMs_ < 0 && g_startClock != nullptr && !firstFrameWatch_) {
        // The first repaint of a picture the preview drew: the start-up time to the first frame.
        const uint64_t drawnBefore = widget_->invalidationCount();
        firstFrameWatch_ = connect(widget_, &TessaronWidget::presented, this, [this, drawnBefore] {
          if (widget_->invalidationCount() <= drawnBefore) return;
          firstFrameMs_ = g_startClock->elapsed();
          disconnect(firstFrameWatch_);
          statusBar()->showMessage(QStringLiteral("First picture after %1 ms").arg(firstFrameMs_), 5000);
        });
      }
    }
  }
}

// One tick of the gray view: fetches a frame, converts it and shows it. The image handles are made
// at first use and kept for the frames after it.
void ViewerWindow::grabFrame() {
  CTessaronCtrl& c = control();
  if (!color_) color_ = c.GetColorImageHandle();
  // The device's size may have changed since the handle was made. Both images are replaced, and
  // the gray one is set to 0 so that it is made again below in the new size.
  if (c.GetImageWidth(color_) != c.GetWidth() || c.GetImageHeight(color_) != c.GetHeight()) {
    c.ReleaseImageHandle(color_);
    color_ = c.GetColorImageHandle();
    if (grayImage_) c.ReleaseImageHandle(grayImage_);
    grayImage_ = 0;
  }
  // No new frame yet: the last picture stays and the next tick tries again.
  if (c.Capture(color_) == 0) return;
  if (gray_) {
    if (!grayImage_) grayImage_ = c.GetGrayImageHandle();
    if (c.ToGray(color_, grayImage_) == VARIANT_TRUE) {
      c.Show(grayImage_);
      return;
    }
  }
  c.Show(color_);
}

bool ViewerWindow::openMovie(const QString& path) {
  // stopRecording() starts the live picture again when it is done, so stopLive() must follow it.
  if (recording_) stopRecording();
  stopLive();
  CTessaronCtrl& c = control();
  // The former source is gone from here on, even if the file does not open. That is why the
  // failures below set source_ to None.
  c.Close();
  c.SetMode(kSequenceMode);
  uint64_t before = errors();
  if (c.InitFromFile(path.toStdString()) != VARIANT_TRUE) {
    report("Open " + path, before);
    source_ = Source::None;
    refreshActions();
    return false;
  }
  // Frames are read from the file once started; each Capture reads the frame at the position and
  // moves on by one.
  before = errors();
  if (c.Start() != VARIANT_TRUE) {
    report("Start " + path, before);
    source_ = Source::None;
    refreshActions();
    return false;
  }
  source_ = Source::Movie;
  moviePath_ = path;
  AviFileInfo info;
  // The header keeps the rate as a fraction: 30000 over 1001 gives 29.97. If the header cannot be
  // read or the scale is 0, the control's own figure is used.
  movieFps_ = ReadAviFileInfo(path.toStdString(), &info) && info.scale != 0
                  ? static_cast<double>(info.rate) / info.scale
                  : static_cast<double>(c.GetFPS());
  for (QAction* a : deviceMenu_->actions()) a->setChecked(false);
  const LONG len = c.GetLen();
  // source_ is already Movie, so a valueChanged from the new range would call seek() before the
  // slider is ready.
  slider_->blockSignals(true);
  slider_->setRange(0, std::max<LONG>(0, len - 1));
  slider_->setValue(0);
  slider_->blockSignals(false);
  slider_->setEnabled(len > 1);
  // Shows frame 0, which leaves the position at 1.
  seek(0);
  setWindowTitle(QStringLiteral("Tessaron Viewer - %1").arg(QFileInfo(path).fileName()));
  addRecent(path);
  KeepFolder("open", path);
  refreshStatus();
  refreshActions();
  return true;
}

// Reads the frame at the position (which moves on by one) and shows it.
void ViewerWindow::showCurrentFrame() {
  CTessaronCtrl& c = control();
  if (color_ == 0) color_ = c.GetColorImageHandle();
  // The movie's size may differ from the last one: the handle follows the current picture.
  if (c.GetImageWidth(color_) != c.GetWidth() || c.GetImageHeight(color_) != c.GetHeight()) {
    c.ReleaseImageHandle(color_);
    color_ = c.GetColorImageHandle();
    if (grayImage_) c.ReleaseImageHandle(grayImage_);
    grayImage_ = 0;
  }
  const uint64_t before = errors();
  // Playback stops before the report, or the timer would run into the same frame again and bring
  // up the error anew.
  if (c.Capture(color_) == 0) {
    setPlaying(false);
    report("Frame", before);
    return;
  }
  c.OnDraw();
  slider_->blockSignals(true);
  // Capture has moved the position on, so the frame on screen is one behind it. The signals are
  // blocked so that following the movie does not look like the user dragging the slider.
  slider_->setValue(c.GetFrameNumber() - 1);
  slider_->blockSignals(false);
  if (gray_) {
    if (!grayImage_) grayImage_ = c.GetGrayImageHandle();
    if (c.ToGray(color_, grayImage_) == VARIANT_TRUE) {
      c.Show(grayImage_);
      return;
    }
  }
  c.Show(color_);
}

// The frame shown is the one before the position.
int ViewerWindow::shownFrame() { return source_ == Source::Movie ? control().GetFrameNumber() - 1 : -1; }

void ViewerWindow::step(bool forward) {
  if (source_ != Source::Movie) return;
  // Past either end nothing happens. After frame 5 was shown the position is 6: forward reads it
  // as it stands, while back to 4 needs a full seek().
  const int target = shownFrame() + (forward ? 1 : -1);
  if (target < 0 || target >= control().GetLen()) return;
  if (forward)
    showCurrentFrame();  // the position is already on the next frame
  else
    seek(target);
}

// There is no direct jump: the movie is rewound and moved on frame by frame, then the frame is
// read. For seek(3) that is Rewind(), three times Next(), and a read that leaves the position at
// 4. The cost grows with the frame number.
void ViewerWindow::seek(int frame) {
  if (source_ != Source::Movie) return;
  CTessaronCtrl& c = control();
  // For a movie of no frames the upper bound becomes 0 rather than -1, which keeps the clamp's
  // bounds in order.
  frame = std::clamp(frame, 0, std::max(0, static_cast<int>(c.GetLen()) - 1));
  c.Rewind();
  for (int i = 0; i < frame; ++i)
    if (c.Next() != VARIANT_TRUE) break;
  showCurrentFrame();
  // Playback counts from a start frame and a clock. Both are set anew, or the next tick would jump
  // back to where the film would have been without the seek.
  if (isPlaying()) {
    playStartFrame_ = shownFrame();
    playClock_.restart();
  }
}

void ViewerWindow::setPlaying(bool play) {
  // Stopping works whatever the source is, so other methods can call it without checking.
  if (!play || source_ != Source::Movie) {
    playTimer_.stop();
    playButton_->setText("Play");
    return;
  }
  if (shownFrame() >= control().GetLen() - 1) seek(0);  // at the end: from the start again
  // Taken after the possible seek to the start, since frames are counted from here.
  playStartFrame_ = shownFrame();
  playClock_.start();
  const double fps = movieFps_ > 0 ? movieFps_ : 10;
  playTimer_.start(std::max(1, static_cast<int>(1000.0 / fps / 2)));  // twice a frame: the clock decides
  playButton_->setText("Pause");
}

// Playback follows the clock at the file's rate: the frame due now is shown; frames a slow machine
// could not show in time are passed over rather than slowing the film down.
void ViewerWindow::playTick() {
  const double fps = movieFps_ > 0 ? movieFps_ : 10;
  const int len = static_cast<int>(control().GetLen());
  // Start frame plus elapsed time times rate, rounded down: from frame 10 at 25 fps, after 1000
  // ms, frame 35 is due.
  const int due = playStartFrame_ + static_cast<int>(playClock_.elapsed() * fps / 1000.0);
  // The last frame is shown even if the clock has run past it, then playback stops.
  if (due >= len) {
    if (shownFrame() < len - 1) seek(len - 1);
    setPlaying(false);
    return;
  }
  const int shown = shownFrame();
  // The timer fires twice a frame, so about every second tick ends here.
  if (due == shown) return;
  // The next frame needs no seek, as the position already stands on it. A larger gap, say from 12
  // to 15, goes through seek(), which also sets the clock anew.
  if (due == shown + 1)
    showCurrentFrame();
  else
    seek(due);
}

// A live Capture answers only with a frame newer than the last one it gave: wait for one.
bool ViewerWindow::captureFresh(LONG image) {
  // Blocks the window while it waits, up to about 2 s, and gives up at once if the source is not a
  // device. Capture must be running: snapshot() sees to that before it calls.
  QElapsedTimer t;
  t.start();
  while (control().Capture(image) == 0) {
    if (source_ != Source::Device || t.elapsed() > 2000) return false;
    control().WaitForFrame(50);
  }
  return true;
}

// Saves the picture as a file; without a chosen path it asks for one. A device gives a new frame
// for this, a movie the frame on screen. The live picture is put back to how it was, also when the
// capture fails.
bool ViewerWindow::snapshot(bool jpeg, const QString& chosen) {
  CTessaronCtrl& c = control();
  if (source_ == Source::None) return false;
  if (recording_) {
    showError("Snapshot", "Not while recording: the device's frames go to the file.");
    return false;
  }
  QString path = chosen;
  if (path.isEmpty()) {
    const QString name = QDir(Folder("snapshot")).filePath(jpeg ? "snapshot.jpg" : "snapshot.bmp");
    path = QFileDialog::getSaveFileName(this, jpeg ? "Snapshot as JPEG" : "Snapshot as BMP", name,
                                        jpeg ? "JPEG files (*.jpg *.jpeg)" : "Bitmap files (*.bmp)");
    if (path.isEmpty()) return false;
    // The file's kind follows the jpeg flag and not the name, so a name typed without an ending
    // gets the matching one.
    if (QFileInfo(path).suffix().isEmpty()) path += jpeg ? ".jpg" : ".bmp";
  }
  if (!color_) color_ = c.GetColorImageHandle();
  if (source_ == Source::Device) {
    // A fresh frame of the live picture.
    const bool wasStarted = started_;
    if (!started_) {
      if (previewOn_) c.SetPreview(VARIANT_FALSE);
      previewOn_ = false;
      const uint64_t before = errors();
      if (c.Start() != VARIANT_TRUE) {
        report("Snapshot", before);
        setGray(gray_);
        return false;
      }
      started_ = true;
    }
    if (c.GetImageWidth(color_) != c.GetWidth() || c.GetImageHeight(color_) != c.GetHeight()) {
      c.ReleaseImageHandle(color_);
      color_ = c.GetColorImageHandle();
      if (grayImage_) c.ReleaseImageHandle(grayImage_);
      grayImage_ = 0;
    }
    const uint64_t before = errors();
    const bool got = captureFresh(color_);
    // Done before the result is looked at, so the preview comes back after a failure as well.
    if (!wasStarted) {
      c.Stop();
      started_ = false;
      setGray(gray_);
    }
    if (!got) {
      report("Snapshot", before, "The device gave no frame within 2 s.");
      return false;
    }
  } else if (shownFrame() < 0) {
    return false;
  }
  // The frame shown: in a movie the one on screen (the position does not move).
  LONG image = color_;
  // Follows the view on screen. If the conversion fails, the colour image is saved instead.
  if (gray_) {
    if (!grayImage_) grayImage_ = c.GetGrayImageHandle();
    if (c.ToGray(color_, grayImage_) == VARIANT_TRUE) image = grayImage_;
  }
  StillPixels pixels;
  // Points into the control's own image, so the handle must not be released before the file is
  // written.
  pixels.bits = reinterpret_cast<const uint8_t*>(c.GetDataPointer(image));
  pixels.width = c.GetImageWidth(image);
  pixels.height = c.GetImageHeight(image);
  // Has to agree with the image picked above: one byte a pixel for gray, three for colour. The
  // writers read the pixels by this figure.
  pixels.bitCount = image == grayImage_ ? 8 : 24;
  std::string detail;
  const std::string file = path.toStdString();
  const bool ok = jpeg ? WriteStillJpeg(file, pixels, 90, &detail) : WriteStillBmp(file, pixels, &detail);
  if (!ok) {
    showError("Snapshot", detail.empty() ? "cannot write " + path : QString::fromStdString(detail));
    return false;
  }
  KeepFolder("snapshot", path);
  statusBar()->showMessage(QStringLiteral("Saved %1 (%2x%3)").arg(path).arg(pixels.width).arg(pixels.height),
                           5000);
  return true;
}

// For a movie the image on screen is copied, gray or colour. For a device the control captures a
// picture itself, and this method passes it no handle, so the gray view plays no part here.
bool ViewerWindow::copyPicture() {
  CTessaronCtrl& c = control();
  const uint64_t before = errors();
  if (source_ == Source::Movie) {
    if (shownFrame() < 0) return false;
    const LONG image = gray_ && grayImage_ != 0 ? grayImage_ : color_;
    if (c.ToClipboard(image) != VARIANT_TRUE) {
      report("Copy", before);
      return false;
    }
  } else if (source_ == Source::Device) {
    if (c.CaptureToClipboard() != VARIANT_TRUE) {
      report("Copy", before);
      return false;
    }
  } else {
    return false;
  }
  statusBar()->showMessage("Picture copied", 3000);
  return true;
}

void ViewerWindow::toggleRecording() {
  if (recording_) {
    stopRecording();
    return;
  }
  // The file is asked for before anything starts, so a cancelled dialog leaves the live picture
  // untouched.
  if (source_ != Source::Device) return;
  const QString path = QFileDialog::getSaveFileName(
      this, "Record AVI", QDir(Folder("record")).filePath("record.avi"), "AVI files (*.avi)");
  if (!path.isEmpty()) startRecording(path);
}

bool ViewerWindow::startRecording(const QString& path) {
  // Sets up and starts a recording in a fixed order: sound settings, file, compression, frame
  // rate, preview, start. recording_ becomes true at the very end, so the failure paths can still
  // call setGray(), which starts nothing while it is set.
  if (recording_ || source_ != Source::Device) return false;
  CTessaronCtrl& c = control();
  // The recorder streams from the device itself; the preview shows its frames meanwhile.
  grabTimer_.stop();
  if (started_) c.Stop();
  started_ = false;
  const CaptureStatistics st = c.GetCaptureStatistics();
  c.SetAudio(recordOptions_.sound ? VARIANT_TRUE : VARIANT_FALSE);
  c.SetSoundInput(recordOptions_.soundInput.toStdString());  // no recording runs: it takes them
  c.SetSoundFormat(recordOptions_.soundFormat);
  uint64_t before = errors();
  // Common way out once the file may have been begun: the report comes first, while the control's
  // last error is still the one that caused it, then the movie is closed and the live picture
  // resumes.
  auto fail = [&](const QString& what, const QString& reason = {}) {
    report(what, before, reason);
    c.AVISaveMovieClose();
    setGray(gray_);
    refreshActions();
    return false;
  };
  if (c.AVISaveMovieInit(path.toStdString()) != VARIANT_TRUE) return fail("Record " + path);
  before = errors();
  // The code is passed as four characters, so a shorter one is filled up with spaces: "DIB"
  // becomes "DIB ".
  if (c.AVISaveMovieSetCompression(recordOptions_.codec.leftJustified(4, ' ').toStdString(),
                                   recordOptions_.quality) != VARIANT_TRUE)
    return fail("Record " + path,
                QStringLiteral("The codec %1 cannot record this format.").arg(recordOptions_.codec));
  // The file's rate is the device's (30000/1001 as 29.97).
  if (st.periodNumerator != 0 && st.periodDenominator != 0)
    c.AVISaveMovieSetFrameRate(
        static_cast<float>(static_cast<double>(st.periodDenominator) / st.periodNumerator));
  // A preview that does not start is no reason to give up, since the recording does not depend on
  // it.
  if (!previewOn_ && c.SetPreview(VARIANT_TRUE) == VARIANT_TRUE) previewOn_ = true;
  before = errors();
  if (c.AVISaveMovieStart() != VARIANT_TRUE) return fail("Record " + path);
  recordPath_ = path;
  // From here on startDevice() and snapshot() refuse, and refreshActions() greys out what would
  // disturb the recorder.
  recording_ = true;
  recordReport_.clear();
  recordClock_.start();
  KeepFolder("record", path);
  refreshStatus();
  refreshActions();
  return true;
}

long ViewerWindow::recordedFrames() {
  return static_cast<long>(control().GetCaptureStatistics().recordedFrames);
}

void ViewerWindow::stopRecording() {
  // A second call ends here. That happens when the user stops a recording for which
  // refreshStatus() has already queued a stop.
  if (!recording_) return;
  CTessaronCtrl& c = control();
  // Cleared first, because setGray() at the end would otherwise leave the live picture off.
  recording_ = false;
  // Read before the movie is stopped and closed; the count of dropped frames in the report comes
  // from here, as the file does not tell it.
  const CaptureStatistics st = c.GetCaptureStatistics();
  uint64_t before = errors();
  if (c.AVISaveMovieStop() != VARIANT_TRUE) report("Record " + recordPath_, before);
  before = errors();
  // Closed even if stopping failed, so that the file is not left open. Each call has its own error
  // count, so each failure is reported by itself.
  if (c.AVISaveMovieClose() != VARIANT_TRUE) report("Record " + recordPath_, before);
  // What is in the file, read back from it.
  AviFileInfo info;
  EngineError error;
  if (ReadAviFileInfo(recordPath_.toStdString(), &info, &error)) {
    const double fps = info.scale != 0 ? static_cast<double>(info.rate) / info.scale : 0;
    recordReport_ =
        QStringLiteral("%1: %2 frames (%3 dropped), %4 %5x%6, %7 fps%8, %9")
            .arg(QFileInfo(recordPath_).fileName())
            .arg(info.frames)
            .arg(st.droppedFrames)
            .arg(FourccText(info.compression))
            .arg(info.width)
            .arg(info.height)
            .arg(fps, 0, 'g', 6)
            .arg(info.hasAudio ? QStringLiteral(", sound %1 Hz").arg(info.audioSamplesPerSecond) : QString())
            .arg(QLocale().formattedDataSize(QFileInfo(recordPath_).size()));
    statusBar()->showMessage(recordReport_, 15000);
  } else {
    recordReport_.clear();
    showError("Record " + recordPath_,
              QString::fromStdString(error.detail.empty() ? error.text : error.detail));
  }
  // The recording ran on the colour preview, also in the gray view. If that view is set, the
  // preview ends here and setGray() goes back to grabbing.
  if (source_ == Source::Device) {
    if (gray_ && previewOn_) {
      c.SetPreview(VARIANT_FALSE);
      previewOn_ = false;
    }
    setGray(gray_);
  }
  refreshStatus();
  refreshActions();
}

void ViewerWindow::refreshStatus() {
  const uint64_t paints = widget_->paintCount();
  // Time since the last refresh, which is not always the timer's 500 ms, as other methods call
  // this too: 15 paints in 0.5 s give 30 fps. With no time passed the old rate stays, to avoid
  // dividing by zero.
  const double seconds = rateClock_.restart() / 1000.0;
  if (seconds > 0) rate_ = static_cast<double>(paints - lastPaints_) / seconds;
  lastPaints_ = paints;
  QString text;
  switch (source_) {
    case Source::None:
      text = "No source: pick a device or open an AVI";
      break;
    case Source::Device: {
      // Streamed: the frames the device delivered while the viewer showed it; shown: those painted on
      // screen; dropped: the difference (frames the preview's period or a slow screen passed over, and
      // frames the device skipped).
      const CaptureStatistics stats = control().GetCaptureStatistics();
      const uint64_t previewed = stats.previewFrames - previewFramesBase_;
      const uint64_t pictures = stats.previewPictures - previewPicturesBase_;
      // The lesser of two counts, because a window may be repainted without a new picture and a
      // picture may be replaced before it is painted: 110 paints of 100 pictures count as 100
      // shown.
      uint64_t streamed = previewed, shown = std::min<uint64_t>(paints - paintBase_, pictures);
      // The gray view runs without the preview, whose counters therefore stand still, so the
      // capture counters are used.
      if (gray_ && started_) {
        streamed = stats.streamedFrames;
        shown = std::min<uint64_t>(paints - paintBase_, stats.capturedFrames);
      }
      // The counters are unsigned and not read at one moment, so the difference is taken just when
      // streamed is the larger: 150 streamed and 120 shown give 30 dropped, while 120 and 121 give
      // 0 and not a huge number.
      text = QStringLiteral("Driver %1  |  frames streamed %2, shown %3, dropped %4  |  %5 fps")
                 .arg(control().GetDriver())
                 .arg(streamed)
                 .arg(std::min(shown, streamed))
                 .arg(streamed > shown ? streamed - shown : 0)
                 .arg(rate_, 0, 'f', 1);
      if (stats.periodNumerator != 0 && stats.periodDenominator != 0)
        text += QStringLiteral(" (device %1)")
                    .arg(static_cast<double>(stats.periodDenominator) / stats.periodNumerator, 0, 'f', 1);
      if (recording_) {
        text += QStringLiteral("  |  recording %1 s, %2 frames, %3 dropped, %4")
                    .arg(recordClock_.elapsed() / 1000.0, 0, 'f', 1)
                    .arg(stats.recordedFrames)
                    .arg(stats.droppedFrames)
                    .arg(QLocale().formattedDataSize(QFileInfo(recordPath_).size()));
        if (recordOptions_.sound)
          text += QStringLiteral(", sound from %1").arg(QString::fromStdString(control().GetSoundInput()));
        // A recording that ended by itself (the camera or the sound input gone, a write error): the file
        // is finished, and the stop shows why.
        if (!stats.recording) {
          text += stats.deviceLost ? "  |  device lost" : "  |  ended";
          // Queued rather than called, since stopRecording() calls this method itself. If several
          // refreshes queue it, the later calls find recording_ false and return.
          QTimer::singleShot(0, this, [this] { stopRecording(); });
        }
      }
      break;
    }
    case Source::Movie:
      // Frames count from 0 inside and from 1 for the reader, so frame 0 of a film of 100 reads
      // "Frame 1 of 100".
      text = QStringLiteral("Frame %1 of %2  |  %3 fps%4")
                 .arg(shownFrame() + 1)
                 .arg(control().GetLen())
                 .arg(movieFps_, 0, 'g', 4)
                 .arg(isPlaying() ? "  |  playing" : "");
      break;
  }
  if (gray_) text += "  |  gray";
  status_->setText(text);
}

QString ViewerWindow::statusText() const { return status_->text(); }

void ViewerWindow::markRectangle(int x0, int y0, int x1, int y1) {
  // Nothing here starts the live picture again, since its next frame would paint over the mark.
  // For a device the corners go through the control's Transform() first; otherwise they are taken
  // as given.
  CTessaronCtrl& c = control();
  stopLive();  // the last picture stays; the rectangle is drawn over it
  LONG ax = 0, ay = 0, bx = 0, by = 0;
  if (source_ == Source::Device) {
    c.Transform(x0, y0, &ax, &ay);
    c.Transform(x1, y1, &bx, &by);
  } else {
    ax = x0, ay = y0, bx = x1, by = y1;
  }
  c.ShowRectangle(ax, ay, bx, by);
}

bool ViewerWindow::saveScreenshot(const QString& path) {
  // Lets waiting repaints happen first, so the picture is not one of an older state. Other waiting
  // events run as well.
  QApplication::processEvents();
  return grab().save(path, "PNG");
}

// ---- Trace: the viewer receives the trace lines itself while Trace is on. A thread of its own reads
// them the moment they come (the socket's queue holds only a few lines, and every control call on the
// GUI thread writes one); the dock takes them over ten times a second.

void ViewerWindow::setTrace(bool on) {
  // Turning off undoes the steps of turning on in an order the reader thread depends on: flag,
  // wake-up, join, close. An open traceFd_ is what counts as on, so repeated calls either way
  // return early.
  if (!on) {
    if (traceFd_ < 0) return;
    traceFlush_.stop();
    // Set before the wake-up, so that the reader finds it when recv() returns.
    traceStopping_ = true;
    ::shutdown(traceFd_, SHUT_RDWR);  // wakes the reader
    // The descriptor is closed after the thread has ended. Closed earlier, its number could be
    // given to another file while the reader still used it.
    if (traceThread_.joinable()) traceThread_.join();
    ::close(traceFd_);
    traceFd_ = -1;
    ::unlink(tracePath_.c_str());
    ConnectTraceViewer();  // no viewer any more: the log goes quiet
    // Takes over the lines that came after the last tick; the timer is already stopped.
    flushTrace();
    if (traceDock_) traceDock_->hide();
    if (traceAction_->isChecked()) traceAction_->setChecked(false);
    return;
  }
  if (traceFd_ >= 0) return;
  tracePath_ = TraceViewerSocketPath();
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  // The path needs room for its closing zero, which the copy below includes: with the 108 bytes
  // Linux gives sun_path, 107 characters fit.
  if (tracePath_.empty() || tracePath_.size() >= sizeof(addr.sun_path)) return;
  std::memcpy(addr.sun_path, tracePath_.c_str(), tracePath_.size() + 1);
  // Datagrams keep messages apart, so one recv() gives one message. The close-on-exec flag keeps
  // the socket out of programs the process starts.
  const int fd = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return;
  if (!BindTraceViewerSocket(fd, tracePath_)) {
    ::close(fd);
    // Another viewer (tessaron trace) has the socket: the lines go there.
    ConnectTraceViewer();
    statusBar()->showMessage("Trace: another trace viewer receives the lines", 8000);
    // The click has already set the mark, but this window receives nothing, so it is taken back.
    traceAction_->setChecked(false);
    return;
  }
  traceFd_ = fd;
  // Made once and then just hidden and shown, so the lines of an earlier trace are still there
  // when it comes back.
  if (!traceDock_) {
    traceDock_ = new QDockWidget("Trace", this);
    traceDock_->setObjectName("trace");
    // Closing the dock is Trace off.
    connect(traceDock_->toggleViewAction(), &QAction::triggered, this, [this](bool shown) {
      if (!shown) setTrace(false);
    });
    traceView_ = new QPlainTextEdit(traceDock_);
    traceView_->setReadOnly(true);
    // Past 5000 lines the oldest go, which bounds the memory of a long trace.
    traceView_->setMaximumBlockCount(5000);
    traceDock_->setWidget(traceView_);
    addDockWidget(Qt::BottomDockWidgetArea, traceDock_);
  }
  traceDock_->show();
  if (!traceAction_->isChecked()) traceAction_->setChecked(true);
  // Still true from the last time the trace was turned off. Left so, the new reader would stop at
  // its first message.
  traceStopping_ = false;
  // The reader touches no widgets, since Qt allows that on the GUI thread alone. It leaves its
  // lines in tracePending_ under the lock, and flushTrace() picks them up.
  traceThread_ = std::thread([this, fd] {
    std::vector<char> buffer(65536);
    for (;;) {
      const ssize_t n = ::recv(fd, buffer.data(), buffer.size(), 0);
      // A signal broke off the wait, which is no reason to end.
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0 || traceStopping_) break;
      // Ends the text at a closing zero if the message has one, else at the number of bytes
      // received, so leftovers of an earlier, longer message are not read.
      const size_t length = ::strnlen(buffer.data(), static_cast<size_t>(n));
      std::lock_guard<std::mutex> lock(traceMutex_);
      tracePending_ << QString::fromUtf8(buffer.data(), static_cast<qsizetype>(length));
    }
  });
  traceFlush_.start(100);
  // Comes last, when the socket is bound and the reader is running, so that the first lines
  // already find a receiver.
  ConnectTraceViewer();
}

void ViewerWindow::flushTrace() {
  QStringList lines;
  {
    // The lock is held for the swap alone. Adding text to the view takes longer, and the reader
    // must get back to the socket in the meantime.
    std::lock_guard<std::mutex> lock(traceMutex_);
    lines.swap(tracePending_);
  }
  if (traceView_ != nullptr && !lines.isEmpty()) traceView_->appendPlainText(lines.join('\n'));
}

}  // namespace tessaron::viewer
