// Built-in codecs: uncompressed DIB (decompress every raw RGB layout, compress by copying), raw YUV and
// gray formats (decompress only), and MJPG through libjpeg-turbo (both ways).
#include <turbojpeg.h>

#include <algorithm>
#include <atomic>
#include <cstring>

#include "codec/codec.h"
#include "codec/formats.h"
#include "codec/turbo_compressor.h"
#include "pixel/convert.h"
#include "trace/trace_it.h"

namespace tessaron {

namespace {

// Implements three codecs, for DIB, raw YUV or gray, and MJPG frames, which RegisterBuiltins hands
// to the registry. A codec answers format queries and creates the object that does the work: Begin
// checks the headers and prepares strides and buffers, Decompress or Compress then handles one
// frame per call, and End closes the run. Frame calls without a successful Begin return
// kIcErrBadHandle. The DIB and YUV codecs share RawDecompressor, which copies matching layouts and
// converts others by way of B,G,R rows. The count of MJPG warnings is shared by all decompressors.
bool ReadableHeader(const BITMAPINFOHEADER* in, size_t inSize) {
  return in != nullptr && inSize >= sizeof(BITMAPINFOHEADER) && in->biSize >= sizeof(BITMAPINFOHEADER) &&
         in->biSize <= inSize;
}

// The output side every decompressor accepts: BI_RGB 16/24/32 of the input's width and row count.
bool ValidOutput(const BITMAPINFOHEADER* in, const BITMAPINFOHEADER* out) {
  if (out == nullptr || out->biCompression != BI_RGB) return false;
  if (out->biBitCount != 16 && out->biBitCount != 24 && out->biBitCount != 32) return false;
  // Widened before the sign is removed, because the lowest 32-bit value has no positive
  // counterpart. Input and output may differ in sign, as row order is settled separately. The
  // input header is read without a check, so callers test it with ReadableHeader first.
  const int64_t ih = in->biHeight < 0 ? -static_cast<int64_t>(in->biHeight) : in->biHeight;
  const int64_t oh = out->biHeight < 0 ? -static_cast<int64_t>(out->biHeight) : out->biHeight;
  return out->biWidth == in->biWidth && oh == ih && in->biWidth >= 1 && in->biWidth <= kMaxDimension &&
         ih >= 1 && ih <= kMaxDimension;
}

// Reads the three colour masks of a BI_BITFIELDS header (inside a V4/V5 header or after a 40-byte one).
bool ReadMasks(const BITMAPINFOHEADER* in, size_t inSize, uint32_t m[3]) {
  // A header of 52 bytes or more holds the masks itself, at offset 40; a 40-byte header has them
  // right behind it. So a 40-byte header needs a block of at least 52 bytes.
  const size_t at = in->biSize >= 52 ? 40 : in->biSize;
  if (at + 12 > inSize) return false;
  std::memcpy(m, reinterpret_cast<const uint8_t*>(in) + at, 12);
  return true;
}

// Which raw layout, with the BI_BITFIELDS masks resolved. FALSE for masks this layer does not read.
bool ResolveRaw(const BITMAPINFOHEADER* in, size_t inSize, RawLayout* l) {
  if (!ReadableHeader(in, inSize) || !DescribeRawFormat(*in, l)) return false;
  if (in->biCompression == BI_BITFIELDS) {
    uint32_t m[3];
    if (!ReadMasks(in, inSize, m))
      return l->kind == RawKind::kRgb565 || l->kind == RawKind::kBgrx32;  // defaults
    // A 16-bit layout starts as 5-6-5 and is switched to 5-5-5 when the masks say so; other 16-bit
    // masks are refused. For the remaining layouts only red FF0000, green FF00 and blue FF pass,
    // which is B,G,R byte order in memory.
    if (l->kind == RawKind::kRgb565) {
      if (m[0] == 0x7C00 && m[1] == 0x03E0 && m[2] == 0x001F)
        l->kind = RawKind::kRgb555;
      else if (!(m[0] == 0xF800 && m[1] == 0x07E0 && m[2] == 0x001F))
        return false;
    } else if (!(m[0] == 0xFF0000 && m[1] == 0xFF00 && m[2] == 0xFF)) {
      return false;
    }
  }
  return true;
}

// Divides the raw layouts between two codecs: DibCodec refuses those named here and RawYuvCodec
// accepts only those.
bool IsYuvOrGray(RawKind k) {
  return k == RawKind::kYuy2 || k == RawKind::kUyvy || k == RawKind::kYvyu || k == RawKind::kI420 ||
         k == RawKind::kYv12 || k == RawKind::kNv12 || k == RawKind::kGray8;
}

// ------------------------------------------------------------------------------------------ raw frames

class RawDecompressor final : public Decompressor {
 public:
  explicit RawDecompressor(FOURCC handler) : m_handler(handler) {}

