// The scaler's row kernels (plain C, SSE2, SSSE3, AVX2); see scale_kernels.h.
#include "pixel/scale_kernels.h"

#include "pixel/cpu.h"

#if defined(__x86_64__) || defined(__i386__)
#include <immintrin.h>
#endif

namespace tessaron {

namespace {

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

void horizontalScalarAll(const uint32_t* line, const HorizontalPlan& plan, int n, uint16_t* out) {
  horizontalScalar(line, plan, 0, n, out);
}
void verticalScalarAll(const uint16_t* const* rows, const int32_t* weights, int pairs, int n, uint32_t* out) {
  verticalScalar(rows, weights, pairs, 0, n, out);
}
void halfScalarAll(const uint8_t* a, const uint8_t* b, int n, uint32_t* out) { halfScalar(a, b, 0, n, out); }

constexpr ScaleRowKernels kScalarKernels{toXrgbScalar, horizontalScalarAll, verticalScalarAll, halfScalarAll};
#if defined(TESS_SCALE_X86)
constexpr ScaleRowKernels kSse2Kernels{toXrgbSse2, horizontalSse2, verticalSse2, halfSse2};
constexpr ScaleRowKernels kSsse3Kernels{toXrgbSsse3, horizontalSsse3, verticalSse2, halfSsse3};
constexpr ScaleRowKernels kAvx2Kernels{toXrgbAvx2, horizontalAvx2, verticalAvx2, halfAvx2};
#endif

}  // namespace

ScaleLevel BestScaleLevel() {
#if defined(TESS_SCALE_X86)
  const CpuFeatures& cpu = Cpu();
  if (cpu.avx2) return ScaleLevel::kAvx2;
  if (cpu.ssse3) return ScaleLevel::kSsse3;
  if (cpu.sse2) return ScaleLevel::kSse2;
#endif
  return ScaleLevel::kScalar;
}

const ScaleRowKernels& ScaleRowKernelsAt(ScaleLevel level) {
  switch (level) {
#if defined(TESS_SCALE_X86)
    case ScaleLevel::kAvx2:
      return kAvx2Kernels;
    case ScaleLevel::kSsse3:
      return kSsse3Kernels;
    case ScaleLevel::kSse2:
      return kSse2Kernels;
#endif
    default:
      return kScalarKernels;
  }
}

}  // namespace tessaron
