// The control in Sequence mode (files that ffmpeg writes) and the members of the AVI writer.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>

#include "common/oracle.h"
#include "ctrl_fixture.h"

namespace tessaron {
namespace {

namespace fs = std::filesystem;
using testing::ControlTest;

// Plays and writes AVI files through the control in Sequence mode, with no camera. A ten-frame
// file is made once for the suite, and each test starts from a fresh control switched to mode 1,
// or is skipped when that file could not be made. The reading tests go through InitFromFile,
// Start, Capture and Close, while the writing tests set rates and compression first, then open,
// add frames and close. After most calls the test checks the control's error number, because
// several calls succeed without doing anything and several failures leave that number untouched.
class SequenceTest : public ControlTest {
 protected:
  static void SetUpTestSuite() {
    tmp_ = new oracle::TempDir("tessaron-ctrl-seq");
    dir_ = new fs::path(tmp_->path());
    // Ten frames of 5 x 3, 24-bit uncompressed, at 10 frames a second.
    const std::string cmd =
        "ffmpeg -v error -y -f lavfi -i testsrc=size=5x3:rate=10 -frames:v 10 -c:v rawvideo "
        "-pix_fmt bgr24 " +
        File("ten.avi") + " >/dev/null 2>&1";
    // Both conditions are needed: the exit status shows that ffmpeg ran through, and the existence
    // check that the file landed where the tests look for it. A failure here only sets the flag,
    // and SetUp turns it into a skip for each test.
    haveFile_ = std::system(cmd.c_str()) == 0 && fs::exists(File("ten.avi"));
  }
  static void TearDownTestSuite() {
    delete dir_;
    delete tmp_;
  }
  // The base SetUp goes first because SetMode needs its control. GTEST_SKIP returns from SetUp and
  // keeps the test body from running, so no body has to check for the file itself.
  void SetUp() override {
    ControlTest::SetUp();
    if (!haveFile_) GTEST_SKIP() << "ffmpeg could not make the test file";
    ctrl->SetMode(1);
  }
  // Dereferences dir_, so it may be called only between SetUpTestSuite and TearDownTestSuite.
  // SetUpTestSuite itself relies on this, setting dir_ before it builds the ffmpeg command.
  static std::string File(const char* name) { return (*dir_ / name).string(); }

