// Helpers of the VFW tests: the test-pattern driver's index, a trace viewer, and an engine connected to
// the test pattern whose stream callback the test drives by hand (no streaming thread), so that the
// two-buffer handshake can be checked frame by frame.
#pragma once

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "capture/capture_window.h"
#include "capture/vfw.h"
#include "tessaron/surface.h"
#include "trace/trace_it.h"

namespace tessaron::vfwtest {

// The test pattern comes after every V4L2 device, so it is the last driver listed.
inline int TestPatternIndex() {
  int last = -1;
  for (int i = 0; i < VFW::kMaxDrivers; ++i) {
    char name[160], version[80];
    if (!capGetDriverDescription(i, name, sizeof(name), version, sizeof(version))) break;
    last = i;
  }
  return last;
}

// A trace viewer: the TraceIt socket bound in a private runtime directory, connected for the test's life.
// A thread reads the lines at once (the log waits for a viewer whose queue is full).
class TraceViewer {
 public:
  TraceViewer() {
    dir_ = std::filesystem::temp_directory_path() / ("vfw-trace-" + std::to_string(::getpid()));
    std::filesystem::create_directories(dir_);
    const char* old = std::getenv("XDG_RUNTIME_DIR");
    if (old) oldRuntime_ = old;
    ::setenv("XDG_RUNTIME_DIR", dir_.c_str(), 1);
    path_ = TraceIt::ViewerPath();
    fd_ = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::strncpy(addr.sun_path, path_.c_str(), sizeof(addr.sun_path) - 1);
    ::unlink(path_.c_str());
    EXPECT_EQ(::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)), 0);
    timeval tv{0, 20000};
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof(tv));
    reader_ = std::thread([this] { Read(); });
    g_TraceIt.Connect();
  }
  ~TraceViewer() {
    ::unlink(path_.c_str());
    g_TraceIt.Connect();  // no viewer any more: the log goes quiet again
    stop_ = true;
    reader_.join();
    ::close(fd_);
    if (oldRuntime_) {
      ::setenv("XDG_RUNTIME_DIR", oldRuntime_->c_str(), 1);
    } else {
      ::unsetenv("XDG_RUNTIME_DIR");
    }
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
  }
  // True when a line received since the last Forget ends with text (trailing blanks ignored). Waits a
  // little for lines still on their way.
  bool Saw(const std::string& text) {
    for (int attempt = 0; attempt < 50; ++attempt) {
      {
        std::lock_guard<std::mutex> lock(mutex_);
        for (const auto& line : lines_) {
          std::string l = line;
          while (!l.empty() && (l.back() == ' ' || l.back() == '\0')) l.pop_back();
          if (l.size() >= text.size() && l.compare(l.size() - text.size(), text.size(), text) == 0)
            return true;
        }
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return false;
  }
  void Forget() {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    std::lock_guard<std::mutex> lock(mutex_);
    lines_.clear();
  }

 private:
  void Read() {
    char buffer[4096];
    while (!stop_) {
      ssize_t n = ::recv(fd_, buffer, sizeof(buffer), 0);
      if (n <= 0) continue;
      std::lock_guard<std::mutex> lock(mutex_);
      lines_.emplace_back(buffer, static_cast<size_t>(n));
    }
  }

  std::filesystem::path dir_;
  std::optional<std::string> oldRuntime_;
  std::string path_;
  int fd_ = -1;
  std::thread reader_;
  std::atomic<bool> stop_{false};
  std::mutex mutex_;
  std::vector<std::string> lines_;
};

// Frames of the engine's current input format, filled with a marker, handed to the engine's stream
// work as the capture window would hand them.
class HandFedStream {
 public:
  explicit HandFedStream(VFW& vfw) : vfw_(vfw) {
    format_.resize(vfw.m_hCapWnd->getVideoFormat(nullptr, 0));
    vfw.m_hCapWnd->getVideoFormat(format_.data(), static_cast<UINT>(format_.size()));
    std::memcpy(&header_, format_.data(), sizeof(header_));
    frame_.resize(header_.biSizeImage);
  }
  const BITMAPINFOHEADER& format() const { return header_; }
  // Opens the decompressor and marks the capture running, as Start does before the sequence.
  bool Begin() {
    if (!vfw_.StartDecompression()) return false;
    vfw_.m_bRunning = TRUE;
    return true;
  }
  void End() {
    vfw_.m_bRunning = FALSE;
    vfw_.StopDecompression();
  }
  // One frame whose every byte is marker (for 24-bit formats the picture is then one colour).
  void Feed(uint8_t marker) {
    std::memset(frame_.data(), marker, frame_.size());
    FeedBytes(frame_);
  }
  void FeedBytes(std::vector<uint8_t>& bytes) {
    VIDEOHDR hdr{};
    hdr.lpData = bytes.data();
    hdr.dwBufferLength = static_cast<DWORD>(bytes.size());
    hdr.dwBytesUsed = static_cast<DWORD>(bytes.size());
    vfw_.OnVideoStream(&hdr);
  }
  std::vector<uint8_t>& frame() { return frame_; }

 private:
  VFW& vfw_;
  std::vector<uint8_t> format_;
  BITMAPINFOHEADER header_{};
  std::vector<uint8_t> frame_;
};

}  // namespace tessaron::vfwtest
