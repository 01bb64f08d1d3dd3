#include "platform/scale.h"

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "platform/dib.h"

#if defined(__x86_64__) || defined(__i386__)
#include <immintrin.h>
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

void toXrgbScalar(const uint8_t* p, int n, uint32_t* out) {
  for (int i = 0; i < n; ++i, p += 3) out[i] = packBgr(p);
}

void horizontalScalar(const uint32_t* line, const HorizontalPlan& plan, int k0, int n, uint16_t* out) {
  for (int k = k0; k < n; ++k) {
    const uint32_t* p = line + plan.first[k];
    const int32_t* w = plan.weights + static_cast<size_t>(k) * plan.pairs;
    int32_t b = 64, g = 64, r = 64;
    for (int q = 0; q < plan.pairs; ++q) {
      const int32_t w0 = w[q] & 0xFFFF, w1 = static_cast<int32_t>(static_cast<uint32_t>(w[q]) >> 16);
      const uint32_t p0 = p[2 * q], p1 = p[2 * q + 1];
      b += w0 * static_cast<int32_t>(p0 & 0xFF) + w1 * static_cast<int32_t>(p1 & 0xFF);
      g += w0 * static_cast<int32_t>((p0 >> 8) & 0xFF) + w1 * static_cast<int32_t>((p1 >> 8) & 0xFF);
      r += w0 * static_cast<int32_t>((p0 >> 16) & 0xFF) + w1 * static_cast<int32_t>((p1 >> 16) & 0xFF);
    }
    uint16_t* o = out + static_cast<size_t>(k) * 4;
    o[0] = static_cast<uint16_t>(b >> 7);
    o[1] = static_cast<uint16_t>(g >> 7);
    o[2] = static_cast<uint16_t>(r >> 7);
    o[3] = 0;
  }
}

void verticalScalar(const uint16_t* const* rows, const int32_t* weights, int pairs, int k0, int n,
                    uint32_t* out) {
  for (int k = k0; k < n; ++k) {
    int32_t c[3] = {1 << 20, 1 << 20, 1 << 20};
    for (int q = 0; q < pairs; ++q) {
      const int32_t w0 = weights[q] & 0xFFFF,
                    w1 = static_cast<int32_t>(static_cast<uint32_t>(weights[q]) >> 16);
      const uint16_t* a = rows[2 * q] + static_cast<size_t>(k) * 4;
      const uint16_t* b = rows[2 * q + 1] + static_cast<size_t>(k) * 4;
      for (int i = 0; i < 3; ++i) c[i] += w0 * a[i] + w1 * b[i];
    }
    out[k] = (static_cast<uint32_t>(c[2] >> 21) << 16) | (static_cast<uint32_t>(c[1] >> 21) << 8) |
             static_cast<uint32_t>(c[0] >> 21);
  }
}

void halfScalar(const uint8_t* a, const uint8_t* b, int k0, int n, uint32_t* out) {
  for (int k = k0; k < n; ++k) {
    const uint8_t* p = a + static_cast<size_t>(k) * 6;
    const uint8_t* q = b + static_cast<size_t>(k) * 6;
    uint32_t v = 0;
    for (int i = 0; i < 3; ++i) v |= ((p[i] + p[i + 3] + q[i] + q[i + 3] + 2u) >> 2) << (8 * i);
    out[k] = v;
  }
}

#if defined(__x86_64__) || defined(__i386__)
#define TESS_SCALE_X86 1

// 0x00RRGGBB from packed BGR: four pixels of 12 bytes per 16-byte lane.
#define TESS_XRGB_MASK 0, 1, 2, -1, 3, 4, 5, -1, 6, 7, 8, -1, 9, 10, 11, -1
// Pixels p0 and p1 (p2 and p3) of four 0x00RRGGBB words interleaved into 16-bit B0 B1 G0 G1 R0 R1 0 0.
#define TESS_PAIR_LO 0, -1, 4, -1, 1, -1, 5, -1, 2, -1, 6, -1, 3, -1, 7, -1
#define TESS_PAIR_HI 8, -1, 12, -1, 9, -1, 13, -1, 10, -1, 14, -1, 11, -1, 15, -1
// Two BGR pixels of 12 bytes side by side per channel: B0 B1 G0 G1 R0 R1 0 0 for two output pixels.
#define TESS_HALF_MASK 0, 3, 1, 4, 2, 5, -1, -1, 6, 9, 7, 10, 8, 11, -1, -1

