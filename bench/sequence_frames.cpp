// The AVI engines at 1920x1080 against their peers in the same process:
// - AVISave::Add of uncompressed frames against plain write() of the same bytes to the same folder;
// - AVISave::Add through MJPG at quality 90 against a tjCompress2 loop on the same frames;
// - AVI::Capture read sequentially (uncompressed and MJPG files) and at random frames against
//   libavformat + libavcodec (+ libswscale to the same 24-bit BGR) decoding the same file.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <turbojpeg.h>
#include <unistd.h>

#include <cstdio>
#include <random>
#include <string>
#include <vector>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libswscale/swscale.h>
}

#include "bench_ratio.h"
#include "image/image_class.h"
#include "sequence/avi.h"
#include "sequence/avi_save.h"

namespace {

using namespace tessaron;

constexpr int kW = 1920, kH = 1080;
// A frame is 1920 x 3 = 5,760 bytes a row, already a multiple of 4, so 6,220,800 bytes in all, and
// 120 raw frames take about 746 MB of the output folder.
constexpr int kFramesPerFile = 120;  // files are begun anew so the folder never fills

// Prefers the memory-backed /dev/shm, so that disk speed stays out of the figures. The process id
// keeps two runs at once from writing the same file; within a run, callers must pass different
// names.
std::string OutPath(const std::string& name) {
  const char* dir = access("/dev/shm", W_OK) == 0 ? "/dev/shm" : "/tmp";
  return std::string(dir) + "/tessaron-bench-" + std::to_string(getpid()) + "-" + name;
}

// Gradients with some noise, a few different frames.
struct Frames {
  std::vector<std::unique_ptr<ImageClass>> images;
  Frames() {
    uint32_t s = 11;
    for (int f = 0; f < 4; ++f) {
      auto image = std::make_unique<ImageClass>();
      image->Init(kW, kH, IMAGE_COLOR);
      for (int y = 0; y < kH; ++y) {
        uint8_t* row = image->m_pBits + static_cast<size_t>(y) * image->m_nStride;
        for (int x = 0; x < kW; ++x) {
          // The fixed seed makes the noise the same on each run. Bits 16 to 19 are taken because
          // the low bits of such a generator repeat after short periods; n is 0 to 15.
          s = s * 1103515245u + 12345u;
          const uint8_t n = static_cast<uint8_t>((s >> 16) & 15);
          // The sum may pass 255 and wraps in the cast: x = 1919, f = 3, n = 15 gives 239 + 27 +
          // 15 = 281, stored as 25.
          row[3 * x] = static_cast<uint8_t>(x / 8 + f * 9 + n);
          row[3 * x + 1] = static_cast<uint8_t>(y / 5 + n);
          row[3 * x + 2] = static_cast<uint8_t>((x + y) / 12 + f * 3);
        }
      }
      images.push_back(std::move(image));
    }
  }
};

Frames& TheFrames() {
  // Built on the first call and then shared. The benchmarks call this before their timed loops, so
  // making the pictures is not measured.
  static Frames frames;
  return frames;
}

// A null fourcc leaves the compressor unset and writes raw frames; quality is then unused.
void BM_AviSaveAdd(benchmark::State& state, const char* fourcc, int quality) {
  Frames& frames = TheFrames();
  const std::string path = OutPath(std::string("write-") + (fourcc ? fourcc : "DIB") + ".avi");
  AVISave save;
  if (fourcc && !save.SetCompression(frames.images[0].get(), fourcc, quality)) {
    state.SkipWithError("compressor not installed");
    return;
  }
  int n = 0;
  bool open = false;
  for (auto _ : state) {
    // A file is opened lazily, on the first iteration and again after each 120th frame, with the
    // clock stopped so that only Add and Close are timed.
    if (!open) {
      state.PauseTiming();
      save.Init(path, frames.images[0].get(), FALSE);
      open = true;
      state.ResumeTiming();
    }
    if (!save.Add(frames.images[n % 4].get())) {
      state.SkipWithError(save.GetErrorText().c_str());
      break;
    }
    if (++n % kFramesPerFile == 0) {
      save.Close();  // finishing the file is part of writing it
      open = false;
    }
  }
  // Covers a run that ends partway through a file.
  save.Close();
  std::remove(path.c_str());
  state.SetItemsProcessed(state.iterations());
}

void BM_PlainWrite(benchmark::State& state) {
  Frames& frames = TheFrames();
  const std::string path = OutPath("write-plain.raw");
  int fd = -1;
  int n = 0;
  for (auto _ : state) {
    if (fd < 0) {
      // Made outside the timing, as the writer's file is: dropping the old file's pages is not writing.
      state.PauseTiming();
      std::remove(path.c_str());
      fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
      state.ResumeTiming();
    }
    const ImageClass& image = *frames.images[n % 4];
    // A short write counts as a failure too, as when the folder is full.
    if (::write(fd, image.m_pBits, image.m_nDataSize) != image.m_nDataSize) state.SkipWithError("write");
    // The close falls inside the timing, to match the Close in BM_AviSaveAdd.
    if (++n % kFramesPerFile == 0) {
      ::close(fd);
      fd = -1;
    }
  }
  if (fd >= 0) ::close(fd);
  std::remove(path.c_str());
  state.SetItemsProcessed(state.iterations());
}

// Quality 90 and the four shared pictures match the MJPG90 case. The JPEG stays in memory and is
// not written to a file.
void BM_TjCompress(benchmark::State& state) {
  Frames& frames = TheFrames();
  tjhandle tj = tjInitCompress();
  // Worst-case size for this picture. TJFLAG_NOREALLOC below forbids the library to grow the
  // buffer, so it must be large enough from the start.
  unsigned char* out = tjAlloc(static_cast<int>(tjBufSize(kW, kH, TJSAMP_420)));
  int n = 0;
  for (auto _ : state) {
    const ImageClass& image = *frames.images[n++ % 4];
    // Reset for each frame, because tjCompress2 reads the capacity from it and overwrites it with
    // the compressed length.
    unsigned long size = tjBufSize(kW, kH, TJSAMP_420);
    if (tjCompress2(tj, image.m_pBits, kW, image.m_nStride, kH, TJPF_BGR, &out, &size, TJSAMP_420, 90,
                    TJFLAG_BOTTOMUP | TJFLAG_NOREALLOC) != 0)
      state.SkipWithError("tjCompress2");
    benchmark::DoNotOptimize(size);
  }
  tjFree(out);
  tjDestroy(tj);
  state.SetItemsProcessed(state.iterations());
}

// A file of 60 frames to read, written once per codec.
const std::string& ReadFile(const char* fourcc) {
  // Maps a codec to its finished file. References to map values stay valid as more are inserted,
  // so callers may keep the returned path.
  static std::map<std::string, std::string> files;
  auto it = files.find(fourcc);
  if (it != files.end()) return it->second;
  Frames& frames = TheFrames();
  const std::string path = OutPath(std::string("read-") + fourcc + ".avi");
  AVISave save;
  // The raw code is four characters long, with a trailing space; it must be spelled so everywhere,
  // or the file would go through SetCompression.
  if (std::string(fourcc) != "DIB ") save.SetCompression(frames.images[0].get(), fourcc, 90);
  save.Init(path, frames.images[0].get(), FALSE);
  for (int f = 0; f < 60; ++f) save.Add(frames.images[f % 4].get());
  save.Close();
  return files[fourcc] = path;
}

void BM_AviCapture(benchmark::State& state, const char* fourcc, bool random) {
  AVI avi;
  if (!avi.Init(ReadFile(fourcc)) || !avi.Start()) {
    state.SkipWithError(avi.GetErrorText().c_str());
    return;
  }
  ImageClass image;
  image.Init(kW, kH, IMAGE_COLOR);
  // The same seed as in BM_LibavDecode, so both readers visit the same frames in the same order
  // when they agree on the frame count.
  std::mt19937 rng(5);
  for (auto _ : state) {
    if (random) {
      // Setting m_nFrame picks the frame that the next Capture reads; the remainder keeps it
      // within 0 to GetLen() - 1.
      avi.m_nFrame = static_cast<int32_t>(rng() % avi.GetLen());
    } else if (avi.m_nFrame >= avi.GetLen()) {
      // The benchmark may run more iterations than the file has frames, so reading starts over at
      // the end.
      avi.Rewind();
    }
    if (!avi.Capture(&image)) state.SkipWithError("Capture");
  }
  avi.Close();
  state.SetItemsProcessed(state.iterations());
}

// libavformat + libavcodec + libswscale to bottom-up BGR rows like ours.
void BM_LibavDecode(benchmark::State& state, const char* fourcc, bool random) {
  const std::string& path = ReadFile(fourcc);
  AVFormatContext* format = nullptr;
  if (avformat_open_input(&format, path.c_str(), nullptr, nullptr) < 0 ||
      avformat_find_stream_info(format, nullptr) < 0) {
    state.SkipWithError("avformat");
    return;
  }
  const int stream = av_find_best_stream(format, AVMEDIA_TYPE_VIDEO, -1, -1, nullptr, 0);
  AVStream* st = format->streams[stream];
  const AVCodec* codec = avcodec_find_decoder(st->codecpar->codec_id);
  AVCodecContext* ctx = avcodec_alloc_context3(codec);
  avcodec_parameters_to_context(ctx, st->codecpar);
  // Frame threading would hold pictures back for several packets; with one thread, a packet of
  // these codecs gives its picture at once.
  ctx->thread_count = 1;
  avcodec_open2(ctx, codec, nullptr);
  AVPacket* packet = av_packet_alloc();
  AVFrame* frame = av_frame_alloc();
  ImageClass image;
  image.Init(kW, kH, IMAGE_COLOR);
  SwsContext* sws = nullptr;
  std::mt19937 rng(5);
  // Falls back to the 60 frames ReadFile writes when the container states no count.
  const int64_t frameCount = st->nb_frames > 0 ? st->nb_frames : 60;
  for (auto _ : state) {
    if (random) {
      const int64_t target = static_cast<int64_t>(rng() % frameCount);
      // Turns a frame number into stream time units: at 30 frames a second, frame 45 is 1.5 s,
      // which is 45 in a 1/30 time base and 1500 in a 1/1000 one.
      const int64_t ts = av_rescale_q(
          target, av_inv_q(st->avg_frame_rate.num ? st->avg_frame_rate : st->r_frame_rate), st->time_base);
      // Lands on the key frame at or before the target. The first picture decoded is taken without
      // checking its time, which relies on each MJPG frame being a key frame.
      av_seek_frame(format, stream, ts, AVSEEK_FLAG_BACKWARD);
      // Drops decoder state from before the jump.
      avcodec_flush_buffers(ctx);
    }
    bool got = false;
    while (!got) {
      int r = av_read_frame(format, packet);
      if (r < 0) {
        // At the end of the file, reading goes on from the first frame, as Rewind does in
        // BM_AviCapture.
        av_seek_frame(format, stream, 0, AVSEEK_FLAG_BACKWARD);
        avcodec_flush_buffers(ctx);
        continue;
      }
      if (packet->stream_index == stream && avcodec_send_packet(ctx, packet) >= 0 &&
          avcodec_receive_frame(ctx, frame) >= 0) {
        // The context is rebuilt only if size or format changes, so its setup is paid once. Source
        // and target sizes are equal, so this converts the pixel format without scaling.
        sws =
            sws_getCachedContext(sws, frame->width, frame->height, static_cast<AVPixelFormat>(frame->format),
                                 kW, kH, AV_PIX_FMT_BGR24, SWS_POINT, nullptr, nullptr, nullptr);
        // Bottom-up: start at the last stored row and walk back.
        uint8_t* dst[1] = {image.m_pBits + static_cast<size_t>(kH - 1) * image.m_nStride};
        // With a stride of 5,760, writing starts at byte 1079 x 5,760 = 6,214,080 and each further
        // row goes 5,760 bytes lower.
        int dstStride[1] = {-image.m_nStride};
        sws_scale(sws, frame->data, frame->linesize, 0, frame->height, dst, dstStride);
        got = true;
      }
      // Each packet read holds a reference to its data, so it is released whether or not it gave a
      // picture.
      av_packet_unref(packet);
    }
  }
  sws_freeContext(sws);
  av_frame_free(&frame);
  av_packet_free(&packet);
  avcodec_free_context(&ctx);
  avformat_close_input(&format);
  state.SetItemsProcessed(state.iterations());
}

// Wall time is used so that waiting on file output counts. It also adds "/real_time" to the names,
// which main's pairs must match exactly.
BENCHMARK_CAPTURE(BM_AviSaveAdd, DIB, nullptr, 0)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_PlainWrite)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK_CAPTURE(BM_AviSaveAdd, MJPG90, "MJPG", 90)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_TjCompress)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK_CAPTURE(BM_AviCapture, DIB_sequential, "DIB ", false)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK_CAPTURE(BM_LibavDecode, DIB_sequential, "DIB ", false)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();
BENCHMARK_CAPTURE(BM_AviCapture, MJPG_sequential, "MJPG", false)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();
BENCHMARK_CAPTURE(BM_LibavDecode, MJPG_sequential, "MJPG", false)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();
BENCHMARK_CAPTURE(BM_AviCapture, MJPG_random, "MJPG", true)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK_CAPTURE(BM_LibavDecode, MJPG_random, "MJPG", true)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
  // Each pair names our benchmark first and its peer second; renaming a case above means changing
  // it here too.
  const int rc = tessaron::bench::runWithRatios(
      argc, argv,
      {{"BM_AviSaveAdd/DIB/real_time", "BM_PlainWrite/real_time"},
       {"BM_AviSaveAdd/MJPG90/real_time", "BM_TjCompress/real_time"},
       {"BM_AviCapture/DIB_sequential/real_time", "BM_LibavDecode/DIB_sequential/real_time"},
       {"BM_AviCapture/MJPG_sequential/real_time", "BM_LibavDecode/MJPG_sequential/real_time"},
       {"BM_AviCapture/MJPG_random/real_time", "BM_LibavDecode/MJPG_random/real_time"}});
  // ReadFile returns the stored path here. For a codec that no benchmark asked for, as under a
  // filter, it writes the file first.
  for (const char* f : {"DIB ", "MJPG"}) std::remove(ReadFile(f).c_str());
  return rc;
}
