// A picture object: what the control hands a host for its own picture widgets. The picture is a shared,
// reference-counted object holding a bitmap (width, height, 0x00RRGGBB pixels, rows top-down). Copies of
// a Picture refer to the same object.
//
// The control keeps its current picture and owns the bitmap: when it makes the next picture (or is
// destroyed) it drops the bitmap of the previous one, so a picture the host received earlier stays a
// valid object but becomes empty. Thread-safe.
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "tessaron/export.h"

namespace tessaron {

struct PictureBitmap {
  int width = 0;
  int height = 0;
  std::vector<uint32_t> pixels;  // width * height words 0x00RRGGBB, top row first
};

class TESSARON_API Picture {
 public:
  // A null picture (no object): what the control returns when it could not make one.
  Picture() = default;
  // A picture object showing the bitmap.
  explicit Picture(std::shared_ptr<const PictureBitmap> bitmap);

  // True when this refers to a picture object (even one whose bitmap was dropped).
  explicit operator bool() const { return state_ != nullptr; }
  // True when there is no bitmap to show: a null picture, or one whose bitmap the control dropped.
  bool empty() const;
  int width() const;   // 0 when empty
  int height() const;  // 0 when empty
  // Pixel 0x00RRGGBB at (x, y) from the top-left; 0 outside or when empty.
  uint32_t pixel(int x, int y) const;
  // The bitmap itself, kept alive for the caller even if the control drops it meanwhile; null when empty.
  std::shared_ptr<const PictureBitmap> bitmap() const;

  // Drops the bitmap of the object (every copy becomes empty). The control calls this.
  void dropBitmap();
  // Number of Picture values that refer to the object (0 for a null picture).
  long useCount() const;

 private:
  struct State;
  std::shared_ptr<State> state_;
};

}  // namespace tessaron
