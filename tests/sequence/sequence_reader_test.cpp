// The sequence reader against files that ffmpeg writes: opening and its refusals, the states, Capture
// into colour and gray images, and the frame counter moved by Capture, Next, Back and Rewind.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "image/image_class.h"
#include "pixel/gray.h"
#include "sequence/avi.h"
#include "sequence_test_util.h"
#include "tessaron/host_services.h"
#include "tessaron/surface.h"

namespace tessaron {
namespace {

using testing::MakeAviWithFfmpeg;
using testing::PatternDifference;
using testing::TempDir;

// Makes an image owned by the caller, 24-bit colour unless told otherwise. A failed Init is
// reported but the object is still returned, since ASSERT cannot be used in a function with a
// result.
std::unique_ptr<ImageClass> MakeImage(int w, int h, int32_t type = IMAGE_COLOR) {
  auto image = std::make_unique<ImageClass>();
  EXPECT_TRUE(image->Init(w, h, type));
  return image;
}

// Keeps one directory of small raw files for a whole suite, so that ffmpeg does not run for each
// test. The derived fixtures inherit the static set-up, and each of their suites makes and removes
// its own directory in turn.
class ReaderTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    // Without ffmpeg dir_ stays null, and SetUp then skips each test before its body can use Path.
    if (!testing::HaveTool("ffmpeg")) return;
    dir_ = new TempDir;
    ASSERT_TRUE(MakeAviWithFfmpeg(*dir_, *dir_ / "ten.avi", 16, 8, 10, "-c:v rawvideo -pix_fmt bgr24"));
    // 641 pixels make 1923 bytes, padded to 1924 in the file; the other two files have rows that
    // need no padding.
    ASSERT_TRUE(MakeAviWithFfmpeg(*dir_, *dir_ / "wide.avi", 641, 5, 2, "-c:v rawvideo -pix_fmt bgr24"));
    ASSERT_TRUE(MakeAviWithFfmpeg(*dir_, *dir_ / "three.avi", 8, 6, 3, "-c:v rawvideo -pix_fmt bgr24"));
  }
  static void TearDownTestSuite() {
    delete dir_;
    // Back to null, because the next suite with this base shares the pointer and SetUp tests it.
    dir_ = nullptr;
  }
  void SetUp() override {
    if (!dir_) GTEST_SKIP() << "ffmpeg is not installed";
  }
  // Dereferences dir_, so it may be called just after SetUp has let the test run.
  static std::string Path(const char* name) { return *dir_ / name; }

  // Static, because the suite's set-up runs before any fixture object exists. Null means that
  // there is nothing to test with.
  static TempDir* dir_;
};
TempDir* ReaderTest::dir_ = nullptr;

// Every refusal of the reader's open, each with its number and exact text, leaves it Closed and able to
// open a good file afterwards.
struct OpenFailure {
  // Serves as the file name, picks the branch that makes the file when ffmpegArgs is null, and
  // gives the test its name.
  const char* name;
  const char* ffmpegArgs;  // null: the file is made by the case itself
  int number;
  // Compared whole, whereas detail below need only occur somewhere in the error detail.
  const char* text;
  const char* detail;  // what the error detail says (the real bit count, the fourcc, the reason)
};

// ReaderTest already derives from ::testing::Test, so the parameter comes from WithParamInterface;
// TestWithParam would bring in a second Test base.
class ReaderOpenFailureTest : public ReaderTest, public ::testing::WithParamInterface<OpenFailure> {};

// Makes the file in one of three ways: by ffmpeg from the case's options, by hand, or by patching
// a good raw file. "missing.avi" matches no branch, so no file is made for it.
TEST_P(ReaderOpenFailureTest, FailsWithItsErrorAndLeavesTheReaderClosed) {
  const OpenFailure& c = GetParam();
  std::string file = Path(c.name);
  if (c.ffmpegArgs) {
    ASSERT_TRUE(MakeAviWithFfmpeg(*dir_, file, 16, 8, 3, c.ffmpegArgs));
  } else if (std::string(c.name) == "audio-only.avi") {
    int status = 0;
    testing::Shell(
        "ffmpeg -nostdin -loglevel error -y -f lavfi -i sine=frequency=440:duration=0.5 -c:a pcm_s16le '" +
            file + "'",
        &status);
    ASSERT_EQ(status, 0);
  } else if (std::string(c.name) == "garbage.avi") {
    // 1000 equal bytes: long enough for a header, but with no RIFF tag at the start.
    testing::WriteFile(file, std::vector<uint8_t>(1000, 0x5A));
  } else if (std::string(c.name) == "empty.avi") {
    testing::WriteFile(file, {});
  } else if (std::string(c.name) == "rle.avi" || std::string(c.name) == "unknown-codec.avi") {
    // A 24-bit stream whose format names run-length compression, or a codec nobody here knows.
    ASSERT_TRUE(MakeAviWithFfmpeg(*dir_, file, 16, 8, 3, "-c:v rawvideo -pix_fmt bgr24"));
    std::vector<uint8_t> bytes = testing::ReadFile(file);
    // The first strf chunk belongs to the video stream, the one stream in this file.
    const std::string tag = "strf";
    auto at = std::search(bytes.begin(), bytes.end(), tag.begin(), tag.end());
    ASSERT_NE(at, bytes.end());
    // 8 skips the chunk's tag and size; 16 is the offset of biCompression in a BITMAPINFOHEADER,
    // after three 4-byte and two 2-byte fields.
    const size_t compression = static_cast<size_t>(at - bytes.begin()) + 8 + 16;
    // 1 is BI_RLE8. The bit count stays 24, so the refusal must come from the compression field,
    // not from the depth.
    const uint32_t value = std::string(c.name) == "rle.avi" ? 1u : makeFourCC('Z', 'Q', 'X', '9');
    std::memcpy(&bytes[compression], &value, 4);
    testing::WriteFile(file, bytes);
  }
  AVI avi;
  EXPECT_FALSE(avi.Init(file));
  EXPECT_EQ(avi.GetErrorNumber(), c.number);
  EXPECT_EQ(avi.GetErrorText(), c.text);
  EXPECT_NE(avi.GetErrorDetail().find(c.detail), std::string::npos) << avi.GetErrorDetail();
  // Accepts the path at the start of the detail or after a space further on.
  EXPECT_EQ(
      avi.GetErrorDetail().rfind(file, 0) == 0 || avi.GetErrorDetail().find(" " + file) != std::string::npos,
      true)
      << "the detail names the file: " << avi.GetErrorDetail();
  // A failed open must leave neither flags nor handles, wherever it stopped.
  EXPECT_FALSE(avi.m_bOpen);
  EXPECT_FALSE(avi.m_bStarted);
  EXPECT_EQ(avi.m_pFile, nullptr);
  EXPECT_EQ(avi.m_pStream, nullptr);

  // The same object is used again, so anything left over from the failure would show here.
  EXPECT_TRUE(avi.Init(Path("ten.avi")));
  EXPECT_EQ(avi.GetLen(), 10);
}

