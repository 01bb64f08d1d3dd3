#include "platform/scale.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <vector>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace tessaron {

bool DibSource::describe(const BITMAPINFO* info, const void* pixels, DibSource& out) {
  const BITMAPINFOHEADER& h = info->bmiHeader;
  if (h.biSize < sizeof(BITMAPINFOHEADER) || h.biCompression != BI_RGB || h.biWidth <= 0 || h.biHeight == 0 ||
      h.biHeight == INT32_MIN || h.biPlanes != 1)
    return false;
  if (h.biBitCount != 24 && h.biBitCount != 8) return false;
  if (h.biWidth > 65536 || std::abs(h.biHeight) > 65536) return false;
  out.bits = static_cast<const uint8_t*>(pixels);
  out.width = h.biWidth;
  out.height = std::abs(h.biHeight);
  out.bottomUp = h.biHeight > 0;
  out.bitCount = h.biBitCount;
  out.stride = ((static_cast<ptrdiff_t>(h.biBitCount) * h.biWidth + 31) / 32) * 4;
  if (h.biBitCount == 8) {
    uint32_t used = h.biClrUsed == 0 || h.biClrUsed > 256 ? 256 : h.biClrUsed;
    const RGBQUAD* table = reinterpret_cast<const RGBQUAD*>(reinterpret_cast<const uint8_t*>(info) + h.biSize);
    for (uint32_t i = 0; i < 256; ++i) {
      if (i < used)
        out.palette[i] = (uint32_t{table[i].rgbRed} << 16) | (uint32_t{table[i].rgbGreen} << 8) | table[i].rgbBlue;
      else
        out.palette[i] = 0;
    }
  }
  return true;
}

namespace {

// Area weights of one axis: destination cell d covers source [d*S/D, (d+1)*S/D). Each cell gets `taps`
// weights (zero-padded) in units of 1/one that add up to exactly `one`, starting at source index
// first[d]. Weights come from rounded cumulative positions, so rounding never piles up on one tap.
struct AxisWeights {
  int taps = 0;
  std::vector<int> first;
  std::vector<uint16_t> weights;  // taps per cell

