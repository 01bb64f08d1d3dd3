// The frame writer: its error table, the options, the header of the files it writes as ffprobe sees it,
// the pixels ffmpeg decodes from them, key frames, refusals, and a full disk.
#include "sequence/avi_save.h"

#include <gtest/gtest.h>
#include <sys/mount.h>
#include <unistd.h>

#include <cmath>
#include <cstring>
#include <memory>
#include <sstream>
#include <vector>

#include "image/image_class.h"
#include "sequence/avi.h"
#include "sequence_test_util.h"
#include "tessaron/codecs.h"
#include "tessaron/host_services.h"

namespace tessaron {
namespace {

using testing::FillPattern;
using testing::PatternDifference;
using testing::Probe;
using testing::TempDir;

std::unique_ptr<ImageClass> MakeImage(int w, int h, int32_t type = IMAGE_COLOR) {
  auto image = std::make_unique<ImageClass>();
  EXPECT_TRUE(image->Init(w, h, type));
  return image;
}

bool HavePeers() { return testing::HaveTool("ffprobe") && testing::HaveTool("ffmpeg"); }

// Writes `frames` pattern frames of w x h through the writer with the given code (empty: standard).
bool WriteFrames(const std::string& path, int w, int h, int frames, const std::string& fourcc = "",
                 int quality = 100, int32_t type = IMAGE_COLOR, uint32_t rate = 25, uint32_t scale = 1) {
  auto image = MakeImage(w, h, type);
  AVISave save;
  save.SetFps(rate);
  save.SetSpeed(scale);
  if (!fourcc.empty() && !save.SetCompression(image.get(), fourcc, quality)) {
    ADD_FAILURE() << fourcc << ": " << save.GetErrorText();
    return false;
  }
  if (!save.Init(path, image.get(), FALSE)) {
    ADD_FAILURE() << save.GetErrorText();
    return false;
  }
  for (int f = 0; f < frames; ++f) {
    FillPattern(*image, f);
    if (!save.Add(image.get())) {
      ADD_FAILURE() << "frame " << f << ": " << save.GetErrorText();
      return false;
    }
  }
  return save.Close();
}

TEST(AviSaveTableTest, ErrorTextsAndTheGeneralText) {
  const char* texts[] = {
      "Tessaron (SaveAVI) - Call AVISaveInit first",
      "Tessaron (SaveAVI) - Image has no memory",
      "Tessaron (SaveAVI) - Problem in saving frame",
      "Tessaron (SaveAVI) - File can not be created",
      "Tessaron (SaveAVI) - Stream can not be created",
      "Tessaron (SaveAVI) - Compressor problem",
      "Tessaron (SaveAVI) - Can't set format",
      "Tessaron (SaveAVI) - No file was chosen by user",
      "Tessaron (SaveAVI) - Invalid FCC (must be exactly 4 characters long).",
      "Tessaron (SaveAVI) - No Compressor that can handle this fcc-format is installed on this system.",
      "Tessaron (SaveAVI) - Out of memory.",
      "Tessaron (SaveAVI) - Tried to compress an unsupported data type.",
      "Tessaron (SaveAVI) - Tried to compress using an unsupported codec.",
      "Tessaron (SaveAVI) - Call AVISaveMovieInit first",
      "Tessaron (SaveAVI) - Could not set AVI-File",
      "Tessaron (SaveAVI) - Could not allocate memory for AVI-File",
      "Tessaron (SaveAVI) - Could not show compression dialog",
      "Tessaron (SaveAVI) - Could not get avi setup",
      "Tessaron (SaveAVI) - Could not set avi setup",
      "Tessaron (SaveAVI) - Could not start streaming",
      "Tessaron (SaveAVI) - Could not stop streaming",
  };
  for (int n = 300; n <= 320; ++n) EXPECT_STREQ(AVISave::ErrorText(n), texts[n - 300]) << n;
  for (int n : {0, 299, 321, 200}) EXPECT_STREQ(AVISave::ErrorText(n), "Tessaron (SaveAVI) - General error");
  AVISave save;
  EXPECT_EQ(save.GetErrorNumber(), 0);
  EXPECT_EQ(save.GetErrorText(), "");
  EXPECT_EQ(save.m_nRate, 25u);
  EXPECT_EQ(save.m_nScale, 1u);
  EXPECT_FLOAT_EQ(save.m_fMovieFrameRate, 30.0f);
  EXPECT_FALSE(save.m_bAudio);
  EXPECT_TRUE(AVISave(nullptr, TRUE).m_bAudio);
}

TEST(AviSaveTableTest, QualityMapping) {
  const std::pair<int, DWORD> cases[] = {{-5, 1},    {0, 1},     {1, 1},       {2, 200},
                                         {50, 5000}, {99, 9900}, {100, 10000}, {250, 10000}};
  for (auto [q, mapped] : cases) EXPECT_EQ(AVISave::MapQuality(q), mapped) << q;
}

TEST(AviSaveOptionsTest, StandardSettingAndCodeChoice) {
  auto image = MakeImage(16, 8);
  AVISave save;
  EXPECT_TRUE(save.ShowCompressionDlg(image.get(), FALSE));  // no stream: options only
  EXPECT_TRUE(save.m_bOptionsSet);
  EXPECT_FALSE(save.m_bOpen);
  EXPECT_EQ(save.m_compressOptions.fccType, makeFourCC('v', 'i', 'd', 'c'));
  EXPECT_EQ(save.m_compressOptions.fccHandler, 0u);
  EXPECT_EQ(save.m_compressOptions.dwKeyFrameEvery, 1u);
  EXPECT_EQ(save.m_compressOptions.dwQuality, 10000u);
  EXPECT_EQ(save.m_compressOptions.dwBytesPerSecond, 307200u);
  EXPECT_EQ(save.m_compressOptions.dwFlags, 14u);

  AVISave coded;
  ASSERT_TRUE(coded.SetCompression(image.get(), "MJPG", 50)) << coded.GetErrorText();
  EXPECT_EQ(coded.m_compressOptions.fccType, makeFourCC('V', 'I', 'D', 'C'));
  EXPECT_EQ(coded.m_compressOptions.fccHandler, makeFourCC('M', 'J', 'P', 'G'));
  EXPECT_EQ(coded.m_compressOptions.dwKeyFrameEvery, 1u);
  EXPECT_EQ(coded.m_compressOptions.dwQuality, 5000u);
  EXPECT_EQ(coded.m_compressOptions.dwBytesPerSecond, 0u);
  EXPECT_EQ(coded.m_compressOptions.dwFlags, 12u);
  // The standard setting does not replace options chosen before.
  EXPECT_TRUE(coded.ShowCompressionDlg(image.get(), FALSE));
  EXPECT_EQ(coded.m_compressOptions.fccHandler, makeFourCC('M', 'J', 'P', 'G'));
}

// An alias of a codec is refused as an unknown code is (the file would be marked with the codec's own
// code, and for some aliases hold another coding), with a detail naming the code to ask for.
TEST(AviSaveOptionsTest, AliasesAreRefusedWithTheCodeTheyWouldBeWrittenAs) {
  auto image = MakeImage(16, 8);
  struct Case {
    const char* code;
    const char* detail;
  } cases[] = {
      {"RAW ", "RAW is an alias of DIB that is not written: written only as DIB; ask for \"DIB \""},
      {"ULY4",
       "ULY4 is an alias of ULY2 that is not written: Ut Video 4:4:4; the writer makes 4:2:2 (ULY2); ask for "
       "\"ULY2\""},
      {"x264", "x264 is an alias of H264 that is not written: written only as H264; ask for \"H264\""},
  };
  for (const auto& c : cases) {
    if (!AnswerForWriting(c.code).known) continue;  // that codec is not built here
    AVISave save;
    EXPECT_FALSE(save.SetCompression(image.get(), c.code, 50)) << c.code;
    EXPECT_EQ(save.GetErrorNumber(), 309) << c.code;
    EXPECT_EQ(save.GetErrorText(), AVISave::ErrorText(309));
    EXPECT_EQ(save.GetErrorDetail(), c.detail);
    EXPECT_FALSE(save.m_bOptionsSet);
  }
  AVISave own;  // the codec's own code, in any case, is taken
  EXPECT_TRUE(own.SetCompression(image.get(), "dib ", 50)) << own.GetErrorDetail();
}

TEST(AviSaveOptionsTest, BadCodesAreRefused) {
  auto image = MakeImage(16, 8);
  struct Case {
    const char* code;
    int number;
  } cases[] = {{"", 308}, {"XY", 308}, {"MJPGX", 308}, {"ZZZZ", 309}, {"QQ12", 309}};
  for (const auto& c : cases) {
    AVISave save;
    EXPECT_FALSE(save.SetCompression(image.get(), c.code, 50)) << c.code;
    EXPECT_EQ(save.GetErrorNumber(), c.number) << c.code;
    EXPECT_EQ(save.GetErrorText(), AVISave::ErrorText(c.number));
    EXPECT_FALSE(save.m_bOptionsSet);
  }
}

TEST(AviSaveOptionsTest, ChooserListsCompressorsAndItsChoiceBecomesTheOptions) {
  auto image = MakeImage(16, 8);
  HeadlessServices services;
  services.queueDialogAnswer([](DialogRequest& r) {
    DialogField* codec = r.field("codec");
    EXPECT_NE(codec, nullptr);
    if (!codec) return false;
    for (size_t i = 0; i < codec->choices.size(); ++i)
      if (codec->choices[i].find("JPEG") != std::string::npos ||
          codec->choices[i].find("MJPG") != std::string::npos)
        codec->value = static_cast<int64_t>(i);
    r.field("quality")->value = 7500;
    r.field("keyframe")->value = 3;
    r.field("datarate")->value = 100;
    return true;
  });
  AVISave save(&services);
  EXPECT_TRUE(save.ShowCompressionDlg(image.get(), TRUE));
  ASSERT_EQ(services.dialogRequests().size(), 1u);
  EXPECT_EQ(services.dialogRequests()[0].title, "Choose Codec");
  EXPECT_EQ(save.m_compressOptions.fccHandler, makeFourCC('M', 'J', 'P', 'G'));
  EXPECT_EQ(save.m_compressOptions.dwQuality, 7500u);
  EXPECT_EQ(save.m_compressOptions.dwKeyFrameEvery, 3u);
  EXPECT_EQ(save.m_compressOptions.dwBytesPerSecond, 100u * 1024);
  EXPECT_EQ(save.m_compressOptions.dwFlags, 14u);
  EXPECT_TRUE(save.m_bOptionsSet);
}

// Frame f of the pattern with noise of a strength that changes from frame to frame, so that the frames
// compress to sizes of their own (a frame out of place changes the file).
void FillNoisy(ImageClass& image, int f) {
  FillPattern(image, f);
  uint32_t state = 0x9E3779B9u * static_cast<uint32_t>(f + 1);
  const int strength = 8 + 24 * (f % 4);
  for (int y = 0; y < image.m_nHeight; ++y) {
    uint8_t* row = image.m_pBits + static_cast<size_t>(y) * image.m_nStride;
    const int bytes = image.IsColor() ? 3 * image.m_nWidth : image.m_nWidth;
    for (int x = 0; x < bytes; ++x) {
      state = state * 1664525u + 1013904223u;
      row[x] = static_cast<uint8_t>(row[x] + static_cast<int>(state >> 24) % strength);
    }
  }
}

// The bytes of every chunk of the file's video stream, in order (empty for a chunk without data).
std::vector<std::vector<uint8_t>> VideoChunks(const std::string& path) {
  std::vector<std::vector<uint8_t>> chunks;
  AVIFileInit();
  PAVIFILE file = nullptr;
  PAVISTREAM stream = nullptr;
  if (AVIFileOpenA(&file, path.c_str(), OF_READ, nullptr) == 0 &&
      AVIFileGetStream(file, &stream, streamtypeVIDEO, 0) == 0) {
    for (LONG n = 0; n < AVIStreamLength(stream); ++n) {
      LONG bytes = 0;
      AVIStreamRead(stream, n, 1, nullptr, 0, &bytes, nullptr);
      std::vector<uint8_t> chunk(static_cast<size_t>(std::max<LONG>(bytes, 0)));
      if (bytes > 0) AVIStreamRead(stream, n, 1, chunk.data(), bytes, nullptr, nullptr);
      chunks.push_back(std::move(chunk));
    }
  }
  if (stream) AVIStreamRelease(stream);
  if (file) AVIFileRelease(file);
  AVIFileExit();
  return chunks;
}

// A 1 MiB tmpfs at path for the length of a test (root only); why() says why there is none.
class SmallTmpfs {
 public:
  explicit SmallTmpfs(const std::string& path) : path_(path) {
    if (::geteuid() != 0) {
      why_ = "mounting a small tmpfs needs root";
      return;
    }
    std::filesystem::create_directory(path_);
    if (::mount("tessaron-full", path_.c_str(), "tmpfs", 0, "size=1m") != 0) {
      why_ = std::string("cannot mount a tmpfs here: ") + std::strerror(errno);
      return;
    }
    mounted_ = true;
  }
  ~SmallTmpfs() {
    if (mounted_) ::umount2(path_.c_str(), MNT_DETACH);
  }
  SmallTmpfs(const SmallTmpfs&) = delete;
  SmallTmpfs& operator=(const SmallTmpfs&) = delete;
  const std::string& why() const { return why_; }

