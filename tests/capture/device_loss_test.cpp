// A camera that is lost while it streams, or busy when a capture starts, reaches the engine and its
// host by name: the capture window's error detail and error callback text, a trace line, Capture
// failing with error 100, and a busy start failing at once with error 108 and "device busy".
#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <memory>
#include <string>
#include <thread>

#include "capture/capture_driver.h"
#include "capture/capture_window.h"
#include "capture/pattern_driver.h"
#include "capture/vfw.h"
#include "common/trace_viewer.h"
#include "image/image_class.h"
#include "tessaron/host_services.h"
#include "tessaron/surface.h"

namespace tessaron {
namespace {

// The test pattern behind a device node: it vanishes after `frames` frames, or its stream is busy.
class FakeCamera final : public CaptureDriver {
 public:
  FakeCamera(int frames, bool busy) : inner_(MakeTestPatternDriver()), left_(frames), busy_(busy) {}
  std::string name() const override { return "Fake Camera"; }
  std::string version() const override { return "fake 1.0 (/dev/video7)"; }
  std::string devicePath() const override { return "/dev/video7"; }
  int lastErrno() const override { return errno_.load(); }
  std::vector<CaptureFormat> enumerateFormats() const override { return inner_->enumerateFormats(); }
  std::vector<uint8_t> format() const override { return inner_->format(); }
  bool tryFormat(std::vector<uint8_t>& b) const override { return inner_->tryFormat(b); }
  bool setFormat(std::vector<uint8_t>& b) override { return inner_->setFormat(b); }
  uint32_t framePeriodUs() const override { return inner_->framePeriodUs(); }
  uint32_t setFramePeriodUs(uint32_t us) override { return inner_->setFramePeriodUs(us); }
  bool startStreaming() override {
    if (busy_) {
      errno_ = EBUSY;
      return false;
    }
    return !gone_ && inner_->startStreaming();
  }
  WaitResult waitFrame(CaptureFrame* f, int ms) override {
    if (left_-- <= 0) {
      errno_ = ENODEV;
      gone_ = true;
      return WaitResult::kGone;
    }
    return inner_->waitFrame(f, ms);
  }
  void releaseFrame(const CaptureFrame& f) override { inner_->releaseFrame(f); }
  void interrupt() override { inner_->interrupt(); }
  void stopStreaming() override { inner_->stopStreaming(); }
  bool isStreaming() const override { return inner_->isStreaming(); }
  std::vector<DriverControl> controls() const override { return {}; }
  bool setControl(const std::string&, int64_t) override { return false; }
  bool isGone() const override { return gone_.load(); }

 private:
  std::unique_ptr<CaptureDriver> inner_;
  int left_;  // streaming thread only
  bool busy_;
  std::atomic<bool> gone_{false};
  std::atomic<int> errno_{0};
};

struct FakeCameraFactory final : CaptureDriverFactory {
  FakeCameraFactory(int frameCount, bool isBusy) : frames(frameCount), busy(isBusy) {}
  std::string name() const override { return "Fake Camera"; }
  std::string version() const override { return "fake 1.0 (/dev/video7)"; }
  std::unique_ptr<CaptureDriver> open() const override { return std::make_unique<FakeCamera>(frames, busy); }
  int frames;
  bool busy;
};

struct EngineOnFake {
  EngineOnFake(int frames, bool busy) {
    SetCaptureDriverLister([frames, busy] {
      CaptureDriverList list;
      list.push_back(std::make_unique<FakeCameraFactory>(frames, busy));
      return list;
    });
    initialized = vfw.Init(0, &parent, &host);
    SetCaptureDriverLister({});
  }
  ~EngineOnFake() {
    vfw.Stop();
    vfw.Close();
  }
  Surface parent{320, 240};
  HeadlessServices host;
  VFW vfw;
  bool initialized = false;
};

template <typename Pred>
bool WaitFor(Pred pred) {
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (!pred()) {
    if (std::chrono::steady_clock::now() > end) return pred();
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return true;
}

TEST(DeviceLoss, TheLostCameraIsNamedAndCaptureFails) {
  tracetest::TraceViewer viewer;
  EngineOnFake e(5, false);
  ASSERT_TRUE(e.initialized) << e.vfw.GetErrorText();
  ImageClass image;
  ASSERT_TRUE(image.Init(e.vfw.m_nFrameWidth, e.vfw.m_nFrameHeight, IMAGE_COLOR));
  ASSERT_TRUE(e.vfw.Start()) << e.vfw.GetErrorDetail();
  const char* kLost = "camera /dev/video7 was disconnected after 5 frames";
  ASSERT_TRUE(WaitFor([&] { return e.vfw.IsDeviceLost(); }));
  EXPECT_EQ(e.vfw.m_hCapWnd->lastErrorDetail(), kLost);
  // The error is reported first; the sequence ends right after it on the streaming thread.
  EXPECT_TRUE(WaitFor([&] { return !e.vfw.m_hCapWnd->isCapturing(); }))
      << "the sequence ends with the device";
  CAPSTATUS status{};
  ASSERT_TRUE(e.vfw.m_hCapWnd->getStatus(&status, sizeof(status)));
  EXPECT_EQ(status.dwReturn, static_cast<DWORD>(IDS_CAP_DRIVER_GONE));
  if (viewer.Connected()) {
    EXPECT_TRUE(viewer.Saw(std::string("VFW - ErrorCallback ") + kLost));
  }

  // The frames that came before the loss are handed out; then Capture says why there are no more.
  while (e.vfw.Capture(&image)) {
  }
  EXPECT_EQ(e.vfw.GetErrorNumber(), 100);
  EXPECT_EQ(e.vfw.GetErrorDetail(), kLost);
  EXPECT_TRUE(e.vfw.Stop());
  EXPECT_TRUE(e.vfw.Close());
}

TEST(DeviceLoss, ABusyCameraFailsStartAtOnce) {
  EngineOnFake e(1000, true);
  ASSERT_TRUE(e.initialized) << e.vfw.GetErrorText();
  EXPECT_FALSE(e.vfw.Start());
  EXPECT_EQ(e.vfw.GetErrorNumber(), 108);
  EXPECT_EQ(e.vfw.GetErrorDetail(), "/dev/video7: device busy");
  EXPECT_FALSE(e.vfw.IsDeviceLost());
}

}  // namespace
}  // namespace tessaron
