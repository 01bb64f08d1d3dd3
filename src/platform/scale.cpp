#include "platform/scale.h"

#include <algorithm>
#include <cstring>
#include <vector>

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
    // Taps needed: a cell spans S/D source pixels and may straddle one more.
    taps = (S + D - 1) / D + 1;
    first.assign(d1 - d0, 0);
    weights.assign(static_cast<size_t>(d1 - d0) * taps, 0);
    for (int d = d0; d < d1; ++d) {
      int64_t lo = int64_t{d} * S, hi = int64_t{d + 1} * S;  // in units of 1/D source pixel
      int s0 = static_cast<int>(lo / D);
      int s1 = static_cast<int>((hi + D - 1) / D);  // exclusive
      uint16_t* w = &weights[static_cast<size_t>(d - d0) * taps];
      int64_t previous = 0;
      for (int s = s0; s < s1 && s - s0 < taps; ++s) {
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

// One picture row (top-down index r) as BGR bytes, columns [c0, c1).
const uint8_t* bgrRow(const DibSource& s, int r, int c0, int c1, std::vector<uint8_t>& scratch) {
  const uint8_t* row = s.row(r);
  if (s.bitCount == 24) return row + c0 * 3;
  scratch.resize(static_cast<size_t>(c1 - c0) * 3);
  uint8_t* o = scratch.data();
  for (int c = c0; c < c1; ++c, o += 3) {
    uint32_t v = s.palette[row[c]];
    o[0] = static_cast<uint8_t>(v);
    o[1] = static_cast<uint8_t>(v >> 8);
    o[2] = static_cast<uint8_t>(v >> 16);
  }
  return scratch.data();
}

void drawNearest(const DibSource& s, const RECT& src, const RECT& dest, int x0, int x1, int y0, int y1,
                 uint32_t* surface, int surfaceWidth) {
  const int sw = src.right - src.left, sh = src.bottom - src.top;
  const int DW = dest.right - dest.left, DH = dest.bottom - dest.top;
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

void drawArea(const DibSource& s, const RECT& src, const RECT& dest, int x0, int x1, int y0, int y1,
              uint32_t* surface, int surfaceWidth) {
  const int sw = src.right - src.left, sh = src.bottom - src.top;
  const int DW = dest.right - dest.left, DH = dest.bottom - dest.top;
  AxisWeights wx, wy;
  // Vertical weights in 1/256 keep the row sums in 16 bits; horizontal ones in 1/16384 keep the
  // result within rounding of the exact mean.
  wx.build(sw, DW, x0 - dest.left, x1 - dest.left, 1 << 14);
  wy.build(sh, DH, y0 - dest.top, y1 - dest.top, 1 << 8);

  // Source columns the visible cells reach.
  const int c0 = wx.first.front();
  const int c1 = std::min(sw, wx.first.back() + wx.taps);
  const int cols = c1 - c0;
  // The vertical pass writes a row of 16-bit sums (weights of 1/256); a few spare cells let the
  // horizontal taps of the last cells read past the end without a test.
  std::vector<uint16_t> acc(static_cast<size_t>(cols + wx.taps + 1) * 3, 0);
  std::vector<uint8_t> scratch;

  for (int y = y0; y < y1; ++y) {
    const int cell = y - y0;
    const uint16_t* w = &wy.weights[static_cast<size_t>(cell) * wy.taps];
    const int r0 = wy.first[cell];
    std::fill(acc.begin(), acc.end(), 0);
    for (int t = 0; t < wy.taps; ++t) {
      const uint16_t weight = w[t];
      if (!weight || r0 + t >= sh) continue;
      const uint8_t* p = bgrRow(s, src.top + r0 + t, src.left + c0, src.left + c1, scratch);
      uint16_t* a = acc.data();
      const int n = cols * 3;
      for (int i = 0; i < n; ++i) a[i] = static_cast<uint16_t>(a[i] + p[i] * weight);
    }
    uint32_t* out = surface + static_cast<size_t>(y) * surfaceWidth;
    const int taps = wx.taps;
    for (int x = x0; x < x1; ++x) {
      const int k = x - x0;
      const uint16_t* h = &wx.weights[static_cast<size_t>(k) * taps];
      const uint16_t* a = &acc[static_cast<size_t>(wx.first[k] - c0) * 3];
      uint32_t b = 0, g = 0, r = 0;
      for (int t = 0; t < taps; ++t) {
        b += uint32_t{h[t]} * a[t * 3];
        g += uint32_t{h[t]} * a[t * 3 + 1];
        r += uint32_t{h[t]} * a[t * 3 + 2];
      }
      constexpr uint32_t kHalf = 1u << 21;
      out[x] = (((r + kHalf) >> 22) << 16) | (((g + kHalf) >> 22) << 8) | ((b + kHalf) >> 22);
    }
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
