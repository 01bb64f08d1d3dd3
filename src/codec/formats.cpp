// Frame sizes of the formats the layer knows.
#include "codec/formats.h"

namespace tessaron {

// Turns a bitmap header into the byte layout of one uncompressed frame: pixel kind, row order,
// strides and total size. DescribeRawFormat does the work, checking the dimensions, picking the
// kind from the compression code and bit count, then deriving the sizes. FormatFrameSize runs it
// on a local layout and keeps only the frame size, with 0 standing for a header that was rejected.
// The caller's layout is written only on success.
uint64_t FormatFrameSize(const BITMAPINFOHEADER& f) {
  RawLayout layout;
  if (!DescribeRawFormat(f, &layout)) return 0;
  return layout.frameSize;
}

bool DescribeRawFormat(const BITMAPINFOHEADER& f, RawLayout* layout) {
  const int64_t w = f.biWidth;
  // Widened before negating, because the most negative 32-bit height has no positive 32-bit
  // counterpart.
  const int64_t h = f.biHeight < 0 ? -static_cast<int64_t>(f.biHeight) : f.biHeight;
  // With both sides at most 65535 the casts to int lose nothing, and 4 bytes per pixel at the
  // limit (about 17 GB) still fits the 64-bit sizes.
  if (w < 1 || w > kMaxDimension || h < 1 || h > kMaxDimension) return false;
  RawLayout l;
  l.width = static_cast<int>(w);
  l.height = static_cast<int>(h);
  // Chroma covers two pixels each way and rounds up, so a 5x3 picture has 3x2 chroma samples.
  const uint64_t cw = static_cast<uint64_t>((w + 1) / 2), ch = static_cast<uint64_t>((h + 1) / 2);
  const FOURCC c = f.biCompression;
  if (c == BI_RGB || c == BI_BITFIELDS) {
    const int bits = f.biBitCount;
    if (c == BI_RGB && bits == 8)
      l.kind = RawKind::kPal8;
    else if (c == BI_RGB && bits == 16)
      l.kind = RawKind::kRgb555;
    else if (c == BI_BITFIELDS && bits == 16)
      l.kind = RawKind::kRgb565;  // masks decide 565/555
    else if (c == BI_RGB && bits == 24)
      l.kind = RawKind::kBgr24;
    else if ((c == BI_RGB || c == BI_BITFIELDS) && bits == 32)
      l.kind = RawKind::kBgrx32;
    else
      return false;
    l.stride = DibStride(w, bits);
    l.topDown = f.biHeight < 0;
    l.frameSize = l.stride * static_cast<uint64_t>(h);
  } else {
    // The mask changes digits too ('2', 0x32, becomes 0x12), so the constants must be masked the
    // same way before they are compared.
    const FOURCC u = c & 0xDFDFDFDFu;  // ASCII upper case for letters
    l.topDown = true;
    if (u == (kFccYUY2 & 0xDFDFDFDFu) || u == (kFccYUYV & 0xDFDFDFDFu))
      l.kind = RawKind::kYuy2;
    else if (u == (kFccUYVY & 0xDFDFDFDFu))
      l.kind = RawKind::kUyvy;
    else if (u == (kFccYVYU & 0xDFDFDFDFu))
      l.kind = RawKind::kYvyu;
    else if (c == kFccI420 || c == kFccIYUV || c == makeFourCC('i', '4', '2', '0') ||
             c == makeFourCC('i', 'y', 'u', 'v'))
      l.kind = RawKind::kI420;
    else if (c == kFccYV12 || c == makeFourCC('y', 'v', '1', '2'))
      l.kind = RawKind::kYv12;
    else if (c == kFccNV12 || c == makeFourCC('n', 'v', '1', '2'))
      l.kind = RawKind::kNv12;
    else if (c == kFccY800 || c == kFccGREY || c == kFccY8 || c == makeFourCC('y', '8', '0', '0') ||
             c == makeFourCC('g', 'r', 'e', 'y'))
      l.kind = RawKind::kGray8;
    else
      return false;
    switch (l.kind) {
      case RawKind::kYuy2:
      case RawKind::kUyvy:
      case RawKind::kYvyu:
        l.stride = cw * 4;
        l.frameSize = l.stride * static_cast<uint64_t>(h);
        break;
      case RawKind::kI420:
      case RawKind::kYv12:
      case RawKind::kNv12:
        l.stride = static_cast<uint64_t>(w);
        // NV12 interleaves both chroma components in one row, which doubles the row but not the
        // total: 5x3 takes 15 luma bytes plus 3 * 2 * 2 = 12 chroma bytes, 27 in all three
        // formats.
        l.chromaStride = l.kind == RawKind::kNv12 ? cw * 2 : cw;
        l.frameSize = static_cast<uint64_t>(w) * static_cast<uint64_t>(h) + cw * ch * 2;
        break;
      default:
        l.stride = static_cast<uint64_t>(w);
        l.frameSize = l.stride * static_cast<uint64_t>(h);
        break;
    }
  }
  *layout = l;
  return true;
}

}  // namespace tessaron
