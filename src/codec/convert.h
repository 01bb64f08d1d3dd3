// Row kernels of the raw decompressors (internal to the codec layer). Each converts one row of width
// pixels into packed B,G,R bytes (3 * width bytes written, nothing past them) and reads nothing past the
// row's own samples. Kernels() picks, once, the fastest versions this CPU runs (AVX2, SSSE3 or plain C).
//
// YUV is BT.601 limited range in 6-bit fixed point; the vector and plain versions give identical bytes:
//   yt = ((Y * 257 * 19002) >> 16) - 1160
//   B = clamp((yt + 129 (U-128)) >> 6), G = clamp((yt - 25 (U-128) - 52 (V-128)) >> 6),
//   R = clamp((yt + 102 (V-128)) >> 6)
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

inline void YuvToBgr(int y, int u, int v, uint8_t* d) {
  const int yt = ((y * 257 * 19002) >> 16) - 1160;
  u -= 128;
  v -= 128;
  d[0] = ClampByte((yt + 129 * u) >> 6);
  d[1] = ClampByte((yt - 25 * u - 52 * v) >> 6);
  d[2] = ClampByte((yt + 102 * v) >> 6);
}

}  // namespace tessaron
