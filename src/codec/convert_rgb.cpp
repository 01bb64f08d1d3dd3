// Conversions between the RGB layouts.
#include "codec/codec.h"

namespace tessaron {

void ConvertRgb555ToBgr24(const uint8_t* src, ptrdiff_t srcStride, uint8_t* dst, ptrdiff_t dstStride,
                          int width, int height) {
  for (int y = 0; y < height; ++y) {
    const uint8_t* s = src + y * srcStride;
    uint8_t* d = dst + y * dstStride;
    for (int x = 0; x < width; ++x) {
      const unsigned p = static_cast<unsigned>(s[2 * x]) | (static_cast<unsigned>(s[2 * x + 1]) << 8);
      d[3 * x] = static_cast<uint8_t>((p & 0x1F) << 3);
      d[3 * x + 1] = static_cast<uint8_t>(((p >> 5) & 0x1F) << 3);
      d[3 * x + 2] = static_cast<uint8_t>(((p >> 10) & 0x1F) << 3);
    }
  }
}

void ConvertBgrx32ToBgr24(const uint8_t* src, ptrdiff_t srcStride, uint8_t* dst, ptrdiff_t dstStride,
                          int width, int height) {
  for (int y = 0; y < height; ++y) {
    const uint8_t* s = src + y * srcStride;
    uint8_t* d = dst + y * dstStride;
    for (int x = 0; x < width; ++x) {
      d[3 * x] = s[4 * x];
      d[3 * x + 1] = s[4 * x + 1];
      d[3 * x + 2] = s[4 * x + 2];
    }
  }
}

}  // namespace tessaron
