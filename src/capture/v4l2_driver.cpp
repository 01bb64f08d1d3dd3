// The V4L2 capture driver and the V4L2 part of the driver list.
#include "capture/v4l2_driver.h"

#include <dirent.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstring>
#include <new>
#include <numeric>
#include <utility>

namespace tessaron {

namespace {

constexpr uint32_t kBufferCount = 4;
constexpr uint32_t kDefaultPeriodUs = 33333;

// Sizes offered from a stepwise or continuous range, where they fit it.
constexpr SIZE kCommonSizes[] = {{160, 120},   {176, 144},  {320, 180},   {320, 240},   {352, 288},
                                 {640, 360},   {640, 480},  {800, 600},   {960, 540},   {1024, 768},
                                 {1280, 720},  {1280, 960}, {1280, 1024}, {1600, 1200}, {1920, 1080},
                                 {2560, 1440}, {3840, 2160}};

uint32_t DeviceCaps(const v4l2_capability& cap) {
  return (cap.capabilities & V4L2_CAP_DEVICE_CAPS) ? cap.device_caps : cap.capabilities;
}

std::string CapText(const uint8_t* text, size_t size) {
  const char* p = reinterpret_cast<const char*>(text);
  return std::string(p, strnlen(p, size));
}

int64_t MonotonicMicros() {
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<int64_t>(ts.tv_sec) * 1000000 + ts.tv_nsec / 1000;
}

int DeviceNumber(const std::string& path) {
  const size_t slash = path.rfind('/');
  const std::string name = path.substr(slash == std::string::npos ? 0 : slash + 1);
  if (name.size() <= 5 || name.compare(0, 5, "video") != 0) return -1;
  int n = 0;
  for (size_t i = 5; i < name.size(); ++i) {
    if (name[i] < '0' || name[i] > '9' || n > 100000) return -1;
    n = n * 10 + (name[i] - '0');
  }
  return n;
}

bool HasPresentableFormat(int fd) {
  for (uint32_t i = 0; i < 256; ++i) {
    v4l2_fmtdesc d{};
    d.index = i;
    d.type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
    if (Xioctl(fd, VIDIOC_ENUM_FMT, &d) < 0) return false;
    if (FindV4l2Format(d.pixelformat) != nullptr) return true;
  }
  return false;
}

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

// ---- Devices that vanished while in use: they keep their place in the list.

struct GoneDevice {
  std::string path, name, version;
};

std::mutex& GoneMutex() {
  static std::mutex m;
  return m;
}
std::vector<GoneDevice>& GoneList() {
  static std::vector<GoneDevice> list;
  return list;
}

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

std::vector<GoneDevice> GoneDevices() {
  std::lock_guard<std::mutex> lock(GoneMutex());
  return GoneList();
}

// What a node answered lately. The driver list is made afresh for every driver description and every
// connect (ten times when an engine lists its drivers), and opening a camera can wake it up; a node
// whose identity (device number, inode, change time) is unchanged is asked again only after a while.
struct NodeAnswer {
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

bool QueryNodeCached(const std::string& path, V4l2DeviceInfo* info) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return false;
  const int64_t ctimeNs = static_cast<int64_t>(st.st_ctim.tv_sec) * 1000000000 + st.st_ctim.tv_nsec;
  const int64_t now = MonotonicMicros();
  {
    std::lock_guard<std::mutex> lock(NodeAnswerMutex());
    const auto it = NodeAnswers().find(path);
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

class V4l2Factory final : public CaptureDriverFactory {
 public:
  V4l2Factory(std::string path, std::string name, std::string version, bool gone)
      : path_(std::move(path)), name_(std::move(name)), version_(std::move(version)), gone_(gone) {}
  std::string name() const override { return name_; }
  std::string version() const override { return version_; }
  std::unique_ptr<CaptureDriver> open() const override {
    if (gone_) {
      // It may have come back since the list was made.
      V4l2DeviceInfo info;
      if (!QueryV4l2CaptureDevice(path_, &info)) return nullptr;
    }
    std::unique_ptr<V4l2Driver> d = V4l2Driver::Open(path_);
    if (d) ForgetGone(path_);
    return d;
  }

 private:
  std::string path_, name_, version_;
  bool gone_;
};

}  // namespace

// ---------------------------------------------------------------------------------------------------
// Listing

std::vector<std::string> ListV4l2DeviceNodes(const std::string& directory) {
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

bool QueryV4l2CaptureDevice(const std::string& path, V4l2DeviceInfo* info, int* error) {
  int err = 0;
  UniqueFd fd = OpenDevice(path, &err);
  if (error) *error = err;
  if (!fd) return false;
  v4l2_capability cap{};
  if (Xioctl(fd.get(), VIDIOC_QUERYCAP, &cap) < 0) return false;
  const uint32_t caps = DeviceCaps(cap);
  if (!(caps & V4L2_CAP_VIDEO_CAPTURE) || !(caps & V4L2_CAP_STREAMING)) return false;
  if (!HasPresentableFormat(fd.get())) return false;
  if (info) {
    info->path = path;
    info->card = CapText(cap.card, sizeof(cap.card));
    info->driver = CapText(cap.driver, sizeof(cap.driver));
    info->busInfo = CapText(cap.bus_info, sizeof(cap.bus_info));
    info->version = cap.version;
    info->deviceCaps = caps;
  }
  return true;
}

std::string V4l2VersionText(const V4l2DeviceInfo& info) {
  return info.driver + " " + FormatKernelVersion(info.version) + " (" + info.path + ")";
}

CaptureDriverList ListV4l2Drivers() {
  // Live nodes and remembered vanished ones, merged in device-number order.
  std::vector<std::pair<int, std::string>> paths;
  for (const std::string& p : ListV4l2DeviceNodes()) paths.emplace_back(DeviceNumber(p), p);
  const std::vector<GoneDevice> gone = GoneDevices();
  for (const GoneDevice& g : gone) {
    if (std::none_of(paths.begin(), paths.end(), [&](const auto& p) { return p.second == g.path; }))
      paths.emplace_back(DeviceNumber(g.path), g.path);
  }
  std::sort(paths.begin(), paths.end());

  CaptureDriverList list;
  for (const auto& [number, path] : paths) {
    V4l2DeviceInfo info;
    const bool isGone =
        std::any_of(gone.begin(), gone.end(), [&](const GoneDevice& g) { return g.path == path; });
    if (isGone ? QueryV4l2CaptureDevice(path, &info) : QueryNodeCached(path, &info)) {
      list.push_back(std::make_unique<V4l2Factory>(path, info.card, V4l2VersionText(info), false));
      continue;
    }
    for (const GoneDevice& g : gone) {
      if (g.path == path) list.push_back(std::make_unique<V4l2Factory>(path, g.name, g.version, true));
    }
  }
  return list;
}

// ---------------------------------------------------------------------------------------------------
// The driver

std::unique_ptr<V4l2Driver> V4l2Driver::Open(const std::string& path) {
  UniqueFd fd = OpenDevice(path);
  if (!fd) return nullptr;
  v4l2_capability cap{};
  if (Xioctl(fd.get(), VIDIOC_QUERYCAP, &cap) < 0) return nullptr;
  V4l2DeviceInfo info;
  info.path = path;
  info.card = CapText(cap.card, sizeof(cap.card));
  info.driver = CapText(cap.driver, sizeof(cap.driver));
  info.busInfo = CapText(cap.bus_info, sizeof(cap.bus_info));
  info.version = cap.version;
  info.deviceCaps = DeviceCaps(cap);
  if (!(info.deviceCaps & V4L2_CAP_VIDEO_CAPTURE) || !(info.deviceCaps & V4L2_CAP_STREAMING)) return nullptr;
  UniqueFd wake(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
  if (!wake) return nullptr;
  std::unique_ptr<V4l2Driver> d(new (std::nothrow)
                                    V4l2Driver(std::move(fd), std::move(wake), std::move(info)));
  if (!d || !d->init()) return nullptr;
  return d;
}

V4l2Driver::V4l2Driver(UniqueFd fd, UniqueFd wake, V4l2DeviceInfo info)
    : fd_(std::move(fd)), wake_(std::move(wake)), info_(std::move(info)) {}

V4l2Driver::~V4l2Driver() { stopStreaming(); }

bool V4l2Driver::init() {
  for (uint32_t i = 0; i < 256; ++i) {
    v4l2_fmtdesc d{};
    d.index = i;
    d.type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
    if (Xioctl(fd_.get(), VIDIOC_ENUM_FMT, &d) < 0) break;
    devicePixelFormats_.push_back(d.pixelformat);
  }
  std::lock_guard<std::mutex> lock(mutex_);
  v4l2_format fmt{};
  fmt.type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
  bool ok = Xioctl(fd_.get(), VIDIOC_G_FMT, &fmt) == 0 && adopt(fmt, false);
  if (!ok) {
    // The current format cannot be presented: the first that can, at the current size.
    const int w = fmt.fmt.pix.width ? static_cast<int>(fmt.fmt.pix.width) : 640;
    const int h = fmt.fmt.pix.height ? static_cast<int>(fmt.fmt.pix.height) : 480;
    for (uint32_t p : devicePixelFormats_) {
      if (FindV4l2Format(p) == nullptr) continue;
      v4l2_format r{};
      if (negotiate(p, w, h, true, &r) == 0 && adopt(r, false)) {
        ok = true;
        break;
      }
    }
  }
  if (!ok) return false;
  periodUs_ = readFramePeriod();
  return true;
}

std::string V4l2Driver::name() const { return info_.card; }
std::string V4l2Driver::version() const { return V4l2VersionText(info_); }

bool V4l2Driver::hasSourceDialog() const { return !controls().empty(); }

const V4l2FormatMap* V4l2Driver::sourceFor(const BlockKey& key) const {
  for (const V4l2FormatMap& f : V4l2FormatTable()) {
    if (!(KeyOfFormat(f) == key)) continue;
    if (std::find(devicePixelFormats_.begin(), devicePixelFormats_.end(), f.pixelFormat) !=
        devicePixelFormats_.end())
      return &f;
  }
  return nullptr;
}

int V4l2Driver::negotiate(uint32_t pixelFormat, int width, int height, bool apply,
                          v4l2_format* result) const {
  v4l2_format f{};
  f.type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
  f.fmt.pix.width = static_cast<uint32_t>(std::max(width, 1));
  f.fmt.pix.height = static_cast<uint32_t>(std::max(height, 1));
  f.fmt.pix.pixelformat = pixelFormat;
  f.fmt.pix.field = V4L2_FIELD_NONE;
  // The block's row pitch as a hint; the device answers the one it uses.
  if (const V4l2FormatMap* m = FindV4l2Format(pixelFormat)) {
    PresentedLayout l;
    if (PresentedFrameLayout(*m, width, height, &l)) f.fmt.pix.bytesperline = static_cast<uint32_t>(l.stride);
  }
  const int e = Xioctl(fd_.get(), apply ? VIDIOC_S_FMT : VIDIOC_TRY_FMT, &f);
  if (e < 0) return e;
  *result = f;
  return 0;
}

bool V4l2Driver::adopt(const v4l2_format& fmt, bool bottomUp) {
  const v4l2_pix_format& p = fmt.fmt.pix;
  const V4l2FormatMap* m = FindV4l2Format(p.pixelformat);
  if (m == nullptr) return false;
  FramePlan plan;
  if (!MakeFramePlan(*m, static_cast<int>(p.width), static_cast<int>(p.height), p.bytesperline, p.sizeimage,
                     &plan, bottomUp))
    return false;
  std::vector<uint8_t> block =
      MakeV4l2Block(*m, static_cast<int>(p.width), static_cast<int>(p.height), p.sizeimage, plan.flip);
  if (block.empty()) return false;
  plan_ = plan;
  pixelFormat_ = p.pixelformat;
  sizeImage_ = p.sizeimage;
  block_ = std::move(block);
  return true;
}

std::vector<SIZE> V4l2Driver::frameSizes(uint32_t pixelFormat) const {
  std::vector<SIZE> sizes;
  for (uint32_t i = 0; i < 1024; ++i) {
    v4l2_frmsizeenum e{};
    e.index = i;
    e.pixel_format = pixelFormat;
    if (Xioctl(fd_.get(), VIDIOC_ENUM_FRAMESIZES, &e) < 0) break;
    if (e.type == V4L2_FRMSIZE_TYPE_DISCRETE) {
      sizes.push_back({static_cast<LONG>(e.discrete.width), static_cast<LONG>(e.discrete.height)});
      continue;
    }
    const v4l2_frmsize_stepwise& s = e.stepwise;
    const uint32_t sw = std::max<uint32_t>(s.step_width, 1), sh = std::max<uint32_t>(s.step_height, 1);
    auto fits = [&](uint32_t w, uint32_t h) {
      return w >= s.min_width && w <= s.max_width && h >= s.min_height && h <= s.max_height &&
             (w - s.min_width) % sw == 0 && (h - s.min_height) % sh == 0;
    };
    sizes.push_back({static_cast<LONG>(s.min_width), static_cast<LONG>(s.min_height)});
    for (const SIZE& c : kCommonSizes)
      if (fits(static_cast<uint32_t>(c.cx), static_cast<uint32_t>(c.cy))) sizes.push_back(c);
    sizes.push_back({static_cast<LONG>(s.max_width), static_cast<LONG>(s.max_height)});
    break;  // a range is the only entry
  }
  std::sort(sizes.begin(), sizes.end(), [](const SIZE& a, const SIZE& b) {
    const int64_t aa = int64_t{a.cx} * a.cy, bb = int64_t{b.cx} * b.cy;
    return aa != bb ? aa < bb : a.cx < b.cx;
  });
  sizes.erase(std::unique(sizes.begin(), sizes.end(),
                          [](const SIZE& a, const SIZE& b) { return a.cx == b.cx && a.cy == b.cy; }),
              sizes.end());
  sizes.erase(std::remove_if(sizes.begin(), sizes.end(), [](const SIZE& s) { return s.cx < 1 || s.cy < 1; }),
              sizes.end());
  return sizes;
}

std::vector<CaptureFormat> V4l2Driver::enumerateFormats() const {
  std::vector<CaptureFormat> list;
  std::vector<BlockKey> listed;
  for (uint32_t p : devicePixelFormats_) {
    const V4l2FormatMap* f = FindV4l2Format(p);
    if (f == nullptr) continue;
    const BlockKey key = KeyOfFormat(*f);
    if (std::find(listed.begin(), listed.end(), key) != listed.end()) continue;
    listed.push_back(key);
    const V4l2FormatMap* src = sourceFor(key);
    CaptureFormat c;
    c.sizes = frameSizes(src->pixelFormat);
    if (c.sizes.empty()) {
      std::lock_guard<std::mutex> lock(mutex_);
      c.sizes.push_back({plan_.width, plan_.height});
    }
    c.description = src->name;
    if (src->shuffle != V4l2Shuffle::kNone) c.description += " (reordered to BGR)";
    v4l2_format r{};
    if (negotiate(src->pixelFormat, c.sizes[0].cx, c.sizes[0].cy, false, &r) == 0 &&
        r.fmt.pix.pixelformat == src->pixelFormat) {
      c.block = MakeV4l2Block(*src, static_cast<int>(r.fmt.pix.width), static_cast<int>(r.fmt.pix.height),
                              r.fmt.pix.sizeimage);
    } else {
      c.block = MakeV4l2Block(*src, c.sizes[0].cx, c.sizes[0].cy,
                              static_cast<uint32_t>(int64_t{c.sizes[0].cx} * c.sizes[0].cy * 2));
    }
    if (!c.block.empty()) list.push_back(std::move(c));
  }
  return list;
}

std::vector<uint8_t> V4l2Driver::format() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return block_;
}

uint32_t V4l2Driver::pixelFormat() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return pixelFormat_;
}

namespace {

// The key a block asks for; a 16-bit BI_BITFIELDS block with the 555 masks is RGB555.
bool BlockRequest(const std::vector<uint8_t>& block, BlockKey* key, int* width, int* height, bool* bottomUp) {
  if (block.size() < sizeof(BITMAPINFOHEADER)) return false;
  BITMAPINFOHEADER h;
  std::memcpy(&h, block.data(), sizeof(h));
  *key = KeyOfBlock(h);
  if (key->compression == BI_BITFIELDS && key->bitCount == 16 && block.size() >= sizeof(h) + 12) {
    DWORD masks[3];
    std::memcpy(masks, block.data() + sizeof(h), sizeof(masks));
    if (masks[0] == 0x7C00 && masks[1] == 0x03E0 && masks[2] == 0x001F) key->compression = BI_RGB;
  }
  const int64_t w = h.biWidth, hh = h.biHeight < 0 ? -static_cast<int64_t>(h.biHeight) : h.biHeight;
  if (w < 1 || hh < 1 || w > 65535 || hh > 65535) return false;
  *width = static_cast<int>(w);
  *height = static_cast<int>(hh);
  *bottomUp = IsRgbKey(*key) && h.biHeight > 0;
  return true;
}

}  // namespace

bool V4l2Driver::tryFormat(std::vector<uint8_t>& block) const {
  BlockKey key;
  int w = 0, h = 0;
  bool bottomUp = false;
  if (!BlockRequest(block, &key, &w, &h, &bottomUp)) return false;
  const V4l2FormatMap* src = sourceFor(key);
  if (src == nullptr) return false;
  v4l2_format r{};
  const int e = negotiate(src->pixelFormat, w, h, false, &r);
  if (e == -ENOTTY) {
    // No TRY_FMT: the nearest listed size.
    std::vector<SIZE> sizes = frameSizes(src->pixelFormat);
    if (sizes.empty()) return false;
    SIZE best = sizes[0];
    int64_t bestD = INT64_MAX;
    for (const SIZE& s : sizes) {
      const int64_t d = (int64_t{s.cx} - w) * (int64_t{s.cx} - w) + (int64_t{s.cy} - h) * (int64_t{s.cy} - h);
      if (d < bestD) bestD = d, best = s;
    }
    std::vector<uint8_t> b = MakeV4l2Block(*src, best.cx, best.cy,
                                           static_cast<uint32_t>(int64_t{best.cx} * best.cy * 2), bottomUp);
    if (b.empty()) return false;
    block = std::move(b);
    return true;
  }
  if (e < 0) {
    if (e == -ENODEV) const_cast<V4l2Driver*>(this)->markGone();
    return false;
  }
  const V4l2FormatMap* got = FindV4l2Format(r.fmt.pix.pixelformat);
  if (got == nullptr) return false;
  FramePlan plan;
  const int gw = static_cast<int>(r.fmt.pix.width), gh = static_cast<int>(r.fmt.pix.height);
  if (!MakeFramePlan(*got, gw, gh, r.fmt.pix.bytesperline, r.fmt.pix.sizeimage, &plan, bottomUp))
    return false;
  std::vector<uint8_t> b = MakeV4l2Block(*got, gw, gh, r.fmt.pix.sizeimage, plan.flip);
  if (b.empty()) return false;
  block = std::move(b);
  return true;
}

bool V4l2Driver::setFormat(std::vector<uint8_t>& block) {
  if (isStreaming() || isGone()) return false;
  std::vector<uint8_t> adjusted = block;
  if (!tryFormat(adjusted)) return false;
  BlockKey key;
  int w = 0, h = 0;
  bool bottomUp = false;
  if (!BlockRequest(adjusted, &key, &w, &h, &bottomUp)) return false;
  const V4l2FormatMap* src = sourceFor(key);
  if (src == nullptr) return false;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    v4l2_format r{};
    const int e = negotiate(src->pixelFormat, w, h, true, &r);
    if (e < 0) {
      if (e == -ENODEV) markGone();
      return false;
    }
    if (!adopt(r, bottomUp)) return false;
    block = block_;
  }
  applyFramePeriod();
  return true;
}

bool V4l2Driver::setPixelFormat(uint32_t pixelFormat, int width, int height) {
  if (isStreaming() || isGone() || FindV4l2Format(pixelFormat) == nullptr) return false;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    v4l2_format r{};
    const int e = negotiate(pixelFormat, width, height, true, &r);
    if (e < 0) {
      if (e == -ENODEV) markGone();
      return false;
    }
    if (r.fmt.pix.pixelformat != pixelFormat || !adopt(r, false)) return false;
  }
  applyFramePeriod();
  return true;
}

// ---- Frame period

uint32_t V4l2Driver::readFramePeriod() const {
  v4l2_streamparm parm{};
  parm.type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
  if (Xioctl(fd_.get(), VIDIOC_G_PARM, &parm) < 0) return kDefaultPeriodUs;
  const v4l2_fract& t = parm.parm.capture.timeperframe;
  if (t.numerator == 0 || t.denominator == 0) return kDefaultPeriodUs;
  const uint64_t us = (uint64_t{t.numerator} * 1000000 + t.denominator / 2) / t.denominator;
  return static_cast<uint32_t>(std::clamp<uint64_t>(us, 1, UINT32_MAX));
}

namespace {

// A frame period as V4L2 fractions are usually written: 1/30 for 33333 us, 1001/30000 for 33367 us.
v4l2_fract PeriodFraction(uint32_t periodUs) {
  for (uint32_t fps = 1; fps <= 1000; ++fps) {
    if ((1000000 + fps / 2) / fps == periodUs) return {1, fps};
    if ((1001000 + fps / 2) / fps == periodUs) return {1001, fps * 1000};
  }
  const uint32_t g = std::gcd(periodUs, 1000000u);
  return {periodUs / g, 1000000 / g};
}

double FractionUs(const v4l2_fract& f) { return f.denominator ? 1e6 * f.numerator / f.denominator : 0.0; }

}  // namespace

void V4l2Driver::applyFramePeriod() {
  std::lock_guard<std::mutex> lock(mutex_);
  if (requestedPeriodUs_ != 0) {
    v4l2_streamparm parm{};
    parm.type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
    if (Xioctl(fd_.get(), VIDIOC_G_PARM, &parm) == 0 &&
        (parm.parm.capture.capability & V4L2_CAP_TIMEPERFRAME)) {
      // The nearest interval the device lists for the current format and size, exactly as it lists
      // it (a device may round 33333/1000000 down to the next shorter interval, not to 1/30).
      v4l2_fract best = PeriodFraction(requestedPeriodUs_);
      double bestDistance = -1;
      for (uint32_t i = 0; i < 256; ++i) {
        v4l2_frmivalenum e{};
        e.index = i;
        e.pixel_format = pixelFormat_;
        e.width = static_cast<uint32_t>(plan_.width);
        e.height = static_cast<uint32_t>(plan_.height);
        if (Xioctl(fd_.get(), VIDIOC_ENUM_FRAMEINTERVALS, &e) < 0) break;
        if (e.type != V4L2_FRMIVAL_TYPE_DISCRETE) {
          const double lo = FractionUs(e.stepwise.min), hi = FractionUs(e.stepwise.max);
          if (requestedPeriodUs_ < lo) best = e.stepwise.min;
          if (requestedPeriodUs_ > hi && hi > 0) best = e.stepwise.max;
          break;
        }
        const double d = std::abs(FractionUs(e.discrete) - requestedPeriodUs_);
        if (bestDistance < 0 || d < bestDistance) bestDistance = d, best = e.discrete;
      }
      parm.parm.capture.timeperframe = best;
      const int e = Xioctl(fd_.get(), VIDIOC_S_PARM, &parm);
      if (e == -ENODEV) markGone();
    }
  }
  periodUs_ = readFramePeriod();
}

uint32_t V4l2Driver::framePeriodUs() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return periodUs_;
}

