// The thin system-call layer under the V4L2 driver: a move-only file descriptor and an ioctl wrapper
// that answers 0 or -errno (retrying calls interrupted by a signal). Callers, who know the context,
// decide what a failure means.
#pragma once

#include <cstdint>
#include <string>

namespace tessaron {

// Owns one file descriptor; closes it when destroyed or reset. Move-only.
class UniqueFd {
 public:
  UniqueFd() = default;
  explicit UniqueFd(int fd) : fd_(fd) {}
  ~UniqueFd() { reset(); }
  UniqueFd(UniqueFd&& other) noexcept : fd_(other.release()) {}
  UniqueFd& operator=(UniqueFd&& other) noexcept {
    if (this != &other) reset(other.release());
    return *this;
  }
  UniqueFd(const UniqueFd&) = delete;
  UniqueFd& operator=(const UniqueFd&) = delete;

  int get() const { return fd_; }
  bool isValid() const { return fd_ >= 0; }
  explicit operator bool() const { return isValid(); }
  int release() {
    const int fd = fd_;
    fd_ = -1;
    return fd;
  }
  void reset(int fd = -1);

 private:
  int fd_ = -1;
};

// ioctl(fd, request, arg): 0 (or the call's non-negative result) on success, -errno on failure. EINTR
// is retried.
int Xioctl(int fd, unsigned long request, void* arg);

// open(path, O_RDWR | O_NONBLOCK | O_CLOEXEC): the descriptor, or an invalid one with *error = errno.
UniqueFd OpenDevice(const std::string& path, int* error = nullptr);

// "6.1.195" for the KERNEL_VERSION-style number V4L2 reports.
std::string FormatKernelVersion(uint32_t version);

// The four characters of a V4L2 pixel format ("YUYV"); non-printable bytes as '.'; big-endian
// variants (bit 31) with the suffix "-BE".
std::string FourccText(uint32_t fourcc);

}  // namespace tessaron
