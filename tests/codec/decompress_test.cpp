// Decompression of every raw format against an independent reference: each case makes a random frame
// of its input format, decodes it through the registry and compares every pixel with what a plain
// reading of the format (written here from the format's definition, floating-point BT.601 for YUV)
// says the picture is. Input buffers are exactly the frame's size, so a read past the frame shows
// under AddressSanitizer.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "codec/codec.h"
#include "pixel/convert.h"

namespace tessaron {
namespace {

// Each value needs a row in kFormats to be tested and a case in MakeFrame to be built.
// kPal8NoPalette is an 8-bit DIB without a colour table, whose bytes are read as grey levels.
enum class Fmt {
  kPal8,
  kPal8NoPalette,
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
  kY800,
  kGrey
};

// The name becomes part of the test name, so it may hold only letters, digits and underscores.
struct FmtInfo {
  Fmt fmt;
  const char* name;
  bool hasRowOrder;  // DIB formats come in both row orders; raw YUV is always top row first
  // Picks the tolerance: YUV formats may differ by 2 levels, the others must match exactly. It is
  // false for the two grey formats, whose bytes go unscaled into all three channels.
  bool yuv;
};

// Both the pixel table and the refusal test run over this list, so a format added here is covered
// by both.
const FmtInfo kFormats[] = {
    {Fmt::kPal8, "pal8", true, false},     {Fmt::kPal8NoPalette, "gray8dib", true, false},
    {Fmt::kRgb555, "rgb555", true, false}, {Fmt::kRgb565, "rgb565", true, false},
    {Fmt::kBgr24, "bgr24", true, false},   {Fmt::kBgrx32, "bgrx32", true, false},
    {Fmt::kYuy2, "yuy2", false, true},     {Fmt::kUyvy, "uyvy", false, true},
    {Fmt::kYvyu, "yvyu", false, true},     {Fmt::kI420, "i420", false, true},
    {Fmt::kYv12, "yv12", false, true},     {Fmt::kNv12, "nv12", false, true},
    {Fmt::kY800, "y800", false, false},    {Fmt::kGrey, "grey", false, false},
};

// Channels are int, not bytes, so that differences can go negative before std::abs. The order is
// that of the bytes in a 24-bit DIB.
struct Pixel {
  int b, g, r;
};

// Limits first and rounds afterwards, so the result fits a byte: 254.6 gives 255 and -3 gives 0.
int Clamp(double v) { return static_cast<int>(std::lround(std::min(255.0, std::max(0.0, v)))); }

// Video-range BT.601, where luma 16 is black and 235 is white. For example Y 81, U 90, V 240 gives
// yy = 75.7, so blue is -1.0 and becomes 0, green is -0.5 and becomes 0, and red is 254.4 and
// becomes 254.
Pixel Yuv(int y, int u, int v) {
  const double yy = 1.164383 * (y - 16), uu = u - 128, vv = v - 128;
  return {Clamp(yy + 2.017232 * uu), Clamp(yy - 0.391762 * uu - 0.812968 * vv), Clamp(yy + 1.596027 * vv)};
}

// A frame of the input format: the format block, the frame bytes, and the picture they stand for.
struct Frame {
  // The 40-byte header, followed directly by the palette or the colour masks where the format has
  // them. The decompressor gets this block with its full length.
  std::vector<uint8_t> block;
  std::vector<uint8_t> data;
  std::vector<Pixel> picture;  // top row first
  int w = 0, h = 0;
};

// Bytes of a DIB row, rounded up to a multiple of four. 641 pixels of 24 bits take 1923 bytes, so
// the row is 1924 long.
size_t Stride(int w, int bits) { return ((static_cast<size_t>(w) * bits + 31) / 32) * 4; }

// Fills the frame with random bytes and works out the expected picture from the same bytes,
// without calling the converters under test. Equal arguments give an equal frame, so a failure can
// be repeated. DIB row padding stays zero. topDown matters only for the DIB formats, as the others
// do not use dibRow.
Frame MakeFrame(Fmt fmt, int w, int h, bool topDown, uint32_t seed) {
  std::mt19937 rng(seed);
  auto byte = [&] { return static_cast<uint8_t>(rng() & 0xFF); };
  Frame f;
  f.w = w, f.h = h;
  f.picture.resize(static_cast<size_t>(w) * h);
  BITMAPINFOHEADER bi{};
  bi.biSize = 40, bi.biWidth = w, bi.biHeight = topDown ? -h : h, bi.biPlanes = 1;
  std::vector<uint8_t> extra;
  // Addresses the expected picture, top row first, whatever order the frame's bytes are stored in.
  auto at = [&](int x, int y) -> Pixel& { return f.picture[static_cast<size_t>(y) * w + x]; };
  // Byte offset of a picture row within a DIB. With 3 rows bottom-up, picture row 0 is stored
  // last, at 2 * stride.
  auto dibRow = [&](int py, size_t stride) { return (topDown ? py : h - 1 - py) * stride; };
  // Size of a chroma plane, rounded up so that the last column and row of an odd picture still
  // have a sample: 641 pixels need 321.
  const int cw = (w + 1) / 2, ch = (h + 1) / 2;
  switch (fmt) {
    case Fmt::kPal8:
    case Fmt::kPal8NoPalette: {
      bi.biBitCount = 8;
      std::vector<Pixel> pal(256);
      if (fmt == Fmt::kPal8) {
        bi.biClrUsed = 256;
        extra.resize(1024);
        for (int i = 0; i < 256; ++i) {
          // The braces fix the order of the three draws, so the palette is the same with every
          // compiler.
          pal[i] = {byte(), byte(), byte()};
          // A palette entry is four bytes: blue, green, red and a reserved one, which stays zero.
          extra[4 * i] = static_cast<uint8_t>(pal[i].b), extra[4 * i + 1] = static_cast<uint8_t>(pal[i].g);
          extra[4 * i + 2] = static_cast<uint8_t>(pal[i].r);
        }
      } else {
        // No table in the block and biClrUsed left at zero: the index itself is the grey level.
        for (int i = 0; i < 256; ++i) pal[i] = {i, i, i};
      }
      const size_t s = Stride(w, 8);
      f.data.resize(s * h);
      for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x) {
          const uint8_t v = byte();
          f.data[dibRow(y, s) + x] = v;
          at(x, y) = pal[v];
        }
      break;
    }
    case Fmt::kRgb555:
    case Fmt::kRgb565: {
      bi.biBitCount = 16;
      // A 16-bit BI_RGB DIB means 5-5-5. The 5-6-5 layout has to be announced by BI_BITFIELDS and
      // three masks after the header, in the order red, green, blue.
      if (fmt == Fmt::kRgb565) {
        bi.biCompression = BI_BITFIELDS;
        const uint32_t masks[3] = {0xF800, 0x07E0, 0x001F};
        extra.resize(12);
        std::memcpy(extra.data(), masks, 12);
      }
      const size_t s = Stride(w, 16);
      f.data.resize(s * h);
      for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x) {
          // All 16 bits are random, so 555 frames also carry a random bit 15, which must not
          // affect the picture.
          const unsigned p = byte() | (byte() << 8);
          // Stored low byte first, as DIB pixels are.
          f.data[dibRow(y, s) + 2 * x] = static_cast<uint8_t>(p),
                                    f.data[dibRow(y, s) + 2 * x + 1] = static_cast<uint8_t>(p >> 8);
          // 5 and 6 bits widened by repeating their top bits below them (31 -> 255, 63 -> 255).
          auto w5 = [](unsigned v) { return int((v << 3) | (v >> 2)); };
          auto w6 = [](unsigned v) { return int((v << 2) | (v >> 4)); };
          // Blue is in the low five bits of both layouts. Green has five bits in 555 and six in
          // 565, which moves red from bit 10 to bit 11.
          if (fmt == Fmt::kRgb555)
            at(x, y) = {w5(p & 31), w5((p >> 5) & 31), w5((p >> 10) & 31)};
          else
            at(x, y) = {w5(p & 31), w6((p >> 5) & 63), w5(p >> 11)};
        }
      break;
    }
    case Fmt::kBgr24:
    case Fmt::kBgrx32: {
      const int bpp = fmt == Fmt::kBgr24 ? 3 : 4;
      bi.biBitCount = static_cast<WORD>(bpp * 8);
      const size_t s = Stride(w, bpp * 8);
      f.data.resize(s * h);
      for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x) {
          uint8_t* p = &f.data[dibRow(y, s) + bpp * x];
          // The fourth byte of a 32-bit pixel is random too, so a decoder that lets it into the
          // colour fails.
          for (int i = 0; i < bpp; ++i) p[i] = byte();
          at(x, y) = {p[0], p[1], p[2]};
        }
      break;
    }
    case Fmt::kYuy2:
    case Fmt::kUyvy:
    case Fmt::kYvyu: {
      bi.biBitCount = 16;
      bi.biCompression = fmt == Fmt::kYuy2   ? makeFourCC('Y', 'U', 'Y', '2')
                         : fmt == Fmt::kUyvy ? makeFourCC('U', 'Y', 'V', 'Y')
                                             : makeFourCC('Y', 'V', 'Y', 'U');
      // Four bytes hold two pixels, and an odd width still takes a whole group: 3 pixels need 8
      // bytes. The row size is thus already a multiple of four.
      const size_t s = static_cast<size_t>(cw) * 4;
      f.data.resize(s * h);
      for (auto& v : f.data) v = byte();
      for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x) {
          // x / 2 finds the group and x & 1 the luma within it. Both pixels use the group's one U
          // and V without interpolation. At an odd width the last group's second luma belongs to
          // no pixel.
          const uint8_t* m = &f.data[y * s + (x / 2) * 4];
          int yy, u, v;
          if (fmt == Fmt::kYuy2)
            yy = m[(x & 1) * 2], u = m[1], v = m[3];
          else if (fmt == Fmt::kUyvy)
            yy = m[1 + (x & 1) * 2], u = m[0], v = m[2];
          else
            yy = m[(x & 1) * 2], v = m[1], u = m[3];
          at(x, y) = Yuv(yy, u, v);
        }
      break;
    }
    case Fmt::kI420:
    case Fmt::kYv12:
    case Fmt::kNv12: {
      bi.biBitCount = 12;
      bi.biCompression = fmt == Fmt::kI420   ? makeFourCC('I', '4', '2', '0')
                         : fmt == Fmt::kYv12 ? makeFourCC('Y', 'V', '1', '2')
                                             : makeFourCC('N', 'V', '1', '2');
      // Planes follow one another without row padding. A 3x3 picture has 9 luma bytes and two
      // chroma planes of 2x2, 17 bytes in all.
      const size_t luma = static_cast<size_t>(w) * h, chroma = static_cast<size_t>(cw) * ch;
      f.data.resize(luma + 2 * chroma);
      for (auto& v : f.data) v = byte();
      for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x) {
          // Each 2x2 block of pixels shares one chroma sample. In a 3x3 picture, pixel (2,2) uses
          // sample 1 * 2 + 1 = 3, the last one.
          const size_t c = static_cast<size_t>(y / 2) * cw + x / 2;
          int u, v;
          // I420 stores the U plane first and YV12 the V plane. NV12 has a single plane of U, V
          // pairs, hence the doubled index.
          if (fmt == Fmt::kI420)
            u = f.data[luma + c], v = f.data[luma + chroma + c];
          else if (fmt == Fmt::kYv12)
            v = f.data[luma + c], u = f.data[luma + chroma + c];
          else
            u = f.data[luma + 2 * c], v = f.data[luma + 2 * c + 1];
          at(x, y) = Yuv(f.data[static_cast<size_t>(y) * w + x], u, v);
        }
      break;
    }
    case Fmt::kY800:
    case Fmt::kGrey: {
      bi.biBitCount = 8;
      bi.biCompression = fmt == Fmt::kY800 ? makeFourCC('Y', '8', '0', '0') : makeFourCC('G', 'R', 'E', 'Y');
      f.data.resize(static_cast<size_t>(w) * h);
      // Rows have no padding and run from the top, so one index serves both the data and the
      // picture. The byte is the level as it stands: 16 stays 16 and is not stretched to black.
      for (size_t i = 0; i < f.data.size(); ++i) {
        f.data[i] = byte();
        f.picture[i] = {f.data[i], f.data[i], f.data[i]};
      }
      break;
    }
  }
  bi.biSizeImage = static_cast<DWORD>(f.data.size());
  // 40 bytes for most formats, 52 with the colour masks and 1064 with the palette.
  f.block.resize(40 + extra.size());
  std::memcpy(f.block.data(), &bi, 40);
  if (!extra.empty()) std::memcpy(f.block.data() + 40, extra.data(), extra.size());
  return f;
}

