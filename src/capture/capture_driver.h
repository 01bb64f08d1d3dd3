// Capture drivers behind one interface: V4L2 devices and the built-in test pattern. A capture window
// connects one driver at a time and pulls its frames on the window's streaming thread.
//
// Formats are BITMAPINFOHEADER blocks (the 40-byte header, then the three colour masks for
// BI_BITFIELDS): BI_RGB for DIB-compatible RGB (biBitCount 16 = RGB555, 24, 32; a negative biHeight for
// rows stored top row first), BI_BITFIELDS for RGB565, the four-character code otherwise ('YUY2', 'UYVY',
// 'I420', 'NV12', 'MJPG', 'Y800' ...). biSizeImage of a block the driver hands out is the size of one
// frame (for MJPG: the largest frame the driver will deliver).
//
// Negotiation is validate-and-adjust: tryFormat changes the block to the nearest the driver can deliver
// (size, bit count, biSizeImage) and says whether it can deliver that; setFormat does the same and then
// switches to it. The caller compares the adjusted block with what it asked.
//
// Threads: a driver object is used by one capture window. The host's thread calls everything except
// waitFrame and releaseFrame, which only the streaming thread calls between startStreaming and
// stopStreaming, and interrupt, which any thread may call. Format, size and frame-period changes are
// refused while streaming.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "tessaron/types.h"
#include "tessaron/video_devices.h"

namespace tessaron {

// One format a driver offers, with the frame sizes it offers it in.
struct CaptureFormat {
  std::vector<uint8_t> block;  // BITMAPINFOHEADER block at the first size of `sizes`
  std::string description;     // for lists, e.g. "RGB24 (bottom-up)", "YUY2", "MJPG"
  std::vector<SIZE> sizes;     // frame sizes, smallest first (heights positive)
};

// One setting of the driver that the video source dialog shows.
struct DriverControl {
  enum class Kind { Integer, Boolean, Choice };
  std::string id;     // stable name, e.g. "pattern", "brightness"
  std::string label;  // text for the dialog
  Kind kind = Kind::Integer;
  int64_t minimum = 0;
  int64_t maximum = 0;
  int64_t step = 1;
  int64_t defaultValue = 0;
  int64_t value = 0;
  std::vector<std::string> choices;  // Choice: value is an index into this list
};

// One frame the driver hands out. The bytes stay valid until releaseFrame.
struct CaptureFrame {
  const uint8_t* data = nullptr;
  size_t bytesUsed = 0;     // bytes of this frame
  size_t bufferLength = 0;  // bytes of the buffer data points into
  uint64_t sequence = 0;    // the driver's frame number since startStreaming; a gap = frames lost
  int64_t timestampUs = 0;  // capture time, CLOCK_MONOTONIC, microseconds
  bool keyFrame = true;
  int bufferIndex = -1;  // the driver's own buffer number, for releaseFrame
};

enum class WaitResult {
  kFrame,        // *frame holds a frame; give it back with releaseFrame
  kTimeout,      // no frame within the time-out
  kInterrupted,  // interrupt() was called
  kGone,         // the device vanished (unplugged); streaming is over, isGone() is true
  kError,        // streaming failed for another reason
};

class CaptureDriver {
 public:
  virtual ~CaptureDriver() = default;

  virtual std::string name() const = 0;
  virtual std::string version() const = 0;

  // Capabilities, as the capture window reports them in CAPDRIVERCAPS.
  virtual bool hasOverlay() const { return false; }
  virtual bool hasFormatDialog() const { return true; }
  virtual bool hasSourceDialog() const { return true; }
  virtual bool hasDisplayDialog() const { return false; }

  // Formats and sizes the driver offers, in its order of preference.
  virtual std::vector<CaptureFormat> enumerateFormats() const = 0;
  // The current format block.
  virtual std::vector<uint8_t> format() const = 0;
  // Adjusts block (which may grow or shrink, e.g. to add the BI_BITFIELDS masks) to the nearest format
  // the driver delivers. True when the adjusted block can be delivered; nothing changes in the driver.
  virtual bool tryFormat(std::vector<uint8_t>& block) const = 0;
  // tryFormat, then switches to the adjusted block. False (and no change) when the block cannot be
  // delivered or the driver is streaming.
  virtual bool setFormat(std::vector<uint8_t>& block) = 0;

