// SaveBMP, SaveJPEG, ToClipboard, ToPicture through the control: names, dialogs, refusals, and the files
// read back by real peers.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdio>
#include <filesystem>
#include <fstream>

#include "common/oracle.h"
#include "ctrl_fixture.h"

namespace tessaron {
namespace {

namespace fs = std::filesystem;
using testing::ControlTest;

// Each test gets its own fixture object, so the names it writes start in a fresh folder and an
// existence check can't be met by another test's file.
class ExportTest : public ControlTest {
 protected:
  void SetUp() override {
    ControlTest::SetUp();
    // A fatal failure here makes gtest skip the test body, so no test writes through an unset dir.
    ASSERT_TRUE(tmp.ok());
    dir = tmp.path();
  }
  std::string P(const char* name) const { return (dir / name).string(); }
  oracle::TempDir tmp{"ctrl-exports"};
  fs::path dir;
};

// The empty name would otherwise open the save dialog, so the empty request list proves that the
// initialisation check comes first.
TEST_F(ExportTest, SaveBMPBeforeInitRecords10AndShowsNoDialog) {
  const LONG image = ctrl->CreateColorImageHandle(2, 2);
  EXPECT_EQ(ctrl->SaveBMP(image, ""), VARIANT_FALSE);
  EXPECT_EQ(ctrl->GetLastErrorNum(), 10);
  EXPECT_EQ(ctrl->GetLastErrorString(), "Tessaron (CTRL) - Tessaron not initialized (call Init())");
  EXPECT_TRUE(host.fileRequests().empty());
  ctrl->ReleaseImageHandle(image);
}

TEST_F(ExportTest, SaveBMPNamesAndDialog) {
  // Set by hand instead of through Init, so SaveBMP passes its check without a capture device
  // being connected. It is put back at the end of the test.
  impl().m_initialized = TRUE;
  const LONG image = ctrl->CreateColorImageHandle(2, 2);
  EXPECT_EQ(ctrl->SaveBMP(image, P("a.bmp")), VARIANT_TRUE);
  EXPECT_EQ(ctrl->SaveBMP(image, P("b")), VARIANT_TRUE);
  // The extension test is case-sensitive: ".BMP" doesn't count as ".bmp", so a second extension is
  // appended.
  EXPECT_EQ(ctrl->SaveBMP(image, P("c.BMP")), VARIANT_TRUE);
  EXPECT_TRUE(fs::exists(P("a.bmp")));
  EXPECT_FALSE(fs::exists(P("a.bmp.bmp")));
  EXPECT_TRUE(fs::exists(P("b.bmp")));
  EXPECT_TRUE(fs::exists(P("c.BMP.bmp")));
  // 14 + 40 bytes of headers plus two rows: 2 pixels of 3 bytes are 6, padded to 8, so 54 + 16 =
  // 70.
  EXPECT_EQ(fs::file_size(P("a.bmp")), 70u);
  // Empty name: the save dialog; cancelled is no failure and writes nothing.
  EXPECT_EQ(ctrl->SaveBMP(image, ""), VARIANT_TRUE);
  // Exactly one request, so the three saves with a name opened no dialog.
  ASSERT_EQ(host.fileRequests().size(), 1u);
  EXPECT_TRUE(host.fileRequests()[0].save);
  EXPECT_EQ(host.fileRequests()[0].filter, "Bitmap Files (*.bmp)|*.bmp|All Files (*.*)|*.*||");
  EXPECT_FALSE(host.fileRequests()[0].overwritePrompt);
  // A name chosen in the dialog gets the extension by the same rule as one passed in.
  host.queueFileAnswer(P("chosen"));
  EXPECT_EQ(ctrl->SaveBMP(image, ""), VARIANT_TRUE);
  EXPECT_TRUE(fs::exists(P("chosen.bmp")));
  // A name that cannot be written, and handle 0.
  EXPECT_EQ(ctrl->SaveBMP(image, P("no/such/dir/x.bmp")), VARIANT_FALSE);
  EXPECT_EQ(ctrl->SaveBMP(0, P("zero.bmp")), VARIANT_FALSE);
  EXPECT_FALSE(fs::exists(P("zero.bmp")));
  // These refusals show only in the return value; no error number is recorded.
  EXPECT_EQ(ctrl->GetLastErrorNum(), 0);
  ctrl->ReleaseImageHandle(image);
  impl().m_initialized = FALSE;
}

TEST_F(ExportTest, SaveBMPOnAFullDiskIsFalseAndLeavesNoFile) {
  impl().m_initialized = TRUE;
  const LONG image = ctrl->CreateColorImageHandle(64, 64);
  // A file size limit below the file's length stands in for a disk that fills up part-way.
  VARIANT_BOOL saved = VARIANT_TRUE;
  {
    // The file would need 54 + 64 * 192 = 12342 bytes, so the write fails after it has begun. The
    // block ends the limit before the checks and later writes.
    const oracle::ScopedFileSizeLimit limit(4096);
    ASSERT_TRUE(limit.ok());
    saved = ctrl->SaveBMP(image, P("full.bmp"));
  }
  EXPECT_EQ(saved, VARIANT_FALSE);
  EXPECT_FALSE(fs::exists(P("full.bmp")));
  ctrl->ReleaseImageHandle(image);
  impl().m_initialized = FALSE;
}

TEST_F(ExportTest, SaveJPEGWorksBeforeInitAndFollowsItsNameRules) {
  // An odd width makes the rows need padding: 641 * 3 = 1923 bytes, rounded up to 1924.
  const LONG image = ctrl->CreateColorImageHandle(641, 3);
  auto* p = reinterpret_cast<uint8_t*>(ctrl->GetDataPointer(image));
  std::fill(p, p + ctrl->GetImageDataSize(image), 0x80);
  EXPECT_EQ(ctrl->SaveJPEG(image, 90, P("b")), VARIANT_TRUE);
  EXPECT_EQ(ctrl->SaveJPEG(image, 90, P("c.jpg")), VARIANT_TRUE);
  EXPECT_EQ(ctrl->SaveJPEG(image, 90, P("d.JPG")), VARIANT_TRUE);
  EXPECT_TRUE(fs::exists(P("b.jpg")));
  EXPECT_TRUE(fs::exists(P("c.jpg")));
  EXPECT_TRUE(fs::exists(P("d.JPG.jpg")));
  // Cancelled dialog: FALSE, where SaveBMP answers TRUE.
  EXPECT_EQ(ctrl->SaveJPEG(image, 90, ""), VARIANT_FALSE);
  ASSERT_EQ(host.fileRequests().size(), 1u);
  EXPECT_EQ(host.fileRequests()[0].filter, "Jpeg Files (*.jpg)|*.jpg|All Files (*.*)|*.*||");
  EXPECT_EQ(ctrl->SaveJPEG(image, 90, P("no/such/dir/x")), VARIANT_FALSE);
  EXPECT_EQ(ctrl->GetLastErrorNum(), 0);
  // djpeg reads it at its size.
  const std::string cmd = "djpeg -pnm " + P("c.jpg") + " | head -c 20 > " + P("head.txt");
  if (std::system(cmd.c_str()) == 0) {
    std::ifstream in(P("head.txt"));
    std::string magic, w, h;
    in >> magic >> w >> h;
    // P6 marks a binary colour PPM, whose header gives the width and then the height.
    EXPECT_EQ(magic, "P6");
    EXPECT_EQ(w, "641");
    EXPECT_EQ(h, "3");
  }
  ctrl->ReleaseImageHandle(image);
}

TEST_F(ExportTest, ToClipboardPutsHeaderAndPixels) {
  const LONG gray = ctrl->CreateGrayImageHandle(3, 2);
  EXPECT_EQ(ctrl->ToClipboard(0), VARIANT_FALSE);
  ASSERT_EQ(ctrl->ToClipboard(gray), VARIANT_TRUE);
  auto block = Clipboard::instance().get("CF_DIB");
  ASSERT_TRUE(block.has_value());
  // The header part is 40 bytes plus a palette of 256 * 4, or 1064. The pixels are two rows of 3
  // bytes, each padded to 4.
  EXPECT_EQ(block->size(), 1064u + 8u);
  ctrl->ReleaseImageHandle(gray);
}

TEST_F(ExportTest, ToPictureAndPictureNeedARunningEngine) {
  const LONG image = ctrl->CreateColorImageHandle(4, 4);
  // The handle is valid, so the null picture comes from the engine not running.
  EXPECT_FALSE(ctrl->ToPicture(image)) << "before Start: null even for a valid image";
  EXPECT_FALSE(ctrl->GetPicture());
  ctrl->ReleaseImageHandle(image);
}

}  // namespace
}  // namespace tessaron