__attribute__((target("ssse3"))) void toXrgbSsse3(const uint8_t* p, int n, uint32_t* out) {
  const __m128i m = _mm_setr_epi8(TESS_XRGB_MASK);
  int i = 0;
  for (; i + 16 <= n; i += 16, p += 48) {
    __m128i a = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
    __m128i b = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + 16));
    __m128i c = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + 32));
    __m128i* o = reinterpret_cast<__m128i*>(out + i);
    _mm_storeu_si128(o, _mm_shuffle_epi8(a, m));
    _mm_storeu_si128(o + 1, _mm_shuffle_epi8(_mm_alignr_epi8(b, a, 12), m));
    _mm_storeu_si128(o + 2, _mm_shuffle_epi8(_mm_alignr_epi8(c, b, 8), m));
    _mm_storeu_si128(o + 3, _mm_shuffle_epi8(_mm_srli_si128(c, 4), m));
  }
  // Four at a time while a 16-byte load stays inside the row.
  for (; 3 * i + 16 <= 3 * n; i += 4, p += 12)
    _mm_storeu_si128(reinterpret_cast<__m128i*>(out + i),
                     _mm_shuffle_epi8(_mm_loadu_si128(reinterpret_cast<const __m128i*>(p)), m));
  toXrgbScalar(p, n - i, out + i);
}

__attribute__((target("avx2"))) void toXrgbAvx2(const uint8_t* p, int n, uint32_t* out) {
  const __m256i m = _mm256_setr_epi8(TESS_XRGB_MASK, TESS_XRGB_MASK);
  const __m256i spread = _mm256_setr_epi32(0, 1, 2, 0, 3, 4, 5, 0);  // 12 bytes into each lane
  int i = 0;
  // Eight pixels (24 bytes) a step from 32-byte loads that stay inside the row.
  for (; 3 * i + 56 <= 3 * n; i += 16, p += 48) {
    __m256i a = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p));
    __m256i b = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p + 24));
    a = _mm256_shuffle_epi8(_mm256_permutevar8x32_epi32(a, spread), m);
    b = _mm256_shuffle_epi8(_mm256_permutevar8x32_epi32(b, spread), m);
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(out + i), a);
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(out + i + 8), b);
  }
  _mm256_zeroupper();  // the tail runs legacy SSE code: leave no upper register state behind
  toXrgbSsse3(p, n - i, out + i);
}

// Two 16-byte (or 8-byte) loads into the lanes of one 256-bit register.
__attribute__((target("avx2"))) inline __m256i loadTwo(const void* lo, const void* hi) {
  return _mm256_inserti128_si256(_mm256_castsi128_si256(_mm_loadu_si128(static_cast<const __m128i*>(lo))),
                                 _mm_loadu_si128(static_cast<const __m128i*>(hi)), 1);
}
__attribute__((target("avx2"))) inline __m256i loadTwoHalves(const void* lo, const void* hi) {
  return _mm256_inserti128_si256(_mm256_castsi128_si256(_mm_loadl_epi64(static_cast<const __m128i*>(lo))),
                                 _mm_loadl_epi64(static_cast<const __m128i*>(hi)), 1);
}

// One cell of two taps: its 8 source bytes interleaved per channel and multiplied by the weight pair.
__attribute__((target("ssse3"))) inline __m128i twoTapCell(const uint32_t* p, __m128i w, __m128i m,
                                                           __m128i round) {
  __m128i v = _mm_loadl_epi64(reinterpret_cast<const __m128i*>(p));
  return _mm_srai_epi32(_mm_add_epi32(round, _mm_madd_epi16(_mm_shuffle_epi8(v, m), w)), 7);
}

