// Byte shuffles of packed pixels: plain C, SSSE3 and AVX2.
#include "pixel/byte_shuffle.h"

#include "pixel/cpu.h"

#if defined(__x86_64__) || defined(__i386__)
#include <immintrin.h>
#define TESS_SHUFFLE_X86 1
#endif

namespace tessaron {

void SwapRedBlue24Scalar(const uint8_t* src, uint8_t* dst, int width) {
  for (int x = 0; x < width; ++x, src += 3, dst += 3) {
    const uint8_t a = src[0], b = src[1], c = src[2];
    dst[0] = c;
    dst[1] = b;
    dst[2] = a;
  }
}

namespace {

// One 32-bit pixel: out byte k = in byte order[k].
void Shuffle32Scalar(uint8_t* p, size_t count, const uint8_t order[4]) {
  for (size_t i = 0; i < count; ++i, p += 4) {
    const uint8_t q[4] = {p[0], p[1], p[2], p[3]};
    p[0] = q[order[0]], p[1] = q[order[1]], p[2] = q[order[2]], p[3] = q[order[3]];
  }
}

#if TESS_SHUFFLE_X86
// 16 pixels (48 bytes, three registers) a step. Output register r, byte k comes from byte
// 3p + 2 - c of the step (p = pixel, c = component of byte 16r + k); kSwap24Masks[r][s] picks the
// bytes that come from source register s (0x80: none).
struct Swap24MaskTable {
  int8_t m[3][3][16];
};
constexpr Swap24MaskTable MakeSwap24Masks() {
  Swap24MaskTable t{};
  for (int r = 0; r < 3; ++r)
    for (int k = 0; k < 16; ++k) {
      const int g = 16 * r + k, src = 3 * (g / 3) + 2 - g % 3;
      for (int sr = 0; sr < 3; ++sr) t.m[r][sr][k] = static_cast<int8_t>(src / 16 == sr ? src % 16 : 0x80);
    }
  return t;
}
constexpr Swap24MaskTable kSwap24Masks = MakeSwap24Masks();

// Whole steps of 16 pixels; returns the pixels done. All three loads of a step come before its stores,
// so dst may be src.
__attribute__((target("ssse3"))) int Swap24Steps16(const uint8_t* src, uint8_t* dst, int width) {
  const auto mask = [](int r, int sr) {
    return _mm_loadu_si128(reinterpret_cast<const __m128i*>(kSwap24Masks.m[r][sr]));
  };
  const __m128i m00 = mask(0, 0), m01 = mask(0, 1), m10 = mask(1, 0), m11 = mask(1, 1), m12 = mask(1, 2),
                m21 = mask(2, 1), m22 = mask(2, 2);
  int done = 0;
  for (; width - done >= 16; done += 16, src += 48, dst += 48) {
    const __m128i a = _mm_loadu_si128(reinterpret_cast<const __m128i*>(src));
    const __m128i b = _mm_loadu_si128(reinterpret_cast<const __m128i*>(src + 16));
    const __m128i c = _mm_loadu_si128(reinterpret_cast<const __m128i*>(src + 32));
    const __m128i oa = _mm_or_si128(_mm_shuffle_epi8(a, m00), _mm_shuffle_epi8(b, m01));
    const __m128i ob = _mm_or_si128(_mm_or_si128(_mm_shuffle_epi8(a, m10), _mm_shuffle_epi8(b, m11)),
                                    _mm_shuffle_epi8(c, m12));
    const __m128i oc = _mm_or_si128(_mm_shuffle_epi8(b, m21), _mm_shuffle_epi8(c, m22));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(dst), oa);
    _mm_storeu_si128(reinterpret_cast<__m128i*>(dst + 16), ob);
    _mm_storeu_si128(reinterpret_cast<__m128i*>(dst + 32), oc);
  }
  return done;
}

// Twenty pixels a step: four 16-byte loads (two per 256-bit register) of five pixels each, then four
// stores; each store's last byte is the next pixel's first, unchanged, so dst may be src.
__attribute__((target("avx2"))) int Swap24Steps20(const uint8_t* src, uint8_t* dst, int width) {
  const __m256i order = _mm256_setr_epi8(2, 1, 0, 5, 4, 3, 8, 7, 6, 11, 10, 9, 14, 13, 12, 15,  //
                                         2, 1, 0, 5, 4, 3, 8, 7, 6, 11, 10, 9, 14, 13, 12, 15);
  int x = 0;
  for (; x + 22 <= width; x += 20) {
    const uint8_t* p = src + 3 * x;
    uint8_t* q = dst + 3 * x;
    const __m256i a = _mm256_shuffle_epi8(
        _mm256_loadu2_m128i(reinterpret_cast<const __m128i*>(p + 15), reinterpret_cast<const __m128i*>(p)),
        order);
    const __m256i b = _mm256_shuffle_epi8(_mm256_loadu2_m128i(reinterpret_cast<const __m128i*>(p + 45),
                                                              reinterpret_cast<const __m128i*>(p + 30)),
                                          order);
    _mm_storeu_si128(reinterpret_cast<__m128i*>(q), _mm256_castsi256_si128(a));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(q + 15), _mm256_extracti128_si256(a, 1));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(q + 30), _mm256_castsi256_si128(b));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(q + 45), _mm256_extracti128_si256(b, 1));
  }
  return x;
}

