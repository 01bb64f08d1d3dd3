// The movie recorder: its refusals without a capture window, the capture parameters it writes, the
// audio format chooser, and real recordings from the test-pattern driver read back by ffprobe and by
// our reader, with and without sound (ALSA's null device).
#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <limits>
#include <numbers>
#include <thread>

#include "capture/capture_window.h"
#include "capture/vfw.h"
#include "image/image_class.h"
#include "sequence/audio_format.h"
#include "sequence/avi.h"
#include "sequence/avi_save.h"
#include "sequence_test_util.h"
#include "tessaron/host_services.h"
#include "tessaron/surface.h"

namespace tessaron {
namespace {

using testing::Probe;
using testing::TempDir;

// Sound for the tests: ALSA's configuration gains a device "tessaron_tone", a file plugin whose capture
// side reads a 440 Hz tone (22050 Hz, 16 bits, mono) from a raw file. Set before the first use of ALSA
// in this process, so that its configuration is read with it.
constexpr unsigned kToneRate = 22050;
constexpr double kToneHz = 440.0;

// Made once by mkdtemp; removed with its contents at exit.
const std::string& ToneDir() {
  static const oracle::TempDir dir("tessaron-tone");
  return dir.path();
}

const bool kToneDevice = [] {
  const std::string dir = ToneDir();
  if (dir.empty()) return false;
  std::vector<uint8_t> raw;
  for (unsigned i = 0; i < kToneRate * 60; ++i) {
    const int16_t v =
        static_cast<int16_t>(std::lround(12000 * std::sin(2 * std::numbers::pi * kToneHz * i / kToneRate)));
    raw.push_back(static_cast<uint8_t>(v & 0xFF));
    raw.push_back(static_cast<uint8_t>((v >> 8) & 0xFF));
  }
  testing::WriteFile(dir + "/tone.raw", raw);
  std::ofstream conf(dir + "/tone.conf");
  conf << "pcm.tessaron_tone {\n  type file\n  slave { pcm \"null\" }\n  file \"/dev/null\"\n  infile \""
       << dir << "/tone.raw\"\n  format \"raw\"\n}\n";
  conf.close();
  ::setenv("ALSA_CONFIG_PATH", ("/usr/share/alsa/alsa.conf:" + dir + "/tone.conf").c_str(), 1);
  return true;
}();

int TestPatternIndex() {
  int last = -1;
  for (int i = 0; i < VFW::kMaxDrivers; ++i) {
    char name[160], version[80];
    if (!capGetDriverDescription(i, name, sizeof(name), version, sizeof(version))) break;
    last = i;
  }
  return last;
}

TEST(MovieRateTest, AboveThirtyIsThirtyAndNonPositiveIsRefused) {
  const float nan = std::numeric_limits<float>::quiet_NaN();
  struct Case {
    float first, second;
    float expected;
  } cases[] = {{50.f, 50.f, 30.f},  {12.5f, 12.5f, 12.5f}, {30.f, 30.f, 30.f},
               {12.5f, 0.f, 12.5f}, {12.5f, -3.f, 12.5f},  {12.5f, nan, 12.5f}};
  for (const auto& c : cases) {
    AVISave save;
    save.SetMovieFrameRate(c.first);
    save.SetMovieFrameRate(c.second);
    EXPECT_FLOAT_EQ(save.m_fMovieFrameRate, c.expected) << c.first << " then " << c.second;
  }
  AVISave fresh;
  EXPECT_FLOAT_EQ(fresh.m_fMovieFrameRate, 30.f);
  fresh.SetMovieFrameRate(0.f);
  EXPECT_FLOAT_EQ(fresh.m_fMovieFrameRate, 30.f);
}

// Without a capture window every step that talks to it fails with its own number.
TEST(MovieNoWindowTest, EveryStepFailsWithItsNumber) {
  HeadlessServices services;
  AVISave save(&services);
  struct Case {
    const char* what;
    BOOL (*call)(AVISave&);
    int number;
  } cases[] = {
      {"Init", [](AVISave& s) { return s.SaveMovieInit(nullptr, "/tmp/x.avi"); }, 314},
      {"ShowCompressionDlg", [](AVISave& s) { return s.SaveMovieShowCompressionDlg(nullptr); }, 316},
      {"Start", [](AVISave& s) { return s.SaveMovieStart(nullptr); }, 317},
      {"Stop", [](AVISave& s) { return s.SaveMovieStop(nullptr); }, 320},
      {"Close", [](AVISave& s) { return s.SaveMovieClose(nullptr); }, 317},
  };
  for (const auto& c : cases) {
    EXPECT_FALSE(c.call(save)) << c.what;
    EXPECT_EQ(save.GetErrorNumber(), c.number) << c.what;
    EXPECT_EQ(save.GetErrorText(), AVISave::ErrorText(c.number)) << c.what;
  }
  EXPECT_EQ(AVISave::ErrorText(314), std::string("Tessaron (SaveAVI) - Could not set AVI-File"));

  // An empty name asks first: cancelled, 307; chosen, the missing window still gives 314.
  EXPECT_FALSE(save.SaveMovieInit(nullptr, ""));
  EXPECT_EQ(save.GetErrorNumber(), 307);
  EXPECT_EQ(save.GetErrorText(), "Tessaron (SaveAVI) - No file was chosen by user");
  services.queueFileAnswer(std::string("/tmp/chosen.avi"));
  EXPECT_FALSE(save.SaveMovieInit(nullptr, ""));
  EXPECT_EQ(save.GetErrorNumber(), 314);
  ASSERT_EQ(services.fileRequests().size(), 2u);
  EXPECT_TRUE(services.fileRequests()[0].save);
  EXPECT_EQ(services.fileRequests()[0].defaultExtension, "avi");
  EXPECT_EQ(services.fileRequests()[0].filter, "AVI Files (*.avi)|*.avi|All Files (*.*)|*.*||");

  // The audio chooser still comes up, and its result is success either way.
  save.SetError(0);
  EXPECT_TRUE(save.ShowAudioDlg(nullptr));
  EXPECT_EQ(save.GetErrorNumber(), 0);
  ASSERT_EQ(services.dialogRequests().size(), 1u);
  EXPECT_EQ(services.dialogRequests()[0].id, "audio-format");
}

TEST(AudioFormatTest, NullDeviceOffersEveryPcmFormat) {
  const std::vector<WAVEFORMATEX> formats = EnumerateInputFormats("null");
  ASSERT_EQ(formats.size(), 28u);  // 7 rates x 8/16 bits x mono/stereo
  for (const auto& f : formats) {
    EXPECT_EQ(WORD{f.wFormatTag}, WAVE_FORMAT_PCM);
    EXPECT_EQ(int{f.nBlockAlign}, f.nChannels * f.wBitsPerSample / 8);
    EXPECT_EQ(DWORD{f.nAvgBytesPerSec}, f.nSamplesPerSec * f.nBlockAlign);
  }
  EXPECT_TRUE(EnumerateInputFormats("no-such-device-here").empty());
  EXPECT_EQ(AudioMaxFormatSize(), 18u);
  EXPECT_EQ(DescribeFormat(formats.back()), "48.000 kHz, 16 Bit, Stereo");
}

// Seconds of sound in the file's first audio stream, counted from ffmpeg's decode of it.
double SoundSeconds(const TempDir& dir, const std::string& file, unsigned rate) {
  const std::string raw = dir / "seconds.raw";
  testing::Shell("ffmpeg -nostdin -loglevel error -y -i '" + file + "' -map 0:a:0 -f s16le -ac 1 '" + raw +
                 "'");
  return static_cast<double>(testing::ReadFile(raw).size()) / 2.0 / rate;
}

// An engine on the test pattern, sound from ALSA's null device.
class MovieTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ::setenv("TESSARON_ALSA_DEVICE", "null", 1);
    index_ = TestPatternIndex();
    ASSERT_GE(index_, 0);
    ASSERT_TRUE(engine_.Init(index_, &parent_, &services_)) << engine_.GetErrorText();
    window_ = engine_.m_hCapWnd.get();
    ASSERT_NE(window_, nullptr);
  }
  void TearDown() override { engine_.Close(); }

