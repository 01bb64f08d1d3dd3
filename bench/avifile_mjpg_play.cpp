// Playing MJPG files in order on one and two processors: 1080p and 4K files made by the ffmpeg command
// (testsrc2, -c:v mjpeg -q:v 3), read frame by frame into the caller's 24-bit bottom-up buffer through
// the frame decompressor (which decodes ahead on the processors it may use), beside
// - libavformat + libavcodec (as many decoder threads as processors) + libswscale to bottom-up BGR, the
//   ffmpeg command's `-pix_fmt bgr24` path;
// - tjDecompress2 of the chunks, already in memory, straight into bottom-up BGR: one frame at a time,
//   and on two processors two threads decoding every other frame (the decode alone, no file, no order,
//   no handing over: what two processors can give at most). Time a frame: a run's time over its frames.
// The benchmark thread (and every thread it starts) is pinned to the first 1 or 2 processors of the
// process's own set. Times are wall time per frame; the closing table gives peer / ours, and ours on
// two processors against ours on one.
// Files are made in $TESSARON_BENCH_DIR, else the temporary folder.
#include <benchmark/benchmark.h>
#include <sched.h>
#include <turbojpeg.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "avifile/avi_file.h"
#include "bench_media.h"
#include "bench_ratio.h"
#include "lav_peer.h"

namespace {

using namespace tessaron;

struct Size {
  int w, h, frames;
};
constexpr Size kSizes[2] = {{1920, 1080, 60}, {3840, 2160, 24}};

size_t FrameBytes(const Size& s) {
  return static_cast<size_t>((s.w * 3 + 3) / 4 * 4) * static_cast<size_t>(s.h);
}

const std::string& PathOf(int size) {
  const Size& s = kSizes[size];
  return bench::TestClip("mjpg_" + std::to_string(s.h), s.w, s.h, 30, s.frames, "-c:v mjpeg -q:v 3");
}

// Pins the calling thread to the first n processors of its set while it lives (false: fewer there).
class Pin {
 public:
  explicit Pin(int n) {
    sched_getaffinity(0, sizeof old_, &old_);
    cpu_set_t set;
    CPU_ZERO(&set);
    int taken = 0;
    for (int c = 0; c < CPU_SETSIZE && taken < n; ++c)
      if (CPU_ISSET(c, &old_)) {
        CPU_SET(c, &set);
        ++taken;
      }
    ok_ = taken == n && sched_setaffinity(0, sizeof set, &set) == 0;
  }
  ~Pin() { sched_setaffinity(0, sizeof old_, &old_); }
  bool ok() const { return ok_; }

