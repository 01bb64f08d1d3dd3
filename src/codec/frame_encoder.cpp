// FrameEncoder: B,G,R pictures into the formats a capture driver delivers. Plain C; a 1920x1080 frame
// takes a few milliseconds, well inside a frame period.
#include <algorithm>
#include <cstring>
#include <vector>

#include "codec/codec.h"
#include "codec/formats.h"
#include "codec/turbo_compressor.h"
#include "pixel/gray.h"

namespace tessaron {

namespace {

// BT.601 limited range from 8-bit R, G, B.
inline uint8_t LumaOf(int r, int g, int b) {
  // The weights sum to 220, so white gives (220 * 255 + 128) >> 8 = 219, plus 16 = 235, and black
  // gives 16.
  return static_cast<uint8_t>(((66 * r + 129 * g + 25 * b + 128) >> 8) + 16);
}
inline uint8_t CbOf(int r, int g, int b) {
  // The weights sum to zero, so any gray gives 128. Pure blue gives (112 * 255 + 128) >> 8 = 112,
  // plus 128 = 240.
  return static_cast<uint8_t>(((-38 * r - 74 * g + 112 * b + 128) >> 8) + 128);
}
inline uint8_t CrOf(int r, int g, int b) {
  return static_cast<uint8_t>(((112 * r - 94 * g - 18 * b + 128) >> 8) + 128);
}

}  // namespace

// Exists only after a successful Begin; a null m_impl means not begun. layout.frameSize is the
// exact output size for raw formats but an upper bound for MJPG.
struct FrameEncoder::Impl {
  RawLayout layout;
  bool mjpg = false;
  bool masks565 = true;
  int quality = 90;
  TurboCompressor jpeg;
};

FrameEncoder::FrameEncoder() = default;
FrameEncoder::~FrameEncoder() = default;

CodecResult FrameEncoder::Begin(const BITMAPINFOHEADER& target, int jpegQuality) {
  // The old state goes first, so a failed Begin leaves Encode answering kIcErrBadHandle and
  // MaxFrameSize 0.
  m_impl.reset();
  auto impl = std::make_unique<Impl>();
  // Clearing bit 5 of each byte folds lower case to upper ('m' 0x6D becomes 'M' 0x4D), so mjpg
  // matches in any case.
  const FOURCC up = target.biCompression & 0xDFDFDFDFu;
  if (up == (kFccMJPG & 0xDFDFDFDFu)) {
    // Widened before negating, since the most negative 32-bit height has no positive 32-bit
    // counterpart. The sign is then dropped: row order means nothing for a JPEG.
    const int64_t h = target.biHeight < 0 ? -static_cast<int64_t>(target.biHeight) : target.biHeight;
    if (target.biWidth < 1 || target.biWidth > kMaxDimension || h < 1 || h > kMaxDimension)
      return kIcErrBadFormat;
    impl->mjpg = true;
    impl->layout.width = target.biWidth;
    impl->layout.height = static_cast<int>(h);
    impl->quality = std::clamp(jpegQuality, 1, 100);
    const CodecResult begun = impl->jpeg.Begin(impl->layout.width, impl->layout.height, false);
    if (begun != kIcOk) return begun;
    impl->layout.frameSize = impl->jpeg.Capacity();
  } else {
    if (!DescribeRawFormat(target, &impl->layout)) return kIcErrBadFormat;
    // Encode writes 32-bit pixels as B, G, R, 0 and consults no masks, so a header that brings its
    // own is refused.
    if (target.biCompression == BI_BITFIELDS && target.biBitCount == 32) return kIcErrBadFormat;
  }
  m_impl = std::move(impl);
  return kIcOk;
}

size_t FrameEncoder::MaxFrameSize() const {
  return m_impl ? static_cast<size_t>(m_impl->layout.frameSize) : 0;
}

// src is the top picture row and srcStride the step to the row below, negative for a picture
// stored bottom-up. *outSize is written only on success.
CodecResult FrameEncoder::Encode(const uint8_t* src, ptrdiff_t srcStride, uint8_t* out, size_t outCapacity,
                                 size_t* outSize) {
  if (!m_impl) return kIcErrBadHandle;
  if (src == nullptr || out == nullptr || outSize == nullptr) return kIcErrBadParam;
  const RawLayout& l = m_impl->layout;
  const int w = l.width, h = l.height;
  auto px = [&](int x, int y) { return src + y * srcStride + 3 * static_cast<ptrdiff_t>(x); };

  if (m_impl->mjpg) {
    // TurboJPEG reads rows at a positive pitch: a bottom-up picture is passed from its lowest row.
    const uint8_t* first = srcStride >= 0 ? src : src + (h - 1) * srcStride;
    const int pitch = static_cast<int>(srcStride >= 0 ? srcStride : -srcStride);
    // Compress needs room for the worst case. A smaller buffer can still do: the JPEG is then made
    // in the compressor's own buffer and copied if its real size fits.
    const bool direct = outCapacity >= m_impl->jpeg.Capacity();  // straight into the caller's buffer
    const uint8_t* jpeg = nullptr;
    size_t size = 0;
    if (m_impl->jpeg.Compress(first, pitch, srcStride < 0, m_impl->quality, direct ? out : nullptr, &jpeg,
                              &size) != kIcOk) {
      return kIcErrError;
    }
    if (!direct) {
      if (size > outCapacity) return kIcErrBadSize;
      std::memcpy(out, jpeg, size);
    }
    *outSize = size;
    return kIcOk;
  }

  if (outCapacity < l.frameSize) return kIcErrBadSize;
  // Row padding of DIB rows is zero.
  const uint64_t used =
      static_cast<uint64_t>(w) * (l.kind == RawKind::kBgr24                                  ? 3
                                  : l.kind == RawKind::kBgrx32                               ? 4
                                  : l.kind == RawKind::kRgb555 || l.kind == RawKind::kRgb565 ? 2
                                                                                             : 1);
  // For 8-bit at width 5 and stride 8, bytes 5 to 7 of each row are cleared, so the caller's old
  // buffer contents don't leak into the frame. The packed YUV kinds are left out because `used`
  // does not count their bytes.
  if (l.stride > used && l.kind != RawKind::kYuy2 && l.kind != RawKind::kUyvy && l.kind != RawKind::kYvyu) {
    for (int sy = 0; sy < h; ++sy)
      std::memset(out + l.stride * static_cast<uint64_t>(sy) + used, 0, l.stride - used);
  }
  // Stored row sy holds picture row RowOf(sy).
  auto pictureRow = [&](int sy) { return l.topDown ? sy : h - 1 - sy; };
  // Chroma sizes round up, so an odd last column or row still gets a sample: width 5 gives 3.
  const int cw = (w + 1) / 2, ch = (h + 1) / 2;
  switch (l.kind) {
    case RawKind::kPal8:
    case RawKind::kGray8:
    case RawKind::kRgb555:
    case RawKind::kRgb565:
    case RawKind::kBgr24:
    case RawKind::kBgrx32:
      for (int sy = 0; sy < h; ++sy) {
        uint8_t* d = out + l.stride * static_cast<uint64_t>(sy);
        const uint8_t* p = px(0, pictureRow(sy));
        switch (l.kind) {
          case RawKind::kPal8:
          case RawKind::kGray8:
            // The gray level itself is stored as the index for kPal8; no palette is consulted.
            for (int x = 0; x < w; ++x, p += 3) d[x] = GrayOf(p[0], p[1], p[2]);
            break;
          case RawKind::kRgb555:
            for (int x = 0; x < w; ++x, p += 3) {
              // Five bits per channel, low byte first: pure red is 31 << 10 = 0x7C00, stored as 00
              // 7C.
              const unsigned v = ((p[2] >> 3) << 10) | ((p[1] >> 3) << 5) | (p[0] >> 3);
              d[2 * x] = static_cast<uint8_t>(v), d[2 * x + 1] = static_cast<uint8_t>(v >> 8);
            }
            break;
          case RawKind::kRgb565:
            for (int x = 0; x < w; ++x, p += 3) {
              // Green keeps six bits here: pure green is 63 << 5 = 0x07E0, stored as E0 07.
              const unsigned v = ((p[2] >> 3) << 11) | ((p[1] >> 2) << 5) | (p[0] >> 3);
              d[2 * x] = static_cast<uint8_t>(v), d[2 * x + 1] = static_cast<uint8_t>(v >> 8);
            }
            break;
          case RawKind::kBgr24:
            std::memcpy(d, p, static_cast<size_t>(w) * 3);
            break;
          default:
            for (int x = 0; x < w; ++x, p += 3)
              d[4 * x] = p[0], d[4 * x + 1] = p[1], d[4 * x + 2] = p[2], d[4 * x + 3] = 0;
            break;
        }
      }
      break;
    case RawKind::kYuy2:
    case RawKind::kUyvy:
    case RawKind::kYvyu:
      // Rows go out top first whatever layout.topDown says; pictureRow serves only the RGB and
      // 8-bit kinds.
      for (int y = 0; y < h; ++y) {
        uint8_t* d = out + l.stride * static_cast<uint64_t>(y);
        for (int cx = 0; cx < cw; ++cx, d += 4) {
          // At an odd width the last pair has one pixel: for w = 5, cx = 2 both x0 and x1 are 4.
          // Chroma then comes from that pixel alone, and the second luma byte, outside the
          // picture, is 0.
          const int x0 = 2 * cx, x1 = std::min(2 * cx + 1, w - 1);
          const uint8_t* p0 = px(x0, y);
          const uint8_t* p1 = px(x1, y);
          const int r = (p0[2] + p1[2] + 1) / 2, g = (p0[1] + p1[1] + 1) / 2, b = (p0[0] + p1[0] + 1) / 2;
          const uint8_t y0 = LumaOf(p0[2], p0[1], p0[0]), y1 = x1 == x0 ? 0 : LumaOf(p1[2], p1[1], p1[0]);
          const uint8_t u = CbOf(r, g, b), v = CrOf(r, g, b);
          if (l.kind == RawKind::kYuy2)
            d[0] = y0, d[1] = u, d[2] = y1, d[3] = v;
          else if (l.kind == RawKind::kUyvy)
            d[0] = u, d[1] = y0, d[2] = v, d[3] = y1;
          else
            d[0] = y0, d[1] = v, d[2] = y1, d[3] = u;
        }
      }
      break;
    case RawKind::kI420:
    case RawKind::kYv12:
    case RawKind::kNv12: {
      uint8_t* luma = out;
      // Planes follow each other without padding. A 5x3 picture has 15 luma bytes, c0 at 15 and c1
      // at 21, ending at 27. NV12 interleaves both chroma components from c0 and doesn't use c1.
      uint8_t* c0 = out + static_cast<uint64_t>(w) * h;
      uint8_t* c1 = c0 + static_cast<uint64_t>(cw) * ch;
      for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x) {
          const uint8_t* p = px(x, y);
          luma[static_cast<uint64_t>(y) * w + x] = LumaOf(p[2], p[1], p[0]);
        }
      for (int cy = 0; cy < ch; ++cy)
        for (int cx = 0; cx < cw; ++cx) {
          // n counts the pixels of the 2x2 block inside the picture: 4 normally, 2 on an odd edge,
          // 1 in an odd corner. It cannot be 0, since 2 * cx < w and 2 * cy < h. Adding n / 2
          // rounds to nearest: a sum of 10 over 4 gives 3.
          int r = 0, g = 0, b = 0, n = 0;
          for (int dy = 0; dy < 2; ++dy)
            for (int dx = 0; dx < 2; ++dx) {
              const int x = 2 * cx + dx, y = 2 * cy + dy;
              if (x >= w || y >= h) continue;
              const uint8_t* p = px(x, y);
              b += p[0], g += p[1], r += p[2], ++n;
            }
          r = (r + n / 2) / n, g = (g + n / 2) / n, b = (b + n / 2) / n;
          const uint8_t u = CbOf(r, g, b), v = CrOf(r, g, b);
          const uint64_t i = static_cast<uint64_t>(cy) * cw + cx;
          // I420 and YV12 differ only in which chroma plane comes first: U for I420, V for YV12.
          if (l.kind == RawKind::kNv12)
            c0[2 * i] = u, c0[2 * i + 1] = v;
          else if (l.kind == RawKind::kI420)
            c0[i] = u, c1[i] = v;
          else
            c0[i] = v, c1[i] = u;
        }
      break;
    }
    default:
      return kIcErrBadFormat;
  }
  *outSize = l.frameSize;
  return kIcOk;
}

// Encode refuses with kIcErrBadHandle from here until the next successful Begin.
void FrameEncoder::End() { m_impl.reset(); }

}  // namespace tessaron
