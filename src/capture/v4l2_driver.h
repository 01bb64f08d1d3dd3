// The V4L2 capture driver: one capture-capable /dev/video* device (V4L2_CAP_VIDEO_CAPTURE with mmap
// streaming, judged by its device_caps, so metadata and output nodes of the same hardware are not
// listed), presented through the CaptureDriver interface.
//
// Listing: see v4l2_devices.h.
//
// Formats: the device's formats that v4l2_formats.h can present, one entry per block (the source that
// needs no shuffle is preferred where several present the same block, e.g. BGR24 over RGB24), in the
// device's own order; sizes from VIDIOC_ENUM_FRAMESIZES (stepwise and continuous ranges as the common
// sizes they allow). Negotiation is validate-and-adjust through VIDIOC_TRY_FMT / VIDIOC_S_FMT: the
// block comes back with the size and pitch the device chose. V4L2 delivers rows top row first, so RGB
// formats are listed top-down (negative height); a bottom-up RGB block is taken too, at the cost of
// one copy per frame that reverses the rows. At open, a device whose current format cannot
// be presented is switched to the first one that can.
//
// Frame period: VIDIOC_S_PARM timeperframe; the period asked for is applied again after every format
// change (a device may reset it with the size).
//
// Streaming: four mmap buffers. waitFrame polls the device and an eventfd (interrupt) with the time-out
// given, then dequeues every buffer that is ready, hands out the newest and gives the older ones back to
// the device at once, so the host never gets a stale frame from a queue. Buffers the device flags as
// damaged are given back unseen. A frame is shuffled (or repacked) in place when its format needs it.
// Nothing is allocated per frame.
//
// A device that vanishes (ENODEV, POLLERR with ENODEV) ends the stream: waitFrame answers kGone,
// isGone() turns true, stopStreaming and the destructor still release everything, and the device keeps
// its index as a dead entry (see Listing).
//
// Controls: VIDIOC_QUERY_EXT_CTRL (VIDIOC_QUERYCTRL on old kernels), VIDIOC_QUERYMENU, VIDIOC_G/S_CTRL
// (VIDIOC_G/S_EXT_CTRLS for 64-bit ones). Integer, 64-bit integer, boolean, menu and integer-menu
// controls, and buttons (as Boolean: setting 1 presses it, reading gives 0); disabled, read-only and
// compound controls are left out. Ids are the control names in lower case with '_' for other
// characters, as v4l2-ctl shows them ("brightness", "white_balance_automatic"). A menu's value is an
// index into its list of choices (menus may skip V4L2 indices).
//
// Not covered: multi-planar-only devices (V4L2_CAP_VIDEO_CAPTURE_MPLANE) and devices whose every format
// is outside v4l2_formats.h (Bayer, 10-bit, ...); such devices are not listed. libv4l2 is not used: its
// conversions would add a copy per frame for the formats above, which the codec layer decodes itself.
//
// Threads: as CaptureDriver says. controls and setControl may run on the host's thread while the
// streaming thread waits for frames.
#pragma once

#include <linux/videodev2.h>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "capture/capture_driver.h"
#include "capture/v4l2_controls.h"
#include "capture/v4l2_devices.h"
#include "capture/v4l2_formats.h"
#include "capture/v4l2_io.h"

namespace tessaron {

class V4l2Driver final : public CaptureDriver {
 public:
  // Null when the node cannot be opened, is no capture device, or offers no format that can be
  // presented.
  static std::unique_ptr<V4l2Driver> Open(const std::string& path);
  ~V4l2Driver() override;
  V4l2Driver(const V4l2Driver&) = delete;
  V4l2Driver& operator=(const V4l2Driver&) = delete;

  std::string name() const override;
  std::string version() const override;
  bool hasFormatDialog() const override { return true; }
  bool hasSourceDialog() const override;  // when the device has a control to show
  // The display dialog sets the preview's scaling and picture rate, which a camera has as any driver.
  bool hasDisplayDialog() const override { return true; }

  std::vector<CaptureFormat> enumerateFormats() const override;
  std::vector<uint8_t> format() const override;
  bool tryFormat(std::vector<uint8_t>& block) const override;
  bool setFormat(std::vector<uint8_t>& block) override;

  uint32_t framePeriodUs() const override;
  std::vector<std::pair<uint32_t, uint32_t>> frameIntervals() const override;
  uint32_t setFramePeriodUs(uint32_t periodUs) override;

  bool startStreaming() override;
  WaitResult waitFrame(CaptureFrame* frame, int timeoutMs) override;
  void releaseFrame(const CaptureFrame& frame) override;
  void interrupt() override;
  void stopStreaming() override;
  bool isStreaming() const override { return streaming_.load(std::memory_order_acquire); }

  std::vector<DriverControl> controls() const override;
  bool setControl(const std::string& id, int64_t value) override;

  bool isGone() const override { return gone_.load(std::memory_order_acquire); }
  std::string devicePath() const override { return info_.path; }
  int lastErrno() const override { return lastErrno_.load(std::memory_order_relaxed); }
  // VIDIOC_G_PARM's timeperframe after the last negotiation; else measured from the buffer timestamps.
  bool devicePeriod(uint32_t* numerator, uint32_t* denominator) const override;

