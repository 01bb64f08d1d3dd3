// The V4L2 format table and the frame shuffles.
#include "capture/v4l2_formats.h"

#include <linux/videodev2.h>

#include <algorithm>
#include <cstring>

#include "pixel/byte_shuffle.h"
#include "platform/dib.h"

namespace tessaron {

namespace {

// Maps V4L2 pixel formats to DIB blocks and turns captured frames into the layout those blocks
// describe. The static format table drives everything: a lookup yields an entry, from which
// MakeV4l2Block builds the header and MakeFramePlan works out pitches, sizes and whether rows must
// be copied. Both take the presented geometry from PresentedFrameLayout, so the header and the
// plan agree. ApplyFramePlan then carries out a plan on each frame, shuffling in place or copying
// into a second buffer. There is no mutable shared state; a plan only points back to its table
// entry.
constexpr DWORD kYUY2 = makeFourCC('Y', 'U', 'Y', '2');
constexpr DWORD kUYVY = makeFourCC('U', 'Y', 'V', 'Y');
constexpr DWORD kYVYU = makeFourCC('Y', 'V', 'Y', 'U');
constexpr DWORD kNV12 = makeFourCC('N', 'V', '1', '2');
constexpr DWORD kI420 = makeFourCC('I', '4', '2', '0');
constexpr DWORD kYV12 = makeFourCC('Y', 'V', '1', '2');
constexpr DWORD kY800 = makeFourCC('Y', '8', '0', '0');
constexpr DWORD kMJPG = makeFourCC('M', 'J', 'P', 'G');
// With 64-bit arithmetic this limit keeps sizes exact: 65535 x 65535 at 4 bytes a pixel is
// 17179344900 bytes, already beyond 32 bits.
constexpr int64_t kMaxSide = 65535;

}  // namespace

// Built once on first use and then left unchanged, so pointers to entries stay valid for the life
// of the program. FindV4l2Format and FramePlan::format rely on that.
const std::vector<V4l2FormatMap>& V4l2FormatTable() {
  static const std::vector<V4l2FormatMap> table = {
      {V4L2_PIX_FMT_MJPEG, "MJPG", kMJPG, 24, V4l2Shuffle::kNone},
      {V4L2_PIX_FMT_JPEG, "JPEG", kMJPG, 24, V4l2Shuffle::kNone},
      {V4L2_PIX_FMT_YUYV, "YUYV", kYUY2, 16, V4l2Shuffle::kNone},
      {V4L2_PIX_FMT_UYVY, "UYVY", kUYVY, 16, V4l2Shuffle::kNone},
      {V4L2_PIX_FMT_YVYU, "YVYU", kYVYU, 16, V4l2Shuffle::kNone},
      {V4L2_PIX_FMT_NV12, "NV12", kNV12, 12, V4l2Shuffle::kNone},
      {V4L2_PIX_FMT_YUV420, "YU12", kI420, 12, V4l2Shuffle::kNone},
      {V4L2_PIX_FMT_YVU420, "YV12", kYV12, 12, V4l2Shuffle::kNone},
      {V4L2_PIX_FMT_GREY, "GREY", kY800, 8, V4l2Shuffle::kNone},
      {V4L2_PIX_FMT_BGR24, "BGR24", BI_RGB, 24, V4l2Shuffle::kNone},
      {V4L2_PIX_FMT_XBGR32, "XBGR32", BI_RGB, 32, V4l2Shuffle::kNone},
      {V4L2_PIX_FMT_BGR32, "BGR32", BI_RGB, 32, V4l2Shuffle::kNone},
      {V4L2_PIX_FMT_ABGR32, "ABGR32", BI_RGB, 32, V4l2Shuffle::kNone},
      {V4L2_PIX_FMT_RGB565, "RGB565", BI_BITFIELDS, 16, V4l2Shuffle::kNone},
      {V4L2_PIX_FMT_RGB555, "RGB555", BI_RGB, 16, V4l2Shuffle::kNone},
      {V4L2_PIX_FMT_XRGB555, "XRGB555", BI_RGB, 16, V4l2Shuffle::kNone},
      {V4L2_PIX_FMT_ARGB555, "ARGB555", BI_RGB, 16, V4l2Shuffle::kNone},
      // Byte orders a DIB does not have: shuffled in place.
      {V4L2_PIX_FMT_RGB24, "RGB24", BI_RGB, 24, V4l2Shuffle::kSwap24},
      {V4L2_PIX_FMT_XRGB32, "XRGB32", BI_RGB, 32, V4l2Shuffle::kReverse32},
      {V4L2_PIX_FMT_ARGB32, "ARGB32", BI_RGB, 32, V4l2Shuffle::kReverse32},
      {V4L2_PIX_FMT_RGB32, "RGB32", BI_RGB, 32, V4l2Shuffle::kReverse32},
      {V4L2_PIX_FMT_RGBX32, "RGBX32", BI_RGB, 32, V4l2Shuffle::kSwap32},
      {V4L2_PIX_FMT_RGBA32, "RGBA32", BI_RGB, 32, V4l2Shuffle::kSwap32},
      {V4L2_PIX_FMT_BGRX32, "BGRX32", BI_RGB, 32, V4l2Shuffle::kShift32},
      {V4L2_PIX_FMT_BGRA32, "BGRA32", BI_RGB, 32, V4l2Shuffle::kShift32},
      // Multi-planar layouts (each plane in a buffer of its own): put together into the one-buffer
      // layout of the same block.
      {V4L2_PIX_FMT_NV12M, "NV12M", kNV12, 12, V4l2Shuffle::kNone},
      {V4L2_PIX_FMT_YUV420M, "YUV420M", kI420, 12, V4l2Shuffle::kNone},
      {V4L2_PIX_FMT_YVU420M, "YVU420M", kYV12, 12, V4l2Shuffle::kNone},
  };
  return table;
}

// Codes outside the table also give 1, so the answer does not tell whether a format can be
// presented.
int V4l2PlaneCount(uint32_t pixelFormat) {
  switch (pixelFormat) {
    case V4L2_PIX_FMT_NV12M:
      return 2;
    case V4L2_PIX_FMT_YUV420M:
    case V4L2_PIX_FMT_YVU420M:
      return 3;
    default:
      return 1;
  }
}

const V4l2FormatMap* FindV4l2Format(uint32_t pixelFormat) {
  for (const V4l2FormatMap& f : V4l2FormatTable())
    if (f.pixelFormat == pixelFormat) return &f;
  return nullptr;
}

// Folds synonyms so that blocks spelled differently compare equal. The bit count is filled in for
// RGB only; for four-character codes it stays 0, so a caller's biBitCount cannot spoil a match
// with KeyOfFormat.
BlockKey KeyOfBlock(const BITMAPINFOHEADER& h) {
  BlockKey k;
  const DWORD c = h.biCompression;
  if (c == BI_RGB || c == BI_BITFIELDS) {
    k.compression = c;
    k.bitCount = h.biBitCount;
    // A 32-bit BI_BITFIELDS block is read as B,G,R,X like BI_RGB; 16-bit BI_BITFIELDS is 565.
    if (c == BI_BITFIELDS && h.biBitCount == 32) k.compression = BI_RGB;
    return k;
  }
  // The mask clears bit 5 of each byte, which also alters digits ('2', 0x32, becomes 0x12). The
  // constants are therefore masked the same way before comparing. Only the YUY2 and MJPG families
  // ignore case; the other codes must match exactly.
  const DWORD u = c & 0xDFDFDFDFu;  // letters in upper case
  if (u == (makeFourCC('Y', 'U', 'Y', 'V') & 0xDFDFDFDFu) || u == (kYUY2 & 0xDFDFDFDFu)) {
    k.compression = kYUY2;
  } else if (c == makeFourCC('I', 'Y', 'U', 'V') || c == kI420) {
    k.compression = kI420;
  } else if (c == makeFourCC('G', 'R', 'E', 'Y') || c == makeFourCC('Y', '8', ' ', ' ') || c == kY800) {
    k.compression = kY800;
  } else if (u == (makeFourCC('J', 'P', 'E', 'G') & 0xDFDFDFDFu) || u == (kMJPG & 0xDFDFDFDFu)) {
    k.compression = kMJPG;
  } else {
    k.compression = c;
  }
  return k;
}

BlockKey KeyOfFormat(const V4l2FormatMap& f) {
  BlockKey k;
  k.compression = f.compression;
  // The table's 16, 12, 8 or 24 bits for coded formats are dropped here, as in KeyOfBlock.
  if (IsRgbKey(k)) k.bitCount = f.bitCount;
  return k;
}

bool IsRgbKey(const BlockKey& key) { return key.compression == BI_RGB || key.compression == BI_BITFIELDS; }

bool PresentedFrameLayout(const V4l2FormatMap& f, int width, int height, PresentedLayout* layout) {
  if (width < 1 || height < 1 || width > kMaxSide || height > kMaxSide) return false;
  const uint64_t w = static_cast<uint64_t>(width), h = static_cast<uint64_t>(height);
  // Chroma dimensions round up so an odd last column or row keeps its colour samples. At 5 x 3, cw
  // is 3 and ch is 2: a YUY2 row takes 12 bytes, and both an NV12 and an I420 frame take 15 + 12 =
  // 27.
  const uint64_t cw = (w + 1) / 2, ch = (h + 1) / 2;
  PresentedLayout l;
  switch (f.compression) {
    case BI_RGB:
    case BI_BITFIELDS:
      l.stride = DibStride(w, f.bitCount);
      l.frameSize = l.stride * h;
      break;
    case kYUY2:
    case kUYVY:
    case kYVYU:
      l.stride = cw * 4;
      l.frameSize = l.stride * h;
      break;
    case kNV12:
      l.stride = w;
      l.chromaStride = cw * 2;
      l.chromaRows = static_cast<uint32_t>(ch);
      l.chromaPlanes = 1;
      l.frameSize = w * h + cw * 2 * ch;
      break;
    case kI420:
    case kYV12:
      l.stride = w;
      l.chromaStride = cw;
      l.chromaRows = static_cast<uint32_t>(ch);
      l.chromaPlanes = 2;
      l.frameSize = w * h + cw * ch * 2;
      break;
    case kY800:
      l.stride = w;
      l.frameSize = w * h;
      break;
    // All fields stay 0 because a compressed frame has no fixed pitch or size.
    case kMJPG:
      break;
    default:
      return false;
  }
  *layout = l;
  return true;
}

// Returns an empty vector when the size or format has no layout. bottomUp matters for RGB only;
// coded formats get a positive height either way.
std::vector<uint8_t> MakeV4l2Block(const V4l2FormatMap& f, int width, int height, uint32_t maxCompressedSize,
                                   bool bottomUp) {
  PresentedLayout l;
  if (!PresentedFrameLayout(f, width, height, &l)) return {};
  const bool masks = f.compression == BI_BITFIELDS;
  std::vector<uint8_t> block(sizeof(BITMAPINFOHEADER) + (masks ? 3 * sizeof(DWORD) : 0), 0);
  BITMAPINFOHEADER h{};
  h.biSize = sizeof(BITMAPINFOHEADER);
  h.biWidth = width;
  h.biHeight = IsRgbKey(KeyOfFormat(f)) && !bottomUp ? -height : height;
  h.biPlanes = 1;
  h.biBitCount = f.bitCount;
  h.biCompression = f.compression;
  const uint64_t size = f.compression == kMJPG ? maxCompressedSize : l.frameSize;
  // Large frames exceed the 32-bit field, so the size is clamped instead of wrapping to a small
  // number.
  h.biSizeImage = static_cast<DWORD>(std::min<uint64_t>(size, UINT32_MAX));
  std::memcpy(block.data(), &h, sizeof(h));
  if (masks) {
    const DWORD m[3] = {0xF800, 0x07E0, 0x001F};
    std::memcpy(block.data() + sizeof(h), m, sizeof(m));
  }
  return block;
}

// Writes *plan only on success, so a refused format leaves the caller's plan as it was. The plan
// keeps the address of f, which must outlive it; table entries do.
bool MakeFramePlan(const V4l2FormatMap& f, int width, int height, uint32_t bytesPerLine, uint32_t sizeImage,
                   FramePlan* plan, bool bottomUp) {
  FramePlan p;
  p.format = &f;
  p.width = width;
  p.height = height;
  if (!PresentedFrameLayout(f, width, height, &p.out)) return false;
  const uint64_t h = static_cast<uint64_t>(height);
  if (f.compression == kMJPG) {
    p.compressed = true;
    p.srcFrameSize = sizeImage;
    p.minFrameBytes = 1;
    *plan = p;
    return true;
  }
  // The bytes of a row that hold pixels (without the DIB padding).
  const uint64_t w = static_cast<uint64_t>(width);
  uint64_t rowBytes = 0;
  switch (f.compression) {
    case BI_RGB:
    case BI_BITFIELDS:
      rowBytes = w * (f.bitCount / 8);
      break;
    case kYUY2:
    case kUYVY:
    case kYVYU:
      rowBytes = p.out.stride;
      break;
    default:
      rowBytes = w;
      break;
  }
  // A pitch of 0 means none was reported, and the block's own pitch is assumed.
  p.srcStride = bytesPerLine != 0 ? bytesPerLine : p.out.stride;
  if (p.srcStride < rowBytes) return false;
  if (p.out.chromaPlanes == 1) {
    p.srcChromaStride = p.srcStride;  // NV12: the CbCr plane has the luma pitch
  } else if (p.out.chromaPlanes == 2) {
    // The division rounds down, so an odd pitch can fail: at width 5, a pitch of 5 gives 2 where a
    // chroma row needs 3, while a pitch of 6 gives 3 and passes.
    p.srcChromaStride = p.srcStride / 2;
    if (p.srcChromaStride < p.out.chromaStride) return false;
  }
  const uint64_t chromaBytes = p.srcChromaStride * p.out.chromaRows * p.out.chromaPlanes;
  p.srcFrameSize = p.srcStride * h + chromaBytes;
  // The last row counts without its padding. RGB24 at 5 x 3 with pitch 16 needs 16 * 2 + 15 = 47
  // bytes; I420 at 6 x 4 with pitch 8 needs 32 + 4 * 3 + 3 = 47, against a srcFrameSize of 48.
  p.minFrameBytes = p.out.chromaPlanes == 0
                        ? p.srcStride * (h - 1) + rowBytes
                        : p.srcStride * h + p.srcChromaStride * (p.out.chromaRows * p.out.chromaPlanes - 1) +
                              p.out.chromaStride;
  // A device pitch that differs from the block's needs a copy; so does a frame shorter than the
  // block's (a DIB pads its last row, the device may not).
  p.flip = bottomUp && IsRgbKey(KeyOfFormat(f));
  // Flipping forces a copy, since writing reversed rows in place would overwrite rows not yet
  // read. In the 47-byte RGB24 case the pitches agree, yet 47 is below the presented 48, so the
  // frame is repacked too.
  p.repack = p.flip || p.srcStride != p.out.stride || p.srcChromaStride != p.out.chromaStride ||
             (sizeImage != 0 && sizeImage < p.out.frameSize);
  // A sizeImage of 0 counts as unknown and skips this check.
  if (sizeImage != 0 && sizeImage < p.minFrameBytes) return false;
  *plan = p;
  return true;
}

void ShufflePixels(V4l2Shuffle shuffle, uint8_t* p, size_t count) {
  // Entry i of each pattern is the source byte that lands in output byte i; kShift takes byte 1
  // (blue) first and moves byte 0 (X) to the end.
  static constexpr uint8_t kReverse[4] = {3, 2, 1, 0};  // X,R,G,B -> B,G,R,X
  static constexpr uint8_t kSwap[4] = {2, 1, 0, 3};     // R,G,B,X -> B,G,R,X
  static constexpr uint8_t kShift[4] = {1, 2, 3, 0};    // X,B,G,R -> B,G,R,X
  switch (shuffle) {
    case V4l2Shuffle::kNone:
      return;
    case V4l2Shuffle::kSwap24:
      SwapRedBlue24(p, p, count);
      return;
    case V4l2Shuffle::kReverse32:
      Shuffle32(p, count, kReverse);
      return;
    case V4l2Shuffle::kSwap32:
      Shuffle32(p, count, kSwap);
      return;
    case V4l2Shuffle::kShift32:
      Shuffle32(p, count, kShift);
      return;
  }
}

void ApplyFramePlan(const FramePlan& plan, uint8_t* data, uint8_t* out) {
  if (plan.compressed || plan.format == nullptr) return;
  const V4l2Shuffle shuffle = plan.format->shuffle;
  const size_t w = static_cast<size_t>(plan.width);
  const size_t h = static_cast<size_t>(plan.height);
  // Without a separate out buffer the work falls back to in place, even for a plan that repacks:
  // the rows then keep the device's pitch and order.
  if (!plan.repack || out == nullptr || out == data) {
    if (shuffle == V4l2Shuffle::kNone) return;
    for (size_t y = 0; y < h; ++y) ShufflePixels(shuffle, data + y * plan.srcStride, w);
    return;
  }
  // Row by row into out; the padding of each row is zero.
  const size_t copyBytes = static_cast<size_t>(std::min(plan.srcStride, plan.out.stride));
  for (size_t y = 0; y < h; ++y) {
    // With flip and three rows, source row 0 goes to row 2, row 1 stays and row 2 goes to row 0.
    uint8_t* d = out + (plan.flip ? h - 1 - y : y) * plan.out.stride;
    std::memcpy(d, data + y * plan.srcStride, copyBytes);
    if (copyBytes < plan.out.stride) std::memset(d + copyBytes, 0, plan.out.stride - copyBytes);
    // Shuffling the copy leaves the device's buffer unmodified on this path.
    ShufflePixels(shuffle, d, w);
  }
  if (plan.out.chromaPlanes == 0) return;
  // Chroma must follow the last luma row directly, at the full source pitch, so separately
  // buffered planes have to be joined first.
  const uint8_t* src = data + plan.srcStride * h;
  uint8_t* dst = out + plan.out.stride * h;
  // Two chroma planes are copied as one run of rows, which keeps their order: I420 at height 4 has
  // 2 * 2 = 4 rows.
  const size_t rows = static_cast<size_t>(plan.out.chromaRows) * plan.out.chromaPlanes;
  for (size_t y = 0; y < rows; ++y) {
    std::memcpy(dst + y * plan.out.chromaStride, src + y * plan.srcChromaStride,
                static_cast<size_t>(plan.out.chromaStride));
  }
}

}  // namespace tessaron
