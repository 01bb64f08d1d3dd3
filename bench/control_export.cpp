// Wall time of exporting a 1080p Motion JPEG film (150 frames of testsrc2, -q:v 3) to BMP stills, the
// whole process each time, on 1, 2 and 4 processors (taskset from TESSARON_BENCH_CPU, default 0):
//   ours   `tessaron play IN --export DIR` (the command built beside this program)
//   ff1    `ffmpeg -threads 1 -i IN DIR/%06d.bmp`
//   ffd    `ffmpeg -i IN DIR/%06d.bmp` (its own default threads)
// Every iteration runs the three in turn, in a fresh folder on the same file system (removed between
// runs, outside the timing), so the peers share the machine's state with ours. The benchmark's own
// time is ours; the counters give each command's median seconds and the ratios peer / ours (above 1:
// ours faster) as min, median and max over the iterations.
//
// TESSARON_BENCH_DIR chooses the folder (default /tmp); TESSARON_BENCH_FORMAT=jpg exports JPEG stills
// instead (ffmpeg then writes its own JPEG encoder's files, so that ratio compares different work).
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

namespace {

namespace fs = std::filesystem;

std::string Dir() {
  const char* d = std::getenv("TESSARON_BENCH_DIR");
  return d ? d : "/tmp";
}

std::string Format() {
  const char* f = std::getenv("TESSARON_BENCH_FORMAT");
  return f && std::string(f) == "jpg" ? "jpg" : "bmp";
}

int FirstCpu() {
  const char* c = std::getenv("TESSARON_BENCH_CPU");
  return c ? std::atoi(c) : 0;
}

// The command-line tool of this build: ../tools/tessaron from this program's folder.
std::string Tool() {
  std::error_code ec;
  const fs::path self = fs::read_symlink("/proc/self/exe", ec);
  return (self.parent_path().parent_path() / "tools" / "tessaron").string();
}

std::string FilmPath() { return Dir() + "/tess-export-" + std::to_string(getpid()) + ".avi"; }

const std::string& Film() {
  static const std::string path = [] {
    const std::string p = FilmPath();
    const std::string cmd =
        "ffmpeg -nostdin -v error -y -f lavfi -i testsrc2=size=1920x1080:rate=30 -frames:v 150 "
        "-c:v mjpeg -q:v 3 -pix_fmt yuvj420p '" +
        p + "'";
    return std::system(cmd.c_str()) == 0 ? p : std::string();
  }();
  return path;
}

// Seconds of one whole-process run, or a negative number when it failed.
double Timed(const std::string& command, const std::string& out) {
  std::error_code ec;
  fs::remove_all(out, ec);
  fs::create_directories(out, ec);
  const auto start = std::chrono::steady_clock::now();
  const int rc = std::system(command.c_str());
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  fs::remove_all(out, ec);
  return rc == 0 ? seconds : -1;
}

double Median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.empty() ? 0 : v.size() % 2 ? v[v.size() / 2] : (v[v.size() / 2 - 1] + v[v.size() / 2]) / 2;
}

void BM_Export(benchmark::State& state) {
  const std::string& film = Film();
  const std::string tool = Tool();
  if (film.empty() || access(tool.c_str(), X_OK) != 0) {
    state.SkipWithError("no test film (ffmpeg) or no tessaron tool beside this program");
    return;
  }
  const int cores = static_cast<int>(state.range(0));
  const int first = FirstCpu();
  const std::string cpus = std::to_string(first) + "-" + std::to_string(first + cores - 1);
  const std::string out = Dir() + "/tess-export-" + std::to_string(getpid()) + "-stills";
  const std::string format = Format();
  const std::string pin = "taskset -c " + cpus + " ";
  const std::string quiet = " >/dev/null 2>&1 </dev/null";
  const std::string ours =
      pin + "'" + tool + "' play '" + film + "' --export '" + out + "' --format " + format + quiet;
  const std::string ff1 =
      pin + "ffmpeg -nostdin -v error -threads 1 -i '" + film + "' '" + out + "/%06d." + format + "'" + quiet;
  const std::string ffd =
      pin + "ffmpeg -nostdin -v error -i '" + film + "' '" + out + "/%06d." + format + "'" + quiet;

  std::vector<double> tOurs, tFf1, tFfd, rFf1, rFfd;
  for (auto _ : state) {
    const double a = Timed(ours, out), b = Timed(ff1, out), c = Timed(ffd, out);
    if (a <= 0 || b <= 0 || c <= 0) {
      state.SkipWithError("a command failed");
      return;
    }
    state.SetIterationTime(a);
    tOurs.push_back(a);
    tFf1.push_back(b);
    tFfd.push_back(c);
    rFf1.push_back(b / a);
    rFfd.push_back(c / a);
  }
  state.counters["ours_s"] = Median(tOurs);
  state.counters["ff1_s"] = Median(tFf1);
  state.counters["ffd_s"] = Median(tFfd);
  state.counters["ff1/ours_min"] = *std::min_element(rFf1.begin(), rFf1.end());
  state.counters["ff1/ours_med"] = Median(rFf1);
  state.counters["ff1/ours_max"] = *std::max_element(rFf1.begin(), rFf1.end());
  state.counters["ffd/ours_min"] = *std::min_element(rFfd.begin(), rFfd.end());
  state.counters["ffd/ours_med"] = Median(rFfd);
  state.counters["ffd/ours_max"] = *std::max_element(rFfd.begin(), rFfd.end());
}
BENCHMARK(BM_Export)->ArgName("cores")->Arg(1)->Arg(2)->Arg(4)->Iterations(5)->UseManualTime()->Unit(
    benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  std::remove(FilmPath().c_str());
  return 0;
}
