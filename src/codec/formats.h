// Layout of the uncompressed formats the built-in codecs read (internal to the codec layer).
#pragma once

#include <cstdint>

#include "codec/codec.h"

namespace tessaron {

inline constexpr int64_t kMaxDimension = 65535;

enum class RawKind {
  kNone,
  kPal8,
  kRgb555,
  kRgb565,
  kBgr24,
  kBgrx32,
  kYuy2,
  kUyvy,
  kYvyu,
  kI420,
  kYv12,
  kNv12,
  kGray8
};

struct RawLayout {
  RawKind kind = RawKind::kNone;
  int width = 0, height = 0;
  bool topDown = false;       // first stored row is the top row
  uint64_t stride = 0;        // bytes of a (luma) row
  uint64_t chromaStride = 0;  // bytes of a chroma row (planar formats)
  uint64_t frameSize = 0;     // bytes of one frame
};

// FALSE when the header is not a raw format of this layer or its size is out of range.
bool DescribeRawFormat(const BITMAPINFOHEADER& format, RawLayout* layout);

}  // namespace tessaron
