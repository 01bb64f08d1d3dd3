// `tessaron record`: records from a capture driver to an AVI file through the control.
//   frame mode: Start, then Capture + AVISaveFrameAdd for every new frame. The file is opened only once
//               the driver delivers, so a driver that cannot start leaves an existing file alone.
//   movie mode: the capture window records to the file (AVISaveMovieInit ... AVISaveMovieStop).
// Both print the streamed, captured and written frame counts. SIGINT and SIGTERM end a recording early
// and still finish the file.
#include <sys/stat.h>
#include <tessaron/avi_info.h>
#include <tessaron/frame_timeline.h>
#include <tessaron/host_services.h>
#include <tessaron/sound_inputs.h>
#include <tessaron/tessaron_ctrl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>

#include "command.h"
#include "devices.h"
#include "json/codec_list.h"
#include "progress.h"
#include "report.h"
#include "sound_text.h"

namespace {

using tessaron::CTessaronCtrl;
using tessaron::HeadlessServices;
using tessaron::LONG;
namespace cli = tessaron::cli;
using Clock = std::chrono::steady_clock;

// Used twice in frame mode: as the longest wait for the first frame, and as the longest gap
// between two later ones.
constexpr auto kNoFrameTimeout = std::chrono::seconds(5);
// In milliseconds this is 1000000000, far inside the 64-bit count that --seconds is converted to.
constexpr double kMaxSeconds = 1000000.0;  // about 11.5 days
constexpr const char* kDefaultFourcc = "MJPG";

const cli::Spec kSpec{
    "record",
    {"[--driver N | --device D] (--frames N | --seconds S) [--fourcc FCC] [--quality Q] [--threads N] [--fps "
     "N] [--speed N] [--size WxH] [--gray] [--strict] [-y] OUT.avi",
     "--movie --seconds S [--driver N | --device D] [--rate F] [--size WxH] [--fourcc FCC] [--quality Q] "
     "[--threads N] [--audio] [--audio-device NAME] [--audio-format RATE:BITS:CHANNELS] [-y] OUT.avi"},
    "record from a capture driver to an AVI file",
    "Frame mode (the default) captures every new frame of the driver into an image and appends it to the "
    "file through the chosen codec: MJPG unless --fourcc names another (see 'tessaron codecs'). It ends "
    "after --frames frames or --seconds seconds, or at Ctrl-C (SIGINT) or SIGTERM, and the file is "
    "finished either way. Every frame keeps its place on the recording's timeline: frames that were "
    "lost become repeats of the frame before, so the file plays as long as the recording took.\n\n"
    "Movie mode (--movie) lets the capture window record the stream to the file itself, through the "
    "codec --fourcc names (MJPG by default, as in frame mode; DIB stores the driver's frames as they "
    "come), with PCM sound interleaved when --audio is given: from the sound input --audio-device names "
    "(see 'tessaron sound-inputs'), else from $TESSARON_ALSA_DEVICE when set, else from ALSA's default, "
    "in the format --audio-format gives, else in 11025 Hz, 8-bit mono when the input records that, else "
    "in the format it records nearest to that (a note on standard error says which and why). "
    "Sound is recorded in movie mode only: frame mode writes the images a program captures one by one, "
    "with no clock the sound could keep to.\n\n"
    "It prints the frames the driver streamed, the frames captured and the frames written, and the "
    "codec and frame rate of the file. An existing file is kept unless -y is given.",
    {
        cli::DriverOption(),
        cli::DeviceOption(),
        {"--frames", "", "N",
         "Frame mode: stop after N frames are written, 1 to 2147483647 (the repeats for frames lost "
         "between them come on top)."},
        {"--seconds", "", "S",
         "Stop after S seconds, 0.1 to 1000000 (decimals allowed); in frame mode the file then holds "
         "round(S x rate) frames and plays S seconds. Frame mode needs --frames or --seconds, movie mode "
         "--seconds."},
        {"--fourcc", "", "FCC",
         "The codec by its four-character code, for example MJPG, FFV1, H264 or DIB (the "
         "uncompressed one; 'DIB' and 'DIB ' are the same). 'tessaron codecs' lists them. Default MJPG."},
        {"--quality", "", "Q", "Codec quality, 1 (smallest) to 100 (best). Default 90."},
        {"--threads", "", "N",
         "Threads that compress MJPG frames while the next ones are captured, 0 to 4. 0 (the "
         "default): one per CPU the command may run on (see taskset); 1: each frame is compressed before "
         "the next is captured. The file is the same either way."},
        cli::FpsOption("Frame mode: the frame rate to ask the driver for, 1 to 1000 frames a second "
                       "(decimals allowed: 12.5, 29.97). The file gets the rate the driver settles on, "
                       "which is reported when it differs. Default: the driver keeps the rate it is set "
                       "to, and the file gets that."),
        {"--speed", "", "N",
         "Frame mode: the file's time scale, 1 to 1000: the file plays at fps/N frames a second. Default 1."},
        {"--size", "", "WxH",
         "Frame size to ask the driver for, each side 1 to 8192, for example 1280x720 (see 'tessaron "
         "formats'). The size the driver settles on is reported. Default: the driver's current size."},
        {"--gray", "", "",
         "Frame mode: record 8-bit gray frames. Refused with DIB: an 8-bit uncompressed file cannot be "
         "played back; MJPG, FFV1 and the other codecs store gray frames that play."},
        {"--strict", "", "",
         "Frame mode: exit 1 when frames were dropped. Frames the device did not deliver, or that came "
         "while the encoder was still busy, are written as repeats of the frame before either way (the "
         "file keeps the recording's timeline), and standard error says how many and why."},
        {"--movie", "", "", "Movie mode: the capture window records to the file."},
        {"--rate", "", "F", "Movie mode: frames a second to ask the driver for, 0.1 to 30. Default 30."},
        {"--audio", "", "",
         "Movie mode: record PCM sound beside the video, in 11025 Hz, 8-bit mono when the input records "
         "that, else in the format the input records nearest to it: at 11025 Hz the other bit depth, "
         "then the other channel count, then the same at the nearest rate (of two as near, the higher). "
         "Sound the input loses to overruns (read too late on a busy machine) is written as silence in "
         "its place, so that the rest keeps its time, and standard error says how much."},
        {"--audio-format", "", "RATE:BITS:CHANNELS",
         "Movie mode: the sound format, for example 48000:16:2 or 11025:8:1: RATE 8000 to 48000 samples "
         "a second, BITS 8 or 16, CHANNELS 1 or 2. Implies --audio. A format the input does not record is "
         "refused (exit 2) with what the input records. Default: see --audio."},
        {"--audio-device", "", "NAME",
         "Movie mode: the sound input to record from, by ALSA name (default, hw:1,0, plughw:Loopback,1; "
         "see 'tessaron sound-inputs'). Implies --audio. Default: $TESSARON_ALSA_DEVICE when set, else "
         "default."},
        {"--exact-waits", "", "",
         "Keep the control's fixed waits (Init, Start, Stop and Close each wait their full time) instead "
         "of waiting only until the driver is ready."},
        {"--overwrite", "-y", "", "Replace OUT when it exists (without it an existing file is kept)."},
        cli::ProgressOption(),
        cli::StatsPeriodOption(),
    },
    {"tessaron record --seconds 3 out.avi\n# 3 s of MJPG at the driver's frame rate",
     "tessaron record --frames 100 --fourcc FFV1 --size 320x240 -y lossless.avi",
     "tessaron record --movie --seconds 10 --rate 15 --audio movie.avi",
     "tessaron record --movie --seconds 10 --audio-device hw:Loopback,1 -y av.avi\n# MJPG video with "
     "the loopback's sound"},
    cli::Operand::Avi,
};

// Written by the signal handler and polled by the recording loops; volatile sig_atomic_t is a type
// the language lets a handler write. It is never cleared, so a signal that arrives while the
// driver is still being set up ends the recording at the first check.
volatile std::sig_atomic_t g_stop = 0;
// Does nothing but raise the flag, because few calls are allowed in a handler. The loops see the
// flag, leave, and the ordinary code after them finishes the file.
void onSignal(int) { g_stop = 1; }

// The bytes of the file so far (0 while it is not there yet).
uint64_t fileBytes(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 ? static_cast<uint64_t>(st.st_size) : 0;
}

// Frames stored in the file's video stream (after it is finished), -1 when it cannot be read.
long framesInFile(const std::string& path) {
  // The count comes from the file's headers, so callers must close the file first to get the final
  // number.
  tessaron::AviFileInfo info;
  return tessaron::ReadAviFileInfo(path, &info) ? static_cast<long>(info.frames) : -1;
}

struct Options {
  long driver = 0;
  long frames = -1;
  double seconds = -1;
  std::string fourcc = kDefaultFourcc;
  bool fourccGiven = false;
  long quality = 90;
  long threads = 0;                               // encoder threads (0: one per CPU)
  double fps = -1;                                // --fps as given
  uint32_t fpsNumerator = 0, fpsDenominator = 1;  // and as a fraction (0: not given)
  long speed = 1;
  long width = 0, height = 0;
  bool gray = false;
  bool movie = false;
  double rate = -1;
  bool audio = false;
  std::string audioDevice;            // --audio-device ("": the default)
  tessaron::SoundFormat audioFormat;  // --audio-format, or the one chosen for the input
  bool audioFormatGiven = false;
  bool exactWaits = false;
  bool strict = false;
  std::string out;
};

// Connects the driver and applies --size (and, in frame mode, --fps). False after reporting why.
bool openDriver(const cli::Args& args, CTessaronCtrl& ctrl, const Options& o) {
  ctrl.SetReadinessWaits(!o.exactWaits);
  ctrl.SetMode(0);
  ctrl.SetDriver(static_cast<LONG>(o.driver));
  if (ctrl.GetDriver() != o.driver) {
    cli::Error(args, "there is no capture driver %ld (see tessaron drivers)", o.driver);
    return false;
  }
  if (!o.movie) {
    // Without --fps the camera keeps the rate it is set to (its default, or another program's choice).
    ctrl.SetKeepDeviceFrameRate(true);
    if (o.fpsNumerator > 0) ctrl.SetRequestedFrameRate(o.fpsNumerator, o.fpsDenominator);
  }
  if (!ctrl.Init()) {
    cli::ControlFailure(args, ctrl, "Init");
    return false;
  }
  if (o.width > 0) {
    if (!ctrl.SetResolution(static_cast<LONG>(o.width), static_cast<LONG>(o.height))) {
      cli::Error(args, "driver %ld does not take the size %ldx%ld (see tessaron formats --driver %ld)",
                 o.driver, o.width, o.height, o.driver);
      ctrl.Close();
      return false;
    }
    if (ctrl.GetWidth() != o.width || ctrl.GetHeight() != o.height)
      cli::Note(args, "asked for %ldx%ld; the driver settled on %dx%d", o.width, o.height,
                static_cast<int>(ctrl.GetWidth()), static_cast<int>(ctrl.GetHeight()));
  }
  return true;
}

// The file at path is the one stat gave before: same inode, size and time of change.
bool SameFile(const std::string& path, const struct stat& before) {
  struct stat now {};
  return ::stat(path.c_str(), &now) == 0 && now.st_ino == before.st_ino && now.st_dev == before.st_dev &&
         now.st_size == before.st_size && now.st_mtim.tv_sec == before.st_mtim.tv_sec &&
         now.st_mtim.tv_nsec == before.st_mtim.tv_nsec;
}

// The file's frame rate as rate/scale: the period the device settled on (12.5 fps is 25/2), else the
// rate asked for with --fps, else the control's whole frames a second; --speed N stretches the scale.
struct FileRate {
  uint32_t rate = 25, scale = 1;
  double fps() const { return static_cast<double>(rate) / scale; }
};

FileRate RateOfFile(CTessaronCtrl& ctrl, const Options& o) {
  FileRate r;
  const tessaron::CaptureStatistics st = ctrl.GetCaptureStatistics();
  if (st.periodNumerator > 0 && st.periodDenominator > 0 && st.periodDenominator <= 0x7FFFFFFFu) {
    r.rate = st.periodDenominator;
    r.scale = st.periodNumerator;
  } else if (o.fpsNumerator > 0) {
    r.rate = o.fpsNumerator;
    r.scale = o.fpsDenominator;
  } else if (ctrl.GetFPS() > 0) {
    r.rate = static_cast<uint32_t>(ctrl.GetFPS());
  }
  const uint64_t scaled = uint64_t{r.scale} * static_cast<uint64_t>(o.speed);
  r.scale = static_cast<uint32_t>(std::min<uint64_t>(scaled, 0x7FFFFFFFu));
  return r;
}

// The rate asked for against the one the device settled on, when they differ.
void ReportSettledRate(const cli::Args& args, CTessaronCtrl& ctrl, const Options& o) {
  if (o.fpsNumerator == 0) return;
  const tessaron::CaptureStatistics st = ctrl.GetCaptureStatistics();
  if (st.periodNumerator == 0 || st.periodDenominator == 0) return;
  if (uint64_t{st.periodNumerator} * o.fpsNumerator == uint64_t{st.periodDenominator} * o.fpsDenominator)
    return;
  const double settled = static_cast<double>(st.periodDenominator) / st.periodNumerator;
  if (st.periodNumerator == 1)
    cli::Error(args, "asked the driver for %.6g fps; it settled on %.6g fps", o.fps, settled);
  else
    cli::Error(args, "asked the driver for %.6g fps; it settled on %.6g fps (%u/%u)", o.fps, settled,
               st.periodDenominator, st.periodNumerator);
}

int recordFrames(const cli::Args& args, const Options& o) {
  HeadlessServices services;
  CTessaronCtrl ctrl(services);
  if (!openDriver(args, ctrl, o)) return cli::kExitFailed;

  // Sleeps in WaitForFrame until the stream hands the next frame over, at most two periods at a time
  // so that a stop request or the time limit is seen. Where the control cannot say, it polls a few times
  // a frame period (every Capture is a trace line and some work), half a period after a frame at the
  // earliest.
  std::chrono::microseconds period(33333);
  {
    const tessaron::CaptureStatistics st = ctrl.GetCaptureStatistics();
    if (st.periodNumerator > 0 && st.periodDenominator > 0)
      period = std::chrono::microseconds(1000000LL * st.periodNumerator / st.periodDenominator);
  }
  const auto poll = std::clamp<std::chrono::microseconds>(period / 8, std::chrono::milliseconds(1),
                                                          std::chrono::milliseconds(5));
  const auto rest = std::min<std::chrono::microseconds>(period / 2, std::chrono::milliseconds(100));
  const auto wait = static_cast<uint32_t>(std::clamp<int64_t>(
      std::chrono::duration_cast<std::chrono::milliseconds>(period * 2).count(), 10, 100));
  int status = cli::kExitOk;
  const LONG image = o.gray ? ctrl.GetGrayImageHandle() : ctrl.GetColorImageHandle();
  if (!image) {
    cli::Error(args, "no image of %dx%d could be made", static_cast<int>(ctrl.GetWidth()),
               static_cast<int>(ctrl.GetHeight()));
    ctrl.Close();
    return cli::kExitFailed;
  }
  ctrl.SetEncoderThreads(static_cast<int>(o.threads));
  if (!ctrl.Start()) status = cli::ControlFailure(args, ctrl, "Start");

  // The first frame, before the file is made.
  bool first = false;
  if (!status) {
    const auto begin = Clock::now();
    while (!g_stop && !(first = ctrl.Capture(image) != 0) && Clock::now() - begin < kNoFrameTimeout) {
      if (!ctrl.WaitForFrame(wait)) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    if (!first && !g_stop)
      status = cli::ControlFailure(args, ctrl, "Capture",
                                   "driver " + std::to_string(o.driver) + " delivered no frame within " +
                                       std::to_string(kNoFrameTimeout.count()) + " s");
  }
  const auto start = Clock::now();
  const uint32_t streamedBefore = ctrl.GetCaptureStatistics().streamedFrames;
  tessaron::CapturedFrameInfo frameInfo;
  const bool numbered = first && ctrl.GetCapturedFrameInfo(&frameInfo);

  // The file plays at the rate the frames come at (known once they stream); the writer takes it before
  // the codec is chosen.
  FileRate rate;
  if (!status && first) {
    ReportSettledRate(args, ctrl, o);
    rate = RateOfFile(ctrl, o);
    if (!ctrl.AVISaveFrameSetFps(static_cast<LONG>(rate.rate)))
      status = cli::ControlFailure(args, ctrl, "AVISaveFrameSetFps");
    if (!status && rate.scale > 1 && !ctrl.AVISaveFrameSetSpeed(static_cast<LONG>(rate.scale)))
      status = cli::ControlFailure(args, ctrl, "AVISaveFrameSetSpeed");
    if (!status && !ctrl.AVISaveFrameSetCompression(image, o.fourcc, static_cast<LONG>(o.quality)))
      status = cli::ControlFailure(
          args, ctrl, "AVISaveFrameSetCompression",
          o.fourcc.size() != 4 ? "'" + o.fourcc + "' is not a four-character code (see tessaron codecs)"
                               : "no codec writes '" + o.fourcc + "' (see tessaron codecs)");
  }
  bool fileMade = false;
  struct stat before {};
  const bool existed = ::stat(o.out.c_str(), &before) == 0;
  if (!status && first) {
    if (ctrl.AVISaveFrameInit(o.out, image, tessaron::VARIANT_FALSE))
      fileMade = true;
    else
      status = cli::ControlFailure(args, ctrl, "AVISaveFrameInit", cli::OutputProblem(o.out));
  }

  // Every frame takes the position its number and time give it on the stream's timeline; positions no
  // frame took (lost by the device, or passed while the host was busy) are written as repeats, so the
  // file plays as long as the recording took. --seconds S fills round(S x rate) positions.
  const double devicePeriodUs = 1e6 / (rate.fps() * static_cast<double>(o.speed));
  tessaron::FrameTimeline timeline(devicePeriodUs);
  if (numbered) timeline.place(frameInfo.sequence, frameInfo.timestampUs);
  // --frames N: N pictures (and the repeats between them); --seconds S: round(S x rate) frames in all.
  const long target = o.frames >= 0
                          ? 0x7FFFFFFFL
                          : static_cast<long>(std::max(1.0, std::round(o.seconds * 1e6 / devicePeriodUs)));
  long captured = first ? 1 : 0, pictures = 0, repeats = 0;
  long next = 0;        // the next position of the file
  bool ranOut = false;  // the recording time was over before every position had a frame
  if (fileMade) {
    const auto limit = std::chrono::microseconds(static_cast<int64_t>(o.seconds * 1e6));
    // Frames come a little after their time: the last one is waited for this much longer.
    const auto grace = std::max<std::chrono::microseconds>(period * 3, std::chrono::milliseconds(500));
    tessaron::cli::Progress progress("record", static_cast<uint64_t>(o.frames >= 0 ? o.frames : target));
    progress.open(args);
    progress.setMediaRate(rate.fps());
    auto lastFrame = start;
    long pos = 0;         // the position of the frame in the image
    bool pending = true;  // the first frame is in the image
    auto repeat = [&](long count) {
      if (count <= 0) return true;
      if (!ctrl.AVISaveFrameRepeat(static_cast<LONG>(count))) {
        progress.finish();
        status = cli::ControlFailure(args, ctrl, "AVISaveFrameRepeat");
        return false;
      }
      repeats += count;
      next += count;
      return true;
    };
    while (!g_stop && next < target && (o.frames < 0 || pictures < o.frames)) {
      if (!pending) {
        if (o.seconds >= 0 && Clock::now() - start >= limit + grace) {
          ranOut = true;
          break;
        }
        const bool ready = ctrl.WaitForFrame(wait);
        if (!ready) std::this_thread::sleep_until(lastFrame + rest);  // no new frame before then
        if (!ctrl.Capture(image)) {
          const tessaron::CaptureStatistics st = ctrl.GetCaptureStatistics();
          if (st.deviceLost) {
            progress.finish();
            const std::string why = ctrl.GetLastErrorDetail();
            cli::Error(args, "%s", !why.empty() ? why.c_str() : st.captureErrorDetail.c_str());
            status = cli::kExitFailed;
            break;
          }
          // A driver that stops delivering must not hold the command for ever.
          if (Clock::now() - lastFrame > kNoFrameTimeout) {
            progress.finish();
            cli::Error(args, "driver %ld delivered no frame for %lld s", o.driver,
                       static_cast<long long>(kNoFrameTimeout.count()));
            status = cli::kExitFailed;
            break;
          }
          std::this_thread::sleep_for(poll);
          continue;
        }
        ++captured;
        lastFrame = Clock::now();
        pos = numbered && ctrl.GetCapturedFrameInfo(&frameInfo)
                  ? static_cast<long>(std::min<uint64_t>(
                        timeline.place(frameInfo.sequence, frameInfo.timestampUs), 0x7FFFFFFF))
                  : next;
        if (pos >= target) {  // past the end: the positions before it were lost
          repeat(target - next);
          break;
        }
        if (!repeat(pos - next)) break;
      }
      pending = false;
      if (ctrl.AVISaveFrameAdd(image)) {
        ++pictures;
        ++next;
      } else {
        progress.finish();
        status = cli::ControlFailure(args, ctrl, "AVISaveFrameAdd");
        break;
      }
      progress.update(static_cast<uint64_t>(o.frames >= 0 ? pictures : next), static_cast<uint64_t>(next),
                      static_cast<uint64_t>(repeats), fileBytes(o.out));
    }
    // Positions left at the end of the time (frames that never came) are repeats too.
    if (ranOut && !status) repeat(target - next);
    progress.update(static_cast<uint64_t>(o.frames >= 0 ? pictures : next), static_cast<uint64_t>(next),
                    static_cast<uint64_t>(repeats), fileBytes(o.out));
    progress.end();
  }
  const tessaron::CaptureStatistics stats = ctrl.GetCaptureStatistics();
  const long streamed = static_cast<long>(stats.streamedFrames);
  const long width = ctrl.GetImageWidth(image), height = ctrl.GetImageHeight(image);
  ctrl.Stop();
  if (fileMade && !ctrl.AVISaveFrameClose() && !status)
    status = cli::ControlFailure(args, ctrl, "AVISaveFrameClose");
  ctrl.ReleaseImageHandle(image);
  if (!ctrl.Close() && !status) status = cli::ControlFailure(args, ctrl, "Close");
  // Standard output describes the file, as it is on disk; a recording that made none prints no counts,
  // and one that failed before its first frame leaves no file of its own.
  const bool ours = fileMade && (!existed || !SameFile(o.out, before));
  const long inFile = ours ? framesInFile(o.out) : -1;
  if (status && inFile <= 0) {
    if (ours && ::unlink(o.out.c_str()) == 0)
      cli::Error(args, "%s: removed, nothing was recorded", o.out.c_str());
    else if (existed && !ours)
      cli::Error(args, "%s: left as it was", o.out.c_str());
    return status;
  }
  if (!fileMade) return status;
  FILE* report = inFile > 0 ? stdout : stderr;
  std::fprintf(report, "streamed: %ld, captured: %ld, written: %ld\n", streamed, captured,
               std::max(0L, inFile));
  std::string frames = inFile >= 0 ? std::to_string(inFile) + " frames" : "unreadable";
  if (repeats > 0 && inFile >= 0) frames += ", " + std::to_string(repeats) + " of them repeats";
  std::fprintf(report, "file: %s (%s, %s, %ldx%ld %s, %u/%u fps)\n", o.out.c_str(), frames.c_str(),
               o.fourcc.c_str(), width, height, o.gray ? "gray" : "colour", rate.rate, rate.scale);
  if (repeats > 0) {
    // Frames the device handed over that the host took too late (the one before was still being
    // compressed and written), and those the device never delivered (or that could not be decoded).
    const long delivered = static_cast<long>(stats.streamedFrames - streamedBefore) + 1;
    const long late = std::clamp(delivered - pictures, 0L, repeats);
    std::string why;
    if (late > 0) why = std::to_string(late) + " while the " + o.fourcc + " encoder and the writer were busy";
    if (repeats - late > 0)
      why += (why.empty() ? "" : ", ") + std::to_string(repeats - late) + " not delivered by the device";
    if (ranOut) why += " (the last frames did not come in time)";
    cli::Error(args, "%s: %ld of %ld frames dropped, written as repeats of the frame before: %s",
               o.strict ? "error" : "warning", repeats, next, why.c_str());
    if (o.strict && !status) status = cli::kExitFailed;
  }
  return status;
}

int recordMovie(const cli::Args& args, const Options& o) {
  HeadlessServices services;
  CTessaronCtrl ctrl(services);
  if (!openDriver(args, ctrl, o)) return cli::kExitFailed;
  int status = cli::kExitOk;
  struct stat before {};
  const bool existed = ::stat(o.out.c_str(), &before) == 0;
  ctrl.SetAudio(o.audio ? tessaron::VARIANT_TRUE : tessaron::VARIANT_FALSE);
  if (!o.audioDevice.empty()) ctrl.SetSoundInput(o.audioDevice);
  if (o.audio && o.audioFormat != tessaron::SoundFormat{}) ctrl.SetSoundFormat(o.audioFormat);
  ctrl.SetEncoderThreads(static_cast<int>(o.threads));
  if (!ctrl.AVISaveMovieInit(o.out))
    status = cli::ControlFailure(args, ctrl, "AVISaveMovieInit", cli::OutputProblem(o.out));
  // DIB: the driver's frames as they come; any other code through its compressor.
  const bool uncompressed =
      o.fourcc == "DIB " || o.fourcc == "dib " || o.fourcc == "RAW " || o.fourcc == "RGB ";
  if (!status && !uncompressed && !ctrl.AVISaveMovieSetCompression(o.fourcc, static_cast<LONG>(o.quality)))
    status = cli::ControlFailure(
        args, ctrl, "AVISaveMovieSetCompression",
        "no codec writes '" + o.fourcc + "' from the driver's format (see tessaron codecs)");
  if (!status && o.rate > 0) ctrl.AVISaveMovieSetFrameRate(static_cast<float>(o.rate));
  if (!status && !ctrl.AVISaveMovieStart()) status = cli::ControlFailure(args, ctrl, "AVISaveMovieStart");
  bool started = !status;
  if (!status) {
    const auto start = Clock::now();
    const auto limit = std::chrono::milliseconds(static_cast<int64_t>(o.seconds * 1000.0));
    tessaron::cli::Progress progress("record", static_cast<uint64_t>(limit.count() / 100));
    progress.open(args);
    progress.setMediaRate(o.rate > 0 ? o.rate : 30.0);
    uint32_t frames = 0;
    auto lastFrame = start;
    while (!g_stop) {
      const auto elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start);
      if (elapsed >= limit) break;
      // The recording ends by itself when the camera goes away or the file cannot be written (a full
      // disk, its folder removed): the file is finished and readable, and the command ends at once.
      const tessaron::CaptureStatistics st = ctrl.GetCaptureStatistics();
      if (!st.recording) {
        progress.finish();
        if (st.deviceLost || st.captureErrorDetail.rfind("sound input ", 0) == 0) {
          // The camera or the sound input went away: the reason names it; the file is finished.
          cli::Error(args, "%s", st.captureErrorDetail.c_str());
          status = cli::kExitFailed;
        } else if (!ctrl.AVISaveMovieStop()) {
          status = cli::ControlFailure(args, ctrl, "AVISaveMovieStop");
        } else {
          cli::Error(args, "the recording ended after %.1f s%s%s", elapsed.count() / 1000.0,
                     st.captureErrorDetail.empty() ? "" : ": ", st.captureErrorDetail.c_str());
          status = cli::kExitFailed;
        }
        break;
      }
      // A camera that stops delivering must not hold the command for the whole time.
      if (st.recordedFrames != frames) {
        frames = st.recordedFrames;
        lastFrame = Clock::now();
      } else if (Clock::now() - lastFrame > kNoFrameTimeout) {
        progress.finish();
        cli::Error(args, "driver %ld delivered no frame for %lld s", o.driver,
                   static_cast<long long>(kNoFrameTimeout.count()));
        status = cli::kExitFailed;
        break;
      }
      progress.update(static_cast<uint64_t>(elapsed.count() / 100), st.recordedFrames, st.droppedFrames,
                      fileBytes(o.out));
      std::this_thread::sleep_for(
          std::min<std::chrono::milliseconds>(std::chrono::milliseconds(20), limit - elapsed));
    }
    progress.finish();
    if (!ctrl.AVISaveMovieStop() && !status) status = cli::ControlFailure(args, ctrl, "AVISaveMovieStop");
    if (!ctrl.AVISaveMovieClose() && !status) status = cli::ControlFailure(args, ctrl, "AVISaveMovieClose");
  }
  // A recording to the file runs in the capture window: what the driver delivered (kept and dropped)
  // and what was recorded.
  const tessaron::CaptureStatistics st = ctrl.GetCaptureStatistics();
  const tessaron::SoundStatistics soundStats = ctrl.GetSoundStatistics();
  long streamed = static_cast<long>(st.streamedFrames);
  const long captured = static_cast<long>(st.recordedFrames);
  if (streamed == 0) streamed = captured + static_cast<long>(st.droppedFrames);
  if (!ctrl.Close() && !status) status = cli::ControlFailure(args, ctrl, "Close");
  // Only this recording's file is described: an old file the recording did not replace is not.
  const bool ours = !existed || !SameFile(o.out, before);
  const long written = ours ? std::max(0L, framesInFile(o.out)) : 0;
  if (started && !status && written == 0) {
    cli::Error(args, "driver %ld delivered no frame in %.6g s", o.driver, o.seconds);
    status = cli::kExitFailed;
  }
  // A recording that never started, or recorded nothing, leaves no empty file of its own behind.
  if (status && ours && written <= 0 && ::unlink(o.out.c_str()) == 0)
    cli::Error(args, "%s: removed, nothing was recorded", o.out.c_str());
  if (!started || written <= 0) {
    if (existed && !ours) cli::Error(args, "%s: left as it was", o.out.c_str());
    return status;
  }
  std::fprintf(stdout, "streamed: %ld, captured: %ld, written: %ld\n", streamed, captured, written);
  tessaron::AviFileInfo info;
  if (tessaron::ReadAviFileInfo(o.out, &info)) {
    std::string codec;
    for (int k = 0; k < 4; ++k) {
      const char ch = static_cast<char>((info.compression >> (8 * k)) & 0xFF);
      codec += ch >= 32 && ch < 127 ? ch : '?';
    }
    if (info.compression == 0) codec = "DIB";
    std::string sound = info.hasAudio ? ", sound " + std::to_string(info.audioSamplesPerSecond) + " Hz " +
                                            std::to_string(info.audioBitsPerSample) + "-bit " +
                                            (info.audioChannels == 1 ? "mono" : "stereo")
                                      : "";
    std::fprintf(stdout, "file: %s (%u frames, %s, %dx%d, %.6g fps%s)\n", o.out.c_str(), info.frames,
                 codec.c_str(), info.width, info.height,
                 info.scale ? static_cast<double>(info.rate) / info.scale : 0.0, sound.c_str());
  }
  if (soundStats.overruns > 0 && soundStats.format.rate > 0) {
    // Sound the input dropped because it was read too late (a machine too busy): silence in the file,
    // so that the sound after it keeps its time; never left unsaid.
    const std::string name = o.audioDevice.empty() ? tessaron::DefaultSoundInput() : o.audioDevice;
    cli::Error(args,
               "warning: sound dropped: the sound input '%s' overran %u time%s and lost %.3f s of sound "
               "(%llu of %llu samples at %u Hz), written as silence in its place",
               name.c_str(), soundStats.overruns, soundStats.overruns == 1 ? "" : "s",
               static_cast<double>(soundStats.lostSamples) / soundStats.format.rate,
               static_cast<unsigned long long>(soundStats.lostSamples),
               static_cast<unsigned long long>(soundStats.samples), soundStats.format.rate);
  }
  return status;
}

// "48000:16:2" as a format a recording writes.
bool ParseSoundFormat(const std::string& text, tessaron::SoundFormat* format) {
  unsigned long part[3];
  const char* at = text.c_str();
  for (int i = 0; i < 3; ++i) {
    if (*at < '0' || *at > '9') return false;
    char* end = nullptr;
    errno = 0;
    part[i] = std::strtoul(at, &end, 10);
    if (errno != 0 || *end != (i < 2 ? ':' : '\0')) return false;
    at = end + (i < 2 ? 1 : 0);
  }
  if (part[0] > 48000 || part[1] > 16 || part[2] > 2) return false;
  const tessaron::SoundFormat f{static_cast<uint32_t>(part[0]), static_cast<uint16_t>(part[2]),
                                static_cast<uint16_t>(part[1])};
  if (!tessaron::IsRecordableSoundFormat(f)) return false;
  *format = f;
  return true;
}

// The sound format of the recording: --audio-format when the input records it (refused with what it
// records when not), else the default when the input records that, else the nearest one it records,
// with a note. An input that does not open is left to the recording, which reports it with ALSA's
// reason. False with *status set when the command must stop.
bool chooseSoundFormat(const cli::Args& args, Options* o, int* status) {
  const std::string name = o->audioDevice.empty() ? tessaron::DefaultSoundInput() : o->audioDevice;
  const tessaron::SoundFormat wanted = o->audioFormatGiven ? o->audioFormat : tessaron::DefaultSoundFormat();
  tessaron::SoundInput input;
  tessaron::SoundFormat chosen;
  const bool found = cli::Quietly([&] { return tessaron::ChooseSoundFormat(name, wanted, &chosen, &input); });
  if (!input.available) return true;
  if (!found) {
    cli::Error(args,
               "the sound input '%s' records none of the formats a recording writes (PCM 8 or 16 bits, "
               "mono or stereo, 8000 to 48000 Hz)",
               name.c_str());
    *status = cli::kExitFailed;
    return false;
  }
  if (chosen == wanted) {
    o->audioFormat = chosen;
    return true;
  }
  if (o->audioFormatGiven) {
    cli::Error(args,
               "--audio-format %u:%u:%u: the sound input '%s' does not record %s; it records %s (see "
               "tessaron sound-inputs --probe %s)",
               wanted.rate, wanted.bits, wanted.channels, name.c_str(),
               tessaron::SoundFormatText(wanted).c_str(), cli::SoundFormatsText(input).c_str(), name.c_str());
    *status = cli::kExitUsage;
    return false;
  }
  cli::Note(args,
            "sound: the sound input '%s' does not record the default %s; recording %s, the nearest it "
            "records (--audio-format chooses another)",
            name.c_str(), tessaron::SoundFormatText(wanted).c_str(),
            tessaron::SoundFormatText(chosen).c_str());
  o->audioFormat = chosen;
  return true;
}

// A rate typed as a decimal as frames over seconds: 12.5 is 25/2, 29.97 the NTSC 30000/1001 (and 23.976,
// 59.94 likewise), others over the smallest denominator up to 1000 that makes them whole.
void RateFraction(double fps, uint32_t* numerator, uint32_t* denominator) {
  const double ntsc = std::round(fps * 1.001);
  if (std::abs(fps - ntsc * 1000.0 / 1001.0) < 0.005 && std::abs(fps - std::round(fps)) > 0.005) {
    *numerator = static_cast<uint32_t>(ntsc) * 1000;
    *denominator = 1001;
    return;
  }
  for (uint32_t d = 1; d <= 1000; ++d) {
    const double n = fps * d;
    if (std::abs(n - std::round(n)) < 1e-6 * d || d == 1000) {
      *numerator = static_cast<uint32_t>(std::lround(n));
      *denominator = d;
      return;
    }
  }
}

// A four-character code as the writer wants it: a known code typed without its trailing blanks ("DIB"
// for "DIB ", "Y8" for "Y8  ") gets them back.
std::string normalFourcc(std::string fcc) {
  // Blanks are added only when the padded code is in the codec list. An unknown "AB" stays two
  // characters long, so the later message can say that it is not a four-character code.
  if (fcc.size() < 4 && !fcc.empty()) {
    const std::string padded = fcc + std::string(4 - fcc.size(), ' ');
    if (cli::FindCodec(cli::CodecList(), padded)) return padded;
  }
  return fcc;
}

int run(const cli::Args& args) {
  Options o;
  o.movie = args.has("--movie");
  o.gray = args.has("--gray");
  o.audio = args.has("--audio") || args.has("--audio-device") || args.has("--audio-format");
  if (args.has("--audio-device")) {
    o.audioDevice = args.value("--audio-device");
    if (o.audioDevice.empty())
      return cli::Usage(args, "--audio-device takes an ALSA name (see tessaron sound-inputs)");
  }
  if (args.has("--audio-format") && !ParseSoundFormat(args.value("--audio-format"), &o.audioFormat))
    return cli::Usage(args,
                      "--audio-format takes RATE:BITS:CHANNELS, RATE 8000 to 48000, BITS 8 or 16, CHANNELS 1 "
                      "or 2 (48000:16:2), not '%s'",
                      args.value("--audio-format").c_str());
  o.audioFormatGiven = args.has("--audio-format");
  o.strict = args.has("--strict");
  if (!cli::IntOption(args, "--frames", 1, 2147483647L, &o.frames) ||
      !cli::DoubleOption(args, "--seconds", 0.1, kMaxSeconds, &o.seconds) ||
      !cli::IntOption(args, "--quality", 1, 100, &o.quality) ||
      !cli::IntOption(args, "--threads", 0, 4, &o.threads) ||
      !cli::DoubleOption(args, "--fps", 1, 1000, &o.fps) ||
      !cli::IntOption(args, "--speed", 1, 1000, &o.speed) ||
      !cli::DoubleOption(args, "--rate", 0.1, 30, &o.rate) ||
      !cli::SizeOption(args, "--size", 8192, &o.width, &o.height))
    return cli::kExitUsage;
  if (o.fps > 0) RateFraction(o.fps, &o.fpsNumerator, &o.fpsDenominator);
  if (args.has("--fourcc")) {
    o.fourcc = normalFourcc(args.value("--fourcc"));
    o.fourccGiven = true;
  }
  if (args.operands().size() != 1)
    return cli::Usage(args, args.operands().empty() ? "give the output file" : "one output file only");
  o.out = args.operands()[0];
  if (!cli::CheckProgressOptions(args, false)) return cli::kExitUsage;
  if (o.out == "-")
    return cli::Usage(args,
                      "cannot record to standard output: an AVI file's headers and index are written "
                      "when it is finished, into a file that can be written out of order; give a file name");
  if (o.movie) {
    for (const char* frameOnly : {"--frames", "--gray", "--fps", "--speed", "--strict"})
      if (args.has(frameOnly))
        return cli::Usage(args,
                          "%s belongs to frame mode; --movie takes --driver or --device, --seconds, --rate, "
                          "--size, --fourcc, --quality, --threads, --audio, --audio-device and "
                          "--audio-format",
                          frameOnly);
    if (o.seconds < 0) return cli::Usage(args, "--movie needs --seconds S");
  } else {
    if ((o.frames >= 0) == (o.seconds >= 0))
      return cli::Usage(args, "give --frames N or --seconds S (one of them)");
    if (o.audio)
      return cli::Usage(args,
                        "%s records sound in movie mode only (--movie --seconds S): frame mode writes "
                        "captured images one by one, with no clock the sound could keep to",
                        args.has("--audio")          ? "--audio"
                        : args.has("--audio-device") ? "--audio-device"
                                                     : "--audio-format");
    if (args.has("--rate")) return cli::Usage(args, "--rate belongs to --movie");
  }
  if (o.fourcc.size() != 4)
    return cli::Usage(args, "--fourcc takes a four-character code, not '%s' (see tessaron codecs)",
                      o.fourcc.c_str());
  {
    const auto codecs = cli::CodecList();
    const cli::CodecEntry* codec = cli::FindCodec(codecs, o.fourcc);
    if (!codec)
      return cli::Usage(args, "--fourcc %s: no codec writes it (see tessaron codecs --names)",
                        o.fourcc.c_str());
    if (!codec->write) {
      if (!codec->aliasOf.empty())
        cli::Error(args,
                   "--fourcc %s is an alias of %s that is not written: %s; record with --fourcc %s "
                   "(see tessaron codecs)",
                   o.fourcc.c_str(), codec->aliasOf.c_str(), codec->note.c_str(), codec->aliasOf.c_str());
      else
        cli::Error(args, "--fourcc %s: %s is read only, it is not written (see tessaron codecs)",
                   o.fourcc.c_str(), codec->description.c_str());
      return cli::kExitUsage;
    }
  }
  if (o.gray && (o.fourcc == "DIB " || o.fourcc == "dib " || o.fourcc == "RAW " || o.fourcc == "RGB ")) {
    cli::Error(args,
               "--gray with --fourcc DIB writes 8-bit frames that tessaron play and the AVI reader "
               "refuse (error 205); record gray with MJPG (the default) or FFV1");
    return cli::kExitUsage;
  }
  if (!cli::OutputAllowed(args, o.out, args.has("--overwrite"))) return cli::kExitFailed;
  int chosen = 0;
  if (!cli::ChooseDriver(args, &o.driver, &chosen)) return chosen;
  if (!cli::CheckSize(args, o.driver, o.width, o.height, &chosen)) return chosen;
  if (o.movie && o.audio && !chooseSoundFormat(args, &o, &chosen)) return chosen;
  o.exactWaits = args.has("--exact-waits");
  std::signal(SIGINT, onSignal);
  std::signal(SIGTERM, onSignal);
  return o.movie ? recordMovie(args, o) : recordFrames(args, o);
}

// Its constructor runs before main and enters run under the name in kSpec, which is defined
// earlier in this file and so is ready by then.
cli::RegisterCommand reg(kSpec, &run);

}  // namespace
