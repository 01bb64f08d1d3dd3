// The capture engine's 16- and 32-bit conversions over whole frames, on the dispatched row kernels.
#include "codec/codec.h"
#include "pixel/convert.h"

namespace tessaron {

void ConvertRgb555ToBgr24(const uint8_t* src, ptrdiff_t srcStride, uint8_t* dst, ptrdiff_t dstStride,
                          int width, int height) {
  if (src == nullptr || dst == nullptr || width <= 0) return;
  const auto row = Kernels().rgb555;
  for (int y = 0; y < height; ++y) row(src + y * srcStride, dst + y * dstStride, width);
}

void ConvertBgrx32ToBgr24(const uint8_t* src, ptrdiff_t srcStride, uint8_t* dst, ptrdiff_t dstStride,
                          int width, int height) {
  if (src == nullptr || dst == nullptr || width <= 0) return;
  const auto row = Kernels().bgrx32;
  for (int y = 0; y < height; ++y) row(src + y * srcStride, dst + y * dstStride, width);
}

}  // namespace tessaron
