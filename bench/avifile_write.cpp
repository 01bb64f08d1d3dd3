// Writing 1920x1080 frames through the AVI file layer, beside its peers on the same disk:
// uncompressed frames against plain write() of the same bytes to a file in the same folder, and MJPG
// at quality 90 through the compressing stream against a tjCompress2 loop on the same frames.
// The folder is $TESSARON_BENCH_DIR, else the system's temporary folder.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <turbojpeg.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "avifile/avi_file.h"
#include "bench_ratio.h"

namespace {

using namespace tessaron;

// Times the storing of prepared frames, one frame per iteration, in two pairs: uncompressed AVI
// against plain writes, and MJPG AVI against bare JPEG compression. The benchmarks draw on one
// shared ring of pictures built before timing starts, so generating pixels costs nothing in the
// results. The disk benchmarks restart their file at a fixed frame count with the clock paused,
// and remove it at the end. The registered minimum time becomes part of the benchmark names that
// main uses to pair the results.
constexpr int kW = 1920, kH = 1080;
constexpr size_t kStride = ((kW * 24 + 31) / 32) * 4;
constexpr size_t kFrame = kStride * kH;
// Eight frames take 8 * 6,220,800 = 49,766,400 bytes, so the source data stays in memory while
// successive writes still differ.
constexpr int kRing = 8;

std::string Folder() {
  const char* d = std::getenv("TESSARON_BENCH_DIR");
  return d ? d : std::filesystem::temp_directory_path().string();
}

// Camera-like frames: smooth shading with a little noise, a different one per slot.
const std::vector<std::vector<uint8_t>>& Frames() {
  // The lambda runs on the first call only; later callers get a reference to the same ring, which
  // lives until the process exits.
  static const std::vector<std::vector<uint8_t>> frames = [] {
    std::vector<std::vector<uint8_t>> f(kRing, std::vector<uint8_t>(kFrame));
    uint32_t seed = 1;
    for (int k = 0; k < kRing; ++k) {
      for (int y = 0; y < kH; ++y) {
        uint8_t* row = f[k].data() + y * kStride;
        for (int x = 0; x < kW; ++x) {
          seed = seed * 1664525u + 1013904223u;
          int n = (seed >> 28) & 7;
          // The slot number shifts blue by 9 and red by 3 levels, so slot 7 is 63 and 21 levels
          // away from slot 0 before wrapping at 256. Noise of 0 to 7 goes into blue and green but
          // not red.
          row[3 * x] = static_cast<uint8_t>((x / 8 + k * 9 + n) & 0xFF);
          row[3 * x + 1] = static_cast<uint8_t>((y / 5 + n) & 0xFF);
          row[3 * x + 2] = static_cast<uint8_t>(((x + y) / 12 + k * 3) & 0xFF);
        }
      }
    }
    return f;
  }();
  return frames;
}

BITMAPINFOHEADER Header() {
  BITMAPINFOHEADER b{};
  b.biSize = 40;
  b.biWidth = kW;
  // The positive height declares bottom-up rows, matching TJFLAG_BOTTOMUP in the JPEG peer.
  b.biHeight = kH;
  b.biPlanes = 1;
  b.biBitCount = 24;
  b.biCompression = BI_RGB;
  b.biSizeImage = static_cast<DWORD>(kFrame);
  return b;
}

// One file per run of the benchmark, started again every kFramesPerFile frames so that the disk
// does not fill; both sides do the same.
constexpr int kFramesPerFile = 150;

// Holds the handles for one output file. n is both the number of frames written to it and the
// index of the next one. There is no destructor, so close must be called to release the handles
// and delete the file.
struct Writer {
  PAVIFILE file = nullptr;
  PAVISTREAM stream = nullptr, compressed = nullptr;
  std::string path;
  LONG n = 0;
  bool open(FOURCC fcc) {
    path = Folder() + "/tess_bench_write.avi";
    if (AVIFileOpenA(&file, path.c_str(), OF_WRITE | OF_CREATE, nullptr) != 0) return false;
    AVISTREAMINFO si{};
    si.fccType = streamtypeVIDEO;
    si.dwRate = 25;
    si.dwScale = 1;
    if (AVIFileCreateStreamA(file, &stream, &si) != 0) return false;
    AVICOMPRESSOPTIONS o{};
    o.fccType = ICTYPE_VIDEO;
    o.fccHandler = fcc;
    o.dwKeyFrameEvery = 1;
    o.dwQuality = 9000;
    o.dwFlags = AVICOMPRESSF_KEYFRAMES | AVICOMPRESSF_VALID;
    if (AVIMakeCompressedStream(&compressed, stream, &o, nullptr) != 0) return false;
    BITMAPINFOHEADER b = Header();
    n = 0;
    // Success is reported only once the compressing stream has accepted the frame format, which
    // has to come before the first write.
    return AVIStreamSetFormat(compressed, 0, &b, sizeof b) == 0;
  }
  // Releases the wrapper before the stream and file it rests on. Clearing the handles lets the
  // same Writer be opened again and keeps a second close from releasing them twice.
  void close() {
    if (compressed) AVIStreamRelease(compressed);
    if (stream) AVIStreamRelease(stream);
    if (file) AVIFileRelease(file);
    compressed = stream = nullptr;
    file = nullptr;
    std::filesystem::remove(path);
  }
};

void WriteAvi(benchmark::State& state, FOURCC fcc) {
  const auto& frames = Frames();
  Writer w;
  if (!w.open(fcc)) {
    state.SkipWithError("cannot open the file");
    return;
  }
  for (auto _ : state) {
    // The check comes before the write, so frames 0 to 149 fill one file and the next goes to a
    // new file as frame 0. Uncompressed, that is about 933 MB of pixels per file. Closing and
    // reopening are not timed.
    if (w.n == kFramesPerFile) {
      state.PauseTiming();
      w.close();
      w.open(fcc);
      state.ResumeTiming();
    }
    const auto& f = frames[static_cast<size_t>(w.n % kRing)];
    if (AVIStreamWrite(w.compressed, w.n, 1, f.data(), static_cast<LONG>(kFrame), AVIIF_KEYFRAME, nullptr,
                       nullptr) != 0) {
      state.SkipWithError("write failed");
      break;
    }
    ++w.n;
  }
  // A failed write breaks out of the loop and also arrives here, so the file is closed and removed
  // either way.
  w.close();
  state.SetItemsProcessed(state.iterations());
  // Throughput counts the pixels handed in, so for MJPG it is the raw frame size and not the size
  // of the compressed file.
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kFrame));
}

