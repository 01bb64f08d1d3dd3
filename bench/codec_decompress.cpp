// Stream-callback work per frame: decompress (or, for raw 16- and 32-bit driver frames, the engine's
// one-pass conversion to 24 bits) into a 24-bit bottom-up frame buffer, at 640x480 and 1920x1080 on one
// thread, beside memcpy of the output frame (the physical limit), OpenCV's cvtColor with one thread,
// libswscale and, for MJPG, tjDecompress2. Input frames come from a ring larger than the caches, as from a
// driver.
#include <benchmark/benchmark.h>
#include <turbojpeg.h>

#include <algorithm>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "bench_ratio.h"
#include "codec/codec.h"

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

const int kSizes[][2] = {{640, 480}, {1920, 1080}};

// The values are benchmark arguments and indexes into kNames, so order matters in the argument
// lists too. The two Direct entries use the same input as kRgb555 and kRgb32, but BM_Ours has the
// decompressor itself produce 24 bits for them.
enum Format {
  kRgb24Bu,
  kRgb24Td,
  kRgb555,
  kRgb32,
  kYuy2,
  kUyvy,
  kNv12,
  kI420,
  kMjpg,
  kRgb555Direct,
  kRgb32Direct
};
const char* const kNames[] = {"RGB24bu", "RGB24td", "RGB555", "RGB32",      "YUY2",     "UYVY",
                              "NV12",    "I420",    "MJPG",   "RGB555to24", "RGB32to24"};
constexpr int kFormatCount = 11;

// Bytes in a DIB row, rounded up to a multiple of 4. At 24 bits, 640 pixels give 1920 bytes, and
// 641 pixels (1923 bytes) give 1924.
size_t Stride(int w, int bits) { return ((static_cast<size_t>(w) * bits + 31) / 32) * 4; }

// A ring of input frames of one format, together > 96 MB (at least 2 frames), and the output buffers.
struct Input {
  // Both stay positive. Only in.biHeight carries the row direction.
  int w, h;
  Format fmt;
  BITMAPINFOHEADER in{};
  std::vector<uint8_t> block;  // format block (masks/palette none needed here)
  std::vector<std::vector<uint8_t>> ring;
  std::vector<uint8_t> out;  // 24-bit bottom-up frame buffer
  // Stays 0 for MJPG, whose frames differ in length; there each ring entry's own size counts.
  size_t frameSize = 0;

  Input(int width, int height, Format f) : w(width), h(height), fmt(f) {
    in.biSize = 40, in.biWidth = w, in.biHeight = h, in.biPlanes = 1;
    switch (f) {
      case kRgb24Bu:
        in.biBitCount = 24;
        break;
      case kRgb24Td:
        // A negative height marks the rows as stored top first.
        in.biBitCount = 24, in.biHeight = -h;
        break;
      case kRgb555:
      case kRgb555Direct:
        // biCompression stays 0 (BI_RGB), which for 16 bits means 5-5-5, so no colour masks have
        // to follow the header.
        in.biBitCount = 16;
        break;
      case kRgb32:
      case kRgb32Direct:
        in.biBitCount = 32;
        break;
      case kYuy2:
        in.biBitCount = 16, in.biCompression = kFccYUY2;
        break;
      case kUyvy:
        in.biBitCount = 16, in.biCompression = kFccUYVY;
        break;
      case kNv12:
        in.biBitCount = 12, in.biCompression = kFccNV12;
        break;
      case kI420:
        in.biBitCount = 12, in.biCompression = kFccI420;
        break;
      case kMjpg:
        in.biBitCount = 24, in.biCompression = kFccMJPG;
        break;
    }
    block.assign(reinterpret_cast<uint8_t*>(&in), reinterpret_cast<uint8_t*>(&in) + 40);
    // The fixed seed gives the same noise, and so the same JPEG input, on every run.
    std::mt19937 rng(1);
    if (f == kMjpg) {
      // Camera-like content: smooth shading with a little noise, quality 85, 4:2:2 as webcams send.
      tjhandle tj = tjInitCompress();
      std::vector<uint8_t> pic(static_cast<size_t>(w) * h * 3);
      // Eight pictures, the blue gradient shifted by 3 pixels from one to the next.
      for (int k = 0; k < 8; ++k) {
        for (int y = 0; y < h; ++y)
          for (int x = 0; x < w; ++x) {
            uint8_t* p = &pic[(static_cast<size_t>(y) * w + x) * 3];
            // Noise from -4 to 4, shared by the pixel's three channels.
            const int n = static_cast<int>(rng() % 9) - 4;
            // The clamp is needed at the right edge: with w = 640, x = 639 and k = 7, 660 * 255 /
            // 640 is 262 before noise, which would wrap in a byte.
            p[0] = static_cast<uint8_t>(std::clamp((x + 3 * k) * 255 / w + n, 0, 255));
            p[1] = static_cast<uint8_t>(std::clamp(y * 255 / h + n, 0, 255));
            // Red is a checkerboard of 40-pixel squares at levels 60 and 180, which adds sharp
            // edges to the smooth shading.
            p[2] = static_cast<uint8_t>(std::clamp(((x / 40 + y / 40) % 2) * 120 + 60 + n, 0, 255));
          }
        // A null buffer lets TurboJPEG allocate one for each picture. The ring takes a copy of the
        // bytes actually written, so the buffer is freed right after.
        unsigned char* buf = nullptr;
        unsigned long size = 0;
        tjCompress2(tj, pic.data(), w, w * 3, h, TJPF_BGR, &buf, &size, TJSAMP_422, 85, 0);
        ring.emplace_back(buf, buf + size);
        tjFree(buf);
      }
      tjDestroy(tj);
    } else {
      frameSize = FormatFrameSize(in);
      // As many frames as fit in 64 MiB, but at least two: 10 for 1920x1080 at 24 bits (6220800
      // bytes each), 109 for 640x480 at 16 bits.
      const size_t n = std::max<size_t>(2, (64u << 20) / frameSize);
      ring.resize(n);
      // Declared outside the loop so that the sequence runs on and the frames differ. It must not
      // be zero, since the shifts and xors below would then yield zero for ever.
      uint64_t x = 88172645463325252ull;
      for (auto& r : ring) {
        r.resize(frameSize);
        for (size_t i = 0; i < frameSize; i += 8) {
          x ^= x << 13, x ^= x >> 7, x ^= x << 17;
          // The last step copies only what is left: a size of 12 would take 8 bytes and then 4.
          std::memcpy(&r[i], &x, std::min<size_t>(8, frameSize - i));
        }
      }
    }
    out.assign(Stride(w, 24) * h, 0);
  }
};

