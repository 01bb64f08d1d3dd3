// The error record on its own: the control table, the two recording operations and the message box.
#include "control/error_record.h"

#include <gtest/gtest.h>

#include <memory>
#include <type_traits>

#include "capture/vfw.h"
#include "control/ctrl_impl.h"
#include "sequence/avi.h"
#include "sequence/avi_save.h"
#include "tessaron/host_services.h"
#include "tessaron/tessaron_ctrl.h"

namespace tessaron {
namespace {

// The expected texts are typed out here instead of being taken from the code under test, so a
// changed wording in the control's table shows up as a failure.
struct TableRow {
  LONG number;
  const char* text;
};

class ControlErrorTable : public ::testing::TestWithParam<TableRow> {};

// Every text byte for byte; numbers outside 1..18 give the general text.
TEST_P(ControlErrorTable, RecordsNumberAndExactText) {
  HeadlessServices host;
  ErrorRecord record(host);
  // FALSE does not mean that recording failed: the following lines find the number and the text in
  // place.
  EXPECT_EQ(record.SetControlError(GetParam().number), FALSE);
  // The number is kept as it was given even when the table has no text for it: 19 stays 19 and
  // only its text becomes the general one.
  EXPECT_EQ(record.Number(), GetParam().number);
  EXPECT_EQ(record.Text(), GetParam().text);
  EXPECT_TRUE(host.messages().empty()) << "messages are off until SetErrorMessages(TRUE)";
}

// 0 and 19 lie just outside the two ends of the range, -1 and 100 further off. No name generator
// is given, so GoogleTest numbers the rows from 0: the test ending in /5 is the one for error 6.
INSTANTIATE_TEST_SUITE_P(
    All, ControlErrorTable,
    ::testing::Values(
        TableRow{1, "Tessaron (CTRL) - Can't create Remote Dialog"},
        TableRow{2, "Tessaron (CTRL) - Only available after stop"},
        TableRow{3, "Tessaron (CTRL) - Can't create dib in SaveBMP"},
        TableRow{4, "Tessaron (CTRL) - IO-Error in SaveBMP"},
        TableRow{5, "Tessaron (CTRL) - Driver selection not possible while capturing"},
        TableRow{6, "Tessaron (CTRL) - Only available in VIDEO mode"},
        TableRow{7, "Tessaron (CTRL) - Source or destination in ToGray wrong"},
        TableRow{8, "Tessaron (CTRL) - Already started"},
        TableRow{9, "Tessaron (CTRL) - Tessaron already initialized"},
        TableRow{10, "Tessaron (CTRL) - Tessaron not initialized (call Init())"},
        TableRow{11, "Tessaron (CTRL) - Init frame save mode first."},
        TableRow{
            12,
            "Tessaron (CTRL) - This AVI - Save option can only be set before AVISaveFrameInit is called."},
        TableRow{13, "Tessaron (CTRL) - AVISaveFrame - Framerate and Speed must at least be one."},
        TableRow{14, "Tessaron (CTRL) - AVISaveFrame not initialized."},
        TableRow{
            15, "Tessaron (CTRL) - Cannot change AVI compression when SaveFrameMode is already initialized."},
        TableRow{16, "Tessaron (CTRL) - Can't create dib in SaveJPG"},
        TableRow{17, "Tessaron (CTRL) - IO-Error in SaveJPG"},
        TableRow{18, "Tessaron (CTRL) - Call AVISaveMovieInit first"},
        TableRow{0, "Tessaron (CTRL) - General error"}, TableRow{19, "Tessaron (CTRL) - General error"},
        TableRow{-1, "Tessaron (CTRL) - General error"}, TableRow{100, "Tessaron (CTRL) - General error"}));

// A fresh record looks the same as one that was given control error 0, so number 0 alone does not
// tell whether an error has been recorded.
TEST(ErrorRecord, StartsWithZeroAndTheGeneralText) {
  HeadlessServices host;
  ErrorRecord record(host);
  EXPECT_EQ(record.Number(), 0);
  EXPECT_EQ(record.Text(), "Tessaron (CTRL) - General error");
  EXPECT_EQ(record.ErrorMessages(), FALSE);
}

TEST(ErrorRecord, EngineErrorKeepsTheEnginesNumberAndText) {
  HeadlessServices host;
  ErrorRecord record(host);
  // Number and text are stored as they come. 112 lies outside the control's own table, and still
  // the general text does not replace the engine's.
  EXPECT_EQ(record.SetEngineError(112, "Tessaron (VIDEO) - Can't stop capture"), FALSE);
  EXPECT_EQ(record.Number(), 112);
  EXPECT_EQ(record.Text(), "Tessaron (VIDEO) - Can't stop capture");
  // An engine's general error outside its range keeps its own text.
  record.SetEngineError(0, "Tessaron (VIDEO) - General error");
  EXPECT_EQ(record.Number(), 0);
  EXPECT_EQ(record.Text(), "Tessaron (VIDEO) - General error");
}

TEST(ErrorRecord, MessageBoxShowsNumberBlankTextWithOkAndExclamation) {
  HeadlessServices host;
  ErrorRecord record(host);
  record.SetErrorMessages(-1);  // any non-zero value is on
  // The value comes back as TRUE, which is 1, and not as the -1 passed in. -1 is also the value of
  // VARIANT_TRUE, so a caller may pass either form.
  EXPECT_EQ(record.ErrorMessages(), TRUE);
  record.SetControlError(6);
  record.SetEngineError(203, "Tessaron (AVI) - Can't open avi file.");
  // ASSERT, because the lines below index the list and must not run when a box is missing.
  ASSERT_EQ(host.messages().size(), 2u);
  // A reference into the host's list, so it must not be used after clearMessages() further down.
  const MessageBoxRequest& box = host.messages()[0].request;
  EXPECT_EQ(box.text, "6 Tessaron (CTRL) - Only available in VIDEO mode");
  EXPECT_EQ(box.caption, "TESSARON");
  EXPECT_EQ(box.buttons, MessageButtons::Ok);
  EXPECT_EQ(box.icon, MessageIcon::Exclamation);
  EXPECT_EQ(host.messages()[1].request.text, "203 Tessaron (AVI) - Can't open avi file.");

  // Off again: the record still changes, no box appears.
  host.clearMessages();
  record.SetErrorMessages(FALSE);
  record.SetControlError(7);
  EXPECT_TRUE(host.messages().empty());
  EXPECT_EQ(record.Number(), 7);
}

TEST(ErrorRecord, NegativeNumbersAreFormattedSigned) {
  HeadlessServices host;
  ErrorRecord record(host);
  record.SetErrorMessages(TRUE);
  record.SetEngineError(-5, "x");
  ASSERT_EQ(host.messages().size(), 1u);
  EXPECT_EQ(host.messages()[0].request.text, "-5 x");
}

// The detail goes with the error it was recorded with: the next error without one leaves it empty,
// and neither the number, the text nor the message box changes because of it.
TEST(ErrorRecord, DetailBelongsToTheErrorItCameWith) {
  HeadlessServices host;
  ErrorRecord record(host);
  EXPECT_EQ(record.Detail(), "");
  record.SetErrorMessages(TRUE);
  record.SetEngineError(203, "Tessaron (AVI) - Can't open avi file.",
                        "cannot open x.avi: No such file or directory");
  EXPECT_EQ(record.Number(), 203);
  EXPECT_EQ(record.Text(), "Tessaron (AVI) - Can't open avi file.");
  EXPECT_EQ(record.Detail(), "cannot open x.avi: No such file or directory");
  ASSERT_EQ(host.messages().size(), 1u);
  EXPECT_EQ(host.messages()[0].request.text, "203 Tessaron (AVI) - Can't open avi file.");
  // Clearing is checked across both operations: the detail of engine error 203 goes with control
  // error 7, and the detail of control error 4 goes with engine error 112. An error without a
  // detail must overwrite the old one, or a reader would connect it with the wrong failure.
  record.SetControlError(7);
  EXPECT_EQ(record.Detail(), "");
  record.SetControlError(4, "cannot write x.bmp: No space left on device");
  EXPECT_EQ(record.Detail(), "cannot write x.bmp: No space left on device");
  record.SetEngineError(112, "Tessaron (VIDEO) - Can't stop capture");
  EXPECT_EQ(record.Detail(), "");
}

// Each engine keeps its detail beside its number and text; SetError without one clears it; the record
// takes all three from the engine.
template <class Engine>
class EngineErrorDetail : public ::testing::Test {};
using Engines = ::testing::Types<VFW, AVI, AVISave>;
// Runs the test below once for each engine. A type in the list must be default constructible and
// offer SetError, the three getters and a static ErrorText.
TYPED_TEST_SUITE(EngineErrorDetail, Engines);

// Gives each engine a number of its own: 112 for VFW, 203 for AVI and 303 for AVISave, which is
// reached by the plain return. A type added to Engines needs its own branch here, or it silently
// gets 303 too.
template <class Engine>
int SomeErrorNumber() {
  if constexpr (std::is_same_v<Engine, VFW>) return 112;
  if constexpr (std::is_same_v<Engine, AVI>) return 203;
  return 303;
}

TYPED_TEST(EngineErrorDetail, KeptWithTheNumberAndClearedByTheNextError) {
  TypeParam engine;
  const int number = SomeErrorNumber<TypeParam>();
  EXPECT_EQ(engine.GetErrorDetail(), "");
  EXPECT_EQ(engine.SetError(number, "/dev/video0: device busy"), FALSE);
  EXPECT_EQ(engine.GetErrorNumber(), number);
  // Compared with the engine's own lookup, so this checks that text and number belong together and
  // not how the text is worded.
  EXPECT_EQ(engine.GetErrorText(), TypeParam::ErrorText(number));
  EXPECT_EQ(engine.GetErrorDetail(), "/dev/video0: device busy");

  HeadlessServices host;
  ErrorRecord record(host);
  // This overload takes the engine itself and reads number, text and detail from it, so a caller
  // cannot pass on the first two and forget the detail.
  record.SetEngineError(engine);
  EXPECT_EQ(record.Number(), number);
  EXPECT_EQ(record.Text(), TypeParam::ErrorText(number));
  EXPECT_EQ(record.Detail(), "/dev/video0: device busy");

  // The same number again, this time without a detail. Number and text stay equal, which shows
  // that the call itself clears the detail and not a change of number.
  engine.SetError(number);
  EXPECT_EQ(engine.GetErrorNumber(), number);
  EXPECT_EQ(engine.GetErrorText(), TypeParam::ErrorText(number));
  EXPECT_EQ(engine.GetErrorDetail(), "");
}

// The public member reads the control's record.
TEST(ErrorRecord, ControlHandsOutTheDetailOfItsLastError) {
  HeadlessServices host;
  auto ctrl = std::make_unique<CTessaronCtrl>(host, 64, 48);
  ctrl->SetMode(1);  // Sequence: nothing connects, destruction does not wait
  EXPECT_EQ(ctrl->GetLastErrorDetail(), "");
  CTessaronCtrl::Impl& c = CtrlInternals(*ctrl);
  // Puts the error into the reader directly, without a file, and the next line copies it into the
  // control's record, the one the public getters read.
  c.m_avi.SetError(203, "x.mp4: not an AVI file (RIFF type 'isom')");
  c.m_error.SetEngineError(c.m_avi);
  EXPECT_EQ(ctrl->GetLastErrorNum(), 203);
  EXPECT_EQ(ctrl->GetLastErrorDetail(), "x.mp4: not an AVI file (RIFF type 'isom')");
  const LONG gray = ctrl->CreateGrayImageHandle(4, 2);
  EXPECT_EQ(ctrl->ToGray(gray, gray), VARIANT_FALSE);  // the source is no colour image
  // Released before the checks on purpose of order: the release must leave the last error at 7 and
  // its detail empty.
  ctrl->ReleaseImageHandle(gray);
  EXPECT_EQ(ctrl->GetLastErrorNum(), 7);
  EXPECT_EQ(ctrl->GetLastErrorDetail(), "");
}

// Each engine's own record through the public members: the reader's stays when the control's is
// another, and there is no writer's before the first writer member.
TEST(ErrorRecord, EachEnginesOwnRecordThroughThePublicMembers) {
  HeadlessServices host;
  auto ctrl = std::make_unique<CTessaronCtrl>(host, 64, 48);
  ctrl->SetMode(1);
  EXPECT_EQ(ctrl->GetWriterError().number, 0);
  EXPECT_EQ(ctrl->InitFromFile("/nonexistent/x.avi"), VARIANT_FALSE);
  // A copy taken at this moment. Reader and control agree here because the failed open was
  // recorded in both; the ToGray error below then changes the control's record alone.
  const EngineError reader = ctrl->GetReaderError();
  EXPECT_EQ(reader.number, 203);
  EXPECT_EQ(reader.text, AVI::ErrorText(203));
  EXPECT_EQ(reader.number, ctrl->GetLastErrorNum());
  EXPECT_EQ(reader.detail, ctrl->GetLastErrorDetail());
  const LONG gray = ctrl->CreateGrayImageHandle(4, 2);
  EXPECT_EQ(ctrl->ToGray(gray, gray), VARIANT_FALSE);
  EXPECT_EQ(ctrl->GetLastErrorNum(), 7);
  EXPECT_EQ(ctrl->GetReaderError().number, 203) << "the reader keeps its own";

  // Seven characters are too many for a four-character codec code, so the call is refused with
  // 308. The writer it has made remains and can be asked for its error.
  EXPECT_EQ(ctrl->AVISaveFrameSetCompression(gray, "TOOLONG", 50), VARIANT_FALSE);  // makes the writer
  const EngineError writer = ctrl->GetWriterError();
  EXPECT_EQ(writer.number, 308);
  EXPECT_EQ(writer.number, ctrl->GetLastErrorNum());
  EXPECT_EQ(writer.text, ctrl->GetLastErrorString());
  // Neither the reader's nor the writer's failure has touched the capture engine's record, which
  // is still at 0.
  EXPECT_EQ(ctrl->GetCaptureError().number, 0);
  ctrl->ReleaseImageHandle(gray);
}

}  // namespace
}  // namespace tessaron
