// What the file layer's reader makes of files other programs wrote: the length of variable-rate
// sound, key frames found by the scan of a file without an index, and super indexes that go past
// the room of one indx.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <sstream>

#include "avifile_test_util.h"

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

struct Scanned {
  const char* name;
  const char* encoder;
  const char* args;
};

class ScannedKeyFrames : public ::testing::TestWithParam<Scanned> {};

// Catches: a file without an index (idx1 gone) whose scan marks only its first frame as a key frame,
// so that every jump decodes from the start; key frames found where there are none (a jump then
// starts at a picture that needs others).
TEST_P(ScannedKeyFrames, AreTheKeyFramesTheWriterFlagged) {
  const Scanned& c = GetParam();
  if (!HaveTool("ffmpeg") || !HaveTool("ffprobe")) GTEST_SKIP() << "ffmpeg is not installed";
  if (!HaveEncoder(c.encoder)) GTEST_SKIP() << "ffmpeg has no encoder " << c.encoder;
  TempDir dir;
  const std::string path = dir.file("indexed.avi"), bare = dir.file("bare.avi");
  int status = 0;
  RunCommand("ffmpeg -nostdin -v error -y -f lavfi -i testsrc2=s=64x48:r=25 -frames:v 40 " +
                 std::string(c.args) + " '" + path + "' 2>&1",
             &status);
  ASSERT_EQ(status, 0);
  std::vector<std::string> flags = ProbeLines(path, "v:0", "-show_entries packet=flags");
  ASSERT_EQ(flags.size(), 40u);
  // The same file with its idx1 renamed to JUNK: the reader has to scan.
  {
    std::ifstream in(path, std::ios::binary);
    std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    const size_t idx1 = bytes.rfind("idx1");
    ASSERT_NE(idx1, std::string::npos);
    bytes.replace(idx1, 4, "JUNK");
    std::ofstream(bare, std::ios::binary) << bytes;
  }
  PAVIFILE f = nullptr;
  ASSERT_EQ(AVIFileOpenA(&f, bare.c_str(), OF_READ, nullptr), 0);
  EXPECT_EQ(AVIFileIndexSource(f), AviIndexSource::Scan);
  PAVISTREAM s = nullptr;
  ASSERT_EQ(AVIFileGetStream(f, &s, streamtypeVIDEO, 0), 0);
  ASSERT_EQ(AVIStreamLength(s), 40);
  int keys = 0;
  for (LONG i = 0; i < 40; ++i) {
    const bool flagged = flags[static_cast<size_t>(i)].find('K') != std::string::npos;
    keys += flagged ? 1 : 0;
    EXPECT_EQ(AVIStreamIsKeyFrame(s, i) != 0, flagged) << c.name << " chunk " << i;
  }
  EXPECT_GE(keys, 3) << "the case needs key frames after the first";
  AVIStreamRelease(s);
  AVIFileRelease(f);
}

INSTANTIATE_TEST_SUITE_P(Codecs, ScannedKeyFrames,
                         ::testing::Values(Scanned{"h264", "libx264", "-c:v libx264 -g 10 -bf 2"},
                                           Scanned{"h264_open_gop", "libx264",
                                                   "-c:v libx264 -g 10 -bf 2 -x264-params open-gop=1"},
                                           Scanned{"mpeg4", "mpeg4", "-c:v mpeg4 -g 10 -bf 2 -vtag XVID"}),
                         [](const auto& i) { return std::string(i.param.name); });

