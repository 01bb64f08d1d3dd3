/*
 * Sleeps and tells time for the process, sending each Sleep through an atomically swapped hook
 * that may itself call RealSleep without recursing.
 */
#include "platform/clock.h"

#include <atomic>
#include <chrono>
#include <thread>

namespace tessaron {

namespace {
std::atomic<SleepHook> g_sleepHook{nullptr};
}  // namespace

void RealSleep(uint32_t milliseconds) {
  if (milliseconds == 0) {
    std::this_thread::yield();
    return;
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(milliseconds));
}

void Sleep(uint32_t milliseconds) {
  if (const SleepHook hook = g_sleepHook.load(std::memory_order_acquire)) {
    hook(milliseconds);
    return;
  }
  RealSleep(milliseconds);
}

SleepHook SetSleepHook(SleepHook hook) { return g_sleepHook.exchange(hook, std::memory_order_acq_rel); }

uint64_t TickCountMicro() {
  using namespace std::chrono;
  return static_cast<uint64_t>(duration_cast<microseconds>(steady_clock::now().time_since_epoch()).count());
}

// Cut to 32 bits, it wraps about every 49.7 days; an unsigned difference of two readings stays
// right across one wrap.
uint32_t TickCount() { return static_cast<uint32_t>(TickCountMicro() / 1000); }

}  // namespace tessaron
