// The test pattern's frame pacing: the driver alone at 1920 x 1080 MJPG (the costliest frame to make)
// and YUY2, 30 frames a second for 6 s, the intervals between the moments the frames are handed over
// (median, 99th percentile, worst), beside a thread that at the same time does nothing but sleep to
// absolute deadlines of the same period: the floor this machine's scheduler allows at the moment.
// Prints one line for each, and how long after its time stamp (its slot's deadline) each frame was
// handed over.
#include <benchmark/benchmark.h>
#include <time.h>

#include <algorithm>
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

#include "capture/pattern_driver.h"
#include "codec/codec.h"
#include "platform/clock.h"

namespace {

using namespace tessaron;

constexpr uint32_t kPeriodUs = 33333;
constexpr int kFrames = 180;

double Percentile(std::vector<double> v, double p) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v[std::min(v.size() - 1, static_cast<size_t>(p * static_cast<double>(v.size())))];
}

void Report(benchmark::State& state, const char* what, const std::vector<uint64_t>& stampsUs,
            const std::string& counter) {
  std::vector<double> intervals;
  for (size_t i = 1; i < stampsUs.size(); ++i)
    intervals.push_back(static_cast<double>(stampsUs[i] - stampsUs[i - 1]) / 1000.0);
  const double p50 = Percentile(intervals, 0.5), p99 = Percentile(intervals, 0.99),
               worst = intervals.empty() ? 0 : *std::max_element(intervals.begin(), intervals.end());
  state.counters[counter + "_ms_p50"] = p50;
  state.counters[counter + "_ms_p99"] = p99;
  state.counters[counter + "_ms_max"] = worst;
  std::printf("%s: %zu frames, interval median %.3f ms, p99 %.3f ms, worst %.3f ms (period %.3f ms)\n", what,
              stampsUs.size(), p50, p99, worst, kPeriodUs / 1000.0);
}

// The floor: absolute sleeps to deadlines of the same period, no work.
std::vector<uint64_t> SleepToDeadlines() {
  std::vector<uint64_t> stamps;
  timespec t{};
  clock_gettime(CLOCK_MONOTONIC, &t);
  for (int i = 0; i < kFrames; ++i) {
    t.tv_nsec += kPeriodUs * 1000L;
    while (t.tv_nsec >= 1000000000L) t.tv_nsec -= 1000000000L, ++t.tv_sec;
    clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &t, nullptr);
    stamps.push_back(TickCountMicro());
  }
  return stamps;
}

// The driver and, at the same time on a thread of its own, the floor (both meet the same load).
void BM_TestPatternPacing(benchmark::State& state) {
  const bool mjpg = state.range(0) == 0;
  for (auto _ : state) {
    auto driver = MakeTestPatternDriver();
    BITMAPINFOHEADER h{};
    h.biSize = 40, h.biWidth = 1920, h.biHeight = 1080, h.biPlanes = 1;
    h.biBitCount = mjpg ? 24 : 16;
    h.biCompression = mjpg ? makeFourCC('M', 'J', 'P', 'G') : makeFourCC('Y', 'U', 'Y', '2');
    std::vector<uint8_t> block(reinterpret_cast<uint8_t*>(&h), reinterpret_cast<uint8_t*>(&h) + 40);
    if (!driver->setFormat(block)) return state.SkipWithError("the test pattern refused the format");
    driver->setFramePeriodUs(kPeriodUs);
    if (!driver->startStreaming()) return state.SkipWithError("no stream");
    std::vector<uint64_t> floor;
    std::thread sleeper([&floor] { floor = SleepToDeadlines(); });
    std::vector<uint64_t> handovers;
    std::vector<double> lateMs;
    while (handovers.size() < kFrames) {
      CaptureFrame f{};
      if (driver->waitFrame(&f, 1000) != WaitResult::kFrame) break;
      const uint64_t now = TickCountMicro();
      handovers.push_back(now);
      lateMs.push_back((static_cast<double>(now) - static_cast<double>(f.timestampUs)) / 1000.0);
      driver->releaseFrame(f);
    }
    driver->stopStreaming();
    sleeper.join();
    Report(state, mjpg ? "test pattern 1920x1080 MJPG" : "test pattern 1920x1080 YUY2", handovers,
           "interval");
    state.counters["late_ms_p50"] = Percentile(lateMs, 0.5);
    state.counters["late_ms_p99"] = Percentile(lateMs, 0.99);
    std::printf("  handed over after its time stamp: median %.3f ms, p99 %.3f ms\n", Percentile(lateMs, 0.5),
                Percentile(lateMs, 0.99));
    Report(state, "  absolute sleeper at the same time (floor)", floor, "floor");
  }
}

BENCHMARK(BM_TestPatternPacing)->Arg(0)->Arg(1)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
