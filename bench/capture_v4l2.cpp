// The V4L2 driver's per-frame work for device formats whose byte order a DIB lacks (done in place in
// the device's buffer) and for bottom-up delivery (rows copied in reverse into the driver's buffer), at
// 640x480 and 1920x1080 on one thread, beside memcpy of the frame (the physical limit), libswscale and
// OpenCV (one thread) doing the same conversion out of place. Frames come from a ring larger than the
// caches, as from a driver.
#include <benchmark/benchmark.h>
#include <linux/videodev2.h>

#include <cstring>
#include <vector>

#include "bench_ratio.h"
#include "capture/v4l2_formats.h"

extern "C" {
#include <libavutil/pixfmt.h>
#include <libswscale/swscale.h>
}

#ifdef TESSARON_HAVE_OPENCV
#include <opencv2/core.hpp>
#include <opencv2/imgproc.hpp>
#endif

namespace {

using namespace tessaron;

// The first benchmark argument indexes this table. The {0, 1} lists at the registrations and the
// loop over s in main rely on it having two rows.
const int kSizes[][2] = {{640, 480}, {1920, 1080}};

struct Work {
  const char* name;
  uint32_t pixelFormat;
  bool bottomUp;
  AVPixelFormat swsIn, swsOut;
};
// The second benchmark argument indexes this table, and the switch in BM_OpenCV picks its call by
// the same number, so a row cannot be moved alone. The swscale formats name the bytes in memory
// order: V4L2's BGRX32 lies in memory as X, B, G, R, which is ABGR to swscale.
const Work kWork[] = {
    {"RGB24toBGR24", V4L2_PIX_FMT_RGB24, false, AV_PIX_FMT_RGB24, AV_PIX_FMT_BGR24},
    {"XRGB32toBGRX", V4L2_PIX_FMT_XRGB32, false, AV_PIX_FMT_ARGB, AV_PIX_FMT_BGRA},
    {"RGBX32toBGRX", V4L2_PIX_FMT_RGBX32, false, AV_PIX_FMT_RGBA, AV_PIX_FMT_BGRA},
    {"XBGR32toBGRX", V4L2_PIX_FMT_BGRX32, false, AV_PIX_FMT_ABGR, AV_PIX_FMT_BGRA},
    {"BGR24bottomUp", V4L2_PIX_FMT_BGR24, true, AV_PIX_FMT_BGR24, AV_PIX_FMT_BGR24},
    {"RGB24bottomUp", V4L2_PIX_FMT_RGB24, true, AV_PIX_FMT_RGB24, AV_PIX_FMT_BGR24},
};
// Only main follows this count. The argument lists at the registrations spell out 0 to 5, so a new
// row needs an entry there and a case in BM_OpenCV as well.
constexpr int kWorkCount = sizeof(kWork) / sizeof(kWork[0]);

struct Frames {
  FramePlan plan;
  size_t bytes = 0;
  std::vector<std::vector<uint8_t>> ring;
  std::vector<uint8_t> out;
  size_t next = 0;
  // Hands out the ring's buffers in turn, wrapping after the last. The pointer is writable because
  // BM_Ours may convert in place, so a later lap then starts from bytes that were already
  // converted.
  uint8_t* frame() {
    uint8_t* p = ring[next].data();
    next = (next + 1) % ring.size();
    return p;
  }
};

Frames MakeFrames(int size, int work) {
  const int w = kSizes[size][0], h = kSizes[size][1];
  const Work& k = kWork[work];
  const V4l2FormatMap* f = FindV4l2Format(k.pixelFormat);
  Frames fr;
  const uint32_t bpp = k.pixelFormat == V4L2_PIX_FMT_RGB24 || k.pixelFormat == V4L2_PIX_FMT_BGR24 ? 3 : 4;
  // Rows are passed as tightly packed. At both widths that is also a multiple of 4 bytes (640 * 3
  // = 1920, 1920 * 3 = 5760), so the rows need no padding.
  MakeFramePlan(*f, w, h, w * bpp, w * bpp * h, &fr.plan, k.bottomUp);
  fr.bytes = static_cast<size_t>(w) * bpp * h;
  // As many frames as fit in 96 MiB, but at least two: 109 for 640x480 at 3 bytes a pixel (921600
  // bytes each), 12 for 1920x1080 at 4.
  const size_t count = std::max<size_t>(2, (96u << 20) / fr.bytes);
  fr.ring.assign(count, std::vector<uint8_t>(fr.bytes));
  for (size_t i = 0; i < count; ++i)
    for (size_t j = 0; j < fr.bytes; ++j) fr.ring[i][j] = static_cast<uint8_t>(i * 7 + j * 13);
  fr.out.resize(fr.plan.out.frameSize);
  return fr;
}

void SetLabel(benchmark::State& state) {
  state.SetLabel(std::string(kWork[state.range(1)].name) + " " + std::to_string(kSizes[state.range(0)][0]) +
                 "x" + std::to_string(kSizes[state.range(0)][1]));
}

void BM_Ours(benchmark::State& state) {
  Frames fr = MakeFrames(static_cast<int>(state.range(0)), static_cast<int>(state.range(1)));
  for (auto _ : state) {
    uint8_t* p = fr.frame();
    // Without repack the source is also the destination. With it, the rows go to the separate
    // output buffer, which MakeFrames sized from the plan.
    ApplyFramePlan(fr.plan, p, fr.plan.repack ? fr.out.data() : p);
    benchmark::DoNotOptimize(p);
    benchmark::ClobberMemory();
  }
  SetLabel(state);
}

void BM_Memcpy(benchmark::State& state) {
  Frames fr = MakeFrames(static_cast<int>(state.range(0)), static_cast<int>(state.range(1)));
  // The copy takes the input's byte count, so the buffer is sized by that and not by the plan's
  // output.
  fr.out.resize(fr.bytes);
  for (auto _ : state) {
    std::memcpy(fr.out.data(), fr.frame(), fr.bytes);
    benchmark::ClobberMemory();
  }
  SetLabel(state);
}

void BM_Swscale(benchmark::State& state) {
  Frames fr = MakeFrames(static_cast<int>(state.range(0)), static_cast<int>(state.range(1)));
  const Work& k = kWork[state.range(1)];
  const int w = kSizes[state.range(0)][0], h = kSizes[state.range(0)][1];
  // Input and output have the same size, so only the pixel format or row order changes. The
  // context is made outside the loop to keep its setup out of the timing.
  SwsContext* ctx = sws_getContext(w, h, k.swsIn, w, h, k.swsOut, SWS_POINT, nullptr, nullptr, nullptr);
  const int inStride = static_cast<int>(fr.bytes / h);
  const int outStride = static_cast<int>(fr.plan.out.stride);
  fr.out.resize(static_cast<size_t>(outStride) * h);
  for (auto _ : state) {
    const uint8_t* src[4] = {fr.frame(), nullptr, nullptr, nullptr};
    int srcStride[4] = {inStride, 0, 0, 0};
    uint8_t* dst[4] = {fr.out.data(), nullptr, nullptr, nullptr};
    int dstStride[4] = {outStride, 0, 0, 0};
    if (k.bottomUp) {  // the last output row first
      // Starting at the last row with a negative stride stores source row 0 at the end. At 640x480
      // with 24 bits the start is 1920 * 479 = 919680 bytes in.
      dst[0] = fr.out.data() + static_cast<size_t>(outStride) * (h - 1);
      dstStride[0] = -outStride;
    }
    sws_scale(ctx, src, srcStride, 0, h, dst, dstStride);
    benchmark::ClobberMemory();
  }
  sws_freeContext(ctx);
  SetLabel(state);
}

#ifdef TESSARON_HAVE_OPENCV
void BM_OpenCV(benchmark::State& state) {
  cv::setNumThreads(1);
  Frames fr = MakeFrames(static_cast<int>(state.range(0)), static_cast<int>(state.range(1)));
  const int w = kSizes[state.range(0)][0], h = kSizes[state.range(0)][1];
  const int work = static_cast<int>(state.range(1));
  const bool three =
      kWork[work].pixelFormat == V4L2_PIX_FMT_RGB24 || kWork[work].pixelFormat == V4L2_PIX_FMT_BGR24;
  fr.out.resize(static_cast<size_t>(fr.plan.out.stride) * h);
  // This wraps fr.out without copying, so the resize has to come first: a later one could move the
  // storage and leave dst pointing at freed memory. As size and type already match, the calls
  // below write straight into it.
  cv::Mat dst(h, w, three ? CV_8UC3 : CV_8UC4, fr.out.data(), fr.plan.out.stride);
  cv::Mat tmp(h, w, CV_8UC3);
  // Pairs of source and destination channel: 0 to 3 moves X to the end, 1 to 2 moves R, 2 to 1
  // moves G and 3 to 0 moves B to the front.
  const int xrgb[] = {0, 3, 1, 2, 2, 1, 3, 0};  // X,R,G,B -> B,G,R,X
  const int xbgr[] = {0, 3, 1, 0, 2, 1, 3, 2};  // X,B,G,R -> B,G,R,X
  for (auto _ : state) {
    cv::Mat src(h, w, three ? CV_8UC3 : CV_8UC4, fr.frame());
    switch (work) {
      case 0:
        cv::cvtColor(src, dst, cv::COLOR_RGB2BGR);
        break;
      case 1:
        cv::mixChannels(&src, 1, &dst, 1, xrgb, 4);
        break;
      case 2:
        cv::cvtColor(src, dst, cv::COLOR_RGBA2BGRA);
        break;
      case 3:
        cv::mixChannels(&src, 1, &dst, 1, xbgr, 4);
        break;
      case 4:
        cv::flip(src, dst, 0);
        break;
      case 5:
        // Needs two passes, colour order first and then row order, with tmp allocated before the
        // loop so that no iteration pays for it.
        cv::cvtColor(src, tmp, cv::COLOR_RGB2BGR);
        cv::flip(tmp, dst, 0);
        break;
    }
    benchmark::ClobberMemory();
  }
  SetLabel(state);
}
BENCHMARK(BM_OpenCV)->ArgsProduct({{0, 1}, {0, 1, 2, 3, 4, 5}})->UseRealTime();
#endif

BENCHMARK(BM_Ours)->ArgsProduct({{0, 1}, {0, 1, 2, 3, 4, 5}})->UseRealTime();
BENCHMARK(BM_Memcpy)->ArgsProduct({{0, 1}, {0, 1, 2, 3, 4, 5}})->UseRealTime();
BENCHMARK(BM_Swscale)->ArgsProduct({{0, 1}, {0, 1, 2, 3, 4, 5}})->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
  std::vector<tessaron::bench::Ratio> ratios;
  for (int s = 0; s < 2; ++s) {
    for (int k = 0; k < kWorkCount; ++k) {
      // Must spell the registered names exactly, for example "BM_Ours/1/3/real_time"; the last
      // part comes from UseRealTime.
      const std::string args = "/" + std::to_string(s) + "/" + std::to_string(k) + "/real_time";
      ratios.push_back({"BM_Ours" + args, "BM_Memcpy" + args});
      ratios.push_back({"BM_Ours" + args, "BM_Swscale" + args});
#ifdef TESSARON_HAVE_OPENCV
      ratios.push_back({"BM_Ours" + args, "BM_OpenCV" + args});
#endif
    }
  }
  return tessaron::bench::runWithRatios(argc, argv, ratios);
}
