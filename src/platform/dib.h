// The device-independent bitmap arithmetic every layer shares: the row stride, the absolute height and
// the headers of the two image kinds the library stores (24-bit colour and 8-bit gray, bottom-up BI_RGB).
#pragma once

#include <cstdint>

#include "tessaron/types.h"

namespace tessaron {

// Bytes of one uncompressed row: bits × width rounded up to whole 32-bit words, in 64 bits. The caller
// checks width and bits first (1 or more).
constexpr uint64_t DibStride(int64_t width, int bits) {
  return ((static_cast<uint64_t>(width) * static_cast<uint64_t>(bits) + 31) / 32) * 4;
}

// |biHeight|: a negative height means top-down rows. INT32_MIN, which has no positive counterpart,
// gives INT32_MAX.
constexpr LONG DibAbsHeight(LONG height) {
  return height >= 0 ? height : (height == INT32_MIN ? INT32_MAX : -height);
}

// Bytes of the pixels: DibStride × |height|.
constexpr uint64_t DibImageBytes(int64_t width, LONG height, int bits) {
  return DibStride(width, bits) * static_cast<uint64_t>(DibAbsHeight(height));
}

// An uncompressed (BI_RGB) header: biSize 40, one plane, the bit count, biSizeImage the pixel bytes
// (DibImageBytes, kept to 32 bits), every other field 0.
constexpr BITMAPINFOHEADER DibHeader(int32_t width, int32_t height, int bits) {
  BITMAPINFOHEADER h{};
  h.biSize = sizeof(BITMAPINFOHEADER);
  h.biWidth = width;
  h.biHeight = height;
  h.biPlanes = 1;
  h.biBitCount = static_cast<WORD>(bits);
  h.biCompression = BI_RGB;
  h.biSizeImage = static_cast<DWORD>(DibImageBytes(width, height, bits));
  return h;
}

// 24-bit colour: blue, green, red.
constexpr BITMAPINFOHEADER DibHeader24(int32_t width, int32_t height) { return DibHeader(width, height, 24); }

// 8-bit gray: as above with biClrUsed 256; the 256-entry gray palette follows the header.
constexpr BITMAPINFOHEADER DibHeader8(int32_t width, int32_t height) {
  BITMAPINFOHEADER h = DibHeader(width, height, 8);
  h.biClrUsed = 256;
  return h;
}

}  // namespace tessaron