__attribute__((target("ssse3"))) void horizontalSsse3(const uint32_t* line, const HorizontalPlan& plan, int n,
                                                      uint16_t* out) {
  const __m128i mLo = _mm_setr_epi8(TESS_PAIR_LO), mHi = _mm_setr_epi8(TESS_PAIR_HI);
  const __m128i round = _mm_set1_epi32(64);
  static constexpr int kSlot[4] = {0, 2, 1, 3};  // where each of four cells' weights sit in a group
  int k = 0;
  if (plan.pairs == 1) {
    for (; k + 4 <= n; k += 4) {
      const __m128i* w = reinterpret_cast<const __m128i*>(plan.grouped + static_cast<size_t>(k) * 4);
      const int* f = plan.first + k;
      __m128i* o = reinterpret_cast<__m128i*>(out + static_cast<size_t>(k) * 4);
      _mm_storeu_si128(o, _mm_packs_epi32(twoTapCell(line + f[0], w[0], mLo, round),
                                          twoTapCell(line + f[1], w[2], mLo, round)));
      _mm_storeu_si128(o + 1, _mm_packs_epi32(twoTapCell(line + f[2], w[1], mLo, round),
                                              twoTapCell(line + f[3], w[3], mLo, round)));
    }
  }
  for (; k + 4 <= n; k += 4) {
    const __m128i* w =
        reinterpret_cast<const __m128i*>(plan.grouped + static_cast<size_t>(k) * plan.pairs * 4);
    __m128i s[4];
    for (int j = 0; j < 4; ++j) {
      const uint32_t* p = line + plan.first[k + j];
      __m128i sum = round;
      if (plan.pairs == 1) {
        __m128i v = _mm_loadl_epi64(reinterpret_cast<const __m128i*>(p));
        sum = _mm_add_epi32(sum, _mm_madd_epi16(_mm_shuffle_epi8(v, mLo), _mm_loadu_si128(w + kSlot[j])));
      } else {
        for (int q = 0; q < plan.pairs; q += 2, p += 4) {
          __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
          sum = _mm_add_epi32(
              sum, _mm_madd_epi16(_mm_shuffle_epi8(v, mLo), _mm_loadu_si128(w + 4 * q + kSlot[j])));
          sum = _mm_add_epi32(
              sum, _mm_madd_epi16(_mm_shuffle_epi8(v, mHi), _mm_loadu_si128(w + 4 * q + 4 + kSlot[j])));
        }
      }
      s[j] = _mm_srai_epi32(sum, 7);
    }
    __m128i* o = reinterpret_cast<__m128i*>(out + static_cast<size_t>(k) * 4);
    _mm_storeu_si128(o, _mm_packs_epi32(s[0], s[1]));
    _mm_storeu_si128(o + 1, _mm_packs_epi32(s[2], s[3]));
  }
  horizontalScalar(line, plan, k, n, out);
}

__attribute__((target("avx2"))) void horizontalAvx2(const uint32_t* line, const HorizontalPlan& plan, int n,
                                                    uint16_t* out) {
  const __m256i mLo = _mm256_setr_epi8(TESS_PAIR_LO, TESS_PAIR_LO);
  const __m256i mHi = _mm256_setr_epi8(TESS_PAIR_HI, TESS_PAIR_HI);
  const __m256i round = _mm256_set1_epi32(64);
  int k = 0;
  if (plan.pairs == 1) {
    for (; k + 4 <= n; k += 4) {
      const __m256i* w = reinterpret_cast<const __m256i*>(plan.grouped + static_cast<size_t>(k) * 4);
      const int* f = plan.first + k;
      __m256i a = loadTwoHalves(line + f[0], line + f[2]), b = loadTwoHalves(line + f[1], line + f[3]);
      a = _mm256_add_epi32(round, _mm256_madd_epi16(_mm256_shuffle_epi8(a, mLo), _mm256_loadu_si256(w)));
      b = _mm256_add_epi32(round, _mm256_madd_epi16(_mm256_shuffle_epi8(b, mLo), _mm256_loadu_si256(w + 1)));
      _mm256_storeu_si256(reinterpret_cast<__m256i*>(out + static_cast<size_t>(k) * 4),
                          _mm256_packs_epi32(_mm256_srai_epi32(a, 7), _mm256_srai_epi32(b, 7)));
    }
  } else {
    for (; k + 4 <= n; k += 4) {
      const __m256i* w =
          reinterpret_cast<const __m256i*>(plan.grouped + static_cast<size_t>(k) * plan.pairs * 4);
      const int* f = plan.first + k;
      __m256i sa = round, sb = round;
      for (int q = 0; q < plan.pairs; q += 2, w += 4) {
        __m256i a = loadTwo(line + f[0] + 2 * q, line + f[2] + 2 * q),
                b = loadTwo(line + f[1] + 2 * q, line + f[3] + 2 * q);
        sa = _mm256_add_epi32(sa, _mm256_madd_epi16(_mm256_shuffle_epi8(a, mLo), _mm256_loadu_si256(w)));
        sb = _mm256_add_epi32(sb, _mm256_madd_epi16(_mm256_shuffle_epi8(b, mLo), _mm256_loadu_si256(w + 1)));
        sa = _mm256_add_epi32(sa, _mm256_madd_epi16(_mm256_shuffle_epi8(a, mHi), _mm256_loadu_si256(w + 2)));
        sb = _mm256_add_epi32(sb, _mm256_madd_epi16(_mm256_shuffle_epi8(b, mHi), _mm256_loadu_si256(w + 3)));
      }
      _mm256_storeu_si256(reinterpret_cast<__m256i*>(out + static_cast<size_t>(k) * 4),
                          _mm256_packs_epi32(_mm256_srai_epi32(sa, 7), _mm256_srai_epi32(sb, 7)));
    }
  }
  _mm256_zeroupper();  // the tail runs legacy SSE code: leave no upper register state behind
  horizontalScalar(line, plan, k, n, out);
}

