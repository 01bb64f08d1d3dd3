// Scaled display: a 24-bit bottom-up frame stretched with the area-averaging (HALFTONE) scale into the
// 32-bit surface, beside OpenCV's resize on one thread and libswscale's area scaler.
#include <benchmark/benchmark.h>

#include <cstring>
#include <vector>

#include "bench_ratio.h"
#include "platform/scale.h"
#include "tessaron/surface.h"

extern "C" {
#include <libswscale/swscale.h>
}

#ifdef TESSARON_HAVE_OPENCV
#include <opencv2/core.hpp>
#include <opencv2/imgproc.hpp>
#endif

namespace {

using namespace tessaron;

// Each benchmark picks a row of kSizes with its first argument, prepares its buffers, then times
// one scaling, converting or copying call in a loop. Frame supplies the source pixels for all but
// the memcpy cases: a bitmap header beside padded 24-bit rows, so that Surface reads them through
// info() and the other libraries through an explicit stride. BM_HalftoneKernels also switches the
// kernel set and has to put it back for the benchmarks after it. main pairs the results by name,
// with the size index as the first suffix.
struct Frame {
  int w, h;
  std::vector<uint8_t> header;
  std::vector<uint8_t> bits;
  // The 40 zeroed bytes are exactly one BITMAPINFOHEADER. Fields not set below stay 0, which means
  // uncompressed pixels and no colour table.
  Frame(int width, int height) : w(width), h(height), header(40, 0) {
    auto* bih = reinterpret_cast<BITMAPINFOHEADER*>(header.data());
    bih->biSize = 40;
    bih->biWidth = w;
    // A positive height marks the rows as bottom-up.
    bih->biHeight = h;
    bih->biPlanes = 1;
    bih->biBitCount = 24;
    // Rounds each row up to a multiple of four bytes: 640 pixels take 1920 bytes, while 641 would
    // take 1924 for 1923 bytes of pixels.
    size_t stride = ((24 * w + 31) / 32) * 4;
    bits.resize(stride * h);
    // Keeps bits 24..31 of the product, so the bytes look random but are the same in every run:
    // they start 0, 158, 60.
    for (size_t i = 0; i < bits.size(); ++i) bits[i] = static_cast<uint8_t>((i * 2654435761u) >> 24);
  }
  const BITMAPINFO* info() const { return reinterpret_cast<const BITMAPINFO*>(header.data()); }
};

// Source width and height, then target width and height. Index 0 enlarges by 1.25, index 1 halves;
// a new row also needs wider DenseRange and ArgsProduct calls and another suffix in main.
const int kSizes[][4] = {{640, 480, 800, 600}, {1920, 1080, 960, 540}};

void BM_Halftone(benchmark::State& state) {
  const int* s = kSizes[state.range(0)];
  Frame f(s[0], s[1]);
  Surface surface(s[2], s[3]);
  for (auto _ : state) {
    // The target rectangle comes first, then the source one.
    surface.stretchDIBits({0, 0, s[2], s[3]}, {0, 0, s[0], s[1]}, f.bits.data(), f.info(),
                          StretchMode::Halftone);
    benchmark::DoNotOptimize(surface.pixels());
  }
  state.SetLabel(std::to_string(s[0]) + "x" + std::to_string(s[1]) + "->" + std::to_string(s[2]) + "x" +
                 std::to_string(s[3]));
}

// The same with a lower kernel set forced (2: SSSE3, 1: SSE2, 0: plain loops), for machines without AVX2
// or without SSSE3. Compare with OpenCV limited alike, e.g. OPENCV_CPU_DISABLE=AVX512-SKX,AVX512F,AVX2,
// FMA3,AVX,FP16,SSE4.2,POPCNT,SSE4.1,SSSE3 for the SSE2 set (Debian's OpenCV: baseline SSE2).
void BM_HalftoneKernels(benchmark::State& state) {
  const int* s = kSizes[state.range(0)];
  const auto kernels = static_cast<ScaleKernels>(state.range(1));
  // A returned set other than the requested one means the request was not met. Timing it anyway
  // would report another set's speed under this name, so the run is skipped.
  if (setScaleKernels(kernels) != kernels) {
    state.SkipWithError("this processor lacks these kernels");
    setScaleKernels(ScaleKernels::Best);
    return;
  }
  Frame f(s[0], s[1]);
  Surface surface(s[2], s[3]);
  for (auto _ : state) {
    surface.stretchDIBits({0, 0, s[2], s[3]}, {0, 0, s[0], s[1]}, f.bits.data(), f.info(),
                          StretchMode::Halftone);
    benchmark::DoNotOptimize(surface.pixels());
  }
  // The choice is not tied to this Surface; left in place, it would carry over to the benchmarks
  // that run later.
  setScaleKernels(ScaleKernels::Best);
}

// Same sizes and call as BM_Halftone, only with the ColorOnColor mode. main has no pair for it, so
// it serves as a plain time to read beside the others.
void BM_Nearest(benchmark::State& state) {
  const int* s = kSizes[state.range(0)];
  Frame f(s[0], s[1]);
  Surface surface(s[2], s[3]);
  for (auto _ : state) {
    surface.stretchDIBits({0, 0, s[2], s[3]}, {0, 0, s[0], s[1]}, f.bits.data(), f.info(),
                          StretchMode::ColorOnColor);
    benchmark::DoNotOptimize(surface.pixels());
  }
}

void BM_Unscaled(benchmark::State& state) {
  const int* s = kSizes[state.range(0)];
  Frame f(s[0], s[1]);
  // The surface takes the source size, so the stretch is 1:1 although Halftone is asked for.
  Surface surface(s[0], s[1]);
  for (auto _ : state) {
    surface.stretchDIBits({0, 0, s[0], s[1]}, {0, 0, s[0], s[1]}, f.bits.data(), f.info(),
                          StretchMode::Halftone);
    benchmark::DoNotOptimize(surface.pixels());
  }
}

// A lower mark for the scaled cases: it moves only as many bytes as the 32-bit target holds,
// 1,920,000 for 800x600.
void BM_MemcpyOutput(benchmark::State& state) {
  const int* s = kSizes[state.range(0)];
  std::vector<uint32_t> a(size_t(s[2]) * s[3]), b(a.size());
  for (auto _ : state) {
    std::memcpy(b.data(), a.data(), a.size() * 4);
    benchmark::DoNotOptimize(b.data());
  }
}

// The unscaled copy's physical limit: its 32-bit output written once.
void BM_MemcpyFrame(benchmark::State& state) {
  const int* s = kSizes[state.range(0)];
  std::vector<uint32_t> a(size_t(s[0]) * s[1]), b(a.size());
  for (auto _ : state) {
    std::memcpy(b.data(), a.data(), a.size() * 4);
    benchmark::DoNotOptimize(b.data());
  }
}

void BM_Swscale_Area(benchmark::State& state) {
  const int* s = kSizes[state.range(0)];
  Frame f(s[0], s[1]);
  std::vector<uint32_t> out(size_t(s[2]) * s[3]);
  // The context is made once outside the loop, so building the filter tables is not timed.
  SwsContext* ctx = sws_getContext(s[0], s[1], AV_PIX_FMT_BGR24, s[2], s[3], AV_PIX_FMT_BGRA, SWS_AREA,
                                   nullptr, nullptr, nullptr);
  int srcStride = static_cast<int>(((24 * s[0] + 31) / 32) * 4);
  for (auto _ : state) {
    const uint8_t* src[1] = {f.bits.data()};
    uint8_t* dst[1] = {reinterpret_cast<uint8_t*>(out.data())};
    int dstStride[1] = {s[2] * 4};
    sws_scale(ctx, src, &srcStride, 0, s[1], dst, dstStride);
    benchmark::DoNotOptimize(out.data());
  }
  sws_freeContext(ctx);
}

#ifdef TESSARON_HAVE_OPENCV
void opencvResize(benchmark::State& state, int interpolation) {
  cv::setNumThreads(1);
  const int* s = kSizes[state.range(0)];
  Frame f(s[0], s[1]);
  // cv::Mat takes rows before columns, hence height first. It wraps f.bits without copying, so f
  // must outlive src, and the last argument passes the padded stride.
  cv::Mat src(s[1], s[0], CV_8UC3, f.bits.data(), ((24 * s[0] + 31) / 32) * 4);
  cv::Mat dst;
  for (auto _ : state) {
    // The first call allocates dst; later ones reuse it because size and type stay the same. The
    // result keeps three channels, unlike the 32-bit surface.
    cv::resize(src, dst, cv::Size(s[2], s[3]), 0, 0, interpolation);
    benchmark::DoNotOptimize(dst.data);
  }
}
void BM_OpenCV_Area(benchmark::State& state) { opencvResize(state, cv::INTER_AREA); }
// The unscaled copy's peer: 24-bit to 32-bit pixels of the whole picture.
void BM_OpenCV_BgrToBgra(benchmark::State& state) {
  cv::setNumThreads(1);
  const int* s = kSizes[state.range(0)];
  Frame f(s[0], s[1]);
  cv::Mat src(s[1], s[0], CV_8UC3, f.bits.data(), ((24 * s[0] + 31) / 32) * 4);
  cv::Mat dst(s[1], s[0], CV_8UC4);
  for (auto _ : state) {
    cv::cvtColor(src, dst, cv::COLOR_BGR2BGRA);
    benchmark::DoNotOptimize(dst.data);
  }
}
BENCHMARK(BM_OpenCV_BgrToBgra)->DenseRange(0, 1)->Unit(benchmark::kMillisecond);
void BM_OpenCV_Linear(benchmark::State& state) { opencvResize(state, cv::INTER_LINEAR); }
BENCHMARK(BM_OpenCV_Area)->DenseRange(0, 1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_OpenCV_Linear)->DenseRange(0, 1)->Unit(benchmark::kMillisecond);
#endif

BENCHMARK(BM_Halftone)->DenseRange(0, 1)->Unit(benchmark::kMillisecond);
// Six runs, named size first and kernel set second: BM_HalftoneKernels/1/2 is 1920x1080 to 960x540
// with set 2.
BENCHMARK(BM_HalftoneKernels)->ArgsProduct({{0, 1}, {0, 1, 2}})->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Nearest)->DenseRange(0, 1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Unscaled)->DenseRange(0, 1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_MemcpyOutput)->DenseRange(0, 1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_MemcpyFrame)->DenseRange(0, 1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Swscale_Area)->DenseRange(0, 1)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
  std::vector<tessaron::bench::Ratio> ratios;
  for (const std::string n : {"/0", "/1"}) {
    ratios.push_back({"BM_Halftone" + n, "BM_OpenCV_Area" + n});
    ratios.push_back({"BM_Halftone" + n, "BM_OpenCV_Linear" + n});
    ratios.push_back({"BM_Halftone" + n, "BM_Swscale_Area" + n});
    // The kernel number follows the size suffix, matching the argument order in ArgsProduct.
    ratios.push_back({"BM_HalftoneKernels" + n + "/2", "BM_OpenCV_Area" + n});
    ratios.push_back({"BM_HalftoneKernels" + n + "/1", "BM_OpenCV_Area" + n});
    ratios.push_back({"BM_HalftoneKernels" + n + "/0", "BM_OpenCV_Area" + n});
    ratios.push_back({"BM_Halftone" + n, "BM_MemcpyOutput" + n});
    // The unscaled pairs use peers that also work at the source size; BM_MemcpyOutput would be the
    // wrong one, as it copies the target size.
    ratios.push_back({"BM_Unscaled" + n, "BM_OpenCV_BgrToBgra" + n});
    ratios.push_back({"BM_Unscaled" + n, "BM_MemcpyFrame" + n});
  }
  return tessaron::bench::runWithRatios(argc, argv, ratios);
}
