// A trace viewer for tests: the TraceIt socket bound in a private runtime directory for the viewer's
// life, with a thread that reads every line the moment it comes (a datagram queue holds only a few
// lines, and the log waits while it is full). Lines are kept as texts: without their time stamp (date
// and time, two words) and without the zero byte; the bare "RESET" stays as it came.
//
// On destruction the socket goes, $XDG_RUNTIME_DIR is restored and the log reconnects, so it is quiet
// again unless a real viewer runs.
#pragma once

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "trace/trace_it.h"

namespace tessaron::tracetest {

class TraceViewer {
 public:
  TraceViewer() {
    std::string pattern = (std::filesystem::temp_directory_path() /
                           ("tessaron-trace-" + std::to_string(::getpid()) + "-XXXXXX"))
                              .string();
    if (::mkdtemp(pattern.data())) {
      dir_ = pattern;
    } else {
      ADD_FAILURE() << "no private runtime directory: " << std::strerror(errno);
    }
    if (const char* old = std::getenv("XDG_RUNTIME_DIR")) oldRuntime_ = old;
    if (!dir_.empty()) ::setenv("XDG_RUNTIME_DIR", dir_.c_str(), 1);
    path_ = TraceIt::ViewerPath();
    fd_ = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::strncpy(addr.sun_path, path_.c_str(), sizeof(addr.sun_path) - 1);
    ::unlink(path_.c_str());
    bound_ = !dir_.empty() && fd_ >= 0 && ::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) == 0;
    EXPECT_TRUE(bound_) << "cannot bind the viewer at " << path_;
    timeval tv{0, 20000};
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof(tv));
    int size = 4 << 20;
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &size, sizeof(size));
    reader_ = std::thread([this] { Read(); });
    connected_ = g_TraceIt.Connect() != FALSE;
  }
  ~TraceViewer() {
    ::unlink(path_.c_str());
    g_TraceIt.Connect();  // no viewer any more: the log goes quiet again
    stop_ = true;
    reader_.join();
    if (fd_ >= 0) ::close(fd_);
    if (oldRuntime_) {
      ::setenv("XDG_RUNTIME_DIR", oldRuntime_->c_str(), 1);
    } else {
      ::unsetenv("XDG_RUNTIME_DIR");
    }
    std::error_code ec;
    if (!dir_.empty()) std::filesystem::remove_all(dir_, ec);
  }
  TraceViewer(const TraceViewer&) = delete;
  TraceViewer& operator=(const TraceViewer&) = delete;

  // The viewer's private runtime directory (tests may keep files there; it goes with the viewer).
  const std::filesystem::path& dir() const { return dir_; }
  // Whether the log found this viewer when it was made.
  bool Connected() const { return connected_; }

  // The lines received so far, which are then forgotten: waits until at least `count` have come (at
  // most 10 s), then until none came for 100 ms.
  std::vector<std::string> Lines(size_t count = 0) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    size_t seen = static_cast<size_t>(-1);
    for (;;) {
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
      std::lock_guard<std::mutex> lock(mutex_);
      const bool enough = lines_.size() >= count || std::chrono::steady_clock::now() > deadline;
      if (enough && lines_.size() == seen) break;
      seen = lines_.size();
    }
    std::lock_guard<std::mutex> lock(mutex_);
    return std::exchange(lines_, {});
  }

  // The lines written before this call, which are then forgotten. A marker line written now tells when
  // every earlier line has arrived (at most 2 s); lines after it are kept for the next call.
  std::vector<std::string> Take() {
    g_TraceIt.Write(kMarker);
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(2);
    for (;;) {
      {
        std::lock_guard<std::mutex> lock(mutex_);
        for (size_t i = 0; i < lines_.size(); ++i) {
          if (lines_[i] != kMarker) continue;
          std::vector<std::string> taken(lines_.begin(), lines_.begin() + static_cast<std::ptrdiff_t>(i));
          lines_.erase(lines_.begin(), lines_.begin() + static_cast<std::ptrdiff_t>(i + 1));
          return taken;
        }
      }
      if (std::chrono::steady_clock::now() > deadline) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    ADD_FAILURE() << "the trace log's marker line did not come";
    return {};
  }

  // Forgets every line written before this call.
  void Clear() { Take(); }

  // True when a line received since the last Take or Clear ends with text (trailing blanks ignored).
  // Waits a little (about 100 ms) for lines still on their way.
  bool Saw(const std::string& text) {
    for (int attempt = 0; attempt < 50; ++attempt) {
      {
        std::lock_guard<std::mutex> lock(mutex_);
        for (const std::string& line : lines_) {
          std::string_view l = line;
          while (!l.empty() && l.back() == ' ') l.remove_suffix(1);
          if (l.ends_with(text)) return true;
        }
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return false;
  }

 private:
  static constexpr const char* kMarker = "== end of lines ==";

  void Read() {
    char buffer[4096];
    while (!stop_) {
      const ssize_t n = ::recv(fd_, buffer, sizeof(buffer), 0);
      if (n <= 0) continue;
      std::string line(buffer, static_cast<size_t>(n));
      while (!line.empty() && line.back() == '\0') line.pop_back();
      size_t at = line.find(' ');
      if (at != std::string::npos) at = line.find(' ', at + 1);
      std::lock_guard<std::mutex> lock(mutex_);
      lines_.push_back(at == std::string::npos ? std::move(line) : line.substr(at + 1));
    }
  }

  std::filesystem::path dir_;
  std::optional<std::string> oldRuntime_;
  std::string path_;
  int fd_ = -1;
  bool bound_ = false;
  bool connected_ = false;
  std::atomic<bool> stop_{false};
  std::mutex mutex_;
  std::vector<std::string> lines_;
  std::thread reader_;
};

}  // namespace tessaron::tracetest
