// tessaron-viewer: live pictures from a capture driver, AVI playback, snapshots and recording on the
// Tessaron Qt widget.
//
//   tessaron-viewer [--driver N] [--exact-waits] [--timing] [FILE.avi]
//   tessaron-viewer --screenshot OUT.png --quit-after MS [--driver N] [--open FILE.avi | FILE.avi]
//                   [--rectangle X0,Y0,X1,Y1]
//
// With --screenshot the window is grabbed into OUT.png after MS milliseconds of live picture, and the
// viewer exits 0 (1 when the picture could not be had or the file not written); errors then go to
// standard error, not to dialogs. --rectangle stops the live picture first and draws that rectangle,
// given in picture coordinates, at its place. Without --driver or a file the device of the last run is
// started again.
#include <QApplication>
#include <QCommandLineParser>
#include <QElapsedTimer>
#include <QTimer>
#include <cstdio>
#include <cstring>
#include <memory>

#include "viewer_window.h"

namespace {

struct Options {
  QCommandLineOption driver{"driver", "Capture driver N (default: the last one used, else 0).", "N"};
  QCommandLineOption open{"open", "Open an AVI file and show its first frame.", "FILE.avi"};
  QCommandLineOption screenshot{"screenshot", "Grab the window into OUT.png, then quit.", "OUT.png"};
  QCommandLineOption quitAfter{"quit-after", "Quit (after the screenshot) once MS milliseconds have passed.",
                               "MS"};
  QCommandLineOption exactWaits{
      "exact-waits", "Keep the control's fixed waits (by default it waits only until the device is ready)."};
  QCommandLineOption timing{"timing",
                            "Print the time from start-up to the first live picture on standard error."};
  QCommandLineOption rectangle{
      "rectangle", "Draw this rectangle (picture coordinates) before the screenshot.", "X0,Y0,X1,Y1"};
};

void Describe(QCommandLineParser& parser, Options& o) {
  parser.setApplicationDescription(
      "Live pictures, AVI playback, snapshots and recording with the Tessaron control.");
  parser.addHelpOption();
  parser.addVersionOption();
  parser.addOptions({o.driver, o.open, o.screenshot, o.quitAfter, o.rectangle, o.exactWaits, o.timing});
  parser.addPositionalArgument("FILE.avi", "An AVI file to open (as --open).", "[FILE.avi]");
}

void Name() {
  QCoreApplication::setOrganizationName("tessaron");
  QCoreApplication::setApplicationName("tessaron-viewer");
  QCoreApplication::setApplicationVersion("1.0");
}

}  // namespace

int main(int argc, char** argv) {
  QElapsedTimer startClock;
  startClock.start();
  // --help and --version answer without a display.
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--") == 0) break;
    if (std::strcmp(argv[i], "--help") == 0 || std::strcmp(argv[i], "-h") == 0 ||
        std::strcmp(argv[i], "--help-all") == 0 || std::strcmp(argv[i], "--version") == 0 ||
        std::strcmp(argv[i], "-v") == 0) {
      QCoreApplication core(argc, argv);
      Name();
      QCommandLineParser parser;
      Options o;
      Describe(parser, o);
      parser.process(core);  // prints and exits
      return 0;
    }
  }
  // Without a display Qt's platform plugin aborts: say what is missing instead.
  if (qEnvironmentVariableIsEmpty("DISPLAY") && qEnvironmentVariableIsEmpty("WAYLAND_DISPLAY") &&
      qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM")) {
    std::fprintf(stderr,
                 "tessaron-viewer: no display (DISPLAY is not set): run it under xvfb-run, or with "
                 "QT_QPA_PLATFORM=offscreen\n");
    return 1;
  }
  QApplication app(argc, argv);
  Name();
  QApplication::setDesktopFileName("tessaron-viewer");

  QCommandLineParser parser;
  Options o;
  Describe(parser, o);
  parser.process(app);

  bool ok = true;
  int driverIndex = -1;
  if (parser.isSet(o.driver)) {
    driverIndex = parser.value(o.driver).toInt(&ok);
    if (!ok || driverIndex < 0) {
      std::fprintf(stderr, "tessaron-viewer: --driver needs a number 0 or more\n");
      return 2;
    }
  }
  int quitMs = -1;
  if (parser.isSet(o.quitAfter)) {
    quitMs = parser.value(o.quitAfter).toInt(&ok);
    if (!ok || quitMs < 0) {
      std::fprintf(stderr, "tessaron-viewer: --quit-after needs milliseconds\n");
      return 2;
    }
  }
  QList<int> rect;
  if (parser.isSet(o.rectangle)) {
    for (const QString& s : parser.value(o.rectangle).split(',')) rect << s.toInt(&ok);
    if (!ok || rect.size() != 4) {
      std::fprintf(stderr, "tessaron-viewer: --rectangle needs X0,Y0,X1,Y1\n");
      return 2;
    }
  }
  if (parser.isSet(o.screenshot) && quitMs < 0) {
    std::fprintf(stderr, "tessaron-viewer: --screenshot needs --quit-after MS\n");
    return 2;
  }
  const QStringList files = parser.positionalArguments();
  if (files.size() > 1 || (files.size() == 1 && parser.isSet(o.open))) {
    std::fprintf(stderr, "tessaron-viewer: one file to open at most\n");
    return 2;
  }
  const QString movie = parser.isSet(o.open) ? parser.value(o.open) : files.value(0);
  const bool unattended = quitMs >= 0;

  tessaron::viewer::ViewerWindow::setStartClock(&startClock);
  tessaron::viewer::ViewerWindow window;
  window.control().SetReadinessWaits(!parser.isSet(o.exactWaits));
  window.setQuietErrors(unattended);
  if (parser.isSet(o.timing)) {
    QObject::connect(&window.widget(), &tessaron::TessaronWidget::presented, &window, [&window] {
      static bool told = false;
      if (told || window.firstFrameMs() < 0) return;
      told = true;
      std::fprintf(stderr, "tessaron-viewer: first picture after %lld ms\n",
                   static_cast<long long>(window.firstFrameMs()));
    });
  }
  if (unattended)
    window.resize(680, 580);  // a run without a user keeps its size, whatever the last run kept
  else
    window.restoreSettings();
  window.show();

  // The quit timer is armed before anything can open a box, and the source starts from the event
  // loop, so a message box at start-up cannot hold an unattended run.
  int status = 0;
  bool started = false;
  if (unattended) {
    const QString out = parser.value(o.screenshot);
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
  }
  QTimer::singleShot(0, &window, [&] {
    if (!movie.isEmpty())
      started = window.openMovie(movie);
    else
      started = window.startDevice(driverIndex >= 0               ? driverIndex
                                   : window.restoredDriver() >= 0 ? window.restoredDriver()
                                                                  : 0);
    if (!started) std::fprintf(stderr, "tessaron-viewer: %s\n", window.lastError().toLocal8Bit().constData());
  });
  const int rc = QApplication::exec();
  return status != 0 ? status : rc;
}