// Best of five short runs: the machine may be shared, and the ratios compare the best runs.
void Best(benchmark::internal::Benchmark* b) {
  // Each setting here becomes part of the reported name, which main spells out again as
  // "/min_time:0.100/repeats:5_min". Changing the time, the repetitions or the statistic's name
  // means changing it there too.
  b->Unit(benchmark::kMicrosecond)
      ->MinTime(0.1)
      ->Repetitions(5)
      ->ReportAggregatesOnly(true)
      ->ComputeStatistics("min",
                          [](const std::vector<double>& v) { return *std::min_element(v.begin(), v.end()); });
}

void Label(benchmark::State& state, const Input& in) {
  state.SetLabel(std::string(kNames[in.fmt]) + " " + std::to_string(in.w) + "x" + std::to_string(in.h));
}

// Ours: what the stream callback does per frame.
void BM_Ours(benchmark::State& state) {
  const int* s = kSizes[state.range(0)];
  Input in(s[0], s[1], static_cast<Format>(state.range(1)));
  BITMAPINFOHEADER out{};
  // The positive height asks for bottom-up output, so kRgb24Td has its rows reversed on the way.
  out.biSize = 40, out.biWidth = in.w, out.biHeight = in.h, out.biPlanes = 1;
  // For kRgb555 and kRgb32 the output keeps the input's depth. The decompressor is still located
  // and begun, but the loop never calls it for these two.
  out.biBitCount = in.fmt == kRgb555 ? 16 : in.fmt == kRgb32 ? 32 : 24;
  // Begin has to succeed before the loop may call Decompress. Both happen once, outside the
  // timing.
  auto d = CodecRegistry::Instance().LocateDecompressor(&in.in, sizeof(in.in), &out);
  if (!d || d->Begin(&in.in, sizeof(in.in), &out) != kIcOk) {
    state.SkipWithError("no decompressor");
    return;
  }
  size_t i = 0;
  for (auto _ : state) {
    const auto& src = in.ring[i++ % in.ring.size()];
    if (in.fmt == kRgb555 || in.fmt == kRgb32) {
      // The decompressor would only copy these rows: the engine converts from the driver's frame.
      const int bits = in.fmt == kRgb555 ? 16 : 32;
      (in.fmt == kRgb555 ? ConvertRgb555ToBgr24 : ConvertBgrx32ToBgr24)(
          src.data(), static_cast<ptrdiff_t>(Stride(in.w, bits)), in.out.data(),
          static_cast<ptrdiff_t>(Stride(in.w, 24)), in.w, in.h);
    } else {
      // The source size is taken from the ring entry because MJPG frames vary in length.
      d->Decompress(src.data(), src.size(), in.out.data(), in.out.size());
    }
    benchmark::DoNotOptimize(in.out.data());
    benchmark::ClobberMemory();
  }
  Label(state, in);
}

