// VFW::Capture and the live path end to end.
//
// 1. Capture of one buffered frame into a colour image (and a gray one) beside memcpy of the frame,
//    the physical limit: the ratio should stay within 1.1.
// 2. End to end: the test pattern at 1920 x 1080 MJPG, 30 frames a second for 10 s, a host loop
//    capturing as fast as it can. Prints streamed, captured and lost frames, the streaming thread's CPU
//    time per frame (measured inside the stream callback), the delay from a frame's capture to its
//    delivery (median, 99th percentile) and the heap allocations made on the streaming thread.
//    The delay is what a camera's user means by latency: from the driver's time stamp of the frame (a
//    V4L2 buffer's timestamp; the test pattern stamps the deadline of the frame's slot) to the moment
//    the host has the pixels (Capture returned). Beside it, its parts: from the stamp to the stream
//    callback (the streaming thread's wake-up), and from the callback to the delivery.
//    Second argument: the host spins on Capture (0), sleeps in WaitForFrame between frames (1), as a
//    host that does other work would, or polls Capture every 4 ms (2, an eighth of the period, as the
//    command line's record does); the host thread's CPU time per delivered frame for each.
// 3. The stream callback's work on one raw 16-bit (RGB555) or 32-bit frame at 640 x 480 and
//    1920 x 1080 (VFW::DecompressFrame into a frame buffer, trace lines included) beside OpenCV's
//    one-pass cvtColor on one thread.
#include <benchmark/benchmark.h>
#include <time.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <vector>

#include "capture/capture_window.h"
#include "capture/pattern_driver.h"
#include "capture/vfw.h"
#include "image/image_class.h"
#include "platform/clock.h"
#include "tessaron/surface.h"
#include "trace/trace_it.h"

#ifdef TESSARON_HAVE_OPENCV
#include <opencv2/core.hpp>
#include <opencv2/imgproc.hpp>
#endif

// ---- Allocation counting on the streaming thread (not under sanitizers, which own malloc). ----
namespace {
thread_local bool t_counting = false;
std::atomic<uint64_t> g_streamAllocations{0};
}  // namespace

#if !defined(__SANITIZE_ADDRESS__) && !defined(__SANITIZE_THREAD__)
extern "C" void* __libc_malloc(size_t);
extern "C" void* __libc_calloc(size_t, size_t);
extern "C" void* __libc_realloc(void*, size_t);
extern "C" void* malloc(size_t size) {
  if (t_counting) g_streamAllocations.fetch_add(1, std::memory_order_relaxed);
  return __libc_malloc(size);
}
extern "C" void* calloc(size_t n, size_t size) {
  if (t_counting) g_streamAllocations.fetch_add(1, std::memory_order_relaxed);
  return __libc_calloc(n, size);
}
extern "C" void* realloc(void* p, size_t size) {
  if (t_counting) g_streamAllocations.fetch_add(1, std::memory_order_relaxed);
  return __libc_realloc(p, size);
}
#define TESSARON_COUNTS_ALLOCATIONS 1
#endif

