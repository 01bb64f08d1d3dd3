// The sequence reader on files with B-frames, open GOPs and decoder delay, as ffmpeg writes them
// (and as ffmpeg's stream copy of an MP4 file writes them, empty chunks between B-frames): as many
// frames as ffprobe counts, and every frame, stepped forward, backward and at random, is the picture
// ffmpeg's own decode puts at that frame's time (the last picture whose timestamp is not after it;
// the first before the first timestamp), exactly: the same decoder, ffmpeg's YUV pictures converted as
// the reader converts.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "image/image_class.h"
#include "pixel/convert.h"
#include "sequence/avi.h"
#include "sequence_test_util.h"

namespace tessaron {
namespace {

using testing::Shell;
using testing::TempDir;

constexpr int kW = 64, kH = 48;

struct SteppingCase {
  const char* name;
  const char* encoder;  // must be in `ffmpeg -encoders`
  const char* args;     // codec options; the source is 30 frames of testsrc2
  const char* why;
  bool everyChunkKey = false;      // the file's index then flags every chunk as a key frame
  bool fromMp4 = false;            // encoded into an MP4 file, then copied into the AVI file as it is
  const char* copyArgs = "-r 25";  // options of that copy
};

bool HaveEncoder(const std::string& name) {
  int status = 0;
  const std::string list = Shell("ffmpeg -hide_banner -encoders 2>/dev/null", &status);
  return status == 0 && list.find(" " + name + " ") != std::string::npos;
}

// ffmpeg's decode of every picture (no frame dropped or repeated) as top-down B,G,R rows: its own
// YUV pictures, before any conversion, converted as the reader converts them.
std::vector<uint8_t> FfmpegFrames(const TempDir& dir, const std::string& file) {
  const std::string out = dir / "reference.yuv";
  int status = 0;
  Shell("ffmpeg -nostdin -loglevel error -y -i '" + file +
            "' -map 0:v:0 -fps_mode passthrough -f rawvideo -pix_fmt yuv420p '" + out + "' 2>&1",
        &status);
  if (status != 0) return {};
  const std::vector<uint8_t> yuv = testing::ReadFile(out);
  const size_t ySize = static_cast<size_t>(kW) * kH, cSize = ySize / 4, pictureSize = ySize + 2 * cSize;
  std::vector<uint8_t> bgr;
  for (size_t at = 0; at + pictureSize <= yuv.size(); at += pictureSize) {
    PlanarPicture p;
    p.layout = PictureLayout::kI420;
    p.plane[0] = &yuv[at];
    p.plane[1] = &yuv[at + ySize];
    p.plane[2] = &yuv[at + ySize + cSize];
    p.stride[0] = kW;
    p.stride[1] = p.stride[2] = kW / 2;
    p.width = kW;
    p.height = kH;
    const size_t before = bgr.size();
    bgr.resize(before + ySize * 3);
    ConvertPictureToBgr24(p, &bgr[before], kW * 3);
  }
  return bgr;
}

class SteppingTest : public ::testing::TestWithParam<SteppingCase> {
 protected:
  void SetUp() override {
    if (!testing::HaveTool("ffmpeg")) GTEST_SKIP() << "ffmpeg is not installed";
    const SteppingCase& c = GetParam();
    if (!HaveEncoder(c.encoder)) GTEST_SKIP() << "ffmpeg has no encoder " << c.encoder;
    file_ = dir_ / (std::string(c.name) + ".avi");
    const std::string encoded = c.fromMp4 ? dir_ / (std::string(c.name) + ".mp4") : file_;
    int status = 0;
    std::string log =
        Shell("ffmpeg -nostdin -loglevel error -y -f lavfi -i testsrc2=s=" + std::to_string(kW) + "x" +
                  std::to_string(kH) + ":r=25 -frames:v 30 " + c.args + " '" + encoded + "' 2>&1",
              &status);
    ASSERT_EQ(status, 0) << log;
    if (c.fromMp4) {
      log = Shell("ffmpeg -nostdin -loglevel error -y -i '" + encoded + "' -c copy " + c.copyArgs + " '" +
                      file_ + "' 2>&1",
                  &status);
      ASSERT_EQ(status, 0) << log;
    }
    if (c.everyChunkKey) FlagEveryChunk();
    reference_ = FfmpegFrames(dir_, file_);
    frameBytes_ = static_cast<size_t>(kW) * kH * 3;
    ASSERT_FALSE(reference_.empty());
    ASSERT_EQ(reference_.size() % frameBytes_, 0u);
    pictures_ = static_cast<int>(reference_.size() / frameBytes_);
    shown_ = oracle::ShownPictures(file_);
    frames_ = static_cast<int>(shown_.size());
    ASSERT_GT(frames_, 0);
    avi_.m_bReadinessWaits = TRUE;  // closing at the end does not wait
    ASSERT_TRUE(avi_.Init(file_)) << avi_.GetErrorText();
    ASSERT_TRUE(avi_.Start());
    ASSERT_TRUE(image_.Init(kW, kH, IMAGE_COLOR));
  }