// Describes an uncompressed DIB. Top-down order is shown by a negative height, while the image
// size is always worked out from the positive one. The Locate test uses it for input headers as
// well.
BITMAPINFOHEADER Output(int w, int h, int bits, bool bottomUp = true) {
  BITMAPINFOHEADER o{};
  o.biSize = 40, o.biWidth = w, o.biHeight = bottomUp ? h : -h, o.biPlanes = 1;
  o.biBitCount = static_cast<WORD>(bits);
  o.biSizeImage = static_cast<DWORD>(Stride(w, bits) * h);
  return o;
}

// Only a view into the block: the vector must outlive the pointer and must not be resized while it
// is in use.
const BITMAPINFOHEADER* Header(const std::vector<uint8_t>& block) {
  return reinterpret_cast<const BITMAPINFOHEADER*>(block.data());
}

// One row of the table: an input format with its size and row order, and the depth and row order
// of the output asked for.
struct Case {
  FmtInfo fmt;
  int w, h;
  bool topDown;
  int outBits;
  bool outBottomUp;
};

// Gives names such as bgr24_641x3_td_to24, with "td" added at the end for top-down output. Names
// must differ between cases, so a new field in Case has to show up here too.
std::string CaseName(const testing::TestParamInfo<Case>& info) {
  const Case& c = info.param;
  return std::string(c.fmt.name) + "_" + std::to_string(c.w) + "x" + std::to_string(c.h) +
         (c.topDown ? "_td" : "_bu") + "_to" + std::to_string(c.outBits) + (c.outBottomUp ? "" : "td");
}