// Named because several rows below share these texts: the error number and text are the same for
// them, and the detail tells the causes apart.
constexpr const char* k203 = "Tessaron (AVI) - Can't open avi file.";
constexpr const char* k205 = "Tessaron (AVI) - 16 bit sequences are not supported";

INSTANTIATE_TEST_SUITE_P(
    Cases, ReaderOpenFailureTest,
    ::testing::Values(
        OpenFailure{"missing.avi", nullptr, 203, k203, "No such file or directory"},
        OpenFailure{"empty.avi", nullptr, 203, k203, "not an AVI file"},
        OpenFailure{"garbage.avi", nullptr, 203, k203, "not an AVI file (no RIFF header"},
        OpenFailure{"audio-only.avi", nullptr, 203, k203, "no video stream"},
        // Uncompressed 8, 16 and 32 bits per pixel are all refused with the one text; the detail has the
        // real count. (Coded forms of them, Y800 gray and YUV, play: see YuvFramesPlayAsTheirPictures.)
        OpenFailure{"pal8.avi", "-c:v rawvideo -pix_fmt pal8", 205, k205, "8 bits per pixel (fourcc BI_RGB)"},
        OpenFailure{"rgb555.avi", "-c:v rawvideo -pix_fmt rgb555le", 205, k205, "16 bits per pixel"},
        OpenFailure{"bgra.avi", "-c:v rawvideo -pix_fmt bgra", 205, k205, "32 bits per pixel"},
        OpenFailure{"rle.avi", nullptr, 204, "Tessaron (AVI) - RLE compressed video streams not supported",
                    "BI_RLE8"},
        // 24 bits, but a codec no decompressor of ours takes.
        OpenFailure{"unknown-codec.avi", nullptr, 201, "Tessaron (AVI) - Decompression error",
                    "fourcc 'ZQX9'"}),
    [](const auto& param) {
      // googletest allows letters, digits and underscores in a test name, so "audio-only.avi"
      // becomes "audio_only_avi". The cast is needed because isalnum is undefined for negative
      // char values.
      std::string n = param.param.name;
      for (auto& ch : n)
        if (!isalnum(static_cast<unsigned char>(ch))) ch = '_';
      return n;
    });

// Frames in a YUV form (a movie recorded from a YUYV or NV12 camera, 8-bit gray as Y800) play as 24-bit
// pictures, the ones
// ffmpeg decodes from the same file (within the rounding of two YUV conversions).
TEST_F(ReaderTest, YuvFramesPlayAsTheirPictures) {
  // Two packed 4:2:2 orders, a planar 4:2:0 form with interleaved chroma, and luma alone, so each
  // takes another path to B,G,R.
  for (const char* pixFmt : {"yuyv422", "uyvy422", "nv12", "gray"}) {
    SCOPED_TRACE(pixFmt);
    const std::string file = *dir_ / (std::string(pixFmt) + ".avi");
    ASSERT_TRUE(MakeAviWithFfmpeg(*dir_, file, 32, 16, 3, std::string("-c:v rawvideo -pix_fmt ") + pixFmt));
    AVI avi;
    ASSERT_TRUE(avi.Init(file)) << avi.GetErrorDetail();
    EXPECT_EQ(avi.GetLen(), 3);
    // Whatever the stored depth, the reader asks for 24-bit pictures.
    EXPECT_EQ(avi.m_requestHeader.biBitCount, 24);
    const std::vector<uint8_t> peer = testing::DecodeWithFfmpeg(*dir_, file);
    // 4608 bytes: three pictures of 32 by 16 with 3 bytes per pixel. The indexing below relies on
    // it.
    ASSERT_EQ(peer.size(), 3u * 32 * 16 * 3);
    ASSERT_TRUE(avi.Start());
    auto image = MakeImage(32, 16);
    int worst = 0;
    for (int f = 0; f < 3; ++f) {
      ASSERT_TRUE(avi.Capture(image.get())) << f << ": " << avi.GetErrorDetail();
      for (int y = 0; y < 16; ++y) {
        // The image holds its bottom row first and ffmpeg's output its top row first, so row y is
        // compared with row 15 - y.
        const uint8_t* ours = image->m_pBits + static_cast<size_t>(15 - y) * image->m_nStride;
        const uint8_t* theirs = peer.data() + (static_cast<size_t>(f) * 16 + y) * 32 * 3;
        for (int x = 0; x < 32 * 3; ++x) worst = std::max(worst, std::abs(int{ours[x]} - int{theirs[x]}));
      }
    }
    // The bound holds for the single worst byte over the three frames, not for an average.
    EXPECT_LE(worst, 24);
    avi.Close();
  }
}

