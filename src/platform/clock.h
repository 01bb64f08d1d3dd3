// The one sleep and the one millisecond clock of the system.
#pragma once

#include <cstdint>

namespace tessaron {

// Sleeps for the given number of milliseconds (0 yields).
void Sleep(uint32_t milliseconds);
// Milliseconds on a steady clock since an arbitrary start; wraps like a 32-bit tick count.
uint32_t TickCount();
// Microseconds on the same steady clock, 64-bit.
uint64_t TickCountMicro();

}  // namespace tessaron
