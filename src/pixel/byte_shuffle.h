// Byte orders of packed pixels: the 24-bit red/blue swap (R,G,B <-> B,G,R) and the reordering of the
// four bytes of 32-bit pixels. Each picks the widest version the processor runs (pixel/cpu.h); every
// version gives the same bytes.
#pragma once

#include <cstddef>
#include <cstdint>

namespace tessaron {

// Swaps the first and third byte of count 3-byte pixels from src into dst. dst may be src (in place);
// otherwise the two must not overlap. Reads and writes nothing past the count pixels.
void SwapRedBlue24(const uint8_t* src, uint8_t* dst, size_t count);

// The versions behind SwapRedBlue24 (tests and the row-kernel sets compare and pick them). Ssse3 and
// Avx2 need those instruction sets.
void SwapRedBlue24Scalar(const uint8_t* src, uint8_t* dst, int width);
void SwapRedBlue24Ssse3(const uint8_t* src, uint8_t* dst, int width);
void SwapRedBlue24Avx2(const uint8_t* src, uint8_t* dst, int width);

// Reorders count 32-bit pixels in place: byte k of each pixel becomes its byte order[k] (order[k] < 4).
void Shuffle32(uint8_t* p, size_t count, const uint8_t order[4]);

}  // namespace tessaron
