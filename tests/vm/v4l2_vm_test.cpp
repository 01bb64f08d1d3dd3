// The V4L2 driver, the capture window and the VFW engine against Linux's own virtual video driver,
// vivid, inside a small VM (tests/vm/run_vm.sh boots it). vivid's /dev/video0 is a webcam-like capture
// node with some 80 formats, colour-bar test patterns chosen by a control, and a control that makes the
// device vanish; /dev/video1 (output) and /dev/video2 (metadata capture) must not be listed.
//
// The program prints one summary line, "V4L2-VM RESULT: PASS" or "V4L2-VM RESULT: FAIL ...", which the
// host-side ctest wrapper looks for. Outside a VM with vivid it says so and exits with 77 (skipped).
// The disconnect test runs last: after it vivid's device is gone for good.
#include <alsa/asoundlib.h>
#include <gtest/gtest.h>
#include <linux/videodev2.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <memory>
#include <mutex>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "avifile/avi_file.h"
#include "capture/cap_types.h"
#include "capture/capture_driver.h"
#include "capture/capture_window.h"
#include "capture/pattern_driver.h"
#include "capture/v4l2_driver.h"
#include "capture/vfw.h"
#include "image/image_class.h"
#include "platform/clock.h"
#include "tessaron/host_services.h"
#include "tessaron/surface.h"
#include "tessaron/tessaron_ctrl.h"
#include "tessaron/video_devices.h"

