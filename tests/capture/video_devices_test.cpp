// The public device API: the driver list's identities, choosing a device by path or name, and the
// formats and controls of the test pattern (cameras: the VM test).
#include "tessaron/video_devices.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "capture/capture_driver.h"
#include "capture/pattern_driver.h"
#include "common/oracle.h"

namespace tessaron {
namespace {

// A camera-like entry with a device node (a plain file will do: only its path is compared).
class FakeCamera final : public CaptureDriverFactory {
 public:
  // The entry shows its path and present flag as given; nothing here looks at the file system.
  FakeCamera(std::string name, std::string path, bool present)
      : name_(name), path_(path), present_(present) {}
  std::string name() const override { return name_; }
  std::string version() const override { return "fake 1.0 (" + path_ + ")"; }
  // A null driver: these entries can be listed and selected but never streamed from, so tests that
  // query formats or controls use the real test pattern instead.
  std::unique_ptr<CaptureDriver> open() const override { return nullptr; }
  // Starts from the base class's description and overrides only what selection compares or
  // reports. The index is not set here, although the tests expect each entry's index to be its
  // place in the list.
  VideoDevice describe() const override {
    VideoDevice d = CaptureDriverFactory::describe();
    d.devicePath = path_;
    d.busInfo = "usb-fake-" + name_;
    d.present = present_;
    return d;
  }

 private:
  std::string name_, path_;
  bool present_;
};

// Takes the fake list out again when the fixture is destroyed, also after a failed ASSERT, so that
// the fake cameras do not reach later tests in the same process.
struct ListerGuard {
  ~ListerGuard() { SetCaptureDriverLister({}); }
};

// A temporary directory plays the part of the device directory. guard_ is declared last and so
// destroyed first: the fake list is gone before the files its paths name are deleted.
class VideoDeviceSelection : public ::testing::Test {
 protected:
  // video0 to video2 exist as files and by-id holds a link to video1. video9 is deliberately not
  // created, which lets the table tell a missing node from one whose camera is gone.
  void SetUp() override {
    ASSERT_TRUE(tmp_.ok());
    dir_ = tmp_.path();
    std::filesystem::create_directories(dir_ / "by-id");
    for (const char* n : {"video0", "video1", "video2"}) std::ofstream(dir_ / n).put('x');
    std::filesystem::create_symlink(dir_ / "video1", dir_ / "by-id" / "usb-Acme_Cam-video-index0");
  }

  // Cameras as given, then the test pattern.
  void UseList(std::vector<std::tuple<std::string, std::string, bool>> cameras) {
    // The lister is kept and called after UseList returns, so it holds its own copy of the
    // cameras. It makes new factories on each call because the returned list owns them.
    SetCaptureDriverLister([cameras] {
      CaptureDriverList list;
      for (const auto& [name, path, present] : cameras)
        list.push_back(std::make_unique<FakeCamera>(name, path, present));
      list.push_back(MakeTestPatternFactory());
      return list;
    });
  }
  std::string Path(const char* name) const { return (dir_ / name).string(); }

