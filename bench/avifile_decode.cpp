// Reading 640x480 H.264 and MPEG-4 part 2 AVI files (made by the ffmpeg command from its testsrc2
// pattern, a key frame every 50 frames, the encoders' other defaults) through the frame decompressor into
// 24-bit bottom-up DIBs, beside libavformat + libavcodec + libswscale with the ffmpeg command's default
// scaler flags (SWS_BICUBIC) on the same files in the same process, both decoding on one thread:
// sequential reading, and seeks (a jump to a random frame, then its picture; only that one is converted).
// Also raw 4K (BI_RGB, 3840x2160; /0 24-bit bottom-up as our writer stores it, /1 24-bit top-down and
// /2 32-bit top-down as the ffmpeg command stores them) read in order into the caller's memory (/1 and
// /2 turned into the 24-bit bottom-up DIB on the way) beside libavformat + libavcodec's rawvideo
// decoder, whose picture points into the packet it read (as `ffmpeg -i F -f null -`).
// Times are CPU time of the benchmark thread; the closing table gives peer / ours per case. Run the
// raw cases on one CPU (taskset -c N): with more, a 4K frame is read in parts on helper threads, whose
// time this clock does not count.
// Files are made in $TESSARON_BENCH_DIR, else the temporary folder.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <random>
#include <string>
#include <vector>

#include "avifile/avi_file.h"
#include "bench_media.h"
#include "bench_ratio.h"
#include "lav_peer.h"

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libswscale/swscale.h>
}

