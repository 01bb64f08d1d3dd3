// The V4L2 part of the driver list: the capture-capable device nodes, the answers of recently asked
// nodes, and the devices that vanished while in use.
#include "capture/v4l2_devices.h"

#include <dirent.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <map>
#include <mutex>
#include <utility>

#include "capture/v4l2_controls.h"
#include "capture/v4l2_driver.h"
#include "capture/v4l2_formats.h"
#include "capture/v4l2_io.h"

namespace tessaron {

namespace {

// Turns video device nodes into a list of capture drivers and answers questions about their
// formats and controls. ListV4l2Drivers merges the nodes found in the directory with remembered
// vanished ones, asks each whether it can capture, and wraps it in a V4l2Factory, which opens the
// node again for each later request. Two process-wide tables, each behind its own mutex, carry
// state between calls: the vanished devices and the recent node answers. NoteV4l2DeviceGone adds
// to the first and drops the entry in the second; a successful open through the factory takes the
// device off the vanished list.
uint32_t DeviceCaps(const v4l2_capability& cap) {
  return (cap.capabilities & V4L2_CAP_DEVICE_CAPS) ? cap.device_caps : cap.capabilities;
}

// The capability texts are fixed-size arrays. strnlen stops at the terminator or at the end of the
// array, so a text that fills its field is not read past.
std::string CapText(const uint8_t* text, size_t size) {
  const char* p = reinterpret_cast<const char*>(text);
  return std::string(p, strnlen(p, size));
}

// Gives the number behind "video", or -1 for other names: /dev/video10 gives 10, while "video" and
// "video1a" give -1. The number serves as the sort key of the lists below.
int DeviceNumber(const std::string& path) {
  const size_t slash = path.rfind('/');
  const std::string name = path.substr(slash == std::string::npos ? 0 : slash + 1);
  if (name.size() <= 5 || name.compare(0, 5, "video") != 0) return -1;
  int n = 0;
  for (size_t i = 5; i < name.size(); ++i) {
    // The limit is tested before the multiplication, so n cannot exceed 1000009 and the int cannot
    // overflow.
    if (name[i] < '0' || name[i] > '9' || n > 100000) return -1;
    n = n * 10 + (name[i] - '0');
  }
  return n;
}

// One format known to FindV4l2Format is enough. The bound of 256 ends the loop even if a driver
// never reports the end of its list.
bool HasPresentableFormat(int fd, uint32_t bufferType) {
  for (uint32_t i = 0; i < 256; ++i) {
    v4l2_fmtdesc d{};
    d.index = i;
    d.type = bufferType;
    if (Xioctl(fd, VIDIOC_ENUM_FMT, &d) < 0) return false;
    if (FindV4l2Format(d.pixelformat) != nullptr) return true;
  }
  return false;
}

// ---- Devices that vanished while in use: they keep their place in the list.

struct GoneDevice {
  std::string path;
  V4l2DeviceInfo info;  // as the device answered while it was there
};

std::mutex& GoneMutex() {
  static std::mutex m;
  return m;
}
// To be touched only with GoneMutex held; the three functions below take the lock themselves.
std::vector<GoneDevice>& GoneList() {
  static std::vector<GoneDevice> list;
  return list;
}

// Keeps at most one entry for a path by overwriting the older one. ListV4l2Drivers depends on
// this, since it adds a factory for each matching entry.
void RememberGone(const GoneDevice& device) {
  std::lock_guard<std::mutex> lock(GoneMutex());
  for (GoneDevice& g : GoneList()) {
    if (g.path == device.path) {
      g = device;
      return;
    }
  }
  GoneList().push_back(device);
}

void ForgetGone(const std::string& path) {
  std::lock_guard<std::mutex> lock(GoneMutex());
  auto& list = GoneList();
  list.erase(std::remove_if(list.begin(), list.end(), [&](const GoneDevice& g) { return g.path == path; }),
             list.end());
}

// Returns a copy, so the caller can query devices while walking the list without holding the
// mutex.
std::vector<GoneDevice> GoneDevices() {
  std::lock_guard<std::mutex> lock(GoneMutex());
  return GoneList();
}

// What a node answered lately. The driver list is made afresh for every driver description and every
// connect (ten times when an engine lists its drivers), and opening a camera can wake it up; a node
// whose identity (device number, inode, change time) is unchanged is asked again only after a while.
struct NodeAnswer {
  // The first three fields identify the node. A replugged device may get the same path, but its
  // new node differs in at least one of them, normally the change time.
  dev_t rdev = 0;
  ino_t ino = 0;
  int64_t ctimeNs = 0;
  int64_t whenUs = 0;
  bool capture = false;
  V4l2DeviceInfo info;
};
constexpr int64_t kNodeAnswerLifeUs = 2000000;

std::mutex& NodeAnswerMutex() {
  static std::mutex m;
  return m;
}
std::map<std::string, NodeAnswer>& NodeAnswers() {
  static std::map<std::string, NodeAnswer> answers;
  return answers;
}

// Returns whether the node is a usable capture device and writes *info only if so. Refusals are
// remembered too, so a node that cannot capture is not opened again for each listing.
bool QueryNodeCached(const std::string& path, V4l2DeviceInfo* info) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return false;
  const int64_t ctimeNs = static_cast<int64_t>(st.st_ctim.tv_sec) * 1000000000 + st.st_ctim.tv_nsec;
  const int64_t now = MonotonicMicros();
  {
    std::lock_guard<std::mutex> lock(NodeAnswerMutex());
    const auto it = NodeAnswers().find(path);
    // An answer counts as fresh for strictly less than the lifetime: one taken at 5000000 serves
    // until 6999999 and is asked again at 7000000.
    if (it != NodeAnswers().end() && it->second.rdev == st.st_rdev && it->second.ino == st.st_ino &&
        it->second.ctimeNs == ctimeNs && now - it->second.whenUs < kNodeAnswerLifeUs) {
      if (it->second.capture) *info = it->second.info;
      return it->second.capture;
    }
  }
  NodeAnswer a;
  a.rdev = st.st_rdev;
  a.ino = st.st_ino;
  a.ctimeNs = ctimeNs;
  a.whenUs = now;
  // Asked with the mutex released, so a slow camera does not hold up other threads. Two threads
  // may therefore ask the same node at once; the later store simply replaces the earlier one.
  a.capture = QueryV4l2CaptureDevice(path, &a.info);
  std::lock_guard<std::mutex> lock(NodeAnswerMutex());
  NodeAnswers()[path] = a;
  if (a.capture) *info = a.info;
  return a.capture;
}

void ForgetNodeAnswer(const std::string& path) {
  std::lock_guard<std::mutex> lock(NodeAnswerMutex());
  NodeAnswers().erase(path);
}

// Describes one device of the list by a copy of its answer, with no descriptor held. Opening,
// listing and setting each go to the node by its path, so a device can vanish between calls, and
// the methods report that as an error.
class V4l2Factory final : public CaptureDriverFactory {
 public:
  V4l2Factory(V4l2DeviceInfo info, bool gone) : info_(std::move(info)), gone_(gone) {}
  std::string name() const override { return info_.card; }
  std::string version() const override { return V4l2VersionText(info_); }
  // Returns null when a device listed as gone still does not answer as a capture device, or when
  // the driver cannot open it.
  std::unique_ptr<CaptureDriver> open() const override {
    if (gone_) {
      // It may have come back since the list was made.
      V4l2DeviceInfo info;
      if (!QueryV4l2CaptureDevice(info_.path, &info)) return nullptr;
    }
    std::unique_ptr<V4l2Driver> d = V4l2Driver::Open(info_.path);
    // Only a successful open ends the gone state; until then the remembered entry keeps the
    // device's place in the list.
    if (d) ForgetGone(info_.path);
    return d;
  }