 private:
  std::string path_, why_;
  bool mounted_ = false;
};

class AviSaveFileTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!HavePeers()) GTEST_SKIP() << "ffmpeg/ffprobe are not installed";
  }
  TempDir dir_;
};

TEST_F(AviSaveFileTest, RefusalsBeforeAndDuringWriting) {
  auto image = MakeImage(16, 8);
  AVISave save;
  EXPECT_FALSE(save.Add(image.get()));
  EXPECT_EQ(save.GetErrorNumber(), 300);
  ASSERT_TRUE(save.SetCompression(image.get(), "DIB ", 100));
  EXPECT_FALSE(save.Add(image.get()));  // options chosen, no file
  EXPECT_EQ(save.GetErrorNumber(), 300);

  ASSERT_TRUE(save.Init(dir_ / "a.avi", image.get(), FALSE)) << save.GetErrorText();
  EXPECT_TRUE(save.m_bOpen);
  EXPECT_TRUE(save.m_bStreamCreated);
  EXPECT_FALSE(save.Add(nullptr));
  EXPECT_EQ(save.GetErrorNumber(), 301);
  auto other = MakeImage(17, 8);
  auto gray = MakeImage(16, 8, IMAGE_GRAY);
  for (ImageClass* wrong : {other.get(), gray.get()}) {
    EXPECT_FALSE(save.Add(wrong));
    EXPECT_EQ(save.GetErrorNumber(), 302);
    EXPECT_EQ(save.GetErrorText(), "Tessaron (SaveAVI) - Problem in saving frame");
  }
  // Refused frames use up their index: the next frame goes to position 3.
  EXPECT_EQ(save.m_nFrameCount, 2u);
  FillPattern(*image, 0);
  EXPECT_TRUE(save.Add(image.get()));
  // A second Init keeps writing to the first file.
  EXPECT_TRUE(save.Init(dir_ / "b.avi", image.get(), FALSE));
  EXPECT_TRUE(save.Add(image.get()));
  EXPECT_TRUE(save.Close());
  EXPECT_TRUE(save.Close());
  EXPECT_FALSE(save.m_bOpen);
  EXPECT_FALSE(save.m_bStreamCreated);
  EXPECT_TRUE(save.m_bOptionsSet);
  EXPECT_FALSE(std::filesystem::exists(dir_ / "b.avi"));
  AVI avi;  // positions 0 and 1 were used up by the refused frames
  ASSERT_TRUE(avi.Init(dir_ / "a.avi")) << avi.GetErrorText();
  EXPECT_EQ(avi.GetLen(), 4);
}