// The six formats with a row order run twice. Five small sizes at three depths plus the large one
// make 16 cases per order, so 6 * 2 * 16 + 8 * 16 = 320, and the top-down outputs add 14 more.
std::vector<Case> AllCases() {
  // One-pixel and odd sizes reach rounded-up chroma planes and row padding; 641 gives a long row
  // with a remainder after any even vector width.
  const std::pair<int, int> sizes[] = {{1, 1}, {3, 3}, {641, 3}, {33, 5}, {2, 1}, {640, 480}};
  std::vector<Case> cases;
  for (const auto& f : kFormats)
    for (const auto& [w, h] : sizes)
      for (int order = 0; order < (f.hasRowOrder ? 2 : 1); ++order)
        for (int bits : {24, 32, 16}) {
          if (w == 640 && bits != 24) continue;  // the large frame once, through the main path
          cases.push_back({f, w, h, order == 1, bits, true});
        }
  // Top-down output, once per format.
  for (const auto& f : kFormats) cases.push_back({f, 33, 5, false, 24, false});
  return cases;
}

class DecompressTable : public testing::TestWithParam<Case> {};

// Catches: wrong channel order, wrong chroma siting, rows in the wrong order or place, odd widths and
// heights read past the planes, SIMD tails, 16/32-bit packing.
TEST_P(DecompressTable, MatchesReference) {
  const Case& c = GetParam();
  // The seed depends only on the size, so a failing case gets the same bytes on each run: 33x5
  // uses 1234 + 231 + 5 = 1470.
  const Frame f = MakeFrame(c.fmt.fmt, c.w, c.h, c.topDown, 1234u + c.w * 7u + c.h);
  const BITMAPINFOHEADER out = Output(c.w, c.h, c.outBits, c.outBottomUp);
  auto d = CodecRegistry::Instance().LocateDecompressor(Header(f.block), f.block.size(), &out);
  ASSERT_TRUE(d);
  ASSERT_EQ(d->Begin(Header(f.block), f.block.size(), &out), kIcOk);
  const size_t stride = Stride(c.w, c.outBits);
  // Filled with a marker, so that a pixel the decoder skips does not pass as black.
  std::vector<uint8_t> dst(stride * c.h, 0xAB);
  std::vector<uint8_t> src = f.data;  // exactly the frame's size
  ASSERT_EQ(d->Decompress(src.data(), src.size(), dst.data(), dst.size()), kIcOk);
  // The YUV reference is floating-point, so the decoder's rounding may differ by up to 2 levels.
  // The other formats have exact results.
  const int tol = c.fmt.yuv ? 2 : 0;
  int worst = 0;
  // A reported pixel sets worst above the tolerance, which ends this loop as well, so a broken
  // format gives one message and not one per pixel.
  for (int y = 0; y < c.h && worst <= tol; ++y) {
    // The expected picture starts at the top, so for bottom-up output the rows are read from the
    // end of the buffer.
    const uint8_t* row = dst.data() + (c.outBottomUp ? c.h - 1 - y : y) * stride;
    for (int x = 0; x < c.w; ++x) {
      const Pixel& e = f.picture[static_cast<size_t>(y) * c.w + x];
      Pixel got;
      int t = tol;
      if (c.outBits == 16) {
        const unsigned p = row[2 * x] | (row[2 * x + 1] << 8);
        // The five-bit levels are only shifted back up, not widened: 255 was stored as 31 and
        // comes back as 248. That loss of up to 7 is what the wider tolerance below allows.
        got = {int(p & 31) << 3, int((p >> 5) & 31) << 3, int((p >> 10) & 31) << 3};
        t = tol + 7;                      // the low three bits are dropped
        if (c.fmt.fmt != Fmt::kRgb555) {  // 555 input is copied as it is
          EXPECT_EQ(p >> 15, 0u);
        }
      } else {
        // Serves 24 and 32 bits. The fourth byte of a 32-bit pixel is not compared, nor is row
        // padding.
        const uint8_t* p = row + x * (c.outBits / 8);
        got = {p[0], p[1], p[2]};
      }
      // The worst of the three channels decides, so an error in one of them cannot be averaged
      // away.
      const int diff = std::max({std::abs(got.b - e.b), std::abs(got.g - e.g), std::abs(got.r - e.r)});
      if (diff > t) {
        ADD_FAILURE() << "pixel " << x << "," << y << " got " << got.b << "," << got.g << "," << got.r
                      << " want " << e.b << "," << e.g << "," << e.r;
        worst = diff;
        break;
      }
    }
  }
  EXPECT_EQ(d->End(), kIcOk);
}

