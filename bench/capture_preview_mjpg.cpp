// A host that previews and captures a 3840x2160 MJPG camera at 30 frames a second: the engine on a
// driver that hands out real JPEG frames (camera-like pictures encoded once by TurboJPEG) on absolute
// deadlines as a camera does, the preview painting a 960x540 surface (scaled) at the frame rate, the
// host waiting for each frame and capturing it into an image. 90 frames (3 s) a run. Beside it the
// bare decode loop of the same frames (tjDecompress2 to bottom-up B,G,R rows, the one decode each frame
// needs). Time is the process's CPU time per frame, so the ratio is the bare loop's CPU over ours;
// counters: frames captured, frames the driver lost (slots that went by undelivered; and of them those
// after the first 10 frames, once every buffer is touched), paints. Pin it
// to two cores (taskset -c 12-13) to see whether 4K30 fits.
#include <benchmark/benchmark.h>
#include <sys/resource.h>
#include <turbojpeg.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <string>
#include <vector>

#include "bench_ratio.h"
#include "capture/capture_driver.h"
#include "capture/capture_window.h"
#include "capture/vfw.h"
#include "image/image_class.h"
#include "platform/dib.h"
#include "tessaron/host_services.h"
#include "tessaron/surface.h"

namespace tessaron {
namespace {

constexpr int kW = 3840, kH = 2160;
constexpr int kFramesPerRun = 90;
constexpr int kRing = 4;
constexpr uint32_t kPeriodUs = 33333;
constexpr DWORD kMjpg = makeFourCC('M', 'J', 'P', 'G');

double ProcessCpuSeconds() {
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  return static_cast<double>(u.ru_utime.tv_sec + u.ru_stime.tv_sec) +
         static_cast<double>(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

// Camera-like frames (smooth shading with sensor noise), encoded at quality 90, 4:2:0.
const std::vector<std::vector<uint8_t>>& Jpegs() {
  static const std::vector<std::vector<uint8_t>> jpegs = [] {
    std::vector<std::vector<uint8_t>> out;
    const int stride = kW * 3;
    std::vector<uint8_t> rgb(static_cast<size_t>(stride) * kH);
    tjhandle tj = tjInitCompress();
    uint32_t seed = 1;
    for (int k = 0; k < kRing; ++k) {
      for (int y = 0; y < kH; ++y)
        for (int x = 0; x < kW; ++x) {
          seed = seed * 1664525u + 1013904223u;
          const int n = static_cast<int>((seed >> 16) % 8u);
          uint8_t* p = &rgb[static_cast<size_t>(y) * stride + 3 * x];
          p[0] = static_cast<uint8_t>((x / 16 + k * 9 + n) & 0xFF);
          p[1] = static_cast<uint8_t>((y / 10 + n) & 0xFF);
          p[2] = static_cast<uint8_t>(((x + y) / 24 + k * 3) & 0xFF);
        }
      unsigned char* jpeg = nullptr;
      unsigned long size = 0;
      tjCompress2(tj, rgb.data(), kW, stride, kH, TJPF_BGR, &jpeg, &size, TJSAMP_420, 90, 0);
      out.emplace_back(jpeg, jpeg + size);
      tjFree(jpeg);
    }
    tjDestroy(tj);
    return out;
  }();
  return jpegs;
}

// A 4K MJPG camera: frame n is due at start + n periods; a caller that comes late gets the newest
// frame due (those it skipped are lost).
class ReplayDriver final : public CaptureDriver {
 public:
  explicit ReplayDriver(std::atomic<uint64_t>* lost) : lost_(lost) {
    BITMAPINFOHEADER h{};
    h.biSize = sizeof(h);
    h.biWidth = kW;
    h.biHeight = kH;
    h.biPlanes = 1;
    h.biBitCount = 24;
    h.biCompression = kMjpg;
    h.biSizeImage = static_cast<DWORD>(DibStride(kW, 24) * kH);
    block_.resize(sizeof(h));
    std::memcpy(block_.data(), &h, sizeof(h));
  }
  std::string name() const override { return "replay"; }
  std::string version() const override { return "1"; }
  std::vector<CaptureFormat> enumerateFormats() const override {
    return {CaptureFormat{block_, "MJPG", {SIZE{kW, kH}}}};
  }
  std::vector<uint8_t> format() const override { return block_; }
  bool tryFormat(std::vector<uint8_t>& block) const override { return block == block_; }
  bool setFormat(std::vector<uint8_t>& block) override { return block == block_; }
  uint32_t framePeriodUs() const override { return kPeriodUs; }
  uint32_t setFramePeriodUs(uint32_t) override { return kPeriodUs; }
  bool startStreaming() override {
    std::lock_guard<std::mutex> lock(mutex_);
    streaming_ = true;
    start_ = Clock::now();
    next_ = 0;
    return true;
  }
  WaitResult waitFrame(CaptureFrame* frame, int timeoutMs) override {
    std::unique_lock<std::mutex> lock(mutex_);
    if (!streaming_) return WaitResult::kError;
    const auto period = std::chrono::microseconds(kPeriodUs);
    const auto now = Clock::now();
    const uint64_t newest = static_cast<uint64_t>((now - start_) / period);
    const uint64_t seq = std::max(newest, next_);
    const auto due = start_ + period * static_cast<int64_t>(seq);
    const auto deadline = now + std::chrono::milliseconds(timeoutMs);
    if (due > deadline) {
      wake_.wait_until(lock, deadline, [&] { return interrupted_; });
      if (interrupted_) return interrupted_ = false, WaitResult::kInterrupted;
      return WaitResult::kTimeout;
    }
    if (wake_.wait_until(lock, due, [&] { return interrupted_; })) {
      interrupted_ = false;
      return WaitResult::kInterrupted;
    }
    lost_->fetch_add(seq - next_);
    next_ = seq + 1;
    const std::vector<uint8_t>& j = Jpegs()[seq % kRing];
    frame->data = j.data();
    frame->bytesUsed = j.size();
    frame->bufferLength = j.size();
    frame->sequence = seq;
    frame->timestampUs =
        std::chrono::duration_cast<std::chrono::microseconds>(due.time_since_epoch()).count();
    frame->keyFrame = true;
    frame->bufferIndex = 0;
    return WaitResult::kFrame;
  }
  void releaseFrame(const CaptureFrame&) override {}
  void interrupt() override {
    std::lock_guard<std::mutex> lock(mutex_);
    interrupted_ = true;
    wake_.notify_all();
  }
  void stopStreaming() override {
    std::lock_guard<std::mutex> lock(mutex_);
    streaming_ = false;
  }
  bool isStreaming() const override { return streaming_; }
  std::vector<DriverControl> controls() const override { return {}; }
  bool setControl(const std::string&, int64_t) override { return false; }

 private:
  using Clock = std::chrono::steady_clock;
  std::atomic<uint64_t>* lost_;
  std::vector<uint8_t> block_;
  std::mutex mutex_;
  std::condition_variable wake_;
  bool streaming_ = false, interrupted_ = false;
  Clock::time_point start_;
  uint64_t next_ = 0;
};

std::atomic<uint64_t> g_lost{0};

class ReplayFactory final : public CaptureDriverFactory {
 public:
  std::string name() const override { return "replay"; }
  std::string version() const override { return "1"; }
  std::unique_ptr<CaptureDriver> open() const override { return std::make_unique<ReplayDriver>(&g_lost); }
};

void BM_PreviewAndCapture4k(benchmark::State& state) {
  const bool preview = state.range(0) != 0;
  Jpegs();
  SetCaptureDriverLister([] {
    CaptureDriverList list;
    list.push_back(std::make_unique<ReplayFactory>());
    return list;
  });
  Surface surface(960, 540);
  HeadlessServices host;
  VFW vfw;
  vfw.m_bReadinessWaits = TRUE;
  vfw.m_nPreviewPeriodMs = 33;  // paint every frame
  if (!vfw.Init(0, &surface, &host)) {
    state.SkipWithError("the engine does not start on the replay driver");
    SetCaptureDriverLister({});
    return;
  }
  vfw.FitCaptureWindowToParent(960, 540);
  vfw.SetPreview(preview ? TRUE : FALSE);
  ImageClass image;
  image.Init(kW, kH, IMAGE_COLOR);
  double captured = 0, lost = 0, lostLater = 0, paints = 0, cpuPerFrame = 0;
  for (auto _ : state) {
    g_lost = 0;
    const uint64_t paints0 = vfw.m_hCapWnd->previewPaintCount();
    const double cpu0 = ProcessCpuSeconds();
    if (!vfw.Start()) {
      state.SkipWithError("Start failed");
      break;
    }
    int got = 0;
    uint64_t lostAtStart = 0;
    const auto t0 = std::chrono::steady_clock::now();
    while (got < kFramesPerRun && std::chrono::steady_clock::now() - t0 < std::chrono::seconds(10)) {
      if (vfw.WaitForFrame(100) && vfw.Capture(&image) && ++got == 10) lostAtStart = g_lost.load();
    }
    vfw.Stop();
    const double cpu = ProcessCpuSeconds() - cpu0;
    state.SetIterationTime(cpu / std::max(got, 1));
    captured += got;
    lost += static_cast<double>(g_lost.load());
    lostLater += static_cast<double>(g_lost.load() - lostAtStart);
    paints += static_cast<double>(vfw.m_hCapWnd->previewPaintCount() - paints0);
    cpuPerFrame += cpu / std::max(got, 1);
  }
  vfw.Close();
  SetCaptureDriverLister({});
  const double runs = static_cast<double>(std::max<int64_t>(state.iterations(), 1));
  state.counters["frames"] = captured / runs;
  state.counters["lost"] = lost / runs;
  state.counters["lost_after_10"] = lostLater / runs;
  state.counters["paints"] = paints / runs;
  state.counters["cpu_ms_per_frame"] = 1000.0 * cpuPerFrame / runs;
}
BENCHMARK(BM_PreviewAndCapture4k)
    ->ArgName("preview")
    ->Arg(0)
    ->Arg(1)
    ->Iterations(3)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);

// The peer: each frame decoded once, nothing else.
void BM_TjDecompress4k(benchmark::State& state) {
  const auto& jpegs = Jpegs();
  const int stride = DibStride(kW, 24);
  std::vector<uint8_t> picture(static_cast<size_t>(stride) * kH);
  tjhandle tj = tjInitDecompress();
  int k = 0;
  for (auto _ : state) {
    const double cpu0 = ProcessCpuSeconds();
    for (int f = 0; f < kFramesPerRun; ++f, ++k) {
      const auto& j = jpegs[k % kRing];
      if (tjDecompress2(tj, j.data(), j.size(), picture.data(), kW, stride, kH, TJPF_BGR, TJFLAG_BOTTOMUP) !=
          0) {
        state.SkipWithError("tjDecompress2 failed");
        break;
      }
    }
    state.SetIterationTime((ProcessCpuSeconds() - cpu0) / kFramesPerRun);
  }
  tjDestroy(tj);
}
BENCHMARK(BM_TjDecompress4k)->Iterations(3)->UseManualTime()->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace tessaron

int main(int argc, char** argv) {
  return tessaron::bench::runWithRatios(argc, argv,
                                        {{"BM_PreviewAndCapture4k/preview:0/iterations:3/manual_time",
                                          "BM_TjDecompress4k/iterations:3/manual_time"},
                                         {"BM_PreviewAndCapture4k/preview:1/iterations:3/manual_time",
                                          "BM_TjDecompress4k/iterations:3/manual_time"}});
}
