// Row kernels: plain C, SSSE3 and AVX2, chosen once at run time by what the CPU offers.
#include <immintrin.h>

#include <cstring>
#include <utility>

#include "pixel/byte_shuffle.h"
#include "pixel/convert.h"
#include "pixel/cpu.h"

namespace tessaron {

namespace {

// ------------------------------------------------------------------------------------------------ plain C

template <PackedYuv kFmt>
void PackedRowC(const uint8_t* s, uint8_t* d, int width) {
  // Each four-byte group holds two pixels that share one U and one V. An odd width still reads its
  // last group whole but writes only the first pixel: width 5 reads 12 bytes and writes 15.
  for (int x = 0; x < width; x += 2, s += 4) {
    int y0, y1, u, v;
    if constexpr (kFmt == PackedYuv::kYuy2) {
      y0 = s[0], u = s[1], y1 = s[2], v = s[3];
    } else if constexpr (kFmt == PackedYuv::kUyvy) {
      u = s[0], y0 = s[1], v = s[2], y1 = s[3];
    } else {
      // YVYU is YUY2 with the two chroma bytes exchanged, and the vector versions treat it so too.
      y0 = s[0], v = s[1], y1 = s[2], u = s[3];
    }
    // The loop advances s but not d, so the output offset has to come from x.
    YuvToBgr(y0, u, v, d + 3 * x);
    // Without this test an odd width would write three bytes past the end of the row.
    if (x + 1 < width) YuvToBgr(y1, u, v, d + 3 * x + 3);
  }
}

// C is a template argument, so the coefficients are compile-time constants and each range gets its
// own function for the tables below. Two neighbouring pixels share a chroma sample: pixels 4 and 5
// both use sample 2, and width 5 reads samples 0 to 2, which is (5 + 1) / 2 of them.
template <const YuvCoeffs& C>
void I420RowC(const uint8_t* y, const uint8_t* u, const uint8_t* v, uint8_t* d, int width) {
  for (int x = 0; x < width; ++x) YuvToBgrT<C>(y[x], u[x >> 1], v[x >> 1], d + 3 * x);
}

// Every pixel has its own chroma sample here, so all three planes are indexed by x alone.
template <const YuvCoeffs& C>
void I444RowC(const uint8_t* y, const uint8_t* u, const uint8_t* v, uint8_t* d, int width) {
  for (int x = 0; x < width; ++x) YuvToBgrT<C>(y[x], u[x], v[x], d + 3 * x);
}

// The parameters come in plane order G, B, R, but the bytes go out as B, G, R. A caller that
// passes them in output order gets swapped colours and no compile error, since all three have the
// same type.
void GbrpRowC(const uint8_t* g, const uint8_t* b, const uint8_t* r, uint8_t* d, int width) {
  for (int x = 0; x < width; ++x) {
    d[3 * x] = b[x];
    d[3 * x + 1] = g[x];
    d[3 * x + 2] = r[x];
  }
}

void Nv12RowC(const uint8_t* y, const uint8_t* uv, uint8_t* d, int width) {
  // (x >> 1) * 2 is the byte offset of the pair: pixels 6 and 7 both read U at byte 6 and V at
  // byte 7.
  for (int x = 0; x < width; ++x) YuvToBgr(y[x], uv[(x >> 1) * 2], uv[(x >> 1) * 2 + 1], d + 3 * x);
}

// 5 and 6 bits widened to 8 by repeating their top bits below them: 0 -> 0, 31 -> 255, 63 -> 255.
constexpr uint8_t Widen5(unsigned v) { return static_cast<uint8_t>((v << 3) | (v >> 2)); }
// A middle value shows the repeat: 32 gives 128 | 2 = 130. The vector versions do the same on
// values already shifted to the top of a byte, so their right shifts are 6 here and 5 for five-bit
// fields.
constexpr uint8_t Widen6(unsigned v) { return static_cast<uint8_t>((v << 2) | (v >> 4)); }

// Blue sits in the low five bits, then green, then red; bit 15 is ignored. Pixel 0x4210 has 16 in
// every field, and each widens to 128 | 4 = 132.
void Rgb555RowC(const uint8_t* s, uint8_t* d, int width) {
  for (int x = 0; x < width; ++x) {
    // Building the value from single bytes fixes the low byte first and puts no alignment demand
    // on s.
    const unsigned p = static_cast<unsigned>(s[2 * x]) | (static_cast<unsigned>(s[2 * x + 1]) << 8);
    d[3 * x] = Widen5(p & 0x1F);
    d[3 * x + 1] = Widen5((p >> 5) & 0x1F);
    d[3 * x + 2] = Widen5((p >> 10) & 0x1F);
  }
}

// Green has six bits here, so red starts at bit 11. Pixel 0x8410 splits into 16, 32, 16 and gives
// B 132, G 130, R 132.
void Rgb565RowC(const uint8_t* s, uint8_t* d, int width) {
  for (int x = 0; x < width; ++x) {
    const unsigned p = static_cast<unsigned>(s[2 * x]) | (static_cast<unsigned>(s[2 * x + 1]) << 8);
    d[3 * x] = Widen5(p & 0x1F);
    d[3 * x + 1] = Widen6((p >> 5) & 0x3F);
    d[3 * x + 2] = Widen5((p >> 11) & 0x1F);
  }
}

// The fourth byte of each source pixel is dropped, whatever it holds.
void Bgrx32RowC(const uint8_t* s, uint8_t* d, int width) {
  for (int x = 0; x < width; ++x) {
    d[3 * x] = s[4 * x];
    d[3 * x + 1] = s[4 * x + 1];
    d[3 * x + 2] = s[4 * x + 2];
  }
}

void Gray8RowC(const uint8_t* s, uint8_t* d, int width) {
  for (int x = 0; x < width; ++x) d[3 * x] = d[3 * x + 1] = d[3 * x + 2] = s[x];
}

// ------------------------------------------------------------------------------------------------ SSSE3

// Shuffle masks that interleave 16 B, 16 G and 16 R bytes into 48 bytes B,G,R,B,G,R...: output block k
// (bytes 16k..16k+15) takes from channel c the bytes at positions j with (16k + j) % 3 == c.
struct InterleaveMasks {
  // The alignment is required: Mask() reads these rows with an aligned load, which faults on an
  // address that is not a multiple of 16. Each row is 16 bytes long, so aligning the array aligns
  // every row.
  alignas(16) int8_t m[3][3][16];  // [block][channel][byte]
  constexpr InterleaveMasks() : m{} {
    for (int k = 0; k < 3; ++k)
      for (int c = 0; c < 3; ++c)
        for (int j = 0; j < 16; ++j) {
          const int o = 16 * k + j;
          // A shuffle index with its high bit set yields a zero byte, so -128 marks places that
          // belong to another channel and the three shuffled channels can simply be ORed. For
          // block 1, byte 0, o is 16: 16 % 3 = 1 selects green and 16 / 3 = 5 selects pixel 5.
          m[k][c][j] = static_cast<int8_t>(o % 3 == c ? o / 3 : -128);
        }
  }
};
// Built at compile time, so the masks are ready before any code runs, including other static
// initializers.
constexpr InterleaveMasks kInterleave;

// Gray: output block k takes gray byte (16k + j) / 3.
struct GrayMasks {
  alignas(16) int8_t m[3][16];
  constexpr GrayMasks() : m{} {
    // The largest index is (32 + 15) / 3 = 15, so each entry names a real source byte and none is
    // zeroed.
    for (int k = 0; k < 3; ++k)
      for (int j = 0; j < 16; ++j) m[k][j] = static_cast<int8_t>((16 * k + j) / 3);
  }
};
constexpr GrayMasks kGrayMasks;

// p must be 16-byte aligned. The target attribute here and on the functions below lets the
// compiler use these instructions in one function without enabling them for the whole file; such
// functions may run only after the CPU check in Kernels() or RunnableKernels().
__attribute__((target("ssse3"))) inline __m128i Mask(const int8_t* p) {
  return _mm_load_si128(reinterpret_cast<const __m128i*>(p));
}

// Takes 16 bytes of each channel and writes exactly 48 bytes at d, which needs no alignment.
// Callers must have 16 whole pixels left in the row.
__attribute__((target("ssse3"))) inline void StoreBgr16(uint8_t* d, __m128i b, __m128i g, __m128i r) {
  for (int k = 0; k < 3; ++k) {
    const __m128i o = _mm_or_si128(_mm_or_si128(_mm_shuffle_epi8(b, Mask(kInterleave.m[k][0])),
                                                _mm_shuffle_epi8(g, Mask(kInterleave.m[k][1]))),
                                   _mm_shuffle_epi8(r, Mask(kInterleave.m[k][2])));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(d + 16 * k), o);
  }
}

// 8 pixels: y (16-bit 0..255), u and v (16-bit 0..255, already one per pixel) -> B, G, R 16-bit.
// No 16-bit sum overflows except yt + B's chroma term of limited range, which saturates (and then
// clamps to 255 as the plain version does).
template <const YuvCoeffs& C = kBt601Limited>
__attribute__((target("ssse3"))) inline void Yuv8(__m128i y, __m128i u, __m128i v, __m128i* b, __m128i* g,
                                                  __m128i* r) {
  // y is below 256, so the OR equals y * 257 without a multiply: 235 becomes 60395.
  const __m128i y257 = _mm_or_si128(y, _mm_slli_epi16(y, 8));
  // The unsigned high half is exactly the >> 16 of the plain formula; a signed multiply would read
  // 60395 as negative. For limited range, Y 235 gives 17511 - 1160 = 16351, and >> 6 makes 255; Y
  // 16 gives 1192 - 1160 = 32, which becomes 0.
  const __m128i yt = _mm_add_epi16(_mm_mulhi_epu16(y257, _mm_set1_epi16(static_cast<int16_t>(C.y))),
                                   _mm_set1_epi16(static_cast<int16_t>(C.yoff)));
  const __m128i c128 = _mm_set1_epi16(128);
  // Centred chroma lies in -128..127, so each product fits in 16 signed bits (129 * -128 =
  // -16512). The brightest blue does not: 17841 + 129 * 127 = 34224, and a wrapping add would turn
  // it negative and so black. The results may still lie outside 0..255; the callers'
  // unsigned-saturating pack does the clamping.
  u = _mm_sub_epi16(u, c128);
  v = _mm_sub_epi16(v, c128);
  *b = _mm_srai_epi16(_mm_adds_epi16(yt, _mm_mullo_epi16(u, _mm_set1_epi16(C.ub))), 6);
  *g = _mm_srai_epi16(_mm_sub_epi16(_mm_sub_epi16(yt, _mm_mullo_epi16(u, _mm_set1_epi16(C.ug))),
                                    _mm_mullo_epi16(v, _mm_set1_epi16(C.vg))),
                      6);
  *r = _mm_srai_epi16(_mm_add_epi16(yt, _mm_mullo_epi16(v, _mm_set1_epi16(C.vr))), 6);
}

// x is 16 source bytes, eight pixels, seen as 16-bit lanes with one luma and one chroma byte each.
// The format only decides which half is luma and which chroma comes first.
template <PackedYuv kFmt>
__attribute__((target("ssse3"))) inline void Packed8Ssse3(__m128i x, __m128i* b, __m128i* g, __m128i* r) {
  const __m128i lo = _mm_set1_epi16(0xFF);
  __m128i y, uv;
  if constexpr (kFmt == PackedYuv::kUyvy) {
    y = _mm_srli_epi16(x, 8);
    uv = _mm_and_si128(x, lo);
  } else {
    y = _mm_and_si128(x, lo);
    uv = _mm_srli_epi16(x, 8);
  }
  // uv now holds U, V, U, V... as 16-bit values. This mask copies values 0, 2, 4, 6 twice each and
  // the next one values 1, 3, 5, 7, which gives both pixels of a pair their shared chroma.
  const __m128i first = _mm_setr_epi8(0, 1, 0, 1, 4, 5, 4, 5, 8, 9, 8, 9, 12, 13, 12, 13);
  const __m128i second = _mm_setr_epi8(2, 3, 2, 3, 6, 7, 6, 7, 10, 11, 10, 11, 14, 15, 14, 15);
  __m128i u = _mm_shuffle_epi8(uv, first), v = _mm_shuffle_epi8(uv, second);
  // In YVYU the first chroma value of a pair is V, so the two results trade places before the
  // conversion.
  if constexpr (kFmt == PackedYuv::kYvyu) std::swap(u, v);
  Yuv8(y, u, v, b, g, r);
}

template <PackedYuv kFmt>
__attribute__((target("ssse3"))) void PackedRowSsse3(const uint8_t* s, uint8_t* d, int width) {
  int x = 0;
  // The test keeps each 32-byte read and 48-byte write inside the row; a final part shorter than
  // 16 pixels is left to the plain version.
  for (; x + 16 <= width; x += 16, s += 32, d += 48) {
    __m128i b0, g0, r0, b1, g1, r1;
    Packed8Ssse3<kFmt>(_mm_loadu_si128(reinterpret_cast<const __m128i*>(s)), &b0, &g0, &r0);
    Packed8Ssse3<kFmt>(_mm_loadu_si128(reinterpret_cast<const __m128i*>(s + 16)), &b1, &g1, &r1);
    // Packing joins pixels 0-7 with 8-15 and clamps to 0..255 in the same step, as ClampByte does.
    StoreBgr16(d, _mm_packus_epi16(b0, b1), _mm_packus_epi16(g0, g1), _mm_packus_epi16(r0, r1));
  }
  // s and d have already moved on, so they are passed as they are. x is a multiple of 16, so the
  // split never falls inside a pixel pair.
  if (x < width) PackedRowC<kFmt>(s, d, width - x);
}

template <const YuvCoeffs& C>
__attribute__((target("ssse3"))) void I420RowSsse3(const uint8_t* y, const uint8_t* u, const uint8_t* v,
                                                   uint8_t* d, int width) {
  const __m128i z = _mm_setzero_si128();
  int x = 0;
  for (; x + 16 <= width; x += 16, d += 48) {
    const __m128i yy = _mm_loadu_si128(reinterpret_cast<const __m128i*>(y + x));
    // Sixteen pixels need eight chroma samples, and this load reads exactly eight bytes; a full
    // 16-byte load could run past the end of the chroma row.
    const __m128i u16 = _mm_unpacklo_epi8(_mm_loadl_epi64(reinterpret_cast<const __m128i*>(u + x / 2)), z);
    const __m128i v16 = _mm_unpacklo_epi8(_mm_loadl_epi64(reinterpret_cast<const __m128i*>(v + x / 2)), z);
    __m128i b0, g0, r0, b1, g1, r1;
    // Unpacking u16 with itself doubles each sample, 0,0,1,1,2,2,3,3, to match luma 0-7; the high
    // halves below serve luma 8-15.
    Yuv8<C>(_mm_unpacklo_epi8(yy, z), _mm_unpacklo_epi16(u16, u16), _mm_unpacklo_epi16(v16, v16), &b0, &g0,
            &r0);
    Yuv8<C>(_mm_unpackhi_epi8(yy, z), _mm_unpackhi_epi16(u16, u16), _mm_unpackhi_epi16(v16, v16), &b1, &g1,
            &r1);
    StoreBgr16(d, _mm_packus_epi16(b0, b1), _mm_packus_epi16(g0, g1), _mm_packus_epi16(r0, r1));
  }
  // Only d is advanced in the loop, so the sources need their offsets here. x is even, so x / 2 is
  // exactly the next unused chroma sample.
  if (x < width) I420RowC<C>(y + x, u + x / 2, v + x / 2, d, width - x);
}

template <const YuvCoeffs& C>
__attribute__((target("ssse3"))) void I444RowSsse3(const uint8_t* y, const uint8_t* u, const uint8_t* v,
                                                   uint8_t* d, int width) {
  const __m128i z = _mm_setzero_si128();
  int x = 0;
  for (; x + 16 <= width; x += 16, d += 48) {
    const __m128i yy = _mm_loadu_si128(reinterpret_cast<const __m128i*>(y + x));
    const __m128i uu = _mm_loadu_si128(reinterpret_cast<const __m128i*>(u + x));
    const __m128i vv = _mm_loadu_si128(reinterpret_cast<const __m128i*>(v + x));
    __m128i b0, g0, r0, b1, g1, r1;
    // Interleaving with zero widens the bytes to 16 bits. No doubling is needed, since each pixel
    // brings its own U and V.
    Yuv8<C>(_mm_unpacklo_epi8(yy, z), _mm_unpacklo_epi8(uu, z), _mm_unpacklo_epi8(vv, z), &b0, &g0, &r0);
    Yuv8<C>(_mm_unpackhi_epi8(yy, z), _mm_unpackhi_epi8(uu, z), _mm_unpackhi_epi8(vv, z), &b1, &g1, &r1);
    StoreBgr16(d, _mm_packus_epi16(b0, b1), _mm_packus_epi16(g0, g1), _mm_packus_epi16(r0, r1));
  }
  if (x < width) I444RowC<C>(y + x, u + x, v + x, d, width - x);
}

__attribute__((target("ssse3"))) void GbrpRowSsse3(const uint8_t* g, const uint8_t* b, const uint8_t* r,
                                                   uint8_t* d, int width) {
  int x = 0;
  for (; x + 16 <= width; x += 16, d += 48) {
    // StoreBgr16 wants B, G, R, so the planes are reordered here. The samples are final already
    // and skip the YUV arithmetic.
    StoreBgr16(d, _mm_loadu_si128(reinterpret_cast<const __m128i*>(b + x)),
               _mm_loadu_si128(reinterpret_cast<const __m128i*>(g + x)),
               _mm_loadu_si128(reinterpret_cast<const __m128i*>(r + x)));
  }
  if (x < width) GbrpRowC(g + x, b + x, r + x, d, width - x);
}

// Five pixels (15 bytes) a step through one 16-byte load and store; the 16th byte stored is rewritten by
// the next step, and the loop stops while a whole 16 bytes remain on both sides.
__attribute__((target("ssse3"))) void Nv12RowSsse3(const uint8_t* y, const uint8_t* uv, uint8_t* d,
                                                   int width) {
  const __m128i z = _mm_setzero_si128(), lo = _mm_set1_epi16(0xFF);
  int x = 0;
  for (; x + 16 <= width; x += 16, d += 48) {
    const __m128i yy = _mm_loadu_si128(reinterpret_cast<const __m128i*>(y + x));
    // Eight U,V pairs fill 16 bytes, so the chroma byte offset equals the pixel offset x; it is
    // not halved as in the planar version.
    const __m128i c = _mm_loadu_si128(reinterpret_cast<const __m128i*>(uv + x));
    // U is the low byte of each 16-bit lane and V the high byte, so a mask and a shift separate
    // them and widen them at once.
    const __m128i u16 = _mm_and_si128(c, lo), v16 = _mm_srli_epi16(c, 8);
    __m128i b0, g0, r0, b1, g1, r1;
    Yuv8(_mm_unpacklo_epi8(yy, z), _mm_unpacklo_epi16(u16, u16), _mm_unpacklo_epi16(v16, v16), &b0, &g0, &r0);
    Yuv8(_mm_unpackhi_epi8(yy, z), _mm_unpackhi_epi16(u16, u16), _mm_unpackhi_epi16(v16, v16), &b1, &g1, &r1);
    StoreBgr16(d, _mm_packus_epi16(b0, b1), _mm_packus_epi16(g0, g1), _mm_packus_epi16(r0, r1));
  }
  if (x < width) Nv12RowC(y + x, uv + x, d, width - x);
}

template <bool k565>
__attribute__((target("ssse3"))) inline void Rgb16x8(__m128i p, __m128i* b, __m128i* g, __m128i* r) {
  // Each channel at the top of a byte-sized lane, then its top bits repeated below it (Widen5/6).
  const __m128i f8 = _mm_set1_epi16(0xF8);
  // The shift also pushes green and red bits to bit 8 and above; the mask keeps only blue, in bits
  // 3-7. The later shift by 5 then equals Widen5's v >> 2: 16 gives 128, and 128 >> 5 adds 4.
  const __m128i bt = _mm_and_si128(_mm_slli_epi16(p, 3), f8);
  *b = _mm_or_si128(bt, _mm_srli_epi16(bt, 5));
  if constexpr (k565) {
    // Six-bit green lands in bits 2-7, hence the 0xFC mask and the shift by 6 below.
    const __m128i gt = _mm_and_si128(_mm_srli_epi16(p, 3), _mm_set1_epi16(0xFC));
    const __m128i rt = _mm_and_si128(_mm_srli_epi16(p, 8), f8);
    *g = _mm_or_si128(gt, _mm_srli_epi16(gt, 6));
    *r = _mm_or_si128(rt, _mm_srli_epi16(rt, 5));
  } else {
    const __m128i gt = _mm_and_si128(_mm_srli_epi16(p, 2), f8);
    // Bit 15 of the pixel moves to bit 8 and is masked off, so it cannot leak into red.
    const __m128i rt = _mm_and_si128(_mm_srli_epi16(p, 7), f8);
    *g = _mm_or_si128(gt, _mm_srli_epi16(gt, 5));
    *r = _mm_or_si128(rt, _mm_srli_epi16(rt, 5));
  }
}

template <bool k565>
__attribute__((target("ssse3"))) void Rgb16RowSsse3(const uint8_t* s, uint8_t* d, int width) {
  int x = 0;
  for (; x + 16 <= width; x += 16, s += 32, d += 48) {
    __m128i b0, g0, r0, b1, g1, r1;
    Rgb16x8<k565>(_mm_loadu_si128(reinterpret_cast<const __m128i*>(s)), &b0, &g0, &r0);
    Rgb16x8<k565>(_mm_loadu_si128(reinterpret_cast<const __m128i*>(s + 16)), &b1, &g1, &r1);
    // The channels are already within 0..255, so the pack only narrows them here.
    StoreBgr16(d, _mm_packus_epi16(b0, b1), _mm_packus_epi16(g0, g1), _mm_packus_epi16(r0, r1));
  }
  // Both functions share one signature, so the choice is made by the template argument and only
  // the tail call depends on it.
  if (x < width) (k565 ? Rgb565RowC : Rgb555RowC)(s, d, width - x);
}

__attribute__((target("ssse3"))) void Bgrx32RowSsse3(const uint8_t* s, uint8_t* d, int width) {
  // Four pixels shrink to 12 bytes at the bottom of the register. The top four bytes must be zero,
  // because the pieces are shifted and ORed together below.
  const __m128i m = _mm_setr_epi8(0, 1, 2, 4, 5, 6, 8, 9, 10, 12, 13, 14, -128, -128, -128, -128);
  int x = 0;
  for (; x + 16 <= width; x += 16, s += 64, d += 48) {
    const __m128i a = _mm_shuffle_epi8(_mm_loadu_si128(reinterpret_cast<const __m128i*>(s)), m);
    const __m128i b = _mm_shuffle_epi8(_mm_loadu_si128(reinterpret_cast<const __m128i*>(s + 16)), m);
    const __m128i c = _mm_shuffle_epi8(_mm_loadu_si128(reinterpret_cast<const __m128i*>(s + 32)), m);
    const __m128i e = _mm_shuffle_epi8(_mm_loadu_si128(reinterpret_cast<const __m128i*>(s + 48)), m);
    // The 12-byte pieces are cut to fill three stores: all of a with 4 bytes of b, the other 8 of
    // b with 8 of c, then the last 4 of c with all of e.
    _mm_storeu_si128(reinterpret_cast<__m128i*>(d), _mm_or_si128(a, _mm_slli_si128(b, 12)));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(d + 16),
                     _mm_or_si128(_mm_srli_si128(b, 4), _mm_slli_si128(c, 8)));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(d + 32),
                     _mm_or_si128(_mm_srli_si128(c, 8), _mm_slli_si128(e, 4)));
  }
  if (x < width) Bgrx32RowC(s, d, width - x);
}

