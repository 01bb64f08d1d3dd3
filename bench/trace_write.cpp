// The cost of a trace line: without a viewer at Connect it is one flag test; with a viewer it is a
// time stamp, a format and one datagram.
#include <benchmark/benchmark.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <thread>

#include "bench_ratio.h"
#include "trace/trace_it.h"

namespace {

using tessaron::TraceIt;

void BM_WriteWithoutViewer(benchmark::State& state) {
  TraceIt trace;
  trace.Connect();
  for (auto _ : state) {
    trace.Write("VFW - VideoStreamCallback", 3);
    benchmark::ClobberMemory();
  }
  state.SetLabel(trace.IsActive() ? "a viewer is running: not the case measured" : "no viewer");
}

// The floor: a call that does nothing but keeps its arguments.
__attribute__((noinline)) void nothing(const char* label, long value) {
  benchmark::DoNotOptimize(label);
  benchmark::DoNotOptimize(value);
}

void BM_EmptyCall(benchmark::State& state) {
  for (auto _ : state) {
    nothing("VFW - VideoStreamCallback", 3);
    benchmark::ClobberMemory();
  }
}

void BM_WriteToViewer(benchmark::State& state) {
  auto dir = std::filesystem::temp_directory_path() / ("trace-bench-" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  ::setenv("XDG_RUNTIME_DIR", dir.c_str(), 1);
  std::string path = TraceIt::ViewerPath();
  int fd = ::socket(AF_UNIX, SOCK_DGRAM, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::strncpy(addr.sun_path, path.c_str(), sizeof(addr.sun_path) - 1);
  ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr));
  std::atomic<bool> stop{false};
  std::thread reader([&] {
    char buffer[512];
    timeval tv{0, 100000};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof(tv));
    while (!stop) ::recv(fd, buffer, sizeof(buffer), 0);
  });
  TraceIt trace;
  trace.Connect();
  for (auto _ : state) trace.Write("VFW - VideoStreamCallback", 3);
  stop = true;
  reader.join();
  ::close(fd);
  std::filesystem::remove_all(dir);
  ::unsetenv("XDG_RUNTIME_DIR");
}

BENCHMARK(BM_EmptyCall);
BENCHMARK(BM_WriteWithoutViewer);
BENCHMARK(BM_WriteToViewer);

}  // namespace

int main(int argc, char** argv) {
  return tessaron::bench::runWithRatios(argc, argv, {{"BM_WriteWithoutViewer", "BM_EmptyCall"}});
}
