// A movie recorded by the capture window through the MJPG compressor: the test pattern at 3840x2160 in
// YUY2 at 30 frames a second for 3 s, the streaming thread decoding and compressing each frame itself
// (1 encoder thread) or handing it to 2 encoder threads. Counters: frames recorded, frames the driver
// lost meanwhile (empty frames in the file), and the process's CPU time per recorded frame. Pin it
// (taskset -c 7-8) to see what two cores give. The folder is $TESSARON_BENCH_DIR, else the system's
// temporary folder; TESSARON_BENCH_KEEP=1 keeps the last file (ffprobe it).
#include <benchmark/benchmark.h>
#include <sys/resource.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "capture/capture_window.h"
#include "capture/pattern_driver.h"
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
    cpu += ProcessCpuSeconds() - cpu0;
    CAPSTATUS status{};
    window->getStatus(&status, sizeof(status));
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
BENCHMARK(BM_MovieMjpg4k)->ArgName("threads")->Arg(1)->Arg(2)->Iterations(2)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace tessaron

BENCHMARK_MAIN();
