// The codec layer: a registry of video codecs by four-character code, standing where a video
// compression manager stands. The capture engine and the AVI reader locate a decompressor for a driver's
// or a file's format and turn every frame into a BI_RGB DIB; the AVI writer opens a compressor by its
// code, asks it whether it takes an image's format and compresses frames through it.
//
// Results are "0 = success" codes (CodecResult): kIcOk, or a negative kIcErr... value. Nothing here
// throws. Mapping onto the operations the engines were written against:
//
//   ICLocate(video, handler, in, out, decompress)   LocateDecompressor(in, inSize, out, handler)
//   ICM_DECOMPRESS_BEGIN                            Decompressor::Begin(in, inSize, out)     (0 = OK)
//   ICDecompress                                    Decompressor::Decompress(data, size, dst, dstSize)
//   ICM_DECOMPRESS_END                              Decompressor::End()                      (0 = OK)
//   ICClose                                         CloseDecompressor(ptr) / CloseCompressor(ptr)
//   ICOpen("VIDC", fcc, query)                      CodecRegistry::Instance().OpenCompressor(fcc)
//   ICM_COMPRESS_QUERY(in, no output)               Codec::CompressQuery(in, inSize)         (0 = OK)
//   compressing stream (AVIMakeCompressedStream)    Codec::CreateCompressor() + Compressor::Begin
//   list for the compressor chooser                 CodecRegistry::Instance().EnumerateCompressors(in)
//
// Formats. A format is a BITMAPINFOHEADER block: the 40-byte header, then whatever follows it (palette
// of an 8-bit DIB, three masks of BI_BITFIELDS, codec extra data). Every function that reads a block
// takes its size in bytes and never reads past it.
//
// Decompressor output is always BI_RGB with biBitCount 16 (RGB555), 24 (B,G,R) or 32 (B,G,R,X), rows
// padded to 4 bytes, the same width as the input and the same number of rows; a positive biHeight
// writes the bottom row first (a negative one is accepted too and writes the top row first). An input
// of the output's own layout (24 to 24, RGB555 to 16, 32 to 32) is copied as it is; otherwise X of
// 32-bit output is 0 (255 from MJPG) and 16-bit output keeps the top five bits of each channel.
//
// Decoded inputs (biCompression, biBitCount):
//   BI_RGB 8 (palette from the block; a block without palette entries is read as gray levels 0..255),
//   BI_RGB 16 (RGB555), BI_BITFIELDS 16 (565, masks F800/07E0/001F; also 555 masks), BI_RGB 24, BI_RGB 32,
//   BI_BITFIELDS 32 (masks 00FF0000/0000FF00/000000FF); each top-down (negative height) or bottom-up.
//   'YUY2'/'YUYV', 'UYVY', 'YVYU' (packed 4:2:2, rows of ((width+1)/2)*4 bytes, no further padding),
//   'I420'/'IYUV', 'YV12', 'NV12' (planar 4:2:0, luma rows of width bytes, chroma planes of
//   ((width+1)/2) x ((height+1)/2) samples, no padding), 'Y800'/'GREY'/'Y8  ' (rows of width bytes),
//   'MJPG' (baseline JPEG, libjpeg-turbo; frames without Huffman tables get the standard ones).
// YUV is BT.601 limited range (Y 16..235, Cb/Cr 16..240), as webcams send it; chroma is taken from the
// nearest sample (no interpolation). Raw YUV formats are always stored top row first.
//
// Threads: the registry is safe to use from any thread. A Decompressor or Compressor is one object used
// by one thread at a time (the capture engine begins it on the host's thread and decompresses on the
// streaming thread, strictly in turn, which is fine). Decompress and Compress allocate nothing: every
// buffer is made in Begin.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "platform/dib.h"
#include "tessaron/types.h"

