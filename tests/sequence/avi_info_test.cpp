// ReadAviFileInfo: the headers of files that ffmpeg wrote, as ffprobe reads them, and the reason a file
// that cannot be read gives.
#include "tessaron/avi_info.h"

#include <gtest/gtest.h>

#include <cmath>

#include "sequence_test_util.h"

namespace tessaron {
namespace {

using testing::TempDir;

// The ffmpeg arguments fix every expected value except the length of the sound, which ffprobe
// supplies at the end. Skipped where ffmpeg is not installed.
TEST(AviFileInfo, VideoAndSoundOfAFileFfmpegWrote) {
  if (!testing::HaveTool("ffmpeg")) GTEST_SKIP() << "no ffmpeg";
  TempDir dir;
  const std::string file = dir / "with_sound.avi";
  // 12 MJPG frames at 10/s, 1.2 s of 16-bit stereo PCM at 22050 Hz.
  ASSERT_TRUE(testing::MakeAviWithFfmpeg(dir, file, 64, 48, 12,
                                         "-f lavfi -i sine=frequency=440:sample_rate=22050:duration=1.2 -ac "
                                         "2 -c:v mjpeg -c:a pcm_s16le -shortest"));
  AviFileInfo info;
  EngineError error;
  ASSERT_TRUE(ReadAviFileInfo(file, &info, &error)) << error.detail;
  EXPECT_EQ(error.number, 0);
  EXPECT_EQ(info.frames, 12u);
  EXPECT_EQ(info.width, 64);
  EXPECT_EQ(info.height, 48);
  EXPECT_FALSE(info.topDown);
  // Stops the test here on a zero scale, since the next check divides by it.
  ASSERT_NE(info.scale, 0u);
  // Only the quotient is checked, because 10/1 and 1000/100 are the same frame rate in an AVI
  // header.
  EXPECT_DOUBLE_EQ(static_cast<double>(info.rate) / info.scale, 10.0);
  EXPECT_EQ(info.compression, makeFourCC('M', 'J', 'P', 'G'));
  EXPECT_EQ(info.bitCount, 24);
  ASSERT_TRUE(info.hasAudio);
  // Format tag 1 is WAVE_FORMAT_PCM.
  EXPECT_EQ(info.audioFormatTag, 1);
  EXPECT_EQ(info.audioChannels, 2);
  EXPECT_EQ(info.audioSamplesPerSecond, 22050u);
  EXPECT_EQ(info.audioBitsPerSample, 16);
  // ffprobe counts the samples of the sound stream.
  const std::map<std::string, std::string> probe =
      testing::Probe(file, "a:0", "stream=nb_frames,sample_rate");
  // Both keys must be there, as at() below throws on a missing one.
  ASSERT_TRUE(probe.count("nb_frames") && probe.count("sample_rate")) << "ffprobe gave no sound length";
  // Samples over rate gives seconds: 26460 samples at 22050 Hz would be 1.2.
  EXPECT_NEAR(info.audioSeconds, std::stod(probe.at("nb_frames")) / std::stod(probe.at("sample_rate")), 1e-6);
}

TEST(AviFileInfo, AFileWithoutSoundAndFilesThatCannotBeRead) {
  if (!testing::HaveTool("ffmpeg")) GTEST_SKIP() << "no ffmpeg";
  TempDir dir;
  const std::string file = dir / "raw.avi";
  ASSERT_TRUE(testing::MakeAviWithFfmpeg(dir, file, 32, 16, 3, "-c:v rawvideo -pix_fmt bgr24"));
  AviFileInfo info;
  // Called without an error argument, which the caller may leave out.
  ASSERT_TRUE(ReadAviFileInfo(file, &info));
  EXPECT_EQ(info.frames, 3u);
  // 0 is BI_RGB, the code for uncompressed pixels.
  EXPECT_EQ(info.compression, 0u);
  EXPECT_FALSE(info.hasAudio);

  // Ten bytes of plain text, shorter than the 12-byte RIFF header that starts an AVI file.
  testing::WriteFile(dir / "text.avi",
                     std::vector<uint8_t>{'n', 'o', 't', ' ', 'a', 'n', ' ', 'A', 'V', 'I'});
  struct Case {
    std::string path;
    std::string reason;
  };
  for (const Case& c : {Case{dir / "missing.avi", "No such file or directory"},
                        Case{dir.path(), "Is a directory"}, Case{dir / "text.avi", "not an AVI file"}}) {
    // A new error for each case, so a number left by the previous one cannot satisfy the checks.
    EngineError error;
    EXPECT_FALSE(ReadAviFileInfo(c.path, &info, &error)) << c.path;
    EXPECT_EQ(error.number, 203);
    EXPECT_EQ(error.text, "Tessaron (AVI) - Can't open avi file.");
    // rfind with position 0 can match only at the start, so this tests that the detail begins with
    // the path.
    EXPECT_EQ(error.detail.rfind(c.path + ": ", 0), 0u) << error.detail;
    EXPECT_NE(error.detail.find(c.reason), std::string::npos) << error.detail;
  }
}

}  // namespace
}  // namespace tessaron