  CodecResult Begin(const BITMAPINFOHEADER* in, size_t inSize, const BITMAPINFOHEADER* out) override {
    // Cleared first, so that a Begin that fails after an earlier success leaves the object
    // refusing frames instead of using half-updated settings.
    m_begun = false;
    // ResolveRaw has to come first: it proves the input header readable before ValidOutput looks
    // into it.
    if (!ResolveRaw(in, inSize, &m_in) || !ValidOutput(in, out)) return kIcErrBadFormat;
    m_outBits = out->biBitCount;
    m_outBottomUp = out->biHeight > 0;
    m_outStride = DibStride(m_in.width, m_outBits);
    if (m_in.kind == RawKind::kPal8) BuildPalette(in, inSize);
    // Direct means the output rows can be written without a stop in between. That holds for all
    // 24-bit output, since the converters produce B,G,R, and for 16 and 32 bits only when the
    // source already has the same layout. An empty m_row carries this decision over to Decompress.
    const bool direct = m_outBits == 24 || (m_outBits == 16 && m_in.kind == RawKind::kRgb555) ||
                        (m_outBits == 32 && m_in.kind == RawKind::kBgrx32);
    // A failed allocation is turned into a result code, so no exception leaves Begin.
    try {
      m_row.assign(direct ? 0 : static_cast<size_t>(m_in.width) * 3 + 64, 0);
    } catch (...) {
      return kIcErrMemory;
    }
    m_begun = true;
    return kIcOk;
  }

  CodecResult Decompress(const void* src, size_t srcSize, void* dst, size_t dstSize) override {
    if (!m_begun) return kIcErrBadHandle;
    if (src == nullptr || dst == nullptr) return kIcErrBadParam;
    // Larger buffers are accepted, shorter ones refused before a byte is touched. For 640 x 480 at
    // 24 bits the output needs 1920 * 480 = 921600 bytes.
    if (srcSize < m_in.frameSize || dstSize < m_outStride * static_cast<uint64_t>(m_in.height))
      return kIcErrBadSize;
    const auto* s = static_cast<const uint8_t*>(src);
    auto* d = static_cast<uint8_t*>(dst);
    const int w = m_in.width, h = m_in.height;
    const RowKernels& k = Kernels();

    // Same layout on both sides: copy, in one piece when the row order agrees.
    const bool same = (m_outBits == 24 && m_in.kind == RawKind::kBgr24) ||
                      (m_outBits == 16 && m_in.kind == RawKind::kRgb555) ||
                      (m_outBits == 32 && m_in.kind == RawKind::kBgrx32);
    if (same) {
      // One flag says top-down and the other bottom-up, so unequal flags mean equal row order. The
      // single copy also relies on both strides being the same, which follows from equal width and
      // depth.
      if (m_in.topDown != m_outBottomUp) {
        std::memcpy(d, s, m_outStride * static_cast<uint64_t>(h));
      } else {
        // Walk the source forward (a cold frame streams in best that way) and the output backward.
        for (int sy = 0; sy < h; ++sy) {
          std::memcpy(d + m_outStride * static_cast<uint64_t>(h - 1 - sy),
                      s + m_in.stride * static_cast<uint64_t>(sy), m_outStride);
        }
      }
      return kIcOk;
    }

    const uint64_t lumaSize = static_cast<uint64_t>(w) * h;
    // Chroma dimensions are rounded up so that odd sizes keep their last column and row: a 5 x 3
    // picture has planes of 3 * 2 = 6 bytes.
    const uint64_t chromaPlane = static_cast<uint64_t>((w + 1) / 2) * ((h + 1) / 2);
    // Picture rows (0 = top) in the order the source stores them, so the source is read forward.
    for (int i = 0; i < h; ++i) {
      const int py = m_in.topDown ? i : h - 1 - i;
      // Example with h = 4 and both sides bottom-up: i = 0 is picture row 3, which goes to output
      // row 0. With a top-down output it would go to row 3.
      const int oy = m_outBottomUp ? h - 1 - py : py;
      uint8_t* drow = d + m_outStride * static_cast<uint64_t>(oy);
      // An empty m_row means the converter writes straight into the output row.
      uint8_t* bgr = m_row.empty() ? drow : m_row.data();
      switch (m_in.kind) {
        case RawKind::kI420:
        case RawKind::kYv12: {
          // YV12 stores V before U and I420 the other way round, so only the plane offsets differ
          // and one kernel serves both. Planar rows are addressed by py itself, without SourceRow,
          // so the first row of a plane is the top of the picture.
          const uint8_t* u = s + lumaSize + chromaPlane * (m_in.kind == RawKind::kYv12 ? 1 : 0);
          const uint8_t* v = s + lumaSize + chromaPlane * (m_in.kind == RawKind::kYv12 ? 0 : 1);
          // Two picture rows share a chroma row: rows 0 and 1 use chroma row 0, rows 2 and 3 use
          // row 1.
          const uint64_t c = m_in.chromaStride * static_cast<uint64_t>(py / 2);
          k.i420(s + static_cast<uint64_t>(w) * py, u + c, v + c, bgr, w);
          break;
        }
        case RawKind::kNv12:
          k.nv12(s + static_cast<uint64_t>(w) * py,
                 s + lumaSize + m_in.chromaStride * static_cast<uint64_t>(py / 2), bgr, w);
          break;
        default:
          ConvertRow(SourceRow(s, py), bgr, w, k);
          break;
      }
      // For 16 and 32 bits the pixels are in m_row here, never in the output row, because the
      // layouts that leave m_row empty were copied and returned above. For 24 bits the row is
      // already finished.
      if (m_outBits == 32)
        PackBgr24ToBgrx32(bgr, drow, w);
      else if (m_outBits == 16)
        PackBgr24ToRgb555(bgr, drow, w);
    }
    return kIcOk;
  }

