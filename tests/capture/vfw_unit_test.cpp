// VFW parts that need no driver: the error table, frame sizes, the placement arithmetic and the two
// 16/32-bit conversions.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "capture/vfw.h"
#include "image/image_class.h"
#include "tessaron/surface.h"

namespace tessaron {
namespace {

// One row of the error table: a number handed to SetError and the exact text GetErrorText must
// then give.
struct ErrorCase {
  int32_t number;
  const char* text;
};

class VfwErrorTable : public ::testing::TestWithParam<ErrorCase> {};

// Catches a text that drifted from the table (accents, the line feed of 103, numbers out of range).
TEST_P(VfwErrorTable, SetErrorRecordsNumberAndExactText) {
  VFW vfw;
  // SetError gives FALSE for each row, the same value DecompressFrame returns on failure, so an
  // engine method can record an error and report it in one step.
  EXPECT_EQ(vfw.SetError(GetParam().number), FALSE);
  // The number is kept exactly as given, even where the text falls back to the general error:
  // after SetError(-1) the number is -1, not 0.
  EXPECT_EQ(vfw.GetErrorNumber(), GetParam().number);
  EXPECT_EQ(vfw.GetErrorText(), GetParam().text);
}

// The accented texts hold the two UTF-8 bytes C2 B4 (an acute accent), while 112, 114, 115 and 120
// use a plain apostrophe, so the two spellings must not be unified. The hex escape ends at the
// following t only because t is no hex digit; a letter from a to f there would be read as part of
// the escape. The rows 0, 99, 135 and -1 pin the fallback to the general text.
INSTANTIATE_TEST_SUITE_P(
    Rows, VfwErrorTable,
    ::testing::Values(
        ErrorCase{0, "Tessaron (VIDEO) - General error"}, ErrorCase{99, "Tessaron (VIDEO) - General error"},
        ErrorCase{100, "Tessaron (VIDEO) - Driver can\xC2\xB4t be connected"},
        ErrorCase{101, "Tessaron (VIDEO) - Memory problem"},
        ErrorCase{102, "Tessaron (VIDEO) - Capture window can\xC2\xB4t be created"},
        ErrorCase{103,
                  "Tessaron (VIDEO) - Decompressor not supported\n(try 24 bit color depth video "
                  "format)"},
        ErrorCase{104, "Tessaron (VIDEO) - No continous capture supported"},
        ErrorCase{107, "Tessaron (VIDEO) - Hardware doesn\xC2\xB4t support video overlay"},
        ErrorCase{108, "Tessaron (VIDEO) - CapSequenceNoFile problem"},
        ErrorCase{109, "Tessaron (VIDEO) - Callback problem"},
        ErrorCase{110, "Tessaron (VIDEO) - Decompression failed"},
        ErrorCase{112, "Tessaron (VIDEO) - Can't stop capture"},
        ErrorCase{114, "Tessaron (VIDEO) - Can't fit capture window to parent"},
        ErrorCase{115, "Tessaron (VIDEO) - Can't scale preview"},
        ErrorCase{120, "Tessaron (VIDEO) - Can't read driver status"},
        ErrorCase{126, "Tessaron (VIDEO) - VFW not initialized (call Init())"},
        ErrorCase{128, "Tessaron (VIDEO) - Close driver before you select another"},
        ErrorCase{131, "Tessaron (VIDEO) - Wrong image dimension in capture"},
        ErrorCase{132, "Tessaron (VIDEO) - Video source settings not available while capturing."},
        ErrorCase{133, "Tessaron (VIDEO) - Bit depth not supported (16, 24, 32 bit formats only)."},
        ErrorCase{134, "Tessaron (VIDEO) - Start failed."},
        ErrorCase{135, "Tessaron (VIDEO) - General error"},
        ErrorCase{-1, "Tessaron (VIDEO) - General error"}));

TEST(VfwState, NewEngineHasClearedStateAndGeneralError) {
  VFW vfw;
  EXPECT_EQ(vfw.GetErrorNumber(), 0);
  // The text is the general error even when nothing has failed, so only the number tells a clean
  // engine from a failed one.
  EXPECT_EQ(vfw.GetErrorText(), "Tessaron (VIDEO) - General error");
  EXPECT_EQ(vfw.m_dScale, 1.0);
  EXPECT_EQ(vfw.m_bHidden, TRUE);
  EXPECT_EQ(vfw.m_bPreviewScale, TRUE);
  EXPECT_EQ(vfw.m_bPreview, FALSE);
  EXPECT_EQ(vfw.m_bOverlay, FALSE);
  EXPECT_EQ(vfw.m_bRunning.load(), FALSE);
  EXPECT_EQ(vfw.m_bInitialized, FALSE);
  // The driver list is filled by the constructor: no other call has been made on this engine yet.
  EXPECT_GE(vfw.m_nDriverCount, 1);  // the test pattern is always there
  EXPECT_LE(vfw.m_nDriverCount, VFW::kMaxDrivers);
  // Slots past the last driver are empty texts.
  for (int i = vfw.m_nDriverCount; i < VFW::kMaxDrivers; ++i) EXPECT_STREQ(vfw.m_szDrivers[i], "");
  // Filled slots hold "name,   version".
  for (int i = 0; i < vfw.m_nDriverCount; ++i) EXPECT_NE(std::strstr(vfw.m_szDrivers[i], ",   "), nullptr);
}

// A frame size and the bytes its 24-bit buffer needs. Width 5 takes 15 bytes a row, padded to 16,
// so two rows give 32; width 4 takes 12, already a multiple of 4, so two rows give 24.
struct FrameSizeCase {
  int32_t width, height, size;
};
class VfwFrameSize : public ::testing::TestWithParam<FrameSizeCase> {};

// Rows are padded to 4 bytes: catches a size computed without the padding (odd widths).
TEST_P(VfwFrameSize, AdaptResolutionComputesPaddedSize) {
  VFW vfw;
  // The size and the dimensions must be set before the step that fails, otherwise the three checks
  // below would see the old values.
  vfw.AdaptResolution(GetParam().width, GetParam().height);  // no window: the buffers fail, the size stays
  EXPECT_EQ(vfw.m_nFrameSize, GetParam().size);
  EXPECT_EQ(vfw.GetFrameWidth(), GetParam().width);
  EXPECT_EQ(vfw.GetFrameHeight(), GetParam().height);
}
INSTANTIATE_TEST_SUITE_P(Sizes, VfwFrameSize,
                         ::testing::Values(FrameSizeCase{4, 2, 24}, FrameSizeCase{5, 2, 32},
                                           FrameSizeCase{321, 1, 964}, FrameSizeCase{640, 480, 921600},
                                           FrameSizeCase{1920, 1080, 6220800}));

// A frame, the parent area it is fitted into, and the placement expected. The scale is the smaller
// of the two ratios parent to frame, so the whole picture stays visible; the display size is frame
// times scale, cut to whole pixels; each offset is half of the space left over, cut as well.
struct FitCase {
  int32_t frameW, frameH, parentW, parentH;
  double scale;
  int32_t displayW, displayH, offsetX, offsetY;
};
class VfwFit : public ::testing::TestWithParam<FitCase> {};

// Catches wrong scale choice, rounding instead of truncation, offsets off by one, and the old bound of
// 768 x 576 that left every HD picture unfitted.
TEST_P(VfwFit, PlacementArithmetic) {
  const FitCase& c = GetParam();
  VFW vfw;
  vfw.m_nFrameWidth = c.frameW;
  vfw.m_nFrameHeight = c.frameH;
  // The frame size is set directly and the parent size is passed in, so the arithmetic runs
  // without a capture window, and the missing window must not raise an error.
  vfw.FitCaptureWindowToParent(c.parentW, c.parentH);
  EXPECT_EQ(vfw.GetErrorNumber(), 0);
  // The scale is compared with a tolerance of a few units in the last place, because ratios such
  // as 0.6 or 50/8192 come from a floating-point division.
  EXPECT_DOUBLE_EQ(vfw.m_dScale, c.scale);
  EXPECT_EQ(vfw.m_nDisplayWidth, c.displayW);
  EXPECT_EQ(vfw.m_nDisplayHeight, c.displayH);
  EXPECT_EQ(vfw.m_nOffsetX, c.offsetX);
  EXPECT_EQ(vfw.m_nOffsetY, c.offsetY);
  EXPECT_EQ(vfw.m_nParentWidth, c.parentW);
  EXPECT_EQ(vfw.m_nParentHeight, c.parentH);
  // The window's kept placement is the display rectangle.
  EXPECT_EQ(vfw.m_nCapX, c.offsetX);
  EXPECT_EQ(vfw.m_nCapY, c.offsetY);
  EXPECT_EQ(vfw.m_nCapWidth, c.displayW);
  EXPECT_EQ(vfw.m_nCapHeight, c.displayH);
}
// In the last row a 3 x 4 frame goes into 10 x 10: the ratios are 3.33 and 2.5, so the scale is
// 2.5, the width 7.5 is cut to 7, and the offset (10 - 7) / 2 = 1.5 is cut to 1. The 8192 x 8192
// row is the largest frame still accepted; 8193 is refused in the next suite.
INSTANTIATE_TEST_SUITE_P(Cases, VfwFit,
                         ::testing::Values(FitCase{320, 240, 400, 240, 1.0, 320, 240, 40, 0},
                                           FitCase{640, 480, 384, 288, 0.6, 384, 288, 0, 0},
                                           FitCase{320, 240, 640, 360, 1.5, 480, 360, 80, 0},
                                           FitCase{800, 600, 384, 288, 0.48, 384, 288, 0, 0},
                                           FitCase{1920, 1080, 384, 288, 0.2, 384, 216, 0, 36},
                                           FitCase{8192, 8192, 100, 50, 50.0 / 8192, 50, 50, 25, 0},
                                           FitCase{3, 4, 10, 10, 2.5, 7, 10, 1, 0}));

// Frame width and height, one of them outside the accepted range in each row.
class VfwFitRefused : public ::testing::TestWithParam<std::pair<int32_t, int32_t>> {};

TEST_P(VfwFitRefused, OutsideOneTo8192Raises114AndKeepsRectangle) {
  VFW vfw;
  vfw.m_nFrameWidth = 320;
  vfw.m_nFrameHeight = 240;
  // A valid fit comes first, so that there is a known rectangle, 320 x 240 at x 40, for the
  // refused fit to leave alone.
  vfw.FitCaptureWindowToParent(400, 240);
  vfw.m_nFrameWidth = GetParam().first;
  vfw.m_nFrameHeight = GetParam().second;
  vfw.FitCaptureWindowToParent(800, 600);
  EXPECT_EQ(vfw.GetErrorNumber(), 114);
  EXPECT_EQ(vfw.GetErrorText(), "Tessaron (VIDEO) - Can't fit capture window to parent");
  EXPECT_EQ(vfw.m_dScale, 1.0);
  EXPECT_EQ(vfw.m_nDisplayWidth, 320);
  EXPECT_EQ(vfw.m_nDisplayHeight, 240);
  EXPECT_EQ(vfw.m_nOffsetX, 40);
  EXPECT_EQ(vfw.m_nCapX, 40);
  EXPECT_EQ(vfw.m_nCapWidth, 320);
  // The parent size is taken over even though the fit is refused, so after error 114 the parent
  // fields describe the new area while the rectangle still belongs to the old one.
  EXPECT_EQ(vfw.m_nParentWidth, 800);
}
INSTANTIATE_TEST_SUITE_P(Sizes, VfwFitRefused,
                         ::testing::Values(std::pair{0, 240}, std::pair{320, 0}, std::pair{-5, 240},
                                           std::pair{8193, 240}, std::pair{320, 8193}));

// 16-bit conversion: every row in place with source rows of 644 and destination rows of 964 bytes
// at width 321; bit 15 ignored; level 31 widened to 255.
TEST(VfwConvert, Rgb555ToRgb24) {
  VFW vfw;
  vfw.m_nFrameWidth = 321;
  vfw.m_nFrameHeight = 3;
  // One row of 321 pixels is 642 bytes in 16-bit form, padded to 644, and 963 bytes in 24-bit
  // form, padded to 964.
  const size_t srcStride = 644, dstStride = 964;
  std::vector<uint8_t> src(srcStride * 3, 0), dst(dstStride * 3, 0xEE);
  // Blue sits in the low five bits and is stored first in the output, so 0x001F becomes 255, 0, 0.
  // 0x8000 has only the ignored bit set and must come out black, and 0xFFFF must equal 0x7FFF.
  const uint16_t words[] = {0x7FFF, 0x001F, 0x03E0, 0x7C00, 0x8000, 0xFFFF};
  const uint8_t want[][3] = {{255, 255, 255}, {255, 0, 0}, {0, 255, 0},
                             {0, 0, 255},     {0, 0, 0},   {255, 255, 255}};
  for (int y = 0; y < 3; ++y) {
    for (int x = 0; x < 321; ++x) {
      // The sequence moves on by one colour per row, so a row read from the wrong place gives
      // wrong colours instead of matching by chance.
      const uint16_t w = words[(x + y) % 6];
      // The words are stored low byte first, as the conversion reads them.
      src[y * srcStride + 2 * x] = static_cast<uint8_t>(w & 0xFF);
      src[y * srcStride + 2 * x + 1] = static_cast<uint8_t>(w >> 8);
    }
  }
  vfw.RGB555toRGB24(src.data(), dst.data());
  for (int y = 0; y < 3; ++y) {
    for (int x = 0; x < 321; ++x) {
      const uint8_t* p = &dst[y * dstStride + 3 * x];
      const uint8_t* w = want[(x + y) % 6];
      // A fatal check ends the test at the first wrong pixel; a wrong stride would otherwise
      // report nearly every pixel of the frame.
      ASSERT_EQ(p[0], w[0]) << x << "," << y;
      ASSERT_EQ(p[1], w[1]) << x << "," << y;
      ASSERT_EQ(p[2], w[2]) << x << "," << y;
    }
    EXPECT_EQ(dst[y * dstStride + 963], 0xEE) << "row padding is not written";
  }
}

TEST(VfwConvert, Rgb32ToRgb24DropsFourthByte) {
  VFW vfw;
  vfw.m_nFrameWidth = 5;
  vfw.m_nFrameHeight = 2;
  std::vector<uint8_t> src(4 * 5 * 2), dst(16 * 2, 0xEE);
  // Each of the 40 source bytes gets its own value: pixel 0 is 10, 11 more steps of ten give 20,
  // 30, 40 for its other bytes, and pixel 9 is 19, 29, 39, 49. A swapped channel or pixel
  // therefore cannot go unnoticed.
  for (size_t i = 0; i < src.size(); ++i) src[i] = static_cast<uint8_t>(10 * (i % 4 + 1) + i / 4);
  vfw.RGB32toRGB24(src.data(), dst.data());
  for (int y = 0; y < 2; ++y) {
    for (int x = 0; x < 5; ++x) {
      for (int c = 0; c < 3; ++c) {
        EXPECT_EQ(dst[y * 16 + 3 * x + c], src[(y * 5 + x) * 4 + c]);
      }
    }
    // Five pixels fill 15 bytes of the 16-byte row; the last byte is padding and keeps its marker.
    EXPECT_EQ(dst[y * 16 + 15], 0xEE);
  }
  vfw.RGB32toRGB24(nullptr, dst.data());  // null pointers: nothing happens
}

// Draw puts the picture into the display rectangle of the last fit when scaled, else at (0, 0).
TEST(VfwDraw, ScaledIntoDisplayRectangleOrAtOrigin) {
  VFW vfw;
  vfw.m_nFrameWidth = 320;
  vfw.m_nFrameHeight = 240;
  // This fit leaves a display rectangle of 320 x 240 at x 40, so it covers columns 40 to 359 of
  // the surface.
  vfw.FitCaptureWindowToParent(400, 240);
  ImageClass image;
  ASSERT_TRUE(image.Init(320, 240, IMAGE_COLOR));
  // Stepping by three through the whole buffer is right only because a row of 320 pixels is 960
  // bytes and needs no padding. The bytes are blue, green, red, so this is a red picture.
  for (int i = 0; i < image.m_nDataSize; i += 3) {
    image.m_pBits[i] = 0;
    image.m_pBits[i + 1] = 0;
    image.m_pBits[i + 2] = 255;
  }
  Surface surface(400, 240);
  surface.fill(kWhite);
  vfw.Draw(&surface, &image, TRUE);
  EXPECT_EQ(surface.pixel(39, 0), kWhite);
  EXPECT_EQ(surface.pixel(40, 0), kRed);
  EXPECT_EQ(surface.pixel(359, 239), kRed);
  EXPECT_EQ(surface.pixel(360, 120), kWhite);
  // The surface is wiped before each draw, so that red left by the draw before cannot satisfy the
  // checks.
  surface.fill(kWhite);
  vfw.Draw(&surface, &image, FALSE);
  EXPECT_EQ(surface.pixel(0, 0), kRed);
  EXPECT_EQ(surface.pixel(319, 239), kRed);
  EXPECT_EQ(surface.pixel(320, 0), kWhite);
  // Only exactly TRUE stretches: another non-zero value draws at the origin like FALSE.
  surface.fill(kWhite);
  vfw.Draw(&surface, &image, 2);
  EXPECT_EQ(surface.pixel(0, 0), kRed);
  EXPECT_EQ(surface.pixel(320, 0), kWhite);
  surface.fill(kWhite);
  // A null image must leave the surface untouched; the pixel checked lies inside the display
  // rectangle, where a picture would have shown.
  vfw.Draw(&surface, nullptr, TRUE);
  EXPECT_EQ(surface.pixel(200, 100), kWhite);
}

}  // namespace
}  // namespace tessaron
