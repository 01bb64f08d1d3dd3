// Fast exact gray conversion; see gray_kernels.h for why the integer form equals the double formula.
#include "pixel/gray.h"

#include <array>

#include "pixel/cpu.h"
#include "pixel/gray_kernels.h"

#if defined(__x86_64__) || defined(__i386__)
#include <immintrin.h>
#define TESSARON_GRAY_X86 1
#endif

namespace tessaron {
namespace gray_detail {

namespace {

struct Flags {
  std::array<uint8_t, 65536 + 4> flag{};
  Flags() {
    // 57 * 193 = 11001 = 1 (mod 500): the inverse that solves 114 b = -(587 g + 299 r) (mod 1000).
    for (int g = 0; g < 256; ++g) {
      for (int r = 0; r < 256; ++r) {
        const int p = 587 * g + 299 * r;
        if (p % 2 != 0) continue;  // 114 b is even: no b makes the sum a multiple of 1000
        const int b = ((500 - (p / 2) % 500) % 500) * 193 % 500;
        if (b > 255) continue;
        const int exact = (p + 114 * b) / 1000;
        flag[g * 256 + r] =
            GrayOf(static_cast<uint8_t>(b), static_cast<uint8_t>(g), static_cast<uint8_t>(r)) != exact ? 1
                                                                                                       : 0;
      }
    }
  }
};

inline uint8_t GrayFast(const uint8_t* flags, const uint8_t* p) {
  const int b = p[0], g = p[1], r = p[2];
  return static_cast<uint8_t>((587 * g + 299 * r + 114 * b - flags[(g << 8) | r]) / 1000);
}

}  // namespace

const uint8_t* FlagTable() {
  static const Flags flags;
  return flags.flag.data();
}

void RowsScalar(const uint8_t* src, ptrdiff_t srcStride, uint8_t* dst, ptrdiff_t dstStride, int width,
                int rows) {
  const uint8_t* flags = FlagTable();
  for (int y = 0; y < rows; ++y, src += srcStride, dst += dstStride) {
    for (int x = 0; x < width; ++x) dst[x] = GrayFast(flags, src + 3 * x);
  }
}

#if TESSARON_GRAY_X86

bool HaveAvx2() { return Cpu().avx2; }

namespace {

// Eight pixels: the low 128-bit lane holds pixels 0..3 (bytes 0..11 of a load at p), the high lane
// pixels 4..7 (a load at p + 12). Reads 28 bytes from p.
__attribute__((target("avx2"))) inline __m256i Gray8(const uint8_t* p, const uint8_t* flags,
                                                     __m256i grayFlags, bool& allGray) {
  const __m256i shufGR = _mm256_setr_epi8(1, -1, 2, -1, 4, -1, 5, -1, 7, -1, 8, -1, 10, -1, 11, -1,  //
                                          1, -1, 2, -1, 4, -1, 5, -1, 7, -1, 8, -1, 10, -1, 11, -1);
  const __m256i shufB = _mm256_setr_epi8(0, -1, -1, -1, 3, -1, -1, -1, 6, -1, -1, -1, 9, -1, -1, -1,  //
                                         0, -1, -1, -1, 3, -1, -1, -1, 6, -1, -1, -1, 9, -1, -1, -1);
  const __m256i coefGR = _mm256_set1_epi32(587 | (299 << 16));
  const __m256i coefB = _mm256_set1_epi32(114);

  const __m256i v =
      _mm256_inserti128_si256(_mm256_castsi128_si256(_mm_loadu_si128(reinterpret_cast<const __m128i*>(p))),
                              _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + 12)), 1);
  const __m256i sum = _mm256_add_epi32(_mm256_madd_epi16(_mm256_shuffle_epi8(v, shufGR), coefGR),
                                       _mm256_madd_epi16(_mm256_shuffle_epi8(v, shufB), coefB));
  // floor(sum / 1000): (sum + 0.5) / 1000 lies at least 0.0005 from an integer; the float error is
  // below 3.1e-5 for sums up to 255000.
  const __m256 scaled =
      _mm256_mul_ps(_mm256_add_ps(_mm256_cvtepi32_ps(sum), _mm256_set1_ps(0.5f)), _mm256_set1_ps(0.001f));
  __m256i q = _mm256_cvttps_epi32(scaled);
  // Multiples of 1000 have a fraction of about 0.0005, all others at least 0.0015.
  const __m256 multiple =
      _mm256_cmp_ps(_mm256_sub_ps(scaled, _mm256_cvtepi32_ps(q)), _mm256_set1_ps(0.001f), _CMP_LT_OQ);
  const int multiples = _mm256_movemask_ps(multiple);
  if (multiples == 0) {
    allGray = false;
  } else {
    // Gray pixels (B = G = R: gray cameras, black, white) are always multiples. Their flags are 256 bits,
    // looked up by a permute; other multiples are rare and take a gather from the full table.
    const __m256i mask = _mm256_castps_si256(multiple);
    // A multiple lane is gray exactly when its quotient equals its blue value: 587 (G - B) + 299 (R - B) = 0
    // has no other solution for bytes.
    const __m256i blue = _mm256_shuffle_epi8(v, shufB);
    const __m256i isGray = _mm256_cmpeq_epi32(q, blue);
    __m256i flag;
    if (_mm256_testc_si256(isGray, mask)) {  // every multiple lane is gray
      allGray = allGray && multiples == 0xFF;
      const __m256i words = _mm256_permutevar8x32_epi32(grayFlags, _mm256_srli_epi32(blue, 5));
      flag = _mm256_srlv_epi32(words, _mm256_and_si256(blue, _mm256_set1_epi32(31)));
    } else {
      allGray = false;
      const __m256i shufIdx = _mm256_setr_epi8(2, 1, -1, -1, 5, 4, -1, -1, 8, 7, -1, -1, 11, 10, -1, -1,  //
                                               2, 1, -1, -1, 5, 4, -1, -1, 8, 7, -1, -1, 11, 10, -1, -1);
      flag = _mm256_i32gather_epi32(reinterpret_cast<const int*>(flags), _mm256_shuffle_epi8(v, shufIdx), 1);
    }
    q = _mm256_sub_epi32(q, _mm256_and_si256(flag, _mm256_and_si256(mask, _mm256_set1_epi32(1))));
  }
  return q;
}

// Byte masks that pick channel k of the 16 pixels whose 48 bytes are spread over three 16-byte registers
// a, b, c (pixel i's channel is byte 3i + k): kPick[k][0] from a, [1] from b, [2] from c; -1 elsewhere.
struct ChannelMasks {
  alignas(32) int8_t pick[3][3][32];
  constexpr ChannelMasks() : pick{} {
    for (int k = 0; k < 3; ++k) {
      for (int part = 0; part < 3; ++part) {
        for (int i = 0; i < 32; ++i) {
          const int byte = 3 * (i % 16) + k;
          pick[k][part][i] = static_cast<int8_t>(byte / 16 == part ? byte % 16 : -1);
        }
      }
    }
  }
};
constexpr ChannelMasks kChannelMasks;

__attribute__((target("avx2"))) inline __m256i Channel(__m256i a, __m256i b, __m256i c, int k) {
  const auto* m = kChannelMasks.pick[k];
  return _mm256_or_si256(
      _mm256_or_si256(_mm256_shuffle_epi8(a, _mm256_load_si256(reinterpret_cast<const __m256i*>(m[0]))),
                      _mm256_shuffle_epi8(b, _mm256_load_si256(reinterpret_cast<const __m256i*>(m[1])))),
      _mm256_shuffle_epi8(c, _mm256_load_si256(reinterpret_cast<const __m256i*>(m[2]))));
}

// The 256 gray-colour flags as 32 bytes (bit v % 8 of byte v / 8), in both halves of two registers.
struct GrayLut {
  __m256i low, high;  // bytes 0..15 and 16..31 of the flag bytes
};

__attribute__((target("avx2"))) inline __m256i Load2(const uint8_t* high, const uint8_t* low) {
  return _mm256_loadu2_m128i(reinterpret_cast<const __m128i*>(high), reinterpret_cast<const __m128i*>(low));
}

// 32 pixels at p that are all gray (B = G = R): stores their levels, v or v - 1 as the flag of (v, v, v)
// says, at dst and returns true. Otherwise stores nothing and returns false. Reads 96 bytes.
__attribute__((target("avx2"))) inline bool GrayBlock32(const uint8_t* p, uint8_t* dst, const GrayLut& lut) {
  // Low lanes: pixels 0..15 (bytes 0..47); high lanes: pixels 16..31 (bytes 48..95).
  const __m256i a = Load2(p + 48, p), b = Load2(p + 64, p + 16), c = Load2(p + 80, p + 32);
  const __m256i blue = Channel(a, b, c, 0);
  const __m256i same = _mm256_and_si256(_mm256_cmpeq_epi8(blue, Channel(a, b, c, 1)),
                                        _mm256_cmpeq_epi8(blue, Channel(a, b, c, 2)));
  if (_mm256_movemask_epi8(same) != -1) return false;
  const __m256i index = _mm256_and_si256(_mm256_srli_epi16(blue, 3), _mm256_set1_epi8(0x1F));
  const __m256i upper =
      _mm256_cmpeq_epi8(_mm256_and_si256(index, _mm256_set1_epi8(16)), _mm256_set1_epi8(16));
  const __m256i byte =
      _mm256_blendv_epi8(_mm256_shuffle_epi8(lut.low, index), _mm256_shuffle_epi8(lut.high, index), upper);
  const __m256i bits = _mm256_setr_epi8(1, 2, 4, 8, 16, 32, 64, -128, 1, 2, 4, 8, 16, 32, 64, -128,  //
                                        1, 2, 4, 8, 16, 32, 64, -128, 1, 2, 4, 8, 16, 32, 64, -128);
  const __m256i bit = _mm256_shuffle_epi8(bits, _mm256_and_si256(blue, _mm256_set1_epi8(7)));
  const __m256i flagged = _mm256_cmpeq_epi8(_mm256_and_si256(byte, bit), bit);  // 0xFF = -1 where flagged
  _mm256_storeu_si256(reinterpret_cast<__m256i*>(dst), _mm256_add_epi8(blue, flagged));
  return true;
}

}  // namespace