// memcpy of one output frame from a cold source frame.
void BM_Memcpy(benchmark::State& state) {
  const int* s = kSizes[state.range(0)];
  // The size is that of the 24-bit output whatever the input format, so this benchmark takes only
  // the size argument and one result serves all formats in main.
  const size_t size = Stride(s[0], 24) * s[1];
  const size_t n = std::max<size_t>(2, (64u << 20) / size);
  std::vector<std::vector<uint8_t>> ring(n, std::vector<uint8_t>(size, 1));
  std::vector<uint8_t> out(size);
  size_t i = 0;
  for (auto _ : state) {
    std::memcpy(out.data(), ring[i++ % n].data(), size);
    benchmark::DoNotOptimize(out.data());
    benchmark::ClobberMemory();
  }
  state.SetLabel(std::to_string(s[0]) + "x" + std::to_string(s[1]));
}

void BM_Turbo(benchmark::State& state) {
  const int* s = kSizes[state.range(0)];
  Input in(s[0], s[1], kMjpg);
  tjhandle tj = tjInitDecompress();
  size_t i = 0;
  for (auto _ : state) {
    const auto& src = in.ring[i++ % in.ring.size()];
    // The bottom-up flag and the padded pitch give the same buffer layout that BM_Ours asks for.
    tjDecompress2(tj, src.data(), src.size(), in.out.data(), in.w, static_cast<int>(Stride(in.w, 24)), in.h,
                  TJPF_BGR, TJFLAG_BOTTOMUP);
    benchmark::DoNotOptimize(in.out.data());
    benchmark::ClobberMemory();
  }
  tjDestroy(tj);
  Label(state, in);
}

void BM_Swscale(benchmark::State& state) {
  const int* s = kSizes[state.range(0)];
  const auto fmt = static_cast<Format>(state.range(1));
  Input in(s[0], s[1], fmt);
  // The default covers both 24-bit inputs, which differ only in row order. MJPG is not registered
  // for this benchmark.
  AVPixelFormat pf = AV_PIX_FMT_BGR24;
  switch (fmt) {
    case kRgb555:
    case kRgb555Direct:
      pf = AV_PIX_FMT_RGB555LE;
      break;
    case kRgb32:
    case kRgb32Direct:
      pf = AV_PIX_FMT_BGR0;
      break;
    case kYuy2:
      pf = AV_PIX_FMT_YUYV422;
      break;
    case kUyvy:
      pf = AV_PIX_FMT_UYVY422;
      break;
    case kNv12:
      pf = AV_PIX_FMT_NV12;
      break;
    case kI420:
      pf = AV_PIX_FMT_YUV420P;
      break;
    default:
      break;
  }
  SwsContext* ctx =
      sws_getContext(in.w, in.h, pf, in.w, in.h, AV_PIX_FMT_BGR24, SWS_POINT, nullptr, nullptr, nullptr);
  // Chroma width, rounded up so that an odd last pixel still has its sample: 641 gives 321.
  const int w = in.w, h = in.h, cw = (w + 1) / 2;
  const int outStride = static_cast<int>(Stride(w, 24));
  size_t i = 0;
  for (auto _ : state) {
    const uint8_t* p = in.ring[i++ % in.ring.size()].data();
    const uint8_t* src[4] = {p, nullptr, nullptr, nullptr};
    int stride[4] = {0, 0, 0, 0};
    switch (fmt) {
      case kRgb24Bu:
        stride[0] = outStride;
        break;
      case kRgb24Td:  // bottom-up output: walk the top-down source upwards
        // The source rows have the output's length, so outStride serves both. At 640x480 the walk
        // starts 479 * 1920 = 919680 bytes in.
        src[0] = p + static_cast<size_t>(h - 1) * outStride, stride[0] = -outStride;
        break;
      case kRgb555:
      case kRgb555Direct:
        stride[0] = static_cast<int>(Stride(w, 16));
        break;
      case kRgb32:
      case kRgb32Direct:
        stride[0] = 4 * w;
        break;
      case kYuy2:
      case kUyvy:
        // Two pixels share 4 bytes, so a 640-pixel row takes 4 * 320 = 1280.
        stride[0] = 4 * cw;
        break;
      case kNv12:
        // One plane of interleaved chroma follows the luma. At 640x480 it starts at 307200, and
        // its rows are 640 bytes, as long as the luma's.
        src[1] = p + static_cast<size_t>(w) * h, stride[0] = w, stride[1] = 2 * cw;
        break;
      case kI420:
        // Two chroma planes follow the luma. At 640x480 the first starts at 307200 and the second
        // 320 * 240 = 76800 bytes later, at 384000.
        src[1] = p + static_cast<size_t>(w) * h, src[2] = src[1] + static_cast<size_t>(cw) * ((h + 1) / 2);
        stride[0] = w, stride[1] = stride[2] = cw;
        break;
      default:
        break;
    }
    uint8_t* dst[4] = {in.out.data(), nullptr, nullptr, nullptr};
    int dstStride[4] = {outStride, 0, 0, 0};
    sws_scale(ctx, src, stride, 0, h, dst, dstStride);
    benchmark::DoNotOptimize(in.out.data());
    benchmark::ClobberMemory();
  }
  sws_freeContext(ctx);
  Label(state, in);
}

