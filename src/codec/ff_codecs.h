// Codecs through libavcodec/libswscale, registered by RegisterFfmpegCodecs under their AVI codec tags:
// H264 (also X264, h264, avc1; libx264, no B-frames), XVID (also FMP4, DIVX, DX50, MP4V; the mpeg4
// encoder), FFV1, HFYU (huffyuv), ULRG/ULY0/ULY2 (utvideo; also ULRA, ULY4, ULH0, ULH2 for reading),
// MAGY (magicyuv; also M8Y2, M8Y4... for reading), cvid (cinepak), MSVC/CRAM (msvideo1). Each decodes to
// BI_RGB 24 and compresses 24-bit colour (and 8-bit gray, expanded to colour) frames. Read only (what
// other programs write and libavcodec decodes): dvsd (DV), DIV3/MP43 (DivX 3), MP42, WMV1, WMV2, HEVC,
// mpg2 (MPEG-2), mpg1, VP80, VP90, FFVH.
//
// Decoders may hold frames back (B-frames of files other programs wrote): FfDecoder offers the
// send/receive form beside the Decompressor one, so that the AVI frame decompressor can feed a stream
// in decode order and take pictures in display order.
#pragma once

#include "codec/codec.h"

namespace tessaron {

// The send/receive side of a libavcodec decompressor (every Decompressor of this file is one).
// Chunks go in in decode order, each with a number of the caller's choosing; pictures come out in
// display order, each with the number of the chunk it was coded in (the chunk's pts for libavcodec),
// so that the caller knows which picture it holds however the decoder reorders or holds them back.
struct FfDecoder {
  virtual ~FfDecoder() = default;
  // Feeds one chunk (size 0 = end of stream: drain). The caller receives until no picture is ready
  // before it sends again; kIcErrError when the decoder refuses the chunk. unwanted: the caller needs
  // no picture of this chunk; a decoder may then leave out a picture that no other picture refers to
  // (none comes out for the chunk), which changes no other picture.
  virtual CodecResult Send(const void* src, size_t srcSize, int64_t number = 0, bool unwanted = false) = 0;
  // One picture in display order into dst (BI_RGB as begun); *got false when none is ready (after
  // the drain: none is left). A null dst takes the picture without converting it (pictures passed
  // over on the way to a seek's target). The picture received last stays held until the next
  // Receive or Reset. *number: the number its chunk was sent with; *key: the decoder took it for a
  // key frame.
  virtual CodecResult Receive(void* dst, size_t dstSize, bool* got, int64_t* number = nullptr,
                              bool* key = nullptr) = 0;
  // Whether the decoder reported damage in the picture held (concealed errors, a picture before its
  // stream recovered).
  virtual bool HeldDamaged() const = 0;
  // Converts the picture held (the one Receive took last) into dst; kIcErrError when none is held.
  virtual CodecResult ConvertHeld(void* dst, size_t dstSize) = 0;
  // How many pictures the decoder may hold back for reordering (0: display order is decode order).
  virtual int ReorderDepth() const = 0;
  // Drops every frame held (before decoding from another key frame).
  virtual void Reset() = 0;
  // Decodes on up to `threads` threads from the next Begin (libavcodec's frame threads: the same
  // pictures in the same order, each some chunks later). False when the codec has no such threads.
  virtual bool SetDecodeThreads(int threads) = 0;
  // Whether the chunk is a picture that closes what came before: no picture decoded after it is
  // shown before it (an H.264 IDR picture). False when the chunk cannot tell.
  virtual bool ClosesGroup(const void* src, size_t srcSize) const = 0;
};

// Whether every frame of a stream with this tag decodes on its own (no dependency on earlier frames).
bool CodecIsIntraOnly(FOURCC handler);

}  // namespace tessaron