  // Sets the key-frame flag of every entry of the file's idx1, as some writers do.
  void FlagEveryChunk() {
    std::vector<uint8_t> bytes = testing::ReadFile(file_);
    const std::string tag = "idx1";
    auto at = std::search(bytes.begin(), bytes.end(), tag.begin(), tag.end());
    ASSERT_NE(at, bytes.end());
    const size_t begin = static_cast<size_t>(at - bytes.begin()) + 8;
    uint32_t size = 0;
    std::memcpy(&size, &bytes[begin - 4], 4);
    for (size_t e = begin; e + 16 <= begin + size && e + 16 <= bytes.size(); e += 16) bytes[e + 4] |= 0x10;
    testing::WriteFile(file_, bytes);
  }

  // Reads frame f (Capture at f) and says where it differs from ffmpeg's picture f.
  ::testing::AssertionResult Matches(int f) {
    avi_.m_nFrame = f;
    return CapturesPicture(f);
  }
  // Capture where the frame number stands (moved by Capture, Next, Back, Rewind) reads picture f.
  ::testing::AssertionResult CapturesPicture(int f) {
    if (avi_.GetFrameNumber() != f)
      return ::testing::AssertionFailure() << "at frame " << avi_.GetFrameNumber();
    if (!avi_.Capture(&image_))
      return ::testing::AssertionFailure() << "Capture failed: " << avi_.GetErrorText();
    return SameAsReference(image_.m_pBits, static_cast<size_t>(image_.m_nStride), f);
  }

  // Whether bottom-up 24-bit rows are ffmpeg's picture at frame f; if not, which of its pictures they are.
  ::testing::AssertionResult SameAsReference(const uint8_t* bits, size_t stride, int f) const {
    auto same = [&](int g) {
      for (int y = 0; y < kH; ++y) {
        if (std::memcmp(bits + static_cast<size_t>(kH - 1 - y) * stride,
                        &reference_[static_cast<size_t>(g) * frameBytes_ + static_cast<size_t>(y) * kW * 3],
                        static_cast<size_t>(kW) * 3) != 0)
          return false;
      }
      return true;
    };
    const int want = shown_[static_cast<size_t>(f)];
    if (same(want)) return ::testing::AssertionSuccess();
    int which = -1;  // tells a shifted picture from a broken one
    for (int g = 0; g < pictures_ && which < 0; ++g)
      if (same(g)) which = g;
    return ::testing::AssertionFailure() << "the picture is ffmpeg's " << which << ", not " << want;
  }