  VideoDevice describe() const override {
    VideoDevice d;
    d.name = name();
    d.version = version();
    d.devicePath = info_.path;
    d.busInfo = info_.busInfo;
    d.driverName = info_.driver;
    d.present = !gone_;
    // True only when the node lacks the single-planar interface, which matches
    // V4l2CaptureBufferType preferring single-planar when a node offers both.
    d.multiPlanar =
        (info_.deviceCaps & V4L2_CAP_VIDEO_CAPTURE_MPLANE) && !(info_.deviceCaps & V4L2_CAP_VIDEO_CAPTURE);
    return d;
  }

  bool describeFormats(std::vector<VideoFormat>* formats, VideoCurrentFormat* current,
                       std::string* error) const override {
    UniqueFd fd = openNode(error);
    if (!fd) return false;
    V4l2DeviceInfo info;
    // The capabilities are read again from the open descriptor, so the buffer type fits the device
    // that is there now and not the one seen when the list was made.
    if (!ReadV4l2Capability(fd.get(), info_.path, &info)) return goneError(error);
    const int e = QueryV4l2Formats(fd.get(), V4l2CaptureBufferType(info.deviceCaps), formats, current);
    if (e == -ENODEV) return goneError(error);
    if (e < 0) {
      if (error) *error = info_.path + ": cannot list its formats: " + std::strerror(-e);
      return false;
    }
    return true;
  }