__attribute__((target("avx2"))) size_t Shuffle32Avx2(uint8_t* p, size_t count, const uint8_t order[4]) {
  alignas(32) int8_t m[32];
  for (int i = 0; i < 32; ++i) m[i] = static_cast<int8_t>((i & 12) + order[i & 3]);  // per 128-bit lane
  const __m256i mask = _mm256_load_si256(reinterpret_cast<const __m256i*>(m));
  size_t done = 0;
  for (; count - done >= 16; done += 16, p += 64) {
    __m256i a = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p));
    __m256i b = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p + 32));
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(p), _mm256_shuffle_epi8(a, mask));
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(p + 32), _mm256_shuffle_epi8(b, mask));
  }
  for (; count - done >= 8; done += 8, p += 32) {
    __m256i a = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p));
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(p), _mm256_shuffle_epi8(a, mask));
  }
  return done;
}
#endif

}  // namespace

#if TESS_SHUFFLE_X86
void SwapRedBlue24Ssse3(const uint8_t* src, uint8_t* dst, int width) {
  const int done = Swap24Steps16(src, dst, width);
  SwapRedBlue24Scalar(src + 3 * done, dst + 3 * done, width - done);
}

void SwapRedBlue24Avx2(const uint8_t* src, uint8_t* dst, int width) {
  // In place, each step's loads would meet the bytes the step before stored a moment ago in parts
  // (a stall on every step); the three-register steps store exactly what they loaded.
  if (src == dst) {
    SwapRedBlue24Ssse3(src, dst, width);
    return;
  }
  int done = Swap24Steps20(src, dst, width);
  done += Swap24Steps16(src + 3 * done, dst + 3 * done, width - done);
  SwapRedBlue24Scalar(src + 3 * done, dst + 3 * done, width - done);
}
#else
void SwapRedBlue24Ssse3(const uint8_t* src, uint8_t* dst, int width) { SwapRedBlue24Scalar(src, dst, width); }
void SwapRedBlue24Avx2(const uint8_t* src, uint8_t* dst, int width) { SwapRedBlue24Scalar(src, dst, width); }
#endif

void SwapRedBlue24(const uint8_t* src, uint8_t* dst, size_t count) {
  // Rows of more than 2^31 pixels do not occur; the versions count in int.
  using Swap = void (*)(const uint8_t*, uint8_t*, int);
  static const Swap swap = Cpu().avx2    ? SwapRedBlue24Avx2
                           : Cpu().ssse3 ? SwapRedBlue24Ssse3
                                         : SwapRedBlue24Scalar;
  swap(src, dst, static_cast<int>(count));
}

void Shuffle32(uint8_t* p, size_t count, const uint8_t order[4]) {
  size_t done = 0;
#if TESS_SHUFFLE_X86
  if (Cpu().avx2) done = Shuffle32Avx2(p, count, order);
#endif
  Shuffle32Scalar(p + done * 4, count - done, order);
}

}  // namespace tessaron
