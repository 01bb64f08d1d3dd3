// System-call helpers of the V4L2 driver.
#include "capture/v4l2_io.h"

#include <fcntl.h>
#include <sys/ioctl.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>

namespace tessaron {

// Wraps system calls so that failures come back as values, and turns kernel numbers into text. The
// functions share no state and can be called in any order.
int Xioctl(int fd, unsigned long request, void* arg) {
  for (;;) {
    const int r = ::ioctl(fd, request, arg);
    if (r >= 0) return r;
    if (errno != EINTR) return -errno;
  }
}

UniqueFd OpenDevice(const std::string& path, int* error) {
  for (;;) {
    const int fd = ::open(path.c_str(), O_RDWR | O_NONBLOCK | O_CLOEXEC);
    if (fd >= 0) {
      if (error) *error = 0;
      return UniqueFd(fd);
    }
    if (errno == EINTR) continue;
    if (error) *error = errno;
    return UniqueFd();
  }
}

int64_t MonotonicMicros() {
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<int64_t>(ts.tv_sec) * 1000000 + ts.tv_nsec / 1000;
}

std::string FormatKernelVersion(uint32_t version) {
  return std::to_string((version >> 16) & 0xFF) + "." + std::to_string((version >> 8) & 0xFF) + "." +
         std::to_string(version & 0xFF);
}

std::string FourccText(uint32_t fourcc) {
  std::string s;
  for (int i = 0; i < 4; ++i) {
    // Bit 31 is the big-endian flag, so it is masked off the fourth byte before the printable
    // test; otherwise 'Y16 ' with the flag would end in a dot instead of giving "Y16 -BE".
    const char c = static_cast<char>((fourcc >> (8 * i)) & (i == 3 ? 0x7F : 0xFF));
    s += (c >= 0x20 && c < 0x7F) ? c : '.';
  }
  if (fourcc & (1u << 31)) s += "-BE";
  return s;
}

}  // namespace tessaron
