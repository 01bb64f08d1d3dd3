// Still files from pixels the caller holds: the same bytes CTessaronCtrl::SaveBMP and SaveJPEG write for
// an image of that size and kind, without a control or an image handle. For hosts that write many
// stills at once (one per frame of a film) from copies of the pixels, each on a thread of its own.
//
// The pixels are a bottom-up device-independent bitmap as the control's images hold them: rows bottom
// row first, each padded to a multiple of 4 bytes (StillRowBytes); 24-bit rows are blue, green, red,
// 8-bit rows gray levels (the file gets the 256-entry gray palette).
//
// Threads: any thread; the functions share no state, so different files may be written at once (the
// same file from two threads at once gives no defined result). The pixels must not change meanwhile.
#pragma once

#include <cstdint>
#include <string>

#include "tessaron/export.h"

namespace tessaron {

struct StillPixels {
  const uint8_t* bits = nullptr;  // StillRowBytes(width, bitCount) * height bytes
  int32_t width = 0;
  int32_t height = 0;
  int bitCount = 24;  // 24 (colour) or 8 (gray)
};

// Bytes of one stored row: width * bitCount / 8 rounded up to a multiple of 4; 0 for a width below 0 or
// a bit count other than 8 and 24.
TESSARON_API uint64_t StillRowBytes(int32_t width, int bitCount);

// Writes a .bmp file: the 14-byte file header, the 40-byte BITMAPINFOHEADER (and for 8-bit pixels the
// gray palette), then the pixel rows as stored. A width or height of 0 gives a file without pixels, as
// SaveBMP does for such an image. The file is created or replaced (the name is used as given; no
// extension is added): it is written under a temporary name beside the target and renamed over it when
// whole, so a link at the target is replaced (never followed) and another user's file is replaced, never
// written into. False, with *detail saying why ("cannot create x.bmp: Permission denied", "cannot write
// x.bmp: No space left on device", "x.bmp: not a regular file (a FIFO)", "x.bmp: ..."), when the pixels
// are missing or of an unknown kind, the target is a folder, FIFO, socket or device, or the file cannot
// be created or written completely; the target is then left as it was. detail may be null.
TESSARON_API bool WriteStillBmp(const std::string& path, const StillPixels& pixels,
                                std::string* detail = nullptr);

// Writes a baseline JPEG file, top row first, RGB for 24-bit pixels and one gray component for 8-bit
// ones, at the given quality (the library clamps it to 1..100). False, with *detail, as for
// WriteStillBmp, and also for a width or height of 0 or a picture the library refuses (more than 65500
// pixels wide or high; detail then gives the library's message).
TESSARON_API bool WriteStillJpeg(const std::string& path, const StillPixels& pixels, int quality,
                                 std::string* detail = nullptr);

// Writes a PNG file (libpng), top row first: 8-bit RGB for 24-bit pixels, 8-bit gray for 8-bit ones,
// lossless, at zlib level 3. False, with *detail, as for WriteStillJpeg (a width or height of 0 has no
// PNG file either).
TESSARON_API bool WriteStillPng(const std::string& path, const StillPixels& pixels,
                                std::string* detail = nullptr);

}  // namespace tessaron