__attribute__((target("avx2"))) void RowsAvx2(const uint8_t* src, ptrdiff_t srcStride, uint8_t* dst,
                                              ptrdiff_t dstStride, int width, int rows) {
  const uint8_t* flags = FlagTable();
  const __m256i order = _mm256_setr_epi32(0, 4, 1, 5, 2, 6, 3, 7);
  // Bit v of these 256 bits: the flag of the gray colour (v, v, v).
  alignas(32) uint32_t grayBits[8] = {};
  for (int v = 0; v < 256; ++v) grayBits[v >> 5] |= uint32_t{flags[(v << 8) | v]} << (v & 31);
  const __m256i grayFlags = _mm256_load_si256(reinterpret_cast<const __m256i*>(grayBits));
  const auto* grayBytes = reinterpret_cast<const uint8_t*>(grayBits);  // little-endian: bit v of byte v / 8
  const GrayLut lut{
      _mm256_broadcastsi128_si256(_mm_loadu_si128(reinterpret_cast<const __m128i*>(grayBytes))),
      _mm256_broadcastsi128_si256(_mm_loadu_si128(reinterpret_cast<const __m128i*>(grayBytes + 16)))};
  // Set after a block of 32 pixels that were all gray: the next block first tries the gray-only path
  // (gray cameras, black and white areas), which noise never pays for.
  bool grayMode = false;
  for (int y = 0; y < rows; ++y, src += srcStride, dst += dstStride) {
    int x = 0;
    // 32 pixels per step; the last group reads 4 bytes past the 96 it uses, so keep 2 pixels in hand.
    for (; x + 34 <= width; x += 32) {
      const uint8_t* p = src + 3 * x;
      if (grayMode && GrayBlock32(p, dst + x, lut)) continue;
      bool allGray = true;
      const __m256i q0 = Gray8(p, flags, grayFlags, allGray);
      const __m256i q1 = Gray8(p + 24, flags, grayFlags, allGray);
      const __m256i q2 = Gray8(p + 48, flags, grayFlags, allGray);
      const __m256i q3 = Gray8(p + 72, flags, grayFlags, allGray);
      grayMode = allGray;
      const __m256i packed = _mm256_packus_epi16(_mm256_packs_epi32(q0, q1), _mm256_packs_epi32(q2, q3));
      _mm256_storeu_si256(reinterpret_cast<__m256i*>(dst + x), _mm256_permutevar8x32_epi32(packed, order));
    }
    for (; x < width; ++x) dst[x] = GrayFast(flags, src + 3 * x);
  }
}

