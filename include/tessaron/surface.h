// The control's window contents: a pixel surface of the control's client size that the control, the
// capture window's preview and the image drawing routines paint into, and that a host toolkit presents.
//
// Pixels are 32-bit words 0x00RRGGBB (in memory: blue, green, red, 0), rows top-down, `stride()` words per
// row. The surface is not thread-safe by itself: `lock()` guards it where two threads paint (the preview
// paints from the streaming thread).
#pragma once

#include <cstdint>
#include <mutex>
#include <vector>

#include "tessaron/export.h"
#include "tessaron/types.h"

namespace tessaron {

using Color = uint32_t;  // 0x00RRGGBB
inline constexpr Color kWhite = 0x00FFFFFF;
inline constexpr Color kBlack = 0x00000000;
inline constexpr Color kRed = 0x00FF0000;

enum class StretchMode {
  ColorOnColor,  // nearest pixel
  Halftone,      // smooth area-averaging scale
};

class TESSARON_API Surface {
 public:
  Surface() = default;
  Surface(int width, int height);

  int width() const { return width_; }
  int height() const { return height_; }
  int stride() const { return width_; }  // in pixels
  const uint32_t* pixels() const { return pixels_.data(); }
  uint32_t* pixels() { return pixels_.data(); }
  uint32_t pixel(int x, int y) const;  // 0 outside

  // New size; contents become white. Sizes below 0 are taken as 0.
  void resize(int width, int height);

  // Drawing, clipped to the surface. Rectangles exclude their right and bottom edges.
  void fill(Color color);
  void fillRect(const RECT& r, Color color);
  void frameRect(const RECT& r, Color color);  // one-pixel outline on the rectangle's inner edge
  // One-pixel outline drawn with a hollow brush: x from left to right-1, y from top to bottom-1; the
  // inside is left alone.
  void rectangleOutline(const RECT& r, Color color);

  // Draws a device-independent bitmap: 24-bit, or 8-bit with its palette (biClrUsed entries, 256 when
  // 0), bottom-up when biHeight > 0, top-down when negative. The source rectangle (in picture
  // coordinates, top-down) is scaled into the destination rectangle. Returns the number of scan lines
  // drawn, 0 on a bad header.
  int stretchDIBits(const RECT& dest, const RECT& src, const void* bits, const BITMAPINFO* info,
                    StretchMode mode);

  // Serialises painting from several threads.
  std::mutex& lock() { return mutex_; }

 private:
  int width_ = 0;
  int height_ = 0;
  std::vector<uint32_t> pixels_;
  std::mutex mutex_;
};

}  // namespace tessaron
