// The Qt widget's presentation path under Xvfb: a 1920 x 1080 MJPG movie at 30 frames a second shown
// scaled into a 1280 x 720 TessaronWidget, against ffplay showing the same file at the same size.
//
// Both are measured in one run on an Xvfb server this program starts, as whole-process CPU (ours: this
// process; ffplay: the child) plus the X server's CPU, per displayed frame, less each one's decode
// (ours: the same frames read and decoded by the control without a widget; ffplay's: ffmpeg decoding
// the file to nothing). Also: the delay from the start of a frame's capture to the end of its paint,
// the heap allocations on the GUI thread per displayed frame, and a live test-pattern preview at
// 1920 x 1080 with a GUI thread that is too slow for it (frames are skipped, never queued).
//
// Needs Xvfb, ffmpeg and ffplay on PATH. The clip is made with ffmpeg in $TMPDIR.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <QApplication>
#include <QElapsedTimer>
#include <QTest>
#include <QTimer>
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "bench_ratio.h"
#include "tessaron/host_services.h"
#include "tessaron/tessaron_ctrl.h"
#include "tessaron_qt/tessaron_widget.h"

// ---- Allocation counting on the GUI thread (not under sanitizers, which own malloc). ----
namespace {
thread_local bool t_counting = false;
std::atomic<uint64_t> g_allocations{0};
}  // namespace

#if !defined(__SANITIZE_ADDRESS__) && !defined(__SANITIZE_THREAD__)
extern "C" void* __libc_malloc(size_t);
extern "C" void* __libc_calloc(size_t, size_t);
extern "C" void* __libc_realloc(void*, size_t);
extern "C" void* malloc(size_t size) {
  if (t_counting) g_allocations.fetch_add(1, std::memory_order_relaxed);
  return __libc_malloc(size);
}
extern "C" void* calloc(size_t n, size_t size) {
  if (t_counting) g_allocations.fetch_add(1, std::memory_order_relaxed);
  return __libc_calloc(n, size);
}
extern "C" void* realloc(void* p, size_t size) {
  if (t_counting) g_allocations.fetch_add(1, std::memory_order_relaxed);
  return __libc_realloc(p, size);
}
#endif