// SSE2 instructions only: the SSSE3 set uses it too.
__attribute__((target("sse2"))) void verticalSse2(const uint16_t* const* rows, const int32_t* weights,
                                                  int pairs, int n, uint32_t* out) {
  const __m128i round = _mm_set1_epi32(1 << 20);
  int k = 0;
  if (pairs == 1) {  // two rows, the common case of enlarging and of small reductions
    const __m128i w = _mm_set1_epi32(weights[0]);
    const uint16_t *ra = rows[0], *rb = rows[1];
    for (; k + 4 <= n; k += 4) {
      const __m128i* a = reinterpret_cast<const __m128i*>(ra + static_cast<size_t>(k) * 4);
      const __m128i* b = reinterpret_cast<const __m128i*>(rb + static_cast<size_t>(k) * 4);
      __m128i a0 = _mm_loadu_si128(a), b0 = _mm_loadu_si128(b);
      __m128i a1 = _mm_loadu_si128(a + 1), b1 = _mm_loadu_si128(b + 1);
      __m128i lo0 = _mm_add_epi32(round, _mm_madd_epi16(_mm_unpacklo_epi16(a0, b0), w));
      __m128i hi0 = _mm_add_epi32(round, _mm_madd_epi16(_mm_unpackhi_epi16(a0, b0), w));
      __m128i lo1 = _mm_add_epi32(round, _mm_madd_epi16(_mm_unpacklo_epi16(a1, b1), w));
      __m128i hi1 = _mm_add_epi32(round, _mm_madd_epi16(_mm_unpackhi_epi16(a1, b1), w));
      __m128i p0 = _mm_packs_epi32(_mm_srai_epi32(lo0, 21), _mm_srai_epi32(hi0, 21));
      __m128i p1 = _mm_packs_epi32(_mm_srai_epi32(lo1, 21), _mm_srai_epi32(hi1, 21));
      _mm_storeu_si128(reinterpret_cast<__m128i*>(out + k), _mm_packus_epi16(p0, p1));
    }
  }
  for (; k + 4 <= n; k += 4) {
    __m128i lo0 = round, hi0 = round, lo1 = round, hi1 = round;
    for (int q = 0; q < pairs; ++q) {
      const __m128i w = _mm_set1_epi32(weights[q]);
      const __m128i* a = reinterpret_cast<const __m128i*>(rows[2 * q] + static_cast<size_t>(k) * 4);
      const __m128i* b = reinterpret_cast<const __m128i*>(rows[2 * q + 1] + static_cast<size_t>(k) * 4);
      __m128i a0 = _mm_loadu_si128(a), b0 = _mm_loadu_si128(b);
      __m128i a1 = _mm_loadu_si128(a + 1), b1 = _mm_loadu_si128(b + 1);
      lo0 = _mm_add_epi32(lo0, _mm_madd_epi16(_mm_unpacklo_epi16(a0, b0), w));
      hi0 = _mm_add_epi32(hi0, _mm_madd_epi16(_mm_unpackhi_epi16(a0, b0), w));
      lo1 = _mm_add_epi32(lo1, _mm_madd_epi16(_mm_unpacklo_epi16(a1, b1), w));
      hi1 = _mm_add_epi32(hi1, _mm_madd_epi16(_mm_unpackhi_epi16(a1, b1), w));
    }
    __m128i p0 = _mm_packs_epi32(_mm_srai_epi32(lo0, 21), _mm_srai_epi32(hi0, 21));
    __m128i p1 = _mm_packs_epi32(_mm_srai_epi32(lo1, 21), _mm_srai_epi32(hi1, 21));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(out + k), _mm_packus_epi16(p0, p1));
  }
  verticalScalar(rows, weights, pairs, k, n, out);
}

