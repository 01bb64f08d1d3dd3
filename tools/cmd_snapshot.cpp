// `tessaron snapshot [--driver N] [--gray] [--quality Q] OUT.bmp|OUT.jpg`: one still from a capture
// driver through the control in Video mode: Init, Start, Capture into a colour or gray image (tried until
// a frame is delivered, for at most 10 s), SaveBMP or SaveJPEG by the file's extension, Stop, Close.
// On failure: exit status 1 and the control's last error number and text on standard error.
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "command.h"
#include "platform/clock.h"
#include "tessaron/host_services.h"
#include "tessaron/tessaron_ctrl.h"

namespace {

using tessaron::CTessaronCtrl;
using tessaron::HeadlessServices;
using tessaron::LONG;

constexpr const char* kUsage = "[--driver N] [--gray] [--quality Q] OUT.bmp|OUT.jpg";
constexpr uint32_t kFrameTimeoutMs = 10000;

bool parseLong(const char* text, long minimum, long* value) {
  char* end = nullptr;
  errno = 0;
  const long v = std::strtol(text, &end, 10);
  if (errno || !end || end == text || *end || v < minimum || v > 0x7FFFFFFFL) return false;
  *value = v;
  return true;
}

bool endsWith(const std::string& s, const char* suffix) {
  const size_t n = std::strlen(suffix);
  return s.size() > n && s.compare(s.size() - n, n, suffix) == 0;
}

int fail(CTessaronCtrl& ctrl, const char* what) {
  std::fprintf(stderr, "tessaron snapshot: %s failed: error %d: %s\n", what,
               static_cast<int>(ctrl.GetLastErrorNum()), ctrl.GetLastErrorString().c_str());
  return 1;
}

int run(int argc, char** argv) {
  long driver = 0, quality = 90;
  bool gray = false;
  std::string out;
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    auto next = [&]() -> const char* { return i + 1 < argc ? argv[++i] : nullptr; };
    if (a == "--help" || a == "-h") {
      std::printf("usage: tessaron snapshot %s\n", kUsage);
      return 0;
    } else if (a == "--driver") {
      const char* v = next();
      if (!v || !parseLong(v, 0, &driver))
        return std::fprintf(stderr, "tessaron snapshot: --driver needs an index of 0 or more\n"), 2;
    } else if (a == "--quality") {
      const char* v = next();
      if (!v || !parseLong(v, -0x7FFFFFFFL, &quality))
        return std::fprintf(stderr, "tessaron snapshot: --quality needs a number\n"), 2;
    } else if (a == "--gray") {
      gray = true;
    } else if (!a.empty() && a[0] == '-') {
      std::fprintf(stderr, "tessaron snapshot: unknown option '%s'\nusage: tessaron snapshot %s\n", a.c_str(),
                   kUsage);
      return 2;
    } else if (out.empty()) {
      out = a;
    } else {
      std::fprintf(stderr, "tessaron snapshot: one output file only\n");
      return 2;
    }
  }
  const bool bmp = endsWith(out, ".bmp");
  if (out.empty() || (!bmp && !endsWith(out, ".jpg"))) {
    std::fprintf(stderr,
                 "tessaron snapshot: the output file ends in .bmp or .jpg\nusage: tessaron snapshot %s\n",
                 kUsage);
    return 2;
  }

  HeadlessServices services;
  services.setEchoMessages(true);
  CTessaronCtrl ctrl(services);
  ctrl.SetMode(0);
  ctrl.SetDriver(static_cast<LONG>(driver));
  if (ctrl.GetDriver() != driver) {
    std::fprintf(stderr, "tessaron snapshot: there is no capture driver %ld (see tessaron drivers)\n",
                 driver);
    return 2;
  }
  if (!ctrl.Init()) return fail(ctrl, "Init");
  const LONG image = gray ? ctrl.GetGrayImageHandle() : ctrl.GetColorImageHandle();
  if (!image) {
    std::fprintf(stderr, "tessaron snapshot: no image of %dx%d could be made\n",
                 static_cast<int>(ctrl.GetWidth()), static_cast<int>(ctrl.GetHeight()));
    ctrl.Close();
    return 1;
  }
  int status = 0;
  if (!ctrl.Start()) {
    status = fail(ctrl, "Start");
  } else {
    const uint32_t begin = tessaron::TickCount();
    bool captured = false;
    while (!(captured = ctrl.Capture(image) != 0) && tessaron::TickCount() - begin < kFrameTimeoutMs)
      tessaron::Sleep(5);
    if (!captured) {
      std::fprintf(stderr, "tessaron snapshot: no frame was delivered within %u s\n", kFrameTimeoutMs / 1000);
      status = fail(ctrl, "Capture");
    } else {
      const bool saved =
          bmp ? ctrl.SaveBMP(image, out) : ctrl.SaveJPEG(image, static_cast<LONG>(quality), out);
      if (!saved) {
        std::fprintf(stderr, "tessaron snapshot: cannot write %s\n", out.c_str());
        status = fail(ctrl, bmp ? "SaveBMP" : "SaveJPEG");
      } else {
        std::printf("%s: %dx%d %s\n", out.c_str(), static_cast<int>(ctrl.GetImageWidth(image)),
                    static_cast<int>(ctrl.GetImageHeight(image)), gray ? "gray" : "colour");
      }
    }
  }
  ctrl.ReleaseImageHandle(image);
  if (!ctrl.Stop() && status == 0) status = fail(ctrl, "Stop");
  if (!ctrl.Close() && status == 0) status = fail(ctrl, "Close");
  return status;
}

tessaron::cli::RegisterCommand reg("snapshot", kUsage, &run);

}  // namespace