  CodecResult End() override {
    m_begun = false;
    return kIcOk;
  }
  FOURCC Handler() const override { return m_handler; }

  // Every layout but the planar ones stores one picture row a row.
  bool RowWise(StoredRows* rows) const override {
    if (!m_begun || m_outBits != 24 || !m_outBottomUp) return false;
    switch (m_in.kind) {
      case RawKind::kI420:
      case RawKind::kYv12:
      case RawKind::kNv12:
      case RawKind::kNone:
        return false;
      default:
        break;
    }
    if (rows) {
      rows->stride = m_in.stride;
      rows->height = m_in.height;
      rows->topDown = m_in.topDown;
      rows->asStored = m_in.kind == RawKind::kBgr24;
      rows->frameSize = m_in.frameSize;
    }
    return true;
  }

  // As Decompress writes them: a 24-bit row is copied whole (padding too), the others converted.
  CodecResult DecompressRows(const void* src, int32_t first, int32_t count, void* dst) const override {
    if (!RowWise(nullptr)) return kIcErrUnsupported;
    if (src == nullptr || dst == nullptr) return kIcErrBadParam;
    if (first < 0 || count < 0 || count > m_in.height - first) return kIcErrBadParam;
    const auto* s = static_cast<const uint8_t*>(src);
    auto* d = static_cast<uint8_t*>(dst);
    const int h = m_in.height;
    const RowKernels& k = Kernels();
    for (int32_t i = 0; i < count; ++i) {
      const int sy = first + i;
      const int py = m_in.topDown ? sy : h - 1 - sy;
      uint8_t* drow = d + m_outStride * static_cast<uint64_t>(h - 1 - py);
      const uint8_t* srow = s + m_in.stride * static_cast<uint64_t>(i);
      if (m_in.kind == RawKind::kBgr24)
        std::memcpy(drow, srow, m_outStride);
      else
        ConvertRow(srow, drow, m_in.width, k);
    }
    return kIcOk;
  }

 private:
  // Stored row holding picture row py (0 = top).
  const uint8_t* SourceRow(const uint8_t* s, int py) const {
    const int sy = m_in.topDown ? py : m_in.height - 1 - py;
    return s + m_in.stride * static_cast<uint64_t>(sy);
  }

  // Handles the layouts that keep a whole row in one piece; the planar ones are read in Decompress
  // because they need several pointers. An unlisted kind writes nothing.
  void ConvertRow(const uint8_t* s, uint8_t* bgr, int w, const RowKernels& k) const {
    switch (m_in.kind) {
      case RawKind::kBgr24:
        std::memcpy(bgr, s, static_cast<size_t>(w) * 3);
        break;
      case RawKind::kBgrx32:
        k.bgrx32(s, bgr, w);
        break;
      case RawKind::kRgb555:
        k.rgb555(s, bgr, w);
        break;
      case RawKind::kRgb565:
        k.rgb565(s, bgr, w);
        break;
      case RawKind::kYuy2:
        k.yuy2(s, bgr, w);
        break;
      case RawKind::kUyvy:
        k.uyvy(s, bgr, w);
        break;
      case RawKind::kYvyu:
        k.yvyu(s, bgr, w);
        break;
      case RawKind::kGray8:
        k.gray8(s, bgr, w);
        break;
      case RawKind::kPal8:
        // The table has 256 entries, so an index byte cannot run past it: 255 reads bytes 765 to
        // 767 of 768.
        for (int x = 0; x < w; ++x) std::memcpy(bgr + 3 * x, m_palette + 3 * s[x], 3);
        break;
      default:
        break;
    }
  }

