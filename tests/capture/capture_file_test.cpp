// Recording a sequence to the capture file, checked by ffprobe: frame counts, sizes, codecs, the sound
// stream and its length, the compressor chosen with the dialog, allocation, and the audio format.
#include "capture/capture_file.h"

#include <alsa/asoundlib.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cmath>
#include <cstdlib>

#include "avifile/avi_file.h"
#include "capture_test_support.h"

namespace tessaron::captest {
namespace {

// Records about `ms` milliseconds of a sequence to path and returns the final status.
CAPSTATUS Record(Rig& rig, const std::string& path, int ms, bool audio = false) {
  CAPSTATUS status{};
  EXPECT_TRUE(rig.window->fileSetCaptureFile(path.c_str()));
  EXPECT_TRUE(rig.window->fileAllocate(5242880));
  CAPTUREPARMS p{};
  EXPECT_TRUE(rig.window->getSequenceSetup(&p, sizeof(p)));
  p.fYield = TRUE;
  p.fCaptureAudio = audio ? TRUE : FALSE;
  EXPECT_TRUE(rig.window->setSequenceSetup(&p, sizeof(p)));
  EXPECT_TRUE(rig.window->sequence());
  EXPECT_TRUE(rig.window->isCapturing());
  std::this_thread::sleep_for(std::chrono::milliseconds(ms));
  EXPECT_TRUE(rig.window->abort());
  EXPECT_TRUE(rig.window->getStatus(&status, sizeof(status)));
  return status;
}

struct FileCase {
  int format;
  int width, height;
  const char* codec;  // ffprobe's codec_name
};

class CaptureFileFormats : public ::testing::TestWithParam<FileCase> {};

// The driver's frames as they come: ffprobe reads every frame the status reports, at the size and
// with the codec of the driver's format.
TEST_P(CaptureFileFormats, FileHoldsEveryFrameInTheDriversFormat) {
  const FileCase c = GetParam();
  Rig rig;
  ASSERT_TRUE(rig.Connect());
  ASSERT_TRUE(rig.SetFormat(c.format, c.width, c.height));
  ASSERT_TRUE(rig.SetPeriod(40000));
  const std::string path = (TempDir() / ("formats-" + std::to_string(c.format) + ".avi")).string();
  const CAPSTATUS status = Record(rig, path, 500);
  ASSERT_GT(status.dwCurrentVideoFrame, 2u);
  EXPECT_EQ(status.fCapFileExists, TRUE);
  EXPECT_EQ(Probe(path, "v:0", "codec_name"), c.codec);
  EXPECT_EQ(Probe(path, "v:0", "width"), std::to_string(c.width));
  EXPECT_EQ(Probe(path, "v:0", "height"), std::to_string(c.height));
  EXPECT_EQ(Probe(path, "v:0", "nb_frames"), std::to_string(status.dwCurrentVideoFrame));
  EXPECT_EQ(Probe(path, "v:0", "r_frame_rate"), "25/1");
  // Frames ffmpeg decodes: every position that holds a frame (positions the driver lost are empty).
  const int decoded = std::atoi(Probe(path, "v:0", "nb_read_frames", true).c_str());
  EXPECT_EQ(decoded, static_cast<int>(status.dwCurrentVideoFrame - status.dwCurrentVideoFramesDropped));
  EXPECT_EQ(Probe(path, "a:0", "codec_type"), "");  // no sound asked for
}

INSTANTIATE_TEST_SUITE_P(
    Formats, CaptureFileFormats,
    ::testing::Values(FileCase{0, 320, 240, "rawvideo"}, FileCase{5, 320, 240, "rawvideo"},
                      FileCase{7, 176, 144, "rawvideo"}, FileCase{10, 640, 480, "mjpeg"}),
    [](const ::testing::TestParamInfo<FileCase>& p) { return "format" + std::to_string(p.param.format); });

// Uncompressed RGB frames the driver gives top-down (RGB24 top-down, RGB565 as BI_BITFIELDS) are stored
// bottom-up like the others: a positive height in the header, and ffmpeg shows every picture the right
// way up (the frame code in its top rows, numbers counting up).
TEST(CaptureFile, TopDownFramesAreStoredBottomUp) {
  for (int format : {0, 1, 3}) {
    SCOPED_TRACE("format " + std::to_string(format));
    Rig rig;
    ASSERT_TRUE(rig.Connect());
    ASSERT_TRUE(rig.SetFormat(format, 320, 240));
    ASSERT_TRUE(rig.SetPeriod(40000));
    const std::string path = (TempDir() / ("upright-" + std::to_string(format) + ".avi")).string();
    Record(rig, path, 400);
    PAVIFILE f = nullptr;
    ASSERT_EQ(AVIFileOpenA(&f, path.c_str(), OF_READ, nullptr), 0);
    PAVISTREAM v = nullptr;
    ASSERT_EQ(AVIFileGetStream(f, &v, streamtypeVIDEO, 0), 0);
    BITMAPINFOHEADER h{};
    LONG size = sizeof(h);
    ASSERT_EQ(AVIStreamReadFormat(v, 0, &h, &size), 0);
    EXPECT_EQ(h.biHeight, 240);
    AVIStreamRelease(v);
    AVIFileRelease(f);
    const std::vector<uint8_t> frames = oracle::DecodeFrames(path);
    const size_t frameBytes = 320 * 240 * 3;
    ASSERT_GE(frames.size(), 2 * frameBytes);
    uint32_t first = 0, second = 0;
    ASSERT_TRUE(oracle::ReadSequenceCode(frames.data(), 320, 240, &first)) << "upside down";
    ASSERT_TRUE(oracle::ReadSequenceCode(frames.data() + frameBytes, 320, 240, &second)) << "upside down";
    EXPECT_GT(second, first);
  }
}

TEST(CaptureFile, SoundFromAlsaIsInterleavedAndLastsAsLongAsTheVideo) {
  Rig rig;
  ASSERT_TRUE(rig.Connect());
  rig.window->setAudioDevice("null");
  ASSERT_TRUE(rig.SetFormat(10, 320, 240));
  ASSERT_TRUE(rig.SetPeriod(33333));
  WAVEFORMATEX wf{};
  wf.wFormatTag = WAVE_FORMAT_PCM;
  wf.nChannels = 1;
  wf.nSamplesPerSec = 22050;
  wf.wBitsPerSample = 16;
  wf.nBlockAlign = 2;
  wf.nAvgBytesPerSec = 44100;
  ASSERT_TRUE(rig.window->setAudioFormat(&wf, sizeof(wf)));
  const std::string path = (TempDir() / "sound.avi").string();
  const CAPSTATUS status = Record(rig, path, 1200, true);
  ASSERT_GT(status.dwCurrentVideoFrame, 5u);
  EXPECT_GT(status.dwCurrentWaveSamples, 0u);
  EXPECT_EQ(Probe(path, "a:0", "codec_name"), "pcm_s16le");
  EXPECT_EQ(Probe(path, "a:0", "sample_rate"), "22050");
  EXPECT_EQ(Probe(path, "a:0", "channels"), "1");
  const double video = std::atof(Probe(path, "v:0", "duration").c_str());
  // PCM in AVI has no stream duration for ffprobe: its length is nb_frames samples. The bytes of its
  // packets say the same.
  const double audio = std::atof(Probe(path, "a:0", "nb_frames").c_str()) / 22050.0;
  const std::string sizes =
      RunCommand("ffprobe -v error -select_streams a:0 -show_entries packet=size -of csv=p=0 '" + path + "'");
  long bytes = 0;
  for (size_t at = 0; at < sizes.size();) {
    bytes += std::atol(sizes.c_str() + at);
    at = sizes.find('\n', at);
    if (at == std::string::npos) break;
    ++at;
  }
  EXPECT_NEAR(bytes / 2 / 22050.0, audio, 1e-6);
  EXPECT_NEAR(audio, video, 0.034) << "sound " << audio << " s, video " << video << " s";
  EXPECT_NEAR(video, status.dwCurrentVideoFrame * 0.033333, 0.001);
  // Interleaved: sound chunks appear between the video chunks, not all after them.
  const std::string packets =
      RunCommand("ffprobe -v error -show_entries packet=stream_index -of csv=p=0 '" + path + "' 2>/dev/null");
  const size_t firstAudio = packets.find('1');
  const size_t lastVideo = packets.rfind('0');
  ASSERT_NE(firstAudio, std::string::npos);
  EXPECT_LT(firstAudio, lastVideo);
}

// The samples in the file are the device's, in order: an ALSA file plugin plays a known tone into the
// capture, and ffmpeg's decoding of the sound stream starts with exactly that tone.
TEST(CaptureFile, SoundSamplesAreTheDevicesInOrder) {
  const auto dir = TempDir();
  const std::string tone = (dir / "tone.raw").string();
  std::vector<int16_t> samples(22050 * 6);
  for (size_t i = 0; i < samples.size(); ++i)
    samples[i] =
        static_cast<int16_t>(std::lround(8000 * std::sin(2 * M_PI * 441.0 * static_cast<double>(i) / 22050)));
  {
    FILE* f = std::fopen(tone.c_str(), "wb");
    ASSERT_NE(f, nullptr);
    std::fwrite(samples.data(), sizeof(int16_t), samples.size(), f);
    std::fclose(f);
  }
  const std::string conf = (dir / "alsa.conf").string();
  {
    FILE* f = std::fopen(conf.c_str(), "w");
    ASSERT_NE(f, nullptr);
    std::fprintf(f,
                 "</usr/share/alsa/alsa.conf>\npcm.capwin_tone { type file slave.pcm null file \"/dev/null\" "
                 "infile \"%s\" format \"raw\" }\n",
                 tone.c_str());
    std::fclose(f);
  }
  const char* old = std::getenv("ALSA_CONFIG_PATH");
  const std::string oldPath = old ? old : "";
  ::setenv("ALSA_CONFIG_PATH", conf.c_str(), 1);

  Rig rig;
  ASSERT_TRUE(rig.Connect());
  rig.window->setAudioDevice("capwin_tone");
  ASSERT_TRUE(rig.SetFormat(10, 160, 120));
  ASSERT_TRUE(rig.SetPeriod(40000));
  WAVEFORMATEX wf{WAVE_FORMAT_PCM, 1, 22050, 44100, 2, 16, 0};
  ASSERT_TRUE(rig.window->setAudioFormat(&wf, sizeof(wf)));
  const std::string path = (dir / "tone.avi").string();
  const CAPSTATUS status = Record(rig, path, 1000, true);
  if (old) {
    ::setenv("ALSA_CONFIG_PATH", oldPath.c_str(), 1);
  } else {
    ::unsetenv("ALSA_CONFIG_PATH");
  }
  ASSERT_GT(status.dwCurrentWaveSamples, 10000u);
  const std::string pcm = (dir / "tone-out.raw").string();
  RunCommand("ffmpeg -v error -y -i '" + path + "' -map 0:a -f s16le '" + pcm + "'");
  std::vector<int16_t> got(samples.size());
  FILE* f = std::fopen(pcm.c_str(), "rb");
  ASSERT_NE(f, nullptr);
  const size_t n = std::fread(got.data(), sizeof(int16_t), got.size(), f);
  std::fclose(f);
  ASSERT_GE(n, 10000u);
  size_t mismatches = 0;
  for (size_t i = 0; i < 10000; ++i) mismatches += got[i] != samples[i];
  EXPECT_EQ(mismatches, 0u);
}

// An ALSA capture PCM that plays `samples` (16-bit mono) from a file, defined in an ALSA configuration
// of its own that the object puts in place for its lifetime.
class RampInput {
 public:
  RampInput(const std::filesystem::path& dir, const std::vector<int16_t>& samples) {
    const std::string raw = (dir / "ramp.raw").string();
    FILE* f = std::fopen(raw.c_str(), "wb");
    if (f != nullptr) {
      std::fwrite(samples.data(), sizeof(int16_t), samples.size(), f);
      std::fclose(f);
    }
    const std::string conf = (dir / "ramp.conf").string();
    f = std::fopen(conf.c_str(), "w");
    if (f != nullptr) {
      std::fprintf(
          f,
          "</usr/share/alsa/alsa.conf>\npcm.capwin_ramp { type file slave.pcm null file \"/dev/null\" "
          "infile \"%s\" format \"raw\" }\n",
          raw.c_str());
      std::fclose(f);
    }
    const char* old = std::getenv("ALSA_CONFIG_PATH");
    hadOld_ = old != nullptr;
    if (hadOld_) old_ = old;
    ::setenv("ALSA_CONFIG_PATH", conf.c_str(), 1);
  }
  ~RampInput() {
    if (hadOld_)
      ::setenv("ALSA_CONFIG_PATH", old_.c_str(), 1);
    else
      ::unsetenv("ALSA_CONFIG_PATH");
  }