  CAPTUREPARMS Parms() {
    CAPTUREPARMS p{};
    EXPECT_TRUE(window_->getSequenceSetup(&p, sizeof(p)));
    return p;
  }

  HeadlessServices services_;
  Surface parent_{384, 288};
  VFW engine_;
  CaptureWindow* window_ = nullptr;
  int index_ = -1;
  TempDir dir_;
};

TEST_F(MovieTest, AudioChooserSetsTheChosenFormatAndCancelKeepsIt) {
  AVISave save(&services_);
  services_.queueDialogAnswer([](DialogRequest& r) {
    DialogField* f = r.field("format");
    if (!f) return false;
    for (size_t i = 0; i < f->choices.size(); ++i)
      if (f->choices[i] == "22.050 kHz, 16 Bit, Mono") f->value = static_cast<int64_t>(i);
    return true;
  });
  EXPECT_TRUE(save.ShowAudioDlg(window_));
  WAVEFORMATEX format{};
  ASSERT_GE(window_->getAudioFormat(&format, sizeof(format)), sizeof(format));
  EXPECT_EQ(DWORD{format.nSamplesPerSec}, 22050u);
  EXPECT_EQ(int{format.wBitsPerSample}, 16);
  EXPECT_EQ(int{format.nChannels}, 1);

  // Cancelled: unchanged, still success; the chooser started from the window's format.
  EXPECT_TRUE(save.ShowAudioDlg(window_));
  ASSERT_EQ(services_.dialogRequests().size(), 2u);
  const DialogField* shown = services_.dialogRequests()[1].field("format");
  ASSERT_NE(shown, nullptr);
  ASSERT_GE(shown->value, 0);
  EXPECT_EQ(shown->choices[static_cast<size_t>(shown->value)], "22.050 kHz, 16 Bit, Mono");
  WAVEFORMATEX after{};
  window_->getAudioFormat(&after, sizeof(after));
  EXPECT_EQ(DWORD{after.nSamplesPerSec}, 22050u);
}

