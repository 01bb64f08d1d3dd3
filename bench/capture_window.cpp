// The capture window's own cost: the test-pattern driver making a 1920 x 1080 frame in each format
// (thread CPU time per frame, beside memcpy of the frame's bytes, the physical limit of a raw frame, and
// TurboJPEG's tjCompress2 of the same picture for MJPG), and the heap allocations made on the
// streaming thread per frame, with the preview off and on.
#include "capture/capture_window.h"

#include <benchmark/benchmark.h>
#include <time.h>
#include <turbojpeg.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <memory>
#include <thread>
#include <vector>

#include "bench_ratio.h"
#include "capture/pattern_driver.h"
#include "tessaron/host_services.h"
#include "tessaron/surface.h"

// ---- Allocation counting on one thread (not under sanitizers, which own malloc). ----
namespace {
thread_local bool t_counting = false;
std::atomic<uint64_t> g_allocations{0};
}  // namespace

#if !defined(__SANITIZE_ADDRESS__) && !defined(__SANITIZE_THREAD__)
extern "C" void* __libc_malloc(size_t);
extern "C" void* __libc_calloc(size_t, size_t);
extern "C" void* __libc_realloc(void*, size_t);
extern "C" void* malloc(size_t size) {
  if (t_counting) g_allocations.fetch_add(1, std::memory_order_relaxed);
  return __libc_malloc(size);
}
extern "C" void* calloc(size_t n, size_t size) {
  if (t_counting) g_allocations.fetch_add(1, std::memory_order_relaxed);
  return __libc_calloc(n, size);
}
extern "C" void* realloc(void* p, size_t size) {
  if (t_counting) g_allocations.fetch_add(1, std::memory_order_relaxed);
  return __libc_realloc(p, size);
}
#endif

