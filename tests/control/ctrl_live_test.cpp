// The control in Video mode against the real capture engine and the test-pattern driver (the last
// driver; driver 0 on a machine without a camera): Init, Start, Capture, CaptureStripe, the Info window,
// pictures, ShowDriverDlg, Stop, Close, DestroyWindow. One control runs the whole story, since every
// connection costs the engine's fixed waits.
#include <gtest/gtest.h>

#include <cstring>

#include "ctrl_fixture.h"
#include "platform/clock.h"

namespace tessaron {
namespace {

using testing::ControlTest;

// Captures until a frame comes, for at most 5 s.
intptr_t CaptureWithin(CTessaronCtrl& ctrl, LONG image) {
  const uint32_t begin = TickCount();
  intptr_t p = 0;
  while (!(p = ctrl.Capture(image)) && TickCount() - begin < 5000) Sleep(5);
  return p;
}

VARIANT_BOOL StripeWithin(CTessaronCtrl& ctrl, LONG image, LONG startrow, LONG num) {
  const uint32_t begin = TickCount();
  VARIANT_BOOL ok = VARIANT_FALSE;
  while (!(ok = ctrl.CaptureStripe(image, startrow, num)) && TickCount() - begin < 5000) Sleep(5);
  return ok;
}

// The driver index of the test pattern.
LONG TestPatternDriver(CTessaronCtrl::Impl& c) {
  for (int i = 0; i < c.m_vfw.m_nDriverCount; ++i)
    if (std::strstr(c.m_vfw.m_szDrivers[i], "est") != nullptr) return i;  // "Test pattern ..." / "test..."
  return c.m_vfw.m_nDriverCount - 1;
}

TEST_F(ControlTest, LiveVideoFromInitToClose) {
  CInfoDialog& info = *impl().m_infoDialog;
  const LONG driver = TestPatternDriver(impl());
  ctrl->SetDriver(driver);
  ASSERT_EQ(ctrl->GetDriver(), driver);

  // Init connects, fits and hides the capture window, and fills the Info window.
  ASSERT_EQ(ctrl->Init(), VARIANT_TRUE) << ctrl->GetLastErrorString();
  EXPECT_EQ(impl().m_initialized, TRUE);
  const LONG width = ctrl->GetWidth(), height = ctrl->GetHeight();
  ASSERT_GT(width, 0);
  ASSERT_GT(height, 0);
  EXPECT_EQ(info.ItemText(CInfoDialog::kWidth), std::to_string(width));
  EXPECT_EQ(info.ItemText(CInfoDialog::kHeight), std::to_string(height));
  EXPECT_EQ(info.ItemText(CInfoDialog::kDevice), std::to_string(driver));
  EXPECT_EQ(info.ItemText(CInfoDialog::kMode), "Video");
  EXPECT_EQ(ctrl->GetDataSize(), ((24 * width + 31) / 32) * 4 * height);
  EXPECT_EQ(impl().m_vfw.m_bHidden, TRUE);
  CaptureWindow* window = impl().m_vfw.m_hCapWnd.get();
  EXPECT_EQ(ctrl->Init(), VARIANT_TRUE) << "a second Init does nothing";
  EXPECT_EQ(impl().m_vfw.m_hCapWnd.get(), window);

  // Transform follows the engine's fit into the control (384 x 288).
  const double s = std::min(384.0 / width, 288.0 / height);
  LONG dx = 0, dy = 0;
  ctrl->Transform(0, 0, &dx, &dy);
  EXPECT_EQ(dx, static_cast<LONG>((384 - static_cast<LONG>(width * s)) / 2));

  // The size setters refit the capture window in Video mode; ScaledDisplay reaches the engine.
  ctrl->SetControlWidth(640);
  EXPECT_EQ(impl().m_vfw.m_nParentWidth, 640);
  ctrl->SetControlWidth(384);
  ctrl->SetScaledDisplay(VARIANT_FALSE);
  EXPECT_EQ(impl().m_vfw.m_bPreviewScale, FALSE);
  ctrl->SetScaledDisplay(VARIANT_TRUE);
  EXPECT_EQ(impl().m_vfw.m_bPreviewScale, TRUE);

  // ShowFormatDlg with the preview on ends with the preview on (the dialog is cancelled here).
  ASSERT_EQ(ctrl->SetPreview(VARIANT_TRUE), VARIANT_TRUE);
  EXPECT_EQ(ctrl->ShowFormatDlg(), VARIANT_TRUE);
  EXPECT_EQ(impl().m_vfw.m_bPreview, TRUE);
  EXPECT_EQ(info.ItemText(CInfoDialog::kWidth), std::to_string(width));

  // Preview on shows in the Info window; Start then shows capture on and both displays off.
  ASSERT_EQ(ctrl->SetPreview(VARIANT_TRUE), VARIANT_TRUE);
  EXPECT_EQ(info.ItemText(CInfoDialog::kPreview), "on");
  EXPECT_EQ(info.ItemText(CInfoDialog::kOverlay), "off");
  ASSERT_EQ(ctrl->SetPreview(VARIANT_FALSE), VARIANT_TRUE);

  const LONG color = ctrl->GetColorImageHandle();
  const LONG gray = ctrl->GetGrayImageHandle();
  const LONG small = ctrl->CreateColorImageHandle(4, 4);
  ASSERT_NE(color, 0);
  ASSERT_NE(gray, 0);
  EXPECT_EQ(ctrl->GetImageWidth(color), width);

  EXPECT_FALSE(ctrl->ToPicture(color)) << "before Start";
  ASSERT_EQ(ctrl->Start(), VARIANT_TRUE) << ctrl->GetLastErrorString();
  EXPECT_EQ(info.ItemText(CInfoDialog::kCapture), "on");
  EXPECT_EQ(info.ItemText(CInfoDialog::kPreview), "off");
  ASSERT_TRUE(impl().m_workingImage);
  ImageClass* working = impl().m_workingImage.get();
  EXPECT_EQ(working->m_nWidth, width);
  EXPECT_EQ(ctrl->Start(), VARIANT_TRUE);
  EXPECT_EQ(impl().m_workingImage.get(), working) << "Start while running makes no new working image";

  // Capture returns the pixel address of the image; the Info window counts.
  const intptr_t p = CaptureWithin(*ctrl, color);
  ASSERT_NE(p, 0);
  EXPECT_EQ(p, ctrl->GetDataPointer(color));
  EXPECT_EQ(info.ItemText(CInfoDialog::kCapturedFrames), std::to_string(impl().m_vfw.m_nCapturedFrames));
  EXPECT_NE(info.ItemText(CInfoDialog::kStreamedFrames), "0");
  EXPECT_NE(CaptureWithin(*ctrl, gray), 0);
  EXPECT_EQ(ctrl->Capture(small), 0) << "wrong size";
  EXPECT_EQ(ctrl->GetLastErrorNum(), 0) << "a failed Capture records nothing in the control";

  // CaptureStripe: the whole frame into the colour image; a band that does not fit is refused.
  EXPECT_EQ(StripeWithin(*ctrl, color, 0, height), VARIANT_TRUE);
  EXPECT_EQ(ctrl->CaptureStripe(small, 0, height), VARIANT_FALSE);
  EXPECT_EQ(ctrl->CaptureStripe(color, 0, -1), VARIANT_FALSE);
  EXPECT_EQ(ctrl->CaptureStripe(small, 0, 1), VARIANT_FALSE) << "one row is wider than the small image";

  // Pictures while running: the earlier one empties when the next is made.
  Picture first = ctrl->ToPicture(color);
  ASSERT_TRUE(first);
  EXPECT_EQ(first.width(), width);
  Picture second = ctrl->GetPicture();
  ASSERT_TRUE(second);
  EXPECT_TRUE(first.empty());
  EXPECT_EQ(second.height(), height);

  // Driver selection is refused while capturing.
  EXPECT_EQ(ctrl->ShowDriverDlg(), VARIANT_FALSE);
  EXPECT_EQ(ctrl->GetLastErrorNum(), 5);
  EXPECT_EQ(ctrl->GetLastErrorString(), "Tessaron (CTRL) - Driver selection not possible while capturing");

  // The snapshot members work on the live frame.
  const std::string bmp = testing::ScratchDir() + "live_snapshot.bmp";
  EXPECT_EQ(ctrl->SaveBMP(color, bmp), VARIANT_TRUE);
  EXPECT_EQ(ctrl->CaptureToClipboard(), VARIANT_TRUE);

  ASSERT_EQ(ctrl->Stop(), VARIANT_TRUE);
  EXPECT_FALSE(impl().m_workingImage);
  EXPECT_EQ(info.ItemText(CInfoDialog::kCapture), "off");
  EXPECT_EQ(ctrl->Stop(), VARIANT_TRUE) << "a second Stop succeeds too";
  EXPECT_FALSE(ctrl->GetPicture());

  // A real format change through the driver's dialog: the new size reaches the Info window and the
  // preview that was on is on again.
  ASSERT_EQ(ctrl->SetPreview(VARIANT_TRUE), VARIANT_TRUE);
  bool offered = false;
  host.queueDialogAnswer([&](DialogRequest& r) {
    DialogField* size = r.field("size");
    if (!size) return false;
    for (size_t i = 0; i < size->choices.size(); ++i) {
      const std::string& c = size->choices[i];
      if (c.find("320") != std::string::npos && c.find("240") != std::string::npos) {
        size->value = static_cast<int64_t>(i);
        offered = true;
      }
    }
    return offered;
  });
  EXPECT_EQ(ctrl->ShowFormatDlg(), VARIANT_TRUE) << ctrl->GetLastErrorString();
  EXPECT_TRUE(offered) << "the test pattern offers 320 x 240";
  if (offered) {
    EXPECT_EQ(ctrl->GetWidth(), 320);
    EXPECT_EQ(ctrl->GetHeight(), 240);
    EXPECT_EQ(info.ItemText(CInfoDialog::kWidth), "320");
    EXPECT_EQ(info.ItemText(CInfoDialog::kHeight), "240");
    EXPECT_EQ(impl().m_vfw.m_nParentWidth, 384) << "fitted to the control again";
  }
  EXPECT_EQ(impl().m_vfw.m_bPreview, TRUE);
  ASSERT_EQ(ctrl->SetPreview(VARIANT_FALSE), VARIANT_TRUE);

  // ShowDriverDlg keeping the current driver does not close the engine.
  host.queueDialogAnswer([&](DialogRequest& r) {
    EXPECT_EQ(r.fields[0].value, driver);
    EXPECT_EQ(static_cast<int>(r.fields[0].choices.size()), impl().m_vfw.m_nDriverCount);
    return true;
  });
  EXPECT_EQ(ctrl->ShowDriverDlg(), VARIANT_TRUE);
  EXPECT_EQ(impl().m_vfw.m_bInitialized, TRUE);
  // Picking an index the engine does not have: the engine is closed, the setter refuses it.
  host.clearMessages();
  host.queueDialogAnswer([](DialogRequest& r) {
    r.fields[0].value = 9;
    r.onChange(r, 0);
    return true;
  });
  EXPECT_EQ(ctrl->ShowDriverDlg(), VARIANT_TRUE);
  EXPECT_EQ(impl().m_vfw.m_bInitialized, FALSE);
  EXPECT_EQ(ctrl->GetDriver(), driver);
  ASSERT_EQ(host.messages().size(), 1u);
  EXPECT_EQ(impl().m_initialized, TRUE) << "the control stays initialised";
  EXPECT_EQ(ctrl->Init(), VARIANT_TRUE);
  EXPECT_EQ(impl().m_vfw.m_bInitialized, FALSE) << "and Init does not reconnect";

  // Close, then Init connects again; DestroyWindow closes the engine and keeps m_initialized.
  ASSERT_EQ(ctrl->Close(), VARIANT_TRUE);
  EXPECT_EQ(impl().m_initialized, FALSE);
  ASSERT_EQ(ctrl->Init(), VARIANT_TRUE);
  EXPECT_EQ(impl().m_vfw.m_bInitialized, TRUE);
  LONG tx = -1, ty = -1;
  ASSERT_EQ(ctrl->DestroyWindow(), TRUE);
  EXPECT_EQ(impl().m_vfw.m_bInitialized, FALSE);
  EXPECT_EQ(impl().m_initialized, TRUE);
  ctrl->Transform(5, 6, &tx, &ty);
  EXPECT_EQ(tx, 5) << "after the engine's close the mapping is the identity again";
  EXPECT_EQ(ty, 6);
  for (LONG h : {color, gray, small}) ctrl->ReleaseImageHandle(h);
}

TEST_F(ControlTest, StartBeforeInitFailsWithTheEnginesErrorAfterItsWait) {
  const uint32_t begin = TickCount();
  EXPECT_EQ(ctrl->Start(), VARIANT_FALSE);
  const uint32_t waited = TickCount() - begin;
  EXPECT_EQ(ctrl->GetLastErrorNum(), 126);
  EXPECT_EQ(ctrl->GetLastErrorString(), "Tessaron (VIDEO) - VFW not initialized (call Init())");
  EXPECT_EQ(impl().m_infoDialog->ItemText(CInfoDialog::kCapture), "off");
  EXPECT_TRUE(impl().m_workingImage) << "a failed Start keeps its new working image";
  (void)waited;  // about 2 s; not asserted
  // Stop before Init succeeds and releases it.
  EXPECT_EQ(ctrl->Stop(), VARIANT_TRUE);
  EXPECT_FALSE(impl().m_workingImage);
}

TEST_F(ControlTest, InitWithADriverTheEngineCannotOpen) {
  ASSERT_EQ(ctrl->LoadFromPropertyBag("Driver=9\n"), TRUE);  // only stored data gets past the setter
  ctrl->SetErrorMessages(VARIANT_TRUE);
  EXPECT_EQ(ctrl->Init(), VARIANT_FALSE);
  EXPECT_EQ(impl().m_initialized, FALSE);
  EXPECT_GE(ctrl->GetLastErrorNum(), 100);
  EXPECT_LE(ctrl->GetLastErrorNum(), 134);
  EXPECT_EQ(ctrl->GetLastErrorString().rfind("Tessaron (VIDEO) - ", 0), 0u);
  ASSERT_FALSE(host.messages().empty());
  EXPECT_EQ(host.messages().back().request.text,
            std::to_string(ctrl->GetLastErrorNum()) + " " + ctrl->GetLastErrorString());
}

}  // namespace
}  // namespace tessaron