// Checks the table at both of its edges: 200 and 209 have texts of their own, 199 and 210 fall
// back to the general one.
TEST_F(ReaderTest, ErrorTableHasItsTextsAndTheGeneralTextElsewhere) {
  const char* texts[] = {"Tessaron (AVI) - No decompressor available",
                         "Tessaron (AVI) - Decompression error",
                         "Tessaron (AVI) - Problem reading stream",
                         "Tessaron (AVI) - Can't open avi file.",
                         "Tessaron (AVI) - RLE compressed video streams not supported",
                         "Tessaron (AVI) - 16 bit sequences are not supported",
                         "Tessaron (AVI) - Wrong image dimension in capture",
                         "Tessaron (AVI) - Can't close stream",
                         "Tessaron (AVI) - Image has no memory. Use GetColorImageHandle.",
                         "Tessaron (AVI) - No AVI file selected."};
  for (int n = 200; n <= 209; ++n) EXPECT_STREQ(AVI::ErrorText(n), texts[n - 200]) << n;
  for (int n : {0, 199, 210, -1, 300}) EXPECT_STREQ(AVI::ErrorText(n), "Tessaron (AVI) - General error") << n;
  AVI avi;
  // A new reader has number 0, which lies outside the table, so its text is the general one even
  // before any error.
  EXPECT_EQ(avi.GetErrorNumber(), 0);
  EXPECT_EQ(avi.GetErrorText(), "Tessaron (AVI) - General error");
  // SetError returns FALSE and stores the number even when the table has no text for it.
  EXPECT_FALSE(avi.SetError(250));
  EXPECT_EQ(avi.GetErrorNumber(), 250);
  EXPECT_EQ(avi.GetErrorText(), "Tessaron (AVI) - General error");
}

// Opens the file whose rows need padding, so that the request header shows whether the row size is
// rounded up.
TEST_F(ReaderTest, OpenFillsSizeRequestHeaderAndStreamInformation) {
  AVI avi;
  ASSERT_TRUE(avi.Init(Path("wide.avi"))) << avi.GetErrorText();
  EXPECT_TRUE(avi.m_bOpen);
  EXPECT_FALSE(avi.m_bStarted);
  EXPECT_EQ(avi.m_strFileName, Path("wide.avi"));
  EXPECT_EQ(avi.m_nWidth, 641);
  EXPECT_EQ(avi.m_nHeight, 5);  // positive whatever the stored sign
  EXPECT_EQ(avi.m_nFrame, 0);
  EXPECT_EQ(avi.GetLen(), 2);
  EXPECT_EQ(avi.GetFPS(), 10);
  EXPECT_EQ(avi.m_requestHeader.biSize, 40u);
  EXPECT_EQ(avi.m_requestHeader.biWidth, 641);
  // Either sign is accepted here, since the sign of biHeight tells the row order and not the size.
  EXPECT_EQ(std::abs(avi.m_requestHeader.biHeight), 5);
  EXPECT_EQ(avi.m_requestHeader.biPlanes, 1);
  EXPECT_EQ(avi.m_requestHeader.biBitCount, 24);
  EXPECT_EQ(avi.m_requestHeader.biCompression, BI_RGB);
  // 641 * 3 = 1923 is rounded up to 1924, a multiple of 4, which over five rows makes 9620 bytes.
  EXPECT_EQ(avi.m_requestHeader.biSizeImage, 1924u * 5);
}

// Init on an open reader returns TRUE without looking at the new name. To change files, a caller
// must Close first; the return value does not tell the two cases apart.
TEST_F(ReaderTest, SecondOpenKeepsTheFirstFile) {
  AVI avi;
  ASSERT_TRUE(avi.Init(Path("ten.avi")));
  EXPECT_TRUE(avi.Init(Path("three.avi")));
  EXPECT_EQ(avi.GetLen(), 10);
  EXPECT_EQ(avi.m_strFileName, Path("ten.avi"));
  EXPECT_EQ(avi.m_nWidth, 16);
}

TEST_F(ReaderTest, DialogCancelledRecords209AndChosenFileOpens) {
  // Answers from a queue and records each request. With the queue empty, the dialog counts as
  // cancelled.
  HeadlessServices services;
  AVI avi(&services);
  EXPECT_FALSE(avi.InitFromDialog());
  EXPECT_EQ(avi.GetErrorNumber(), 209);
  EXPECT_EQ(avi.GetErrorText(), "Tessaron (AVI) - No AVI file selected.");
  // The request is recorded though it was cancelled, so its fields can be checked.
  ASSERT_EQ(services.fileRequests().size(), 1u);
  const FileDialogRequest& r = services.fileRequests()[0];
  EXPECT_FALSE(r.save);
  EXPECT_EQ(r.defaultExtension, "avi");
  EXPECT_EQ(r.filter, "AVI Files (*.avi)|*.avi|All Files (*.*)|*.*||");
  EXPECT_TRUE(r.fileMustExist);
  EXPECT_TRUE(r.initialName.empty());

  // One answer is queued, enough for one dialog.
  services.queueFileAnswer(Path("three.avi"));
  EXPECT_TRUE(avi.InitFromDialog());
  EXPECT_EQ(avi.GetLen(), 3);
  // Open already: no second dialog.
  EXPECT_TRUE(avi.InitFromDialog());
  // The cancelled dialog and the answered one make two; the call on the open reader has added
  // none.
  EXPECT_EQ(services.fileRequests().size(), 2u);

  // Without host services there is nobody to ask, and the result is that of a cancelled dialog.
  AVI noServices;
  EXPECT_FALSE(noServices.InitFromDialog());
  EXPECT_EQ(noServices.GetErrorNumber(), 209);
}

