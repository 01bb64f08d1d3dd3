// Frames read at random from files with B-frames and key frames far apart, as ffmpeg writes them: a
// jump far from its key frame runs up on frame threads (the decoder on several threads, which gives
// its target a few chunks late), a short one on one thread. Every picture is the one reading the
// whole file in order gives, byte for byte, whichever decoder ran up to it and whatever it decoded
// before (jumps back and forth, the pictures of a key frame's group, the last frames, stepping back).
#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "avifile/read_ahead.h"
#include "platform/dib.h"
#include "sequence/avi.h"
#include "sequence_test_util.h"

namespace tessaron {
namespace {

using testing::Shell;
using testing::TempDir;

constexpr int kW = 128, kH = 96, kFrames = 100;

struct RunUpCase {
  const char* name;
  const char* args;  // codec options; the source is kFrames frames of testsrc2
};

class ThreadedRunUpTest : public ::testing::TestWithParam<RunUpCase> {
 protected:
  void SetUp() override {
    if (!testing::HaveTool("ffmpeg")) GTEST_SKIP() << "ffmpeg is not installed";
    file_ = dir_ / (std::string(GetParam().name) + ".avi");
    int status = 0;
    const std::string log =
        Shell("ffmpeg -nostdin -loglevel error -y -f lavfi -i testsrc2=s=" + std::to_string(kW) + "x" +
                  std::to_string(kH) + ":r=25 -frames:v " + std::to_string(kFrames) + " " + GetParam().args +
                  " '" + file_ + "' 2>&1",
              &status);
    ASSERT_EQ(status, 0) << log;
    avi_.m_bReadinessWaits = TRUE;
    ASSERT_TRUE(avi_.Init(file_)) << avi_.GetErrorText();
    ASSERT_TRUE(avi_.Start());
    frames_ = static_cast<int>(avi_.GetLen());
    ASSERT_EQ(frames_, kFrames);
    bytes_ = static_cast<size_t>(DibStride(kW, 24)) * kH;
    // The sequential decode: every frame in order from a decompressor of its own.
    PGETFRAME inOrder = AVIStreamGetFrameOpen(avi_.m_pStream, nullptr);
    ASSERT_NE(inOrder, nullptr);
    sequential_.resize(bytes_ * static_cast<size_t>(frames_));
    for (int f = 0; f < frames_; ++f)
      ASSERT_TRUE(AVIStreamGetFrameInto(inOrder, f, &sequential_[bytes_ * static_cast<size_t>(f)], bytes_))
          << "frame " << f;
    AVIStreamGetFrameClose(inOrder);
  }

  // Frame f read by the decompressor (into the caller's memory, or as its DIB) is the sequential one.
  ::testing::AssertionResult Same(PGETFRAME g, int f, bool dib) {
    std::vector<uint8_t> got(bytes_);
    if (dib) {
      const auto* d = static_cast<const uint8_t*>(AVIStreamGetFrame(g, f));
      if (d == nullptr) return ::testing::AssertionFailure() << "no DIB for frame " << f;
      std::memcpy(got.data(), d + 40, bytes_);
    } else if (!AVIStreamGetFrameInto(g, f, got.data(), bytes_)) {
      return ::testing::AssertionFailure() << "frame " << f << " not read";
    }
    if (std::memcmp(got.data(), &sequential_[bytes_ * static_cast<size_t>(f)], bytes_) == 0)
      return ::testing::AssertionSuccess();
    for (int g2 = 0; g2 < frames_; ++g2)
      if (std::memcmp(got.data(), &sequential_[bytes_ * static_cast<size_t>(g2)], bytes_) == 0)
        return ::testing::AssertionFailure() << "frame " << f << " shows the picture of frame " << g2;
    return ::testing::AssertionFailure() << "frame " << f << " shows no picture of the sequential decode";
  }

  TempDir dir_;
  std::string file_;
  AVI avi_;
  int frames_ = 0;
  size_t bytes_ = 0;
  std::vector<uint8_t> sequential_;
};

TEST_P(ThreadedRunUpTest, RandomFramesAreTheSequentialDecodesPictures) {
  const char* name = GetParam().name;
  PGETFRAME g = AVIStreamGetFrameOpen(avi_.m_pStream, nullptr);
  ASSERT_NE(g, nullptr);
  // Far into the first group first (nothing learnt yet), then at random, each a jump.
  std::vector<int> jumps = {70, 45, 46, 90, 3, frames_ - 1, 59, 60, 61, 20};
  std::mt19937 rng(29);
  for (int i = 0; i < 30; ++i) jumps.push_back(static_cast<int>(rng() % static_cast<unsigned>(frames_)));
  for (size_t i = 0; i < jumps.size(); ++i)
    EXPECT_TRUE(Same(g, jumps[i], i % 3 == 2)) << name << " jump " << i;
  // Stepping back far from the key frame: each step a run-up from it.
  for (int f = 58; f > 50; --f) EXPECT_TRUE(Same(g, f, false)) << name << " back";
  // And on in order from there, past the next key frame.
  for (int f = 51; f < 66; ++f) EXPECT_TRUE(Same(g, f, f % 4 == 0)) << name << " in order";
  if (ReadAhead::UsableCpus() >= 2) {
    EXPECT_GT(AVIStreamGetFrameShownOnThreads(g), 0) << name << ": no run-up went through frame threads";
  }
  AVIStreamGetFrameClose(g);
}

TEST_P(ThreadedRunUpTest, JumpsNearTheirKeyFrameStayOnOneThread) {
  PGETFRAME g = AVIStreamGetFrameOpen(avi_.m_pStream, nullptr);
  ASSERT_NE(g, nullptr);
  for (int f : {2, 0, 1, 3, 0}) EXPECT_TRUE(Same(g, f, false)) << GetParam().name << " frame " << f;
  EXPECT_EQ(AVIStreamGetFrameShownOnThreads(g), 0);
  AVIStreamGetFrameClose(g);
}

INSTANTIATE_TEST_SUITE_P(
    Files, ThreadedRunUpTest,
    ::testing::Values(RunUpCase{"h264_pyramid", "-c:v libx264 -bf 3 -b-pyramid normal -g 60"},
                      RunUpCase{"h264_open_gop", "-c:v libx264 -bf 3 -g 60 -x264-params open-gop=1"},
                      RunUpCase{"mpeg4_b_frames", "-c:v mpeg4 -q:v 3 -bf 2 -g 60 -vtag XVID"}),
    [](const ::testing::TestParamInfo<RunUpCase>& i) { return std::string(i.param.name); });

}  // namespace
}  // namespace tessaron
