// The video devices of this machine as the control's Driver property numbers them: the cameras (V4L2
// capture devices, single- and multi-planar) in device-number order, then the built-in test pattern.
// For hosts that list devices, choose one by path or name, show its formats and its controls, and
// change a control (a V4L2 control takes effect at once, also while a control streams from the device).
//
// Every function lists the devices afresh, so a camera plugged in or out while the host runs shows in
// the next call. A camera that vanished while this process used it keeps its index (so the indices
// after it do not move) and is listed with present = false until it is back.
//
// Threads: any thread; the functions share no state with a running control except the device.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "tessaron/export.h"

namespace tessaron {

// One entry of the driver list.
struct VideoDevice {
  int index = -1;              // the Driver property value that connects it
  std::string name;            // the card name ("vivid", "HD Webcam C525"), or the test pattern's name
  std::string version;         // the driver's description ("uvcvideo 6.1.0 (/dev/video0)")
  std::string devicePath;      // "/dev/video0"; empty for the test pattern
  std::string busInfo;         // "usb-0000:00:14.0-1", "platform:vivid-000"; empty for the test pattern
  std::string driverName;      // "uvcvideo", "vivid"; empty for the test pattern
  bool isTestPattern = false;  // the built-in test pattern
  bool present = true;         // false: a camera that vanished while this process used it
  bool multiPlanar = false;    // a multi-planar capture device
};

// The driver list, in Driver property order.
TESSARON_API std::vector<VideoDevice> ListVideoDevices();

// Chooses a device. selector:
//   ""                      the first present camera, else the test pattern (*usedTestPattern = true)
//   a path                  "/dev/video2", "/dev/v4l/by-id/usb-...-video-index0", "/dev/v4l/by-path/...":
//                           the camera whose node it is (symbolic links followed)
//   the test pattern's name (case-insensitive): the test pattern
//   other text              the first present camera whose name contains it (case-insensitive), else
//                           the test pattern when its name contains it ("test pattern")
// True with *device filled, else false with *error saying why ("no camera at /dev/video3",
// "no camera named \"c920\" (cameras: vivid, UVC Camera)"). usedTestPattern may be null.
TESSARON_API bool FindVideoDevice(std::string_view selector, VideoDevice* device, std::string* error,
                                  bool* usedTestPattern = nullptr);

// A frame interval in seconds per frame (1/30, 1001/30000).
struct VideoFrameInterval {
  uint32_t numerator = 0;
  uint32_t denominator = 0;
};

// One frame size of a format, with the frame intervals the device offers at it. A device with a
// range of sizes (stepwise or continuous) lists it as one entry with isRange set: width x height is then
// the largest size, and the minimum and steps are given. intervalsAreRange: intervals holds the
// shortest and the longest interval of a continuous range.
struct VideoFrameSize {
  int width = 0;
  int height = 0;
  bool isRange = false;
  int minWidth = 0, minHeight = 0, stepWidth = 0, stepHeight = 0;
  std::vector<VideoFrameInterval> intervals;
  bool intervalsAreRange = false;
};

// One pixel format of a device.
struct VideoFormat {
  uint32_t fourcc = 0;      // V4L2 pixel format ('YUYV', 'MJPG', 'NV12', 'NM12' ...)
  std::string fourccText;   // the four characters ("YUYV"), "-BE" appended for big-endian variants
  std::string description;  // the driver's text ("YUYV 4:2:2")
  bool compressed = false;  // MJPG, H.264 ...
  bool capturable = false;  // the control can capture it (frame grabs, recordings, preview)
  std::vector<VideoFrameSize> sizes;
};

// The format the device is set to now.
struct VideoCurrentFormat {
  uint32_t fourcc = 0;
  std::string fourccText;
  int width = 0;
  int height = 0;
  VideoFrameInterval interval;  // {0, 0} when the device does not say
};

// The formats of driver `index` and its current one. False with *error when the device cannot be
// asked (gone, no such index). current may be null.
TESSARON_API bool GetVideoFormats(int index, std::vector<VideoFormat>* formats, VideoCurrentFormat* current,
                                  std::string* error);

enum class VideoControlType { Integer, Integer64, Boolean, Menu, IntegerMenu, Button };

// Flags of a control (V4L2's V4L2_CTRL_FLAG_* values).
inline constexpr uint32_t kVideoControlDisabled = 0x0001;
inline constexpr uint32_t kVideoControlGrabbed = 0x0002;  // busy: another file handle owns it
inline constexpr uint32_t kVideoControlReadOnly = 0x0004;
inline constexpr uint32_t kVideoControlUpdate = 0x0008;
inline constexpr uint32_t kVideoControlInactive = 0x0010;  // e.g. exposure while exposure is automatic
inline constexpr uint32_t kVideoControlSlider = 0x0020;
inline constexpr uint32_t kVideoControlWriteOnly = 0x0040;
inline constexpr uint32_t kVideoControlVolatile = 0x0080;

// One entry of a menu control: value is what the control takes ("value" below), name its text (for an
// integer menu: the integer as text).
struct VideoControlMenuEntry {
  int64_t value = 0;
  std::string name;
};

// One control of a device.
struct VideoControl {
  uint32_t id = 0;    // the V4L2 control id (0x00980900 brightness ...); the test pattern's are 1, 2, 3
  std::string name;   // the control name in lower case, '_' between words: "brightness",
                      // "white_balance_automatic", "power_line_frequency"
  std::string label;  // the driver's text: "White Balance, Automatic"
  VideoControlType type = VideoControlType::Integer;
  int64_t minimum = 0, maximum = 0, step = 1, defaultValue = 0;
  int64_t value = 0;                        // current value (a menu: the value of its entry; a button: 0)
  std::vector<VideoControlMenuEntry> menu;  // Menu and IntegerMenu
  uint32_t flags = 0;                       // kVideoControl...
};

// The controls of driver `index`, in the device's order (control-class headers and compound controls
// left out). False with *error when the device cannot be asked.
TESSARON_API bool GetVideoControls(int index, std::vector<VideoControl>* controls, std::string* error);

// Sets a control by its name ("brightness") or id (decimal or 0x hex text: "0x00980900"). A button is
// pressed by 1. False with *error when there is no such control, the value is out of range or not a
// menu entry, the control is read-only or inactive-and-refused, or the device refuses it.
TESSARON_API bool SetVideoControl(int index, std::string_view nameOrId, int64_t value, std::string* error);

}  // namespace tessaron
