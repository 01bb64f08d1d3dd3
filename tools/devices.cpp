/*
 * Turns a command's driver options into one driver index, then checks the size and frame rate
 * asked of that driver. The index that ChooseDriver stores is the one CheckSize takes. Both answer
 * false with *status set to the exit status, so a caller only has to return it. The two rate
 * functions stand on either side of the control's Init: one passes the wish on, the other compares
 * it with the period in the capture statistics.
 */
#include "devices.h"

#include <tessaron/video_devices.h>

#include <algorithm>
#include <cstdint>
#include <string>
#include <vector>

namespace tessaron::cli {

Option DriverOption() {
  return {"--driver", "", "N",
          "Capture driver by its index in 'tessaron drivers', 0 and up (cameras first, then the test "
          "pattern). Default 0: the first camera, or the test pattern when there is none."};
}

Option DeviceOption() {
  return {"--device", "", "PATH|NAME",
          "Capture driver by its camera's device node (/dev/video2, /dev/v4l/by-id/...) or a part of "
          "its name (case ignored); 'Tessaron test pattern' names the test pattern. Instead of --driver."};
}

// *index is written only on success; after false it still holds what the caller put there.
bool ChooseDriver(const Args& args, long* index, int* status) {
  *status = kExitOk;
  if (args.has("--driver") && args.has("--device")) {
    *status = Usage(args, "give --driver or --device, not both");
    return false;
  }
  const std::vector<VideoDevice> devices = ListVideoDevices();
  if (args.has("--device")) {
    VideoDevice device;
    std::string error;
    // The exit status depends on the wording of the error text: a message containing " is gone"
    // gives kExitFailed, any other kExitUsage. Rewording that message in the library changes the
    // status here.
    if (!FindVideoDevice(args.value("--device"), &device, &error)) {
      // A camera that went away fails the work; a name or node no device has is a wrong command line.
      const bool gone = error.find(" is gone") != std::string::npos;
      Error(args, "%s", error.c_str());
      *status = gone ? kExitFailed : kExitUsage;
      return false;
    }
    *index = device.index;
    return true;
  }
  long wanted = 0;
  if (!IntOption(args, "--driver", 0, 63, &wanted)) {
    *status = kExitUsage;
    return false;
  }
  // Must come before the subscript below. With three devices, --driver 3 stops here and the
  // message names drivers 0 to 2.
  if (wanted >= static_cast<long>(devices.size())) {
    *status = Usage(args, "there is no capture driver %ld (drivers 0 to %ld, see tessaron drivers)", wanted,
                    static_cast<long>(devices.size()) - 1);
    return false;
  }
  const VideoDevice& d = devices[static_cast<size_t>(wanted)];
  // A listed device can be absent. The command line was right then, so the status is kExitFailed
  // and not the usage status.
  if (!d.present) {
    Error(args, "camera %s (%s, driver %ld) is gone", d.name.c_str(), d.devicePath.c_str(), wanted);
    *status = kExitFailed;
    return false;
  }
  // The two notes exclude each other, as they test --driver in opposite ways. For --driver 2 on
  // the test pattern the second one says that cameras are drivers 0 to 1.
  if (!args.has("--driver") && d.isTestPattern)
    Note(args, "note: no camera found; using the built-in test pattern (driver %ld)", wanted);
  // An index that named a camera before it went away names the test pattern now: never silently.
  if (args.has("--driver") && d.isTestPattern)
    Note(args, "note: driver %ld is the built-in test pattern (%s)", wanted,
         wanted == 0 ? "no camera is connected"
                     : ("cameras are drivers 0 to " + std::to_string(wanted - 1)).c_str());
  *index = wanted;
  return true;
}

bool CheckSize(const Args& args, long index, long width, long height, int* status) {
  *status = kExitOk;
  if (width <= 0) return true;
  std::vector<VideoFormat> formats;
  std::string error;
  if (!GetVideoFormats(static_cast<int>(index), &formats, nullptr, &error)) return true;  // opening tells
  // Collects the offered sizes for the message; staying empty also tells that no capturable format
  // listed one.
  std::vector<std::string> sizes;
  for (const auto& f : formats) {
    if (!f.capturable) continue;
    for (const auto& s : f.sizes) {
      if (s.isRange) {
        // A step of 0 counts as 1, which keeps the remainders below from dividing by zero.
        const long sw = s.stepWidth > 0 ? s.stepWidth : 1, sh = s.stepHeight > 0 ? s.stepHeight : 1;
        // Steps count from the minimum, not from 0. With a minimum width of 160 and a step of 16,
        // 640 fits (480 % 16 is 0) and 648 does not (488 % 16 is 8).
        if (width >= s.minWidth && width <= s.width && height >= s.minHeight && height <= s.height &&
            (width - s.minWidth) % sw == 0 && (height - s.minHeight) % sh == 0)
          return true;
        sizes.push_back(std::to_string(s.minWidth) + "x" + std::to_string(s.minHeight) + " to " +
                        std::to_string(s.width) + "x" + std::to_string(s.height));
      } else {
        if (s.width == width && s.height == height) return true;
        const std::string text = std::to_string(s.width) + "x" + std::to_string(s.height);
        // Several formats often share a size, and the message should name it once.
        if (std::find(sizes.begin(), sizes.end(), text) == sizes.end()) sizes.push_back(text);
      }
    }
  }
  if (sizes.empty()) return true;  // the driver lists no sizes: it is asked
  std::string list;
  for (const auto& s : sizes) list += (list.empty() ? "" : ", ") + s;
  *status = Usage(args, "driver %ld offers no size %ldx%ld (it offers %s; see tessaron formats --driver %ld)",
                  index, width, height, list.c_str(), index);
  return false;
}

Option FpsOption(const char* meaning) { return {"--fps", "", "N", meaning}; }

void RequestDeviceRate(CTessaronCtrl& ctrl, long fps) {
  if (fps > 0) ctrl.SetRequestedFrameRate(static_cast<uint32_t>(fps), 1);
}

void ReportDeviceRate(const Args& args, CTessaronCtrl& ctrl, long fps) {
  if (fps <= 0) return;
  const CaptureStatistics st = ctrl.GetCaptureStatistics();
  // A zero in either part means there is no rate to compare, and the division below needs a
  // numerator other than 0.
  if (st.periodNumerator == 0 || st.periodDenominator == 0) return;
  // The period is seconds per frame, so the rates agree when numerator * fps equals the
  // denominator. For 30 fps, 1/30 matches exactly, while 1001/30000 gives 30030 against 30000 and
  // is reported as 29.97 fps. The 64-bit product cannot wrap as a 32-bit one could.
  if (uint64_t{st.periodNumerator} * static_cast<uint64_t>(fps) == st.periodDenominator) return;
  const double settled = static_cast<double>(st.periodDenominator) / st.periodNumerator;
  if (st.periodNumerator == 1)
    Note(args, "asked the driver for %ld fps; it settled on %.6g fps", fps, settled);
  else
    Note(args, "asked the driver for %ld fps; it settled on %.6g fps (%u/%u)", fps, settled,
         st.periodDenominator, st.periodNumerator);
}

}  // namespace tessaron::cli
