// SetRequestedFrameRate: the rate the control asks the capture device for, before Init and once
// connected, what the device settled on (GetCaptureStatistics' period), the rates refused, and the
// request surviving a recording to a file (which runs at its own rate) and a Close and Init.
#include <gtest/gtest.h>

#include <string>

#include "common/oracle.h"
#include "ctrl_fixture.h"
#include "tessaron/video_devices.h"

namespace tessaron {
namespace {

using testing::ControlTest;

LONG TestPatternIndex() {
  for (const VideoDevice& d : ListVideoDevices())
    if (d.isTestPattern) return d.index;
  return -1;
}

class FrameRateTest : public ControlTest {
 protected:
  void SetUp() override {
    ControlTest::SetUp();
    ctrl->SetReadinessWaits(true);
    ctrl->SetMode(0);
    const LONG index = TestPatternIndex();
    ASSERT_GE(index, 0);
    ctrl->SetDriver(index);
  }
  // The device's period as "numerator/denominator" seconds per frame.
  std::string Period() {
    const CaptureStatistics st = ctrl->GetCaptureStatistics();
    return std::to_string(st.periodNumerator) + "/" + std::to_string(st.periodDenominator);
  }
  std::string Requested() {
    uint32_t n = 7, d = 7;
    ctrl->GetRequestedFrameRate(&n, &d);
    return std::to_string(n) + "/" + std::to_string(d);
  }
};

TEST_F(FrameRateTest, TheDeviceRunsAtTheRequestedRate) {
  // Asked for before Init: the driver connects at it.
  ASSERT_TRUE(ctrl->SetRequestedFrameRate(10, 1));
  ASSERT_EQ(ctrl->Init(), VARIANT_TRUE) << ctrl->GetLastErrorString();
  EXPECT_EQ(Period(), "1/10");
  // Not while frames stream; once connected and stopped, at once, and the next Start runs at it.
  const LONG image = ctrl->GetColorImageHandle();
  ASSERT_EQ(ctrl->Start(), VARIANT_TRUE) << ctrl->GetLastErrorString();
  EXPECT_FALSE(ctrl->SetRequestedFrameRate(20, 1));
  EXPECT_EQ(Requested(), "10/1");
  EXPECT_EQ(Period(), "1/10");
  ASSERT_EQ(ctrl->Stop(), VARIANT_TRUE);
  struct Case {
    uint32_t numerator, denominator;
    const char* period;
  } cases[] = {
      {30000, 1001, "1001/30000"},
      {25, 2, "2/25"},
      {1000, 1, "1/1000"},
      {1, 10, "10/1"},
      {60, 1, "1/60"},
      {0, 0, "1/30"},  // 0/0: the engine's own 30 fps
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.numerator) + "/" + std::to_string(c.denominator));
    ASSERT_TRUE(ctrl->SetRequestedFrameRate(c.numerator, c.denominator));
    EXPECT_EQ(Period(), c.period);
    EXPECT_EQ(Requested(), std::to_string(c.numerator) + "/" + std::to_string(c.denominator));
    if (c.numerator != 1) {  // frames come at it (not waited for at one in 10 s)
      ASSERT_EQ(ctrl->Start(), VARIANT_TRUE) << ctrl->GetLastErrorString();
      EXPECT_EQ(Period(), c.period);
      bool captured = false;
      for (int i = 0; i < 400 && !captured; ++i) {
        captured = ctrl->Capture(image) != 0;
        if (!captured) Sleep(5);
      }
      EXPECT_TRUE(captured);
      ASSERT_EQ(ctrl->Stop(), VARIANT_TRUE);
    }
  }
  ctrl->ReleaseImageHandle(image);
  EXPECT_EQ(ctrl->Close(), VARIANT_TRUE);
}

TEST_F(FrameRateTest, RatesOutsideTheRangeAreRefused) {
  ASSERT_TRUE(ctrl->SetRequestedFrameRate(15, 1));
  ASSERT_EQ(ctrl->Init(), VARIANT_TRUE) << ctrl->GetLastErrorString();
  struct Case {
    uint32_t numerator, denominator;
  } cases[] = {{0, 1}, {1, 0}, {1, 11}, {1001, 1}, {4000000000u, 1}, {1, 4000000000u}};
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.numerator) + "/" + std::to_string(c.denominator));
    EXPECT_FALSE(ctrl->SetRequestedFrameRate(c.numerator, c.denominator));
    EXPECT_EQ(Requested(), "15/1");
    EXPECT_EQ(Period(), "1/15");
  }
  EXPECT_TRUE(ctrl->SetRequestedFrameRate(1, 10));  // the ends of the range are taken
  EXPECT_EQ(Period(), "10/1");
  EXPECT_TRUE(ctrl->SetRequestedFrameRate(1000, 1));
  EXPECT_EQ(Period(), "1/1000");
  EXPECT_EQ(ctrl->Close(), VARIANT_TRUE);
}

