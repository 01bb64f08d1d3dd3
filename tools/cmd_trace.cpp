// `tessaron trace`: the trace viewer. Binds the TraceIt socket and prints every line as it arrives.
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "command.h"
#include "trace/trace_it.h"

namespace {

volatile std::sig_atomic_t g_stop = 0;

void onSignal(int) { g_stop = 1; }

int run(int argc, char** argv) {
  for (int i = 1; i < argc; ++i) {
    if (!std::strcmp(argv[i], "--help")) {
      std::printf(
          "usage: tessaron trace\nPrints the trace lines of every Tessaron control started while it runs.\n");
      return 0;
    }
    std::fprintf(stderr, "tessaron trace: unknown argument '%s'\n", argv[i]);
    return 2;
  }
  std::string path = tessaron::TraceIt::ViewerPath();
  if (path.empty()) {
    std::fprintf(stderr, "tessaron trace: no private runtime directory for the trace socket\n");
    return 1;
  }
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  if (path.size() + 1 > sizeof(addr.sun_path)) {
    std::fprintf(stderr, "tessaron trace: socket path too long: %s\n", path.c_str());
    return 1;
  }
  std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);
  int fd = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) {
    std::perror("tessaron trace: socket");
    return 1;
  }
  if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0) {
    if (errno == EADDRINUSE) {
      // A socket file is left there. If nobody answers on it, it is stale: take its place.
      int probe = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
      bool alive = probe >= 0 && ::connect(probe, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) == 0;
      if (probe >= 0) ::close(probe);
      if (alive) {
        std::fprintf(stderr, "tessaron trace: another viewer is running on %s\n", path.c_str());
        ::close(fd);
        return 1;
      }
      ::unlink(path.c_str());
      if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0) {
        std::perror("tessaron trace: bind");
        ::close(fd);
        return 1;
      }
    } else {
      std::perror("tessaron trace: bind");
      ::close(fd);
      return 1;
    }
  }
  struct sigaction sa {};
  sa.sa_handler = onSignal;
  ::sigaction(SIGINT, &sa, nullptr);
  ::sigaction(SIGTERM, &sa, nullptr);
  std::fprintf(stderr, "tessaron trace: listening on %s\n", path.c_str());
  std::setvbuf(stdout, nullptr, _IOLBF, 0);
  std::vector<char> buffer(65536);
  while (!g_stop) {
    // A line of any length arrives whole: learn the next datagram's size first.
    ssize_t n = ::recv(fd, buffer.data(), buffer.size(), MSG_PEEK | MSG_TRUNC);
    if (n >= 0 && static_cast<size_t>(n) >= buffer.size()) buffer.resize(static_cast<size_t>(n) + 1);
    if (n >= 0) n = ::recv(fd, buffer.data(), buffer.size() - 1, 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      std::perror("tessaron trace: recv");
      break;
    }
    buffer[static_cast<size_t>(n)] = '\0';
    // The line carries its own terminating zero; print up to it.
    size_t len = ::strnlen(buffer.data(), static_cast<size_t>(n));
    if (len == 5 && !std::memcmp(buffer.data(), "RESET", 5)) {
      std::printf("---- RESET ----\n");
      continue;
    }
    std::fwrite(buffer.data(), 1, len, stdout);
    std::fputc('\n', stdout);
  }
  ::close(fd);
  ::unlink(path.c_str());
  return 0;
}

tessaron::cli::RegisterCommand reg("trace", "(prints trace lines as they arrive)", &run);

}  // namespace
