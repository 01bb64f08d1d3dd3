// The image store: one ImageClass per image, a 24-bit colour or 8-bit gray bottom-up device-independent
// bitmap whose pixel buffer the host reads and writes directly.
//
// Layout: rows bottom row first, each padded to m_nStride = ((bits * width + 31) / 32) * 4 bytes (bits 24
// for colour, 8 for gray); colour pixels blue, green, red; gray pixels one byte, which is also the index
// into the 256-entry gray palette. The header block m_pInfo (1760 bytes) holds the BITMAPINFOHEADER and,
// for gray images, the palette; its first GetSizeHeader() bytes form a packed-DIB header.
//
// The pixel buffer is made once by Init and keeps its address for the life of the image. Not thread-safe:
// an image is used by one thread at a time.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "tessaron/types.h"

namespace tessaron {

inline constexpr int32_t IMAGE_COLOR = 0;
inline constexpr int32_t IMAGE_GRAY = 1;

// Size of the header block every image owns: BITMAPINFOHEADER plus room for 430 RGBQUADs.
inline constexpr size_t kImageHeaderBlockSize = 1760;

class ImageClass {
 public:
  ImageClass() = default;
  ~ImageClass();
  ImageClass(const ImageClass&) = delete;
  ImageClass& operator=(const ImageClass&) = delete;

  // Gives the image its size, type, pixel buffer (not cleared) and header. Returns FALSE, leaving the
  // image empty (no buffers, all sizes 0), for a negative width or height, an unknown type, a pixel
  // buffer larger than 2^31 - 1 bytes or memory that cannot be had. A width or height of 0 gives an
  // image with stride or data size 0 (and a valid, non-null buffer pointer).
  BOOL Init(int32_t width, int32_t height, int32_t type);

  // Bytes of header plus palette: 40 for colour, 1064 for gray; 0 without a header block.
  UINT GetSizeHeader() const;
  // Palette entries for a bit count: 1 -> 2, 4 -> 16, 8 -> 256, 12/16/24/32 -> 0, others 0 (with an
  // assertion trace line).
  static WORD PaletteSize(WORD bits);

  BOOL IsColor() const { return m_nType == IMAGE_COLOR; }
  BOOL IsGray() const { return m_nType == IMAGE_GRAY; }
  BOOL SameSize(const ImageClass* other) const {
    return other != nullptr && other->m_nWidth == m_nWidth && other->m_nHeight == m_nHeight;
  }
  // Writes the 256 gray palette entries (i, i, i, 0) into the header block.
  void SetGrayPalette();

  // Writes the gray version of this colour image into gray (same width and height; stored row order
  // kept, padding of gray left alone). FALSE, changing nothing, when gray is null, not the same size,
  // or the types do not fit (this not colour, gray not gray).
  BOOL ConvertToGray(ImageClass* gray) const;
  // Fills this gray image from a bottom-up 24-bit DIB pixel block of the image's width (rows padded to
  // a multiple of 4 bytes); length is the number of source bytes available. Stops at whichever ends
  // first, the source or this image; bytes not reached keep their contents.
  void LoadGrayFromRGB24(const BYTE* source, size_t length);

  // Writes a .bmp file: file header, GetSizeHeader() bytes of header block, the pixel buffer as stored.
  // FALSE when the file cannot be created or any write (or the close) fails; a partly written file is
  // then removed.
  BOOL SaveBMP(const std::string& name) const;
  // Puts header + pixels (GetSizeHeader() + m_nDataSize bytes) on Clipboard::instance() as "CF_DIB".
  BOOL CopyToClipboard() const;
  // Writes a baseline JPEG file (top row first, RGB or gray). Quality is handed to the library as is
  // (it clamps to 1..100). FALSE on any failure, the library's included.
  BOOL SaveJPEG(const std::string& name, int32_t quality) const;

  BYTE* m_pBits = nullptr;  // the pixel buffer, m_nDataSize bytes
  int32_t m_nWidth = 0;
  int32_t m_nStride = 0;  // bytes per stored row, a multiple of 4
  int32_t m_nHeight = 0;
  int32_t m_nDataSize = 0;  // m_nStride * m_nHeight
  int32_t m_nType = IMAGE_COLOR;
  BITMAPINFO* m_pInfo = nullptr;  // the header block, kImageHeaderBlockSize bytes

 private:
  void FreeBuffers();
};

}  // namespace tessaron