namespace tessaron {
namespace {

constexpr const char* kDevice = "/dev/video0";
constexpr int kCaptureTimeoutMs = 15000;  // TCG is slow

// vivid's "Test Pattern" menu entries used here.
constexpr int kPattern100Bars = 1;
constexpr int kPatternHorizontalBars = 3;
constexpr int kPatternRed = 7;

std::unique_ptr<V4l2Driver> OpenVivid() {
  std::unique_ptr<V4l2Driver> d = V4l2Driver::Open(kDevice);
  EXPECT_NE(d, nullptr) << "cannot open " << kDevice;
  return d;
}

const DriverControl* FindControl(const std::vector<DriverControl>& list, const std::string& id) {
  for (const DriverControl& c : list)
    if (c.id == id) return &c;
  return nullptr;
}

int64_t ControlValue(V4l2Driver& d, const std::string& id) {
  const std::vector<DriverControl> list = d.controls();
  const DriverControl* c = FindControl(list, id);
  return c ? c->value : INT64_MIN;
}

// Sets vivid's picture: a pattern, and no text over it.
void SetPicture(V4l2Driver& d, int pattern) {
  ASSERT_TRUE(d.setControl("osd_text_mode", 2));  // "None"
  ASSERT_TRUE(d.setControl("test_pattern", pattern));
}
void SetPicture(int pattern) {
  std::unique_ptr<V4l2Driver> d = OpenVivid();
  ASSERT_NE(d, nullptr);
  SetPicture(*d, pattern);
}

// ---- Reading the engine's 24-bit bottom-up frames

struct Rgb {
  int r, g, b;
};

Rgb PixelAt(const ImageClass& image, int x, int yFromTop) {
  const BYTE* p =
      image.m_pBits + static_cast<size_t>(image.m_nHeight - 1 - yFromTop) * image.m_nStride + x * 3;
  return {p[2], p[1], p[0]};
}

// The eight bars of vivid's colour bars, in order: which of red, green and blue are on.
constexpr bool kBars[8][3] = {{1, 1, 1}, {1, 1, 0}, {0, 1, 1}, {0, 1, 0},
                              {1, 0, 1}, {1, 0, 0}, {0, 0, 1}, {0, 0, 0}};

std::string Describe(const Rgb& c) {
  return "(" + std::to_string(c.r) + "," + std::to_string(c.g) + "," + std::to_string(c.b) + ")";
}

bool IsBar(const Rgb& c, int bar, bool gray) {
  const bool* on = kBars[bar];
  if (gray) return true;  // checked by luminance order instead
  auto level = [](int v, bool high) { return high ? v > 160 : v < 96; };
  return level(c.r, on[0]) && level(c.g, on[1]) && level(c.b, on[2]);
}

// Vertical bars, left to right, sampled across the middle row.
::testing::AssertionResult HasVerticalBars(const ImageClass& image) {
  const int w = image.m_nWidth, h = image.m_nHeight;
  for (int bar = 0; bar < 8; ++bar) {
    const Rgb c = PixelAt(image, (2 * bar + 1) * w / 16, h / 2);
    if (!IsBar(c, bar, false)) return ::testing::AssertionFailure() << "bar " << bar << " is " << Describe(c);
  }
  return ::testing::AssertionSuccess();
}

// Horizontal bars, top to bottom, sampled down the middle column.
::testing::AssertionResult HasHorizontalBars(const ImageClass& image) {
  const int w = image.m_nWidth, h = image.m_nHeight;
  for (int bar = 0; bar < 8; ++bar) {
    const Rgb c = PixelAt(image, w / 2, (2 * bar + 1) * h / 16);
    if (!IsBar(c, bar, false)) return ::testing::AssertionFailure() << "bar " << bar << " is " << Describe(c);
  }
  return ::testing::AssertionSuccess();
}

// Captures until the picture passes the check (or the time-out); the last failure is reported.
::testing::AssertionResult CaptureUntil(
    VFW& vfw, ImageClass& image, const std::function<::testing::AssertionResult(const ImageClass&)>& check,
    int* captured = nullptr) {
  ::testing::AssertionResult last = ::testing::AssertionFailure() << "no frame captured";
  const uint32_t start = TickCount();
  int n = 0;
  while (TickCount() - start < static_cast<uint32_t>(kCaptureTimeoutMs)) {
    if (!vfw.Capture(&image)) {
      Sleep(5);
      continue;
    }
    ++n;
    last = check(image);
    if (last) break;
  }
  if (captured) *captured = n;
  return last;
}

// An engine connected to vivid (driver 0) with a parent surface and headless services.
struct Engine {
  Surface parent{320, 240};
  HeadlessServices host;
  VFW vfw;
  bool init() {
    if (!vfw.Init(0, &parent, &host)) {
      ADD_FAILURE() << "Init: " << vfw.GetErrorText();
      return false;
    }
    return true;
  }
};

// ---------------------------------------------------------------------------------------------------

TEST(V4l2Vm, ListsTheCaptureNodeOnlyThenTheTestPattern) {
  // vivid makes video0 (capture), video1 (output), video2 (metadata capture), video3 (metadata out).
  const std::vector<std::string> nodes = ListV4l2DeviceNodes();
  ASSERT_GE(nodes.size(), 3u);
  EXPECT_EQ(nodes[0], "/dev/video0");
  EXPECT_EQ(nodes[1], "/dev/video1");

  const CaptureDriverList v4l2 = ListV4l2Drivers();
  ASSERT_EQ(v4l2.size(), 1u) << "only the video capture node is a capture driver";
  EXPECT_EQ(v4l2[0]->name(), "vivid");
  EXPECT_NE(v4l2[0]->version().find("vivid "), std::string::npos) << v4l2[0]->version();
  EXPECT_NE(v4l2[0]->version().find("(/dev/video0)"), std::string::npos) << v4l2[0]->version();
  EXPECT_EQ(V4l2Driver::Open("/dev/video1"), nullptr) << "an output node is no capture driver";
  EXPECT_EQ(V4l2Driver::Open("/dev/video2"), nullptr) << "a metadata node is no capture driver";

  char name[160], version[80];
  ASSERT_TRUE(capGetDriverDescription(0, name, sizeof(name), version, sizeof(version)));
  EXPECT_STREQ(name, "vivid");
  ASSERT_TRUE(capGetDriverDescription(1, name, sizeof(name), version, sizeof(version)));
  EXPECT_STREQ(name, kTestPatternName);
  EXPECT_FALSE(capGetDriverDescription(2, name, sizeof(name), version, sizeof(version)));

  VFW vfw;
  EXPECT_EQ(vfw.m_nDriverCount, 2);
  EXPECT_EQ(std::string(vfw.m_szDrivers[0]).rfind("vivid,   vivid ", 0), 0u) << vfw.m_szDrivers[0];
}

TEST(V4l2Vm, OffersFormatsAsBlocksAndNegotiates) {
  std::unique_ptr<V4l2Driver> d = OpenVivid();
  ASSERT_NE(d, nullptr);
  EXPECT_GT(d->devicePixelFormats().size(), 60u);

  // vivid starts at 640 x 360 YUYV.
  ASSERT_TRUE(d->setPixelFormat(V4L2_PIX_FMT_YUYV, 640, 360));
  std::vector<uint8_t> block = d->format();
  BITMAPINFOHEADER h;
  ASSERT_GE(block.size(), sizeof(h));
  std::memcpy(&h, block.data(), sizeof(h));
  EXPECT_EQ(h.biCompression, makeFourCC('Y', 'U', 'Y', '2'));
  EXPECT_EQ(h.biWidth, 640);
  EXPECT_EQ(h.biHeight, 360);
  EXPECT_EQ(h.biBitCount, 16);
  EXPECT_EQ(h.biSizeImage, 640u * 2 * 360);

  // One entry per block, each with vivid's sizes, the shuffle-free source preferred.
  const std::vector<CaptureFormat> formats = d->enumerateFormats();
  std::vector<std::string> names;
  for (const CaptureFormat& f : formats) names.push_back(f.description);
  for (const char* want :
       {"YUYV", "UYVY", "YVYU", "NV12", "YU12", "YV12", "GREY", "BGR24", "RGB565", "RGB555"})
    EXPECT_NE(std::find(names.begin(), names.end(), want), names.end()) << want;
  EXPECT_EQ(std::find(names.begin(), names.end(), "RGB24 (reordered to BGR)"), names.end())
      << "BGR24 presents the same block without a shuffle";
  for (const CaptureFormat& f : formats) {
    ASSERT_FALSE(f.sizes.empty()) << f.description;
    EXPECT_EQ(f.sizes.front().cx, 320) << f.description;
    EXPECT_EQ(f.sizes.front().cy, 180) << f.description;
    BITMAPINFOHEADER fh;
    std::memcpy(&fh, f.block.data(), sizeof(fh));
    EXPECT_EQ(fh.biWidth, 320) << f.description;
    const bool rgb = fh.biCompression == BI_RGB || fh.biCompression == BI_BITFIELDS;
    EXPECT_EQ(fh.biHeight, rgb ? -180 : 180) << f.description << ": RGB is listed top-down";
    if (fh.biCompression == BI_BITFIELDS) {
      ASSERT_EQ(f.block.size(), sizeof(fh) + 12);
      DWORD masks[3];
      std::memcpy(masks, f.block.data() + sizeof(fh), sizeof(masks));
      EXPECT_EQ(masks[0], 0xF800u);
      EXPECT_EQ(masks[1], 0x07E0u);
      EXPECT_EQ(masks[2], 0x001Fu);
    }
  }

  // Validate and adjust: an odd size comes back as the nearest vivid offers; nothing changes.
  std::vector<uint8_t> asked = d->format();
  std::memcpy(&h, asked.data(), sizeof(h));
  h.biWidth = 641;
  h.biHeight = 359;
  std::memcpy(asked.data(), &h, sizeof(h));
  ASSERT_TRUE(d->tryFormat(asked));
  std::memcpy(&h, asked.data(), sizeof(h));
  EXPECT_EQ(h.biWidth, 640);
  EXPECT_EQ(h.biHeight, 360);
  EXPECT_EQ(d->pixelFormat(), V4L2_PIX_FMT_YUYV);

  // A block of another format switches the device to its source: BI_RGB 24 top-down -> BGR24.
  std::vector<uint8_t> rgb(sizeof(BITMAPINFOHEADER), 0);
  BITMAPINFOHEADER r{};
  r.biSize = sizeof(r);
  r.biWidth = 320;
  r.biHeight = -180;
  r.biPlanes = 1;
  r.biBitCount = 24;
  std::memcpy(rgb.data(), &r, sizeof(r));
  ASSERT_TRUE(d->setFormat(rgb));
  EXPECT_EQ(d->pixelFormat(), V4L2_PIX_FMT_BGR24);
  std::memcpy(&r, rgb.data(), sizeof(r));
  EXPECT_EQ(r.biSizeImage, 320u * 3 * 180);
  // A format vivid does not have (MJPG) is refused and changes nothing.
  std::vector<uint8_t> mjpg = rgb;
  r.biCompression = makeFourCC('M', 'J', 'P', 'G');
  std::memcpy(mjpg.data(), &r, sizeof(r));
  EXPECT_FALSE(d->tryFormat(mjpg));
  EXPECT_FALSE(d->setFormat(mjpg));
  EXPECT_EQ(d->pixelFormat(), V4L2_PIX_FMT_BGR24);

  // Frame period: 30 frames a second at 320 x 180, kept across a size change.
  EXPECT_EQ(d->setFramePeriodUs(33333), 33333u);
  ASSERT_TRUE(d->setPixelFormat(V4L2_PIX_FMT_YUYV, 640, 360));
  EXPECT_EQ(d->framePeriodUs(), 33333u);
  EXPECT_EQ(d->setFramePeriodUs(200000), 200000u);
  EXPECT_EQ(d->setFramePeriodUs(33333), 33333u);
}

TEST(V4l2Vm, ControlsOfTheSourceDialog) {
  std::unique_ptr<V4l2Driver> d = OpenVivid();
  ASSERT_NE(d, nullptr);
  EXPECT_TRUE(d->hasSourceDialog());
  const std::vector<DriverControl> list = d->controls();
  std::vector<std::string> ids;
  for (const DriverControl& c : list) ids.push_back(c.id);
  std::vector<std::string> sorted = ids;
  std::sort(sorted.begin(), sorted.end());
  EXPECT_EQ(std::adjacent_find(sorted.begin(), sorted.end()), sorted.end()) << "ids are unique";

  const DriverControl* brightness = FindControl(list, "brightness");
  ASSERT_NE(brightness, nullptr);
  EXPECT_EQ(brightness->kind, DriverControl::Kind::Integer);
  EXPECT_EQ(brightness->minimum, 0);
  EXPECT_EQ(brightness->maximum, 255);
  EXPECT_EQ(brightness->defaultValue, 128);
  const DriverControl* i64 = FindControl(list, "integer_64_bits");
  ASSERT_NE(i64, nullptr);
  EXPECT_EQ(i64->kind, DriverControl::Kind::Integer);
  EXPECT_EQ(i64->maximum, INT64_MAX);
  const DriverControl* flip = FindControl(list, "horizontal_flip");
  ASSERT_NE(flip, nullptr);
  EXPECT_EQ(flip->kind, DriverControl::Kind::Boolean);
  const DriverControl* button = FindControl(list, "button");
  ASSERT_NE(button, nullptr);
  EXPECT_EQ(button->kind, DriverControl::Kind::Boolean);
  // vivid's "Menu" skips index 2: choices map onto the indices 1, 3, 4; its value 3 is choice 1.
  const DriverControl* menu = FindControl(list, "menu");
  ASSERT_NE(menu, nullptr);
  EXPECT_EQ(menu->kind, DriverControl::Kind::Choice);
  EXPECT_EQ(menu->choices, (std::vector<std::string>{"Menu Item 1", "Menu Item 3", "Menu Item 4"}));
  EXPECT_EQ(menu->value, 1);
  EXPECT_EQ(menu->defaultValue, 1);
  const DriverControl* intMenu = FindControl(list, "integer_menu");
  ASSERT_NE(intMenu, nullptr);
  ASSERT_FALSE(intMenu->choices.empty());
  EXPECT_EQ(intMenu->choices.front(), "2");
  // Read-only, string, bitmask and array controls are not offered.
  for (const char* absent : {"read_only_integer_32_bits", "string", "bitmask", "u32_1_element_array", "area"})
    EXPECT_EQ(FindControl(list, absent), nullptr) << absent;

  ASSERT_TRUE(d->setControl("brightness", 200));
  EXPECT_EQ(ControlValue(*d, "brightness"), 200);
  EXPECT_FALSE(d->setControl("brightness", 256)) << "out of range";
  EXPECT_FALSE(d->setControl("brightness", -1));
  EXPECT_EQ(ControlValue(*d, "brightness"), 200);
  ASSERT_TRUE(d->setControl("menu", 2));
  {
    std::unique_ptr<V4l2Driver> other = OpenVivid();
    ASSERT_NE(other, nullptr);
    EXPECT_EQ(ControlValue(*other, "menu"), 2) << "the device holds the value";
  }
  EXPECT_FALSE(d->setControl("menu", 3)) << "past the last choice";
  ASSERT_TRUE(d->setControl("integer_64_bits", int64_t{1} << 40));
  EXPECT_EQ(ControlValue(*d, "integer_64_bits"), int64_t{1} << 40);
  EXPECT_TRUE(d->setControl("button", 1));
  EXPECT_FALSE(d->setControl("no_such_control", 1));
  EXPECT_TRUE(d->setControl("brightness", 128));
  EXPECT_TRUE(d->setControl("menu", 1));
}

TEST(V4l2Vm, HandsOutOnlyTheNewestFrameAndStopsWaitingOnInterrupt) {
  std::unique_ptr<V4l2Driver> d = OpenVivid();
  ASSERT_NE(d, nullptr);
  ASSERT_TRUE(d->setPixelFormat(V4L2_PIX_FMT_YUYV, 320, 180));
  ASSERT_EQ(d->setFramePeriodUs(33333), 33333u);
  EXPECT_FALSE(d->isStreaming());
  ASSERT_TRUE(d->startStreaming());
  EXPECT_TRUE(d->isStreaming());
  EXPECT_FALSE(d->setPixelFormat(V4L2_PIX_FMT_UYVY, 320, 180)) << "no format change while streaming";
  EXPECT_EQ(d->setFramePeriodUs(100000), 33333u) << "no period change while streaming";

  CaptureFrame f;
  ASSERT_EQ(d->waitFrame(&f, kCaptureTimeoutMs), WaitResult::kFrame);
  EXPECT_EQ(f.bytesUsed, 320u * 2 * 180);
  const uint64_t first = f.sequence;
  d->releaseFrame(f);

  // Let every buffer of the ring fill up, then take one frame: the newest, with nothing stale left.
  std::this_thread::sleep_for(std::chrono::milliseconds(600));
  ASSERT_EQ(d->waitFrame(&f, kCaptureTimeoutMs), WaitResult::kFrame);
  EXPECT_GE(f.sequence, first + 3) << "the older frames were given back, not handed out";
  const uint64_t newest = f.sequence;
  d->releaseFrame(f);
  const WaitResult next = d->waitFrame(&f, 0);
  if (next == WaitResult::kFrame) {
    // A frame may have completed meanwhile; it must be newer, never one from before.
    EXPECT_GT(f.sequence, newest);
    d->releaseFrame(f);
  } else {
    EXPECT_EQ(next, WaitResult::kTimeout);
  }

  // Frames the device marks as damaged are given back unseen; streaming goes on.
  ASSERT_TRUE(d->setControl("inject_v4l2_buf_flag_error", 1));
  for (int i = 0; i < 3; ++i) {
    ASSERT_EQ(d->waitFrame(&f, kCaptureTimeoutMs), WaitResult::kFrame);
    d->releaseFrame(f);
  }

  // A long wait ends as soon as another thread interrupts it.
  d->interrupt();
  EXPECT_EQ(d->waitFrame(&f, kCaptureTimeoutMs), WaitResult::kInterrupted) << "an interrupt before the wait";
  std::atomic<bool> waiting{false};
  std::thread t([&] {
    while (!waiting.load()) std::this_thread::yield();
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    d->interrupt();
  });
  // Hold every buffer so that no frame can come and only the interrupt can end the wait.
  std::vector<CaptureFrame> held;
  for (;;) {
    CaptureFrame g;
    if (d->waitFrame(&g, 500) != WaitResult::kFrame) break;
    held.push_back(g);
    if (held.size() > 8) break;
  }
  EXPECT_LE(held.size(), 4u) << "four buffers in the ring";
  waiting = true;
  EXPECT_EQ(d->waitFrame(&f, 60000), WaitResult::kInterrupted);
  t.join();
  for (const CaptureFrame& g : held) d->releaseFrame(g);
  d->stopStreaming();
  EXPECT_FALSE(d->isStreaming());
  // And again: buffers are made afresh.
  ASSERT_TRUE(d->startStreaming());
  ASSERT_EQ(d->waitFrame(&f, kCaptureTimeoutMs), WaitResult::kFrame);
  d->releaseFrame(f);
  d->stopStreaming();
}

// ---- Every format through the engine: the colour bars in the right colours, order and row order.

struct FormatCase {
  const char* name;
  uint32_t pixelFormat;
  int width, height;
  bool gray;
};

class V4l2VmFormats : public ::testing::TestWithParam<FormatCase> {};

TEST_P(V4l2VmFormats, EngineCapturesTheBarsInPlace) {
  const FormatCase& fc = GetParam();
  {
    std::unique_ptr<V4l2Driver> d = OpenVivid();
    ASSERT_NE(d, nullptr);
    ASSERT_TRUE(d->setPixelFormat(fc.pixelFormat, fc.width, fc.height)) << fc.name;
    SetPicture(*d, kPattern100Bars);
  }
  Engine e;
  ASSERT_TRUE(e.init());
  ASSERT_EQ(e.vfw.m_nFrameWidth, fc.width);
  ASSERT_EQ(e.vfw.m_nFrameHeight, fc.height);
  ASSERT_TRUE(e.vfw.Start()) << e.vfw.GetErrorText();

  ImageClass image;
  ASSERT_TRUE(image.Init(fc.width, fc.height, IMAGE_COLOR));
  if (fc.gray) {
    // Gray: the bars' brightness falls from white to black.
    auto levels = [](const ImageClass& im) {
      int prev = 256;
      for (int bar : {0, 1, 3, 6, 7}) {  // white, yellow, green, blue, black: each darker
        const Rgb c = PixelAt(im, (2 * bar + 1) * im.m_nWidth / 16, im.m_nHeight / 2);
        if (c.r != c.g || c.g != c.b) return ::testing::AssertionFailure() << "not gray: " << Describe(c);
        if (c.r >= prev) return ::testing::AssertionFailure() << "bar " << bar << " not darker: " << c.r;
        prev = c.r;
      }
      return ::testing::AssertionSuccess();
    };
    EXPECT_TRUE(CaptureUntil(e.vfw, image, levels)) << fc.name;
  } else {
    EXPECT_TRUE(CaptureUntil(e.vfw, image, HasVerticalBars)) << fc.name;
    // Row order: the bars turned on their side while streaming.
    SetPicture(kPatternHorizontalBars);
    EXPECT_TRUE(CaptureUntil(e.vfw, image, HasHorizontalBars)) << fc.name;
    // The gray path of Capture.
    ImageClass gray;
    ASSERT_TRUE(gray.Init(fc.width, fc.height, IMAGE_GRAY));
    const uint32_t start = TickCount();
    while (!e.vfw.Capture(&gray) && TickCount() - start < static_cast<uint32_t>(kCaptureTimeoutMs)) Sleep(5);
    const BYTE top =
        gray.m_pBits[static_cast<size_t>(fc.height - 1 - fc.height / 16) * gray.m_nStride + fc.width / 2];
    const BYTE bottom = gray.m_pBits[static_cast<size_t>(fc.height / 16) * gray.m_nStride + fc.width / 2];
    EXPECT_GT(top, 200) << "white at the top";
    EXPECT_LT(bottom, 50) << "black at the bottom";
  }
  EXPECT_GT(e.vfw.m_nStreamedFrames.load(), 0);
  EXPECT_TRUE(e.vfw.Stop()) << e.vfw.GetErrorText();
  EXPECT_TRUE(e.vfw.Close()) << e.vfw.GetErrorText();
}

INSTANTIATE_TEST_SUITE_P(Vivid, V4l2VmFormats,
                         ::testing::Values(FormatCase{"YUYV", V4L2_PIX_FMT_YUYV, 640, 360, false},
                                           FormatCase{"UYVY", V4L2_PIX_FMT_UYVY, 320, 180, false},
                                           FormatCase{"YVYU", V4L2_PIX_FMT_YVYU, 320, 180, false},
                                           FormatCase{"NV12", V4L2_PIX_FMT_NV12, 320, 180, false},
                                           FormatCase{"YU12", V4L2_PIX_FMT_YUV420, 320, 180, false},
                                           FormatCase{"RGB24", V4L2_PIX_FMT_RGB24, 320, 180, false},
                                           FormatCase{"BGR24", V4L2_PIX_FMT_BGR24, 320, 180, false},
                                           FormatCase{"RGB555", V4L2_PIX_FMT_RGB555, 320, 180, false},
                                           FormatCase{"RGB565", V4L2_PIX_FMT_RGB565, 320, 180, false},
                                           FormatCase{"XRGB32", V4L2_PIX_FMT_XRGB32, 320, 180, false},
                                           FormatCase{"XBGR32", V4L2_PIX_FMT_XBGR32, 320, 180, false},
                                           FormatCase{"RGBX32", V4L2_PIX_FMT_RGBX32, 320, 180, false},
                                           FormatCase{"BGRX32", V4L2_PIX_FMT_BGRX32, 320, 180, false},
                                           FormatCase{"GREY", V4L2_PIX_FMT_GREY, 320, 180, true}),
                         [](const ::testing::TestParamInfo<FormatCase>& p) {
                           return std::string(p.param.name);
                         });

// ---- Resolution and the driver's dialogs through the engine

TEST(V4l2Vm, SetResolutionThroughTheEngine) {
  {
    std::unique_ptr<V4l2Driver> d = OpenVivid();
    ASSERT_NE(d, nullptr);
    ASSERT_TRUE(d->setPixelFormat(V4L2_PIX_FMT_YUYV, 640, 360));
    SetPicture(*d, kPattern100Bars);
  }
  Engine e;
  ASSERT_TRUE(e.init());
  ASSERT_EQ(e.vfw.m_nFrameWidth, 640);
  ASSERT_TRUE(e.vfw.SetResolution(320, 180));
  EXPECT_EQ(e.vfw.m_nFrameWidth, 320);
  EXPECT_EQ(e.vfw.m_nFrameHeight, 180);
  EXPECT_EQ(e.vfw.m_nFrameSize, 320 * 3 * 180);
  // A size vivid does not offer is refused; frame size and error stay.
  e.vfw.SetError(0);
  EXPECT_FALSE(e.vfw.SetResolution(333, 111));
  EXPECT_EQ(e.vfw.m_nFrameWidth, 320);
  EXPECT_EQ(e.vfw.GetErrorNumber(), 0);

  ASSERT_TRUE(e.vfw.Start()) << e.vfw.GetErrorText();
  ImageClass image;
  ASSERT_TRUE(image.Init(320, 180, IMAGE_COLOR));
  EXPECT_TRUE(CaptureUntil(e.vfw, image, HasVerticalBars));
  EXPECT_FALSE(e.vfw.SetResolution(640, 360)) << "not while running";
  EXPECT_TRUE(e.vfw.Stop());
  EXPECT_TRUE(e.vfw.Close());
}

TEST(V4l2Vm, SetResolutionOfAnRgbFormatDeliversBottomUpRows) {
  // The engine asks for a positive height: the driver then reverses the rows itself.
  {
    std::unique_ptr<V4l2Driver> d = OpenVivid();
    ASSERT_NE(d, nullptr);
    ASSERT_TRUE(d->setPixelFormat(V4L2_PIX_FMT_RGB24, 640, 360));
    SetPicture(*d, kPatternHorizontalBars);
  }
  Engine e;
  ASSERT_TRUE(e.init());
  ASSERT_TRUE(e.vfw.SetResolution(320, 180));
  std::vector<uint8_t> block(e.vfw.m_hCapWnd->getVideoFormat(nullptr, 0));
  e.vfw.m_hCapWnd->getVideoFormat(block.data(), static_cast<UINT>(block.size()));
  BITMAPINFOHEADER h;
  std::memcpy(&h, block.data(), sizeof(h));
  EXPECT_EQ(h.biHeight, 180);
  EXPECT_EQ(h.biCompression, BI_RGB);
  ASSERT_TRUE(e.vfw.Start()) << e.vfw.GetErrorText();
  ImageClass image;
  ASSERT_TRUE(image.Init(320, 180, IMAGE_COLOR));
  EXPECT_TRUE(CaptureUntil(e.vfw, image, HasHorizontalBars));
  EXPECT_TRUE(e.vfw.Stop());
  EXPECT_TRUE(e.vfw.Close());
}

TEST(V4l2Vm, SourceDialogChangesTheDevicesControls) {
  {
    std::unique_ptr<V4l2Driver> d = OpenVivid();
    ASSERT_NE(d, nullptr);
    ASSERT_TRUE(d->setPixelFormat(V4L2_PIX_FMT_YUYV, 320, 180));
    SetPicture(*d, kPattern100Bars);
  }
  Engine e;
  ASSERT_TRUE(e.init());
  bool sawFields = false;
  e.host.queueDialogAnswer([&](DialogRequest& r) {
    DialogField* pattern = r.field("test_pattern");
    DialogField* brightness = r.field("brightness");
    sawFields = pattern != nullptr && brightness != nullptr && pattern->kind == DialogField::Kind::Choice &&
                pattern->choices.size() > kPatternRed && pattern->choices[kPatternRed] == "100% Red";
    if (!sawFields) return false;
    pattern->value = kPatternRed;
    brightness->value = 140;
    return true;
  });
  ASSERT_TRUE(e.vfw.ShowVideoSourceDlg()) << e.vfw.GetErrorText();
  EXPECT_TRUE(sawFields);
  {
    std::unique_ptr<V4l2Driver> d = OpenVivid();
    ASSERT_NE(d, nullptr);
    EXPECT_EQ(ControlValue(*d, "test_pattern"), kPatternRed);
    EXPECT_EQ(ControlValue(*d, "brightness"), 140);
  }
  // Cancel puts the old values back.
  e.host.queueDialogAnswer([&](DialogRequest& r) {
    if (DialogField* b = r.field("brightness")) b->value = 10;
    return false;
  });
  EXPECT_FALSE(e.vfw.ShowVideoSourceDlg());
  ASSERT_TRUE(e.vfw.Start()) << e.vfw.GetErrorText();
  ImageClass image;
  ASSERT_TRUE(image.Init(320, 180, IMAGE_COLOR));
  EXPECT_TRUE(CaptureUntil(e.vfw, image, [](const ImageClass& im) {
    for (int y : {5, 90, 170})
      for (int x : {5, 160, 315}) {
        const Rgb c = PixelAt(im, x, y);
        if (!(c.r > 160 && c.g < 96 && c.b < 96)) return ::testing::AssertionFailure() << Describe(c);
      }
    return ::testing::AssertionSuccess();
  }));
  EXPECT_TRUE(e.vfw.Stop());
  EXPECT_TRUE(e.vfw.Close());
  std::unique_ptr<V4l2Driver> d = OpenVivid();
  ASSERT_NE(d, nullptr);
  EXPECT_EQ(ControlValue(*d, "brightness"), 140);
  EXPECT_TRUE(d->setControl("brightness", 128));
}

TEST(V4l2Vm, FormatDialogSwitchesFormatAndSize) {
  {
    std::unique_ptr<V4l2Driver> d = OpenVivid();
    ASSERT_NE(d, nullptr);
    ASSERT_TRUE(d->setPixelFormat(V4L2_PIX_FMT_YUYV, 640, 360));
    SetPicture(*d, kPattern100Bars);
  }
  Engine e;
  ASSERT_TRUE(e.init());
  bool found = false;
  e.host.queueDialogAnswer([&](DialogRequest& r) {
    DialogField* format = r.field("format");
    DialogField* size = r.field("size");
    if (format == nullptr || size == nullptr) return false;
    const auto f = std::find(format->choices.begin(), format->choices.end(), "UYVY");
    const auto s = std::find(size->choices.begin(), size->choices.end(), "320 x 180");
    found = f != format->choices.end() && s != size->choices.end();
    if (!found) return false;
    format->value = f - format->choices.begin();
    size->value = s - size->choices.begin();
    return true;
  });
  ASSERT_TRUE(e.vfw.ShowFormatDlg()) << e.vfw.GetErrorText();
  EXPECT_TRUE(found);
  EXPECT_EQ(e.vfw.m_nFrameWidth, 320);
  EXPECT_EQ(e.vfw.m_nFrameHeight, 180);
  ASSERT_TRUE(e.vfw.Start()) << e.vfw.GetErrorText();
  ImageClass image;
  ASSERT_TRUE(image.Init(320, 180, IMAGE_COLOR));
  EXPECT_TRUE(CaptureUntil(e.vfw, image, HasVerticalBars));
  EXPECT_TRUE(e.vfw.Stop());
  EXPECT_TRUE(e.vfw.Close());
  std::unique_ptr<V4l2Driver> d = OpenVivid();
  ASSERT_NE(d, nullptr);
  EXPECT_EQ(d->pixelFormat(), V4L2_PIX_FMT_UYVY);
}

// The public device API on vivid: identity, selection by path (also through a link) and name, every
// format with its sizes and intervals, and a control set through the API while a driver streams.
TEST(V4l2Vm, DeviceApiListsSelectsAndSetsControlsLive) {
  const std::vector<VideoDevice> list = ListVideoDevices();
  ASSERT_EQ(list.size(), 2u);
  EXPECT_EQ(list[0].name, "vivid");
  EXPECT_EQ(list[0].devicePath, kDevice);
  EXPECT_EQ(list[0].driverName, "vivid");
  EXPECT_EQ(list[0].busInfo.rfind("platform:vivid", 0), 0u) << list[0].busInfo;
  EXPECT_FALSE(list[0].isTestPattern);
  EXPECT_TRUE(list[1].isTestPattern);

  ::unlink("/tmp/usb-vivid-video-index0");
  ASSERT_EQ(::symlink(kDevice, "/tmp/usb-vivid-video-index0"), 0);
  for (const char* selector : {"", "/dev/video0", "/tmp/usb-vivid-video-index0", "VIVID"}) {
    VideoDevice d;
    std::string error;
    bool usedTestPattern = true;
    EXPECT_TRUE(FindVideoDevice(selector, &d, &error, &usedTestPattern)) << selector << ": " << error;
    EXPECT_EQ(d.index, 0) << selector;
    EXPECT_FALSE(usedTestPattern) << selector;
  }
  VideoDevice d;
  std::string error;
  EXPECT_FALSE(FindVideoDevice("/dev/video1", &d, &error)) << "an output node is no camera";
  EXPECT_NE(error.find("is not a video capture device"), std::string::npos) << error;

  std::vector<VideoFormat> formats;
  VideoCurrentFormat current;
  ASSERT_TRUE(GetVideoFormats(0, &formats, &current, &error)) << error;
  const auto yuyv = std::find_if(formats.begin(), formats.end(),
                                 [](const VideoFormat& f) { return f.fourcc == V4L2_PIX_FMT_YUYV; });
  ASSERT_NE(yuyv, formats.end());
  EXPECT_TRUE(yuyv->capturable);
  EXPECT_EQ(yuyv->fourccText, "YUYV");
  ASSERT_FALSE(yuyv->sizes.empty());
  EXPECT_FALSE(yuyv->sizes[0].intervals.empty());
  EXPECT_GT(formats.size(), 20u);
  EXPECT_TRUE(std::any_of(formats.begin(), formats.end(), [](const VideoFormat& f) { return !f.capturable; }))
      << "formats the library cannot capture are listed too";
  EXPECT_GT(current.width, 0);
  EXPECT_NE(current.interval.denominator, 0u);

  std::vector<VideoControl> controls;
  ASSERT_TRUE(GetVideoControls(0, &controls, &error)) << error;
  const auto brightness = std::find_if(controls.begin(), controls.end(),
                                       [](const VideoControl& c) { return c.name == "brightness"; });
  ASSERT_NE(brightness, controls.end());
  EXPECT_EQ(brightness->id, static_cast<uint32_t>(V4L2_CID_BRIGHTNESS));
  EXPECT_EQ(brightness->type, VideoControlType::Integer);
  EXPECT_EQ(brightness->maximum, 255);
  const auto pattern = std::find_if(controls.begin(), controls.end(),
                                    [](const VideoControl& c) { return c.name == "test_pattern"; });
  ASSERT_NE(pattern, controls.end());
  EXPECT_EQ(pattern->type, VideoControlType::Menu);
  EXPECT_GT(pattern->menu.size(), 5u);

  std::unique_ptr<V4l2Driver> streaming = OpenVivid();
  ASSERT_NE(streaming, nullptr);
  ASSERT_TRUE(streaming->startStreaming());
  EXPECT_TRUE(SetVideoControl(0, "brightness", 200, &error)) << error;
  EXPECT_EQ(ControlValue(*streaming, "brightness"), 200);
  EXPECT_TRUE(SetVideoControl(0, "0x00980900", 128, &error)) << error;
  EXPECT_EQ(ControlValue(*streaming, "brightness"), 128);
  EXPECT_FALSE(SetVideoControl(0, "brightness", 1000, &error));
  EXPECT_NE(error.find("out of range for brightness (0..255)"), std::string::npos) << error;
  streaming->stopStreaming();
  ::unlink("/tmp/usb-vivid-video-index0");
}

// A second engine on a device another one streams from: its Start fails cleanly (the device is busy),
// and the first one streams on.
TEST(V4l2Vm, SecondEngineOnABusyDeviceFailsToStart) {
  {
    std::unique_ptr<V4l2Driver> d = OpenVivid();
    ASSERT_NE(d, nullptr);
    ASSERT_TRUE(d->setPixelFormat(V4L2_PIX_FMT_YUYV, 320, 180));
    SetPicture(*d, kPattern100Bars);
  }
  Engine a, b;
  ASSERT_TRUE(a.init());
  ASSERT_TRUE(a.vfw.Start()) << a.vfw.GetErrorText();
  ASSERT_TRUE(b.init());
  EXPECT_FALSE(b.vfw.Start());
  EXPECT_EQ(b.vfw.GetErrorNumber(), 108);
  EXPECT_TRUE(b.vfw.Stop());
  EXPECT_TRUE(b.vfw.Close());
  ImageClass image;
  ASSERT_TRUE(image.Init(320, 180, IMAGE_COLOR));
  EXPECT_TRUE(CaptureUntil(a.vfw, image, HasVerticalBars));
  EXPECT_TRUE(a.vfw.Stop());
  EXPECT_TRUE(a.vfw.Close());
}

// ---- Last: the device vanishes while the engine streams.

// A parameterised suite of one, so that it runs after the other parameterised suites (which gtest runs
// after every plain test).

class V4l2VmLast : public ::testing::TestWithParam<int> {};

TEST_P(V4l2VmLast, DeviceVanishingMidStream) {
  {
    std::unique_ptr<V4l2Driver> d = OpenVivid();
    ASSERT_NE(d, nullptr);
    ASSERT_TRUE(d->setPixelFormat(V4L2_PIX_FMT_YUYV, 320, 180));
    SetPicture(*d, kPattern100Bars);
  }
  Engine e;
  ASSERT_TRUE(e.init());
  ASSERT_TRUE(e.vfw.Start()) << e.vfw.GetErrorText();
  ImageClass image;
  ASSERT_TRUE(image.Init(320, 180, IMAGE_COLOR));
  ASSERT_TRUE(CaptureUntil(e.vfw, image, HasVerticalBars));

  // vivid's "Disconnect" unregisters the device nodes as an unplug would. vivid registers them again
  // when its last user closes, so the driver that presses the button stays open until the end.
  std::unique_ptr<V4l2Driver> holder = OpenVivid();
  ASSERT_NE(holder, nullptr);
  ASSERT_TRUE(holder->setControl("disconnect", 1));

  // The stream ends: no frame arrives any more (the engine's streaming thread saw ENODEV).
  const uint32_t start = TickCount();
  int32_t streamed = e.vfw.m_nStreamedFrames.load();
  for (;;) {
    Sleep(300);
    const int32_t now = e.vfw.m_nStreamedFrames.load();
    if (now == streamed) break;
    streamed = now;
    ASSERT_LT(TickCount() - start, static_cast<uint32_t>(kCaptureTimeoutMs)) << "frames keep coming";
  }
  CaptureDriver* driver = e.vfw.m_hCapWnd->driver();
  ASSERT_NE(driver, nullptr);
  EXPECT_TRUE(driver->isGone());
  EXPECT_TRUE(driver->controls().empty());
  EXPECT_FALSE(driver->setControl("brightness", 100));
  std::vector<uint8_t> block = driver->format();
  EXPECT_FALSE(driver->setFormat(block)) << "a vanished device takes no format";
  EXPECT_FALSE(driver->startStreaming());

  // Stop and Close succeed and do not hang.
  EXPECT_TRUE(e.vfw.Stop()) << e.vfw.GetErrorText();
  EXPECT_TRUE(e.vfw.Close()) << e.vfw.GetErrorText();

  // The device keeps its place in the list, and connecting it fails.
  char name[160], version[80];
  ASSERT_TRUE(capGetDriverDescription(0, name, sizeof(name), version, sizeof(version)));
  EXPECT_STREQ(name, "vivid");
  ASSERT_TRUE(capGetDriverDescription(1, name, sizeof(name), version, sizeof(version)));
  EXPECT_STREQ(name, kTestPatternName) << "the test pattern stays driver 1";
  EXPECT_EQ(V4l2Driver::Open(kDevice), nullptr);
  {
    Engine again;
    EXPECT_FALSE(again.vfw.Init(0, &again.parent, &again.host));
    EXPECT_EQ(again.vfw.GetErrorNumber(), 100);
    EXPECT_TRUE(again.vfw.Close());
  }
  {
    Engine pattern;  // the test pattern still connects
    EXPECT_TRUE(pattern.vfw.Init(1, &pattern.parent, &pattern.host)) << pattern.vfw.GetErrorText();
    EXPECT_TRUE(pattern.vfw.Close());
  }

  // The last user gone, vivid is back: it takes its place again.
  holder.reset();
  ASSERT_NE(V4l2Driver::Open(kDevice), nullptr);

  // Vanishing while connected but idle: Start fails (the buffers cannot be made), Stop and Close
  // succeed, and the index stays, failing to connect.
  {
    Engine idle;
    ASSERT_TRUE(idle.init());
    std::unique_ptr<V4l2Driver> h2 = OpenVivid();
    ASSERT_NE(h2, nullptr);
    ASSERT_TRUE(h2->setControl("disconnect", 1));
    EXPECT_FALSE(idle.vfw.Start());
    EXPECT_EQ(idle.vfw.GetErrorNumber(), 108);
    EXPECT_TRUE(idle.vfw.Stop());
    EXPECT_TRUE(idle.vfw.Close());
    ASSERT_TRUE(capGetDriverDescription(0, name, sizeof(name), version, sizeof(version)));
    EXPECT_STREQ(name, "vivid");
    Engine again;
    EXPECT_FALSE(again.vfw.Init(0, &again.parent, &again.host));
    EXPECT_TRUE(again.vfw.Close());
  }

  // And back once more: it streams.
  std::unique_ptr<V4l2Driver> back = V4l2Driver::Open(kDevice);
  ASSERT_NE(back, nullptr);
  back.reset();
  Engine later;
  ASSERT_TRUE(later.init());
  ASSERT_TRUE(later.vfw.Start()) << later.vfw.GetErrorText();
  EXPECT_TRUE(CaptureUntil(later.vfw, image, HasVerticalBars));
  EXPECT_TRUE(later.vfw.Stop());
  EXPECT_TRUE(later.vfw.Close());
}

// ---- Losing the camera under the control, a camera held by another process, the device's own rate

// Presses vivid's "Disconnect"; the device stays away until the returned driver (and every other user)
// has closed it.
std::unique_ptr<V4l2Driver> Disconnect() {
  std::unique_ptr<V4l2Driver> holder = OpenVivid();
  if (holder) {
    EXPECT_TRUE(holder->setControl("disconnect", 1));
  }
  return holder;
}

// After a disconnect: vivid is back once its last user closed it.
void WaitUntilBack() {
  const uint32_t start = TickCount();
  while (V4l2Driver::Open(kDevice) == nullptr) {
    ASSERT_LT(TickCount() - start, static_cast<uint32_t>(kCaptureTimeoutMs)) << "vivid did not come back";
    Sleep(100);
  }
}

template <typename Pred>
bool WaitUntil(Pred pred) {
  const uint32_t start = TickCount();
  while (!pred()) {
    if (TickCount() - start > static_cast<uint32_t>(kCaptureTimeoutMs)) return pred();
    Sleep(20);
  }
  return true;
}

bool NamesTheLostCamera(const std::string& detail) {
  return std::regex_match(detail, std::regex("camera /dev/video0 was disconnected after [0-9]+ frames"));
}

void UseYuyv(int width, int height) {
  std::unique_ptr<V4l2Driver> d = OpenVivid();
  ASSERT_NE(d, nullptr);
  ASSERT_TRUE(d->setPixelFormat(V4L2_PIX_FMT_YUYV, width, height));
  SetPicture(*d, kPattern100Bars);
}

TEST_P(V4l2VmLast, ALostCameraFailsCaptureAndNamesTheDevice) {
  WaitUntilBack();
  UseYuyv(320, 180);
  HeadlessServices host;
  CTessaronCtrl ctrl(host);
  ctrl.SetMode(0);
  ctrl.SetDriver(0);
  ASSERT_TRUE(ctrl.Init()) << ctrl.GetLastErrorString();
  const LONG image = ctrl.GetColorImageHandle();
  ASSERT_TRUE(ctrl.Start()) << ctrl.GetLastErrorDetail();
  ASSERT_TRUE(WaitUntil([&] { return ctrl.Capture(image) != 0; }));

  std::unique_ptr<V4l2Driver> holder = Disconnect();
  EXPECT_TRUE(WaitUntil([&] { return ctrl.Capture(image) == 0 && ctrl.GetLastErrorNum() == 100; }))
      << "Capture goes on without an error after the loss";
  EXPECT_TRUE(NamesTheLostCamera(ctrl.GetLastErrorDetail())) << ctrl.GetLastErrorDetail();
  const CaptureStatistics stats = ctrl.GetCaptureStatistics();
  EXPECT_TRUE(stats.deviceLost);
  EXPECT_FALSE(stats.running);
  EXPECT_EQ(stats.device, kDevice);
  EXPECT_EQ(stats.captureError, IDS_CAP_DRIVER_GONE);
  EXPECT_TRUE(NamesTheLostCamera(stats.captureErrorDetail)) << stats.captureErrorDetail;
  EXPECT_TRUE(ctrl.Stop());
  ctrl.ReleaseImageHandle(image);
  EXPECT_TRUE(ctrl.Close());
  holder.reset();
  WaitUntilBack();
}

TEST_P(V4l2VmLast, ARecordingEndsAtTheLossAndItsFileStaysReadable) {
  WaitUntilBack();
  UseYuyv(320, 180);
  const std::string file = "/tmp/lost-movie.avi";
  {
    HeadlessServices host;
    CTessaronCtrl ctrl(host);
    ctrl.SetMode(0);
    ctrl.SetDriver(0);
    ASSERT_TRUE(ctrl.Init()) << ctrl.GetLastErrorString();
    ASSERT_TRUE(ctrl.AVISaveMovieInit(file)) << ctrl.GetLastErrorString();
    ASSERT_TRUE(ctrl.AVISaveMovieStart()) << ctrl.GetLastErrorString();
    ASSERT_TRUE(WaitUntil([&] { return ctrl.GetCaptureStatistics().recordedFrames >= 5; }));
    std::unique_ptr<V4l2Driver> holder = Disconnect();
    EXPECT_TRUE(WaitUntil([&] { return !ctrl.GetCaptureStatistics().recording; })) << "the recording goes on";
    const CaptureStatistics stats = ctrl.GetCaptureStatistics();
    EXPECT_TRUE(stats.deviceLost);
    EXPECT_EQ(stats.captureError, IDS_CAP_DRIVER_GONE);
    EXPECT_TRUE(NamesTheLostCamera(stats.captureErrorDetail)) << stats.captureErrorDetail;
    EXPECT_GE(stats.recordedFrames, 5u);
    ctrl.AVISaveMovieStop();
    ctrl.AVISaveMovieClose();
    EXPECT_TRUE(ctrl.Close());
  }
  WaitUntilBack();
  // The file layer reads it whole: a finished file with every frame recorded before the loss.
  PAVIFILE f = nullptr;
  ASSERT_EQ(AVIFileOpenA(&f, file.c_str(), OF_READ, nullptr), 0);
  PAVISTREAM s = nullptr;
  ASSERT_EQ(AVIFileGetStream(f, &s, streamtypeVIDEO, 0), 0);
  AVISTREAMINFO info{};
  ASSERT_EQ(AVIStreamInfoA(s, &info, sizeof(info)), 0);
  EXPECT_GE(info.dwLength, 5u);
  AVIStreamRelease(s);
  AVIFileRelease(f);
}

// A second process streams from vivid: Start fails at once, with the engine's own number and
// "device busy" in the detail.
TEST_P(V4l2VmLast, ACameraAnotherProcessHoldsIsReportedBusy) {
  WaitUntilBack();
  UseYuyv(320, 180);
  int out[2];
  ASSERT_EQ(::pipe(out), 0);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
  posix_spawn_file_actions_addclose(&actions, out[0]);
  char self[] = "/proc/self/exe", flag[] = "--hold-device";
  char* argv[] = {self, flag, nullptr};
  pid_t child = -1;
  ASSERT_EQ(posix_spawn(&child, "/proc/self/exe", &actions, nullptr, argv, environ), 0);
  posix_spawn_file_actions_destroy(&actions);
  ::close(out[1]);
  char line[16] = {};
  ASSERT_GT(::read(out[0], line, sizeof(line) - 1), 0);
  ASSERT_EQ(std::string(line).rfind("HOLDING", 0), 0u) << line;

  HeadlessServices host;
  CTessaronCtrl ctrl(host);
  ctrl.SetMode(0);
  ctrl.SetDriver(0);
  ASSERT_TRUE(ctrl.Init()) << ctrl.GetLastErrorString();
  EXPECT_FALSE(ctrl.Start());
  EXPECT_EQ(ctrl.GetLastErrorNum(), 108);
  EXPECT_EQ(ctrl.GetLastErrorDetail(), "/dev/video0: device busy");
  ctrl.Stop();
  EXPECT_TRUE(ctrl.Close());
  ::kill(child, SIGTERM);
  int status = 0;
  ::waitpid(child, &status, 0);
  ::close(out[0]);
}

// The device's own frame period (vivid: 25 fps at 640 x 480, 12.5 fps at 1280 x 720, whatever was asked)
// reaches the statistics, and a frame-mode file written at it says so.
TEST_P(V4l2VmLast, TheDevicesOwnRateGoesIntoTheFile) {
  WaitUntilBack();
  struct Case {
    int width, height;
    uint32_t rate, scale;
  };
  for (const Case& c : {Case{640, 480, 25, 1}, Case{1280, 720, 25, 2}}) {
    SCOPED_TRACE(std::to_string(c.width) + "x" + std::to_string(c.height));
    UseYuyv(c.width, c.height);
    const std::string file = "/tmp/rate-" + std::to_string(c.width) + ".avi";
    {
      HeadlessServices host;
      CTessaronCtrl ctrl(host);
      ctrl.SetMode(0);
      ctrl.SetDriver(0);
      ASSERT_TRUE(ctrl.Init()) << ctrl.GetLastErrorString();
      const CaptureStatistics stats = ctrl.GetCaptureStatistics();
      EXPECT_EQ(stats.periodNumerator, c.scale);
      EXPECT_EQ(stats.periodDenominator, c.rate);
      const LONG image = ctrl.GetColorImageHandle();
      ASSERT_TRUE(ctrl.AVISaveFrameSetFps(static_cast<LONG>(stats.periodDenominator)));
      ASSERT_TRUE(ctrl.AVISaveFrameSetSpeed(static_cast<LONG>(stats.periodNumerator)));
      ASSERT_TRUE(ctrl.AVISaveFrameInit(file, image, VARIANT_FALSE)) << ctrl.GetLastErrorString();
      ASSERT_TRUE(ctrl.Start()) << ctrl.GetLastErrorDetail();
      int added = 0;
      ASSERT_TRUE(WaitUntil([&] {
        if (ctrl.Capture(image) != 0 && ctrl.AVISaveFrameAdd(image)) ++added;
        return added >= 3;
      }));
      ctrl.Stop();
      EXPECT_TRUE(ctrl.AVISaveFrameClose());
      ctrl.ReleaseImageHandle(image);
      ctrl.Close();
    }
    PAVIFILE f = nullptr;
    ASSERT_EQ(AVIFileOpenA(&f, file.c_str(), OF_READ, nullptr), 0);
    PAVISTREAM s = nullptr;
    ASSERT_EQ(AVIFileGetStream(f, &s, streamtypeVIDEO, 0), 0);
    AVISTREAMINFO info{};
    ASSERT_EQ(AVIStreamInfoA(s, &info, sizeof(info)), 0);
    EXPECT_EQ(uint64_t{info.dwRate} * c.scale, uint64_t{info.dwScale} * c.rate)
        << info.dwRate << "/" << info.dwScale;
    AVIStreamRelease(s);
    AVIFileRelease(f);
  }
}

// vivid unplugged while its formats are listed again and again: every listing is whole or fails, and
// formats and controls then say the same thing.
TEST_P(V4l2VmLast, AnUnplugDuringListingsNeverGivesACutList) {
  WaitUntilBack();
  std::vector<VideoFormat> whole;
  std::string error;
  ASSERT_TRUE(GetVideoFormats(0, &whole, nullptr, &error)) << error;
  size_t wholeSizes = 0;
  for (const VideoFormat& f : whole) wholeSizes += f.sizes.size();
  std::atomic<int> listed{0}, cut{0};
  std::string lastError;
  std::thread lister([&] {
    for (int k = 0; k < 400; ++k) {
      std::vector<VideoFormat> formats;
      std::string why;
      if (!GetVideoFormats(0, &formats, nullptr, &why)) {
        lastError = why;
        return;
      }
      size_t sizes = 0;
      for (const VideoFormat& f : formats) sizes += f.sizes.size();
      if (formats.size() != whole.size() || sizes != wholeSizes) ++cut;
      ++listed;
    }
  });
  ASSERT_TRUE(WaitUntil([&] { return listed.load() >= 2; }));
  std::unique_ptr<V4l2Driver> holder = Disconnect();
  lister.join();
  EXPECT_EQ(cut.load(), 0) << "listings cut short";
  EXPECT_EQ(lastError, "/dev/video0: the device is gone");
  std::vector<VideoControl> controls;
  std::string controlsError;
  EXPECT_FALSE(GetVideoControls(0, &controls, &controlsError));
  EXPECT_EQ(controlsError, lastError);
  holder.reset();
  WaitUntilBack();
}

// A snapshot waiting for vivid's first frame at 1 fps when vivid is unplugged: it fails at once with
// the reason (within a second or two, not after its 10 s time-out).
TEST_P(V4l2VmLast, ASnapshotEndsWhenTheCameraIsUnplugged) {
  const char* tool = "/test/tessaron";
  if (::access(tool, X_OK) != 0) GTEST_SKIP() << "no " << tool << " in the VM";
  WaitUntilBack();
  UseYuyv(640, 480);
  char arg0[] = "tessaron", arg1[] = "snapshot", arg2[] = "--fps", arg3[] = "1", arg4[] = "-y",
       arg5[] = "/tmp/unplugged.jpg";
  char* argv[] = {arg0, arg1, arg2, arg3, arg4, arg5, nullptr};
  pid_t child = -1;
  ASSERT_EQ(posix_spawn(&child, tool, nullptr, nullptr, argv, environ), 0);
  Sleep(300);
  const uint32_t unplugged = TickCount();
  std::unique_ptr<V4l2Driver> holder = Disconnect();
  int status = 0;
  ::waitpid(child, &status, 0);
  const uint32_t took = TickCount() - unplugged;
  holder.reset();
  EXPECT_TRUE(WIFEXITED(status));
  // A frame may have come before the unplug (the snapshot is then taken): either way no 10 s wait.
  EXPECT_LT(took, 3000u);
  EXPECT_TRUE(WEXITSTATUS(status) == 0 || WEXITSTATUS(status) == 1) << WEXITSTATUS(status);
  WaitUntilBack();
}

// The command line on vivid (when run_vm.sh put it beside this program): a frame-mode file plays at
// the rate the camera runs at and for as long as it was recorded. Without --fps the camera keeps the
// rate another program set (5 fps at 640 x 480); --fps 50 at 1280 x 720 settles on vivid's 12.5; MJPG
// at 1280 x 720 under emulation is far too slow for every frame, and the file still lasts the 2 s.
TEST_P(V4l2VmLast, RecordedFilesKeepTheCamerasRateAndTheRecordingsLength) {
  const char* tool = "/test/tessaron";
  if (::access(tool, X_OK) != 0) GTEST_SKIP() << "no " << tool << " in the VM";
  WaitUntilBack();
  struct Case {
    int width, height;
    uint32_t setPeriodUs;  // set on the camera before, as another program would (0: not)
    std::string options;
    uint32_t rate, scale, frames;
  } cases[] = {
      {640, 480, 200000, "--fourcc DIB", 5, 1, 10},
      {1280, 720, 0, "--fps 50 --fourcc DIB", 25, 2, 25},
      {1280, 720, 0, "--fourcc MJPG", 25, 2, 25},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.width) + "x" + std::to_string(c.height) + " " + c.options);
    UseYuyv(c.width, c.height);
    if (c.setPeriodUs != 0) {
      std::unique_ptr<V4l2Driver> d = OpenVivid();
      ASSERT_NE(d, nullptr);
      ASSERT_EQ(d->setFramePeriodUs(c.setPeriodUs), c.setPeriodUs);
    }
    const std::string file = "/tmp/cli-rate.avi";
    const std::string command =
        std::string(tool) + " record -y --seconds 2 " + c.options + " '" + file + "' >/tmp/cli-rate.txt 2>&1";
    const int rc = std::system(command.c_str());
    std::string said;
    if (FILE* f = std::fopen("/tmp/cli-rate.txt", "r")) {
      char buf[4096];
      size_t n;
      while ((n = std::fread(buf, 1, sizeof(buf), f)) > 0) said.append(buf, n);
      std::fclose(f);
    }
    ASSERT_EQ(rc, 0) << said;
    PAVIFILE f = nullptr;
    ASSERT_EQ(AVIFileOpenA(&f, file.c_str(), OF_READ, nullptr), 0) << said;
    PAVISTREAM s = nullptr;
    ASSERT_EQ(AVIFileGetStream(f, &s, streamtypeVIDEO, 0), 0);
    AVISTREAMINFO info{};
    ASSERT_EQ(AVIStreamInfoA(s, &info, sizeof(info)), 0);
    EXPECT_EQ(uint64_t{info.dwRate} * c.scale, uint64_t{info.dwScale} * c.rate)
        << info.dwRate << "/" << info.dwScale << "\n"
        << said;
    EXPECT_EQ(info.dwLength, c.frames) << said;
    AVIStreamRelease(s);
    AVIFileRelease(f);
    ::unlink(file.c_str());
  }
  // Movie mode on the camera every test above streamed from: the file covers the 2 s recorded at its
  // own rate (positions come from the frames' times where the camera's count disagrees), within a few
  // frames of the start and end.
  UseYuyv(640, 480);
  const std::string movie = "/tmp/cli-movie.avi";
  const int rc = std::system(
      (std::string(tool) + " record -y --movie --seconds 2 '" + movie + "' >/tmp/cli-movie.txt 2>&1")
          .c_str());
  ASSERT_EQ(rc, 0) << "see /tmp/cli-movie.txt";
  PAVIFILE f = nullptr;
  ASSERT_EQ(AVIFileOpenA(&f, movie.c_str(), OF_READ, nullptr), 0);
  PAVISTREAM s = nullptr;
  ASSERT_EQ(AVIFileGetStream(f, &s, streamtypeVIDEO, 0), 0);
  AVISTREAMINFO info{};
  ASSERT_EQ(AVIStreamInfoA(s, &info, sizeof(info)), 0);
  ASSERT_GT(info.dwScale, 0u);
  const double seconds = static_cast<double>(info.dwLength) * info.dwScale / info.dwRate;
  EXPECT_GT(seconds, 1.0) << info.dwLength << " frames at " << info.dwRate << "/" << info.dwScale;
  EXPECT_LT(seconds, 2.5) << info.dwLength << " frames at " << info.dwRate << "/" << info.dwScale;
  AVIStreamRelease(s);
  AVIFileRelease(f);
  ::unlink(movie.c_str());
}

