/*
 * Compresses B,G,R or gray pictures to JPEG through one TurboJPEG handle. Begin fixes the picture
 * size and must succeed before Compress, which can then run once per frame without allocating
 * output. Release frees both resources and may be repeated.
 */
#include "codec/turbo_compressor.h"

namespace tessaron {

CodecResult TurboCompressor::Begin(int width, int height, bool gray) {
  Release();
  tj_ = tjInitCompress();
  if (tj_ == nullptr) return kIcErrMemory;
  capacity_ = tjBufSize(width, height, gray ? TJSAMP_GRAY : TJSAMP_420);
  // tjBufSize answers -1 for dimensions it refuses, which is reported as kIcErrMemory too.
  if (capacity_ == static_cast<unsigned long>(-1) ||
      (buffer_ = tjAlloc(static_cast<int>(capacity_))) == nullptr) {
    Release();
    return kIcErrMemory;
  }
  width_ = width;
  height_ = height;
  gray_ = gray;
  return kIcOk;
}

CodecResult TurboCompressor::Compress(const uint8_t* rows, int pitch, bool bottomUp, int quality,
                                      uint8_t* into, const uint8_t** data, size_t* size) {
  if (tj_ == nullptr) return kIcErrBadHandle;
  unsigned char* buffer = into != nullptr ? into : buffer_;
  unsigned long length = capacity_;
  // TJFLAG_NOREALLOC keeps TurboJPEG from replacing the buffer, which may be the caller's.
  const int flags = TJFLAG_NOREALLOC | (bottomUp ? TJFLAG_BOTTOMUP : 0);
  if (tjCompress2(tj_, rows, width_, pitch, height_, gray_ ? TJPF_GRAY : TJPF_BGR, &buffer, &length,
                  gray_ ? TJSAMP_GRAY : TJSAMP_420, quality, flags) != 0)
    return kIcErrError;
  *data = buffer;
  *size = length;
  return kIcOk;
}

void TurboCompressor::Release() {
  if (buffer_ != nullptr) tjFree(buffer_);
  if (tj_ != nullptr) tjDestroy(tj_);
  buffer_ = nullptr;
  tj_ = nullptr;
  capacity_ = 0;
}

}  // namespace tessaron
