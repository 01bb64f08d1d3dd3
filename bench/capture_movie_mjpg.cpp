// A movie recorded by the capture window through the MJPG compressor: the test pattern at 3840x2160 in
// YUY2 at 30 frames a second for 3 s, the streaming thread decoding and compressing each frame itself
// (1 encoder thread) or handing it to 2 encoder threads. Counters: frames recorded, frames the driver
// lost meanwhile (empty frames in the file), and the process's CPU time per recorded frame. Pin it
// (taskset -c 7-8) to see what two cores give. The folder is $TESSARON_BENCH_DIR, else the system's
// temporary folder; TESSARON_BENCH_KEEP=1 keeps the last file (ffprobe it). Beside it the bare encode
// loop of the same pictures: the pattern's frames decoded to B,G,R once beforehand, then tjCompress2 at
// the same quality and a write of each to a file in the same folder. Time is the process's CPU time per
// frame, so the ratio is the bare loop's CPU over ours.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <sys/resource.h>
#include <turbojpeg.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "bench_ratio.h"
#include "capture/capture_driver.h"
#include "capture/capture_window.h"
#include "capture/pattern_driver.h"
#include "codec/codec.h"
#include "platform/dib.h"
#include "tessaron/host_services.h"
#include "tessaron/surface.h"

