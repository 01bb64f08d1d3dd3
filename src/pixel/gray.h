// Colour to gray: gray = truncate(0.587 * G + 0.299 * R + 0.114 * B), the three products in double
// precision added in the order green, red, blue. Every colour-to-gray path of the library uses these
// routines; the fast row routine is bit-exact with GrayOf for all 2^24 colours.
#pragma once

#include <cstddef>
#include <cstdint>

namespace tessaron {

// The formula itself, evaluated in strict double precision (no fused multiply-add). Slow: a reference.
uint8_t GrayOf(uint8_t b, uint8_t g, uint8_t r);

// Converts rows of 24-bit pixels (blue, green, red) into rows of 8-bit gray. src and dst advance by
// their strides from row to row (strides may be negative); only the first width pixels of each row are
// read and written. Same result as GrayOf, pixel for pixel; picks the widest instruction set the
// processor has at run time.
void BgrToGrayRows(const uint8_t* src, ptrdiff_t srcStride, uint8_t* dst, ptrdiff_t dstStride, int width,
                   int rows);

}  // namespace tessaron