INSTANTIATE_TEST_SUITE_P(Formats, DecompressTable, testing::ValuesIn(AllCases()), CaseName);

// Catches: a frame one byte short being decoded (read past the caller's buffer), an output buffer too
// small being written.
TEST(Decompress, ShortInputAndSmallOutputAreRefused) {
  // The size is odd and the depth 24 for every format, so that padded rows and rounded-up chroma
  // planes count towards the required length.
  for (const auto& fi : kFormats) {
    SCOPED_TRACE(fi.name);
    const Frame f = MakeFrame(fi.fmt, 641, 3, false, 7);
    const BITMAPINFOHEADER out = Output(641, 3, 24);
    auto d = CodecRegistry::Instance().LocateDecompressor(Header(f.block), f.block.size(), &out);
    ASSERT_TRUE(d);
    ASSERT_EQ(d->Begin(Header(f.block), f.block.size(), &out), kIcOk);
    // A separate, shorter allocation and not just a smaller length, so that reading the missing
    // byte would really leave the buffer. For bgr24 that byte is only row padding (1923 of 1924
    // bytes are pixels), yet the frame is still refused.
    std::vector<uint8_t> src(f.data.begin(), f.data.end() - 1);
    std::vector<uint8_t> dst(Stride(641, 24) * 3);
    EXPECT_EQ(d->Decompress(src.data(), src.size(), dst.data(), dst.size()), kIcErrBadSize);
    // The buffer itself is large enough here; only the stated size is one short, so the refusal
    // must come from the size check.
    EXPECT_EQ(d->Decompress(f.data.data(), f.data.size(), dst.data(), dst.size() - 1), kIcErrBadSize);
    // A null source with a valid length is reported as a bad parameter, not as a bad size.
    EXPECT_EQ(d->Decompress(nullptr, f.data.size(), dst.data(), dst.size()), kIcErrBadParam);
  }
}

