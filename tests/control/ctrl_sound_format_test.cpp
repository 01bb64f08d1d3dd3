// SetSoundFormat: the sound format a movie records in without the sound-format dialog, taken at
// AVISaveMovieStart (also when it was set while the live stream ran), refused while a recording runs
// and for formats a recording cannot write, kept across Close and Init, and a format the input does
// not record failing the start with the input's name and the format.
#include <alsa/asoundlib.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <string>
#include <thread>

#include "capture/capture_file.h"
#include "common/oracle.h"
#include "ctrl_fixture.h"
#include "tessaron/sound_inputs.h"
#include "tessaron/video_devices.h"

namespace tessaron {
namespace {

using testing::ControlTest;

class SoundFormatTest : public ControlTest {
 protected:
  void SetUp() override {
    ControlTest::SetUp();
    ctrl->SetReadinessWaits(true);
    ctrl->SetMode(0);
    for (const VideoDevice& d : ListVideoDevices())
      if (d.isTestPattern) ctrl->SetDriver(d.index);
    ASSERT_TRUE(ctrl->SetSoundInput("null"));
  }
  // Records half a second of movie with sound into path; the control's error detail when it fails.
  std::string Record(const std::string& path) {
    ctrl->SetAudio(VARIANT_TRUE);
    if (ctrl->AVISaveMovieInit(path) != VARIANT_TRUE) return "init: " + ctrl->GetLastErrorString();
    ctrl->AVISaveMovieSetFrameRate(10.0f);
    if (ctrl->AVISaveMovieStart() != VARIANT_TRUE) {
      const std::string why = std::to_string(ctrl->GetLastErrorNum()) + ": " + ctrl->GetLastErrorDetail();
      ctrl->AVISaveMovieClose();
      return why;
    }
    EXPECT_FALSE(ctrl->SetSoundFormat(SoundFormat{8000, 1, 8})) << "changed while recording";
    Sleep(500);
    EXPECT_EQ(ctrl->AVISaveMovieStop(), VARIANT_TRUE) << ctrl->GetLastErrorDetail();
    EXPECT_EQ(ctrl->AVISaveMovieClose(), VARIANT_TRUE);
    return "";
  }
  static std::string Sound(const std::string& path) {
    return oracle::ProbeValue(path, "a:0", "codec_name") + " " +
           oracle::ProbeValue(path, "a:0", "sample_rate") + " " + oracle::ProbeValue(path, "a:0", "channels");
  }
};

TEST_F(SoundFormatTest, AMovieRecordsInTheFormatSet) {
  oracle::TempDir dir("tessaron-sound-format");
  EXPECT_EQ(ctrl->GetSoundFormat(), (SoundFormat{11025, 1, 8})) << "the default";
  for (const SoundFormat& bad : {SoundFormat{7999, 1, 8}, SoundFormat{48001, 1, 8}, SoundFormat{11025, 3, 8},
                                 SoundFormat{11025, 1, 12}, SoundFormat{11025, 0, 16}})
    EXPECT_FALSE(ctrl->SetSoundFormat(bad)) << SoundFormatText(bad);
  EXPECT_EQ(ctrl->GetSoundFormat(), (SoundFormat{11025, 1, 8})) << "unchanged by a refusal";

  // Set while the live stream runs (the capture window refuses a new format then): taken at the start.
  ASSERT_EQ(ctrl->Init(), VARIANT_TRUE) << ctrl->GetLastErrorString();
  ASSERT_EQ(ctrl->Start(), VARIANT_TRUE) << ctrl->GetLastErrorString();
  ASSERT_TRUE(ctrl->SetSoundFormat(SoundFormat{48000, 2, 16}));
  ASSERT_EQ(ctrl->Stop(), VARIANT_TRUE);
  EXPECT_EQ(Record(dir.file("a.avi")), "");
  EXPECT_EQ(Sound(dir.file("a.avi")), "pcm_s16le 48000 2");
  EXPECT_EQ(ctrl->GetSoundFormat(), (SoundFormat{48000, 2, 16}));
  EXPECT_EQ(ctrl->Close(), VARIANT_TRUE);

  // Kept across Close and Init; another format for the next movie; {} goes back to the default.
  ASSERT_EQ(ctrl->Init(), VARIANT_TRUE);
  EXPECT_EQ(ctrl->GetSoundFormat(), (SoundFormat{48000, 2, 16}));
  EXPECT_EQ(Record(dir.file("b.avi")), "");
  EXPECT_EQ(Sound(dir.file("b.avi")), "pcm_s16le 48000 2");
  ASSERT_TRUE(ctrl->SetSoundFormat(SoundFormat{22050, 1, 8}));
  EXPECT_EQ(Record(dir.file("c.avi")), "");
  EXPECT_EQ(Sound(dir.file("c.avi")), "pcm_u8 22050 1");
  ASSERT_TRUE(ctrl->SetSoundFormat(SoundFormat{}));
  EXPECT_EQ(ctrl->GetSoundFormat(), (SoundFormat{11025, 1, 8}));
  EXPECT_EQ(Record(dir.file("d.avi")), "");
  EXPECT_EQ(Sound(dir.file("d.avi")), "pcm_u8 11025 1");
  EXPECT_EQ(ctrl->Close(), VARIANT_TRUE);
}

// A format the input does not record fails the start (319) with the input, the format and ALSA's
// reason, and leaves no file; the nearest format ChooseSoundFormat gives records.
TEST_F(SoundFormatTest, AFormatTheInputRefusesFailsTheStart) {
  SoundInput input;
  if (!ProbeSoundInput("speex:SLAVE=null", &input)) GTEST_SKIP() << "no speex plugin: " << input.error;
  oracle::TempDir dir("tessaron-sound-format");
  ASSERT_TRUE(ctrl->SetSoundInput("speex:SLAVE=null"));
  ASSERT_EQ(ctrl->Init(), VARIANT_TRUE);
  const std::string why = Record(dir.file("refused.avi"));
  EXPECT_EQ(
      why.rfind("319: the sound input 'speex:SLAVE=null' cannot record 11025 Hz, 8-bit, 1 channel: ", 0), 0u)
      << why;
  struct stat st {};
  EXPECT_NE(::stat(dir.file("refused.avi").c_str(), &st), 0) << "no file left";
  SoundFormat chosen;
  ASSERT_TRUE(ChooseSoundFormat(ctrl->GetSoundInput(), ctrl->GetSoundFormat(), &chosen));
  ASSERT_TRUE(ctrl->SetSoundFormat(chosen));
  EXPECT_EQ(Record(dir.file("chosen.avi")), "");
  EXPECT_EQ(Sound(dir.file("chosen.avi")), "pcm_s16le 11025 1");
  EXPECT_EQ(ctrl->Close(), VARIANT_TRUE);
}

std::atomic<int> g_reads{0};
// ALSA's read, except that the 5th read comes 250 ms late and finds the input overrun.
long OverrunOnce(void* pcm, void* buffer, unsigned long frames) {
  if (g_reads.fetch_add(1) == 4) {
    std::this_thread::sleep_for(std::chrono::milliseconds(250));
    return -EPIPE;
  }
  return snd_pcm_readi(static_cast<snd_pcm_t*>(pcm), buffer, frames);
}

// GetSoundStatistics: the format, the samples in the file and the overruns with the sound they lost,
// kept after the recording until the next one starts; zero without sound.
TEST_F(SoundFormatTest, SoundStatisticsCountOverrunsAndTheSoundTheyLost) {
  oracle::TempDir dir("tessaron-sound-format");
  EXPECT_EQ(ctrl->GetSoundStatistics().format, SoundFormat{}) << "before Init";
  ASSERT_EQ(ctrl->Init(), VARIANT_TRUE);
  ASSERT_TRUE(ctrl->SetSoundFormat(SoundFormat{16000, 1, 16}));
  g_reads = 0;
  SetSoundReadHookForTests(&OverrunOnce);
  const std::string path = dir.file("overrun.avi");
  const std::string why = Record(path);
  SetSoundReadHookForTests(nullptr);
  ASSERT_EQ(why, "");
  const SoundStatistics st = ctrl->GetSoundStatistics();
  EXPECT_EQ(st.format, (SoundFormat{16000, 1, 16}));
  EXPECT_EQ(st.overruns, 1u);
  EXPECT_NEAR(st.lostSamples / 16000.0, 0.25, 0.05) << st.lostSamples;
  EXPECT_EQ(std::to_string(st.samples), oracle::ProbeValue(path, "a:0", "nb_frames"));
  const CaptureStatistics video = ctrl->GetCaptureStatistics();
  EXPECT_NEAR(st.samples / 16000.0, video.recordedFrames / 10.0, 0.1);

  // A recording without sound: its statistics are zero.
  ctrl->SetAudio(VARIANT_FALSE);
  ASSERT_EQ(ctrl->AVISaveMovieInit(dir.file("silent.avi")), VARIANT_TRUE);
  ASSERT_EQ(ctrl->AVISaveMovieStart(), VARIANT_TRUE);
  Sleep(200);
  ASSERT_EQ(ctrl->AVISaveMovieStop(), VARIANT_TRUE);
  ASSERT_EQ(ctrl->AVISaveMovieClose(), VARIANT_TRUE);
  const SoundStatistics none = ctrl->GetSoundStatistics();
  EXPECT_EQ(none.format, SoundFormat{});
  EXPECT_EQ(none.samples + none.overruns + none.lostSamples, 0u);
  EXPECT_EQ(ctrl->Close(), VARIANT_TRUE);
}

}  // namespace
}  // namespace tessaron
