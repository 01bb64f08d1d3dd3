// Random frame access in files with B-frames and open GOPs, as ffmpeg writes them (640x480, 250
// frames, a key frame every 25): the sequence reader's Capture at random frames against libavformat's
// seek to the key frame before the target + libavcodec decode up to it + swscale of the target to the
// same 24-bit rows. Each access of ours is exact (the n-th picture of the whole decode); the peer's is
// what a timestamp seek gives. "warm": one reader for all accesses (what it learnt stays); "cold": a
// new frame decompressor for each access, so that each jump is the first it makes.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <map>
#include <random>
#include <string>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libswscale/swscale.h>
}

#include "bench_media.h"
#include "bench_ratio.h"
#include "image/image_class.h"
#include "lav_peer.h"
#include "sequence/avi.h"

namespace {

using namespace tessaron;

constexpr int kW = 640, kH = 480, kFrames = 250;

const char* ArgsOf(const std::string& codec) {
  if (codec == "h264") return "-c:v libx264 -preset veryfast -bf 3 -g 25 -x264-params open-gop=1";
  return "-c:v mpeg4 -q:v 3 -bf 2 -g 25 -vtag XVID";
}

const std::string& File(const std::string& codec) {
  return bench::TestClip("seek_" + codec, kW, kH, 25, kFrames, ArgsOf(codec), bench::MemoryFolder());
}

void BM_AviRandomFrame(benchmark::State& state, const char* codec, bool cold) {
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
    if (cold) {
      state.PauseTiming();
      AVIStreamGetFrameClose(avi.m_pGetFrame);
      state.ResumeTiming();
      avi.m_pGetFrame = AVIStreamGetFrameOpen(avi.m_pStream, &avi.m_requestHeader);
    }
    avi.m_nFrame = static_cast<int32_t>(rng() % static_cast<unsigned>(avi.GetLen()));
    if (!avi.Capture(&image)) state.SkipWithError("Capture");
  }
  avi.Close();
  state.SetItemsProcessed(state.iterations());
}

void BM_LibavSeekFrame(benchmark::State& state, const char* codec) {
  const std::string& path = File(codec);
  bench::LavPeer peer(path, kW, kH, SWS_BICUBIC);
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

BENCHMARK_CAPTURE(BM_AviRandomFrame, h264_warm, "h264", false)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_AviRandomFrame, h264_cold, "h264", true)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_LibavSeekFrame, h264, "h264")->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_AviRandomFrame, mpeg4_warm, "mpeg4", false)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_AviRandomFrame, mpeg4_cold, "mpeg4", true)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_LibavSeekFrame, mpeg4, "mpeg4")->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
  const int rc = tessaron::bench::runWithRatios(argc, argv,
                                                {{"BM_AviRandomFrame/h264_warm", "BM_LibavSeekFrame/h264"},
                                                 {"BM_AviRandomFrame/h264_cold", "BM_LibavSeekFrame/h264"},
                                                 {"BM_AviRandomFrame/mpeg4_warm", "BM_LibavSeekFrame/mpeg4"},
                                                 {"BM_AviRandomFrame/mpeg4_cold", "BM_LibavSeekFrame/mpeg4"}},
                                                tessaron::bench::Clock::kCpu);
  return rc;
}
