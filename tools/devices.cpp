#include "devices.h"

#include <tessaron/video_devices.h>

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
    if (!FindVideoDevice(args.value("--device"), &device, &error)) {
      Error(args, "%s", error.c_str());
      *status = kExitFailed;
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
  if (wanted >= static_cast<long>(devices.size())) {
    Error(args, "there is no capture driver %ld (drivers 0 to %ld, see tessaron drivers)", wanted,
          static_cast<long>(devices.size()) - 1);
    *status = kExitFailed;
    return false;
  }
  const VideoDevice& d = devices[static_cast<size_t>(wanted)];
  if (!d.present) {
    Error(args, "camera %s (%s, driver %ld) is gone", d.name.c_str(), d.devicePath.c_str(), wanted);
    *status = kExitFailed;
    return false;
  }
  if (!args.has("--driver") && d.isTestPattern)
    Note(args, "note: no camera found; using the built-in test pattern (driver %ld)", wanted);
  *index = wanted;
  return true;
}

Option FpsOption(const char* meaning) { return {"--fps", "", "N", meaning}; }

void RequestDeviceRate(CTessaronCtrl& ctrl, long fps) {
  if (fps > 0) ctrl.SetRequestedFrameRate(static_cast<uint32_t>(fps), 1);
}

void ReportDeviceRate(const Args& args, CTessaronCtrl& ctrl, long fps) {
  if (fps <= 0) return;
  const CaptureStatistics st = ctrl.GetCaptureStatistics();
  if (st.periodNumerator == 0 || st.periodDenominator == 0) return;
  if (uint64_t{st.periodNumerator} * static_cast<uint64_t>(fps) == st.periodDenominator) return;
  const double settled = static_cast<double>(st.periodDenominator) / st.periodNumerator;
  if (st.periodNumerator == 1)
    Note(args, "asked the driver for %ld fps; it settled on %.6g fps", fps, settled);
  else
    Note(args, "asked the driver for %ld fps; it settled on %.6g fps (%u/%u)", fps, settled,
         st.periodDenominator, st.periodNumerator);
}

}  // namespace tessaron::cli