  // ---- V4L2 specifics (tests, and hosts that choose the source format themselves) ----
  const std::string& path() const { return info_.path; }
  // The device's current pixel format (V4L2 fourcc).
  uint32_t pixelFormat() const;
  // Every pixel format the device lists, presentable or not, in its order.
  std::vector<uint32_t> devicePixelFormats() const { return devicePixelFormats_; }
  // Switches to one V4L2 pixel format at (the nearest to) a size, e.g. RGB24 on a device that also
  // offers BGR24 (which setFormat would prefer). False when the format is not presentable, the device
  // refuses it or the driver streams.
  bool setPixelFormat(uint32_t pixelFormat, int width, int height);

 private:
  struct Buffer {
    uint8_t* start = nullptr;  // plane 0
    size_t length = 0;
    uint8_t* planeStart[VIDEO_MAX_PLANES] = {};  // every plane of a multi-planar buffer (mmap'd each)
    size_t planeLength[VIDEO_MAX_PLANES] = {};
    std::unique_ptr<uint8_t[]> staging;  // repacked frame, when the plan repacks; a compressed frame's copy
  };
  // The planes of a negotiated format: 1 for a single-planar device and the packed formats.
  struct Planes {
    uint32_t count = 1;
    uint32_t bytesPerLine[VIDEO_MAX_PLANES] = {};
    uint32_t size[VIDEO_MAX_PLANES] = {};
  };
  struct ControlRef {
    uint32_t id = 0;
    VideoControlType type = VideoControlType::Integer;
    int64_t minimum = 0, maximum = 0;
    std::vector<int64_t> menuIndices;  // V4L2 index of each choice
  };

  V4l2Driver(UniqueFd fd, UniqueFd wake, V4l2DeviceInfo info);
  bool init();
  // The best table entry the device offers for a block's key, or null.
  const V4l2FormatMap* sourceFor(const BlockKey& key) const;
  // TRY_FMT (or S_FMT when apply) of a pixel format at a size; fills the result.
  // A multi-planar device's formats are handed on as single-planar ones (plane 0's pitch, the planes'
  // total size) with the planes in negotiated_.
  int negotiate(uint32_t pixelFormat, int width, int height, bool apply, v4l2_format* result) const;
  int currentFormat(v4l2_format* result) const;  // VIDIOC_G_FMT, the same way
  void toSinglePlanar(const v4l2_format& multi, v4l2_format* single) const;
  // A v4l2_buffer of the device's type for buffer index (planes: room for the plane records).
  void prepareBuffer(v4l2_buffer* b, v4l2_plane* planes, uint32_t index) const;
  // Whether the device wrote the buffer again after it was dequeued as `taken` (it is queued or done
  // again, or its time changed): what was read from it may be torn.
  bool rewritten(const v4l2_buffer& taken) const;
  // Puts a multi-planar frame's planes together into the buffer's staging frame.
  void assemblePlanes(const Buffer& buf, const uint32_t* offsets);
  bool adopt(const v4l2_format& fmt, bool bottomUp);  // takes a format the device set
  std::vector<SIZE> frameSizes(uint32_t pixelFormat) const;
  void applyFramePeriod();
  // VIDIOC_G_PARM: the period in microseconds (the default when the device does not say), and the
  // device's own fraction in deviceFraction_ ({0, 0} when it does not say). Under mutex_.
  uint32_t readFramePeriod();
  void markGone();
  void releaseBuffers();
  void queueBuffer(uint32_t index);
  std::vector<DriverControl> queryControls(std::map<std::string, ControlRef>* refs) const;

  UniqueFd fd_;
  UniqueFd wake_;  // eventfd: interrupt()
  V4l2DeviceInfo info_;
  uint32_t bufType_ = V4L2_BUF_TYPE_VIDEO_CAPTURE;  // _MPLANE for a multi-planar-only device
  bool mplane_ = false;
  mutable Planes negotiated_;  // of the last negotiate / currentFormat (host's thread)
  std::vector<uint32_t> devicePixelFormats_;

  mutable std::mutex mutex_;  // the format state and the control map
  FramePlan plan_;
  Planes planes_;
  uint32_t pixelFormat_ = 0;
  uint32_t sizeImage_ = 0;
  std::vector<uint8_t> block_;
  uint32_t requestedPeriodUs_ = 0;  // 0: never asked
  uint32_t periodUs_ = 33333;
  v4l2_fract deviceFraction_{0, 0};
  mutable std::map<std::string, ControlRef> controlRefs_;

  // Streaming: written by startStreaming / stopStreaming on the host's thread; read by the streaming
  // thread between them.
  std::vector<Buffer> buffers_;
  FramePlan streamPlan_;
  Planes streamPlanes_;
  std::atomic<bool> streaming_{false};
  std::atomic<bool> gone_{false};
  std::atomic<int> lastErrno_{0};
  // The measured period: the first frame's sequence number and time (streaming thread), and the mean
  // period since then in microseconds (0 until two frames came).
  uint64_t measureSequence_ = 0;
  int64_t measureTimeUs_ = -1;
  std::atomic<uint32_t> measuredPeriodUs_{0};
};

}  // namespace tessaron