// Locating a decompressor does not make it ready: without Begin, even a valid frame and a large
// enough buffer give kIcErrBadHandle.
TEST(Decompress, BeforeBeginIsRefused) {
  const Frame f = MakeFrame(Fmt::kBgr24, 3, 3, false, 1);
  const BITMAPINFOHEADER out = Output(3, 3, 24);
  auto d = CodecRegistry::Instance().LocateDecompressor(Header(f.block), f.block.size(), &out);
  ASSERT_TRUE(d);
  std::vector<uint8_t> dst(Stride(3, 24) * 3);
  EXPECT_EQ(d->Decompress(f.data.data(), f.data.size(), dst.data(), dst.size()), kIcErrBadHandle);
}

// Catches: formats that no decompressor reads being accepted (the engine must see "none" and report
// it), mismatched output sizes, outputs other than BI_RGB 16/24/32, a block shorter than its header.
TEST(Locate, RefusesWhatNoneCanDecode) {
  auto& reg = CodecRegistry::Instance();
  BITMAPINFOHEADER in = Output(64, 48, 24);
  BITMAPINFOHEADER out = Output(64, 48, 24);
  // The plain pair is accepted first. The cases after it spoil one property of that pair at a
  // time, so each refusal can be put down to that property.
  EXPECT_TRUE(reg.LocateDecompressor(&in, sizeof(in), &out));

  BITMAPINFOHEADER unknown = in;
  unknown.biCompression = makeFourCC('A', 'B', 'C', 'D');
  EXPECT_FALSE(reg.LocateDecompressor(&unknown, sizeof(unknown), &out));
  BITMAPINFOHEADER fourBit = in;
  fourBit.biBitCount = 4;
  EXPECT_FALSE(reg.LocateDecompressor(&fourBit, sizeof(fourBit), &out));
  // One column or one row of difference is enough for a refusal: the decompressors do not scale.
  BITMAPINFOHEADER wider = out;
  wider.biWidth = 65;
  EXPECT_FALSE(reg.LocateDecompressor(&in, sizeof(in), &wider));
  BITMAPINFOHEADER taller = out;
  taller.biHeight = 47;
  EXPECT_FALSE(reg.LocateDecompressor(&in, sizeof(in), &taller));
  BITMAPINFOHEADER outYuv = out;
  outYuv.biCompression = makeFourCC('Y', 'U', 'Y', '2');
  EXPECT_FALSE(reg.LocateDecompressor(&in, sizeof(in), &outYuv));
  BITMAPINFOHEADER out8 = Output(64, 48, 8);
  EXPECT_FALSE(reg.LocateDecompressor(&in, sizeof(in), &out8));
  // The header is complete in memory but its stated length is one byte short.
  EXPECT_FALSE(reg.LocateDecompressor(&in, sizeof(in) - 1, &out));
  // Both widths are zero, so the sizes agree and the refusal is due to the zero itself.
  BITMAPINFOHEADER zero = in;
  zero.biWidth = 0;
  BITMAPINFOHEADER zeroOut = out;
  zeroOut.biWidth = 0;
  EXPECT_FALSE(reg.LocateDecompressor(&zero, sizeof(zero), &zeroOut));
  // 16-bit masks other than 565 and 555 are not read.
  std::vector<uint8_t> block(52);
  // The block is 52 bytes: the header and three masks of four bytes, here for a 4-4-4 layout.
  BITMAPINFOHEADER bf = Output(64, 48, 16);
  bf.biCompression = BI_BITFIELDS;
  std::memcpy(block.data(), &bf, 40);
  const uint32_t odd[3] = {0x000F, 0x00F0, 0x0F00};
  std::memcpy(block.data() + 40, odd, 12);
  EXPECT_FALSE(reg.LocateDecompressor(Header(block), block.size(), &out));
  // Begin on a decompressor with a format it does not read fails too.
  auto d = reg.LocateDecompressor(&in, sizeof(in), &out);
  ASSERT_TRUE(d);
  // Begin checks the format again and does not rely on the earlier search, which had been made
  // with a different header.
  EXPECT_NE(d->Begin(&unknown, sizeof(unknown), &out), kIcOk);
}