__attribute__((target("ssse3"))) void Gray8RowSsse3(const uint8_t* s, uint8_t* d, int width) {
  // Each mask repeats gray bytes three times across a block; block 0 starts 0,0,0,1,1,1 and ends
  // with one copy of byte 5, which block 1 continues with two more.
  const __m128i m0 = Mask(kGrayMasks.m[0]), m1 = Mask(kGrayMasks.m[1]), m2 = Mask(kGrayMasks.m[2]);
  int x = 0;
  for (; x + 16 <= width; x += 16, s += 16, d += 48) {
    const __m128i g = _mm_loadu_si128(reinterpret_cast<const __m128i*>(s));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(d), _mm_shuffle_epi8(g, m0));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(d + 16), _mm_shuffle_epi8(g, m1));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(d + 32), _mm_shuffle_epi8(g, m2));
  }
  if (x < width) Gray8RowC(s, d, width - x);
}

// ------------------------------------------------------------------------------------------------ AVX2
// 32 pixels an iteration. The YUV arithmetic runs on 16-bit lanes in two registers A and B whose 128-bit
// lanes hold pixels [0-7 | 16-23] and [8-15 | 24-31]; packing A with B then gives lanes [0-15 | 16-31],
// which the per-lane interleave turns into 96 output bytes.

