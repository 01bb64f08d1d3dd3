// The public device API: the driver list with each entry's identity, choosing a device by path or
// name, and the formats and controls of an entry.
#include "tessaron/video_devices.h"

#include <linux/videodev2.h>
#include <stdlib.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <memory>

#include "capture/capture_driver.h"
#include "capture/v4l2_io.h"
#include "platform/dib.h"

namespace tessaron {

namespace {

// Packs the characters with the first one in the lowest byte, the order V4L2 uses: Fcc('G', 'R',
// 'E', 'Y') gives 0x59455247. Being constexpr, it costs nothing in the comparisons below.
constexpr uint32_t Fcc(char a, char b, char c, char d) {
  return static_cast<uint32_t>(a) | static_cast<uint32_t>(b) << 8 | static_cast<uint32_t>(c) << 16 |
         static_cast<uint32_t>(d) << 24;
}

// The V4L2 pixel format that names a block's format.
uint32_t FourccOfBlock(const std::vector<uint8_t>& block) {
  // A block too short for the header gives 0, so a driver without a usable format is reported with
  // fourcc 0 instead of being read past its end.
  if (block.size() < sizeof(BITMAPINFOHEADER)) return 0;
  BITMAPINFOHEADER h;
  std::memcpy(&h, block.data(), sizeof(h));
  // For BI_BITFIELDS the bit count alone decides: 16 bits count as 5-6-5, anything else as a
  // 32-bit layout. A plain 16-bit BI_RGB block is 5-5-5 by definition, which is why it gets a
  // different code in the switch below.
  if (h.biCompression == BI_BITFIELDS)
    return h.biBitCount == 16 ? Fcc('R', 'G', 'B', 'P') : Fcc('B', 'G', 'R', '4');
  // Any other biCompression value is taken to be a FOURCC already and passes through unchanged.
  if (h.biCompression != BI_RGB) return h.biCompression;
  switch (h.biBitCount) {
    case 8:
      return Fcc('G', 'R', 'E', 'Y');
    case 16:
      return Fcc('R', 'G', 'B', 'O');
    case 24:
      return Fcc('B', 'G', 'R', '3');
    default:
      return Fcc('B', 'G', 'R', '4');
  }
}

// A nonzero biCompression is not enough to call a format compressed: packed YUV formats carry a
// FOURCC there too. Hence the explicit list.
bool IsCompressedFourcc(uint32_t fourcc) {
  return fourcc == Fcc('M', 'J', 'P', 'G') || fourcc == Fcc('J', 'P', 'E', 'G') ||
         fourcc == Fcc('H', '2', '6', '4');
}

VideoFrameInterval IntervalOfPeriod(uint32_t periodUs) {
  VideoFrameInterval f;
  PeriodFraction(periodUs, &f.numerator, &f.denominator);
  return f;
}

// Folds ASCII letters only and ignores the locale. Bytes of UTF-8 sequences stay as they are, so
// accented letters match only in the same case.
std::string Lower(std::string_view s) {
  std::string out(s);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

// Returns the absolute path with symbolic links resolved, or an empty string with errno in *error.
// An empty result therefore always means failure.
std::string CanonicalPath(const std::string& path, int* error) {
  // With a null buffer realpath allocates the result itself, so it has to be freed once it is
  // copied.
  char* resolved = ::realpath(path.c_str(), nullptr);
  if (resolved == nullptr) {
    *error = errno;
    return {};
  }
  std::string out(resolved);
  ::free(resolved);
  *error = 0;
  return out;
}

// Enumerates the drivers afresh on each call, so an index is good only while the list keeps the
// order it had when the caller obtained it. The chosen entry is moved out to the caller; the
// others are destroyed with the list.
std::unique_ptr<CaptureDriverFactory> FactoryAt(int index, std::string* error) {
  CaptureDriverList list = EnumerateCaptureDrivers();
  if (index < 0 || static_cast<size_t>(index) >= list.size()) {
    if (error) *error = "no video device " + std::to_string(index);
    return nullptr;
  }
  return std::move(list[static_cast<size_t>(index)]);
}

std::string OpenError(const CaptureDriverFactory& f) { return "cannot open " + f.name(); }

}  // namespace

// ---------------------------------------------------------------------------------------------------
// The defaults of a driver list entry: a driver opened for the question.

VideoDevice CaptureDriverFactory::describe() const {
  VideoDevice d;
  d.name = name();
  d.version = version();
  return d;
}

// Opens a driver just for the question and closes it on return. formats must not be null, which
// GetVideoFormats checks first; current may be. If the driver cannot be opened, neither is
// touched.
bool CaptureDriverFactory::describeFormats(std::vector<VideoFormat>* formats, VideoCurrentFormat* current,
                                           std::string* error) const {
  std::unique_ptr<CaptureDriver> driver = open();
  if (!driver) {
    if (error) *error = OpenError(*this);
    return false;
  }
  // The driver is asked for one frame period only, so each size of each format is listed with this
  // same interval.
  const VideoFrameInterval interval = IntervalOfPeriod(driver->framePeriodUs());
  formats->clear();
  for (const CaptureFormat& c : driver->enumerateFormats()) {
    VideoFormat f;
    f.fourcc = FourccOfBlock(c.block);
    f.fourccText = FourccText(f.fourcc);
    f.description = c.description;
    f.compressed = IsCompressedFourcc(f.fourcc);
    f.capturable = true;
    for (const SIZE& s : c.sizes) {
      VideoFrameSize size;
      size.width = s.cx;
      size.height = s.cy;
      size.intervals.push_back(interval);
      f.sizes.push_back(std::move(size));
    }
    formats->push_back(std::move(f));
  }
  if (current != nullptr) {
    const std::vector<uint8_t> block = driver->format();
    // Zeroed first: if the block is too short to copy, the current format reads as 0 x 0 rather
    // than as stray stack values.
    BITMAPINFOHEADER h{};
    if (block.size() >= sizeof(h)) std::memcpy(&h, block.data(), sizeof(h));
    *current = VideoCurrentFormat{};
    current->fourcc = FourccOfBlock(block);
    current->fourccText = FourccText(current->fourcc);
    current->width = h.biWidth;
    // A DIB height is negative for top-down rows, while callers want the plain number of rows.
    current->height = DibAbsHeight(h.biHeight);
    current->interval = interval;
  }
  return true;
}

bool CaptureDriverFactory::describeControls(std::vector<VideoControl>* controls, std::string* error) const {
  std::unique_ptr<CaptureDriver> driver = open();
  if (!driver) {
    if (error) *error = OpenError(*this);
    return false;
  }
  controls->clear();
  // These ids are just positions counted from 1, so the third control gets id 3. They mean nothing
  // to the driver, which is why changeControl addresses a control by name.
  uint32_t id = 1;
  for (const DriverControl& d : driver->controls()) {
    VideoControl c;
    c.id = id++;
    // The driver's own key becomes the name, since changeControl hands it back to setControl. The
    // label is the text for display.
    c.name = d.id;
    c.label = d.label;
    c.type = d.kind == DriverControl::Kind::Integer   ? VideoControlType::Integer
             : d.kind == DriverControl::Kind::Boolean ? VideoControlType::Boolean
                                                      : VideoControlType::Menu;
    c.minimum = d.minimum;
    c.maximum = d.maximum;
    c.step = d.step;
    c.defaultValue = d.defaultValue;
    c.value = d.value;
    // A menu entry's value is its position: choices "Off" and "On" become 0 and 1, and that number
    // is what setControl later receives.
    for (size_t i = 0; i < d.choices.size(); ++i) c.menu.push_back({static_cast<int64_t>(i), d.choices[i]});
    controls->push_back(std::move(c));
  }
  return true;
}

// Opens a driver of its own, separate from the one that listed the controls. The value is not
// checked here: SetVideoControl does that beforehand, and the driver may still refuse.
bool CaptureDriverFactory::changeControl(const VideoControl& control, int64_t value,
                                         std::string* error) const {
  std::unique_ptr<CaptureDriver> driver = open();
  if (!driver) {
    if (error) *error = OpenError(*this);
    return false;
  }
  if (!driver->setControl(control.name, value)) {
    if (error) *error = name() + " refused " + control.name + " = " + std::to_string(value);
    return false;
  }
  return true;
}

// ---------------------------------------------------------------------------------------------------
// The public functions

std::vector<VideoDevice> ListVideoDevices() {
  std::vector<VideoDevice> devices;
  const CaptureDriverList list = EnumerateCaptureDrivers();
  for (size_t i = 0; i < list.size(); ++i) {
    VideoDevice d = list[i]->describe();
    // The position in the list is the index that FactoryAt looks up, so it is set here and not by
    // describe().
    d.index = static_cast<int>(i);
    devices.push_back(std::move(d));
  }
  return devices;
}

// Picks a device in one of three ways: an empty selector takes the first camera present, a
// selector starting with '/' or '.' is a path, and anything else is a name. *device is written
// only on success.
bool FindVideoDevice(std::string_view selector, VideoDevice* device, std::string* error,
                     bool* usedTestPattern) {
  if (usedTestPattern != nullptr) *usedTestPattern = false;
  const std::vector<VideoDevice> devices = ListVideoDevices();
  auto fail = [&](std::string text) {
    if (error) *error = std::move(text);
    return false;
  };
  auto found = [&](const VideoDevice& d) {
    *device = d;
    return true;
  };
  // This pointer and those in cameras point into devices, which must not change until the function
  // returns; found() copies the entry out.
  const VideoDevice* testPattern = nullptr;
  std::vector<const VideoDevice*> cameras;
  for (const VideoDevice& d : devices) {
    if (d.isTestPattern) {
      if (testPattern == nullptr) testPattern = &d;
    } else if (d.present) {
      // Cameras that are not present are left out of the default and name searches. Only the path
      // search looks at them, to report that they are gone.
      cameras.push_back(&d);
    }
  }
  if (selector.empty()) {
    if (!cameras.empty()) return found(*cameras.front());
    if (testPattern == nullptr) return fail("no video device");
    // Set only when the pattern stands in for a missing camera, not when the caller asked for it
    // by name.
    if (usedTestPattern != nullptr) *usedTestPattern = true;
    return found(*testPattern);
  }
  const std::string wanted(selector);
  if (wanted.front() == '/' || wanted.front() == '.') {
    int e = 0;
    // Both sides are resolved before comparing, so a symbolic link to a device node finds the same
    // entry as the node itself.
    const std::string canonical = CanonicalPath(wanted, &e);
    if (canonical.empty()) return fail("no camera at " + wanted + " (" + std::strerror(e) + ")");
    for (const VideoDevice& d : devices) {
      if (d.devicePath.empty()) continue;
      int de = 0;
      // A device path that does not resolve gives an empty string, which cannot equal canonical;
      // the plain comparison still gives that entry a chance to match.
      if (CanonicalPath(d.devicePath, &de) != canonical && d.devicePath != canonical) continue;
      if (!d.present) return fail("camera " + d.devicePath + " is gone");
      return found(d);
    }
    return fail(wanted + " is not a video capture device");
  }
  const std::string needle = Lower(wanted);
  // The pattern's full name is tried before the cameras, so a camera whose name happens to contain
  // it cannot take its place.
  if (testPattern != nullptr && Lower(testPattern->name) == needle) return found(*testPattern);
  for (const VideoDevice* d : cameras) {
    // A part of the name is enough and the first camera in list order wins: with "Cam A" and "Cam
    // B", "cam" selects "Cam A".
    if (Lower(d->name).find(needle) != std::string::npos) return found(*d);
  }
  // Like a camera, the test pattern answers to a part of its name ("test pattern"), after the cameras.
  if (testPattern != nullptr && Lower(testPattern->name).find(needle) != std::string::npos)
    return found(*testPattern);
  std::string names;
  for (const VideoDevice* d : cameras)
    names += (names.empty() ? "" : ", ") + d->name + " (" + d->devicePath + ")";
  return fail("no camera named \"" + wanted + "\"" +
              (names.empty() ? " (no camera is connected)" : " (cameras: " + names + ")"));
}

bool GetVideoFormats(int index, std::vector<VideoFormat>* formats, VideoCurrentFormat* current,
                     std::string* error) {
  if (formats == nullptr) return false;
  std::unique_ptr<CaptureDriverFactory> f = FactoryAt(index, error);
  // When FactoryAt returns null it has already filled error, and the && keeps describeFormats from
  // being called on it.
  return f && f->describeFormats(formats, current, error);
}

bool GetVideoControls(int index, std::vector<VideoControl>* controls, std::string* error) {
  if (controls == nullptr) return false;
  std::unique_ptr<CaptureDriverFactory> f = FactoryAt(index, error);
  return f && f->describeControls(controls, error);
}

namespace {

// Accepts decimal, or hexadecimal after 0x: "0x1F" gives 31, while "010" is decimal 10. Signs,
// blanks and trailing characters are refused, and *id is written only on success.
bool ParseId(std::string_view text, uint32_t* id) {
  if (text.empty()) return false;
  int base = 10;
  // A bare "0x" is not taken as a prefix; it stays decimal and fails at the 'x'.
  if (text.size() > 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X')) {
    base = 16;
    text.remove_prefix(2);
  }
  uint64_t v = 0;
  for (char c : text) {
    int digit;
    if (c >= '0' && c <= '9') {
      digit = c - '0';
    } else if (base == 16 && c >= 'a' && c <= 'f') {
      digit = c - 'a' + 10;
    } else if (base == 16 && c >= 'A' && c <= 'F') {
      digit = c - 'A' + 10;
    } else {
      return false;
    }
    v = v * static_cast<uint64_t>(base) + static_cast<uint64_t>(digit);
    // Checked after each digit, so v is below 2^32 before the next multiplication and the 64-bit
    // sum cannot wrap, however long the text is.
    if (v > UINT32_MAX) return false;
  }
  *id = static_cast<uint32_t>(v);
  return true;
}

}  // namespace

// Lists the device's controls anew, checks the value against the matching one, and only then calls
// changeControl, so a refused value never reaches the driver.
bool SetVideoControl(int index, std::string_view nameOrId, int64_t value, std::string* error) {
  std::unique_ptr<CaptureDriverFactory> f = FactoryAt(index, error);
  if (!f) return false;
  std::vector<VideoControl> controls;
  if (!f->describeControls(&controls, error)) return false;
  uint32_t id = 0;
  const bool byId = ParseId(nameOrId, &id);
  // Name and id are tested together on each control, so the earliest control matching either way
  // is taken.
  const auto it = std::find_if(controls.begin(), controls.end(), [&](const VideoControl& c) {
    return c.name == nameOrId || (byId && c.id == id);
  });
  auto fail = [&](std::string text) {
    if (error) *error = std::move(text);
    return false;
  };
  if (it == controls.end()) return fail(f->name() + " has no control \"" + std::string(nameOrId) + "\"");
  const VideoControl& c = *it;
  if (c.flags & (kVideoControlReadOnly | kVideoControlDisabled)) return fail(c.name + " is read-only");
  const std::string v = std::to_string(value);
  switch (c.type) {
    case VideoControlType::Integer:
    case VideoControlType::Integer64:
      // Both limits are allowed: with a range of 0..255, 255 passes and 256 is refused. The step
      // is not part of this test.
      if (value < c.minimum || value > c.maximum)
        return fail(v + " is out of range for " + c.name + " (" + std::to_string(c.minimum) + ".." +
                    std::to_string(c.maximum) + ")");
      break;
    case VideoControlType::Boolean:
    case VideoControlType::Button:
      if (value != 0 && value != 1) return fail(c.name + " takes 0 or 1, not " + v);
      // Releasing a button is a success with no effect, so the driver is not called.
      if (c.type == VideoControlType::Button && value == 0) return true;  // nothing to press
      break;
    case VideoControlType::Menu:
    case VideoControlType::IntegerMenu:
      // Membership is tested rather than a range because entry values may have gaps: with entries
      // 0, 1 and 3, the value 2 is refused.
      if (std::none_of(c.menu.begin(), c.menu.end(),
                       [&](const VideoControlMenuEntry& e) { return e.value == value; })) {
        std::string entries;
        for (const VideoControlMenuEntry& e : c.menu)
          entries += (entries.empty() ? "" : ", ") + std::to_string(e.value) + ": " + e.name;
        return fail(v + " is not an entry of " + c.name + " (" + entries + ")");
      }
      break;
  }
  return f->changeControl(c, value, error);
}

}  // namespace tessaron