// ---- Sound from a real ALSA device: ALSA's loopback card (snd-aloop). What is played into
// Loopback,0 is recorded from Loopback,1. Files the host checks further (with ffprobe) are copied to
// /tmp/export when run_vm.sh gives the VM an export disk.

std::string Slurp(const std::string& path) {
  std::string text;
  if (FILE* f = std::fopen(path.c_str(), "r")) {
    char buf[4096];
    size_t n;
    while ((n = std::fread(buf, 1, sizeof(buf), f)) > 0) text.append(buf, n);
    std::fclose(f);
  }
  return text;
}

void Export(const std::string& file) {
  if (::access("/tmp/export", W_OK) != 0) return;
  const std::string to = "/tmp/export/" + file.substr(file.rfind('/') + 1);
  ASSERT_EQ(std::system(("cp '" + file + "' '" + to + "'").c_str()), 0) << to;
}

// Plays 16-bit samples made by a generator (sample index, channel) into the loopback's playback side
// until stopped, with half a second of buffer; counts the times it ran dry, and says when. It writes
// without blocking: a writer blocked in the loopback ran dry at some rates in the VM
// (every 512 ms at 11025 Hz), while one that looks every 5 ms stays fed.
class LoopbackPlayer {
 public:
  using Generator = std::function<int16_t(uint64_t, unsigned)>;
  bool start(const char* device, unsigned rate, unsigned channels, Generator gen) {
    if (snd_pcm_open(&pcm_, device, SND_PCM_STREAM_PLAYBACK, SND_PCM_NONBLOCK) != 0) return false;
    if (snd_pcm_set_params(pcm_, SND_PCM_FORMAT_S16_LE, SND_PCM_ACCESS_RW_INTERLEAVED, channels, rate, 0,
                           500000) != 0)
      return false;
    start_ = TickCount();
    thread_ = std::thread([this, rate, channels, gen] {
      // Written as room comes, looked at every 5 ms, rather than waiting for the device's wakeups.
      std::vector<int16_t> period(static_cast<size_t>(rate / 50) * channels);
      uint64_t t = 0;
      size_t filled = 0, sent = 0;  // sample frames of `period` made and written
      while (!stop_.load()) {
        if (sent == filled) {
          for (size_t k = 0; k < period.size(); k += channels, ++t)
            for (unsigned c = 0; c < channels; ++c) period[k + c] = gen(t, c);
          filled = period.size() / channels;
          sent = 0;
        }
        const snd_pcm_sframes_t n = snd_pcm_writei(pcm_, period.data() + sent * channels, filled - sent);
        if (n == -EAGAIN) {
          std::this_thread::sleep_for(std::chrono::milliseconds(5));
        } else if (n < 0) {
          ++underruns_;
          std::lock_guard<std::mutex> lock(mutex_);
          log_ += " " + std::to_string(TickCount() - start_) + "ms:" + snd_strerror(static_cast<int>(n));
          snd_pcm_prepare(pcm_);
        } else {
          sent += static_cast<size_t>(n);
        }
      }
      snd_pcm_drop(pcm_);
    });
    return true;
  }
  int stop() {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
    if (pcm_ != nullptr) snd_pcm_close(pcm_);
    pcm_ = nullptr;
    return underruns_.load();
  }
  ~LoopbackPlayer() { stop(); }
  std::string log() {
    std::lock_guard<std::mutex> lock(mutex_);
    return log_;
  }

