// What the file layer's reader makes of files other programs wrote: the length of variable-rate
// sound, key frames found by the scan of a file without an index, and super indexes that go past
// the room of one indx.
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <sstream>

#include "avi_test_util.h"

namespace tessaron::testing {
namespace {

bool HaveTool(const char* name) {
  int status = 0;
  RunCommand(std::string("command -v ") + name + " >/dev/null 2>&1", &status);
  return status == 0;
}

bool HaveEncoder(const std::string& name) {
  int status = 0;
  const std::string list = RunCommand("ffmpeg -hide_banner -encoders 2>/dev/null", &status);
  return status == 0 && list.find(" " + name + " ") != std::string::npos;
}

// ffprobe's values of the first stream of a kind ("a:0", "v:0"), one a line.
std::vector<std::string> ProbeLines(const std::string& path, const std::string& stream,
                                    const std::string& what) {
  std::istringstream in(RunCommand("ffprobe -v error -select_streams " + stream + " " + what +
                                   " -of csv=p=0 '" + path + "' 2>/dev/null"));
  std::vector<std::string> lines;
  for (std::string line; std::getline(in, line);)
    if (!line.empty()) lines.push_back(line);
  return lines;
}

struct Sound {
  const char* encoder;
  const char* args;
};

class VariableRateSound : public ::testing::TestWithParam<Sound> {};

// Catches: sound whose stream header has sample size 0 (each chunk one frame of the codec, as ffmpeg
// writes MP3 and MP2) counted in blocks of nBlockAlign bytes, so that its length is 0 s; and reading
// such a sample past the end of its chunk.
TEST_P(VariableRateSound, LengthIsItsChunksAndMatchesFfprobeWithinOneFrame) {
  const Sound& c = GetParam();
  if (!HaveTool("ffmpeg") || !HaveTool("ffprobe")) GTEST_SKIP() << "ffmpeg is not installed";
  if (!HaveEncoder(c.encoder)) GTEST_SKIP() << "ffmpeg has no encoder " << c.encoder;
  TempDir dir;
  const std::string path = dir.file("sound.avi");
  int status = 0;
  RunCommand(
      "ffmpeg -nostdin -v error -y -f lavfi -i testsrc2=s=64x48:r=25 -f lavfi -i "
      "sine=frequency=440:duration=1.646 -t 1.646 -c:v mjpeg " +
          std::string(c.args) + " '" + path + "' 2>&1",
      &status);
  ASSERT_EQ(status, 0);
  PAVIFILE f = nullptr;
  ASSERT_EQ(AVIFileOpenA(&f, path.c_str(), OF_READ, nullptr), 0);
  PAVISTREAM a = nullptr;
  ASSERT_EQ(AVIFileGetStream(f, &a, streamtypeAUDIO, 0), 0);
  AVISTREAMINFO info{};
  ASSERT_EQ(AVIStreamInfoA(a, &info, sizeof info), 0);
  ASSERT_EQ(info.dwSampleSize, 0u) << "not a variable-rate stream: the case tests nothing";
  ASSERT_GT(info.dwRate, 0u);
  const double frame = static_cast<double>(info.dwScale) / info.dwRate;
  const double ours = AVIStreamLength(a) * frame;
  const std::vector<std::string> duration = ProbeLines(path, "a:0", "-show_entries stream=duration");
  ASSERT_EQ(duration.size(), 1u);
  EXPECT_NEAR(ours, std::atof(duration[0].c_str()), frame + 1e-9) << c.encoder;
  // A sample is one chunk: the sizes are ffprobe's packet sizes.
  const std::vector<std::string> sizes = ProbeLines(path, "a:0", "-show_entries packet=size");
  ASSERT_EQ(static_cast<size_t>(AVIStreamLength(a)), sizes.size());
  std::vector<uint8_t> buffer(64 * 1024);
  for (LONG s : {LONG{0}, LONG{3}, static_cast<LONG>(sizes.size() - 1)}) {
    LONG bytes = 0, samples = 0;
    ASSERT_EQ(AVIStreamRead(a, s, 1, buffer.data(), static_cast<LONG>(buffer.size()), &bytes, &samples), 0);
    EXPECT_EQ(samples, 1);
    EXPECT_EQ(bytes, std::atol(sizes[static_cast<size_t>(s)].c_str())) << "sample " << s;
  }
  AVIStreamRelease(a);
  AVIFileRelease(f);
}

INSTANTIATE_TEST_SUITE_P(Codecs, VariableRateSound,
                         ::testing::Values(Sound{"libmp3lame", "-c:a libmp3lame -b:a 128k"},
                                           Sound{"mp2", "-c:a mp2"}),
                         [](const auto& i) { return std::string(i.param.encoder); });

}  // namespace
}  // namespace tessaron::testing