namespace tessaron {
namespace {

// An engine with two frame buffers of the given size and no driver: Capture sees a running capture
// with a new frame in the buffer it reads.
struct BufferedEngine {
  VFW vfw;
  BufferedEngine(int w, int h) {
    vfw.m_nFrameWidth = w;
    vfw.m_nFrameHeight = h;
    vfw.m_nFrameSize = static_cast<int32_t>(((24 * w + 31) / 32) * 4 * h);
    for (auto& f : vfw.m_pFrame) {
      f.reset(new uint8_t[static_cast<size_t>(vfw.m_nFrameSize)]);
      std::memset(f.get(), 0x5A, static_cast<size_t>(vfw.m_nFrameSize));
    }
    vfw.m_bRunning = TRUE;
  }
  ~BufferedEngine() { vfw.m_bRunning = FALSE; }
  void MarkNew() { vfw.m_bNewFrame[1 - vfw.m_nLastFilled.load()] = TRUE; }
};

// Time of one memcpy of size bytes between two buffers, in seconds (median of a few runs of many).
double MemcpySeconds(size_t size, int rounds) {
  std::vector<uint8_t> src(size, 0x5A), dst(size, 1);
  std::vector<double> runs;
  for (int r = 0; r < 5; ++r) {
    const auto t0 = std::chrono::steady_clock::now();
    for (int i = 0; i < rounds; ++i) {
      std::memcpy(dst.data(), src.data(), size);
      benchmark::DoNotOptimize(dst.data());
      benchmark::ClobberMemory();
    }
    runs.push_back(std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count() / rounds);
  }
  std::sort(runs.begin(), runs.end());
  return runs[2];
}

void BM_CaptureColor(benchmark::State& state) {
  const int w = static_cast<int>(state.range(0)), h = static_cast<int>(state.range(1));
  BufferedEngine e(w, h);
  ImageClass image;
  image.Init(w, h, IMAGE_COLOR);
  const auto t0 = std::chrono::steady_clock::now();
  for (auto _ : state) {
    e.MarkNew();
    if (!e.vfw.Capture(&image)) state.SkipWithError("Capture refused");
    benchmark::DoNotOptimize(image.m_pBits);
    benchmark::ClobberMemory();
  }
  const double ours = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count() /
                      static_cast<double>(state.iterations());
  const double peer = MemcpySeconds(static_cast<size_t>(e.vfw.m_nFrameSize), 100);
  state.counters["memcpy_us"] = peer * 1e6;
  state.counters["ratio_vs_memcpy"] = ours / peer;
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * e.vfw.m_nFrameSize);
}

void BM_CaptureGray(benchmark::State& state) {
  const int w = static_cast<int>(state.range(0)), h = static_cast<int>(state.range(1));
  BufferedEngine e(w, h);
  ImageClass image;
  image.Init(w, h, IMAGE_GRAY);
  for (auto _ : state) {
    e.MarkNew();
    if (!e.vfw.Capture(&image)) state.SkipWithError("Capture refused");
    benchmark::DoNotOptimize(image.m_pBits);
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * e.vfw.m_nFrameSize);
}

void BM_MemcpyFrame(benchmark::State& state) {
  const int w = static_cast<int>(state.range(0)), h = static_cast<int>(state.range(1));
  const size_t size = static_cast<size_t>(((24 * w + 31) / 32) * 4 * h);
  std::vector<uint8_t> src(size, 0x5A), dst(size);
  for (auto _ : state) {
    std::memcpy(dst.data(), src.data(), size);
    benchmark::DoNotOptimize(dst.data());
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(size));
}

BENCHMARK(BM_MemcpyFrame)->Args({640, 480})->Args({1920, 1080});
BENCHMARK(BM_CaptureColor)->Args({640, 480})->Args({1920, 1080});
BENCHMARK(BM_CaptureGray)->Args({640, 480})->Args({1920, 1080});

// ---- Stream callback on a raw 16- or 32-bit frame ----

// An engine set up as Start leaves it for a bottom-up BI_RGB driver format of the given bit count.
struct RawStreamEngine {
  VFW vfw;
  std::vector<std::vector<uint8_t>> sources;  // a few frames, so that each one arrives cold
  bool ok = false;
  RawStreamEngine(int w, int h, int bits) {
    BufferedEngine frames(w, h);  // only for the frame size arithmetic
    vfw.m_nFrameWidth = w;
    vfw.m_nFrameHeight = h;
    vfw.m_nFrameSize = frames.vfw.m_nFrameSize;
    for (auto& f : vfw.m_pFrame) f.reset(new uint8_t[static_cast<size_t>(vfw.m_nFrameSize)]());
    const size_t stride = static_cast<size_t>(((bits * w + 31) / 32) * 4);
    vfw.m_nConvertSize = stride * static_cast<size_t>(h);
    vfw.m_pConvert.reset(new uint8_t[vfw.m_nConvertSize]());
    BITMAPINFOHEADER in{};
    in.biSize = sizeof(in);
    in.biWidth = w;
    in.biHeight = h;
    in.biPlanes = 1;
    in.biBitCount = static_cast<WORD>(bits);
    in.biCompression = BI_RGB;
    in.biSizeImage = static_cast<DWORD>(vfw.m_nConvertSize);
    vfw.m_pInFormat.reset(new uint8_t[sizeof(in)]);
    std::memcpy(vfw.m_pInFormat.get(), &in, sizeof(in));
    vfw.m_nInFormatSize = sizeof(in);
    vfw.m_pOutFormat.reset(new uint8_t[sizeof(in)]);
    std::memcpy(vfw.m_pOutFormat.get(), &in, sizeof(in));
    vfw.m_nOutFormatSize = sizeof(in);
    vfw.m_hDecompressor =
        CodecRegistry::Instance().LocateDecompressor(vfw.InFormat(), sizeof(in), vfw.OutFormat(), 0);
    ok = vfw.m_hDecompressor &&
         vfw.m_hDecompressor->Begin(vfw.InFormat(), sizeof(in), vfw.OutFormat()) == kIcOk;
    uint32_t x = 12345;
    for (int k = 0; k < 4; ++k) {
      sources.emplace_back(vfw.m_nConvertSize);
      for (auto& b : sources.back()) b = static_cast<uint8_t>((x = x * 1103515245u + 12345u) >> 24);
    }
  }
  ~RawStreamEngine() { CloseDecompressor(vfw.m_hDecompressor); }
};

void BM_StreamRawFrame(benchmark::State& state) {
  const int w = static_cast<int>(state.range(0)), h = static_cast<int>(state.range(1));
  const int bits = static_cast<int>(state.range(2));
  RawStreamEngine e(w, h, bits);
  if (!e.ok) {
    state.SkipWithError("no decompressor");
    return;
  }
  VIDEOHDR header{};
  size_t k = 0;
  const auto t0 = std::chrono::steady_clock::now();
  for (auto _ : state) {
    auto& src = e.sources[k++ % e.sources.size()];
    header.lpData = src.data();
    header.dwBufferLength = header.dwBytesUsed = static_cast<DWORD>(src.size());
    if (!e.vfw.DecompressFrame(&header, 0)) state.SkipWithError("DecompressFrame failed");
    benchmark::DoNotOptimize(e.vfw.m_pFrame[0].get());
    benchmark::ClobberMemory();
  }
  const double ours = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count() /
                      static_cast<double>(state.iterations());
  state.counters["ours_us"] = ours * 1e6;
#ifdef TESSARON_HAVE_OPENCV
  cv::setNumThreads(1);
  cv::Mat dst(h, w, CV_8UC3);
  const int rounds = std::max(10, static_cast<int>(state.iterations()));
  const auto p0 = std::chrono::steady_clock::now();
  for (int r = 0; r < rounds; ++r) {
    auto& src = e.sources[static_cast<size_t>(r) % e.sources.size()];
    const size_t stride = src.size() / static_cast<size_t>(h);
    if (bits == 16)
      cv::cvtColor(cv::Mat(h, w, CV_8UC2, src.data(), stride), dst, cv::COLOR_BGR5552BGR);
    else
      cv::cvtColor(cv::Mat(h, w, CV_8UC4, src.data(), stride), dst, cv::COLOR_BGRA2BGR);
    benchmark::DoNotOptimize(dst.data);
    benchmark::ClobberMemory();
  }
  const double peer = std::chrono::duration<double>(std::chrono::steady_clock::now() - p0).count() / rounds;
  state.counters["opencv_us"] = peer * 1e6;
  state.counters["opencv_over_ours"] = peer / ours;  // above 1: faster than OpenCV
#endif
}
BENCHMARK(BM_StreamRawFrame)
    ->Args({640, 480, 16})
    ->Args({1920, 1080, 16})
    ->Args({640, 480, 32})
    ->Args({1920, 1080, 32});

// ---- End to end ----

constexpr uint32_t kMaxSequence = 1 << 16;

struct EndToEnd {
  // Written by the streaming thread, read by the host after Stop (the stop joins that thread).
  std::vector<uint64_t> arrivalMicro = std::vector<uint64_t>(kMaxSequence, 0);  // the callback's entry
  std::vector<uint64_t> stampMicro = std::vector<uint64_t>(kMaxSequence, 0);    // the driver's stamp
  std::vector<uint64_t> cpuNanos;
  std::atomic<uint64_t> callbacks{0};
  std::atomic<uint64_t> lastSequenceSeen{0};
};
EndToEnd* g_run = nullptr;

uint64_t ThreadCpuNanos() {
  timespec ts;
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return static_cast<uint64_t>(ts.tv_sec) * 1000000000u + static_cast<uint64_t>(ts.tv_nsec);
}

// Wraps the engine's callback: records when each frame arrived and the thread CPU it took.
BOOL MeasuringCallback(CaptureWindow* window, const VIDEOHDR* header) {
  const uint64_t arrival = TickCountMicro();
  // Stamped before the engine stores the frame: the buffer lock's release publishes it to the host.
  const uint64_t seq = header->dwReserved[0];
  if (seq < kMaxSequence) {
    g_run->arrivalMicro[seq] = arrival;
    g_run->stampMicro[seq] = header->dwReserved[1];
  }
  t_counting = true;
  const uint64_t c0 = ThreadCpuNanos();
  VFW::VideoStreamCallback(window, header);
  const uint64_t c1 = ThreadCpuNanos();
  t_counting = false;
  const uint64_t n = g_run->callbacks.fetch_add(1);
  if (n < g_run->cpuNanos.size()) g_run->cpuNanos[n] = c1 - c0;
  return TRUE;
}

double Percentile(std::vector<double> v, double p) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  size_t i = static_cast<size_t>(p * static_cast<double>(v.size() - 1) + 0.5);
  return v[std::min(i, v.size() - 1)];
}