  // The colour table after the header: biClrUsed entries (256 when 0); entries the block does not hold
  // are black; a block with no entries at all is read as gray levels.
  void BuildPalette(const BITMAPINFOHEADER* in, size_t inSize) {
    // Counts whole 4-byte entries. The subtraction cannot wrap, since ReadableHeader made sure
    // that biSize is no larger than the block.
    const size_t avail = (inSize - in->biSize) / 4;
    // biClrUsed comes from the header and may be any 32-bit number, so it is capped at the table
    // size.
    const size_t n = std::min<size_t>(in->biClrUsed == 0 ? 256 : in->biClrUsed, 256);
    const auto* p = reinterpret_cast<const uint8_t*>(in) + in->biSize;
    std::memset(m_palette, 0, sizeof(m_palette));
    for (size_t i = 0; i < 256; ++i) {
      if (avail == 0) {
        m_palette[3 * i] = m_palette[3 * i + 1] = m_palette[3 * i + 2] = static_cast<uint8_t>(i);
      } else if (i < n && i < avail) {
        // Drops the fourth byte of an entry. With biClrUsed 16 and only 10 entries present, 0 to 9
        // are copied and 10 to 255 stay black.
        std::memcpy(m_palette + 3 * i, p + 4 * i, 3);
      }
    }
  }

  FOURCC m_handler;
  RawLayout m_in;
  int m_outBits = 24;
  bool m_outBottomUp = true;
  uint64_t m_outStride = 0;
  bool m_begun = false;
  std::vector<uint8_t> m_row;  // one B,G,R row for 16- and 32-bit output
  // B,G,R triples, rebuilt by Begin for kPal8 input and not used for other layouts.
  uint8_t m_palette[256 * 3] = {};
};

// The uncompressed frames' compressor: frames go to the file as they are.
class DibCompressor final : public Compressor {
 public:
  // Builds the output format as a plain 40-byte header, followed by a colour table for 8-bit
  // input. Anything a longer input header holds beyond the first 40 bytes is left out.
  CodecResult Begin(const BITMAPINFOHEADER* in, size_t inSize, const CompressOptions& options) override {
    (void)options;
    RawLayout l;
    if (!ReadableHeader(in, inSize) || in->biCompression != BI_RGB || !DescribeRawFormat(*in, &l)) {
      return kIcErrBadFormat;
    }
    m_frameSize = l.frameSize;
    BITMAPINFOHEADER h = *in;
    h.biSize = sizeof(BITMAPINFOHEADER);
    // The header field has 32 bits, so a larger size is capped there, while m_frameSize keeps the
    // full value for the checks in Compress.
    h.biSizeImage = static_cast<DWORD>(std::min<uint64_t>(l.frameSize, 0xFFFFFFFFu));
    size_t paletteBytes = 0;
    if (in->biBitCount == 8) {
      // 0 stands for a full table, which is written out as 256 so that the header agrees with the
      // bytes that follow it.
      h.biClrUsed = in->biClrUsed == 0 ? 256 : std::min<DWORD>(in->biClrUsed, 256);
      paletteBytes = 4 * static_cast<size_t>(h.biClrUsed);
    } else {
      h.biClrUsed = 0;
    }
    h.biClrImportant = 0;
    m_format.assign(sizeof(h) + paletteBytes, 0);
    std::memcpy(m_format.data(), &h, sizeof(h));
    if (paletteBytes != 0) {
      // Copies only whole entries that the block really holds; the rest stays zero from the
      // assign, thus black. With biClrUsed 16 the table takes 64 bytes, and a block with 10
      // entries fills 40 of them.
      const size_t have = std::min(paletteBytes, (inSize - in->biSize) / 4 * 4);
      auto* pal = m_format.data() + sizeof(h);
      if (have == 0) {  // a gray image whose block carries no palette
        for (size_t i = 0; i < h.biClrUsed; ++i)
          pal[4 * i] = pal[4 * i + 1] = pal[4 * i + 2] = static_cast<uint8_t>(i);
      } else {
        std::memcpy(pal, reinterpret_cast<const uint8_t*>(in) + in->biSize, have);
      }
    }
    m_begun = true;
    return kIcOk;
  }
  const std::vector<uint8_t>& OutputFormat() const override { return m_format; }
  FOURCC Handler() const override { return kFccDIB; }
  CodecResult Compress(const void* dib, size_t dibSize, bool forceKeyFrame, CompressedFrame* out) override {
    (void)forceKeyFrame;
    if (!m_begun) return kIcErrBadHandle;
    if (dib == nullptr || out == nullptr) return kIcErrBadParam;
    if (dibSize < m_frameSize) return kIcErrBadSize;
    // Nothing is copied: the result points into the caller's frame and is valid only as long as
    // that buffer. The size is m_frameSize, so extra bytes at the end of the input are not passed
    // on.
    out->data = static_cast<const uint8_t*>(dib);
    out->size = m_frameSize;
    out->keyFrame = true;
    return kIcOk;
  }
  CodecResult End() override {
    m_begun = false;
    return kIcOk;
  }