// The chooser offers what the window's own sound input accepts, not what some other device would.
TEST_F(MovieTest, AudioChooserListsTheFormatsOfTheWindowsDevice) {
  ::setenv("TESSARON_ALSA_DEVICE", "tessaron_no_such_pcm", 1);  // a device that offers nothing
  window_->setAudioDevice("null");
  AVISave save(&services_);
  services_.queueDialogAnswer([](DialogRequest& r) {
    DialogField* f = r.field("format");
    if (!f) return false;
    for (size_t i = 0; i < f->choices.size(); ++i)
      if (f->choices[i] == "44.100 kHz, 8 Bit, Stereo") f->value = static_cast<int64_t>(i);
    return true;
  });
  EXPECT_TRUE(save.ShowAudioDlg(window_));
  ::setenv("TESSARON_ALSA_DEVICE", "null", 1);
  ASSERT_EQ(services_.dialogRequests().size(), 1u);
  const DialogField* shown = services_.dialogRequests()[0].field("format");
  ASSERT_NE(shown, nullptr);
  EXPECT_FALSE(shown->choices.empty()) << "the formats of the window's device are listed";
  WAVEFORMATEX format{};
  ASSERT_GE(window_->getAudioFormat(&format, sizeof(format)), sizeof(format));
  EXPECT_EQ(DWORD{format.nSamplesPerSec}, 44100u);
  EXPECT_EQ(int{format.wBitsPerSample}, 8);
  EXPECT_EQ(int{format.nChannels}, 2);
}

