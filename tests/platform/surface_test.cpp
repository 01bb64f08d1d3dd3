#include "tessaron/surface.h"

#include <gtest/gtest.h>

#include <cstring>
#include <vector>

namespace tessaron {
namespace {

// A 24-bit or 8-bit DIB built row by row from a top-down picture function.
struct Dib {
  std::vector<uint8_t> header;
  std::vector<uint8_t> bits;
  const BITMAPINFO* info() const { return reinterpret_cast<const BITMAPINFO*>(header.data()); }
};

template <typename F>
Dib makeDib(int w, int h, int bitCount, bool bottomUp, F topDownPixel) {
  Dib d;
  d.header.assign(sizeof(BITMAPINFOHEADER) + (bitCount == 8 ? 1024 : 0), 0);
  auto* bih = reinterpret_cast<BITMAPINFOHEADER*>(d.header.data());
  bih->biSize = 40;
  bih->biWidth = w;
  bih->biHeight = bottomUp ? h : -h;
  bih->biPlanes = 1;
  bih->biBitCount = static_cast<WORD>(bitCount);
  bih->biCompression = BI_RGB;
  if (bitCount == 8) {
    bih->biClrUsed = 256;
    auto* pal = reinterpret_cast<RGBQUAD*>(d.header.data() + 40);
    for (int i = 0; i < 256; ++i)
      pal[i] = {static_cast<BYTE>(i), static_cast<BYTE>(i), static_cast<BYTE>(i), 0};
  }
  size_t stride = ((bitCount * w + 31) / 32) * 4;
  d.bits.assign(stride * h, 0xCD);
  for (int y = 0; y < h; ++y) {
    uint8_t* row = d.bits.data() + (bottomUp ? h - 1 - y : y) * stride;
    for (int x = 0; x < w; ++x) {
      Color c = topDownPixel(x, y);
      if (bitCount == 24) {
        row[x * 3] = c & 0xFF;
        row[x * 3 + 1] = (c >> 8) & 0xFF;
        row[x * 3 + 2] = (c >> 16) & 0xFF;
      } else {
        row[x] = c & 0xFF;
      }
    }
  }
  return d;
}

Color grayColor(int v) { return static_cast<Color>(v * 0x010101); }

TEST(Surface, NewAndResizedSurfacesAreWhite) {
  Surface s(5, 4);
  EXPECT_EQ(s.pixel(0, 0), kWhite);
  EXPECT_EQ(s.pixel(4, 3), kWhite);
  s.fill(kBlack);
  s.resize(3, 2);
  EXPECT_EQ(s.width(), 3);
  EXPECT_EQ(s.pixel(2, 1), kWhite);
  s.resize(-5, -1);
  EXPECT_EQ(s.width(), 0);
  EXPECT_EQ(s.height(), 0);
  s.fill(kRed);  // no pixels: nothing to do, nothing to crash
}

TEST(Surface, RectangleOutlineLeavesRightAndBottomEdgeInsideAndInteriorAlone) {
  Surface s(64, 48);
  s.fill(kWhite);
  s.rectangleOutline({10, 10, 50, 40}, kRed);
  for (int y = 0; y < 48; ++y)
    for (int x = 0; x < 64; ++x) {
      bool inBox = x >= 10 && x <= 49 && y >= 10 && y <= 39;
      bool onEdge = inBox && (x == 10 || x == 49 || y == 10 || y == 39);
      ASSERT_EQ(s.pixel(x, y), onEdge ? kRed : kWhite) << x << "," << y;
    }
}

TEST(Surface, DrawingIsClippedToTheSurface) {
  Surface s(8, 8);
  s.frameRect({-5, -5, 100, 100}, kBlack);  // every edge outside: nothing visible
  for (int y = 0; y < 8; ++y)
    for (int x = 0; x < 8; ++x) EXPECT_EQ(s.pixel(x, y), kWhite);
  s.frameRect({0, 0, 8, 8}, kBlack);
  EXPECT_EQ(s.pixel(0, 0), kBlack);
  EXPECT_EQ(s.pixel(7, 7), kBlack);
  EXPECT_EQ(s.pixel(3, 3), kWhite);
  s.fillRect({6, 6, 4000000, 4000000}, kRed);
  EXPECT_EQ(s.pixel(7, 7), kRed);
}

struct UnscaledCase {
  int width, height, bitCount;
  bool bottomUp;
};

class UnscaledDraw : public ::testing::TestWithParam<UnscaledCase> {};

// Catches flipped pictures, sheared odd-width rows and palette mistakes.
TEST_P(UnscaledDraw, CopiesEveryPixelTheRightWayUp) {
  auto c = GetParam();
  auto pic = [&](int x, int y) -> Color {
    if (c.bitCount == 8) return static_cast<Color>((x * 7 + y * 13) & 0xFF);
    return static_cast<Color>(((x * 5) & 0xFF) << 16 | ((y * 3) & 0xFF) << 8 | ((x + y) & 0xFF));
  };
  Dib d = makeDib(c.width, c.height, c.bitCount, c.bottomUp, pic);
  for (StretchMode mode : {StretchMode::ColorOnColor, StretchMode::Halftone}) {
    Surface s(c.width + 4, c.height + 4);
    RECT dest{2, 1, 2 + c.width, 1 + c.height};
    EXPECT_EQ(s.stretchDIBits(dest, {0, 0, c.width, c.height}, d.bits.data(), d.info(), mode), c.height);
    for (int y = 0; y < c.height; ++y)
      for (int x = 0; x < c.width; ++x) {
        Color want = c.bitCount == 8 ? grayColor(static_cast<int>(pic(x, y))) : pic(x, y);
        ASSERT_EQ(s.pixel(x + 2, y + 1), want) << x << "," << y;
      }
    EXPECT_EQ(s.pixel(0, 0), kWhite);
    EXPECT_EQ(s.pixel(c.width + 2, c.height + 1), kWhite);
  }
}

INSTANTIATE_TEST_SUITE_P(Dibs, UnscaledDraw,
                         ::testing::Values(UnscaledCase{1, 1, 24, true}, UnscaledCase{3, 2, 24, true},
                                           UnscaledCase{641, 3, 24, true}, UnscaledCase{641, 3, 24, false},
                                           UnscaledCase{641, 3, 8, true}, UnscaledCase{5, 7, 8, false}));

TEST(Surface, NearestScaleRepeatsPixels) {
  Dib d = makeDib(2, 2, 24, true,
                  [](int x, int y) { return Color(x == 0 ? (y == 0 ? kRed : kBlack) : 0x0000FF00); });
  Surface s(4, 4);
  s.stretchDIBits({0, 0, 4, 4}, {0, 0, 2, 2}, d.bits.data(), d.info(), StretchMode::ColorOnColor);
  EXPECT_EQ(s.pixel(0, 0), kRed);
  EXPECT_EQ(s.pixel(1, 1), kRed);
  EXPECT_EQ(s.pixel(0, 3), kBlack);
  EXPECT_EQ(s.pixel(3, 0), 0x0000FF00u);
}

TEST(Surface, HalftoneAveragesAreasExactly) {
  // 2:1 down: each destination pixel is the mean of a 2x2 block.
  Dib d = makeDib(4, 2, 24, true, [](int x, int y) { return grayColor(x * 40 + y * 100); });
  Surface s(2, 1);
  s.stretchDIBits({0, 0, 2, 1}, {0, 0, 4, 2}, d.bits.data(), d.info(), StretchMode::Halftone);
  EXPECT_EQ(s.pixel(0, 0), grayColor((0 + 40 + 100 + 140) / 4));
  EXPECT_EQ(s.pixel(1, 0), grayColor((80 + 120 + 180 + 220) / 4));

  // A uniform picture stays uniform at any ratio, up or down.
  Dib u = makeDib(37, 23, 24, false, [](int, int) { return Color(0x00123456); });
  for (auto [w, h] : {std::pair{80, 60}, std::pair{11, 7}, std::pair{37, 100}}) {
    Surface t(w, h);
    t.stretchDIBits({0, 0, w, h}, {0, 0, 37, 23}, u.bits.data(), u.info(), StretchMode::Halftone);
    for (int y = 0; y < h; ++y)
      for (int x = 0; x < w; ++x)
        ASSERT_EQ(t.pixel(x, y), 0x00123456u) << w << "x" << h << " at " << x << "," << y;
  }
}

TEST(Surface, HalftoneOfAnEdgeIsSmooth) {
  // Black left half, white right half, 3:1 down to a width that puts the edge inside a cell.
  Dib d = makeDib(9, 1, 8, true, [](int x, int) { return Color(x < 4 ? 0 : 255); });
  Surface s(3, 1);
  s.stretchDIBits({0, 0, 3, 1}, {0, 0, 9, 1}, d.bits.data(), d.info(), StretchMode::Halftone);
  EXPECT_EQ(s.pixel(0, 0), kBlack);
  EXPECT_EQ(s.pixel(1, 0), grayColor(170));  // two of three source pixels white
  EXPECT_EQ(s.pixel(2, 0), kWhite);
}

TEST(Surface, DestinationPartlyOutsideIsClipped) {
  Dib d = makeDib(100, 80, 24, true, [](int x, int y) { return Color((x & 0xFF) << 16 | (y & 0xFF)); });
  Surface s(40, 30);
  for (StretchMode mode : {StretchMode::ColorOnColor, StretchMode::Halftone}) {
    s.fill(kWhite);
    EXPECT_GT(s.stretchDIBits({-50, -20, 150, 140}, {0, 0, 100, 80}, d.bits.data(), d.info(), mode), 0);
    // Destination pixel (x, y) maps to source (x + 50) / 2, (y + 20) / 2.
    EXPECT_EQ(s.pixel(0, 0) >> 16, 25u);
    EXPECT_EQ(s.pixel(39, 29) >> 16, 44u);
  }
  EXPECT_EQ(
      s.stretchDIBits({100, 100, 200, 200}, {0, 0, 100, 80}, d.bits.data(), d.info(), StretchMode::Halftone),
      80)
      << "entirely outside: nothing drawn, no crash";
}

TEST(Surface, BadHeadersAndEmptyRectanglesDrawNothing) {
  Dib d = makeDib(4, 4, 24, true, [](int, int) { return kBlack; });
  Surface s(8, 8);
  auto* bih = reinterpret_cast<BITMAPINFOHEADER*>(d.header.data());
  struct Bad {
    const char* what;
    void (*mutate)(BITMAPINFOHEADER*);
  } bad[] = {
      {"16-bit", [](BITMAPINFOHEADER* h) { h->biBitCount = 16; }},
      {"compressed", [](BITMAPINFOHEADER* h) { h->biCompression = makeFourCC('M', 'J', 'P', 'G'); }},
      {"zero width", [](BITMAPINFOHEADER* h) { h->biWidth = 0; }},
      {"negative width", [](BITMAPINFOHEADER* h) { h->biWidth = -4; }},
      {"zero height", [](BITMAPINFOHEADER* h) { h->biHeight = 0; }},
  };
  for (auto& b : bad) {
    BITMAPINFOHEADER saved = *bih;
    b.mutate(bih);
    EXPECT_EQ(s.stretchDIBits({0, 0, 8, 8}, {0, 0, 4, 4}, d.bits.data(), d.info(), StretchMode::Halftone), 0)
        << b.what;
    *bih = saved;
  }
  EXPECT_EQ(s.stretchDIBits({0, 0, 0, 8}, {0, 0, 4, 4}, d.bits.data(), d.info(), StretchMode::Halftone), 0);
  EXPECT_EQ(s.stretchDIBits({0, 0, 8, 8}, {2, 2, 2, 4}, d.bits.data(), d.info(), StretchMode::Halftone), 0);
  EXPECT_EQ(s.stretchDIBits({0, 0, 8, 8}, {0, 0, 4, 4}, nullptr, d.info(), StretchMode::Halftone), 0);
  for (int y = 0; y < 8; ++y)
    for (int x = 0; x < 8; ++x) ASSERT_EQ(s.pixel(x, y), kWhite);
}

}  // namespace
}  // namespace tessaron