TEST_F(AviSaveFileTest, InitFailuresLeaveTheWriterClosedAndReusable) {
  auto image = MakeImage(16, 8);
  HeadlessServices services;
  AVISave save(&services);
  EXPECT_FALSE(save.Init("", image.get(), FALSE));  // dialog cancelled
  EXPECT_EQ(save.GetErrorNumber(), 307);
  EXPECT_EQ(save.GetErrorText(), "Tessaron (SaveAVI) - No file was chosen by user");
  ASSERT_EQ(services.fileRequests().size(), 1u);
  EXPECT_TRUE(services.fileRequests()[0].save);
  EXPECT_EQ(services.fileRequests()[0].defaultExtension, "avi");
  EXPECT_EQ(services.fileRequests()[0].filter, "AVI Files (*.avi)|*.avi|All Files (*.*)|*.*||");
  EXPECT_FALSE(services.fileRequests()[0].overwritePrompt);

  EXPECT_FALSE(save.Init(dir_ / "no/such/folder/x.avi", image.get(), FALSE));
  EXPECT_EQ(save.GetErrorNumber(), 303);
  // A folder of that name is not removed to make room.
  std::filesystem::create_directory(dir_ / "folder.avi");
  EXPECT_FALSE(save.Init(dir_ / "folder.avi", image.get(), FALSE));
  EXPECT_EQ(save.GetErrorNumber(), 303);
  EXPECT_TRUE(std::filesystem::is_directory(dir_ / "folder.avi"));
  EXPECT_FALSE(save.m_bOpen);
  EXPECT_EQ(save.m_pFile, nullptr);
  EXPECT_FALSE(save.Add(image.get()));
  EXPECT_EQ(save.GetErrorNumber(), 300);

  // A file chosen in the dialog, replacing an old file of that name.
  testing::WriteFile(dir_ / "chosen.avi", std::vector<uint8_t>(100, 1));
  services.queueFileAnswer(dir_ / "chosen.avi");
  ASSERT_TRUE(save.Init("", image.get(), FALSE)) << save.GetErrorText();
  FillPattern(*image, 0);
  EXPECT_TRUE(save.Add(image.get()));
  save.Close();
  EXPECT_EQ(Probe(dir_ / "chosen.avi")["nb_read_frames"], "1");
}

