// Wall time of the command line's two shortest jobs through the control, with the fixed waits (the
// default) and with readiness waits, beside the ffmpeg command doing the same job in the same run:
// - a snapshot: Init, Start, Capture, SaveBMP, Stop, Close on the test pattern (640 x 480), beside
//   `ffmpeg -f lavfi -i testsrc2 -frames:v 1 x.bmp` (its whole process);
// - one frame of a file: InitFromFile, Start, Next up to frame 120, Capture, SaveBMP, Stop, Close on a
//   640 x 480 H.264 file, beside `ffmpeg -ss 4.8 -i f.avi -frames:v 1 x.bmp`.
// Ours runs in this process, so the ratio leaves out the few milliseconds of starting a program.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <string>

#include "bench_ratio.h"
#include "tessaron/host_services.h"
#include "tessaron/tessaron_ctrl.h"
#include "tessaron/video_devices.h"

namespace {

using namespace tessaron;

std::string Dir() {
  const char* d = std::getenv("TESSARON_BENCH_DIR");
  return d ? d : "/tmp";
}
std::string PathOf(const char* name) {
  return Dir() + "/tess-waits-" + std::to_string(getpid()) + "-" + name;
}

const std::string& H264File() {
  static const std::string path = [] {
    const std::string p = PathOf("h264.avi");
    const std::string cmd =
        "ffmpeg -nostdin -v error -y -f lavfi -i testsrc2=size=640x480:rate=25 -frames:v 200 "
        "-c:v libx264 -preset veryfast -g 50 '" +
        p + "'";
    return std::system(cmd.c_str()) == 0 ? p : std::string();
  }();
  return path;
}

LONG TestPatternDriver() {
  for (const VideoDevice& d : ListVideoDevices())
    if (d.isTestPattern) return static_cast<LONG>(d.index);
  return 0;
}

void BM_Snapshot(benchmark::State& state) {
  const bool readiness = state.range(0) == 1;
  const std::string out = PathOf("snap.bmp");
  for (auto _ : state) {
    HeadlessServices services;
    CTessaronCtrl ctrl(services);
    ctrl.SetReadinessWaits(readiness);
    ctrl.SetMode(0);
    ctrl.SetDriver(TestPatternDriver());
    if (!ctrl.Init()) return state.SkipWithError("Init");
    const LONG image = ctrl.GetColorImageHandle();
    if (!ctrl.Start()) return state.SkipWithError("Start");
    while (!ctrl.Capture(image)) usleep(1000);
    ctrl.SaveBMP(image, out);
    ctrl.ReleaseImageHandle(image);
    ctrl.Stop();
    ctrl.Close();
  }
  std::remove(out.c_str());
}

void BM_PlayOneFrame(benchmark::State& state) {
  const bool readiness = state.range(0) == 1;
  if (H264File().empty()) return state.SkipWithError("ffmpeg could not make the file");
  const std::string out = PathOf("frame.bmp");
  for (auto _ : state) {
    HeadlessServices services;
    CTessaronCtrl ctrl(services);
    ctrl.SetReadinessWaits(readiness);
    ctrl.SetMode(1);
    if (!ctrl.InitFromFile(H264File())) return state.SkipWithError("InitFromFile");
    const LONG image = ctrl.CreateColorImageHandle(ctrl.GetWidth(), ctrl.GetHeight());
    if (!ctrl.Start()) return state.SkipWithError("Start");
    for (int i = 0; i < 120 && ctrl.Next(); ++i) {
    }
    if (!ctrl.Capture(image)) return state.SkipWithError("Capture");
    ctrl.SaveBMP(image, out);
    ctrl.ReleaseImageHandle(image);
    ctrl.Stop();
    ctrl.Close();
  }
  std::remove(out.c_str());
}

void BM_FfmpegSnapshot(benchmark::State& state) {
  const std::string cmd =
      "ffmpeg -nostdin -v error -y -f lavfi -i testsrc2=size=640x480:rate=30 -frames:v 1 '" +
      PathOf("ff.bmp") + "'";
  for (auto _ : state)
    if (std::system(cmd.c_str()) != 0) return state.SkipWithError("ffmpeg");
  std::remove(PathOf("ff.bmp").c_str());
}

void BM_FfmpegOneFrame(benchmark::State& state) {
  if (H264File().empty()) return state.SkipWithError("ffmpeg could not make the file");
  const std::string cmd =
      "ffmpeg -nostdin -v error -y -ss 4.8 -i '" + H264File() + "' -frames:v 1 '" + PathOf("ff1.bmp") + "'";
  for (auto _ : state)
    if (std::system(cmd.c_str()) != 0) return state.SkipWithError("ffmpeg");
  std::remove(PathOf("ff1.bmp").c_str());
}

// Argument: 0 = fixed waits, 1 = readiness waits.
BENCHMARK(BM_Snapshot)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(5);
BENCHMARK(BM_FfmpegSnapshot)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(5);
BENCHMARK(BM_PlayOneFrame)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(5);
BENCHMARK(BM_FfmpegOneFrame)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(5);

}  // namespace

int main(int argc, char** argv) {
  const int r = tessaron::bench::runWithRatios(
      argc, argv,
      {{"BM_Snapshot/1/iterations:5/real_time", "BM_FfmpegSnapshot/iterations:5/real_time"},
       {"BM_Snapshot/0/iterations:5/real_time", "BM_FfmpegSnapshot/iterations:5/real_time"},
       {"BM_PlayOneFrame/1/iterations:5/real_time", "BM_FfmpegOneFrame/iterations:5/real_time"},
       {"BM_PlayOneFrame/0/iterations:5/real_time", "BM_FfmpegOneFrame/iterations:5/real_time"}});
  if (!H264File().empty()) std::remove(H264File().c_str());
  return r;
}
