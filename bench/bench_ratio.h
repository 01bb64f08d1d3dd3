// Benchmark main with a closing table of ratios: each row names our benchmark and its peer (full
// benchmark names, arguments included) and prints peer time / our time, so > 1 means we are faster.
#pragma once

#include <benchmark/benchmark.h>

#include <cstdio>
#include <map>
#include <string>
#include <utility>
#include <vector>

namespace tessaron::bench {

// Which time the ratios compare: wall time, or the CPU time of the benchmark's thread.
enum class Clock { kReal, kCpu };

class RatioReporter : public benchmark::ConsoleReporter {
 public:
  explicit RatioReporter(Clock clock = Clock::kReal) : clock_(clock) {}
  void ReportRuns(const std::vector<Run>& runs) override {
    for (const auto& r : runs)
      if (!r.error_occurred)
        times_[r.benchmark_name()] = clock_ == Clock::kCpu ? r.GetAdjustedCPUTime() : r.GetAdjustedRealTime();
    ConsoleReporter::ReportRuns(runs);
  }
  const std::map<std::string, double>& times() const { return times_; }

 private:
  Clock clock_;
  std::map<std::string, double> times_;
};

struct Ratio {
  std::string ours;
  std::string peer;
};

inline int runWithRatios(int argc, char** argv, const std::vector<Ratio>& ratios,
                         Clock clock = Clock::kReal) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  RatioReporter reporter(clock);
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();
  const auto& t = reporter.times();
  std::printf("\n%-48s %-40s %10s\n", "ours", "peer", clock == Clock::kCpu ? "peer/ours (CPU)" : "peer/ours");
  for (const auto& r : ratios) {
    auto a = t.find(r.ours), b = t.find(r.peer);
    if (a == t.end() || b == t.end() || a->second <= 0) continue;
    std::printf("%-48s %-40s %10.2f\n", r.ours.c_str(), r.peer.c_str(), b->second / a->second);
  }
  return 0;
}

}  // namespace tessaron::bench