 private:
  bool hadOld_ = false;
  std::string old_;
};

// 1, 2, ... 30000, 1, 2, ...: every sample says where it came from, and none is 0 (silence).
std::vector<int16_t> Ramp(size_t n) {
  std::vector<int16_t> v(n);
  for (size_t i = 0; i < n; ++i) v[i] = static_cast<int16_t>(1 + i % 30000);
  return v;
}

std::vector<int16_t> SoundOf(const std::string& avi) {
  const std::string pcm = avi + ".raw";
  RunCommand("ffmpeg -v error -y -i '" + avi + "' -map 0:a -f s16le '" + pcm + "'");
  std::vector<int16_t> got;
  FILE* f = std::fopen(pcm.c_str(), "rb");
  if (f == nullptr) return got;
  int16_t buffer[4096];
  for (size_t n; (n = std::fread(buffer, sizeof(int16_t), 4096, f)) > 0;)
    got.insert(got.end(), buffer, buffer + n);
  std::fclose(f);
  return got;
}

std::atomic<int> g_reads{0};
// ALSA's read, except that the 8th read comes 300 ms late and finds the input overrun.
long OverrunOnce(void* pcm, void* buffer, unsigned long frames) {
  if (g_reads.fetch_add(1) == 7) {
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    return -EPIPE;
  }
  return snd_pcm_readi(static_cast<snd_pcm_t*>(pcm), buffer, frames);
}

struct SoundCounts {
  WAVEFORMATEX format{};
  uint64_t samples = 0;
  uint32_t overruns = 0;
  uint64_t lost = 0;
};

SoundCounts CountsOf(const Rig& rig) {
  SoundCounts c;
  rig.window->soundCounts(&c.format, &c.samples, &c.overruns, &c.lost);
  return c;
}

// A/V truth: the sound stream holds the input's samples in order with no gap or repeat at any chunk
// boundary, as many as the video's length takes (within one frame), and the counts say so.
TEST(CaptureFile, SoundIsTheInputsSamplesWithoutGapOrRepeat) {
  const auto dir = TempDir();
  const std::vector<int16_t> ramp = Ramp(22050 * 8);
  RampInput input(dir, ramp);
  Rig rig;
  ASSERT_TRUE(rig.Connect());
  rig.window->setAudioDevice("capwin_ramp");
  ASSERT_TRUE(rig.SetFormat(10, 160, 120));
  ASSERT_TRUE(rig.SetPeriod(40000));
  WAVEFORMATEX wf{WAVE_FORMAT_PCM, 1, 22050, 44100, 2, 16, 0};
  ASSERT_TRUE(rig.window->setAudioFormat(&wf, sizeof(wf)));
  const std::string path = (dir / "ramp.avi").string();
  const CAPSTATUS status = Record(rig, path, 1500, true);
  const std::vector<int16_t> got = SoundOf(path);
  const double video = status.dwCurrentVideoFrame * 0.04;
  ASSERT_GT(got.size(), 22050u);
  EXPECT_NEAR(got.size() / 22050.0, video, 0.04) << got.size() << " samples, " << video << " s of video";
  EXPECT_EQ(got.size(), status.dwCurrentVideoFrame * 882u) << "exactly the video's length";
  size_t wrong = 0, first = 0;
  for (size_t i = 0; i < got.size(); ++i)
    if (got[i] != ramp[i] && wrong++ == 0) first = i;
  EXPECT_EQ(wrong, 0u) << "first at sample " << first;
  const SoundCounts counts = CountsOf(rig);
  EXPECT_EQ(counts.samples, got.size());
  EXPECT_EQ(counts.format.nSamplesPerSec, 22050u);
  EXPECT_EQ(counts.overruns, 0u);
  EXPECT_EQ(counts.lost, 0u);
}

// An overrun (the input's buffer filled before it was read) is counted with the sound it lost, and
// that sound becomes silence in its place: the samples after it keep their time beside the video and
// the sound stream stays as long as the video.
TEST(CaptureFile, AnOverrunIsCountedAndItsLostSoundIsSilenceInPlace) {
  const auto dir = TempDir();
  const std::vector<int16_t> ramp = Ramp(22050 * 8);
  RampInput input(dir, ramp);
  Rig rig;
  ASSERT_TRUE(rig.Connect());
  rig.window->setAudioDevice("capwin_ramp");
  ASSERT_TRUE(rig.SetFormat(10, 160, 120));
  ASSERT_TRUE(rig.SetPeriod(40000));
  WAVEFORMATEX wf{WAVE_FORMAT_PCM, 1, 22050, 44100, 2, 16, 0};
  ASSERT_TRUE(rig.window->setAudioFormat(&wf, sizeof(wf)));
  const std::string path = (dir / "overrun.avi").string();
  g_reads = 0;
  SetSoundReadHookForTests(&OverrunOnce);
  const CAPSTATUS status = Record(rig, path, 1500, true);
  SetSoundReadHookForTests(nullptr);
  const std::vector<int16_t> got = SoundOf(path);
  const SoundCounts counts = CountsOf(rig);
  EXPECT_EQ(counts.overruns, 1u);
  // About the 300 ms the read came late (the reads before it are paced at the real rate).
  EXPECT_NEAR(counts.lost / 22050.0, 0.3, 0.06) << counts.lost;
  // Seven reads of the input, then the silence the overrun lost, then the input again where it was.
  const size_t before = 7 * (22050 / 20);
  ASSERT_GT(got.size(), before + counts.lost + 1000);
  size_t wrong = 0;
  for (size_t i = 0; i < before; ++i) wrong += got[i] != ramp[i];
  for (size_t i = before; i < before + counts.lost; ++i) wrong += got[i] != 0;
  for (size_t i = before + counts.lost; i < got.size(); ++i) wrong += got[i] != ramp[i - counts.lost];
  EXPECT_EQ(wrong, 0u);
  EXPECT_EQ(counts.samples, got.size());
  EXPECT_NEAR(got.size() / 22050.0, status.dwCurrentVideoFrame * 0.04, 0.04);
}

TEST(CaptureFile, RecordsThroughTheCompressorChosenInTheDialog) {
  Rig rig;
  ASSERT_TRUE(rig.Connect());
  ASSERT_TRUE(rig.SetFormat(5, 320, 240));  // YUY2, decoded and compressed to MJPG
  ASSERT_TRUE(rig.SetPeriod(40000));
  std::vector<std::string> listed;
  rig.host.queueDialogAnswer([&](DialogRequest& r) {
    EXPECT_EQ(r.id, "video-compression");
    DialogField* c = r.field("compressor");
    listed = c->choices;
    for (size_t i = 0; i < c->choices.size(); ++i)
      if (c->choices[i].find("MJPG") != std::string::npos ||
          c->choices[i].find("Motion JPEG") != std::string::npos)
        c->value = static_cast<int64_t>(i);
    r.field("quality")->value = 80;
    r.field("keyframes")->value = 1;
    return true;
  });
  ASSERT_TRUE(rig.window->dlgVideoCompression());
  ASSERT_FALSE(listed.empty());
  EXPECT_EQ(listed[0], "Full Frames (Uncompressed)");
  const std::string path = (TempDir() / "compressed.avi").string();
  const CAPSTATUS status = Record(rig, path, 500);
  ASSERT_GT(status.dwCurrentVideoFrame, 2u);
  EXPECT_EQ(Probe(path, "v:0", "codec_name"), "mjpeg");
  EXPECT_EQ(Probe(path, "v:0", "nb_frames"), std::to_string(status.dwCurrentVideoFrame));
  // Cancelling the dialog keeps the choice; choosing "uncompressed" goes back to the driver's frames.
  rig.host.queueDialogAnswer([](DialogRequest&) { return false; });
  EXPECT_FALSE(rig.window->dlgVideoCompression());
  rig.host.queueDialogAnswer([](DialogRequest& r) {
    r.field("compressor")->value = 0;
    return true;
  });
  ASSERT_TRUE(rig.window->dlgVideoCompression());
  const std::string raw = (TempDir() / "uncompressed.avi").string();
  Record(rig, raw, 200);
  EXPECT_EQ(Probe(raw, "v:0", "codec_name"), "rawvideo");
}

TEST(CaptureFile, RequestsRefusedWithoutAFileOrWhileCapturing) {
  Rig rig;
  ASSERT_TRUE(rig.Connect());
  EXPECT_FALSE(rig.window->sequence());          // no capture file
  EXPECT_FALSE(rig.window->fileAllocate(1024));  // no capture file
  EXPECT_FALSE(rig.window->fileSetCaptureFile(""));
  EXPECT_FALSE(rig.window->fileSetCaptureFile(nullptr));
  EXPECT_FALSE(rig.window->fileSetCaptureFile("/nonexistent-folder/x.avi"));
  EXPECT_FALSE(rig.window->fileSetCaptureFile(TempDir().c_str()));  // a folder
  const std::string path = (TempDir() / "busy.avi").string();
  ASSERT_TRUE(rig.window->fileSetCaptureFile(path.c_str()));
  ASSERT_TRUE(rig.window->fileAllocate(1 << 20));
  struct stat st;
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  ASSERT_TRUE(rig.SetPeriod(20000));
  ASSERT_TRUE(rig.window->sequence());
  EXPECT_FALSE(rig.window->sequence());
  EXPECT_FALSE(rig.window->sequenceNoFile());
  EXPECT_FALSE(rig.window->fileSetCaptureFile(path.c_str()));
  EXPECT_FALSE(rig.window->fileAllocate(1024));
  WAVEFORMATEX wf{};
  EXPECT_FALSE(rig.window->setAudioFormat(&wf, sizeof(wf)));
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  // Disconnecting in the middle of a recording finishes the file too.
  ASSERT_TRUE(rig.window->driverDisconnect());
  EXPECT_NE(Probe(path, "v:0", "nb_frames"), "");
  EXPECT_EQ(Probe(path, "v:0", "codec_name"), "rawvideo");
}

// A disk that fills up while recording: the room cannot be reserved, the sequence ends by itself with
// a write error reported once, and the file holds every frame the status counts, readable by ffprobe.
TEST(CaptureFile, FullDiskEndsTheSequenceWithTheFramesWrittenKept) {
  if (::geteuid() != 0) GTEST_SKIP() << "mounting a small tmpfs needs root";
  const std::string mountPoint = (TempDir() / "small").string();
  std::filesystem::create_directories(mountPoint);
  if (std::system(("mount -t tmpfs -o size=1m capwin-full '" + mountPoint + "' 2>/dev/null").c_str()) != 0)
    GTEST_SKIP() << "cannot mount a tmpfs here";
  struct Unmount {
    std::string path;
    ~Unmount() { std::system(("umount -l '" + path + "'").c_str()); }
  } unmount{mountPoint};

  Rig rig;
  ASSERT_TRUE(rig.Connect());
  ASSERT_TRUE(rig.SetFormat(0, 320, 240));  // 230 KB a frame: four fit
  ASSERT_TRUE(rig.SetPeriod(40000));        // slow enough that a loaded machine drops no frame
  rig.InstallSink();
  const std::string path = mountPoint + "/full.avi";
  ASSERT_TRUE(rig.window->fileSetCaptureFile(path.c_str()));
  EXPECT_FALSE(rig.window->fileAllocate(5242880));  // no room for it
  ASSERT_TRUE(rig.window->sequence());
  EXPECT_TRUE(WaitFor([&] { return !rig.window->isCapturing(); }));
  EXPECT_EQ(rig.sink.lastErrorNumber.load(), IDS_CAP_FILE_WRITE_ERROR);
  EXPECT_EQ(rig.sink.errors.load(), 1);
  CAPSTATUS status{};
  ASSERT_TRUE(rig.window->getStatus(&status, sizeof(status)));
  EXPECT_GT(status.dwCurrentVideoFrame, 0u);
  EXPECT_LT(status.dwCurrentVideoFrame, 5u);
  EXPECT_EQ(Probe(path, "v:0", "nb_read_frames", true), std::to_string(status.dwCurrentVideoFrame));
  EXPECT_TRUE(rig.window->stop());
}

// Encoder threads: a recording through MJPG hands the driver's frames to a few threads that decode and
// compress them; the file is the one the streaming thread's own compression writes, byte for byte
// (cmp), with the positions the driver skipped and a frame the decoder cannot read as empty frames.
TEST(CaptureFile, EncoderThreadsWriteTheFileOneThreadWrites) {
  struct Case {
    const char* name;
    FOURCC driver;  // the driver's format
  } cases[] = {{"yuy2", makeFourCC('Y', 'U', 'Y', '2')}, {"mjpg", makeFourCC('M', 'J', 'P', 'G')}};
  const int w = 320, h = 240;
  // Positions as a driver that loses frames delivers them; position 9 is a damaged frame.
  const std::vector<uint64_t> positions = {0, 1, 2, 4, 5, 6, 7, 9, 10, 11, 15, 16, 17, 18, 19, 20, 21};
  const uint64_t damaged = 9;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    BITMAPINFOHEADER target{};
    target.biSize = sizeof(target);
    target.biWidth = w;
    target.biHeight = h;
    target.biPlanes = 1;
    target.biBitCount = 16;
    target.biCompression = c.driver;
    target.biSizeImage = static_cast<DWORD>(w * h * 2);
    if (c.driver == makeFourCC('M', 'J', 'P', 'G')) {
      target.biBitCount = 24;
      target.biSizeImage = static_cast<DWORD>(w * h * 3 + 4096);
    }
    FrameEncoder encoder;
    ASSERT_EQ(encoder.Begin(target, 90), kIcOk);
    // Noisy pictures of changing strength: frames of sizes of their own.
    std::vector<std::vector<uint8_t>> frames;
    std::vector<uint8_t> picture(static_cast<size_t>(w) * h * 3);
    uint32_t seed = 7;
    for (size_t k = 0; k < positions.size(); ++k) {
      for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x) {
          seed = seed * 1664525u + 1013904223u;
          uint8_t* p = &picture[(static_cast<size_t>(y) * w + x) * 3];
          const int n = static_cast<int>((seed >> 24) % (4 + 20 * (k % 3)));
          p[0] = static_cast<uint8_t>(x + k * 5 + n), p[1] = static_cast<uint8_t>(y + n);
          p[2] = static_cast<uint8_t>(x + y + k * 9);
        }
      std::vector<uint8_t> frame(encoder.MaxFrameSize());
      size_t size = 0;
      ASSERT_EQ(encoder.Encode(picture.data(), w * 3, frame.data(), frame.size(), &size), kIcOk);
      frame.resize(size);
      if (positions[k] == damaged) frame.assign(100, 0x55);  // cut short and not a picture
      frames.push_back(std::move(frame));
    }
    std::string serial;
    for (int threads : {1, 2, 4}) {
      CaptureFileOptions o;
      o.path =
          (TempDir() / (std::string("threads-") + c.name + "-" + std::to_string(threads) + ".avi")).string();
      o.videoFormat.assign(reinterpret_cast<const uint8_t*>(&target),
                           reinterpret_cast<const uint8_t*>(&target) + sizeof(target));
      o.periodUs = 40000;
      o.compressor = makeFourCC('M', 'J', 'P', 'G');
      o.compress.quality = 8000;
      o.encoderThreads = threads;
      int error = 0;
      std::string detail;
      auto session = CaptureFileSession::Open(o, &error, &detail);
      ASSERT_TRUE(session) << error << " " << detail;
      EXPECT_EQ(session->encoderThreads(), threads == 1 ? 0 : threads);
      for (size_t k = 0; k < positions.size(); ++k) {
        CaptureFrame frame;
        frame.data = frames[k].data();
        frame.bytesUsed = frame.bufferLength = frames[k].size();
        ASSERT_TRUE(session->WriteVideo(frame, positions[k])) << positions[k];
      }
      ASSERT_TRUE(session->Finish()) << session->failureDetail();
      EXPECT_EQ(session->framesWritten(), positions.back() + 1);
      session.reset();
      if (threads == 1) {
        serial = o.path;
        EXPECT_EQ(Probe(o.path, "v:0", "codec_name"), "mjpeg");
        EXPECT_EQ(Probe(o.path, "v:0", "nb_frames"), std::to_string(positions.back() + 1));
        EXPECT_EQ(Probe(o.path, "v:0", "nb_read_frames", true), std::to_string(positions.size() - 1));
        continue;
      }
      const int status = std::system(("cmp '" + serial + "' '" + o.path + "'").c_str());
      EXPECT_EQ(status, 0) << threads << " threads";
    }
  }
}

