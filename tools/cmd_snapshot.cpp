// `tessaron snapshot`: one still from a capture driver through the control in Video mode: Init,
// SetResolution when a size is asked for (and the frame rate before Init), Start, Capture into a colour or
// gray image (tried until a frame is delivered, for at most 10 s), SaveBMP or SaveJPEG, Stop, Close.
#include <sys/stat.h>
#include <tessaron/host_services.h>
#include <tessaron/still_file.h>
#include <tessaron/tessaron_ctrl.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <thread>

#include "command.h"
#include "devices.h"
#include "report.h"

namespace {

using tessaron::CTessaronCtrl;
using tessaron::HeadlessServices;
using tessaron::LONG;
namespace cli = tessaron::cli;

// Turns a checked command line into one saved picture. The run function first settles the options,
// format and output name, then drives the control through its sequence, and lastly delivers the
// file by writing it in place, renaming a temporary or copying that to standard output. A single
// status variable carries the first failure through the shutdown calls, while a small guard object
// removes the temporary on whichever path run leaves by. The registration object at the end makes
// the command reachable from main.
constexpr int kFrameTimeoutMs = 10000;

// The option names here are the same strings run looks up with has and value, so a rename has to
// be made in both places. The limits and defaults in the help are plain text as well: quality 90,
// sides up to 8192 and the 10 s wait are repeated from the code below and have to follow it.
const cli::Spec kSpec{
    "snapshot",
    {"[--driver N | --device D] [--size WxH] [--fps N] [--gray] [--quality Q] [-y] OUT.jpg|OUT.bmp|OUT.png",
     "[OPTIONS] [--format jpg|bmp|png] -"},
    "take one still from a capture driver as a JPEG or BMP file",
    "Connects the capture driver, waits for its first frame (at most 10 s) and saves it: a 24-bit colour "
    "picture, or with --gray an 8-bit gray one. The format follows the file's extension (.jpg, .jpeg, "
    ".bmp or .png, in any case) unless --format says it. An existing file is kept unless -y is given.\n\n"
    "OUT may be '-' for standard output (JPEG unless --format says otherwise; the line that describes the "
    "picture goes to standard error).",
    {
        cli::DriverOption(),
        cli::DeviceOption(),
        {"--size", "", "WxH",
         "Frame size to ask the driver for, each side 1 to 8192, for example 1280x720 (see 'tessaron "
         "formats'). The size the driver settles on is reported. Default: the driver's current size."},
        cli::FpsOption("Frame rate to ask the driver for, 1 to 1000 frames a second (some cameras expose "
                       "longer at a lower rate; see 'tessaron formats'). The rate the driver settles on is "
                       "reported when it differs. Default: 30."),
        {"--gray", "", "", "Save an 8-bit gray picture instead of 24-bit colour."},
        {"--quality", "", "Q", "JPEG quality, 1 (smallest) to 100 (best). Default 90. Not used for BMP."},
        {"--format", "", "jpg|bmp|png",
         "File format, whatever the extension: JPEG, BMP or PNG (lossless). Default: from the extension; "
         "jpg for standard output."},
        {"--exact-waits", "", "",
         "Keep the control's fixed waits (Init, Start, Stop and Close each wait their full time) instead "
         "of waiting only until the driver is ready."},
        {"--overwrite", "-y", "", "Replace OUT when it exists (without it an existing file is kept)."},
    },
    {"tessaron snapshot still.jpg", "tessaron snapshot --size 1280x720 --gray -y still.bmp",
     "tessaron snapshot - > still.jpg\n# a JPEG on standard output",
     "tessaron snapshot --format png still.png"},
    cli::Operand::File,
};

bool copyToStdout(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  char buffer[65536];
  // The last read normally comes up short and sets the stream's fail state, yet gcount still
  // reports the bytes it got. They are therefore written before the loop condition is looked at
  // again.
  while (in) {
    in.read(buffer, sizeof(buffer));
    const std::streamsize n = in.gcount();
    if (n > 0 && std::fwrite(buffer, 1, static_cast<size_t>(n), stdout) != static_cast<size_t>(n))
      return false;
  }
  // Flushing here brings out a write error that stdio's buffering would otherwise hide until exit.
  return std::fflush(stdout) == 0;
}

// PNG from the image's pixels (the control saves BMP and JPEG).
bool savePng(CTessaronCtrl& ctrl, LONG image, bool gray, const std::string& path, std::string* detail) {
  // The pixels are borrowed from the image, so this has to run before ReleaseImageHandle. The
  // depth, 8 or 24, has to agree with the kind of handle run obtained, which is why the same gray
  // flag decides both.
  const tessaron::StillPixels pixels{reinterpret_cast<const uint8_t*>(ctrl.GetDataPointer(image)),
                                     static_cast<int32_t>(ctrl.GetImageWidth(image)),
                                     static_cast<int32_t>(ctrl.GetImageHeight(image)), gray ? 8 : 24};
  return tessaron::WriteStillPng(path, pixels, detail);
}

// Everything that can be refused from the command line is settled before the control is made, so
// those returns have nothing to shut down. Once Init has succeeded, an early return has to call
// Close itself; after the image exists there are no early returns, and all paths reach the
// release, Stop and Close at the end.
int run(const cli::Args& args) {
  // An absent option leaves its variable untouched, so these are the defaults. Zero works as "not
  // asked for" for width, height and fps because the accepted ranges start at 1.
  long driver = 0, quality = 90, width = 0, height = 0, fps = 0;
  if (!cli::IntOption(args, "--driver", 0, 63, &driver) ||
      !cli::IntOption(args, "--quality", 1, 100, &quality) || !cli::IntOption(args, "--fps", 1, 1000, &fps) ||
      !cli::SizeOption(args, "--size", 8192, &width, &height))
    return cli::kExitUsage;
  const bool gray = args.has("--gray");
  if (args.operands().size() != 1)
    return cli::Usage(args, args.operands().empty() ? "give the output file (or - for standard output)"
                                                    : "one output file only");
  const std::string out = args.operands()[0];
  const bool toStdout = out == "-";
  std::string format = args.value("--format");
  // Testing has rather than a non-empty value makes an explicitly empty --format a usage error
  // instead of a silent fall back to the extension.
  if (args.has("--format") && format != "jpg" && format != "bmp" && format != "jpeg" && format != "png")
    return cli::Usage(args, "--format is jpg, bmp or png, not '%s'", format.c_str());
  if (format.empty() && toStdout) format = "jpg";
  if (format.empty()) {
    format = cli::Extension(out);
    if (format != "jpg" && format != "jpeg" && format != "bmp" && format != "png")
      return cli::Usage(args, "%s: the file name ends in .jpg, .jpeg, .bmp or .png (or give --format)",
                        out.c_str());
  }
  // Neither flag set means JPEG, which is how "jpg" and "jpeg" come to be treated alike from here
  // on.
  const bool bmp = format == "bmp";
  const bool png = format == "png";
  if (!toStdout && !cli::OutputAllowed(args, out, args.has("--overwrite"))) return cli::kExitFailed;
  int chosen = 0;
  // On failure chosen holds the exit status to return; CheckSize below uses it in the same way.
  if (!cli::ChooseDriver(args, &driver, &chosen)) return chosen;
  if (!cli::CheckSize(args, driver, width, height, &chosen)) return chosen;

  // The control adds ".jpg" or ".bmp" to a name that does not end in exactly that: another name (and
  // standard output) gets the file the control writes under a temporary name beside it (in $TMPDIR for
  // standard output), which is then renamed (or copied out).
  const char* suffix = bmp ? ".bmp" : png ? ".png" : ".jpg";
  // The comparison is exact and case-sensitive: "still.jpg" is written directly, while
  // "still.jpeg" (last four characters "jpeg") and "still.JPG" take the temporary route. A bare
  // ".jpg" does so too, because the name must be longer than four characters.
  const bool direct = !toStdout && out.size() > 4 && out.compare(out.size() - 4, 4, suffix) == 0;
  std::string target = out;
  if (!direct) {
    std::string folder;
    if (toStdout) {
      const char* tmp = std::getenv("TMPDIR");
      folder = std::string(tmp && *tmp ? tmp : "/tmp") + "/";
    } else {
      const size_t slash = out.rfind('/');
      // The slash is kept, so "a/b.jpeg" gives "a/", and a name without a slash gives the current
      // directory. Staying in the output's folder keeps the later rename within one file system,
      // which rename requires.
      folder = slash == std::string::npos ? std::string() : out.substr(0, slash + 1);
    }
    std::string pattern = folder + ".tessaron-snapshot-XXXXXX" + suffix;
    // The 4 is the suffix length, which holds for all three suffixes; the X's must stand right
    // before it. mkstemps writes the chosen name into pattern, so pattern is the real path
    // afterwards.
    const int fd = ::mkstemps(pattern.data(), 4);
    if (fd < 0) {
      cli::Error(args, "cannot create %s: %s", (toStdout ? pattern : out).c_str(), std::strerror(errno));
      return cli::kExitFailed;
    }
    // The file gets the mode a new file of the user gets, not mkstemps' private one.
    const mode_t mask = ::umask(0);
    ::umask(mask);
    // With a umask of 022 this gives 0644. The mask can be read only by setting it, hence the pair
    // of calls above. A temporary meant for standard output keeps its private mode, since it is
    // copied and then removed.
    if (!toStdout) ::fchmod(fd, 0666 & ~mask);
    ::close(fd);
    target = pattern;
  }
  // Unlinks the temporary on every return below. After a successful rename the old name is gone
  // and the unlink does nothing; for a direct write the path is empty, so the user's own file is
  // not touched.
  struct RemoveTemporary {
    std::string path;
    ~RemoveTemporary() {
      if (!path.empty()) ::unlink(path.c_str());
    }
  } temporary{direct ? std::string() : target};

  // Declared before ctrl and so destroyed after it.
  HeadlessServices services;
  CTessaronCtrl ctrl(services);
  ctrl.SetReadinessWaits(!args.has("--exact-waits"));
  ctrl.SetMode(0);
  ctrl.SetDriver(static_cast<LONG>(driver));
  // Reading the number back shows whether the control accepted it, as the option's range of 0 to
  // 63 says nothing about which drivers exist.
  if (ctrl.GetDriver() != driver) {
    cli::Error(args, "there is no capture driver %ld (see tessaron drivers)", driver);
    return cli::kExitFailed;
  }
  cli::RequestDeviceRate(ctrl, fps);
  if (!ctrl.Init()) return cli::ControlFailure(args, ctrl, "Init");
  if (width > 0) {
    if (!ctrl.SetResolution(static_cast<LONG>(width), static_cast<LONG>(height))) {
      cli::Error(args, "driver %ld does not take the size %ldx%ld (see tessaron formats --driver %ld)",
                 driver, width, height, driver);
      ctrl.Close();
      return cli::kExitFailed;
    }
    // A different size is a note and not a failure: the picture is still taken, at the size the
    // driver chose.
    if (ctrl.GetWidth() != width || ctrl.GetHeight() != height)
      cli::Note(args, "asked for %ldx%ld; the driver settled on %dx%d", width, height,
                static_cast<int>(ctrl.GetWidth()), static_cast<int>(ctrl.GetHeight()));
  }
  cli::ReportDeviceRate(args, ctrl, fps);
  const LONG image = gray ? ctrl.GetGrayImageHandle() : ctrl.GetColorImageHandle();
  if (!image) {
    cli::Error(args, "no image of %dx%d could be made", static_cast<int>(ctrl.GetWidth()),
               static_cast<int>(ctrl.GetHeight()));
    ctrl.Close();
    return cli::kExitFailed;
  }
  // Holds the first failure; later steps may set it only while it is still kExitOk.
  int status = cli::kExitOk;
  if (!ctrl.Start()) {
    status = cli::ControlFailure(args, ctrl, "Start");
  } else {
    const auto begin = std::chrono::steady_clock::now();
    // Capture comes first in the condition, so there is at least one attempt, and a delivered
    // frame wins over both a lost device and the deadline. Attempts are 5 ms apart, so the 10000
    // ms allow at most about 2000 of them.
    bool captured = false, lost = false;
    // A camera unplugged meanwhile ends the wait at once (Capture then says why).
    while (!(captured = ctrl.Capture(image) != 0) && !(lost = ctrl.GetCaptureStatistics().deviceLost) &&
           std::chrono::steady_clock::now() - begin < std::chrono::milliseconds(kFrameTimeoutMs))
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    if (lost && !captured) ctrl.Capture(image);  // records the loss as the control's error
    if (!captured) {
      const std::string lostDetail = ctrl.GetCaptureStatistics().captureErrorDetail;
      status = cli::ControlFailure(args, ctrl, "Capture",
                                   lost ? (lostDetail.empty() ? "the camera was lost" : lostDetail)
                                        : "driver " + std::to_string(driver) + " delivered no frame within " +
                                              std::to_string(kFrameTimeoutMs / 1000) + " s");
    } else {
      std::string pngDetail;
      // A PNG bypasses the control, so its error text comes back in pngDetail, whereas BMP and
      // JPEG failures are reported through ControlFailure. The branches after this deliver the
      // file and run only once it has been saved.
      const bool saved = png   ? savePng(ctrl, image, gray, target, &pngDetail)
                         : bmp ? ctrl.SaveBMP(image, target)
                               : ctrl.SaveJPEG(image, static_cast<LONG>(quality), target);
      if (!saved) {
        if (png) {
          cli::Error(args, "%s", pngDetail.c_str());
          status = cli::kExitFailed;
        } else {
          status = cli::ControlFailure(args, ctrl, bmp ? "SaveBMP" : "SaveJPEG", cli::OutputProblem(target));
        }
      } else if (toStdout && !copyToStdout(target)) {
        cli::Error(args, "cannot write to standard output: %s", std::strerror(errno));
        status = cli::kExitFailed;
      } else if (!direct && !toStdout && ::rename(target.c_str(), out.c_str()) != 0) {
        // A failed rename leaves an existing output file as it was, and the guard removes the
        // temporary.
        cli::Error(args, "cannot create %s: %s", out.c_str(), std::strerror(errno));
        status = cli::kExitFailed;
      } else {
        std::fprintf(toStdout ? stderr : stdout, "%s: %dx%d %s\n",
                     toStdout ? "(standard output)" : out.c_str(),
                     static_cast<int>(ctrl.GetImageWidth(image)),
                     static_cast<int>(ctrl.GetImageHeight(image)), gray ? "gray" : "colour");
      }
    }
  }
  ctrl.ReleaseImageHandle(image);
  // Stop and Close stand first in their conditions so that they run whatever happened before, even
  // after a failed Start. Their own failures are reported only when nothing failed earlier.
  if (!ctrl.Stop() && status == 0) status = cli::ControlFailure(args, ctrl, "Stop");
  if (!ctrl.Close() && status == 0) status = cli::ControlFailure(args, ctrl, "Close");
  return status;
}

// Constructed during static initialization, it adds the command before main runs. It copies kSpec,
// which therefore has to be defined above it in this file.
cli::RegisterCommand reg(kSpec, &run);

}  // namespace
