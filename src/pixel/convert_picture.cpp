// Whole pictures in the decoders' planar and packed layouts to packed B,G,R rows, on the row kernels.
#include <cstring>

#include "pixel/convert.h"

namespace tessaron {

// The layout picks the planes and the kernel for each row, and each row start is computed from y,
// so a negative dstStride fills dst bottom-up. A null dst or plane 0, or an empty size, leaves dst
// untouched.
void ConvertPictureToBgr24(const PlanarPicture& p, uint8_t* dst, ptrdiff_t dstStride, const RowKernels& k) {
  if (dst == nullptr || p.width <= 0 || p.height <= 0 || p.plane[0] == nullptr) return;
  const int w = p.width;
  const auto row = [&](int plane, int y) {
    return p.plane[plane] + static_cast<ptrdiff_t>(y) * p.stride[plane];
  };
  for (int y = 0; y < p.height; ++y) {
    uint8_t* d = dst + static_cast<ptrdiff_t>(y) * dstStride;
    switch (p.layout) {
      case PictureLayout::kI420:
      case PictureLayout::kI422: {
        // 4:2:0 shares one chroma row between two luma rows: y = 4 and y = 5 both read row 2, so a
        // height of 5 needs three chroma rows.
        const int cy = p.layout == PictureLayout::kI420 ? y >> 1 : y;
        (p.fullRange ? k.i420Full : k.i420)(row(0, y), row(1, cy), row(2, cy), d, w);
        break;
      }
      case PictureLayout::kI444:
        (p.fullRange ? k.i444Full : k.i444)(row(0, y), row(1, y), row(2, y), d, w);
        break;
      case PictureLayout::kNv12:
        k.nv12(row(0, y), row(1, y >> 1), d, w);
        break;
      case PictureLayout::kGray8:
        k.gray8(row(0, y), d, w);
        break;
      case PictureLayout::kGbrp:
        k.gbrp(row(0, y), row(1, y), row(2, y), d, w);
        break;
      case PictureLayout::kRgb24:
        k.rgb24(row(0, y), d, w);
        break;
      case PictureLayout::kBgr24:
        // Already B,G,R: copies just the w * 3 pixel bytes, so stride padding in dst keeps its
        // contents.
        std::memcpy(d, row(0, y), static_cast<size_t>(w) * 3);
        break;
      case PictureLayout::kBgrx32:
        k.bgrx32(row(0, y), d, w);
        break;
    }
  }
}

}  // namespace tessaron