// Software prefetch this far ahead of the loads: frames arrive cold from the driver, and the hardware
// prefetcher alone leaves read bandwidth unused. A prefetch past the end of a buffer is harmless.
constexpr int kAhead = 1024;
// A hint for reading (0) that asks for the data to stay in all cache levels (3); it changes no
// result.
inline void Prefetch(const uint8_t* p) { __builtin_prefetch(p, 0, 3); }

// The AVX2 byte shuffle works in each 128-bit lane on its own, so both lanes get the same 16-byte
// mask.
__attribute__((target("avx2"))) inline __m256i Mask2(const int8_t* p) {
  return _mm256_broadcastsi128_si256(_mm_load_si128(reinterpret_cast<const __m128i*>(p)));
}

// Writes exactly 96 bytes. Each register must hold pixels 0-15 in its low lane and 16-31 in its
// high lane.
__attribute__((target("avx2"))) inline void StoreBgr32(uint8_t* d, __m256i b, __m256i g, __m256i r) {
  __m256i o[3];
  for (int k = 0; k < 3; ++k) {
    o[k] = _mm256_or_si256(_mm256_or_si256(_mm256_shuffle_epi8(b, Mask2(kInterleave.m[k][0])),
                                           _mm256_shuffle_epi8(g, Mask2(kInterleave.m[k][1]))),
                           _mm256_shuffle_epi8(r, Mask2(kInterleave.m[k][2])));
  }
  // o[k] holds block k of pixels 0-15 in its low lane and block k of pixels 16-31 in its high
  // lane. Memory order needs the three low lanes first, then the three high ones: low 0 and 1,
  // then low 2 with high 0, then high 1 and 2.
  _mm256_storeu_si256(reinterpret_cast<__m256i*>(d), _mm256_permute2x128_si256(o[0], o[1], 0x20));
  _mm256_storeu_si256(reinterpret_cast<__m256i*>(d + 32), _mm256_permute2x128_si256(o[2], o[0], 0x30));
  _mm256_storeu_si256(reinterpret_cast<__m256i*>(d + 64), _mm256_permute2x128_si256(o[1], o[2], 0x31));
}

