// The test-pattern driver on its own: the sequence code, negotiation, frames that hold the still
// picture with only the code band changing (also after a setting changes mid-stream), pacing for a
// caller that comes late, and interruption.
#include <gtest/gtest.h>

#include <cstring>

#include "capture_test_support.h"

namespace tessaron::captest {
namespace {

TEST(FrameCode, RoundTripsAndRejectsWhatIsNoCode) {
  for (const SIZE s : {SIZE{160, 120}, SIZE{176, 144}, SIZE{641, 480}, SIZE{1920, 1080}}) {
    const size_t stride = static_cast<size_t>(s.cx) * 3;
    std::vector<uint8_t> pic(stride * static_cast<size_t>(s.cy), 128);
    uint32_t got = 0;
    EXPECT_FALSE(ReadFrameCode(pic.data(), static_cast<ptrdiff_t>(stride), s.cx, s.cy, &got)) << "mid gray";
    std::fill(pic.begin(), pic.end(), 0);
    EXPECT_FALSE(ReadFrameCode(pic.data(), static_cast<ptrdiff_t>(stride), s.cx, s.cy, &got)) << "black";
    for (uint32_t v : {0u, 1u, 0x5A5A5Au, 0xFFFFFFu, 123456u}) {
      DrawFrameCode(pic.data(), static_cast<ptrdiff_t>(stride), s.cx, s.cy, v);
      ASSERT_TRUE(ReadFrameCode(pic.data(), static_cast<ptrdiff_t>(stride), s.cx, s.cy, &got)) << s.cx;
      EXPECT_EQ(got, v);
    }
    // The code uses only its band; a flipped cell is caught by the check bits.
    const int band = FrameCodeBandHeight(s.cx, s.cy);
    EXPECT_GT(band, 0);
    EXPECT_LE(band, s.cy / 3);
    DrawFrameCode(pic.data(), static_cast<ptrdiff_t>(stride), s.cx, s.cy, 0x00F00F);
    const int cell = band / 2;
    const int x0 = (s.cx - cell * kFrameCodeColumns) / 2;
    for (int y = 0; y < cell; ++y)
      for (int x = x0 + 15 * cell; x < x0 + 16 * cell; ++x)
        for (int c = 0; c < 3; ++c)
          pic[static_cast<size_t>(y) * stride + static_cast<size_t>(x) * 3 + c] ^= 0xFF;
    EXPECT_FALSE(ReadFrameCode(pic.data(), static_cast<ptrdiff_t>(stride), s.cx, s.cy, &got) &&
                 got == 0x00F00F);
  }
}

std::vector<uint8_t> BlockAt(const CaptureDriver& d, int format, int width, int height) {
  std::vector<uint8_t> block = d.enumerateFormats().at(static_cast<size_t>(format)).block;
  BITMAPINFOHEADER h = HeaderOf(block);
  h.biWidth = width;
  h.biHeight = h.biHeight < 0 ? -height : height;
  std::memcpy(block.data(), &h, sizeof(h));
  return block;
}

TEST(TestPatternDriver, NegotiatesByAdjusting) {
  auto d = MakeTestPatternDriver();
  std::vector<uint8_t> block = BlockAt(*d, 3, 330, 250);  // RGB565 near 320 x 240
  block.resize(sizeof(BITMAPINFOHEADER));                 // without its masks
  ASSERT_TRUE(d->tryFormat(block));
  ASSERT_EQ(block.size(), sizeof(BITMAPINFOHEADER) + 12);
  BITMAPINFOHEADER h = HeaderOf(block);
  EXPECT_EQ(h.biWidth, 320);
  EXPECT_EQ(h.biHeight, 240);
  EXPECT_EQ(h.biCompression, BI_BITFIELDS);
  EXPECT_EQ(h.biSizeImage, 320u * 2 * 240);
  DWORD masks[3];
  std::memcpy(masks, block.data() + sizeof(h), sizeof(masks));
  EXPECT_EQ(masks[0], 0xF800u);
  EXPECT_EQ(masks[1], 0x07E0u);
  EXPECT_EQ(masks[2], 0x001Fu);
  EXPECT_EQ(HeaderOf(d->format()).biWidth, 640);  // tryFormat changes nothing
  std::vector<uint8_t> bad = block;
  h.biCompression = makeFourCC('A', 'B', 'C', 'D');
  std::memcpy(bad.data(), &h, sizeof(h));
  EXPECT_FALSE(d->tryFormat(bad));
  std::vector<uint8_t> shortBlock(20);
  EXPECT_FALSE(d->tryFormat(shortBlock));

  ASSERT_TRUE(d->setFormat(block));
  EXPECT_EQ(d->format(), block);
  EXPECT_EQ(d->setFramePeriodUs(50000), 50000u);
  EXPECT_EQ(d->setFramePeriodUs(1), 1000u);  // the fastest it makes
  ASSERT_TRUE(d->startStreaming());
  EXPECT_EQ(d->setFramePeriodUs(20000), 1000u);  // not while streaming
  std::vector<uint8_t> other = BlockAt(*d, 0, 160, 120);
  EXPECT_FALSE(d->setFormat(other));
  d->stopStreaming();
  EXPECT_TRUE(d->setFormat(other));
}

// Decodes a frame to a 24-bit bottom-up picture.
struct Decoder {
  std::unique_ptr<Decompressor> d;
  std::vector<uint8_t> out;
  int width = 0, height = 0;
  explicit Decoder(const std::vector<uint8_t>& block) {
    const BITMAPINFOHEADER in = HeaderOf(block);
    width = in.biWidth;
    height = in.biHeight < 0 ? -in.biHeight : in.biHeight;
    BITMAPINFOHEADER o{};
    o.biSize = sizeof(o);
    o.biWidth = width;
    o.biHeight = height;
    o.biPlanes = 1;
    o.biBitCount = 24;
    o.biSizeImage = static_cast<DWORD>(DibStride(width, 24) * height);
    d = CodecRegistry::Instance().LocateDecompressor(reinterpret_cast<const BITMAPINFOHEADER*>(block.data()),
                                                     block.size(), &o);
    if (d) d->Begin(reinterpret_cast<const BITMAPINFOHEADER*>(block.data()), block.size(), &o);
    out.resize(o.biSizeImage);
  }
  bool Decode(const CaptureFrame& f) {
    return d && d->Decompress(f.data, f.bytesUsed, out.data(), out.size()) == kIcOk;
  }
  // Bytes of the picture below the code band (the bottom rows come first in a bottom-up DIB).
  std::vector<uint8_t> BelowBand() const {
    const size_t stride = DibStride(width, 24);
    const size_t rows = static_cast<size_t>(height - FrameCodeBandHeight(width, height));
    return std::vector<uint8_t>(out.begin(), out.begin() + static_cast<ptrdiff_t>(rows * stride));
  }
};

class TestPatternFrames : public ::testing::TestWithParam<int> {};

// Frames after the first ones are made by encoding only the code band again: every frame must decode
// to the same picture outside the band and carry its own number in it; a setting changed mid-stream
// reaches every later frame whole (both of the driver's buffers).
TEST_P(TestPatternFrames, StillPictureWithTheBandOfEachFrame) {
  auto d = MakeTestPatternDriver();
  std::vector<uint8_t> block = BlockAt(*d, GetParam(), 320, 240);
  ASSERT_TRUE(d->setFormat(block));
  d->setFramePeriodUs(1000);
  Decoder dec(d->format());
  ASSERT_TRUE(dec.d);
  ASSERT_TRUE(d->startStreaming());
  std::vector<uint8_t> still;
  auto take = [&](std::vector<uint8_t>* below) {
    CaptureFrame f;
    ASSERT_EQ(d->waitFrame(&f, 1000), WaitResult::kFrame);
    ASSERT_TRUE(dec.Decode(f));
    uint32_t code = 0;
    EXPECT_TRUE(ReadFrameCodeDib24(dec.out.data(), dec.width, dec.height, &code));
    EXPECT_EQ(code, f.sequence & kFrameCodeMask);
    *below = dec.BelowBand();
    d->releaseFrame(f);
  };
  for (int i = 0; i < 6; ++i) {
    std::vector<uint8_t> below;
    take(&below);
    if (i == 0) still = below;
    EXPECT_EQ(below, still) << "frame " << i;
  }
  ASSERT_TRUE(d->setControl("pattern", static_cast<int64_t>(TestPattern::kCheckerboard)));
  std::vector<uint8_t> checker;
  for (int i = 0; i < 5; ++i) {
    std::vector<uint8_t> below;
    take(&below);
    if (i == 0) {
      checker = below;
      EXPECT_NE(checker, still);
    }
    EXPECT_EQ(below, checker) << "frame " << i << " after the change";
  }
  d->stopStreaming();
}

INSTANTIATE_TEST_SUITE_P(RawFormats, TestPatternFrames, ::testing::Range(0, 10));

TEST(TestPatternDriver, ALateCallerGetsTheCurrentFrameNotAQueue) {
  auto d = MakeTestPatternDriver();
  d->setFramePeriodUs(10000);
  ASSERT_TRUE(d->startStreaming());
  CaptureFrame f;
  ASSERT_EQ(d->waitFrame(&f, 1000), WaitResult::kFrame);
  const uint64_t first = f.sequence;
  d->releaseFrame(f);
  std::this_thread::sleep_for(std::chrono::milliseconds(60));  // six periods late
  ASSERT_EQ(d->waitFrame(&f, 1000), WaitResult::kFrame);
  EXPECT_GE(f.sequence, first + 4);  // the frames in between were lost, not kept
  d->releaseFrame(f);
  // The next frame is the one after it, when it is due.
  const uint64_t late = f.sequence;
  ASSERT_EQ(d->waitFrame(&f, 1000), WaitResult::kFrame);
  EXPECT_GE(f.sequence, late + 1);
  d->releaseFrame(f);
  // Interrupt from another thread ends a wait at once; a short time-out gives kTimeout.
  d->stopStreaming();
  d->setFramePeriodUs(10000000);
  ASSERT_TRUE(d->startStreaming());
  ASSERT_EQ(d->waitFrame(&f, 100), WaitResult::kFrame);  // frame 0 is due at once
  d->releaseFrame(f);
  EXPECT_EQ(d->waitFrame(&f, 20), WaitResult::kTimeout);
  std::thread t([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    d->interrupt();
  });
  EXPECT_EQ(d->waitFrame(&f, 5000), WaitResult::kInterrupted);
  t.join();
  d->stopStreaming();
  EXPECT_EQ(d->waitFrame(&f, 10), WaitResult::kError);  // not streaming
}

}  // namespace
}  // namespace tessaron::captest