 private:
  std::vector<uint8_t> m_format;
  uint64_t m_frameSize = 0;
  bool m_begun = false;
};

class DibCodec final : public Codec {
 public:
  CodecInfo Info() const override {
    return {kFccDIB, "DIB", "Uncompressed frames (full frames)", true, true, true};
  }
  CodecResult DecompressQuery(const BITMAPINFOHEADER* in, size_t inSize,
                              const BITMAPINFOHEADER* out) const override {
    RawLayout l;
    if (!ResolveRaw(in, inSize, &l) || IsYuvOrGray(l.kind) || !ValidOutput(in, out)) return kIcErrBadFormat;
    return kIcOk;
  }
  std::unique_ptr<Decompressor> CreateDecompressor() const override {
    return std::make_unique<RawDecompressor>(kFccDIB);
  }
  // Applies the same test as DibCompressor::Begin; the two must be changed together, or a format
  // accepted here could be refused there.
  CodecResult CompressQuery(const BITMAPINFOHEADER* in, size_t inSize) const override {
    RawLayout l;
    if (!ReadableHeader(in, inSize) || in->biCompression != BI_RGB || !DescribeRawFormat(*in, &l)) {
      return kIcErrBadFormat;
    }
    return kIcOk;
  }
  std::unique_ptr<Compressor> CreateCompressor() const override { return std::make_unique<DibCompressor>(); }
};

class RawYuvCodec final : public Codec {
 public:
  CodecInfo Info() const override { return {kFccYUY2, "YUV", "Raw YUV and gray frames", false, true, true}; }
  std::vector<FOURCC> Aliases() const override {
    return {kFccYUYV, kFccUYVY, kFccYVYU, kFccI420, kFccIYUV, kFccYV12, kFccNV12, kFccY800, kFccGREY, kFccY8};
  }
  CodecResult DecompressQuery(const BITMAPINFOHEADER* in, size_t inSize,
                              const BITMAPINFOHEADER* out) const override {
    RawLayout l;
    if (!ResolveRaw(in, inSize, &l) || !IsYuvOrGray(l.kind) || !ValidOutput(in, out)) return kIcErrBadFormat;
    return kIcOk;
  }
  // The handler reported is kFccYUY2 for all layouts. The actual layout is found by Begin from the
  // input header.
  std::unique_ptr<Decompressor> CreateDecompressor() const override {
    return std::make_unique<RawDecompressor>(kFccYUY2);
  }
};

// ------------------------------------------------------------------------------------------ MJPG

std::atomic<uint64_t> g_mjpgWarnings{0};

// True when a JPEG frame has entropy-coded data after its start-of-scan segment, i.e. some picture.
bool HasScanData(const uint8_t* s, size_t size) {
  // Skips the two bytes of the start-of-image marker, which Decompress has checked.
  size_t i = 2;
  while (i + 4 <= size) {
    if (s[i] != 0xFF) return false;
    if (s[i + 1] == 0xFF) {  // fill byte
      ++i;
      continue;
    }
    // The length is big-endian and counts its own two bytes but not the marker, so the segment
    // ends at i + 2 + len. Even a length of 0 moves i forward, and the loop ends.
    const size_t len = (static_cast<size_t>(s[i + 2]) << 8) | s[i + 3];
    // At least one byte must follow the scan header. With the marker at 600 and a length of 12,
    // data would start at 614, so a frame of 614 bytes has none.
    if (s[i + 1] == 0xDA) return i + 2 + len < size;
    i += 2 + len;
  }
  return false;
}

// Where the JPEG picture that starts at s ends (just after its EOI marker); 0 when it does not end
// inside the n bytes.
size_t JpegEnd(const uint8_t* s, size_t n) {
  size_t i = 2;
  while (i + 4 <= n) {
    if (s[i] != 0xFF) return 0;
    const uint8_t marker = s[i + 1];
    if (marker == 0xFF) {  // fill byte
      ++i;
      continue;
    }
    if (marker == 0xD9) return i + 2;
    const size_t len = (static_cast<size_t>(s[i + 2]) << 8) | s[i + 3];
    i += 2 + len;
    if (marker != 0xDA) continue;
    // Entropy-coded data up to the next marker that is neither a stuffed 0xFF nor a restart marker.
    while (i + 1 < n &&
           !(s[i] == 0xFF && s[i + 1] != 0 && (s[i + 1] < 0xD0 || s[i + 1] > 0xD7) && s[i + 1] != 0xFF))
      ++i;
  }
  return i + 2 <= n && s[i] == 0xFF && s[i + 1] == 0xD9 ? i + 2 : 0;
}

// The second field of a chunk that holds two (interlaced capture: two JPEG pictures of half the
// frame's height, one after the other); 0 when there is none.
size_t SecondFieldAt(const uint8_t* s, size_t n) {
  size_t at = JpegEnd(s, n);
  if (at == 0) return 0;
  while (at + 4 <= n && !(s[at] == 0xFF && s[at + 1] == 0xD8)) ++at;  // padding between the fields
  return at + 4 <= n ? at : 0;
}

// The case of the code is ignored, so "mjpg" is accepted as well.
bool IsMjpg(const BITMAPINFOHEADER* in) {
  const FOURCC u = UpperFourCC(in->biCompression);
  return u == kFccMJPG || u == makeFourCC('J', 'P', 'E', 'G');
}

class MjpgDecompressor final : public Decompressor {
 public:
  ~MjpgDecompressor() override {
    if (m_tj != nullptr) tjDestroy(m_tj);
  }

