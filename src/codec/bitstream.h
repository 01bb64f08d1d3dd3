// What the first bytes of a compressed chunk say about it, without decoding: the NAL units of H.264,
// whether a chunk is a key frame (H.264, MPEG-4 part 2), whether its first picture is an IDR picture.
// The AVI reader asks these of the chunks a scan found (an index carries no flags then), the H.264
// decoder of the picture it is given.
#pragma once

#include <cstddef>
#include <cstdint>

#include "codec/codec.h"

namespace tessaron {

// Visits the NAL units of an H.264 chunk in order; fn(unit, size) returns true to stop the walk.
// lengthSize 0: units between start codes (00 00 01), the last one to the end of the data; 1..4: each
// unit prefixed by its big-endian size of that many bytes (avcC). In the prefixed form a unit cut by the
// end of the data is visited with the bytes there are when visitCut (a chunk's first bytes only), and
// ends the walk otherwise, as a size of 0 does then. Returns whether fn stopped it.
template <class Fn>
bool ForEachH264Nal(const uint8_t* d, size_t n, int lengthSize, bool visitCut, Fn&& fn) {
  if (lengthSize > 0) {
    const auto prefix = static_cast<size_t>(lengthSize);
    for (size_t i = 0; i + prefix < n;) {
      uint64_t len = 0;
      for (size_t b = 0; b < prefix; ++b) len = (len << 8) | d[i + b];
      i += prefix;
      const bool cut = len > n - i;
      if (!visitCut && (len == 0 || cut)) return false;
      if (fn(d + i, cut ? n - i : static_cast<size_t>(len))) return true;
      if (cut) return false;
      i += static_cast<size_t>(len);
    }
    return false;
  }
  size_t start = SIZE_MAX;
  for (size_t i = 0; i + 3 <= n; ++i) {
    if (d[i] == 0 && d[i + 1] == 0 && d[i + 2] == 1) {
      if (start != SIZE_MAX && fn(d + start, i - start)) return true;
      start = i + 3;
      i += 2;
    }
  }
  return start != SIZE_MAX && start < n && fn(d + start, n - start);
}

// The codecs whose key frames a chunk's first bytes tell.
enum class KeyProbe { None, H264, Mpeg4 };
KeyProbe KeyProbeOf(FOURCC handler);

// An H.264 key frame holds an IDR slice, or a recovery point SEI (the I-frames of an open GOP that
// encoders flag as key frames). The data may be the chunk's first bytes only.
bool H264ChunkIsKey(const uint8_t* d, size_t n, int lengthSize);
// Whether the first slice of the chunk's first picture is an IDR slice (NAL type 5); false for any
// other slice, when no slice is found, or for a damaged size prefix.
bool H264FirstPictureIsIdr(const uint8_t* d, size_t n, int lengthSize);
// Whether another picture may refer to the chunk's: a slice with a nonzero nal_ref_idc, or no slice
// found (then it cannot tell, and says so). False only for a chunk whose slices are all
// non-reference ones.
bool H264ChunkIsReference(const uint8_t* d, size_t n, int lengthSize);
// MPEG-4 part 2: the first video object plane is an I-VOP.
bool Mpeg4ChunkIsKey(const uint8_t* d, size_t n);
// MPEG-4 part 2: the chunk holds one video object plane, a B-VOP (no other picture refers to it),
// and more than a not-coded VOP's bytes (a packed stream's placeholder, which stands for a B-VOP held
// in the decoder).
bool Mpeg4ChunkIsLoneB(const uint8_t* d, size_t n);

}  // namespace tessaron
