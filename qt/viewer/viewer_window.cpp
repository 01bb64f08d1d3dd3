#include "viewer_window.h"

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <QActionGroup>
#include <QApplication>
#include <QDockWidget>
#include <QFileDialog>
#include <QHBoxLayout>
#include <QLabel>
#include <QMenuBar>
#include <QMessageBox>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QSlider>
#include <QSocketNotifier>
#include <QStatusBar>
#include <QThread>
#include <QToolBar>
#include <QVBoxLayout>
#include <cerrno>
#include <cstring>

#include "tessaron/host_services.h"
#include "tessaron/trace_viewer.h"
#include "tessaron/video_devices.h"

namespace tessaron::viewer {

namespace {

constexpr short kVideoMode = 0;
constexpr short kSequenceMode = 1;
const QElapsedTimer* g_startClock = nullptr;

}  // namespace

void ViewerWindow::setStartClock(const QElapsedTimer* clock) { g_startClock = clock; }

ViewerWindow::ViewerWindow(QWidget* parent) : QMainWindow(parent) {
  setWindowTitle("Tessaron Viewer");
  setWindowIcon(QIcon::fromTheme("tessaron-viewer", QIcon(":/tessaron-viewer.svg")));
  auto* central = new QWidget(this);
  auto* layout = new QVBoxLayout(central);
  layout->setContentsMargins(0, 0, 0, 0);
  widget_ = new TessaronWidget(central, 640, 480);
  widget_->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Expanding);
  widget_->setMinimumSize(160, 120);
  widget_->setFollowSize(true);
  widget_->services().setWindow(this);
  layout->addWidget(widget_, 1);
  widget_->installEventFilter(this);

  // Playback: Rewind, Back, Next and the frame slider.
  auto* bar = new QWidget(central);
  auto* h = new QHBoxLayout(bar);
  h->setContentsMargins(4, 2, 4, 2);
  auto* rewind = new QPushButton("Rewind", bar);
  auto* back = new QPushButton("Back", bar);
  auto* next = new QPushButton("Next", bar);
  rewind->setObjectName("rewind");
  back->setObjectName("back");
  next->setObjectName("next");
  slider_ = new QSlider(Qt::Horizontal, bar);
  slider_->setObjectName("frame");
  slider_->setEnabled(false);
  h->addWidget(rewind);
  h->addWidget(back);
  h->addWidget(next);
  h->addWidget(slider_, 1);
  layout->addWidget(bar);
  connect(rewind, &QPushButton::clicked, this, [this] { seek(0); });
  connect(back, &QPushButton::clicked, this, [this] { step(false); });
  connect(next, &QPushButton::clicked, this, [this] { step(true); });
  connect(slider_, &QSlider::valueChanged, this, [this](int v) {
    if (source_ == Source::Movie && v != shownFrame()) seek(v);
  });
  setCentralWidget(central);

  status_ = new QLabel(this);
  statusBar()->addWidget(status_, 1);
  buildMenus();

  control().SetScaledDisplay(VARIANT_TRUE);
  connect(&statusTimer_, &QTimer::timeout, this, [this] { refreshStatus(); });
  statusTimer_.start(500);
  rateClock_.start();
  connect(&grabTimer_, &QTimer::timeout, this, [this] { grabFrame(); });
  connect(&recordTimer_, &QTimer::timeout, this, [this] { recordFrame(); });
  connect(&traceFlush_, &QTimer::timeout, this, [this] { flushTrace(); });
  refreshStatus();
}

ViewerWindow::~ViewerWindow() {
  grabTimer_.stop();
  recordTimer_.stop();
  if (recording_) control().AVISaveFrameClose();
  setTrace(false);
  stopLive();
  if (color_) control().ReleaseImageHandle(color_);
  if (grayImage_) control().ReleaseImageHandle(grayImage_);
  if (about_) widget_->services().destroyModeless(*about_);
}

void ViewerWindow::report(const QString& what) {
  lastError_ = QStringLiteral("%1: %2 %3")
                   .arg(what)
                   .arg(control().GetLastErrorNum())
                   .arg(QString::fromStdString(control().GetLastErrorString()));
  statusBar()->showMessage(lastError_, 8000);
}

