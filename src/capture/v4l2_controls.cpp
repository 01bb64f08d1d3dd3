// The V4L2 driver's controls: listed for the video source dialog and set by their ids.
#include <algorithm>
#include <cstdio>
#include <cstring>

#include "capture/v4l2_driver.h"

namespace tessaron {

namespace {

// The v4l2-ctl style id of a control name.
std::string ControlSlug(const char* name, size_t size) {
  std::string s;
  const size_t n = strnlen(name, size);
  for (size_t i = 0; i < n; ++i) {
    const unsigned char c = static_cast<unsigned char>(name[i]);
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

}  // namespace

bool V4l2Driver::hasSourceDialog() const { return !controls().empty(); }

std::vector<DriverControl> V4l2Driver::queryControls(std::map<std::string, ControlRef>* refs) const {
  std::vector<DriverControl> list;
  const int fd = fd_.get();
  bool extended = true;
  uint32_t nextId = V4L2_CTRL_FLAG_NEXT_CTRL;
  for (int guard = 0; guard < 4096; ++guard) {
    v4l2_query_ext_ctrl q{};
    if (extended) {
      q.id = nextId;
      const int e = Xioctl(fd, VIDIOC_QUERY_EXT_CTRL, &q);
      if (e == -ENOTTY && guard == 0) {
        extended = false;
      } else if (e < 0) {
        if (e == -ENODEV) const_cast<V4l2Driver*>(this)->markGone();
        break;
      }
    }
    if (!extended) {
      v4l2_queryctrl c{};
      c.id = nextId;
      if (Xioctl(fd, VIDIOC_QUERYCTRL, &c) < 0) break;
      q.id = c.id;
      q.type = c.type;
      std::memcpy(q.name, c.name, sizeof(c.name));
      q.minimum = c.minimum;
      q.maximum = c.maximum;
      q.step = static_cast<uint64_t>(c.step);
      q.default_value = c.default_value;
      q.flags = c.flags;
    }
    nextId = q.id | V4L2_CTRL_FLAG_NEXT_CTRL;

    if (q.flags & (V4L2_CTRL_FLAG_DISABLED | V4L2_CTRL_FLAG_READ_ONLY)) continue;
    if (q.nr_of_dims != 0 || (q.flags & V4L2_CTRL_FLAG_HAS_PAYLOAD)) continue;
    const uint32_t type = q.type;
    if (type != V4L2_CTRL_TYPE_INTEGER && type != V4L2_CTRL_TYPE_BOOLEAN && type != V4L2_CTRL_TYPE_MENU &&
        type != V4L2_CTRL_TYPE_BUTTON && type != V4L2_CTRL_TYPE_INTEGER64 &&
        type != V4L2_CTRL_TYPE_INTEGER_MENU)
      continue;

    DriverControl d;
    d.label = std::string(q.name, strnlen(q.name, sizeof(q.name)));
    std::string id = ControlSlug(q.name, sizeof(q.name));
    if (id.empty() || refs->count(id)) {
      char hex[16];
      std::snprintf(hex, sizeof(hex), "0x%08x", q.id);
      id = id.empty() ? std::string(hex) : id + "_" + hex;
    }
    d.id = id;
    ControlRef ref;
    ref.id = q.id;
    ref.type = type;
    ref.minimum = q.minimum;
    ref.maximum = q.maximum;

    // The current value.
    int64_t value = q.default_value;
    if (type == V4L2_CTRL_TYPE_INTEGER64) {
      v4l2_ext_control c{};
      c.id = q.id;
      v4l2_ext_controls cs{};
      cs.which = V4L2_CTRL_WHICH_CUR_VAL;
      cs.count = 1;
      cs.controls = &c;
      if (Xioctl(fd, VIDIOC_G_EXT_CTRLS, &cs) == 0) value = c.value64;
    } else if (type != V4L2_CTRL_TYPE_BUTTON && !(q.flags & V4L2_CTRL_FLAG_WRITE_ONLY)) {
      v4l2_control c{};
      c.id = q.id;
      if (Xioctl(fd, VIDIOC_G_CTRL, &c) == 0) value = c.value;
    }

    switch (type) {
      case V4L2_CTRL_TYPE_INTEGER:
      case V4L2_CTRL_TYPE_INTEGER64:
        d.kind = DriverControl::Kind::Integer;
        d.minimum = q.minimum;
        d.maximum = q.maximum;
        d.step = std::max<int64_t>(static_cast<int64_t>(q.step), 1);
        d.defaultValue = q.default_value;
        d.value = value;
        break;
      case V4L2_CTRL_TYPE_BOOLEAN:
        d.kind = DriverControl::Kind::Boolean;
        d.minimum = 0;
        d.maximum = 1;
        d.defaultValue = q.default_value ? 1 : 0;
        d.value = value ? 1 : 0;
        break;
      case V4L2_CTRL_TYPE_BUTTON:
        d.kind = DriverControl::Kind::Boolean;  // 1 presses it
        d.minimum = 0;
        d.maximum = 1;
        break;
      default: {  // menus
        d.kind = DriverControl::Kind::Choice;
        for (int64_t i = q.minimum; i <= q.maximum && i - q.minimum < 1024; ++i) {
          v4l2_querymenu m{};
          m.id = q.id;
          m.index = static_cast<uint32_t>(i);
          if (Xioctl(fd, VIDIOC_QUERYMENU, &m) < 0) continue;
          if (type == V4L2_CTRL_TYPE_MENU) {
            const char* n = reinterpret_cast<const char*>(m.name);
            d.choices.emplace_back(n, strnlen(n, sizeof(m.name)));
          } else {
            d.choices.push_back(std::to_string(static_cast<long long>(m.value)));
          }
          if (i == q.default_value) d.defaultValue = static_cast<int64_t>(ref.menuIndices.size());
          if (i == value) d.value = static_cast<int64_t>(ref.menuIndices.size());
          ref.menuIndices.push_back(i);
        }
        if (d.choices.empty()) continue;
        d.minimum = 0;
        d.maximum = static_cast<int64_t>(d.choices.size()) - 1;
        break;
      }
    }
    (*refs)[id] = std::move(ref);
    list.push_back(std::move(d));
  }
  return list;
}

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
  if (controlRefs_.empty()) queryControls(&controlRefs_);
  const auto it = controlRefs_.find(id);
  if (it == controlRefs_.end()) return false;
  const ControlRef& ref = it->second;
  int64_t v = value;
  switch (ref.type) {
    case V4L2_CTRL_TYPE_INTEGER:
    case V4L2_CTRL_TYPE_INTEGER64:
      if (value < ref.minimum || value > ref.maximum) return false;
      break;
    case V4L2_CTRL_TYPE_BOOLEAN:
      if (value != 0 && value != 1) return false;
      break;
    case V4L2_CTRL_TYPE_BUTTON:
      if (value != 0 && value != 1) return false;
      if (value == 0) return true;  // nothing to press
      v = 1;
      break;
    default:
      if (value < 0 || static_cast<size_t>(value) >= ref.menuIndices.size()) return false;
      v = ref.menuIndices[static_cast<size_t>(value)];
      break;
  }
  int e;
  if (ref.type == V4L2_CTRL_TYPE_INTEGER64) {
    v4l2_ext_control c{};
    c.id = ref.id;
    c.value64 = v;
    v4l2_ext_controls cs{};
    cs.which = V4L2_CTRL_WHICH_CUR_VAL;
    cs.count = 1;
    cs.controls = &c;
    e = Xioctl(fd_.get(), VIDIOC_S_EXT_CTRLS, &cs);
  } else {
    v4l2_control c{};
    c.id = ref.id;
    c.value = static_cast<int32_t>(v);
    e = Xioctl(fd_.get(), VIDIOC_S_CTRL, &c);
  }
  if (e == -ENODEV) markGone();
  return e >= 0;
}

}  // namespace tessaron
