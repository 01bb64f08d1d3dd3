// The RIFF layer: OpenDML, files that ffmpeg writes, cut and killed recordings, damaged and hostile
// headers, audio streams.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <random>
#include <set>

#include "avifile_test_util.h"
#include "platform/unique_fd.h"

namespace tessaron::testing {
namespace {

std::vector<uint8_t> ReadFile(const std::string& p) {
  std::ifstream in(p, std::ios::binary);
  return std::vector<uint8_t>((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}
void WriteFile(const std::string& p, const std::vector<uint8_t>& b, size_t n) {
  std::ofstream out(p, std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char*>(b.data()), static_cast<std::streamsize>(std::min(n, b.size())));
}

struct Opened {
  PAVIFILE f = nullptr;
  PAVISTREAM s = nullptr;
  HRESULT hr = 0;
  ~Opened() {
    if (s) AVIStreamRelease(s);
    if (f) AVIFileRelease(f);
  }
  LONG length() const { return s ? AVIStreamLength(s) : -1; }
};
std::unique_ptr<Opened> Open(const std::string& path) {
  auto o = std::make_unique<Opened>();
  o->hr = AVIFileOpenA(&o->f, path.c_str(), OF_READ, nullptr);
  if (o->hr == 0) o->hr = AVIFileGetStream(o->f, &o->s, streamtypeVIDEO, 0);
  return o;
}

// Decodes every frame of the first video stream; the number that decoded (stops at the first failure).
int DecodeAll(PAVISTREAM s, int w, int h, bool checkPictures) {
  PGETFRAME g = AVIStreamGetFrameOpen(s, nullptr);
  if (g == nullptr) return -1;
  int n = 0;
  for (LONG i = 0; i < AVIStreamLength(s); ++i) {
    auto* dib = static_cast<uint8_t*>(AVIStreamGetFrame(g, i));
    if (dib == nullptr) break;
    if (checkPictures) {
      std::vector<uint8_t> want = Picture(w, h, static_cast<int>(i));
      if (CompareDibs(dib + 40, want.data(), w, h).max != 0) break;
    }
    ++n;
  }
  AVIStreamGetFrameClose(g);
  return n;
}

int FfmpegFrameCount(const std::string& path) {
  std::string out = RunCommand(
      "ffprobe -v error -select_streams v:0 -count_frames -show_entries stream=nb_read_frames "
      "-of csv=p=0 '" +
      path + "' 2>/dev/null");
  return out.empty() ? -1 : std::atoi(out.c_str());
}

// Catches: a file past the RIFF limit that players cannot read (missing AVIX/indx/ix##), a wrong
// total frame count in dmlh/strh, frames lost at the RIFF boundaries, audio not interleaved.
TEST(AviOpenDml, SmallRiffLimitGivesValidMultiRiffFile) {
  TempDir dir;
  const std::string path = dir.file("odml.avi");
  AviWriteOptions opts;
  opts.riffLimit = 1 << 20;
  WriteSpec spec;
  spec.width = 160;
  spec.height = 120;
  spec.frames = 60;  // 57.6 KB a frame: about 3.5 MB in four RIFFs
  spec.options = &opts;
  spec.audioBlocksPerFrame = 320;  // 8000 Hz at 25 frames a second
  ASSERT_EQ(WriteAvi(path, spec), "");
  EXPECT_EQ(FfmpegFrameCount(path), 60);
  std::string probe = RunCommand(
      "ffprobe -v error -show_entries stream=codec_type,nb_frames,duration -of compact '" + path + "' 2>&1");
  EXPECT_NE(probe.find("codec_type=audio"), std::string::npos) << probe;
  EXPECT_NE(probe.find("duration=2.4"), std::string::npos) << probe;  // both streams last 60 / 25 s

  auto o = Open(path);
  ASSERT_EQ(o->hr, 0);
  EXPECT_GE(AVIFileRiffCount(o->f), 4);
  EXPECT_TRUE(AVIFileIsOpenDML(o->f));
  EXPECT_EQ(AVIFileIndexSource(o->f), AviIndexSource::Indx);
  EXPECT_EQ(o->length(), 60);
  EXPECT_EQ(DecodeAll(o->s, 160, 120, true), 60);
  PAVISTREAM a = nullptr;
  ASSERT_EQ(AVIFileGetStream(o->f, &a, streamtypeAUDIO, 0), 0);
  EXPECT_EQ(AVIStreamLength(a), 60 * 320);
  std::vector<int16_t> pcm(400);
  LONG bytes = 0, samples = 0;
  ASSERT_EQ(AVIStreamRead(a, 59 * 320 - 100, 400, pcm.data(), 800, &bytes, &samples), 0);
  EXPECT_EQ(samples, 400);
  EXPECT_EQ(pcm[0], 58 * 100);
  EXPECT_EQ(pcm[150], 59 * 100);
  AVIStreamRelease(a);

  // ffmpeg decodes every frame to what we wrote.
  std::vector<uint8_t> ff = FfmpegDecode(path);
  ASSERT_EQ(ff.size(), static_cast<size_t>(60) * 160 * 120 * 3);
  for (int i : {0, 17, 18, 35, 59}) {
    std::vector<uint8_t> want = Picture(160, 120, i);
    EXPECT_EQ(Compare(want.data(), ff.data() + static_cast<size_t>(i) * 160 * 120 * 3, 160, 120).max, 0) << i;
  }
}

struct FfCase {
  const char* name;
  const char* args;        // ffmpeg output options
  bool exact;              // our pixels equal ffmpeg's decode of the same file
  double tolerance = 3.0;  // else: mean difference to ffmpeg's decode
};
void PrintTo(const FfCase& c, std::ostream* os) { *os << c.name; }
class FfmpegWritten : public ::testing::TestWithParam<FfCase> {};

// Catches: files of the usual writer misread (top-down rawvideo upside down, extradata or B-frames of
// h264 mishandled, codec tags not found), and frame counts that differ from ffmpeg's.
TEST_P(FfmpegWritten, WeReadWhatFfmpegReads) {
  const FfCase& c = GetParam();
  TempDir dir;
  const std::string path = dir.file(std::string(c.name) + ".avi");
  int st = 0;
  RunCommand("ffmpeg -nostdin -v error -f lavfi -i testsrc2=size=96x64:rate=10:duration=1.5 " +
                 std::string(c.args) + " -y '" + path + "' 2>&1",
             &st);
  ASSERT_EQ(st, 0);
  std::vector<uint8_t> ff = FfmpegDecode(path);
  const size_t frameBytes = 96 * 64 * 3;
  ASSERT_EQ(ff.size(), 15 * frameBytes);
  auto o = Open(path);
  ASSERT_EQ(o->hr, 0);
  ASSERT_EQ(o->length(), 15);
  PGETFRAME g = AVIStreamGetFrameOpen(o->s, nullptr);
  ASSERT_NE(g, nullptr);
  // Frame i shows ffmpeg's picture at its time (one late for each picture the decoder holds back).
  const std::vector<int> shown = oracle::ShownPictures(path);
  ASSERT_EQ(shown.size(), 15u);
  std::vector<std::vector<uint8_t>> seq;
  for (int i = 0; i < 15; ++i) {
    auto* dib = static_cast<uint8_t*>(AVIStreamGetFrame(g, i));
    ASSERT_NE(dib, nullptr) << i;
    EXPECT_GT(reinterpret_cast<BITMAPINFOHEADER*>(dib)->biHeight, 0);
    seq.emplace_back(dib + 40, dib + 40 + Stride24(96) * 64);
    Diff d = Compare(seq.back().data(),
                     ff.data() + static_cast<size_t>(shown[static_cast<size_t>(i)]) * frameBytes, 96, 64);
    if (c.exact) {
      EXPECT_EQ(d.max, 0) << "frame " << i;
    } else {
      EXPECT_LT(d.mean, c.tolerance) << "frame " << i;
    }
  }
  for (int i : {12, 3, 14, 0, 8}) {
    auto* dib = static_cast<uint8_t*>(AVIStreamGetFrame(g, i));
    ASSERT_NE(dib, nullptr) << i;
    EXPECT_EQ(CompareDibs(dib + 40, seq[static_cast<size_t>(i)].data(), 96, 64).max, 0) << "random " << i;
  }
  // Into the caller's memory (raw frames are read straight into it): the same pictures.
  std::vector<uint8_t> into(Stride24(96) * 64);
  for (int i : {0, 1, 2, 9, 9, 4, 14}) {
    std::fill(into.begin(), into.end(), uint8_t{0x5A});
    ASSERT_TRUE(AVIStreamGetFrameInto(g, i, into.data(), into.size())) << i;
    EXPECT_EQ(into, seq[static_cast<size_t>(i)]) << "into, frame " << i;
  }
  EXPECT_FALSE(AVIStreamGetFrameInto(g, 0, into.data(), into.size() - 1));
  EXPECT_FALSE(AVIStreamGetFrameInto(g, 15, into.data(), into.size()));
  AVIStreamGetFrameClose(g);
}

INSTANTIATE_TEST_SUITE_P(Files, FfmpegWritten,
                         ::testing::Values(FfCase{"rawvideo", "-c:v rawvideo -pix_fmt bgr24", true},
                                           // libjpeg-turbo and ffmpeg upsample chroma differently: djpeg
                                           // differs from ffmpeg by the same 6.9 on this sharp-edged pattern.
                                           FfCase{"mjpeg", "-c:v mjpeg -q:v 3", false, 8.0},
                                           FfCase{"h264", "-c:v libx264 -pix_fmt yuv420p -g 5", false},
                                           FfCase{"mpeg4", "-c:v mpeg4 -q:v 3 -g 5", false},
                                           FfCase{"ffv1", "-c:v ffv1 -pix_fmt bgr0", true},
                                           FfCase{"huffyuv", "-c:v huffyuv -pix_fmt rgb24", true},
                                           FfCase{"utvideo", "-c:v utvideo -pix_fmt gbrp", true},
                                           FfCase{"magicyuv", "-c:v magicyuv -pix_fmt gbrp", true},
                                           FfCase{"cinepak", "-c:v cinepak", false}),
                         [](const ::testing::TestParamInfo<FfCase>& i) { return std::string(i.param.name); });

// Catches: a cut recording that cannot be opened, or loses frames before the cut, or that returns a
// partial frame.
TEST(AviDamage, TruncatedFilesReadUpToTheLastWholeFrame) {
  TempDir dir;
  for (bool odml : {false, true}) {
    const std::string path = dir.file("whole.avi");
    AviWriteOptions opts;
    opts.riffLimit = 64 * 1024;
    WriteSpec spec;
    spec.width = 40;
    spec.height = 30;
    spec.frames = 50;
    spec.options = odml ? &opts : nullptr;
    ASSERT_EQ(WriteAvi(path, spec), "");
    std::vector<uint8_t> whole = ReadFile(path);
    std::vector<uint64_t> ends;  // end of each frame's data
    {
      auto o = Open(path);
      ASSERT_EQ(o->hr, 0);
      size_t n = 0;
      const AviIndexEntry* idx = AVIStreamIndex(o->s, &n);
      ASSERT_EQ(n, 50u);
      for (size_t i = 0; i < n; ++i) ends.push_back(idx[i].offset + idx[i].size);
    }
    std::mt19937 rng(odml ? 7 : 3);
    std::uniform_int_distribution<size_t> cut(ends[0] - 100, whole.size() - 1);
    for (int k = 0; k < 12; ++k) {
      size_t at = cut(rng);
      const std::string part = dir.file("cut.avi");
      WriteFile(part, whole, at);
      int expected =
          static_cast<int>(std::count_if(ends.begin(), ends.end(), [&](uint64_t e) { return e <= at; }));
      auto o = Open(part);
      if (expected == 0) {
        EXPECT_TRUE(o->hr != 0 || o->length() == 0) << "cut at " << at;
        continue;
      }
      ASSERT_EQ(o->hr, 0) << "cut at " << at;
      EXPECT_EQ(o->length(), expected) << "cut at " << at << " odml " << odml;
      EXPECT_EQ(DecodeAll(o->s, 40, 30, true), expected) << "cut at " << at;
      EXPECT_EQ(FfmpegDecode(part).size(), static_cast<size_t>(expected) * 40 * 30 * 3)
          << "ffmpeg, cut at " << at;
    }
  }
}

// Catches: a recording whose writer died (no idx1, sizes of 0 in the open RIFF) being unreadable.
TEST(AviDamage, KilledWriterLeavesReadableFile) {
  TempDir dir;
  for (bool odml : {false, true}) {
    const std::string path = dir.file(odml ? "killed_odml.avi" : "killed.avi");
    const int frames = 37;
    pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      AviWriteOptions opts;
      opts.riffLimit = odml ? 64 * 1024 : (1ull << 30);
      SetDefaultAviWriteOptions(opts);
      PAVIFILE f = nullptr;
      PAVISTREAM s = CreateVideo24(path, 40, 30, &f);
      if (!s) _exit(2);
      for (int i = 0; i < frames; ++i) {
        std::vector<uint8_t> p = Picture(40, 30, i);
        AVIStreamWrite(s, i, 1, p.data(), static_cast<LONG>(p.size()), AVIIF_KEYFRAME, nullptr, nullptr);
      }
      ::raise(SIGKILL);
      _exit(3);
    }
    int status = 0;
    ::waitpid(pid, &status, 0);
    ASSERT_TRUE(WIFSIGNALED(status));
    auto o = Open(path);
    ASSERT_EQ(o->hr, 0);
    EXPECT_EQ(o->length(), frames);
    EXPECT_EQ(DecodeAll(o->s, 40, 30, true), frames);
    EXPECT_EQ(FfmpegDecode(path).size(), static_cast<size_t>(frames) * 40 * 30 * 3) << "odml " << odml;
  }
}

// Catches: a writer killed in the middle of a chunk, of an index or of a RIFF switch leaving a file
// that we or ffmpeg misread (partial frames returned, frames before the cut lost).
TEST(AviDamage, WriterKilledAtRandomMomentsReadsUpToLastWholeFrame) {
  TempDir dir;
  std::mt19937 rng(11);
  for (int round = 0; round < 4; ++round) {
    const std::string path = dir.file("kill" + std::to_string(round) + ".avi");
    int ready[2];
    ASSERT_EQ(::pipe(ready), 0);
    pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      ::close(ready[0]);
      AviWriteOptions opts;
      opts.riffLimit = 32 * 1024;  // RIFF switches all the time
      SetDefaultAviWriteOptions(opts);
      PAVIFILE f = nullptr;
      if (AVIFileOpenA(&f, path.c_str(), OF_WRITE | OF_CREATE, nullptr) != 0) _exit(2);
      AVISTREAMINFO si{};
      si.fccType = streamtypeVIDEO;
      si.dwRate = 25;
      si.dwScale = 1;
      PAVISTREAM s = nullptr, a = nullptr;
      AVIFileCreateStreamA(f, &s, &si);
      AVISTREAMINFO ai{};
      ai.fccType = streamtypeAUDIO;
      AVIFileCreateStreamA(f, &a, &ai);
      WAVEFORMATEX wf{WAVE_FORMAT_PCM, 1, 8000, 16000, 2, 16, 0};
      AVIStreamSetFormat(a, 0, &wf, sizeof wf);
      BITMAPINFOHEADER bih = Header24(40, 30);
      AVIStreamSetFormat(s, 0, &bih, sizeof bih);
      std::vector<int16_t> pcm(320);
      for (int i = 0;; ++i) {
        std::vector<uint8_t> p = Picture(40, 30, i % 1000);
        AVIStreamWrite(s, i, 1, p.data(), static_cast<LONG>(p.size()), AVIIF_KEYFRAME, nullptr, nullptr);
        AVIStreamWrite(a, -1, 320, pcm.data(), 640, 0, nullptr, nullptr);
        if (i == 20) {
          char c = 1;
          if (::write(ready[1], &c, 1) != 1) _exit(4);
        }
        if (i >= 100000) _exit(3);  // never reached in practice
      }
    }
    ::close(ready[1]);
    char c = 0;
    ASSERT_EQ(::read(ready[0], &c, 1), 1);
    ::close(ready[0]);
    ::usleep(std::uniform_int_distribution<int>(0, 30000)(rng));
    ::kill(pid, SIGKILL);
    int status = 0;
    ::waitpid(pid, &status, 0);
    auto o = Open(path);
    ASSERT_EQ(o->hr, 0) << "round " << round;
    const LONG n = o->length();
    EXPECT_GT(n, 20);
    EXPECT_EQ(DecodeAll(o->s, 40, 30, false), n);
    // Every frame is the picture written, and ffmpeg finds the same frames.
    PGETFRAME g = AVIStreamGetFrameOpen(o->s, nullptr);
    ASSERT_NE(g, nullptr);
    for (LONG i = 0; i < n; ++i) {
      auto* dib = static_cast<uint8_t*>(AVIStreamGetFrame(g, i));
      ASSERT_NE(dib, nullptr);
      std::vector<uint8_t> want = Picture(40, 30, static_cast<int>(i % 1000));
      ASSERT_EQ(CompareDibs(dib + 40, want.data(), 40, 30).max, 0) << "frame " << i << " round " << round;
    }
    AVIStreamGetFrameClose(g);
    EXPECT_EQ(FfmpegDecode(path).size(), static_cast<size_t>(n) * 40 * 30 * 3) << "round " << round;
  }
}

// Catches: frames of an inter-frame codec found by the scan (no flags) taken as key frames, so that
// random access decodes a predicted frame on its own and gives a wrong picture.
TEST(AviDamage, KilledInterFrameRecordingSeeksCorrectly) {
  TempDir dir;
  const std::string path = dir.file("killed_h264.avi");
  pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    PAVIFILE f = nullptr;
    if (AVIFileOpenA(&f, path.c_str(), OF_WRITE | OF_CREATE, nullptr) != 0) _exit(2);
    AVISTREAMINFO si{};
    si.fccType = streamtypeVIDEO;
    si.dwRate = 25;
    si.dwScale = 1;
    PAVISTREAM s = nullptr, c = nullptr;
    AVIFileCreateStreamA(f, &s, &si);
    AVICOMPRESSOPTIONS o{};
    o.fccType = ICTYPE_VIDEO;
    o.fccHandler = makeFourCC('H', '2', '6', '4');
    o.dwKeyFrameEvery = 0;
    o.dwQuality = 8000;
    o.dwFlags = AVICOMPRESSF_KEYFRAMES | AVICOMPRESSF_VALID;
    AVIMakeCompressedStream(&c, s, &o, nullptr);
    BITMAPINFOHEADER bih = Header24(64, 48);
    AVIStreamSetFormat(c, 0, &bih, sizeof bih);
    for (int i = 0; i < 15; ++i) {
      std::vector<uint8_t> p = Picture(64, 48, i);
      AVIStreamWrite(c, i, 1, p.data(), static_cast<LONG>(p.size()), i == 0 ? AVIIF_KEYFRAME : 0, nullptr,
                     nullptr);
    }
    ::raise(SIGKILL);
    _exit(3);
  }
  int status = 0;
  ::waitpid(pid, &status, 0);
  auto o = Open(path);
  ASSERT_EQ(o->hr, 0);
  EXPECT_EQ(AVIFileIndexSource(o->f), AviIndexSource::Scan);
  ASSERT_EQ(o->length(), 15);
  EXPECT_TRUE(AVIStreamIsKeyFrame(o->s, 0));
  EXPECT_FALSE(AVIStreamIsKeyFrame(o->s, 9));
  PGETFRAME seq = AVIStreamGetFrameOpen(o->s, nullptr);
  PGETFRAME jump = AVIStreamGetFrameOpen(o->s, nullptr);
  ASSERT_TRUE(seq && jump);
  std::vector<uint8_t> want;
  for (int i = 0; i <= 11; ++i) {
    auto* dib = static_cast<uint8_t*>(AVIStreamGetFrame(seq, i));
    ASSERT_NE(dib, nullptr);
    if (i == 11) want.assign(dib + 40, dib + 40 + Stride24(64) * 48);
  }
  auto* dib = static_cast<uint8_t*>(AVIStreamGetFrame(jump, 11));
  ASSERT_NE(dib, nullptr);
  EXPECT_EQ(CompareDibs(dib + 40, want.data(), 64, 48).max, 0);
  std::vector<uint8_t> pic = Picture(64, 48, 11);
  EXPECT_LT(CompareDibs(dib + 40, pic.data(), 64, 48).mean, 6.0);
  AVIStreamGetFrameClose(seq);
  AVIStreamGetFrameClose(jump);
}

// Catches: an idx1 that lies (offsets elsewhere) taken at its word; the scan must take over.
TEST(AviDamage, DamagedIndexFallsBackToScan) {
  TempDir dir;
  const std::string path = dir.file("idx.avi");
  WriteSpec spec;
  spec.width = 20;
  spec.height = 10;
  spec.frames = 9;
  ASSERT_EQ(WriteAvi(path, spec), "");
  std::vector<uint8_t> b = ReadFile(path);
  size_t idx1 = 0;
  for (size_t i = 0; i + 4 <= b.size(); ++i) {
    if (std::memcmp(&b[i], "idx1", 4) == 0) idx1 = i;
  }
  ASSERT_GT(idx1, 0u);
  for (size_t e = idx1 + 8; e + 16 <= b.size(); e += 16) {
    uint32_t off = 0xFFFFFF00u;
    std::memcpy(&b[e + 8], &off, 4);
  }
  const std::string bad = dir.file("bad.avi");
  WriteFile(bad, b, b.size());
  auto o = Open(bad);
  ASSERT_EQ(o->hr, 0);
  EXPECT_EQ(AVIFileIndexSource(o->f), AviIndexSource::Scan);
  EXPECT_EQ(o->length(), 9);
  EXPECT_EQ(DecodeAll(o->s, 20, 10, true), 9);
}

// A mutation of a valid file at the offset of a chunk or field.
struct Hostile {
  const char* name;
  const char* anchor;  // four bytes to find
  int delta;           // offset from the anchor
  uint32_t value;
};
void PrintTo(const Hostile& h, std::ostream* os) { *os << h.name; }
class HostileHeaders : public ::testing::TestWithParam<Hostile> {};

// Catches: sizes and offsets of a file used unchecked (crashes, huge allocations, hangs).
TEST_P(HostileHeaders, FailCleanlyOrReadSafely) {
  const Hostile& h = GetParam();
  TempDir dir;
  const std::string path = dir.file("src.avi");
  AviWriteOptions opts;
  opts.riffLimit = 64 * 1024;
  WriteSpec spec;
  spec.width = 40;
  spec.height = 30;
  spec.frames = 30;
  spec.options = &opts;
  spec.audioBlocksPerFrame = 10;
  ASSERT_EQ(WriteAvi(path, spec), "");
  std::vector<uint8_t> b = ReadFile(path);
  int hits = 0;
  for (size_t i = 0; i + 4 <= b.size(); ++i) {
    if (std::memcmp(&b[i], h.anchor, 4) != 0) continue;
    long at = static_cast<long>(i) + h.delta;
    if (at < 0 || static_cast<size_t>(at) + 4 > b.size()) continue;
    std::memcpy(&b[static_cast<size_t>(at)], &h.value, 4);
    ++hits;
  }
  ASSERT_GT(hits, 0);
  const std::string bad = dir.file("bad.avi");
  WriteFile(bad, b, b.size());
  auto o = Open(bad);
  if (o->hr != 0) return;  // refused: fine
  LONG size = 0;
  if (AVIStreamReadFormat(o->s, 0, nullptr, &size) == 0) {
    EXPECT_LE(size, 1 << 20);
  }
  PGETFRAME g = AVIStreamGetFrameOpen(o->s, nullptr);
  if (g != nullptr) {
    for (LONG i = 0; i < std::min<LONG>(AVIStreamLength(o->s), 100); ++i) AVIStreamGetFrame(g, i);
    AVIStreamGetFrameClose(g);
  }
  PAVISTREAM a = nullptr;
  if (AVIFileGetStream(o->f, &a, streamtypeAUDIO, 0) == 0) {
    std::vector<uint8_t> buf(4096);
    LONG got = 0;
    AVIStreamRead(a, 0, 2048, buf.data(), 4096, &got, nullptr);
    AVIStreamRelease(a);
  }
}

INSTANTIATE_TEST_SUITE_P(
    Mutations, HostileHeaders,
    ::testing::Values(
        Hostile{"RiffSizeHuge", "RIFF", 4, 0xFFFFFFF0u}, Hostile{"RiffSizeZero", "RIFF", 4, 0},
        Hostile{"HdrlSizeHuge", "hdrl", -4, 0xFFFFFFF0u}, Hostile{"HdrlSizeZero", "hdrl", -4, 0},
        Hostile{"StrlSizeOdd", "strl", -4, 3}, Hostile{"StrhSizeHuge", "strh", 4, 0x7FFFFFFFu},
        Hostile{"StrfSizeHuge", "strf", 4, 0xFFFFFFFFu}, Hostile{"StrfSizeSmall", "strf", 4, 8},
        Hostile{"WidthHuge", "strf", 12, 0x7FFFFFFFu}, Hostile{"HeightNegativeHuge", "strf", 16, 0x80000000u},
        Hostile{"BitCountZero", "strf", 22, 0}, Hostile{"IndxEntriesHuge", "indx", 12, 0xFFFFFFFFu},
        Hostile{"IndxOffsetPastEnd", "indx", 32, 0x7FFFFFF0u}, Hostile{"IndxOffsetSelf", "indx", 32, 0x100u},
        Hostile{"IxEntriesHuge", "ix00", 12, 0x7FFFFFFFu}, Hostile{"IxBaseHuge", "ix00", 20, 0xFFFFFFFFu},
        Hostile{"MoviSizeZero", "movi", -4, 0}, Hostile{"MoviSizeHuge", "movi", -4, 0xFFFFFFF0u},
        Hostile{"ChunkSizeHuge", "00db", 4, 0xFFFFFFF0u}, Hostile{"ChunkSizeZero", "00db", 4, 0},
        Hostile{"AudioChunkHuge", "01wb", 4, 0x7FFFFFFFu}, Hostile{"Idx1SizeHuge", "idx1", 4, 0xFFFFFFF0u},
        Hostile{"AvixSizeZero", "AVIX", -4, 0}, Hostile{"BlockAlignZero", "strf", 20, 0},
        Hostile{"ScaleZero", "strh", 28, 0}),
    [](const ::testing::TestParamInfo<Hostile>& i) { return std::string(i.param.name); });

// Catches: a missing file, a non-AVI file and an empty file being opened.
TEST(AviDamage, NotAnAviFails) {
  TempDir dir;
  PAVIFILE f = nullptr;
  EXPECT_EQ(AVIFileOpenA(&f, dir.file("none.avi").c_str(), OF_READ, nullptr), AVIERR_FILEOPEN);
  WriteFile(dir.file("empty.avi"), {}, 0);
  EXPECT_NE(AVIFileOpenA(&f, dir.file("empty.avi").c_str(), OF_READ, nullptr), 0);
  std::vector<uint8_t> wav = {'R', 'I', 'F', 'F', 4, 0, 0, 0, 'W', 'A', 'V', 'E'};
  WriteFile(dir.file("wave.avi"), wav, wav.size());
  EXPECT_EQ(AVIFileOpenA(&f, dir.file("wave.avi").c_str(), OF_READ, nullptr), AVIERR_BADFORMAT);
  EXPECT_EQ(f, nullptr);
  EXPECT_NE(AVIFileOpenA(&f, dir.path().c_str(), OF_READ, nullptr), 0);  // a folder
}

// Catches: the hidden ".NAME.XXXXXXXX.part" of a recording killed before its first frame over an old
// file staying there for good, and a clean-up that removes what is not its own: a live recording's file
// (it is locked), one holding data (kept for its owner), other names, a link, another user's file.
TEST(AviReplace, NextRecordingRemovesWhatAKilledOneLeftAndNothingElse) {
  namespace fs = std::filesystem;
  TempDir dir;
  ASSERT_TRUE(dir.ok());
  const std::string target = dir.file("take.avi");
  // Opens a recording of 40 x 30 frames to target; writes frames of them, then ends it unless killed.
  auto record = [&](int frames, bool kill) {
    PAVIFILE f = nullptr;
    if (AVIFileOpenA(&f, target.c_str(), OF_WRITE | OF_CREATE, nullptr) != 0) return false;
    AVISTREAMINFO si{};
    si.fccType = streamtypeVIDEO;
    si.dwRate = 25;
    si.dwScale = 1;
    PAVISTREAM s = nullptr;
    AVIFileCreateStreamA(f, &s, &si);
    BITMAPINFOHEADER bih = Header24(40, 30);
    AVIStreamSetFormat(s, 0, &bih, sizeof bih);
    for (int i = 0; i < frames; ++i) {
      std::vector<uint8_t> p = Picture(40, 30, i);
      AVIStreamWrite(s, i, 1, p.data(), static_cast<LONG>(p.size()), AVIIF_KEYFRAME, nullptr, nullptr);
    }
    if (kill) ::raise(SIGKILL);
    AVIStreamRelease(s);
    AVIFileRelease(f);
    return true;
  };
  auto parts = [&] {
    std::set<std::string> names;
    for (const auto& e : fs::directory_iterator(dir.path())) {
      const std::string n = e.path().filename().string();
      if (n.size() > 5 && n.compare(n.size() - 5, 5, ".part") == 0) names.insert(n);
    }
    return names;
  };
  ASSERT_TRUE(record(3, false));  // the old file
  ASSERT_TRUE(parts().empty());

  std::set<std::string> left;
  for (int run = 0; run < 2; ++run) {  // a killed recorder, then another: it removes what the first left
    const pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      record(0, true);
      _exit(3);
    }
    int status = 0;
    ::waitpid(pid, &status, 0);
    ASSERT_TRUE(WIFSIGNALED(status));
    const std::set<std::string> now = parts();
    ASSERT_EQ(now.size(), 1u) << "run " << run;
    EXPECT_NE(now, left) << "run " << run;
    left = now;
  }