__attribute__((target("avx2"))) void verticalAvx2(const uint16_t* const* rows, const int32_t* weights,
                                                  int pairs, int n, uint32_t* out) {
  const __m256i round = _mm256_set1_epi32(1 << 20);
  int k = 0;
  if (pairs == 1) {  // two rows, the common case of enlarging and of small reductions
    const __m256i w = _mm256_set1_epi32(weights[0]);
    const uint16_t *ra = rows[0], *rb = rows[1];
    for (; k + 8 <= n; k += 8) {
      const __m256i* a = reinterpret_cast<const __m256i*>(ra + static_cast<size_t>(k) * 4);
      const __m256i* b = reinterpret_cast<const __m256i*>(rb + static_cast<size_t>(k) * 4);
      __m256i a0 = _mm256_loadu_si256(a), b0 = _mm256_loadu_si256(b);
      __m256i a1 = _mm256_loadu_si256(a + 1), b1 = _mm256_loadu_si256(b + 1);
      __m256i lo0 = _mm256_add_epi32(round, _mm256_madd_epi16(_mm256_unpacklo_epi16(a0, b0), w));
      __m256i hi0 = _mm256_add_epi32(round, _mm256_madd_epi16(_mm256_unpackhi_epi16(a0, b0), w));
      __m256i lo1 = _mm256_add_epi32(round, _mm256_madd_epi16(_mm256_unpacklo_epi16(a1, b1), w));
      __m256i hi1 = _mm256_add_epi32(round, _mm256_madd_epi16(_mm256_unpackhi_epi16(a1, b1), w));
      __m256i p0 = _mm256_packs_epi32(_mm256_srai_epi32(lo0, 21), _mm256_srai_epi32(hi0, 21));
      __m256i p1 = _mm256_packs_epi32(_mm256_srai_epi32(lo1, 21), _mm256_srai_epi32(hi1, 21));
      _mm256_storeu_si256(reinterpret_cast<__m256i*>(out + k),
                          _mm256_permute4x64_epi64(_mm256_packus_epi16(p0, p1), 0xD8));
    }
  }
  for (; k + 8 <= n; k += 8) {
    __m256i lo0 = round, hi0 = round, lo1 = round, hi1 = round;
    for (int q = 0; q < pairs; ++q) {
      const __m256i w = _mm256_set1_epi32(weights[q]);
      const __m256i* a = reinterpret_cast<const __m256i*>(rows[2 * q] + static_cast<size_t>(k) * 4);
      const __m256i* b = reinterpret_cast<const __m256i*>(rows[2 * q + 1] + static_cast<size_t>(k) * 4);
      __m256i a0 = _mm256_loadu_si256(a), b0 = _mm256_loadu_si256(b);
      __m256i a1 = _mm256_loadu_si256(a + 1), b1 = _mm256_loadu_si256(b + 1);
      lo0 = _mm256_add_epi32(lo0, _mm256_madd_epi16(_mm256_unpacklo_epi16(a0, b0), w));
      hi0 = _mm256_add_epi32(hi0, _mm256_madd_epi16(_mm256_unpackhi_epi16(a0, b0), w));
      lo1 = _mm256_add_epi32(lo1, _mm256_madd_epi16(_mm256_unpacklo_epi16(a1, b1), w));
      hi1 = _mm256_add_epi32(hi1, _mm256_madd_epi16(_mm256_unpackhi_epi16(a1, b1), w));
    }
    __m256i p0 = _mm256_packs_epi32(_mm256_srai_epi32(lo0, 21), _mm256_srai_epi32(hi0, 21));
    __m256i p1 = _mm256_packs_epi32(_mm256_srai_epi32(lo1, 21), _mm256_srai_epi32(hi1, 21));
    // The byte pack works per 128-bit lane: pixels 0 1 4 5 | 2 3 6 7 back into order.
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(out + k),
                        _mm256_permute4x64_epi64(_mm256_packus_epi16(p0, p1), 0xD8));
  }
  _mm256_zeroupper();  // the tail runs legacy SSE code: leave no upper register state behind
  verticalScalar(rows, weights, pairs, k, n, out);
}

// Channel sums of horizontal pixel pairs: two output pixels' worth per 12 bytes.
__attribute__((target("ssse3"))) inline __m128i pairSums(const uint8_t* p, __m128i m, __m128i ones) {
  return _mm_maddubs_epi16(_mm_shuffle_epi8(_mm_loadu_si128(reinterpret_cast<const __m128i*>(p)), m), ones);
}
__attribute__((target("avx2"))) inline __m256i pairSums(const uint8_t* lo, const uint8_t* hi, __m256i m,
                                                        __m256i ones) {
  return _mm256_maddubs_epi16(_mm256_shuffle_epi8(loadTwo(lo, hi), m), ones);
}

