// The control's own trace lines, as a viewer receives them: which members write one, with which label,
// step numbers and notes, in which order. One row per member and state; the engines' lines are left out
// (their own tests check them).
#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "common/trace_viewer.h"
#include "ctrl_fixture.h"

namespace tessaron {
namespace {

using Lines = std::vector<std::string>;

// A viewer for the test's life. Take() gives the lines written since the last call: the bare "RESET"
// and the control's own ("Control - ..."), without their time stamp.
class Viewer {
 public:
  Lines Take() {
    Lines texts = viewer_.Take();
    // rfind with start position 0 can match at the very beginning alone, so this is a prefix test:
    // a line with "Control - " further along is dropped too. The kept lines stay in the order they
    // were written, which the rows rely on because whole lists are compared.
    std::erase_if(
        texts, [](const std::string& text) { return text != "RESET" && text.rfind("Control - ", 0) != 0; });
    return texts;
  }

 private:
  tracetest::TraceViewer viewer_;
};

// Builds a trace line that carries a number: N("Control - Close", 1) gives "Control - Close 1 ".
// The blank at the end belongs to the line and the comparison is exact, so a text typed out by
// hand must carry its own blank where the control writes one.
std::string N(const char* label, long n) { return std::string(label) + " " + std::to_string(n) + " "; }

// One row of the table. act does two jobs, calling the member and returning the expected lines,
// because some of those lines contain a handle value that exists only after the call.
struct TraceCase {
  // Becomes the last part of the test's name, so it must be unique in the table and made of
  // letters, digits and underscores, as GoogleTest demands.
  const char* name;
  short mode;
  // Brings the control into the row's state; its lines are not checked.
  std::function<void(CTessaronCtrl&)> setup;
  // Calls the member and gives the lines it must have written.
  std::function<Lines(CTessaronCtrl&)> act;
};

class ControlTrace : public ::testing::Test {
 protected:
  void SetUp() override {
    // The viewer has to exist before the control does: the constructor's "RESET" is the first line
    // each test expects.
    viewer = std::make_unique<Viewer>();
    ctrl = std::make_unique<CTessaronCtrl>(host, 64, 48);
  }
  void TearDown() override {
    // The control is already gone when a test destroyed it itself, as the destruction test does.
    // Otherwise it goes here, while the viewer is still there, and the viewer follows.
    if (ctrl) {
      // With no engine to wait for, the destruction's fixed wait is skipped.
      std::optional<ScopedSleepHook> skip;
      // The optional lets the hook be placed on a condition and still live past this if, so that
      // it covers the reset on the next line. With an initialised engine no hook is placed and the
      // wait is left as it is.
      if (!CtrlInternals(*ctrl).m_vfw.m_bInitialized) skip.emplace(&testing::SkipLongWaits);
      ctrl.reset();
    }
    viewer.reset();
  }
  // Declared first and therefore destroyed last: the control is constructed with this host, which
  // must outlast it even if TearDown did not release the control.
  HeadlessServices host;
  std::unique_ptr<Viewer> viewer;
  std::unique_ptr<CTessaronCtrl> ctrl;
};

class MemberTrace : public ControlTrace, public ::testing::WithParamInterface<TraceCase> {};

// Order matters here: the constructor's line is checked, the mode and the setup put the row's
// state in place, the lines of the setup are thrown away, and what the viewer holds after act is
// the row's own output.
TEST_P(MemberTrace, MemberWritesItsLines) {
  const TraceCase& t = GetParam();
  EXPECT_EQ(viewer->Take(), Lines{"RESET"}) << "a control made while a viewer runs resets it first";
  // Written straight into the control's internals, so the row's state does not depend on what
  // SetMode does. It comes before the setup, which may call members that look at the mode.
  CtrlInternals(*ctrl).m_mode = t.mode;
  // A nullptr in the table gives an empty std::function, and calling that would throw, hence the
  // test.
  if (t.setup) t.setup(*ctrl);
  viewer->Take();
  // Kept in a variable so that the member has surely run before Take(). Written as two arguments
  // of one call, the order of the two would be unspecified and Take() could come first.
  const Lines expected = t.act(*ctrl);
  EXPECT_EQ(viewer->Take(), expected) << t.name;
}

TEST_F(ControlTrace, DestructionWritesStartStepOneAndEnd) {
  EXPECT_EQ(viewer->Take(), Lines{"RESET"});
  CtrlInternals(*ctrl).m_mode = 1;
  ctrl->CreateColorImageHandle(1, 1);  // no part of destruction
  viewer->Take();
  // Destroyed in the test rather than in TearDown, so that the viewer can still be read
  // afterwards. TearDown then finds no control and just releases the viewer.
  ctrl.reset();
  // The extra parentheses are needed: the preprocessor does not treat braces as grouping, so the
  // commas in the list would split it into several macro arguments.
  EXPECT_EQ(viewer->Take(),
            (Lines{"Control - Destructor Start", "Control - Destructor 1 ", "Control - Destructor End"}));
}

// A small colour image for rows that just need some valid handle. Its creation writes three lines:
// a row that calls it in act must expect them, while in a setup they are thrown away with the
// rest.
LONG Image(CTessaronCtrl& c) { return c.CreateColorImageHandle(4, 2); }
// Sets the flag alone, without running Init, so a row gets past the check for initialisation while
// nothing else has been set up.
void Initialised(CTessaronCtrl& c) { CtrlInternals(c).m_initialized = TRUE; }
// Joins the two parts without a separator, so the directory must bring its own.
std::string TempPath(const char* name) { return testing::ScratchDir() + name; }

const TraceCase kCases[] = {
    // ---- lifecycle
    {"Init_already_initialized", 0, Initialised,
     [](CTessaronCtrl& c) {
       // With the flag set beforehand, the second line, with its blank at the end, follows the
       // entry line. The next row shows a call in mode 2 with the flag left alone: the entry line
       // and nothing more.
       c.Init();
       return Lines{"Control - Init", "Control - Init Already initialized "};
     }},
    {"Init_mode_2", 2, nullptr,
     [](CTessaronCtrl& c) {
       c.Init();
       return Lines{"Control - Init"};
     }},
    {"Start_mode_2", 2, nullptr,
     [](CTessaronCtrl& c) {
       // In mode 2 the numbers begin at 5, and there is no entry line without a number as Init and
       // Stop have.
       c.Start();
       return Lines{N("Control - Start", 5), N("Control - Start", 6)};
     }},
    {"Stop", 1, nullptr,
     [](CTessaronCtrl& c) {
       c.Stop();
       return Lines{"Control - Stop"};
     }},
    {"Close_sequence_with_writer", 1,
     [](CTessaronCtrl& c) { c.AVISaveFrameSetCompression(Image(c), "AB", 50); },
     [](CTessaronCtrl& c) {
       // The setup's compression call has created a writer, and closing it adds the "AVI" line
       // between steps 2 and 3. The mode 2 row below goes from step 1 to step 3, with neither step
       // 2 nor the writer's line.
       c.Close();
       return Lines{N("Control - Close", 1), N("Control - Close", 2), "Control - Close - AVI",
                    N("Control - Close", 3)};
     }},
    {"Close_mode_2", 2, nullptr,
     [](CTessaronCtrl& c) {
       c.Close();
       return Lines{N("Control - Close", 1), N("Control - Close", 3)};
     }},
    {"DestroyWindow", 1, nullptr,
     [](CTessaronCtrl& c) {
       c.DestroyWindow();
       return Lines{"Control - DestroyWindow"};
     }},
    // ---- properties
    {"SetDriver", 1, nullptr,
     [](CTessaronCtrl& c) {
       c.SetDriver(0);
       return Lines{"Control - SetDriver"};
     }},
    {"SetScaledDisplay", 1, nullptr,
     [](CTessaronCtrl& c) {
       c.SetScaledDisplay(VARIANT_FALSE);
       return Lines{"Control - SetScaledDisplay"};
     }},
    {"Untraced_setters_and_getters", 1, nullptr,
     [](CTessaronCtrl& c) {
       // All of these must stay silent. They share one row, so a trace line added to any of them
       // makes the row fail, and the label in the unexpected line tells which member wrote it.
       c.SetMode(1);
       c.SetControlWidth(64);
       c.SetControlHeight(48);
       c.SetAudio(VARIANT_FALSE);
       c.GetDriver();
       c.GetMode();
       c.GetWidth();
       c.GetHeight();
       c.GetDataSize();
       c.SetErrorMessages(VARIANT_FALSE);
       c.GetLastErrorNum();
       c.GetLastErrorString();
       c.GetVersion("x");
       c.AVISaveFrameSetFps(5);
       c.AVISaveFrameSetSpeed(1);
       c.AVISaveMovieStop();
       c.AVISaveMovieSetFrameRate(10.0f);
       c.ToClipboard(0);
       c.CaptureToClipboard();
       LONG x, y;
       c.Transform(1, 2, &x, &y);
       c.ShowRectangle(1, 1, 5, 5);
       return Lines{};
     }},
    {"GetPicture", 1, nullptr,
     [](CTessaronCtrl& c) {
       c.GetPicture();
       return Lines{"Control - GetPicture"};
     }},
    // ---- dialogs and displays
    {"ShowDriverDlg_sequence", 1, nullptr,
     [](CTessaronCtrl& c) {
       c.ShowDriverDlg();
       return Lines{"Control - ShowDriverDlg"};
     }},
    {"ShowDriverDlg_video_cancelled", 0, nullptr,
     [](CTessaronCtrl& c) {
       // Mode 0 goes on where mode 1 in the row above stops after the entry line: a "Not Running"
       // line and an end line follow, both with a blank at the end.
       c.ShowDriverDlg();
       return Lines{"Control - ShowDriverDlg", "Control - ShowDriverDlg Not Running ",
                    "Control - ShowDriverDlg End "};
     }},
    {"Dialogs_outside_video_mode", 1, nullptr,
     [](CTessaronCtrl& c) {
       c.ShowDisplayDlg();
       c.ShowFormatDlg();
       c.ShowSourceDlg();
       c.SetPreview(VARIANT_TRUE);
       c.SetOverlay(VARIANT_TRUE);
       c.SetResolution(4, 4);
       c.ShowInfoDlg();
       return Lines{"Control - ShowDisplayDlg", "Control - ShowFormatDlg", "Control - ShowSourceDlg",
                    "Control - SetPreview",     "Control - SetOverlay",    "Control - SetResolution",
                    "Control - ShowInfoDlg"};
     }},
    {"GetFPS_Capture_CaptureStripe", 1, nullptr,
     [](CTessaronCtrl& c) {
       c.GetFPS();
       c.Capture(0);
       c.CaptureStripe(0, 0, 1);
       return Lines{"Control - GetFPS", "Control - Capture", "Control - CaptureStripe"};
     }},
    // ---- Sequence-mode members
    {"InitFromFile_video_mode", 0, nullptr,
     [](CTessaronCtrl& c) {
       // In mode 0 the call leaves after step 1 and still writes its "ENDE" line. In the next row,
       // mode 1 with a file that does not exist, it reaches step 3 and writes no "ENDE".
       c.InitFromFile("none.avi");
       return Lines{"Control - InitFromFile", N("Control - InitFromFile", 1), "Control - InitFromFile ENDE"};
     }},
    {"InitFromFile_missing_file", 1, nullptr,
     [](CTessaronCtrl& c) {
       c.InitFromFile(TempPath("missing.avi"));
       return Lines{"Control - InitFromFile", N("Control - InitFromFile", 1), N("Control - InitFromFile", 2),
                    N("Control - InitFromFile", 3)};
     }},
    {"Frame_position_members", 1, nullptr,
     [](CTessaronCtrl& c) {
       c.Next();
       c.Back();
       c.Rewind();
       c.GetLen();
       c.GetFrameNumber();
       return Lines{"Control - Next", "Control - Back", "Control - Rewind", "Control - GetLen",
                    "Control - GetFrameNumber"};
     }},
    // ---- images
    {"CreateColorImageHandle", 1, nullptr,
     [](CTessaronCtrl& c) {
       // The handle differs from run to run, so the third line is built from the value returned.
       // The spelling "Adress" is part of the compared text.
       const LONG h = c.CreateColorImageHandle(4, 2);
       return Lines{N("Control - CreateColorImageHandle Width", 4),
                    N("Control - CreateColorImageHandle Height", 2),
                    N("Control - CreateColorImageHandle Adress", h)};
     }},
    {"CreateGrayImageHandle", 1, nullptr,
     [](CTessaronCtrl& c) {
       const LONG h = c.CreateGrayImageHandle(3, 5);
       return Lines{N("Control - CreateGrayImageHandle Width", 3),
                    N("Control - CreateGrayImageHandle Height", 5),
                    N("Control - CreateGrayImageHandle Adress", h)};
     }},
    {"GetColorImageHandle", 1, nullptr,
     [](CTessaronCtrl& c) {
       // Nothing has been opened, so the width is 0. Unlike the two Create members, this one
       // writes an entry line and no height.
       const LONG h = c.GetColorImageHandle();
       return Lines{"Control - GetColorImageHandle", N("Control - GetColorImageHandle Width", 0),
                    N("Control - GetColorImageHandle Adress", h)};
     }},
    {"Handle_members", 1, nullptr,
     [](CTessaronCtrl& c) {
       // Nine calls to be matched with eight lines: creation gives three, the width, height and
       // data size getters give none, and a release writes its line for handle 0 as well.
       c.GetGrayImageHandle();
       const LONG h = Image(c);
       c.GetDataPointer(h);
       LONG w, hh, d;
       c.GetImageInfo(h, &w, &hh, &d);
       c.GetImageWidth(h);
       c.GetImageHeight(h);
       c.GetImageDataSize(h);
       c.ReleaseImageHandle(h);
       c.ReleaseImageHandle(0);
       return Lines{"Control - GetGrayImageHandle",
                    N("Control - CreateColorImageHandle Width", 4),
                    N("Control - CreateColorImageHandle Height", 2),
                    N("Control - CreateColorImageHandle Adress", h),
                    "Control - GetDataPointer",
                    "Control - GetImageInfo",
                    "Control - ReleaseImageHandle",
                    "Control - ReleaseImageHandle"};
     }},
    {"ToGray_Show_ToPicture", 1, nullptr,
     [](CTessaronCtrl& c) {
       // ToGray and Show write their line even for handle 0. ToPicture needs a real image to get
       // as far as its trace, so the three creation lines stand before its own.
       c.ToGray(0, 0);
       c.Show(0);
       c.ToPicture(0);  // no handle: before the trace
       const LONG h = c.CreateColorImageHandle(1, 1);
       c.ToPicture(h);
       return Lines{"Control - ToGray",
                    "Control - Show",
                    N("Control - CreateColorImageHandle Width", 1),
                    N("Control - CreateColorImageHandle Height", 1),
                    N("Control - CreateColorImageHandle Adress", h),
                    "Control - ToPicture"};
     }},
    {"SaveBMP_not_initialised", 1, nullptr,
     [](CTessaronCtrl& c) {
       // Without the initialised flag the call ends after the entry line. The two rows below set
       // it: handle 0 then stops after step 2, and a real image runs through all five steps, with
       // the address between 3 and 4.
       c.SaveBMP(0, "x.bmp");
       return Lines{"Control - SaveBMP"};
     }},
    {"SaveBMP_handle_0", 1, Initialised,
     [](CTessaronCtrl& c) {
       c.SaveBMP(0, TempPath("trace_zero"));
       return Lines{"Control - SaveBMP", N("Control - SaveBMP", 1), N("Control - SaveBMP", 2)};
     }},
    {"SaveBMP_written", 1, Initialised,
     [](CTessaronCtrl& c) {
       const LONG h = c.CreateGrayImageHandle(2, 2);
       // EXPECT_EQ rather than ASSERT_EQ, because the ASSERT macros return without a value and do
       // not compile in a lambda that returns Lines.
       EXPECT_EQ(c.SaveBMP(h, TempPath("trace_saved.bmp")), VARIANT_TRUE);
       return Lines{N("Control - CreateGrayImageHandle Width", 2),
                    N("Control - CreateGrayImageHandle Height", 2),
                    N("Control - CreateGrayImageHandle Adress", h),
                    "Control - SaveBMP",
                    N("Control - SaveBMP", 1),
                    N("Control - SaveBMP", 2),
                    N("Control - SaveBMP", 3),
                    N("Control - SaveBMP Adress", h),
                    N("Control - SaveBMP", 4),
                    N("Control - SaveBMP", 5)};
     }},
    {"SaveJPEG_handle_0", 1, nullptr,
     [](CTessaronCtrl& c) {
       // No setup here: unlike SaveBMP, this member gets to its numbered steps without the
       // initialised flag. Its label is "SaveJPG", not the member's name.
       c.SaveJPEG(0, 75, TempPath("trace_zero"));
       return Lines{"Control - SaveJPG", N("Control - SaveJPG", 1), N("Control - SaveJPG", 2)};
     }},
    {"SaveJPEG_written", 1, nullptr,
     [](CTessaronCtrl& c) {
       const LONG h = c.CreateGrayImageHandle(2, 2);
       EXPECT_EQ(c.SaveJPEG(h, 75, TempPath("trace_saved.jpg")), VARIANT_TRUE);
       return Lines{N("Control - CreateGrayImageHandle Width", 2),
                    N("Control - CreateGrayImageHandle Height", 2),
                    N("Control - CreateGrayImageHandle Adress", h),
                    "Control - SaveJPG",
                    N("Control - SaveJPG", 1),
                    N("Control - SaveJPG", 2),
                    N("Control - SaveJPG", 3),
                    N("Control - SaveJPG Adress", h),
                    N("Control - SaveJPG", 4),
                    N("Control - SaveJPG", 5)};
     }},
    // ---- the writer's members: only the frame members trace, each once
    {"Writer_members", 1, nullptr,
     [](CTessaronCtrl& c) {
       c.AVISaveFrameInit("x.avi", 0, VARIANT_FALSE);
       c.AVISaveFrameAdd(0);
       c.AVISaveFrameClose();
       c.AVISaveFrameShowCompressionDlg(0);
       c.AVISaveFrameSetCompression(0, "MJPG", 50);
       c.AVISaveMovieInit("x.avi");
       c.AVISaveMovieStart();
       c.AVISaveMovieShowCompressionDlg();
       c.AVISaveMovieClose();
       return Lines{"Control - AVISaveFrameInit", "Control - AVISaveFrameAdd", "Control - AVISaveFrameClose"};
     }},
    // ---- mouse: the four button messages trace, moves and the middle button do not
    {"Mouse_messages", 0, nullptr,
     [](CTessaronCtrl& c) {
       c.OnLButtonDown(MK_LBUTTON, 1, 1);
       c.OnMouseMove(MK_LBUTTON, 2, 2);
       c.OnLButtonUp(0, 2, 2);
       c.OnRButtonDown(MK_RBUTTON, 1, 1);
       c.OnRButtonUp(0, 1, 1);
       c.OnMButtonDown(MK_MBUTTON, 1, 1);
       c.OnMButtonUp(0, 1, 1);
       // The double click must write nothing either, so eight messages give four lines.
       c.OnLButtonDblClk(MK_LBUTTON, 1, 1);
       return Lines{"Control - OnLButtonDown", "Control - OnLButtonUp", "Control - OnRButtonDown",
                    "Control - OnRButtonUp"};
     }},
};

// The generator puts the row's name in place of an index, so a single row can be run by a filter
// such as Members/MemberTrace.MemberWritesItsLines/Stop.
INSTANTIATE_TEST_SUITE_P(Members, MemberTrace, ::testing::ValuesIn(kCases),
                         [](const ::testing::TestParamInfo<TraceCase>& row) { return row.param.name; });

}  // namespace
}  // namespace tessaron
