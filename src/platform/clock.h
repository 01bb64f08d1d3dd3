// The one sleep and the one millisecond clock of the system.
#pragma once

#include <cstdint>

namespace tessaron {

// Sleeps for the given number of milliseconds (0 yields). Goes through the sleep hook when one is set.
void Sleep(uint32_t milliseconds);
// Milliseconds on a steady clock since an arbitrary start; wraps like a 32-bit tick count.
uint32_t TickCount();
// Microseconds on the same steady clock, 64-bit.
uint64_t TickCountMicro();

// ---- Test hook. While a hook is set, every Sleep of the process (every thread) calls it instead with
// the length asked for; the hook may sleep after all (RealSleep), for example for the short polling
// sleeps, or return at once to skip a fixed wait, and may note the lengths. Setting it is thread-safe.
using SleepHook = void (*)(uint32_t milliseconds);
// Sets the hook (null: the real sleep again); answers the hook set before.
SleepHook SetSleepHook(SleepHook hook);
// The real sleep, whatever hook is set.
void RealSleep(uint32_t milliseconds);

// Sets a hook for a scope and puts the previous one back.
class ScopedSleepHook {
 public:
  explicit ScopedSleepHook(SleepHook hook) : previous_(SetSleepHook(hook)) {}
  ~ScopedSleepHook() { SetSleepHook(previous_); }
  ScopedSleepHook(const ScopedSleepHook&) = delete;
  ScopedSleepHook& operator=(const ScopedSleepHook&) = delete;

 private:
  SleepHook previous_;
};

}  // namespace tessaron
