// The viewer's window on the offscreen platform: recording the live picture, stepping through a
// movie, the gray view, a snapshot and the trace dock.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <QAbstractItemView>
#include <QAction>
#include <QCheckBox>
#include <QClipboard>
#include <QComboBox>
#include <QDialogButtonBox>
#include <QDir>
#include <QDockWidget>
#include <QElapsedTimer>
#include <QFile>
#include <QFileDialog>
#include <QLabel>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QProcess>
#include <QPushButton>
#include <QRegularExpression>
#include <QSettings>
#include <QSlider>
#include <QStandardItemModel>
#include <QTemporaryDir>
#include <csignal>

#include "qt_test_util.h"
#include "tessaron/sound_inputs.h"
#include "tessaron/video_devices.h"
#include "viewer_window.h"

namespace tessaron {
namespace {

using qttest::Child;
using qttest::WaitUntil;
using qttest::WhenModal;

// Picks the first device flagged as a test pattern, so the tests run without a camera. With none
// present it returns -1, which the callers hand on to startDevice unchecked; they rely on
// asserting startDevice's result.
int TestPatternIndex() {
  for (const VideoDevice& d : ListVideoDevices())
    if (d.isTestPattern) return d.index;
  return -1;
}

// Has ffprobe decode the first video stream, so that nb_read_frames is a real count and not a
// number from the file's header. The values come back on one line without names, as in "mjpeg,12".
// If ffprobe cannot start, the result is empty and the caller's comparison fails.
QString Probe(const QString& path, const char* entries) {
  QProcess probe;
  probe.start("ffprobe", {"-v", "error", "-select_streams", "v:0", "-count_frames", "-show_entries", entries,
                          "-of", "csv=p=0", path});
  probe.waitForFinished(20000);
  return QString::fromUtf8(probe.readAllStandardOutput()).trimmed();
}

// The picture's colour at a point of the widget (after a few more paints).
QRgb Shown(TessaronWidget& w, int x, int y) {
  // The count is read before waiting, and two more paints are awaited because the first may still
  // carry a picture from before the caller's change.
  const uint64_t n = w.paintCount();
  WaitUntil([&] { return w.paintCount() >= n + 2; });
  // The mask drops alpha, which leaves a plain 0xRRGGBB value.
  return w.grab().toImage().pixel(x, y) & 0xFFFFFF;
}

// Five frames of five colours (red, green, blue, yellow, magenta) at 5 fps, made by ffmpeg from pictures
// drawn here; "" when ffmpeg failed.
QString FiveColourMovie(const QTemporaryDir& dir) {
  const QColor colours[] = {Qt::red, Qt::green, Qt::blue, Qt::yellow, Qt::magenta};
  for (int i = 0; i < 5; ++i) {
    QImage frame(160, 120, QImage::Format_RGB32);
    frame.fill(colours[i]);
    if (!frame.save(dir.filePath(QStringLiteral("c%1.png").arg(i)))) return {};
  }
  const QString movie = dir.filePath("colours.avi");
  QProcess ffmpeg;
  ffmpeg.start("ffmpeg", {"-v", "error", "-y", "-framerate", "5", "-i", dir.filePath("c%d.png"), "-c:v",
                          "mjpeg", "-q:v", "2", "-pix_fmt", "yuvj420p", movie});
  return ffmpeg.waitForFinished(30000) && ffmpeg.exitCode() == 0 ? movie : QString();
}

bool Near(QRgb got, QRgb want) {
  return std::abs(qRed(got) - qRed(want)) < 40 && std::abs(qGreen(got) - qGreen(want)) < 40 &&
         std::abs(qBlue(got) - qBlue(want)) < 40;
}

// Gives each test its own window and temporary folder. A failed assertion in SetUp keeps the
// test's body from running, so the bodies can use the window without checking it.
class Viewer : public ::testing::Test {
 protected:
  void SetUp() override {
    window = std::make_unique<viewer::ViewerWindow>();
    window->control().SetReadinessWaits(true);  // as the viewer runs unless --exact-waits
    window->resize(680, 580);
    window->show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(window.get()));
  }
  // The window goes first, while dir still exists, so a movie or recording it holds is let go
  // before the folder is deleted.
  void TearDown() override { window.reset(); }
  std::unique_ptr<viewer::ViewerWindow> window;
  QTemporaryDir dir;
};

// The live preview shows the device's rate: every frame the device delivers reaches the widget
// (counted over the frames delivered meanwhile, not over wall time), at 30 and at 25 frames a second.
// The paints follow them: a picture that comes while the last one is still waiting for its paint is
// shown by that paint, so how many paints a busy machine's GUI thread manages is only held to be a
// steady flow. Screenshots of the last picture go beside the test's binary.
TEST_F(Viewer, ShowsEveryFrameOfTheDevice) {
  for (const uint32_t fps : {30u, 25u}) {
    SCOPED_TRACE(fps);
    ASSERT_TRUE(window->control().SetRequestedFrameRate(fps, 1));
    window->control().Close();  // connects anew at the rate
    ASSERT_TRUE(window->startDevice(TestPatternIndex())) << window->lastError().toStdString();
    TessaronWidget& w = window->widget();
    auto frames = [&] { return window->control().GetCaptureStatistics().previewFrames; };
    ASSERT_TRUE(WaitUntil([&] { return frames() >= 5; }));
    const uint64_t frames0 = frames(), paints0 = w.paintCount(), handed0 = w.invalidationCount();
    QElapsedTimer t;
    t.start();
    while (frames() < frames0 + fps && t.elapsed() < 20000)
      QApplication::processEvents(QEventLoop::AllEvents, 5);
    const uint64_t delivered = frames() - frames0, painted = w.paintCount() - paints0,
                   handed = w.invalidationCount() - handed0;
    ASSERT_GE(delivered, fps);
    EXPECT_GE(static_cast<double>(handed), 0.9 * static_cast<double>(delivered))
        << handed << " pictures handed to the widget of " << delivered << " frames";
    EXPECT_GE(3 * painted, delivered) << painted << " pictures shown of " << delivered << " frames";
    EXPECT_TRUE(window->statusText().contains(QStringLiteral("(device %1.0)").arg(fps)))
        << window->statusText().toStdString();
    window->saveScreenshot(QStringLiteral("viewer-live-%1fps.png").arg(fps));
  }
  ASSERT_TRUE(window->control().SetRequestedFrameRate(0, 0));
}

// A recording through the movie recorder: MJPG by default, every frame the device gave, stamped with
// the device's rate, and a stop that says what the file holds.
TEST_F(Viewer, RecordsEveryFrameAtTheDevicesRateInMjpg) {
  ASSERT_TRUE(window->startDevice(TestPatternIndex())) << window->lastError().toStdString();
  const QString path = dir.filePath("rec.avi");
  EXPECT_EQ(window->recordOptions().codec, "MJPG");
  ASSERT_TRUE(window->startRecording(path)) << window->lastError().toStdString();
  ASSERT_TRUE(WaitUntil([&] { return window->recordedFrames() >= 30; }));
  ASSERT_TRUE(WaitUntil([&] { return window->statusText().contains("recording"); }));
  EXPECT_TRUE(window->statusText().contains(
      QRegularExpression("recording [0-9.]+ s, [0-9]+ frames, [0-9]+ dropped, [0-9.]+ [kKMG]?i?B")))
      << window->statusText().toStdString();
  window->saveScreenshot("viewer-recording.png");
  window->stopRecording();
  EXPECT_FALSE(window->isRecording());
  const CaptureStatistics st = window->control().GetCaptureStatistics();
  EXPECT_EQ(st.droppedFrames, 0u);
  const QString frames = Probe(path, "stream=codec_name,r_frame_rate,nb_read_frames");
  EXPECT_EQ(frames, QStringLiteral("mjpeg,30/1,%1").arg(st.recordedFrames));
  EXPECT_TRUE(window->lastRecordingReport().contains(QRegularExpression(
      QStringLiteral("rec.avi: %1 frames \\(0 dropped\\), MJPG 640x480, 30 fps, ").arg(st.recordedFrames))))
      << window->lastRecordingReport().toStdString();
  // The live picture goes on after the recording.
  const uint64_t paints = window->widget().paintCount();
  EXPECT_TRUE(WaitUntil([&] { return window->widget().paintCount() > paints + 3; }));
}

// Errors open a dialog that names the file and the operating system's reason; an error of an older
// call is never shown as the reason.
TEST_F(Viewer, AFailedSnapshotOpensADialogWithTheReason) {
  ASSERT_TRUE(window->startDevice(TestPatternIndex())) << window->lastError().toStdString();
  QFile blocker(dir.filePath("not-a-folder"));
  ASSERT_TRUE(blocker.open(QIODevice::WriteOnly));
  blocker.close();
  const QString path = dir.filePath("not-a-folder/snap.bmp");
  EXPECT_FALSE(window->snapshot(false, path));
  ASSERT_NE(window->errorDialog(), nullptr);
  const QString text = window->errorDialog()->text();
  EXPECT_TRUE(text.contains(path)) << text.toStdString();
  EXPECT_TRUE(text.contains("Not a directory")) << text.toStdString();
  EXPECT_FALSE(text.contains("Error 1")) << "no control error number: " << text.toStdString();
  window->saveScreenshot("viewer-error.png");
  window->errorDialog()->grab().save("viewer-error-dialog.png");
  window->errorDialog()->close();
  // A control error: its number, text and detail.
  EXPECT_FALSE(window->openMovie(dir.filePath("missing.avi")));
  ASSERT_TRUE(WaitUntil([&] { return window->errorDialog() != nullptr; }));
  const QString open = window->errorDialog()->text();
  EXPECT_TRUE(open.contains("missing.avi")) << open.toStdString();
  EXPECT_TRUE(open.contains(QRegularExpression("Error 2[0-9][0-9]: Tessaron \\(AVI\\)")))
      << open.toStdString();
  window->errorDialog()->close();
}

// What the user chose comes back in the next run.
TEST_F(Viewer, SettingsAreKeptAcrossARestart) {
  window->control().SetPreviewPeriod(21);
  viewer::RecordOptions options;
  options.codec = "DIB ";
  options.quality = 42;
  options.sound = true;
  options.soundInput = "plughw:Loopback,1";
  options.soundFormat = {48000, 2, 16};
  window->setRecordOptions(options);
  ASSERT_TRUE(window->startDevice(TestPatternIndex()));
  window->resize(700, 560);
  window->close();  // the settings are written on close
  window = std::make_unique<viewer::ViewerWindow>();
  window->restoreSettings();
  EXPECT_EQ(window->control().GetPreviewPeriod(), 21u);
  EXPECT_EQ(window->recordOptions().codec, "DIB ");
  EXPECT_EQ(window->recordOptions().quality, 42);
  EXPECT_TRUE(window->recordOptions().sound);
  EXPECT_EQ(window->recordOptions().soundInput, "plughw:Loopback,1");
  EXPECT_EQ(window->recordOptions().soundFormat, (SoundFormat{48000, 2, 16}));
  EXPECT_EQ(window->restoredDriver(), TestPatternIndex());
  EXPECT_EQ(window->size(), QSize(700, 560));
  QSettings().clear();
}

TEST_F(Viewer, StepsThroughAMovieWithNextBackAndTheSlider) {
  // Five frames of five colours, made by ffmpeg from pictures drawn here.
  const QColor colours[] = {Qt::red, Qt::green, Qt::blue, Qt::yellow, Qt::magenta};
  // The names f0.png to f4.png fit the f%d.png pattern that ffmpeg reads below, in the order of
  // the colours.
  for (int i = 0; i < 5; ++i) {
    QImage frame(160, 120, QImage::Format_RGB32);
    frame.fill(colours[i]);
    ASSERT_TRUE(frame.save(dir.filePath(QStringLiteral("f%1.png").arg(i))));
  }
  const QString movie = dir.filePath("five.avi");
  QProcess ffmpeg;
  ffmpeg.start("ffmpeg", {"-v", "error", "-y", "-framerate", "5", "-i", dir.filePath("f%d.png"), "-c:v",
                          "mjpeg", "-q:v", "2", "-pix_fmt", "yuvj420p", movie});
  ASSERT_TRUE(ffmpeg.waitForFinished(30000));
  ASSERT_EQ(ffmpeg.exitCode(), 0);
  ASSERT_TRUE(window->openMovie(movie)) << window->lastError().toStdString();
  TessaronWidget& w = window->widget();
  const QPoint mid(w.width() / 2, w.height() / 2);
  // The tolerance absorbs what JPEG coding does to a flat colour. For 0xFF0000 it accepts red from
  // 216 to 255, and green and blue from 0 to 39.
  auto colourIs = [&](QRgb want) {
    QApplication::processEvents();  // a movie's frame is painted once, when it is shown
    const QRgb got = w.grab().toImage().pixel(mid) & 0xFFFFFF;
    return std::abs(qRed(got) - qRed(want)) < 40 && std::abs(qGreen(got) - qGreen(want)) < 40 &&
           std::abs(qBlue(got) - qBlue(want)) < 40;
  };
  EXPECT_EQ(window->shownFrame(), 0);
  EXPECT_TRUE(colourIs(0xFF0000));
  QTest::mouseClick(window->findChild<QPushButton*>("next"), Qt::LeftButton);
  EXPECT_EQ(window->shownFrame(), 1);
  EXPECT_TRUE(colourIs(0x00FF00));
  // Forward to frame 2 and back to 1, so "back" has to bring up an earlier picture and not merely
  // change the number.
  QTest::mouseClick(window->findChild<QPushButton*>("next"), Qt::LeftButton);
  QTest::mouseClick(window->findChild<QPushButton*>("back"), Qt::LeftButton);
  EXPECT_EQ(window->shownFrame(), 1);
  EXPECT_TRUE(colourIs(0x00FF00));
  auto* slider = window->findChild<QSlider*>("frame");
  ASSERT_NE(slider, nullptr);
  EXPECT_EQ(slider->maximum(), 4);
  // Setting the value emits the slider's change signal, so the window moves to the frame as it
  // would for a user's drag.
  slider->setValue(4);
  EXPECT_EQ(window->shownFrame(), 4);
  EXPECT_TRUE(colourIs(0xFF00FF));
  QTest::mouseClick(window->findChild<QPushButton*>("next"), Qt::LeftButton);  // past the end: stays
  EXPECT_EQ(window->shownFrame(), 4);
  QTest::mouseClick(window->findChild<QPushButton*>("rewind"), Qt::LeftButton);
  EXPECT_EQ(window->shownFrame(), 0);
  EXPECT_TRUE(colourIs(0xFF0000));
  EXPECT_EQ(slider->value(), 0);
  // A resize paints the control anew; the frame comes back.
  window->resize(560, 480);
  // The new size reaches the widget through the window's layout, so the test waits for it before
  // measuring a point.
  ASSERT_TRUE(WaitUntil([&] { return w.width() < 600; }));
  QTest::qWait(50);
  const QPoint centre(w.width() / 3, w.height() / 3);
  const QRgb after = w.grab().toImage().pixel(centre) & 0xFFFFFF;
  EXPECT_GT(qRed(after), 200);
  EXPECT_LT(qGreen(after), 60);
  EXPECT_EQ(window->shownFrame(), 0) << "no frame read for it";
}

// In a movie, Snapshot and Copy take the frame on screen and leave the position alone; Play runs at
// the file's rate to the end; a resize fits the frame to the new size.
TEST_F(Viewer, MovieSnapshotCopyPlayAndRefit) {
  const QString movie = FiveColourMovie(dir);
  ASSERT_FALSE(movie.isEmpty());
  ASSERT_TRUE(window->openMovie(movie)) << window->lastError().toStdString();
  window->seek(2);
  ASSERT_EQ(window->shownFrame(), 2);
  ASSERT_TRUE(window->snapshot(false, dir.filePath("frame2.bmp"))) << window->lastError().toStdString();
  EXPECT_EQ(window->shownFrame(), 2) << "the snapshot moved the position";
  const QImage snap(dir.filePath("frame2.bmp"));
  ASSERT_EQ(snap.size(), QSize(160, 120));
  EXPECT_TRUE(Near(snap.pixel(80, 60) & 0xFFFFFF, 0x0000FF)) << std::hex << snap.pixel(80, 60);
  QApplication::clipboard()->clear();  // an earlier test's picture may be there
  ASSERT_TRUE(window->copyPicture()) << window->lastError().toStdString();
  EXPECT_EQ(window->shownFrame(), 2);
  // The desktop's clipboard gets it from the GUI thread's event loop.
  QImage copied;
  EXPECT_TRUE(WaitUntil([&] {
    copied = QApplication::clipboard()->image();
    return !copied.isNull() && Near(copied.pixel(80, 60) & 0xFFFFFF, 0x0000FF);
  })) << (copied.isNull() ? std::string("no image") : std::to_string(copied.pixel(80, 60) & 0xFFFFFF));

  // Refit: the frame fills the resized widget (letterboxed with the movie's aspect).
  TessaronWidget& w = window->widget();
  window->resize(900, 500);
  ASSERT_TRUE(WaitUntil([&] { return w.width() > 800; }));
  QTest::qWait(100);
  const QImage shown = w.grab().toImage();
  shown.save("viewer-movie-refit.png");
  EXPECT_TRUE(Near(shown.pixel(w.width() / 2, w.height() / 2) & 0xFFFFFF, 0x0000FF));
  EXPECT_TRUE(Near(shown.pixel(w.width() / 2, w.height() - 8) & 0xFFFFFF, 0x0000FF))
      << "the frame reaches the bottom: fitted to the new height";

  QElapsedTimer t;
  t.start();
  window->setPlaying(true);
  EXPECT_TRUE(window->isPlaying());
  ASSERT_TRUE(WaitUntil([&] { return !window->isPlaying(); }));
  EXPECT_EQ(window->shownFrame(), 4);
  EXPECT_GE(t.elapsed(), 300) << "two frames at 5 fps take 400 ms";
}

// The command line: a file to open as the only argument (as the desktop entry's Exec= gives it), and
// --help and --version without any display.
TEST_F(Viewer, CommandLineFileAndHelpWithoutADisplay) {
  const QString movie = FiveColourMovie(dir);
  ASSERT_FALSE(movie.isEmpty());
  const QString shot = dir.filePath("file-arg.png");
  QProcess viewer;
  QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
  env.insert("QT_QPA_PLATFORM", "offscreen");
  env.insert("XDG_CONFIG_HOME", dir.path());
  // Under the sanitizers: Qt's own allocations kept until exit are no leak of the viewer's.
  const QString lsan = QStringLiteral("suppressions=%1/qt/tests/xvfb/lsan.supp").arg(TESSARON_SOURCE_DIR);
  env.insert("LSAN_OPTIONS", lsan);
  viewer.setProcessEnvironment(env);
  viewer.start(TESSARON_VIEWER, {"--screenshot", shot, "--quit-after", "600", movie});
  ASSERT_TRUE(viewer.waitForFinished(30000));
  EXPECT_EQ(viewer.exitCode(), 0) << viewer.readAllStandardError().toStdString();
  const QImage image(shot);
  ASSERT_FALSE(image.isNull());
  EXPECT_TRUE(Near(image.pixel(image.width() / 2, image.height() / 2) & 0xFFFFFF, 0xFF0000))
      << "the file's first frame (red) is shown";

  for (const char* option : {"--help", "--version"}) {
    QProcess bare;
    QProcessEnvironment none;
    none.insert("PATH", "/usr/bin:/bin");
    none.insert("LSAN_OPTIONS", lsan);
    bare.setProcessEnvironment(none);
    bare.start(TESSARON_VIEWER, {option});
    ASSERT_TRUE(bare.waitForFinished(10000)) << option;
    EXPECT_EQ(bare.exitStatus(), QProcess::NormalExit) << option;
    EXPECT_EQ(bare.exitCode(), 0) << option << bare.readAllStandardError().toStdString();
    const QString out = QString::fromUtf8(bare.readAllStandardOutput());
    EXPECT_TRUE(out.contains(std::string(option) == "--help" ? "--driver" : "tessaron-viewer 1.0"))
        << option << ": " << out.toStdString();
  }
}

TEST_F(Viewer, GrayViewAndSnapshot) {
  ASSERT_TRUE(window->startDevice(TestPatternIndex()));
  TessaronWidget& w = window->widget();
  // The yellow bar (second of eight) of the scaled picture, below the sequence code.
  const QPoint yellow(w.width() * 3 / 16, w.height() / 2);
  const QRgb colour = Shown(w, yellow.x(), yellow.y());
  EXPECT_NE(qRed(colour), qBlue(colour)) << "in colour";
  window->setGray(true);
  QRgb gray = 0;
  // Frames already under way may still be in colour, so the point is sampled until red equals
  // blue. Each sample itself waits for further paints.
  ASSERT_TRUE(WaitUntil([&] {
    gray = Shown(w, yellow.x(), yellow.y());
    return qRed(gray) == qBlue(gray);
  }));
  EXPECT_EQ(qRed(gray), qGreen(gray));
  EXPECT_GT(qRed(gray), 150) << "yellow is a light gray";
  // Set before snapshot(true), which blocks in the file dialog. "fileNameEdit" is the object name
  // of the name field in Qt's own, non-native dialog.
  WhenModal([&](QWidget* d) {
    auto* fd = qobject_cast<QFileDialog*>(d);
    ASSERT_NE(fd, nullptr);
    fd->setDirectory(dir.path());
    auto* edit = fd->findChild<QLineEdit*>("fileNameEdit");
    // Typed without a suffix, yet snap.jpg is expected: the suffix has to be added on the way.
    edit->setText("snap");
    QTest::keyClick(edit, Qt::Key_Return);
  });
  window->snapshot(true);
  ASSERT_TRUE(QFile::exists(dir.filePath("snap.jpg")))
      << window->lastError().toStdString() << " " << QDir(dir.path()).entryList().join(",").toStdString();
  const QImage snap(dir.filePath("snap.jpg"));
  // The snapshot has the picture's own size, whatever size the widget shows it at.
  ASSERT_EQ(snap.size(), QSize(640, 480));
  // 120 is 640 * 3 / 16, the middle of the same yellow bar in picture coordinates.
  const QRgb p = snap.pixel(120, 300);
  EXPECT_LT(std::abs(qRed(p) - qBlue(p)), 8) << "the gray view's snapshot is gray";
}

TEST_F(Viewer, TraceDockShowsTheControlsLines) {
  // The trace socket of a private runtime folder, so that no other viewer of this user is involved.
  QTemporaryDir runtime;
  const QByteArray old = qgetenv("XDG_RUNTIME_DIR");
  // Has to come before setTrace(true), so that the socket is made in the new folder.
  qputenv("XDG_RUNTIME_DIR", runtime.path().toUtf8());
  window->setTrace(true);
  if (!window->traceOn()) GTEST_SKIP() << "another trace viewer holds the socket";
  auto* view = window->findChild<QPlainTextEdit*>();
  ASSERT_NE(view, nullptr);
  // Many lines at once from the GUI thread, more than the socket's queue holds: none is lost.
  for (int i = 0; i < 200; ++i) window->control().GetFPS();  // traced: "Control - GetFPS"
  // The loop above never returns to the event loop, so the dock catches up only while WaitUntil
  // processes events. The count is exact: fewer than 200 lines never satisfies it.
  EXPECT_TRUE(WaitUntil([&] { return view->toPlainText().count("Control - GetFPS") == 200; }))
      << view->toPlainText().count("Control - GetFPS");
  window->setTrace(false);
  EXPECT_FALSE(window->traceOn());
  if (old.isEmpty())
    qunsetenv("XDG_RUNTIME_DIR");
  else
    qputenv("XDG_RUNTIME_DIR", old);
}

// Opens the recording options (File > Recording options...) and runs act on the dialog.
void WithRecordOptions(viewer::ViewerWindow& window, const std::function<void(QDialog*)>& act) {
  QAction* options = nullptr;
  for (QAction* a : window.findChildren<QAction*>())
    if (a->text() == "Recording &options...") options = a;
  ASSERT_NE(options, nullptr);
  bool ran = false;
  WhenModal([&](QWidget* d) {
    ran = true;
    auto* dialog = qobject_cast<QDialog*>(d);
    ASSERT_NE(dialog, nullptr);
    act(dialog);
    if (dialog->isVisible()) dialog->reject();
  });
  options->trigger();
  EXPECT_TRUE(ran) << "no dialog";
}

bool Enabled(QComboBox* combo, int row) {
  auto* model = qobject_cast<QStandardItemModel*>(combo->model());
  return model != nullptr && model->item(row)->isEnabled();
}

// The recording options choose the sound input by name: the default input first, then the inputs ALSA
// lists, each once, and the input chosen before when ALSA does not list it; an input that does not open
// is greyed with ALSA's reason as its tooltip and under the list. A recording from an input that does
// not open shows that reason; the one chosen in the dialog is what the recording's sound comes from.
TEST_F(Viewer, RecordOptionsChooseTheSoundInputByName) {
  viewer::RecordOptions options = window->recordOptions();
  options.sound = true;
  options.soundInput = "tessaron_no_such_pcm";
  window->setRecordOptions(options);
  SoundInput missing;
  ASSERT_FALSE(ProbeSoundInput("tessaron_no_such_pcm", &missing));
  ASSERT_TRUE(window->startDevice(TestPatternIndex())) << window->lastError().toStdString();
  WithRecordOptions(*window, [&](QDialog* d) {
    auto* input = Child<QComboBox>(d, "sound-input");
    auto* state = Child<QLabel>(d, "sound-input-state");
    ASSERT_NE(input, nullptr);
    ASSERT_NE(state, nullptr);
    ASSERT_TRUE(WaitUntil([&] { return !window->listingSoundInputs() && input->count() > 1; }));
    const std::vector<SoundInput> listed = ListSoundInputs();
    ASSERT_EQ(input->count(), static_cast<int>(listed.size()) + 1)
        << "the ones ALSA lists and the one chosen";
    EXPECT_TRUE(input->itemText(0).startsWith("null (the default) - Discard all samples"))
        << input->itemText(0).toStdString();
    EXPECT_EQ(input->itemData(0).toString(), "") << "the default input follows $TESSARON_ALSA_DEVICE";
    EXPECT_TRUE(Enabled(input, 0));
    for (int row = 1; row < static_cast<int>(listed.size()); ++row) {
      const SoundInput& i = listed[static_cast<size_t>(row)];
      SCOPED_TRACE(i.name);
      EXPECT_EQ(input->itemData(row).toString(), QString::fromStdString(i.name));
      EXPECT_EQ(Enabled(input, row), i.available);
      if (!i.available) {
        EXPECT_EQ(input->itemData(row, Qt::ToolTipRole).toString(), QString::fromStdString(i.error));
        EXPECT_TRUE(input->itemText(row).endsWith("(unavailable)"));
      }
    }
    const int last = input->count() - 1;
    EXPECT_EQ(input->currentIndex(), last) << "the input chosen before";
    EXPECT_EQ(input->itemData(last).toString(), "tessaron_no_such_pcm");
    EXPECT_FALSE(Enabled(input, last));
    EXPECT_EQ(input->itemData(last, Qt::ToolTipRole).toString(), QString::fromStdString(missing.error));
    EXPECT_EQ(state->text(), "Unavailable: " + QString::fromStdString(missing.error));
    EXPECT_FALSE(Child<QComboBox>(d, "sound-format")->isEnabled()) << "no formats to choose from";
    d->grab().save("viewer-record-options-unavailable.png");
    d->findChild<QDialogButtonBox*>()->button(QDialogButtonBox::Ok)->click();
  });
  EXPECT_EQ(window->recordOptions().soundInput, "tessaron_no_such_pcm");
  // The recording from it: refused with the input's name and ALSA's reason.
  EXPECT_FALSE(window->startRecording(dir.filePath("none.avi")));
  EXPECT_FALSE(window->isRecording());
  ASSERT_NE(window->errorDialog(), nullptr);
  const QString error = window->errorDialog()->text();
  EXPECT_TRUE(error.contains(QString::fromStdString(missing.error))) << error.toStdString();
  EXPECT_TRUE(error.contains("Error 319")) << error.toStdString();
  window->errorDialog()->grab().save("viewer-record-sound-error.png");
  window->errorDialog()->close();

  // The default input (ALSA's null device here), chosen in the list, and one of the formats it
  // records: the format list offers those.
  WithRecordOptions(*window, [&](QDialog* d) {
    auto* input = Child<QComboBox>(d, "sound-input");
    auto* state = Child<QLabel>(d, "sound-input-state");
    ASSERT_TRUE(WaitUntil([&] { return !window->listingSoundInputs() && input->count() > 1; }));
    input->setCurrentIndex(0);
    EXPECT_EQ(state->text(), "Records 8000 to 48000 Hz, 8 and 16 bits, mono and stereo.");
    d->grab().save("viewer-record-options.png");
    auto* format = Child<QComboBox>(d, "sound-format");
    ASSERT_TRUE(format->isEnabled());
    SoundInput null;
    ASSERT_TRUE(ProbeSoundInput("null", &null));
    ASSERT_EQ(format->count(), static_cast<int>(null.formats.size()));
    for (size_t k = 0; k < null.formats.size(); ++k)
      EXPECT_EQ(format->itemText(static_cast<int>(k)),
                QString::fromStdString(SoundFormatText(null.formats[k])));
    EXPECT_EQ(format->currentText(), "11025 Hz, 8-bit, 1 channel") << "the recorder's default";
    format->setCurrentIndex(format->findText("22050 Hz, 16-bit, 1 channel"));
    ASSERT_EQ(format->currentText(), "22050 Hz, 16-bit, 1 channel");
    // Another input and back: the format chosen stays.
    input->setCurrentIndex(input->count() - 1);
    EXPECT_FALSE(format->isEnabled());
    input->setCurrentIndex(0);
    EXPECT_EQ(format->currentText(), "22050 Hz, 16-bit, 1 channel");
    format->showPopup();
    QTest::qWait(100);
    format->view()->window()->grab().save("viewer-record-options-formats.png");
    format->hidePopup();
    // The open list, as the user sees it.
    input->showPopup();
    QTest::qWait(100);
    input->view()->window()->grab().save("viewer-record-options-inputs.png");
    input->hidePopup();
    d->findChild<QDialogButtonBox*>()->button(QDialogButtonBox::Ok)->click();
  });
  EXPECT_EQ(window->recordOptions().soundInput, "");
  EXPECT_EQ(window->recordOptions().soundFormat, (SoundFormat{22050, 1, 16}));
  const QString path = dir.filePath("sound.avi");
  ASSERT_TRUE(window->startRecording(path)) << window->lastError().toStdString();
  EXPECT_EQ(window->control().GetSoundInput(), "null");
  ASSERT_TRUE(WaitUntil([&] { return window->recordedFrames() >= 15; }));
  ASSERT_TRUE(WaitUntil([&] { return window->statusText().contains("recording"); }));
  EXPECT_TRUE(window->statusText().contains(", sound from null")) << window->statusText().toStdString();
  window->stopRecording();
  EXPECT_TRUE(window->lastRecordingReport().contains(", sound 22050 Hz, "))
      << window->lastRecordingReport().toStdString();
  QProcess probe;
  probe.start("ffprobe", {"-v", "error", "-select_streams", "a:0", "-show_entries",
                          "stream=codec_name,sample_rate,channels", "-of", "csv=p=0", path});
  ASSERT_TRUE(probe.waitForFinished(20000));
  EXPECT_EQ(QString::fromUtf8(probe.readAllStandardOutput()).trimmed(), "pcm_s16le,22050,1");
}

// An input that does not record the format chosen before (ALSA's upmix plugin takes 16 bits only)
// offers the formats it records with the nearest one chosen, and says so; the format picked is the
// wish for the next input.
TEST_F(Viewer, TheSoundFormatIsTheNearestTheChosenInputRecords) {
  SoundInput upmix;
  if (!ProbeSoundInput("upmix:SLAVE=null", &upmix)) GTEST_SKIP() << "no upmix plugin: " << upmix.error;
  viewer::RecordOptions options = window->recordOptions();
  options.sound = true;
  options.soundInput = "upmix:SLAVE=null";
  window->setRecordOptions(options);
  WithRecordOptions(*window, [&](QDialog* d) {
    auto* input = Child<QComboBox>(d, "sound-input");
    auto* state = Child<QLabel>(d, "sound-input-state");
    auto* format = Child<QComboBox>(d, "sound-format");
    ASSERT_TRUE(WaitUntil([&] { return !window->listingSoundInputs() && input->count() > 1; }));
    ASSERT_EQ(input->currentData().toString(), "upmix:SLAVE=null");
    ASSERT_EQ(format->count(), static_cast<int>(upmix.formats.size()));
    EXPECT_EQ(format->currentText(), "11025 Hz, 16-bit, 1 channel");
    EXPECT_EQ(state->text(),
              "Records 8000 to 48000 Hz, 16 bits, mono and stereo. Not 11025 Hz, 8-bit, 1 channel: the "
              "nearest it records "
              "instead.");
    d->grab().save("viewer-record-options-nearest.png");
    format->setCurrentIndex(format->findText("48000 Hz, 16-bit, 1 channel"));
    input->setCurrentIndex(0);  // null records every format: the one picked stays
    EXPECT_EQ(format->currentText(), "48000 Hz, 16-bit, 1 channel");
    input->setCurrentIndex(input->findData("upmix:SLAVE=null"));
    EXPECT_EQ(state->text(), "Records 8000 to 48000 Hz, 16 bits, mono and stereo.");
    d->findChild<QDialogButtonBox*>()->button(QDialogButtonBox::Ok)->click();
  });
  EXPECT_EQ(window->recordOptions().soundFormat, (SoundFormat{48000, 1, 16}));
}

// A recording that ends by itself (here its file reaches the process's file size limit, as a full disk
// would stop it) is stopped by the viewer, which says why; what was written stays readable.
TEST_F(Viewer, ARecordingThatEndsByItselfIsStoppedWithTheReason) {
  ASSERT_TRUE(window->startDevice(TestPatternIndex())) << window->lastError().toStdString();
  viewer::RecordOptions options;
  options.codec = "DIB ";  // 900 KiB a frame
  window->setRecordOptions(options);
  struct sigaction ignore {
  }, oldAction{};
  ignore.sa_handler = SIG_IGN;
  ASSERT_EQ(::sigaction(SIGXFSZ, &ignore, &oldAction), 0);
  rlimit before{};
  ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &before), 0);
  rlimit small = before;
  small.rlim_cur = 8u << 20;
  ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &small), 0);
  const QString path = dir.filePath("big.avi");
  const bool started = window->startRecording(path);
  const bool ended = started && WaitUntil([&] { return !window->isRecording(); });
  ::setrlimit(RLIMIT_FSIZE, &before);
  ::sigaction(SIGXFSZ, &oldAction, nullptr);
  ASSERT_TRUE(started) << window->lastError().toStdString();
  ASSERT_TRUE(ended) << window->statusText().toStdString();
  ASSERT_NE(window->errorDialog(), nullptr) << window->lastError().toStdString();
  const QString text = window->errorDialog()->text();
  EXPECT_TRUE(text.contains("File too large")) << text.toStdString();
  window->errorDialog()->grab().save("viewer-record-ended.png");
  window->errorDialog()->close();
  const QStringList read = Probe(path, "stream=codec_name,nb_read_frames").split(',');
  ASSERT_EQ(read.size(), 2) << read.join(',').toStdString();
  EXPECT_EQ(read[0], "rawvideo");
  EXPECT_TRUE(text.contains(QStringLiteral("(%1 frames kept)").arg(read[1]))) << text.toStdString();
}

