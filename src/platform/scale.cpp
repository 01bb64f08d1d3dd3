#include "platform/scale.h"

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "pixel/scale_kernels.h"
#include "platform/dib.h"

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
  out.stride = static_cast<ptrdiff_t>(DibStride(h.biWidth, h.biBitCount));
  if (h.biBitCount == 8) {
    uint32_t used = h.biClrUsed == 0 || h.biClrUsed > 256 ? 256 : h.biClrUsed;
    const RGBQUAD* table =
        reinterpret_cast<const RGBQUAD*>(reinterpret_cast<const uint8_t*>(info) + h.biSize);
    for (uint32_t i = 0; i < 256; ++i) {
      if (i < used)
        out.palette[i] =
            (uint32_t{table[i].rgbRed} << 16) | (uint32_t{table[i].rgbGreen} << 8) | table[i].rgbBlue;
      else
        out.palette[i] = 0;
    }
  }
  return true;
}

namespace {

// Area weights of one axis in units of 1/one: destination cell d covers source [d*S/D, (d+1)*S/D). Each
// cell gets `taps` weights (zero-padded) that add up to exactly `one`, starting at source index first[d].
// Weights come from rounded cumulative positions, so rounding never piles up on one tap.
struct AxisWeights {
  int taps = 0;
  std::vector<int> first;
  std::vector<uint16_t> weights;  // taps per cell