// uv: per 128-bit lane four chroma pairs U,V as 16-bit values (pixels 2k and 2k+1 share pair k); y: the
// lane's eight luma values as 16-bit. The chroma terms are computed once per pair, then spread to both
// pixels of the pair by one byte shuffle each.
template <const YuvCoeffs& C = kBt601Limited>
__attribute__((target("avx2"))) inline __m256i YtAvx2(__m256i y) {
  // Same arithmetic as in Yuv8, so the unsigned high multiply matters here too.
  const __m256i y257 = _mm256_or_si256(y, _mm256_slli_epi16(y, 8));
  return _mm256_add_epi16(_mm256_mulhi_epu16(y257, _mm256_set1_epi16(static_cast<int16_t>(C.y))),
                          _mm256_set1_epi16(static_cast<int16_t>(C.yoff)));
}

template <const YuvCoeffs& C = kBt601Limited>
__attribute__((target("avx2"))) inline void YuvPairs16(__m256i y, __m256i uv, __m256i* b, __m256i* g,
                                                       __m256i* r) {
  uv = _mm256_sub_epi16(uv, _mm256_set1_epi16(128));
  // [ub U, vr V] per pair, and ug U + vg V per pair as 32-bit.
  const __m256i ubvr = _mm256_mullo_epi16(uv, _mm256_set1_epi32((C.vr << 16) | C.ub));
  // The sum stays within -9856..9779 for the limited coefficients and is smaller for full range,
  // so its low 16 bits hold the whole signed value. That is why the mask first, which takes the
  // low half of each pair, is enough for green.
  const __m256i gc = _mm256_madd_epi16(uv, _mm256_set1_epi32((C.vg << 16) | C.ug));
  // Written out twice because the shuffle indexes within its own lane. In ubvr this mask picks the
  // U products and second picks the V products.
  const __m256i first = _mm256_setr_epi8(0, 1, 0, 1, 4, 5, 4, 5, 8, 9, 8, 9, 12, 13, 12, 13, 0, 1, 0, 1, 4, 5,
                                         4, 5, 8, 9, 8, 9, 12, 13, 12, 13);
  const __m256i second = _mm256_setr_epi8(2, 3, 2, 3, 6, 7, 6, 7, 10, 11, 10, 11, 14, 15, 14, 15, 2, 3, 2, 3,
                                          6, 7, 6, 7, 10, 11, 10, 11, 14, 15, 14, 15);
  const __m256i yt = YtAvx2<C>(y);
  *b = _mm256_srai_epi16(_mm256_adds_epi16(yt, _mm256_shuffle_epi8(ubvr, first)), 6);
  *g = _mm256_srai_epi16(_mm256_sub_epi16(yt, _mm256_shuffle_epi8(gc, first)), 6);
  *r = _mm256_srai_epi16(_mm256_add_epi16(yt, _mm256_shuffle_epi8(ubvr, second)), 6);
}

