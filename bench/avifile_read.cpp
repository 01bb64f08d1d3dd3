// Reading 1920x1080 AVI files through the frame decompressor (24-bit bottom-up DIB frames), beside
// libavformat + libavcodec (+ libswscale to the same 24-bit bottom-up layout) on the same files in the
// same process: sequential decoding of MJPG, uncompressed and H.264 files (the last also beside
// libavcodec on its default threads), and random access (a jump to a random frame, then its picture).
// Wall time: the reader decodes H.264 read in order on frame threads when the process may use several
// processors (pin with taskset to compare). Files are made in $TESSARON_BENCH_DIR, else the temporary
// folder.
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <filesystem>
#include <random>
#include <string>
#include <vector>

#include "avifile/avi_file.h"
#include "bench_ratio.h"
#include "lav_peer.h"

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libswscale/swscale.h>
}

namespace {

using namespace tessaron;

// Generates test files on the first path request, then times how long it takes to get pictures out
// of them through the AVI reader and through the libav peer. The benchmark argument selects a file
// through PathOf, and both sides open their decoder before the timed loop, so file creation and
// opening stay outside the measurement. Sequential runs step forward through the frames, while
// random runs draw frame numbers from a fixed seed. The files are shared by the benchmarks and
// removed when the process ends. Finally main pairs the timings by benchmark name into a ratio
// table.
constexpr int kW = 1920, kH = 1080, kFrames = 60, kH264Frames = 250;
// DIB rows are padded to a multiple of 4 bytes. Here (1920 * 24 + 31) / 32 = 1440 words, times 4 =
// 5760 bytes, which is exactly 3 * 1920, so this width has no padding. A frame is then 5760 * 1080
// = 6,220,800 bytes.
constexpr size_t kStride = ((kW * 24 + 31) / 32) * 4;
constexpr size_t kFrame = kStride * kH;

std::string Folder() {
  const char* d = std::getenv("TESSARON_BENCH_DIR");
  return d ? d : std::filesystem::temp_directory_path().string();
}

// The files, written once per process (the H.264 one by the ffmpeg command: B-frames, a key frame
// every 250).
struct Files {
  std::string mjpg, raw, h264;
  Files() {
    mjpg = Folder() + "/tess_bench_read_mjpg.avi";
    raw = Folder() + "/tess_bench_read_raw.avi";
    h264 = Folder() + "/tess_bench_read_h264.avi";
    write(mjpg, makeFourCC('M', 'J', 'P', 'G'));
    write(raw, 0);
    const std::string cmd = "ffmpeg -nostdin -v error -y -f lavfi -i testsrc2=size=" + std::to_string(kW) +
                            "x" + std::to_string(kH) + ":rate=25 -frames:v " + std::to_string(kH264Frames) +
                            " -c:v libx264 -preset veryfast '" + h264 + "'";
    // A failed command leaves an empty path, which also tells the destructor that there is no
    // H.264 file to remove.
    if (std::system(cmd.c_str()) != 0) h264.clear();
  }
  ~Files() {
    std::filesystem::remove(mjpg);
    std::filesystem::remove(raw);
    if (!h264.empty()) std::filesystem::remove(h264);
  }
  // Writes kFrames synthetic frames through a compressing stream. A handler code of 0 stores them
  // uncompressed, so both kinds of file share this path and hold the same source pictures.
  static void write(const std::string& path, FOURCC fcc) {
    PAVIFILE f = nullptr;
    PAVISTREAM s = nullptr, c = nullptr;
    AVIFileOpenA(&f, path.c_str(), OF_WRITE | OF_CREATE, nullptr);
    AVISTREAMINFO si{};
    si.fccType = streamtypeVIDEO;
    si.dwRate = 25;
    si.dwScale = 1;
    AVIFileCreateStreamA(f, &s, &si);
    AVICOMPRESSOPTIONS o{};
    o.fccType = ICTYPE_VIDEO;
    o.fccHandler = fcc;
    o.dwKeyFrameEvery = 1;
    // Quality runs from 0 to 10000 in Video for Windows, so 9000 means 90 percent.
    o.dwQuality = 9000;
    o.dwFlags = AVICOMPRESSF_KEYFRAMES | AVICOMPRESSF_VALID;
    AVIMakeCompressedStream(&c, s, &o, nullptr);
    BITMAPINFOHEADER b{};
    b.biSize = 40;
    b.biWidth = kW;
    // A positive height means bottom-up rows: the first row in px is the lowest line of the
    // picture.
    b.biHeight = kH;
    b.biPlanes = 1;
    b.biBitCount = 24;
    b.biSizeImage = static_cast<DWORD>(kFrame);
    // The format goes to the compressing stream before the first frame, because it describes the
    // pixels passed to AVIStreamWrite.
    AVIStreamSetFormat(c, 0, &b, sizeof b);
    std::vector<uint8_t> px(kFrame);
    uint32_t seed = 7;
    for (int i = 0; i < kFrames; ++i) {
      for (int y = 0; y < kH; ++y) {
        uint8_t* row = px.data() + y * kStride;
        for (int x = 0; x < kW; ++x) {
          seed = seed * 1664525u + 1013904223u;
          // Three bits of the generator give noise from 0 to 7. The seed carries on across frames,
          // so the noise does not simply repeat from one picture to the next.
          int n = (seed >> 28) & 7;
          // Bytes are in blue, green, red order. Blue moves by 9 levels a frame and wraps at 256:
          // x = 1919, i = 59, n = 7 gives 239 + 531 + 7 = 777, stored as 9.
          row[3 * x] = static_cast<uint8_t>((x / 8 + i * 9 + n) & 0xFF);
          row[3 * x + 1] = static_cast<uint8_t>((y / 5 + n) & 0xFF);
          row[3 * x + 2] = static_cast<uint8_t>(((x + y) / 12 + i * 3) & 0xFF);
        }
      }
      AVIStreamWrite(c, i, 1, px.data(), static_cast<LONG>(kFrame), AVIIF_KEYFRAME, nullptr, nullptr);
    }
    // Release goes from the wrapper to the stream beneath it and then the file, so that the file
    // is finished before a benchmark reads it.
    AVIStreamRelease(c);
    AVIStreamRelease(s);
    AVIFileRelease(f);
  }
};

// The local static delays the work until the first call and runs it once. Its destructor deletes
// the files at normal process exit.
const Files& TheFiles() {
  static Files files;
  return files;
}
// Asking for one kind creates all three files, even when a filter selects a single benchmark.
// Values other than 0 and 1 select the H.264 file.
const std::string& PathOf(int kind) {
  return kind == 0 ? TheFiles().mjpg : kind == 1 ? TheFiles().raw : TheFiles().h264;
}

// ---- ours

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
  // The count comes from the opened file because lengths differ: 60 frames for the two written
  // here, 250 requested for H.264.
  const LONG frames = AVIStreamGetFrameCount(o.g);
  LONG i = 0;
  for (auto _ : state) {
    // The picture belongs to the decompressor, so it is neither freed here nor kept past the next
    // call.
    void* dib = AVIStreamGetFrame(o.g, i);
    if (!dib) return state.SkipWithError("decode failed");
    benchmark::DoNotOptimize(dib);
    // After the last frame the index returns to 0, so the jump back to the start is part of the
    // measured time.
    i = (i + 1) % frames;
  }
  state.SetItemsProcessed(state.iterations());
}

