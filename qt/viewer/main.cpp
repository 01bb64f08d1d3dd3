// tessaron-viewer: live pictures from a capture driver, AVI playback, snapshots and recording on the
// Tessaron Qt widget.
//
//   tessaron-viewer [--driver N] [--open FILE.avi] [--exact-waits] [--timing]
//   tessaron-viewer --screenshot OUT.png --quit-after MS [--driver N] [--open FILE.avi]
//                   [--rectangle X0,Y0,X1,Y1]
//
// With --screenshot the window is grabbed into OUT.png after MS milliseconds of live picture, and the
// viewer exits 0 (1 when the picture could not be had or the file not written). --rectangle stops the
// live picture first and draws that rectangle, given in picture coordinates, at its place.
#include <QApplication>
#include <QCommandLineParser>
#include <QElapsedTimer>
#include <QTimer>
#include <cstdio>
#include <string_view>

#include "viewer_window.h"

int main(int argc, char** argv) {
  QElapsedTimer startClock;
  startClock.start();
  // Without a display Qt's platform plugin aborts: --help and --version need none (the offscreen
  // platform answers them), the rest says what is missing.
  if (qEnvironmentVariableIsEmpty("DISPLAY") && qEnvironmentVariableIsEmpty("WAYLAND_DISPLAY") &&
      qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM")) {
    bool info = false;
    for (int i = 1; i < argc; ++i) {
      const std::string_view a = argv[i];
      info = info || a == "-h" || a == "--help" || a == "--help-all" || a == "-v" || a == "--version";
    }
    if (!info) {
      std::fprintf(stderr,
                   "tessaron-viewer: no display (DISPLAY is not set): run it under xvfb-run, or with "
                   "QT_QPA_PLATFORM=offscreen\n");
      return 1;
    }
    qputenv("QT_QPA_PLATFORM", "offscreen");
  }
  QApplication app(argc, argv);
  QApplication::setApplicationName("tessaron-viewer");
  QApplication::setApplicationVersion("1.0");
  QApplication::setDesktopFileName("tessaron-viewer");

  QCommandLineParser parser;
  parser.setApplicationDescription(
      "Live pictures, AVI playback, snapshots and recording with the Tessaron control.");
  parser.addHelpOption();
  parser.addVersionOption();
  QCommandLineOption driver("driver", "Capture driver N (default 0).", "N", "0");
  QCommandLineOption open("open", "Open an AVI file and show its first frame.", "FILE.avi");
  QCommandLineOption screenshot("screenshot", "Grab the window into OUT.png, then quit.", "OUT.png");
  QCommandLineOption quitAfter("quit-after", "Quit (after the screenshot) once MS milliseconds have passed.",
                               "MS");
  QCommandLineOption exactWaits(
      "exact-waits", "Keep the control's fixed waits (by default it waits only until the device is ready).");
  QCommandLineOption timing("timing",
                            "Print the time from start-up to the first live picture on standard error.");
  QCommandLineOption rectangle(
      "rectangle", "Draw this rectangle (picture coordinates) before the screenshot.", "X0,Y0,X1,Y1");
  parser.addOptions({driver, open, screenshot, quitAfter, rectangle, exactWaits, timing});
  parser.process(app);

  bool ok = true;
  const int driverIndex = parser.value(driver).toInt(&ok);
  if (!ok || driverIndex < 0) {
    std::fprintf(stderr, "tessaron-viewer: --driver needs a number 0 or more\n");
    return 2;
  }
  int quitMs = -1;
  if (parser.isSet(quitAfter)) {
    quitMs = parser.value(quitAfter).toInt(&ok);
    if (!ok || quitMs < 0) {
      std::fprintf(stderr, "tessaron-viewer: --quit-after needs milliseconds\n");
      return 2;
    }
  }
  QList<int> rect;
  if (parser.isSet(rectangle)) {
    for (const QString& s : parser.value(rectangle).split(',')) rect << s.toInt(&ok);
    if (!ok || rect.size() != 4) {
      std::fprintf(stderr, "tessaron-viewer: --rectangle needs X0,Y0,X1,Y1\n");
      return 2;
    }
  }

  tessaron::viewer::ViewerWindow::setStartClock(&startClock);
  tessaron::viewer::ViewerWindow window;
  window.control().SetReadinessWaits(!parser.isSet(exactWaits));
  if (parser.isSet(timing)) {
    QObject::connect(&window.widget(), &tessaron::TessaronWidget::presented, &window, [&window] {
      static bool told = false;
      if (told || window.firstFrameMs() < 0) return;
      told = true;
      std::fprintf(stderr, "tessaron-viewer: first picture after %lld ms\n",
                   static_cast<long long>(window.firstFrameMs()));
    });
  }
  window.resize(680, 580);
  window.show();
  bool started;
  if (parser.isSet(open))
    started = window.openMovie(parser.value(open));
  else
    started = window.startDevice(driverIndex);
  if (!started) std::fprintf(stderr, "tessaron-viewer: %s\n", window.lastError().toLocal8Bit().constData());

  int status = 0;
  if (quitMs >= 0) {
    const QString out = parser.value(screenshot);
    QTimer::singleShot(quitMs, &window, [&, out] {
      if (!rect.isEmpty()) window.markRectangle(rect[0], rect[1], rect[2], rect[3]);
      if (!out.isEmpty()) {
        QApplication::processEvents();
        if (!window.saveScreenshot(out)) {
          std::fprintf(stderr, "tessaron-viewer: cannot write %s\n", out.toLocal8Bit().constData());
          status = 1;
        }
      }
      if (!started) status = 1;
      QApplication::quit();
    });
  } else if (parser.isSet(screenshot)) {
    std::fprintf(stderr, "tessaron-viewer: --screenshot needs --quit-after MS\n");
    return 2;
  }
  const int rc = QApplication::exec();
  return status != 0 ? status : rc;
}