// ---- SSE4.1: the same scheme four pixels at a time, for processors without AVX2 ----------------------

bool HaveSse41() { return Cpu().sse41; }

namespace {

// Eight pixels (the 24 bytes at p): S div 1000 in 16-bit lanes, and in *multiple the lanes where
// S = 587 G + 299 R + 114 B is a multiple of 1000 (0xFFFF), the only ones the flag can lower.
// S = 8 H + L with H = 73 G + 37 R + 14 B and L = 3 G + 3 R + 2 B, both 16-bit byte products (pmaddubsw
// on G,R and B,0 byte pairs), so S >> 3 = H + (L >> 3) (at most 31875) and S mod 8 = L mod 8 need no
// 32-bit lanes. S div 1000 = (S >> 3) div 125 = ((S >> 3) * 33555) >> 22 for all of them, and S is a
// multiple when (S >> 3) mod 125 and S mod 8 are both 0.
__attribute__((target("sse4.1"))) inline __m128i Gray8(const uint8_t* p, __m128i* multiple) {
  // Pixels 0-4 come from the load at p, pixels 5-7 from the load at p + 8.
  const __m128i grLo = _mm_setr_epi8(1, 2, 4, 5, 7, 8, 10, 11, 13, 14, -1, -1, -1, -1, -1, -1);
  const __m128i grHi = _mm_setr_epi8(-1, -1, -1, -1, -1, -1, -1, -1, -1, -1, 8, 9, 11, 12, 14, 15);
  const __m128i bLo = _mm_setr_epi8(0, -1, 3, -1, 6, -1, 9, -1, 12, -1, -1, -1, -1, -1, -1, -1);
  const __m128i bHi = _mm_setr_epi8(-1, -1, -1, -1, -1, -1, -1, -1, -1, -1, 7, -1, 10, -1, 13, -1);
  const __m128i lo = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
  const __m128i hi = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + 8));
  const __m128i gr = _mm_or_si128(_mm_shuffle_epi8(lo, grLo), _mm_shuffle_epi8(hi, grHi));
  const __m128i b0 = _mm_or_si128(_mm_shuffle_epi8(lo, bLo), _mm_shuffle_epi8(hi, bHi));
  const __m128i h = _mm_add_epi16(_mm_maddubs_epi16(gr, _mm_set1_epi16(73 | (37 << 8))),
                                  _mm_maddubs_epi16(b0, _mm_set1_epi16(14)));
  const __m128i l = _mm_add_epi16(_mm_maddubs_epi16(gr, _mm_set1_epi16(3 | (3 << 8))), _mm_add_epi16(b0, b0));
  const __m128i eighth = _mm_add_epi16(h, _mm_srli_epi16(l, 3));
  const __m128i q = _mm_srli_epi16(_mm_mulhi_epu16(eighth, _mm_set1_epi16(static_cast<int16_t>(33555))), 6);
  // One multiply: the compiler would otherwise spell the constant product as shifts and adds, which
  // compete with the shuffles for the same execution ports.
  __m128i k125 = _mm_set1_epi16(125);
  asm("" : "+x"(k125));
  const __m128i rest = _mm_sub_epi16(eighth, _mm_mullo_epi16(q, k125));
  *multiple = _mm_cmpeq_epi16(_mm_or_si128(rest, _mm_and_si128(l, _mm_set1_epi16(7))), _mm_setzero_si128());
  return q;
}