  // What the clean-up must leave alone.
  std::vector<std::string> kept = {".take.avi.0123abcd.part.keep", ".take.avi.0123ABCD.part",
                                   ".take.avi.0123abc.part",       ".take.avi.0123abcde.part",
                                   ".other.avi.0123abcd.part",     "take.avi.0123abcd.part"};
  for (const auto& n : kept) std::ofstream(dir.file(n)).flush();
  kept.push_back(".take.avi.00000001.part");  // holds data: a recording that could not be put in place
  std::ofstream(dir.file(kept.back())) << "RIFF";
  kept.push_back(".take.avi.00000002.part");  // a live recording's: locked
  std::ofstream(dir.file(kept.back())).flush();
  UniqueFd live(::open(dir.file(kept.back()).c_str(), O_RDONLY | O_CLOEXEC));
  ASSERT_TRUE(live);
  ASSERT_EQ(::flock(live.get(), LOCK_EX | LOCK_NB), 0);
  std::ofstream(dir.file("victim")).flush();  // a link of that name to an empty file
  kept.push_back(".take.avi.00000003.part");
  fs::create_symlink(dir.file("victim"), dir.file(kept.back()));
  if (::geteuid() == 0) {  // another user's
    kept.push_back(".take.avi.00000004.part");
    std::ofstream(dir.file(kept.back())).flush();
    ASSERT_EQ(::chown(dir.file(kept.back()).c_str(), 65534, 65534), 0);
  }