 private:
  std::mutex mutex_;
  std::string log_;
  uint32_t start_ = 0;
  snd_pcm_t* pcm_ = nullptr;
  std::thread thread_;
  std::atomic<bool> stop_{false};
  std::atomic<int> underruns_{0};
};

bool HasLoopback() { return ::access("/proc/asound/Loopback", F_OK) == 0; }

// A file's sound as 16-bit samples (8-bit ones widened), interleaved, with its format.
struct Sound {
  WAVEFORMATEX format{};
  std::vector<int16_t> samples;
  LONG frames = 0;  // sample frames
  double videoSeconds = 0;
  double framePeriod = 0;
  FOURCC videoHandler = 0;
  DWORD videoFrames = 0;
};

void ReadSound(const std::string& file, Sound* out) {
  PAVIFILE f = nullptr;
  ASSERT_EQ(AVIFileOpenA(&f, file.c_str(), OF_READ, nullptr), 0) << file;
  PAVISTREAM video = nullptr, audio = nullptr;
  ASSERT_EQ(AVIFileGetStream(f, &video, streamtypeVIDEO, 0), 0);
  ASSERT_EQ(AVIFileGetStream(f, &audio, streamtypeAUDIO, 0), 0) << file << " has no sound";
  AVISTREAMINFO vi{};
  ASSERT_EQ(AVIStreamInfoA(video, &vi, sizeof(vi)), 0);
  out->videoHandler = vi.fccHandler;
  out->videoFrames = vi.dwLength;
  out->framePeriod = static_cast<double>(vi.dwScale) / vi.dwRate;
  out->videoSeconds = vi.dwLength * out->framePeriod;
  LONG size = sizeof(out->format);
  ASSERT_EQ(AVIStreamReadFormat(audio, 0, &out->format, &size), 0);
  out->frames = AVIStreamLength(audio);
  const size_t bytes = static_cast<size_t>(std::max<LONG>(out->frames, 0)) * out->format.nBlockAlign;
  std::vector<uint8_t> raw(bytes);
  LONG got = 0;
  if (bytes > 0) {
    ASSERT_EQ(AVIStreamRead(audio, 0, out->frames, raw.data(), static_cast<LONG>(bytes), &got, nullptr), 0);
  }
  EXPECT_EQ(static_cast<size_t>(got), bytes);
  out->samples.clear();
  if (out->format.wBitsPerSample == 8) {
    for (uint8_t v : raw) out->samples.push_back(static_cast<int16_t>((int{v} - 128) * 256));
  } else {
    out->samples.resize(bytes / 2);
    std::memcpy(out->samples.data(), raw.data(), bytes / 2 * 2);
  }
  AVIStreamRelease(audio);
  AVIStreamRelease(video);
  AVIFileRelease(f);
}