template <PackedYuv kFmt>
__attribute__((target("avx2"))) inline void Packed16Avx2(__m256i x, __m256i* b, __m256i* g, __m256i* r) {
  const __m256i lo = _mm256_set1_epi16(0xFF);
  __m256i y, uv;
  if constexpr (kFmt == PackedYuv::kUyvy) {
    y = _mm256_srli_epi16(x, 8);
    uv = _mm256_and_si256(x, lo);
  } else {
    y = _mm256_and_si256(x, lo);
    uv = _mm256_srli_epi16(x, 8);
  }
  // 0xB1 swaps neighbouring 16-bit values in each half of a lane, turning V,U into the U,V order
  // that YuvPairs16 expects.
  if constexpr (kFmt == PackedYuv::kYvyu) uv = _mm256_shufflelo_epi16(_mm256_shufflehi_epi16(uv, 0xB1), 0xB1);
  YuvPairs16(y, uv, b, g, r);
}

template <PackedYuv kFmt>
__attribute__((target("avx2"))) void PackedRowAvx2(const uint8_t* s, uint8_t* d, int width) {
  int x = 0;
  // For width 50 this loop does 32 pixels, the SSSE3 row 16 more, and the plain row the last 2.
  for (; x + 32 <= width; x += 32, s += 64, d += 96) {
    Prefetch(s + kAhead);
    const __m256i l0 = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(s));
    const __m256i l1 = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(s + 32));
    __m256i b0, g0, r0, b1, g1, r1;
    // l0 holds pixels 0-15 and l1 pixels 16-31. Regrouping gives [0-7 | 16-23] and, on the next
    // line, [8-15 | 24-31]; without it the packs below, which work per lane, would mix up the
    // pixel order.
    Packed16Avx2<kFmt>(_mm256_permute2x128_si256(l0, l1, 0x20), &b0, &g0, &r0);
    Packed16Avx2<kFmt>(_mm256_permute2x128_si256(l0, l1, 0x31), &b1, &g1, &r1);
    StoreBgr32(d, _mm256_packus_epi16(b0, b1), _mm256_packus_epi16(g0, g1), _mm256_packus_epi16(r0, r1));
  }
  _mm256_zeroupper();  // the tail is legacy SSE code: no upper register state left behind
  if (x < width) PackedRowSsse3<kFmt>(s, d, width - x);
}