// Options the compressing stream refuses fail Init with the number of the refusal, and leave nothing
// open: the writer then opens a file with good options.
TEST_F(AviSaveFileTest, RefusedOptionsFailInitAndReleaseTheFile) {
  auto image = MakeImage(16, 8);
  struct Case {
    FOURCC type, handler;
    int number;
  } cases[] = {{makeFourCC('v', 'i', 'd', 'c'), makeFourCC('Z', 'Q', 'X', '9'), 312},
               {makeFourCC('a', 'u', 'd', 's'), 0, 311}};
  for (const auto& c : cases) {
    AVISave save;
    ASSERT_TRUE(save.ShowCompressionDlg(image.get(), FALSE));
    save.m_compressOptions.fccType = c.type;
    save.m_compressOptions.fccHandler = c.handler;
    const std::string path = dir_ / ("refused" + std::to_string(c.number) + ".avi");
    EXPECT_FALSE(save.Init(path, image.get(), FALSE));
    EXPECT_EQ(save.GetErrorNumber(), c.number);
    EXPECT_EQ(save.GetErrorText(), AVISave::ErrorText(c.number));
    EXPECT_FALSE(save.m_bOpen);
    EXPECT_FALSE(save.m_bStreamCreated);
    EXPECT_EQ(save.m_pFile, nullptr);
    EXPECT_EQ(save.m_pStream, nullptr);
    EXPECT_EQ(save.m_pCompressedStream, nullptr);
    EXPECT_FALSE(save.Add(image.get()));
    EXPECT_EQ(save.GetErrorNumber(), 300);

    save.m_compressOptions.fccType = makeFourCC('v', 'i', 'd', 'c');
    save.m_compressOptions.fccHandler = 0;
    ASSERT_TRUE(save.Init(path, image.get(), FALSE)) << save.GetErrorText();
    FillPattern(*image, 0);
    EXPECT_TRUE(save.Add(image.get()));
    save.Close();
    EXPECT_EQ(Probe(path)["nb_read_frames"], "1");
  }
}

// A cancelled chooser leaves an empty choice: an uncompressed file whose first frame is its only key
// frame.
TEST_F(AviSaveFileTest, CancelledChooserWritesUncompressed) {
  auto image = MakeImage(16, 8);
  HeadlessServices services;  // no answer queued: the chooser is cancelled
  AVISave save(&services);
  const std::string path = dir_ / "cancelled.avi";
  ASSERT_TRUE(save.Init(path, image.get(), TRUE)) << save.GetErrorText();
  EXPECT_EQ(services.dialogRequests().size(), 1u);
  EXPECT_EQ(save.m_compressOptions.fccHandler, 0u);
  EXPECT_EQ(save.m_compressOptions.dwKeyFrameEvery, 0u);
  EXPECT_EQ(save.m_compressOptions.dwFlags, 14u);
  for (int f = 0; f < 3; ++f) {
    FillPattern(*image, f);
    ASSERT_TRUE(save.Add(image.get()));
  }
  save.Close();
  EXPECT_EQ(Probe(path)["codec_name"], "rawvideo");
  EXPECT_EQ(Probe(path)["nb_read_frames"], "3");
}