  CodecResult Begin(const BITMAPINFOHEADER* in, size_t inSize, const BITMAPINFOHEADER* out) override {
    m_begun = false;
    m_warnings = 0;
    if (!ReadableHeader(in, inSize) || !IsMjpg(in) || !ValidOutput(in, out)) return kIcErrBadFormat;
    m_width = in->biWidth;
    // ValidOutput has limited the height to kMaxDimension, so abs cannot overflow.
    m_height = std::abs(in->biHeight);
    m_outBits = out->biBitCount;
    m_outBottomUp = out->biHeight > 0;
    m_outStride = DibStride(m_width, m_outBits);
    // The handle is created once and kept through End and later Begins; the destructor frees it.
    if (m_tj == nullptr && (m_tj = tjInitDecompress()) == nullptr) return kIcErrMemory;
    try {
      // TurboJPEG has no 5-5-5 output, so 16-bit frames are decoded to 24 bits here and then
      // packed. For 24 and 32 bits the decoder writes into the caller's buffer and this one stays
      // empty.
      m_bgr.assign(m_outBits == 16 ? DibStride(m_width, 24) * static_cast<size_t>(m_height) : 0, 0);
    } catch (...) {
      return kIcErrMemory;
    }
    m_begun = true;
    return kIcOk;
  }

