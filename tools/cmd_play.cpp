// `tessaron play`: plays an AVI file through the control in Sequence mode, frame by frame, and with
// --export writes one still per frame (DIR/frame_000000.bmp ...).
#include <sys/stat.h>
#include <tessaron/host_services.h>
#include <tessaron/tessaron_ctrl.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>

#include "command.h"
#include "progress.h"
#include "report.h"

namespace {

using tessaron::CTessaronCtrl;
using tessaron::HeadlessServices;
namespace cli = tessaron::cli;

const cli::Spec kSpec{
    "play",
    {"IN.avi [--export DIR] [--format bmp|jpg] [--gray] [--first A] [--count N] [--quality Q]"},
    "play an AVI file frame by frame, optionally saving every frame as a still",
    "Opens the file through the control's AVI reader and decodes its frames in order. With --export each "
    "frame is saved as DIR/frame_NNNNNN.bmp (or .jpg), NNNNNN being the frame's number in the file; the "
    "folder is made when it does not exist, and stills already in it are replaced.",
    {
        {"--export", "", "DIR", "Save every frame played as a still in this folder."},
        {"--format", "", "bmp|jpg", "Format of the stills. Default bmp."},
        {"--quality", "", "Q", "JPEG quality of the stills, 1 to 100. Default 90."},
        {"--gray", "", "", "Decode into 8-bit gray pictures instead of 24-bit colour."},
        {"--first", "", "A", "Start at frame A, 0 and up (0 is the first frame). Default 0."},
        {"--count", "", "N", "Play at most N frames, 0 and up. Default: to the end of the file."},
        {"--exact-waits", "", "",
         "Keep the control's fixed waits (Start and Close wait their full time) instead of waiting only "
         "until the reader is ready."},
    },
    {"tessaron play in.avi", "tessaron play in.avi --export stills --format jpg --first 10 --count 5"},
    cli::Operand::Avi,
};

int run(const cli::Args& args) {
  long first = 0, count = -1, quality = 90;
  if (!cli::IntOption(args, "--first", 0, 2147483647L, &first) ||
      !cli::IntOption(args, "--count", 0, 2147483647L, &count) ||
      !cli::IntOption(args, "--quality", 1, 100, &quality))
    return cli::kExitUsage;
  std::string format = args.has("--format") ? args.value("--format") : "bmp";
  if (format == "jpeg") format = "jpg";
  if (format != "bmp" && format != "jpg")
    return cli::Usage(args, "--format is bmp or jpg, not '%s'", format.c_str());
  const bool gray = args.has("--gray");
  const std::string exportDir = args.value("--export");
  if (args.operands().size() != 1)
    return cli::Usage(args, args.operands().empty() ? "give the AVI file to play" : "one input file only");
  const std::string in = args.operands()[0];
  // Reading a FIFO or a device would block or consume it.
  if (cli::IsSpecialFile(in)) {
    cli::Error(args, "%s", cli::InputProblem(in).c_str());
    return cli::kExitFailed;
  }

  HeadlessServices services;
  CTessaronCtrl ctrl(services);
  ctrl.SetReadinessWaits(!args.has("--exact-waits"));
  ctrl.SetMode(1);
  if (!ctrl.InitFromFile(in)) return cli::ControlFailure(args, ctrl, "InitFromFile", cli::InputProblem(in));
  if (!exportDir.empty() && ::mkdir(exportDir.c_str(), 0777) != 0 && errno != EEXIST) {
    cli::Error(args, "cannot make folder %s: %s", exportDir.c_str(), std::strerror(errno));
    ctrl.Close();
    return cli::kExitFailed;
  }
  const long length = ctrl.GetLen();
  const long width = ctrl.GetWidth(), height = ctrl.GetHeight();
  const tessaron::LONG image =
      gray ? ctrl.CreateGrayImageHandle(width, height) : ctrl.CreateColorImageHandle(width, height);
  if (!image) {
    cli::ControlFailure(
        args, ctrl, "making the image",
        in + ": no image of " + std::to_string(width) + "x" + std::to_string(height) + " can be made");
    ctrl.Close();
    return cli::kExitFailed;
  }
  if (!ctrl.Start()) {
    cli::ControlFailure(args, ctrl, "Start", in + ": the video cannot be decoded");
    ctrl.ReleaseImageHandle(image);
    ctrl.Close();
    return cli::kExitFailed;
  }

  for (long i = 0; i < first && ctrl.Next(); ++i) {
  }
  long available = length - ctrl.GetFrameNumber();
  if (available < 0) available = 0;
  const long wanted = count < 0 ? available : std::min(count, available);

  int status = cli::kExitOk;
  long played = 0, exported = 0;
  {
    tessaron::cli::Progress progress("play", static_cast<uint64_t>(wanted));
    while (played < wanted) {
      const long frame = ctrl.GetFrameNumber();
      if (!ctrl.Capture(image)) {
        // The reader keeps the reason in its own record; the control's last error stays as it was.
        progress.finish();
        const tessaron::EngineError reader = ctrl.GetReaderError();
        if (!reader.detail.empty()) cli::Error(args, "%s", reader.detail.c_str());
        cli::Error(args, "%s: frame %ld could not be read: error %d: %s", in.c_str(), frame,
                   static_cast<int>(reader.number), reader.text.c_str());
        status = cli::kExitFailed;
        break;
      }
      ++played;
      if (!exportDir.empty()) {
        char name[64];
        std::snprintf(name, sizeof(name), "/frame_%06ld.%s", frame, format.c_str());
        const std::string path = exportDir + name;
        const bool ok = format == "bmp" ? ctrl.SaveBMP(image, path)
                                        : ctrl.SaveJPEG(image, static_cast<tessaron::LONG>(quality), path);
        if (!ok) {
          progress.finish();
          status = cli::ControlFailure(args, ctrl, format == "bmp" ? "SaveBMP" : "SaveJPEG",
                                       cli::OutputProblem(path));
          break;
        }
        ++exported;
      }
      progress.update(static_cast<uint64_t>(played));
    }
  }
  std::fprintf(status ? stderr : stdout, "%s: frames in file: %ld, played: %ld, exported: %ld\n", in.c_str(),
               length, played, exported);
  ctrl.ReleaseImageHandle(image);
  if (!ctrl.Stop() && status == 0) status = cli::ControlFailure(args, ctrl, "Stop");
  if (!ctrl.Close() && status == 0) status = cli::ControlFailure(args, ctrl, "Close");
  return status;
}

cli::RegisterCommand reg(kSpec, &run);

}  // namespace