  void build(int S, int D, int d0, int d1, int one) {
    // Taps: the most source pixels any cell touches.
    taps = 1;
    for (int d = d0; d < d1; ++d) {
      int64_t lo = int64_t{d} * S, hi = int64_t{d + 1} * S;  // in units of 1/D source pixel
      taps = std::max(taps, static_cast<int>((hi + D - 1) / D - lo / D));
    }
    first.assign(d1 - d0, 0);
    weights.assign(static_cast<size_t>(d1 - d0) * taps, 0);
    for (int d = d0; d < d1; ++d) {
      int64_t lo = int64_t{d} * S, hi = int64_t{d + 1} * S;
      int s0 = static_cast<int>(lo / D);
      int s1 = static_cast<int>((hi + D - 1) / D);  // exclusive
      uint16_t* w = &weights[static_cast<size_t>(d - d0) * taps];
      int64_t previous = 0;
      for (int s = s0; s < s1; ++s) {
        int64_t b = std::min<int64_t>(hi, int64_t{s + 1} * D);
        int64_t cumulative = ((b - lo) * one + S / 2) / S;
        w[s - s0] = static_cast<uint16_t>(cumulative - previous);
        previous = cumulative;
      }
      first[d - d0] = s0;
    }
  }
};

inline uint32_t packBgr(const uint8_t* p) { return (uint32_t{p[2]} << 16) | (uint32_t{p[1]} << 8) | p[0]; }

// Picture row r (top-down), columns [c0, c1), as 32-bit 0x00RRGGBB pixels.
void rowToXrgb(const DibSource& s, int r, int c0, int c1, uint32_t* out) {
  const uint8_t* row = s.row(r);
  const int n = c1 - c0;
  if (s.bitCount == 8) {
    const uint8_t* p = row + c0;
    for (int i = 0; i < n; ++i) out[i] = s.palette[p[i]];
    return;
  }
  const uint8_t* p = row + static_cast<ptrdiff_t>(c0) * 3;
  int i = 0;
#if defined(__SSE2__)
  // Four pixels a step: 12 bytes spread into four words by shifts and masks (SSE2 only).
  for (; i + 5 <= n; i += 4, p += 12) {
    uint64_t lo, hi32;
    std::memcpy(&lo, p, 8);
    uint32_t tail;
    std::memcpy(&tail, p + 8, 4);
    hi32 = tail;
    out[i] = static_cast<uint32_t>(lo) & 0xFFFFFF;
    out[i + 1] = static_cast<uint32_t>(lo >> 24) & 0xFFFFFF;
    out[i + 2] = static_cast<uint32_t>((lo >> 48) | (hi32 << 16)) & 0xFFFFFF;
    out[i + 3] = static_cast<uint32_t>(hi32 >> 8);
  }
#endif
  for (; i < n; ++i, p += 3) out[i] = packBgr(p);
}

void drawNearest(const DibSource& s, const RECT& src, const RECT& dest, int x0, int x1, int y0, int y1,
                 uint32_t* surface, int surfaceWidth) {
  const int sw = src.right - src.left, sh = src.bottom - src.top;
  const int DW = dest.right - dest.left, DH = dest.bottom - dest.top;
  if (sw == DW) {
    // Same width: rows convert straight into the surface.
    for (int y = y0; y < y1; ++y) {
      int sy = src.top + static_cast<int>(int64_t{y - dest.top} * sh / DH);
      int c0 = src.left + (x0 - dest.left);
      rowToXrgb(s, sy, c0, c0 + (x1 - x0), surface + static_cast<size_t>(y) * surfaceWidth + x0);
    }
    return;
  }
  std::vector<int> columns(x1 - x0);
  for (int x = x0; x < x1; ++x) columns[x - x0] = src.left + static_cast<int>(int64_t{x - dest.left} * sw / DW);
  for (int y = y0; y < y1; ++y) {
    int sy = src.top + static_cast<int>(int64_t{y - dest.top} * sh / DH);
    const uint8_t* row = s.row(sy);
    uint32_t* out = surface + static_cast<size_t>(y) * surfaceWidth;
    if (s.bitCount == 24) {
      for (int x = x0; x < x1; ++x) out[x] = packBgr(row + columns[x - x0] * 3);
    } else {
      for (int x = x0; x < x1; ++x) out[x] = s.palette[row[columns[x - x0]]];
    }
  }
}

// Area averaging in two passes per destination row: the source rows of the row's cell are summed with
// their vertical weights (1/128) into one row of 16-bit B, G, R, 0 sums; then each destination pixel
// sums its horizontal taps (1/16384) of that row. With these units every sum fits a signed 16- or
// 32-bit lane, so the horizontal pass is one multiply-add instruction per pair of taps.
void drawArea(const DibSource& s, const RECT& src, const RECT& dest, int x0, int x1, int y0, int y1,
              uint32_t* surface, int surfaceWidth) {
  const int sw = src.right - src.left, sh = src.bottom - src.top;
  const int DW = dest.right - dest.left, DH = dest.bottom - dest.top;
  AxisWeights wx, wy;
  wx.build(sw, DW, x0 - dest.left, x1 - dest.left, 1 << 14);
  wy.build(sh, DH, y0 - dest.top, y1 - dest.top, 1 << 7);
  if (wx.taps % 2) {
    // An even number of taps a cell: pairs for the multiply-add.
    AxisWeights padded;
    padded.taps = wx.taps + 1;
    padded.first = wx.first;
    padded.weights.assign(padded.first.size() * padded.taps, 0);
    for (size_t k = 0; k < wx.first.size(); ++k)
      std::memcpy(&padded.weights[k * padded.taps], &wx.weights[k * wx.taps], wx.taps * sizeof(uint16_t));
    wx = std::move(padded);
  }

  // Horizontal weights as pairs packed for the multiply-add.
  std::vector<int32_t> pairedWeights(wx.weights.size() / 2);
  for (size_t i = 0; i < pairedWeights.size(); ++i)
    pairedWeights[i] = static_cast<int32_t>(uint32_t{wx.weights[2 * i]} | (uint32_t{wx.weights[2 * i + 1]} << 16));

  const int c0 = wx.first.front();
  const int c1 = std::min(sw, wx.first.back() + wx.taps);
  const int cols = c1 - c0;
  // B, G, R sums of each source column; spare cells past the end let the last taps read there (with
  // weight 0) and let the last pixel's 4-lane load run one lane over.
  std::vector<uint16_t> acc(static_cast<size_t>(cols + wx.taps + 2) * 3, 0);
  std::vector<uint8_t> line(s.bitCount == 8 ? static_cast<size_t>(wy.taps) * cols * 3 : 0);
  std::vector<const uint8_t*> rows(wy.taps);
  std::vector<uint16_t> rowWeights(wy.taps);

  for (int y = y0; y < y1; ++y) {
    const int cell = y - y0;
    const uint16_t* w = &wy.weights[static_cast<size_t>(cell) * wy.taps];
    const int r0 = wy.first[cell];
    const int n = cols * 3;
    uint16_t* sums = acc.data();
    // The cell's rows with a weight, as BGR byte rows.
    int count = 0;
    for (int t = 0; t < wy.taps; ++t) {
      if (!w[t] || r0 + t >= sh) continue;
      const uint8_t* p;
      if (s.bitCount == 24) {
        p = s.row(src.top + r0 + t) + static_cast<ptrdiff_t>(src.left + c0) * 3;
      } else {
        uint8_t* o = line.data() + static_cast<size_t>(count) * cols * 3;
        const uint8_t* idx = s.row(src.top + r0 + t) + src.left + c0;
        for (int i = 0; i < cols; ++i) {
          uint32_t v = s.palette[idx[i]];
          o[i * 3] = static_cast<uint8_t>(v);
          o[i * 3 + 1] = static_cast<uint8_t>(v >> 8);
          o[i * 3 + 2] = static_cast<uint8_t>(v >> 16);
        }
        p = o;
      }
      rows[count] = p;
      rowWeights[count++] = w[t];
    }
    // Two rows a pass over the sums: the common 2:1 case is one pass.
    int t = 0;
    if (count >= 2) {
      const uint8_t *p0 = rows[0], *p1 = rows[1];
      const uint16_t w0 = rowWeights[0], w1 = rowWeights[1];
      for (int i = 0; i < n; ++i) sums[i] = static_cast<uint16_t>(p0[i] * w0 + p1[i] * w1);
      t = 2;
    } else if (count == 1) {
      const uint8_t* p0 = rows[0];
      const uint16_t w0 = rowWeights[0];
      for (int i = 0; i < n; ++i) sums[i] = static_cast<uint16_t>(p0[i] * w0);
      t = 1;
    } else {
      std::fill(sums, sums + n, 0);
    }
    for (; t + 1 < count; t += 2) {
      const uint8_t *p0 = rows[t], *p1 = rows[t + 1];
      const uint16_t w0 = rowWeights[t], w1 = rowWeights[t + 1];
      for (int i = 0; i < n; ++i) sums[i] = static_cast<uint16_t>(sums[i] + p0[i] * w0 + p1[i] * w1);
    }
    for (; t < count; ++t) {
      const uint8_t* p0 = rows[t];
      const uint16_t w0 = rowWeights[t];
      for (int i = 0; i < n; ++i) sums[i] = static_cast<uint16_t>(sums[i] + p0[i] * w0);
    }
    uint32_t* out = surface + static_cast<size_t>(y) * surfaceWidth;
    const int taps = wx.taps;
#if defined(__SSE2__)
    const __m128i half = _mm_set1_epi32(1 << 20);
    const int pairs = taps / 2;
    auto cellSum = [&](int k) {
      const int32_t* h = &pairedWeights[static_cast<size_t>(k) * pairs];
      const uint16_t* a = &acc[static_cast<size_t>(wx.first[k] - c0) * 3];
      __m128i sum = half;
      for (int q = 0; q < pairs; ++q) {
        // Four lanes B, G, R and the next column's B, which the mask below drops.
        __m128i p0 = _mm_loadl_epi64(reinterpret_cast<const __m128i*>(a + q * 6));
        __m128i p1 = _mm_loadl_epi64(reinterpret_cast<const __m128i*>(a + q * 6 + 3));
        sum = _mm_add_epi32(sum, _mm_madd_epi16(_mm_unpacklo_epi16(p0, p1), _mm_set1_epi32(h[q])));
      }
      return _mm_srli_epi32(sum, 21);
    };
    int x = x0;
    for (; x + 2 <= x1; x += 2) {
      __m128i two = _mm_packs_epi32(cellSum(x - x0), cellSum(x + 1 - x0));
      uint64_t v = static_cast<uint64_t>(_mm_cvtsi128_si64(_mm_packus_epi16(two, two)));
      v &= 0x00FFFFFF00FFFFFFull;
      std::memcpy(out + x, &v, 8);
    }
    for (; x < x1; ++x) {
      __m128i one = cellSum(x - x0);
      __m128i packed = _mm_packus_epi16(_mm_packs_epi32(one, one), one);
      out[x] = static_cast<uint32_t>(_mm_cvtsi128_si32(packed)) & 0x00FFFFFF;
    }
#else
    for (int x = x0; x < x1; ++x) {
      const int k = x - x0;
      const uint16_t* h = &wx.weights[static_cast<size_t>(k) * taps];
      const uint16_t* a = &acc[static_cast<size_t>(wx.first[k] - c0) * 3];
      uint32_t b = 1u << 20, g = 1u << 20, r = 1u << 20;
      for (int t = 0; t < taps; ++t) {
        b += uint32_t{h[t]} * a[t * 3];
        g += uint32_t{h[t]} * a[t * 3 + 1];
        r += uint32_t{h[t]} * a[t * 3 + 2];
      }
      out[x] = ((r >> 21) << 16) | ((g >> 21) << 8) | (b >> 21);
    }
#endif
  }
}

}  // namespace