// The pitch of a tone from its rising crossings of the middle (first channel).
double Pitch(const Sound& s, size_t* loud) {
  const unsigned ch = s.format.nChannels;
  size_t first = 0, last = 0, rising = 0;
  *loud = 0;
  for (size_t k = ch; k < s.samples.size(); k += ch) {
    if (std::abs(int{s.samples[k]}) > 50 * 256) ++*loud;
    if (s.samples[k - ch] < 0 && s.samples[k] >= 0) {
      if (rising == 0) first = k / ch;
      last = k / ch;
      ++rising;
    }
  }
  if (rising < 2) return 0;
  return static_cast<double>(rising - 1) * s.format.nSamplesPerSec / static_cast<double>(last - first);
}

// The command line's movie with sound from the loopback, beside vivid's picture: ten seconds of a
// 440 Hz tone, as long as the video within a frame. The loopback's hw: devices take no 8-bit samples, so
// the command line records the format nearest to its default (11025 Hz, 8-bit mono) that the input
// takes: 11025 Hz 16-bit mono, the player's, and says so.
TEST(V4l2VmSound, TheCommandLineRecordsTheLoopbacksToneBesideTheVideo) {
  const char* tool = "/test/tessaron";
  if (::access(tool, X_OK) != 0) GTEST_SKIP() << "no " << tool << " in the VM";
  if (!HasLoopback()) GTEST_SKIP() << "no ALSA loopback card in the VM";
  ASSERT_EQ(std::system((std::string(tool) + " sound-inputs --names >/tmp/inputs.txt 2>&1").c_str()), 0);
  const std::string inputs = Slurp("/tmp/inputs.txt");
  EXPECT_NE(inputs.find("hw:CARD=Loopback,DEV=1"), std::string::npos) << inputs;
  EXPECT_NE(inputs.find("plughw:CARD=Loopback,DEV=1"), std::string::npos) << inputs;
  ASSERT_EQ(
      std::system((std::string(tool) + " sound-inputs --probe hw:Loopback,1 >/tmp/probe.txt 2>&1").c_str()),
      0)
      << Slurp("/tmp/probe.txt");
  LoopbackPlayer player;
  ASSERT_TRUE(player.start("plughw:Loopback,0", 11025, 1, [](uint64_t t, unsigned) {
    return static_cast<int16_t>(
        std::lround(25000 * std::sin(2 * M_PI * 440.0 * static_cast<double>(t) / 11025)));
  }));
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  UseYuyv(320, 240);
  const std::string file = "/tmp/av.avi";
  const int rc = std::system((std::string(tool) +
                              " record --movie --seconds 10 --audio --audio-device hw:Loopback,1 -y '" +
                              file + "' >/tmp/av.txt 2>&1")
                                 .c_str());
  const int underruns = player.stop();
  const std::string said = Slurp("/tmp/av.txt");
  ASSERT_EQ(rc, 0) << said;
  Sound s;
  ASSERT_NO_FATAL_FAILURE(ReadSound(file, &s));
  EXPECT_EQ(s.videoHandler, makeFourCC('M', 'J', 'P', 'G')) << said;
  EXPECT_EQ(s.format.wFormatTag, WAVE_FORMAT_PCM);
  EXPECT_EQ(s.format.nSamplesPerSec, 11025u) << said;
  EXPECT_EQ(s.format.wBitsPerSample, 16u) << said;
  EXPECT_EQ(s.format.nChannels, 1u) << said;
  EXPECT_NE(said.find("does not record the default"), std::string::npos)
      << "no note of the format chosen: " << said;
  EXPECT_NEAR(s.videoSeconds, 10.0, 0.5) << said;
  EXPECT_NEAR(static_cast<double>(s.frames) / 11025, s.videoSeconds, s.framePeriod) << said;
  size_t loud = 0;
  const double hz = Pitch(s, &loud);
  EXPECT_GT(loud, s.samples.size() / 4) << "the sound is (nearly) silent";
  EXPECT_NEAR(hz, 440.0, 1.0) << underruns << " underruns of the player:" << player.log();
  Export(file);
}

