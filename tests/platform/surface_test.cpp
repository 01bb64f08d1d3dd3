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
    for (int i = 0; i < 256; ++i) pal[i] = {static_cast<BYTE>(i), static_cast<BYTE>(i), static_cast<BYTE>(i), 0};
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
  Dib d = makeDib(2, 2, 24, true, [](int x, int y) { return Color(x == 0 ? (y == 0 ? kRed : kBlack) : 0x0000FF00); });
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
      for (int x = 0; x < w; ++x) ASSERT_EQ(t.pixel(x, y), 0x00123456u) << w << "x" << h << " at " << x << "," << y;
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
  EXPECT_EQ(s.stretchDIBits({100, 100, 200, 200}, {0, 0, 100, 80}, d.bits.data(), d.info(), StretchMode::Halftone), 80)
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
    EXPECT_EQ(s.stretchDIBits({0, 0, 8, 8}, {0, 0, 4, 4}, d.bits.data(), d.info(), StretchMode::Halftone), 0) << b.what;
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