__attribute__((target("sse4.1"))) inline __m128i Channel16(__m128i a, __m128i b, __m128i c, int k) {
  const auto* m = kChannelMasks.pick[k];
  return _mm_or_si128(
      _mm_or_si128(_mm_shuffle_epi8(a, _mm_load_si128(reinterpret_cast<const __m128i*>(m[0]))),
                   _mm_shuffle_epi8(b, _mm_load_si128(reinterpret_cast<const __m128i*>(m[1])))),
      _mm_shuffle_epi8(c, _mm_load_si128(reinterpret_cast<const __m128i*>(m[2]))));
}

// GrayBlock32 for 16 pixels (48 bytes).
__attribute__((target("sse4.1"))) inline bool GrayBlock16(const uint8_t* p, uint8_t* dst, __m128i lutLow,
                                                          __m128i lutHigh) {
  const __m128i a = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
  const __m128i b = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + 16));
  const __m128i c = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + 32));
  const __m128i blue = Channel16(a, b, c, 0);
  const __m128i same =
      _mm_and_si128(_mm_cmpeq_epi8(blue, Channel16(a, b, c, 1)), _mm_cmpeq_epi8(blue, Channel16(a, b, c, 2)));
  if (_mm_movemask_epi8(same) != 0xFFFF) return false;
  const __m128i index = _mm_and_si128(_mm_srli_epi16(blue, 3), _mm_set1_epi8(0x1F));
  const __m128i upper = _mm_cmpeq_epi8(_mm_and_si128(index, _mm_set1_epi8(16)), _mm_set1_epi8(16));
  const __m128i byte =
      _mm_blendv_epi8(_mm_shuffle_epi8(lutLow, index), _mm_shuffle_epi8(lutHigh, index), upper);
  const __m128i bits = _mm_setr_epi8(1, 2, 4, 8, 16, 32, 64, -128, 1, 2, 4, 8, 16, 32, 64, -128);
  const __m128i bit = _mm_shuffle_epi8(bits, _mm_and_si128(blue, _mm_set1_epi8(7)));
  const __m128i flagged = _mm_cmpeq_epi8(_mm_and_si128(byte, bit), bit);
  _mm_storeu_si128(reinterpret_cast<__m128i*>(dst), _mm_add_epi8(blue, flagged));
  return true;
}

}  // namespace

