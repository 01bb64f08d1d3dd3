// Drawing images into the control's surface, and the trace lines of the image store as a viewer
// receives them.
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "common/trace_viewer.h"
#include "image/draw_image.h"
#include "image/image_class.h"
#include "tessaron/surface.h"

namespace tessaron {
namespace {

Color ColourAt(const ImageClass& image, int x, int yTop) {
  const BYTE* row = image.m_pBits + static_cast<size_t>(image.m_nHeight - 1 - yTop) * image.m_nStride;
  if (image.IsGray()) return (Color{row[x]} << 16) | (Color{row[x]} << 8) | row[x];
  return (Color{row[3 * x + 2]} << 16) | (Color{row[3 * x + 1]} << 8) | row[3 * x];
}

void Pattern(ImageClass& image) {
  for (int i = 0; i < image.m_nDataSize; ++i) image.m_pBits[i] = static_cast<BYTE>(i * 37 + 11);
}

TEST(DrawImage, UnscaledAtTheTopLeftAtItsOwnSizeEvenInASmallerWindow) {
  for (int32_t type : {IMAGE_COLOR, IMAGE_GRAY}) {
    ImageClass image;
    ASSERT_TRUE(image.Init(7, 5, type));
    Pattern(image);
    Surface big(12, 9);
    DrawImage(big, &image, RECT{3, 2, 11, 8}, FALSE);  // the display rectangle does not matter
    for (int y = 0; y < 9; ++y) {
      for (int x = 0; x < 12; ++x) {
        const Color want = x < 7 && y < 5 ? ColourAt(image, x, y) : kWhite;
        ASSERT_EQ(big.pixel(x, y), want) << x << "," << y;
      }
    }
    Surface small(4, 3);
    DrawImage(small, &image, RECT{0, 0, 4, 3}, FALSE);
    for (int y = 0; y < 3; ++y) {
      for (int x = 0; x < 4; ++x) ASSERT_EQ(small.pixel(x, y), ColourAt(image, x, y)) << x << "," << y;
    }
  }
}

TEST(DrawImage, ScaledFillsTheDisplayRectangleOnly) {
  // A 320 x 240 frame in a 400 x 240 control: the fitted rectangle starts at (40, 0), 320 x 240.
  ImageClass image;
  ASSERT_TRUE(image.Init(320, 240, IMAGE_COLOR));
  for (int i = 0; i < image.m_nDataSize; i += 3) {
    image.m_pBits[i] = 0x30;
    image.m_pBits[i + 1] = 0x60;
    image.m_pBits[i + 2] = 0x90;
  }
  Surface surface(400, 240);
  DrawImage(surface, &image, RECT{40, 0, 360, 240}, TRUE);
  for (int y : {0, 120, 239}) {
    EXPECT_EQ(surface.pixel(39, y), kWhite);
    EXPECT_EQ(surface.pixel(40, y), 0x906030u);
    EXPECT_EQ(surface.pixel(359, y), 0x906030u);
    EXPECT_EQ(surface.pixel(360, y), kWhite);
  }
  // Stretched to twice the size, the picture keeps its top at the top.
  ImageClass two;
  ASSERT_TRUE(two.Init(2, 2, IMAGE_GRAY));
  two.m_pBits[0] = two.m_pBits[1] = 0;    // bottom row black
  two.m_pBits[4] = two.m_pBits[5] = 200;  // top row gray 200
  Surface s2(4, 4);
  DrawImage(s2, &two, RECT{0, 0, 4, 4}, TRUE);
  EXPECT_EQ(s2.pixel(0, 0), 0xC8C8C8u);
  EXPECT_EQ(s2.pixel(3, 3), 0u);
}

TEST(DrawImage, NullOrEmptyImageDrawsNothing) {
  Surface surface(5, 5);
  DrawImage(surface, nullptr, RECT{0, 0, 5, 5}, TRUE);
  ImageClass empty;
  DrawImage(surface, &empty, RECT{0, 0, 5, 5}, FALSE);
  for (int y = 0; y < 5; ++y)
    for (int x = 0; x < 5; ++x) ASSERT_EQ(surface.pixel(x, y), kWhite);
}

// ---- Trace lines -----------------------------------------------------------------------------------------

// A viewer for each test, which starts with no lines.
class TraceLines : public testing::Test {
 protected:
  void SetUp() override {
    viewer_.emplace();
    ASSERT_TRUE(viewer_->Connected());
    Lines();
  }
  void TearDown() override { viewer_.reset(); }
  // The lines received so far (texts without time stamp and zero byte): waits until at least `count`
  // have come (at most 10 s), then until none came for 100 ms.
  std::vector<std::string> Lines(size_t count = 0) { return viewer_->Lines(count); }
  std::optional<tracetest::TraceViewer> viewer_;
};

TEST_F(TraceLines, InitGetSizeHeaderAndPaletteSize) {
  ImageClass image;
  ASSERT_TRUE(image.Init(3, 2, IMAGE_GRAY));
  EXPECT_EQ(image.GetSizeHeader(), 1064u);
  EXPECT_EQ(ImageClass::PaletteSize(7), 0);
  const std::vector<std::string> want = {
      "ImageClass - Init 0 ",          "ImageClass - Init 1 ",
      "ImageClass - GetSizeHeader 0 ", "ImageClass - GetSizeHeader 1 ",
      "ImageClass - PaletteSize 0 ",   "ImageClass - PaletteSize 1 ",
      "ImageClass - PaletteSize 0 ",   "ImageClass - PaletteSize - ASSERT!!!",
      "ImageClass - PaletteSize 1 ",
  };
  EXPECT_EQ(Lines(want.size()), want);
}

TEST_F(TraceLines, SaveBmpAndClipboardSteps) {
  ImageClass image;
  ASSERT_TRUE(image.Init(2, 2, IMAGE_COLOR));
  Lines();
  const std::string file = (viewer_->dir() / "t.bmp").string();
  ASSERT_TRUE(image.SaveBMP(file));
  ASSERT_TRUE(image.CopyToClipboard());
  const std::vector<std::string> want = {
      "ImageClass - SaveBMP 1 ",       "ImageClass - SaveBMP 2 ",         "ImageClass - SaveBMP 3 ",
      "ImageClass - GetSizeHeader 0 ", "ImageClass - GetSizeHeader 1 ",   "ImageClass - PaletteSize 0 ",
      "ImageClass - PaletteSize 1 ",   "ImageClass - SaveBMP 4 ",         "ImageClass - SaveBMP 5 ",
      "ImageClass - SaveBMP 6 ",       "ImageClass - SaveBMP 7 ",         "ImageClass - CopyToClipboard 0 ",
      "ImageClass - GetSizeHeader 0 ", "ImageClass - GetSizeHeader 1 ",   "ImageClass - PaletteSize 0 ",
      "ImageClass - PaletteSize 1 ",   "ImageClass - CopyToClipboard 1 ",
  };
  EXPECT_EQ(Lines(want.size()), want);
}

}  // namespace
}  // namespace tessaron