// Movies through MJPG and H264 with sound in 8 and 16 bits, mono and stereo, 11025 to 48000 Hz, from a
// click train: a click (left up, right down) every `spacing` samples, a spacing no sound period divides.
// Every click is in the file at the same distance from the one before: no period of sound was dropped
// or written twice, at the chunk boundaries or elsewhere; and the sound lasts as long as the video.
// 8-bit sound comes through plughw: (the loopback's hw: takes 16-bit only), 16-bit straight from hw:.
// Most go through the control, the format chosen in its sound-format dialog (which must offer it for
// that input); the last two through the command line's --audio-format.
TEST(V4l2VmSound, MoviesKeepEveryPeriodOfAClickTrain) {
  if (!HasLoopback()) GTEST_SKIP() << "no ALSA loopback card in the VM";
  struct Case {
    const char* codec;
    unsigned rate, bits, channels;
    bool cli;
  } cases[] = {
      {"MJPG", 11025, 8, 1, false}, {"H264", 22050, 16, 2, false}, {"MJPG", 32000, 16, 1, false},
      {"H264", 44100, 8, 2, false}, {"MJPG", 48000, 16, 2, false}, {"H264", 16000, 8, 1, false},
      {"H264", 48000, 16, 2, true}, {"MJPG", 22050, 8, 2, true},
  };
  const char* tool = "/test/tessaron";
  UseYuyv(320, 180);
  for (const Case& c : cases) {
    char label[96];
    std::snprintf(label, sizeof(label), "%u.%03u kHz, %u Bit, %s", c.rate / 1000, c.rate % 1000, c.bits,
                  c.channels == 1 ? "Mono" : "Stereo");
    SCOPED_TRACE(std::string(c.codec) + " " + label + (c.cli ? " (command line)" : ""));
    if (c.cli && ::access(tool, X_OK) != 0) continue;
    const unsigned spacing = c.rate / 10 + 7;
    const std::string file = "/tmp/clicks.avi";
    int underruns = 0;
    std::string plog;
    Sound s;
    for (int attempt = 0; attempt < 2; ++attempt) {  // again when the player itself ran dry
      LoopbackPlayer player;
      ASSERT_TRUE(player.start("hw:Loopback,0", c.rate, c.channels, [spacing](uint64_t t, unsigned ch) {
        const bool click = t % spacing < 3;
        return static_cast<int16_t>(click ? (ch == 0 ? 24000 : -24000) : 0);
      }));
      std::this_thread::sleep_for(std::chrono::milliseconds(200));
      const std::string input = c.bits == 8 ? "plughw:Loopback,1" : "hw:Loopback,1";
      if (c.cli) {
        const std::string command = std::string(tool) + " record --movie --seconds 1.5 --rate 15 --fourcc " +
                                    c.codec + " --audio-device " + input + " --audio-format " +
                                    std::to_string(c.rate) + ":" + std::to_string(c.bits) + ":" +
                                    std::to_string(c.channels) + " -y " + file + " >/tmp/clicks.txt 2>&1";
        ASSERT_EQ(std::system(command.c_str()), 0) << command << "\n" << Slurp("/tmp/clicks.txt");
      } else {
        HeadlessServices host;
        CTessaronCtrl ctrl(host);
        ctrl.SetMode(0);
        ctrl.SetDriver(0);
        ASSERT_TRUE(ctrl.SetSoundInput(input));
        ASSERT_TRUE(ctrl.Init()) << ctrl.GetLastErrorString();
        ctrl.SetAudio(VARIANT_TRUE);
        ASSERT_TRUE(ctrl.AVISaveMovieInit(file)) << ctrl.GetLastErrorString();
        ASSERT_TRUE(ctrl.AVISaveMovieSetCompression(c.codec, -1)) << ctrl.GetLastErrorDetail();
        ctrl.AVISaveMovieSetFrameRate(15);
        std::string offered;
        host.queueDialogAnswer([&](DialogRequest& r) {
          DialogField& f = r.fields.at(0);
          for (size_t i = 0; i < f.choices.size(); ++i) {
            offered += f.choices[i] + "; ";
            if (f.choices[i] == label) f.value = static_cast<int64_t>(i);
          }
          return offered.find(label) != std::string::npos;
        });
        ctrl.AVISaveMovieShowAudioDlg();
        ASSERT_NE(offered.find(label), std::string::npos) << "offered: " << offered;
        ASSERT_TRUE(ctrl.AVISaveMovieStart()) << ctrl.GetLastErrorDetail();
        std::this_thread::sleep_for(std::chrono::milliseconds(1500));
        EXPECT_TRUE(ctrl.AVISaveMovieStop()) << ctrl.GetLastErrorDetail();
        ctrl.AVISaveMovieClose();
        EXPECT_TRUE(ctrl.Close());
      }
      underruns = player.stop();
      plog = player.log();
      ASSERT_NO_FATAL_FAILURE(ReadSound(file, &s));
      if (underruns == 0) break;
    }
    EXPECT_EQ(underruns, 0) << "the player ran dry (the clicks prove nothing):" << plog;
    EXPECT_EQ(s.videoHandler, makeFourCC(c.codec[0], c.codec[1], c.codec[2], c.codec[3]));
    EXPECT_EQ(s.format.nSamplesPerSec, c.rate);
    EXPECT_EQ(s.format.wBitsPerSample, c.bits);
    EXPECT_EQ(s.format.nChannels, c.channels);
    EXPECT_GT(s.videoSeconds, 1.0);
    // As many samples as the rate gives over the video's time, within one frame.
    EXPECT_NEAR(static_cast<double>(s.frames), s.videoSeconds * c.rate, s.framePeriod * c.rate)
        << s.videoFrames << " frames";
    // The clicks: where each begins (the first loud sample after a quiet one), in sample frames.
    std::vector<size_t> at;
    const unsigned ch = c.channels;
    for (size_t k = 1; k < static_cast<size_t>(s.frames); ++k) {
      const int v = s.samples[k * ch], before = s.samples[(k - 1) * ch];
      if (v > 12000 && before <= 12000) {
        at.push_back(k);
        if (ch == 2) {
          EXPECT_LT(s.samples[k * ch + 1], -12000) << "the right channel at " << k;
        }
      }
    }
    ASSERT_GE(at.size(), 5u) << "no click train in the sound";
    size_t wrong = 0;
    std::string gaps;
    for (size_t i = 1; i < at.size(); ++i)
      if (at[i] - at[i - 1] != spacing) {
        ++wrong;
        if (wrong <= 5) gaps += " " + std::to_string(at[i - 1]) + "+" + std::to_string(at[i] - at[i - 1]);
      }
    EXPECT_EQ(wrong, 0u) << "clicks " << spacing << " apart expected; found" << gaps;
    // The train runs to the end of the sound, but for what the device had not delivered yet at the
    // stop (filled with silence).
    EXPECT_GT(at.back() + spacing + c.rate / 2, static_cast<size_t>(s.frames))
        << "the last click at " << at.back() << " of " << s.frames;
    ::unlink(file.c_str());
  }
}