// The 16-bit values the capture engine relies on (full level 31 widened to 255, bit 15 ignored).
TEST(Convert, Rgb555EdgeValues) {
  // White, blue, green, red, and a pixel with only bit 15 set, which must come out black. The
  // expected bytes are in the order blue, green, red, so 0x001F gives 255, 0, 0.
  const uint16_t in[5] = {0x7FFF, 0x001F, 0x03E0, 0x7C00, 0x8000};
  uint8_t out[15];
  ConvertRgb555ToBgr24(reinterpret_cast<const uint8_t*>(in), 10, out, 15, 5, 1);
  const uint8_t want[15] = {255, 255, 255, 255, 0, 0, 0, 255, 0, 0, 0, 255, 0, 0, 0};
  EXPECT_EQ(0, std::memcmp(out, want, 15));
  // The fourth byte, 40, is dropped and the others keep their order.
  const uint8_t x[4] = {10, 20, 30, 40};
  uint8_t y[3];
  ConvertBgrx32ToBgr24(x, 4, y, 3, 1, 1);
  EXPECT_EQ(y[0], 10);
  EXPECT_EQ(y[1], 20);
  EXPECT_EQ(y[2], 30);
}

// A 321-pixel 16-bit frame: source rows of 644 bytes, destination rows of 964; every row in place and
// the destination padding untouched.
TEST(Convert, OddWidthFrameKeepsRowsInPlace) {
  const int w = 321, h = 4;
  std::vector<uint8_t> src(644 * h), dst(964 * h, 0xEE);
  for (int y = 0; y < h; ++y)
    for (int x = 0; x < w; ++x) {
      // The row number goes into red and the column into blue, so a pixel read from the wrong row
      // or column changes a channel.
      const uint16_t p = static_cast<uint16_t>((y << 10) | (x & 31));
      std::memcpy(&src[644 * y + 2 * x], &p, 2);
    }
  ConvertRgb555ToBgr24(src.data(), 644, dst.data(), 964, w, h);
  for (int y = 0; y < h; ++y) {
    // The last pixel of the row. 320 & 31 is 0, so blue must be 0, which also differs from the
    // 0xEE fill and proves the pixel was written.
    EXPECT_EQ(dst[964 * y + 3 * 320], (320 & 31) << 3);
    // Red of the first pixel tells which source row was read: 0, 8, 16 or 24. The widening adds
    // nothing here, as y is below 4 and its top bits are zero.
    EXPECT_EQ(dst[964 * y + 2], y << 3);
    // 321 pixels fill bytes 0 to 962, so byte 963 is the row's only padding.
    EXPECT_EQ(dst[964 * y + 963], 0xEE);
  }
}