  ASSERT_TRUE(record(5, false));
  for (const auto& n : left)
    EXPECT_FALSE(fs::exists(dir.file(n))) << n << ": a killed recorder's file stayed";
  for (const auto& n : kept) EXPECT_TRUE(fs::is_symlink(dir.file(n)) || fs::exists(dir.file(n))) << n;
  EXPECT_TRUE(fs::exists(dir.file("victim")));
  auto o = Open(target);
  ASSERT_EQ(o->hr, 0);
  EXPECT_EQ(o->length(), 5);
  EXPECT_EQ(DecodeAll(o->s, 40, 30, true), 5);
  EXPECT_EQ(FfmpegFrameCount(target), 5);

  // A recording that runs (no frame yet) keeps its file while another one to the same target starts.
  const size_t before = parts().size();
  PAVIFILE running = nullptr;
  ASSERT_EQ(AVIFileOpenA(&running, target.c_str(), OF_WRITE | OF_CREATE, nullptr), 0);
  const std::set<std::string> withRunning = parts();
  ASSERT_EQ(withRunning.size(), before + 1) << "the running recording's file beside the kept ones";
  ASSERT_TRUE(record(2, false));
  EXPECT_EQ(parts(), withRunning);
  EXPECT_EQ(AVIFileDiscard(running), 0);  // gives the running one up: its file goes
  EXPECT_EQ(parts().size(), before);
}

