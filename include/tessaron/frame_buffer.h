// A picture in the caller's memory, for the members that read frames into it or take frames from it
// (SequenceReader, SequenceWriter, CTessaronCtrl::CaptureInto). 24-bit pixels are blue, green, red;
// 8-bit pixels gray levels. Row y of the picture (0 = the top row) starts at data + y * stride: a
// packed top-down buffer has stride = width * bytes per pixel; a bottom-up device-independent bitmap
// (the control's images, StillPixels) is described by its last stored row and a negative stride.
#pragma once

#include <cstddef>
#include <cstdint>

namespace tessaron {

struct FrameBuffer {
  uint8_t* data = nullptr;  // the top row
  ptrdiff_t stride = 0;     // bytes from a row to the one below it; negative when stored bottom-up
};

struct ConstFrameBuffer {
  const uint8_t* data = nullptr;
  ptrdiff_t stride = 0;
};

}  // namespace tessaron
