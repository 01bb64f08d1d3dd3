// The stream callback's 16- and 32-bit path on raw driver frames: a frame whose rows the decompressor
// would only copy (bottom-up) or flip (top-down) is converted straight from the driver's frame in one
// pass; either row order gives the 24-bit frame of the decompress-then-convert path, and a short frame
// is refused with 110.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <vector>

#include "capture/vfw.h"
#include "codec/codec.h"

namespace tessaron {
namespace {

int32_t RowBytes(int bits, int32_t width) { return ((bits * width + 31) / 32) * 4; }

struct RawCase {
  int bits;
  bool topDown;
};

class VfwRawFrame : public ::testing::TestWithParam<RawCase> {
 protected:
  static constexpr int32_t kWidth = 321;  // odd: every row has padding on both sides
  static constexpr int32_t kHeight = 7;

  // The engine as Start leaves it for this driver format, without a capture window.
  bool Open() {
    const RawCase& c = GetParam();
    vfw.m_nFrameWidth = kWidth;
    vfw.m_nFrameHeight = kHeight;
    vfw.m_nFrameSize = RowBytes(24, kWidth) * kHeight;
    for (auto& f : vfw.m_pFrame) {
      f.reset(new uint8_t[static_cast<size_t>(vfw.m_nFrameSize)]);
      std::memset(f.get(), 0xEE, static_cast<size_t>(vfw.m_nFrameSize));
    }
    vfw.m_nConvertSize = static_cast<size_t>(RowBytes(c.bits, kWidth)) * kHeight;
    vfw.m_pConvert.reset(new uint8_t[vfw.m_nConvertSize]());
    BITMAPINFOHEADER in{};
    in.biSize = sizeof(in);
    in.biWidth = kWidth;
    in.biHeight = c.topDown ? -kHeight : kHeight;
    in.biPlanes = 1;
    in.biBitCount = static_cast<WORD>(c.bits);
    in.biCompression = BI_RGB;
    in.biSizeImage = static_cast<DWORD>(vfw.m_nConvertSize);
    BITMAPINFOHEADER out = in;
    out.biHeight = kHeight;
    vfw.m_pInFormat.reset(new uint8_t[sizeof(in)]);
    std::memcpy(vfw.m_pInFormat.get(), &in, sizeof(in));
    vfw.m_nInFormatSize = sizeof(in);
    vfw.m_pOutFormat.reset(new uint8_t[sizeof(out)]);
    std::memcpy(vfw.m_pOutFormat.get(), &out, sizeof(out));
    vfw.m_nOutFormatSize = sizeof(out);
    vfw.m_hDecompressor =
        CodecRegistry::Instance().LocateDecompressor(vfw.InFormat(), sizeof(in), vfw.OutFormat(), 0);
    return vfw.m_hDecompressor &&
           vfw.m_hDecompressor->Begin(vfw.InFormat(), sizeof(in), vfw.OutFormat()) == kIcOk;
  }

  void TearDown() override { CloseDecompressor(vfw.m_hDecompressor); }

  // A driver frame whose every byte differs from its neighbours; padding bytes too.
  std::vector<uint8_t> Frame() const {
    std::vector<uint8_t> f(vfw.m_nConvertSize);
    uint32_t x = 7;
    for (auto& b : f) b = static_cast<uint8_t>((x = x * 1103515245u + 12345u) >> 23);
    return f;
  }

  // The 24-bit frame (bottom row first) the conversions must give for a driver frame.
  std::vector<uint8_t> Expected(const std::vector<uint8_t>& src) const {
    const RawCase& c = GetParam();
    const int32_t srcRow = RowBytes(c.bits, kWidth), dstRow = RowBytes(24, kWidth);
    std::vector<uint8_t> e(static_cast<size_t>(vfw.m_nFrameSize), 0xEE);  // padding is not written
    for (int32_t y = 0; y < kHeight; ++y) {  // y: stored row of the output, 0 = bottom
      const int32_t sy = c.topDown ? kHeight - 1 - y : y;
      const uint8_t* s = src.data() + static_cast<size_t>(sy) * srcRow;
      uint8_t* d = e.data() + static_cast<size_t>(y) * dstRow;
      for (int32_t x = 0; x < kWidth; ++x) {
        if (c.bits == 16) {
          const unsigned p = s[2 * x] | (s[2 * x + 1] << 8);
          // Each 5-bit level widened by repeating its top bits: 31 -> 255.
          auto widen = [](unsigned v) { return static_cast<uint8_t>((v << 3) | (v >> 2)); };
          d[3 * x] = widen(p & 0x1F);
          d[3 * x + 1] = widen((p >> 5) & 0x1F);
          d[3 * x + 2] = widen((p >> 10) & 0x1F);
        } else {
          std::memcpy(d + 3 * x, s + 4 * x, 3);
        }
      }
    }
    return e;
  }

  VFW vfw;
};

// Catches a direct conversion that reads the driver's rows with the wrong stride or order, or one
// that differs in any byte from the decompress-then-convert path.
TEST_P(VfwRawFrame, ConvertsToTheSameFrameOnEitherPath) {
  ASSERT_TRUE(Open());
  std::vector<uint8_t> src = Frame();
  VIDEOHDR header{};
  header.lpData = src.data();
  header.dwBufferLength = header.dwBytesUsed = static_cast<DWORD>(src.size());
  ASSERT_EQ(vfw.DecompressFrame(&header, 1), TRUE);
  const std::vector<uint8_t> expected = Expected(src);
  EXPECT_EQ(std::memcmp(vfw.m_pFrame[1].get(), expected.data(), expected.size()), 0);
  EXPECT_EQ(vfw.GetErrorNumber(), 0);
}

// A frame one byte short is refused on both paths: 110, and the engine's result is FALSE.
TEST_P(VfwRawFrame, ShortFrameIsRefusedWith110) {
  ASSERT_TRUE(Open());
  std::vector<uint8_t> src = Frame();
  VIDEOHDR header{};
  header.lpData = src.data();
  header.dwBufferLength = static_cast<DWORD>(src.size());
  header.dwBytesUsed = static_cast<DWORD>(src.size() - 1);
  EXPECT_EQ(vfw.DecompressFrame(&header, 0), FALSE);
  EXPECT_EQ(vfw.GetErrorNumber(), 110);
  EXPECT_EQ(vfw.GetErrorText(), "Tessaron (VIDEO) - Decompression failed");
  vfw.Clear();
  ASSERT_TRUE(Open());
  header.lpData = nullptr;
  header.dwBytesUsed = static_cast<DWORD>(src.size());
  EXPECT_EQ(vfw.DecompressFrame(&header, 0), FALSE);
  EXPECT_EQ(vfw.GetErrorNumber(), 110);
}

INSTANTIATE_TEST_SUITE_P(Formats, VfwRawFrame,
                         ::testing::Values(RawCase{16, false}, RawCase{16, true}, RawCase{32, false},
                                           RawCase{32, true}));

}  // namespace
}  // namespace tessaron