TEST(CaptureFile, SoundInputThatCannotOpenRefusesTheSequence) {
  Rig rig;
  ASSERT_TRUE(rig.Connect());
  rig.InstallSink();
  rig.window->setAudioDevice("tessaron_no_such_device");
  const std::string path = (TempDir() / "nosound.avi").string();
  ASSERT_TRUE(rig.window->fileSetCaptureFile(path.c_str()));
  CAPTUREPARMS p{};
  ASSERT_TRUE(rig.window->getSequenceSetup(&p, sizeof(p)));
  p.fYield = TRUE;
  p.fCaptureAudio = TRUE;
  ASSERT_TRUE(rig.window->setSequenceSetup(&p, sizeof(p)));
  EXPECT_FALSE(rig.window->sequence());
  EXPECT_EQ(rig.sink.lastErrorNumber.load(), IDS_CAP_AUDIO_OPEN_ERROR);
  EXPECT_FALSE(rig.window->isCapturing());
  CAPSTATUS status{};
  ASSERT_TRUE(rig.window->getStatus(&status, sizeof(status)));
  EXPECT_EQ(status.fAudioHardware, FALSE);
}

TEST(CaptureFile, AudioFormatGetAndSet) {
  Rig rig;
  WAVEFORMATEX wf{};
  EXPECT_EQ(rig.window->getAudioFormat(nullptr, 0), sizeof(WAVEFORMATEX));
  ASSERT_EQ(rig.window->getAudioFormat(&wf, sizeof(wf)), sizeof(WAVEFORMATEX));
  // The default: 11025 samples a second, mono, 8 bits.
  EXPECT_EQ(wf.wFormatTag, WAVE_FORMAT_PCM);
  EXPECT_EQ(wf.nChannels, 1);
  EXPECT_EQ(wf.nSamplesPerSec, 11025u);
  EXPECT_EQ(wf.wBitsPerSample, 8);
  EXPECT_EQ(wf.nBlockAlign, 1);
  EXPECT_EQ(wf.nAvgBytesPerSec, 11025u);

  WAVEFORMATEX stereo{WAVE_FORMAT_PCM, 2, 44100, 0, 0, 16, 0};  // derived members put right
  ASSERT_TRUE(rig.window->setAudioFormat(&stereo, sizeof(stereo)));
  ASSERT_EQ(rig.window->getAudioFormat(&wf, sizeof(wf)), sizeof(WAVEFORMATEX));
  EXPECT_EQ(wf.nBlockAlign, 4);
  EXPECT_EQ(wf.nAvgBytesPerSec, 176400u);
  const WAVEFORMATEX refused[] = {
      {2, 1, 11025, 11025, 1, 8, 0},  // not PCM
      {WAVE_FORMAT_PCM, 3, 11025, 0, 0, 8, 0},
      {WAVE_FORMAT_PCM, 1, 11025, 0, 0, 12, 0},
      {WAVE_FORMAT_PCM, 1, 200000, 0, 0, 16, 0},
  };
  for (const WAVEFORMATEX& f : refused) EXPECT_FALSE(rig.window->setAudioFormat(&f, sizeof(f)));
  // The null device takes every usual PCM format; a device that does not exist, none.
  EXPECT_EQ(AcceptedPcmFormats("null").size(), 28u);  // the formats the audio chooser offers
  EXPECT_TRUE(AcceptedPcmFormats("tessaron_no_such_device").empty());
  rig.window->setAudioDevice("null");
  EXPECT_EQ(rig.window->audioDevice(), "null");
  EXPECT_FALSE(rig.window->setAudioFormat(&stereo, 10));
  ASSERT_EQ(rig.window->getAudioFormat(&wf, 4), 4u);  // a short buffer gets what fits
  EXPECT_EQ(wf.nChannels, 2);
}

}  // namespace
}  // namespace tessaron::captest