void BM_AviRandom(benchmark::State& state) {
  Ours o(PathOf(static_cast<int>(state.range(0))));
  if (!o.g) return state.SkipWithError("cannot open");
  std::mt19937 rng(5);
  // Both bounds are inclusive, giving 0 to 59. This fits the two 60-frame files that the random
  // benchmarks are registered with.
  std::uniform_int_distribution<LONG> pick(0, kFrames - 1);
  LONG last = -1;
  for (auto _ : state) {
    LONG i = pick(rng);
    // Drawing 17 twice in a row turns the second into 18, and 59 twice turns it into 0, so the
    // same frame is not requested again immediately.
    if (i == last) i = (i + 1) % kFrames;  // always a real jump
    last = i;
    void* dib = AVIStreamGetFrame(o.g, i);
    if (!dib) return state.SkipWithError("decode failed");
    benchmark::DoNotOptimize(dib);
  }
  state.SetItemsProcessed(state.iterations());
}

// ---- libavformat + libavcodec

void BM_LavSequential(benchmark::State& state) {
  bench::LavPeer l(PathOf(static_cast<int>(state.range(0))), kW, kH, SWS_POINT);
  if (!l.ok()) return state.SkipWithError("cannot open");
  for (auto _ : state) {
    if (!l.next()) return state.SkipWithError("decode failed");
    benchmark::DoNotOptimize(l.data());
  }
  state.SetItemsProcessed(state.iterations());
}

void BM_LavSequentialThreads(benchmark::State& state) {
  // The final 0 is the sole difference from BM_LavSequential; it selects the default threading
  // instead of the peer's own setting.
  bench::LavPeer l(PathOf(static_cast<int>(state.range(0))), kW, kH, SWS_POINT, 0);
  if (!l.ok()) return state.SkipWithError("cannot open");
  for (auto _ : state) {
    if (!l.next()) return state.SkipWithError("decode failed");
    benchmark::DoNotOptimize(l.data());
  }
  state.SetItemsProcessed(state.iterations());
}

void BM_LavRandom(benchmark::State& state) {
  bench::LavPeer l(PathOf(static_cast<int>(state.range(0))), kW, kH, SWS_POINT);
  if (!l.ok()) return state.SkipWithError("cannot open");
  std::mt19937 rng(5);
  std::uniform_int_distribution<int64_t> pick(0, kFrames - 1);
  for (auto _ : state) {
    if (!l.at(pick(rng))) return state.SkipWithError("seek failed");
    benchmark::DoNotOptimize(l.data());
  }
  state.SetItemsProcessed(state.iterations());
}

// Argument: 0 = MJPG, 1 = uncompressed, 2 = H.264.
BENCHMARK(BM_AviSequential)->Arg(0)->Arg(1)->Arg(2)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_LavSequential)->Arg(0)->Arg(1)->Arg(2)->Unit(benchmark::kMillisecond);
// Threads are compared for H.264 alone, the format for which main has a matching ratio row.
BENCHMARK(BM_LavSequentialThreads)->Arg(2)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_AviRandom)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_LavRandom)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
  av_log_set_level(AV_LOG_ERROR);
  // Each pair prints the second time divided by the first, and the names must include the argument
  // suffix. The last two rows compare the reader with itself: 10 ms for a random frame against 5
  // ms for a sequential one prints 0.50. Rows whose benchmarks did not run, for example because of
  // a filter, are left out.
  return tessaron::bench::runWithRatios(argc, argv,
                                        {{"BM_AviSequential/0", "BM_LavSequential/0"},
                                         {"BM_AviSequential/1", "BM_LavSequential/1"},
                                         {"BM_AviSequential/2", "BM_LavSequential/2"},
                                         {"BM_AviSequential/2", "BM_LavSequentialThreads/2"},
                                         {"BM_AviRandom/0", "BM_LavRandom/0"},
                                         {"BM_AviRandom/1", "BM_LavRandom/1"},
                                         {"BM_AviRandom/0", "BM_AviSequential/0"},
                                         {"BM_AviRandom/1", "BM_AviSequential/1"}});
}
