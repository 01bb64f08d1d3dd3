// Scaling a device-independent bitmap into a 32-bit surface: nearest pixel or area averaging.
#pragma once

#include <cstddef>
#include <cstdint>

#include "tessaron/surface.h"
#include "tessaron/types.h"

namespace tessaron {

// A DIB's pixels as the scaler reads them: rows counted top-down whatever the storage order.
struct DibSource {
  const uint8_t* bits = nullptr;
  int width = 0;
  int height = 0;
  int bitCount = 0;      // 24 or 8
  ptrdiff_t stride = 0;  // bytes per stored row
  bool bottomUp = true;
  uint32_t palette[256] = {};  // 0x00RRGGBB, for 8-bit

  const uint8_t* row(int topDownIndex) const {
    int stored = bottomUp ? height - 1 - topDownIndex : topDownIndex;
    return bits + stored * stride;
  }

  // Reads the header (24-bit, or 8-bit with its colour table; BI_RGB only). False for anything else.
  static bool describe(const BITMAPINFO* info, const void* bits, DibSource& out);
};

// Scales the part `src` of the picture (top-down coordinates, clipped to the picture) into `dest` of a
// surface of surfaceWidth x surfaceHeight 0x00RRGGBB pixels, clipped to the surface. Returns the number
// of picture rows used, 0 when nothing could be drawn.
int scaleDibToSurface(const DibSource& source, RECT src, const RECT& dest, StretchMode mode,
                      uint32_t* surface, int surfaceWidth, int surfaceHeight);

// The instruction sets the scaler's kernels are written for, plainest first. Every set gives the same
// pixels; the scaler uses the best one the processor has.
enum class ScaleKernels { Scalar, Sse2, Ssse3, Avx2, Best };

// Chooses the kernels for all later drawing (tests use it to run each set); a set the processor lacks
// falls back to the best one it has. Returns the set now in use.
ScaleKernels setScaleKernels(ScaleKernels wanted);

}  // namespace tessaron