  CodecResult Decompress(const void* src, size_t srcSize, void* dst, size_t dstSize) override {
    if (!m_begun) return kIcErrBadHandle;
    if (src == nullptr || dst == nullptr) return kIcErrBadParam;
    if (dstSize < m_outStride * static_cast<uint64_t>(m_height)) return kIcErrBadSize;
    const auto* s = static_cast<const uint8_t*>(src);
    if (srcSize < 4 || s[0] != 0xFF || s[1] != 0xD8) return kIcErrBadSize;  // not even the start of a picture
    int w = 0, h = 0, sub = 0, cs = 0;
    const auto len = static_cast<unsigned long>(srcSize);
    if (tjDecompressHeader3(m_tj, s, len, &w, &h, &sub, &cs) != 0) return kIcErrError;
    if (w != m_width) return kIcErrError;
    // One picture of the frame's size, or two fields of half its height, as interlaced capture writes
    // them. The fields are woven as ffmpeg weaves them: the first one into the frame's odd rows
    // (counted from 0 at the top), the second into its even rows.
    size_t second = 0;
    if (h != m_height) {
      if (2 * h != m_height || (second = SecondFieldAt(s, srcSize)) == 0) return kIcErrError;
      int w2 = 0, h2 = 0;
      if (tjDecompressHeader3(m_tj, s + second, static_cast<unsigned long>(srcSize - second), &w2, &h2, &sub,
                              &cs) != 0 ||
          w2 != w || h2 != h || !HasScanData(s + second, srcSize - second))
        return kIcErrError;
    }
    if (!HasScanData(s, second ? second : srcSize)) return kIcErrError;  // headers only: no picture at all
    const uint64_t stride24 = DibStride(m_width, 24);
    uint8_t* out = m_outBits == 16 ? m_bgr.data() : static_cast<uint8_t*>(dst);
    const uint64_t outStride = m_outBits == 16 ? stride24 : m_outStride;
    const int format = m_outBits == 32 ? TJPF_BGRX : TJPF_BGR;
    bool ok;
    if (second == 0) {
      ok = Accept(tjDecompress2(m_tj, s, len, out, w, static_cast<int>(outStride), h, format,
                                m_outBottomUp ? TJFLAG_BOTTOMUP : 0));
    } else {
      ok = decodeField(s, second, out, outStride, 1, h, format) &&
           decodeField(s + second, srcSize - second, out, outStride, 0, h, format);
    }
    if (ok && m_outBits == 16) {
      auto* d = static_cast<uint8_t*>(dst);
      for (int y = 0; y < m_height; ++y)
        PackBgr24ToRgb555(m_bgr.data() + stride24 * y, d + m_outStride * static_cast<uint64_t>(y), w);
    }
    return ok ? kIcOk : kIcErrError;
  }

  CodecResult End() override {
    if (m_begun && m_warnings > 1)
      g_TraceIt.Write("MJPG - frames decoded with warnings", static_cast<long>(m_warnings));
    m_begun = false;
    m_warnings = 0;
    return kIcOk;
  }
  FOURCC Handler() const override { return kFccMJPG; }

 private:
  // A warning still gives a picture: extraneous bytes (which webcams often send), or an entropy-coded
  // segment that ends early ("premature end of data segment": cheap webcams and some encoders), whose
  // missing rest libjpeg fills in. The picture is delivered, the warning counted, and the first one of a
  // decompression traced. Only an error (no picture at all) refuses the frame.
  bool Accept(int result) {
    if (result == 0) return true;
    if (tjGetErrorCode(m_tj) != TJERR_WARNING) return false;
    // Relaxed order is enough, since the counter guards no other data.
    g_mjpgWarnings.fetch_add(1, std::memory_order_relaxed);
    if (m_warnings++ == 0) g_TraceIt.Write("MJPG - warning", tjGetErrorStr2(m_tj));
    return true;
  }

  // One field of fieldHeight rows into every other row of the frame at out: parity 0 the top field
  // (the frame's rows 0, 2, 4... from the top), 1 the bottom one, in the output's row order.
  bool decodeField(const uint8_t* jpeg, size_t size, uint8_t* out, uint64_t stride, int parity,
                   int fieldHeight, int format) {
    // Bottom-up, the field's last row is the frame's row 2 * fieldHeight - 2 + parity from the top,
    // stored 1 - parity rows from the buffer's start.
    uint8_t* first = out + stride * static_cast<uint64_t>(m_outBottomUp ? 1 - parity : parity);
    return Accept(tjDecompress2(m_tj, jpeg, static_cast<unsigned long>(size), first, m_width,
                                static_cast<int>(2 * stride), fieldHeight, format,
                                m_outBottomUp ? TJFLAG_BOTTOMUP : 0));
  }

