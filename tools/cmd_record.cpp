// `tessaron record`: records from a capture driver to an AVI file through the control.
//   frame mode: tessaron record [--driver N] (--frames N | --seconds S) [--fourcc FCC] [--quality Q]
//               [--fps N] [--speed N] [--gray] OUT.avi
//               Start, then Capture + AVISaveFrameAdd for every new frame.
//   movie mode: tessaron record --movie [--driver N] --seconds S [--rate F] [--audio] OUT.avi
//               the capture window records to the file (AVISaveMovieInit ... AVISaveMovieStop).
// Both print the streamed, captured and written frame counts. SIGINT and SIGTERM end a recording early
// and still finish the file.
#include <cerrno>
#include <cmath>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "avifile/avi_file.h"
#include "capture/capture_window.h"
#include "command.h"
#include "control/ctrl_impl.h"
#include "platform/clock.h"
#include "progress.h"
#include "tessaron/host_services.h"
#include "tessaron/tessaron_ctrl.h"

namespace {

using tessaron::CTessaronCtrl;
using tessaron::HeadlessServices;
using tessaron::LONG;

constexpr const char* kUsage =
    "[--driver N] (--frames N | --seconds S) [--fourcc FCC] [--quality Q] [--fps N] [--speed N] [--gray] "
    "OUT.avi | --movie [--driver N] --seconds S [--rate F] [--audio] OUT.avi";

constexpr uint32_t kNoFrameTimeoutMs = 5000;

volatile std::sig_atomic_t g_stop = 0;
void onSignal(int) { g_stop = 1; }

int fail(CTessaronCtrl& ctrl, const char* what) {
  std::fprintf(stderr, "tessaron record: %s failed: error %d: %s\n", what,
               static_cast<int>(ctrl.GetLastErrorNum()), ctrl.GetLastErrorString().c_str());
  return 1;
}

bool parseLong(const char* text, long minimum, long* value) {
  if (!text) return false;
  char* end = nullptr;
  errno = 0;
  const long v = std::strtol(text, &end, 10);
  if (errno || !end || *end || v < minimum) return false;
  *value = v;
  return true;
}

bool parseDouble(const char* text, double* value) {
  if (!text) return false;
  char* end = nullptr;
  errno = 0;
  const double v = std::strtod(text, &end);
  if (errno || !end || *end || !std::isfinite(v) || v <= 0) return false;
  *value = v;
  return true;
}

// Frames stored in the file's video stream (after it is finished), -1 when it cannot be read.
long framesInFile(const std::string& path) {
  using namespace tessaron;
  long frames = -1;
  AVIFileInit();
  PAVIFILE file = nullptr;
  if (AVIFileOpenA(&file, path.c_str(), OF_READ, nullptr) == 0) {
    PAVISTREAM stream = nullptr;
    if (AVIFileGetStream(file, &stream, streamtypeVIDEO, 0) == 0) {
      frames = AVIStreamLength(stream);
      AVIStreamRelease(stream);
    }
    AVIFileRelease(file);
  }
  AVIFileExit();
  return frames;
}

struct Options {
  long driver = 0;
  long frames = -1;
  double seconds = -1;
  std::string fourcc;
  long quality = -1;
  long fps = -1;
  long speed = -1;
  bool gray = false;
  bool movie = false;
  double rate = -1;
  bool audio = false;
  std::string out;
};

int recordFrames(const Options& o) {
  HeadlessServices services;
  CTessaronCtrl ctrl(services);
  ctrl.SetMode(0);
  ctrl.SetDriver(o.driver);
  if (ctrl.GetDriver() != o.driver) {
    std::fprintf(stderr, "tessaron record: there is no driver %ld\n", o.driver);
    return 1;
  }
  if (!ctrl.Init()) return fail(ctrl, "Init");
  auto& vfw = ctrl.Internals().m_vfw;

  // The file plays at the driver's frame rate unless --fps says otherwise.
  long fps = o.fps;
  if (fps < 1) {
    const double period = vfw.m_captureParms.dwRequestMicroSecPerFrame;
    fps = period > 0 ? std::lround(1e6 / period) : 25;
    if (fps < 1) fps = 1;
  }
  int status = 0;
  const LONG image = o.gray ? ctrl.GetGrayImageHandle() : ctrl.GetColorImageHandle();
  if (!image) {
    ctrl.Close();
    return fail(ctrl, "making the image");
  }
  if (!ctrl.AVISaveFrameSetFps(static_cast<LONG>(fps))) status = fail(ctrl, "AVISaveFrameSetFps");
  if (!status && o.speed > 0 && !ctrl.AVISaveFrameSetSpeed(static_cast<LONG>(o.speed)))
    status = fail(ctrl, "AVISaveFrameSetSpeed");
  if (!status && !o.fourcc.empty() &&
      !ctrl.AVISaveFrameSetCompression(image, o.fourcc, static_cast<LONG>(o.quality < 0 ? 100 : o.quality)))
    status = fail(ctrl, "AVISaveFrameSetCompression");
  if (!status && !ctrl.AVISaveFrameInit(o.out, image, tessaron::VARIANT_FALSE))
    status = fail(ctrl, "AVISaveFrameInit");
  if (!status && !ctrl.Start()) status = fail(ctrl, "Start");

  long captured = 0, written = 0, failed = 0;
  if (!status) {
    const uint64_t total = o.frames >= 0 ? static_cast<uint64_t>(o.frames) : 0;
    const uint32_t start = tessaron::TickCount();
    const uint32_t limitMs = o.seconds >= 0 ? static_cast<uint32_t>(o.seconds * 1000.0) : 0;
    tessaron::cli::Progress progress("record", o.frames >= 0 ? total : limitMs / 100);
    uint32_t lastFrame = start;
    while (!g_stop) {
      const uint32_t elapsed = tessaron::TickCount() - start;
      if (o.frames >= 0 && written >= o.frames) break;
      if (o.seconds >= 0 && elapsed >= limitMs) break;
      if (!ctrl.Capture(image)) {
        // A driver that stops delivering must not hold the command for ever.
        if (tessaron::TickCount() - lastFrame > kNoFrameTimeoutMs) {
          progress.finish();
          std::fprintf(stderr, "tessaron record: no frame from the driver for %u s\n",
                       kNoFrameTimeoutMs / 1000);
          status = 1;
          break;
        }
        tessaron::Sleep(1);
        continue;
      }
      lastFrame = tessaron::TickCount();
      ++captured;
      if (ctrl.AVISaveFrameAdd(image)) {
        ++written;
      } else {
        ++failed;
        progress.finish();
        status = fail(ctrl, "AVISaveFrameAdd");
        break;
      }
      progress.update(o.frames >= 0 ? static_cast<uint64_t>(written) : elapsed / 100);
    }
  }
  const long streamed = vfw.m_nStreamedFrames.load();
  ctrl.Stop();
  ctrl.AVISaveFrameClose();
  ctrl.ReleaseImageHandle(image);
  if (!ctrl.Close() && !status) status = fail(ctrl, "Close");
  std::printf("streamed: %ld, captured: %ld, written: %ld\n", streamed, captured, written);
  std::printf("file: %s (%ld frames at %ld/%ld fps)\n", o.out.c_str(), framesInFile(o.out), fps,
              o.speed > 0 ? o.speed : 1);
  return status;
}

int recordMovie(const Options& o) {
  HeadlessServices services;
  CTessaronCtrl ctrl(services);
  ctrl.SetMode(0);
  ctrl.SetDriver(o.driver);
  if (ctrl.GetDriver() != o.driver) {
    std::fprintf(stderr, "tessaron record: there is no driver %ld\n", o.driver);
    return 1;
  }
  if (!ctrl.Init()) return fail(ctrl, "Init");
  auto& vfw = ctrl.Internals().m_vfw;
  int status = 0;
  ctrl.SetAudio(o.audio ? tessaron::VARIANT_TRUE : tessaron::VARIANT_FALSE);
  if (!ctrl.AVISaveMovieInit(o.out)) status = fail(ctrl, "AVISaveMovieInit");
  if (!status && o.rate > 0) ctrl.AVISaveMovieSetFrameRate(static_cast<float>(o.rate));
  if (!status && !ctrl.AVISaveMovieStart()) status = fail(ctrl, "AVISaveMovieStart");
  if (!status) {
    const uint32_t start = tessaron::TickCount();
    const uint32_t limitMs = static_cast<uint32_t>(o.seconds * 1000.0);
    tessaron::cli::Progress progress("record", limitMs / 100);
    while (!g_stop) {
      const uint32_t elapsed = tessaron::TickCount() - start;
      if (elapsed >= limitMs) break;
      progress.update(elapsed / 100);
      tessaron::Sleep(std::min<uint32_t>(50, limitMs - elapsed));
    }
    progress.finish();
    if (!ctrl.AVISaveMovieStop()) status = fail(ctrl, "AVISaveMovieStop");
    if (!ctrl.AVISaveMovieClose() && !status) status = fail(ctrl, "AVISaveMovieClose");
  }
  // A recording to the file runs in the capture window: its status counts what the driver delivered
  // (kept and dropped) and what was captured.
  long streamed = vfw.m_nStreamedFrames.load();
  tessaron::CAPSTATUS capStatus{};
  long captured = -1;
  if (vfw.m_hCapWnd && vfw.m_hCapWnd->getStatus(&capStatus, sizeof(capStatus))) {
    captured = static_cast<long>(capStatus.dwCurrentVideoFrame);
    if (streamed == 0) streamed = captured + static_cast<long>(capStatus.dwCurrentVideoFramesDropped);
  }
  if (!ctrl.Close() && !status) status = fail(ctrl, "Close");
  const long written = framesInFile(o.out);
  std::printf("streamed: %ld, captured: %ld, written: %ld\n", streamed, captured < 0 ? written : captured,
              written);
  return status;
}

int run(int argc, char** argv) {
  Options o;
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    auto value = [&]() -> const char* { return i + 1 < argc ? argv[++i] : nullptr; };
    bool ok = true;
    if (a == "--help" || a == "-h") {
      std::printf("usage: tessaron record %s\n", kUsage);
      return 0;
    } else if (a == "--driver") {
      ok = parseLong(value(), 0, &o.driver);
    } else if (a == "--frames") {
      ok = parseLong(value(), 0, &o.frames);
    } else if (a == "--seconds") {
      ok = parseDouble(value(), &o.seconds);
    } else if (a == "--fourcc") {
      const char* v = value();
      ok = v != nullptr;
      if (ok) o.fourcc = v;
    } else if (a == "--quality") {
      ok = parseLong(value(), 0, &o.quality);
    } else if (a == "--fps") {
      ok = parseLong(value(), 1, &o.fps);
    } else if (a == "--speed") {
      ok = parseLong(value(), 1, &o.speed);
    } else if (a == "--gray") {
      o.gray = true;
    } else if (a == "--movie") {
      o.movie = true;
    } else if (a == "--rate") {
      ok = parseDouble(value(), &o.rate);
    } else if (a == "--audio") {
      o.audio = true;
    } else if (!a.empty() && a[0] == '-') {
      std::fprintf(stderr, "tessaron record: unknown option '%s'\nusage: tessaron record %s\n", a.c_str(),
                   kUsage);
      return 2;
    } else if (o.out.empty()) {
      o.out = a;
    } else {
      std::fprintf(stderr, "tessaron record: one output file only\n");
      return 2;
    }
    if (!ok) {
      std::fprintf(stderr, "tessaron record: bad or missing value for %s\n", a.c_str());
      return 2;
    }
  }
  if (o.out.empty()) {
    std::fprintf(stderr, "usage: tessaron record %s\n", kUsage);
    return 2;
  }
  if (o.movie) {
    if (o.seconds < 0 || o.frames >= 0 || !o.fourcc.empty() || o.gray || o.fps > 0 || o.speed > 0 ||
        o.quality >= 0) {
      std::fprintf(stderr, "tessaron record: --movie takes --driver, --seconds, --rate and --audio\n");
      return 2;
    }
  } else {
    if ((o.frames >= 0) == (o.seconds >= 0)) {
      std::fprintf(stderr, "tessaron record: give --frames N or --seconds S\n");
      return 2;
    }
    if (o.rate > 0 || o.audio) {
      std::fprintf(stderr, "tessaron record: --rate and --audio belong to --movie\n");
      return 2;
    }
  }
  std::signal(SIGINT, onSignal);
  std::signal(SIGTERM, onSignal);
  return o.movie ? recordMovie(o) : recordFrames(o);
}

tessaron::cli::RegisterCommand reg("record", kUsage, &run);

}  // namespace