  // The time between two frames, in microseconds. setFramePeriod asks for one and returns the period
  // the driver will keep (the nearest it offers); refused (returns the old one) while streaming.
  virtual uint32_t framePeriodUs() const = 0;
  virtual uint32_t setFramePeriodUs(uint32_t periodUs) = 0;
  // The frame intervals the driver offers at its current format and size, as seconds per frame
  // (numerator, denominator), in its order; empty when it does not list them.
  virtual std::vector<std::pair<uint32_t, uint32_t>> frameIntervals() const { return {}; }

  // Streaming. startStreaming makes every buffer; nothing is allocated per frame afterwards.
  // waitFrame waits up to timeoutMs for the next frame and returns the newest one the driver holds
  // (older ones are handed back to the device at once, never queued up for the caller). Frames come at
  // the driver's frame period: the driver paces them, the caller does not.
  virtual bool startStreaming() = 0;
  virtual WaitResult waitFrame(CaptureFrame* frame, int timeoutMs) = 0;
  virtual void releaseFrame(const CaptureFrame& frame) = 0;
  // Makes a waitFrame that is blocked (or the next one) return kInterrupted. Any thread.
  virtual void interrupt() = 0;
  virtual void stopStreaming() = 0;
  virtual bool isStreaming() const = 0;

  // The driver's settings for the video source dialog, and a change of one of them (false when the
  // id is unknown or the value is refused).
  virtual std::vector<DriverControl> controls() const = 0;
  virtual bool setControl(const std::string& id, int64_t value) = 0;

  // The device vanished: streaming has ended and cannot start again.
  virtual bool isGone() const { return false; }

  // ---- What the device says about itself, for error details and statistics
  // The device node ("/dev/video0"); empty for a driver without one.
  virtual std::string devicePath() const { return {}; }
  // errno of the last failed call of startStreaming or waitFrame (EBUSY, ENODEV, EIO ...), 0 when none.
  // Any thread.
  virtual int lastErrno() const { return 0; }
  // The frame period the device settled on, as seconds per frame (numerator / denominator): what the
  // device answers after negotiation or, when it does not say, the period measured from the frames'
  // capture times while it streams. False while neither is known. Any thread.
  virtual bool devicePeriod(uint32_t* numerator, uint32_t* denominator) const;
};

// The fraction for a period in microseconds: 1/30 for 33333, 1001/30000 for 33367, 2/25 for 80000;
// otherwise microseconds over 1000000, reduced.
void PeriodFraction(uint32_t periodUs, uint32_t* numerator, uint32_t* denominator);

// An entry of the driver list: its description, and the way to open it.
class CaptureDriverFactory {
 public:
  virtual ~CaptureDriverFactory() = default;
  virtual std::string name() const = 0;
  virtual std::string version() const = 0;
  // A connected driver, or null when the device cannot be opened (vanished, busy).
  virtual std::unique_ptr<CaptureDriver> open() const = 0;

  // ---- For the device API (tessaron/video_devices.h, video_devices.cpp)
  // The entry's identity: name, version and the rest; index is filled by the caller.
  virtual VideoDevice describe() const;
  // The formats and the current one; the default asks a driver opened for the purpose.
  virtual bool describeFormats(std::vector<VideoFormat>* formats, VideoCurrentFormat* current,
                               std::string* error) const;
  // The controls; the default asks a driver opened for the purpose (ids 1, 2, ... in its order, a
  // choice's entries valued by their position).
  virtual bool describeControls(std::vector<VideoControl>* controls, std::string* error) const;
  // Sets one control of describeControls to a value checked against it.
  virtual bool changeControl(const VideoControl& control, int64_t value, std::string* error) const;
};

using CaptureDriverList = std::vector<std::unique_ptr<CaptureDriverFactory>>;

// The capture-capable V4L2 devices, in device order (v4l2_devices.cpp).
CaptureDriverList ListV4l2Drivers();

// The drivers of this machine: the V4L2 devices first, then the test pattern, which is always there
// (driver 0 on a machine without a camera). Listed afresh on every call.
CaptureDriverList EnumerateCaptureDrivers();

// Replaces the list that EnumerateCaptureDrivers answers, for tests (several drivers, drivers that
// fail). An empty function restores the machine's list. Not to be called while another thread
// enumerates.
using CaptureDriverLister = std::function<CaptureDriverList()>;
void SetCaptureDriverLister(CaptureDriverLister lister);

}  // namespace tessaron