TEST_F(FrameRateTest, ARecordingRunsAtItsOwnRateAndTheRequestComesBack) {
  oracle::TempDir dir("tessaron-frame-rate");
  ASSERT_TRUE(ctrl->SetRequestedFrameRate(12, 1));
  ASSERT_EQ(ctrl->Init(), VARIANT_TRUE) << ctrl->GetLastErrorString();
  ASSERT_EQ(ctrl->AVISaveMovieInit(dir.file("movie.avi")), VARIANT_TRUE) << ctrl->GetLastErrorString();
  ctrl->AVISaveMovieSetFrameRate(20.0f);
  ASSERT_EQ(ctrl->AVISaveMovieStart(), VARIANT_TRUE) << ctrl->GetLastErrorString();
  EXPECT_EQ(Period(), "1/20");
  EXPECT_FALSE(ctrl->SetRequestedFrameRate(5, 1)) << "refused while the recording runs";
  EXPECT_EQ(Requested(), "12/1");
  EXPECT_EQ(ctrl->AVISaveMovieStop(), VARIANT_TRUE) << ctrl->GetLastErrorDetail();
  EXPECT_EQ(ctrl->AVISaveMovieClose(), VARIANT_TRUE);
  EXPECT_EQ(Period(), "1/12");
  // Close and Init again: the request holds.
  ASSERT_EQ(ctrl->Close(), VARIANT_TRUE);
  ASSERT_EQ(ctrl->Init(), VARIANT_TRUE) << ctrl->GetLastErrorString();
  EXPECT_EQ(Period(), "1/12");
  EXPECT_EQ(ctrl->Close(), VARIANT_TRUE);
}

// The preview's period: 40 ms unless set, 1 to 1000 taken (before Init and once connected), kept
// across Close and Init.
TEST_F(FrameRateTest, ThePreviewPeriodIsSetAndKept) {
  EXPECT_EQ(ctrl->GetPreviewPeriod(), 40u);
  for (const uint32_t refused : {0u, 1001u}) EXPECT_FALSE(ctrl->SetPreviewPeriod(refused)) << refused;
  ASSERT_TRUE(ctrl->SetPreviewPeriod(16));
  ASSERT_EQ(ctrl->Init(), VARIANT_TRUE) << ctrl->GetLastErrorString();
  EXPECT_EQ(ctrl->GetPreviewPeriod(), 16u);
  ASSERT_EQ(ctrl->SetPreview(VARIANT_TRUE), VARIANT_TRUE);
  ASSERT_TRUE(ctrl->SetPreviewPeriod(1));  // a running preview takes it at once
  EXPECT_EQ(ctrl->GetPreviewPeriod(), 1u);
  ASSERT_EQ(ctrl->SetPreview(VARIANT_FALSE), VARIANT_TRUE);
  ASSERT_EQ(ctrl->Close(), VARIANT_TRUE);
  ASSERT_EQ(ctrl->Init(), VARIANT_TRUE) << ctrl->GetLastErrorString();
  EXPECT_EQ(ctrl->GetPreviewPeriod(), 1u);
}

// A movie's compressor chosen without the dialog: MJPG written at the recording's rate; codes the
// dialog would not list refused with the writer's numbers, the choice unchanged.
TEST_F(FrameRateTest, AMovieIsCompressedWithTheCodecChosenWithoutTheDialog) {
  oracle::TempDir dir("tessaron-movie-codec");
  ASSERT_EQ(ctrl->Init(), VARIANT_TRUE) << ctrl->GetLastErrorString();
  const std::string path = dir.file("movie.avi");
  ASSERT_EQ(ctrl->AVISaveMovieInit(path), VARIANT_TRUE) << ctrl->GetLastErrorString();
  struct Refused {
    const char* code;
    LONG number;
  };
  for (const Refused r : {Refused{"MJP", 308}, Refused{"QQQQ", 309}}) {
    EXPECT_EQ(ctrl->AVISaveMovieSetCompression(r.code, 80), VARIANT_FALSE) << r.code;
    EXPECT_EQ(ctrl->GetLastErrorNum(), r.number) << r.code;
  }
  ASSERT_EQ(ctrl->AVISaveMovieSetCompression("MJPG", 80), VARIANT_TRUE) << ctrl->GetLastErrorString();
  ctrl->AVISaveMovieSetFrameRate(25.0f);
  ASSERT_EQ(ctrl->AVISaveMovieStart(), VARIANT_TRUE) << ctrl->GetLastErrorString();
  Sleep(400);
  EXPECT_EQ(ctrl->AVISaveMovieStop(), VARIANT_TRUE) << ctrl->GetLastErrorDetail();
  EXPECT_EQ(ctrl->AVISaveMovieClose(), VARIANT_TRUE);
  EXPECT_EQ(oracle::ProbeValue(path, "v:0", "codec_name"), "mjpeg");
  EXPECT_EQ(oracle::ProbeValue(path, "v:0", "r_frame_rate"), "25/1");
  EXPECT_EQ(ctrl->Close(), VARIANT_TRUE);
}

