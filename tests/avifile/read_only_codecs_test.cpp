// Codecs the layer reads and does not write, in files ffmpeg makes, whose every frame decodes on its
// own: each frame is ffmpeg's own decode of it, exactly (ffmpeg's picture in the decoder's own pixel
// format, converted as the layer converts). The codecs that reorder are in the stepping suite.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "avifile_test_util.h"
#include "pixel/convert.h"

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

namespace tessaron {
namespace {

// A PNM file's pixels (binary P6) as packed top-down R,G,B rows; empty when it is not one of w x h.
std::vector<uint8_t> PnmPixels(const std::string& text, int w, int h) {
  const std::string head = "P6\n" + std::to_string(w) + " " + std::to_string(h) + "\n255\n";
  if (text.compare(0, head.size(), head) != 0 || text.size() != head.size() + static_cast<size_t>(w) * h * 3)
    return {};
  return std::vector<uint8_t>(text.begin() + static_cast<std::ptrdiff_t>(head.size()), text.end());
}

// Interlaced capture cards write each frame as two JPEG fields of half its height in one chunk. Both
// are decoded and woven as ffmpeg weaves them: the frame's odd rows (from 0 at the top) are the first
// field's, its even rows the second's, each exactly as libjpeg-turbo decodes the field (djpeg); and
// the frame is ffmpeg's but for the two decoders' rounding. The file is made so, the bottom field
// first, from fields of a source whose rows differ in parity: a woven frame is the source's.
TEST(TwoFieldMjpg, BothFieldsAreWovenIntoTheFrame) {
  if (!oracle::HaveTool("ffmpeg") || !oracle::HaveTool("djpeg")) GTEST_SKIP() << "ffmpeg or djpeg is missing";
  constexpr int kW = 96, kH = 64, kFrames = 3;
  TempDir dir;
  std::vector<std::vector<uint8_t>> chunks(kFrames);
  std::vector<std::vector<uint8_t>> fieldPixels[2];
  // The source: testsrc2, its odd rows light and its even rows dark.
  const std::string stripes =
      "format=yuv444p,geq=lum='if(mod(Y,2),180+lum(X,Y)/4,lum(X,Y)/4)':cb='cb(X,Y)':cr='cr(X,Y)'";
  for (int field = 0; field < 2; ++field) {  // the bottom field first, then the top one
    const char* name = field == 0 ? "bottom" : "top";
    const std::string pattern = dir.file(std::string(name) + "_%d.jpg");
    const oracle::CommandResult made = oracle::Run(
        "ffmpeg -nostdin -v error -f lavfi -i testsrc2=size=" + std::to_string(kW) + "x" +
        std::to_string(kH) + ":rate=25 -frames:v " + std::to_string(kFrames) + " -vf " +
        oracle::Quote(stripes + ",field=" + name) +
        " -c:v mjpeg -q:v 3 -pix_fmt yuvj422p -start_number 0 -y " + oracle::Quote(pattern) + " 2>&1");
    ASSERT_EQ(made.exitCode, 0) << made.out;
    for (int f = 0; f < kFrames; ++f) {
      const std::string jpeg = dir.file(std::string(name) + "_" + std::to_string(f) + ".jpg");
      const std::vector<char> bytes = testing::Bytes(jpeg);
      ASSERT_FALSE(bytes.empty());
      chunks[static_cast<size_t>(f)].insert(chunks[static_cast<size_t>(f)].end(), bytes.begin(), bytes.end());
      fieldPixels[field].push_back(
          PnmPixels(oracle::Run("djpeg -pnm " + oracle::Quote(jpeg)).out, kW, kH / 2));
      ASSERT_FALSE(fieldPixels[field].back().empty());
    }
  }
  const std::string path = dir.file("fields.avi");
  {
    PAVIFILE file = nullptr;
    ASSERT_EQ(AVIFileOpenA(&file, path.c_str(), OF_WRITE | OF_CREATE, nullptr), 0);
    AVISTREAMINFO si{};
    si.fccType = streamtypeVIDEO;
    si.fccHandler = kFccMJPG;
    si.dwRate = 25;
    si.dwScale = 1;
    PAVISTREAM s = nullptr;
    ASSERT_EQ(AVIFileCreateStreamA(file, &s, &si), 0);
    BITMAPINFOHEADER bih = testing::Header24(kW, kH);
    bih.biCompression = kFccMJPG;
    ASSERT_EQ(AVIStreamSetFormat(s, 0, &bih, sizeof bih), 0);
    for (const auto& chunk : chunks)
      ASSERT_EQ(AVIStreamWrite(s, -1, 1, chunk.data(), static_cast<LONG>(chunk.size()), AVIIF_KEYFRAME,
                               nullptr, nullptr),
                0);
    AVIStreamRelease(s);
    AVIFileRelease(file);
  }
  const std::vector<uint8_t> ff = testing::FfmpegDecode(path);
  ASSERT_EQ(ff.size(), static_cast<size_t>(kFrames) * kW * kH * 3)
      << "ffmpeg plays the frames at full height";

  PAVIFILE file = nullptr;
  ASSERT_EQ(AVIFileOpenA(&file, path.c_str(), OF_READ, nullptr), 0);
  PAVISTREAM stream = nullptr;
  ASSERT_EQ(AVIFileGetStream(file, &stream, streamtypeVIDEO, 0), 0);
  PGETFRAME frames = AVIStreamGetFrameOpen(stream, nullptr);
  ASSERT_NE(frames, nullptr);
  for (int f : {0, 2, 1}) {
    const auto* dib = static_cast<const uint8_t*>(AVIStreamGetFrame(frames, f));
    ASSERT_NE(dib, nullptr) << "frame " << f;
    int rowsDiffering = 0;
    long light = 0, dark = 0;  // green of the odd rows and of the even rows
    for (int y = 0; y < kH; ++y) {
      const uint8_t* row = dib + 40 + static_cast<size_t>(kH - 1 - y) * testing::Stride24(kW);
      const int field = y % 2 == 1 ? 0 : 1;
      const uint8_t* rgb = &fieldPixels[field][static_cast<size_t>(f)][static_cast<size_t>(y / 2) * kW * 3];
      bool same = true;
      for (int x = 0; x < kW; ++x) {
        same = same && row[3 * x] == rgb[3 * x + 2] && row[3 * x + 1] == rgb[3 * x + 1] &&
               row[3 * x + 2] == rgb[3 * x];
        (y % 2 == 1 ? light : dark) += row[3 * x + 1];
      }
      rowsDiffering += same ? 0 : 1;
    }
    EXPECT_EQ(rowsDiffering, 0) << "frame " << f;
    EXPECT_GT(light, dark + 100L * kW * kH / 2) << "frame " << f << ": the source's rows in their places";
    const testing::Diff d =
        testing::Compare(dib + 40, ff.data() + static_cast<size_t>(f) * kW * kH * 3, kW, kH);
    EXPECT_LT(d.mean, 8.0) << "frame " << f << " against ffmpeg's";
  }
  AVIStreamGetFrameClose(frames);
  AVIStreamRelease(stream);
  AVIFileRelease(file);
}

}  // namespace
}  // namespace tessaron
