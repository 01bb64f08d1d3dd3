// `tessaron play`: plays an AVI file through the control in Sequence mode, frame by frame, and with
// --export writes one still per frame (DIR/frame_000000.bmp ...).
#include <sys/stat.h>
#include <tessaron/host_services.h>
#include <tessaron/tessaron_ctrl.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>

#include "command.h"
#include "progress.h"
#include "report.h"
#include "still_export.h"

namespace {

using tessaron::CTessaronCtrl;
using tessaron::HeadlessServices;
namespace cli = tessaron::cli;

const cli::Spec kSpec{
    "play",
    {"IN.avi [--export DIR] [--format bmp|jpg] [--gray] [--first A] [--count N] [--quality Q] [--jobs N]"},
    "play an AVI file frame by frame, optionally saving every frame as a still",
    "Opens the file through the control's AVI reader and decodes its frames in order. With --export each "
    "frame is saved as DIR/frame_NNNNNN.bmp (or .jpg), NNNNNN being the frame's number in the file; the "
    "folder is made when it does not exist, and stills already in it are replaced. The stills are written "
    "on a few threads while the next frames are decoded; when one cannot be written, no later still is "
    "begun, the first frame that failed is reported and the count of stills exported is the number of "
    "files written.",
    {
        {"--export", "", "DIR", "Save every frame played as a still in this folder."},
        {"--format", "", "bmp|jpg", "Format of the stills. Default bmp."},
        {"--quality", "", "Q", "JPEG quality of the stills, 1 to 100. Default 90."},
        {"--gray", "", "", "Decode into 8-bit gray pictures instead of 24-bit colour."},
        {"--first", "", "A", "Start at frame A, 0 and up (0 is the first frame). Default 0."},
        {"--count", "", "N", "Play at most N frames, 0 and up. Default: to the end of the file."},
        {"--jobs", "-j", "N",
         "Write up to N stills at once, 1 to 64, each on a thread of its own, while the next frames are "
         "decoded; 1 writes each still before the next frame is decoded. Default: the number of processors "
         "the command may run on, at most 8."},
        {"--exact-waits", "", "",
         "Keep the control's fixed waits (Start and Close wait their full time) instead of waiting only "
         "until the reader is ready."},
    },
    {"tessaron play in.avi", "tessaron play in.avi --export stills --format jpg --first 10 --count 5"},
    cli::Operand::Avi,
};

int run(const cli::Args& args) {
  // A count of -1 stands for "not given"; the range passed for --count starts at 0, so the two
  // cannot be confused.
  long first = 0, count = -1, quality = 90, jobs = cli::StillExporter::DefaultJobs();
  if (!cli::IntOption(args, "--first", 0, 2147483647L, &first) ||
      !cli::IntOption(args, "--count", 0, 2147483647L, &count) ||
      !cli::IntOption(args, "--quality", 1, 100, &quality) || !cli::IntOption(args, "--jobs", 1, 64, &jobs))
    return cli::kExitUsage;
  std::string format = args.has("--format") ? args.value("--format") : "bmp";
  // The format doubles as the file extension and is compared with "bmp" and "jpg" further down, so
  // the longer spelling is folded into one of them here.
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
  // Set before the file is opened, so the choice already holds for Start and for the Close on each
  // error path.
  ctrl.SetReadinessWaits(!args.has("--exact-waits"));
  ctrl.SetMode(1);
  if (!ctrl.InitFromFile(in)) return cli::ControlFailure(args, ctrl, "InitFromFile", cli::InputProblem(in));
  // Made only after the input has opened, so a bad AVI file leaves no new folder behind. mkdir
  // makes one level: a missing parent is an error. EEXIST also comes back when the path is an
  // ordinary file, and that shows up later, when the first still cannot be saved.
  if (!exportDir.empty() && ::mkdir(exportDir.c_str(), 0777) != 0 && errno != EEXIST) {
    cli::Error(args, "cannot make folder %s: %s", exportDir.c_str(), std::strerror(errno));
    ctrl.Close();
    return cli::kExitFailed;
  }
  const long length = ctrl.GetLen();
  const long width = ctrl.GetWidth(), height = ctrl.GetHeight();
  // Without writer threads this one image receives each frame in turn. It is made even when the
  // stills go through the ring, and must be released before Close on every way out.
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

  // Skips by stepping, one Next for each frame before --first, and ends early without an error
  // when Next fails. The position is therefore read back below and not taken to be first.
  for (long i = 0; i < first && ctrl.Next(); ++i) {
  }
  // Counts what is left from where the reader really stands. In a file of 100 frames with --first
  // 10 and --count 5, available is 90 and wanted 5. The clamp keeps a negative number out of the
  // unsigned total given to Progress.
  long available = length - ctrl.GetFrameNumber();
  if (available < 0) available = 0;
  const long wanted = count < 0 ? available : std::min(count, available);

  const char* saver = format == "bmp" ? "SaveBMP" : "SaveJPEG";
  // More than one job: the stills are written on threads of their own from a ring of images; without
  // them (or when those cannot be had) each is saved through the control before the next frame.
  std::unique_ptr<cli::StillExporter> writers;
  // Threads gain nothing for a single frame or a single job, so those cases use the direct save in
  // the loop.
  if (!exportDir.empty() && jobs > 1 && wanted > 1) {
    writers = std::make_unique<cli::StillExporter>(ctrl, width, height, gray, static_cast<int>(jobs),
                                                   format == "jpg", static_cast<int>(quality));
    // Dropping the exporter turns every "if (writers)" below into the direct path, so the command
    // still works, only without the parallel writing.
    if (!writers->ready()) writers.reset();
  }

  int status = cli::kExitOk;
  long played = 0, exported = 0;
  {
    // The enclosing block destroys progress before the summary line is printed.
    tessaron::cli::Progress progress("play", static_cast<uint64_t>(wanted));
    while (played < wanted) {
      // Read before Capture so that the still carries the number of the frame about to be decoded.
      // The loop has no Next of its own and counts on Capture to move the reader on.
      const long frame = ctrl.GetFrameNumber();
      // Each frame gets an image of its own from the ring, so decoding cannot overwrite a picture
      // that a thread is still writing.
      const tessaron::LONG target = writers ? writers->acquire() : image;
      if (target == 0) break;  // a still could not be written: reported below
      if (!ctrl.Capture(target)) {
        // The image was acquired but will not be submitted, so it has to go back to the ring here.
        if (writers) writers->giveBack(target);
        // The reader keeps the reason in its own record; the control's last error stays as it was.
        progress.finish();
        const tessaron::EngineError reader = ctrl.GetReaderError();
        if (!reader.detail.empty()) cli::Error(args, "%s", reader.detail.c_str());
        cli::Error(args, "%s: frame %ld could not be read: error %d: %s", in.c_str(), frame,
                   static_cast<int>(reader.number), reader.text.c_str());
        status = cli::kExitFailed;
        break;
      }
      // Counted once decoded, before any saving, so after a failed save played can be higher than
      // exported.
      ++played;
      if (!exportDir.empty()) {
        char name[64];
        // Frame 12 gives /frame_000012.bmp. Six digits is a minimum: frame 1234567 prints all
        // seven, and the buffer has room for the longest long.
        std::snprintf(name, sizeof(name), "/frame_%06ld.%s", frame, format.c_str());
        std::string path = exportDir + name;
        if (writers) {
          // The exporter now has the image and the path, and the still may be written much later.
          // That is why exported is not raised here but taken from written() after the loop.
          writers->submit(target, frame, std::move(path));
        } else {
          const bool ok = format == "bmp" ? ctrl.SaveBMP(image, path)
                                          : ctrl.SaveJPEG(image, static_cast<tessaron::LONG>(quality), path);
          if (!ok) {
            progress.finish();
            status = cli::ControlFailure(args, ctrl, saver, cli::OutputProblem(path));
            break;
          }
          ++exported;
        }
      }
      progress.update(static_cast<uint64_t>(played));
    }
    if (writers) {
      // Must come before written() and failure() are read, since stills may still be in progress
      // when the loop ends. It also runs after a decoding error, so stills already submitted are
      // counted.
      writers->finish();
      exported = writers->written();
      if (const auto failed = writers->failure()) {
        progress.finish();
        // The folder's own problem when it has one (as for a still saved through the control), else
        // what the writer met (a full disk, a file size limit).
        std::string problem = cli::OutputProblem(failed->path);
        if (problem.empty()) problem = failed->detail;
        const int failure = cli::ControlFailure(args, ctrl, saver, problem);
        // A decoding error met earlier keeps its exit status; the failed still is reported all the
        // same.
        if (status == cli::kExitOk) status = failure;
      }
    }
  }
  // Standard output gets the summary only on success; after a failure it goes beside the error
  // messages.
  std::fprintf(status ? stderr : stdout, "%s: frames in file: %ld, played: %ld, exported: %ld\n", in.c_str(),
               length, played, exported);
  ctrl.ReleaseImageHandle(image);
  // The call stands first in the condition, so Stop and Close run even after a failure, but their
  // own errors are reported only when nothing failed before.
  if (!ctrl.Stop() && status == 0) status = cli::ControlFailure(args, ctrl, "Stop");
  if (!ctrl.Close() && status == 0) status = cli::ControlFailure(args, ctrl, "Close");
  return status;
}

cli::RegisterCommand reg(kSpec, &run);

}  // namespace