int scaleDibToSurface(const DibSource& s, RECT src, const RECT& dest, StretchMode mode, uint32_t* surface,
                      int surfaceWidth, int surfaceHeight) {
  src.left = std::max<LONG>(src.left, 0);
  src.top = std::max<LONG>(src.top, 0);
  src.right = std::min<LONG>(src.right, s.width);
  src.bottom = std::min<LONG>(src.bottom, s.height);
  const int64_t sw = int64_t{src.right} - src.left, sh = int64_t{src.bottom} - src.top;
  const int64_t DW = int64_t{dest.right} - dest.left, DH = int64_t{dest.bottom} - dest.top;
  if (sw <= 0 || sh <= 0 || DW <= 0 || DH <= 0 || DW > (1 << 20) || DH > (1 << 20)) return 0;
  const int x0 = static_cast<int>(std::max<int64_t>(dest.left, 0));
  const int x1 = static_cast<int>(std::min<int64_t>(dest.right, surfaceWidth));
  const int y0 = static_cast<int>(std::max<int64_t>(dest.top, 0));
  const int y1 = static_cast<int>(std::min<int64_t>(dest.bottom, surfaceHeight));
  if (x0 >= x1 || y0 >= y1) return static_cast<int>(sh);
  if (mode == StretchMode::Halftone && (sw != DW || sh != DH))
    drawArea(s, src, dest, x0, x1, y0, y1, surface, surfaceWidth);
  else
    drawNearest(s, src, dest, x0, x1, y0, y1, surface, surfaceWidth);
  return static_cast<int>(sh);
}

}  // namespace tessaron
