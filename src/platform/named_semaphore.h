// A semaphore with a name, count 1 and maximum 1: Wait takes the count (with a time-out in ms, 0 only
// tries), Release gives it back and fails beyond the maximum.
//
// Each owner has its own object: the name labels it for tracing but does not share it between owners
// or processes, so two engines never lock each other's frame buffers and a crashed process leaves
// nothing behind. Thread-safe; Wait(0) and Release never block and never allocate.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <string>

#include "tessaron/types.h"

namespace tessaron {

class NamedSemaphore {
 public:
  explicit NamedSemaphore(std::string name);
  ~NamedSemaphore();
  NamedSemaphore(const NamedSemaphore&) = delete;
  NamedSemaphore& operator=(const NamedSemaphore&) = delete;

  // TRUE when a count was taken within the time-out (0xFFFFFFFF waits for ever).
  BOOL Wait(uint32_t milliseconds);
  // TRUE when the count went back; FALSE (and nothing changes) when it is already at the maximum.
  BOOL Release();
  BOOL IsOpen() const { return TRUE; }
  const std::string& Name() const { return m_name; }

 private:
  std::string m_name;
  std::atomic<int> m_count{1};
  std::atomic<int> m_waiters{0};
  std::mutex m_mutex;
  std::condition_variable m_cv;
};

}  // namespace tessaron