// Listing the inputs does not hold the window up: an input whose open waits (ALSA's file plugin
// reading a FIFO nobody writes yet, as a sound server that is slow to answer) leaves the dialog
// working, with the input chosen before, until the list comes.
TEST_F(Viewer, TheSoundInputsAreListedWithoutHoldingTheWindow) {
  const QString fifo = dir.filePath("fifo");
  ASSERT_EQ(::mkfifo(fifo.toLocal8Bit().constData(), 0600), 0);
  QFile conf(dir.filePath("slow.conf"));
  ASSERT_TRUE(conf.open(QIODevice::WriteOnly));
  conf.write(
      QStringLiteral("pcm.tessaron_slow { type file slave.pcm \"null\" file \"/dev/null\" infile \"%1\" "
                     "format \"raw\" hint.description \"Waits for a writer\" }\n")
          .arg(fifo)
          .toUtf8());
  conf.close();
  // ALSA reads its configuration anew when the list of files changes.
  ::setenv("ALSA_CONFIG_PATH", ("/usr/share/alsa/alsa.conf:" + conf.fileName()).toLocal8Bit().constData(), 1);
  int writer = -1;
  // Whatever happens, the waiting open ends (the window waits for its listing when it closes), and a
  // later one does not wait.
  struct Release {
    QString fifo;
    int* writer;
    ~Release() {
      if (*writer < 0) *writer = ::open(fifo.toLocal8Bit().constData(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
      ::unlink(fifo.toLocal8Bit().constData());
      QFile(fifo).open(QIODevice::WriteOnly);
      if (*writer >= 0) ::close(*writer);
      ::unsetenv("ALSA_CONFIG_PATH");
    }
  } release{fifo, &writer};
  viewer::RecordOptions options = window->recordOptions();
  options.soundInput = "tessaron_slow";
  window->setRecordOptions(options);
  WithRecordOptions(*window, [&](QDialog* d) {
    auto* input = Child<QComboBox>(d, "sound-input");
    auto* state = Child<QLabel>(d, "sound-input-state");
    ASSERT_NE(input, nullptr);
    qttest::ProcessFor(300);
    EXPECT_TRUE(window->listingSoundInputs());
    ASSERT_EQ(input->count(), 1);
    EXPECT_EQ(input->currentText(), "tessaron_slow");
    EXPECT_EQ(state->text(), "Listing the sound inputs...");
    d->grab().save("viewer-record-options-listing.png");
    // A writer comes: the open goes on, the list comes in.
    ASSERT_TRUE(WaitUntil([&] {
      writer = ::open(fifo.toLocal8Bit().constData(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
      return writer >= 0;
    }));
    ASSERT_TRUE(WaitUntil([&] { return !window->listingSoundInputs(); }));
    EXPECT_GT(input->count(), 1);
    const int slow = input->findData("tessaron_slow");
    ASSERT_GE(slow, 0);
    EXPECT_EQ(input->currentIndex(), slow) << "still the input chosen before";
    EXPECT_TRUE(input->currentText().startsWith("tessaron_slow - Waits for a writer"))
        << input->currentText().toStdString();
  });
}

}  // namespace
}  // namespace tessaron