// Capture on a reader that is open but not started returns TRUE and does nothing, so TRUE alone
// does not prove that a picture was read. Even a null image passes, because the state is checked
// first.
TEST_F(ReaderTest, CaptureBeforeStartTouchesNothing) {
  AVI avi;
  ASSERT_TRUE(avi.Init(Path("ten.avi")));
  auto image = MakeImage(16, 8);
  // A fill that shows any write: each byte must still be 0xAB at the end.
  std::memset(image->m_pBits, 0xAB, image->m_nDataSize);
  EXPECT_TRUE(avi.Capture(image.get()));
  EXPECT_TRUE(avi.Capture(nullptr));
  EXPECT_EQ(avi.m_nFrame, 0);
  for (int i = 0; i < image->m_nDataSize; ++i) ASSERT_EQ(image->m_pBits[i], 0xAB);
}

// Once started, the arguments are checked: no image gives 208, an image of another size 206. A
// refusal is no decoding failure, so the reader stays started and at its frame.
TEST_F(ReaderTest, CaptureRefusesMissingAndMisfitImagesWithoutMoving) {
  AVI avi;
  ASSERT_TRUE(avi.Init(Path("ten.avi")));
  ASSERT_TRUE(avi.Start());
  EXPECT_FALSE(avi.Capture(nullptr));
  EXPECT_EQ(avi.GetErrorNumber(), 208);
  EXPECT_EQ(avi.GetErrorText(), "Tessaron (AVI) - Image has no memory. Use GetColorImageHandle.");
  // One pixel too narrow, one row too high, and the sides swapped. The last has the same 128
  // pixels as 16 by 8, so a check of the area alone would let it through.
  for (auto [w, h] : {std::pair{15, 8}, std::pair{16, 9}, std::pair{8, 16}}) {
    auto image = MakeImage(w, h);
    EXPECT_FALSE(avi.Capture(image.get()));
    EXPECT_EQ(avi.GetErrorNumber(), 206);
    EXPECT_EQ(avi.GetErrorText(), "Tessaron (AVI) - Wrong image dimension in capture");
  }
  EXPECT_EQ(avi.m_nFrame, 0);
  EXPECT_TRUE(avi.m_bStarted);
  EXPECT_TRUE(avi.m_bOpen);
}

// Reads the file to its end and shows that the end is a plain FALSE, without error or change of
// state.
TEST_F(ReaderTest, TenCapturesReadTheTenFramesThenTheEndIsReached) {
  AVI avi;
  ASSERT_TRUE(avi.Init(Path("ten.avi")));
  ASSERT_TRUE(avi.Start());
  auto image = MakeImage(16, 8);
  for (int f = 0; f < 10; ++f) {
    ASSERT_TRUE(avi.Capture(image.get())) << f << " " << avi.GetErrorText();
    EXPECT_EQ(PatternDifference(*image, f), 0) << "frame " << f;
    EXPECT_EQ(avi.GetFrameNumber(), f + 1);
  }
  // Plants a number the next call would not set itself; if it is still there, Capture at the end
  // has recorded nothing.
  avi.SetError(206);
  EXPECT_FALSE(avi.Capture(image.get()));  // past the end: no error of its own
  EXPECT_EQ(avi.GetErrorNumber(), 206);
  EXPECT_EQ(avi.GetFrameNumber(), 10);
  EXPECT_TRUE(avi.m_bStarted);
  EXPECT_FALSE(avi.Next());  // at 10
  // From the last frame Next may go to 10, just past the end, where Capture finds no frame; from
  // 10 it goes no further.
  avi.m_nFrame = 9;
  EXPECT_TRUE(avi.Next());
  EXPECT_EQ(avi.GetFrameNumber(), 10);
}

// Back subtracts two, because Capture has already moved the number one past the picture on show.
// After frames 0 and 1 the number is 2, and Back puts it at 0, the picture before the one read
// last.
TEST_F(ReaderTest, BackAndRewindMoveTheFrameNumber) {
  AVI avi;
  ASSERT_TRUE(avi.Init(Path("ten.avi")));
  ASSERT_TRUE(avi.Start());
  auto image = MakeImage(16, 8);
  EXPECT_FALSE(avi.Back());  // at 0
  ASSERT_TRUE(avi.Capture(image.get()));
  // At 1 the picture on show is frame 0 and has none before it: Back refuses and the number stays.
  EXPECT_FALSE(avi.Back());  // at 1
  EXPECT_EQ(avi.GetFrameNumber(), 1);
  ASSERT_TRUE(avi.Capture(image.get()));
  EXPECT_TRUE(avi.Back());  // at 2
  EXPECT_EQ(avi.GetFrameNumber(), 0);
  ASSERT_TRUE(avi.Capture(image.get()));
  EXPECT_EQ(PatternDifference(*image, 0), 0);

  // Next skips a frame without reading it.
  EXPECT_TRUE(avi.Next());
  // The last Capture left the number at 1 and Next moved it to 2, so frame 1 is never read here.
  ASSERT_TRUE(avi.Capture(image.get()));
  EXPECT_EQ(PatternDifference(*image, 2), 0);

  // A random jump then Capture reads exactly that frame.
  avi.m_nFrame = 7;
  // Writing m_nFrame directly is enough to jump; no other call is needed before Capture.
  ASSERT_TRUE(avi.Capture(image.get()));
  EXPECT_EQ(PatternDifference(*image, 7), 0);

  avi.Rewind();
  EXPECT_EQ(avi.GetFrameNumber(), 0);
  ASSERT_TRUE(avi.Capture(image.get()));
  EXPECT_EQ(PatternDifference(*image, 0), 0);
}