void BM_AviWriteUncompressed(benchmark::State& state) { WriteAvi(state, 0); }
void BM_AviWriteMjpgQ90(benchmark::State& state) { WriteAvi(state, makeFourCC('M', 'J', 'P', 'G')); }

void BM_PeerPlainWrite(benchmark::State& state) {
  const auto& frames = Frames();
  const std::string path = Folder() + "/tess_bench_plain.raw";
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  int n = 0;
  for (auto _ : state) {
    if (n == kFramesPerFile) {
      state.PauseTiming();
      ::close(fd);
      // O_TRUNC empties the file under the same name, which gives this side the same restart as
      // the AVI writer.
      fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
      n = 0;
      state.ResumeTiming();
    }
    const auto& f = frames[static_cast<size_t>(n % kRing)];
    // A short write counts as a failure, since the iteration must stand for one whole frame.
    if (::write(fd, f.data(), kFrame) != static_cast<ssize_t>(kFrame)) {
      state.SkipWithError("write failed");
      break;
    }
    ++n;
  }
  ::close(fd);
  std::filesystem::remove(path);
  state.SetItemsProcessed(state.iterations());
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kFrame));
}

void BM_PeerTjCompress2Q90(benchmark::State& state) {
  const auto& frames = Frames();
  tjhandle tj = tjInitCompress();
  // tjBufSize gives the worst-case JPEG size. TJFLAG_NOREALLOC forbids the library to enlarge the
  // buffer, so it must be that large from the start.
  unsigned long cap = tjBufSize(kW, kH, TJSAMP_420);
  std::vector<unsigned char> buf(cap);
  int n = 0;
  for (auto _ : state) {
    unsigned char* out = buf.data();
    // Set again in each iteration because tjCompress2 replaces it with the length of the JPEG it
    // produced.
    unsigned long size = cap;
    // The result stays in memory, so the MJPG ratio also contains the AVI side's cost of writing
    // to the file.
    tjCompress2(tj, frames[static_cast<size_t>(n++ % kRing)].data(), kW, static_cast<int>(kStride), kH,
                TJPF_BGR, &out, &size, TJSAMP_420, 90, TJFLAG_NOREALLOC | TJFLAG_BOTTOMUP);
    benchmark::DoNotOptimize(size);
  }
  tjDestroy(tj);
  state.SetItemsProcessed(state.iterations());
}

// MinTime adds "/min_time:2.000" to the reported name; changing it means changing the strings in
// main too.
BENCHMARK(BM_AviWriteUncompressed)->Unit(benchmark::kMillisecond)->MinTime(2.0);
BENCHMARK(BM_PeerPlainWrite)->Unit(benchmark::kMillisecond)->MinTime(2.0);
BENCHMARK(BM_AviWriteMjpgQ90)->Unit(benchmark::kMillisecond)->MinTime(2.0);
BENCHMARK(BM_PeerTjCompress2Q90)->Unit(benchmark::kMillisecond)->MinTime(2.0);

}  // namespace

// Names are looked up exactly, and a pair with a missing name prints no row. A peer time of 10 ms
// against 8 ms for the AVI layer prints 1.25.
int main(int argc, char** argv) {
  return tessaron::bench::runWithRatios(
      argc, argv,
      {{"BM_AviWriteUncompressed/min_time:2.000", "BM_PeerPlainWrite/min_time:2.000"},
       {"BM_AviWriteMjpgQ90/min_time:2.000", "BM_PeerTjCompress2Q90/min_time:2.000"}});
}