__attribute__((target("sse4.1"))) void RowsSse41(const uint8_t* src, ptrdiff_t srcStride, uint8_t* dst,
                                                 ptrdiff_t dstStride, int width, int rows) {
  const uint8_t* flags = FlagTable();
  alignas(16) uint8_t grayBytes[32] = {};
  for (int v = 0; v < 256; ++v) grayBytes[v >> 3] |= static_cast<uint8_t>(flags[(v << 8) | v] << (v & 7));
  const __m128i lutLow = _mm_load_si128(reinterpret_cast<const __m128i*>(grayBytes));
  const __m128i lutHigh = _mm_load_si128(reinterpret_cast<const __m128i*>(grayBytes + 16));
  // Set after a block of 16 pixels that were all gray: the next block first tries the gray-only path.
  bool grayMode = false;
  // The 16 pixels at p (written to d) whose lanes in m0, m1 are multiples: gray blocks take their own
  // path, other multiples are rare and each takes the table formula. True when the block was all gray.
  const auto fixMultiples = [&](const uint8_t* p, uint8_t* d, __m128i m0, __m128i m1) {
    unsigned multiples = static_cast<unsigned>(_mm_movemask_epi8(_mm_packs_epi16(m0, m1)));
    if (multiples == 0xFFFF && GrayBlock16(p, d, lutLow, lutHigh)) return true;
    for (; multiples != 0; multiples &= multiples - 1) {
      const int i = __builtin_ctz(multiples);
      d[i] = GrayFast(flags, p + 3 * i);
    }
    return false;
  };
  for (int y = 0; y < rows; ++y, src += srcStride, dst += dstStride) {
    int x = 0;
    // 32 pixels (96 bytes) per step, one test for multiples among them.
    for (; x + 32 <= width; x += 32) {
      const uint8_t* p = src + 3 * x;
      if (grayMode && GrayBlock16(p, dst + x, lutLow, lutHigh) &&
          GrayBlock16(p + 48, dst + x + 16, lutLow, lutHigh))
        continue;
      __m128i m[4];
      const __m128i q0 = Gray8(p, &m[0]), q1 = Gray8(p + 24, &m[1]);
      const __m128i q2 = Gray8(p + 48, &m[2]), q3 = Gray8(p + 72, &m[3]);
      _mm_storeu_si128(reinterpret_cast<__m128i*>(dst + x), _mm_packus_epi16(q0, q1));
      _mm_storeu_si128(reinterpret_cast<__m128i*>(dst + x + 16), _mm_packus_epi16(q2, q3));
      grayMode = false;
      const __m128i any = _mm_or_si128(_mm_or_si128(m[0], m[1]), _mm_or_si128(m[2], m[3]));
      if (_mm_movemask_epi8(any) == 0) continue;
      const bool first = fixMultiples(p, dst + x, m[0], m[1]);
      grayMode = fixMultiples(p + 48, dst + x + 16, m[2], m[3]) && first;
    }
    for (; x + 16 <= width; x += 16) {
      const uint8_t* p = src + 3 * x;
      __m128i m0, m1;
      const __m128i q0 = Gray8(p, &m0);
      const __m128i q1 = Gray8(p + 24, &m1);
      _mm_storeu_si128(reinterpret_cast<__m128i*>(dst + x), _mm_packus_epi16(q0, q1));
      fixMultiples(p, dst + x, m0, m1);
    }
    for (; x < width; ++x) dst[x] = GrayFast(flags, src + 3 * x);
  }
}

#else

bool HaveAvx2() { return false; }
bool HaveSse41() { return false; }
void RowsAvx2(const uint8_t* src, ptrdiff_t srcStride, uint8_t* dst, ptrdiff_t dstStride, int width,
              int rows) {
  RowsScalar(src, srcStride, dst, dstStride, width, rows);
}
void RowsSse41(const uint8_t* src, ptrdiff_t srcStride, uint8_t* dst, ptrdiff_t dstStride, int width,
               int rows) {
  RowsScalar(src, srcStride, dst, dstStride, width, rows);
}

#endif

}  // namespace gray_detail

void BgrToGrayRows(const uint8_t* src, ptrdiff_t srcStride, uint8_t* dst, ptrdiff_t dstStride, int width,
                   int rows) {
  if (src == nullptr || dst == nullptr || width <= 0 || rows <= 0) return;
  static const auto kernel = gray_detail::HaveAvx2()    ? &gray_detail::RowsAvx2
                             : gray_detail::HaveSse41() ? &gray_detail::RowsSse41
                                                        : &gray_detail::RowsScalar;
  kernel(src, srcStride, dst, dstStride, width, rows);
}

}  // namespace tessaron
