// SaveJPEG of a 1920x1080 colour image at quality 90 beside a plain loop of the same libjpeg calls on
// ready top-down RGB pixels (the cost of the libjpeg calls themselves) and beside tjCompress2 (TurboJPEG,
// 4:2:0 like libjpeg's defaults). All three write the file to the same place.
#include <benchmark/benchmark.h>
#include <turbojpeg.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <string>
#include <vector>

#include "bench_ratio.h"
#include "image/image_class.h"

// After our headers: jpeglib.h defines TRUE and FALSE as macros.
#include <jpeglib.h>

namespace {

using namespace tessaron;

// Three benchmarks encode the same synthetic picture and write it to a file once per iteration.
// Each builds its own Source from the image type in state.range(0) before the loop, so making the
// picture is not timed. BM_SaveJPEG starts from the bottom-up image, while the two peers read the
// packed top-down copy and so skip the flip. main then pairs the "min" aggregates by name, which
// ties it to the arguments and repetitions in the registering macro.
constexpr int kW = 1920, kH = 1080, kQuality = 90;

std::string OutPath(const char* name) {
  // /dev/shm is memory-backed on Linux, so disk speed stays out of the timing where it is
  // writable. The process id below keeps simultaneous runs from sharing a file.
  const char* dir = access("/dev/shm", W_OK) == 0 ? "/dev/shm" : "/tmp";
  return std::string(dir) + "/tessaron-bench-" + std::to_string(getpid()) + "-" + name + ".jpg";
}

// A picture with smooth gradients, edges and some noise, stored bottom-up BGR.
struct Source {
  ImageClass image;
  // Rows follow each other without padding: 5760 bytes each in colour, 1920 in gray, where there
  // is one byte per pixel despite the name.
  std::vector<uint8_t> rgbTopDown;
  explicit Source(int32_t type) {
    image.Init(kW, kH, type);
    const int c = type == IMAGE_COLOR ? 3 : 1;
    // The fixed seed gives each benchmark identical pixels; a varying one would change the amount
    // of JPEG data between runs.
    uint32_t s = 7;
    for (int y = 0; y < kH; ++y) {
      uint8_t* row = image.m_pBits + static_cast<size_t>(y) * image.m_nStride;
      for (int x = 0; x < kW; ++x) {
        s = s * 1664525u + 1013904223u;
        // The top four bits give 0..15, so the noise lies in -8..7.
        const int noise = static_cast<int>(s >> 28) - 8;
        const int edge = ((x / 160 + y / 120) % 2) * 60;
        for (int k = 0; k < c; ++k) {
          // The mask wraps instead of clamping, also below zero: a sum of -8 becomes 248. At x=90,
          // y=70, k=0 the sum is 10 + 30 + 0 plus noise.
          const int v = (x * (k + 1) / 9 + y * (3 - k) / 7 + edge + noise) & 255;
          row[c * x + k] = static_cast<uint8_t>(v);
        }
      }
    }
    for (int r = 0; r < kH; ++r) {
      // r counts from the top, so r=0 reads the last row in memory, 1079.
      const uint8_t* row = image.m_pBits + static_cast<size_t>(kH - 1 - r) * image.m_nStride;
      for (int x = 0; x < kW; ++x) {
        if (c == 3) {
          rgbTopDown.insert(rgbTopDown.end(), {row[3 * x + 2], row[3 * x + 1], row[3 * x]});
        } else {
          rgbTopDown.push_back(row[x]);
        }
      }
    }
  }
};

void BM_SaveJPEG(benchmark::State& state) {
  Source src(static_cast<int32_t>(state.range(0)));
  const std::string path = OutPath("save");
  for (auto _ : state) {
    if (!src.image.SaveJPEG(path, kQuality)) state.SkipWithError("SaveJPEG failed");
  }
  std::remove(path.c_str());
}

void BM_PlainLibjpeg(benchmark::State& state) {
  Source src(static_cast<int32_t>(state.range(0)));
  const int c = state.range(0) == IMAGE_COLOR ? 3 : 1;
  const std::string path = OutPath("plain");
  for (auto _ : state) {
    FILE* f = std::fopen(path.c_str(), "wb");
    jpeg_compress_struct cinfo;
    jpeg_error_mgr jerr;
    cinfo.err = jpeg_std_error(&jerr);
    jpeg_create_compress(&cinfo);
    jpeg_stdio_dest(&cinfo, f);
    cinfo.image_width = kW;
    cinfo.image_height = kH;
    cinfo.input_components = c;
    cinfo.in_color_space = c == 3 ? JCS_RGB : JCS_GRAYSCALE;
    // Needs in_color_space set first, since the defaults depend on it, and must precede
    // jpeg_set_quality, whose tables it would overwrite.
    jpeg_set_defaults(&cinfo);
    jpeg_set_quality(&cinfo, kQuality, TRUE);
    jpeg_start_compress(&cinfo, TRUE);
    while (cinfo.next_scanline < cinfo.image_height) {
      JSAMPROW row = src.rgbTopDown.data() + static_cast<size_t>(cinfo.next_scanline) * kW * c;
      jpeg_write_scanlines(&cinfo, &row, 1);
    }
    jpeg_finish_compress(&cinfo);
    // Closed only after jpeg_finish_compress, which still writes buffered data to f.
    std::fclose(f);
    jpeg_destroy_compress(&cinfo);
  }
  std::remove(path.c_str());
}

void BM_TjCompress2(benchmark::State& state) {
  Source src(static_cast<int32_t>(state.range(0)));
  const bool colour = state.range(0) == IMAGE_COLOR;
  const std::string path = OutPath("tj");
  tjhandle tj = tjInitCompress();
  // Starting from null lets TurboJPEG allocate the buffer; later iterations hand it back for
  // reuse, so it is freed once after the loop.
  unsigned char* out = nullptr;
  unsigned long size = 0;
  for (auto _ : state) {
    // The 0 after the width is the pitch and means tightly packed rows, as rgbTopDown has.
    tjCompress2(tj, src.rgbTopDown.data(), kW, 0, kH, colour ? TJPF_RGB : TJPF_GRAY, &out, &size,
                colour ? TJSAMP_420 : TJSAMP_GRAY, kQuality, 0);
    FILE* f = std::fopen(path.c_str(), "wb");
    std::fwrite(out, 1, size, f);
    std::fclose(f);
  }
  tjFree(out);
  tjDestroy(tj);
  std::remove(path.c_str());
}

// Best of several repetitions: the machine may be shared, and the ratios compare the best runs.
double Min(const std::vector<double>& v) { return *std::min_element(v.begin(), v.end()); }
#define TESSARON_JPEG_BENCH(fn)       \
  BENCHMARK(fn)                       \
      ->Arg(IMAGE_COLOR)              \
      ->Arg(IMAGE_GRAY)               \
      ->Unit(benchmark::kMillisecond) \
      ->Repetitions(7)                \
      ->ComputeStatistics("min", Min)
TESSARON_JPEG_BENCH(BM_SaveJPEG);
TESSARON_JPEG_BENCH(BM_PlainLibjpeg);
TESSARON_JPEG_BENCH(BM_TjCompress2);

}  // namespace

int main(int argc, char** argv) {
  std::vector<tessaron::bench::Ratio> ratios;
  for (const std::string t : {"/0", "/1"}) {
    // Expands to names such as BM_SaveJPEG/0/repeats:7_min, so a change to Repetitions(7) or to
    // the statistic's name has to be made here too.
    ratios.push_back({"BM_SaveJPEG" + t + "/repeats:7_min", "BM_PlainLibjpeg" + t + "/repeats:7_min"});
    ratios.push_back({"BM_SaveJPEG" + t + "/repeats:7_min", "BM_TjCompress2" + t + "/repeats:7_min"});
  }
  return tessaron::bench::runWithRatios(argc, argv, ratios);
}