void ViewerWindow::buildMenus() {
  QMenu* file = menuBar()->addMenu("&File");
  file->addAction("&Open AVI...", QKeySequence::Open, this, [this] {
    const QString path =
        QFileDialog::getOpenFileName(this, "Open AVI", QString(), "AVI files (*.avi *.AVI);;All files (*)");
    if (!path.isEmpty()) openMovie(path);
  });
  file->addAction("Snapshot as &BMP...", this, [this] { snapshot(false); });
  file->addAction("Snapshot as &JPEG...", this, [this] { snapshot(true); });
  recordAction_ = file->addAction("&Record AVI...", this, [this] { toggleRecording(); });
  file->addAction("&Copy picture", QKeySequence::Copy, this, [this] {
    if (control().CaptureToClipboard() != VARIANT_TRUE) report("Copy");
  });
  file->addSeparator();
  file->addAction("&Quit", QKeySequence::Quit, this, &QWidget::close);

  deviceMenu_ = menuBar()->addMenu("&Device");
  fillDeviceMenu();
  // Listed afresh each time it opens: a camera plugged in meanwhile shows.
  connect(deviceMenu_, &QMenu::aboutToShow, this, [this] { fillDeviceMenu(); });

  QMenu* video = menuBar()->addMenu("&Video");
  video->addAction("&Format...", this, [this] {
    if (control().ShowFormatDlg() != VARIANT_TRUE) report("Format");
  });
  video->addAction("&Source...", this, [this] {
    if (control().ShowSourceDlg() != VARIANT_TRUE) report("Source");
  });
  video->addAction("&Display...", this, [this] {
    if (control().ShowDisplayDlg() != VARIANT_TRUE) report("Display");
  });
  video->addAction("Device &controls...", this, [this] {
    if (source_ != Source::Device) return;
    if (controls_ && controls_->deviceIndex() != control().GetDriver()) controls_->deleteLater();
    if (!controls_) controls_ = new DeviceControlsDialog(control().GetDriver(), this);
    controls_->reload();
    controls_->show();
    controls_->raise();
  });
  video->addSeparator();
  grayAction_ = video->addAction("&Gray view", this, [this](bool on) { setGray(on); });
  grayAction_->setCheckable(true);
  video->addAction("&Info window", this, [this] { control().ShowInfoDlg(); });

  QMenu* tools = menuBar()->addMenu("&Tools");
  traceAction_ = tools->addAction("&Trace", this, [this](bool on) { setTrace(on); });
  traceAction_->setCheckable(true);

  QMenu* help = menuBar()->addMenu("&Help");
  help->addAction("&About", this, [this] {
    QtHostServices& s = widget_->services();
    if (!about_) {
      about_ = std::make_unique<CTessaronPropPage>(s);
      s.createModeless(*about_);
    }
    s.showModeless(*about_, true);
  });
}

bool ViewerWindow::eventFilter(QObject* watched, QEvent* event) {
  // A resize paints the control anew (white): a movie's frame is drawn again once the widget has its
  // new surface (a live picture comes with the next frame anyway).
  if (watched == widget_ && event->type() == QEvent::Resize && source_ == Source::Movie) {
    QTimer::singleShot(0, this, [this] {
      if (source_ != Source::Movie || shownFrame() < 0) return;
      const LONG image = gray_ && grayImage_ != 0 ? grayImage_ : color_;
      if (image != 0) control().Show(image);
    });
  }
  return QMainWindow::eventFilter(watched, event);
}

void ViewerWindow::fillDeviceMenu() {
  deviceMenu_->clear();
  for (QActionGroup* old : deviceMenu_->findChildren<QActionGroup*>()) delete old;
  auto* group = new QActionGroup(deviceMenu_);
  for (const VideoDevice& d : ListVideoDevices()) {
    QString text = QString::fromStdString(d.name);
    if (!d.devicePath.empty()) text += QStringLiteral("  (%1)").arg(QString::fromStdString(d.devicePath));
    if (!d.present) text += QStringLiteral("  [gone]");
    QAction* a = deviceMenu_->addAction(text);
    a->setCheckable(true);
    a->setEnabled(d.present);
    a->setChecked(source_ == Source::Device && control().GetDriver() == d.index);
    a->setData(d.index);
    group->addAction(a);
    const int index = d.index;
    connect(a, &QAction::triggered, this, [this, index] { startDevice(index); });
  }
  deviceMenu_->addSeparator();
  deviceMenu_->addAction("Driver &Selection...", this, [this] {
    stopLive();
    if (control().ShowDriverDlg() == VARIANT_TRUE)
      startDevice(control().GetDriver());
    else
      report("Driver Selection");
  });
}

void ViewerWindow::stopLive() {
  grabTimer_.stop();
  if (started_) control().Stop();
  started_ = false;
  if (previewOn_) control().SetPreview(VARIANT_FALSE);
  previewOn_ = false;
}

