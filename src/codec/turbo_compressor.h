// One TurboJPEG compressor with its output buffer, sized once for the largest JPEG of a picture size.
// The MJPG codec's compressor and the frame encoder both compress through it.
#pragma once

#include <turbojpeg.h>

#include <cstddef>
#include <cstdint>

#include "codec/codec.h"

namespace tessaron {

class TurboCompressor {
 public:
  TurboCompressor() = default;
  ~TurboCompressor() { Release(); }
  TurboCompressor(const TurboCompressor&) = delete;
  TurboCompressor& operator=(const TurboCompressor&) = delete;

  // Makes the handle and the buffer for width x height pictures, B,G,R at 4:2:0 or gray.
  // kIcErrMemory when either cannot be had (nothing is kept then).
  CodecResult Begin(int width, int height, bool gray);
  // The largest JPEG of Begin's picture size (the buffer's size); 0 before Begin.
  unsigned long Capacity() const { return capacity_; }
  bool Begun() const { return tj_ != nullptr; }

  // Compresses the picture whose rows lie pitch bytes apart from rows (the top row, or with bottomUp
  // the bottom one) at quality 1..100, into `into` (Capacity() bytes at least) or, when into is null,
  // into the compressor's own buffer, valid until the next call. *data and *size give the JPEG.
  CodecResult Compress(const uint8_t* rows, int pitch, bool bottomUp, int quality, uint8_t* into,
                       const uint8_t** data, size_t* size);
  void Release();

 private:
  tjhandle tj_ = nullptr;
  unsigned char* buffer_ = nullptr;
  unsigned long capacity_ = 0;
  int width_ = 0, height_ = 0;
  bool gray_ = false;
};

}  // namespace tessaron
