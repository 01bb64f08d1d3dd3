// Colour to gray of 640x480 and 1920x1080 images: ConvertToGray (exact) beside the strict scalar formula,
// our SSE4.1 kernel (for processors without AVX2) and portable table kernel, OpenCV's cvtColor on one thread
// (it rounds, so it is not exact), libswscale and memcpy of the colour frame (the physical limit). Content 0
// is noise (all colours), content 1 a gray picture (B = G = R, as a gray camera delivers it through a colour
// format). The SSE4.1 kernel's peer is OpenCV limited alike:
//   OPENCV_CPU_DISABLE=AVX512-SKX,AVX512F,AVX2,FMA3,AVX,FP16,SSE4.2,POPCNT bench_image_gray
#include <benchmark/benchmark.h>

#include <cstring>
#include <string>
#include <vector>

#include "bench_ratio.h"
#include "image/image_class.h"
#include "pixel/gray.h"
#include "pixel/gray_kernels.h"

extern "C" {
#include <libswscale/swscale.h>
}

#ifdef TESSARON_HAVE_OPENCV
#include <opencv2/core.hpp>
#include <opencv2/imgproc.hpp>
#endif

namespace {

using namespace tessaron;

// Each benchmark takes two arguments, an index into this table and the content, and builds its own
// Images from them before timing starts. An iteration then converts or copies the whole colour
// picture once, and Label reports size and throughput after the loop. The main function pairs
// results by benchmark name, where the first number is an index here, so reordering these rows
// changes what the names mean.
const int kSizes[][2] = {{640, 480}, {1920, 1080}};

struct Images {
  ImageClass colour, gray;
  Images(int size, int content) {
    const int w = kSizes[size][0], h = kSizes[size][1];
    colour.Init(w, h, IMAGE_COLOR);
    gray.Init(w, h, IMAGE_GRAY);
    // The fixed seed gives every benchmark the same bytes for a given size and content, so their
    // times compare like with like.
    uint32_t s = 12345;
    for (int32_t i = 0; i < colour.m_nDataSize; ++i) {
      // The unsigned arithmetic wraps modulo 2^32, and the top byte is used because the low bits
      // of such a generator repeat after short periods. The first step gives s = 87628868, so the
      // first byte is 5.
      s = s * 1664525u + 1013904223u;
      colour.m_pBits[i] = static_cast<uint8_t>(s >> 24);
    }
    if (content == 1) {
      for (int y = 0; y < h; ++y) {
        uint8_t* row = colour.m_pBits + static_cast<size_t>(y) * colour.m_nStride;
        // Blue is copied over green and red, so the picture stays noisy from pixel to pixel but
        // has only gray values.
        for (int x = 0; x < w; ++x) row[3 * x + 1] = row[3 * x + 2] = row[3 * x];
      }
    }
    // Writing the destination here also touches its memory before the timed loop.
    std::memset(gray.m_pBits, 0, static_cast<size_t>(gray.m_nDataSize));
  }
};

void Label(benchmark::State& state) {
  const int* s = kSizes[state.range(0)];
  state.SetLabel(std::to_string(s[0]) + "x" + std::to_string(s[1]) + (state.range(1) ? " gray" : " noise"));
  // Counts colour bytes read, not gray bytes written: 640 x 480 x 3 = 921600 per iteration. The
  // iteration count is final only after the loop, so Label has to be called there.
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * s[0] * s[1] * 3);
}

void BM_ConvertToGray(benchmark::State& state) {
  Images im(static_cast<int>(state.range(0)), static_cast<int>(state.range(1)));
  for (auto _ : state) {
    im.colour.ConvertToGray(&im.gray);
    // This and the clobber below make the compiler treat the gray pixels as read, so it can't drop
    // the stores.
    benchmark::DoNotOptimize(im.gray.m_pBits);
    benchmark::ClobberMemory();
  }
  Label(state);
}

void BM_TableKernelScalar(benchmark::State& state) {
  Images im(static_cast<int>(state.range(0)), static_cast<int>(state.range(1)));
  for (auto _ : state) {
    // Calling the kernel directly measures the table path whatever the processor offers.
    gray_detail::RowsScalar(im.colour.m_pBits, im.colour.m_nStride, im.gray.m_pBits, im.gray.m_nStride,
                            im.colour.m_nWidth, im.colour.m_nHeight);
    benchmark::DoNotOptimize(im.gray.m_pBits);
    benchmark::ClobberMemory();
  }
  Label(state);
}

void BM_Sse41Kernel(benchmark::State& state) {
  Images im(static_cast<int>(state.range(0)), static_cast<int>(state.range(1)));
  for (auto _ : state) {
    gray_detail::RowsSse41(im.colour.m_pBits, im.colour.m_nStride, im.gray.m_pBits, im.gray.m_nStride,
                           im.colour.m_nWidth, im.colour.m_nHeight);
    benchmark::DoNotOptimize(im.gray.m_pBits);
    benchmark::ClobberMemory();
  }
  Label(state);
}