// Reads the same frame once in colour and once in gray, and computes the gray expected from the
// colour bytes.
TEST_F(ReaderTest, WideColourImageGetsEveryRowAndGrayFollowsTheFormula) {
  AVI avi;
  ASSERT_TRUE(avi.Init(Path("wide.avi")));
  ASSERT_TRUE(avi.Start());
  auto colour = MakeImage(641, 5);
  auto gray = MakeImage(641, 5, IMAGE_GRAY);
  ASSERT_TRUE(avi.Capture(colour.get()));
  EXPECT_EQ(PatternDifference(*colour, 0), 0);  // the last stored row included
  // Capture moved on to frame 1; without the rewind the gray image would hold another picture than
  // the colour one.
  avi.Rewind();
  ASSERT_TRUE(avi.Capture(gray.get()));
  for (int y = 0; y < 5; ++y)
    for (int x = 0; x < 641; ++x) {
      // The colour bytes lie as blue, green, red and go to GrayOf in that order. Both images keep
      // their rows in the same order, so row y meets row y, each with its own stride.
      const uint8_t* c = colour->m_pBits + y * colour->m_nStride + 3 * x;
      ASSERT_EQ(gray->m_pBits[y * gray->m_nStride + x], GrayOf(c[0], c[1], c[2])) << x << "," << y;
    }
}

// Walks through Closed, Open and Started. Calls that do not fit the state return TRUE and change
// nothing, so a caller need not track the state itself.
TEST_F(ReaderTest, StopCloseAndTheStateTable) {
  AVI avi;
  EXPECT_EQ(avi.GetLen(), 0);
  EXPECT_EQ(avi.GetFrameNumber(), 0);
  EXPECT_TRUE(avi.Start());  // Closed: nothing happens
  EXPECT_FALSE(avi.m_bStarted);
  EXPECT_TRUE(avi.Stop());
  EXPECT_TRUE(avi.Close());

  ASSERT_TRUE(avi.Init(Path("ten.avi")));
  ASSERT_TRUE(avi.Start());
  // A second Start must neither fail nor lose the frame decompressor, which is checked below.
  ASSERT_TRUE(avi.Start());  // started already
  EXPECT_TRUE(avi.m_bStarted);
  EXPECT_NE(avi.m_pGetFrame, nullptr);
  auto image = MakeImage(16, 8);
  ASSERT_TRUE(avi.Capture(image.get()));
  ASSERT_TRUE(avi.Capture(image.get()));
  ASSERT_TRUE(avi.Capture(image.get()));
  EXPECT_TRUE(avi.Stop());
  EXPECT_FALSE(avi.m_bStarted);
  EXPECT_TRUE(avi.m_bOpen);
  // Three pictures were read, and the number is not touched by Stop. After the new Start, Capture
  // goes on with frame 3.
  EXPECT_EQ(avi.GetFrameNumber(), 3);  // kept through Stop and Start
  ASSERT_TRUE(avi.Start());
  ASSERT_TRUE(avi.Capture(image.get()));
  EXPECT_EQ(PatternDifference(*image, 3), 0);
  EXPECT_TRUE(avi.Close());  // stops first
  EXPECT_FALSE(avi.m_bStarted);
  EXPECT_FALSE(avi.m_bOpen);
  // The handles are gone, while the size, the length and the frame number below are plain values
  // that outlive them.
  EXPECT_EQ(avi.m_pFile, nullptr);
  EXPECT_EQ(avi.m_pStream, nullptr);
  // The last file's values stay after Close.
  EXPECT_EQ(avi.GetLen(), 10);
  // Three pictures before Stop and one after it make 4.
  EXPECT_EQ(avi.GetFrameNumber(), 4);
  EXPECT_EQ(avi.m_nWidth, 16);
  EXPECT_EQ(avi.m_nHeight, 8);
  EXPECT_TRUE(avi.Capture(image.get()));  // not started: TRUE, nothing read
  EXPECT_EQ(avi.GetFrameNumber(), 4);
  // And another file opens.
  ASSERT_TRUE(avi.Init(Path("three.avi")));
  EXPECT_EQ(avi.GetLen(), 3);
  // Init sets the number back to 0; the 4 of the last file would lie beyond the three frames of
  // this one.
  EXPECT_EQ(avi.GetFrameNumber(), 0);
}