namespace tessaron {
namespace {

const char* const kFormatNames[] = {"RGB24up", "RGB24down", "RGB555", "RGB565", "RGB32", "YUY2",
                                    "UYVY",    "I420",      "NV12",   "Gray8",  "MJPG"};

uint64_t ThreadCpuNanos() {
  timespec ts;
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return static_cast<uint64_t>(ts.tv_sec) * 1000000000u + static_cast<uint64_t>(ts.tv_nsec);
}

std::unique_ptr<CaptureDriver> PatternAt(int format, int width, int height) {
  std::unique_ptr<CaptureDriver> d = MakeTestPatternDriver();
  std::vector<uint8_t> block = d->enumerateFormats()[static_cast<size_t>(format)].block;
  BITMAPINFOHEADER h;
  std::memcpy(&h, block.data(), sizeof(h));
  h.biWidth = width;
  h.biHeight = h.biHeight < 0 ? -height : height;
  std::memcpy(block.data(), &h, sizeof(h));
  if (!d->setFormat(block)) return nullptr;
  d->setFramePeriodUs(1000);
  return d;
}

// One frame of the pattern: thread CPU time of waitFrame (its sleep until the frame is due is not
// counted).
void BM_PatternFrame(benchmark::State& state) {
  const int format = static_cast<int>(state.range(0));
  auto driver = PatternAt(format, 1920, 1080);
  if (!driver || !driver->startStreaming()) {
    state.SkipWithError("no pattern");
    return;
  }
  size_t bytes = 0;
  for (auto _ : state) {
    CaptureFrame frame;
    const uint64_t c0 = ThreadCpuNanos();
    const WaitResult r = driver->waitFrame(&frame, 1000);
    const uint64_t c1 = ThreadCpuNanos();
    if (r != WaitResult::kFrame) {
      state.SkipWithError("no frame");
      break;
    }
    bytes = frame.bytesUsed;
    driver->releaseFrame(frame);
    state.SetIterationTime(static_cast<double>(c1 - c0) * 1e-9);
  }
  driver->stopStreaming();
  state.SetLabel(kFormatNames[format]);
  state.counters["frame_bytes"] = static_cast<double>(bytes);
}
BENCHMARK(BM_PatternFrame)->DenseRange(0, 10)->UseManualTime()->Unit(benchmark::kMicrosecond);

// Peers: memcpy of a raw 1920 x 1080 frame of 24 bits, and tjCompress2 of a 1920 x 1080 BGR picture
// at quality 90, 4:2:0.
void BM_MemcpyFrame24(benchmark::State& state) {
  const size_t n = 1920u * 3 * 1080;
  std::vector<uint8_t> a(n, 1), b(n);
  for (auto _ : state) {
    std::memcpy(b.data(), a.data(), n);
    benchmark::DoNotOptimize(b.data());
  }
}
BENCHMARK(BM_MemcpyFrame24)->Unit(benchmark::kMicrosecond);

void BM_TjCompress1080p(benchmark::State& state) {
  // The same colour bars as the pattern, so that the JPEG holds the same picture.
  std::vector<uint8_t> bgr(1920u * 3 * 1080);
  static const uint8_t bars[8][3] = {{255, 255, 255}, {0, 255, 255}, {255, 255, 0}, {0, 255, 0},
                                     {255, 0, 255},   {0, 0, 255},   {255, 0, 0},   {0, 0, 0}};
  for (int y = 0; y < 1080; ++y)
    for (int x = 0; x < 1920; ++x)
      std::memcpy(&bgr[(static_cast<size_t>(y) * 1920 + x) * 3], bars[x * 8 / 1920], 3);
  tjhandle tj = tjInitCompress();
  unsigned long size = tjBufSize(1920, 1080, TJSAMP_420);
  std::vector<uint8_t> out(size);
  for (auto _ : state) {
    unsigned char* p = out.data();
    unsigned long s = size;
    tjCompress2(tj, bgr.data(), 1920, 0, 1080, TJPF_BGR, &p, &s, TJSAMP_420, 90, TJFLAG_NOREALLOC);
    benchmark::DoNotOptimize(p);
  }
  tjDestroy(tj);
}
BENCHMARK(BM_TjCompress1080p)->Unit(benchmark::kMicrosecond);

// Heap allocations on the streaming thread per frame over a run of 60 frames after the first 10.
struct AllocRun {
  std::atomic<int> frames{0};
  std::atomic<uint64_t> atStart{0};
  std::atomic<uint64_t> atEnd{0};
};
AllocRun* g_run = nullptr;

BOOL CountingCallback(CaptureWindow*, const VIDEOHDR*) {
  t_counting = true;  // from here on, everything this thread allocates is counted
  const int n = g_run->frames.fetch_add(1);
  if (n == 10) g_run->atStart = g_allocations.load();
  if (n == 70) g_run->atEnd = g_allocations.load();
  return TRUE;
}

void BM_StreamingAllocations(benchmark::State& state) {
  const int format = static_cast<int>(state.range(0));
  const bool preview = state.range(1) != 0;
  for (auto _ : state) {
    Surface surface(800, 600);
    HeadlessServices host;
    auto window = capCreateCaptureWindow("Capture", 0, 0, 640, 480, &surface, &host, 1);
    const CaptureDriverList list = EnumerateCaptureDrivers();
    window->driverConnect(static_cast<int>(list.size()) - 1);
    std::vector<uint8_t> block = window->driver()->enumerateFormats()[static_cast<size_t>(format)].block;
    BITMAPINFOHEADER h;
    std::memcpy(&h, block.data(), sizeof(h));
    h.biWidth = 640;
    h.biHeight = h.biHeight < 0 ? -480 : 480;
    std::memcpy(block.data(), &h, sizeof(h));
    window->setVideoFormat(block.data(), static_cast<UINT>(block.size()));
    CAPTUREPARMS p{};
    window->getSequenceSetup(&p, sizeof(p));
    p.dwRequestMicroSecPerFrame = 5000;
    p.fYield = TRUE;
    window->setSequenceSetup(&p, sizeof(p));
    window->previewRate(1);
    window->setScale(TRUE);
    AllocRun run;
    g_run = &run;
    window->setCallbackOnVideoStream(&CountingCallback);
    if (preview) window->setPreview(TRUE);
    window->sequenceNoFile();
    while (run.frames.load() <= 70) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    window->stop();
    window->setCallbackOnVideoStream(nullptr);
    window->setPreview(FALSE);
    state.counters["allocs_per_frame"] = static_cast<double>(run.atEnd.load() - run.atStart.load()) / 60.0;
  }
  state.SetLabel(std::string(kFormatNames[format]) + (preview ? " preview" : ""));
}
BENCHMARK(BM_StreamingAllocations)
    ->Args({0, 0})
    ->Args({5, 0})
    ->Args({7, 0})
    ->Args({10, 0})
    ->Args({0, 1})
    ->Args({10, 1})
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace tessaron

int main(int argc, char** argv) {
  using tessaron::bench::Ratio;
  std::vector<Ratio> ratios;
  for (int f = 0; f <= 9; ++f)
    ratios.push_back({"BM_PatternFrame/" + std::to_string(f) + "/manual_time", "BM_MemcpyFrame24"});
  ratios.push_back({"BM_PatternFrame/10/manual_time", "BM_TjCompress1080p"});
  return tessaron::bench::runWithRatios(argc, argv, ratios);
}