// The frame period that a start asks for: truncate(1000000 / rate) in double precision (0.1f is a hair
// above 0.1, so 9999999), the rate limited to 30 and a rate of 0 or below refused; audio as the writer
// has it. Without a capture file the sequence itself fails (319), and the parameters stay set until
// SaveMovieClose puts the live ones back.
TEST_F(MovieTest, StartAsksForThePeriodOfTheRateAndCloseRestoresTheLiveOne) {
  struct Case {
    std::vector<float> rates;
    BOOL audio;
    DWORD period;
  } cases[] = {
      {{}, FALSE, 33333u},      {{12.5f}, TRUE, 80000u},        {{0.1f}, FALSE, 9999999u},
      {{50.0f}, FALSE, 33333u}, {{12.5f, 0.0f}, FALSE, 80000u}, {{7.0f, -3.0f}, TRUE, 142857u},
      {{24.0f}, FALSE, 41666u},
  };
  for (const auto& c : cases) {
    AVISave save(&services_, c.audio);
    for (float r : c.rates) save.SetMovieFrameRate(r);
    EXPECT_FALSE(save.SaveMovieStart(window_));
    EXPECT_EQ(save.GetErrorNumber(), 319);
    const CAPTUREPARMS during = Parms();
    EXPECT_EQ(during.dwRequestMicroSecPerFrame, c.period) << ::testing::PrintToString(c.rates);
    EXPECT_EQ(during.fCaptureAudio, c.audio);
    EXPECT_TRUE(during.fYield) << "only the period and the audio flag change";
    ASSERT_TRUE(save.SaveMovieClose(window_)) << save.GetErrorText();
    const CAPTUREPARMS after = Parms();
    EXPECT_EQ(after.dwRequestMicroSecPerFrame, 33333u);
    EXPECT_EQ(after.fCaptureAudio, FALSE);
  }
}

TEST_F(MovieTest, CancelledCompressionDialogRecords316) {
  AVISave save(&services_);
  EXPECT_FALSE(save.SaveMovieShowCompressionDlg(window_));
  EXPECT_EQ(save.GetErrorNumber(), 316);
  EXPECT_EQ(save.GetErrorText(), "Tessaron (SaveAVI) - Could not show compression dialog");
}

// A recording at a chosen rate, with or without sound: the capture parameters during and after, and
// the file as ffprobe and our reader see it.
class MovieRecordingTest : public MovieTest, public ::testing::WithParamInterface<bool> {};

TEST_P(MovieRecordingTest, RecordsTheFileAndPutsTheLiveSettingsBack) {
  const bool audio = GetParam();
  if (!testing::HaveTool("ffprobe")) GTEST_SKIP() << "ffprobe is not installed";
  const std::string file = dir_ / "movie.avi";
  AVISave save(&services_, audio ? TRUE : FALSE);
  ASSERT_TRUE(save.SaveMovieInit(window_, file)) << save.GetErrorText();
  save.SetMovieFrameRate(12.5f);
  ASSERT_TRUE(save.SaveMovieStart(window_)) << save.GetErrorText();
  const CAPTUREPARMS during = Parms();
  EXPECT_EQ(during.dwRequestMicroSecPerFrame, 80000u);
  EXPECT_EQ(during.fCaptureAudio, audio ? TRUE : FALSE);
  std::this_thread::sleep_for(std::chrono::milliseconds(1500));
  ASSERT_TRUE(save.SaveMovieStop(window_)) << save.GetErrorText();
  ASSERT_TRUE(save.SaveMovieClose(window_)) << save.GetErrorText();
  const CAPTUREPARMS after = Parms();
  EXPECT_EQ(after.dwRequestMicroSecPerFrame, 33333u);
  EXPECT_EQ(after.fCaptureAudio, FALSE);

  auto video = Probe(file);
  EXPECT_EQ(video["r_frame_rate"], "25/2");
  const long frames = std::strtol(video["nb_read_frames"].c_str(), nullptr, 10);
  EXPECT_GE(frames, 8);
  EXPECT_LE(frames, 40);

  AVI avi;
  ASSERT_TRUE(avi.Init(file)) << avi.GetErrorText();
  EXPECT_EQ(avi.GetLen(), frames);
  ASSERT_TRUE(avi.Start());
  ImageClass image;
  ASSERT_TRUE(image.Init(avi.m_nWidth, avi.m_nHeight, IMAGE_COLOR));
  for (long f = 0; f < frames; ++f) ASSERT_TRUE(avi.Capture(&image)) << f;

  auto sound = Probe(file, "a:0", "stream=codec_name,duration,sample_rate");
  if (!audio) {
    EXPECT_TRUE(sound.empty()) << "a sound stream in a recording without sound";
    return;
  }
  ASSERT_FALSE(sound.empty()) << "no sound stream";
  EXPECT_EQ(sound["codec_name"].rfind("pcm_", 0), 0u) << sound["codec_name"];
  const double videoSeconds = frames / 12.5;
  const double soundSeconds = SoundSeconds(
      dir_, file, static_cast<unsigned>(std::strtoul(sound["sample_rate"].c_str(), nullptr, 10)));
  EXPECT_NEAR(soundSeconds, videoSeconds, 1 / 12.5) << "sound and video lengths differ by more than a frame";
}

