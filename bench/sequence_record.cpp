// Uncompressed 1920x1080 and 3840x2160 recording to a real file system ($TESSARON_BENCH_DIR, else
// /var/tmp): the CPU time per frame of a child process that records and exits (user + system, its page
// cache included) for AVISave::Add of 24-bit frames (as it writes by default, with O_DIRECT where the
// file system takes it; and through the page cache with write-behind), beside libavformat's AVI
// muxer writing the same frames as rawvideo packets (what the ffmpeg command does to write them) and
// plain write() of the frame bytes. Each starts after sync(), with no dirty pages of the one before (so
// a writer that leaves its pages dirty is not charged for writing them, and write-behind is). Five
// runs, the variants alternating within each run; one line per
// run with the ratios (peer CPU / ours, above 1 = ours cheaper), then the spread.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

extern "C" {
#include <libavformat/avformat.h>
}

#include "avifile/avi_file.h"
#include "image/image_class.h"
#include "sequence/avi_save.h"

namespace {

using namespace tessaron;

constexpr int kRuns = 5;
int g_width = 1920, g_height = 1080, g_frames = 120;  // set by each benchmark

// Named after the benchmark process (not the child that writes the file), so that the parent finds and
// removes what each child wrote.
const pid_t g_benchPid = ::getpid();

std::string OutPath(const char* name) {
  const char* d = std::getenv("TESSARON_BENCH_DIR");
  return std::string(d ? d : "/var/tmp") + "/tessaron-record-" + std::to_string(g_benchPid) + "-" + name;
}

// Whether the file holds at least the frames' bytes (a writer that silently wrote nothing fails).
bool Whole(const std::string& path) {
  std::error_code e;
  return std::filesystem::file_size(path, e) >= static_cast<uintmax_t>(g_frames) * g_width * g_height * 3;
}

// Runs a recording in a child process: its user + system CPU seconds as wait4 reports them (the page
// cache it leaves to the kernel at exit included, as /usr/bin/time would count it); < 0 on a failure.
// *wall: the child's life (its writes to the disk included when it waits for them; the page cache it
// leaves dirty not).
template <typename F>
double ChildCpuSeconds(F record, double* wall) {
  std::fflush(nullptr);
  timespec t0{}, t1{};
  ::clock_gettime(CLOCK_MONOTONIC, &t0);
  const pid_t pid = ::fork();
  if (pid == 0) ::_exit(record() ? 0 : 1);
  int status = 0;
  rusage ru{};
  if (pid < 0 || ::wait4(pid, &status, 0, &ru) != pid || !WIFEXITED(status) || WEXITSTATUS(status) != 0)
    return -1;
  ::clock_gettime(CLOCK_MONOTONIC, &t1);
  *wall = static_cast<double>(t1.tv_sec - t0.tv_sec) + (t1.tv_nsec - t0.tv_nsec) / 1e9;
  auto seconds = [](const timeval& t) { return static_cast<double>(t.tv_sec) + t.tv_usec / 1e6; };
  return seconds(ru.ru_utime) + seconds(ru.ru_stime);
}

std::vector<std::unique_ptr<ImageClass>> MakeFrames() {
  std::vector<std::unique_ptr<ImageClass>> images;
  uint32_t s = 11;
  for (int f = 0; f < 4; ++f) {
    auto image = std::make_unique<ImageClass>();
    image->Init(g_width, g_height, IMAGE_COLOR);
    for (LONG i = 0; i < image->m_nDataSize; ++i) {
      s = s * 1103515245u + 12345u;
      image->m_pBits[i] = static_cast<uint8_t>((i / 3 + f * 9) ^ (s >> 28));
    }
    images.push_back(std::move(image));
  }
  return images;
}

// Each returns false on a failure.
bool RecordOurs(const std::vector<std::unique_ptr<ImageClass>>& frames, bool direct) {
  AviWriteOptions o = DefaultAviWriteOptions();
  const AviWriteOptions saved = o;
  o.directWrites = direct;
  SetDefaultAviWriteOptions(o);
  const std::string path = OutPath("ours.avi");
  AVISave save;
  bool ok = save.Init(path, frames[0].get(), FALSE) != FALSE;
  for (int i = 0; ok && i < g_frames; ++i) ok = save.Add(frames[i % 4].get()) != FALSE;
  ok = save.Close() != FALSE && ok;
  SetDefaultAviWriteOptions(saved);
  return Whole(path) && ok;
}

bool RecordLibav(const std::vector<std::unique_ptr<ImageClass>>& frames) {
  const std::string path = OutPath("libav.avi");
  AVFormatContext* fmt = nullptr;
  if (avformat_alloc_output_context2(&fmt, nullptr, "avi", path.c_str()) < 0) return false;
  AVStream* st = avformat_new_stream(fmt, nullptr);
  st->codecpar->codec_type = AVMEDIA_TYPE_VIDEO;
  st->codecpar->codec_id = AV_CODEC_ID_RAWVIDEO;
  st->codecpar->format = AV_PIX_FMT_BGR24;
  st->codecpar->bits_per_coded_sample = 24;  // as the rawvideo encoder sets it: a DIB
  st->codecpar->width = g_width;
  st->codecpar->height = g_height;
  st->time_base = AVRational{1, 25};
  bool ok =
      avio_open(&fmt->pb, path.c_str(), AVIO_FLAG_WRITE) >= 0 && avformat_write_header(fmt, nullptr) >= 0;
  AVPacket* pkt = av_packet_alloc();
  for (int i = 0; ok && i < g_frames; ++i) {
    const ImageClass& image = *frames[i % 4];
    pkt->data = image.m_pBits;
    pkt->size = image.m_nDataSize;
    pkt->pts = pkt->dts = i;
    pkt->stream_index = 0;
    pkt->flags = AV_PKT_FLAG_KEY;
    ok = av_write_frame(fmt, pkt) >= 0;
  }
  av_packet_free(&pkt);
  ok = av_write_trailer(fmt) >= 0 && ok;
  avio_closep(&fmt->pb);
  avformat_free_context(fmt);
  return Whole(path) && ok;
}

bool RecordPlain(const std::vector<std::unique_ptr<ImageClass>>& frames) {
  const std::string path = OutPath("plain.raw");
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  bool ok = fd >= 0;
  for (int i = 0; ok && i < g_frames; ++i) {
    const ImageClass& image = *frames[i % 4];
    ok = ::write(fd, image.m_pBits, image.m_nDataSize) == image.m_nDataSize;
  }
  if (fd >= 0) ok = ::close(fd) == 0 && ok;
  return Whole(path) && ok;
}

// state.range(0) x state.range(1), state.range(2) frames.
void BM_RawRecording(benchmark::State& state) {
  g_width = static_cast<int>(state.range(0));
  g_height = static_cast<int>(state.range(1));
  g_frames = static_cast<int>(state.range(2));
  const auto frames = MakeFrames();
  for (auto _ : state) {
    std::vector<double> vsLibav, vsPlain, vsOff;
    for (int run = 1; run <= kRuns; ++run) {
      double ms[4] = {}, wallMs[4] = {};
      for (int v = 0; v < 4; ++v) {
        ::sync();  // each starts with no dirty pages of the one before
        double wall = 0;
        const double cpu = ChildCpuSeconds(
            [&] {
              return v == 0   ? RecordOurs(frames, true)
                     : v == 1 ? RecordLibav(frames)
                     : v == 2 ? RecordPlain(frames)
                              : RecordOurs(frames, false);
            },
            &wall);
        const bool ok = cpu >= 0;
        ms[v] = cpu * 1000.0 / g_frames;
        wallMs[v] = wall * 1000.0 / g_frames;
        // Removed outside the measure: dropping a finished file's pages is not recording it.
        for (const char* name : {"ours.avi", "libav.avi", "plain.raw"})
          std::filesystem::remove(OutPath(name));
        if (!ok) return state.SkipWithError("a recording failed");
      }
      vsLibav.push_back(ms[1] / ms[0]);
      vsPlain.push_back(ms[2] / ms[0]);
      vsOff.push_back(ms[3] / ms[0]);
      std::printf(
          "%dx%d run %d: CPU ms/frame ours %.2f, libavformat %.2f, plain write %.2f, ours through the page "
          "cache %.2f; libavformat/ours %.2f, plain/ours %.2f\n",
          g_width, g_height, run, ms[0], ms[1], ms[2], ms[3], ms[1] / ms[0], ms[2] / ms[0]);
      std::printf(
          "%dx%d run %d: wall ms/frame ours %.2f, libavformat %.2f, plain write %.2f, page cache %.2f\n",
          g_width, g_height, run, wallMs[0], wallMs[1], wallMs[2], wallMs[3]);
    }
    auto spread = [](std::vector<double> v) {
      std::sort(v.begin(), v.end());
      return std::to_string(v.front()).substr(0, 4) + " / " + std::to_string(v[v.size() / 2]).substr(0, 4) +
             " / " + std::to_string(v.back()).substr(0, 4);
    };
    std::printf(
        "%dx%d min / median / max over %d runs: libavformat/ours %s; plain/ours %s; (page cache)/ours %s\n",
        g_width, g_height, kRuns, spread(vsLibav).c_str(), spread(vsPlain).c_str(), spread(vsOff).c_str());
  }
}
BENCHMARK(BM_RawRecording)
    ->Args({1920, 1080, 120})
    ->Args({3840, 2160, 30})
    ->Iterations(1)
    ->Unit(benchmark::kSecond)
    ->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
