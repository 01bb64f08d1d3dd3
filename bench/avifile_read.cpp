// Reading 1920x1080 AVI files through the frame decompressor (24-bit bottom-up DIB frames), beside
// libavformat + libavcodec (+ libswscale to the same 24-bit bottom-up layout) on the same files in the
// same process: sequential decoding of MJPG and uncompressed files, and random access (a jump to a
// random frame, then its picture). Files are made in $TESSARON_BENCH_DIR, else the temporary folder.
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <filesystem>
#include <random>
#include <string>
#include <vector>

#include "avifile/avi_file.h"
#include "bench_ratio.h"

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libswscale/swscale.h>
}

namespace {

using namespace tessaron;

constexpr int kW = 1920, kH = 1080, kFrames = 60;
constexpr size_t kStride = ((kW * 24 + 31) / 32) * 4;
constexpr size_t kFrame = kStride * kH;

std::string Folder() {
  const char* d = std::getenv("TESSARON_BENCH_DIR");
  return d ? d : std::filesystem::temp_directory_path().string();
}

// The two files, written once per process.
struct Files {
  std::string mjpg, raw;
  Files() {
    mjpg = Folder() + "/tess_bench_read_mjpg.avi";
    raw = Folder() + "/tess_bench_read_raw.avi";
    write(mjpg, makeFourCC('M', 'J', 'P', 'G'));
    write(raw, 0);
  }
  ~Files() {
    std::filesystem::remove(mjpg);
    std::filesystem::remove(raw);
  }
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
    o.dwQuality = 9000;
    o.dwFlags = AVICOMPRESSF_KEYFRAMES | AVICOMPRESSF_VALID;
    AVIMakeCompressedStream(&c, s, &o, nullptr);
    BITMAPINFOHEADER b{};
    b.biSize = 40;
    b.biWidth = kW;
    b.biHeight = kH;
    b.biPlanes = 1;
    b.biBitCount = 24;
    b.biSizeImage = static_cast<DWORD>(kFrame);
    AVIStreamSetFormat(c, 0, &b, sizeof b);
    std::vector<uint8_t> px(kFrame);
    uint32_t seed = 7;
    for (int i = 0; i < kFrames; ++i) {
      for (int y = 0; y < kH; ++y) {
        uint8_t* row = px.data() + y * kStride;
        for (int x = 0; x < kW; ++x) {
          seed = seed * 1664525u + 1013904223u;
          int n = (seed >> 28) & 7;
          row[3 * x] = static_cast<uint8_t>((x / 8 + i * 9 + n) & 0xFF);
          row[3 * x + 1] = static_cast<uint8_t>((y / 5 + n) & 0xFF);
          row[3 * x + 2] = static_cast<uint8_t>(((x + y) / 12 + i * 3) & 0xFF);
        }
      }
      AVIStreamWrite(c, i, 1, px.data(), static_cast<LONG>(kFrame), AVIIF_KEYFRAME, nullptr, nullptr);
    }
    AVIStreamRelease(c);
    AVIStreamRelease(s);
    AVIFileRelease(f);
  }
};

const Files& TheFiles() {
  static Files files;
  return files;
}
const std::string& PathOf(int kind) { return kind == 0 ? TheFiles().mjpg : TheFiles().raw; }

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
  LONG i = 0;
  for (auto _ : state) {
    void* dib = AVIStreamGetFrame(o.g, i);
    if (!dib) return state.SkipWithError("decode failed");
    benchmark::DoNotOptimize(dib);
    i = (i + 1) % kFrames;
  }
  state.SetItemsProcessed(state.iterations());
}

void BM_AviRandom(benchmark::State& state) {
  Ours o(PathOf(static_cast<int>(state.range(0))));
  if (!o.g) return state.SkipWithError("cannot open");
  std::mt19937 rng(5);
  std::uniform_int_distribution<LONG> pick(0, kFrames - 1);
  LONG last = -1;
  for (auto _ : state) {
    LONG i = pick(rng);
    if (i == last) i = (i + 1) % kFrames;  // always a real jump
    last = i;
    void* dib = AVIStreamGetFrame(o.g, i);
    if (!dib) return state.SkipWithError("decode failed");
    benchmark::DoNotOptimize(dib);
  }
  state.SetItemsProcessed(state.iterations());
}

// ---- libavformat + libavcodec