// 32 pixels from 32 luma bytes and 16 U,V pairs (as NV12 stores them).
template <const YuvCoeffs& C = kBt601Limited>
__attribute__((target("avx2"))) inline void Planar32Avx2(__m256i yy, __m256i pairs, uint8_t* d) {
  const __m256i z = _mm256_setzero_si256();
  __m256i b0, g0, r0, b1, g1, r1;
  // Unpacking also works per lane: the low halves yield luma 0-7 and 16-23 with pairs 0-3 and
  // 8-11, which are the pairs those pixels share. No lane permute is needed before StoreBgr32.
  YuvPairs16<C>(_mm256_unpacklo_epi8(yy, z), _mm256_unpacklo_epi8(pairs, z), &b0, &g0, &r0);
  YuvPairs16<C>(_mm256_unpackhi_epi8(yy, z), _mm256_unpackhi_epi8(pairs, z), &b1, &g1, &r1);
  StoreBgr32(d, _mm256_packus_epi16(b0, b1), _mm256_packus_epi16(g0, g1), _mm256_packus_epi16(r0, r1));
}

// 16 pixels with a chroma sample each (16-bit lanes), as Yuv8 does it.
template <const YuvCoeffs& C>
__attribute__((target("avx2"))) inline void Yuv16Avx2(__m256i y, __m256i u, __m256i v, __m256i* b, __m256i* g,
                                                      __m256i* r) {
  const __m256i yt = YtAvx2<C>(y);
  const __m256i c128 = _mm256_set1_epi16(128);
  // Centring comes before the products, and only blue needs the saturating add, for the same
  // ranges as in Yuv8.
  u = _mm256_sub_epi16(u, c128);
  v = _mm256_sub_epi16(v, c128);
  *b = _mm256_srai_epi16(_mm256_adds_epi16(yt, _mm256_mullo_epi16(u, _mm256_set1_epi16(C.ub))), 6);
  *g =
      _mm256_srai_epi16(_mm256_sub_epi16(_mm256_sub_epi16(yt, _mm256_mullo_epi16(u, _mm256_set1_epi16(C.ug))),
                                         _mm256_mullo_epi16(v, _mm256_set1_epi16(C.vg))),
                        6);
  *r = _mm256_srai_epi16(_mm256_add_epi16(yt, _mm256_mullo_epi16(v, _mm256_set1_epi16(C.vr))), 6);
}

template <const YuvCoeffs& C>
__attribute__((target("avx2"))) void I444RowAvx2(const uint8_t* y, const uint8_t* u, const uint8_t* v,
                                                 uint8_t* d, int width) {
  const __m256i z = _mm256_setzero_si256();
  int x = 0;
  for (; x + 32 <= width; x += 32, d += 96) {
    Prefetch(y + x + kAhead), Prefetch(u + x + kAhead), Prefetch(v + x + kAhead);
    const __m256i yy = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(y + x));
    const __m256i uu = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(u + x));
    const __m256i vv = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(v + x));
    __m256i b0, g0, r0, b1, g1, r1;
    // The low unpacks give pixels 0-7 and 16-23 and the high ones below 8-15 and 24-31, so the
    // pack restores lane order.
    Yuv16Avx2<C>(_mm256_unpacklo_epi8(yy, z), _mm256_unpacklo_epi8(uu, z), _mm256_unpacklo_epi8(vv, z), &b0,
                 &g0, &r0);
    Yuv16Avx2<C>(_mm256_unpackhi_epi8(yy, z), _mm256_unpackhi_epi8(uu, z), _mm256_unpackhi_epi8(vv, z), &b1,
                 &g1, &r1);
    StoreBgr32(d, _mm256_packus_epi16(b0, b1), _mm256_packus_epi16(g0, g1), _mm256_packus_epi16(r0, r1));
  }
  _mm256_zeroupper();  // the tail is legacy SSE code: no upper register state left behind
  if (x < width) I444RowSsse3<C>(y + x, u + x, v + x, d, width - x);
}

__attribute__((target("avx2"))) void GbrpRowAvx2(const uint8_t* g, const uint8_t* b, const uint8_t* r,
                                                 uint8_t* d, int width) {
  int x = 0;
  for (; x + 32 <= width; x += 32, d += 96) {
    Prefetch(g + x + kAhead), Prefetch(b + x + kAhead), Prefetch(r + x + kAhead);
    // The planes load in straight pixel order, so both lanes are already as StoreBgr32 needs them.
    StoreBgr32(d, _mm256_loadu_si256(reinterpret_cast<const __m256i*>(b + x)),
               _mm256_loadu_si256(reinterpret_cast<const __m256i*>(g + x)),
               _mm256_loadu_si256(reinterpret_cast<const __m256i*>(r + x)));
  }
  _mm256_zeroupper();  // the tail is legacy SSE code: no upper register state left behind
  if (x < width) GbrpRowSsse3(g + x, b + x, r + x, d, width - x);
}

