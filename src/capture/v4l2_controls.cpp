// The controls of a V4L2 device: the one query behind the video source dialog and the device API, and
// the driver's controls() / setControl().
#include "capture/v4l2_controls.h"

#include <linux/videodev2.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>

#include "capture/v4l2_driver.h"
#include "capture/v4l2_io.h"

namespace tessaron {

// Runs of other characters collapse into one underscore and none stays at either end: "White
// Balance Temperature, Auto" becomes white_balance_temperature_auto, because the space after the
// comma finds an underscore already there. Text without ASCII letters or digits gives an empty
// name, which queryControls replaces with the control's id. strnlen stops at size, so the text
// need not be terminated.
std::string V4l2ControlName(const char* text, size_t size) {
  std::string s;
  const size_t n = strnlen(text, size);
  for (size_t i = 0; i < n; ++i) {
    const unsigned char c = static_cast<unsigned char>(text[i]);
    if ((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9')) {
      s += static_cast<char>(c);
    } else if (c >= 'A' && c <= 'Z') {
      s += static_cast<char>(c - 'A' + 'a');
    } else if (!s.empty() && s.back() != '_') {
      s += '_';
    }
  }
  while (!s.empty() && s.back() == '_') s.pop_back();
  return s;
}

namespace {

// Returns false for the types not listed, such as control-class headers, and leaves *type
// untouched; QueryV4l2Controls then drops the control.
bool TypeOf(uint32_t v4l2Type, VideoControlType* type) {
  switch (v4l2Type) {
    case V4L2_CTRL_TYPE_INTEGER:
      *type = VideoControlType::Integer;
      return true;
    case V4L2_CTRL_TYPE_INTEGER64:
      *type = VideoControlType::Integer64;
      return true;
    case V4L2_CTRL_TYPE_BOOLEAN:
      *type = VideoControlType::Boolean;
      return true;
    case V4L2_CTRL_TYPE_MENU:
      *type = VideoControlType::Menu;
      return true;
    case V4L2_CTRL_TYPE_INTEGER_MENU:
      *type = VideoControlType::IntegerMenu;
      return true;
    case V4L2_CTRL_TYPE_BUTTON:
      *type = VideoControlType::Button;
      return true;
    default:
      return false;
  }
}

}  // namespace

// Walks the list by asking for the control after the last id seen, until the driver answers
// -EINVAL. Another error also ends the walk and goes to *error, but the controls read so far are
// still returned.
std::vector<V4l2ControlEntry> QueryV4l2Controls(int fd, int* error) {
  std::vector<V4l2ControlEntry> list;
  *error = 0;
  bool extended = true;
  uint32_t nextId = V4L2_CTRL_FLAG_NEXT_CTRL;
  // The bound ends the walk even if a driver keeps handing out ids without reaching an end.
  for (int guard = 0; guard < 4096; ++guard) {
    v4l2_query_ext_ctrl q{};
    if (extended) {
      q.id = nextId;
      const int e = Xioctl(fd, VIDIOC_QUERY_EXT_CTRL, &q);
      // Only the very first call can switch to the older query. The same pass then runs on into
      // the block below with nextId unchanged, so the first control is not lost; a later -ENOTTY
      // counts as an error.
      if (e == -ENOTTY && guard == 0) {
        extended = false;
      } else if (e < 0) {
        if (e != -EINVAL) *error = e;
        break;
      }
    }
    if (!extended) {
      v4l2_queryctrl c{};
      c.id = nextId;
      const int e = Xioctl(fd, VIDIOC_QUERYCTRL, &c);
      if (e < 0) {
        if (e != -EINVAL) *error = e;
        break;
      }
      // The old answer is copied into the extended structure so that the code below serves both
      // queries. nr_of_dims stays 0 from the initialiser, so these controls pass the array test.
      q.id = c.id;
      q.type = c.type;
      std::memcpy(q.name, c.name, sizeof(c.name));
      q.minimum = c.minimum;
      q.maximum = c.maximum;
      q.step = static_cast<uint64_t>(c.step);
      q.default_value = c.default_value;
      q.flags = c.flags;
    }
    // Must come before the first continue below, or a skipped control would be asked for again
    // until the guard runs out. Id 0x00980900 gives 0x80980900, which means the first control
    // after it.
    nextId = q.id | V4L2_CTRL_FLAG_NEXT_CTRL;

    if (q.nr_of_dims != 0 || (q.flags & V4L2_CTRL_FLAG_HAS_PAYLOAD)) continue;
    V4l2ControlEntry entry;
    VideoControl& v = entry.info;
    if (!TypeOf(q.type, &v.type)) continue;
    v.id = q.id;
    v.label = std::string(q.name, strnlen(q.name, sizeof(q.name)));
    v.name = V4l2ControlName(q.name, sizeof(q.name));
    v.flags = q.flags;
    v.minimum = q.minimum;
    v.maximum = q.maximum;
    // A step of 0 is raised to 1.
    v.step = std::max<int64_t>(static_cast<int64_t>(q.step), 1);
    v.defaultValue = q.default_value;

    // The current value.
    int64_t value = q.default_value;
    // v4l2_control holds only 32 bits, so a 64-bit value has to go through the extended call. If
    // either kind of read fails, value keeps the default set above.
    if (v.type == VideoControlType::Integer64) {
      v4l2_ext_control c{};
      c.id = q.id;
      v4l2_ext_controls cs{};
      cs.which = V4L2_CTRL_WHICH_CUR_VAL;
      cs.count = 1;
      cs.controls = &c;
      if (Xioctl(fd, VIDIOC_G_EXT_CTRLS, &cs) == 0) value = c.value64;
    } else if (v.type != VideoControlType::Button && !(q.flags & V4L2_CTRL_FLAG_WRITE_ONLY)) {
      v4l2_control c{};
      c.id = q.id;
      if (Xioctl(fd, VIDIOC_G_CTRL, &c) == 0) value = c.value;
    }
    v.value = v.type == VideoControlType::Button ? 0 : value;
    if (v.type == VideoControlType::Button) {
      v.minimum = 0;
      v.maximum = 1;
      v.defaultValue = 0;
    }

    if (v.type == VideoControlType::Menu || v.type == VideoControlType::IntegerMenu) {
      // A menu may have gaps: the query fails for an index the driver does not offer, and that
      // index is passed over. The 1024 limit bounds the number of calls when a driver reports a
      // huge range.
      for (int64_t i = q.minimum; i <= q.maximum && i - q.minimum < 1024; ++i) {
        v4l2_querymenu m{};
        m.id = q.id;
        m.index = static_cast<uint32_t>(i);
        if (Xioctl(fd, VIDIOC_QUERYMENU, &m) < 0) continue;
        VideoControlMenuEntry e;
        e.value = i;
        if (v.type == VideoControlType::Menu) {
          const char* n = reinterpret_cast<const char*>(m.name);
          e.name.assign(n, strnlen(n, sizeof(m.name)));
        } else {
          // An integer menu's entry carries a number in the union where a plain menu has its text,
          // so the number becomes the label.
          e.name = std::to_string(static_cast<long long>(m.value));
        }
        v.menu.push_back(std::move(e));
        entry.menuIndices.push_back(i);
      }
      if (v.menu.empty()) continue;
    }
    list.push_back(std::move(entry));
  }
  return list;
}

// Types other than Integer64 are narrowed to 32 bits here without a check, so the value passed
// must already fit.
int SetV4l2ControlValue(int fd, uint32_t id, VideoControlType type, int64_t value) {
  if (type == VideoControlType::Integer64) {
    v4l2_ext_control c{};
    c.id = id;
    c.value64 = value;
    v4l2_ext_controls cs{};
    cs.which = V4L2_CTRL_WHICH_CUR_VAL;
    cs.count = 1;
    cs.controls = &c;
    return Xioctl(fd, VIDIOC_S_EXT_CTRLS, &cs);
  }
  v4l2_control c{};
  c.id = id;
  c.value = static_cast<int32_t>(value);
  return Xioctl(fd, VIDIOC_S_CTRL, &c);
}

// ---------------------------------------------------------------------------------------------------
// The driver's controls for the video source dialog: disabled and read-only ones left out; a menu's
// value is the position in its list of choices.

bool V4l2Driver::hasSourceDialog() const { return !controls().empty(); }

// Both callers hold mutex_ while this runs. The list and *refs are built together under the same
// ids, so an id shown in the dialog leads setControl back to the V4L2 id, type and limits.
std::vector<DriverControl> V4l2Driver::queryControls(std::map<std::string, ControlRef>* refs) const {
  std::vector<DriverControl> list;
  int error = 0;
  const std::vector<V4l2ControlEntry> entries = QueryV4l2Controls(fd_.get(), &error);
  if (error == -ENODEV) const_cast<V4l2Driver*>(this)->markGone();
  for (const V4l2ControlEntry& entry : entries) {
    const VideoControl& v = entry.info;
    if (v.flags & (V4L2_CTRL_FLAG_DISABLED | V4L2_CTRL_FLAG_READ_ONLY)) continue;
    DriverControl d;
    d.label = v.label;
    std::string id = v.name;
    // Ids must be unique because they are the keys of *refs. A second control named gain with id
    // 0x00980913 becomes gain_0x00980913, and one with an empty name is called by the hex number
    // alone.
    if (id.empty() || refs->count(id)) {
      char hex[16];
      std::snprintf(hex, sizeof(hex), "0x%08x", v.id);
      id = id.empty() ? std::string(hex) : id + "_" + hex;
    }
    d.id = id;
    ControlRef ref;
    ref.id = v.id;
    ref.type = v.type;
    ref.minimum = v.minimum;
    ref.maximum = v.maximum;
    switch (v.type) {
      case VideoControlType::Integer:
      case VideoControlType::Integer64:
        d.kind = DriverControl::Kind::Integer;
        d.minimum = v.minimum;
        d.maximum = v.maximum;
        d.step = v.step;
        d.defaultValue = v.defaultValue;
        d.value = v.value;
        break;
      case VideoControlType::Boolean:
        d.kind = DriverControl::Kind::Boolean;
        d.minimum = 0;
        d.maximum = 1;
        d.defaultValue = v.defaultValue ? 1 : 0;
        d.value = v.value ? 1 : 0;
        break;
      case VideoControlType::Button:
        d.kind = DriverControl::Kind::Boolean;  // 1 presses it
        d.minimum = 0;
        d.maximum = 1;
        break;
      case VideoControlType::Menu:
      case VideoControlType::IntegerMenu:
        d.kind = DriverControl::Kind::Choice;
        // Turns V4L2 indices into list positions. With the indices 0, 1 and 3 on offer, a current
        // value of 3 becomes position 2, and menuIndices {0, 1, 3} lets setControl turn 2 back
        // into 3.
        for (size_t i = 0; i < v.menu.size(); ++i) {
          d.choices.push_back(v.menu[i].name);
          if (v.menu[i].value == v.defaultValue) d.defaultValue = static_cast<int64_t>(i);
          if (v.menu[i].value == v.value) d.value = static_cast<int64_t>(i);
        }
        ref.menuIndices = entry.menuIndices;
        d.minimum = 0;
        d.maximum = static_cast<int64_t>(d.choices.size()) - 1;
        break;
    }
    (*refs)[id] = std::move(ref);
    list.push_back(std::move(d));
  }
  return list;
}

// Takes mutex_, so it must not be called with that lock held. The map is filled apart and then
// replaces controlRefs_ whole, so that it matches the list just returned.
std::vector<DriverControl> V4l2Driver::controls() const {
  std::lock_guard<std::mutex> lock(mutex_);
  if (isGone()) return {};
  std::map<std::string, ControlRef> refs;
  std::vector<DriverControl> list = queryControls(&refs);
  controlRefs_ = std::move(refs);
  return list;
}

bool V4l2Driver::setControl(const std::string& id, int64_t value) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (isGone()) return false;
  // Lets a control be set by id before controls() has been called.
  if (controlRefs_.empty()) queryControls(&controlRefs_);
  const auto it = controlRefs_.find(id);
  if (it == controlRefs_.end()) return false;
  const ControlRef& ref = it->second;
  int64_t v = value;
  switch (ref.type) {
    case VideoControlType::Integer:
    case VideoControlType::Integer64:
      // The limits are those remembered from the last query, and a value outside them is refused
      // rather than clamped.
      if (value < ref.minimum || value > ref.maximum) return false;
      break;
    case VideoControlType::Boolean:
      if (value != 0 && value != 1) return false;
      break;
    case VideoControlType::Button:
      if (value != 0 && value != 1) return false;
      if (value == 0) return true;  // nothing to press
      v = 1;
      break;
    case VideoControlType::Menu:
    case VideoControlType::IntegerMenu:
      if (value < 0 || static_cast<size_t>(value) >= ref.menuIndices.size()) return false;
      v = ref.menuIndices[static_cast<size_t>(value)];
      break;
  }
  // v is now in the driver's own terms. The driver can still refuse it, which gives false without
  // marking the device gone unless the error is -ENODEV.
  const int e = SetV4l2ControlValue(fd_.get(), ref.id, ref.type, v);
  if (e == -ENODEV) markGone();
  return e >= 0;
}

}  // namespace tessaron
