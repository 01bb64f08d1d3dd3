// The row kernels of the area-averaging scaler (platform/scale.cpp), one set per instruction set.
#pragma once

#include <cstddef>
#include <cstdint>

namespace tessaron {

inline uint32_t packBgr(const uint8_t* p) { return (uint32_t{p[2]} << 16) | (uint32_t{p[1]} << 8) | p[0]; }

// ---- Kernels -------------------------------------------------------------------------------------------
//
// toXrgb:     n BGR pixels into 0x00RRGGBB words.
// horizontal: one row of 0x00RRGGBB pixels (zero-padded past its end) into n destination cells of B, G, R, 0
//             sums in units of 1/128 (16-bit). Cell k sums `pairs` pairs of taps from line[first[k]];
//             `weights` holds each cell's pairs (w0 | w1 << 16), `grouped` the same weights broadcast for
//             the vector kernels (per four cells a, b, c, d and pair q: 4 x a, 4 x c, 4 x b, 4 x d).
// vertical:   `pairs` pairs of such rows with their weights (1/16384) into n 0x00RRGGBB pixels.
// half:       2:1 on both axes: BGR rows a and b (2n pixels each) into n 0x00RRGGBB pixels.
//
// All kernels compute the same integers, so every instruction set gives the same pixels.

struct HorizontalPlan {
  const int* first;
  const int32_t* weights;
  const int32_t* grouped;
  int pairs;
};

struct ScaleRowKernels {
  void (*toXrgb)(const uint8_t* p, int n, uint32_t* out);
  void (*horizontal)(const uint32_t* line, const HorizontalPlan& plan, int n, uint16_t* out);
  void (*vertical)(const uint16_t* const* rows, const int32_t* weights, int pairs, int n, uint32_t* out);
  void (*half)(const uint8_t* a, const uint8_t* b, int n, uint32_t* out);
};

// The instruction sets the kernels are written for, plainest first.
enum class ScaleLevel { kScalar, kSse2, kSsse3, kAvx2 };

// The best set this processor runs (pixel/cpu.h), and the kernels of a set; a set not built for this
// processor family gives the plain ones.
ScaleLevel BestScaleLevel();
const ScaleRowKernels& ScaleRowKernelsAt(ScaleLevel level);

}  // namespace tessaron