uint32_t V4l2Driver::setFramePeriodUs(uint32_t periodUs) {
  if (!isStreaming() && periodUs != 0) {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      requestedPeriodUs_ = periodUs;
    }
    applyFramePeriod();
  }
  return framePeriodUs();
}

// ---- Streaming

void V4l2Driver::markGone() {
  if (gone_.exchange(true, std::memory_order_acq_rel)) return;
  RememberGone({info_.path, info_.card, V4l2VersionText(info_)});
  ForgetNodeAnswer(info_.path);
}

void V4l2Driver::queueBuffer(uint32_t index) {
  v4l2_buffer b{};
  b.type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
  b.memory = V4L2_MEMORY_MMAP;
  b.index = index;
  if (Xioctl(fd_.get(), VIDIOC_QBUF, &b) == -ENODEV) markGone();
}

void V4l2Driver::releaseBuffers() {
  for (Buffer& b : buffers_)
    if (b.start != nullptr) ::munmap(b.start, b.length);
  const bool had = !buffers_.empty();
  buffers_.clear();
  if (had && !isGone()) {
    v4l2_requestbuffers req{};
    req.count = 0;
    req.type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
    req.memory = V4L2_MEMORY_MMAP;
    Xioctl(fd_.get(), VIDIOC_REQBUFS, &req);
  }
}