namespace tessaron {

// ---------------------------------------------------------------------------------------------------------
// Results (values as the compression manager's ICERR_ codes).
using CodecResult = int32_t;
inline constexpr CodecResult kIcOk = 0;
inline constexpr CodecResult kIcErrUnsupported = -1;  // no such conversion / codec
inline constexpr CodecResult kIcErrBadFormat = -2;    // the format block is malformed or not handled
inline constexpr CodecResult kIcErrMemory = -3;       // an allocation failed (only in Begin)
inline constexpr CodecResult kIcErrInternal = -4;
inline constexpr CodecResult kIcErrBadParam = -6;  // a null pointer, a wrong option value
inline constexpr CodecResult kIcErrBadSize = -7;   // input shorter than the format needs, or output too small
inline constexpr CodecResult kIcErrBadHandle = -8;  // not begun
inline constexpr CodecResult kIcErrError = -100;    // the data could not be decoded / encoded

inline constexpr FOURCC kTypeVideo =
    makeFourCC('v', 'i', 'd', 'c');                                // ICTYPE_VIDEO; "VIDC" is accepted as well
inline constexpr FOURCC kFccDIB = makeFourCC('D', 'I', 'B', ' ');  // uncompressed DIB (also handler 0)
inline constexpr FOURCC kFccMJPG = makeFourCC('M', 'J', 'P', 'G');
inline constexpr FOURCC kFccYUY2 = makeFourCC('Y', 'U', 'Y', '2');
inline constexpr FOURCC kFccYUYV = makeFourCC('Y', 'U', 'Y', 'V');
inline constexpr FOURCC kFccUYVY = makeFourCC('U', 'Y', 'V', 'Y');
inline constexpr FOURCC kFccYVYU = makeFourCC('Y', 'V', 'Y', 'U');
inline constexpr FOURCC kFccI420 = makeFourCC('I', '4', '2', '0');
inline constexpr FOURCC kFccIYUV = makeFourCC('I', 'Y', 'U', 'V');
inline constexpr FOURCC kFccYV12 = makeFourCC('Y', 'V', '1', '2');
inline constexpr FOURCC kFccNV12 = makeFourCC('N', 'V', '1', '2');
inline constexpr FOURCC kFccY800 = makeFourCC('Y', '8', '0', '0');
inline constexpr FOURCC kFccGREY = makeFourCC('G', 'R', 'E', 'Y');
inline constexpr FOURCC kFccY8 = makeFourCC('Y', '8', ' ', ' ');

// The code with its ASCII letters in upper case: four-character codes compare without regard to case.
// Frames the MJPG decompressor delivered although libjpeg warned while decoding them (extraneous bytes,
// an entropy-coded segment that ends early), in this process. Any thread.
uint64_t MjpgDecodeWarnings();

constexpr FOURCC UpperFourCC(FOURCC f) {
  FOURCC r = 0;
  for (int i = 0; i < 4; ++i) {
    uint8_t c = static_cast<uint8_t>(f >> (8 * i));
    if (c >= 'a' && c <= 'z') c = static_cast<uint8_t>(c - 'a' + 'A');
    r |= static_cast<FOURCC>(c) << (8 * i);
  }
  return r;
}

// Bytes one frame of this format occupies (the size a frame must at least have), computed in 64 bits;
// 0 when the format has no fixed frame size (MJPG and other compressed formats) or is not understood.
// Width and height must be 1..65535 in magnitude.
uint64_t FormatFrameSize(const BITMAPINFOHEADER& format);

// ---------------------------------------------------------------------------------------------------------
// Decompressor: one open decompression (an HIC in decompress mode).
struct Decompressor {
  virtual ~Decompressor() = default;
  // Takes copies of both formats and makes every buffer. 0 when it can turn in into out.
  virtual CodecResult Begin(const BITMAPINFOHEADER* in, size_t inSize, const BITMAPINFOHEADER* out) = 0;
  // Decodes one frame of srcSize bytes into dst, which holds dstSize bytes (at least the output
  // format's DibStride x |height|). A frame shorter than the input format needs is refused with
  // kIcErrBadSize and nothing is read past srcSize; a frame that cannot be decoded gives kIcErrError
  // (dst may then be partly written). kIcErrBadHandle before Begin.
  virtual CodecResult Decompress(const void* src, size_t srcSize, void* dst, size_t dstSize) = 0;
  // Ends the decompression begun last; Begin may follow again. 0 also when nothing was begun.
  virtual CodecResult End() = 0;
  // Four-character code of the codec this belongs to.
  virtual FOURCC Handler() const = 0;

