// The engines' lifecycle waits (after connecting a driver, stopping a stream, closing a file or a
// driver, for the first frame). By default each keeps its fixed length; with readiness waits on, an
// engine waits only until the event it waits for has happened, and at most a bound.
#pragma once

#include <cstdint>

#include "platform/clock.h"

namespace tessaron {

// Waits until ready() holds, checking every millisecond, at most boundMs; whether it holds.
template <typename Ready>
bool WaitUntilReady(uint32_t boundMs, Ready ready) {
  const uint32_t begin = TickCount();
  for (;;) {
    if (ready()) return true;
    if (TickCount() - begin >= boundMs) return false;
    Sleep(1);
  }
}

// One lifecycle wait: fixedMs of sleep, or with readiness waits until ready() holds (bounded by
// fixedMs, the longest the fixed wait ever gave the event).
template <typename Ready>
void LifecycleWait(bool readiness, uint32_t fixedMs, Ready ready) {
  if (!readiness) {
    Sleep(fixedMs);
    return;
  }
  WaitUntilReady(fixedMs, ready);
}

// A wait with nothing to wait for once the call before it has returned.
inline void LifecycleWait(bool readiness, uint32_t fixedMs) {
  LifecycleWait(readiness, fixedMs, [] { return true; });
}

}  // namespace tessaron