// A known tone fed through ALSA reaches the file: its pitch and its length match.
TEST_F(MovieTest, ToneFromTheSoundInputIsRecorded) {
  if (!testing::HaveTool("ffmpeg") || !testing::HaveTool("ffprobe"))
    GTEST_SKIP() << "ffmpeg is not installed";
  ASSERT_TRUE(kToneDevice);
  window_->setAudioDevice("tessaron_tone");
  WAVEFORMATEX format{WAVE_FORMAT_PCM, 1, kToneRate, kToneRate * 2, 2, 16, 0};
  ASSERT_TRUE(window_->setAudioFormat(&format, sizeof(format)));
  const std::string file = dir_ / "tone.avi";
  AVISave save(&services_, TRUE);
  ASSERT_TRUE(save.SaveMovieInit(window_, file)) << save.GetErrorText();
  save.SetMovieFrameRate(15.f);
  ASSERT_TRUE(save.SaveMovieStart(window_)) << save.GetErrorText();
  std::this_thread::sleep_for(std::chrono::milliseconds(2000));
  ASSERT_TRUE(save.SaveMovieStop(window_)) << save.GetErrorText();
  ASSERT_TRUE(save.SaveMovieClose(window_));

  auto video = Probe(file);
  const long frames = std::strtol(video["nb_read_frames"].c_str(), nullptr, 10);
  auto sound = Probe(file, "a:0", "stream=codec_name,duration,sample_rate,channels");
  EXPECT_EQ(sound["codec_name"], "pcm_s16le");
  EXPECT_EQ(sound["sample_rate"], std::to_string(kToneRate));
  EXPECT_EQ(sound["channels"], "1");
  EXPECT_NEAR(SoundSeconds(dir_, file, kToneRate), frames / 15.0, 1 / 15.0);

  const std::string raw = dir_ / "sound.raw";
  testing::Shell("ffmpeg -nostdin -loglevel error -y -i '" + file + "' -map 0:a:0 -f s16le -ac 1 '" + raw +
                 "'");
  const std::string pitch = testing::Shell(
      "/usr/bin/python3 -c \"import numpy as np, sys; d = np.fromfile(sys.argv[1], "
      "dtype='<i2').astype(float); "
      "f = np.abs(np.fft.rfft(d)); print(round(np.argmax(f) * " +
      std::to_string(kToneRate) + " / len(d)), int(np.abs(d).max()))\" '" + raw + "'");
  int hz = 0, peak = 0;
  ASSERT_EQ(std::sscanf(pitch.c_str(), "%d %d", &hz, &peak), 2) << pitch;
  EXPECT_NEAR(hz, kToneHz, 3) << "the recorded sound is not the tone";
  EXPECT_GT(peak, 10000);
}

INSTANTIATE_TEST_SUITE_P(Sound, MovieRecordingTest, ::testing::Values(false, true),
                         [](const auto& param) { return param.param ? std::string("WithSound") : "Silent"; });

}  // namespace
}  // namespace tessaron