// The sound input chosen by name: a movie records its sound from it; one that cannot open fails the
// start with its name and ALSA's reason; "" goes back to the default ($TESSARON_ALSA_DEVICE, else
// "default"); the choice survives Close and Init.
TEST_F(FrameRateTest, AMovieRecordsSoundFromTheInputChosenByName) {
  oracle::TempDir dir("tessaron-movie-sound");
  ::unsetenv("TESSARON_ALSA_DEVICE");
  EXPECT_EQ(ctrl->GetSoundInput(), "default");
  ::setenv("TESSARON_ALSA_DEVICE", "tessaron_no_such_pcm", 1);
  EXPECT_EQ(ctrl->GetSoundInput(), "tessaron_no_such_pcm");
  EXPECT_TRUE(ctrl->SetSoundInput("null"));
  EXPECT_EQ(ctrl->GetSoundInput(), "null");
  ASSERT_EQ(ctrl->Init(), VARIANT_TRUE) << ctrl->GetLastErrorString();
  ctrl->SetAudio(VARIANT_TRUE);
  const std::string path = dir.file("sound.avi");
  ASSERT_EQ(ctrl->AVISaveMovieInit(path), VARIANT_TRUE) << ctrl->GetLastErrorString();
  ASSERT_EQ(ctrl->AVISaveMovieSetCompression("MJPG", 80), VARIANT_TRUE) << ctrl->GetLastErrorString();
  ctrl->AVISaveMovieSetFrameRate(10.0f);
  ASSERT_EQ(ctrl->AVISaveMovieStart(), VARIANT_TRUE) << ctrl->GetLastErrorDetail();
  EXPECT_FALSE(ctrl->SetSoundInput("default")) << "changed while recording";
  Sleep(500);
  EXPECT_EQ(ctrl->AVISaveMovieStop(), VARIANT_TRUE) << ctrl->GetLastErrorDetail();
  EXPECT_EQ(ctrl->AVISaveMovieClose(), VARIANT_TRUE);
  EXPECT_EQ(oracle::ProbeValue(path, "v:0", "codec_name"), "mjpeg");
  EXPECT_EQ(oracle::ProbeValue(path, "a:0", "codec_name"), "pcm_u8");
  EXPECT_EQ(ctrl->Close(), VARIANT_TRUE);

  // Kept across Close and Init; a name that does not open is refused at the start, with its reason.
  ASSERT_EQ(ctrl->Init(), VARIANT_TRUE) << ctrl->GetLastErrorString();
  EXPECT_EQ(ctrl->GetSoundInput(), "null");
  ASSERT_TRUE(ctrl->SetSoundInput("hw:9,0"));
  ASSERT_EQ(ctrl->AVISaveMovieInit(dir.file("refused.avi")), VARIANT_TRUE) << ctrl->GetLastErrorString();
  EXPECT_EQ(ctrl->AVISaveMovieStart(), VARIANT_FALSE);
  EXPECT_EQ(ctrl->GetLastErrorNum(), 319);
  const std::string detail = ctrl->GetLastErrorDetail();
  EXPECT_NE(detail.find("the sound input 'hw:9,0' cannot be opened for recording: No such file or directory"),
            std::string::npos)
      << detail;
  ctrl->AVISaveMovieClose();
  // "" is the default again: here $TESSARON_ALSA_DEVICE.
  ASSERT_TRUE(ctrl->SetSoundInput(""));
  EXPECT_EQ(ctrl->GetSoundInput(), "tessaron_no_such_pcm");
  EXPECT_EQ(ctrl->Close(), VARIANT_TRUE);
  ::unsetenv("TESSARON_ALSA_DEVICE");
}

}  // namespace
}  // namespace tessaron
