// The control without a live capture: defaults, persistence, property setters, the mode rules and the
// error record as the host sees it.
#include <gtest/gtest.h>

#include <limits>
#include <random>

#include "ctrl_fixture.h"
#include "tessaron/prop_exchange.h"

namespace tessaron {
namespace {

using testing::ControlTest;

TEST_F(ControlTest, NewControlDefaults) {
  EXPECT_EQ(ctrl->GetDriver(), 0);
  EXPECT_EQ(ctrl->GetMode(), 0);
  EXPECT_EQ(ctrl->GetScaledDisplay(), VARIANT_TRUE);
  EXPECT_EQ(ctrl->GetControlWidth(), 384);
  EXPECT_EQ(ctrl->GetControlHeight(), 288);
  EXPECT_EQ(ctrl->GetLastErrorNum(), 0);
  // Error number 0 still has a text, "General error", so a host has to test GetLastErrorNum and
  // not the string to learn whether anything failed.
  EXPECT_EQ(ctrl->GetLastErrorString(), "Tessaron (CTRL) - General error");
  EXPECT_EQ(ctrl->GetAudio(), VARIANT_FALSE);
  EXPECT_EQ(impl().m_initialized, FALSE);
  EXPECT_EQ(impl().m_saveFrameRate, 25);
  EXPECT_EQ(impl().m_saveFrameScale, 1);
  EXPECT_EQ(impl().m_pictureDesc.cbSizeofstruct, 20u);
  EXPECT_EQ(impl().m_pictureDesc.picType, 1u);
  EXPECT_FALSE(impl().m_workingImage);
  // The AVI writer is made on demand, for example by AVISaveMovieInit, so code that uses m_aviSave
  // has to allow for a null one.
  EXPECT_FALSE(impl().m_aviSave);
  ASSERT_TRUE(impl().m_infoDialog);
  EXPECT_TRUE(host.hasModeless(*impl().m_infoDialog));
  EXPECT_FALSE(host.isModelessVisible(*impl().m_infoDialog)) << "hidden at construction";
  EXPECT_TRUE(host.messages().empty());
}

// The constructor itself makes the info window, so the host must be told to fail before the
// control is built. The failure is recorded as error 1 and the control is still constructed.
TEST(ControlConstruction, InfoWindowThatCannotBeMadeRecordsError1) {
  HeadlessServices host;
  host.setModelessCreationFails(true);
  CTessaronCtrl ctrl(host);
  EXPECT_EQ(ctrl.GetLastErrorNum(), 1);
  EXPECT_EQ(ctrl.GetLastErrorString(), "Tessaron (CTRL) - Can't create Remote Dialog");
  // Usable without it.
  EXPECT_EQ(ctrl.ShowInfoDlg(), VARIANT_TRUE);
  EXPECT_EQ(ctrl.GetImageWidth(ctrl.CreateColorImageHandle(3, 1)), 3);
  ctrl.SetMode(1);  // no capture engine to close
}

TEST_F(ControlTest, PaintsWhiteWithABlackFrame) {
  ctrl->OnSize(6, 4);
  const Surface& s = ctrl->surface();
  for (int y = 0; y < 4; ++y)
    for (int x = 0; x < 6; ++x) {
      // The frame is one pixel wide and lies inside the surface. At 6 x 4 it takes columns 0 and 5
      // and rows 0 and 3, which makes 16 black pixels around a white area of 4 x 2.
      const bool edge = x == 0 || y == 0 || x == 5 || y == 3;
      EXPECT_EQ(s.pixel(x, y), edge ? kBlack : kWhite) << x << "," << y;
    }
  EXPECT_EQ(ctrl->GetControlWidth(), 384) << "the container's size does not change the property";
  ctrl->OnSize(-5, 0);  // nonsense sizes from a container: empty, no crash
  EXPECT_EQ(ctrl->surface().width(), 0);
  ctrl->OnDraw();
}

// ---- persistence ------------------------------------------------------------------------------------

std::vector<uint8_t> LE32(int32_t v) {
  // Builds the bytes by shifting, least significant first, so the expected data does not depend on
  // the byte order of the machine running the test. 640 is 0x280 and gives 80 02 00 00.
  std::vector<uint8_t> b(4);
  for (int i = 0; i < 4; ++i) b[i] = static_cast<uint8_t>(static_cast<uint32_t>(v) >> (8 * i));
  return b;
}

// The members are written directly because the setters would interfere: SetDriver checks the
// number against the installed drivers, and SetControlWidth resizes the window, which would
// replace the 200 x 100 extent expected below.
TEST_F(ControlTest, StreamHoldsVersionExtentAndTheSevenExchangesInOrder) {
  ctrl->OnSize(200, 100);
  impl().m_scaledDisplay = FALSE;
  impl().m_saveAudio = TRUE;
  impl().m_driver = 3;
  impl().m_controlWidth = 640;
  impl().m_controlHeight = 480;
  impl().m_mode = 1;
  std::vector<uint8_t> expected = {'T', 'S', 'P', 'X'};
  // In order: version, extent width and height, then the exchanged values. The 3 given to m_driver
  // stands before the control size and again after it, although a property bag names Driver once.
  // Dropping the second one would shift Mode and break streams already saved.
  for (int32_t v : {0x00010000, 200, 100, 0, 1, 3, 640, 480, 3}) {
    auto b = LE32(v);
    expected.insert(expected.end(), b.begin(), b.end());
  }
  // Mode takes two bytes where the other values take four, so the whole stream is 4 + 9 * 4 + 2 =
  // 42 bytes.
  expected.push_back(1);  // Mode, a short
  expected.push_back(0);
  EXPECT_EQ(ctrl->SaveToStream(), expected);
}

TEST_F(ControlTest, StreamRoundTripRestoresEveryMember) {
  impl().m_scaledDisplay = FALSE;
  impl().m_saveAudio = TRUE;
  impl().m_driver = 2;
  // Sizes that no window can have, chosen to show that the property and the extent are stored
  // apart: the bag below holds ControlWidth=-1 beside _ExtentX=384, the real window width.
  impl().m_controlWidth = -1;
  impl().m_controlHeight = 0;
  impl().m_mode = 1;
  const std::vector<uint8_t> saved = ctrl->SaveToStream();
  const std::string bag = ctrl->SaveToPropertyBag();
  EXPECT_EQ(
      bag,
      "_Version=65536\n_ExtentX=384\n_ExtentY=288\nScaledDisplay=0\nSaveAudio=1\nDriver=2\nControlWidth=-1\n"
      "ControlHeight=0\nMode=1\n");

  // Pass 0 loads the stream and pass 1 the bag, each into a new control. That control starts at 50
  // x 60, so a width of 384 afterwards can only have come from the stored extent.
  for (int medium = 0; medium < 2; ++medium) {
    HeadlessServices host2;
    CTessaronCtrl other(host2, 50, 60);
    ASSERT_EQ(medium == 0 ? other.LoadFromStream(saved.data(), saved.size()) : other.LoadFromPropertyBag(bag),
              TRUE);
    EXPECT_EQ(other.GetScaledDisplay(), VARIANT_FALSE);
    EXPECT_EQ(other.GetAudio(), VARIANT_TRUE);
    EXPECT_EQ(other.GetDriver(), 2);
    EXPECT_EQ(other.GetControlWidth(), -1) << "loading does not check the values";
    EXPECT_EQ(other.GetControlHeight(), 0);
    EXPECT_EQ(other.GetMode(), 1);
    EXPECT_EQ(other.surface().width(), 384) << "the extent gives the control its saved size";
    EXPECT_EQ(host2.resizeRequests().back(), std::make_pair(384, 288));
  }
}

TEST_F(ControlTest, BagWithoutModeLeavesModeAtZero) {
  // A bag may be partial. Entries it lacks leave the control as it was, so with no ControlWidth
  // and no extent both the property and the window stay at 384.
  ASSERT_EQ(ctrl->LoadFromPropertyBag("_Version=65536\nScaledDisplay=0\nDriver=0\n"), TRUE);
  EXPECT_EQ(ctrl->GetMode(), 0);
  EXPECT_EQ(ctrl->GetScaledDisplay(), VARIANT_FALSE);
  EXPECT_EQ(ctrl->GetControlWidth(), 384);
  EXPECT_EQ(ctrl->surface().width(), 384);
  // An empty bag changes nothing.
  ASSERT_EQ(ctrl->LoadFromPropertyBag(""), TRUE);
  EXPECT_EQ(ctrl->GetScaledDisplay(), VARIANT_FALSE);
}

TEST_F(ControlTest, LoadingWritesNoMessageAndDoesNotResizeForTheProperties) {
  // Loading skips the checks the setters make: SetMode would refuse 7 with a message box, yet here
  // it is stored. The window keeps its width of 384 because only the extent entries size it, not
  // ControlWidth.
  ASSERT_EQ(ctrl->LoadFromPropertyBag("ControlWidth=640\nDriver=9\nMode=7\n"), TRUE);
  EXPECT_EQ(ctrl->GetControlWidth(), 640);
  EXPECT_EQ(ctrl->GetDriver(), 9);
  EXPECT_EQ(ctrl->GetMode(), 7);
  EXPECT_EQ(ctrl->surface().width(), 384);
  EXPECT_TRUE(host.resizeRequests().empty());
  EXPECT_TRUE(host.messages().empty());
  // Gives the control a mode in range again before the fixture ends it, and one that has no
  // capture engine to close.
  impl().m_mode = 1;
}

// A damaged stream fails and no member is half set.
TEST_F(ControlTest, TruncatedOrGarbageStreamsChangeNothing) {
  // The source differs from the fixture's control in three members, so if a failed load applied
  // even one of them, the comparison of saved streams would show it.
  HeadlessServices host2;
  CTessaronCtrl source(host2);
  CtrlInternals(source).m_scaledDisplay = FALSE;
  CtrlInternals(source).m_driver = 5;
  CtrlInternals(source).m_mode = 1;
  const std::vector<uint8_t> saved = source.SaveToStream();
  const std::vector<uint8_t> before = ctrl->SaveToStream();
  // Tries each proper prefix, from no bytes up to one byte short of the end, where the cut falls
  // in the middle of Mode. A loader that assigns members while it reads would fail here.
  for (size_t n = 0; n < saved.size(); ++n) {
    EXPECT_EQ(ctrl->LoadFromStream(saved.data(), n), FALSE) << n;
    EXPECT_EQ(ctrl->SaveToStream(), before) << n;
  }
  // A fixed seed gives the same junk on each run, so a failing round can be repeated.
  std::mt19937 rng(11);
  for (int round = 0; round < 300; ++round) {
    std::vector<uint8_t> junk(rng() % 80);
    for (auto& b : junk) b = static_cast<uint8_t>(rng());
    // Random bytes would hardly ever begin with the signature, so every third round that is long
    // enough gets the four real signature bytes. This takes the loader past that test and into the
    // fields behind it.
    if (round % 3 == 0 && junk.size() >= 4) std::copy(saved.begin(), saved.begin() + 4, junk.begin());
    if (ctrl->LoadFromStream(junk.data(), junk.size())) {
      // A stream that parses is a stream: it loads whole. Put things back.
      ctrl->LoadFromStream(before.data(), before.size());
    }
    EXPECT_EQ(ctrl->SaveToStream(), before);
    std::string text(junk.begin(), junk.end());
    if (ctrl->LoadFromPropertyBag(text)) ctrl->LoadFromStream(before.data(), before.size());
    EXPECT_EQ(ctrl->SaveToStream(), before);
  }
  EXPECT_EQ(ctrl->LoadFromStream(nullptr, 0), FALSE);
  EXPECT_EQ(ctrl->LoadFromPropertyBag("Mode=1\nDriver=x\n"), FALSE);
  EXPECT_EQ(ctrl->GetMode(), 0) << "Mode was read before the bad Driver value, and still not set";
  CtrlInternals(source).m_mode = 1;
}

// ---- property setters -------------------------------------------------------------------------------

TEST_F(ControlTest, DriverOutsideTheInstalledDriversShowsItsMessageAndKeepsTheValue) {
  const int32_t n = impl().m_vfw.EnumerateDrivers();
  ASSERT_GE(n, 1) << "the test pattern is always installed";
  // The text holds the count followed by a literal "-1", not the result of the subtraction. With
  // one driver it reads "Only VFW-device (0...1-1) available."
  const std::string message = "Only VFW-device (0..." + std::to_string(n) + "-1) available.";
  // Error boxes are switched off to show that this setting does not govern the setters: their
  // range messages still appear.
  ctrl->SetErrorMessages(VARIANT_FALSE);
  // The first index past the end, the nearest one below the range, and one far outside it.
  for (LONG bad : {n, -1, n + 100}) {
    host.clearMessages();
    ctrl->SetDriver(bad);
    EXPECT_EQ(ctrl->GetDriver(), 0) << bad;
    ASSERT_EQ(host.messages().size(), 1u) << bad;
    EXPECT_EQ(host.messages()[0].request.text, message);
    EXPECT_EQ(host.messages()[0].request.icon, MessageIcon::Exclamation);
    EXPECT_EQ(host.messages()[0].request.buttons, MessageButtons::Ok);
  }
  host.clearMessages();
  ctrl->SetDriver(n - 1);
  EXPECT_EQ(ctrl->GetDriver(), n - 1);
  EXPECT_TRUE(host.messages().empty());
  EXPECT_EQ(ctrl->GetLastErrorNum(), 0) << "setters record no error";
  EXPECT_TRUE(ctrl->IsModified());
}

// The mode is tested before the range. In Video mode -1 brings up the message box, while here it
// is dropped without one and the driver stays at 0.
TEST_F(ControlTest, DriverInSequenceModeIsIgnoredSilently) {
  ctrl->SetMode(1);
  ctrl->SetDriver(5);
  ctrl->SetDriver(-1);
  EXPECT_EQ(ctrl->GetDriver(), 0);
  EXPECT_TRUE(host.messages().empty());
}

TEST_F(ControlTest, ModeTakesZeroOrOneAndShowsTheTwoLineMessageOtherwise) {
  // Starting from 1 and not from the default makes a refused value that falls back to 0 visible in
  // the loop below.
  ctrl->SetMode(1);
  EXPECT_EQ(ctrl->GetMode(), 1);
  ctrl->SetErrorMessages(VARIANT_FALSE);
  for (short bad : {2, -1, 100}) {
    host.clearMessages();
    ctrl->SetMode(bad);
    EXPECT_EQ(ctrl->GetMode(), 1);
    ASSERT_EQ(host.messages().size(), 1u);
    EXPECT_EQ(host.messages()[0].request.text, "0 - Video Mode or\n1 - Sequence Mode");
    EXPECT_EQ(host.messages()[0].request.caption, "TESSARON");
  }
  EXPECT_EQ(ctrl->GetLastErrorNum(), 0);
  ctrl->SetMode(0);
  EXPECT_EQ(ctrl->GetMode(), 0);
}

TEST_F(ControlTest, ControlSizeSettersStoreResizeAndKeepTheirValues) {
  ctrl->SetControlWidth(640);
  EXPECT_EQ(ctrl->GetControlWidth(), 640);
  EXPECT_EQ(host.resizeRequests().back(), std::make_pair(640, 288));
  EXPECT_EQ(ctrl->surface().width(), 640);
  ctrl->OnSize(500, 300);  // the container decides otherwise later
  EXPECT_EQ(ctrl->GetControlWidth(), 640);
  ctrl->SetControlHeight(0);
  EXPECT_EQ(ctrl->GetControlHeight(), 0);
  // The request combines the new height with the ControlWidth property, 640, and not with the
  // width of 500 that the container set last.
  EXPECT_EQ(host.resizeRequests().back(), std::make_pair(640, 0));
  ctrl->SetControlWidth(-20);  // stored as given; the window is asked for 0
  EXPECT_EQ(ctrl->GetControlWidth(), -20);
  EXPECT_EQ(host.resizeRequests().back(), std::make_pair(0, 0));
  EXPECT_EQ(ctrl->surface().width(), 0);
  // Mapping and Transform stay defined with the empty window.
  LONG dx = 1, dy = 1;
  ctrl->Transform(3, 4, &dx, &dy);
  ctrl->OnLButtonDown(0, 5, 5);
  ctrl->OnLButtonUp(0, 5, 5);
}

struct SizeRow {
  LONG asked;  // ControlWidth set to this, ControlHeight kept at 3
  int window;  // the width the window gets and the host is asked for
};

// Each row runs the same value through the four ways a width can arrive: the setter, OnSize, a
// loaded extent and the constructor. All of them have to apply the same bounds.
class ControlSizes : public ControlTest, public ::testing::WithParamInterface<SizeRow> {};

// Every value is stored as given; the window (and the request to the host) is what a window can be:
// 0 to 16384 pixels a side, also for a stored extent and a client size given at construction.
TEST_P(ControlSizes, StoredAsGivenWindowBoundedToWhatAWindowCanBe) {
  const SizeRow& r = GetParam();
  // The height is set first so that the last resize request, made by SetControlWidth, carries both
  // numbers.
  ctrl->SetControlHeight(3);
  ctrl->SetControlWidth(r.asked);
  EXPECT_EQ(ctrl->GetControlWidth(), r.asked);
  EXPECT_EQ(ctrl->surface().width(), r.window);
  EXPECT_EQ(ctrl->surface().height(), 3);
  EXPECT_EQ(host.resizeRequests().back(), std::make_pair(r.window, 3));
  // An empty window has no pixel to read. Row 1 of three is neither the top nor the bottom edge,
  // so black there proves that the right-hand frame was drawn at the bounded width.
  if (r.window > 0) {
    EXPECT_EQ(ctrl->surface().pixel(r.window - 1, 1), kBlack) << "painted, frame on the right";
  }

  // Moves the window away from the expected width first, so that the next OnSize has to produce it
  // and cannot pass on what the setter left behind.
  ctrl->OnSize(1, 1);
  ctrl->OnSize(static_cast<int>(r.asked), 2);
  EXPECT_EQ(ctrl->surface().width(), r.window) << "a container's size too";

  // A stored extent of that width, loaded into a new control of another size.
  std::vector<uint8_t> stream = ctrl->SaveToStream();
  const auto width = static_cast<uint32_t>(r.asked);
  // The extent width starts at byte 8, after the four signature bytes and the four-byte version.
  // It is patched in because a saved extent holds the window's bounded size. For 1000000 (0xF4240)
  // the bytes become 40 42 0F 00, and the loader has to bring the width down to 16384 itself.
  for (int i = 0; i < 4; ++i) stream[8 + i] = static_cast<uint8_t>(width >> (8 * i));
  HeadlessServices host2;
  // Declared ahead of both controls, so it is destroyed after them and still covers their
  // destructors.
  ScopedSleepHook skip(&testing::SkipLongWaits);  // the two controls below connect no engine
  CTessaronCtrl other(host2, 5, 2);
  ASSERT_EQ(other.LoadFromStream(stream.data(), stream.size()), TRUE);
  EXPECT_EQ(other.surface().width(), r.window > 0 ? r.window : 5) << "an empty extent is not applied";
  if (r.window > 0) {
    // The height of 2 is the extent saved after the OnSize call above, not the ControlHeight
    // property, which is 3.
    EXPECT_EQ(host2.resizeRequests().back(), std::make_pair(r.window, 2));
  }

  CTessaronCtrl made(host2, static_cast<int>(r.asked), 2);
  EXPECT_EQ(made.surface().width(), r.window) << "the client size given at construction";
}

// The rows cover both sides of each bound, 0 and 16384, and the two limits of LONG, where
// arithmetic done before the bounding could overflow.
INSTANTIATE_TEST_SUITE_P(Widths, ControlSizes,
                         ::testing::Values(SizeRow{640, 640}, SizeRow{0, 0}, SizeRow{-20, 0},
                                           SizeRow{std::numeric_limits<LONG>::min(), 0},
                                           SizeRow{16384, 16384}, SizeRow{16385, 16384},
                                           SizeRow{1000000, 16384},
                                           SizeRow{std::numeric_limits<LONG>::max(), 16384}));

TEST_F(ControlTest, ScaledDisplayAudioAndPictureSetters) {
  ctrl->SetScaledDisplay(static_cast<VARIANT_BOOL>(5));
  EXPECT_EQ(impl().m_scaledDisplay, TRUE) << "any non-zero value arrives as 1";
  ctrl->SetScaledDisplay(VARIANT_FALSE);
  EXPECT_EQ(ctrl->GetScaledDisplay(), VARIANT_FALSE);
  ctrl->SetAudio(VARIANT_TRUE);
  EXPECT_EQ(ctrl->GetAudio(), VARIANT_TRUE);
  // The setters above may have marked the control as modified. Clearing the flag ties the later
  // check to SetPicture, which sets it even though it only shows its message.
  ctrl->SetModifiedFlag(false);
  ctrl->SetPicture(Picture());
  ASSERT_EQ(host.messages().size(), 1u);
  EXPECT_EQ(host.messages()[0].request.text, "This property can only be used at runtime");
  EXPECT_TRUE(ctrl->IsModified());
  EXPECT_EQ(ctrl->GetLastErrorNum(), 0);
}

// ---- members and their mode rules ------------------------------------------------------------------

struct ModeRow {
  short mode;
  LONG width, height, fps, dataSize, len, frame;
  // The answers for the five members from showDisplay to overlay are not compared in mode 0, so
  // the zeros in that row say nothing about Video mode.
  VARIANT_BOOL next, back, showDisplay, showFormat, showSource, preview, overlay, resolution;
};

class ModeRules : public ControlTest, public ::testing::WithParamInterface<ModeRow> {};

// What each member answers in a mode without a connected engine; Mode 2 only comes from stored data.
TEST_P(ModeRules, MembersAnswerTheirNoneValues) {
  const ModeRow& r = GetParam();
  // Written directly, since SetMode would refuse 2, show its message and leave the mode unchanged.
  impl().m_mode = r.mode;
  EXPECT_EQ(ctrl->GetWidth(), r.width);
  EXPECT_EQ(ctrl->GetHeight(), r.height);
  EXPECT_EQ(ctrl->GetFPS(), r.fps);
  EXPECT_EQ(ctrl->GetDataSize(), r.dataSize);
  EXPECT_EQ(ctrl->GetLen(), r.len);
  // The "none" value depends on the mode: GetFrameNumber gives -1 in mode 0 but 0 in mode 1, while
  // the sizes give 0 in both. In mode 2 all six numbers are -1.
  EXPECT_EQ(ctrl->GetFrameNumber(), r.frame);
  EXPECT_EQ(ctrl->Next(), r.next);
  EXPECT_EQ(ctrl->Back(), r.back);
  ctrl->Rewind();
  if (r.mode != 0) {  // in Video mode these reach the engine, which is not connected
    // In modes 1 and 2 these five answer VARIANT_TRUE with no engine connected, so a host cannot
    // take that answer as proof that a dialog appeared or a setting took effect.
    EXPECT_EQ(ctrl->ShowDisplayDlg(), r.showDisplay);
    EXPECT_EQ(ctrl->ShowFormatDlg(), r.showFormat);
    EXPECT_EQ(ctrl->ShowSourceDlg(), r.showSource);
    EXPECT_EQ(ctrl->SetPreview(VARIANT_TRUE), r.preview);
    EXPECT_EQ(ctrl->SetOverlay(VARIANT_TRUE), r.overlay);
  }
  EXPECT_EQ(ctrl->SetResolution(320, 240), r.resolution);
  EXPECT_EQ(ctrl->Capture(0), 0);
  EXPECT_EQ(ctrl->CaptureStripe(0, 0, 1), VARIANT_FALSE);
  EXPECT_EQ(ctrl->CaptureToClipboard(), VARIANT_FALSE);
  EXPECT_EQ(ctrl->GetLastErrorNum(), 0) << "none of these records an error";
  if (r.mode != 0) impl().m_mode = 1;
}

INSTANTIATE_TEST_SUITE_P(
    Modes, ModeRules,
    ::testing::Values(ModeRow{0, 0, 0, 0, 0, 0, -1, VARIANT_FALSE, VARIANT_FALSE, 0, 0, 0, 0, 0,
                              VARIANT_FALSE},
                      ModeRow{1, 0, 0, 0, 0, 0, 0, VARIANT_FALSE, VARIANT_FALSE, VARIANT_TRUE, VARIANT_TRUE,
                              VARIANT_TRUE, VARIANT_TRUE, VARIANT_TRUE, VARIANT_FALSE},
                      ModeRow{2, -1, -1, -1, -1, -1, -1, VARIANT_FALSE, VARIANT_FALSE, VARIANT_TRUE,
                              VARIANT_TRUE, VARIANT_TRUE, VARIANT_TRUE, VARIANT_TRUE, VARIANT_FALSE}));

TEST_F(ControlTest, ShowDriverDlgRefusedInSequenceModeWithError6AndItsBox) {
  ctrl->SetMode(1);
  EXPECT_EQ(ctrl->ShowDriverDlg(), VARIANT_FALSE);
  EXPECT_EQ(ctrl->GetLastErrorNum(), 6);
  EXPECT_EQ(ctrl->GetLastErrorString(), "Tessaron (CTRL) - Only available in VIDEO mode");
  EXPECT_TRUE(host.messages().empty());
  // The error is recorded either way; this setting only decides whether a box is shown as well.
  // The box text is the error number, a space and the recorded string.
  ctrl->SetErrorMessages(VARIANT_TRUE);
  EXPECT_EQ(ctrl->ShowDriverDlg(), VARIANT_FALSE);
  ASSERT_EQ(host.messages().size(), 1u);
  EXPECT_EQ(host.messages()[0].request.text, "6 Tessaron (CTRL) - Only available in VIDEO mode");
  EXPECT_TRUE(host.dialogRequests().empty()) << "no dialog shown";
  // A member that succeeds afterwards leaves the record alone.
  EXPECT_EQ(ctrl->ShowInfoDlg(), VARIANT_TRUE);
  EXPECT_EQ(ctrl->GetLastErrorNum(), 6);
  // Setter messages are shown whatever SetErrorMessages says and leave the record.
  ctrl->SetErrorMessages(VARIANT_FALSE);
  host.clearMessages();
  ctrl->SetMode(2);
  EXPECT_EQ(host.messages().size(), 1u);
  EXPECT_EQ(ctrl->GetLastErrorNum(), 6);
}

TEST_F(ControlTest, ShowInfoDlgShowsTheWindowAgainWithItsValues) {
  CInfoDialog& info = *impl().m_infoDialog;
  EXPECT_EQ(ctrl->ShowInfoDlg(), VARIANT_TRUE);
  EXPECT_TRUE(host.isModelessVisible(info));
  // Writes values into the window and then closes it. Closing only hides it, and the same dialog
  // object comes back with its texts, which is why the width still reads 7 at the end.
  info.DisplaySize(7, 8);
  info.onCommand(CInfoDialog::kCloseCommand);
  EXPECT_FALSE(host.isModelessVisible(info));
  EXPECT_EQ(ctrl->ShowInfoDlg(), VARIANT_TRUE);
  EXPECT_TRUE(host.isModelessVisible(info));
  EXPECT_EQ(info.ItemText(CInfoDialog::kWidth), "7");
}

TEST_F(ControlTest, GetVersionChangesNothing) {
  // The parameter is a const string, so the call cannot hand a version back through it. Comparing
  // the streams before and after covers the stored properties too.
  const std::string version = "keep";
  const auto before = ctrl->SaveToStream();
  ctrl->GetVersion(version);
  EXPECT_EQ(version, "keep");
  EXPECT_EQ(ctrl->SaveToStream(), before);
  EXPECT_EQ(ctrl->GetLastErrorNum(), 0);
}

TEST_F(ControlTest, TransformBeforeInitIsTheIdentity) {
  LONG dx = 0, dy = 0;
  ctrl->Transform(123, -45, &dx, &dy);
  EXPECT_EQ(dx, 123);
  EXPECT_EQ(dy, -45);
  ctrl->Transform(1, 2, nullptr, nullptr);  // no place to write: nothing written
}

// ---- image members ---------------------------------------------------------------------------------

TEST_F(ControlTest, CreationMembersAndTheirGetters) {
  const LONG color = ctrl->CreateColorImageHandle(4, 2);
  const LONG gray = ctrl->CreateGrayImageHandle(641, 2);
  ASSERT_NE(color, 0);
  ASSERT_NE(gray, 0);
  EXPECT_NE(color, gray);
  EXPECT_EQ(ctrl->GetImageWidth(color), 4);
  EXPECT_EQ(ctrl->GetImageHeight(color), 2);
  // A row of colour pixels takes 4 * 3 = 12 bytes, which makes 24 for two rows. Grey rows are
  // padded to a multiple of four bytes, so 641 becomes 644 and two rows take 1288. Code that walks
  // an image has to step by the padded row, not by the width.
  EXPECT_EQ(ctrl->GetImageDataSize(color), 24);
  EXPECT_EQ(ctrl->GetImageDataSize(gray), 1288);
  LONG w = -1, h = -1, d = -1;
  ctrl->GetImageInfo(gray, &w, &h, &d);
  EXPECT_EQ(w, 641);
  EXPECT_EQ(h, 2);
  EXPECT_EQ(d, 1288);
  const intptr_t p = ctrl->GetDataPointer(color);
  ASSERT_NE(p, 0);
  auto* bytes = reinterpret_cast<uint8_t*>(p);
  bytes[0] = 1;
  bytes[23] = 2;  // the whole buffer is the host's to write
  // The host gets the address of the image's own buffer, not a copy, so what it writes there is
  // what the other image members see.
  EXPECT_EQ(ImageTable::instance().Find(color)->m_pBits, bytes);
  ctrl->ReleaseImageHandle(color);
  EXPECT_EQ(ctrl->GetImageWidth(color), 0);
  EXPECT_EQ(ctrl->GetImageWidth(gray), 641) << "releasing one leaves the other";
  ctrl->ReleaseImageHandle(gray);
  EXPECT_EQ(ctrl->CreateColorImageHandle(0, 0) != 0, true) << "a 0 x 0 image exists";
  EXPECT_EQ(ctrl->CreateColorImageHandle(-1, 5), 0) << "a negative size makes no image";
  EXPECT_EQ(ctrl->CreateGrayImageHandle(5, -1), 0);
  // Mode 2: GetWidth -1, so no image either.
  impl().m_mode = 2;
  EXPECT_EQ(ctrl->GetColorImageHandle(), 0);
  EXPECT_EQ(ctrl->GetGrayImageHandle(), 0);
  impl().m_mode = 1;
  EXPECT_EQ(ctrl->GetLastErrorNum(), 0);
}

class BadHandle : public ControlTest, public ::testing::WithParamInterface<int> {
 protected:
  // Works out the handle inside the test body because a released handle needs a live control,
  // which does not exist yet when the parameter values are listed.
  LONG Handle() {
    switch (GetParam()) {
      case 0:
        return 0;
      case 1:
        return testing::ReleasedHandle(*ctrl);
      default:
        return 0x7FFF1234;  // never handed out
    }
  }
};

// Handle 0, a released handle and a made-up one get the same answers, and nothing crashes.
TEST_P(BadHandle, EveryMemberAnswersLikeHandleZero) {
  // Taken before the two valid images are made. If a released handle were given out again at once,
  // it would name one of them, and GetImageWidth(h) would answer 4 and not 0.
  const LONG h = Handle();
  const LONG good = ctrl->CreateColorImageHandle(4, 4);
  const LONG gray = ctrl->CreateGrayImageHandle(4, 4);
  impl().m_initialized = TRUE;  // so SaveBMP reaches its handle test
  EXPECT_EQ(ctrl->GetDataPointer(h), 0);
  EXPECT_EQ(ctrl->GetImageWidth(h), 0);
  EXPECT_EQ(ctrl->GetImageHeight(h), 0);
  EXPECT_EQ(ctrl->GetImageDataSize(h), 0);
  // Starting from 9 shows that GetImageInfo writes zeros for a bad handle and does not just leave
  // the host's variables alone.
  LONG w = 9, hh = 9, d = 9;
  ctrl->GetImageInfo(h, &w, &hh, &d);
  EXPECT_EQ(w, 0);
  EXPECT_EQ(hh, 0);
  EXPECT_EQ(d, 0);
  EXPECT_EQ(ctrl->Capture(h), 0);
  EXPECT_EQ(ctrl->CaptureStripe(h, 0, 1), VARIANT_FALSE);
  // The bad handle is tried as source and then as destination, each time with a valid image of the
  // right type on the other side, so that nothing else can cause the refusal.
  EXPECT_EQ(ctrl->ToGray(h, gray), VARIANT_FALSE);
  EXPECT_EQ(ctrl->ToGray(good, h), VARIANT_FALSE);
  const std::string dir = testing::ScratchDir();
  EXPECT_EQ(ctrl->SaveBMP(h, dir + "bad_handle.bmp"), VARIANT_FALSE);
  EXPECT_EQ(ctrl->SaveJPEG(h, 90, dir + "bad_handle.jpg"), VARIANT_FALSE);
  EXPECT_EQ(ctrl->ToClipboard(h), VARIANT_FALSE);
  EXPECT_FALSE(ctrl->ToPicture(h));
  EXPECT_EQ(ctrl->AVISaveFrameInit(dir + "bad_handle.avi", h, VARIANT_FALSE), VARIANT_FALSE);
  EXPECT_EQ(ctrl->AVISaveFrameShowCompressionDlg(h), VARIANT_FALSE);
  EXPECT_EQ(ctrl->AVISaveFrameSetCompression(h, "MJPG", 50), VARIANT_FALSE);
  ctrl->Show(h);
  ctrl->ReleaseImageHandle(h);
  EXPECT_EQ(ctrl->GetImageWidth(good), 4) << "a bad release touches no other image";
  EXPECT_EQ(ctrl->GetLastErrorNum(), 0) << "handle 0 records nothing in any of these";
  EXPECT_FALSE(impl().m_aviSave) << "refused before a writer is made";
  ctrl->ReleaseImageHandle(good);
  ctrl->ReleaseImageHandle(gray);
  // No Init ran, so the flag is taken back before the fixture ends the control; otherwise the
  // control would be torn down as if it had been initialized.
  impl().m_initialized = FALSE;
}

INSTANTIATE_TEST_SUITE_P(Handles, BadHandle, ::testing::Values(0, 1, 2));

TEST_F(ControlTest, ToGrayChecksTypesAndSizes) {
  const LONG color = ctrl->CreateColorImageHandle(2, 1);
  const LONG gray = ctrl->CreateGrayImageHandle(2, 1);
  // The same size as the source, so that when it is used as a destination below only its type can
  // be wrong.
  const LONG color2 = ctrl->CreateColorImageHandle(2, 1);
  const LONG grayOther = ctrl->CreateGrayImageHandle(3, 1);
  auto* c = reinterpret_cast<uint8_t*>(ctrl->GetDataPointer(color));
  // Pixels are stored blue, green, red, so 0, 0, 255 is red.
  const uint8_t px[6] = {0, 0, 255, 255, 255, 255};  // red, white
  std::copy(px, px + 6, c);
  EXPECT_EQ(ctrl->ToGray(color, gray), VARIANT_TRUE);
  auto* g = reinterpret_cast<uint8_t*>(ctrl->GetDataPointer(gray));
  // Agrees with the usual luma weight for red: 0.299 * 255 is 76.2, kept as 76. White has to come
  // out as exactly 255, so the three weights must add up to one without rounding loss.
  EXPECT_EQ(g[0], 76);
  EXPECT_EQ(g[1], 255);
  EXPECT_EQ(ctrl->ToGray(color, grayOther), VARIANT_FALSE);
  EXPECT_EQ(ctrl->GetLastErrorNum(), 0) << "a size difference records nothing";
  // Wrong image types are a recorded error, number 7, unlike a size difference, which only returns
  // VARIANT_FALSE. A host that looks at the error record alone misses the second case.
  EXPECT_EQ(ctrl->ToGray(gray, color), VARIANT_FALSE);
  EXPECT_EQ(ctrl->GetLastErrorNum(), 7);
  EXPECT_EQ(ctrl->GetLastErrorString(), "Tessaron (CTRL) - Source or destination in ToGray wrong");
  // Sets the number back to 0, since the 7 from the call before would otherwise let the next check
  // pass even if nothing new was recorded.
  impl().m_error.SetEngineError(0, "x");
  EXPECT_EQ(ctrl->ToGray(color, color2), VARIANT_FALSE);
  EXPECT_EQ(ctrl->GetLastErrorNum(), 7);
  for (LONG h : {color, gray, color2, grayOther}) ctrl->ReleaseImageHandle(h);
}

}  // namespace
}  // namespace tessaron