  // Decoders of raw layouts whose every stored row gives one picture row: how a frame's rows are
  // stored, so that a caller may read a frame a band of rows at a time and convert each band while it
  // is still in the processor's cache.
  struct StoredRows {
    uint64_t stride = 0;     // bytes of a stored row
    int32_t height = 0;      // rows of a frame
    bool topDown = false;    // the first stored row is the picture's top row
    bool asStored = false;   // a stored row is the output row's bytes (padding included): no conversion
    uint64_t frameSize = 0;  // bytes a frame needs at least
  };
  // FALSE for decoders that are not row-wise for the formats they were begun with (only a 24-bit
  // bottom-up output is).
  virtual bool RowWise(StoredRows* /*rows*/) const { return false; }
  // Converts `count` stored rows from src (stored row `first` first, stride apart) into their rows of
  // dst, a whole output frame (as Decompress writes it). Const: bands of one frame may be converted on
  // several threads at once.
  virtual CodecResult DecompressRows(const void* /*src*/, int32_t /*first*/, int32_t /*count*/,
                                     void* /*dst*/) const {
    return kIcErrUnsupported;
  }
};

// ---------------------------------------------------------------------------------------------------------
// Compressor: one open compression.
struct CompressOptions {
  int32_t quality = 10000;        // 0..10000 (10000 = best); -1 = the codec's default
  int32_t keyFrameEvery = 1;      // a key frame every N frames; 0 = only the first frame is a key frame
  uint32_t bytesPerSecond = 0;    // wanted data rate; 0 = none. DIB and MJPG ignore it (quality decides)
  uint32_t rate = 25, scale = 1;  // frame rate rate/scale frames a second (for rate control and time bases)
};

struct CompressedFrame {
  const uint8_t* data = nullptr;  // points into the compressor's own buffer, valid until its next call
  size_t size = 0;                // may be 0 (a dropped/delayed frame of an encoder that buffers)
  bool keyFrame = false;          // TRUE: this frame decodes on its own (flag it in the index)
};

struct Compressor {
  virtual ~Compressor() = default;
  // in: the frames' format (24-bit BI_RGB colour or 8-bit BI_RGB gray with its palette, bottom-up or
  // top-down). Makes every buffer. 0 on success.
  virtual CodecResult Begin(const BITMAPINFOHEADER* in, size_t inSize, const CompressOptions& options) = 0;
  // The compressed stream's format, valid after Begin: a BITMAPINFOHEADER (biCompression = the codec's
  // tag) followed by any extra data or palette, the whole block as it goes into the file's strf.
  virtual const std::vector<uint8_t>& OutputFormat() const = 0;
  // The tag for the stream header's fccHandler.
  virtual FOURCC Handler() const = 0;
  // Compresses one frame of the input format (dibSize bytes, at least the format's frame size).
  // forceKeyFrame asks for a key frame; the compressor also makes one every keyFrameEvery frames.
  virtual CodecResult Compress(const void* dib, size_t dibSize, bool forceKeyFrame, CompressedFrame* out) = 0;
  // After the last frame: delivers frames an encoder still holds, one per call; kIcErrUnsupported
  // (nothing more) when there are none. Built-in compressors hold nothing.
  virtual CodecResult Flush(CompressedFrame* out) {
    (void)out;
    return kIcErrUnsupported;
  }
  virtual CodecResult End() = 0;
};

// ---------------------------------------------------------------------------------------------------------
// Codec: one entry of the registry (a driver of the compression manager).
struct CodecInfo {
  FOURCC handler = 0;       // registry key, e.g. 'MJPG', 'DIB ', 'H264'
  std::string name;         // short name for lists, e.g. "MJPG"
  std::string description;  // e.g. "Motion JPEG (libjpeg-turbo)"
  bool canCompress = false;
  bool canDecompress = false;
  bool lossless = false;
};

class Codec {
 public:
  virtual ~Codec() = default;
  virtual CodecInfo Info() const = 0;
  // Handlers this codec also answers to in OpenCompressor/Find (e.g. 'X264' for 'H264'); the
  // handler of Info() is always one. Compared without regard to ASCII case.
  virtual std::vector<FOURCC> Aliases() const { return {}; }
  // Decompression: 0 when this codec can turn in into out (see the output rules above).
  virtual CodecResult DecompressQuery(const BITMAPINFOHEADER* in, size_t inSize,
                                      const BITMAPINFOHEADER* out) const {
    (void)in, (void)inSize, (void)out;
    return kIcErrUnsupported;
  }
  virtual std::unique_ptr<Decompressor> CreateDecompressor() const { return nullptr; }
  // Compression: 0 when this codec can compress frames of in (ICM_COMPRESS_QUERY without output).
  virtual CodecResult CompressQuery(const BITMAPINFOHEADER* in, size_t inSize) const {
    (void)in, (void)inSize;
    return kIcErrUnsupported;
  }
  virtual std::unique_ptr<Compressor> CreateCompressor() const { return nullptr; }
  // Why CompressQuery refuses frames of in, in the user's words ("" when it says nothing more).
  virtual std::string CompressRefusal(const BITMAPINFOHEADER* in, size_t inSize) const {
    (void)in, (void)inSize;
    return {};
  }
};

// What a writer makes of a code: the codec's own handler marks every file it writes, so another code
// the codec answers to (an alias, ASCII case ignored) is never written under its own name, and the
// writers refuse it rather than write what was not asked for.
struct WriteAnswer {
  const Codec* codec = nullptr;  // the codec that answers to the code; null: none does
  FOURCC writtenAs = 0;          // its own handler, the code its files are marked with
  bool alias = false;            // the code is not writtenAs (handler 0 is the DIB codec's own)
  // For an alias: why it is not written. The other coding the file would hold ("Ut Video 4:4:4; the
  // writer makes 4:2:2 (ULY2)"), else "written only as H264" (empty when the codec writes nothing).
  std::string note;
};

class CodecRegistry {
 public:
  // The process's registry: the built-in codecs, then those of RegisterFfmpegCodecs, on first use.
  static CodecRegistry& Instance();

