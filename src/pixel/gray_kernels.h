// The row kernels behind BgrToGrayRows, visible for tests and benchmarks.
//
// All kernels compute gray = (587 G + 299 R + 114 B - F(G, R)) div 1000, where F is a 0/1 flag table
// indexed by (G, R). Why this is the double formula: the double sum differs from the exact value
// S / 1000 by far less than 0.001, so it can only land on the other side of an integer when S is a
// multiple of 1000; for given G and R at most one B in 0..255 makes S a multiple (114 B mod 1000 takes
// 500 distinct values), and F(G, R) says whether the double sum falls just below the integer for that B.
// Subtracting 1 changes nothing when S is not a multiple. The table is built from GrayOf itself.
#pragma once

#include <cstddef>
#include <cstdint>

namespace tessaron::gray_detail {

// 65536 flag bytes (0 or 1), index G * 256 + R, followed by 4 zero bytes for wide loads.
const uint8_t* FlagTable();

void RowsScalar(const uint8_t* src, ptrdiff_t srcStride, uint8_t* dst, ptrdiff_t dstStride, int width,
                int rows);
// Requires AVX2 (check HaveAvx2()).
void RowsAvx2(const uint8_t* src, ptrdiff_t srcStride, uint8_t* dst, ptrdiff_t dstStride, int width,
              int rows);
bool HaveAvx2();
// Requires SSE4.1 (check HaveSse41()).
void RowsSse41(const uint8_t* src, ptrdiff_t srcStride, uint8_t* dst, ptrdiff_t dstStride, int width,
               int rows);
bool HaveSse41();

}  // namespace tessaron::gray_detail