#ifdef TESSARON_HAVE_OPENCV
void BM_OpenCV(benchmark::State& state) {
  cv::setNumThreads(1);
  const int* s = kSizes[state.range(0)];
  const auto fmt = static_cast<Format>(state.range(1));
  Input in(s[0], s[1], fmt);
  const int w = in.w, h = in.h;
  // Wraps in.out with its padded row length. Size and type match what the calls below produce, so
  // they write into it and do not allocate.
  cv::Mat dst(h, w, CV_8UC3, in.out.data(), Stride(w, 24));
  size_t i = 0;
  for (auto _ : state) {
    uint8_t* p = in.ring[i++ % in.ring.size()].data();
    switch (fmt) {
      case kRgb24Bu:
        cv::Mat(h, w, CV_8UC3, p, Stride(w, 24)).copyTo(dst);
        break;
      case kRgb24Td:
        cv::flip(cv::Mat(h, w, CV_8UC3, p, Stride(w, 24)), dst, 0);
        break;
      case kRgb555:
      case kRgb555Direct:
        cv::cvtColor(cv::Mat(h, w, CV_8UC2, p, Stride(w, 16)), dst, cv::COLOR_BGR5552BGR);
        break;
      case kRgb32:
      case kRgb32Direct:
        cv::cvtColor(cv::Mat(h, w, CV_8UC4, p), dst, cv::COLOR_BGRA2BGR);
        break;
      case kYuy2:
        cv::cvtColor(cv::Mat(h, w, CV_8UC2, p), dst, cv::COLOR_YUV2BGR_YUY2);
        break;
      case kUyvy:
        cv::cvtColor(cv::Mat(h, w, CV_8UC2, p), dst, cv::COLOR_YUV2BGR_UYVY);
        break;
      case kNv12:
        // OpenCV takes luma and chroma as one single-channel image half as tall again: 480 rows
        // become 720. This relies on an even height.
        cv::cvtColor(cv::Mat(h * 3 / 2, w, CV_8UC1, p), dst, cv::COLOR_YUV2BGR_NV12);
        break;
      case kI420:
        cv::cvtColor(cv::Mat(h * 3 / 2, w, CV_8UC1, p), dst, cv::COLOR_YUV2BGR_I420);
        break;
      default:
        break;
    }
    benchmark::DoNotOptimize(in.out.data());
    benchmark::ClobberMemory();
  }
  Label(state, in);
}
// The list leaves out 8, kMjpg, for which the switch has no case.
BENCHMARK(BM_OpenCV)->ArgsProduct({{0, 1}, {0, 1, 2, 3, 4, 5, 6, 7, 9, 10}})->Apply(Best);
#endif

BENCHMARK(BM_Ours)->ArgsProduct({{0, 1}, {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10}})->Apply(Best);
BENCHMARK(BM_Memcpy)->ArgsProduct({{0, 1}})->Apply(Best);
BENCHMARK(BM_Turbo)->ArgsProduct({{0, 1}})->Apply(Best);
BENCHMARK(BM_Swscale)->ArgsProduct({{0, 1}, {0, 1, 2, 3, 4, 5, 6, 7, 9, 10}})->Apply(Best);

}  // namespace

int main(int argc, char** argv) {
  std::vector<tessaron::bench::Ratio> ratios;
  for (int s = 0; s < 2; ++s) {
    for (int f = 0; f < kFormatCount; ++f) {
      // The suffix that the settings in Best add to each name, ending in the "min" statistic, so
      // the ratios compare the fastest of the five runs.
      const std::string min = "/min_time:0.100/repeats:5_min";
      const std::string args = "/" + std::to_string(s) + "/" + std::to_string(f) + min;
      const std::string ours = "BM_Ours" + args;
      ratios.push_back({ours, "BM_Memcpy/" + std::to_string(s) + min});
      // MJPG is set against TurboJPEG, and the continue skips the two peers that are not
      // registered for it.
      if (f == kMjpg) {
        ratios.push_back({ours, "BM_Turbo/" + std::to_string(s) + min});
        continue;
      }
      ratios.push_back({ours, "BM_OpenCV" + args});
      ratios.push_back({ours, "BM_Swscale" + args});
    }
  }
  return tessaron::bench::runWithRatios(argc, argv, ratios);
}