  // Adds a codec after those registered so far (locate tries codecs in registration order, so the
  // built-ins come first). Thread-safe.
  void Register(std::unique_ptr<Codec> codec);

  // The codec registered for this handler or one of its aliases (ASCII case ignored); handler 0 and
  // 'DIB ' (also "dib ", 'RAW ', 'RGB ') are the uncompressed DIB codec. Null when none. Codecs live as
  // long as the process.
  const Codec* Find(FOURCC handler) const;
  // What a writer makes of a code asked for (see WriteAnswer).
  WriteAnswer AnswerForWriting(FOURCC code) const;
  // ICOpen in query mode: fccType must be 'vidc' or 'VIDC' (else null), then Find(handler).
  const Codec* OpenCompressor(FOURCC handler, FOURCC fccType = kTypeVideo) const;

  // ICLocate: a decompressor (not yet begun) that can turn in into out, or null. handler != 0 tries
  // that codec first, then every other. Nothing stays open when none is found.
  std::unique_ptr<Decompressor> LocateDecompressor(const BITMAPINFOHEADER* in, size_t inSize,
                                                   const BITMAPINFOHEADER* out, FOURCC handler = 0) const;

  // Every codec, in registration order.
  std::vector<CodecInfo> EnumerateCodecs() const;
  // The compressors that accept in (all compressors when in is null), in registration order.
  std::vector<CodecInfo> EnumerateCompressors(const BITMAPINFOHEADER* in = nullptr, size_t inSize = 0) const;