__attribute__((target("ssse3"))) void halfSsse3(const uint8_t* a, const uint8_t* b, int n, uint32_t* out) {
  const __m128i m = _mm_setr_epi8(TESS_HALF_MASK);
  const __m128i ones = _mm_set1_epi8(1);
  const __m128i quarter = _mm_set1_epi16(1 << 13);  // (x * 8192 + 16384) >> 15 == (x + 2) >> 2
  int k = 0;
  // Four pixels (24 bytes a row) a step while the 16-byte loads stay inside the rows.
  for (; 6 * k + 28 <= 6 * n; k += 4) {
    const size_t o = static_cast<size_t>(k) * 6;
    __m128i lo = _mm_mulhrs_epi16(_mm_add_epi16(pairSums(a + o, m, ones), pairSums(b + o, m, ones)), quarter);
    __m128i hi = _mm_mulhrs_epi16(_mm_add_epi16(pairSums(a + o + 12, m, ones), pairSums(b + o + 12, m, ones)),
                                  quarter);
    _mm_storeu_si128(reinterpret_cast<__m128i*>(out + k), _mm_packus_epi16(lo, hi));
  }
  halfScalar(a, b, k, n, out);
}

__attribute__((target("avx2"))) void halfAvx2(const uint8_t* a, const uint8_t* b, int n, uint32_t* out) {
  const __m256i m = _mm256_setr_epi8(TESS_HALF_MASK, TESS_HALF_MASK);
  const __m256i ones = _mm256_set1_epi8(1);
  const __m256i quarter = _mm256_set1_epi16(1 << 13);
  int k = 0;
  // Eight pixels (48 bytes a row) a step: lanes hold pixels 0 1 | 4 5 and 2 3 | 6 7, so the pack puts
  // them in order.
  for (; 6 * k + 52 <= 6 * n; k += 8) {
    const uint8_t* p = a + static_cast<size_t>(k) * 6;
    const uint8_t* q = b + static_cast<size_t>(k) * 6;
    __m256i lo = _mm256_mulhrs_epi16(
        _mm256_add_epi16(pairSums(p, p + 24, m, ones), pairSums(q, q + 24, m, ones)), quarter);
    __m256i hi = _mm256_mulhrs_epi16(
        _mm256_add_epi16(pairSums(p + 12, p + 36, m, ones), pairSums(q + 12, q + 36, m, ones)), quarter);
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(out + k), _mm256_packus_epi16(lo, hi));
  }
  _mm256_zeroupper();  // the tail runs legacy SSE code: leave no upper register state behind
  halfSsse3(a + static_cast<size_t>(k) * 6, b + static_cast<size_t>(k) * 6, n - k, out + k);
}

// ---- SSE2: the same integers without byte shuffles, for processors without SSSE3 ----------------------

// Four BGR pixels (12 of the 16 bytes read at p) into four 0x00RRGGBB words: each 64-bit half holds two
// pixels in its low six bytes; the second moves up a byte into the upper 32 bits.
__attribute__((target("sse2"))) inline __m128i xrgb4Sse2(const uint8_t* p) {
  const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
  const __m128i q = _mm_unpacklo_epi64(v, _mm_srli_si128(v, 6));
  return _mm_or_si128(_mm_and_si128(q, _mm_set_epi32(0, 0xFFFFFF, 0, 0xFFFFFF)),
                      _mm_and_si128(_mm_slli_epi64(q, 8), _mm_set_epi32(0xFFFFFF, 0, 0xFFFFFF, 0)));
}

__attribute__((target("sse2"))) void toXrgbSse2(const uint8_t* p, int n, uint32_t* out) {
  int i = 0;
  // Sixteen pixels a step, then four, while each 16-byte load stays inside the row.
  for (; 3 * i + 36 + 16 <= 3 * n; i += 16, p += 48) {
    __m128i* o = reinterpret_cast<__m128i*>(out + i);
    _mm_storeu_si128(o, xrgb4Sse2(p));
    _mm_storeu_si128(o + 1, xrgb4Sse2(p + 12));
    _mm_storeu_si128(o + 2, xrgb4Sse2(p + 24));
    _mm_storeu_si128(o + 3, xrgb4Sse2(p + 36));
  }
  for (; 3 * i + 16 <= 3 * n; i += 4, p += 12)
    _mm_storeu_si128(reinterpret_cast<__m128i*>(out + i), xrgb4Sse2(p));
  toXrgbScalar(p, n - i, out + i);
}

// Two 0x00RRGGBB pixels (the low or high 8 bytes of v) as 16-bit B0 B1 G0 G1 R0 R1 0 0, what the
// SSSE3 kernels' pair shuffles give.
__attribute__((target("sse2"))) inline __m128i pairWords(__m128i bytes16) {
  return _mm_unpacklo_epi16(bytes16, _mm_unpackhi_epi64(bytes16, bytes16));
}
__attribute__((target("sse2"))) inline __m128i pairLoSse2(__m128i v) {
  return pairWords(_mm_unpacklo_epi8(v, _mm_setzero_si128()));
}
__attribute__((target("sse2"))) inline __m128i pairHiSse2(__m128i v) {
  return pairWords(_mm_unpackhi_epi8(v, _mm_setzero_si128()));
}

