// The viewer's window on the offscreen platform: recording the live picture, stepping through a
// movie, the gray view, a snapshot and the trace dock.
#include <gtest/gtest.h>

#include <QComboBox>
#include <QDir>
#include <QDockWidget>
#include <QFile>
#include <QFileDialog>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QProcess>
#include <QPushButton>
#include <QSlider>
#include <QTemporaryDir>

#include "qt_test_util.h"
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

TEST_F(Viewer, RecordsTheLivePictureWithTheChosenCodecAndCountsTheFrames) {
  ASSERT_TRUE(window->startDevice(TestPatternIndex())) << window->lastError().toStdString();
  const QString path = dir.filePath("rec.avi");
  // The watcher has to be set before startRecording, because that call does not return until its
  // dialog is answered; the watcher's timer fires inside the dialog's own event loop. An ASSERT in
  // here leaves only the lambda, not the test.
  WhenModal([&](QWidget* d) {
    auto* codec = Child<QComboBox>(d, "codec");
    ASSERT_NE(codec, nullptr);
    // findText gives -1 when nothing matches, and then an entry that contains "JPEG" is taken
    // instead.
    const int mjpg = codec->findText("MJPG", Qt::MatchContains);
    codec->setCurrentIndex(mjpg >= 0 ? mjpg : codec->findText("JPEG", Qt::MatchContains));
    QTest::mouseClick(Child<QPushButton>(d, "ok"), Qt::LeftButton);
  });
  ASSERT_TRUE(window->startRecording(path)) << window->lastError().toStdString();
  ASSERT_TRUE(WaitUntil([&] { return window->recordedFrames() >= 10; }));
  // Waited for separately, since the status text need not change at the same moment as the frame
  // count.
  ASSERT_TRUE(WaitUntil([&] { return window->statusText().contains("recording"); }));
  EXPECT_TRUE(window->statusText().contains(QRegularExpression("recording [0-9.]+ s, [0-9]+ frames")))
      << window->statusText().toStdString();
  window->stopRecording();
  EXPECT_FALSE(window->isRecording());
  // recordedFrames() is read after the stop, so it has to keep its final value: with 12 frames
  // written, the probe must answer "mjpeg,12".
  EXPECT_EQ(Probe(path, "stream=codec_name,nb_read_frames"),
            QStringLiteral("mjpeg,%1").arg(window->recordedFrames()));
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

}  // namespace
}  // namespace tessaron
