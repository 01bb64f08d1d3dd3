/*
 * Hands one count back and forth with compare-exchange, using the mutex and condition variable
 * only when a caller has to wait.
 */
#include "platform/named_semaphore.h"

#include <chrono>

namespace tessaron {

NamedSemaphore::NamedSemaphore(std::string name) : m_name(std::move(name)) {}

NamedSemaphore::~NamedSemaphore() = default;

BOOL NamedSemaphore::Wait(uint32_t milliseconds) {
  int expected = 1;
  if (m_count.compare_exchange_strong(expected, 0)) return TRUE;
  if (milliseconds == 0) return FALSE;
  std::unique_lock<std::mutex> lock(m_mutex);
  // Counted before the first take() under the lock: either take() sees the released count or
  // Release() sees the waiter.
  m_waiters.fetch_add(1);
  auto take = [this] {
    int one = 1;
    return m_count.compare_exchange_strong(one, 0);
  };
  bool taken;
  if (milliseconds == 0xFFFFFFFFu) {
    m_cv.wait(lock, take);
    taken = true;
  } else {
    taken = m_cv.wait_for(lock, std::chrono::milliseconds(milliseconds), take);
  }
  m_waiters.fetch_sub(1);
  return taken ? TRUE : FALSE;
}

BOOL NamedSemaphore::Release() {
  int expected = 0;
  if (!m_count.compare_exchange_strong(expected, 1)) return FALSE;
  if (m_waiters.load() > 0) {
    // Taking the mutex keeps the notify from falling between a waiter's failed take() and its
    // sleep.
    std::lock_guard<std::mutex> lock(m_mutex);
    m_cv.notify_one();
  }
  return TRUE;
}

}  // namespace tessaron
