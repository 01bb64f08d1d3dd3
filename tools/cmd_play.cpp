// `tessaron play`: plays an AVI file through the control in Sequence mode, frame by frame, and with
// --export writes one still per frame (DIR/frame_000000.bmp ...).
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <tessaron/avi_info.h>
#include <tessaron/host_services.h>
#include <tessaron/still_file.h>
#include <tessaron/tessaron_ctrl.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "command.h"
#include "json/shapes.h"
#include "progress.h"
#include "report.h"
#include "still_export.h"

namespace {

using tessaron::CTessaronCtrl;
using tessaron::HeadlessServices;
namespace cli = tessaron::cli;

// Turns one command line into an ordered list of frames and pushes those frames one at a time from
// the AVI reader to a single sink: stills in a folder, raw pixels on standard output, or nothing
// but the counts. The spec holds the help text and option names, run does the work, and the
// registration at the end ties the two together. Inside run, options are checked before the file
// is opened, and the name and disk space checks come before the first still is written. The
// control holds the reading position that decoding moves along, so a frame's number has to be
// taken before it is captured. Still writers share the control's images with the decoding loop and
// must be finished before their counts are read.
const cli::Spec kSpec{
    "play",
    {"IN.avi [--export DIR [-y]] [--format bmp|jpg|png] [--gray] [--first A] [--count N | --frames LIST] "
     "[--quality Q] [--jobs N]",
     "IN.avi --raw - [--gray] [--first A] [--count N | --frames LIST] [--json]"},
    "play an AVI file frame by frame, optionally saving every frame as a still",
    "Opens the file through the control's AVI reader and decodes its frames in order. With --export each "
    "frame is saved as DIR/frame_NNNNNN.bmp (or .jpg, .png), NNNNNN being the frame's number in the file; "
    "the folder is made when it does not exist, and a still already there is kept (nothing is written) "
    "unless -y is given. The stills are written "
    "on a few threads while the next frames are decoded; when one cannot be written, no later still is "
    "begun, the first frame that failed is reported and the count of stills exported is the number of "
    "files written.\n\n"
    "With --raw - the frames go to standard output as raw pixels, top row first, without padding: "
    "3 bytes a pixel in the order blue, green, red (ffmpeg's bgr24), or with --gray one byte a pixel "
    "(gray), for 'ffmpeg -f rawvideo -pixel_format bgr24 -video_size WxH -framerate R -i -'; the size, "
    "pixel format and rate are said on standard error before the first frame (and with --json in the "
    "answer, then on standard error too).\n\n"
    "JSON (--json, schema 1), at the end: {\"schema\": 1, \"file\", \"width\", \"height\", "
    "\"pixel_format\" (\"bgr24\" or \"gray\"), \"rate\": {\"num\", \"den\"}, \"fps\", "
    "\"frames_in_file\", \"first\", \"played\", \"exported\", \"raw_bytes\"}.",
    {
        {"--export", "", "DIR", "Save every frame played as a still in this folder."},
        {"--format", "", "bmp|jpg|png", "Format of the stills: BMP, JPEG or PNG (lossless). Default bmp."},
        {"--overwrite", "-y", "", "Replace stills that are already in the export folder."},
        {"--quality", "", "Q", "JPEG quality of the stills, 1 to 100. Default 90."},
        {"--gray", "", "", "Decode into 8-bit gray pictures instead of 24-bit colour."},
        {"--first", "", "A", "Start at frame A, 0 and up (0 is the first frame). Default 0."},
        {"--count", "", "N", "Play at most N frames, 0 and up. Default: to the end of the file."},
        {"--frames", "", "LIST",
         "Play only these frames, in the order given: numbers from 0 separated by commas, for example "
         "120,7,250 (a number may come more than once). Each is the exact frame, as playing the file from "
         "its start shows it; with --export it is saved under its number, with --raw the frames follow in "
         "the order given. Not with --first or --count."},
        {"--jobs", "-j", "N",
         "Write up to N stills at once, 1 to 64, each on a thread of its own, while the next frames are "
         "decoded; 1 writes each still before the next frame is decoded. Default: the number of processors "
         "the command may run on, at most 8."},
        {"--raw", "", "-",
         "Write the frames to standard output ('-') as raw BGR (or with --gray gray) pixels, top row first."},
        cli::JsonOption(),
        cli::ProgressOption(),
        cli::StatsPeriodOption(),
        {"--exact-waits", "", "",
         "Keep the control's fixed waits (Start and Close wait their full time) instead of waiting only "
         "until the reader is ready."},
    },
    {"tessaron play in.avi", "tessaron play in.avi --export stills --format jpg --first 10 --count 5"},
    cli::Operand::Avi,
};

// Returns the exit status of the command. Options that can be judged without the file are refused
// first, so a typing mistake opens nothing and makes no folder. Once the image exists, an early
// exit has to release it, and after Start it also has to call Stop and then Close; a new return
// added below needs the same sequence.
int run(const cli::Args& args) {
  long first = 0, count = -1, quality = 90, jobs = cli::StillExporter::DefaultJobs();
  // The ranges for --first and --count begin at 0, which keeps -1 free to mean that no count was
  // given. A count of 0 is a real request and plays nothing.
  if (!cli::IntOption(args, "--first", 0, 2147483647L, &first) ||
      !cli::IntOption(args, "--count", 0, 2147483647L, &count) ||
      !cli::IntOption(args, "--quality", 1, 100, &quality) || !cli::IntOption(args, "--jobs", 1, 64, &jobs))
    return cli::kExitUsage;
  // --frames: the frames to play, in order (empty: from --first on).
  std::vector<long> chosen;
  if (args.has("--frames")) {
    if (args.has("--first") || args.has("--count"))
      return cli::Usage(args, "give --frames LIST or --first/--count, not both");
    const std::string list = args.value("--frames");
    size_t at = 0;
    // The bound is <= so that the piece after the last comma is looked at even when it is empty.
    // For "7,12" the pieces start at 0 and 2, then at becomes 5, past the size of 4, and the loop
    // ends. For "7," the second piece starts at 2, equal to the size, is empty and gets refused;
    // an empty list is refused the same way.
    while (at <= list.size()) {
      const size_t comma = std::min(list.find(',', at), list.size());
      const std::string item = list.substr(at, comma - at);
      char* end = nullptr;
      errno = 0;
      // strtol alone would accept leading blanks and a sign, so the first character must be a
      // digit: "+7" and " 7" become -1 here. The test below then catches the rest, errno for a
      // number too big for long and the end pointer for trailing text such as "7x". Because n < 0
      // is tested first, the null end pointer of a refused item is never followed.
      const long n =
          item.empty() || item[0] < '0' || item[0] > '9' ? -1 : std::strtol(item.c_str(), &end, 10);
      if (n < 0 || errno != 0 || end == nullptr || *end != '\0' || n > 2147483647L)
        return cli::Usage(args, "--frames takes frame numbers from 0 separated by commas, not '%s'",
                          list.c_str());
      chosen.push_back(n);
      at = comma + 1;
    }
  }
  std::string format = args.has("--format") ? args.value("--format") : "bmp";
  // From here on format is one of three exact words. It is compared as such below and also becomes
  // the file extension, so --format jpeg yields names ending in .jpg.
  if (format == "jpeg") format = "jpg";
  if (format != "bmp" && format != "jpg" && format != "png")
    return cli::Usage(args, "--format is bmp, jpg or png, not '%s'", format.c_str());
  const bool gray = args.has("--gray");
  // An empty exportDir stands for no export in the tests that follow.
  const std::string exportDir = args.value("--export");
  const bool raw = args.has("--raw");
  if (raw && args.value("--raw") != "-")
    return cli::Usage(args, "--raw writes to standard output: give --raw -, not '%s'",
                      args.value("--raw").c_str());
  if (raw && !exportDir.empty()) return cli::Usage(args, "give --raw - or --export DIR, not both");
  if (!cli::CheckProgressOptions(args, raw)) return cli::kExitUsage;
  if (args.operands().size() != 1)
    return cli::Usage(args, args.operands().empty() ? "give the AVI file to play" : "one input file only");
  const std::string in = args.operands()[0];
  if (in == "-")
    return cli::Usage(args,
                      "cannot read an AVI file from standard input: its index is at its end, so it needs "
                      "a file that can be read out of order; give a file name");
  // Reading a FIFO or a device would block or consume it.
  if (cli::IsSpecialFile(in)) {
    cli::Error(args, "%s", cli::InputProblem(in).c_str());
    return cli::kExitFailed;
  }

  // The control is built on services, so services must be declared first: locals are destroyed in
  // reverse order, and the control has to go before what it uses.
  HeadlessServices services;
  CTessaronCtrl ctrl(services);
  ctrl.SetReadinessWaits(!args.has("--exact-waits"));
  // Mode 1 selects playing from a file, and it is set before InitFromFile opens one.
  ctrl.SetMode(1);
  if (!ctrl.InitFromFile(in)) return cli::ControlFailure(args, ctrl, "InitFromFile", cli::InputProblem(in));
  // A folder that is already there gives EEXIST, which is no failure here. mkdir makes the last
  // part of the path only, so for a/b/c the folder a/b must exist.
  if (!exportDir.empty() && ::mkdir(exportDir.c_str(), 0777) != 0 && errno != EEXIST) {
    cli::Error(args, "cannot make folder %s: %s", exportDir.c_str(), std::strerror(errno));
    ctrl.Close();
    return cli::kExitFailed;
  }
  const long length = ctrl.GetLen();
  const long width = ctrl.GetWidth(), height = ctrl.GetHeight();
  const tessaron::LONG image =
      gray ? ctrl.CreateGrayImageHandle(width, height) : ctrl.CreateColorImageHandle(width, height);
  // A handle of 0 means no image was made. Nothing has been started yet, so this exit closes
  // without Stop.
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

  // This is a usage error that can only be found with the file open, since it needs the length.
  // First frame 0 is let through even for a file of no frames, which then plays nothing and
  // succeeds.
  if (first > 0 && first >= length) {
    ctrl.ReleaseImageHandle(image);
    ctrl.Stop();
    ctrl.Close();
    return cli::Usage(args, "--first %ld is past the end: %s has %ld frames (0 to %ld)", first, in.c_str(),
                      length, length - 1);
  }
  // The whole list is checked before anything is played, so a bad number at its end does not leave
  // half of the stills behind.
  for (long f : chosen) {
    if (f >= length) {
      ctrl.ReleaseImageHandle(image);
      ctrl.Stop();
      ctrl.Close();
      return cli::Usage(args, "--frames: frame %ld is past the end: %s has %ld frames (0 to %ld)", f,
                        in.c_str(), length, length - 1);
    }
  }
  for (long i = 0; i < first && ctrl.Next(); ++i) {
  }
  // Counted from where the reader really stands, not from first, because Next may have stopped
  // early. With 100 frames, --first 90 and --count 20, the reader is at 90, available is 10 and
  // wanted becomes 10.
  long available = length - ctrl.GetFrameNumber();
  if (available < 0) available = 0;
  const long wanted = !chosen.empty() ? static_cast<long>(chosen.size())
                      : count < 0     ? available
                                      : std::min(count, available);
  const long start = ctrl.GetFrameNumber();
  // The k-th frame played.
  auto frameOf = [&](long k) { return chosen.empty() ? start + k : chosen[static_cast<size_t>(k)]; };
  // Stills already in the folder are kept unless -y: every name is checked before the first is written.
  if (!exportDir.empty() && !args.has("--overwrite")) {
    // lstat looks at the name itself, so a symbolic link counts as an existing still even when its
    // target is gone. The names must be built exactly as in the playing loop, or this check would
    // guard other files than the ones written.
    for (long k = 0; k < wanted; ++k) {
      char name[64];
      std::snprintf(name, sizeof(name), "/frame_%06ld.%s", frameOf(k), format.c_str());
      struct stat st {};
      if (::lstat((exportDir + name).c_str(), &st) == 0) {
        cli::Error(args, "%s%s exists; give -y (--overwrite) to replace the stills in %s", exportDir.c_str(),
                   name, exportDir.c_str());
        ctrl.ReleaseImageHandle(image);
        ctrl.Stop();
        ctrl.Close();
        return cli::kExitFailed;
      }
    }
  }

  // The stills must fit before the first is begun: a BMP's size is known, a JPEG's or PNG's is taken at
  // its least (about a byte for each 8x8 block of pixels).
  if (!exportDir.empty() && wanted > 0) {
    // The sums are made in 64 bits, as a long export easily passes 4 GB. For a 640x480 JPEG,
    // 307200 pixels / 64 is 4800, plus 600 gives 5400 bytes a still, so 100 stills ask for at
    // least 540000 bytes.
    const uint64_t pixels = static_cast<uint64_t>(width) * static_cast<uint64_t>(height);
    const uint64_t still =
        format == "bmp"
            ? 14 + 40 + (gray ? 1024 : 0) +
                  static_cast<uint64_t>(tessaron::StillRowBytes(static_cast<int32_t>(width), gray ? 8 : 24)) *
                      static_cast<uint64_t>(height)
            : 600 + pixels / 64;
    const uint64_t needed = still * static_cast<uint64_t>(wanted);
    struct statvfs vfs {};
    // When statvfs fails the check is skipped and the export goes on; a full disk then shows up as
    // a failed write. f_bavail counts the blocks an ordinary user may take, in units of f_frsize.
    if (::statvfs(exportDir.c_str(), &vfs) == 0) {
      const uint64_t free = static_cast<uint64_t>(vfs.f_bavail) * vfs.f_frsize;
      if (free < needed) {
        cli::Error(args, "not enough disk space in %s for %ld stills (%s%llu bytes wanted, %llu free)",
                   exportDir.c_str(), wanted, format == "bmp" ? "" : "at least ",
                   static_cast<unsigned long long>(needed), static_cast<unsigned long long>(free));
        ctrl.ReleaseImageHandle(image);
        ctrl.Stop();
        ctrl.Close();
        return cli::kExitFailed;
      }
    }
  }

  const char* saver = format == "bmp" ? "SaveBMP" : format == "png" ? "WriteStillPng" : "SaveJPEG";
  // More than one job: the stills are written on threads of their own from a ring of images; without
  // them (or when those cannot be had) each is saved through the control before the next frame.
  std::unique_ptr<cli::StillExporter> writers;
  // A single still gains nothing from threads, so it takes the plain path. Writers that are not
  // ready are dropped, and a null writers pointer is what the loop below reads as saving through
  // the control.
  if (!exportDir.empty() && jobs > 1 && wanted > 1) {
    writers = std::make_unique<cli::StillExporter>(ctrl, width, height, gray, static_cast<int>(jobs), format,
                                                   static_cast<int>(quality));
    if (!writers->ready()) writers.reset();
  }
  // PNG is written from the image's pixels (the control saves BMP and JPEG only): always through the
  // still writers, one job when one was asked for.
  if (!exportDir.empty() && format == "png" && !writers && wanted > 0) {
    writers =
        std::make_unique<cli::StillExporter>(ctrl, width, height, gray, 1, format, static_cast<int>(quality));
    if (!writers->ready()) {
      writers.reset();
      cli::Error(args, "no images of %ldx%ld can be made for the stills", width, height);
      ctrl.ReleaseImageHandle(image);
      ctrl.Stop();
      ctrl.Close();
      return cli::kExitFailed;
    }
  }

  // The file's own rate, exactly as it stores it.
  tessaron::AviFileInfo fileInfo;
  tessaron::ReadAviFileInfo(in, &fileInfo);
  const char* pixelFormat = gray ? "gray" : "bgr24";
  // The summary must not mix with data on standard output, so it moves to standard error when raw
  // pixels, the JSON answer or the progress report goes there.
  FILE* report = raw || args.has("--json") || args.value("--progress") == "-" ? stderr : stdout;
  if (raw) {
    std::signal(SIGPIPE, SIG_IGN);  // a reader that goes away is an error of the write, reported below
    if (!cli::Quiet())
      std::fprintf(
          stderr,
          "tessaron play: raw %s %ldx%ld at %u/%u fps (ffmpeg -f rawvideo -pixel_format %s -video_size "
          "%ldx%ld -framerate %u/%u -i -)\n",
          pixelFormat, width, height, fileInfo.rate, fileInfo.scale, pixelFormat, width, height,
          fileInfo.rate, fileInfo.scale);
  }
  const size_t rowBytes = static_cast<size_t>(width) * (gray ? 1 : 3);
  // Rows in the image are padded to a multiple of 4 bytes. A colour row 5 pixels wide has 15 bytes
  // of pixels and a stride of (15 + 3) & ~3 = 16; stepping by rowBytes instead would skew the
  // picture.
  const size_t stride = (rowBytes + 3) & ~size_t{3};
  uint64_t rawBytes = 0;

  int status = cli::kExitOk;
  long played = 0, exported = 0;
  {
    tessaron::cli::Progress progress("play", static_cast<uint64_t>(wanted));
    progress.open(args);
    // A scale of 0 would divide by zero, so the rate is then given as 0. A stored 30000/1001
    // becomes about 29.97.
    progress.setMediaRate(fileInfo.scale ? static_cast<double>(fileInfo.rate) / fileInfo.scale : 0.0);
    while (played < wanted) {
      // The reader stands at the frame after the one played last: a chosen frame elsewhere is reached
      // from the start (Rewind, then Next, which only count).
      if (const long f = frameOf(played); ctrl.GetFrameNumber() != f) {
        // With --frames 120,7,250 the reader stands at 121 after the first frame, so reaching 7
        // takes a rewind and seven Next calls; from 8 it simply counts forward to 250. A repeated
        // number, as in 7,7, also rewinds, since the reader is already at 8. Playing in file order
        // never enters this branch.
        if (ctrl.GetFrameNumber() > f) ctrl.Rewind();
        while (ctrl.GetFrameNumber() < f && ctrl.Next()) {
        }
      }
      // Taken before Capture, which moves the reader on; the still's name and the error messages
      // need the number of the frame being read.
      const long frame = ctrl.GetFrameNumber();
      // An image from acquire belongs to this loop until it is passed to submit or giveBack.
      // Without writers the one image is used again for each frame, as it is saved before the next
      // decode.
      const tessaron::LONG target = writers ? writers->acquire() : image;
      if (target == 0) break;  // a still could not be written: reported below
      if (!ctrl.Capture(target)) {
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
      // Counts decoded frames. A failed raw write takes its frame back out below, while a still
      // that cannot be saved leaves played one ahead of exported.
      ++played;
      if (raw) {
        const auto* bits = reinterpret_cast<const uint8_t*>(ctrl.GetDataPointer(target));
        bool ok = bits != nullptr;
        // For a height of 480 the rows go out from 479 down to 0, and only rowBytes of each, which
        // leaves out the padding. A short write clears ok and ends the loop at that row.
        for (long r = height - 1; ok && r >= 0; --r)  // bottom-up rows: the top row is stored last
          ok = std::fwrite(bits + static_cast<size_t>(r) * stride, 1, rowBytes, stdout) == rowBytes;
        // Flushing after each frame makes a failed write surface while its frame number is still
        // known, and hands a reading program whole frames without delay.
        if (ok && std::fflush(stdout) != 0) ok = false;
        if (!ok) {
          progress.finish();
          cli::Error(args, "cannot write frame %ld to standard output: %s", frame,
                     std::strerror(errno ? errno : EIO));
          status = cli::kExitFailed;
          --played;
          break;
        }
        rawBytes += rowBytes * static_cast<uint64_t>(height);
      }
      if (!exportDir.empty()) {
        char name[64];
        std::snprintf(name, sizeof(name), "/frame_%06ld.%s", frame, format.c_str());
        std::string path = exportDir + name;
        if (writers) {
          writers->submit(target, frame, std::move(path));
        } else {
          // Here target is image, because there are no writers, and a format other than bmp can
          // only be jpg.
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
      progress.update(
          static_cast<uint64_t>(played), static_cast<uint64_t>(played), 0,
          raw ? rawBytes : static_cast<uint64_t>(exported) * rowBytes * static_cast<uint64_t>(height));
    }
    if (writers) {
      // finish has to come first: stills may still be in work when the loop ends, and only
      // afterwards are written and failure final. This runs after a read error too, so stills
      // already handed over are counted.
      writers->finish();
      exported = writers->written();
      if (const auto failed = writers->failure()) {
        progress.finish();
        // The folder's own problem when it has one (as for a still saved through the control), else
        // what the writer met (a full disk, a file size limit).
        std::string problem = cli::OutputProblem(failed->path);
        if (problem.empty()) problem = failed->detail;
        const int failure = cli::ControlFailure(args, ctrl, saver, problem);
        // An earlier failure, such as an unreadable frame, keeps its exit status; the still's
        // failure is reported but does not replace it.
        if (status == cli::kExitOk) status = failure;
      }
    }
  }
  // A failed run prints its counts even in quiet mode, and on standard error.
  if (!cli::Quiet() || status)
    std::fprintf(status ? stderr : report, "%s: frames in file: %ld, played: %ld, exported: %ld\n",
                 in.c_str(), length, played, exported);
  if (args.has("--json")) {
    tessaron::json::Value v = tessaron::json::Value::Object();
    v.set("schema", tessaron::json::kSchema);
    v.set("file", in);
    v.set("width", width);
    v.set("height", height);
    v.set("pixel_format", pixelFormat);
    v.set("rate", tessaron::json::Fraction(fileInfo.rate, fileInfo.scale));
    v.set("fps", tessaron::json::Ratio(fileInfo.rate, fileInfo.scale));
    v.set("frames_in_file", length);
    // This is the --first value, so it stays 0 when --frames chose the frames.
    v.set("first", first);
    v.set("played", played);
    v.set("exported", exported);
    v.set("raw_bytes", rawBytes);
    // Standard output already carries pixels in raw mode, and JSON text after them would be read
    // as part of another frame.
    if (raw) {
      std::string text = tessaron::json::Dump(v, 2) + "\n";
      std::fputs(text.c_str(), stderr);
    } else {
      cli::PrintJson(v);
    }
  }
  ctrl.ReleaseImageHandle(image);
  // The first failure decides the exit status, but Stop and Close are still called whatever
  // happened before, because each call stands ahead of its status test.
  if (!ctrl.Stop() && status == 0) status = cli::ControlFailure(args, ctrl, "Stop");
  if (!ctrl.Close() && status == 0) status = cli::ControlFailure(args, ctrl, "Close");
  return status;
}

// Built during static initialisation, before main. Objects within one source file are initialised
// in the order they are defined, so this line must stay below kSpec.
cli::RegisterCommand reg(kSpec, &run);

}  // namespace