  static oracle::TempDir* tmp_;
  static fs::path* dir_;
  static bool haveFile_;
};

oracle::TempDir* SequenceTest::tmp_ = nullptr;
fs::path* SequenceTest::dir_ = nullptr;
bool SequenceTest::haveFile_ = false;

TEST_F(SequenceTest, InitFromFileOutsideSequenceModeDoesNothing) {
  ctrl->SetMode(0);
  // The call answers success although nothing is opened, so the return value alone does not tell a
  // caller that a file is loaded. The two flags below do.
  EXPECT_EQ(ctrl->InitFromFile(File("ten.avi")), VARIANT_TRUE);
  EXPECT_EQ(impl().m_initialized, FALSE);
  EXPECT_EQ(impl().m_avi.m_bOpen, FALSE);
  ctrl->SetMode(1);
}

TEST_F(SequenceTest, PlaysTheFileFrameByFrame) {
  CInfoDialog& info = *impl().m_infoDialog;
  EXPECT_EQ(ctrl->GetLen(), 0) << "before any file";
  EXPECT_EQ(ctrl->GetFrameNumber(), 0);
  ASSERT_EQ(ctrl->InitFromFile(File("ten.avi")), VARIANT_TRUE) << ctrl->GetLastErrorString();
  EXPECT_EQ(impl().m_initialized, TRUE);
  EXPECT_EQ(ctrl->GetLen(), 10);
  EXPECT_EQ(ctrl->GetWidth(), 5);
  EXPECT_EQ(ctrl->GetHeight(), 3);
  // 5 x 3 pixels of 3 bytes give 45. With rows padded to 4 bytes, as in the images' own memory, it
  // would be 3 rows of 16, or 48.
  EXPECT_EQ(ctrl->GetDataSize(), 45) << "no row padding";
  EXPECT_EQ(ctrl->GetFPS(), 10);
  EXPECT_EQ(info.ItemText(CInfoDialog::kWidth), "5");
  EXPECT_EQ(info.ItemText(CInfoDialog::kMode), "Sequence");
  // The name is not even tried while the reader is open, so a missing file gives success here. To
  // change files, Close has to come first.
  EXPECT_EQ(ctrl->InitFromFile(File("missing.avi")), VARIANT_TRUE) << "an open reader keeps its file";
  EXPECT_EQ(ctrl->GetLen(), 10);

  const LONG image = ctrl->GetColorImageHandle();
  ASSERT_NE(image, 0);
  EXPECT_EQ(ctrl->GetImageWidth(image), 5);
  EXPECT_NE(ctrl->Capture(image), 0) << "before Start: success, nothing read";
  EXPECT_EQ(ctrl->GetFrameNumber(), 0);
  ASSERT_EQ(ctrl->Start(), VARIANT_TRUE);
  EXPECT_EQ(info.ItemText(CInfoDialog::kCapture), "on");
  // Each Capture reads the frame at the current number and then advances it, so frames 0 to 9
  // leave the number at 10, one past the last frame.
  for (int i = 0; i < 10; ++i) ASSERT_EQ(ctrl->Capture(image), ctrl->GetDataPointer(image)) << i;
  EXPECT_EQ(ctrl->GetFrameNumber(), 10);
  EXPECT_EQ(info.ItemText(CInfoDialog::kCapturedFrames), "10");
  EXPECT_EQ(info.ItemText(CInfoDialog::kStreamedFrames), "0");
  // Running off the end is reported by the return value alone, and the error number stays 0. A
  // playing loop must therefore test the result of Capture.
  EXPECT_EQ(ctrl->Capture(image), 0) << "past the end";
  EXPECT_EQ(ctrl->GetLastErrorNum(), 0);
  EXPECT_EQ(ctrl->Next(), VARIANT_FALSE);
  // The number names the frame to be read next. Frame 9 was the last one read, so Back goes from
  // 10 to 8, and the following Capture would read the frame before it.
  EXPECT_EQ(ctrl->Back(), VARIANT_TRUE);
  EXPECT_EQ(ctrl->GetFrameNumber(), 8);
  ctrl->Rewind();
  EXPECT_EQ(ctrl->GetFrameNumber(), 0);

  // Capture into an image of another size: the reader records 206, the control's record stays.
  const LONG other = ctrl->CreateColorImageHandle(6, 3);
  EXPECT_EQ(ctrl->Capture(other), 0);
  EXPECT_EQ(ctrl->GetLastErrorNum(), 0);
  EXPECT_EQ(impl().m_avi.GetErrorNumber(), 206);
  EXPECT_EQ(ctrl->GetFrameNumber(), 0);

  // Show in Sequence mode draws with the reader's rectangle; the picture reads the next frame.
  ctrl->SetScaledDisplay(VARIANT_FALSE);
  ctrl->Show(image);
  {
    // The top-left pixel is the first of the last stored row (rows of 16 bytes).
    const auto* px = reinterpret_cast<const uint8_t*>(ctrl->GetDataPointer(image)) + 2 * 16;
    // Pixels are stored as blue, green, red, while a Color holds red in its high byte, hence the
    // reversed order of the three bytes.
    EXPECT_EQ(ctrl->surface().pixel(0, 0), (Color(px[2]) << 16) | (Color(px[1]) << 8) | px[0]);
    // With scaling off the image covers columns 0 to 4, so column 5 is the first one outside it
    // and keeps the white background.
    EXPECT_EQ(ctrl->surface().pixel(5, 1), kWhite);
  }
  // GetPicture takes a frame from the file and moves the number from 0 to 1. ToPicture below uses
  // the image it is given and leaves the number at 1. Only the latest picture stays filled, so
  // making the second empties the first.
  Picture picture = ctrl->GetPicture();
  ASSERT_TRUE(picture);
  EXPECT_EQ(picture.width(), 5);
  EXPECT_EQ(ctrl->GetFrameNumber(), 1);
  Picture last = ctrl->ToPicture(image);
  EXPECT_TRUE(last);
  EXPECT_FALSE(last.empty());
  EXPECT_TRUE(picture.empty());

  // Video-mode members answer their Sequence-mode values.
  EXPECT_EQ(ctrl->CaptureStripe(image, 0, 1), VARIANT_FALSE);
  EXPECT_EQ(ctrl->CaptureToClipboard(), VARIANT_FALSE);
  EXPECT_EQ(ctrl->SetResolution(5, 3), VARIANT_FALSE);
  EXPECT_EQ(ctrl->SetPreview(VARIANT_TRUE), VARIANT_TRUE);
  // The reader is started at this point, yet the error is 6 and not the 5 that Video mode gives
  // while capturing.
  EXPECT_EQ(ctrl->ShowDriverDlg(), VARIANT_FALSE);
  EXPECT_EQ(ctrl->GetLastErrorNum(), 6);

  ASSERT_EQ(ctrl->Stop(), VARIANT_TRUE);
  ASSERT_EQ(ctrl->Close(), VARIANT_TRUE);
  EXPECT_EQ(impl().m_initialized, FALSE);
  EXPECT_EQ(ctrl->GetLen(), 10) << "kept after Close";
  EXPECT_EQ(ctrl->GetFrameNumber(), 1);
  // The handles are released while the control still exists, since Destroy ends it. The picture is
  // held past that point on purpose, to see it emptied.
  ctrl->ReleaseImageHandle(image);
  ctrl->ReleaseImageHandle(other);
  Destroy();
  EXPECT_TRUE(last.empty()) << "the control's destruction deletes the bitmap of its last picture";
}

TEST_F(SequenceTest, OpeningFailuresRecordTheReadersError) {
  EXPECT_EQ(ctrl->InitFromFile(File("missing.avi")), VARIANT_FALSE);
  EXPECT_EQ(ctrl->GetLastErrorNum(), 203);
  EXPECT_EQ(ctrl->GetLastErrorString(), "Tessaron (AVI) - Can't open avi file.");
  // Unlike Init, InitFromFile takes an empty name as a failure and does not ask the user. The
  // single file request counted further down therefore comes from Init alone.
  EXPECT_EQ(ctrl->InitFromFile(""), VARIANT_FALSE) << "no dialog for an empty name";
  EXPECT_TRUE(host.fileRequests().empty());
  EXPECT_EQ(impl().m_initialized, FALSE);
  // Init in Sequence mode asks for a file; cancelled: 209.
  EXPECT_EQ(ctrl->Init(), VARIANT_FALSE);
  EXPECT_EQ(ctrl->GetLastErrorNum(), 209);
  EXPECT_EQ(ctrl->GetLastErrorString(), "Tessaron (AVI) - No AVI file selected.");
  ASSERT_EQ(host.fileRequests().size(), 1u);
  EXPECT_FALSE(host.fileRequests()[0].save);
  // The queued answer is used by the next file dialog. The Init before it had none queued, which
  // counts as cancelling.
  host.queueFileAnswer(File("ten.avi"));
  EXPECT_EQ(ctrl->Init(), VARIANT_TRUE);
  EXPECT_EQ(ctrl->GetLen(), 10);
  EXPECT_EQ(ctrl->Close(), VARIANT_TRUE);
}

// Catches: a reader that closed itself after an undecodable frame handing out the old picture with
// success (Capture on a closed reader is TRUE) while the host's record stays clean, so that a
// processing loop freezes silently. From the failed frame on Capture fails and the record holds 201
// with the frame in its detail, until the file is opened again.
TEST_F(SequenceTest, AFrameThatCannotBeDecodedFailsEveryCaptureUntilTheFileIsOpenedAgain) {
  // Motion JPEG codes each frame on its own, so damage to frame 3 leaves frames 0 to 2 decodable.
  const std::string file = File("broken.avi");
  const std::string cmd = "ffmpeg -v error -y -f lavfi -i testsrc=size=16x8:rate=10 -frames:v 6 -c:v mjpeg " +
                          file + " >/dev/null 2>&1";
  ASSERT_EQ(std::system(cmd.c_str()), 0);
  {
    // Frame 3's JPEG data zeroed.
    std::fstream f(file, std::ios::in | std::ios::out | std::ios::binary);
    // The iterators read from the stream buffer directly, so reaching the end sets no failure flag
    // on the stream and the later seekp still works. The whole file is read from its start, which
    // makes an index into bytes a file offset too.
    std::string bytes((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
    size_t at = bytes.find("movi");
    ASSERT_NE(at, std::string::npos);
    // The search starts after the movi tag and steps over each match by 4 bytes. Four rounds, 0 to
    // 3, stop at the chunk of frame 3.
    for (int chunk = 0; chunk <= 3; ++chunk) {
      at = bytes.find("00dc", at + 4);
      ASSERT_NE(at, std::string::npos);
    }
    uint32_t size = 0;
    // A chunk is a 4-byte tag, a 4-byte little-endian length and then the data, so the length is
    // at +4 and the data at +8. Only the data is overwritten. The lengths and the index stay
    // valid, so the file still opens and the fault shows up in decoding.
    std::memcpy(&size, &bytes[at + 4], 4);
    f.seekp(static_cast<std::streamoff>(at + 8));
    f.write(std::string(size, '\0').data(), size);
  }
  ctrl->SetReadinessWaits(true);  // the reader closing itself does not wait
  ASSERT_EQ(ctrl->InitFromFile(file), VARIANT_TRUE) << ctrl->GetLastErrorString();
  const LONG image = ctrl->GetColorImageHandle();
  ASSERT_EQ(ctrl->Start(), VARIANT_TRUE);
  for (int f = 0; f < 3; ++f) ASSERT_NE(ctrl->Capture(image), 0) << f;
  EXPECT_EQ(ctrl->GetLastErrorNum(), 0);
  // The first round meets the bad frame itself. The later ones find the reader already closed and
  // must still fail with the same record.
  for (int again = 0; again < 3; ++again) {
    EXPECT_EQ(ctrl->Capture(image), 0) << "capture " << again << " after the failed frame";
    EXPECT_EQ(ctrl->GetLastErrorNum(), 201);
    EXPECT_EQ(ctrl->GetLastErrorString(), "Tessaron (AVI) - Decompression error");
    EXPECT_NE(ctrl->GetLastErrorDetail().find("frame 3"), std::string::npos) << ctrl->GetLastErrorDetail();
  }
  // Start on the closed reader changes nothing; Next and Back move the number, Capture still fails.
  EXPECT_EQ(ctrl->Start(), VARIANT_TRUE);
  // Frame 0 is a good frame, so the failure after Rewind shows that it belongs to the closed
  // reader and not to the frame number.
  ctrl->Rewind();
  EXPECT_EQ(ctrl->Capture(image), 0);
  EXPECT_EQ(ctrl->GetLastErrorNum(), 201);
  // Opened again, the frames before the broken one play.
  ASSERT_EQ(ctrl->Close(), VARIANT_TRUE);
  ASSERT_EQ(ctrl->InitFromFile(file), VARIANT_TRUE);
  ASSERT_EQ(ctrl->Start(), VARIANT_TRUE);
  ctrl->Rewind();
  EXPECT_NE(ctrl->Capture(image), 0);
  EXPECT_EQ(ctrl->Close(), VARIANT_TRUE);
  ctrl->ReleaseImageHandle(image);
}

TEST_F(SequenceTest, FrameWriterMembersAndTheirChecks) {
  const LONG image = ctrl->CreateColorImageHandle(5, 3);
  // Before Init or InitFromFile.
  EXPECT_EQ(ctrl->AVISaveFrameInit(File("out.avi"), image, VARIANT_FALSE), VARIANT_FALSE);
  EXPECT_EQ(ctrl->GetLastErrorNum(), 10);
  EXPECT_EQ(ctrl->AVISaveFrameAdd(image), VARIANT_FALSE);
  EXPECT_EQ(ctrl->GetLastErrorNum(), 11);
  EXPECT_EQ(ctrl->AVISaveFrameClose(), VARIANT_TRUE);
  EXPECT_EQ(ctrl->AVISaveFrameSetFps(0), VARIANT_FALSE);
  EXPECT_EQ(ctrl->GetLastErrorNum(), 13);
  EXPECT_EQ(ctrl->AVISaveFrameSetSpeed(-1), VARIANT_FALSE);
  EXPECT_EQ(ctrl->GetLastErrorNum(), 13);
  // Accepted with no writer in existence: the control keeps both values, and AVISaveFrameInit
  // hands them to the writer as rate 10 and scale 2.
  EXPECT_EQ(ctrl->AVISaveFrameSetFps(10), VARIANT_TRUE);
  EXPECT_EQ(ctrl->AVISaveFrameSetSpeed(2), VARIANT_TRUE);
  EXPECT_FALSE(impl().m_aviSave);

  ASSERT_EQ(ctrl->InitFromFile(File("ten.avi")), VARIANT_TRUE);
  ASSERT_EQ(ctrl->AVISaveFrameInit(File("out.avi"), image, VARIANT_FALSE), VARIANT_TRUE)
      << ctrl->GetLastErrorString();
  EXPECT_EQ(impl().m_aviSave->m_nRate, 10u);
  EXPECT_EQ(impl().m_aviSave->m_nScale, 2u);
  for (int i = 0; i < 3; ++i) EXPECT_EQ(ctrl->AVISaveFrameAdd(image), VARIANT_TRUE);
  // A zero handle is refused without harming the open file, which later reads back with just the
  // three good frames.
  EXPECT_EQ(ctrl->AVISaveFrameAdd(0), VARIANT_FALSE);
  EXPECT_EQ(ctrl->GetLastErrorNum(), 301);
  EXPECT_EQ(ctrl->AVISaveFrameSetFps(10), VARIANT_FALSE);
  EXPECT_EQ(ctrl->GetLastErrorNum(), 12);
  EXPECT_EQ(ctrl->AVISaveFrameSetCompression(image, "MJPG", 50), VARIANT_FALSE);
  EXPECT_EQ(ctrl->GetLastErrorNum(), 15);
  EXPECT_EQ(ctrl->AVISaveFrameClose(), VARIANT_TRUE);
  // Because the writer is still there, the speed setting below is refused even though its file is
  // finished. Only Close frees the settings again.
  EXPECT_TRUE(impl().m_aviSave) << "the writer stays until Close";
  EXPECT_EQ(ctrl->AVISaveFrameSetSpeed(3), VARIANT_FALSE);
  EXPECT_EQ(ctrl->GetLastErrorNum(), 12);
  // Close releases the writer.
  ASSERT_EQ(ctrl->Close(), VARIANT_TRUE);
  EXPECT_FALSE(impl().m_aviSave);

  // The written file plays: 4 frames... 3 frames at 10/2 fps.
  ASSERT_EQ(ctrl->InitFromFile(File("out.avi")), VARIANT_TRUE) << ctrl->GetLastErrorString();
  EXPECT_EQ(ctrl->GetLen(), 3);
  EXPECT_EQ(ctrl->GetFPS(), 5);
  ctrl->Close();
  ctrl->ReleaseImageHandle(image);
}

// The encoder threads asked of the control reach the writer at AVISaveFrameInit; the file of the
// frames played from a file is the same with threads and without (cmp).
TEST_F(SequenceTest, EncoderThreadsReachTheWriterAndKeepTheFile) {
  // By default AVISaveFrameAdd writes its frame before it answers.
  EXPECT_EQ(ctrl->GetEncoderThreads(), 1);
  EXPECT_FALSE(ctrl->SetEncoderThreads(-1));
  EXPECT_EQ(ctrl->GetEncoderThreads(), 1);
  const LONG image = ctrl->CreateColorImageHandle(5, 3);
  std::string first;
  for (int threads : {1, 3}) {
    ASSERT_TRUE(ctrl->SetEncoderThreads(threads));
    EXPECT_EQ(ctrl->GetEncoderThreads(), threads);
    ASSERT_EQ(ctrl->InitFromFile(File("ten.avi")), VARIANT_TRUE);
    // Compression has to be chosen before AVISaveFrameInit, as an open writer refuses it. It is
    // chosen again in each round because Close releases the writer.
    ASSERT_EQ(ctrl->AVISaveFrameSetCompression(image, "MJPG", 90), VARIANT_TRUE)
        << ctrl->GetLastErrorString();
    const std::string out = File(("threads" + std::to_string(threads) + ".avi").c_str());
    ASSERT_EQ(ctrl->AVISaveFrameInit(out, image, VARIANT_FALSE), VARIANT_TRUE) << ctrl->GetLastErrorString();
    // One thread means that the caller's own thread encodes, so the writer reports 0 threads of
    // its own. With 3 it reports 3.
    EXPECT_EQ(impl().m_aviSave->ActiveEncoderThreads(), threads == 1 ? 0 : threads);
    ASSERT_EQ(ctrl->Start(), VARIANT_TRUE);
    for (int f = 0; f < 10; ++f) {
      ASSERT_NE(ctrl->Capture(image), 0) << f;
      ASSERT_EQ(ctrl->AVISaveFrameAdd(image), VARIANT_TRUE) << f;
    }
    ctrl->Stop();
    ASSERT_EQ(ctrl->AVISaveFrameClose(), VARIANT_TRUE) << ctrl->GetLastErrorDetail();
    ctrl->Close();
    if (first.empty()) {
      first = out;
      // Counting the frames of the first file makes it a sound reference, since two files that
      // both lacked frames could still compare equal.
      EXPECT_EQ(oracle::ProbeValue(out, "v:0", "nb_read_frames", true), "10");
    } else {
      EXPECT_EQ(std::system(("cmp '" + first + "' '" + out + "'").c_str()), 0) << threads << " threads";
    }
  }
  ctrl->ReleaseImageHandle(image);
}

TEST_F(SequenceTest, CompressionChoiceAfterAFailureIsRefused) {
  const LONG image = ctrl->CreateColorImageHandle(5, 3);
  // A code must have four characters. The failed call leaves a writer behind, which is why the
  // valid code after it is refused with 15.
  EXPECT_EQ(ctrl->AVISaveFrameSetCompression(image, "AB", 50), VARIANT_FALSE);
  EXPECT_EQ(ctrl->GetLastErrorNum(), 308);
  EXPECT_EQ(ctrl->AVISaveFrameSetCompression(image, "MJPG", 50), VARIANT_FALSE);
  EXPECT_EQ(ctrl->GetLastErrorNum(), 15);
  EXPECT_EQ(ctrl->AVISaveFrameShowCompressionDlg(image), VARIANT_FALSE);
  EXPECT_EQ(ctrl->GetLastErrorNum(), 15);
  ASSERT_EQ(ctrl->InitFromFile(File("ten.avi")), VARIANT_TRUE);
  EXPECT_EQ(ctrl->AVISaveFrameAdd(image), VARIANT_FALSE) << "a writer without a file";
  EXPECT_EQ(ctrl->GetLastErrorNum(), 300);
  EXPECT_EQ(ctrl->GetLastErrorString(), "Tessaron (SaveAVI) - Call AVISaveInit first");
  // Empty name: the save dialog; cancelled: 307.
  EXPECT_EQ(ctrl->AVISaveFrameInit("", image, VARIANT_FALSE), VARIANT_FALSE);
  EXPECT_EQ(ctrl->GetLastErrorNum(), 307);
  ctrl->Close();
  ctrl->ReleaseImageHandle(image);
}

TEST_F(SequenceTest, MovieMembersWithoutACaptureWindow) {
  // Before Init.
  EXPECT_EQ(ctrl->AVISaveMovieStart(), VARIANT_FALSE);
  EXPECT_EQ(ctrl->GetLastErrorNum(), 10);
  EXPECT_EQ(ctrl->AVISaveMovieStop(), VARIANT_TRUE);
  EXPECT_EQ(ctrl->AVISaveMovieClose(), VARIANT_FALSE);
  EXPECT_EQ(ctrl->AVISaveMovieShowCompressionDlg(), VARIANT_FALSE);
  EXPECT_EQ(ctrl->GetLastErrorNum(), 10);
  ctrl->AVISaveMovieSetFrameRate(12.5f);  // no writer: no effect
  EXPECT_FALSE(impl().m_aviSave);

  ASSERT_EQ(ctrl->InitFromFile(File("ten.avi")), VARIANT_TRUE);
  EXPECT_EQ(ctrl->AVISaveMovieStart(), VARIANT_FALSE);
  EXPECT_EQ(ctrl->GetLastErrorNum(), 18);
  EXPECT_EQ(ctrl->AVISaveMovieStop(), VARIANT_FALSE);
  EXPECT_EQ(ctrl->GetLastErrorNum(), 18);
  // A writer taken over from the Audio property; no capture window: 314.
  ctrl->SetAudio(VARIANT_TRUE);
  // The call fails but its writer stays, and the checks that follow work on that writer until
  // Close.
  EXPECT_EQ(ctrl->AVISaveMovieInit(File("movie.avi")), VARIANT_FALSE);
  EXPECT_EQ(ctrl->GetLastErrorNum(), 314);
  EXPECT_EQ(ctrl->GetLastErrorString(), "Tessaron (SaveAVI) - Could not set AVI-File");
  ASSERT_TRUE(impl().m_aviSave);
  EXPECT_EQ(impl().m_aviSave->m_bAudio, TRUE);
  EXPECT_FLOAT_EQ(impl().m_aviSave->m_fMovieFrameRate, 30.0f);
  // A rate of 50 is not taken and the 30 stays, while 12.5 below replaces it.
  ctrl->AVISaveMovieSetFrameRate(50.0f);
  EXPECT_FLOAT_EQ(impl().m_aviSave->m_fMovieFrameRate, 30.0f);
  ctrl->AVISaveMovieSetFrameRate(12.5f);
  EXPECT_FLOAT_EQ(impl().m_aviSave->m_fMovieFrameRate, 12.5f);
  ctrl->SetAudio(VARIANT_FALSE);
  EXPECT_EQ(impl().m_aviSave->m_bAudio, FALSE);
  EXPECT_EQ(ctrl->AVISaveFrameSetFps(10), VARIANT_FALSE);
  EXPECT_EQ(ctrl->GetLastErrorNum(), 12) << "the movie writer blocks the frame settings";
  EXPECT_EQ(ctrl->AVISaveMovieShowAudioDlg(), VARIANT_TRUE);
  EXPECT_EQ(ctrl->AVISaveMovieStart(), VARIANT_FALSE);
  EXPECT_EQ(ctrl->GetLastErrorNum(), 317);
  EXPECT_EQ(ctrl->AVISaveMovieStop(), VARIANT_FALSE);
  EXPECT_EQ(ctrl->GetLastErrorNum(), 320);
  EXPECT_EQ(ctrl->AVISaveMovieShowCompressionDlg(), VARIANT_FALSE);
  EXPECT_EQ(ctrl->GetLastErrorNum(), 316);
  // The movie's own close fails because no movie was set up, but the control's Close after it
  // still succeeds and releases the writer.
  EXPECT_EQ(ctrl->AVISaveMovieClose(), VARIANT_FALSE);
  EXPECT_EQ(ctrl->GetLastErrorNum(), 317);
  EXPECT_EQ(ctrl->Close(), VARIANT_TRUE);
  EXPECT_FALSE(impl().m_aviSave);
}

}  // namespace
}  // namespace tessaron