namespace tessaron {
namespace {

TEST(Surface, HalftoneOfAVeryLargeReductionKeepsEveryRow) {
  // 200 rows into 2: each cell sums 100 rows; a mistake that drops rows shows as a darker result.
  Dib d = makeDib(3, 200, 8, true, [](int, int y) { return Color(y < 100 ? 200 : 100); });
  Surface s(3, 2);
  s.stretchDIBits({0, 0, 3, 2}, {0, 0, 3, 200}, d.bits.data(), d.info(), StretchMode::Halftone);
  EXPECT_EQ(s.pixel(1, 0), grayColor(200));
  EXPECT_EQ(s.pixel(1, 1), grayColor(100));
}

}  // namespace
}  // namespace tessaron

#include "platform/scale.h"

namespace tessaron {
namespace {

// The mean of the source area a destination pixel covers, from exact integer overlaps: the reference the
// area scale is checked against, channel by channel (0 blue, 1 green, 2 red).
double exactMean(const std::vector<Color>& pic, int picWidth, const RECT& src, int dw, int dh, int dx, int dy,
                 int channel) {
  const int64_t sw = src.right - src.left, sh = src.bottom - src.top;
  double sum = 0;
  for (int64_t sy = dy * sh / dh; sy < ((dy + 1) * sh + dh - 1) / dh; ++sy) {
    int64_t oy = std::min<int64_t>((dy + 1) * sh, (sy + 1) * dh) - std::max<int64_t>(dy * sh, sy * dh);
    for (int64_t sx = dx * sw / dw; sx < ((dx + 1) * sw + dw - 1) / dw; ++sx) {
      int64_t ox = std::min<int64_t>((dx + 1) * sw, (sx + 1) * dw) - std::max<int64_t>(dx * sw, sx * dw);
      Color c = pic[static_cast<size_t>(src.top + sy) * picWidth + src.left + sx];
      sum += static_cast<double>(ox * oy) * ((c >> (8 * channel)) & 0xFF);
    }
  }
  return sum / static_cast<double>(sw * sh);
}

// Runs a test once with each set of kernels the processor has, then goes back to the best.
class ScaleKernelsTest : public ::testing::TestWithParam<ScaleKernels> {
 protected:
  void SetUp() override {
    if (setScaleKernels(GetParam()) != GetParam()) GTEST_SKIP() << "this processor lacks these kernels";
  }
  void TearDown() override { setScaleKernels(ScaleKernels::Best); }
};

std::string kernelsName(const ::testing::TestParamInfo<ScaleKernels>& info) {
  switch (info.param) {
    case ScaleKernels::Scalar:
      return "Scalar";
    case ScaleKernels::Sse2:
      return "Sse2";
    case ScaleKernels::Ssse3:
      return "Ssse3";
    case ScaleKernels::Avx2:
      return "Avx2";
    default:
      return "Best";
  }
}

// A picture with no structure the scaler could get right by luck.
std::vector<Color> noisePicture(int w, int h, uint32_t seed) {
  std::vector<Color> pic(static_cast<size_t>(w) * h);
  uint32_t v = seed;
  for (auto& c : pic) {
    v = v * 1664525u + 1013904223u;
    c = v >> 8;
  }
  return pic;
}

struct AreaCase {
  int picWidth, picHeight;
  RECT src;
  RECT dest;
  int surfaceWidth, surfaceHeight;
};

// Draws `c` with HALFTONE from a 24-bit and a gray-free 8-bit picture, both row orders, and checks every
// visible pixel against the exact mean (within one level) and that nothing outside the destination moved.
void checkAreaCase(const AreaCase& c, bool integerRatio) {
  std::vector<Color> pic =
      noisePicture(c.picWidth, c.picHeight, static_cast<uint32_t>(c.picWidth * 31 + c.picHeight));
  for (int bitCount : {24, 8}) {
    std::vector<Color> shown = pic;
    std::vector<RGBQUAD> palette(256);
    for (int i = 0; i < 256; ++i)
      palette[i] = {static_cast<BYTE>(i * 7), static_cast<BYTE>(255 - i), static_cast<BYTE>(i * 3 + 1), 0};
    if (bitCount == 8)
      for (auto& p : shown) {
        const RGBQUAD& q = palette[p & 0xFF];
        p = (Color{q.rgbRed} << 16) | (Color{q.rgbGreen} << 8) | q.rgbBlue;
      }
    for (bool bottomUp : {true, false}) {
      Dib d = makeDib(c.picWidth, c.picHeight, bitCount, bottomUp,
                      [&](int x, int y) { return pic[static_cast<size_t>(y) * c.picWidth + x]; });
      if (bitCount == 8) std::memcpy(d.header.data() + 40, palette.data(), 1024);
      Surface s(c.surfaceWidth, c.surfaceHeight);
      s.fill(0x00A5A5A5);
      s.stretchDIBits(c.dest, c.src, d.bits.data(), d.info(), StretchMode::Halftone);
      const int dw = c.dest.right - c.dest.left, dh = c.dest.bottom - c.dest.top;
      for (int y = 0; y < c.surfaceHeight; ++y)
        for (int x = 0; x < c.surfaceWidth; ++x) {
          const Color got = s.pixel(x, y);
          const bool inside = x >= c.dest.left && x < c.dest.right && y >= c.dest.top && y < c.dest.bottom;
          if (!inside) {
            ASSERT_EQ(got, 0x00A5A5A5u) << "outside the destination at " << x << "," << y;
            continue;
          }
          ASSERT_EQ(got >> 24, 0u);
          for (int ch = 0; ch < 3; ++ch) {
            double want = exactMean(shown, c.picWidth, c.src, dw, dh, x - c.dest.left, y - c.dest.top, ch);
            int v = static_cast<int>((got >> (8 * ch)) & 0xFF);
            if (integerRatio)  // equal weights: the mean rounded, halves up
              ASSERT_EQ(v, static_cast<int>(want + 0.5))
                  << bitCount << "-bit at " << x << "," << y << " ch " << ch;
            else
              ASSERT_NEAR(v, want, 1.0) << bitCount << "-bit at " << x << "," << y << " ch " << ch;
          }
        }
    }
  }
}

TEST_P(ScaleKernelsTest, IntegerReductionsGiveTheRoundedMean) {
  // 2:1 and 3:1 on both axes, odd widths on either side of every vector step, a source part, and
  // destinations that stick out of the surface on each side.
  for (int dw = 1; dw <= 40; ++dw)
    checkAreaCase({2 * dw + 1, 6, {0, 0, 2 * dw, 6}, {0, 0, dw, 3}, dw, 3}, true);
  for (int dw : {1, 5, 8, 13, 27}) checkAreaCase({3 * dw, 9, {0, 0, 3 * dw, 9}, {0, 0, dw, 3}, dw, 3}, true);
  checkAreaCase({101, 40, {7, 5, 101, 39}, {-9, -4, 38, 13}, 30, 12}, true);  // 94x34 -> 47x17, clipped
  checkAreaCase({60, 30, {0, 0, 60, 30}, {10, 6, 40, 21}, 25, 18}, true);     // right and bottom clipped
  checkAreaCase({90, 27, {0, 0, 90, 27}, {-4, 2, 26, 11}, 40, 16}, true);     // 3:1, left clipped
  checkAreaCase({8, 6, {2, 0, 6, 6}, {1, 1, 3, 4}, 4, 5}, true);              // 4x6 part -> 2x3
}

TEST_P(ScaleKernelsTest, AnyRatioIsWithinOneLevelOfTheExactMean) {
  const AreaCase cases[] = {
      {64, 48, {0, 0, 64, 48}, {0, 0, 80, 60}, 80, 60},     // 4:5 up
      {37, 23, {0, 0, 37, 23}, {0, 0, 111, 70}, 111, 70},   // about 1:3 up
      {41, 29, {0, 0, 41, 29}, {0, 0, 27, 19}, 27, 19},     // 1.5:1 down
      {97, 53, {0, 0, 97, 53}, {0, 0, 13, 7}, 13, 7},       // about 7:1 down, many taps
      {50, 40, {3, 4, 47, 39}, {-11, -5, 66, 52}, 40, 30},  // source part, destination clipped all round
      {33, 200, {0, 0, 33, 200}, {0, 0, 17, 9}, 17, 9},     // tall cells
      {300, 10, {0, 0, 300, 10}, {0, 0, 7, 10}, 7, 10},     // wide cells: the exact path
      {5, 3, {0, 0, 5, 3}, {0, 0, 64, 2}, 64, 2},           // up on one axis, down on the other
      {641, 3, {0, 0, 641, 3}, {0, 0, 643, 4}, 643, 4},     // barely scaled, odd width
  };
  for (const auto& c : cases) checkAreaCase(c, false);
}

TEST_P(ScaleKernelsTest, UnscaledRowsOfEveryWidthCopyExactly) {
  for (int w = 1; w <= 70; ++w) {
    std::vector<Color> pic = noisePicture(w, 2, static_cast<uint32_t>(w));
    for (bool bottomUp : {true, false}) {
      Dib d = makeDib(w, 2, 24, bottomUp, [&](int x, int y) { return pic[static_cast<size_t>(y) * w + x]; });
      Surface s(w + 2, 3);
      s.stretchDIBits({1, 1, w + 1, 3}, {0, 0, w, 2}, d.bits.data(), d.info(), StretchMode::Halftone);
      for (int y = 0; y < 2; ++y)
        for (int x = 0; x < w; ++x)
          ASSERT_EQ(s.pixel(x + 1, y + 1), pic[static_cast<size_t>(y) * w + x] & 0xFFFFFF)
              << w << " at " << x;
      EXPECT_EQ(s.pixel(0, 1), kWhite);
      EXPECT_EQ(s.pixel(w + 1, 1), kWhite);
    }
  }
}

TEST_P(ScaleKernelsTest, EveryKernelSetDrawsTheSamePixels) {
  // The vector kernels and the plain loops compute the same integers, so a stored frame looks the same
  // on every machine.
  // Source and destination widths of 1, 3, 15, 17 and 641 put every vector step's tail to work, on
  // rows padded by 1 to 3 bytes; 2:1 cases take the halving kernel.
  const int sizes[][4] = {{640, 480, 800, 600}, {192, 108, 96, 54},  {193, 107, 131, 71}, {120, 90, 24, 18},
                          {1, 1, 3, 3},         {3, 3, 1, 1},        {2, 2, 1, 1},        {15, 17, 17, 15},
                          {17, 15, 15, 17},     {30, 34, 15, 17},    {34, 30, 17, 15},    {6, 2, 3, 1},
                          {1282, 6, 641, 3},    {641, 17, 1282, 34}, {641, 3, 17, 1},     {35, 5, 17, 2}};
  for (const auto& z : sizes) {
    std::vector<Color> pic = noisePicture(z[0], z[1], 7);
    Dib d =
        makeDib(z[0], z[1], 24, true, [&](int x, int y) { return pic[static_cast<size_t>(y) * z[0] + x]; });
    Surface mine(z[2], z[3]), plain(z[2], z[3]);
    mine.stretchDIBits({0, 0, z[2], z[3]}, {0, 0, z[0], z[1]}, d.bits.data(), d.info(),
                       StretchMode::Halftone);
    setScaleKernels(ScaleKernels::Scalar);
    plain.stretchDIBits({0, 0, z[2], z[3]}, {0, 0, z[0], z[1]}, d.bits.data(), d.info(),
                        StretchMode::Halftone);
    setScaleKernels(GetParam());
    ASSERT_EQ(std::memcmp(mine.pixels(), plain.pixels(), static_cast<size_t>(z[2]) * z[3] * 4), 0)
        << z[0] << "x" << z[1] << " -> " << z[2] << "x" << z[3];
  }
}

INSTANTIATE_TEST_SUITE_P(Kernels, ScaleKernelsTest,
                         ::testing::Values(ScaleKernels::Scalar, ScaleKernels::Sse2, ScaleKernels::Ssse3,
                                           ScaleKernels::Avx2),
                         kernelsName);

TEST(Surface, HalftoneOfStripesIsTheirMeanAtAnyReduction) {
  // Alternating black and white rows and columns: every source line must count with its true share, so
  // each reduction is mid-gray (127.5 rounds up), however many lines a cell covers.
  Dib rows = makeDib(4, 512, 8, true, [](int, int y) { return Color(y % 2 ? 255 : 0); });
  Dib cols = makeDib(512, 4, 8, false, [](int x, int) { return Color(x % 2 ? 255 : 0); });
  for (int d : {1, 2, 4, 16, 32, 64, 256}) {
    Surface s(4, d);
    s.stretchDIBits({0, 0, 4, d}, {0, 0, 4, 512}, rows.bits.data(), rows.info(), StretchMode::Halftone);
    for (int y = 0; y < d; ++y) ASSERT_EQ(s.pixel(1, y), grayColor(128)) << "rows into " << d;
    Surface t(d, 4);
    t.stretchDIBits({0, 0, d, 4}, {0, 0, 512, 4}, cols.bits.data(), cols.info(), StretchMode::Halftone);
    for (int x = 0; x < d; ++x) ASSERT_EQ(t.pixel(x, 2), grayColor(128)) << "columns into " << d;
  }
  // Uneven cells of up to 32 stripes, where rounding errors of the weights would add up fastest.
  for (int w : {61, 62, 63, 93, 95, 465, 497}) {
    std::vector<Color> pic(static_cast<size_t>(w) * 3);
    for (int x = 0; x < w; ++x)
      for (int y = 0; y < 3; ++y) pic[static_cast<size_t>(y) * w + x] = x % 2 ? kWhite : kBlack;
    Dib d = makeDib(w, 3, 24, true, [&](int x, int y) { return pic[static_cast<size_t>(y) * w + x]; });
    for (int dw : {2, 3, 15, 16}) {
      Surface t(dw, 3);
      t.stretchDIBits({0, 0, dw, 3}, {0, 0, w, 3}, d.bits.data(), d.info(), StretchMode::Halftone);
      for (int x = 0; x < dw; ++x)
        ASSERT_NEAR(static_cast<int>(t.pixel(x, 1) & 0xFF), exactMean(pic, w, {0, 0, w, 3}, dw, 3, x, 1, 0),
                    1.0)
            << w << " columns into " << dw << " at " << x;
    }
  }
}

}  // namespace
}  // namespace tessaron