namespace tessaron {
namespace {

constexpr int kFrames = 150;  // 5 s at 30 frames a second
constexpr int kFps = 30;

pid_t g_xvfb = -1;
std::string g_clip;

double ProcessCpuSeconds() {
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  return u.ru_utime.tv_sec + u.ru_stime.tv_sec + (u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

// CPU seconds of another process (utime + stime from /proc).
double PidCpuSeconds(pid_t pid) {
  std::ifstream f("/proc/" + std::to_string(pid) + "/stat");
  std::string s((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
  const size_t close = s.rfind(')');
  if (close == std::string::npos) return 0;
  std::istringstream in(s.substr(close + 2));
  std::string field;
  unsigned long long utime = 0, stime = 0;
  for (int i = 3; i <= 15 && in >> field; ++i) {
    if (i == 14) utime = std::stoull(field);
    if (i == 15) stime = std::stoull(field);
  }
  return static_cast<double>(utime + stime) / static_cast<double>(sysconf(_SC_CLK_TCK));
}

extern "C" char** environ;

// Runs a program to its end; its CPU seconds (user + system), -1 when it failed.
double RunChild(const std::vector<std::string>& args) {
  std::vector<char*> argv;
  for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  pid_t pid;
  if (posix_spawnp(&pid, argv[0], nullptr, nullptr, argv.data(), environ) != 0) return -1;
  int status = 0;
  rusage u{};
  if (wait4(pid, &status, 0, &u) != pid || !WIFEXITED(status) || WEXITSTATUS(status) != 0) return -1;
  return u.ru_utime.tv_sec + u.ru_stime.tv_sec + (u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

bool StartXvfb() {
  for (int display = 91; display < 120; ++display) {
    const std::string lock = "/tmp/.X" + std::to_string(display) + "-lock";
    if (access(lock.c_str(), F_OK) == 0) continue;
    const std::string name = ":" + std::to_string(display);
    std::vector<std::string> args = {"Xvfb", name, "-screen", "0", "1920x1080x24", "-nolisten", "tcp"};
    std::vector<char*> argv;
    for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
    if (posix_spawnp(&g_xvfb, "Xvfb", &fa, nullptr, argv.data(), environ) != 0) return false;
    posix_spawn_file_actions_destroy(&fa);
    const std::string socket = "/tmp/.X11-unix/X" + std::to_string(display);
    for (int i = 0; i < 100; ++i) {
      struct stat st;
      if (stat(socket.c_str(), &st) == 0) {
        setenv("DISPLAY", name.c_str(), 1);
        return true;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    kill(g_xvfb, SIGTERM);
    return false;
  }
  return false;
}

// Runs the event loop (asleep when there is nothing to do) until the frame's period is over. The loop
// and its timer are made once, so that the pacing itself allocates nothing per frame.
struct Pacer {
  QEventLoop loop;
  QTimer timer;
  QElapsedTimer clock;
  Pacer() {
    timer.setSingleShot(true);
    timer.setTimerType(Qt::PreciseTimer);
    QObject::connect(&timer, &QTimer::timeout, &loop, &QEventLoop::quit);
    clock.start();
  }
  void wait(int frame) {
    const qint64 left = static_cast<qint64>(frame + 1) * 1000 / kFps - clock.elapsed();
    if (left <= 0) {
      QApplication::processEvents();
      return;
    }
    timer.start(static_cast<int>(left));
    loop.exec();
  }
};

// The control decoding the movie's frames without a widget: the decode cost to take away.
double DecodeOnlyCpuPerFrame() {
  HeadlessServices host;
  CTessaronCtrl c(host, 1280, 720);
  c.SetMode(1);
  if (c.InitFromFile(g_clip) != VARIANT_TRUE || c.Start() != VARIANT_TRUE) return -1;
  const LONG image = c.GetColorImageHandle();
  const double cpu0 = ProcessCpuSeconds();
  int n = 0;
  for (; n < kFrames && c.Capture(image) != 0; ++n) {
  }
  const double cpu = ProcessCpuSeconds() - cpu0;
  c.ReleaseImageHandle(image);
  c.Close();
  return n > 0 ? cpu / n : -1;
}

void BM_OursMoviePresent(benchmark::State& state) {
  const double decode = DecodeOnlyCpuPerFrame();
  if (decode < 0) {
    state.SkipWithError("cannot read the clip");
    return;
  }
  for (auto _ : state) {
    TessaronWidget w(nullptr, 1280, 720);
    w.show();
    if (!QTest::qWaitForWindowExposed(&w)) {
      state.SkipWithError("no window");
      return;
    }
    CTessaronCtrl& c = w.control();
    c.SetMode(1);
    c.SetScaledDisplay(VARIANT_TRUE);
    if (c.InitFromFile(g_clip) != VARIANT_TRUE || c.Start() != VARIANT_TRUE) {
      state.SkipWithError("InitFromFile failed");
      return;
    }
    const LONG image = c.GetColorImageHandle();
    // The delay from the start of a frame's capture to the end of its paint.
    std::vector<double> delays;
    delays.reserve(kFrames);
    std::chrono::steady_clock::time_point captureStart;
    bool waiting = false;
    QObject::connect(&w, &TessaronWidget::presented, [&] {
      if (!waiting) return;
      waiting = false;
      delays.push_back(
          std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - captureStart).count());
    });
    for (int i = 0; i < 5 && c.Capture(image) != 0; ++i) {  // warm up: caches, the X server's pixmaps
      c.Show(image);
      QTest::qWait(20);
    }
    c.Rewind();
    const uint64_t paints0 = w.paintCount();
    const double cpu0 = ProcessCpuSeconds(), x0 = PidCpuSeconds(g_xvfb);
    g_allocations = 0;
    Pacer pacer;
    int frames = 0;
    uint64_t allocCapture = 0, allocShow = 0;
    for (; frames < kFrames; ++frames) {
      captureStart = std::chrono::steady_clock::now();
      waiting = true;
      t_counting = true;
      const uint64_t a0 = g_allocations.load();
      if (c.Capture(image) == 0) break;
      const uint64_t a1 = g_allocations.load();
      c.Show(image);
      const uint64_t a2 = g_allocations.load();
      pacer.wait(frames);
      t_counting = false;
      allocCapture += a1 - a0;
      allocShow += a2 - a1;
    }
    t_counting = false;
    const double cpu = ProcessCpuSeconds() - cpu0, xcpu = PidCpuSeconds(g_xvfb) - x0;
    const uint64_t shown = w.paintCount() - paints0;
    const double perFrame = shown > 0 ? (cpu + xcpu) / static_cast<double>(shown) - decode : 0;
    state.SetIterationTime(perFrame);
    std::sort(delays.begin(), delays.end());
    state.counters["frames"] = frames;
    state.counters["shown"] = static_cast<double>(shown);
    state.counters["decode_ms"] = decode * 1e3;
    state.counters["xserver_ms"] = shown ? xcpu / static_cast<double>(shown) * 1e3 : 0;
    state.counters["delay_med_ms"] = delays.empty() ? 0 : delays[delays.size() / 2] / 1e3;
    state.counters["delay_max_ms"] = delays.empty() ? 0 : delays.back() / 1e3;
    // Heap allocations on the GUI thread per displayed frame: in the control's Capture (the reader),
    // its Show, and the rest (the widget's repaint, Qt and the event loop's pacing).
    const double n = shown ? static_cast<double>(shown) : 1;
    state.counters["allocs_capture"] = static_cast<double>(allocCapture) / n;
    state.counters["allocs_show"] = static_cast<double>(allocShow) / n;
    state.counters["allocs_paint"] = static_cast<double>(g_allocations.load() - allocCapture - allocShow) / n;
    c.ReleaseImageHandle(image);
    c.Close();
  }
}
BENCHMARK(BM_OursMoviePresent)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);

// state.range(0): 1 for SDL's software renderer (no OpenGL emulated on the CPU by the X server's
// client library), 0 for SDL's default choice.
void BM_FfplayMoviePresent(benchmark::State& state) {
  if (state.range(0) == 1)
    setenv("SDL_RENDER_DRIVER", "software", 1);
  else
    unsetenv("SDL_RENDER_DRIVER");
  // Decoded and converted to 24-bit BGR at full size, as the control's Capture hands a frame over.
  const double decode =
      RunChild({"ffmpeg", "-v", "error", "-i", g_clip, "-pix_fmt", "bgr24", "-f", "null", "-"});
  if (decode < 0) {
    state.SkipWithError("ffmpeg failed");
    return;
  }
  for (auto _ : state) {
    const double x0 = PidCpuSeconds(g_xvfb);
    // Video is the master clock, so that ffplay shows every frame (it drops late frames otherwise).
    const double cpu = RunChild(
        {"ffplay", "-v", "error", "-autoexit", "-an", "-sync", "video", "-x", "1280", "-y", "720", g_clip});
    const double xcpu = PidCpuSeconds(g_xvfb) - x0;
    if (cpu < 0) {
      state.SkipWithError("ffplay failed");
      return;
    }
    state.SetIterationTime((cpu + xcpu - decode) / kFrames);
    state.counters["decode_ms"] = decode / kFrames * 1e3;
    state.counters["xserver_ms"] = xcpu / kFrames * 1e3;
  }
}
BENCHMARK(BM_FfplayMoviePresent)
    ->Arg(0)
    ->Arg(1)
    ->Iterations(1)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);

// The live preview of the test pattern at 1920 x 1080 in a 1280 x 720 widget while the GUI thread is
// busy 100 ms at a time: the streaming thread goes on, the widget shows the newest picture at each
// chance, and nothing queues up (shown stays near the GUI thread's 10 chances a second).
void BM_OursLivePreviewBusyGui(benchmark::State& state) {
  for (auto _ : state) {
    TessaronWidget w(nullptr, 1280, 720);
    w.show();
    if (!QTest::qWaitForWindowExposed(&w)) {
      state.SkipWithError("no window");
      return;
    }
    CTessaronCtrl& c = w.control();
    if (c.Init() != VARIANT_TRUE || c.SetResolution(1920, 1080) != VARIANT_TRUE) {
      state.SkipWithError("no 1920 x 1080 driver 0");
      return;
    }
    c.SetScaledDisplay(VARIANT_TRUE);
    c.SetPreview(VARIANT_TRUE);
    QTest::qWait(300);
    const uint64_t inv0 = w.invalidationCount(), paints0 = w.paintCount();
    QElapsedTimer clock;
    clock.start();
    while (clock.elapsed() < 3000) {
      std::this_thread::sleep_for(std::chrono::milliseconds(100));  // the GUI thread is busy
      QApplication::processEvents();
    }
    const double seconds = clock.elapsed() / 1000.0;
    state.SetIterationTime(seconds);
    state.counters["streamed_per_s"] = static_cast<double>(w.invalidationCount() - inv0) / seconds;
    state.counters["shown_per_s"] = static_cast<double>(w.paintCount() - paints0) / seconds;
    state.counters["delay_max_ms"] = static_cast<double>(w.maxPaintDelayUs()) / 1e3;
    c.SetPreview(VARIANT_FALSE);
    c.Close();
  }
}
BENCHMARK(BM_OursLivePreviewBusyGui)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace tessaron

int main(int argc, char** argv) {
  if (!tessaron::StartXvfb()) {
    std::fprintf(stderr, "bench_qt_present: cannot start Xvfb\n");
    return 1;
  }
  const char* tmp = std::getenv("TMPDIR");
  tessaron::g_clip = std::string(tmp ? tmp : "/tmp") + "/tessaron-qt-present-1080p.avi";
  const std::string frames = std::to_string(tessaron::kFrames);
  if (tessaron::RunChild({"ffmpeg", "-v", "error", "-y", "-f", "lavfi", "-i",
                          "testsrc2=size=1920x1080:rate=30", "-frames:v", frames, "-c:v", "mjpeg", "-q:v",
                          "3", "-pix_fmt", "yuvj420p", tessaron::g_clip}) < 0) {
    std::fprintf(stderr, "bench_qt_present: ffmpeg cannot make the clip\n");
    kill(tessaron::g_xvfb, SIGTERM);
    return 1;
  }
  setenv("QT_QPA_PLATFORM", "xcb", 1);
  int rc;
  {
    QApplication app(argc, argv);
    rc = tessaron::bench::runWithRatios(
        argc, argv,
        {{"BM_OursMoviePresent/iterations:1/manual_time", "BM_FfplayMoviePresent/0/iterations:1/manual_time"},
         {"BM_OursMoviePresent/iterations:1/manual_time",
          "BM_FfplayMoviePresent/1/iterations:1/manual_time"}});
  }
  kill(tessaron::g_xvfb, SIGTERM);
  waitpid(tessaron::g_xvfb, nullptr, 0);
  std::remove(tessaron::g_clip.c_str());
  return rc;
}
