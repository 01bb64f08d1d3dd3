// Files with B-frames and key frames far apart (1280x720, 300 frames, a key frame every 250), on every
// processor the benchmark may use, wall time: the sequence reader's Capture at random frames (exact:
// the n-th picture of the whole decode; a jump far from its key frame runs up on frame threads) and
// in order, against libavformat + libavcodec on libavcodec's own threads (as the ffmpeg command
// without -threads) + swscale to the same 24-bit rows: a seek to the key frame before the target and a
// decode up to it, and the decode of every picture in order (also without conversion, as
// `ffmpeg -i F -f null -`). Run it pinned (taskset -c) to compare processor counts.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <map>
#include <random>
#include <string>

#include "bench_media.h"
#include "bench_ratio.h"
#include "image/image_class.h"
#include "lav_peer.h"
#include "sequence/avi.h"

namespace {

using namespace tessaron;

constexpr int kW = 1280, kH = 720, kFrames = 300;

const char* ArgsOf(const std::string& codec) {
  if (codec == "h264") return "-c:v libx264 -preset veryfast -bf 3 -g 250";
  return "-c:v mpeg4 -q:v 3 -bf 2 -g 250 -vtag XVID";
}

const std::string& File(const std::string& codec) {
  return bench::TestClip("runup_" + codec, kW, kH, 30, kFrames, ArgsOf(codec), bench::MemoryFolder());
}

// One reader for all frames (what it learnt stays), as `tessaron play --frames LIST` reads them.
void BM_AviRandomFrame(benchmark::State& state, const char* codec) {
  const std::string& path = File(codec);
  AVI avi;
  avi.m_bReadinessWaits = TRUE;
  if (path.empty() || !avi.Init(path) || !avi.Start()) {
    state.SkipWithError("no file or no decoder");
    return;
  }
  ImageClass image;
  image.Init(kW, kH, IMAGE_COLOR);
  std::mt19937 rng(5);
  for (auto _ : state) {
    avi.m_nFrame = static_cast<int32_t>(rng() % static_cast<unsigned>(avi.GetLen()));
    if (!avi.Capture(&image)) state.SkipWithError("Capture");
  }
  state.counters["on_threads"] = static_cast<double>(AVIStreamGetFrameShownOnThreads(avi.m_pGetFrame));
  avi.Close();
  state.SetItemsProcessed(state.iterations());
}

void BM_LibavSeekFrame(benchmark::State& state, const char* codec) {
  const std::string& path = File(codec);
  bench::LavPeer peer(path, kW, kH, SWS_BICUBIC, 0);
  if (path.empty() || !peer.ok()) {
    state.SkipWithError("avformat");
    return;
  }
  std::mt19937 rng(5);
  for (auto _ : state) {
    if (!peer.at(static_cast<int64_t>(rng() % static_cast<unsigned>(kFrames)))) state.SkipWithError("seek");
    benchmark::DoNotOptimize(peer.data());
  }
  state.SetItemsProcessed(state.iterations());
}

// Every frame in order, from the start again after the last.
void BM_AviSequential(benchmark::State& state, const char* codec) {
  const std::string& path = File(codec);
  AVI avi;
  avi.m_bReadinessWaits = TRUE;
  if (path.empty() || !avi.Init(path) || !avi.Start()) {
    state.SkipWithError("no file or no decoder");
    return;
  }
  ImageClass image;
  image.Init(kW, kH, IMAGE_COLOR);
  for (auto _ : state) {
    if (avi.m_nFrame >= avi.GetLen()) avi.Rewind();
    if (!avi.Capture(&image)) state.SkipWithError("Capture");
  }
  avi.Close();
  state.SetItemsProcessed(state.iterations());
}

void BM_LibavSequential(benchmark::State& state, const char* codec, bool convert) {
  const std::string& path = File(codec);
  bench::LavPeer peer(path, kW, kH, SWS_BICUBIC, 0);
  if (path.empty() || !peer.ok()) {
    state.SkipWithError("avformat");
    return;
  }
  for (auto _ : state) {
    if (!(convert ? peer.next() : peer.nextDecoded())) state.SkipWithError("decode");
    benchmark::DoNotOptimize(peer.data());
  }
  state.SetItemsProcessed(state.iterations());
}

BENCHMARK_CAPTURE(BM_AviRandomFrame, h264, "h264")->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK_CAPTURE(BM_LibavSeekFrame, h264, "h264")->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK_CAPTURE(BM_AviSequential, h264, "h264")->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK_CAPTURE(BM_LibavSequential, h264_bgr24, "h264", true)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK_CAPTURE(BM_LibavSequential, h264_decoded, "h264", false)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();
BENCHMARK_CAPTURE(BM_AviRandomFrame, mpeg4, "mpeg4")->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK_CAPTURE(BM_LibavSeekFrame, mpeg4, "mpeg4")->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK_CAPTURE(BM_AviSequential, mpeg4, "mpeg4")->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK_CAPTURE(BM_LibavSequential, mpeg4_bgr24, "mpeg4", true)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();
BENCHMARK_CAPTURE(BM_LibavSequential, mpeg4_decoded, "mpeg4", false)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
  const int rc = tessaron::bench::runWithRatios(
      argc, argv,
      {{"BM_AviRandomFrame/h264/real_time", "BM_LibavSeekFrame/h264/real_time"},
       {"BM_AviSequential/h264/real_time", "BM_LibavSequential/h264_bgr24/real_time"},
       {"BM_AviSequential/h264/real_time", "BM_LibavSequential/h264_decoded/real_time"},
       {"BM_AviRandomFrame/mpeg4/real_time", "BM_LibavSeekFrame/mpeg4/real_time"},
       {"BM_AviSequential/mpeg4/real_time", "BM_LibavSequential/mpeg4_bgr24/real_time"},
       {"BM_AviSequential/mpeg4/real_time", "BM_LibavSequential/mpeg4_decoded/real_time"}});
  return rc;
}