TEST_F(AviSaveFileTest, RateAndSpeedReachTheHeader) {
  struct Case {
    uint32_t rate, scale;
    const char* ffprobeRate;
  } cases[] = {{25, 1, "25/1"}, {10, 2, "5/1"}, {30, 1, "30/1"}};
  for (const auto& c : cases) {
    const std::string path = dir_ / ("rate" + std::to_string(c.rate) + ".avi");
    ASSERT_TRUE(WriteFrames(path, 16, 8, 3, "", 100, IMAGE_COLOR, c.rate, c.scale));
    EXPECT_EQ(Probe(path)["r_frame_rate"], c.ffprobeRate);
    AVI avi;
    ASSERT_TRUE(avi.Init(path)) << avi.GetErrorText();
    EXPECT_EQ(avi.m_streamInfo.dwRate, c.rate);
    EXPECT_EQ(avi.m_streamInfo.dwScale, c.scale);
  }
  AVISave save;  // ignored while open
  auto image = MakeImage(16, 8);
  ASSERT_TRUE(save.Init(dir_ / "open.avi", image.get(), FALSE));
  save.SetFps(99);
  save.SetSpeed(7);
  EXPECT_EQ(save.m_nRate, 25u);
  EXPECT_EQ(save.m_nScale, 1u);
  EXPECT_EQ(save.m_streamInfo.dwRate, 25u);
  EXPECT_EQ(save.m_streamInfo.dwSuggestedBufferSize, 16u * 8 * 3);
  EXPECT_EQ(save.m_streamInfo.rcFrame.right, 16);
  EXPECT_EQ(save.m_streamInfo.rcFrame.bottom, 8);
  EXPECT_EQ(save.m_streamInfo.fccType, makeFourCC('v', 'i', 'd', 's'));
}

// Every compressor the writer offers makes a file that ffprobe describes rightly, that ffmpeg decodes to
// our pixels (exactly for the lossless ones) and that our own reader reads back the same way.
struct CodecCase {
  const char* fourcc;  // "" = standard setting
  const char* ffprobeCodec;
  int tolerance;  // lossless: largest pixel difference allowed; lossy: largest mean difference
  int32_t type = IMAGE_COLOR;
};

class AviSaveCodecTest : public AviSaveFileTest, public ::testing::WithParamInterface<CodecCase> {};

TEST_P(AviSaveCodecTest, PeersAndOurReaderAgree) {
  const CodecCase& c = GetParam();
  if (*c.fourcc) {
    AVISave probe;
    auto image = MakeImage(64, 48, c.type);
    if (!probe.SetCompression(image.get(), c.fourcc, 100))
      GTEST_SKIP() << c.fourcc << " is not installed here";
  }
  const int w = 64, h = 48, frames = 6;
  const std::string path = dir_ / "codec.avi";
  ASSERT_TRUE(WriteFrames(path, w, h, frames, c.fourcc, 100, c.type, 12, 1));
  auto info = Probe(path);
  EXPECT_EQ(info["codec_name"], c.ffprobeCodec);
  EXPECT_EQ(info["width"], std::to_string(w));
  EXPECT_EQ(info["height"], std::to_string(h));
  EXPECT_EQ(info["r_frame_rate"], "12/1");
  EXPECT_EQ(info["nb_read_frames"], std::to_string(frames));

  if (c.type == IMAGE_COLOR) {
    const std::vector<uint8_t> decoded = testing::DecodeWithFfmpeg(dir_, path);
    ASSERT_EQ(decoded.size(), static_cast<size_t>(w) * h * 3 * frames);
    const std::vector<uint8_t> expected = testing::PatternRaw(w, h, frames);
    int worst = 0;
    double sum = 0;
    for (size_t i = 0; i < decoded.size(); ++i) {
      const int d = std::abs(decoded[i] - expected[i]);
      worst = std::max(worst, d);
      sum += d;
    }
    if (c.tolerance == 0)
      EXPECT_EQ(worst, 0) << "ffmpeg's decode";
    else
      EXPECT_LE(sum / decoded.size(), c.tolerance) << "ffmpeg's decode";

    AVI avi;
    ASSERT_TRUE(avi.Init(path)) << avi.GetErrorText();
    ASSERT_TRUE(avi.Start());
    auto image = MakeImage(w, h);
    for (int f = 0; f < frames; ++f) {
      ASSERT_TRUE(avi.Capture(image.get())) << f;
      if (c.tolerance == 0) {
        EXPECT_EQ(PatternDifference(*image, f), 0) << "our decode of frame " << f;
      } else {
        // Ours and ffmpeg's decode of a lossy frame agree closely.
        const uint8_t* ref = decoded.data() + static_cast<size_t>(f) * w * h * 3;
        double frameSum = 0;
        for (int y = 0; y < h; ++y)
          for (int x = 0; x < w * 3; ++x)
            frameSum += std::abs(image->m_pBits[static_cast<size_t>(h - 1 - y) * image->m_nStride + x] -
                                 ref[static_cast<size_t>(y) * w * 3 + x]);
        EXPECT_LE(frameSum / (w * h * 3), 3.0) << "our decode of frame " << f << " against ffmpeg's";
      }
    }
  } else {
    // Through the palette: every gray level i is the colour (i, i, i).
    const std::vector<uint8_t> decoded = testing::DecodeWithFfmpeg(dir_, path);
    ASSERT_EQ(decoded.size(), static_cast<size_t>(w) * h * 3 * frames);
    for (int f = 0; f < frames; ++f)
      for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x) {
          auto p = testing::PatternPixel(x, y, f);
          for (int ch = 0; ch < 3; ++ch)
            ASSERT_EQ(decoded[((static_cast<size_t>(f) * h + y) * w + x) * 3 + ch], p[0] ^ p[2])
                << f << " " << x << "," << y;
        }
  }
}