// A frame that cannot be decoded closes the reader with 201; the frames before it were read.
TEST_F(ReaderTest, UndecodableFrameClosesTheReader) {
  const std::string file = Path("broken.avi");
  // MJPEG codes each picture by itself, so damage to the second cannot touch the first.
  ASSERT_TRUE(MakeAviWithFfmpeg(*dir_, file, 16, 8, 3, "-c:v mjpeg -q:v 2"));
  std::vector<uint8_t> bytes = testing::ReadFile(file);
  // The search starts at the movi list because the tag 00dc, compressed video of stream 0, should
  // be matched among the frame chunks. The index after the list repeats these tags, so the order
  // of the two searches matters.
  const std::string movi = "movi", tag = "00dc";
  auto at = std::search(bytes.begin(), bytes.end(), movi.begin(), movi.end());
  ASSERT_NE(at, bytes.end());
  at = std::search(at, bytes.end(), tag.begin(), tag.end());  // the first frame's chunk
  ASSERT_NE(at, bytes.end());
  // Starting 4 bytes on steps over the tag just found, which would otherwise match again.
  at = std::search(at + 4, bytes.end(), tag.begin(), tag.end());  // the second frame's chunk
  ASSERT_NE(at, bytes.end());
  // A chunk is its tag, a 4-byte size and then the data, so the data starts 8 bytes after the tag
  // and the size lies 4 bytes before the data.
  const size_t data = static_cast<size_t>(at - bytes.begin()) + 8;
  uint32_t size;
  std::memcpy(&size, &bytes[data - 4], 4);
  // Just the data is cleared. Tag, size and index stay as they were, so the file still opens with
  // its full length and the fault shows when the picture is decoded.
  std::fill(bytes.begin() + static_cast<ptrdiff_t>(data), bytes.begin() + static_cast<ptrdiff_t>(data + size),
            0);
  testing::WriteFile(file, bytes);

  AVI avi;
  ASSERT_TRUE(avi.Init(file)) << avi.GetErrorText();
  ASSERT_TRUE(avi.Start());
  auto image = MakeImage(16, 8);
  EXPECT_TRUE(avi.Capture(image.get()));
  EXPECT_FALSE(avi.Capture(image.get()));
  EXPECT_EQ(avi.GetErrorNumber(), 201);
  EXPECT_EQ(avi.GetErrorText(), "Tessaron (AVI) - Decompression error");
  // Unlike a wrong image size, a decoding error closes the reader. That is why the Init below
  // really opens the file again instead of returning at once.
  EXPECT_FALSE(avi.m_bStarted);
  EXPECT_FALSE(avi.m_bOpen);
  // The number stands at the picture that failed: it moves after a good read, not before.
  EXPECT_EQ(avi.GetFrameNumber(), 1);
  // Opening again works, and the good frame reads as before.
  ASSERT_TRUE(avi.Init(file));
  ASSERT_TRUE(avi.Start());
  EXPECT_TRUE(avi.Capture(image.get()));
}

// Files that ffmpeg writes with the codecs we read: our frames are ffmpeg's own decode of them, the
// right way up (exactly for the lossless codecs, closely for the lossy ones).
struct PeerFile {
  // Gives both the file its name and the test its own, so it has to be unique and free of
  // punctuation.
  const char* name;
  const char* ffmpegArgs;
  // Chooses the comparison: byte for byte, or by the mean difference.
  bool lossless;
};

// Inherits the directory and the skipping from ReaderTest and adds the codec as parameter.
class ReaderPeerFileTest : public ReaderTest, public ::testing::WithParamInterface<PeerFile> {};

// Lets ffmpeg write the file and decode it again, then compares the reader's pictures with that
// decode, so both start from the same coded data.
TEST_P(ReaderPeerFileTest, FramesAreFfmpegsDecode) {
  const PeerFile& c = GetParam();
  const int w = 64, h = 48, frames = 5;
  const std::string file = Path((std::string(c.name) + ".avi").c_str());
  // A failure here most likely means a build of ffmpeg without that encoder, so the case is
  // skipped, not failed.
  if (!MakeAviWithFfmpeg(*dir_, file, w, h, frames, c.ffmpegArgs))
    GTEST_SKIP() << "ffmpeg cannot write " << c.name;
  const std::vector<uint8_t> reference = testing::DecodeWithFfmpeg(*dir_, file);
  // Must be an ASSERT: the loops below index the reference without checking its size.
  ASSERT_EQ(reference.size(), static_cast<size_t>(w) * h * 3 * frames);
  AVI avi;
  ASSERT_TRUE(avi.Init(file)) << c.name << ": " << avi.GetErrorText();
  EXPECT_EQ(avi.GetLen(), frames);
  ASSERT_TRUE(avi.Start());
  auto image = MakeImage(w, h);
  for (int f = 0; f < frames; ++f) {
    ASSERT_TRUE(avi.Capture(image.get())) << f;
    double sum = 0;
    int worst = 0;
    for (int y = 0; y < h; ++y)
      for (int x = 0; x < w * 3; ++x) {
        // Flips the rows: the image is bottom-up and the reference top-down, with frame f starting
        // at row f * 48.
        const int d = std::abs(image->m_pBits[static_cast<size_t>(h - 1 - y) * image->m_nStride + x] -
                               reference[(static_cast<size_t>(f) * h + y) * w * 3 + x]);
        sum += d;
        worst = std::max(worst, d);
      }
    // A lossless codec must also give back the source pattern. Comparing with ffmpeg's decode
    // alone would not notice a file that was written wrongly.
    if (c.lossless) {
      EXPECT_EQ(worst, 0) << c.name << " frame " << f;
      EXPECT_EQ(PatternDifference(*image, f), 0) << c.name << " frame " << f;
    } else {
      // The mean over the 9216 bytes of a picture may reach 3 levels. Single bytes may differ
      // more, as decoders round differently, so worst is not judged here.
      EXPECT_LE(sum / (w * h * 3), 3.0) << c.name << " frame " << f;
    }
  }
}

INSTANTIATE_TEST_SUITE_P(
    Codecs, ReaderPeerFileTest,
    ::testing::Values(PeerFile{"rawvideo", "-c:v rawvideo -pix_fmt bgr24", true},
                      PeerFile{"mjpeg", "-c:v mjpeg -q:v 2", false},
                      PeerFile{"h264", "-c:v libx264 -bf 0 -crf 10 -pix_fmt yuv420p", false},
                      PeerFile{"mpeg4", "-c:v mpeg4 -q:v 2", false}, PeerFile{"ffv1", "-c:v ffv1", true},
                      PeerFile{"huffyuv", "-c:v huffyuv", true}, PeerFile{"utvideo", "-c:v utvideo", true},
                      PeerFile{"magicyuv", "-c:v magicyuv", true},
                      PeerFile{"cinepak", "-c:v cinepak", false}),
    [](const auto& param) { return std::string(param.param.name); });

