/*
 * Binds a datagram socket in a fresh temporary folder and prints what arrives there on standard
 * error from a thread. start() makes the folder, the socket and a wake pipe before it connects the
 * trace log and starts run(). The destructor writes a byte to the pipe, joins the thread and only
 * then closes the descriptors run() polls.
 */
#include "verbose.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <tessaron/trace_viewer.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace tessaron::cli {

bool TraceEcho::start(const Args& args) {
  const char* tmp = std::getenv("TMPDIR");
  std::string pattern = std::string(tmp && *tmp ? tmp : "/tmp") + "/tessaron-v-XXXXXX";
  if (!::mkdtemp(pattern.data())) {
    Note(args, "-v: cannot make a folder for the trace lines: %s", std::strerror(errno));
    return false;
  }
  folder_ = pattern;
  ::setenv("XDG_RUNTIME_DIR", folder_.c_str(), 1);
  path_ = TraceViewerSocketPath();
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  // The + 1 counts the terminating null: with a 108-byte sun_path, 107 characters still fit.
  if (path_.empty() || path_.size() + 1 > sizeof(addr.sun_path)) {
    Note(args, "-v: no trace socket can be made in %s", folder_.c_str());
    return false;
  }
  std::memcpy(addr.sun_path, path_.c_str(), path_.size() + 1);
  fd_ = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd_ < 0 || ::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0 ||
      ::pipe2(wake_, O_CLOEXEC) != 0) {
    Note(args, "-v: cannot listen for the trace lines: %s", std::strerror(errno));
    return false;
  }
  ConnectTraceViewer();
  thread_ = std::thread([this] { run(); });
  return true;
}

void TraceEcho::run() {
  char line[8192];
  for (;;) {
    pollfd p[2] = {{fd_, POLLIN, 0}, {wake_[0], POLLIN, 0}};
    if (::poll(p, 2, -1) < 0) {
      if (errno == EINTR) continue;
      return;
    }
    // Everything that arrived is printed before the end is seen.
    if (p[0].revents & POLLIN) {
      // One byte is kept for the terminator, so a datagram over 8191 bytes is cut there.
      const ssize_t n = ::recv(fd_, line, sizeof(line) - 1, MSG_DONTWAIT);
      if (n > 0) {
        line[n] = 0;
        std::fprintf(stderr, "trace: %s\n", line);
        // Polls again, so the wake byte ends the loop only once no datagram is waiting.
        continue;
      }
    }
    if (p[1].revents) return;
  }
}

TraceEcho::~TraceEcho() {
  if (thread_.joinable()) {
    const char end = 1;
    [[maybe_unused]] const ssize_t n = ::write(wake_[1], &end, 1);
    thread_.join();
  }
  if (fd_ >= 0) ::close(fd_);
  for (int f : wake_)
    if (f >= 0) ::close(f);
  // rmdir takes only an empty folder, so the socket file goes first.
  if (!path_.empty()) ::unlink(path_.c_str());
  if (!folder_.empty()) ::rmdir(folder_.c_str());
}

}  // namespace tessaron::cli