  bool describeControls(std::vector<VideoControl>* controls, std::string* error) const override {
    UniqueFd fd = openNode(error);
    if (!fd) return false;
    int e = 0;
    std::vector<V4l2ControlEntry> entries = QueryV4l2Controls(fd.get(), &e);
    if (e == -ENODEV) return goneError(error);
    // Cleared only after the check for a vanished device, so in that case the caller's list stays
    // as it was. The V4L2 menu indices of the entries are not passed on.
    controls->clear();
    for (V4l2ControlEntry& entry : entries) controls->push_back(std::move(entry.info));
    return true;
  }

  bool changeControl(const VideoControl& control, int64_t value, std::string* error) const override {
    UniqueFd fd = openNode(error);
    if (!fd) return false;
    const int e = SetV4l2ControlValue(fd.get(), control.id, control.type, value);
    if (e == -ENODEV) return goneError(error);
    if (e < 0) {
      if (error)
        *error = info_.path + ": cannot set " + control.name + " to " + std::to_string(value) + ": " +
                 (e == -EBUSY ? std::string("device busy") : std::strerror(-e));
      return false;
    }
    return true;
  }

 private:
  // OpenDevice reports a positive errno, whereas the query functions return it negated, hence the
  // different signs in the comparisons. ENOENT means that the node itself is missing; ENODEV and
  // ENXIO mean that nothing answers behind it.
  UniqueFd openNode(std::string* error) const {
    int e = 0;
    UniqueFd fd = OpenDevice(info_.path, &e);
    if (!fd && error) {
      *error = e == ENODEV || e == ENOENT || e == ENXIO ? info_.path + ": the device is gone"
               : e == EBUSY                             ? info_.path + ": device busy"
                            : "cannot open " + info_.path + ": " + std::strerror(e);
    }
    return fd;
  }
  // Returns false in every case, so that callers can set the text and fail in one statement.
  bool goneError(std::string* error) const {
    if (error) *error = info_.path + ": the device is gone";
    return false;
  }

  V4l2DeviceInfo info_;
  // The state when the list was made; open() asks the device again before believing it.
  bool gone_;
};

}  // namespace

// ---------------------------------------------------------------------------------------------------
// Formats

namespace {

// Whether the driver can stream a pixel format of a buffer type.
bool IsCapturableV4l2Format(uint32_t pixelFormat, uint32_t bufferType) {
  const bool mplane = bufferType == V4L2_BUF_TYPE_VIDEO_CAPTURE_MPLANE;
  // A single-planar buffer has room for one memory plane, so a format that V4l2PlaneCount puts at
  // two planes is capturable only through the multi-planar interface.
  return FindV4l2Format(pixelFormat) != nullptr && (mplane || V4l2PlaneCount(pixelFormat) == 1);
}

VideoFrameInterval Interval(const v4l2_fract& f) { return {f.numerator, f.denominator}; }

// An enumeration's end (EINVAL past the last entry, ENOTTY where the driver has none) or its failure.
int ListFailure(int e) { return e == -EINVAL || e == -ENOTTY ? 0 : e; }

// Lists the frame intervals for one format and size. Discrete entries are collected one by one; a
// range gives exactly two elements, the shortest and the longest interval, with *range set.
// *failure is written only when an ioctl fails, and a normal end of the list writes 0.
std::vector<VideoFrameInterval> Intervals(int fd, uint32_t pixelFormat, uint32_t width, uint32_t height,
                                          bool* range, int* failure) {
  std::vector<VideoFrameInterval> list;
  *range = false;
  for (uint32_t i = 0; i < 256; ++i) {
    v4l2_frmivalenum e{};
    e.index = i;
    e.pixel_format = pixelFormat;
    e.width = width;
    e.height = height;
    if (const int r = Xioctl(fd, VIDIOC_ENUM_FRAMEINTERVALS, &e); r < 0) {
      *failure = ListFailure(r);
      break;
    }
    if (e.type == V4L2_FRMIVAL_TYPE_DISCRETE) {
      list.push_back(Interval(e.discrete));
      continue;
    }
    list = {Interval(e.stepwise.min), Interval(e.stepwise.max)};
    *range = true;
    break;
  }
  return list;
}

}  // namespace