__attribute__((target("sse2"))) inline __m128i twoTapCellSse2(const uint32_t* p, __m128i w, __m128i round) {
  const __m128i v = _mm_loadl_epi64(reinterpret_cast<const __m128i*>(p));
  return _mm_srai_epi32(_mm_add_epi32(round, _mm_madd_epi16(pairLoSse2(v), w)), 7);
}

__attribute__((target("sse2"))) void horizontalSse2(const uint32_t* line, const HorizontalPlan& plan, int n,
                                                    uint16_t* out) {
  const __m128i round = _mm_set1_epi32(64);
  static constexpr int kSlot[4] = {0, 2, 1, 3};  // where each of four cells' weights sit in a group
  int k = 0;
  if (plan.pairs == 1) {
    for (; k + 4 <= n; k += 4) {
      const __m128i* w = reinterpret_cast<const __m128i*>(plan.grouped + static_cast<size_t>(k) * 4);
      const int* f = plan.first + k;
      __m128i* o = reinterpret_cast<__m128i*>(out + static_cast<size_t>(k) * 4);
      _mm_storeu_si128(o, _mm_packs_epi32(twoTapCellSse2(line + f[0], _mm_loadu_si128(w), round),
                                          twoTapCellSse2(line + f[1], _mm_loadu_si128(w + 2), round)));
      _mm_storeu_si128(o + 1, _mm_packs_epi32(twoTapCellSse2(line + f[2], _mm_loadu_si128(w + 1), round),
                                              twoTapCellSse2(line + f[3], _mm_loadu_si128(w + 3), round)));
    }
  }
  for (; k + 4 <= n; k += 4) {
    const __m128i* w =
        reinterpret_cast<const __m128i*>(plan.grouped + static_cast<size_t>(k) * plan.pairs * 4);
    __m128i s[4];
    for (int j = 0; j < 4; ++j) {
      const uint32_t* p = line + plan.first[k + j];
      __m128i sum = round;
      for (int q = 0; q < plan.pairs; q += 2, p += 4) {
        const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
        sum = _mm_add_epi32(sum, _mm_madd_epi16(pairLoSse2(v), _mm_loadu_si128(w + 4 * q + kSlot[j])));
        sum = _mm_add_epi32(sum, _mm_madd_epi16(pairHiSse2(v), _mm_loadu_si128(w + 4 * q + 4 + kSlot[j])));
      }
      s[j] = _mm_srai_epi32(sum, 7);
    }
    __m128i* o = reinterpret_cast<__m128i*>(out + static_cast<size_t>(k) * 4);
    _mm_storeu_si128(o, _mm_packs_epi32(s[0], s[1]));
    _mm_storeu_si128(o + 1, _mm_packs_epi32(s[2], s[3]));
  }
  horizontalScalar(line, plan, k, n, out);
}

// The rounded mean of four bytes from byte averages (pavgb rounds up): with x = avg(a, b) and
// y = avg(c, d), (a + b + c + d + 2) >> 2 = avg(x, y) - 1 exactly when x + y is odd and a + b or c + d is.
__attribute__((target("sse2"))) inline __m128i mean4Sse2(__m128i x, __m128i y, __m128i ex, __m128i ey) {
  const __m128i odd = _mm_and_si128(_mm_xor_si128(x, y), _mm_or_si128(ex, ey));
  return _mm_sub_epi8(_mm_avg_epu8(x, y), _mm_and_si128(odd, _mm_set1_epi8(1)));
}

