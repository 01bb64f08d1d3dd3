// The V4L2 capture driver: opening a device, format negotiation, the frame period and streaming.
#include "capture/v4l2_driver.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <sys/mman.h>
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

// The number of buffers asked of the device. The driver may grant more or fewer, so startStreaming
// goes by the count in the answer and not by this constant.
constexpr uint32_t kBufferCount = 4;
// The answer of readFramePeriod when the device tells no usable interval: 1/30 s in whole
// microseconds.
constexpr uint32_t kDefaultPeriodUs = 33333;

// Sizes offered from a stepwise or continuous range, where they fit it.
constexpr SIZE kCommonSizes[] = {{160, 120},   {176, 144},  {320, 180},   {320, 240},   {352, 288},
                                 {640, 360},   {640, 480},  {800, 600},   {960, 540},   {1024, 768},
                                 {1280, 720},  {1280, 960}, {1280, 1024}, {1600, 1200}, {1920, 1080},
                                 {2560, 1440}, {3840, 2160}};

}  // namespace

// ---------------------------------------------------------------------------------------------------
// Opening

std::unique_ptr<V4l2Driver> V4l2Driver::Open(const std::string& path) {
  // Each step that fails returns null, and the UniqueFd objects close what was opened so far. The
  // node must both capture and stream, because frames are taken solely through mmap buffers. The
  // eventfd is non-blocking so that the loops that drain it end when its counter is zero.
  UniqueFd fd = OpenDevice(path);
  if (!fd) return nullptr;
  V4l2DeviceInfo info;
  if (!ReadV4l2Capability(fd.get(), path, &info)) return nullptr;
  if (!(info.deviceCaps & (V4L2_CAP_VIDEO_CAPTURE | V4L2_CAP_VIDEO_CAPTURE_MPLANE)) ||
      !(info.deviceCaps & V4L2_CAP_STREAMING))
    return nullptr;
  UniqueFd wake(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
  if (!wake) return nullptr;
  std::unique_ptr<V4l2Driver> d(new (std::nothrow)
                                    V4l2Driver(std::move(fd), std::move(wake), std::move(info)));
  if (!d || !d->init()) return nullptr;
  return d;
}

V4l2Driver::V4l2Driver(UniqueFd fd, UniqueFd wake, V4l2DeviceInfo info)
    : fd_(std::move(fd)), wake_(std::move(wake)), info_(std::move(info)) {
  // Derived from info_, not from the parameter, which has been moved from by now. Every later
  // ioctl that carries a buffer type uses this one value, so format, buffers and streaming stay on
  // the same queue.
  bufType_ = V4l2CaptureBufferType(info_.deviceCaps);
  mplane_ = bufType_ == V4L2_BUF_TYPE_VIDEO_CAPTURE_MPLANE;
}

// Stops a running stream first, so that the mappings are undone while fd_ is still open; without a
// stream the call returns early.
V4l2Driver::~V4l2Driver() { stopStreaming(); }

bool V4l2Driver::init() {
  // The device ends the list by failing the ioctl; the limit of 256 bounds the loop for a driver
  // that never does.
  for (uint32_t i = 0; i < 256; ++i) {
    v4l2_fmtdesc d{};
    d.index = i;
    d.type = bufType_;
    if (Xioctl(fd_.get(), VIDIOC_ENUM_FMT, &d) < 0) break;
    // A single-planar device cannot deliver the multi-planar layouts.
    if (!mplane_ && V4l2PlaneCount(d.pixelformat) > 1) continue;
    devicePixelFormats_.push_back(d.pixelformat);
  }
  std::lock_guard<std::mutex> lock(mutex_);
  v4l2_format fmt{};
  // Keeping the device's current format comes first, so that opening does not change a setting
  // that can be presented. If the query fails, fmt stays zeroed and the fallback below starts at
  // 640x480.
  bool ok = currentFormat(&fmt) == 0 && adopt(fmt, false);
  if (!ok) {
    // The current format cannot be presented: the first that can, at the current size.
    const int w = fmt.fmt.pix.width ? static_cast<int>(fmt.fmt.pix.width) : 640;
    const int h = fmt.fmt.pix.height ? static_cast<int>(fmt.fmt.pix.height) : 480;
    for (uint32_t p : devicePixelFormats_) {
      if (FindV4l2Format(p) == nullptr) continue;
      v4l2_format r{};
      // The device is really set here (apply is true), and the first format that both the device
      // and adopt accept ends the search. adopt has to follow its negotiate directly, since it
      // takes the plane layout that negotiate left in negotiated_.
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

const V4l2FormatMap* V4l2Driver::sourceFor(const BlockKey& key) const {
  // Several device formats can share one block key. The first table entry with this key that the
  // device also lists wins, so the order of the table is the order of preference.
  for (const V4l2FormatMap& f : V4l2FormatTable()) {
    if (!(KeyOfFormat(f) == key)) continue;
    if (std::find(devicePixelFormats_.begin(), devicePixelFormats_.end(), f.pixelFormat) !=
        devicePixelFormats_.end())
      return &f;
  }
  return nullptr;
}

void V4l2Driver::toSinglePlanar(const v4l2_format& multi, v4l2_format* single) const {
  // Folds a multi-planar answer into the single-planar struct, so that adopt and tryFormat need
  // one code path. What the struct cannot hold, the pitch and size of each plane, goes to
  // negotiated_ on the side.
  const v4l2_pix_format_mplane& mp = multi.fmt.pix_mp;
  Planes planes;
  // The clamp keeps the loop inside the fixed plane arrays whatever count the driver reports, and
  // gives at least one plane.
  planes.count = std::clamp<uint32_t>(mp.num_planes, 1, VIDEO_MAX_PLANES);
  uint64_t total = 0;
  for (uint32_t k = 0; k < planes.count; ++k) {
    planes.bytesPerLine[k] = mp.plane_fmt[k].bytesperline;
    planes.size[k] = mp.plane_fmt[k].sizeimage;
    total += mp.plane_fmt[k].sizeimage;
  }
  negotiated_ = planes;
  v4l2_format f{};
  f.type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
  f.fmt.pix.width = mp.width;
  f.fmt.pix.height = mp.height;
  f.fmt.pix.pixelformat = mp.pixelformat;
  f.fmt.pix.field = mp.field;
  f.fmt.pix.bytesperline = planes.bytesPerLine[0];
  // The sum of the plane sizes is kept in 64 bits and capped, because sizeimage has 32 bits and a
  // wrapped sum would look like a small frame.
  f.fmt.pix.sizeimage = static_cast<uint32_t>(std::min<uint64_t>(total, UINT32_MAX));
  f.fmt.pix.colorspace = mp.colorspace;
  *single = f;
}

int V4l2Driver::currentFormat(v4l2_format* result) const {
  v4l2_format f{};
  f.type = bufType_;
  // On failure the negative errno is returned and neither result nor negotiated_ is touched; init
  // relies on this for its default size.
  const int e = Xioctl(fd_.get(), VIDIOC_G_FMT, &f);
  if (e < 0) return e;
  if (mplane_) {
    toSinglePlanar(f, result);
  } else {
    negotiated_ = Planes{1, {f.fmt.pix.bytesperline}, {f.fmt.pix.sizeimage}};
    *result = f;
  }
  return 0;
}

int V4l2Driver::negotiate(uint32_t pixelFormat, int width, int height, bool apply,
                          v4l2_format* result) const {
  // Asks the device for a format: VIDIOC_S_FMT sets it, VIDIOC_TRY_FMT just tells what would be
  // set. Either way the driver may change size, pitch and even the pixel format, so callers must
  // go by result and not by what they asked for.
  if (mplane_) {
    v4l2_format f{};
    f.type = bufType_;
    // A width or height below 1 is raised to 1 before the cast, since a negative int would become
    // a huge unsigned size.
    f.fmt.pix_mp.width = static_cast<uint32_t>(std::max(width, 1));
    f.fmt.pix_mp.height = static_cast<uint32_t>(std::max(height, 1));
    f.fmt.pix_mp.pixelformat = pixelFormat;
    f.fmt.pix_mp.field = V4L2_FIELD_NONE;
    const int e = Xioctl(fd_.get(), apply ? VIDIOC_S_FMT : VIDIOC_TRY_FMT, &f);
    if (e < 0) return e;
    toSinglePlanar(f, result);
    return 0;
  }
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
  negotiated_ = Planes{1, {f.fmt.pix.bytesperline}, {f.fmt.pix.sizeimage}};
  *result = f;
  return 0;
}

bool V4l2Driver::adopt(const v4l2_format& fmt, bool bottomUp) {
  // Makes a format the driver's own state. Plan and block are built in locals and the members are
  // assigned at the end, so a false return leaves the former plan, planes and block as a
  // consistent set. The caller holds mutex_.
  const v4l2_pix_format& p = fmt.fmt.pix;
  const V4l2FormatMap* m = FindV4l2Format(p.pixelformat);
  if (m == nullptr) return false;
  FramePlan plan;
  if (!MakeFramePlan(*m, static_cast<int>(p.width), static_cast<int>(p.height), p.bytesperline, p.sizeimage,
                     &plan, bottomUp))
    return false;
  const Planes planes = negotiated_;
  // The device must deliver as many memory planes as the pixel format calls for; otherwise
  // assemblePlanes would read planes that do not exist or leave out some that do.
  if (static_cast<int>(planes.count) != V4l2PlaneCount(p.pixelformat)) return false;
  // assemblePlanes copies chromaStride bytes from each chroma row, so a shorter pitch in plane 1
  // is refused. Setting repack is what makes startStreaming allocate the staging frame in which
  // the planes are joined.
  if (planes.count > 1) {
    // The planes are put together into the staging frame, with each chroma plane's own pitch.
    if (planes.bytesPerLine[1] < plan.out.chromaStride) return false;
    plan.srcChromaStride = planes.bytesPerLine[1];
    plan.repack = true;
  }
  std::vector<uint8_t> block =
      MakeV4l2Block(*m, static_cast<int>(p.width), static_cast<int>(p.height), p.sizeimage, plan.flip);
  if (block.empty()) return false;
  plan_ = plan;
  planes_ = planes;
  pixelFormat_ = p.pixelformat;
  sizeImage_ = p.sizeimage;
  block_ = std::move(block);
  return true;
}

std::vector<SIZE> V4l2Driver::frameSizes(uint32_t pixelFormat) const {
  std::vector<SIZE> sizes;
  // A discrete list runs until the ioctl fails, with a limit of 1024 entries. A device without
  // this ioctl gives an empty list, which enumerateFormats and tryFormat handle themselves.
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
    // A step of 0 is taken as 1, as it is a divisor below. Steps count from the minimum: with a
    // minimum of 160x120 and steps of 16, 176x144 is left out, because 144 - 120 = 24 is no
    // multiple of 16.
    const uint32_t sw = std::max<uint32_t>(s.step_width, 1), sh = std::max<uint32_t>(s.step_height, 1);
    auto fits = [&](uint32_t w, uint32_t h) {
      return w >= s.min_width && w <= s.max_width && h >= s.min_height && h <= s.max_height &&
             (w - s.min_width) % sw == 0 && (h - s.min_height) % sh == 0;
    };
    // The two ends of the range are listed even when no common size fits between them. They may
    // repeat a common size, which the clean-up after the loop removes.
    sizes.push_back({static_cast<LONG>(s.min_width), static_cast<LONG>(s.min_height)});
    for (const SIZE& c : kCommonSizes)
      if (fits(static_cast<uint32_t>(c.cx), static_cast<uint32_t>(c.cy))) sizes.push_back(c);
    sizes.push_back({static_cast<LONG>(s.max_width), static_cast<LONG>(s.max_height)});
    break;  // a range is the only entry
  }
  // Smallest area first, and the narrower size first where areas are equal. The order also brings
  // equal sizes next to each other, which std::unique needs to drop them, and makes sizes[0] the
  // smallest for the callers.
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
    // One entry for each block key, though the device may reach that key through several pixel
    // formats. The entry describes the format sourceFor picks, which tryFormat and setFormat also
    // use for such a block, and not necessarily p.
    if (std::find(listed.begin(), listed.end(), key) != listed.end()) continue;
    listed.push_back(key);
    const V4l2FormatMap* src = sourceFor(key);
    CaptureFormat c;
    c.sizes = frameSizes(src->pixelFormat);
    // The device lists no sizes for this format, so the size now in use stands in for the list.
    if (c.sizes.empty()) {
      std::lock_guard<std::mutex> lock(mutex_);
      c.sizes.push_back({plan_.width, plan_.height});
    }
    c.description = src->name;
    if (src->shuffle != V4l2Shuffle::kNone) c.description += " (reordered to BGR)";
    v4l2_format r{};
    // Asks without setting, so that listing leaves the device's format alone. An answer in another
    // pixel format does not describe this entry and counts as a failure.
    if (negotiate(src->pixelFormat, c.sizes[0].cx, c.sizes[0].cy, false, &r) == 0 &&
        r.fmt.pix.pixelformat == src->pixelFormat) {
      c.block = MakeV4l2Block(*src, static_cast<int>(r.fmt.pix.width), static_cast<int>(r.fmt.pix.height),
                              r.fmt.pix.sizeimage);
    } else {
      // Without an answer from the device the image size is estimated at two bytes per pixel:
      // 640x480 gives 614400.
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
  // Copied out instead of cast, because the block is a plain byte vector with no promise of
  // alignment.
  std::memcpy(&h, block.data(), sizeof(h));
  *key = KeyOfBlock(h);
  // The three colour masks follow the header as 12 bytes, and a shorter block keeps its key as it
  // is. RGB555 is filed under BI_RGB, so without this change the lookup in sourceFor would take
  // such a block for another 16-bit layout.
  if (key->compression == BI_BITFIELDS && key->bitCount == 16 && block.size() >= sizeof(h) + 12) {
    DWORD masks[3];
    std::memcpy(masks, block.data() + sizeof(h), sizeof(masks));
    if (masks[0] == 0x7C00 && masks[1] == 0x03E0 && masks[2] == 0x001F) key->compression = BI_RGB;
  }
  // Widened to 64 bits before the sign is turned, as the lowest 32-bit value has no positive
  // counterpart. A negative height means top-down rows, so bottomUp below is set just for RGB with
  // a positive height. Sizes outside 1 to 65535 are refused.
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
  // Replaces the block with the nearest format the device would give, without setting it. On false
  // the block is as the caller passed it, because the new one is built apart and moved in at the
  // end.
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
      // The squared distance in width and height decides. For a wish of 700x500, 640x480 scores
      // 3600 + 400 = 4000 and 800x600 scores 20000, so the first wins. On a tie the earlier size
      // stays, which is the one with the smaller area.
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
  // The plan is made as a test: a layout that MakeFramePlan refuses would also fail later in
  // adopt. Its flip flag then decides the row order that the answered block states.
  if (!MakeFramePlan(*got, gw, gh, r.fmt.pix.bytesperline, r.fmt.pix.sizeimage, &plan, bottomUp))
    return false;
  std::vector<uint8_t> b = MakeV4l2Block(*got, gw, gh, r.fmt.pix.sizeimage, plan.flip);
  if (b.empty()) return false;
  block = std::move(b);
  return true;
}

bool V4l2Driver::setFormat(std::vector<uint8_t>& block) {
  // Refused while streaming, as the mapped buffers and the stream's plan belong to the format they
  // were made for.
  if (isStreaming() || isGone()) return false;
  std::vector<uint8_t> adjusted = block;
  // The first pass settles the format on a copy, and the block is parsed again from that copy, so
  // the setting below asks for something the device has already agreed to.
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
    // The device's final answer is adopted, and the caller gets the block that results, which may
    // differ from the wish. block is written on success alone.
    if (!adopt(r, bottomUp)) return false;
    block = block_;
  }
  // Called after the scope above has released mutex_: applyFramePeriod takes it itself, and a
  // std::mutex locked twice by one thread deadlocks. The period is applied anew because the
  // device's intervals depend on format and size.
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
    // Stricter than setFormat: the caller named one pixel format, so a device that substitutes
    // another is a failure. The size may still differ from the one asked for.
    if (r.fmt.pix.pixelformat != pixelFormat || !adopt(r, false)) return false;
  }
  applyFramePeriod();
  return true;
}

// ---- Frame period

uint32_t V4l2Driver::readFramePeriod() {
  // Cleared first, so that a failed query does not leave the fraction of an earlier format for
  // devicePeriod to report.
  deviceFraction_ = {0, 0};
  v4l2_streamparm parm{};
  parm.type = bufType_;
  if (Xioctl(fd_.get(), VIDIOC_G_PARM, &parm) < 0) return kDefaultPeriodUs;
  const v4l2_fract& t = parm.parm.capture.timeperframe;
  if (t.numerator == 0 || t.denominator == 0) return kDefaultPeriodUs;
  deviceFraction_ = t;
  // Rounded to the nearest microsecond by adding half the denominator. 1/30 gives (1000000 + 15) /
  // 30 = 33333, and 1001/30000 gives 33367. The clamp keeps the result from being 0, which
  // elsewhere stands for no period.
  const uint64_t us = (uint64_t{t.numerator} * 1000000 + t.denominator / 2) / t.denominator;
  return static_cast<uint32_t>(std::clamp<uint64_t>(us, 1, UINT32_MAX));
}

namespace {

double FractionUs(const v4l2_fract& f) { return f.denominator ? 1e6 * f.numerator / f.denominator : 0.0; }

// The frame intervals the device lists for a format and size: its discrete ones in order, or its one
// stepwise or continuous range (then the last entry).
std::vector<v4l2_frmivalenum> ListFrameIntervals(int fd, uint32_t pixelFormat, int width, int height) {
  std::vector<v4l2_frmivalenum> list;
  for (uint32_t i = 0; i < 256; ++i) {
    v4l2_frmivalenum e{};
    e.index = i;
    e.pixel_format = pixelFormat;
    e.width = static_cast<uint32_t>(width);
    e.height = static_cast<uint32_t>(height);
    if (Xioctl(fd, VIDIOC_ENUM_FRAMEINTERVALS, &e) < 0) break;
    list.push_back(e);
    if (e.type != V4L2_FRMIVAL_TYPE_DISCRETE) break;
  }
  return list;
}

}  // namespace

void V4l2Driver::applyFramePeriod() {
  std::lock_guard<std::mutex> lock(mutex_);
  // 0 means that no period was ever asked for; the device then keeps its own, and it is just read
  // back at the end.
  if (requestedPeriodUs_ != 0) {
    v4l2_streamparm parm{};
    parm.type = bufType_;
    if (Xioctl(fd_.get(), VIDIOC_G_PARM, &parm) == 0 &&
        (parm.parm.capture.capability & V4L2_CAP_TIMEPERFRAME)) {
      // The nearest interval the device lists for the current format and size, exactly as it lists
      // it (a device may round 33333/1000000 down to the next shorter interval, not to 1/30).
      v4l2_fract best{};
      // The converted request is the starting value. It is what gets sent when the device lists no
      // intervals, or lists a range that the request lies in.
      PeriodFraction(requestedPeriodUs_, &best.numerator, &best.denominator);
      // A negative distance marks that no interval has been compared yet, so the first discrete
      // one is taken however far off it is. Of two equally near ones the earlier listed stays.
      double bestDistance = -1;
      for (const v4l2_frmivalenum& e :
           ListFrameIntervals(fd_.get(), pixelFormat_, plan_.width, plan_.height)) {
        if (e.type != V4L2_FRMIVAL_TYPE_DISCRETE) {
          const double lo = FractionUs(e.stepwise.min), hi = FractionUs(e.stepwise.max);
          if (requestedPeriodUs_ < lo) best = e.stepwise.min;
          // FractionUs gives 0 for a fraction with a zero denominator. The test of hi keeps such
          // an upper end from being sent to the device.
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
  // Read back even after a failed or skipped setting, so that periodUs_ holds what the device
  // reports and not what was asked for.
  periodUs_ = readFramePeriod();
}

std::vector<std::pair<uint32_t, uint32_t>> V4l2Driver::frameIntervals() const {
  std::lock_guard<std::mutex> lock(mutex_);
  std::vector<std::pair<uint32_t, uint32_t>> list;
  for (const v4l2_frmivalenum& e : ListFrameIntervals(fd_.get(), pixelFormat_, plan_.width, plan_.height)) {
    if (e.type != V4L2_FRMIVAL_TYPE_DISCRETE) {  // a range: its ends
      list = {{e.stepwise.min.numerator, e.stepwise.min.denominator},
              {e.stepwise.max.numerator, e.stepwise.max.denominator}};
      break;
    }
    if (e.discrete.numerator != 0 && e.discrete.denominator != 0)
      list.emplace_back(e.discrete.numerator, e.discrete.denominator);
  }
  return list;
}

uint32_t V4l2Driver::framePeriodUs() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return periodUs_;
}

uint32_t V4l2Driver::setFramePeriodUs(uint32_t periodUs) {
  // During a stream, or for 0, nothing changes and the period in force is answered. The wish is
  // stored before it is applied, so that later format changes apply it again. The inner scope ends
  // the lock before applyFramePeriod takes it.
  if (!isStreaming() && periodUs != 0) {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      requestedPeriodUs_ = periodUs;
    }
    applyFramePeriod();
  }
  return framePeriodUs();
}

bool V4l2Driver::devicePeriod(uint32_t* numerator, uint32_t* denominator) const {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (deviceFraction_.numerator != 0 && deviceFraction_.denominator != 0) {
      const uint32_t g = std::gcd(deviceFraction_.numerator, deviceFraction_.denominator);
      *numerator = deviceFraction_.numerator / g;
      *denominator = deviceFraction_.denominator / g;
      return true;
    }
  }
  // The device gave no fraction, so the period measured by waitFrame is used. It is 0 until two
  // frames with device timestamps have been compared, and then there is no answer.
  const uint32_t us = measuredPeriodUs_.load(std::memory_order_relaxed);
  if (us == 0) return false;
  // A measured period is taken as the nearest whole or half frame rate when it is within 1 % of one
  // (timestamps jitter), else as it is.
  const double fps = 1e6 / us;
  // Whole rates are tried before half ones. 33367 us is 29.97 fps, within 1 % of 30, and gives
  // 1/30. 80000 us is 12.5 fps, too far from 13, but doubled it is 25 and gives 2/25.
  for (const uint32_t per : {1u, 2u}) {
    const double n = std::round(fps * per);
    if (n >= 1 && std::abs(n - fps * per) < 0.01 * fps * per) {
      const uint32_t g = std::gcd(per, static_cast<uint32_t>(n));
      *numerator = per / g;
      *denominator = static_cast<uint32_t>(n) / g;
      return true;
    }
  }
  PeriodFraction(us, numerator, denominator);
  return true;
}

// ---- Streaming

void V4l2Driver::markGone() {
  // The exchange lets the first caller through and no other, so the device is noted once even if
  // several threads find it gone. Some callers hold mutex_ and others do not, so this method must
  // not lock it.
  if (gone_.exchange(true, std::memory_order_acq_rel)) return;
  NoteV4l2DeviceGone(info_);
}

void V4l2Driver::prepareBuffer(v4l2_buffer* b, v4l2_plane* planes, uint32_t index) const {
  *b = v4l2_buffer{};
  b->type = bufType_;
  b->memory = V4L2_MEMORY_MMAP;
  b->index = index;
  if (mplane_) {
    // For a multi-planar buffer, length is the number of entries in planes, not bytes. The
    // caller's array must live until the ioctl has returned, since b points into it; for a
    // single-planar device the array stays unused.
    std::memset(planes, 0, sizeof(v4l2_plane) * VIDEO_MAX_PLANES);
    b->m.planes = planes;
    b->length = VIDEO_MAX_PLANES;
  }
}

bool V4l2Driver::rewritten(const v4l2_buffer& taken) const {
  v4l2_buffer b;
  v4l2_plane planes[VIDEO_MAX_PLANES];
  prepareBuffer(&b, planes, taken.index);
  // Has to be asked after the copy is finished; asked before, it would miss a write that happens
  // during the copy.
  if (Xioctl(fd_.get(), VIDIOC_QUERYBUF, &b) < 0) return false;  // the device cannot say: kept
  // A buffer the reader holds is neither queued nor done; one written again is done (a loopback
  // device's) or has a new time.
  if (b.flags & (V4L2_BUF_FLAG_QUEUED | V4L2_BUF_FLAG_DONE)) return true;
  const bool timed = (b.timestamp.tv_sec != 0 || b.timestamp.tv_usec != 0) &&
                     (taken.timestamp.tv_sec != 0 || taken.timestamp.tv_usec != 0);
  return timed &&
         (b.timestamp.tv_sec != taken.timestamp.tv_sec || b.timestamp.tv_usec != taken.timestamp.tv_usec);
}

void V4l2Driver::queueBuffer(uint32_t index) {
  v4l2_buffer b;
  v4l2_plane planes[VIDEO_MAX_PLANES];
  prepareBuffer(&b, planes, index);
  // Gives the buffer to the device, after which its memory may be overwritten at any moment. Of
  // the errors just ENODEV is acted on, as it ends the stream for good.
  if (Xioctl(fd_.get(), VIDIOC_QBUF, &b) == -ENODEV) markGone();
}

void V4l2Driver::assemblePlanes(const Buffer& buf, const uint32_t* offsets) {
  const FramePlan& p = streamPlan_;
  uint8_t* out = buf.staging.get();
  const uint64_t h = static_cast<uint64_t>(p.height);
  // The shorter of the two pitches is copied, so that neither the source row nor the output row is
  // overrun when the device pads its rows differently.
  const size_t luma = static_cast<size_t>(std::min<uint64_t>(p.out.stride, p.srcStride));
  for (uint64_t y = 0; y < h; ++y)
    std::memcpy(out + y * p.out.stride, buf.planeStart[0] + offsets[0] + y * p.srcStride, luma);
  uint8_t* chroma = out + p.out.stride * h;
  const size_t row = static_cast<size_t>(p.out.chromaStride);
  // NV12M: one interleaved chroma plane; YUV420M / YVU420M: two, in the block's order.
  for (uint32_t k = 1; k < streamPlanes_.count; ++k) {
    const uint64_t pitch = streamPlanes_.bytesPerLine[k];
    for (uint32_t r = 0; r < p.out.chromaRows; ++r)
      std::memcpy(chroma + r * row, buf.planeStart[k] + offsets[k] + r * pitch, row);
    chroma += row * p.out.chromaRows;
  }
}

void V4l2Driver::releaseBuffers() {
  // The null tests matter after a start that failed midway, when later buffers have no mapping
  // yet. Unmapping comes before VIDIOC_REQBUFS, because a driver may refuse with EBUSY to free
  // buffers that are still mapped.
  for (Buffer& b : buffers_) {
    if (mplane_) {
      for (uint32_t k = 0; k < VIDEO_MAX_PLANES; ++k)
        if (b.planeStart[k] != nullptr) ::munmap(b.planeStart[k], b.planeLength[k]);
    } else if (b.start != nullptr) {
      ::munmap(b.start, b.length);
    }
  }
  const bool had = !buffers_.empty();
  buffers_.clear();
  // A non-empty vector stands for buffers granted by the device. With none granted, or with the
  // device gone, there is nothing to give back.
  if (had && !isGone()) {
    v4l2_requestbuffers req{};
    req.count = 0;
    req.type = bufType_;
    req.memory = V4L2_MEMORY_MMAP;
    Xioctl(fd_.get(), VIDIOC_REQBUFS, &req);
  }
}

bool V4l2Driver::startStreaming() {
  std::lock_guard<std::mutex> lock(mutex_);
  if (isGone()) return false;
  if (isStreaming()) return true;
  uint64_t drained;
  // An interrupt left over from before the start would otherwise end the first waitFrame at once.
  while (::read(wake_.get(), &drained, sizeof(drained)) > 0) {
  }

  // The one way out after a failure: it records the errno, notes a vanished device and undoes the
  // buffers made so far. fail(0) is for refusals without an errno and leaves lastErrno_ as it was.
  auto fail = [&](int e) {
    if (e < 0) lastErrno_.store(-e, std::memory_order_relaxed);
    if (e == -ENODEV) markGone();
    releaseBuffers();
    return false;
  };
  v4l2_requestbuffers req{};
  req.count = kBufferCount;
  req.type = bufType_;
  req.memory = V4L2_MEMORY_MMAP;
  int e = Xioctl(fd_.get(), VIDIOC_REQBUFS, &req);
  if (e < 0) return fail(e);
  // While the reader holds one buffer the device needs another to write into, so fewer than two
  // cannot keep a stream going.
  if (req.count < 2) {
    buffers_.resize(req.count);  // so that releaseBuffers frees the device's buffers
    return fail(0);
  }
  buffers_.resize(req.count);
  for (uint32_t i = 0; i < req.count; ++i) {
    v4l2_buffer b;
    v4l2_plane planes[VIDEO_MAX_PLANES];
    prepareBuffer(&b, planes, i);
    e = Xioctl(fd_.get(), VIDIOC_QUERYBUF, &b);
    if (e < 0) return fail(e);
    if (mplane_) {
      if (b.length != planes_.count) return fail(0);
      for (uint32_t k = 0; k < b.length; ++k) {
        // A lone plane that is copied or compressed needs just the smallest acceptable frame,
        // while one handed out in place must hold the whole output frame. With several planes it
        // is pitch times rows: a pitch of 1920 and 1080 rows need 2073600 bytes in plane 0.
        const uint64_t need =
            planes_.count == 1
                ? (plan_.repack || plan_.compressed ? plan_.minFrameBytes : plan_.out.frameSize)
                : uint64_t{planes_.bytesPerLine[k]} *
                      (k == 0 ? static_cast<uint64_t>(plan_.height) : plan_.out.chromaRows);
        if (planes[k].length < need) return fail(0);
        void* p = ::mmap(nullptr, planes[k].length, PROT_READ | PROT_WRITE, MAP_SHARED, fd_.get(),
                         planes[k].m.mem_offset);
        if (p == MAP_FAILED) return fail(-errno);
        buffers_[i].planeStart[k] = static_cast<uint8_t*>(p);
        buffers_[i].planeLength[k] = planes[k].length;
      }
      buffers_[i].start = buffers_[i].planeStart[0];
      buffers_[i].length = buffers_[i].planeLength[0];
    } else {
      if (b.length < (plan_.repack || plan_.compressed ? plan_.minFrameBytes : plan_.out.frameSize))
        return fail(0);
      // Mapped for writing too, because ApplyFramePlan may work on the frame in place, inside the
      // device's buffer.
      void* p = ::mmap(nullptr, b.length, PROT_READ | PROT_WRITE, MAP_SHARED, fd_.get(), b.m.offset);
      if (p == MAP_FAILED) return fail(-errno);
      buffers_[i].start = static_cast<uint8_t*>(p);
      buffers_[i].length = b.length;
    }
    if (plan_.repack || (plan_.compressed && planes_.count == 1)) {
      // A compressed frame is copied out at once (see waitFrame): room for the largest one.
      const size_t size = plan_.repack ? static_cast<size_t>(plan_.out.frameSize) : buffers_[i].length;
      buffers_[i].staging.reset(new (std::nothrow) uint8_t[size]);
      if (!buffers_[i].staging) return fail(0);
    }
  }
  // The buffers are queued before VIDIOC_STREAMON, so that the device has somewhere to write from
  // its first frame on.
  for (uint32_t i = 0; i < req.count; ++i) {
    v4l2_buffer b;
    v4l2_plane planes[VIDEO_MAX_PLANES];
    prepareBuffer(&b, planes, i);
    e = Xioctl(fd_.get(), VIDIOC_QBUF, &b);
    if (e < 0) return fail(e);
  }
  int type = static_cast<int>(bufType_);
  e = Xioctl(fd_.get(), VIDIOC_STREAMON, &type);
  if (e < 0) return fail(e);
  // waitFrame runs without mutex_, so it works on these copies and not on plan_ and planes_.
  streamPlan_ = plan_;
  streamPlanes_ = planes_;
  lastErrno_.store(0, std::memory_order_relaxed);
  measureTimeUs_ = -1;
  measuredPeriodUs_.store(0, std::memory_order_relaxed);
  // Stored last and with release order, so that a thread that acquires the flag also sees the
  // finished buffers and plan.
  streaming_.store(true, std::memory_order_release);
  return true;
}

WaitResult V4l2Driver::waitFrame(CaptureFrame* frame, int timeoutMs) {
  if (!isStreaming()) return WaitResult::kError;
  // A fixed end time, so that retries after signals, damaged frames or empty wake-ups do not
  // prolong the wait. A negative timeout counts as 0, which still polls once.
  const int64_t deadline = MonotonicMicros() + int64_t{std::max(timeoutMs, 0)} * 1000;
  for (;;) {
    if (isGone()) return WaitResult::kGone;
    pollfd fds[2] = {{fd_.get(), POLLIN, 0}, {wake_.get(), POLLIN, 0}};
    const int64_t left = std::max<int64_t>(deadline - MonotonicMicros(), 0);
    // Rounded up to whole milliseconds: with 1 us left the poll waits 1 ms, where rounding down
    // would give 0 and report the timeout early.
    const int r = ::poll(fds, 2, static_cast<int>((left + 999) / 1000));
    if (r < 0) {
      if (errno == EINTR) continue;
      lastErrno_.store(errno, std::memory_order_relaxed);
      return WaitResult::kError;
    }
    // Looked at before the frames, so an interrupt gets through even when the device has one ready
    // at every call. Draining the counter folds several interrupts into one answer.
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
    uint32_t newestBytes = 0;
    uint32_t newestOffsets[VIDEO_MAX_PLANES] = {};  // where each plane's picture starts (data_offset)
    int failure = 0;
    // Runs until the device has nothing more, which it tells by EAGAIN; this needs a non-blocking
    // descriptor, or VIDIOC_DQBUF would wait here past the deadline and out of reach of interrupt.
    for (;;) {
      v4l2_buffer b;
      v4l2_plane planes[VIDEO_MAX_PLANES];
      prepareBuffer(&b, planes, 0);
      const int e = Xioctl(fd_.get(), VIDIOC_DQBUF, &b);
      if (e == -EAGAIN) break;
      if (e < 0) {
        failure = e;
        break;
      }
      if (b.index >= buffers_.size()) continue;
      // Bytes of the frame: a multi-planar buffer's planes each hold their whole plane.
      bool shortFrame = false;
      uint32_t bytes = b.bytesused;
      uint32_t offsets[VIDEO_MAX_PLANES] = {};
      if (mplane_) {
        // A plane may carry a header before its picture (data_offset), counted in bytesused.
        uint32_t used[VIDEO_MAX_PLANES] = {};
        for (uint32_t k = 0; k < streamPlanes_.count && k < b.length; ++k) {
          // The offset is limited to bytesused, so the subtraction cannot wrap below zero: 1000
          // bytes used with an offset of 64 leave 936 for the picture.
          offsets[k] = std::min(planes[k].data_offset, planes[k].bytesused);
          used[k] = planes[k].bytesused - offsets[k];
        }
        bytes = used[0];
        if (streamPlanes_.count == 1) {
          shortFrame = bytes < streamPlan_.minFrameBytes;
        } else {
          for (uint32_t k = 0; k < streamPlanes_.count; ++k) {
            const uint64_t rows =
                k == 0 ? static_cast<uint64_t>(streamPlan_.height) : streamPlan_.out.chromaRows;
            // The last row needs to have begun but not to be filled up to the pitch, since its
            // padding may be missing: a pitch of 640 and 480 rows need 640 * 479 + 1 = 306561
            // bytes.
            shortFrame = shortFrame || used[k] < uint64_t{streamPlanes_.bytesPerLine[k]} * (rows - 1) + 1;
          }
        }
      } else {
        shortFrame = b.bytesused < streamPlan_.minFrameBytes;
      }
      const bool damaged = (b.flags & V4L2_BUF_FLAG_ERROR) || shortFrame;
      // A damaged buffer goes straight back to the device; dropped without this, it would be
      // missing from the queue for the rest of the stream.
      if (damaged) {
        queueBuffer(b.index);
        continue;
      }
      if (have) queueBuffer(newest.index);
      newest = b;
      newest.m.planes = nullptr;  // the plane records were this loop's
      newestBytes = bytes;
      std::memcpy(newestOffsets, offsets, sizeof(offsets));
      have = true;
    }
    // A vanished device ends the wait even if a good frame was taken. After another error a frame
    // in hand is still delivered below, and the error is reported only when there is none.
    if (failure == -ENODEV || isGone()) {
      if (have) queueBuffer(newest.index);
      lastErrno_.store(ENODEV, std::memory_order_relaxed);
      markGone();
      return WaitResult::kGone;
    }
    if (!have) {
      if (failure != 0 || (fds[0].revents & (POLLERR | POLLHUP | POLLNVAL))) {
        // The poll flags carry no errno of their own, so EIO stands for them.
        lastErrno_.store(failure != 0 ? -failure : EIO, std::memory_order_relaxed);
        return WaitResult::kError;
      }
      continue;  // woken without a frame: wait on until the deadline
    }

    Buffer& buf = buffers_[newest.index];
    uint8_t* data = buf.start + newestOffsets[0];
    size_t bytes = newestBytes;
    size_t length = buf.length - newestOffsets[0];
    if (streamPlanes_.count > 1) {
      assemblePlanes(buf, newestOffsets);
      data = buf.staging.get();
      length = static_cast<size_t>(streamPlan_.out.frameSize);
      bytes = length;
    } else if (streamPlan_.compressed) {
      // Decoding a large compressed frame takes longer than a frame period; some drivers (a loopback
      // device's ring) write into a buffer the reader holds once they come round to it again. The
      // frame is copied out now, and kept only when the device did not touch the buffer meanwhile: a
      // frame is dropped, never handed on torn.
      bytes = std::min(bytes, length);
      std::memcpy(buf.staging.get(), data, bytes);
      if (rewritten(newest)) {
        queueBuffer(newest.index);
        continue;
      }
      data = buf.staging.get();
    } else {
      if (streamPlan_.repack) {
        ApplyFramePlan(streamPlan_, data, buf.staging.get());
        data = buf.staging.get();
        length = static_cast<size_t>(streamPlan_.out.frameSize);
      } else {
        // Source and target are the same buffer: without repack the plan's changes are made in
        // place and need no staging memory.
        ApplyFramePlan(streamPlan_, data, data);
      }
      bytes = static_cast<size_t>(streamPlan_.out.frameSize);
    }
    // The data lies in the device's mapping or in the buffer's staging memory, not in a copy of
    // the caller's. It holds until releaseFrame queues the buffer again or stopStreaming frees it.
    frame->data = data;
    frame->bytesUsed = std::min(bytes, length);
    frame->bufferLength = length;
    frame->sequence = newest.sequence;
    const bool deviceTime =
        (newest.flags & V4L2_BUF_FLAG_TIMESTAMP_MASK) == V4L2_BUF_FLAG_TIMESTAMP_MONOTONIC;
    // Monotonic device times are on the clock of the fallback; for other clocks the time of
    // arrival here is used.
    if (deviceTime) {
      frame->timestampUs = static_cast<int64_t>(newest.timestamp.tv_sec) * 1000000 + newest.timestamp.tv_usec;
    } else {
      frame->timestampUs = MonotonicMicros();
    }
    if (measureTimeUs_ < 0) {
      measureTimeUs_ = frame->timestampUs;
      measureSequence_ = newest.sequence;
    } else if (deviceTime && newest.sequence > measureSequence_ && frame->timestampUs > measureTimeUs_) {
      // An average since the first frame, divided by the sequence distance so that dropped frames
      // count as well. From sequence 10 at 1000000 us to sequence 40 at 2000000 us it is 1000000 /
      // 30 = 33333 us.
      const int64_t us =
          (frame->timestampUs - measureTimeUs_) / static_cast<int64_t>(newest.sequence - measureSequence_);
      measuredPeriodUs_.store(static_cast<uint32_t>(std::clamp<int64_t>(us, 1, UINT32_MAX)),
                              std::memory_order_relaxed);
    }
    frame->keyFrame = true;
    frame->bufferIndex = static_cast<int>(newest.index);
    return WaitResult::kFrame;
  }
}

void V4l2Driver::releaseFrame(const CaptureFrame& frame) {
  // Each kFrame answer takes a buffer out of the queue until it is released here; a caller that
  // keeps them starves the device. After a stop the buffers are gone, so the call does nothing.
  if (!isStreaming() || isGone()) return;
  if (frame.bufferIndex < 0 || static_cast<size_t>(frame.bufferIndex) >= buffers_.size()) return;
  queueBuffer(static_cast<uint32_t>(frame.bufferIndex));
}

void V4l2Driver::interrupt() {
  // Adds to the eventfd that waitFrame polls beside the device, without taking mutex_. If no wait
  // is running, the counter stays set and the next waitFrame of the stream answers kInterrupted.
  const uint64_t one = 1;
  [[maybe_unused]] const ssize_t n = ::write(wake_.get(), &one, sizeof(one));
}

void V4l2Driver::stopStreaming() {
  // waitFrame uses the buffers without this lock, so it must have returned before the stream is
  // stopped; interrupt is the means to end a wait early.
  std::lock_guard<std::mutex> lock(mutex_);
  if (!isStreaming()) return;
  if (!isGone()) {
    int type = static_cast<int>(bufType_);
    // VIDIOC_STREAMOFF takes the buffers back from the device, so it must come before they are
    // unmapped and freed.
    if (Xioctl(fd_.get(), VIDIOC_STREAMOFF, &type) == -ENODEV) markGone();
  }
  releaseBuffers();
  uint64_t drained;
  while (::read(wake_.get(), &drained, sizeof(drained)) > 0) {
  }
  // Cleared last, so that the stream counts as running until its buffers are released.
  streaming_.store(false, std::memory_order_release);
}

}  // namespace tessaron
