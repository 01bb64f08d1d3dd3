// Codecs the layer reads and does not write, in files ffmpeg makes, whose every frame decodes on its
// own: each frame is ffmpeg's own decode of it, exactly (ffmpeg's picture in the decoder's own pixel
// format, converted as the layer converts). The codecs that reorder are in the stepping suite.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "avifile_test_util.h"
#include "codec/convert.h"

namespace tessaron {
namespace {

using testing::TempDir;

struct IntraCase {
  const char* name;
  const char* args;  // ffmpeg output options; the source is testsrc2 of this size
  int width, height;
  const char* pixFmt;  // the decoder's pixel format
  PictureLayout layout;
  int chromaShiftX, chromaShiftY;
};
void PrintTo(const IntraCase& c, std::ostream* os) { *os << c.name; }

class ReadOnlyIntra : public ::testing::TestWithParam<IntraCase> {};

TEST_P(ReadOnlyIntra, EveryFrameIsFfmpegsDecode) {
  const IntraCase& c = GetParam();
  if (!oracle::HaveTool("ffmpeg")) GTEST_SKIP() << "ffmpeg is not installed";
  TempDir dir;
  const std::string path = dir.file(std::string(c.name) + ".avi");
  const std::string size = std::to_string(c.width) + "x" + std::to_string(c.height);
  const oracle::CommandResult made =
      oracle::Run("ffmpeg -nostdin -v error -f lavfi -i testsrc2=size=" + size + ":rate=25 -frames:v 4 " +
                  c.args + " -y " + oracle::Quote(path) + " 2>&1");
  ASSERT_EQ(made.exitCode, 0) << made.out;
  const oracle::CommandResult raw =
      oracle::Run("ffmpeg -nostdin -v error -i " + oracle::Quote(path) +
                  " -fps_mode passthrough -f rawvideo -pix_fmt " + c.pixFmt + " - 2>/dev/null");
  ASSERT_EQ(raw.exitCode, 0);
  const size_t luma = static_cast<size_t>(c.width) * c.height;
  const size_t chroma = luma >> (c.chromaShiftX + c.chromaShiftY);
  const size_t pictureBytes = luma + 2 * chroma;
  ASSERT_EQ(raw.out.size(), 4 * pictureBytes);

  PAVIFILE file = nullptr;
  ASSERT_EQ(AVIFileOpenA(&file, path.c_str(), OF_READ, nullptr), 0);
  PAVISTREAM stream = nullptr;
  ASSERT_EQ(AVIFileGetStream(file, &stream, streamtypeVIDEO, 0), 0);
  EXPECT_EQ(AVIStreamLength(stream), 4);
  PGETFRAME frames = AVIStreamGetFrameOpen(stream, nullptr);
  ASSERT_NE(frames, nullptr) << c.name << " is not read";
  EXPECT_EQ(AVIStreamGetFrameCount(frames), 4);
  const size_t stride = (static_cast<size_t>(c.width) * 3 + 3) & ~size_t{3};
  std::vector<uint8_t> want(static_cast<size_t>(c.width) * 3 * c.height);
  for (int f : {0, 1, 2, 3, 1}) {
    const auto* yuv =
        reinterpret_cast<const uint8_t*>(raw.out.data()) + static_cast<size_t>(f) * pictureBytes;
    PlanarPicture p;
    p.layout = c.layout;
    p.plane[0] = yuv;
    p.plane[1] = yuv + luma;
    p.plane[2] = yuv + luma + chroma;
    p.stride[0] = c.width;
    p.stride[1] = p.stride[2] = c.width >> c.chromaShiftX;
    p.width = c.width;
    p.height = c.height;
    ConvertPictureToBgr24(p, want.data(), c.width * 3);
    const auto* dib = static_cast<const uint8_t*>(AVIStreamGetFrame(frames, f));
    ASSERT_NE(dib, nullptr) << c.name << " frame " << f;
    int rowsDiffering = 0;
    for (int y = 0; y < c.height; ++y)
      rowsDiffering += std::memcmp(dib + 40 + static_cast<size_t>(c.height - 1 - y) * stride,
                                   want.data() + static_cast<size_t>(y) * c.width * 3,
                                   static_cast<size_t>(c.width) * 3) != 0;
    EXPECT_EQ(rowsDiffering, 0) << c.name << " frame " << f;
  }
  AVIStreamGetFrameClose(frames);
  AVIStreamRelease(stream);
  AVIFileRelease(file);
}

INSTANTIATE_TEST_SUITE_P(
    Files, ReadOnlyIntra,
    ::testing::Values(
        IntraCase{"dv", "-c:v dvvideo -pix_fmt yuv420p", 720, 576, "yuv420p", PictureLayout::kI420, 1, 1},
        IntraCase{"dv50", "-c:v dvvideo -pix_fmt yuv422p -vtag dv50", 720, 576, "yuv422p",
                  PictureLayout::kI422, 1, 0},
        IntraCase{"magicyuv_422", "-c:v magicyuv -pix_fmt yuv422p -vtag M8Y2", 96, 64, "yuv422p",
                  PictureLayout::kI422, 1, 0},
        IntraCase{"magicyuv_420", "-c:v magicyuv -pix_fmt yuv420p -vtag M8Y0", 96, 64, "yuv420p",
                  PictureLayout::kI420, 1, 1},
        IntraCase{"ffvhuff", "-c:v ffvhuff -pix_fmt yuv422p", 96, 64, "yuv422p", PictureLayout::kI422, 1, 0}),
    [](const ::testing::TestParamInfo<IntraCase>& i) { return std::string(i.param.name); });

}  // namespace
}  // namespace tessaron
