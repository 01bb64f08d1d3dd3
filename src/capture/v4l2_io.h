// The thin system-call layer under the V4L2 driver: an ioctl wrapper that answers 0 or -errno (retrying
// calls interrupted by a signal) and the device's open. Callers, who know the context, decide what a
// failure means. The descriptors are UniqueFd (platform/unique_fd.h).
#pragma once

#include <cstdint>
#include <string>

#include "platform/unique_fd.h"

namespace tessaron {

// ioctl(fd, request, arg): 0 (or the call's non-negative result) on success, -errno on failure. EINTR
// is retried.
int Xioctl(int fd, unsigned long request, void* arg);

// open(path, O_RDWR | O_NONBLOCK | O_CLOEXEC): the descriptor, or an invalid one with *error = errno.
UniqueFd OpenDevice(const std::string& path, int* error = nullptr);

// CLOCK_MONOTONIC in microseconds (the clock of V4L2 buffer timestamps).
int64_t MonotonicMicros();

// "6.1.195" for the KERNEL_VERSION-style number V4L2 reports.
std::string FormatKernelVersion(uint32_t version);

// The four characters of a V4L2 pixel format ("YUYV"); non-printable bytes as '.'; big-endian
// variants (bit 31) with the suffix "-BE".
std::string FourccText(uint32_t fourcc);

}  // namespace tessaron
