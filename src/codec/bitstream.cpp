#include "codec/bitstream.h"

#include <initializer_list>

namespace tessaron {

KeyProbe KeyProbeOf(FOURCC handler) {
  const FOURCC u = UpperFourCC(handler);
  for (FOURCC f : {makeFourCC('H', '2', '6', '4'), makeFourCC('X', '2', '6', '4'),
                   makeFourCC('A', 'V', 'C', '1'), makeFourCC('D', 'A', 'V', 'C')})
    if (u == f) return KeyProbe::H264;
  for (FOURCC f :
       {makeFourCC('X', 'V', 'I', 'D'), makeFourCC('D', 'I', 'V', 'X'), makeFourCC('D', 'X', '5', '0'),
        makeFourCC('M', 'P', '4', 'V'), makeFourCC('F', 'M', 'P', '4')})
    if (u == f) return KeyProbe::Mpeg4;
  return KeyProbe::None;
}

namespace {

// SEI messages: a type and a size, each coded as a run of 0xFF bytes plus one last byte.
bool SeiHasRecoveryPoint(const uint8_t* p, size_t len) {
  size_t i = 0;
  while (i < len && p[i] != 0x80) {  // 0x80: the rbsp stop bit after the last message
    uint32_t type = 0, size = 0;
    while (i < len && p[i] == 0xFF) type += p[i++];
    if (i >= len) return false;
    type += p[i++];
    while (i < len && p[i] == 0xFF) size += p[i++];
    if (i >= len) return false;
    size += p[i++];
    if (type == 6) return true;
    i += size;
  }
  return false;
}

}  // namespace

bool H264ChunkIsKey(const uint8_t* d, size_t n, int lengthSize) {
  return ForEachH264Nal(d, n, lengthSize, /*visitCut=*/true, [](const uint8_t* nal, size_t len) {
    if (len == 0) return false;
    const int type = nal[0] & 0x1F;
    if (type == 5) return true;
    return type == 6 && SeiHasRecoveryPoint(nal + 1, len - 1);
  });
}

bool H264FirstPictureIsIdr(const uint8_t* d, size_t n, int lengthSize) {
  bool idr = false;
  ForEachH264Nal(d, n, lengthSize, /*visitCut=*/false, [&](const uint8_t* nal, size_t len) {
    if (len == 0) return false;
    const uint8_t type = nal[0] & 0x1f;
    if (type < 1 || type > 5) return false;  // not a slice: go on
    idr = type == 5;
    return true;
  });
  return idr;
}

bool H264ChunkIsReference(const uint8_t* d, size_t n, int lengthSize) {
  bool slice = false, reference = false;
  ForEachH264Nal(d, n, lengthSize, /*visitCut=*/false, [&](const uint8_t* nal, size_t len) {
    if (len == 0) return false;
    const uint8_t type = nal[0] & 0x1f;
    if (type < 1 || type > 5) return false;  // not a slice: go on
    slice = true;
    reference = (nal[0] & 0x60) != 0;
    return reference;
  });
  return reference || !slice;
}

bool Mpeg4ChunkIsKey(const uint8_t* d, size_t n) {
  for (size_t i = 0; i + 4 < n; ++i) {
    if (d[i] == 0 && d[i + 1] == 0 && d[i + 2] == 1 && d[i + 3] == 0xB6) return (d[i + 4] >> 6) == 0;
  }
  return false;
}

bool Mpeg4ChunkIsLoneB(const uint8_t* d, size_t n) {
  // libavcodec takes a chunk of at most 19 bytes for a placeholder (a not-coded VOP).
  constexpr size_t kPlaceholder = 19;
  if (n <= 2 * kPlaceholder) return false;
  int vops = 0;
  bool b = false;
  for (size_t i = 0; i + 4 < n; ++i) {
    if (d[i] == 0 && d[i + 1] == 0 && d[i + 2] == 1 && d[i + 3] == 0xB6) {
      if (++vops > 1) return false;
      b = (d[i + 4] >> 6) == 2;
      i += 3;
    }
  }
  return vops == 1 && b;
}

}  // namespace tessaron
