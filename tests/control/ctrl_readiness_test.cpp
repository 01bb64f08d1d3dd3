// The lifecycle with the fixed waits (the default) and with readiness waits, on the test pattern and
// on a file: whichever way the control waits, a frame is there when Start returns, the streaming thread
// is gone when Stop returns, a recording is a complete file when AVISaveMovieStop returns, and the
// engine connects again after Close.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>

#include "capture/capture_window.h"
#include "common/oracle.h"
#include "ctrl_fixture.h"
#include "platform/clock.h"

namespace tessaron {
namespace {

namespace fs = std::filesystem;
using testing::ControlTest;

LONG TestPatternDriver(CTessaronCtrl::Impl& c) {
  for (int i = 0; i < c.m_vfw.m_nDriverCount; ++i)
    if (std::strstr(c.m_vfw.m_szDrivers[i], "est") != nullptr) return i;
  return c.m_vfw.m_nDriverCount - 1;
}

std::string RunCommand(const std::string& cmd) {
  std::string out;
  if (FILE* p = popen(cmd.c_str(), "r")) {
    char buf[256];
    while (fgets(buf, sizeof buf, p)) out += buf;
    pclose(p);
  }
  return out;
}

class ReadinessTest : public ControlTest, public ::testing::WithParamInterface<bool> {
 protected:
  void SetUp() override {
    ControlTest::SetUp();
    ASSERT_TRUE(tmp.ok());
    dir = tmp.path();
  }
  oracle::TempDir tmp{"tessaron-ready"};
  fs::path dir;
};

TEST(ReadinessWaits, OffByDefaultAndReachEveryEngine) {
  HeadlessServices host;
  CTessaronCtrl ctrl(host, 64, 48);
  ctrl.SetMode(1);  // ends without the capture engine's wait
  CTessaronCtrl::Impl& c = CtrlInternals(ctrl);
  EXPECT_FALSE(ctrl.GetReadinessWaits());
  EXPECT_EQ(c.m_vfw.m_bReadinessWaits, FALSE);
  EXPECT_EQ(c.m_avi.m_bReadinessWaits, FALSE);
  ctrl.SetReadinessWaits(true);
  EXPECT_TRUE(ctrl.GetReadinessWaits());
  EXPECT_EQ(c.m_vfw.m_bReadinessWaits, TRUE);
  EXPECT_EQ(c.m_avi.m_bReadinessWaits, TRUE);
  ctrl.AVISaveMovieInit((fs::temp_directory_path() / "never.avi").string());  // makes the writer
  ASSERT_TRUE(c.m_aviSave);
  EXPECT_EQ(c.m_aviSave->m_bReadinessWaits, TRUE) << "a writer made later takes the setting";
  ctrl.SetReadinessWaits(false);
  EXPECT_EQ(c.m_aviSave->m_bReadinessWaits, FALSE) << "and one made earlier follows it";
  EXPECT_EQ(c.m_vfw.m_bReadinessWaits, FALSE);
}

// Catches: a readiness wait that returns before its event (no frame after Start, a stream callback or a
// recording still running after Stop, a file not yet closed after AVISaveMovieStop), and an engine that
// cannot connect again after a shortened Close.
TEST_P(ReadinessTest, LiveLifecycleHoldsWhicheverWayTheControlWaits) {
  const bool readiness = GetParam();
  ctrl->SetReadinessWaits(readiness);
  ctrl->SetDriver(TestPatternDriver(impl()));
  const std::string movie = (dir / "movie.avi").string();
  for (int round = 0; round < 2; ++round) {
    SCOPED_TRACE(round);
    ASSERT_EQ(ctrl->Init(), VARIANT_TRUE) << ctrl->GetLastErrorString();
    const LONG image = ctrl->GetColorImageHandle();
    ASSERT_NE(image, 0);
    ASSERT_EQ(ctrl->Start(), VARIANT_TRUE) << ctrl->GetLastErrorString();
    EXPECT_NE(ctrl->Capture(image), 0) << "the first frame is there when Start returns";
    ASSERT_EQ(ctrl->Stop(), VARIANT_TRUE);
    EXPECT_FALSE(impl().m_vfw.m_hCapWnd->isCapturing());
    EXPECT_EQ(impl().m_vfw.m_bRunning.load(), FALSE);
    if (round == 0) {
      ASSERT_EQ(ctrl->AVISaveMovieInit(movie), VARIANT_TRUE) << ctrl->GetLastErrorString();
      ASSERT_EQ(ctrl->AVISaveMovieStart(), VARIANT_TRUE) << ctrl->GetLastErrorString();
      Sleep(400);
      ASSERT_EQ(ctrl->AVISaveMovieStop(), VARIANT_TRUE) << ctrl->GetLastErrorString();
      // Read at once: the file is whole (header, index) when the member returns.
      const std::string frames = RunCommand(
          "ffprobe -v error -count_frames -select_streams v:0 -show_entries "
          "stream=nb_read_frames -of default=nw=1:nk=1 '" +
          movie + "' 2>&1");
      EXPECT_GE(std::atoi(frames.c_str()), 2) << frames;
      ASSERT_EQ(ctrl->AVISaveMovieClose(), VARIANT_TRUE);
    }
    ctrl->ReleaseImageHandle(image);
    ASSERT_EQ(ctrl->Close(), VARIANT_TRUE);
    EXPECT_EQ(impl().m_vfw.m_bInitialized, FALSE);
    EXPECT_FALSE(impl().m_vfw.m_hCapWnd);
  }
}

// Catches a frame wait that answers true with nothing to capture, or that waits where nothing streams
// (before Start, after Stop, when playing a file).
TEST_P(ReadinessTest, WaitForFrameEndsWithAFrameToCapture) {
  ctrl->SetReadinessWaits(GetParam());
  ctrl->SetDriver(TestPatternDriver(impl()));
  ASSERT_EQ(ctrl->Init(), VARIANT_TRUE) << ctrl->GetLastErrorString();
  const LONG image = ctrl->GetColorImageHandle();
  EXPECT_FALSE(ctrl->WaitForFrame(0)) << "nothing streams before Start";
  ASSERT_EQ(ctrl->Start(), VARIANT_TRUE) << ctrl->GetLastErrorString();
  for (int frame = 0; frame < 3; ++frame) {
    // A host that stalls for a whole period after the wait may find the buffer being refilled: the
    // next wait answers again.
    bool captured = false;
    for (int attempt = 0; attempt < 3 && !captured; ++attempt)
      if (ctrl->WaitForFrame(5000)) captured = ctrl->Capture(image) != 0;
    EXPECT_TRUE(captured) << frame;
  }
  ASSERT_EQ(ctrl->Stop(), VARIANT_TRUE);
  EXPECT_FALSE(ctrl->WaitForFrame(0)) << "nothing streams after Stop";
  ctrl->ReleaseImageHandle(image);
  ASSERT_EQ(ctrl->Close(), VARIANT_TRUE);
  ctrl->SetMode(1);
  EXPECT_FALSE(ctrl->WaitForFrame(0)) << "not a live mode";
}

TEST_P(ReadinessTest, PlayingAFileHoldsWhicheverWayTheControlWaits) {
  const std::string file = (dir / "five.avi").string();
  if (std::system(("ffmpeg -v error -y -f lavfi -i testsrc=size=8x6:rate=10 -frames:v 5 -c:v rawvideo "
                   "-pix_fmt bgr24 '" +
                   file + "' >/dev/null 2>&1")
                      .c_str()) != 0)
    GTEST_SKIP() << "ffmpeg could not make the file";
  ctrl->SetReadinessWaits(GetParam());
  ctrl->SetMode(1);
  for (int round = 0; round < 2; ++round) {
    ASSERT_EQ(ctrl->InitFromFile(file), VARIANT_TRUE) << ctrl->GetLastErrorString();
    const LONG image = ctrl->GetColorImageHandle();
    ASSERT_EQ(ctrl->Start(), VARIANT_TRUE);
    for (int i = 0; i < 5; ++i) ASSERT_EQ(ctrl->Capture(image), ctrl->GetDataPointer(image)) << i;
    ASSERT_EQ(ctrl->Stop(), VARIANT_TRUE);
    EXPECT_EQ(impl().m_avi.m_pGetFrame, nullptr);
    ctrl->ReleaseImageHandle(image);
    ASSERT_EQ(ctrl->Close(), VARIANT_TRUE);
  }
}

INSTANTIATE_TEST_SUITE_P(Waits, ReadinessTest, ::testing::Values(false, true),
                         [](const ::testing::TestParamInfo<bool>& i) {
                           return std::string(i.param ? "Readiness" : "Fixed");
                         });

}  // namespace
}  // namespace tessaron