// Single-planar wins when both bits are set, and is also the answer when neither is.
uint32_t V4l2CaptureBufferType(uint32_t deviceCaps) {
  return (deviceCaps & V4L2_CAP_VIDEO_CAPTURE) || !(deviceCaps & V4L2_CAP_VIDEO_CAPTURE_MPLANE)
             ? V4L2_BUF_TYPE_VIDEO_CAPTURE
             : V4L2_BUF_TYPE_VIDEO_CAPTURE_MPLANE;
}

// Walks formats, then sizes, then intervals. A real failure at any depth is carried in one
// variable that stops the loops around it, and the result is then an empty list and -errno. The
// current format is extra: if it cannot be read, its fields keep their defaults and the call still
// returns 0.
int QueryV4l2Formats(int fd, uint32_t bufferType, std::vector<VideoFormat>* formats,
                     VideoCurrentFormat* current) {
  formats->clear();
  int failure = 0;
  for (uint32_t i = 0; i < 256 && failure == 0; ++i) {
    v4l2_fmtdesc d{};
    d.index = i;
    d.type = bufferType;
    if (const int r = Xioctl(fd, VIDIOC_ENUM_FMT, &d); r < 0) {
      failure = ListFailure(r);
      break;
    }
    VideoFormat f;
    f.fourcc = d.pixelformat;
    f.fourccText = FourccText(d.pixelformat);
    f.description = CapText(d.description, sizeof(d.description));
    f.compressed = (d.flags & V4L2_FMT_FLAG_COMPRESSED) != 0;
    f.capturable = IsCapturableV4l2Format(d.pixelformat, bufferType);
    for (uint32_t j = 0; j < 1024 && failure == 0; ++j) {
      v4l2_frmsizeenum e{};
      e.index = j;
      e.pixel_format = d.pixelformat;
      if (const int r = Xioctl(fd, VIDIOC_ENUM_FRAMESIZES, &e); r < 0) {
        failure = ListFailure(r);
        break;
      }
      VideoFrameSize s;
      if (e.type == V4L2_FRMSIZE_TYPE_DISCRETE) {
        s.width = static_cast<int>(e.discrete.width);
        s.height = static_cast<int>(e.discrete.height);
      } else {
        // Stepwise and continuous sizes share this layout. The plain width and height hold the
        // maximum, so the intervals asked for below are those of the largest size.
        s.isRange = true;
        s.width = static_cast<int>(e.stepwise.max_width);
        s.height = static_cast<int>(e.stepwise.max_height);
        s.minWidth = static_cast<int>(e.stepwise.min_width);
        s.minHeight = static_cast<int>(e.stepwise.min_height);
        s.stepWidth = static_cast<int>(e.stepwise.step_width);
        s.stepHeight = static_cast<int>(e.stepwise.step_height);
      }
      s.intervals = Intervals(fd, d.pixelformat, static_cast<uint32_t>(s.width),
                              static_cast<uint32_t>(s.height), &s.intervalsAreRange, &failure);
      f.sizes.push_back(std::move(s));
      if (e.type != V4L2_FRMSIZE_TYPE_DISCRETE) break;  // a range is the only entry
    }
    formats->push_back(std::move(f));
  }
  if (failure != 0) {
    formats->clear();  // a list cut short is no list
    return failure;
  }
  if (current == nullptr) return 0;
  *current = VideoCurrentFormat{};
  v4l2_format fmt{};
  fmt.type = bufferType;
  if (Xioctl(fd, VIDIOC_G_FMT, &fmt) == 0) {
    const bool mplane = bufferType == V4L2_BUF_TYPE_VIDEO_CAPTURE_MPLANE;
    current->fourcc = mplane ? fmt.fmt.pix_mp.pixelformat : fmt.fmt.pix.pixelformat;
    current->fourccText = FourccText(current->fourcc);
    current->width = static_cast<int>(mplane ? fmt.fmt.pix_mp.width : fmt.fmt.pix.width);
    current->height = static_cast<int>(mplane ? fmt.fmt.pix_mp.height : fmt.fmt.pix.height);
  }
  v4l2_streamparm parm{};
  parm.type = bufferType;
  // A zero in either half of the fraction is no usable interval, so the default one stays in
  // place.
  if (Xioctl(fd, VIDIOC_G_PARM, &parm) == 0 && parm.parm.capture.timeperframe.denominator != 0 &&
      parm.parm.capture.timeperframe.numerator != 0)
    current->interval = Interval(parm.parm.capture.timeperframe);
  return 0;
}

// ---------------------------------------------------------------------------------------------------
// Listing