namespace {

using namespace tessaron;

constexpr int kW = 640, kH = 480, kFrames = 300;
constexpr size_t kStride = ((kW * 24 + 31) / 32) * 4;
constexpr size_t kFrame = kStride * kH;

const std::string& PathOf(int kind) {
  return kind == 0
             ? bench::TestClip("decode_h264", kW, kH, 25, kFrames, "-c:v libx264 -preset veryfast -g 50")
             : bench::TestClip("decode_xvid", kW, kH, 25, kFrames, "-c:v mpeg4 -vtag XVID -q:v 4 -g 50");
}

constexpr int kRawW = 3840, kRawH = 2160, kRawFrames = 8;
constexpr size_t kRawFrame = static_cast<size_t>((kRawW * 3 + 3) / 4 * 4) * kRawH;

// Raw 4K files: bottom-up (as our writer stores 24-bit frames) and top-down (as the ffmpeg command
// stores them).
struct RawFiles {
  std::string path[3];
  RawFiles() {
    const std::string base = bench::MediaFolder() + "/tess_bench_decode_" + std::to_string(getpid());
    path[0] = base + "_raw4k_up.avi";
    if (!writeBottomUp(path[0])) path[0].clear();
    path[1] = base + "_raw4k_down.avi";
    const std::string cmd =
        "ffmpeg -nostdin -v error -y -f lavfi -i testsrc2=size=3840x2160:rate=25 -frames:v " +
        std::to_string(kRawFrames) + " -c:v rawvideo -pix_fmt bgr24 '" + path[1] + "'";
    if (std::system(cmd.c_str()) != 0) path[1].clear();
    // (ffmpeg warns that other readers may not take a 32-bit rawvideo AVI: ours and its own do.)
    path[2] = base + "_raw4k_down32.avi";
    const std::string cmd32 =
        "ffmpeg -nostdin -v fatal -y -f lavfi -i testsrc2=size=3840x2160:rate=25 -frames:v " +
        std::to_string(kRawFrames) + " -c:v rawvideo -pix_fmt bgr0 '" + path[2] + "'";
    if (std::system(cmd32.c_str()) != 0) path[2].clear();
  }
  ~RawFiles() {
    for (const auto& p : path)
      if (!p.empty()) std::filesystem::remove(p);
  }
  static bool writeBottomUp(const std::string& path) {
    PAVIFILE f = nullptr;
    PAVISTREAM s = nullptr;
    if (AVIFileOpenA(&f, path.c_str(), OF_WRITE | OF_CREATE, nullptr) != 0) return false;
    AVISTREAMINFO si{};
    si.fccType = streamtypeVIDEO;
    si.dwRate = 25;
    si.dwScale = 1;
    bool ok = AVIFileCreateStreamA(f, &s, &si) == 0;
    BITMAPINFOHEADER b{};
    b.biSize = 40;
    b.biWidth = kRawW;
    b.biHeight = kRawH;
    b.biPlanes = 1;
    b.biBitCount = 24;
    b.biSizeImage = static_cast<DWORD>(kRawFrame);
    ok = ok && AVIStreamSetFormat(s, 0, &b, sizeof b) == 0;
    std::vector<uint8_t> px(kRawFrame);
    for (int i = 0; ok && i < kRawFrames; ++i) {
      for (size_t k = 0; k < px.size(); ++k)
        px[k] = static_cast<uint8_t>(k * 7 + static_cast<size_t>(i) * 13);
      ok = AVIStreamWrite(s, i, 1, px.data(), static_cast<LONG>(kRawFrame), AVIIF_KEYFRAME, nullptr,
                          nullptr) == 0;
    }
    if (s) AVIStreamRelease(s);
    AVIFileRelease(f);
    return ok;
  }
};

const std::string& RawPath(int kind) {
  static RawFiles files;
  return files.path[kind];
}

struct Ours {
  PAVIFILE f = nullptr;
  PAVISTREAM s = nullptr;
  PGETFRAME g = nullptr;
  explicit Ours(const std::string& path) {
    AVIFileOpenA(&f, path.c_str(), OF_READ, nullptr);
    if (f) AVIFileGetStream(f, &s, streamtypeVIDEO, 0);
    if (s) g = AVIStreamGetFrameOpen(s, nullptr);
  }
  ~Ours() {
    if (g) AVIStreamGetFrameClose(g);
    if (s) AVIStreamRelease(s);
    if (f) AVIFileRelease(f);
  }
};

void BM_AviSequential(benchmark::State& state) {
  Ours o(PathOf(static_cast<int>(state.range(0))));
  if (!o.g) return state.SkipWithError("cannot open");
  LONG i = 0;
  for (auto _ : state) {
    void* dib = AVIStreamGetFrame(o.g, i);
    if (!dib) return state.SkipWithError("decode failed");
    benchmark::DoNotOptimize(dib);
    i = (i + 1) % kFrames;
  }
  state.SetItemsProcessed(state.iterations());
}

void BM_AviSeek(benchmark::State& state) {
  Ours o(PathOf(static_cast<int>(state.range(0))));
  if (!o.g) return state.SkipWithError("cannot open");
  std::mt19937 rng(5);
  std::uniform_int_distribution<LONG> pick(0, kFrames - 1);
  for (auto _ : state) {
    void* dib = AVIStreamGetFrame(o.g, pick(rng));
    if (!dib) return state.SkipWithError("decode failed");
    benchmark::DoNotOptimize(dib);
  }
  state.SetItemsProcessed(state.iterations());
}

void BM_LavSequential(benchmark::State& state) {
  bench::LavPeer l(PathOf(static_cast<int>(state.range(0))), kW, kH, SWS_BICUBIC);
  if (!l.ok()) return state.SkipWithError("cannot open");
  for (auto _ : state) {
    if (!l.next()) return state.SkipWithError("decode failed");
    benchmark::DoNotOptimize(l.data());
  }
  state.SetItemsProcessed(state.iterations());
}

void BM_LavSeek(benchmark::State& state) {
  bench::LavPeer l(PathOf(static_cast<int>(state.range(0))), kW, kH, SWS_BICUBIC);
  if (!l.ok()) return state.SkipWithError("cannot open");
  std::mt19937 rng(5);
  std::uniform_int_distribution<int64_t> pick(0, kFrames - 1);
  for (auto _ : state) {
    if (!l.at(pick(rng))) return state.SkipWithError("seek failed");
    benchmark::DoNotOptimize(l.data());
  }
  state.SetItemsProcessed(state.iterations());
}

// Argument: 0 = 24-bit bottom-up, 1 = 24-bit top-down, 2 = 32-bit top-down.
void BM_AviRaw4K(benchmark::State& state) {
  Ours o(RawPath(static_cast<int>(state.range(0))));
  if (!o.g) return state.SkipWithError("cannot open");
  std::vector<uint8_t> frame(kRawFrame);
  LONG i = 0;
  for (auto _ : state) {
    if (!AVIStreamGetFrameInto(o.g, i, frame.data(), frame.size())) return state.SkipWithError("read failed");
    benchmark::DoNotOptimize(frame.data());
    i = (i + 1) % kRawFrames;
  }
  state.SetItemsProcessed(state.iterations());
}

void BM_LavRaw4K(benchmark::State& state) {
  bench::LavPeer l(RawPath(static_cast<int>(state.range(0))), kRawW, kRawH, SWS_POINT);
  if (!l.ok()) return state.SkipWithError("cannot open");
  for (auto _ : state) {
    if (!l.nextDecoded()) return state.SkipWithError("decode failed");
  }
  state.SetItemsProcessed(state.iterations());
}

// Argument: 0 = H.264, 1 = MPEG-4 part 2.
BENCHMARK(BM_AviSequential)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_LavSequential)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_AviSeek)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_LavSeek)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_AviRaw4K)->Arg(0)->Arg(1)->Arg(2)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_LavRaw4K)->Arg(0)->Arg(1)->Arg(2)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
  av_log_set_level(AV_LOG_ERROR);
  return tessaron::bench::runWithRatios(argc, argv,
                                        {{"BM_AviSequential/0", "BM_LavSequential/0"},
                                         {"BM_AviSequential/1", "BM_LavSequential/1"},
                                         {"BM_AviSeek/0", "BM_LavSeek/0"},
                                         {"BM_AviSeek/1", "BM_LavSeek/1"},
                                         {"BM_AviRaw4K/0", "BM_LavRaw4K/0"},
                                         {"BM_AviRaw4K/1", "BM_LavRaw4K/1"},
                                         {"BM_AviRaw4K/2", "BM_LavRaw4K/2"}},
                                        bench::Clock::kCpu);
}
