// `tessaron play IN.avi [--export DIR] [--format bmp|jpg] [--gray] [--first A] [--count N]`: plays the
// file through the control in Sequence mode, frame by frame, and with --export writes one still per
// frame (DIR/frame_000000.bmp ...).
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "command.h"
#include "control/ctrl_impl.h"
#include "progress.h"
#include "tessaron/host_services.h"
#include "tessaron/tessaron_ctrl.h"

namespace {

using tessaron::CTessaronCtrl;
using tessaron::HeadlessServices;

constexpr const char* kUsage = "IN.avi [--export DIR] [--format bmp|jpg] [--gray] [--first A] [--count N]";

bool parseCount(const char* text, long* value) {
  char* end = nullptr;
  errno = 0;
  const long v = std::strtol(text, &end, 10);
  if (errno || !end || *end || v < 0) return false;
  *value = v;
  return true;
}

int fail(CTessaronCtrl& ctrl) {
  std::fprintf(stderr, "tessaron play: error %d: %s\n", static_cast<int>(ctrl.GetLastErrorNum()),
               ctrl.GetLastErrorString().c_str());
  return 1;
}

int run(int argc, char** argv) {
  std::string in, exportDir, format = "bmp";
  bool gray = false;
  long first = 0, count = -1;
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    auto next = [&]() -> const char* { return i + 1 < argc ? argv[++i] : nullptr; };
    if (a == "--help" || a == "-h") {
      std::printf("usage: tessaron play %s\n", kUsage);
      return 0;
    } else if (a == "--export") {
      const char* v = next();
      if (!v) return std::fprintf(stderr, "tessaron play: --export needs a folder\n"), 2;
      exportDir = v;
    } else if (a == "--format") {
      const char* v = next();
      if (!v || (std::strcmp(v, "bmp") && std::strcmp(v, "jpg")))
        return std::fprintf(stderr, "tessaron play: --format is bmp or jpg\n"), 2;
      format = v;
    } else if (a == "--gray") {
      gray = true;
    } else if (a == "--first") {
      const char* v = next();
      if (!v || !parseCount(v, &first))
        return std::fprintf(stderr, "tessaron play: --first needs a frame number of 0 or more\n"), 2;
    } else if (a == "--count") {
      const char* v = next();
      if (!v || !parseCount(v, &count))
        return std::fprintf(stderr, "tessaron play: --count needs a number of 0 or more\n"), 2;
    } else if (!a.empty() && a[0] == '-') {
      std::fprintf(stderr, "tessaron play: unknown option '%s'\nusage: tessaron play %s\n", a.c_str(),
                   kUsage);
      return 2;
    } else if (in.empty()) {
      in = a;
    } else {
      std::fprintf(stderr, "tessaron play: one input file only\n");
      return 2;
    }
  }
  if (in.empty()) {
    std::fprintf(stderr, "usage: tessaron play %s\n", kUsage);
    return 2;
  }
  if (!exportDir.empty() && ::mkdir(exportDir.c_str(), 0777) != 0 && errno != EEXIST) {
    std::fprintf(stderr, "tessaron play: cannot make folder '%s': %s\n", exportDir.c_str(),
                 std::strerror(errno));
    return 1;
  }

  HeadlessServices services;
  CTessaronCtrl ctrl(services);
  ctrl.SetMode(1);
  if (!ctrl.InitFromFile(in)) return fail(ctrl);
  const long length = ctrl.GetLen();
  const long width = ctrl.GetWidth(), height = ctrl.GetHeight();
  const tessaron::LONG image =
      gray ? ctrl.CreateGrayImageHandle(width, height) : ctrl.CreateColorImageHandle(width, height);
  if (!image) return fail(ctrl);
  if (!ctrl.Start()) return fail(ctrl);

  for (long i = 0; i < first && ctrl.Next(); ++i) {
  }
  long available = length - ctrl.GetFrameNumber();
  if (available < 0) available = 0;
  const long wanted = count < 0 ? available : std::min(count, available);

  int status = 0;
  long played = 0, exported = 0;
  {
    tessaron::cli::Progress progress("play", static_cast<uint64_t>(wanted));
    while (played < wanted) {
      const long frame = ctrl.GetFrameNumber();
      if (!ctrl.Capture(image)) {
        // The reader keeps the reason in its own record; the control's last error stays as it was.
        progress.finish();
        const tessaron::AVI& reader = ctrl.Internals().m_avi;
        std::fprintf(stderr, "tessaron play: frame %ld could not be read: error %d: %s\n", frame,
                     static_cast<int>(reader.GetErrorNumber()), reader.GetErrorText().c_str());
        status = 1;
        break;
      }
      ++played;
      if (!exportDir.empty()) {
        char name[64];
        std::snprintf(name, sizeof(name), "/frame_%06ld.%s", frame, format.c_str());
        const std::string path = exportDir + name;
        const bool ok = format == "bmp" ? ctrl.SaveBMP(image, path) : ctrl.SaveJPEG(image, 90, path);
        if (!ok) {
          progress.finish();
          std::fprintf(stderr, "tessaron play: cannot write %s\n", path.c_str());
          status = fail(ctrl);
          break;
        }
        ++exported;
      }
      progress.update(static_cast<uint64_t>(played));
    }
  }
  std::printf("frames in file: %ld, played: %ld, exported: %ld\n", length, played, exported);
  ctrl.ReleaseImageHandle(image);
  if (!ctrl.Stop() && status == 0) status = fail(ctrl);
  if (!ctrl.Close() && status == 0) status = fail(ctrl);
  return status;
}

tessaron::cli::RegisterCommand reg("play", kUsage, &run);

}  // namespace
