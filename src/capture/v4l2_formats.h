// How V4L2 pixel formats are presented to the capture layer as BITMAPINFOHEADER blocks, and the byte
// shuffles that make a V4L2 frame match its block.
//
// V4L2 names packed RGB formats by their components from the most significant end of a little-endian
// word or, for the 24-bit ones, in memory order; a DIB keeps blue first in memory. So:
//   BGR24 ('BGR3', memory B,G,R)              -> BI_RGB 24, as delivered
//   RGB24 ('RGB3', memory R,G,B)              -> BI_RGB 24, red and blue swapped in place
//   XBGR32/ABGR32/BGR32 (memory B,G,R,X)      -> BI_RGB 32, as delivered
//   XRGB32/ARGB32/RGB32 (memory X,R,G,B)      -> BI_RGB 32, each pixel's bytes reversed in place
//   RGBX32/RGBA32 (memory R,G,B,X)            -> BI_RGB 32, red and blue swapped in place
//   BGRX32/BGRA32 (memory X,B,G,R)            -> BI_RGB 32, shifted down one byte in place
//   RGB555/XRGB555/ARGB555 (word X:R5:G5:B5)  -> BI_RGB 16 (RGB555), as delivered
//   RGB565 (word R5:G6:B5)                    -> BI_BITFIELDS 16 with the masks F800, 07E0, 001F
// V4L2 frames are stored top row first, so an RGB block has a negative biHeight; a bottom-up RGB
// block (positive biHeight) is offered too, by copying the rows in reverse order. Everything else
// keeps its four-character code, the codec layer's name where the two differ: YUYV -> 'YUY2',
// YU12 -> 'I420', GREY -> 'Y800', JPEG -> 'MJPG'; UYVY, YVYU, NV12, YV12 and MJPG as they are.
// The multi-planar NV12M, YUV420M and YVU420M (planes in separate buffers) are offered as 'NV12',
// 'I420' and 'YV12', their planes put together into one frame. Formats not in this table (big-endian
// RGB, Bayer, 10-bit ...) are not offered.
//
// Where the device's row pitch differs from the block's (DIB rows are padded to 4 bytes, packed YUV
// rows hold whole pixel pairs), frames are repacked row by row into a buffer of the driver's.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "tessaron/types.h"

namespace tessaron {

// The in-place byte shuffle a V4L2 format needs to match its block.
enum class V4l2Shuffle {
  kNone,
  kSwap24,     // R,G,B -> B,G,R
  kReverse32,  // X,R,G,B -> B,G,R,X
  kSwap32,     // R,G,B,X -> B,G,R,X
  kShift32,    // X,B,G,R -> B,G,R,X
};

struct V4l2FormatMap {
  uint32_t pixelFormat;  // V4L2 fourcc
  const char* name;      // for lists: "BGR24", "YUYV", ...
  DWORD compression;     // biCompression of the block
  WORD bitCount;         // biBitCount of the block
  V4l2Shuffle shuffle;
};

// The table entry of a V4L2 pixel format, or null when it is not offered.
const V4l2FormatMap* FindV4l2Format(uint32_t pixelFormat);
// Buffers (memory planes) a frame of a pixel format takes: 2 for NV12M, 3 for YUV420M / YVU420M, else 1.
int V4l2PlaneCount(uint32_t pixelFormat);
// Every entry, in the order in which the driver prefers a source for the same block (formats that
// need no shuffle first).
const std::vector<V4l2FormatMap>& V4l2FormatTable();

// The key that tells two blocks' formats apart: biCompression with the synonyms folded ('YUYV' ->
// 'YUY2', 'IYUV' -> 'I420', 'GREY'/'Y8  ' -> 'Y800', 'JPEG' -> 'MJPG'), and the bit count for RGB.
struct BlockKey {
  DWORD compression = 0;
  WORD bitCount = 0;
  bool operator==(const BlockKey&) const = default;
};
BlockKey KeyOfBlock(const BITMAPINFOHEADER& header);
BlockKey KeyOfFormat(const V4l2FormatMap& format);
bool IsRgbKey(const BlockKey& key);

// Layout of one frame as the block describes it.
struct PresentedLayout {
  uint64_t stride = 0;        // bytes of a (luma) row
  uint64_t chromaStride = 0;  // bytes of a chroma row (planar formats), else 0
  uint32_t chromaRows = 0;    // rows of each chroma plane (NV12: of the one interleaved plane)
  uint32_t chromaPlanes = 0;  // 0, 1 (NV12) or 2 (I420, YV12)
  uint64_t frameSize = 0;     // bytes of one frame (MJPG: 0, frames vary)
};
// False for a size below 1 or above 65535, or a format outside the table.
bool PresentedFrameLayout(const V4l2FormatMap& format, int width, int height, PresentedLayout* layout);

// The block for a format at a size: 40-byte header (+ the three masks for BI_BITFIELDS), biHeight
// negative for top-down RGB, biSizeImage = the presented frame size (for MJPG: maxCompressedSize).
std::vector<uint8_t> MakeV4l2Block(const V4l2FormatMap& format, int width, int height,
                                   uint32_t maxCompressedSize, bool bottomUp = false);

// How a device frame becomes the presented frame.
struct FramePlan {
  const V4l2FormatMap* format = nullptr;
  int width = 0, height = 0;
  PresentedLayout out;
  uint64_t srcStride = 0;        // the device's bytesperline
  uint64_t srcChromaStride = 0;  // the device's chroma pitch (derived from bytesperline)
  uint64_t srcFrameSize = 0;     // bytes of a device frame at the device's pitches
  uint64_t minFrameBytes = 0;    // bytes a device frame must hold to be read (no padding after the last row)
  bool repack = false;           // rows must be copied to another buffer (pitches differ)
  bool compressed = false;       // MJPG: passed through, bytesused bytes
  bool flip = false;             // RGB presented bottom-up: rows copied in reverse order
};
// false when the device's pitch cannot hold a row of the format.
// bottomUp (RGB formats only): the presented frame holds the rows bottom row first.
bool MakeFramePlan(const V4l2FormatMap& format, int width, int height, uint32_t bytesPerLine,
                   uint32_t sizeImage, FramePlan* plan, bool bottomUp = false);

// Makes a device frame match its block: shuffles in place (data == out) or, when the plan repacks,
// copies row by row into out (plan.out.frameSize bytes) shuffling as it goes.
void ApplyFramePlan(const FramePlan& plan, uint8_t* data, uint8_t* out);

// The shuffle of count pixels in place.
void ShufflePixels(V4l2Shuffle shuffle, uint8_t* pixels, size_t count);

}  // namespace tessaron
