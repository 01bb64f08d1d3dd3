// Row kernels of the raw decompressors (internal to the codec layer). Each converts one row of width
// pixels into packed B,G,R bytes (3 * width bytes written, nothing past them) and reads nothing past the
// row's own samples. Kernels() picks, once, the fastest versions this CPU runs (AVX2, SSSE3 or plain C).
//
// YUV is BT.601 in 6-bit fixed point; the vector and plain versions give identical bytes:
//   yt = ((Y * 257 * kY) >> 16) + kYOff
//   B = clamp((yt + kUB (U-128)) >> 6), G = clamp((yt - kUG (U-128) - kVG (V-128)) >> 6),
//   R = clamp((yt + kVR (V-128)) >> 6)
// with the limited-range coefficients (Y 16..235: 19002, -1160, 129, 25, 52, 102) unless a kernel's
// name says full range (Y 0..255, as JPEG stores it: 16320, 32, 113, 22, 46, 90).
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace tessaron {

enum class PackedYuv { kYuy2, kUyvy, kYvyu };

struct RowKernels {
  // Packed 4:2:2, ((width + 1) / 2) * 4 source bytes.
  void (*yuy2)(const uint8_t* src, uint8_t* dst, int width);
  void (*uyvy)(const uint8_t* src, uint8_t* dst, int width);
  void (*yvyu)(const uint8_t* src, uint8_t* dst, int width);
  // Planar 4:2:0 row: width luma bytes, (width + 1) / 2 bytes of each chroma.
  void (*i420)(const uint8_t* y, const uint8_t* u, const uint8_t* v, uint8_t* dst, int width);
  // NV12 row: width luma bytes, ((width + 1) / 2) U,V pairs.
  void (*nv12)(const uint8_t* y, const uint8_t* uv, uint8_t* dst, int width);
  void (*rgb555)(const uint8_t* src, uint8_t* dst, int width);
  void (*rgb565)(const uint8_t* src, uint8_t* dst, int width);
  void (*bgrx32)(const uint8_t* src, uint8_t* dst, int width);
  void (*gray8)(const uint8_t* src, uint8_t* dst, int width);
  // Full-range 4:2:0 / 4:2:2 row (chroma as i420).
  void (*i420Full)(const uint8_t* y, const uint8_t* u, const uint8_t* v, uint8_t* dst, int width);
  // Planar 4:4:4 row: width bytes of each plane, limited and full range.
  void (*i444)(const uint8_t* y, const uint8_t* u, const uint8_t* v, uint8_t* dst, int width);
  void (*i444Full)(const uint8_t* y, const uint8_t* u, const uint8_t* v, uint8_t* dst, int width);
  // Planar G, B, R rows of width bytes each.
  void (*gbrp)(const uint8_t* g, const uint8_t* b, const uint8_t* r, uint8_t* dst, int width);
  // Packed R,G,B row (3 * width bytes).
  void (*rgb24)(const uint8_t* src, uint8_t* dst, int width);
  const char* name;  // "avx2", "ssse3" or "c"
};

const RowKernels& Kernels();
// The plain C versions (the reference the vector ones are tested against), and every set this CPU can
// run, fastest first (for tests).
const RowKernels& PlainKernels();
std::vector<const RowKernels*> RunnableKernels();

// Packs B,G,R rows into other outputs (plain C; only the rarer output depths use them).
void PackBgr24ToBgrx32(const uint8_t* src, uint8_t* dst, int width);
void PackBgr24ToRgb555(const uint8_t* src, uint8_t* dst, int width);

inline uint8_t ClampByte(int v) { return static_cast<uint8_t>(v < 0 ? 0 : (v > 255 ? 255 : v)); }

struct YuvCoeffs {
  int y, yoff, ub, ug, vg, vr;
};
inline constexpr YuvCoeffs kBt601Limited{19002, -1160, 129, 25, 52, 102};
inline constexpr YuvCoeffs kBt601Full{16320, 32, 113, 22, 46, 90};

template <const YuvCoeffs& C>
inline void YuvToBgrT(int y, int u, int v, uint8_t* d) {
  const int yt = ((y * 257 * C.y) >> 16) + C.yoff;
  u -= 128;
  v -= 128;
  d[0] = ClampByte((yt + C.ub * u) >> 6);
  d[1] = ClampByte((yt - C.ug * u - C.vg * v) >> 6);
  d[2] = ClampByte((yt + C.vr * v) >> 6);
}

inline void YuvToBgr(int y, int u, int v, uint8_t* d) { YuvToBgrT<kBt601Limited>(y, u, v, d); }
inline void YuvFullToBgr(int y, int u, int v, uint8_t* d) { YuvToBgrT<kBt601Full>(y, u, v, d); }

// A decoded picture in one of the layouts the row kernels read. Planes: I420/I422/I444 Y, U, V;
// NV12 Y, UV; gray and packed layouts one plane; GBRP G, B, R. Strides may be negative.
enum class PictureLayout { kI420, kI422, kI444, kNv12, kGray8, kGbrp, kRgb24, kBgr24, kBgrx32 };
struct PlanarPicture {
  PictureLayout layout = PictureLayout::kI420;
  bool fullRange = false;  // YUV layouts: Y 0..255 instead of 16..235
  const uint8_t* plane[3] = {nullptr, nullptr, nullptr};
  ptrdiff_t stride[3] = {0, 0, 0};
  int width = 0, height = 0;
};

// Converts a picture to packed B,G,R rows: picture row r (0 = top) goes to dst + r * dstStride, so a
// bottom-up DIB passes its last row and a negative stride. Writes 3 * width bytes a row, nothing else.
void ConvertPictureToBgr24(const PlanarPicture& p, uint8_t* dst, ptrdiff_t dstStride,
                           const RowKernels& k = Kernels());

}  // namespace tessaron