void BM_EndToEnd1080p(benchmark::State& state) {
  const bool mjpg = state.range(0) == 0;
  const bool waits = state.range(1) == 1, polls = state.range(1) == 2;
  for (auto _ : state) {
    EndToEnd run;
    run.cpuNanos.assign(4096, 0);
    g_run = &run;
    Surface parent(384, 288);
    VFW vfw;
    int driver = 0;
    for (int i = 0; i < VFW::kMaxDrivers; ++i) {
      char name[160], version[80];
      if (!capGetDriverDescription(i, name, sizeof(name), version, sizeof(version))) break;
      if (std::strcmp(name, kTestPatternName) == 0) driver = i;
    }
    if (!vfw.Init(driver, &parent, nullptr)) {
      state.SkipWithError(vfw.GetErrorText().c_str());
      return;
    }
    BITMAPINFOHEADER format{};
    format.biSize = sizeof(mjpg);
    format.biWidth = 1920;
    format.biHeight = 1080;
    format.biPlanes = 1;
    format.biBitCount = mjpg ? 24 : 16;
    format.biCompression = mjpg ? makeFourCC('M', 'J', 'P', 'G') : makeFourCC('Y', 'U', 'Y', '2');
    if (!vfw.m_hCapWnd->setVideoFormat(&format, sizeof(format)) || !vfw.AdaptResolution(1920, 1080)) {
      state.SkipWithError("the test pattern refused the 1920 x 1080 format");
      return;
    }
    vfw.m_hCapWnd->setCallbackOnVideoStream(&MeasuringCallback);
    ImageClass image;
    image.Init(vfw.GetFrameWidth(), vfw.GetFrameHeight(), IMAGE_COLOR);
    std::vector<double> delaysMs, fromCallbackMs, wakeMs, handoffMs;
    delaysMs.reserve(1024);
    fromCallbackMs.reserve(1024);
    wakeMs.reserve(1024);
    handoffMs.reserve(1024);
    std::vector<uint32_t> delivered;
    uint32_t unreadable = 0;  // delivered frames whose sequence code did not read back
    delivered.reserve(1024);
    if (!vfw.Start()) {
      state.SkipWithError(vfw.GetErrorText().c_str());
      return;
    }
    g_streamAllocations = 0;
    const uint64_t t0 = TickCountMicro();
    const uint64_t hostCpu0 = ThreadCpuNanos();
    while (TickCountMicro() - t0 < 10000000u) {
      if (waits && !vfw.WaitForFrame(100)) continue;
      if (!vfw.Capture(&image)) {
        if (polls) RealSleep(4);
      } else {
        const uint64_t now = TickCountMicro();
        uint32_t seq = kMaxSequence;
        if (!ReadFrameCodeDib24(image.m_pBits, image.m_nWidth, image.m_nHeight, &seq)) {
          ++unreadable;
          continue;
        }
        delivered.push_back(seq);
        // The arrival stamp of this frame was written before the buffer's lock was released.
        if (seq < kMaxSequence && run.arrivalMicro[seq] != 0 && run.stampMicro[seq] != 0) {
          delaysMs.push_back(static_cast<double>(now - run.stampMicro[seq]) / 1000.0);
          fromCallbackMs.push_back(static_cast<double>(now - run.arrivalMicro[seq]) / 1000.0);
          wakeMs.push_back(
              (static_cast<double>(run.arrivalMicro[seq]) - static_cast<double>(run.stampMicro[seq])) /
              1000.0);
        }
        // One frame behind: frame seq becomes deliverable once frame seq + 1 arrives. The handoff is the
        // time from that next frame's arrival to the delivery (the host's reaction and its copy).
        if (seq + 1 < kMaxSequence && run.arrivalMicro[seq + 1] != 0 && run.arrivalMicro[seq + 1] <= now)
          handoffMs.push_back(static_cast<double>(now - run.arrivalMicro[seq + 1]) / 1000.0);
      }
    }
    const double hostCpuMs = static_cast<double>(ThreadCpuNanos() - hostCpu0) / 1e6;
    const int32_t streamed = vfw.m_nStreamedFrames.load();
    const int32_t captured = vfw.m_nCapturedFrames;
    vfw.Stop();
    const uint64_t callbacks = run.callbacks.load();
    // Lost: frames the driver sent that never reached the host. The handshake drops by design a frame
    // whose buffer the host is reading, and the newest frame is still held when the run ends.
    const int64_t lost = static_cast<int64_t>(callbacks) - captured;
    std::vector<double> cpu;
    for (uint64_t i = 0; i < std::min<uint64_t>(callbacks, run.cpuNanos.size()); ++i)
      cpu.push_back(static_cast<double>(run.cpuNanos[i]) / 1e6);
    std::vector<double> periods;
    for (uint32_t i = 1; i < std::min<uint64_t>(callbacks, kMaxSequence); ++i)
      if (run.arrivalMicro[i] && run.arrivalMicro[i - 1])
        periods.push_back(static_cast<double>(run.arrivalMicro[i] - run.arrivalMicro[i - 1]) / 1000.0);
    uint32_t gaps = 0;
    uint32_t repeats = 0;  // a frame delivered twice, or out of order
    for (size_t i = 1; i < delivered.size(); ++i) {
      if (delivered[i] <= delivered[i - 1]) {
        ++repeats;
      } else {
        gaps += delivered[i] - delivered[i - 1] - 1;
      }
    }
    state.counters["frames_from_driver"] = static_cast<double>(callbacks);
    state.counters["streamed"] = streamed;
    state.counters["captured"] = captured;
    state.counters["lost"] = static_cast<double>(lost);
    state.counters["sequence_gaps"] = gaps;
    state.counters["repeats"] = repeats;
    state.counters["unreadable"] = unreadable;
    state.counters["cpu_ms_per_frame_median"] = Percentile(cpu, 0.5);
    state.counters["cpu_ms_per_frame_p99"] = Percentile(cpu, 0.99);
    state.counters["host_cpu_ms_per_frame"] = captured ? hostCpuMs / captured : 0.0;
    state.counters["delay_ms_median"] = Percentile(delaysMs, 0.5);
    state.counters["delay_ms_p99"] = Percentile(delaysMs, 0.99);
    state.counters["callback_to_delivery_ms_median"] = Percentile(fromCallbackMs, 0.5);
    state.counters["callback_to_delivery_ms_p99"] = Percentile(fromCallbackMs, 0.99);
    state.counters["stamp_to_callback_ms_p99"] = Percentile(wakeMs, 0.99);
    state.counters["handoff_ms_p99"] = Percentile(handoffMs, 0.99);
    state.counters["period_ms_p99"] = Percentile(periods, 0.99);
#ifdef TESSARON_COUNTS_ALLOCATIONS
    state.counters["stream_allocs_per_frame"] =
        callbacks ? static_cast<double>(g_streamAllocations.load()) / static_cast<double>(callbacks) : 0;
#endif
    std::printf(
        "end-to-end 1920x1080 %s 30 fps 10 s, host %s: driver frames %llu, streamed %d, captured %d, lost "
        "%lld "
        "(sequence gaps %u, repeated %u, code unreadable %u); streaming CPU per frame median %.3f ms p99 "
        "%.3f ms; delay capture->delivery "
        "median %.2f ms p99 %.2f ms (stamp->callback median %.2f ms p99 %.2f ms, callback->delivery median "
        "%.2f ms p99 %.2f ms; frame period 33.33 ms, arrival interval p99 %.2f ms); handoff after the "
        "next frame median %.2f ms p99 %.2f ms; host CPU per delivered frame %.3f ms",
        mjpg ? "MJPG" : "YUY2",
        waits   ? "waits in WaitForFrame"
        : polls ? "polls Capture every 4 ms"
                : "spins on Capture",
        static_cast<unsigned long long>(callbacks), streamed, captured, static_cast<long long>(lost), gaps,
        repeats, unreadable, Percentile(cpu, 0.5), Percentile(cpu, 0.99), Percentile(delaysMs, 0.5),
        Percentile(delaysMs, 0.99), Percentile(wakeMs, 0.5), Percentile(wakeMs, 0.99),
        Percentile(fromCallbackMs, 0.5), Percentile(fromCallbackMs, 0.99), Percentile(periods, 0.99),
        Percentile(handoffMs, 0.5), Percentile(handoffMs, 0.99), captured ? hostCpuMs / captured : 0.0);
#ifdef TESSARON_COUNTS_ALLOCATIONS
    std::printf("; allocations on the streaming thread %llu",
                static_cast<unsigned long long>(g_streamAllocations.load()));
#endif
    std::printf("\n");
    vfw.Close();
    g_run = nullptr;
  }
}
BENCHMARK(BM_EndToEnd1080p)
    ->Args({0, 0})
    ->Args({0, 1})
    ->Args({0, 2})
    ->Args({1, 0})
    ->Iterations(1)
    ->Unit(benchmark::kSecond)
    ->UseRealTime();

}  // namespace
}  // namespace tessaron

BENCHMARK_MAIN();