  CodecRegistry();  // an empty registry (tests); Instance() is the one the engines use
  ~CodecRegistry();
  CodecRegistry(const CodecRegistry&) = delete;
  CodecRegistry& operator=(const CodecRegistry&) = delete;
  // Adds the built-in codecs (uncompressed DIB and raw YUV/gray formats, MJPG).
  void RegisterBuiltins();

 private:
  mutable std::mutex m_mutex;
  std::vector<std::unique_ptr<Codec>> m_codecs;
};

// Adds the libavcodec codecs (codec/ff_codecs.cpp). CodecRegistry::Instance() calls it once, after the
// built-ins.
void RegisterFfmpegCodecs(CodecRegistry& registry);

// ICClose: ends a begun decompression and destroys it; 0 (also for a null pointer).
CodecResult CloseDecompressor(std::unique_ptr<Decompressor>& decompressor);
CodecResult CloseCompressor(std::unique_ptr<Compressor>& compressor);

// ---------------------------------------------------------------------------------------------------------
// Row kernels the capture engine uses for its own 16- and 32-bit conversions (runtime CPU dispatch).
// Rows of width pixels; strides in bytes (may be negative to walk upwards); the padding at the end of a
// destination row is not written.
// RGB555 (bit 15 ignored) -> B,G,R with each 5-bit field shifted left by 3 (low three bits 0).
void ConvertRgb555ToBgr24(const uint8_t* src, ptrdiff_t srcStride, uint8_t* dst, ptrdiff_t dstStride,
                          int width, int height);
// B,G,R,X -> B,G,R.
void ConvertBgrx32ToBgr24(const uint8_t* src, ptrdiff_t srcStride, uint8_t* dst, ptrdiff_t dstStride,
                          int width, int height);

// ---------------------------------------------------------------------------------------------------------
// FrameEncoder: turns B,G,R pictures into frames of a capture format (for the test-pattern driver and
// for tests). Targets: BI_RGB 8 (gray; palette not written), 16 (555), 24, 32, each with positive or
// negative height; BI_BITFIELDS 16 (565); YUY2/YUYV, UYVY, YVYU, I420/IYUV, YV12, NV12, Y800/GREY/Y8
// (BT.601 limited range, chroma of a 2x2 / 2x1 block averaged); MJPG (4:2:0 baseline JPEG with Huffman
// tables, libjpeg-turbo). Gray is the truncated 0.587 G + 0.299 R + 0.114 B.
class FrameEncoder {
 public:
  FrameEncoder();
  ~FrameEncoder();
  FrameEncoder(const FrameEncoder&) = delete;
  FrameEncoder& operator=(const FrameEncoder&) = delete;

  // Makes every buffer for frames of target (width, height, compression, bit count). jpegQuality
  // 1..100 for MJPG.
  CodecResult Begin(const BITMAPINFOHEADER& target, int jpegQuality = 90);
  // An upper bound of one encoded frame's size (the exact size for raw formats).
  size_t MaxFrameSize() const;
  // src: the picture's top row; srcStride: bytes from one row down to the next (negative for a
  // bottom-up DIB whose last stored row is passed). Writes *outSize bytes to out (outCapacity bytes).
  CodecResult Encode(const uint8_t* srcTopRow, ptrdiff_t srcStride, uint8_t* out, size_t outCapacity,
                     size_t* outSize);
  void End();

 private:
  struct Impl;
  std::unique_ptr<Impl> m_impl;
};

}  // namespace tessaron
