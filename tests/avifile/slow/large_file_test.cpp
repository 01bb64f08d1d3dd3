// A real file past 4 GiB (uncompressed 1080p frames): OpenDML must carry it, for us and for ffmpeg.
// Label `slow`; skipped with a message where the temporary folder has no room.
#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>

#include "../avifile_test_util.h"

namespace tessaron::testing {
namespace {

// Catches: 32-bit offsets or sizes anywhere in the writer or reader (RIFF sizes, ix## base offsets,
// the super index), frames lost past 4 GiB, headers with the wrong total frame count.
TEST(AviLargeFile, Over4GiBReadsBackEverywhere) {
  constexpr int kW = 1920, kH = 1080, kFrames = 700;  // 4.35 GB
  const uint64_t frame = static_cast<uint64_t>(Stride24(kW)) * kH;
  TempDir dir;
  std::error_code ec;
  auto space = std::filesystem::space(dir.path(), ec);
  if (ec || space.available < frame * kFrames + (1ull << 30)) {
    GTEST_SKIP() << "needs " << (frame * kFrames >> 20) << " MiB free in " << dir.path();
  }
  const std::string path = dir.file("large.avi");
  std::vector<uint8_t> px = Picture(kW, kH, 0);
  {
    PAVIFILE f = nullptr;
    ASSERT_EQ(AVIFileOpenA(&f, path.c_str(), OF_WRITE | OF_CREATE, nullptr), 0);
    AVISTREAMINFO si{};
    si.fccType = streamtypeVIDEO;
    si.dwRate = 25;
    si.dwScale = 1;
    PAVISTREAM s = nullptr;
    ASSERT_EQ(AVIFileCreateStreamA(f, &s, &si), 0);
    BITMAPINFOHEADER bih = Header24(kW, kH);
    ASSERT_EQ(AVIStreamSetFormat(s, 0, &bih, sizeof bih), 0);
    for (int i = 0; i < kFrames; ++i) {
      std::memcpy(px.data(), &i, sizeof i);  // the frame's number in its first pixels
      ASSERT_EQ(
          AVIStreamWrite(s, i, 1, px.data(), static_cast<LONG>(frame), AVIIF_KEYFRAME, nullptr, nullptr), 0)
          << i;
    }
    AVIStreamRelease(s);
    ASSERT_EQ(AVIFileClose(f), 0);
  }
  EXPECT_GT(std::filesystem::file_size(path), 4ull << 30);

  PAVIFILE f = nullptr;
  ASSERT_EQ(AVIFileOpenA(&f, path.c_str(), OF_READ, nullptr), 0);
  EXPECT_TRUE(AVIFileIsOpenDML(f));
  EXPECT_GE(AVIFileRiffCount(f), 5);
  EXPECT_EQ(AVIFileIndexSource(f), AviIndexSource::Indx);
  PAVISTREAM s = nullptr;
  ASSERT_EQ(AVIFileGetStream(f, &s, streamtypeVIDEO, 0), 0);
  EXPECT_EQ(AVIStreamLength(s), kFrames);
  PGETFRAME g = AVIStreamGetFrameOpen(s, nullptr);
  ASSERT_NE(g, nullptr);
  for (int i : {kFrames - 1, 0, 345, 690, 171}) {
    auto* dib = static_cast<uint8_t*>(AVIStreamGetFrame(g, i));
    ASSERT_NE(dib, nullptr) << i;
    int n = -1;
    std::memcpy(&n, dib + 40, sizeof n);
    EXPECT_EQ(n, i);
    EXPECT_EQ(std::memcmp(dib + 40 + 64, px.data() + 64, frame - 64), 0) << i;
  }
  AVIStreamGetFrameClose(g);
  AVIStreamRelease(s);
  AVIFileRelease(f);

  std::string probe = RunCommand(
      "ffprobe -v error -select_streams v:0 -count_packets -show_entries "
      "stream=nb_frames,nb_read_packets,width,height -of default=nw=1 '" +
      path + "' 2>&1");
  EXPECT_NE(probe.find("nb_frames=700"), std::string::npos) << probe;
  EXPECT_NE(probe.find("nb_read_packets=700"), std::string::npos) << probe;
  // ffmpeg seeks past 4 GiB through the index and decodes the last frame.
  std::string last = RunCommand("ffmpeg -nostdin -v error -ss 27.96 -i '" + path +
                                "' -frames:v 1 -f rawvideo -pix_fmt bgr24 - 2>/dev/null");
  ASSERT_EQ(last.size(), static_cast<size_t>(3) * kW * kH);
  // Bottom stored row, first pixels: the frame number 699 sits in the bottom-left of the picture.
  const uint8_t* bottomLeft =
      reinterpret_cast<const uint8_t*>(last.data()) + static_cast<size_t>(kH - 1) * 3 * kW;
  int n = -1;
  std::memcpy(&n, bottomLeft, sizeof n);
  EXPECT_EQ(n, kFrames - 1);
}

}  // namespace
}  // namespace tessaron::testing