template <const YuvCoeffs& C>
__attribute__((target("avx2"))) void I420RowAvx2(const uint8_t* y, const uint8_t* u, const uint8_t* v,
                                                 uint8_t* d, int width) {
  int x = 0;
  for (; x + 32 <= width; x += 32, d += 96) {
    Prefetch(y + x + kAhead);
    // x grows by 32, so this runs every second iteration: 64 pixels use only 32 bytes of each
    // chroma plane. Halving the distance keeps chroma as many pixels ahead as luma.
    if ((x & 63) == 0) Prefetch(u + x / 2 + kAhead / 2), Prefetch(v + x / 2 + kAhead / 2);
    const __m128i uu = _mm_loadu_si128(reinterpret_cast<const __m128i*>(u + x / 2));
    const __m128i vv = _mm_loadu_si128(reinterpret_cast<const __m128i*>(v + x / 2));
    // Interleaving U and V builds the same pair layout NV12 stores, so both formats share
    // Planar32Avx2. The second argument becomes the low lane, so pairs 0-7 must come from the low
    // unpack.
    const __m256i pairs = _mm256_set_m128i(_mm_unpackhi_epi8(uu, vv), _mm_unpacklo_epi8(uu, vv));
    Planar32Avx2<C>(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(y + x)), pairs, d);
  }
  _mm256_zeroupper();  // the tail is legacy SSE code: no upper register state left behind
  if (x < width) I420RowSsse3<C>(y + x, u + x / 2, v + x / 2, d, width - x);
}

__attribute__((target("avx2"))) void Nv12RowAvx2(const uint8_t* y, const uint8_t* uv, uint8_t* d, int width) {
  int x = 0;
  for (; x + 32 <= width; x += 32, d += 96) {
    Prefetch(y + x + kAhead);
    Prefetch(uv + x + kAhead);
    // The template default supplies the limited-range coefficients, as in the other two NV12
    // versions.
    Planar32Avx2(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(y + x)),
                 _mm256_loadu_si256(reinterpret_cast<const __m256i*>(uv + x)), d);
  }
  _mm256_zeroupper();  // the tail is legacy SSE code: no upper register state left behind
  if (x < width) Nv12RowSsse3(y + x, uv + x, d, width - x);
}

template <bool k565>
__attribute__((target("avx2"))) void Rgb16RowAvx2(const uint8_t* s, uint8_t* d, int width) {
  const __m256i f8 = _mm256_set1_epi16(0xF8);
  int x = 0;
  for (; x + 32 <= width; x += 32, s += 64, d += 96) {
    Prefetch(s + kAhead);
    const __m256i l0 = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(s));
    const __m256i l1 = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(s + 32));
    // Same lane regrouping as in PackedRowAvx2, needed because the packs at the end of the loop
    // join registers per lane.
    const __m256i p[2] = {_mm256_permute2x128_si256(l0, l1, 0x20), _mm256_permute2x128_si256(l0, l1, 0x31)};
    __m256i b[2], g[2], r[2];
    for (int i = 0; i < 2; ++i) {
      b[i] = _mm256_and_si256(_mm256_slli_epi16(p[i], 3), f8);
      if constexpr (k565) {
        g[i] = _mm256_and_si256(_mm256_srli_epi16(p[i], 3), _mm256_set1_epi16(0xFC));
        r[i] = _mm256_and_si256(_mm256_srli_epi16(p[i], 8), f8);
        g[i] = _mm256_or_si256(g[i], _mm256_srli_epi16(g[i], 6));
      } else {
        g[i] = _mm256_and_si256(_mm256_srli_epi16(p[i], 2), f8);
        r[i] = _mm256_and_si256(_mm256_srli_epi16(p[i], 7), f8);
        g[i] = _mm256_or_si256(g[i], _mm256_srli_epi16(g[i], 5));
      }
      b[i] = _mm256_or_si256(b[i], _mm256_srli_epi16(b[i], 5));  // Widen5/6: top bits repeated below
      r[i] = _mm256_or_si256(r[i], _mm256_srli_epi16(r[i], 5));
    }
    StoreBgr32(d, _mm256_packus_epi16(b[0], b[1]), _mm256_packus_epi16(g[0], g[1]),
               _mm256_packus_epi16(r[0], r[1]));
  }
  _mm256_zeroupper();  // the tail is legacy SSE code: no upper register state left behind
  if (x < width) Rgb16RowSsse3<k565>(s, d, width - x);
}

// 32 pixels: each 8-pixel load is packed to 24 bytes per lane by a byte shuffle, then dword
// permutes and blends lay the four 24-byte pieces into three full 32-byte stores.
__attribute__((target("avx2"))) void Bgrx32RowAvx2(const uint8_t* s, uint8_t* d, int width) {
  const __m256i m = _mm256_setr_epi8(0, 1, 2, 4, 5, 6, 8, 9, 10, 12, 13, 14, -128, -128, -128, -128, 0, 1, 2,
                                     4, 5, 6, 8, 9, 10, 12, 13, 14, -128, -128, -128, -128);
  // After the shuffle, dwords 3 and 7 of each piece are zero filler, so the indices skip them: 0,
  // 1, 2, 4, 5, 6 are the 24 useful bytes. The zeros in these lists are placeholders for positions
  // the blend takes from the other piece.
  const __m256i iA = _mm256_setr_epi32(0, 1, 2, 4, 5, 6, 0, 0),
                iB0 = _mm256_setr_epi32(0, 0, 0, 0, 0, 0, 0, 1);
  const __m256i iB1 = _mm256_setr_epi32(2, 4, 5, 6, 0, 0, 0, 0),
                iC1 = _mm256_setr_epi32(0, 0, 0, 0, 0, 1, 2, 4);
  const __m256i iC2 = _mm256_setr_epi32(5, 6, 0, 0, 0, 0, 0, 0),
                iD2 = _mm256_setr_epi32(0, 0, 0, 1, 2, 4, 5, 6);
  int x = 0;
  for (; x + 32 <= width; x += 32, s += 128, d += 96) {
    // One iteration reads 128 bytes, two cache lines of 64, so each gets its own prefetch.
    Prefetch(s + kAhead);
    Prefetch(s + kAhead + 64);
    const __m256i a = _mm256_shuffle_epi8(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(s)), m);
    const __m256i b = _mm256_shuffle_epi8(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(s + 32)), m);
    const __m256i c = _mm256_shuffle_epi8(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(s + 64)), m);
    const __m256i e = _mm256_shuffle_epi8(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(s + 96)), m);
    // A set blend bit takes that dword from the second operand: 0xC0 puts six dwords of a before
    // two of b, 0xF0 four of b before four of c, and 0xFC two of c before six of e. That makes 24
    // dwords, 96 bytes, with no filler left.
    const __m256i o0 =
        _mm256_blend_epi32(_mm256_permutevar8x32_epi32(a, iA), _mm256_permutevar8x32_epi32(b, iB0), 0xC0);
    const __m256i o1 =
        _mm256_blend_epi32(_mm256_permutevar8x32_epi32(b, iB1), _mm256_permutevar8x32_epi32(c, iC1), 0xF0);
    const __m256i o2 =
        _mm256_blend_epi32(_mm256_permutevar8x32_epi32(c, iC2), _mm256_permutevar8x32_epi32(e, iD2), 0xFC);
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(d), o0);
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(d + 32), o1);
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(d + 64), o2);
  }
  _mm256_zeroupper();  // the tail is legacy SSE code: no upper register state left behind
  if (x < width) Bgrx32RowSsse3(s, d, width - x);
}