bool V4l2Driver::startStreaming() {
  std::lock_guard<std::mutex> lock(mutex_);
  if (isGone()) return false;
  if (isStreaming()) return true;
  uint64_t drained;
  while (::read(wake_.get(), &drained, sizeof(drained)) > 0) {
  }

  auto fail = [&](int e) {
    if (e == -ENODEV) markGone();
    releaseBuffers();
    return false;
  };
  v4l2_requestbuffers req{};
  req.count = kBufferCount;
  req.type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
  req.memory = V4L2_MEMORY_MMAP;
  int e = Xioctl(fd_.get(), VIDIOC_REQBUFS, &req);
  if (e < 0) return fail(e);
  if (req.count < 2) {
    buffers_.resize(req.count);  // so that releaseBuffers frees the device's buffers
    return fail(0);
  }
  buffers_.resize(req.count);
  for (uint32_t i = 0; i < req.count; ++i) {
    v4l2_buffer b{};
    b.type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
    b.memory = V4L2_MEMORY_MMAP;
    b.index = i;
    e = Xioctl(fd_.get(), VIDIOC_QUERYBUF, &b);
    if (e < 0) return fail(e);
    if (b.length < (plan_.repack || plan_.compressed ? plan_.minFrameBytes : plan_.out.frameSize))
      return fail(0);
    void* p = ::mmap(nullptr, b.length, PROT_READ | PROT_WRITE, MAP_SHARED, fd_.get(), b.m.offset);
    if (p == MAP_FAILED) return fail(-errno);
    buffers_[i].start = static_cast<uint8_t*>(p);
    buffers_[i].length = b.length;
    if (plan_.repack) {
      buffers_[i].staging.reset(new (std::nothrow) uint8_t[plan_.out.frameSize]);
      if (!buffers_[i].staging) return fail(0);
    }
  }
  for (uint32_t i = 0; i < req.count; ++i) {
    v4l2_buffer b{};
    b.type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
    b.memory = V4L2_MEMORY_MMAP;
    b.index = i;
    e = Xioctl(fd_.get(), VIDIOC_QBUF, &b);
    if (e < 0) return fail(e);
  }
  int type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
  e = Xioctl(fd_.get(), VIDIOC_STREAMON, &type);
  if (e < 0) return fail(e);
  streamPlan_ = plan_;
  streaming_.store(true, std::memory_order_release);
  return true;
}

