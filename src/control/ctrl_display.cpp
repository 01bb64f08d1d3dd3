// CTessaronCtrl: Show, Transform, ShowRectangle and the mouse messages.
#include <cmath>
#include <limits>

#include "control/ctrl_impl.h"
#include "image/image_table.h"
#include "tessaron/host_services.h"
#include "tessaron/tessaron_ctrl.h"
#include "trace/trace_it.h"

namespace tessaron {

namespace {

// Draws pictures and outlines on the control's surface and turns mouse and key messages into
// events for the registered sinks. Press and release messages update the button, capture and
// double-click state in Impl first, and only then does Fire call the sinks, so a sink that asks
// the control sees the new state. Modifier keys are remembered from the key messages and joined
// with the flags of each mouse message. Truncate cuts scaled coordinates toward zero, limits them
// to the LONG range and turns NaN into 0.
LONG Truncate(double v) {
  if (std::isnan(v)) return 0;
  // The limits are tested first because converting a double outside the integer's range is
  // undefined.
  if (v >= 2147483647.0) return std::numeric_limits<LONG>::max();
  if (v <= -2147483648.0) return std::numeric_limits<LONG>::min();
  return static_cast<LONG>(std::trunc(v));
}

enum class MouseEvent { Down, Move, Up };

void Fire(CTessaronCtrl::Impl& c, MouseEvent event, short button, short shift, LONG x, LONG y) {
  // A sink may unadvise itself (or another) while it runs: work on a copy and skip the ones gone.
  const auto sinks = c.sinks;
  for (const auto& [cookie, sink] : sinks) {
    bool live = false;
    // The current list is searched again before each call, by cookie and sink together, so a sink
    // removed by an earlier one gets nothing more. Sinks added meanwhile are not in the copy and
    // wait for the next event.
    for (const auto& s : c.sinks) live = live || (s.first == cookie && s.second == sink);
    if (!live) continue;
    switch (event) {
      case MouseEvent::Down:
        sink->MouseDown(button, shift, x, y);
        break;
      case MouseEvent::Move:
        sink->MouseMove(button, shift, x, y);
        break;
      case MouseEvent::Up:
        sink->MouseUp(button, shift, x, y);
        break;
    }
  }
}

// Either source is enough to set Shift or Ctrl. Mouse messages carry no Alt flag, so Alt can come
// only from keyState.
short ShiftState(const CTessaronCtrl::Impl& c, uint32_t flags) {
  short shift = c.keyState;
  if (flags & MK_SHIFT) shift |= SHIFT_MASK;
  if (flags & MK_CONTROL) shift |= CTRL_MASK;
  return shift;
}

// Control to picture coordinates: only with ScaledDisplay in Video mode, the inverse of Transform.
void MapPoint(const CTessaronCtrl::Impl& c, LONG& x, LONG& y) {
  if (!c.m_scaledDisplay || c.m_mode != 0) return;
  const double s = c.m_vfw.m_dScale;
  // Written as !(s > 0.0) so that NaN is refused along with zero and negative scales.
  if (!(s > 0.0) || !std::isfinite(s)) return;  // no fitted picture to map into
  // Undoes Transform in reverse order, offset first and then scale: at scale 0.5 and offset 10,
  // 110 maps back to 200. Both directions cut fractions, so a round trip can be off by a pixel.
  x = Truncate((static_cast<double>(x) - c.m_vfw.m_nOffsetX) / s);
  y = Truncate((static_cast<double>(y) - c.m_vfw.m_nOffsetY) / s);
}

void ButtonDown(CTessaronCtrl::Impl& c, short button, uint32_t flags, LONG x, LONG y) {
  if (button == LEFT_BUTTON) c.focus = true;
  // Tested before the new bit is set: the first button takes the capture, and further buttons
  // pressed meanwhile leave it alone.
  if (c.buttonState == 0) c.mouseCapture = true;
  c.buttonState = static_cast<short>(c.buttonState | button);
  c.dblClkState = static_cast<short>(c.dblClkState & ~button);
  Fire(c, MouseEvent::Down, button, ShiftState(c, flags), x, y);
}

void ButtonUp(CTessaronCtrl::Impl& c, short button, uint32_t flags, LONG x, LONG y) {
  // With no button recorded as held, for instance after OnCaptureChanged cleared the state, the
  // release is dropped and no MouseUp fires.
  if (c.buttonState == 0) return;
  c.buttonState = static_cast<short>(c.buttonState & ~button);
  // The capture ends only with the last button, so it is tested after this button's bit is
  // cleared.
  if (c.buttonState == 0) c.mouseCapture = false;
  c.dblClkState = static_cast<short>(c.dblClkState & ~button);
  Fire(c, MouseEvent::Up, button, ShiftState(c, flags), x, y);
}

// A double click is the second press of a click: it holds the button (and the capture) so that its
// release ends it, but fires no second MouseDown.
void ButtonDblClk(CTessaronCtrl::Impl& c, short button) {
  if (c.buttonState == 0) c.mouseCapture = true;
  c.buttonState = static_cast<short>(c.buttonState | button);
  c.dblClkState = static_cast<short>(c.dblClkState | button);
}

}  // namespace

// Modes other than 0 and 1 return before the repaint is requested, since nothing was drawn.
void CTessaronCtrl::Show(LONG image) {
  Impl& c = *m_impl;
  g_TraceIt.Write("Control - Show");
  const ImageClass* img = ImageTable::instance().Find(image);
  // Both engines' Draw take the surface's lock (the preview paints it from its streaming thread).
  if (c.m_mode == 0)
    c.m_vfw.Draw(&c.surface, img, c.m_scaledDisplay);
  else if (c.m_mode == 1)
    c.m_avi.Draw(&c.surface, img, c.m_scaledDisplay);
  else
    return;
  c.host.invalidate();
}

// Picture to control coordinates with the live engine's scale and offsets: at scale 0.5 and offset
// 10, 200 becomes 110. Unlike MapPoint it tests neither the mode nor ScaledDisplay. Either output
// pointer may be null.
void CTessaronCtrl::Transform(LONG sx, LONG sy, LONG* dx, LONG* dy) {
  const Impl& c = *m_impl;
  const double s = c.m_vfw.m_dScale;
  const LONG x = Truncate(sx * s + c.m_vfw.m_nOffsetX);
  const LONG y = Truncate(sy * s + c.m_vfw.m_nOffsetY);
  if (dx) *dx = x;
  if (dy) *dy = y;
}

void CTessaronCtrl::ShowRectangle(LONG x0, LONG y0, LONG x1, LONG y1) {
  Impl& c = *m_impl;
  // The corners in either order, as the platform's rectangle drawing takes them.
  const RECT r{std::min(x0, x1), std::min(y0, y1), std::max(x0, x1), std::max(y0, y1)};
  {
    // The block releases the lock before invalidate(): std::mutex is not recursive, so a host
    // repainting at once on this thread would otherwise hang on it.
    std::lock_guard<std::mutex> lock(c.surface.lock());
    c.surface.rectangleOutline(r, kRed);
  }
  c.host.invalidate();
}

void CTessaronCtrl::OnLButtonDown(uint32_t flags, LONG x, LONG y) {
  g_TraceIt.Write("Control - OnLButtonDown");
  MapPoint(*m_impl, x, y);
  ButtonDown(*m_impl, LEFT_BUTTON, flags, x, y);
}

void CTessaronCtrl::OnLButtonUp(uint32_t flags, LONG x, LONG y) {
  g_TraceIt.Write("Control - OnLButtonUp");
  MapPoint(*m_impl, x, y);
  ButtonUp(*m_impl, LEFT_BUTTON, flags, x, y);
}

void CTessaronCtrl::OnRButtonDown(uint32_t flags, LONG x, LONG y) {
  g_TraceIt.Write("Control - OnRButtonDown");
  MapPoint(*m_impl, x, y);
  ButtonDown(*m_impl, RIGHT_BUTTON, flags, x, y);
}

void CTessaronCtrl::OnRButtonUp(uint32_t flags, LONG x, LONG y) {
  g_TraceIt.Write("Control - OnRButtonUp");
  MapPoint(*m_impl, x, y);
  ButtonUp(*m_impl, RIGHT_BUTTON, flags, x, y);
}

// The button argument of a move is the mask of all buttons held, not a single button as for a
// press or release.
void CTessaronCtrl::OnMouseMove(uint32_t flags, LONG x, LONG y) {
  MapPoint(*m_impl, x, y);
  Fire(*m_impl, MouseEvent::Move, m_impl->buttonState, ShiftState(*m_impl, flags), x, y);
}

void CTessaronCtrl::OnMButtonDown(uint32_t flags, LONG x, LONG y) {
  ButtonDown(*m_impl, MIDDLE_BUTTON, flags, x, y);
}
void CTessaronCtrl::OnMButtonUp(uint32_t flags, LONG x, LONG y) {
  ButtonUp(*m_impl, MIDDLE_BUTTON, flags, x, y);
}
void CTessaronCtrl::OnLButtonDblClk(uint32_t, LONG, LONG) { ButtonDblClk(*m_impl, LEFT_BUTTON); }
void CTessaronCtrl::OnRButtonDblClk(uint32_t, LONG, LONG) { ButtonDblClk(*m_impl, RIGHT_BUTTON); }
void CTessaronCtrl::OnMButtonDblClk(uint32_t, LONG, LONG) { ButtonDblClk(*m_impl, MIDDLE_BUTTON); }

// Records a modifier until its OnKeyUp or a SetKeyState, so that later mouse events can report it.
void CTessaronCtrl::OnKeyDown(uint32_t virtualKey) {
  Impl& c = *m_impl;
  if (virtualKey == VK_SHIFT) c.keyState |= SHIFT_MASK;
  if (virtualKey == VK_CONTROL) c.keyState |= CTRL_MASK;
  if (virtualKey == VK_MENU) c.keyState |= ALT_MASK;
}

void CTessaronCtrl::OnKeyUp(uint32_t virtualKey) {
  Impl& c = *m_impl;
  if (virtualKey == VK_SHIFT) c.keyState &= ~SHIFT_MASK;
  if (virtualKey == VK_CONTROL) c.keyState &= ~CTRL_MASK;
  if (virtualKey == VK_MENU) c.keyState &= ~ALT_MASK;
}

// Replaces all three modifiers at once and drops any other bits.
void CTessaronCtrl::SetKeyState(short shiftState) {
  m_impl->keyState = static_cast<short>(shiftState & (SHIFT_MASK | CTRL_MASK | ALT_MASK));
}

void CTessaronCtrl::OnKillFocus() { m_impl->focus = false; }
bool CTessaronCtrl::HasMouseCapture() const { return m_impl->mouseCapture; }
bool CTessaronCtrl::HasFocus() const { return m_impl->focus; }

// Once the capture is lost the releases may never arrive, so all button state is cleared without
// firing MouseUp; a late release is then ignored by ButtonUp.
void CTessaronCtrl::OnCaptureChanged() {
  m_impl->mouseCapture = false;
  m_impl->buttonState = 0;
  m_impl->dblClkState = 0;
}

}  // namespace tessaron