void BM_StrictFormulaLoop(benchmark::State& state) {
  Images im(static_cast<int>(state.range(0)), static_cast<int>(state.range(1)));
  for (auto _ : state) {
    for (int y = 0; y < im.colour.m_nHeight; ++y) {
      const uint8_t* c = im.colour.m_pBits + static_cast<size_t>(y) * im.colour.m_nStride;
      uint8_t* g = im.gray.m_pBits + static_cast<size_t>(y) * im.gray.m_nStride;
      // The three bytes of a pixel lie in memory as blue, green, red.
      for (int x = 0; x < im.colour.m_nWidth; ++x) g[x] = GrayOf(c[3 * x], c[3 * x + 1], c[3 * x + 2]);
    }
    benchmark::DoNotOptimize(im.gray.m_pBits);
    benchmark::ClobberMemory();
  }
  Label(state);
}

void BM_Memcpy(benchmark::State& state) {
  Images im(static_cast<int>(state.range(0)), static_cast<int>(state.range(1)));
  std::vector<uint8_t> out(static_cast<size_t>(im.colour.m_nDataSize));
  for (auto _ : state) {
    std::memcpy(out.data(), im.colour.m_pBits, out.size());
    benchmark::DoNotOptimize(out.data());
    benchmark::ClobberMemory();
  }
  Label(state);
}

void BM_Swscale(benchmark::State& state) {
  Images im(static_cast<int>(state.range(0)), static_cast<int>(state.range(1)));
  const int w = im.colour.m_nWidth, h = im.colour.m_nHeight;
  // Made once outside the loop, so its setup isn't timed. Source and destination sizes are equal,
  // which leaves only the format change to do.
  SwsContext* ctx =
      sws_getContext(w, h, AV_PIX_FMT_BGR24, w, h, AV_PIX_FMT_GRAY8, SWS_POINT, nullptr, nullptr, nullptr);
  for (auto _ : state) {
    const uint8_t* src[1] = {im.colour.m_pBits};
    int srcStride[1] = {im.colour.m_nStride};
    uint8_t* dst[1] = {im.gray.m_pBits};
    int dstStride[1] = {im.gray.m_nStride};
    sws_scale(ctx, src, srcStride, 0, h, dst, dstStride);
    benchmark::DoNotOptimize(im.gray.m_pBits);
    benchmark::ClobberMemory();
  }
  sws_freeContext(ctx);
  Label(state);
}

#ifdef TESSARON_HAVE_OPENCV
void BM_OpenCV(benchmark::State& state) {
  cv::setNumThreads(1);
  Images im(static_cast<int>(state.range(0)), static_cast<int>(state.range(1)));
  const int w = im.colour.m_nWidth, h = im.colour.m_nHeight;
  // Both Mats wrap the existing buffers without copying, so im must outlive them.
  cv::Mat src(h, w, CV_8UC3, im.colour.m_pBits, static_cast<size_t>(im.colour.m_nStride));
  cv::Mat dst(h, w, CV_8UC1, im.gray.m_pBits, static_cast<size_t>(im.gray.m_nStride));
  for (auto _ : state) {
    // The destination already has the right size and type, so cvtColor keeps it and writes
    // straight into im.gray.
    cv::cvtColor(src, dst, cv::COLOR_BGR2GRAY);
    benchmark::DoNotOptimize(dst.data);
    benchmark::ClobberMemory();
  }
  Label(state);
}
BENCHMARK(BM_OpenCV)->ArgsProduct({{0, 1}, {0, 1}})->Unit(benchmark::kMicrosecond);
#endif

BENCHMARK(BM_ConvertToGray)->ArgsProduct({{0, 1}, {0, 1}})->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_Sse41Kernel)->ArgsProduct({{0, 1}, {0, 1}})->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_TableKernelScalar)->ArgsProduct({{0, 1}, {0, 1}})->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_StrictFormulaLoop)->ArgsProduct({{0, 1}, {0, 1}})->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_Swscale)->ArgsProduct({{0, 1}, {0}})->Unit(benchmark::kMicrosecond);
// Only content 0 is run, since the time of a copy doesn't depend on the byte values.
BENCHMARK(BM_Memcpy)->ArgsProduct({{0, 1}, {0}})->Unit(benchmark::kMicrosecond);

}  // namespace

int main(int argc, char** argv) {
  std::vector<tessaron::bench::Ratio> ratios;
  for (const std::string size : {"/0", "/1"}) {
    for (const std::string content : {"/0", "/1"}) {
      // The suffixes must spell the registered arguments exactly: "/1" and "/0" give
      // BM_ConvertToGray/1/0, the 1920x1080 noise run.
      const std::string ours = "BM_ConvertToGray" + size + content;
      ratios.push_back({ours, "BM_OpenCV" + size + content});
      ratios.push_back({ours, "BM_StrictFormulaLoop" + size + content});
      ratios.push_back({ours, "BM_TableKernelScalar" + size + content});
      ratios.push_back({"BM_Sse41Kernel" + size + content, "BM_OpenCV" + size + content});
      // The peer's content is fixed at "/0" because no other is registered, so the gray run /1/1
      // is set against BM_Swscale/1/0.
      ratios.push_back({ours, "BM_Swscale" + size + "/0"});
      ratios.push_back({ours, "BM_Memcpy" + size + "/0"});
    }
  }
  return tessaron::bench::runWithRatios(argc, argv, ratios);
}