// A sound input that goes away while the command line records from it (its card removed, as an
// unplugged USB microphone is): the recording ends at once with the reason, naming the input, and the
// file is finished and readable, its sound as long as its video.
TEST(V4l2VmSound, ASoundInputRemovedMidRecordingEndsItWithTheReason) {
  const char* tool = "/test/tessaron";
  if (::access(tool, X_OK) != 0) GTEST_SKIP() << "no " << tool << " in the VM";
  if (!HasLoopback()) GTEST_SKIP() << "no ALSA loopback card in the VM";
  const char* driver = "/sys/bus/platform/drivers/snd_aloop";
  if (::access((std::string(driver) + "/snd_aloop.0").c_str(), F_OK) != 0)
    GTEST_SKIP() << "no snd_aloop.0 under " << driver;
  UseYuyv(320, 180);
  const std::string file = "/tmp/lost.avi";
  ::unlink("/tmp/lost.rc");
  ASSERT_EQ(std::system((std::string("(") + tool +
                         " record --movie --seconds 20 --audio-device plughw:Loopback,1 -y '" + file +
                         "' >/tmp/lost.txt 2>&1; echo $? >/tmp/lost.rc) &")
                            .c_str()),
            0);
  // Recording: the file has grown past its first frames.
  ASSERT_TRUE(WaitUntil([&] {
    return Slurp("/tmp/lost.txt").find("error") == std::string::npos && ::access("/tmp/lost.rc", F_OK) != 0 &&
           ::access(file.c_str(), F_OK) == 0;
  }));
  std::this_thread::sleep_for(std::chrono::milliseconds(1500));
  const uint32_t removed = TickCount();
  // The card is freed once the recorder lets it go: the unbind waits for that in the background.
  ASSERT_EQ(std::system((std::string("echo snd_aloop.0 >") + driver + "/unbind &").c_str()), 0);
  EXPECT_TRUE(WaitUntil([] { return ::access("/tmp/lost.rc", F_OK) == 0; })) << "the recording goes on";
  const uint32_t ended = TickCount() - removed;
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  const std::string said = Slurp("/tmp/lost.txt");
  EXPECT_EQ(Slurp("/tmp/lost.rc"), "1\n") << said;
  EXPECT_LT(ended, 3000u) << said;
  EXPECT_NE(said.find("sound input plughw:Loopback,1 was disconnected after "), std::string::npos) << said;
  EXPECT_EQ(said.find("failed"), std::string::npos) << "one reason, not a second failure after it: " << said;
  Sound s;
  ASSERT_NO_FATAL_FAILURE(ReadSound(file, &s));
  EXPECT_GT(s.videoSeconds, 1.0) << said;
  EXPECT_LT(s.videoSeconds, 10.0) << said;
  EXPECT_NEAR(static_cast<double>(s.frames) / s.format.nSamplesPerSec, s.videoSeconds, s.framePeriod);
  Export(file);
  // The card back for whatever runs after.
  EXPECT_TRUE(WaitUntil([] { return !HasLoopback(); }));
  EXPECT_EQ(std::system((std::string("echo snd_aloop.0 >") + driver + "/bind").c_str()), 0);
  EXPECT_TRUE(WaitUntil([] { return HasLoopback(); }));
}