INSTANTIATE_TEST_SUITE_P(Codecs, AviSaveCodecTest,
                         ::testing::Values(CodecCase{"", "rawvideo", 0}, CodecCase{"DIB ", "rawvideo", 0},
                                           CodecCase{"", "rawvideo", 0, IMAGE_GRAY},
                                           CodecCase{"MJPG", "mjpeg", 8}, CodecCase{"FFV1", "ffv1", 0},
                                           CodecCase{"HFYU", "huffyuv", 0}, CodecCase{"ULRG", "utvideo", 0},
                                           CodecCase{"MAGY", "magicyuv", 0}, CodecCase{"H264", "h264", 8},
                                           CodecCase{"XVID", "mpeg4", 10}),
                         [](const auto& param) {
                           std::string n = *param.param.fourcc ? param.param.fourcc : "standard";
                           if (param.param.type == IMAGE_GRAY) n += "_gray";
                           for (auto& ch : n)
                             if (!isalnum(static_cast<unsigned char>(ch))) ch = '_';
                           return n;
                         });

// Key frames as the index flags them: every n-th frame, and only the first for an interval of 0. Seen
// with a codec that has frames between key frames (intra-only codecs flag every frame).
TEST_F(AviSaveFileTest, KeyFrameInterval) {
  std::string codec;
  for (const char* candidate : {"H264", "XVID", "FMP4"}) {
    AVISave probe;
    auto image = MakeImage(32, 16);
    if (probe.SetCompression(image.get(), candidate, 80)) {
      codec = candidate;
      break;
    }
  }
  if (codec.empty()) GTEST_SKIP() << "no codec with inter frames is installed";
  struct Case {
    DWORD every;
    std::vector<int> keys;
  } cases[] = {{3, {0, 3, 6}}, {0, {0}}, {1, {0, 1, 2, 3, 4, 5, 6}}};
  for (const auto& c : cases) {
    auto image = MakeImage(32, 16);
    AVISave save;
    ASSERT_TRUE(save.SetCompression(image.get(), codec, 80));
    save.m_compressOptions.dwKeyFrameEvery = c.every;
    const std::string path = dir_ / ("keys" + std::to_string(c.every) + ".avi");
    ASSERT_TRUE(save.Init(path, image.get(), FALSE)) << save.GetErrorText();
    for (int f = 0; f < 7; ++f) {
      FillPattern(*image, f);
      ASSERT_TRUE(save.Add(image.get()));
    }
    save.Close();
    AVIFileInit();
    PAVIFILE file = nullptr;
    ASSERT_EQ(AVIFileOpenA(&file, path.c_str(), OF_READ, nullptr), 0);
    PAVISTREAM stream = nullptr;
    ASSERT_EQ(AVIFileGetStream(file, &stream, streamtypeVIDEO, 0), 0);
    std::vector<int> keys;
    for (int f = 0; f < 7; ++f)
      if (AVIStreamIsKeyFrame(stream, f)) keys.push_back(f);
    EXPECT_EQ(keys, c.keys) << "interval " << c.every;
    AVIStreamRelease(stream);
    AVIFileRelease(file);
    AVIFileExit();
    // ffprobe sees the same flags.
    const std::string flags = testing::Shell(
        "ffprobe -v error -select_streams v:0 -show_entries packet=flags -of csv=p=0 '" + path + "'");
    std::vector<int> peerKeys;
    int index = 0;
    std::istringstream lines(flags);
    std::string line;
    while (std::getline(lines, line)) {
      if (line.empty()) continue;
      if (line[0] == 'K') peerKeys.push_back(index);
      ++index;
    }
    EXPECT_EQ(peerKeys, c.keys) << "interval " << c.every;
  }
}