struct Lav {
  AVFormatContext* fmt = nullptr;
  AVCodecContext* ctx = nullptr;
  AVPacket* pkt = av_packet_alloc();
  AVFrame* frame = av_frame_alloc();
  SwsContext* sws = nullptr;
  int stream = -1;
  std::vector<uint8_t> out = std::vector<uint8_t>(kFrame);
  explicit Lav(const std::string& path) {
    if (avformat_open_input(&fmt, path.c_str(), nullptr, nullptr) < 0) return;
    avformat_find_stream_info(fmt, nullptr);
    stream = av_find_best_stream(fmt, AVMEDIA_TYPE_VIDEO, -1, -1, nullptr, 0);
    if (stream < 0) return;
    const AVCodec* codec = avcodec_find_decoder(fmt->streams[stream]->codecpar->codec_id);
    ctx = avcodec_alloc_context3(codec);
    avcodec_parameters_to_context(ctx, fmt->streams[stream]->codecpar);
    ctx->thread_count = 1;
    if (avcodec_open2(ctx, codec, nullptr) < 0) avcodec_free_context(&ctx);
  }
  ~Lav() {
    sws_freeContext(sws);
    av_frame_free(&frame);
    av_packet_free(&pkt);
    avcodec_free_context(&ctx);
    avformat_close_input(&fmt);
  }
  // Next picture in file order (from the start again at the end), as a 24-bit bottom-up DIB.
  bool next() {
    for (;;) {
      int r = avcodec_receive_frame(ctx, frame);
      if (r == 0) return convert();
      if (r != AVERROR(EAGAIN)) return false;
      r = av_read_frame(fmt, pkt);
      if (r == AVERROR_EOF) {
        av_seek_frame(fmt, stream, 0, AVSEEK_FLAG_BACKWARD);
        avcodec_flush_buffers(ctx);
        continue;
      }
      if (r < 0) return false;
      if (pkt->stream_index == stream) avcodec_send_packet(ctx, pkt);
      av_packet_unref(pkt);
    }
  }
  // Picture of frame i: seek to it (the key frame before it), decode up to it.
  bool at(int64_t i) {
    if (av_seek_frame(fmt, stream, i, AVSEEK_FLAG_BACKWARD) < 0) return false;
    avcodec_flush_buffers(ctx);
    for (;;) {
      int r = avcodec_receive_frame(ctx, frame);
      if (r == 0) {
        if (frame->best_effort_timestamp >= i) return convert();
        av_frame_unref(frame);
        continue;
      }
      if (r != AVERROR(EAGAIN)) return false;
      if (av_read_frame(fmt, pkt) < 0) return false;
      if (pkt->stream_index == stream) avcodec_send_packet(ctx, pkt);
      av_packet_unref(pkt);
    }
  }
  bool convert() {
    sws = sws_getCachedContext(sws, frame->width, frame->height, static_cast<AVPixelFormat>(frame->format),
                               kW, kH, AV_PIX_FMT_BGR24, SWS_POINT, nullptr, nullptr, nullptr);
    uint8_t* dst[4] = {out.data() + kStride * (kH - 1), nullptr, nullptr, nullptr};
    int stride[4] = {-static_cast<int>(kStride), 0, 0, 0};
    sws_scale(sws, frame->data, frame->linesize, 0, frame->height, dst, stride);
    av_frame_unref(frame);
    return true;
  }
};

void BM_LavSequential(benchmark::State& state) {
  Lav l(PathOf(static_cast<int>(state.range(0))));
  if (!l.ctx) return state.SkipWithError("cannot open");
  for (auto _ : state) {
    if (!l.next()) return state.SkipWithError("decode failed");
    benchmark::DoNotOptimize(l.out.data());
  }
  state.SetItemsProcessed(state.iterations());
}

void BM_LavRandom(benchmark::State& state) {
  Lav l(PathOf(static_cast<int>(state.range(0))));
  if (!l.ctx) return state.SkipWithError("cannot open");
  std::mt19937 rng(5);
  std::uniform_int_distribution<int64_t> pick(0, kFrames - 1);
  for (auto _ : state) {
    if (!l.at(pick(rng))) return state.SkipWithError("seek failed");
    benchmark::DoNotOptimize(l.out.data());
  }
  state.SetItemsProcessed(state.iterations());
}

// Argument: 0 = MJPG, 1 = uncompressed.
BENCHMARK(BM_AviSequential)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_LavSequential)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_AviRandom)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_LavRandom)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
  av_log_set_level(AV_LOG_ERROR);
  return tessaron::bench::runWithRatios(argc, argv,
                                        {{"BM_AviSequential/0", "BM_LavSequential/0"},
                                         {"BM_AviSequential/1", "BM_LavSequential/1"},
                                         {"BM_AviRandom/0", "BM_LavRandom/0"},
                                         {"BM_AviRandom/1", "BM_LavRandom/1"},
                                         {"BM_AviRandom/0", "BM_AviSequential/0"},
                                         {"BM_AviRandom/1", "BM_AviSequential/1"}});
}