INSTANTIATE_TEST_SUITE_P(Vivid, V4l2VmLast, ::testing::Values(0));

// ---- After everything else: vivid loaded again as a multi-planar device, then taken away and back.

bool ReloadVivid(const char* options) {
  const std::string cmd = std::string("rmmod vivid && insmod /lib/modules/vivid.ko ") + options;
  if (std::system(cmd.c_str()) != 0) return false;
  const uint32_t start = TickCount();
  while (::access(kDevice, F_OK) != 0) {
    if (TickCount() - start > static_cast<uint32_t>(kCaptureTimeoutMs)) return false;
    Sleep(20);
  }
  return true;
}

class V4l2VmMultiPlanar : public ::testing::TestWithParam<FormatCase> {
 protected:
  static void SetUpTestSuite() {
    WaitUntilBack();
    loaded_ = ReloadVivid("multiplanar=2");
  }
  static bool loaded_;
};
bool V4l2VmMultiPlanar::loaded_ = false;

// NV12M and YUV420M come in two and three buffers; the packed formats in one. Each gives the bars the
// right way round through the engine, and the device API lists the device as multi-planar.
TEST_P(V4l2VmMultiPlanar, EngineCapturesTheBars) {
  ASSERT_TRUE(loaded_) << "vivid multiplanar=2 did not load";
  const FormatCase& fc = GetParam();
  const std::vector<VideoDevice> list = ListVideoDevices();
  ASSERT_GE(list.size(), 2u);
  EXPECT_TRUE(list[0].multiPlanar);
  std::vector<VideoFormat> formats;
  std::string error;
  ASSERT_TRUE(GetVideoFormats(0, &formats, nullptr, &error)) << error;
  const auto f = std::find_if(formats.begin(), formats.end(),
                              [&](const VideoFormat& v) { return v.fourcc == fc.pixelFormat; });
  ASSERT_NE(f, formats.end()) << fc.name << " not offered";
  EXPECT_TRUE(f->capturable) << fc.name;
  {
    std::unique_ptr<V4l2Driver> d = OpenVivid();
    ASSERT_NE(d, nullptr);
    ASSERT_TRUE(d->setPixelFormat(fc.pixelFormat, fc.width, fc.height)) << fc.name;
    SetPicture(*d, kPattern100Bars);
  }
  Engine e;
  ASSERT_TRUE(e.init());
  ASSERT_EQ(e.vfw.m_nFrameWidth, fc.width);
  ASSERT_TRUE(e.vfw.Start()) << e.vfw.GetErrorDetail();
  ImageClass image;
  ASSERT_TRUE(image.Init(fc.width, fc.height, IMAGE_COLOR));
  EXPECT_TRUE(CaptureUntil(e.vfw, image, HasVerticalBars)) << fc.name;
  SetPicture(kPatternHorizontalBars);
  EXPECT_TRUE(CaptureUntil(e.vfw, image, HasHorizontalBars)) << fc.name;
  EXPECT_TRUE(e.vfw.Stop());
  EXPECT_TRUE(e.vfw.Close());
}

INSTANTIATE_TEST_SUITE_P(Vivid, V4l2VmMultiPlanar,
                         ::testing::Values(FormatCase{"NV12M", V4L2_PIX_FMT_NV12M, 320, 180, false},
                                           FormatCase{"YUV420M", V4L2_PIX_FMT_YUV420M, 320, 180, false},
                                           FormatCase{"YUYV", V4L2_PIX_FMT_YUYV, 320, 180, false},
                                           FormatCase{"RGB24", V4L2_PIX_FMT_RGB24, 320, 180, false}));

class V4l2VmHotPlug : public ::testing::TestWithParam<int> {};

// No camera left: the default choice is the test pattern and the API says so; a camera that comes
// back shows in the next list.
TEST_P(V4l2VmHotPlug, TheTestPatternWhenNoCameraIsLeftAndTheCameraBack) {
  ASSERT_EQ(std::system("rmmod vivid"), 0);
  VideoDevice d;
  std::string error;
  bool usedTestPattern = false;
  ASSERT_TRUE(FindVideoDevice("", &d, &error, &usedTestPattern)) << error;
  EXPECT_TRUE(d.isTestPattern);
  EXPECT_TRUE(usedTestPattern);
  EXPECT_EQ(d.index, 0);
  EXPECT_FALSE(FindVideoDevice("vivid", &d, &error));
  EXPECT_NE(error.find("no camera is connected"), std::string::npos) << error;
  EXPECT_FALSE(FindVideoDevice(kDevice, &d, &error));

  ASSERT_EQ(std::system("insmod /lib/modules/vivid.ko"), 0);
  EXPECT_TRUE(WaitUntil([] { return ListVideoDevices().size() == 2; })) << "the camera does not show";
  ASSERT_TRUE(FindVideoDevice("", &d, &error, &usedTestPattern)) << error;
  EXPECT_EQ(d.name, "vivid");
  EXPECT_FALSE(usedTestPattern);
}

INSTANTIATE_TEST_SUITE_P(Vivid, V4l2VmHotPlug, ::testing::Values(0));

}  // namespace
}  // namespace tessaron

// --hold-device: streams from vivid until killed (the other process of the busy test).
static int HoldDevice() {
  std::unique_ptr<tessaron::V4l2Driver> d = tessaron::V4l2Driver::Open(tessaron::kDevice);
  if (!d || !d->startStreaming()) return 1;
  std::printf("HOLDING\n");
  std::fflush(stdout);
  tessaron::CaptureFrame frame;
  for (;;) {
    if (d->waitFrame(&frame, 250) == tessaron::WaitResult::kFrame) d->releaseFrame(frame);
  }
}

int main(int argc, char** argv) {
  if (argc > 1 && std::strcmp(argv[1], "--hold-device") == 0) return HoldDevice();
  ::testing::InitGoogleTest(&argc, argv);
  std::unique_ptr<tessaron::V4l2Driver> probe;
  if (access(tessaron::kDevice, F_OK) == 0) probe = tessaron::V4l2Driver::Open(tessaron::kDevice);
  if (!probe || probe->name() != "vivid") {
    std::printf("V4L2-VM RESULT: SKIP (no vivid device at %s; run through tests/vm/run_vm.sh)\n",
                tessaron::kDevice);
    return 77;
  }
  probe.reset();
  const int rc = RUN_ALL_TESTS();
  const ::testing::UnitTest& u = *::testing::UnitTest::GetInstance();
  std::printf("V4L2-VM RESULT: %s (%d tests, %d failed)\n", rc == 0 ? "PASS" : "FAIL", u.test_to_run_count(),
              u.failed_test_count());
  std::fflush(stdout);
  return rc;
}