// The vector kernels against the plain ones, byte for byte, over every width up to 100 (all tails) and
// random samples. Catches lane-order and shuffle mistakes in the SSSE3 and AVX2 paths.
TEST(Kernels, VectorMatchesPlainExactly) {
  const RowKernels& c = PlainKernels();
  // Only the kernel sets that this machine can run are tested, so a pass says nothing about the
  // others.
  for (const RowKernels* set : RunnableKernels()) {
    const RowKernels& k = *set;
    std::mt19937 rng(99);
    for (int w = 1; w <= 100; ++w) {
      // Room for the widest input, four bytes per pixel, with 8 bytes to spare. The same three
      // buffers serve as packed pixels or as separate planes, depending on the kernel.
      std::vector<uint8_t> a(w * 4 + 8), b(w * 4 + 8), v(w * 4 + 8);
      for (auto* p : {&a, &b, &v})
        for (auto& x : *p) x = static_cast<uint8_t>(rng());
      // Exactly one row of output without slack, so a vector store past the end of the row shows
      // under AddressSanitizer.
      std::vector<uint8_t> o1(w * 3), o2(w * 3);
      // Both outputs are reused from kernel to kernel. Each line below runs the vector kernel into
      // o1, then the plain one into o2, and compares them at once, before the next kernel
      // overwrites both.
      auto check = [&](const char* what) {
        EXPECT_EQ(o1, o2) << what << " width " << w << " (" << k.name << ")";
      };
      k.yuy2(a.data(), o1.data(), w), c.yuy2(a.data(), o2.data(), w), check("yuy2");
      k.uyvy(a.data(), o1.data(), w), c.uyvy(a.data(), o2.data(), w), check("uyvy");
      k.yvyu(a.data(), o1.data(), w), c.yvyu(a.data(), o2.data(), w), check("yvyu");
      k.i420(a.data(), b.data(), v.data(), o1.data(), w), c.i420(a.data(), b.data(), v.data(), o2.data(), w),
          check("i420");
      // Here b holds the interleaved U, V pairs; v is not used.
      k.nv12(a.data(), b.data(), o1.data(), w), c.nv12(a.data(), b.data(), o2.data(), w), check("nv12");
      k.rgb555(a.data(), o1.data(), w), c.rgb555(a.data(), o2.data(), w), check("rgb555");
      k.rgb565(a.data(), o1.data(), w), c.rgb565(a.data(), o2.data(), w), check("rgb565");
      k.bgrx32(a.data(), o1.data(), w), c.bgrx32(a.data(), o2.data(), w), check("bgrx32");
      k.gray8(a.data(), o1.data(), w), c.gray8(a.data(), o2.data(), w), check("gray8");
      k.i420Full(a.data(), b.data(), v.data(), o1.data(), w),
          c.i420Full(a.data(), b.data(), v.data(), o2.data(), w), check("i420Full");
      k.i444(a.data(), b.data(), v.data(), o1.data(), w), c.i444(a.data(), b.data(), v.data(), o2.data(), w),
          check("i444");
      k.i444Full(a.data(), b.data(), v.data(), o1.data(), w),
          c.i444Full(a.data(), b.data(), v.data(), o2.data(), w), check("i444Full");
      k.gbrp(a.data(), b.data(), v.data(), o1.data(), w), c.gbrp(a.data(), b.data(), v.data(), o2.data(), w),
          check("gbrp");
      k.rgb24(a.data(), o1.data(), w), c.rgb24(a.data(), o2.data(), w), check("rgb24");
    }
  }
}

