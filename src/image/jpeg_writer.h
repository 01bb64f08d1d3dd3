// Baseline JPEG files through the libjpeg 6b interface. A library error never ends the process: the
// error manager's exit jumps back into the writer, which destroys the compressor, closes the file and
// reports failure. No state: every call makes and destroys its own compressor.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "tessaron/types.h"

namespace tessaron {

class JpegWriter {
 public:
  // pixels: packed rows (no padding), top row first; RGB for WriteRGB, one byte per pixel for
  // WriteGray. Quality goes to jpeg_set_quality unchanged (the library clamps it to 1..100) with
  // forced baseline. FALSE, before any file is made, for null pixels or a width or height of 0 or
  // less; FALSE when the file cannot be opened, the library reports an error or the file cannot be
  // written completely (a partly written file is then removed).
  static BOOL WriteRGB(const std::string& name, const BYTE* pixels, int width, int height, int quality);
  static BOOL WriteGray(const std::string& name, const BYTE* pixels, int width, int height, int quality);

  // The same with rows supplied one at a time: row(context, r, buffer) returns row r (0 = top) of
  // width * components bytes, either its own pointer or one into buffer (width * components bytes).
  // On failure *detail (when not null) says why: "cannot create x.jpg: No such file or directory",
  // "cannot write x.jpg: No space left on device", or "x.jpg: " and the library's message.
  using RowSource = const BYTE* (*)(const void* context, int row, BYTE* buffer);
  static BOOL WriteRows(const std::string& name, RowSource row, const void* context, int width, int height,
                        int components, int quality, std::string* detail = nullptr);

  // A bottom-up DIB as the images hold it: rows bottom row first, `stride` bytes apart; colour rows
  // blue, green, red (turned into red, green, blue for the library), gray rows one byte a pixel.
  struct Dib {
    const BYTE* bits;
    int width;
    int height;
    size_t stride;
    bool gray;
  };
  static BOOL WriteDib(const std::string& name, const Dib& dib, int quality, std::string* detail = nullptr);
};

}  // namespace tessaron