// Entries are matched to the fields of RowKernels by position. Many fields share a signature, so
// swapping, say, the limited and full-range rows would still compile and give wrong colours; a new
// field needs an entry at the same place in all three tables.
const RowKernels kPlain = {PackedRowC<PackedYuv::kYuy2>,
                           PackedRowC<PackedYuv::kUyvy>,
                           PackedRowC<PackedYuv::kYvyu>,
                           I420RowC<kBt601Limited>,
                           Nv12RowC,
                           Rgb555RowC,
                           Rgb565RowC,
                           Bgrx32RowC,
                           Gray8RowC,
                           I420RowC<kBt601Full>,
                           I444RowC<kBt601Limited>,
                           I444RowC<kBt601Full>,
                           GbrpRowC,
                           SwapRedBlue24Scalar,
                           "c"};

// The false instance of Rgb16RowSsse3 fills the rgb555 slot and the true one rgb565.
const RowKernels kSsse3 = {PackedRowSsse3<PackedYuv::kYuy2>,
                           PackedRowSsse3<PackedYuv::kUyvy>,
                           PackedRowSsse3<PackedYuv::kYvyu>,
                           I420RowSsse3<kBt601Limited>,
                           Nv12RowSsse3,
                           Rgb16RowSsse3<false>,
                           Rgb16RowSsse3<true>,
                           Bgrx32RowSsse3,
                           Gray8RowSsse3,
                           I420RowSsse3<kBt601Full>,
                           I444RowSsse3<kBt601Limited>,
                           I444RowSsse3<kBt601Full>,
                           GbrpRowSsse3,
                           SwapRedBlue24Ssse3,
                           "ssse3"};

// Gray uses the SSSE3 row, and the AVX2 rows above hand it their tails as well, so this set relies
// on both instruction sets.
const RowKernels kAvx2 = {PackedRowAvx2<PackedYuv::kYuy2>,
                          PackedRowAvx2<PackedYuv::kUyvy>,
                          PackedRowAvx2<PackedYuv::kYvyu>,
                          I420RowAvx2<kBt601Limited>,
                          Nv12RowAvx2,
                          Rgb16RowAvx2<false>,
                          Rgb16RowAvx2<true>,
                          Bgrx32RowAvx2,
                          Gray8RowSsse3,
                          I420RowAvx2<kBt601Full>,
                          I444RowAvx2<kBt601Limited>,
                          I444RowAvx2<kBt601Full>,
                          GbrpRowAvx2,
                          SwapRedBlue24Avx2,
                          "avx2"};

}  // namespace

const RowKernels& PlainKernels() { return kPlain; }

// The plain set is added without a test, so the list is never empty. The pointers refer to
// constant tables that last as long as the program, so callers must not free them.
std::vector<const RowKernels*> RunnableKernels() {
  std::vector<const RowKernels*> sets;
  if (Cpu().avx2) sets.push_back(&kAvx2);
  if (Cpu().ssse3) sets.push_back(&kSsse3);
  sets.push_back(&kPlain);
  return sets;
}

const RowKernels& Kernels() {
  // The lambda runs once, on the first call, and the language makes that initialization safe
  // across threads. The tests go from fastest to slowest, so the order decides the result on a CPU
  // that has both features.
  static const RowKernels* chosen = [] {
    if (Cpu().avx2) return &kAvx2;
    if (Cpu().ssse3) return &kSsse3;
    return &kPlain;
  }();
  return *chosen;
}

// s and d must not overlap with d at the front: the output grows faster than the input is read,
// and the zero written for pixel 0 would already overwrite the blue of pixel 1. The fourth byte is
// set to 0.
void PackBgr24ToBgrx32(const uint8_t* s, uint8_t* d, int width) {
  for (int x = 0; x < width; ++x) {
    d[4 * x] = s[3 * x];
    d[4 * x + 1] = s[3 * x + 1];
    d[4 * x + 2] = s[3 * x + 2];
    d[4 * x + 3] = 0;
  }
}

void PackBgr24ToRgb555(const uint8_t* s, uint8_t* d, int width) {
  for (int x = 0; x < width; ++x) {
    // Each channel loses its low three bits, with no rounding, and bit 15 stays 0. B 255, G 128, R
    // 8 become 31, 16 and 1, so p is 1024 + 512 + 31 = 0x061F.
    const unsigned p = (static_cast<unsigned>(s[3 * x + 2] >> 3) << 10) |
                       (static_cast<unsigned>(s[3 * x + 1] >> 3) << 5) | static_cast<unsigned>(s[3 * x] >> 3);
    // The low byte goes first, the order Rgb555RowC reads: 0x061F is stored as 1F, 06.
    d[2 * x] = static_cast<uint8_t>(p);
    d[2 * x + 1] = static_cast<uint8_t>(p >> 8);
  }
}

}  // namespace tessaron