WaitResult V4l2Driver::waitFrame(CaptureFrame* frame, int timeoutMs) {
  if (!isStreaming()) return WaitResult::kError;
  const int64_t deadline = MonotonicMicros() + int64_t{std::max(timeoutMs, 0)} * 1000;
  for (;;) {
    if (isGone()) return WaitResult::kGone;
    pollfd fds[2] = {{fd_.get(), POLLIN, 0}, {wake_.get(), POLLIN, 0}};
    const int64_t left = std::max<int64_t>(deadline - MonotonicMicros(), 0);
    const int r = ::poll(fds, 2, static_cast<int>((left + 999) / 1000));
    if (r < 0) {
      if (errno == EINTR) continue;
      return WaitResult::kError;
    }
    if (fds[1].revents & POLLIN) {
      uint64_t v;
      while (::read(wake_.get(), &v, sizeof(v)) > 0) {
      }
      return WaitResult::kInterrupted;
    }
    if (r == 0) return WaitResult::kTimeout;
    if (fds[0].revents == 0) continue;

    // Everything that is ready: the newest is handed out, the older ones go back at once.
    bool have = false;
    v4l2_buffer newest{};
    int failure = 0;
    for (;;) {
      v4l2_buffer b{};
      b.type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
      b.memory = V4L2_MEMORY_MMAP;
      const int e = Xioctl(fd_.get(), VIDIOC_DQBUF, &b);
      if (e == -EAGAIN) break;
      if (e < 0) {
        failure = e;
        break;
      }
      if (b.index >= buffers_.size()) continue;
      const bool damaged = (b.flags & V4L2_BUF_FLAG_ERROR) || b.bytesused < streamPlan_.minFrameBytes;
      if (damaged) {
        queueBuffer(b.index);
        continue;
      }
      if (have) queueBuffer(newest.index);
      newest = b;
      have = true;
    }
    if (failure == -ENODEV || isGone()) {
      if (have) queueBuffer(newest.index);
      markGone();
      return WaitResult::kGone;
    }
    if (!have) {
      if (failure != 0 || (fds[0].revents & (POLLERR | POLLHUP | POLLNVAL))) return WaitResult::kError;
      continue;  // woken without a frame: wait on until the deadline
    }

    Buffer& buf = buffers_[newest.index];
    uint8_t* data = buf.start;
    size_t bytes = newest.bytesused;
    size_t length = buf.length;
    if (!streamPlan_.compressed) {
      if (streamPlan_.repack) {
        ApplyFramePlan(streamPlan_, buf.start, buf.staging.get());
        data = buf.staging.get();
        length = static_cast<size_t>(streamPlan_.out.frameSize);
      } else {
        ApplyFramePlan(streamPlan_, buf.start, buf.start);
      }
      bytes = static_cast<size_t>(streamPlan_.out.frameSize);
    }
    frame->data = data;
    frame->bytesUsed = std::min(bytes, length);
    frame->bufferLength = length;
    frame->sequence = newest.sequence;
    if ((newest.flags & V4L2_BUF_FLAG_TIMESTAMP_MASK) == V4L2_BUF_FLAG_TIMESTAMP_MONOTONIC) {
      frame->timestampUs = static_cast<int64_t>(newest.timestamp.tv_sec) * 1000000 + newest.timestamp.tv_usec;
    } else {
      frame->timestampUs = MonotonicMicros();
    }
    frame->keyFrame = true;
    frame->bufferIndex = static_cast<int>(newest.index);
    return WaitResult::kFrame;
  }
}

void V4l2Driver::releaseFrame(const CaptureFrame& frame) {
  if (!isStreaming() || isGone()) return;
  if (frame.bufferIndex < 0 || static_cast<size_t>(frame.bufferIndex) >= buffers_.size()) return;
  queueBuffer(static_cast<uint32_t>(frame.bufferIndex));
}

void V4l2Driver::interrupt() {
  const uint64_t one = 1;
  [[maybe_unused]] const ssize_t n = ::write(wake_.get(), &one, sizeof(one));
}

void V4l2Driver::stopStreaming() {
  std::lock_guard<std::mutex> lock(mutex_);
  if (!isStreaming()) return;
  if (!isGone()) {
    int type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
    if (Xioctl(fd_.get(), VIDIOC_STREAMOFF, &type) == -ENODEV) markGone();
  }
  releaseBuffers();
  uint64_t drained;
  while (::read(wake_.get(), &drained, sizeof(drained)) > 0) {
  }
  streaming_.store(false, std::memory_order_release);
}

// ---- Controls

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