// The rate is an integer division: 59 / 2 and 30000 / 1001 both give 29. A scale of 0 yields 0
// instead of dividing by it.
TEST(ReaderFpsTest, RateOverScaleTruncated) {
  struct Case {
    DWORD rate, scale;
    long fps;
  } cases[] = {{59, 2, 29}, {25, 1, 25}, {30000, 1001, 29},
               {1, 0, 0},   {0, 1, 0},   {4294967295u, 1, 4294967295l}};
  for (const auto& c : cases) {
    AVI avi;
    // The stream information is filled in by hand; GetFPS needs no open file.
    avi.m_streamInfo.dwRate = c.rate;
    avi.m_streamInfo.dwScale = c.scale;
    if (c.fps > 0x7fffffffl && sizeof(long) == 4) continue;
    EXPECT_EQ(avi.GetFPS(), c.fps) << c.rate << "/" << c.scale;
  }
}

// The frame is enlarged or shrunk by the smaller of the two ratios and then centred. For 640 by
// 480 in 300 by 300, the width gives 300 / 640, the height becomes 225, and half of the remaining
// 75 is cut to 37.
TEST(ReaderFitDisplayTest, CentresTheScaledFrame) {
  struct Case {
    int w, h;
    long cx, cy;
    // The four values are compared one by one, so right and bottom carry a width and a height
    // here, not edges.
    RECT rect;  // x, y, width, height
  } cases[] = {
      {320, 240, 384, 288, {0, 0, 384, 288}},
      {320, 240, 400, 240, {40, 0, 320, 240}},
      {640, 480, 300, 300, {0, 37, 300, 225}},
  };
  for (const auto& c : cases) {
    AVI avi;
    avi.m_nWidth = c.w;
    avi.m_nHeight = c.h;
    avi.FitDisplay(c.cx, c.cy);
    EXPECT_EQ(avi.m_nDisplayX, c.rect.left);
    EXPECT_EQ(avi.m_nDisplayY, c.rect.top);
    EXPECT_EQ(avi.m_nDisplayWidth, c.rect.right);
    EXPECT_EQ(avi.m_nDisplayHeight, c.rect.bottom);
  }
  AVI none;  // no frame size: nothing changes
  // A marker: with no frame size FitDisplay must return before it writes any display field.
  none.m_nDisplayX = 7;
  none.FitDisplay(100, 100);
  EXPECT_EQ(none.m_nDisplayX, 7);
  EXPECT_EQ(none.m_nDisplayWidth, 0);
}

// Samples pixels on both sides of the edges, since a picture shifted or scaled by one pixel would
// change colour there.
TEST(ReaderDrawTest, ScaledIntoTheDisplayRectangleElseAtItsOwnSize) {
  AVI avi;
  avi.m_nWidth = 4;
  avi.m_nHeight = 2;
  // 4 by 2 in 8 by 8 is doubled to 8 by 4, and the 4 rows left over put it at y = 2: it covers
  // rows 2 to 5.
  avi.FitDisplay(8, 8);  // (0, 2, 8, 4)
  auto image = MakeImage(4, 2);
  std::memset(image->m_pBits, 0, image->m_nDataSize);  // black
  Surface surface(8, 8);
  // With no image Draw must paint nothing: (0, 3) lies inside the display rectangle and stays
  // white.
  avi.Draw(&surface, nullptr, 1);
  EXPECT_EQ(surface.pixel(0, 3), kWhite);
  // Row 1 is the last above the picture and row 6 the first below it; rows 2 and 5 are its own
  // edges.
  avi.Draw(&surface, image.get(), 1);
  EXPECT_EQ(surface.pixel(0, 1), kWhite);
  EXPECT_EQ(surface.pixel(0, 2), kBlack);
  EXPECT_EQ(surface.pixel(7, 5), kBlack);
  EXPECT_EQ(surface.pixel(7, 6), kWhite);

  Surface plain(8, 8);
  // With 0 as the last argument the display rectangle is ignored: the image lies at the origin in
  // its own 4 by 2 pixels. (3, 1) is its last pixel, and (4, 0) and (0, 2) are the first ones
  // outside.
  avi.Draw(&plain, image.get(), 0);
  EXPECT_EQ(plain.pixel(3, 1), kBlack);
  EXPECT_EQ(plain.pixel(4, 0), kWhite);
  EXPECT_EQ(plain.pixel(0, 2), kWhite);
}

}  // namespace
}  // namespace tessaron

