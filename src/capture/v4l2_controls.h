// The controls of a V4L2 device node, asked and set through its descriptor: the one query that the
// driver's video source dialog and the public device API both use.
//
// VIDIOC_QUERY_EXT_CTRL (VIDIOC_QUERYCTRL on old kernels), VIDIOC_QUERYMENU, VIDIOC_G/S_CTRL
// (VIDIOC_G/S_EXT_CTRLS for 64-bit ones). Integer, 64-bit integer, boolean, menu and integer-menu
// controls, and buttons; control-class headers, compound controls and menus without an entry are left
// out. Names are the control names in lower case with '_' for other characters, as v4l2-ctl shows them.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "tessaron/video_devices.h"

namespace tessaron {

struct V4l2ControlEntry {
  VideoControl info;                 // menu values are V4L2 menu indices
  std::vector<int64_t> menuIndices;  // V4L2 index of each menu entry, in order
};

// Every control of the node. *error: 0, or -errno of a query that failed otherwise than by reaching
// the end of the list (-ENODEV when the device is gone).
std::vector<V4l2ControlEntry> QueryV4l2Controls(int fd, int* error);

// Sets a control to a V4L2 value (a menu: its V4L2 index). 0 or -errno.
int SetV4l2ControlValue(int fd, uint32_t id, VideoControlType type, int64_t value);

// The v4l2-ctl style name of a control's text.
std::string V4l2ControlName(const char* text, size_t size);

}  // namespace tessaron