 private:
  cpu_set_t old_;
  bool ok_ = false;
};

using Clock = std::chrono::steady_clock;
double Seconds(Clock::time_point a, Clock::time_point b) {
  return std::chrono::duration<double>(b - a).count();
}

// Arguments: size (0 = 1080p, 1 = 4K), processors (1, 2).
void BM_AviMjpgPlay(benchmark::State& state) {
  const Size& s = kSizes[state.range(0)];
  Pin pin(static_cast<int>(state.range(1)));
  if (!pin.ok()) return state.SkipWithError("not enough processors");
  PAVIFILE f = nullptr;
  PAVISTREAM st = nullptr;
  PGETFRAME g = nullptr;
  AVIFileOpenA(&f, PathOf(static_cast<int>(state.range(0))).c_str(), OF_READ, nullptr);
  if (f) AVIFileGetStream(f, &st, streamtypeVIDEO, 0);
  if (st) g = AVIStreamGetFrameOpen(st, nullptr);
  std::vector<uint8_t> frame(FrameBytes(s));
  LONG i = 0;
  for (auto _ : state) {
    const auto t0 = Clock::now();
    if (g == nullptr || !AVIStreamGetFrameInto(g, i, frame.data(), frame.size())) {
      state.SkipWithError("read failed");
      break;
    }
    state.SetIterationTime(Seconds(t0, Clock::now()));
    i = (i + 1) % s.frames;
  }
  if (g) AVIStreamGetFrameClose(g);
  if (st) AVIStreamRelease(st);
  if (f) AVIFileRelease(f);
  state.SetItemsProcessed(state.iterations());
}

void BM_LavMjpgPlay(benchmark::State& state) {
  const Size& s = kSizes[state.range(0)];
  Pin pin(static_cast<int>(state.range(1)));
  if (!pin.ok()) return state.SkipWithError("not enough processors");
  bench::LavPeer l(PathOf(static_cast<int>(state.range(0))), s.w, s.h, SWS_BICUBIC,
                   static_cast<int>(state.range(1)));
  if (!l.ok()) return state.SkipWithError("cannot open");
  for (auto _ : state) {
    const auto t0 = Clock::now();
    if (!l.next()) {
      state.SkipWithError("decode failed");
      break;
    }
    benchmark::DoNotOptimize(l.data());
    state.SetIterationTime(Seconds(t0, Clock::now()));
  }
  state.SetItemsProcessed(state.iterations());
}

// The file's chunks in memory, in order.
std::vector<std::vector<uint8_t>> Chunks(const std::string& path) {
  std::vector<std::vector<uint8_t>> chunks;
  PAVIFILE f = nullptr;
  PAVISTREAM st = nullptr;
  if (AVIFileOpenA(&f, path.c_str(), OF_READ, nullptr) == 0 &&
      AVIFileGetStream(f, &st, streamtypeVIDEO, 0) == 0) {
    for (LONG i = AVIStreamStart(st); i < AVIStreamStart(st) + AVIStreamLength(st); ++i) {
      LONG bytes = 0;
      if (AVIStreamRead(st, i, 1, nullptr, 0, &bytes, nullptr) != 0 || bytes <= 0) break;
      std::vector<uint8_t> c(static_cast<size_t>(bytes));
      if (AVIStreamRead(st, i, 1, c.data(), bytes, nullptr, nullptr) != 0) break;
      chunks.push_back(std::move(c));
    }
  }
  if (st) AVIStreamRelease(st);
  if (f) AVIFileRelease(f);
  return chunks;
}

bool Decode(tjhandle tj, const std::vector<uint8_t>& jpeg, std::vector<uint8_t>& out, const Size& s) {
  return tjDecompress2(tj, jpeg.data(), static_cast<unsigned long>(jpeg.size()), out.data(), s.w,
                       (s.w * 3 + 3) / 4 * 4, s.h, TJPF_BGR, TJFLAG_BOTTOMUP) == 0;
}

void BM_TurboMjpg(benchmark::State& state) {
  const Size& s = kSizes[state.range(0)];
  const int n = static_cast<int>(state.range(1));
  Pin pin(n);
  if (!pin.ok()) return state.SkipWithError("not enough processors");
  const auto chunks = Chunks(PathOf(static_cast<int>(state.range(0))));
  if (chunks.empty()) return state.SkipWithError("cannot read the chunks");
  tjhandle tj[2] = {tjInitDecompress(), tjInitDecompress()};
  std::vector<uint8_t> out[2] = {std::vector<uint8_t>(FrameBytes(s)), std::vector<uint8_t>(FrameBytes(s))};
  // On two processors an iteration is a run of frames, every other one on a helper thread, so that
  // one slow frame does not hold the other thread up at every frame.
  const size_t run = n == 1 ? 1 : 8;
  size_t i = 0;
  for (auto _ : state) {
    const auto t0 = Clock::now();
    bool ok = true, second = true;
    if (n == 1) {
      ok = Decode(tj[0], chunks[i], out[0], s);
    } else {
      std::thread helper([&] {
        for (size_t k = 1; k < run && second; k += 2)
          second = Decode(tj[1], chunks[(i + k) % chunks.size()], out[1], s);
      });
      for (size_t k = 0; k < run && ok; k += 2)
        ok = Decode(tj[0], chunks[(i + k) % chunks.size()], out[0], s);
      helper.join();
    }
    if (!ok || !second) {
      state.SkipWithError("decode failed");
      break;
    }
    state.SetIterationTime(Seconds(t0, Clock::now()) / static_cast<double>(run));
    i = (i + run) % chunks.size();
  }
  tjDestroy(tj[0]);
  tjDestroy(tj[1]);
  state.SetItemsProcessed(state.iterations());
}

BENCHMARK(BM_AviMjpgPlay)->ArgsProduct({{0, 1}, {1, 2}})->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_LavMjpgPlay)->ArgsProduct({{0, 1}, {1, 2}})->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_TurboMjpg)->ArgsProduct({{0, 1}, {1, 2}})->UseManualTime()->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
  av_log_set_level(AV_LOG_ERROR);
  std::vector<bench::Ratio> ratios;
  for (const char* size : {"0", "1"}) {
    const std::string s = size;
    for (const char* cpus : {"1", "2"}) {
      const std::string suffix = s + "/" + cpus + "/manual_time";
      ratios.push_back({"BM_AviMjpgPlay/" + suffix, "BM_LavMjpgPlay/" + suffix});
      ratios.push_back({"BM_AviMjpgPlay/" + suffix, "BM_TurboMjpg/" + suffix});
    }
    ratios.push_back({"BM_AviMjpgPlay/" + s + "/2/manual_time", "BM_AviMjpgPlay/" + s + "/1/manual_time"});
    ratios.push_back({"BM_TurboMjpg/" + s + "/2/manual_time", "BM_TurboMjpg/" + s + "/1/manual_time"});
  }
  return bench::runWithRatios(argc, argv, ratios, bench::Clock::kReal);
}
