// The control's events and the input it takes from its host.
//
// Events: MouseDown, MouseMove and MouseUp (the stock mouse events, dispatch ids -605, -606, -607),
// delivered on the host's thread to every sink the host registered with
// CTessaronCtrl::AdviseMouseEvents. Button: 1 left, 2 right, 4 middle (in MouseMove the sum of the held
// buttons). Shift: 1 Shift, 2 Ctrl, 4 Alt, summed. x, y: the position, in picture coordinates when the
// live picture is scaled (ScaledDisplay in Video mode), else in control coordinates.
#pragma once

#include <cstdint>

namespace tessaron {

inline constexpr int32_t DISPID_MOUSEDOWN = -605;
inline constexpr int32_t DISPID_MOUSEMOVE = -606;
inline constexpr int32_t DISPID_MOUSEUP = -607;

// Button values of the events.
inline constexpr short LEFT_BUTTON = 1;
inline constexpr short RIGHT_BUTTON = 2;
inline constexpr short MIDDLE_BUTTON = 4;
// Shift values of the events.
inline constexpr short SHIFT_MASK = 1;
inline constexpr short CTRL_MASK = 2;
inline constexpr short ALT_MASK = 4;

// Key flags that come with a mouse message, as the platform numbers them.
inline constexpr uint32_t MK_LBUTTON = 0x0001;
inline constexpr uint32_t MK_RBUTTON = 0x0002;
inline constexpr uint32_t MK_SHIFT = 0x0004;
inline constexpr uint32_t MK_CONTROL = 0x0008;
inline constexpr uint32_t MK_MBUTTON = 0x0010;

// Virtual key codes of the modifier keys (OnKeyDown / OnKeyUp).
inline constexpr uint32_t VK_SHIFT = 0x10;
inline constexpr uint32_t VK_CONTROL = 0x11;
inline constexpr uint32_t VK_MENU = 0x12;  // Alt

class MouseEventSink {
 public:
  virtual ~MouseEventSink() = default;
  virtual void MouseDown(short Button, short Shift, int32_t x, int32_t y) = 0;
  virtual void MouseMove(short Button, short Shift, int32_t x, int32_t y) = 0;
  virtual void MouseUp(short Button, short Shift, int32_t x, int32_t y) = 0;
};

}  // namespace tessaron