  void build(int S, int D, int d0, int d1, int one) {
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

// Cells that cover at most this many source pixels on both axes take the fast fixed-point path; its
// weights (1/16384) keep the result within one level of the exact mean up to there. Larger reductions
// take the exact path.
constexpr int kFastTaps = 32;
constexpr int kOne = 1 << 14;

static_assert(static_cast<int>(ScaleKernels::Scalar) == static_cast<int>(ScaleLevel::kScalar) &&
              static_cast<int>(ScaleKernels::Sse2) == static_cast<int>(ScaleLevel::kSse2) &&
              static_cast<int>(ScaleKernels::Ssse3) == static_cast<int>(ScaleLevel::kSsse3) &&
              static_cast<int>(ScaleKernels::Avx2) == static_cast<int>(ScaleLevel::kAvx2));

ScaleKernels bestKernels() { return static_cast<ScaleKernels>(BestScaleLevel()); }

std::atomic<int> g_kernels{-1};

ScaleKernels activeKernels() {
  int k = g_kernels.load(std::memory_order_relaxed);
  if (k < 0) {
    k = static_cast<int>(bestKernels());
    g_kernels.store(k, std::memory_order_relaxed);
  }
  return static_cast<ScaleKernels>(k);
}

using Kernels = ScaleRowKernels;

const Kernels& kernels() { return ScaleRowKernelsAt(static_cast<ScaleLevel>(activeKernels())); }

// Picture row r (top-down), columns [c0, c1), as 32-bit 0x00RRGGBB pixels.
void rowToXrgb(const DibSource& s, int r, int c0, int c1, uint32_t* out) {
  const uint8_t* row = s.row(r);
  const int n = c1 - c0;
  if (s.bitCount == 8) {
    const uint8_t* p = row + c0;
    for (int i = 0; i < n; ++i) out[i] = s.palette[p[i]];
    return;
  }
  kernels().toXrgb(row + static_cast<ptrdiff_t>(c0) * 3, n, out);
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
  for (int x = x0; x < x1; ++x)
    columns[x - x0] = src.left + static_cast<int>(int64_t{x - dest.left} * sw / DW);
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

// Scratch memory kept per thread between drawings, so a stream of frames allocates nothing.
struct Scratch {
  std::vector<int> first;
  std::vector<int32_t> weights, grouped, rowWeights;
  std::vector<uint32_t> line;
  std::vector<uint16_t> cache;
  std::vector<int> cachedRow;
  std::vector<const uint16_t*> rows;
};

Scratch& scratch() {
  thread_local Scratch s;
  return s;
}

// Area averaging, horizontal pass first: each picture row the destination needs is converted to 32-bit
// pixels and reduced to the destination's columns once (16-bit sums in 1/128, kept in a small ring of rows);
// each destination row then sums its rows with their vertical weights (1/16384). Both passes are one
// multiply-add per pair of taps, and the ring means no row is converted twice.
void drawAreaFast(const DibSource& s, const RECT& src, const AxisWeights& wx, const AxisWeights& wy, int x0,
                  int x1, int y0, int y1, uint32_t* surface, int surfaceWidth) {
  const Kernels& kern = kernels();
  Scratch& sc = scratch();
  const int sh = src.bottom - src.top;
  const int n = x1 - x0;
  const int taps = wx.taps <= 2 ? 2 : (wx.taps + 3) / 4 * 4;  // the vector kernels read 2 or 4k taps
  const int pairs = taps / 2;

  const int c0 = wx.first.front();
  const int c1 = std::min(src.right - src.left, wx.first.back() + wx.taps);
  const int cols = c1 - c0;
  sc.first.resize(n);
  sc.weights.assign(static_cast<size_t>(n) * pairs, 0);
  sc.grouped.assign(static_cast<size_t>(n + 3) / 4 * 4 * pairs * 4, 0);
  for (int k = 0; k < n; ++k) {
    sc.first[k] = wx.first[k] - c0;
    const uint16_t* w = &wx.weights[static_cast<size_t>(k) * wx.taps];
    for (int q = 0; q < pairs; ++q) {
      uint32_t w0 = 2 * q < wx.taps ? w[2 * q] : 0, w1 = 2 * q + 1 < wx.taps ? w[2 * q + 1] : 0;
      sc.weights[static_cast<size_t>(k) * pairs + q] = static_cast<int32_t>(w0 | (w1 << 16));
    }
  }
  // Broadcast weights per group of four cells: for pair q, cells 0 and 2 then 1 and 3, four copies each.
  static constexpr int kSlot[4] = {0, 2, 1, 3};
  for (int k = 0; k < n; ++k) {
    const int g = k / 4, j = k % 4;
    for (int q = 0; q < pairs; ++q) {
      int32_t* o = &sc.grouped[((static_cast<size_t>(g) * pairs + q) * 4 + kSlot[j]) * 4];
      for (int c = 0; c < 4; ++c) o[c] = sc.weights[static_cast<size_t>(k) * pairs + q];
    }
  }
  const HorizontalPlan plan{sc.first.data(), sc.weights.data(), sc.grouped.data(), pairs};
  // The line holds the used columns plus zeros for the taps that reach past them.
  sc.line.assign(static_cast<size_t>(cols) + taps + 8, 0);

  // Ring of reduced rows: a cell's rows are consecutive, so `wy.taps` slots hold all of them at once.
  const int slots = wy.taps;
  const size_t rowLength = static_cast<size_t>(n) * 4 + 16;
  sc.cache.resize(rowLength * slots);
  sc.cachedRow.assign(slots, -1);
  auto reducedRow = [&](int r) -> const uint16_t* {
    const int slot = r % slots;
    uint16_t* out = sc.cache.data() + rowLength * slot;
    if (sc.cachedRow[slot] != r) {
      rowToXrgb(s, src.top + r, src.left + c0, src.left + c1, sc.line.data());
      kern.horizontal(sc.line.data(), plan, n, out);
      sc.cachedRow[slot] = r;
    }
    return out;
  };

  sc.rows.resize(wy.taps + 1);
  sc.rowWeights.resize(wy.taps / 2 + 1);
  for (int y = y0; y < y1; ++y) {
    const int cell = y - y0;
    const uint16_t* w = &wy.weights[static_cast<size_t>(cell) * wy.taps];
    const int r0 = wy.first[cell];
    int count = 0;
    uint32_t pending = 0;
    for (int t = 0; t < wy.taps; ++t) {
      if (!w[t] || r0 + t >= sh) continue;
      sc.rows[count] = reducedRow(r0 + t);
      if (count % 2 == 0)
        pending = w[t];
      else
        sc.rowWeights[count / 2] = static_cast<int32_t>(pending | (uint32_t{w[t]} << 16));
      ++count;
    }
    if (count % 2) {  // odd: the last row pairs with itself at weight 0
      sc.rows[count] = sc.rows[count - 1];
      sc.rowWeights[count / 2] = static_cast<int32_t>(pending);
      ++count;
    }
    kern.vertical(sc.rows.data(), sc.rowWeights.data(), count / 2, n,
                  surface + static_cast<size_t>(y) * surfaceWidth + x0);
  }
}

// Overlaps of one axis in units of 1/D source pixel: cell d's taps add up to exactly S.
struct AxisOverlaps {
  std::vector<int> first, begin;  // per cell: first source index; its overlaps at [begin[d], begin[d + 1])
  std::vector<int64_t> overlap;

  void build(int S, int D, int d0, int d1) {
    first.clear();
    begin.clear();
    overlap.clear();
    for (int d = d0; d < d1; ++d) {
      int64_t lo = int64_t{d} * S, hi = int64_t{d + 1} * S;
      int s0 = static_cast<int>(lo / D), s1 = static_cast<int>((hi + D - 1) / D);
      first.push_back(s0);
      begin.push_back(static_cast<int>(overlap.size()));
      for (int s = s0; s < s1; ++s)
        overlap.push_back(std::min<int64_t>(hi, int64_t{s + 1} * D) - std::max<int64_t>(lo, int64_t{s} * D));
    }
    begin.push_back(static_cast<int>(overlap.size()));
  }
};

// Large reductions: exact integer overlaps on both axes and 64-bit sums, so every source pixel counts with
// its true share and the result is the exact mean, rounded.
void drawAreaExact(const DibSource& s, const RECT& src, const RECT& dest, int x0, int x1, int y0, int y1,
                   uint32_t* surface, int surfaceWidth) {
  const int sw = src.right - src.left, sh = src.bottom - src.top;
  const int DW = dest.right - dest.left, DH = dest.bottom - dest.top;
  AxisOverlaps ox, oy;
  ox.build(sw, DW, x0 - dest.left, x1 - dest.left);
  oy.build(sh, DH, y0 - dest.top, y1 - dest.top);
  const int n = x1 - x0;
  const int c0 = ox.first.front();
  const int c1 = ox.first.back() + (ox.begin[n] - ox.begin[n - 1]);
  std::vector<uint32_t> line(c1 - c0);
  std::vector<int64_t> acc(static_cast<size_t>(n) * 3);
  const int64_t total = int64_t{sw} * sh;
  for (int y = y0; y < y1; ++y) {
    const int cell = y - y0;
    std::fill(acc.begin(), acc.end(), 0);
    for (int i = oy.begin[cell]; i < oy.begin[cell + 1]; ++i) {
      const int64_t wyv = oy.overlap[i];
      rowToXrgb(s, src.top + oy.first[cell] + (i - oy.begin[cell]), src.left + c0, src.left + c1,
                line.data());
      for (int k = 0; k < n; ++k) {
        const uint32_t* p = line.data() + (ox.first[k] - c0);
        int64_t b = 0, g = 0, r = 0;
        for (int j = ox.begin[k]; j < ox.begin[k + 1]; ++j, ++p) {
          const int64_t w = ox.overlap[j];
          b += w * (*p & 0xFF);
          g += w * ((*p >> 8) & 0xFF);
          r += w * ((*p >> 16) & 0xFF);
        }
        acc[3 * k] += b * wyv;
        acc[3 * k + 1] += g * wyv;
        acc[3 * k + 2] += r * wyv;
      }
    }
    uint32_t* out = surface + static_cast<size_t>(y) * surfaceWidth + x0;
    for (int k = 0; k < n; ++k) {
      auto mean = [&](int c) { return static_cast<uint32_t>((acc[3 * k + c] + total / 2) / total); };
      out[k] = (mean(2) << 16) | (mean(1) << 8) | mean(0);
    }
  }
}

// 2:1 on both axes from 24-bit pixels: each destination pixel is the mean of a 2x2 block, one pass.
void drawHalf(const DibSource& s, const RECT& src, const RECT& dest, int x0, int x1, int y0, int y1,
              uint32_t* surface, int surfaceWidth) {
  const Kernels& kern = kernels();
  const ptrdiff_t c0 = src.left + 2 * static_cast<ptrdiff_t>(x0 - dest.left);
  for (int y = y0; y < y1; ++y) {
    const int r = src.top + 2 * (y - dest.top);
    kern.half(s.row(r) + c0 * 3, s.row(r + 1) + c0 * 3, x1 - x0,
              surface + static_cast<size_t>(y) * surfaceWidth + x0);
  }
}

void drawArea(const DibSource& s, const RECT& src, const RECT& dest, int x0, int x1, int y0, int y1,
              uint32_t* surface, int surfaceWidth) {
  const int sw = src.right - src.left, sh = src.bottom - src.top;
  const int DW = dest.right - dest.left, DH = dest.bottom - dest.top;
  if (s.bitCount == 24 && sw == 2 * DW && sh == 2 * DH)
    return drawHalf(s, src, dest, x0, x1, y0, y1, surface, surfaceWidth);
  AxisWeights wx, wy;
  wx.build(sw, DW, x0 - dest.left, x1 - dest.left, kOne);
  wy.build(sh, DH, y0 - dest.top, y1 - dest.top, kOne);
  if (wx.taps > kFastTaps || wy.taps > kFastTaps)
    drawAreaExact(s, src, dest, x0, x1, y0, y1, surface, surfaceWidth);
  else
    drawAreaFast(s, src, wx, wy, x0, x1, y0, y1, surface, surfaceWidth);
}

}  // namespace

ScaleKernels setScaleKernels(ScaleKernels wanted) {
  const ScaleKernels best = bestKernels();
  const ScaleKernels use =
      wanted == ScaleKernels::Best || static_cast<int>(wanted) > static_cast<int>(best) ? best : wanted;
  g_kernels.store(static_cast<int>(use), std::memory_order_relaxed);
  return use;
}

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