namespace tessaron {
namespace {

// A compressed stream's bit count is what its writer put there (mencoder's XviD declares 12): the
// decoder, which makes 24-bit pictures, decides. Such streams play, as with the usual count.
TEST(ReaderBitCount, CompressedStreamsPlayWhateverBitCountTheirHeaderGives) {
  if (!testing::HaveTool("ffmpeg")) GTEST_SKIP() << "ffmpeg is not installed";
  TempDir dir;
  struct Case {
    const char* name;
    const char* args;
    int patchedBits;  // 0: as ffmpeg writes it
  };
  // Both cases have the same options, so the declared bit count is the one thing that differs
  // between them.
  for (const Case& c : {Case{"xvid12.avi", "-c:v mpeg4 -vtag XVID -q:v 3", 12},
                        Case{"xvid24.avi", "-c:v mpeg4 -vtag XVID -q:v 3", 0}}) {
    const std::string path = dir / c.name;
    ASSERT_TRUE(MakeAviWithFfmpeg(dir, path, 32, 16, 4, c.args)) << c.name;
    if (c.patchedBits != 0) {
      std::vector<uint8_t> bytes = testing::ReadFile(path);
      const std::string tag = "strf";
      auto at = std::search(bytes.begin(), bytes.end(), tag.begin(), tag.end());
      ASSERT_NE(at, bytes.end());
      const size_t bits = static_cast<size_t>(at - bytes.begin()) + 8 + 14;  // biBitCount
      // The field has 16 bits, low byte first: 12 goes into the first byte and the second is
      // cleared.
      bytes[bits] = static_cast<uint8_t>(c.patchedBits);
      bytes[bits + 1] = 0;
      testing::WriteFile(path, bytes);
    }
    AVI avi;
    avi.m_bReadinessWaits = TRUE;
    ASSERT_TRUE(avi.Init(path)) << c.name << ": " << avi.GetErrorNumber() << " " << avi.GetErrorDetail();
    EXPECT_EQ(avi.GetLen(), 4) << c.name;
    // The pictures asked for have 24 bits in both cases; the declared 12 must not find its way
    // into the request.
    EXPECT_EQ(avi.m_requestHeader.biBitCount, 24) << c.name;
    ASSERT_TRUE(avi.Start());
    auto image = MakeImage(32, 16);
    for (int f = 0; f < 4; ++f) EXPECT_TRUE(avi.Capture(image.get())) << c.name << " frame " << f;
  }
  // A compressed stream no decoder takes is refused as such (201), whatever its bit count (the
  // sequence reader's other tests keep 205 for uncompressed frames of another depth).
  const std::string unknown = dir / "unknown12.avi";
  ASSERT_TRUE(MakeAviWithFfmpeg(dir, unknown, 32, 16, 2, "-c:v mpeg4 -vtag XVID"));
  std::vector<uint8_t> bytes = testing::ReadFile(unknown);
  const std::string tag = "strf";
  auto at = std::search(bytes.begin(), bytes.end(), tag.begin(), tag.end());
  ASSERT_NE(at, bytes.end());
  // Start of the BITMAPINFOHEADER, after the chunk's tag and size. The bit count is at offset 14
  // and the compression code at 16.
  const size_t bih = static_cast<size_t>(at - bytes.begin()) + 8;
  bytes[bih + 14] = 12;
  // Copies the four characters without the closing NUL, which would spill into the next field.
  std::memcpy(&bytes[bih + 16], "ZQX9", 4);
  testing::WriteFile(unknown, bytes);
  AVI avi;
  avi.m_bReadinessWaits = TRUE;
  EXPECT_FALSE(avi.Init(unknown));
  // The depth of 12 would be refused with 205 if it were judged first; 201 shows that the missing
  // decoder decided.
  EXPECT_EQ(avi.GetErrorNumber(), 201);
}

}  // namespace
}  // namespace tessaron

namespace tessaron {
namespace {

// A video stream whose format is broken is refused with 203 naming what is wrong with it, not as a
// file without video.
TEST(ReaderBrokenFormat, TheDetailSaysWhatIsWrongWithTheVideoStream) {
  if (!testing::HaveTool("ffmpeg")) GTEST_SKIP() << "ffmpeg is not installed";
  TempDir dir;
  // Each case breaks one thing: a nonzero strfSize changes the size of the format chunk, and 0
  // keeps it and changes the picture's dimensions.
  struct Case {
    const char* name;
    int strfSize;  // 0: kept
    int width, height;
    const char* detail;
  };
  // 60000 by 60000 pixels of 3 bytes are 10.8 billion bytes, more than a 32-bit size can hold. The
  // other case declares 12 bytes where the header structure alone needs 40.
  for (const Case& c : {Case{"huge.avi", 0, 60000, 60000, "frame size 60000x60000"},
                        Case{"short.avi", 12, 0, 0, "format chunk holds 12 bytes, a BITMAPINFOHEADER 40"}}) {
    const std::string path = dir / c.name;
    ASSERT_TRUE(MakeAviWithFfmpeg(dir, path, 32, 16, 2, "-c:v mjpeg"));
    std::vector<uint8_t> bytes = testing::ReadFile(path);
    const std::string tag = "strf";
    auto at = std::search(bytes.begin(), bytes.end(), tag.begin(), tag.end());
    ASSERT_NE(at, bytes.end());
    const size_t strf = static_cast<size_t>(at - bytes.begin());
    if (c.strfSize != 0) {
      const uint32_t size = static_cast<uint32_t>(c.strfSize);
      // Offset 4 is the chunk's size field. The data behind it is left in place; just the declared
      // length shrinks.
      std::memcpy(&bytes[strf + 4], &size, 4);
    } else {
      const int32_t w = c.width, h = c.height;
      // Width and height are 4-byte fields at offsets 4 and 8 of the header, which itself starts 8
      // bytes after the tag.
      std::memcpy(&bytes[strf + 8 + 4], &w, 4);
      std::memcpy(&bytes[strf + 8 + 8], &h, 4);
    }
    testing::WriteFile(path, bytes);
    AVI avi;
    avi.m_bReadinessWaits = TRUE;
    EXPECT_FALSE(avi.Init(path)) << c.name;
    EXPECT_EQ(avi.GetErrorNumber(), 203) << c.name;
    // Two checks on one detail: the first for the cause of this case, the second for the wording
    // common to both, which names the stream.
    EXPECT_NE(avi.GetErrorDetail().find(c.detail), std::string::npos) << avi.GetErrorDetail();
    EXPECT_NE(avi.GetErrorDetail().find("video stream 0 has a broken format"), std::string::npos)
        << avi.GetErrorDetail();
  }
}

}  // namespace
}  // namespace tessaron