std::vector<std::string> ListV4l2DeviceNodes(const std::string& directory) {
  // Sorting by number first puts video2 before video10, which a plain sort of the paths would
  // reverse. A directory that cannot be opened gives an empty list.
  std::vector<std::pair<int, std::string>> found;
  if (DIR* dir = ::opendir(directory.c_str())) {
    while (const dirent* e = ::readdir(dir)) {
      const std::string path = directory + "/" + e->d_name;
      const int n = DeviceNumber(path);
      if (n >= 0) found.emplace_back(n, path);
    }
    ::closedir(dir);
  }
  std::sort(found.begin(), found.end());
  std::vector<std::string> paths;
  for (auto& f : found) paths.push_back(std::move(f.second));
  return paths;
}

bool ReadV4l2Capability(int fd, const std::string& path, V4l2DeviceInfo* info) {
  v4l2_capability cap{};
  if (Xioctl(fd, VIDIOC_QUERYCAP, &cap) < 0) return false;
  info->path = path;
  info->card = CapText(cap.card, sizeof(cap.card));
  info->driver = CapText(cap.driver, sizeof(cap.driver));
  info->busInfo = CapText(cap.bus_info, sizeof(cap.bus_info));
  info->version = cap.version;
  // Where the driver supplies device_caps, they describe this node alone, while capabilities
  // covers the whole physical device. A camera's metadata node would otherwise pass for a capture
  // node.
  info->deviceCaps = DeviceCaps(cap);
  return true;
}

// Requires capture, streaming and at least one known format. *error receives only the result of
// opening, so it does not tell why an opened node was turned down; *info is written only on
// success.
bool QueryV4l2CaptureDevice(const std::string& path, V4l2DeviceInfo* info, int* error) {
  int err = 0;
  UniqueFd fd = OpenDevice(path, &err);
  if (error) *error = err;
  if (!fd) return false;
  V4l2DeviceInfo found;
  if (!ReadV4l2Capability(fd.get(), path, &found)) return false;
  const uint32_t caps = found.deviceCaps;
  if (!(caps & (V4L2_CAP_VIDEO_CAPTURE | V4L2_CAP_VIDEO_CAPTURE_MPLANE)) || !(caps & V4L2_CAP_STREAMING))
    return false;
  if (!HasPresentableFormat(fd.get(), V4l2CaptureBufferType(caps))) return false;
  if (info) *info = std::move(found);
  return true;
}

std::string V4l2VersionText(const V4l2DeviceInfo& info) {
  return info.driver + " " + FormatKernelVersion(info.version) + " (" + info.path + ")";
}

CaptureDriverList ListV4l2Drivers() {
  // Live nodes and remembered vanished ones, merged in device-number order.
  std::vector<std::pair<int, std::string>> paths;
  for (const std::string& p : ListV4l2DeviceNodes()) paths.emplace_back(DeviceNumber(p), p);
  // One snapshot serves the whole listing, so the merge and the decisions below agree even if
  // another thread changes the table meanwhile.
  const std::vector<GoneDevice> gone = GoneDevices();
  for (const GoneDevice& g : gone) {
    // A vanished device whose node exists again is already among the paths and must not be listed
    // twice.
    if (std::none_of(paths.begin(), paths.end(), [&](const auto& p) { return p.second == g.path; }))
      paths.emplace_back(DeviceNumber(g.path), g.path);
  }
  std::sort(paths.begin(), paths.end());

  CaptureDriverList list;
  for (const auto& entry : paths) {
    const std::string& path = entry.second;
    V4l2DeviceInfo info;
    const bool isGone =
        std::any_of(gone.begin(), gone.end(), [&](const GoneDevice& g) { return g.path == path; });
    // Devices noted as gone are asked directly, past the cache, so a remembered refusal cannot
    // hide their return.
    if (isGone ? QueryV4l2CaptureDevice(path, &info) : QueryNodeCached(path, &info)) {
      list.push_back(std::make_unique<V4l2Factory>(std::move(info), false));
      continue;
    }
    // Reached when the node gave no usable answer. A remembered device is listed with its last
    // known details and marked gone; a path without such an entry, such as a node that cannot
    // capture, adds nothing.
    for (const GoneDevice& g : gone) {
      if (g.path == path) list.push_back(std::make_unique<V4l2Factory>(g.info, true));
    }
  }
  return list;
}

// The device is noted as gone before its cached answer is dropped, so a listing that starts after
// the drop already finds the note.
void NoteV4l2DeviceGone(const V4l2DeviceInfo& info) {
  RememberGone({info.path, info});
  ForgetNodeAnswer(info.path);
}

}  // namespace tessaron