// Eight destination pixels a step from 16 pixels (48 bytes) of rows a and b, on the bytes as stored, in
// three runs that start at bytes 0, 18 and 36: the two rows averaged at each pixel and again one pixel on
// (loaded 3 bytes later), then the two averages combined (mean4Sse2). Each run then holds destination
// pixels at bytes 0, 6 and 12; those at 0 and 12 sit in 32-bit words already, the one at 6 moves down two
// bytes, and two float shuffles put the eight words in order.
__attribute__((target("sse2"))) void halfSse2(const uint8_t* a, const uint8_t* b, int n, uint32_t* out) {
  const __m128i inPlace = _mm_set_epi32(0xFFFFFF, 0, 0, 0xFFFFFF), moved = _mm_set_epi32(0, 0, 0xFFFFFF, 0);
  int k = 0;
  // The last run's loads one pixel on read up to byte 55: keep two pixels in hand.
  for (; k + 10 <= n; k += 8) {
    const size_t o = static_cast<size_t>(k) * 6;
    __m128 t[3];
    for (int i = 0; i < 3; ++i) {
      const uint8_t* pa = a + o + 18 * i;
      const uint8_t* pb = b + o + 18 * i;
      const __m128i va = _mm_loadu_si128(reinterpret_cast<const __m128i*>(pa));
      const __m128i vb = _mm_loadu_si128(reinterpret_cast<const __m128i*>(pb));
      const __m128i na = _mm_loadu_si128(reinterpret_cast<const __m128i*>(pa + 3));
      const __m128i nb = _mm_loadu_si128(reinterpret_cast<const __m128i*>(pb + 3));
      const __m128i r =
          mean4Sse2(_mm_avg_epu8(va, vb), _mm_avg_epu8(na, nb), _mm_xor_si128(va, vb), _mm_xor_si128(na, nb));
      // Words: pixel at byte 0, pixel at byte 6, zero, pixel at byte 12.
      t[i] = _mm_castsi128_ps(
          _mm_or_si128(_mm_and_si128(r, inPlace), _mm_and_si128(_mm_srli_si128(r, 2), moved)));
    }
    // Pixels 0 1 2 3 = t0 words 0 1 3 and t1 word 0; pixels 4 5 6 7 = t1 words 1 3, t2 words 0 1.
    const __m128 u = _mm_shuffle_ps(t[0], t[1], _MM_SHUFFLE(0, 0, 3, 3));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(out + k),
                     _mm_castps_si128(_mm_shuffle_ps(t[0], u, _MM_SHUFFLE(2, 0, 1, 0))));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(out + k + 4),
                     _mm_castps_si128(_mm_shuffle_ps(t[1], t[2], _MM_SHUFFLE(1, 0, 3, 1))));
  }
  halfScalar(a, b, k, n, out);
}

#endif  // x86

// The chosen kernel set.
struct Kernels {
  void (*toXrgb)(const uint8_t*, int, uint32_t*);
  void (*horizontal)(const uint32_t*, const HorizontalPlan&, int, uint16_t*);
  void (*vertical)(const uint16_t* const*, const int32_t*, int, int, uint32_t*);
  void (*half)(const uint8_t*, const uint8_t*, int, uint32_t*);
};

void horizontalScalarAll(const uint32_t* line, const HorizontalPlan& plan, int n, uint16_t* out) {
  horizontalScalar(line, plan, 0, n, out);
}
void verticalScalarAll(const uint16_t* const* rows, const int32_t* weights, int pairs, int n, uint32_t* out) {
  verticalScalar(rows, weights, pairs, 0, n, out);
}
void halfScalarAll(const uint8_t* a, const uint8_t* b, int n, uint32_t* out) { halfScalar(a, b, 0, n, out); }

constexpr Kernels kScalarKernels{toXrgbScalar, horizontalScalarAll, verticalScalarAll, halfScalarAll};
#if defined(TESS_SCALE_X86)
constexpr Kernels kSse2Kernels{toXrgbSse2, horizontalSse2, verticalSse2, halfSse2};
constexpr Kernels kSsse3Kernels{toXrgbSsse3, horizontalSsse3, verticalSse2, halfSsse3};
constexpr Kernels kAvx2Kernels{toXrgbAvx2, horizontalAvx2, verticalAvx2, halfAvx2};
#endif

ScaleKernels bestKernels() {
#if defined(TESS_SCALE_X86)
  __builtin_cpu_init();
  if (__builtin_cpu_supports("avx2")) return ScaleKernels::Avx2;
  if (__builtin_cpu_supports("ssse3")) return ScaleKernels::Ssse3;
  if (__builtin_cpu_supports("sse2")) return ScaleKernels::Sse2;
#endif
  return ScaleKernels::Scalar;
}

std::atomic<int> g_kernels{-1};

ScaleKernels activeKernels() {
  int k = g_kernels.load(std::memory_order_relaxed);
  if (k < 0) {
    k = static_cast<int>(bestKernels());
    g_kernels.store(k, std::memory_order_relaxed);
  }
  return static_cast<ScaleKernels>(k);
}

const Kernels& kernels() {
  switch (activeKernels()) {
#if defined(TESS_SCALE_X86)
    case ScaleKernels::Avx2:
      return kAvx2Kernels;
    case ScaleKernels::Ssse3:
      return kSsse3Kernels;
    case ScaleKernels::Sse2:
      return kSse2Kernels;
#endif
    default:
      return kScalarKernels;
  }
}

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
