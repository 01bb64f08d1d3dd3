// Recording 3840x2160 MJPG through the frame writer (AVISave: Init, Add per frame, Close), one second of
// 30 frames a run, with 1 to 4 encoder threads, beside a tjCompress2 loop that compresses the same frames
// at the same quality and writes them to a file in the same folder. Wall time, so that threads count:
// pin it (taskset -c 7-8) to see what two cores give. The folder is $TESSARON_BENCH_DIR, else the
// system's temporary folder.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <turbojpeg.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "bench_ratio.h"
#include "image/image_class.h"
#include "sequence/avi_save.h"

namespace {

using namespace tessaron;

constexpr int kW = 3840, kH = 2160;
constexpr int kFramesPerRun = 30;
constexpr int kRing = 4;
constexpr int kQuality = 90;

std::string Folder() {
  const char* d = std::getenv("TESSARON_BENCH_DIR");
  return d ? d : std::filesystem::temp_directory_path().string();
}

// Camera-like frames (bottom-up B,G,R rows, as the image holds them): smooth shading with sensor noise
// of up to `noise` levels (8: a well-lit scene, 32: a dim one, which costs the encoder more), a
// different frame per slot.
std::vector<std::vector<uint8_t>> MakeFrames(size_t stride, int noise) {
  std::vector<std::vector<uint8_t>> f(kRing, std::vector<uint8_t>(stride * kH));
  uint32_t seed = 1;
  for (int k = 0; k < kRing; ++k)
    for (int y = 0; y < kH; ++y) {
      uint8_t* row = f[k].data() + y * stride;
      for (int x = 0; x < kW; ++x) {
        seed = seed * 1664525u + 1013904223u;
        const int n = static_cast<int>((seed >> 16) % static_cast<uint32_t>(noise));
        row[3 * x] = static_cast<uint8_t>((x / 16 + k * 9 + n) & 0xFF);
        row[3 * x + 1] = static_cast<uint8_t>((y / 10 + n) & 0xFF);
        row[3 * x + 2] = static_cast<uint8_t>(((x + y) / 24 + k * 3) & 0xFF);
      }
    }
  return f;
}

const std::vector<std::vector<uint8_t>>& Frames(size_t stride, int noise) {
  static const auto light = MakeFrames(stride, 8);
  static const auto dim = MakeFrames(stride, 32);
  return noise <= 8 ? light : dim;
}

void BM_AviSaveMjpg4k(benchmark::State& state) {
  const int threads = static_cast<int>(state.range(0));
  const int noise = static_cast<int>(state.range(1));
  ImageClass image;
  if (!image.Init(kW, kH, IMAGE_COLOR)) {
    state.SkipWithError("no image");
    return;
  }
  const auto& frames = Frames(static_cast<size_t>(image.m_nStride), noise);
  const std::string path = Folder() + "/tessaron-bench-mjpg4k-" + std::to_string(::getpid()) + ".avi";
  for (auto _ : state) {
    AVISave save;
    save.m_nEncoderThreads = threads;
    if (!save.SetCompression(&image, "MJPG", kQuality) || !save.Init(path, &image, FALSE)) {
      state.SkipWithError("the writer does not open");
      break;
    }
    for (int f = 0; f < kFramesPerRun; ++f) {
      std::memcpy(image.m_pBits, frames[f % kRing].data(), frames[f % kRing].size());  // the next capture
      if (!save.Add(&image)) {
        state.SkipWithError("Add failed");
        break;
      }
    }
    if (!save.Close()) state.SkipWithError("Close failed");
  }
  std::filesystem::remove(path);
  state.counters["fps"] = benchmark::Counter(static_cast<double>(state.iterations()) * kFramesPerRun,
                                             benchmark::Counter::kIsRate);
}
BENCHMARK(BM_AviSaveMjpg4k)
    ->ArgNames({"threads", "noise"})
    ->ArgsProduct({{1, 2, 4}, {8, 32}})
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

// A camera at 30 frames a second in front of the writer: frame k is there from t0 + k/30 s until the
// next one replaces it (as the capture engine's frame buffers do). The host copies the newest frame and
// Adds it; a frame replaced before the host got to it is lost. 60 frames (2 s) a run; counters: lost
// frames and the host's CPU time per frame (the encoder threads' is in the process's CPU time).
void BM_AviSaveMjpg4kAt30fps(benchmark::State& state) {
  const int threads = static_cast<int>(state.range(0));
  const int noise = static_cast<int>(state.range(1));
  constexpr int kFrames = 60;
  constexpr auto kPeriod = std::chrono::microseconds(33333);
  ImageClass image;
  if (!image.Init(kW, kH, IMAGE_COLOR)) {
    state.SkipWithError("no image");
    return;
  }
  const auto& frames = Frames(static_cast<size_t>(image.m_nStride), noise);
  const std::string path = Folder() + "/tessaron-bench-mjpg4k30-" + std::to_string(::getpid()) + ".avi";
  int64_t lost = 0, runs = 0;
  for (auto _ : state) {
    AVISave save;
    save.m_nEncoderThreads = threads;
    if (!save.SetCompression(&image, "MJPG", kQuality) || !save.Init(path, &image, FALSE)) {
      state.SkipWithError("the writer does not open");
      break;
    }
    const auto t0 = std::chrono::steady_clock::now();
    int next = 0;  // the next frame the camera delivers
    while (next < kFrames) {
      std::this_thread::sleep_until(t0 + next * kPeriod);
      // The newest frame there now; those before it since the last one taken were replaced.
      const int newest =
          std::min<int>(kFrames - 1, static_cast<int>((std::chrono::steady_clock::now() - t0) / kPeriod));
      lost += newest - next;
      std::memcpy(image.m_pBits, frames[newest % kRing].data(), frames[newest % kRing].size());
      if (!save.Add(&image)) {
        state.SkipWithError("Add failed");
        break;
      }
      next = newest + 1;
    }
    if (!save.Close()) state.SkipWithError("Close failed");
    ++runs;
  }
  std::filesystem::remove(path);
  state.counters["lost"] = benchmark::Counter(static_cast<double>(lost) / std::max<int64_t>(runs, 1));
}
BENCHMARK(BM_AviSaveMjpg4kAt30fps)
    ->ArgNames({"threads", "noise"})
    ->ArgsProduct({{1, 2}, {8, 32}})
    ->Iterations(3)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

// The peer: the same frames copied, compressed by tjCompress2 and written one after the other.
void BM_TjCompress2Loop4k(benchmark::State& state) {
  const size_t stride = ((kW * 24 + 31) / 32) * 4;
  const auto& frames = Frames(stride, static_cast<int>(state.range(0)));
  std::vector<uint8_t> copy(stride * kH);
  tjhandle tj = tjInitCompress();
  const unsigned long capacity = tjBufSize(kW, kH, TJSAMP_420);
  unsigned char* jpeg = tjAlloc(static_cast<int>(capacity));
  const std::string path = Folder() + "/tessaron-bench-tj4k-" + std::to_string(::getpid()) + ".jpg";
  for (auto _ : state) {
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    for (int f = 0; f < kFramesPerRun; ++f) {
      std::memcpy(copy.data(), frames[f % kRing].data(), copy.size());
      unsigned long size = capacity;
      if (tjCompress2(tj, copy.data(), kW, static_cast<int>(stride), kH, TJPF_BGR, &jpeg, &size, TJSAMP_420,
                      kQuality, TJFLAG_NOREALLOC | TJFLAG_BOTTOMUP) != 0 ||
          ::write(fd, jpeg, size) != static_cast<ssize_t>(size)) {
        state.SkipWithError("tjCompress2 or write failed");
        break;
      }
    }
    ::close(fd);
  }
  std::filesystem::remove(path);
  tjFree(jpeg);
  tjDestroy(tj);
  state.counters["fps"] = benchmark::Counter(static_cast<double>(state.iterations()) * kFramesPerRun,
                                             benchmark::Counter::kIsRate);
}
BENCHMARK(BM_TjCompress2Loop4k)
    ->ArgName("noise")
    ->Arg(8)
    ->Arg(32)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
  std::vector<tessaron::bench::Ratio> ratios;
  for (const char* noise : {"8", "32"})
    for (const char* threads : {"1", "2", "4"})
      ratios.push_back({std::string("BM_AviSaveMjpg4k/threads:") + threads + "/noise:" + noise + "/real_time",
                        std::string("BM_TjCompress2Loop4k/noise:") + noise + "/real_time"});
  return tessaron::bench::runWithRatios(argc, argv, ratios);
}
