/*
 * Holds a picture as one array of 32-bit pixels, row after row from the top, and paints into it
 * with rectangles clipped to its bounds. Pixel (x, y) sits at y * width + x, so the size and the
 * array must change together, as they do when resizing. Frames are built from clipped fills, while
 * bitmaps are parsed first and then scaled straight into the array.
 */
#include "tessaron/surface.h"

#include <algorithm>
#include <cmath>
#include <cstring>

#include "platform/scale.h"

namespace tessaron {

Surface::Surface(int width, int height) { resize(width, height); }

uint32_t Surface::pixel(int x, int y) const {
  if (x < 0 || y < 0 || x >= width_ || y >= height_) return 0;
  return pixels_[static_cast<size_t>(y) * width_ + x];
}

// Negative sizes become 0. Every pixel turns white, even when the size stays the same.
void Surface::resize(int width, int height) {
  width_ = std::max(width, 0);
  height_ = std::max(height, 0);
  pixels_.assign(static_cast<size_t>(width_) * height_, kWhite);
}

void Surface::fill(Color color) { std::fill(pixels_.begin(), pixels_.end(), color); }

void Surface::fillRect(const RECT& r, Color color) {
  // Right and bottom are exclusive: left -5 and right 3 fill columns 0 to 2.
  int x0 = std::max<LONG>(r.left, 0), x1 = std::min<LONG>(r.right, width_);
  int y0 = std::max<LONG>(r.top, 0), y1 = std::min<LONG>(r.bottom, height_);
  if (x0 >= x1 || y0 >= y1) return;
  for (int y = y0; y < y1; ++y) {
    uint32_t* row = pixels_.data() + static_cast<size_t>(y) * width_;
    std::fill(row + x0, row + x1, color);
  }
}

// The edges lie inside the rectangle: {2, 2, 6, 5} paints rows 2 and 4, columns 2 and 5.
void Surface::frameRect(const RECT& r, Color color) {
  if (r.right <= r.left || r.bottom <= r.top) return;
  fillRect({r.left, r.top, r.right, r.top + 1}, color);
  fillRect({r.left, r.bottom - 1, r.right, r.bottom}, color);
  fillRect({r.left, r.top, r.left + 1, r.bottom}, color);
  fillRect({r.right - 1, r.top, r.right, r.bottom}, color);
}

void Surface::rectangleOutline(const RECT& r, Color color) {
  // The outline of a one-pixel pen with a hollow brush: the right and bottom edges lie one pixel inside
  // the given coordinates, exactly as a frame of the rectangle.
  frameRect(r, color);
}

int Surface::stretchDIBits(const RECT& dest, const RECT& src, const void* bits, const BITMAPINFO* info,
                           StretchMode mode) {
  if (!bits || !info) return 0;
  DibSource source;
  if (!DibSource::describe(info, bits, source)) return 0;
  return scaleDibToSurface(source, src, dest, mode, pixels_.data(), width_, height_);
}

}  // namespace tessaron