  TempDir dir_;
  std::string file_;
  std::vector<uint8_t> reference_;
  size_t frameBytes_ = 0;
  int pictures_ = 0;
  int frames_ = 0;          // ffprobe's frame count
  std::vector<int> shown_;  // frame -> ffmpeg's picture at its time
  AVI avi_;
  ImageClass image_;
};

TEST_P(SteppingTest, EveryFrameIsFfmpegsPictureForwardBackwardAndAtRandom) {
  EXPECT_EQ(avi_.GetLen(), frames_) << "frames counted as ffprobe counts them";
  const int n = std::min<int>(frames_, static_cast<int>(avi_.GetLen()));
  // The picture of each frame as the frame decompressor tells it without decoding.
  for (int f = 0; f < n; ++f)
    EXPECT_EQ(AVIStreamGetFramePicture(avi_.m_pGetFrame, f), shown_[static_cast<size_t>(f)]) << "frame " << f;
  // Forward with Capture, as a host plays the file.
  avi_.Rewind();
  for (int f = 0; f < n; ++f) EXPECT_TRUE(CapturesPicture(f)) << GetParam().name << " forward, frame " << f;
  // Past the last frame: no picture, no error.
  EXPECT_FALSE(avi_.Capture(&image_));
  EXPECT_TRUE(avi_.m_bStarted);
  // Backward, as Back + Capture step (each Back goes to the frame before the one read last).
  for (int f = n - 2; f >= 0; --f) {
    ASSERT_TRUE(avi_.Back());
    EXPECT_TRUE(CapturesPicture(f)) << GetParam().name << " backward, frame " << f;
  }
  // Every other frame: Next skips one.
  avi_.Rewind();
  for (int f = 1; f < n; f += 2) {
    ASSERT_TRUE(avi_.Next());
    EXPECT_TRUE(CapturesPicture(f)) << GetParam().name << " Next + Capture, frame " << f;
  }
  // The last frame too, backward from the end.
  EXPECT_TRUE(Matches(n - 1)) << GetParam().name;
  // Random jumps, including the leading pictures of each key frame and the last frames.
  std::mt19937 rng(13);
  for (int i = 0; i < 40; ++i) {
    const int f = static_cast<int>(rng() % static_cast<unsigned>(n));
    EXPECT_TRUE(Matches(f)) << GetParam().name << " jump " << i << ", frame " << f;
  }
  // Capture (the decoder converts into the image) and the frame decompressor's own DIB, each asked
  // first and then the other for the same frame, and for the frame after it.
  for (int f : {n / 2, 2, n - 2}) {
    EXPECT_TRUE(Matches(f)) << GetParam().name << " Capture, then the DIB, frame " << f;
    const auto* dib = static_cast<const uint8_t*>(AVIStreamGetFrame(avi_.m_pGetFrame, f));
    ASSERT_NE(dib, nullptr) << GetParam().name << " frame " << f;
    EXPECT_TRUE(SameAsReference(dib + 40, static_cast<size_t>(image_.m_nStride), f)) << GetParam().name;
    dib = static_cast<const uint8_t*>(AVIStreamGetFrame(avi_.m_pGetFrame, f + 1));
    ASSERT_NE(dib, nullptr) << GetParam().name << " frame " << f + 1;
    EXPECT_TRUE(SameAsReference(dib + 40, static_cast<size_t>(image_.m_nStride), f + 1)) << GetParam().name;
    EXPECT_TRUE(Matches(f + 1)) << GetParam().name << " the DIB, then Capture, frame " << f + 1;
  }
  // A jump that is the first thing a frame decompressor decodes: nothing learnt before.
  for (int f : {n - 1, n / 2, 1, n - 3, n / 3, 0}) {
    PGETFRAME fresh = AVIStreamGetFrameOpen(avi_.m_pStream, nullptr);
    ASSERT_NE(fresh, nullptr);
    const auto* dib = static_cast<const uint8_t*>(AVIStreamGetFrame(fresh, f));
    ASSERT_NE(dib, nullptr) << GetParam().name << " first jump to " << f;
    EXPECT_TRUE(SameAsReference(dib + 40, static_cast<size_t>(image_.m_nStride), f))
        << GetParam().name << " first jump to " << f;
    AVIStreamGetFrameClose(fresh);
  }
}

INSTANTIATE_TEST_SUITE_P(
    Files, SteppingTest,
    ::testing::Values(
        SteppingCase{"mpeg4_open_gop", "mpeg4", "-c:v mpeg4 -q:v 3 -bf 2 -g 10 -vtag XVID",
                     "B-frames after a key frame in coding order that are shown before it"},
        SteppingCase{"mpeg4_closed_gop", "mpeg4",
                     "-c:v mpeg4 -q:v 3 -bf 2 -g 10 -flags +cgop -sc_threshold 1000000000 -vtag XVID",
                     "B-frames and delay with GOPs that stand alone"},
        SteppingCase{"h264_open_gop", "libx264", "-c:v libx264 -bf 3 -g 12 -x264-params open-gop=1",
                     "leading pictures of open-GOP key frames; pictures held back at the end"},
        SteppingCase{"h264_closed_gop", "libx264", "-c:v libx264 -bf 2 -g 8", "B-frames with IDR key frames"},
        SteppingCase{"h264_pyramid", "libx264", "-c:v libx264 -bf 3 -b-pyramid normal -g 15",
                     "B-frames that are references themselves"},
        SteppingCase{"xvid_delay", "libxvid", "-c:v libxvid -bf 2 -g 12",
                     "empty chunks before the first picture; key flags on chunks that are no key frames"},
        SteppingCase{"h264_every_chunk_flagged", "libx264", "-c:v libx264 -bf 2 -g 250",
                     "an index that calls every chunk a key frame: only the decoder's key frames are starts",
                     true},
        SteppingCase{"h264_length_prefixed", "libx264", "-c:v libx264 -bf 2 -g 8",
                     "chunks of length-prefixed NAL units (avc1 from an MP4 file) with IDR key frames", false,
                     true},
        SteppingCase{"mp4_copied_b_frames", "libx264", "-c:v libx264 -bf 3 -g 12",
                     "an MP4 file copied as it is (twice its frame rate, an empty chunk after each picture, "
                     "pictures two frames late)",
                     false, true, ""},
        SteppingCase{"mp4_copied_no_b_frames", "libx264", "-c:v libx264 -bf 0 -g 12",
                     "an MP4 file without B-frames copied as it is (an empty chunk after each picture)",
                     false, true, ""},
        SteppingCase{"mpeg4_in_mp4_copied", "mpeg4", "-c:v mpeg4 -q:v 3 -bf 2 -g 10",
                     "MPEG-4 part 2 with B-frames from an MP4 file, copied as it is", false, true, ""},
        // Codecs read only, as other programs write them.
        SteppingCase{"div3", "msmpeg4", "-c:v msmpeg4 -g 10 -vtag DIV3", "DivX 3 (DIV3)"},
        SteppingCase{"mp43", "msmpeg4", "-c:v msmpeg4 -g 10", "DivX 3 as ffmpeg tags it (MP43)"},
        SteppingCase{"mp42", "msmpeg4v2", "-c:v msmpeg4v2 -g 10", "MPEG-4 part 2 Microsoft version 2"},
        SteppingCase{"wmv2", "wmv2", "-c:v wmv2 -g 10", "Windows Media Video 8"},
        SteppingCase{"hevc", "libx265", "-c:v libx265 -bf 3 -g 12 -x265-params log-level=error -vtag HEVC",
                     "H.265 with B-frames"},
        SteppingCase{"mpeg2", "mpeg2video", "-c:v mpeg2video -bf 2 -g 10", "MPEG-2 with B-frames (mpg2)"},
        SteppingCase{"mpeg1", "mpeg1video", "-c:v mpeg1video -bf 2 -g 10", "MPEG-1 with B-frames (mpg1)"},
        SteppingCase{"vp8", "libvpx", "-c:v libvpx -g 10", "VP8 (VP80)"},
        SteppingCase{"vp9", "libvpx-vp9", "-c:v libvpx-vp9 -g 10 -deadline realtime", "VP9 (VP90)"}),
    [](const auto& param) { return std::string(param.param.name); });

}  // namespace
}  // namespace tessaron