namespace tessaron {
namespace {

constexpr int kW = 3840, kH = 2160;
constexpr int kYuy2 = 5;  // the test pattern's YUY2 format

std::string Folder() {
  const char* d = std::getenv("TESSARON_BENCH_DIR");
  return d ? d : std::filesystem::temp_directory_path().string();
}

double ProcessCpuSeconds() {
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  return static_cast<double>(u.ru_utime.tv_sec + u.ru_stime.tv_sec) +
         static_cast<double>(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

void BM_MovieMjpg4k(benchmark::State& state) {
  const int threads = static_cast<int>(state.range(0));
  const std::string path = Folder() + "/tessaron-bench-movie4k-" + std::to_string(::getpid()) + ".avi";
  double recorded = 0, dropped = 0, cpu = 0;
  for (auto _ : state) {
    Surface surface(64, 48);
    HeadlessServices host;
    auto window = capCreateCaptureWindow("Capture", 0, 0, 64, 48, &surface, &host, 1);
    const CaptureDriverList list = EnumerateCaptureDrivers();
    if (!window || !window->driverConnect(static_cast<int>(list.size()) - 1)) {
      state.SkipWithError("no test pattern");
      break;
    }
    std::vector<uint8_t> block = window->driver()->enumerateFormats()[kYuy2].block;
    BITMAPINFOHEADER h;
    std::memcpy(&h, block.data(), sizeof(h));
    h.biWidth = kW;
    h.biHeight = kH;
    std::memcpy(block.data(), &h, sizeof(h));
    if (!window->setVideoFormat(block.data(), static_cast<UINT>(block.size()))) {
      state.SkipWithError("the pattern does not take 3840x2160");
      break;
    }
    host.queueDialogAnswer([](DialogRequest& r) {
      DialogField* c = r.field("compressor");
      for (size_t i = 0; i < c->choices.size(); ++i)
        if (c->choices[i].find("MJPG") != std::string::npos ||
            c->choices[i].find("Motion JPEG") != std::string::npos)
          c->value = static_cast<int64_t>(i);
      r.field("quality")->value = 90;
      return true;
    });
    CAPTUREPARMS p{};
    window->getSequenceSetup(&p, sizeof(p));
    p.dwRequestMicroSecPerFrame = 33333;
    p.fYield = TRUE;
    p.fCaptureAudio = FALSE;
    if (!window->dlgVideoCompression() || !window->setSequenceSetup(&p, sizeof(p)) ||
        !window->setEncoderThreads(threads) || !window->fileSetCaptureFile(path.c_str())) {
      state.SkipWithError("the recording cannot be set up");
      break;
    }
    const double cpu0 = ProcessCpuSeconds();
    if (!window->sequence()) {
      state.SkipWithError("the recording does not start");
      break;
    }
    std::this_thread::sleep_for(std::chrono::seconds(3));
    window->abort();
    const double spent = ProcessCpuSeconds() - cpu0;
    cpu += spent;
    CAPSTATUS status{};
    window->getStatus(&status, sizeof(status));
    state.SetIterationTime(spent / std::max<double>(status.dwCurrentVideoFrame, 1));
    recorded += status.dwCurrentVideoFrame;
    dropped += status.dwCurrentVideoFramesDropped;
    window->driverDisconnect();
  }
  if (std::getenv("TESSARON_BENCH_KEEP") == nullptr) std::filesystem::remove(path);
  const double runs = static_cast<double>(state.iterations());
  state.counters["frames"] = recorded / runs;
  state.counters["lost"] = dropped / runs;
  state.counters["cpu_ms_per_frame"] = recorded > 0 ? 1000.0 * cpu / recorded : 0;
}
BENCHMARK(BM_MovieMjpg4k)
    ->ArgName("threads")
    ->Arg(1)
    ->Arg(2)
    ->Iterations(2)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);

// The peer: the same pictures compressed and written, nothing else.
void BM_TjCompress2Loop4k(benchmark::State& state) {
  constexpr int kFrames = 90, kRing = 4;
  std::unique_ptr<CaptureDriver> driver = MakeTestPatternDriver();
  std::vector<uint8_t> block = driver->enumerateFormats()[kYuy2].block;
  BITMAPINFOHEADER h;
  std::memcpy(&h, block.data(), sizeof(h));
  h.biWidth = kW;
  h.biHeight = kH;
  std::memcpy(block.data(), &h, sizeof(h));
  BITMAPINFOHEADER out = DibHeader24(kW, kH);
  std::unique_ptr<Decompressor> decoder;
  if (!driver->setFormat(block) || !driver->startStreaming() ||
      !(decoder = CodecRegistry::Instance().LocateDecompressor(
            reinterpret_cast<const BITMAPINFOHEADER*>(block.data()), block.size(), &out)) ||
      decoder->Begin(reinterpret_cast<const BITMAPINFOHEADER*>(block.data()), block.size(), &out) != kIcOk) {
    state.SkipWithError("the pattern's frames cannot be had");
    return;
  }
  const int stride = DibStride(kW, 24);
  std::vector<std::vector<uint8_t>> pictures;
  while (pictures.size() < kRing) {
    CaptureFrame f;
    if (driver->waitFrame(&f, 1000) != WaitResult::kFrame) continue;
    pictures.emplace_back(static_cast<size_t>(stride) * kH);
    decoder->Decompress(f.data, f.bytesUsed, pictures.back().data(), pictures.back().size());
    driver->releaseFrame(f);
  }
  driver->stopStreaming();
  tjhandle tj = tjInitCompress();
  const unsigned long capacity = tjBufSize(kW, kH, TJSAMP_420);
  unsigned char* jpeg = tjAlloc(static_cast<int>(capacity));
  const std::string path = Folder() + "/tessaron-bench-tjmovie4k-" + std::to_string(::getpid()) + ".jpg";
  for (auto _ : state) {
    const double cpu0 = ProcessCpuSeconds();
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    for (int k = 0; k < kFrames; ++k) {
      unsigned long size = capacity;
      if (tjCompress2(tj, pictures[k % kRing].data(), kW, stride, kH, TJPF_BGR, &jpeg, &size, TJSAMP_420, 90,
                      TJFLAG_NOREALLOC | TJFLAG_BOTTOMUP) != 0 ||
          ::write(fd, jpeg, size) != static_cast<ssize_t>(size)) {
        state.SkipWithError("tjCompress2 or write failed");
        break;
      }
    }
    ::close(fd);
    state.SetIterationTime((ProcessCpuSeconds() - cpu0) / kFrames);
  }
  std::filesystem::remove(path);
  tjFree(jpeg);
  tjDestroy(tj);
}
BENCHMARK(BM_TjCompress2Loop4k)->Iterations(2)->UseManualTime()->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace tessaron

int main(int argc, char** argv) {
  return tessaron::bench::runWithRatios(
      argc, argv,
      {{"BM_MovieMjpg4k/threads:1/iterations:2/manual_time", "BM_TjCompress2Loop4k/iterations:2/manual_time"},
       {"BM_MovieMjpg4k/threads:2/iterations:2/manual_time",
        "BM_TjCompress2Loop4k/iterations:2/manual_time"}});
}