  oracle::TempDir tmp_{"tess-devices"};
  std::filesystem::path dir_;
  ListerGuard guard_;
};

TEST_F(VideoDeviceSelection, ListsIdentitiesInDriverOrder) {
  UseList({{"Gone Cam", Path("video0"), false}, {"Acme Cam", Path("video1"), true}});
  const std::vector<VideoDevice> list = ListVideoDevices();
  ASSERT_EQ(list.size(), 3u);
  // An absent camera still takes up an index: Gone Cam is 0, Acme Cam 1 and the test pattern 2.
  for (int i = 0; i < 3; ++i) EXPECT_EQ(list[i].index, i);
  EXPECT_EQ(list[1].name, "Acme Cam");
  EXPECT_EQ(list[1].devicePath, Path("video1"));
  EXPECT_EQ(list[1].busInfo, "usb-fake-Acme Cam");
  EXPECT_FALSE(list[0].present);
  EXPECT_TRUE(list[2].isTestPattern);
  EXPECT_EQ(list[2].name, kTestPatternName);
  EXPECT_TRUE(list[2].devicePath.empty());
}

TEST_F(VideoDeviceSelection, SelectorTable) {
  UseList({{"Gone Cam", Path("video0"), false},
           {"Acme Cam", Path("video1"), true},
           {"Other Webcam", Path("video2"), true}});
  // One selector and its outcome. errorPart is looked at only when the selector is refused;
  // testPattern is the expected fallback flag, which stays false even for a selector that names
  // the test pattern.
  struct Case {
    std::string selector;
    int index;  // -1: refused
    bool testPattern;
    std::string errorPart;
  };
  const std::vector<Case> cases = {
      {"", 1, false, ""},                                       // the first present camera
      {Path("video2"), 2, false, ""},                           // its node
      {Path("by-id/usb-Acme_Cam-video-index0"), 1, false, ""},  // a link to its node
      {"acme", 1, false, ""},                                   // a part of its name, any case
      {"WEBCAM", 2, false, ""},
      {"tessaron TEST pattern", 3, false, ""},  // the test pattern's whole name
      {"test pattern", 3, false, ""},           // or a part of it, as a camera
      {"cam", 1, false, ""},                    // cameras come first
      {"gone", -1, false, "no camera named"},   // a vanished camera is not chosen
      {Path("video0"), -1, false, "is gone"},
      {Path("video9"), -1, false, "no camera at " + Path("video9")},
      {Path("by-id"), -1, false, "is not a video capture device"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.selector);
    VideoDevice d;
    std::string error;
    // Starts as the opposite of what each row expects, so a call that leaves the flag unwritten
    // fails, for refused selectors too.
    bool usedTestPattern = true;
    const bool ok = FindVideoDevice(c.selector, &d, &error, &usedTestPattern);
    EXPECT_EQ(ok, c.index >= 0) << error;
    if (ok) {
      EXPECT_EQ(d.index, c.index);
    } else {
      EXPECT_NE(error.find(c.errorPart), std::string::npos) << error;
    }
    EXPECT_EQ(usedTestPattern, c.testPattern);
  }
}

TEST_F(VideoDeviceSelection, WithoutACameraTheDefaultIsTheTestPatternAndSaysSo) {
  // The only camera is absent, so it does not count as the default and the empty selector falls
  // through to the test pattern with the flag set.
  UseList({{"Gone Cam", Path("video0"), false}});
  VideoDevice d;
  std::string error;
  bool usedTestPattern = false;
  ASSERT_TRUE(FindVideoDevice("", &d, &error, &usedTestPattern)) << error;
  EXPECT_TRUE(d.isTestPattern);
  EXPECT_TRUE(usedTestPattern);
  // A named camera never falls back to the test pattern. The message also differs from the table's
  // "no camera named", because here no camera at all is present.
  EXPECT_FALSE(FindVideoDevice("cam", &d, &error));
  EXPECT_NE(error.find("no camera is connected"), std::string::npos) << error;
}

// Finds the test pattern by its flag, since its index depends on how many cameras the machine has.
// Returns -1 when it is not listed.
int TestPatternIndex() {
  for (const VideoDevice& d : ListVideoDevices())
    if (d.isTestPattern) return d.index;
  return -1;
}

TEST(VideoDeviceQueries, TestPatternFormatsAndCurrentFormat) {
  const int index = TestPatternIndex();
  ASSERT_GE(index, 0);
  std::vector<VideoFormat> formats;
  VideoCurrentFormat current;
  std::string error;
  ASSERT_TRUE(GetVideoFormats(index, &formats, &current, &error)) << error;
  // Each flag is set from the format's compressed field, so the checks below fail both when the
  // format is missing and when it is listed with the wrong kind.
  bool mjpg = false, yuy2 = false;
  for (const VideoFormat& f : formats) {
    EXPECT_TRUE(f.capturable);
    EXPECT_FALSE(f.sizes.empty());
    EXPECT_EQ(f.fourccText.size(), 4u);
    if (f.fourccText == "MJPG") mjpg = f.compressed;
    if (f.fourccText == "YUY2") yuy2 = !f.compressed;
  }
  EXPECT_TRUE(mjpg);
  EXPECT_TRUE(yuy2);
  EXPECT_EQ(current.fourccText, "BGR3");
  EXPECT_EQ(current.width, 640);
  EXPECT_EQ(current.height, 480);
  // The interval is seconds per frame, so 1/30 means 30 frames a second.
  EXPECT_EQ(current.interval.numerator, 1u);
  EXPECT_EQ(current.interval.denominator, 30u);
  // The test pattern is the last device listed, so the next index belongs to none.
  EXPECT_FALSE(GetVideoFormats(index + 1, &formats, &current, &error));
  EXPECT_NE(error.find("no video device"), std::string::npos);
}

// A control set through the API reaches a test pattern that is already open (as a camera's control
// reaches the device a running capture streams from), and later ones start with it.
TEST(VideoDeviceQueries, TestPatternControlsAreSetLiveByNameOrId) {
  // Setting a control also changes the defaults that new test patterns start with, and these are
  // shared by the whole process; they are put back at the end.
  const TestPatternSettings saved = TestPatternDefaults();
  const int index = TestPatternIndex();
  ASSERT_GE(index, 0);
  // Opened before any control is set, so a changed value seen through it can only have arrived
  // live.
  std::unique_ptr<CaptureDriver> open = MakeTestPatternDriver();
  // Reads a control from the driver itself, not through the public API. A missing control gives
  // -1, which no check here expects.
  auto valueOf = [](const CaptureDriver& d, const std::string& id) {
    for (const DriverControl& c : d.controls())
      if (c.id == id) return c.value;
    return int64_t{-1};
  };

  std::vector<VideoControl> controls;
  std::string error;
  ASSERT_TRUE(GetVideoControls(index, &controls, &error)) << error;
  ASSERT_EQ(controls.size(), 3u);
  EXPECT_EQ(controls[0].name, "pattern");
  EXPECT_EQ(controls[0].type, VideoControlType::Menu);
  ASSERT_EQ(controls[0].menu.size(), 4u);
  EXPECT_EQ(controls[0].menu[2].value, 2);

  EXPECT_TRUE(SetVideoControl(index, "pattern", 2, &error)) << error;
  EXPECT_EQ(valueOf(*open, "pattern"), 2);
  // The id goes in as decimal text, the other form of selector besides the name.
  EXPECT_TRUE(SetVideoControl(index, std::to_string(controls[2].id), 0, &error)) << error;  // framecode by id
  EXPECT_EQ(valueOf(*open, "framecode"), 0);
  // A driver opened after the change starts with the new value.
  EXPECT_EQ(valueOf(*MakeTestPatternDriver(), "pattern"), 2);

  struct Refused {
    const char* control;
    int64_t value;
    const char* errorPart;
  };
  // Two values out of range, then two controls that do not exist, one given as a name and one as a
  // hexadecimal id.
  for (const Refused& r :
       {Refused{"pattern", 7, "is not an entry of pattern (0: "}, Refused{"framecode", 2, "takes 0 or 1"},
        Refused{"zoom", 1, "has no control \"zoom\""}, Refused{"0x99", 1, "has no control"}}) {
    SCOPED_TRACE(r.control);
    EXPECT_FALSE(SetVideoControl(index, r.control, r.value, &error));
    EXPECT_NE(error.find(r.errorPart), std::string::npos) << error;
  }
  // The refused 7 has left the earlier setting in place.
  EXPECT_EQ(valueOf(*open, "pattern"), 2);
  SetTestPatternDefaults(saved);
}

}  // namespace
}  // namespace tessaron
