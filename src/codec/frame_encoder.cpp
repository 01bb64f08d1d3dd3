// FrameEncoder: B,G,R pictures into capture formats.
#include "codec/codec.h"

namespace tessaron {

struct FrameEncoder::Impl {};

FrameEncoder::FrameEncoder() = default;
FrameEncoder::~FrameEncoder() = default;
CodecResult FrameEncoder::Begin(const BITMAPINFOHEADER& target, int jpegQuality) {
  (void)target, (void)jpegQuality;
  return kIcErrUnsupported;
}
size_t FrameEncoder::MaxFrameSize() const { return 0; }
CodecResult FrameEncoder::Encode(const uint8_t*, ptrdiff_t, uint8_t*, size_t, size_t*) {
  return kIcErrUnsupported;
}
void FrameEncoder::End() {}

}  // namespace tessaron