  tjhandle m_tj = nullptr;
  int m_width = 0, m_height = 0, m_outBits = 24;
  bool m_outBottomUp = true, m_begun = false;
  uint64_t m_outStride = 0;
  std::vector<uint8_t> m_bgr;
  uint64_t m_warnings = 0;  // frames decoded with a warning since Begin
};

// JPEG quality 1..100 from the compression options' 0..10000 (rounded; -1 = 75).
int JpegQuality(int32_t quality) {
  // Examples: 7549 gives 75, 7550 gives 76, and 0 is lifted to 1. Any negative value means the
  // default, not just -1.
  if (quality < 0) return 75;
  return std::clamp((quality + 50) / 100, 1, 100);
}

class MjpgCompressor final : public Compressor {
 public:
  CodecResult Begin(const BITMAPINFOHEADER* in, size_t inSize, const CompressOptions& options) override {
    m_jpeg.Release();
    if (!ReadableHeader(in, inSize) || in->biCompression != BI_RGB ||
        (in->biBitCount != 24 && in->biBitCount != 8))
      return kIcErrBadFormat;
    RawLayout l;
    if (!DescribeRawFormat(*in, &l)) return kIcErrBadFormat;
    m_gray = in->biBitCount == 8;
    m_width = l.width;
    m_height = l.height;
    m_stride = l.stride;
    m_frameSize = l.frameSize;
    m_bottomUp = !l.topDown;
    m_quality = JpegQuality(options.quality);
    const CodecResult begun = m_jpeg.Begin(m_width, m_height, m_gray);
    if (begun != kIcOk) return begun;
    BITMAPINFOHEADER h{};
    h.biSize = sizeof(h);
    h.biWidth = m_width;
    h.biHeight = m_height;
    h.biPlanes = 1;
    h.biBitCount = 24;
    h.biCompression = kFccMJPG;
    h.biSizeImage = static_cast<DWORD>(static_cast<uint64_t>(m_width) * m_height * 3);
    m_format.assign(reinterpret_cast<const uint8_t*>(&h), reinterpret_cast<const uint8_t*>(&h) + sizeof(h));
    return kIcOk;
  }
  const std::vector<uint8_t>& OutputFormat() const override { return m_format; }
  FOURCC Handler() const override { return kFccMJPG; }

  CodecResult Compress(const void* dib, size_t dibSize, bool forceKeyFrame, CompressedFrame* out) override {
    (void)forceKeyFrame;
    if (!m_jpeg.Begun()) return kIcErrBadHandle;
    if (dib == nullptr || out == nullptr) return kIcErrBadParam;
    if (dibSize < m_frameSize) return kIcErrBadSize;
    const CodecResult done = m_jpeg.Compress(static_cast<const uint8_t*>(dib), static_cast<int>(m_stride),
                                             m_bottomUp, m_quality, nullptr, &out->data, &out->size);
    if (done != kIcOk) return done;
    out->keyFrame = true;
    return kIcOk;
  }
  CodecResult End() override {
    m_jpeg.Release();
    return kIcOk;
  }

 private:
  TurboCompressor m_jpeg;
  std::vector<uint8_t> m_format;
  // Taken from the input by Begin and trusted by Compress, which checks only the byte count of a
  // frame.
  int m_width = 0, m_height = 0, m_quality = 75;
  uint64_t m_stride = 0, m_frameSize = 0;
  bool m_gray = false, m_bottomUp = true;
};

class MjpgCodec final : public Codec {
 public:
  CodecInfo Info() const override {
    return {kFccMJPG, "MJPG", "Motion JPEG (libjpeg-turbo)", true, true, false};
  }
  // Looks at the headers alone, with the same tests as MjpgDecompressor::Begin. A damaged frame
  // shows up only in Decompress.
  CodecResult DecompressQuery(const BITMAPINFOHEADER* in, size_t inSize,
                              const BITMAPINFOHEADER* out) const override {
    if (!ReadableHeader(in, inSize) || !IsMjpg(in) || !ValidOutput(in, out)) return kIcErrBadFormat;
    return kIcOk;
  }
  std::unique_ptr<Decompressor> CreateDecompressor() const override {
    return std::make_unique<MjpgDecompressor>();
  }
  // Must accept the same inputs as MjpgCompressor::Begin: uncompressed 24-bit colour or 8-bit
  // samples.
  CodecResult CompressQuery(const BITMAPINFOHEADER* in, size_t inSize) const override {
    RawLayout l;
    if (!ReadableHeader(in, inSize) || in->biCompression != BI_RGB ||
        (in->biBitCount != 24 && in->biBitCount != 8) || !DescribeRawFormat(*in, &l)) {
      return kIcErrBadFormat;
    }
    return kIcOk;
  }
  std::unique_ptr<Compressor> CreateCompressor() const override { return std::make_unique<MjpgCompressor>(); }
};

}  // namespace

// Counts over all decompressors in the process; neither Begin nor End resets it.
uint64_t MjpgDecodeWarnings() { return g_mjpgWarnings.load(std::memory_order_relaxed); }

// The first two codecs never accept the same raw layout for decompression, since IsYuvOrGray
// divides the layouts between them.
void CodecRegistry::RegisterBuiltins() {
  Register(std::make_unique<DibCodec>());
  Register(std::make_unique<RawYuvCodec>());
  Register(std::make_unique<MjpgCodec>());
}

}  // namespace tessaron