// A disk that fills up during a recording: the failing frame records 302, nothing crashes, no later
// frame claims success, and the file up to the last whole frame stays readable by us and by ffmpeg.
TEST_F(AviSaveFileTest, FullDisk) {
  const std::string mountPoint = dir_ / "small";
  const SmallTmpfs small(mountPoint);
  if (!small.why().empty()) GTEST_SKIP() << small.why();

  const int w = 64, h = 48;  // 9216 bytes a frame: about 110 fit
  auto image = MakeImage(w, h);
  AVISave save;
  const std::string path = mountPoint + "/full.avi";
  ASSERT_TRUE(save.Init(path, image.get(), FALSE)) << save.GetErrorText();
  int written = 0;
  bool failed = false;
  for (int f = 0; f < 400; ++f) {
    FillPattern(*image, f);
    if (save.Add(image.get())) {
      ASSERT_FALSE(failed) << "a frame after the first failure was reported written";
      ++written;
    } else {
      EXPECT_EQ(save.GetErrorNumber(), 302);
      failed = true;
    }
  }
  EXPECT_TRUE(failed) << "the disk never filled";
  EXPECT_GT(written, 10);
  EXPECT_TRUE(save.Close());

  AVI avi;
  ASSERT_TRUE(avi.Init(path)) << avi.GetErrorText();
  const long length = avi.GetLen();
  // Frames that failed keep their positions (as any failed write does) but hold no picture: they play
  // as dropped frames, repeating the last whole frame.
  EXPECT_GE(length, written - 1);
  EXPECT_LE(length, 400);
  ASSERT_TRUE(avi.Start());
  for (int f = 0; f < length; ++f) {
    ASSERT_TRUE(avi.Capture(image.get())) << f;
    const int expected = std::min(f, written - 1);
    ASSERT_EQ(PatternDifference(*image, expected), 0)
        << "frame " << f << " of " << length << ", " << written << " written";
  }
  const std::vector<uint8_t> decoded = testing::DecodeWithFfmpeg(dir_, path);
  EXPECT_GE(decoded.size() / (static_cast<size_t>(w) * h * 3), static_cast<size_t>(written - 1));
  ASSERT_GE(decoded.size(), static_cast<size_t>(w) * h * 3 * written);
  const std::vector<uint8_t> expected = testing::PatternRaw(w, h, written);
  EXPECT_TRUE(std::equal(expected.begin(), expected.end(), decoded.begin())) << "ffmpeg's frames differ";
}

// Encoder threads: MJPG frames are compressed on a few threads at once and written in their order; the
// file is the one that compressing every frame in Add writes, byte for byte (cmp), and ffprobe reads
// every frame. The image is refilled right after each Add, so a frame that was not copied in shows too.
TEST_F(AviSaveFileTest, EncoderThreadsWriteTheFileOneThreadWrites) {
  struct Case {
    int w, h;
    int32_t type;
    DWORD keyEvery;  // 3: every third frame flagged a key frame in the index
    int frames;
  } cases[] = {{320, 240, IMAGE_COLOR, 1, 40}, {33, 17, IMAGE_COLOR, 3, 30}, {64, 48, IMAGE_GRAY, 1, 30}};
  for (const Case& c : cases) {
    const std::string name = std::to_string(c.w) + "x" + std::to_string(c.h) +
                             (c.type == IMAGE_GRAY ? "-gray" : "") + "-key" + std::to_string(c.keyEvery);
    SCOPED_TRACE(name);
    std::string serial;
    for (int threads : {1, 2, 3, 4}) {
      auto image = MakeImage(c.w, c.h, c.type);
      AVISave save;
      save.m_nEncoderThreads = threads;
      ASSERT_TRUE(save.SetCompression(image.get(), "MJPG", 90)) << save.GetErrorText();
      save.m_compressOptions.dwKeyFrameEvery = c.keyEvery;
      const std::string path = dir_ / (name + "-" + std::to_string(threads) + ".avi");
      ASSERT_TRUE(save.Init(path, image.get(), FALSE)) << save.GetErrorText();
      EXPECT_EQ(save.ActiveEncoderThreads(), threads == 1 ? 0 : threads);
      for (int f = 0; f < c.frames; ++f) {
        FillNoisy(*image, f);
        ASSERT_TRUE(save.Add(image.get())) << f << ": " << save.GetErrorDetail();
      }
      ASSERT_TRUE(save.Close()) << save.GetErrorDetail();
      if (threads == 1) {
        serial = path;
        auto info = Probe(path);
        EXPECT_EQ(info["codec_name"], "mjpeg");
        EXPECT_EQ(info["nb_read_frames"], std::to_string(c.frames));
        continue;
      }
      int status = -1;
      const std::string out = testing::Shell("cmp '" + serial + "' '" + path + "' 2>&1", &status);
      EXPECT_EQ(status, 0) << threads << " threads: " << out;
    }
  }
}