bool ViewerWindow::startDevice(int driver) {
  stopLive();
  CTessaronCtrl& c = control();
  if (source_ != Source::Device || c.GetDriver() != driver) {
    c.Close();
    c.SetMode(kVideoMode);
    c.SetDriver(driver);
    if (c.Init() != VARIANT_TRUE) {
      report("Init");
      source_ = Source::None;
      return false;
    }
  }
  source_ = Source::Device;
  slider_->setEnabled(false);
  previewBase_ = widget_->invalidationCount();
  paintBase_ = widget_->paintCount();
  const QSize d = widget_->size() * widget_->devicePixelRatioF();
  c.SetControlWidth(d.width());  // fits the picture to the widget
  c.SetControlHeight(d.height());
  c.SetScaledDisplay(VARIANT_TRUE);
  for (QAction* a : deviceMenu_->actions())
    if (a->isCheckable()) a->setChecked(a->data().toInt() == driver);
  setGray(gray_);
  refreshStatus();
  return true;
}

void ViewerWindow::setGray(bool gray) {
  gray_ = gray;
  if (grayAction_->isChecked() != gray) grayAction_->setChecked(gray);
  if (source_ == Source::Movie) {
    showCurrentFrame();
    return;
  }
  if (source_ != Source::Device) return;
  CTessaronCtrl& c = control();
  if (gray) {
    // The gray picture is drawn by the viewer: frames are grabbed and converted, one per period.
    if (previewOn_) c.SetPreview(VARIANT_FALSE);
    previewOn_ = false;
    if (!started_ && c.Start() != VARIANT_TRUE) {
      report("Start");
      return;
    }
    started_ = true;
    const LONG fps = c.GetFPS();
    grabTimer_.start(fps > 0 ? 1000 / fps : 40);
  } else {
    grabTimer_.stop();
    if (started_ && !recording_) {
      c.Stop();
      started_ = false;
    }
    if (!started_) {
      if (c.SetPreview(VARIANT_TRUE) != VARIANT_TRUE) {
        report("Preview");
        return;
      }
      previewOn_ = true;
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

void ViewerWindow::grabFrame() {
  CTessaronCtrl& c = control();
  if (!color_) color_ = c.GetColorImageHandle();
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
  stopLive();
  CTessaronCtrl& c = control();
  c.Close();
  c.SetMode(kSequenceMode);
  if (c.InitFromFile(path.toStdString()) != VARIANT_TRUE) {
    report("Open " + path);
    source_ = Source::None;
    return false;
  }
  // Frames are read from the file once started; each Capture reads the frame at the position and
  // moves on by one.
  if (c.Start() != VARIANT_TRUE) {
    report("Start " + path);
    source_ = Source::None;
    return false;
  }
  source_ = Source::Movie;
  for (QAction* a : deviceMenu_->actions()) a->setChecked(false);
  const LONG len = c.GetLen();
  slider_->blockSignals(true);
  slider_->setRange(0, std::max<LONG>(0, len - 1));
  slider_->setValue(0);
  slider_->blockSignals(false);
  slider_->setEnabled(len > 1);
  seek(0);
  setWindowTitle(QStringLiteral("Tessaron Viewer - %1").arg(path));
  refreshStatus();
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
  if (c.Capture(color_) == 0) {
    report("Frame");
    return;
  }
  c.OnDraw();
  if (gray_) {
    if (!grayImage_) grayImage_ = c.GetGrayImageHandle();
    if (c.ToGray(color_, grayImage_) == VARIANT_TRUE) {
      c.Show(grayImage_);
      return;
    }
  }
  c.Show(color_);
  slider_->blockSignals(true);
  slider_->setValue(c.GetFrameNumber() - 1);
  slider_->blockSignals(false);
}

// The frame shown is the one before the position.
int ViewerWindow::shownFrame() { return control().GetFrameNumber() - 1; }

void ViewerWindow::step(bool forward) {
  if (source_ != Source::Movie) return;
  const int target = shownFrame() + (forward ? 1 : -1);
  if (target < 0 || target >= control().GetLen()) return;
  if (forward)
    showCurrentFrame();  // the position is already on the next frame
  else
    seek(target);
}

void ViewerWindow::seek(int frame) {
  if (source_ != Source::Movie) return;
  CTessaronCtrl& c = control();
  c.Rewind();
  for (int i = 0; i < frame; ++i)
    if (c.Next() != VARIANT_TRUE) break;
  showCurrentFrame();
}

// A live Capture answers only with a frame newer than the last one it gave: wait a little for one.
bool ViewerWindow::captureFresh(LONG image) {
  QElapsedTimer t;
  t.start();
  while (control().Capture(image) == 0) {
    if (source_ != Source::Device || t.elapsed() > 2000) return false;
    QThread::msleep(5);
  }
  return true;
}

void ViewerWindow::snapshot(bool jpeg) {
  CTessaronCtrl& c = control();
  if (source_ == Source::None) return;
  if (!color_) color_ = c.GetColorImageHandle();
  const bool wasStarted = started_;
  if (source_ == Source::Device && !started_) {
    if (previewOn_) c.SetPreview(VARIANT_FALSE);
    if (c.Start() != VARIANT_TRUE) {
      report("Start");
      setGray(gray_);
      return;
    }
    started_ = true;
  }
  if (!captureFresh(color_)) {
    report("Snapshot");
  } else {
    LONG image = color_;
    if (gray_) {
      if (!grayImage_) grayImage_ = c.GetGrayImageHandle();
      if (c.ToGray(color_, grayImage_) == VARIANT_TRUE) image = grayImage_;
    }
    // An empty name: the control asks for one with its own save dialog and filter.
    const VARIANT_BOOL ok = jpeg ? c.SaveJPEG(image, 90, "") : c.SaveBMP(image, "");
    if (ok != VARIANT_TRUE && c.GetLastErrorNum() != 0) report("Save");
  }
  if (source_ == Source::Device && !wasStarted) {
    c.Stop();
    started_ = false;
    setGray(gray_);
  }
}

void ViewerWindow::toggleRecording() {
  if (recording_) {
    stopRecording();
    return;
  }
  if (source_ != Source::Device) return;
  const QString path = QFileDialog::getSaveFileName(this, "Record AVI", "record.avi", "AVI files (*.avi)");
  if (!path.isEmpty()) startRecording(path);
}

void ViewerWindow::stopRecording() {
  if (!recording_) return;
  CTessaronCtrl& c = control();
  recordTimer_.stop();
  recording_ = false;
  if (c.AVISaveFrameClose() != VARIANT_TRUE) report("Record");
  recordAction_->setText("&Record AVI...");
  statusBar()->showMessage(QStringLiteral("%1: %2 frames").arg(recordPath_).arg(recordedFrames_), 8000);
  if (source_ == Source::Device) {
    if (!gray_) {
      c.Stop();
      started_ = false;
    }
    setGray(gray_);
  }
  refreshStatus();
}

bool ViewerWindow::startRecording(const QString& path) {
  if (recording_ || source_ != Source::Device) return false;
  CTessaronCtrl& c = control();
  if (previewOn_) c.SetPreview(VARIANT_FALSE);
  previewOn_ = false;
  if (!started_ && c.Start() != VARIANT_TRUE) {
    report("Start");
    setGray(gray_);
    return false;
  }
  started_ = true;
  if (!color_) color_ = c.GetColorImageHandle();
  if (!captureFresh(color_) || c.AVISaveFrameInit(path.toStdString(), color_, VARIANT_TRUE) != VARIANT_TRUE) {
    report("Record");
    setGray(gray_);
    return false;
  }
  recordPath_ = path;
  recording_ = true;
  recordedFrames_ = 0;
  recordClock_.start();
  recordAction_->setText("Stop &recording");
  grabTimer_.stop();
  const LONG fps = c.GetFPS();
  recordTimer_.start(fps > 0 ? 1000 / fps : 40);
  refreshStatus();
  return true;
}

void ViewerWindow::recordFrame() {
  CTessaronCtrl& c = control();
  if (c.Capture(color_) == 0) return;
  if (c.AVISaveFrameAdd(color_) != VARIANT_TRUE) {
    report("Record");
    stopRecording();
    return;
  }
  ++recordedFrames_;
  if (gray_ && !grayImage_) grayImage_ = c.GetGrayImageHandle();
  if (gray_ && c.ToGray(color_, grayImage_) == VARIANT_TRUE)
    c.Show(grayImage_);
  else
    c.Show(color_);
}

void ViewerWindow::refreshStatus() {
  const uint64_t paints = widget_->paintCount();
  const uint64_t invalidations = widget_->invalidationCount();
  const double seconds = rateClock_.restart() / 1000.0;
  if (seconds > 0) rate_ = static_cast<double>(paints - lastPaints_) / seconds;
  lastPaints_ = paints;
  lastInvalidations_ = invalidations;
  QString text;
  switch (source_) {
    case Source::None:
      text = "No source: pick a device or open an AVI";
      break;
    case Source::Device: {
      // Streamed: the frames the device delivered (a live capture counts them; a preview's are the
      // pictures it drew); shown: repaints; skipped: pictures a newer one replaced before the repaint.
      const CaptureStatistics stats = control().GetCaptureStatistics();
      const uint64_t drawn = invalidations - previewBase_;
      const uint64_t shown = paints - paintBase_;
      const uint64_t streamed = stats.running ? stats.streamedFrames : drawn;
      text = QStringLiteral("Driver %1  |  frames streamed %2, shown %3, dropped %4  |  %5 fps")
                 .arg(control().GetDriver())
                 .arg(streamed)
                 .arg(shown)
                 .arg((stats.running ? stats.droppedFrames : 0) + (drawn > shown ? drawn - shown : 0))
                 .arg(rate_, 0, 'f', 1);
      if (stats.periodNumerator != 0 && stats.periodDenominator != 0)
        text += QStringLiteral(" (device %1)")
                    .arg(static_cast<double>(stats.periodDenominator) / stats.periodNumerator, 0, 'f', 1);
      break;
    }
    case Source::Movie:
      text = QStringLiteral("Frame %1 of %2  |  %3 fps")
                 .arg(shownFrame() + 1)
                 .arg(control().GetLen())
                 .arg(control().GetFPS());
      break;
  }
  if (recording_)
    text += QStringLiteral("  |  recording %1 s, %2 frames")
                .arg(recordClock_.elapsed() / 1000.0, 0, 'f', 1)
                .arg(recordedFrames_);
  if (gray_) text += "  |  gray";
  status_->setText(text);
}

QString ViewerWindow::statusText() const { return status_->text(); }

void ViewerWindow::markRectangle(int x0, int y0, int x1, int y1) {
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
  QApplication::processEvents();
  return grab().save(path, "PNG");
}

// ---- Trace: the viewer receives the trace lines itself while Trace is on. A thread of its own reads
// them the moment they come (the socket's queue holds only a few lines, and every control call on the
// GUI thread writes one); the dock takes them over ten times a second.

void ViewerWindow::setTrace(bool on) {
  if (!on) {
    if (traceFd_ < 0) return;
    traceFlush_.stop();
    traceStopping_ = true;
    ::shutdown(traceFd_, SHUT_RDWR);  // wakes the reader
    if (traceThread_.joinable()) traceThread_.join();
    ::close(traceFd_);
    traceFd_ = -1;
    ::unlink(tracePath_.c_str());
    ConnectTraceViewer();  // no viewer any more: the log goes quiet
    flushTrace();
    if (traceAction_->isChecked()) traceAction_->setChecked(false);
    return;
  }
  if (traceFd_ >= 0) return;
  tracePath_ = TraceViewerSocketPath();
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  if (tracePath_.empty() || tracePath_.size() >= sizeof(addr.sun_path)) return;
  std::memcpy(addr.sun_path, tracePath_.c_str(), tracePath_.size() + 1);
  const int fd = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return;
  if (!BindTraceViewerSocket(fd, tracePath_)) {
    ::close(fd);
    // Another viewer (tessaron trace) has the socket: the lines go there.
    ConnectTraceViewer();
    statusBar()->showMessage("Trace: another trace viewer receives the lines", 8000);
    traceAction_->setChecked(false);
    return;
  }
  traceFd_ = fd;
  if (!traceDock_) {
    traceDock_ = new QDockWidget("Trace", this);
    traceView_ = new QPlainTextEdit(traceDock_);
    traceView_->setReadOnly(true);
    traceView_->setMaximumBlockCount(5000);
    traceDock_->setWidget(traceView_);
    addDockWidget(Qt::BottomDockWidgetArea, traceDock_);
  }
  traceDock_->show();
  traceStopping_ = false;
  traceThread_ = std::thread([this, fd] {
    std::vector<char> buffer(65536);
    for (;;) {
      const ssize_t n = ::recv(fd, buffer.data(), buffer.size(), 0);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0 || traceStopping_) break;
      const size_t length = ::strnlen(buffer.data(), static_cast<size_t>(n));
      std::lock_guard<std::mutex> lock(traceMutex_);
      tracePending_ << QString::fromUtf8(buffer.data(), static_cast<qsizetype>(length));
    }
  });
  traceFlush_.start(100);
  ConnectTraceViewer();
}

void ViewerWindow::flushTrace() {
  QStringList lines;
  {
    std::lock_guard<std::mutex> lock(traceMutex_);
    lines.swap(tracePending_);
  }
  if (traceView_ != nullptr && !lines.isEmpty()) traceView_->appendPlainText(lines.join('\n'));
}

}  // namespace tessaron::viewer