// Catches: a full disk that corrupts the file or is reported as success (frames after the failure
// must not be claimed, the file up to the last whole frame must stay readable).
TEST(AviDamage, FullDiskKeepsTheFileReadable) {
  if (access("/dev/full", W_OK) != 0) GTEST_SKIP() << "no /dev/full";
  // /dev/full cannot hold a file; emulate a disk that fills up with RLIMIT_FSIZE in a child.
  TempDir dir;
  const std::string path = dir.file("full.avi");
  pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    ::signal(SIGXFSZ, SIG_IGN);
    struct rlimit lim {
      200 * 1024, 200 * 1024
    };
    ::setrlimit(RLIMIT_FSIZE, &lim);
    PAVIFILE f = nullptr;
    PAVISTREAM s = CreateVideo24(path, 80, 60, &f);
    if (!s) _exit(2);
    WriteUntilFullAndExit(f, s, 80, 60, 30);
  }
  int status = 0;
  ::waitpid(pid, &status, 0);
  ASSERT_TRUE(WIFEXITED(status));
  int ok = WEXITSTATUS(status) - 10;
  ASSERT_GT(ok, 0);
  auto o = Open(path);
  ASSERT_EQ(o->hr, 0);
  EXPECT_EQ(o->length(), ok);
  EXPECT_EQ(DecodeAll(o->s, 80, 60, true), ok);
  EXPECT_EQ(FfmpegDecode(path).size(), static_cast<size_t>(ok) * 80 * 60 * 3);
}

}  // namespace
}  // namespace tessaron::testing