// Repeats keep the timeline: the empty frames Repeat adds take their positions between the pictures
// (before, between and after them), with and without encoder threads, raw or compressed; ffprobe sees
// the whole length in the header and the duration, the pictures at their positions, and the encoder
// threads' file is the one a single thread writes.
TEST_F(AviSaveFileTest, RepeatsTakeTheirPositionsOnTheTimeline) {
  // Frames: a picture ('P') or a run of repeats (a digit).
  const std::string plan = "P2PP1P3";
  const std::vector<int> picturesAt = {0, 3, 4, 6};
  const int length = 10;
  for (const std::string fourcc : {"MJPG", "DIB ", "FFV1"}) {
    std::string serial;
    for (int threads : {1, 3}) {
      if (threads > 1 && fourcc != "MJPG") continue;  // threads compress only codecs whose frames stand alone
      SCOPED_TRACE(fourcc + " with " + std::to_string(threads) + " threads");
      auto image = MakeImage(64, 48);
      AVISave save;
      save.m_nEncoderThreads = threads;
      save.SetFps(25);
      ASSERT_TRUE(save.SetCompression(image.get(), fourcc, 90)) << save.GetErrorText();
      const std::string path = dir_ / ("repeats-" + fourcc.substr(0, 3) + std::to_string(threads) + ".avi");
      EXPECT_FALSE(save.Repeat(1));
      EXPECT_EQ(save.GetErrorNumber(), 300);
      ASSERT_TRUE(save.Init(path, image.get(), FALSE)) << save.GetErrorText();
      int f = 0;
      for (char step : plan) {
        if (step == 'P') {
          FillPattern(*image, f++);
          ASSERT_TRUE(save.Add(image.get())) << save.GetErrorDetail();
        } else {
          ASSERT_TRUE(save.Repeat(step - '0')) << save.GetErrorDetail();
        }
      }
      EXPECT_TRUE(save.Repeat(0));
      EXPECT_FALSE(save.Repeat(-1));
      EXPECT_EQ(save.GetErrorNumber(), 302);
      ASSERT_TRUE(save.Close()) << save.GetErrorDetail();

      auto info = Probe(path);
      EXPECT_EQ(info["nb_frames"], std::to_string(length));
      EXPECT_EQ(info["nb_read_frames"], std::to_string(picturesAt.size()));
      EXPECT_NEAR(std::strtod(info["duration"].c_str(), nullptr), length / 25.0, 1e-6);
      // The pictures' packets and their presentation times, in frames.
      int status = -1;
      const std::string packets = testing::Shell(
          "ffprobe -v error -select_streams v:0 -show_entries packet=pts,size -of csv=p=0 '" + path + "'",
          &status);
      std::vector<int> at;
      std::istringstream lines(packets);
      std::string line;
      while (std::getline(lines, line)) {
        const auto comma = line.find(',');
        if (comma != std::string::npos && std::stol(line.substr(comma + 1)) > 0)
          at.push_back(std::stoi(line.substr(0, comma)));
      }
      EXPECT_EQ(at, picturesAt) << packets;
      AVI avi;
      ASSERT_TRUE(avi.Init(path)) << avi.GetErrorText();
      EXPECT_EQ(avi.GetLen(), length);
      avi.Close();
      if (threads == 1) {
        serial = path;
      } else {
        const std::string out = testing::Shell("cmp '" + serial + "' '" + path + "' 2>&1", &status);
        EXPECT_EQ(status, 0) << out;
      }
    }
  }
}

// A disk that fills up while encoder threads write: the failure is reported (302, the reason and the
// frames kept) by an Add or by Close, no Add after it claims success, and the file holds the frames
// before the failure, each the very chunk a single thread writes for it.
TEST_F(AviSaveFileTest, FullDiskWithEncoderThreads) {
  const std::string mountPoint = dir_ / "small";
  const SmallTmpfs small(mountPoint);
  if (!small.why().empty()) GTEST_SKIP() << small.why();

  const int w = 160, h = 120, frames = 300;  // noisy frames of about 20 KB: about 50 fit
  auto image = MakeImage(w, h);
  const std::string reference = dir_ / "reference.avi";
  {
    AVISave save;
    save.m_nEncoderThreads = 1;
    ASSERT_TRUE(save.SetCompression(image.get(), "MJPG", 90));
    ASSERT_TRUE(save.Init(reference, image.get(), FALSE));
    for (int f = 0; f < frames; ++f) {
      FillNoisy(*image, f);
      ASSERT_TRUE(save.Add(image.get()));
    }
    ASSERT_TRUE(save.Close());
  }
  AVISave save;
  save.m_nEncoderThreads = 3;
  ASSERT_TRUE(save.SetCompression(image.get(), "MJPG", 90));
  const std::string path = mountPoint + "/full.avi";
  ASSERT_TRUE(save.Init(path, image.get(), FALSE)) << save.GetErrorText();
  ASSERT_EQ(save.ActiveEncoderThreads(), 3);
  int accepted = 0;
  std::string detail;
  for (int f = 0; f < frames; ++f) {
    FillNoisy(*image, f);
    if (save.Add(image.get())) {
      ASSERT_TRUE(detail.empty()) << "frame " << f << " was taken after the failure";
      ++accepted;
    } else {
      EXPECT_EQ(save.GetErrorNumber(), 302);
      if (detail.empty()) detail = save.GetErrorDetail();
    }
  }
  if (save.Close()) {
    EXPECT_FALSE(detail.empty()) << "the disk never filled";
  } else {
    EXPECT_EQ(save.GetErrorNumber(), 302);
    EXPECT_TRUE(detail.empty()) << "a failure reported twice";
    detail = save.GetErrorDetail();
  }
  EXPECT_NE(detail.find("No space left on device"), std::string::npos) << detail;
  EXPECT_NE(detail.find("frames kept)"), std::string::npos) << detail;

  const auto expected = VideoChunks(reference);
  const auto got = VideoChunks(path);
  ASSERT_EQ(expected.size(), static_cast<size_t>(frames));
  size_t whole = 0;
  while (whole < got.size() && !got[whole].empty()) ++whole;
  EXPECT_GT(whole, 10u);
  EXPECT_LE(whole, static_cast<size_t>(accepted));
  for (size_t k = 0; k < whole; ++k) ASSERT_EQ(got[k], expected[k]) << "chunk " << k;
  EXPECT_NE(detail.find("(" + std::to_string(whole) + " frames kept)"), std::string::npos) << detail;
  auto info = Probe(path);
  EXPECT_EQ(info["codec_name"], "mjpeg");
  EXPECT_EQ(info["nb_read_frames"], std::to_string(whole));
}

}  // namespace
}  // namespace tessaron
