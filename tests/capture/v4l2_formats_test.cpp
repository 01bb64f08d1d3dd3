// The V4L2 driver's format mapping and frame shuffles, which need no device: which block each V4L2 format
// becomes, the byte orders after the in-place shuffles (decoded by the codec layer as a DIB would be),
// row repacking for device pitches that differ from the block's, and bottom-up delivery. The device
// behaviour itself is tested against vivid in the VM (tests/vm).
#include "capture/v4l2_formats.h"

#include <gtest/gtest.h>
#include <linux/videodev2.h>

#include <algorithm>
#include <cctype>
#include <cstring>
#include <string>
#include <vector>

#include "capture/capture_driver.h"
#include "capture/v4l2_driver.h"
#include "capture/v4l2_io.h"

namespace tessaron {
namespace {

BITMAPINFOHEADER HeaderOf(const std::vector<uint8_t>& block) {
  BITMAPINFOHEADER h{};
  if (block.size() >= sizeof(h)) std::memcpy(&h, block.data(), sizeof(h));
  return h;
}

struct BlockCase {
  uint32_t pixelFormat;
  DWORD compression;
  WORD bitCount;
  int heightSign;      // -1: top-down RGB block
  uint32_t frameSize;  // biSizeImage at 6 x 4 (MJPG: the device's size)
  V4l2Shuffle shuffle;
};

class V4l2Blocks : public ::testing::TestWithParam<BlockCase> {};

// Catches a V4L2 format presented under the wrong compression, bit count, row order or frame size:
// the decompressor would then read a different layout from the one the device delivers.
TEST_P(V4l2Blocks, FormatBecomesItsBlock) {
  const BlockCase& c = GetParam();
  const V4l2FormatMap* f = FindV4l2Format(c.pixelFormat);
  ASSERT_NE(f, nullptr) << FourccText(c.pixelFormat);
  EXPECT_EQ(f->shuffle, c.shuffle);
  const std::vector<uint8_t> block = MakeV4l2Block(*f, 6, 4, 5000);
  const BITMAPINFOHEADER h = HeaderOf(block);
  EXPECT_EQ(h.biSize, 40u);
  EXPECT_EQ(h.biWidth, 6);
  EXPECT_EQ(h.biHeight, 4 * c.heightSign);
  EXPECT_EQ(h.biPlanes, 1);
  EXPECT_EQ(h.biCompression, c.compression);
  EXPECT_EQ(h.biBitCount, c.bitCount);
  EXPECT_EQ(h.biSizeImage, c.frameSize);
  if (c.compression == BI_BITFIELDS) {
    ASSERT_EQ(block.size(), 52u);
    DWORD masks[3];
    std::memcpy(masks, block.data() + 40, sizeof(masks));
    EXPECT_EQ(masks[0], 0xF800u);
    EXPECT_EQ(masks[1], 0x07E0u);
    EXPECT_EQ(masks[2], 0x001Fu);
  } else {
    EXPECT_EQ(block.size(), 40u);
  }
  // The bottom-up form of an RGB block; other formats keep their one row order.
  const BITMAPINFOHEADER up = HeaderOf(MakeV4l2Block(*f, 6, 4, 5000, true));
  EXPECT_EQ(up.biHeight, 4);
}

constexpr DWORD Fcc(const char (&s)[5]) { return makeFourCC(s[0], s[1], s[2], s[3]); }

INSTANTIATE_TEST_SUITE_P(Table, V4l2Blocks,
                         ::testing::Values(
                             // RGB: DIB rows padded to 4 bytes (6 x 3 = 18 -> 20), top-down.
                             BlockCase{V4L2_PIX_FMT_BGR24, BI_RGB, 24, -1, 20 * 4, V4l2Shuffle::kNone},
                             BlockCase{V4L2_PIX_FMT_RGB24, BI_RGB, 24, -1, 20 * 4, V4l2Shuffle::kSwap24},
                             BlockCase{V4L2_PIX_FMT_XBGR32, BI_RGB, 32, -1, 24 * 4, V4l2Shuffle::kNone},
                             BlockCase{V4L2_PIX_FMT_BGR32, BI_RGB, 32, -1, 24 * 4, V4l2Shuffle::kNone},
                             BlockCase{V4L2_PIX_FMT_ABGR32, BI_RGB, 32, -1, 24 * 4, V4l2Shuffle::kNone},
                             BlockCase{V4L2_PIX_FMT_XRGB32, BI_RGB, 32, -1, 24 * 4, V4l2Shuffle::kReverse32},
                             BlockCase{V4L2_PIX_FMT_ARGB32, BI_RGB, 32, -1, 24 * 4, V4l2Shuffle::kReverse32},
                             BlockCase{V4L2_PIX_FMT_RGB32, BI_RGB, 32, -1, 24 * 4, V4l2Shuffle::kReverse32},
                             BlockCase{V4L2_PIX_FMT_RGBX32, BI_RGB, 32, -1, 24 * 4, V4l2Shuffle::kSwap32},
                             BlockCase{V4L2_PIX_FMT_RGBA32, BI_RGB, 32, -1, 24 * 4, V4l2Shuffle::kSwap32},
                             BlockCase{V4L2_PIX_FMT_BGRX32, BI_RGB, 32, -1, 24 * 4, V4l2Shuffle::kShift32},
                             BlockCase{V4L2_PIX_FMT_BGRA32, BI_RGB, 32, -1, 24 * 4, V4l2Shuffle::kShift32},
                             BlockCase{V4L2_PIX_FMT_RGB565, BI_BITFIELDS, 16, -1, 12 * 4, V4l2Shuffle::kNone},
                             BlockCase{V4L2_PIX_FMT_RGB555, BI_RGB, 16, -1, 12 * 4, V4l2Shuffle::kNone},
                             BlockCase{V4L2_PIX_FMT_XRGB555, BI_RGB, 16, -1, 12 * 4, V4l2Shuffle::kNone},
                             BlockCase{V4L2_PIX_FMT_ARGB555, BI_RGB, 16, -1, 12 * 4, V4l2Shuffle::kNone},
                             // Four-character codes under the codec layer's names, heights positive.
                             BlockCase{V4L2_PIX_FMT_YUYV, Fcc("YUY2"), 16, 1, 12 * 4, V4l2Shuffle::kNone},
                             BlockCase{V4L2_PIX_FMT_UYVY, Fcc("UYVY"), 16, 1, 12 * 4, V4l2Shuffle::kNone},
                             BlockCase{V4L2_PIX_FMT_YVYU, Fcc("YVYU"), 16, 1, 12 * 4, V4l2Shuffle::kNone},
                             BlockCase{V4L2_PIX_FMT_NV12, Fcc("NV12"), 12, 1, 24 + 12, V4l2Shuffle::kNone},
                             BlockCase{V4L2_PIX_FMT_YUV420, Fcc("I420"), 12, 1, 24 + 12, V4l2Shuffle::kNone},
                             BlockCase{V4L2_PIX_FMT_YVU420, Fcc("YV12"), 12, 1, 24 + 12, V4l2Shuffle::kNone},
                             BlockCase{V4L2_PIX_FMT_GREY, Fcc("Y800"), 8, 1, 24, V4l2Shuffle::kNone},
                             BlockCase{V4L2_PIX_FMT_MJPEG, Fcc("MJPG"), 24, 1, 5000, V4l2Shuffle::kNone},
                             BlockCase{V4L2_PIX_FMT_JPEG, Fcc("MJPG"), 24, 1, 5000, V4l2Shuffle::kNone}),
                         [](const ::testing::TestParamInfo<BlockCase>& p) {
                           std::string n = FourccText(p.param.pixelFormat);
                           for (char& ch : n)
                             if (!std::isalnum(static_cast<unsigned char>(ch))) ch = '_';
                           return n;
                         });

// Catches formats offered that no decompressor reads as the device lays them out (big-endian RGB,
// Bayer, 10-bit gray, planar 4:2:2): they must not be offered at all.
TEST(V4l2Formats, FormatsWithoutABlockAreNotOffered) {
  for (uint32_t p : {V4L2_PIX_FMT_RGB565X, V4L2_PIX_FMT_RGB555X, V4L2_PIX_FMT_SBGGR8, V4L2_PIX_FMT_Y10,
                     V4L2_PIX_FMT_YUV422P, V4L2_PIX_FMT_NV21, V4L2_PIX_FMT_HSV24, V4L2_PIX_FMT_NV16M})
    EXPECT_EQ(FindV4l2Format(p), nullptr) << FourccText(p);
}

// Catches a source preference that picks a shuffling format where one needing no work presents the
// same block, and block synonyms that are not folded (a YUYV block must find the YUY2 source).
TEST(V4l2Formats, KeysFoldSynonymsAndPreferNoShuffle) {
  BITMAPINFOHEADER h{};
  h.biCompression = makeFourCC('Y', 'U', 'Y', 'V');
  EXPECT_EQ(KeyOfBlock(h).compression, makeFourCC('Y', 'U', 'Y', '2'));
  h.biCompression = makeFourCC('I', 'Y', 'U', 'V');
  EXPECT_EQ(KeyOfBlock(h).compression, makeFourCC('I', '4', '2', '0'));
  h.biCompression = makeFourCC('G', 'R', 'E', 'Y');
  EXPECT_EQ(KeyOfBlock(h).compression, makeFourCC('Y', '8', '0', '0'));
  h.biCompression = makeFourCC('j', 'p', 'e', 'g');
  EXPECT_EQ(KeyOfBlock(h).compression, makeFourCC('M', 'J', 'P', 'G'));
  h.biCompression = BI_BITFIELDS;
  h.biBitCount = 32;
  EXPECT_EQ(KeyOfBlock(h), (BlockKey{BI_RGB, 32}));
  h.biBitCount = 16;
  EXPECT_EQ(KeyOfBlock(h), (BlockKey{BI_BITFIELDS, 16}));

  // In the table, the first entry of every key is one without a shuffle.
  std::vector<BlockKey> seen;
  for (const V4l2FormatMap& f : V4l2FormatTable()) {
    const BlockKey k = KeyOfFormat(f);
    if (std::find(seen.begin(), seen.end(), k) != seen.end()) continue;
    seen.push_back(k);
    EXPECT_EQ(f.shuffle, V4l2Shuffle::kNone) << f.name;
  }
}

// Catches a shuffle that leaves red and blue swapped or the pad byte inside the pixel: after it, every
// pixel reads blue, green, red (and X last) as a DIB does.
TEST(V4l2Formats, ShufflesGiveDibByteOrder) {
  struct Case {
    V4l2Shuffle shuffle;
    std::vector<uint8_t> in;  // two pixels as the device stores them (B=1/5, G=2/6, R=3/7, X=9)
    std::vector<uint8_t> out;
  };
  const Case cases[] = {
      {V4l2Shuffle::kSwap24, {3, 2, 1, 7, 6, 5}, {1, 2, 3, 5, 6, 7}},
      {V4l2Shuffle::kReverse32, {9, 3, 2, 1, 9, 7, 6, 5}, {1, 2, 3, 9, 5, 6, 7, 9}},
      {V4l2Shuffle::kSwap32, {3, 2, 1, 9, 7, 6, 5, 9}, {1, 2, 3, 9, 5, 6, 7, 9}},
      {V4l2Shuffle::kShift32, {9, 1, 2, 3, 9, 5, 6, 7}, {1, 2, 3, 9, 5, 6, 7, 9}},
      {V4l2Shuffle::kNone, {1, 2, 3, 9}, {1, 2, 3, 9}},
  };
  for (const Case& c : cases) {
    std::vector<uint8_t> p = c.in;
    ShufflePixels(c.shuffle, p.data(), c.in.size() == 6 ? 2 : c.in.size() / 4);
    EXPECT_EQ(p, c.out) << static_cast<int>(c.shuffle);
  }
}

// Catches a vector path that drifts across register or lane boundaries or mishandles the tail: long
// runs of every length around the vector widths against the per-pixel definition.
TEST(V4l2Formats, ShufflesOfLongRunsMatchThePixelDefinition) {
  struct Def {
    V4l2Shuffle shuffle;
    int bytes;
    int order[4];  // out byte k = in byte order[k]
  };
  const Def defs[] = {{V4l2Shuffle::kSwap24, 3, {2, 1, 0, 0}},
                      {V4l2Shuffle::kReverse32, 4, {3, 2, 1, 0}},
                      {V4l2Shuffle::kSwap32, 4, {2, 1, 0, 3}},
                      {V4l2Shuffle::kShift32, 4, {1, 2, 3, 0}}};
  for (const Def& d : defs) {
    for (size_t count : {1, 5, 6, 7, 8, 9, 15, 16, 17, 31, 32, 33, 47, 48, 49, 100, 641}) {
      std::vector<uint8_t> in(count * d.bytes + 16);
      for (size_t i = 0; i < in.size(); ++i) in[i] = static_cast<uint8_t>(i * 37 + 11);
      std::vector<uint8_t> p = in;
      ShufflePixels(d.shuffle, p.data(), count);
      for (size_t px = 0; px < count; ++px)
        for (int k = 0; k < d.bytes; ++k)
          ASSERT_EQ(p[px * d.bytes + k], in[px * d.bytes + d.order[k]])
              << static_cast<int>(d.shuffle) << " count " << count << " pixel " << px;
      for (size_t i = count * d.bytes; i < in.size(); ++i) ASSERT_EQ(p[i], in[i]) << "wrote past the pixels";
    }
  }
}

// The device frame of a test: rows of `pitch` bytes, byte (row, i) = row * 16 + i (mod 256).
std::vector<uint8_t> DeviceFrame(size_t pitch, size_t rows, size_t extra = 0) {
  std::vector<uint8_t> f(pitch * rows + extra);
  for (size_t y = 0; y < rows; ++y)
    for (size_t i = 0; i < pitch; ++i) f[y * pitch + i] = static_cast<uint8_t>(y * 16 + i);
  return f;
}

// Catches in-place handling where the device pitch equals the block's, and a missing repack where it
// does not: a DIB row of 5 RGB24 pixels is 16 bytes, the device's may be exactly 15.
TEST(V4l2Formats, PlansRepackOnlyWhenPitchesDiffer) {
  const V4l2FormatMap& bgr = *FindV4l2Format(V4L2_PIX_FMT_BGR24);
  FramePlan plan;
  ASSERT_TRUE(MakeFramePlan(bgr, 8, 3, 24, 24 * 3, &plan));
  EXPECT_FALSE(plan.repack);
  EXPECT_FALSE(plan.flip);
  ASSERT_TRUE(MakeFramePlan(bgr, 5, 3, 15, 45, &plan));
  EXPECT_TRUE(plan.repack);
  EXPECT_EQ(plan.out.stride, 16u);
  EXPECT_EQ(plan.out.frameSize, 48u);
  std::vector<uint8_t> in = DeviceFrame(15, 3);
  std::vector<uint8_t> out(48, 0xEE);
  ApplyFramePlan(plan, in.data(), out.data());
  for (size_t y = 0; y < 3; ++y) {
    for (size_t i = 0; i < 15; ++i) EXPECT_EQ(out[y * 16 + i], static_cast<uint8_t>(y * 16 + i));
    EXPECT_EQ(out[y * 16 + 15], 0) << "row padding is zero";
  }
  // MJPG passes through untouched; only an empty frame is refused.
  ASSERT_TRUE(MakeFramePlan(*FindV4l2Format(V4L2_PIX_FMT_MJPEG), 640, 480, 0, 300000, &plan));
  EXPECT_TRUE(plan.compressed);
  EXPECT_FALSE(plan.repack);
  EXPECT_EQ(plan.minFrameBytes, 1u);
  // A pitch too small for a row, or a frame too short for the picture, is no plan.
  EXPECT_FALSE(MakeFramePlan(bgr, 5, 3, 14, 45, &plan));
  EXPECT_FALSE(MakeFramePlan(bgr, 5, 3, 15, 40, &plan));
}

// Catches a bottom-up delivery that keeps the device's row order or shuffles the wrong bytes: RGB24
// top-down becomes B,G,R with the last device row first.
TEST(V4l2Formats, BottomUpReversesRowsAndShuffles) {
  const V4l2FormatMap& rgb = *FindV4l2Format(V4L2_PIX_FMT_RGB24);
  FramePlan plan;
  ASSERT_TRUE(MakeFramePlan(rgb, 4, 3, 12, 36, &plan, true));
  EXPECT_TRUE(plan.flip);
  EXPECT_TRUE(plan.repack);
  std::vector<uint8_t> in = DeviceFrame(12, 3);
  std::vector<uint8_t> out(36);
  ApplyFramePlan(plan, in.data(), out.data());
  for (size_t y = 0; y < 3; ++y) {
    const size_t src = 2 - y;  // device row
    for (size_t x = 0; x < 4; ++x) {
      EXPECT_EQ(out[y * 12 + x * 3 + 0], static_cast<uint8_t>(src * 16 + x * 3 + 2));
      EXPECT_EQ(out[y * 12 + x * 3 + 1], static_cast<uint8_t>(src * 16 + x * 3 + 1));
      EXPECT_EQ(out[y * 12 + x * 3 + 2], static_cast<uint8_t>(src * 16 + x * 3 + 0));
    }
  }
  // YUV has one row order: no flip even when asked.
  ASSERT_TRUE(MakeFramePlan(*FindV4l2Format(V4L2_PIX_FMT_YUYV), 4, 3, 8, 24, &plan, true));
  EXPECT_FALSE(plan.flip);
  EXPECT_FALSE(plan.repack);
}

// Catches planar repacking that copies the chroma planes with the luma pitch or drops a plane: I420 of
// 6 x 4 from a device with a luma pitch of 8 (chroma pitch 4) becomes 24 + 6 + 6 bytes.
TEST(V4l2Formats, PlanarRepackKeepsEveryPlane) {
  const V4l2FormatMap& i420 = *FindV4l2Format(V4L2_PIX_FMT_YUV420);
  FramePlan plan;
  ASSERT_TRUE(MakeFramePlan(i420, 6, 4, 8, 8 * 4 + 4 * 2 * 2, &plan));
  EXPECT_TRUE(plan.repack);
  EXPECT_EQ(plan.srcChromaStride, 4u);
  EXPECT_EQ(plan.out.frameSize, 36u);
  std::vector<uint8_t> in(48);
  for (size_t i = 0; i < in.size(); ++i) in[i] = static_cast<uint8_t>(i);
  std::vector<uint8_t> out(36);
  ApplyFramePlan(plan, in.data(), out.data());
  for (size_t y = 0; y < 4; ++y)
    for (size_t x = 0; x < 6; ++x) EXPECT_EQ(out[y * 6 + x], in[y * 8 + x]);
  for (size_t r = 0; r < 4; ++r)  // two rows of U, then two of V
    for (size_t x = 0; x < 3; ++x) EXPECT_EQ(out[24 + r * 3 + x], in[32 + r * 4 + x]);

  // NV12 keeps the luma pitch for its CbCr plane.
  ASSERT_TRUE(MakeFramePlan(*FindV4l2Format(V4L2_PIX_FMT_NV12), 6, 4, 6, 36, &plan));
  EXPECT_FALSE(plan.repack);
  EXPECT_EQ(plan.out.frameSize, 36u);
}

// Catches a layout that truncates sizes or accepts impossible ones.
TEST(V4l2Formats, LayoutRejectsBadSizes) {
  const V4l2FormatMap& yuyv = *FindV4l2Format(V4L2_PIX_FMT_YUYV);
  PresentedLayout l;
  EXPECT_FALSE(PresentedFrameLayout(yuyv, 0, 4, &l));
  EXPECT_FALSE(PresentedFrameLayout(yuyv, 4, 0, &l));
  EXPECT_FALSE(PresentedFrameLayout(yuyv, 70000, 4, &l));
  ASSERT_TRUE(PresentedFrameLayout(yuyv, 65535, 65535, &l));
  EXPECT_EQ(l.frameSize, 32768ull * 4 * 65535);
  ASSERT_TRUE(PresentedFrameLayout(yuyv, 5, 1, &l));
  EXPECT_EQ(l.stride, 12u) << "an odd width still holds whole pixel pairs";
  EXPECT_TRUE(MakeV4l2Block(yuyv, 0, 4, 0).empty());
}

TEST(V4l2Io, TextsAndDescriptor) {
  EXPECT_EQ(FourccText(V4L2_PIX_FMT_YUYV), "YUYV");
  EXPECT_EQ(FourccText(V4L2_PIX_FMT_RGB565X), "RGBR");
  EXPECT_EQ(FourccText(v4l2_fourcc_be('X', 'R', '1', '5')), "XR15-BE");
  EXPECT_EQ(FormatKernelVersion(0x060103), "6.1.3");
  int error = 0;
  UniqueFd none = OpenDevice("/nonexistent/video0", &error);
  EXPECT_FALSE(none);
  EXPECT_EQ(error, ENOENT);
  UniqueFd fd = OpenDevice("/dev/null", &error);
  ASSERT_TRUE(fd);
  EXPECT_EQ(Xioctl(fd.get(), VIDIOC_QUERYCAP, nullptr) < 0, true);
  const int raw = fd.get();
  UniqueFd moved = std::move(fd);
  EXPECT_FALSE(fd);
  EXPECT_EQ(moved.get(), raw);
}

// On a machine without cameras the V4L2 list is empty and the node scan tolerates a missing folder;
// a node that is no capture device is not listed.
TEST(V4l2Listing, NonCaptureNodesAreNotListed) {
  EXPECT_TRUE(ListV4l2DeviceNodes("/nonexistent").empty());
  V4l2DeviceInfo info;
  EXPECT_FALSE(QueryV4l2CaptureDevice("/dev/null", &info));
  EXPECT_EQ(V4l2Driver::Open("/dev/null"), nullptr);
  for (const std::string& node : ListV4l2DeviceNodes()) {
    if (QueryV4l2CaptureDevice(node, &info)) {
      EXPECT_TRUE(info.deviceCaps & V4L2_CAP_VIDEO_CAPTURE);
    }
  }
  // The driver list ends with the test pattern whatever cameras there are.
  const CaptureDriverList all = EnumerateCaptureDrivers();
  ASSERT_FALSE(all.empty());
  EXPECT_EQ(all.size(), ListV4l2Drivers().size() + 1);
}

}  // namespace
}  // namespace tessaron