// Every Y, U, V combination stays within 2 levels of the floating-point BT.601 formula.
TEST(Kernels, YuvMatchesBt601Everywhere) {
  // Only the largest difference is kept and checked once at the end, because the loops cover 256 *
  // 86 * 86, about 1.9 million combinations. U and V go in steps of 3, which includes both 0 and
  // 255.
  int worst = 0;
  for (int y = 0; y < 256; ++y)
    for (int u = 0; u < 256; u += 3)
      for (int v = 0; v < 256; v += 3) {
        uint8_t d[3];
        YuvToBgr(y, u, v, d);
        const Pixel e = Yuv(y, u, v);
        worst = std::max({worst, std::abs(d[0] - e.b), std::abs(d[1] - e.g), std::abs(d[2] - e.r)});
      }
  EXPECT_LE(worst, 2);
}

// The full-range coefficients against the floating-point JPEG formula (Y, Cb, Cr all 0..255).
TEST(Kernels, FullRangeYuvMatchesJpegFormulaEverywhere) {
  // The same walk as in the BT.601 test, with a tighter limit of 1 level.
  int worst = 0;
  for (int y = 0; y < 256; ++y)
    for (int u = 0; u < 256; u += 3)
      for (int v = 0; v < 256; v += 3) {
        uint8_t d[3];
        YuvFullToBgr(y, u, v, d);
        // Full-range luma has no offset of 16 and no scaling, so Y is used as it is. With Y 100
        // and both chroma values 129, blue is 101.8 and becomes 102, green is 98.95 and becomes
        // 99, and red is 101.4 and becomes 101.
        const int b = Clamp(y + 1.772 * (u - 128));
        const int g = Clamp(y - 0.344136 * (u - 128) - 0.714136 * (v - 128));
        const int r = Clamp(y + 1.402 * (v - 128));
        worst = std::max({worst, std::abs(d[0] - b), std::abs(d[1] - g), std::abs(d[2] - r)});
      }
  EXPECT_LE(worst, 1);
}

}  // namespace
}  // namespace tessaron
