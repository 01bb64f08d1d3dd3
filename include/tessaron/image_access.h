// The pixels behind an image handle of the control (GetColorImageHandle, CreateGrayImageHandle, ...),
// for hosts that show or copy them without a round trip through GetDataPointer: bindings that hand out
// views, viewers that paint them.
//
// Threads: any thread. The table of handles is shared by every control of the process; the pixels of a
// handle change when a control captures into it, so a host reads them on the thread that drives the
// control, or between its calls.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>

#include "tessaron/export.h"
#include "tessaron/types.h"

namespace tessaron {

// An image as the control holds it: a bottom-up device-independent bitmap, 24-bit blue, green, red or
// 8-bit gray rows, each padded to a multiple of 4 bytes.
struct ImagePixels {
  uint8_t* bits = nullptr;  // the first stored row: the bottom row of the picture
  int32_t width = 0;
  int32_t height = 0;
  int32_t stride = 0;  // bytes of one stored row
  int bitCount = 0;    // 24 or 8
};

// The pixels of a live handle; false (out untouched) for 0, a released or an unknown handle.
TESSARON_API bool GetImagePixels(LONG handle, ImagePixels* out);

// An image taken out of the handle table: the handle is dead from then on (every member answers it
// like handle 0, ReleaseImageHandle included), and the pixels live as long as the hold does.
class TESSARON_API ImageHold {
 public:
  ImageHold();
  ~ImageHold();
  ImageHold(ImageHold&&) noexcept;
  ImageHold& operator=(ImageHold&&) noexcept;
  explicit operator bool() const { return pixels_.bits != nullptr || owned_ != nullptr; }
  const ImagePixels& pixels() const { return pixels_; }

 private:
  friend TESSARON_API ImageHold TakeImage(LONG handle);
  struct Owned;
  std::unique_ptr<Owned> owned_;
  ImagePixels pixels_;
};

// Takes a live handle's image out of the table; an empty hold when the handle is not live.
TESSARON_API ImageHold TakeImage(LONG handle);

// The number of live image handles of the process.
TESSARON_API size_t LiveImageCount();

}  // namespace tessaron
