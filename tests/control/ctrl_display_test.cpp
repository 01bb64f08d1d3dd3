// Painting, Show, ShowRectangle, Transform and the mouse messages, pixel by pixel and event by event.
#include <gtest/gtest.h>

#include <cstring>

#include "ctrl_fixture.h"

namespace tessaron {
namespace {

using testing::ControlTest;
using testing::RecordedEvent;
using testing::RecordingSink;

// The engine's fit of a frame into a control of the given size, without a driver.
void Fit(CTessaronCtrl::Impl& c, int frameWidth, int frameHeight, int controlWidth, int controlHeight) {
  // The frame size is set before the call because the fit works from it. A 320 x 240 frame in 640
  // x 360 takes the smaller of 640 / 320 = 2 and 360 / 240 = 1.5, so the picture is 480 x 360 with
  // (640 - 480) / 2 = 80 pixels free on the left.
  c.m_vfw.m_nFrameWidth = frameWidth;
  c.m_vfw.m_nFrameHeight = frameHeight;
  c.m_vfw.FitCaptureWindowToParent(controlWidth, controlHeight);
}

TEST_F(ControlTest, ShowRectangleDrawsARedOutlineInsideItsRightAndBottomEdges) {
  // The right and bottom coordinates are exclusive: 10..50 by 10..40 paints columns 10 to 49 and
  // rows 10 to 39.
  ctrl->ShowRectangle(10, 10, 50, 40);
  const Surface& s = ctrl->surface();
  for (int y = 0; y < s.height(); ++y)
    for (int x = 0; x < s.width(); ++x) {
      const bool inside = x >= 10 && x <= 49 && y >= 10 && y <= 39;
      const bool edge = inside && (x == 10 || x == 49 || y == 10 || y == 39);
      // A repaint leaves a black frame one pixel wide around the white control, so these pixels
      // differ from the background even with no rectangle near them.
      const bool frame = x == 0 || y == 0 || x == s.width() - 1 || y == s.height() - 1;
      const Color expected = edge ? kRed : frame ? kBlack : kWhite;
      ASSERT_EQ(s.pixel(x, y), expected) << x << "," << y;
    }
  // Corners in either order, and coordinates outside the window, are clipped, not refused.
  ctrl->OnDraw();
  // The repaint just before wiped the first outline, so red at (49, 39) can come only from this
  // call with its corners swapped.
  ctrl->ShowRectangle(50, 40, 10, 10);
  EXPECT_EQ(s.pixel(49, 39), kRed);
  EXPECT_EQ(s.pixel(50, 40), kWhite);
  ctrl->ShowRectangle(-100, -100, 100000, 100000);
  // The two y values lie 4000000000 apart, more than a 32-bit int holds, so a height computed
  // before clipping would overflow. Only the left edge at x = 380 falls inside the 384 pixel wide
  // control, and it crosses row 0.
  ctrl->ShowRectangle(380, 280, 2000000000, -2000000000);
  EXPECT_EQ(s.pixel(380, 0), kRed);
  // The next repaint covers it.
  ctrl->OnDraw();
  EXPECT_EQ(s.pixel(10, 10), kWhite);
}

// A 4 x 3 colour image whose pixel (x, y from the top) is (b=x, g=y, r=200).
LONG MakePatternImage(CTessaronCtrl& ctrl) {
  // The caller owns the returned handle and has to release it.
  const LONG image = ctrl.CreateColorImageHandle(4, 3);
  auto* p = reinterpret_cast<uint8_t*>(ctrl.GetDataPointer(image));
  // Four pixels of 3 bytes make 12, already a multiple of four, so the rows carry no padding.
  const int stride = 12;
  for (int y = 0; y < 3; ++y)
    for (int x = 0; x < 4; ++x) {
      // The top row lies last in memory: y = 0 starts at byte 24, y = 2 at byte 0.
      uint8_t* px = p + (2 - y) * stride + 3 * x;  // bottom-up
      px[0] = static_cast<uint8_t>(x);
      px[1] = static_cast<uint8_t>(y);
      px[2] = 200;
    }
  return image;
}

TEST_F(ControlTest, ShowUnscaledDrawsAtTheTopLeftAtItsOwnSizeEvenInASmallerWindow) {
  ctrl->SetScaledDisplay(VARIANT_FALSE);
  const LONG image = MakePatternImage(*ctrl);
  ctrl->Show(image);
  const Surface& s = ctrl->surface();
  // Surface colours read 0xRRGGBB, so pixel (3, 2) of the pattern is 0xC80203. Each pixel has its
  // own colour, which exposes a flipped or shifted picture.
  for (int y = 0; y < 3; ++y)
    for (int x = 0; x < 4; ++x) EXPECT_EQ(s.pixel(x, y), (200u << 16) | (y << 8) | x) << x << "," << y;
  EXPECT_EQ(s.pixel(4, 0), kBlack) << "top frame beside the picture";
  EXPECT_EQ(s.pixel(4, 1), kWhite);
  // The window is now smaller than the 4 x 3 picture, which must be cut and not shrunk: (2, 1)
  // still shows the pattern's own pixel (2, 1). The reference s is read on across OnSize, so
  // surface() has to keep naming the same object.
  ctrl->OnSize(3, 2);
  ctrl->Show(image);
  EXPECT_EQ(s.pixel(2, 1), (200u << 16) | (1 << 8) | 2);
  // Handle 0 and released handles draw nothing.
  ctrl->OnSize(8, 8);
  ctrl->Show(0);
  ctrl->Show(testing::ReleasedHandle(*ctrl));
  // (1, 1) lies inside the black frame and within the area a 4 x 3 picture would cover, so white
  // proves that neither call drew.
  EXPECT_EQ(s.pixel(1, 1), kWhite);
  ctrl->ReleaseImageHandle(image);
}

TEST_F(ControlTest, ShowScaledInVideoModeFillsTheEnginesDisplayRectangle) {
  ctrl->OnSize(400, 240);
  // OnSize changes the control and Fit the engine's rectangle; the test gives both the same size,
  // as no driver is there to do it.
  Fit(impl(), 320, 240, 400, 240);
  ASSERT_EQ(impl().m_vfw.m_nOffsetX, 40);
  const LONG image = ctrl->CreateColorImageHandle(320, 240);
  auto* p = reinterpret_cast<uint8_t*>(ctrl->GetDataPointer(image));
  // Steps of 3 hit whole pixels across the buffer because a row of 320 * 3 = 960 bytes needs no
  // padding.
  for (int i = 0; i < ctrl->GetImageDataSize(image); i += 3) {
    p[i] = 0x10;
    p[i + 1] = 0x20;
    p[i + 2] = 0x30;
  }
  ctrl->Show(image);
  const Surface& s = ctrl->surface();
  for (int y = 0; y < 240; y += 7)
    for (int x = 0; x < 400; ++x) {
      // The picture covers columns 40 to 359 from row 0 on, over the black frame. The second
      // branch leaves out the frame pixels beside it, which are neither picture nor white.
      if (x >= 40 && x < 360) {
        ASSERT_EQ(s.pixel(x, y), 0x302010u) << x << "," << y;
      } else if (x > 0 && x < 399 && y > 0 && y < 239) {
        ASSERT_EQ(s.pixel(x, y), kWhite) << x << "," << y;
      }
    }
  // Scaled by 1.5 into 640 x 360: 480 x 360 at (80, 0).
  ctrl->OnSize(640, 360);
  Fit(impl(), 320, 240, 640, 360);
  ctrl->Show(image);
  // Columns 80 to 80 + 480 - 1 = 559 belong to the picture; the four probes stand on both sides of
  // its left and right edges.
  EXPECT_EQ(s.pixel(80, 100), 0x302010u);
  EXPECT_EQ(s.pixel(559, 359), 0x302010u);
  EXPECT_EQ(s.pixel(79, 100), kWhite);
  EXPECT_EQ(s.pixel(560, 100), kWhite);
  // A gray image goes through its palette.
  const LONG gray = ctrl->CreateGrayImageHandle(320, 240);
  std::memset(reinterpret_cast<void*>(ctrl->GetDataPointer(gray)), 0x42, ctrl->GetImageDataSize(gray));
  ctrl->Show(gray);
  // Palette entry 0x42 is the gray 0x424242. The colour image had left 0x302010 here, so the
  // change shows that the gray one was drawn.
  EXPECT_EQ(s.pixel(300, 200), 0x424242u);
  // In a mode other than 0 and 1 nothing is drawn.
  ctrl->OnDraw();
  impl().m_mode = 2;
  ctrl->Show(image);
  EXPECT_EQ(s.pixel(300, 200), kWhite);
  // The mode was set by hand, so it goes back to the starting value before TearDown destroys the
  // control.
  impl().m_mode = 0;
  ctrl->ReleaseImageHandle(image);
  ctrl->ReleaseImageHandle(gray);
}

TEST_F(ControlTest, TransformUsesTheEnginesScaleAndOffsetsInEveryMode) {
  LONG dx = 0, dy = 0;
  Fit(impl(), 320, 240, 400, 240);
  // A picture position becomes a control position by scaling first and adding the offset after: 10
  // * 1 + 40 = 50 here, and 100 * 1.5 + 80 = 230 below.
  ctrl->Transform(10, 20, &dx, &dy);
  EXPECT_EQ(dx, 50);
  EXPECT_EQ(dy, 20);
  Fit(impl(), 320, 240, 640, 360);
  ctrl->Transform(100, 100, &dx, &dy);
  EXPECT_EQ(dx, 230);
  EXPECT_EQ(dy, 150);
  impl().m_mode = 1;
  ctrl->SetScaledDisplay(VARIANT_FALSE);
  ctrl->Transform(100, 100, &dx, &dy);
  EXPECT_EQ(dx, 230) << "whatever the mode and ScaledDisplay";
}

// The cases fill these fields by position, so a new field or another order means changing each row
// of the table.
struct MouseCase {
  const char* what;
  int frameWidth, frameHeight, controlWidth, controlHeight;
  short mode;
  VARIANT_BOOL scaled;
  LONG x, y;    // control coordinates of a left click
  LONG ex, ey;  // position in the events
};

class MouseMapping : public ControlTest, public ::testing::WithParamInterface<MouseCase> {};

// The mapping undoes Transform: (230 - 80) / 1.5 = 100 and 150 / 1.5 = 100. It applies only in
// mode 0 with scaling on; otherwise the control coordinates pass unchanged.
TEST_P(MouseMapping, LeftClickFiresDownAndUpAtTheMappedPosition) {
  const MouseCase& m = GetParam();
  Fit(impl(), m.frameWidth, m.frameHeight, m.controlWidth, m.controlHeight);
  impl().m_mode = m.mode;
  // VARIANT_TRUE is -1 and TRUE is 1, so the value is converted and not copied.
  impl().m_scaledDisplay = m.scaled ? TRUE : FALSE;
  RecordingSink sink;
  ctrl->AdviseMouseEvents(&sink);
  ctrl->OnLButtonDown(MK_LBUTTON, m.x, m.y);
  ctrl->OnMouseMove(MK_LBUTTON, m.x, m.y);
  ctrl->OnLButtonUp(0, m.x, m.y);
  const std::vector<RecordedEvent> expected = {{'D', LEFT_BUTTON, 0, m.ex, m.ey},
                                               {'M', LEFT_BUTTON, 0, m.ex, m.ey},
                                               {'U', LEFT_BUTTON, 0, m.ex, m.ey}};
  EXPECT_EQ(sink.events, expected) << m.what;
  impl().m_mode = 0;
}

// Positions are not clipped to the picture: x = 20 gives (20 - 80) / 1.5 = -40, and 5000 gives
// 3280. At x = 79 the result is -0.67, which becomes 0 where rounding down would give -1. The last
// row has a 0 x 0 frame and expects the click unmapped.
INSTANTIATE_TEST_SUITE_P(
    Cases, MouseMapping,
    ::testing::Values(
        MouseCase{"scale 1, offset 40", 320, 240, 400, 240, 0, VARIANT_TRUE, 50, 20, 10, 20},
        MouseCase{"scale 1.5, offset 80", 320, 240, 640, 360, 0, VARIANT_TRUE, 230, 150, 100, 100},
        MouseCase{"ScaledDisplay off", 320, 240, 640, 360, 0, VARIANT_FALSE, 230, 150, 230, 150},
        MouseCase{"Sequence mode", 320, 240, 640, 360, 1, VARIANT_TRUE, 230, 150, 230, 150},
        MouseCase{"left of the picture", 320, 240, 640, 360, 0, VARIANT_TRUE, 20, 150, -40, 100},
        MouseCase{"truncated toward zero", 320, 240, 640, 360, 0, VARIANT_TRUE, 79, 1, 0, 0},
        MouseCase{"outside the control", 320, 240, 640, 360, 0, VARIANT_TRUE, 5000, -30, 3280, -20},
        MouseCase{"before any fit", 0, 0, 384, 288, 0, VARIANT_TRUE, 7, 9, 7, 9}));

TEST_F(ControlTest, HeldButtonsCaptureAndRelease) {
  RecordingSink sink;
  ctrl->AdviseMouseEvents(&sink);
  // With scaling off the coordinates arrive as sent, so the number in each call identifies its
  // event.
  impl().m_scaledDisplay = FALSE;
  EXPECT_FALSE(ctrl->HasMouseCapture());
  ctrl->OnLButtonDown(MK_LBUTTON, 1, 1);
  EXPECT_TRUE(ctrl->HasMouseCapture());
  EXPECT_TRUE(ctrl->HasFocus()) << "a left press takes the focus";
  ctrl->OnRButtonDown(MK_LBUTTON | MK_RBUTTON, 2, 2);
  ctrl->OnMouseMove(MK_LBUTTON | MK_RBUTTON, 3, 3);
  ctrl->OnRButtonUp(MK_LBUTTON, 4, 4);
  EXPECT_TRUE(ctrl->HasMouseCapture()) << "still one button held";
  ctrl->OnLButtonUp(0, 5, 5);
  EXPECT_FALSE(ctrl->HasMouseCapture());
  ctrl->OnMouseMove(0, 6, 6);
  ctrl->OnLButtonUp(0, 7, 7);  // nothing held: no event
  // A press or release names the one button that changed, while a move carries the sum of those
  // held: 1 + 2 = 3, then 0.
  const std::vector<RecordedEvent> expected = {{'D', 1, 0, 1, 1}, {'D', 2, 0, 2, 2}, {'M', 3, 0, 3, 3},
                                               {'U', 2, 0, 4, 4}, {'U', 1, 0, 5, 5}, {'M', 0, 0, 6, 6}};
  EXPECT_EQ(sink.events, expected);
}

TEST_F(ControlTest, ShiftComesFromTheKeyState) {
  RecordingSink sink;
  ctrl->AdviseMouseEvents(&sink);
  impl().m_scaledDisplay = FALSE;
  ctrl->OnKeyDown(VK_SHIFT);
  ctrl->OnRButtonDown(MK_RBUTTON, 0, 0);
  ctrl->OnRButtonUp(0, 0, 0);
  // Shift has to be let go here, or the next press would report 7 and not Ctrl 2 + Alt 4 = 6.
  ctrl->OnKeyUp(VK_SHIFT);
  ctrl->OnKeyDown(VK_CONTROL);
  ctrl->OnKeyDown(VK_MENU);
  ctrl->OnRButtonDown(MK_RBUTTON, 0, 0);
  ctrl->SetKeyState(0);
  ctrl->OnRButtonUp(MK_SHIFT, 0, 0);  // the message's own Shift flag counts too
  // This stops the test before the indexing below could run past the end of the events.
  ASSERT_EQ(sink.events.size(), 4u);
  EXPECT_EQ(sink.events[0].shift, 1);
  EXPECT_EQ(sink.events[1].shift, 1);
  EXPECT_EQ(sink.events[2].shift, 6);
  EXPECT_EQ(sink.events[3].shift, 1);
  EXPECT_FALSE(ctrl->HasFocus()) << "a right press does not take the focus";
}

TEST_F(ControlTest, MiddleButtonAndDoubleClicksAreNotMapped) {
  Fit(impl(), 320, 240, 640, 360);
  RecordingSink sink;
  ctrl->AdviseMouseEvents(&sink);
  // The same point is used for both buttons: the middle one reports 230, 150 as it came, the left
  // one 100, 100.
  ctrl->OnMButtonDown(MK_MBUTTON, 230, 150);
  ctrl->OnMButtonUp(0, 230, 150);
  ctrl->OnLButtonDown(MK_LBUTTON, 230, 150);
  ctrl->OnLButtonUp(0, 230, 150);
  ctrl->OnLButtonDblClk(MK_LBUTTON, 230, 150);  // holds the button, fires no second MouseDown
  EXPECT_TRUE(ctrl->HasMouseCapture());
  ctrl->OnLButtonUp(0, 230, 150);
  EXPECT_FALSE(ctrl->HasMouseCapture());
  // The double click adds a release without a press, so a sink cannot count on the two coming in
  // pairs.
  const std::vector<RecordedEvent> expected = {{'D', 4, 0, 230, 150},
                                               {'U', 4, 0, 230, 150},
                                               {'D', 1, 0, 100, 100},
                                               {'U', 1, 0, 100, 100},
                                               {'U', 1, 0, 100, 100}};
  EXPECT_EQ(sink.events, expected);
}

TEST_F(ControlTest, EventsReachEverySinkUntilItUnadvises) {
  RecordingSink a, b;
  impl().m_scaledDisplay = FALSE;
  const DWORD ca = ctrl->AdviseMouseEvents(&a);
  const DWORD cb = ctrl->AdviseMouseEvents(&b);
  EXPECT_NE(ca, 0u);
  EXPECT_NE(ca, cb);
  // 0 is the answer for a null sink, which is why a valid cookie must differ from it.
  EXPECT_EQ(ctrl->AdviseMouseEvents(nullptr), 0u);
  ctrl->OnMouseMove(0, 1, 2);
  EXPECT_TRUE(ctrl->UnadviseMouseEvents(ca));
  EXPECT_FALSE(ctrl->UnadviseMouseEvents(ca));
  ctrl->OnMouseMove(0, 3, 4);
  EXPECT_EQ(a.events.size(), 1u);
  EXPECT_EQ(b.events.size(), 2u);

  // A sink that unadvises another while an event is delivered: the other gets nothing more.
  struct Unadviser : MouseEventSink {
    CTessaronCtrl* ctrl = nullptr;
    DWORD victim = 0;
    // This calls back into the control while it is still delivering the event, so the delivery has
    // to cope with its sinks changing under it.
    void MouseDown(short, short, int32_t, int32_t) override { ctrl->UnadviseMouseEvents(victim); }
    void MouseMove(short, short, int32_t, int32_t) override {}
    void MouseUp(short, short, int32_t, int32_t) override {}
  } unadviser;
  unadviser.ctrl = ctrl.get();
  RecordingSink c;
  ctrl->UnadviseMouseEvents(cb);
  // The unadviser is advised before c so that its turn comes first; c's cookie, the victim, is
  // known only once c is advised too.
  ctrl->AdviseMouseEvents(&unadviser);
  unadviser.victim = ctrl->AdviseMouseEvents(&c);
  ctrl->OnLButtonDown(0, 0, 0);
  // Delivering from a plain copy of the sinks taken at the start would still reach c and fail
  // here.
  EXPECT_TRUE(c.events.empty());
}

}  // namespace
}  // namespace tessaron