// Catches: the entries of a stream's super index past the header's room (256, one per RIFF) lost, so
// that the frames of the later RIFFs are found by the scan only (their key flags guessed, here all
// wrong) or not at all; a chained super index that ffmpeg cannot follow.
TEST(SuperIndex, KeepsItsEntriesPastTheRoomOfTheHeader) {
  TempDir dir;
  const std::string path = dir.file("riffs.avi");
  AviWriteOptions opts;
  opts.riffLimit = 4096;  // about ten 16x8 frames a RIFF: 300 RIFFs
  WriteSpec spec;
  spec.width = 16;
  spec.height = 8;
  spec.frames = 3000;
  spec.keyEvery = 3;
  spec.compress = false;  // raw frames keep the writer's key flags: every third
  spec.options = &opts;
  ASSERT_EQ(WriteAvi(path, spec), "");
  PAVIFILE f = nullptr;
  ASSERT_EQ(AVIFileOpenA(&f, path.c_str(), OF_READ, nullptr), 0);
  EXPECT_GT(AVIFileRiffCount(f), 256);
  EXPECT_EQ(AVIFileIndexSource(f), AviIndexSource::Indx);
  PAVISTREAM s = nullptr;
  ASSERT_EQ(AVIFileGetStream(f, &s, streamtypeVIDEO, 0), 0);
  ASSERT_EQ(AVIStreamLength(s), 3000);
  int wrong = 0;
  for (LONG i = 0; i < 3000; ++i) wrong += (AVIStreamIsKeyFrame(s, i) != 0) != (i % 3 == 0) ? 1 : 0;
  EXPECT_EQ(wrong, 0) << "key flags that did not come from the index";
  PGETFRAME g = AVIStreamGetFrameOpen(s, nullptr);
  ASSERT_NE(g, nullptr);
  for (LONG i : {LONG{2999}, LONG{2600}, LONG{5}}) {
    auto* dib = static_cast<uint8_t*>(AVIStreamGetFrame(g, i));
    ASSERT_NE(dib, nullptr) << i;
    std::vector<uint8_t> want = Picture(16, 8, static_cast<int>(i));
    EXPECT_EQ(CompareDibs(dib + 40, want.data(), 16, 8).max, 0) << "frame " << i;
  }
  AVIStreamGetFrameClose(g);
  AVIStreamRelease(s);
  AVIFileRelease(f);
  if (HaveTool("ffprobe")) {
    const std::vector<std::string> count =
        ProbeLines(path, "v:0", "-count_frames -show_entries stream=nb_read_frames");
    ASSERT_EQ(count.size(), 1u);
    EXPECT_EQ(count[0], "3000");
  }
}

// Catches: an idx1 that lists the same chunk over and over (here 500,000 times in a file of 8 MB that
// holds 4 frames) taken at its word, so that the file plays as 500,000 frames and an export writes as
// many stills. An index with more entries than the movi list has room for chunk heads is not used:
// the file is scanned and plays as the 4 frames it holds. The same file's own index is kept exact.
TEST(IndexBound, AnIndexListingTheSameChunkOverAndOverPlaysAsTheChunksTheFileHolds) {
  TempDir dir;
  const std::string path = dir.file("bomb.avi");
  WriteSpec spec;
  spec.width = 16;
  spec.height = 8;
  spec.frames = 4;
  spec.compress = false;
  ASSERT_EQ(WriteAvi(path, spec), "");
  {
    PAVIFILE f = nullptr;
    ASSERT_EQ(AVIFileOpenA(&f, path.c_str(), OF_READ, nullptr), 0);
    EXPECT_EQ(AVIFileIndexSource(f), AviIndexSource::Idx1);
    PAVISTREAM s = nullptr;
    ASSERT_EQ(AVIFileGetStream(f, &s, streamtypeVIDEO, 0), 0);
    EXPECT_EQ(AVIStreamLength(s), 4);
    AVIStreamRelease(s);
    AVIFileRelease(f);
  }
  // The idx1 (the last chunk) replaced by 500,000 copies of its first entry; the RIFF size follows.
  std::vector<char> bytes = Bytes(path);
  const std::string all(bytes.begin(), bytes.end());
  const size_t at = all.rfind("idx1");
  ASSERT_NE(at, std::string::npos);
  char entry[16];
  std::memcpy(entry, &bytes[at + 8], 16);
  constexpr uint32_t kEntries = 500000;
  bytes.resize(at + 8);
  const uint32_t idx1Size = 16 * kEntries;
  std::memcpy(&bytes[at + 4], &idx1Size, 4);
  for (uint32_t i = 0; i < kEntries; ++i) bytes.insert(bytes.end(), entry, entry + 16);
  const uint32_t riffSize = static_cast<uint32_t>(bytes.size() - 8);
  std::memcpy(&bytes[4], &riffSize, 4);
  {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  }
  ASSERT_GT(bytes.size(), 8000000u);
  PAVIFILE f = nullptr;
  ASSERT_EQ(AVIFileOpenA(&f, path.c_str(), OF_READ, nullptr), 0);
  EXPECT_EQ(AVIFileIndexSource(f), AviIndexSource::Scan);
  PAVISTREAM s = nullptr;
  ASSERT_EQ(AVIFileGetStream(f, &s, streamtypeVIDEO, 0), 0);
  EXPECT_EQ(AVIStreamLength(s), 4);
  PGETFRAME g = AVIStreamGetFrameOpen(s, nullptr);
  ASSERT_NE(g, nullptr);
  for (LONG i = 0; i < 4; ++i) {
    auto* dib = static_cast<uint8_t*>(AVIStreamGetFrame(g, i));
    ASSERT_NE(dib, nullptr) << i;
    std::vector<uint8_t> want = Picture(16, 8, static_cast<int>(i));
    EXPECT_EQ(CompareDibs(dib + 40, want.data(), 16, 8).max, 0) << "frame " << i;
  }
  AVIStreamGetFrameClose(g);
  AVIStreamRelease(s);
  AVIFileRelease(f);
}

}  // namespace
}  // namespace tessaron::testing
