// QtHostServices on the offscreen platform: each of the control's dialogs opens as a real Qt dialog,
// shows what the control asked, takes a change, and OK or Cancel leaves the control as it should.
#include <gtest/gtest.h>

#include <QCheckBox>
#include <QClipboard>
#include <QComboBox>
#include <QDesktopServices>
#include <QDialog>
#include <QFile>
#include <QFileDialog>
#include <QGroupBox>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QMessageBox>
#include <QProcess>
#include <QPushButton>
#include <QSlider>
#include <QSpinBox>
#include <QTemporaryDir>
#include <QUrl>
#include <cstring>

#include "qt_test_util.h"
#include "tessaron/host_services.h"
#include "tessaron/prop_page.h"
#include "tessaron/surface.h"
#include "tessaron/video_devices.h"
#include "tessaron_qt/device_controls_dialog.h"

namespace tessaron {
namespace {

using qttest::Child;
using qttest::WhenModal;

// Clicks with a real mouse event, so a disabled button would not react. A failed ASSERT leaves
// only this function; the calling test goes on.
void Press(QWidget* dialog, const char* buttonName) {
  auto* b = Child<QPushButton>(dialog, buttonName);
  ASSERT_NE(b, nullptr) << buttonName;
  QTest::mouseClick(b, Qt::LeftButton);
}

// Picks the test pattern in the Driver Selection dialog (it is the last driver, after any camera).
void ChooseTestPattern(CTessaronCtrl& c) {
  bool seen = false;
  // Queued before the dialog opens, because ShowDriverDlg() blocks until the handler has closed
  // it. The other tests of modal dialogs follow the same order.
  WhenModal([&](QWidget* d) {
    seen = true;
    EXPECT_EQ(d->windowTitle(), "Driver Selection");
    auto* list = Child<QListWidget>(d, "201");
    ASSERT_NE(list, nullptr);
    int row = -1;
    // The loop runs on after a match, so the last matching row wins; -1 remains when there is
    // none.
    for (int i = 0; i < list->count(); ++i)
      if (list->item(i)->text().contains("test pattern", Qt::CaseInsensitive)) row = i;
    ASSERT_GE(row, 0);
    list->setCurrentRow(row);
    Press(d, "ok");
  });
  ASSERT_EQ(c.ShowDriverDlg(), VARIANT_TRUE);
  // Proves that the handler ran; a TRUE without a dialog would otherwise pass.
  ASSERT_TRUE(seen);
}

// Gives each test a visible widget of 320 x 240 whose control runs on the test pattern.
class LiveWidget : public ::testing::Test {
 protected:
  void SetUp() override {
    w = std::make_unique<TessaronWidget>(nullptr, 320, 240);
    w->control().SetReadinessWaits(true);  // waits only as long as the device needs, not the fixed ones
    w->show();
    // The widget drops repaints while it isn't visible, and the tests below count paints and read
    // pixels, so it has to be on screen first.
    ASSERT_TRUE(QTest::qWaitForWindowExposed(w.get()));
    ChooseTestPattern(w->control());
    ASSERT_EQ(w->control().Init(), VARIANT_TRUE) << w->control().GetLastErrorString();
  }
  // Runs after a failed ASSERT as well, so no widget is left over for the next test.
  void TearDown() override { w.reset(); }
  CTessaronCtrl& c() { return w->control(); }
  std::unique_ptr<TessaronWidget> w;
};

// Start() on a control that was not initialised must fail and report it in a message box. The
// handler copies what the box shows, and the checks follow once Start() has returned.
TEST(QtMessages, ErrorBoxShowsNumberAndTextWithCaptionAndIcon) {
  TessaronWidget w;
  CTessaronCtrl& c = w.control();
  c.SetErrorMessages(VARIANT_TRUE);
  QString text, title;
  QMessageBox::Icon icon = QMessageBox::NoIcon;
  WhenModal([&](QWidget* d) {
    auto* box = qobject_cast<QMessageBox*>(d);
    ASSERT_NE(box, nullptr);
    text = box->text();
    title = box->windowTitle();
    icon = box->icon();
    QTest::mouseClick(box->button(QMessageBox::Ok), Qt::LeftButton);
  });
  EXPECT_EQ(c.Start(), VARIANT_FALSE);  // not initialised
  // The expected text is the error number, a space and the error string, as the control itself
  // reports them afterwards.
  EXPECT_EQ(text.toStdString(), std::to_string(c.GetLastErrorNum()) + " " + c.GetLastErrorString());
  EXPECT_EQ(title, "TESSARON");
  EXPECT_EQ(icon, QMessageBox::Warning);
}

// 7 is neither of the two modes, so the setter explains the choices in a box and leaves mode 0 in
// place. Escape is enough to close a box that has only one way out.
TEST(QtMessages, SetterBoxesKeepTheirTwoLines) {
  TessaronWidget w;
  QString text;
  WhenModal([&](QWidget* d) {
    auto* box = qobject_cast<QMessageBox*>(d);
    ASSERT_NE(box, nullptr);
    text = box->text();
    QTest::keyClick(box, Qt::Key_Escape);
  });
  w.control().SetMode(7);
  EXPECT_EQ(text, "0 - Video Mode or\n1 - Sequence Mode");
  EXPECT_EQ(w.control().GetMode(), 0);
}

// Presses one button from each set and checks the answer that comes back, with a new modal box for
// each row of the table.
TEST(QtMessages, AnswersOfEveryButtonSet) {
  QtHostServices host;
  struct Case {
    MessageButtons buttons;
    QMessageBox::StandardButton press;
    MessageAnswer answer;
  };
  const Case cases[] = {{MessageButtons::Ok, QMessageBox::Ok, MessageAnswer::Ok},
                        {MessageButtons::OkCancel, QMessageBox::Cancel, MessageAnswer::Cancel},
                        {MessageButtons::YesNo, QMessageBox::Yes, MessageAnswer::Yes},
                        {MessageButtons::YesNoCancel, QMessageBox::No, MessageAnswer::No}};
  for (const Case& k : cases) {
    WhenModal([&](QWidget* d) {
      auto* box = qobject_cast<QMessageBox*>(d);
      ASSERT_NE(box, nullptr);
      // button() gives null for a button the box doesn't have, so this also checks that the set
      // contains the expected one.
      ASSERT_NE(box->button(k.press), nullptr);
      QTest::mouseClick(box->button(k.press), Qt::LeftButton);
    });
    MessageBoxRequest r;
    r.text = "question";
    r.buttons = k.buttons;
    r.icon = MessageIcon::Question;
    EXPECT_EQ(host.messageBox(r), k.answer);
  }
}

// ShowDriverDlg() answers TRUE even when the dialog was cancelled, so only the unchanged driver
// number shows that nothing was taken over.
TEST_F(LiveWidget, DriverSelectionListsTheDriversAndCancelKeepsTheDriver) {
  const LONG before = c().GetDriver();
  int count = 0;
  WhenModal([&](QWidget* d) {
    auto* list = Child<QListWidget>(d, "201");
    ASSERT_NE(list, nullptr);
    count = list->count();
    // The row equals the driver's number, so the list must be in driver order.
    EXPECT_EQ(list->currentRow(), before);
    d->close();  // the close box cancels
  });
  EXPECT_EQ(c().ShowDriverDlg(), VARIANT_TRUE);
  EXPECT_GE(count, 1);
  EXPECT_EQ(c().GetDriver(), before);
}

TEST_F(LiveWidget, FormatDialogChangesTheSizeOnOkOnly) {
  ASSERT_EQ(c().GetWidth(), 640);
  // Cancel comes first: it must leave 640 x 480, from which the OK round then changes to 320 x
  // 240.
  for (bool ok : {false, true}) {
    QStringList sizes;
    WhenModal([&](QWidget* d) {
      EXPECT_EQ(d->windowTitle(), "Video Format");
      auto* format = Child<QComboBox>(d, "format");
      auto* size = Child<QComboBox>(d, "size");
      ASSERT_NE(format, nullptr);
      ASSERT_NE(size, nullptr);
      EXPECT_GT(format->count(), 1);
      // Collected only for the failure message, which then shows what the device offered.
      for (int i = 0; i < size->count(); ++i) sizes << size->itemText(i);
      const int i320 = size->findText("320", Qt::MatchStartsWith);
      ASSERT_GE(i320, 0) << sizes.join(", ").toStdString();
      size->setCurrentIndex(i320);
      // The device's frame rates at that format and size, from the device list.
      auto* rates = Child<QLabel>(d, "rates");
      ASSERT_NE(rates, nullptr);
      EXPECT_EQ(rates->text(), "30 frames per second");
      Press(d, ok ? "ok" : "cancel");
    });
    c().ShowFormatDlg();
    EXPECT_EQ(c().GetWidth(), ok ? 320 : 640);
    EXPECT_EQ(c().GetHeight(), ok ? 240 : 480);
  }
}

// The widget's pixel at (x, y) after the preview painted a few more frames.
QRgb PreviewPixel(TessaronWidget& w, int x, int y) {
  // Waits for three more paints, so that a picture from before the last change is no longer on
  // show.
  const uint64_t n = w.paintCount();
  qttest::WaitUntil([&] { return w.paintCount() >= n + 3; });
  // The mask drops the alpha byte, so results compare directly with plain RGB values such as
  // 0xFFFFFF.
  return w.grab().toImage().pixel(x, y) & 0xFFFFFF;
}

TEST_F(LiveWidget, SourceDialogAppliesLiveAndCancelPutsTheOldValuesBack) {
  c().SetScaledDisplay(VARIANT_TRUE);
  ASSERT_EQ(c().SetPreview(VARIANT_TRUE), VARIANT_TRUE);
  // 640 x 480 shown at 320 x 240: (10, 150) lies in the white bar, below the sequence code.
  const QRgb bars = PreviewPixel(*w, 10, 150);
  ASSERT_EQ(bars, 0xFFFFFFu) << "white bar first";
  // Cancel goes first, because the OK round relies on the bars being back: its picture during the
  // dialog must again differ from them.
  for (bool ok : {false, true}) {
    QRgb during = 0;
    WhenModal([&](QWidget* d) {
      EXPECT_EQ(d->windowTitle(), "Video Source");
      auto* pattern = Child<QComboBox>(d, "pattern");
      ASSERT_NE(pattern, nullptr);
      // Holds the row of "Gradient", whatever the variable is called.
      const int checker = pattern->findText("Gradient");
      ASSERT_GE(checker, 0);
      pattern->setCurrentIndex(checker);
      // Read inside the handler, while ShowSourceDlg() is still blocked; this separates a change
      // applied at once from one applied on OK.
      during = PreviewPixel(*w, 10, 150);  // applied at once, the dialog still open
      Press(d, ok ? "ok" : "cancel");
    });
    EXPECT_EQ(c().ShowSourceDlg(), ok ? VARIANT_TRUE : VARIANT_FALSE);
    const QRgb after = PreviewPixel(*w, 10, 150);
    EXPECT_NE(during, bars) << "the pattern changed while the dialog was open";
    if (ok)
      EXPECT_EQ(after, during) << "OK keeps the new pattern";
    else
      EXPECT_EQ(after, bars) << "Cancel restores the bars";
  }
  c().SetPreview(VARIANT_FALSE);
}

// Picking a codec decides the file's coding; cancelling the chooser records the frames uncompressed.
TEST_F(LiveWidget, CompressorChooserDecidesTheCodecOfTheFile) {
  QTemporaryDir dir;
  const LONG image = c().GetColorImageHandle();
  ASSERT_EQ(c().Start(), VARIANT_TRUE);
  // Puts a frame into the image before the file is set up from it.
  ASSERT_NE(c().Capture(image), 0);
  // Both rounds pick the same JPEG codec and differ only in the button, so the uncompressed second
  // file shows that Cancel discards the choice.
  for (bool ok : {true, false}) {
    const std::string path = dir.filePath(ok ? "pick.avi" : "cancel.avi").toStdString();
    QStringList codecs;
    WhenModal([&](QWidget* d) {
      EXPECT_EQ(d->windowTitle(), "Choose Codec");
      auto* codec = Child<QComboBox>(d, "codec");
      ASSERT_NE(codec, nullptr);
      for (int i = 0; i < codec->count(); ++i) codecs << codec->itemText(i);
      const int mjpg = codec->findText("MJPG", Qt::MatchContains);
      // Codec names differ between systems: MJPG is preferred, and an entry with JPEG in its name
      // serves otherwise.
      const int jpeg = mjpg >= 0 ? mjpg : codec->findText("JPEG", Qt::MatchContains);
      ASSERT_GE(jpeg, 0) << codecs.join(", ").toStdString();
      codec->setCurrentIndex(jpeg);
      auto* quality = Child<QSlider>(d, "quality");
      ASSERT_NE(quality, nullptr);
      quality->setValue(5000);
      EXPECT_EQ(Child<QSpinBox>(d, "quality.spin")->value(), 5000) << "slider and spin box agree";
      Press(d, ok ? "ok" : "cancel");
    });
    // Blocks in the chooser. Cancelling it is no failure here: the call must answer TRUE in both
    // rounds.
    ASSERT_EQ(c().AVISaveFrameInit(path, image, VARIANT_TRUE), VARIANT_TRUE) << c().GetLastErrorString();
    for (int i = 0; i < 3; ++i) {
      c().Capture(image);
      ASSERT_EQ(c().AVISaveFrameAdd(image), VARIANT_TRUE);
    }
    ASSERT_EQ(c().AVISaveFrameClose(), VARIANT_TRUE);
    QProcess probe;
    // Prints the codec and the frame count as one line without a section name, such as "mjpeg,3".
    // The three frames are those added above.
    probe.start("ffprobe", {"-v", "error", "-select_streams", "v:0", "-show_entries",
                            "stream=codec_name,nb_frames", "-of", "csv=p=0", QString::fromStdString(path)});
    // Also false when ffprobe can't be started, so the test needs it on the search path.
    ASSERT_TRUE(probe.waitForFinished(20000));
    EXPECT_EQ(probe.readAllStandardOutput().trimmed(), ok ? "mjpeg,3" : "rawvideo,3");
  }
  c().Stop();
  c().ReleaseImageHandle(image);
}

// The display dialog (offered by the test pattern once its overlay is switched on in the source
// dialog): unticking "scale" shows the picture unscaled, its top-left corner at the window's.
TEST_F(LiveWidget, DisplayDialogSwitchesScalingOnOkOnly) {
  // The overlay has to be switched on and confirmed first, as the display dialog depends on it.
  WhenModal([&](QWidget* d) {
    auto* overlay = Child<QCheckBox>(d, "overlay");
    ASSERT_NE(overlay, nullptr);
    overlay->setChecked(true);
    Press(d, "ok");
  });
  ASSERT_EQ(c().ShowSourceDlg(), VARIANT_TRUE);
  c().SetScaledDisplay(VARIANT_TRUE);
  ASSERT_EQ(c().SetPreview(VARIANT_TRUE), VARIANT_TRUE);
  // 640 x 480 in 320 x 240: scaled, the eighth bar (black) is at the right; unscaled, the fourth
  // (green) is, as only the left half of the picture fits.
  ASSERT_EQ(PreviewPixel(*w, 300, 200), 0x000000u);
  // Cancel first again: it must keep scaling on, which is why the box is found ticked in both
  // rounds.
  for (bool ok : {false, true}) {
    int rate = 0;
    WhenModal([&](QWidget* d) {
      EXPECT_EQ(d->windowTitle(), "Video Display");
      auto* scale = Child<QCheckBox>(d, "scale");
      auto* ms = Child<QSpinBox>(d, "rate.spin");
      ASSERT_NE(scale, nullptr);
      ASSERT_NE(ms, nullptr);
      EXPECT_TRUE(scale->isChecked());
      rate = ms->value();
      scale->setChecked(false);
      Press(d, ok ? "ok" : "cancel");
    });
    EXPECT_EQ(c().ShowDisplayDlg(), ok ? VARIANT_TRUE : VARIANT_FALSE);
    EXPECT_GE(rate, 1);
    // Scaled, a bar is 40 pixels wide and 300 / 40 = 7.5 falls in the eighth, black. Unscaled it
    // is 80 wide and 300 / 80 = 3.75 falls in the fourth, green.
    EXPECT_EQ(PreviewPixel(*w, 300, 200), ok ? 0x00FF00u : 0x000000u) << (ok ? "OK" : "Cancel");
  }
  c().SetPreview(VARIANT_FALSE);
}

// The sound format chooser lists the input's formats; the one picked is where it starts next time.
TEST_F(LiveWidget, AudioFormatChooserKeepsThePickedFormat) {
  const QString wanted = "22.050 kHz, 16 Bit, Mono";
  WhenModal([&](QWidget* d) {
    auto* format = Child<QComboBox>(d, "format");
    ASSERT_NE(format, nullptr);
    // findText() compares the whole text here, so the entry must read exactly like wanted.
    const int i = format->findText(wanted);
    ASSERT_GE(i, 0);
    // If the wanted format were already selected, the second dialog would prove nothing.
    EXPECT_NE(format->currentIndex(), i) << "the default is another format";
    format->setCurrentIndex(i);
    Press(d, "ok");
  });
  ASSERT_EQ(c().AVISaveMovieShowAudioDlg(), VARIANT_TRUE);
  QString shown;
  // The second dialog is only read and then cancelled; the format it starts with must come from
  // the first.
  WhenModal([&](QWidget* d) {
    shown = Child<QComboBox>(d, "format")->currentText();
    Press(d, "cancel");
  });
  // Answers TRUE although this dialog was cancelled.
  ASSERT_EQ(c().AVISaveMovieShowAudioDlg(), VARIANT_TRUE);
  EXPECT_EQ(shown, wanted);
}

// The device's own controls, applied at once while the preview streams; Defaults puts them back.
TEST_F(LiveWidget, DeviceControlsApplyWhileStreamingAndDefaultsRestore) {
  c().SetScaledDisplay(VARIANT_TRUE);
  ASSERT_EQ(c().SetPreview(VARIANT_TRUE), VARIANT_TRUE);
  ASSERT_EQ(PreviewPixel(*w, 10, 150), 0xFFFFFFu);
  // Shown with show(), so the test runs on beside it and needs no modal handler. It is a local
  // with the widget as its parent, and goes at the end of the test, before TearDown() deletes that
  // parent.
  DeviceControlsDialog dialog(c().GetDriver(), w.get());
  dialog.show();
  auto* pattern = Child<QComboBox>(&dialog, "pattern");
  auto* framecode = Child<QCheckBox>(&dialog, "framecode");
  ASSERT_NE(pattern, nullptr);
  ASSERT_NE(framecode, nullptr);
  EXPECT_EQ(pattern->currentText(), "Colour bars");
  EXPECT_TRUE(framecode->isChecked());
  // Asks the device anew on each call instead of reading the dialog, so the checks see what really
  // arrived. A name the device doesn't list gives -1.
  auto valueOf = [&](const char* name) {
    std::vector<VideoControl> controls;
    std::string error;
    EXPECT_TRUE(GetVideoControls(c().GetDriver(), &controls, &error)) << error;
    for (const VideoControl& k : controls)
      if (k.name == name) return k.value;
    return int64_t{-1};
  };
  pattern->setCurrentIndex(pattern->findText("Gradient"));
  framecode->setChecked(false);
  // The pattern's value follows its place in the list: 0 for the colour bars, 1 for the gradient.
  EXPECT_EQ(valueOf("pattern"), 1);
  EXPECT_EQ(valueOf("framecode"), 0);
  EXPECT_TRUE(dialog.lastError().isEmpty()) << dialog.lastError().toStdString();
  EXPECT_NE(PreviewPixel(*w, 10, 150), 0xFFFFFFu) << "the running preview shows the gradient";
  // Checked in three places: the device's values, the dialog's own widgets and the running
  // picture.
  Press(&dialog, "defaults");
  EXPECT_EQ(valueOf("pattern"), 0);
  EXPECT_EQ(valueOf("framecode"), 1);
  EXPECT_EQ(pattern->currentText(), "Colour bars") << "the dialog shows what the device took";
  EXPECT_TRUE(framecode->isChecked());
  EXPECT_EQ(PreviewPixel(*w, 10, 150), 0xFFFFFFu);
  c().SetPreview(VARIANT_FALSE);
}

TEST_F(LiveWidget, InfoWindowFromItsTemplateFollowsTheControl) {
  ASSERT_EQ(c().ShowInfoDlg(), VARIANT_TRUE);
  QWidget* info = nullptr;
  // The control doesn't hand out its window, so it is looked up by title among the visible
  // top-level windows.
  for (QWidget* top : QApplication::topLevelWidgets())
    if (top->windowTitle() == "Info" && top->isVisible()) info = top;
  ASSERT_NE(info, nullptr);
  // The widgets are found by object name, which is the number of the item in the model.
  auto* group = Child<QGroupBox>(info, "215");
  ASSERT_NE(group, nullptr);
  EXPECT_EQ(group->title(), "Status");
  // Reads the label afresh on each call, so one helper serves before and after a change. A missing
  // label gives "(none)", which fails the comparison with a readable text.
  auto text = [&](const char* id) {
    auto* l = Child<QLabel>(info, id);
    return l ? l->text().toStdString() : std::string("(none)");
  };
  EXPECT_EQ(text("213"), "640");
  EXPECT_EQ(text("214"), "480");
  EXPECT_EQ(text("224"), "Video");
  EXPECT_EQ(text("219"), "off");
  ASSERT_EQ(c().SetPreview(VARIANT_TRUE), VARIANT_TRUE);
  // No event loop runs in between, so the text must have changed by the time SetPreview() returns.
  EXPECT_EQ(text("219"), "on");
  c().SetPreview(VARIANT_FALSE);
  // Labels at their template places: "Width :" above "Height :", values to their right.
  auto* width = Child<QLabel>(info, "213");
  auto* height = Child<QLabel>(info, "214");
  EXPECT_LT(width->geometry().top(), height->geometry().top());
  EXPECT_LT(Child<QLabel>(info, "218")->geometry().right(), Child<QLabel>(info, "219")->geometry().left());
  // Every text fits its item in the desktop's font (the template was made for a narrower one).
  for (QLabel* l : info->findChildren<QLabel*>())
    EXPECT_GE(l->width(), l->sizeHint().width()) << l->text().toStdString();
  info->close();  // closing hides it and keeps it
  EXPECT_FALSE(info->isVisible());
  // Uses the old pointer again, which works only because closing didn't delete the window.
  ASSERT_EQ(c().ShowInfoDlg(), VARIANT_TRUE);
  EXPECT_TRUE(info->isVisible());
  EXPECT_EQ(text("213"), "640");
}

TEST_F(LiveWidget, ScaledLivePictureMapsMousePositionsToPictureCoordinates) {
  // The smaller of 400 / 640 and 240 / 480 is 0.5, so the picture is 320 wide and (400 - 320) / 2
  // = 40 pixels stay free on each side.
  w->resize(400, 240);  // 640 x 480 fitted: scale 0.5, 40 pixels to the left and right
  c().SetControlWidth(400);
  c().SetControlHeight(240);
  c().SetScaledDisplay(VARIANT_TRUE);
  LONG dx = 0, dy = 0;
  // From picture to widget: 200 * 0.5 + 40 = 140 and 100 * 0.5 = 50.
  c().Transform(200, 100, &dx, &dy);
  EXPECT_EQ(dx, 140);
  EXPECT_EQ(dy, 50);
  struct Rec : MouseEventSink {
    std::vector<std::array<int32_t, 3>> got;
    void MouseDown(short b, short, int32_t x, int32_t y) override { got.push_back({b, x, y}); }
    void MouseMove(short, short, int32_t, int32_t) override {}
    // Releases are stored with the button negated, so one list shows both the kind and the order
    // of the events.
    void MouseUp(short b, short, int32_t x, int32_t y) override { got.push_back({-b, x, y}); }
  } rec;
  ASSERT_NE(c().AdviseMouseEvents(&rec), 0u);
  // The way back: (140 - 40) / 0.5 = 200 and 50 / 0.5 = 100 for the press, (360 - 40) / 0.5 = 640
  // and 239 / 0.5 = 478 for the release.
  QTest::mousePress(w.get(), Qt::LeftButton, Qt::NoModifier, QPoint(140, 50));
  QTest::mouseRelease(w.get(), Qt::LeftButton, Qt::NoModifier, QPoint(360, 240 - 1));
  const std::vector<std::array<int32_t, 3>> expected = {{1, 200, 100}, {-1, 640, 478}};
  EXPECT_EQ(rec.got, expected);
}

TEST_F(LiveWidget, LivePreviewIsPaintedIntoTheWidget) {
  c().SetScaledDisplay(VARIANT_TRUE);
  ASSERT_EQ(c().SetPreview(VARIANT_TRUE), VARIANT_TRUE);
  const uint64_t before = w->paintCount();
  // More than three paints after the count was taken, so the preview itself must be driving them.
  ASSERT_TRUE(qttest::WaitUntil([&] { return w->paintCount() > before + 3; }));
  const QImage img = w->grab().toImage().convertToFormat(QImage::Format_RGB32);
  c().SetPreview(VARIANT_FALSE);
  // 640 x 480 into 320 x 240: the bars 40 pixels wide; the first white, the last black.
  EXPECT_EQ(img.pixel(20, 200) & 0xFFFFFF, 0xFFFFFFu);
  EXPECT_EQ(img.pixel(300, 200) & 0xFFFFFF, 0x000000u);
  // x = 60 lies in the second bar, which spans 40 to 79. Yellow is checked with margins, not as an
  // exact value.
  const QRgb yellow = img.pixel(60, 200);
  EXPECT_GT(qRed(yellow), 200);
  EXPECT_GT(qGreen(yellow), 200);
  EXPECT_LT(qBlue(yellow), 60);
}

TEST_F(LiveWidget, CopyToTheClipboardBecomesADesktopImage) {
  const LONG image = c().GetColorImageHandle();
  ASSERT_EQ(c().Start(), VARIANT_TRUE);
  ASSERT_NE(c().Capture(image), 0);
  {
    QtHostServices other;  // a second host that goes again: the mirroring stays
  }
  // Emptied first, so that an image from an earlier test can't satisfy the wait.
  QGuiApplication::clipboard()->clear();
  ASSERT_EQ(c().ToClipboard(image), VARIANT_TRUE);
  // Waits because the image may reach the desktop's clipboard only once events are processed.
  ASSERT_TRUE(qttest::WaitUntil([] { return !QGuiApplication::clipboard()->image().isNull(); }));
  const QImage pasted = QGuiApplication::clipboard()->image().convertToFormat(QImage::Format_RGB32);
  EXPECT_EQ(pasted.size(), QSize(640, 480));
  EXPECT_EQ(pasted.pixel(20, 300) & 0xFFFFFF, 0xFFFFFFu) << "white bar on the left: the right way up";
  // At full size a bar is 80 pixels wide: 620 / 80 = 7.75 is the eighth, and 100 / 80 = 1.25 below
  // is the second.
  EXPECT_EQ(pasted.pixel(620, 300) & 0xFFFFFF, 0x000000u) << "black bar on the right";
  EXPECT_EQ(pasted.pixel(100, 300) & 0xFFFFFF, 0xFFFF00u) << "yellow second";
  c().Stop();
  c().ReleaseImageHandle(image);
}

// CaptureToClipboard's copy is made on the streaming thread: it still reaches the desktop's clipboard.
TEST_F(LiveWidget, CopyFromTheStreamingThreadBecomesADesktopImage) {
  c().SetScaledDisplay(VARIANT_TRUE);
  ASSERT_EQ(c().SetPreview(VARIANT_TRUE), VARIANT_TRUE);
  // Cleared as above, so the image found later must come from this capture.
  QGuiApplication::clipboard()->clear();
  ASSERT_EQ(c().CaptureToClipboard(), VARIANT_TRUE) << c().GetLastErrorString();
  ASSERT_TRUE(qttest::WaitUntil([] { return !QGuiApplication::clipboard()->image().isNull(); }));
  const QImage pasted = QGuiApplication::clipboard()->image().convertToFormat(QImage::Format_RGB32);
  EXPECT_EQ(pasted.size(), QSize(640, 480));
  EXPECT_EQ(pasted.pixel(20, 300) & 0xFFFFFF, 0xFFFFFFu);
  EXPECT_EQ(pasted.pixel(620, 300) & 0xFFFFFF, 0x000000u);
  c().SetPreview(VARIANT_FALSE);
}

TEST_F(LiveWidget, SaveDialogsWriteThePickedNameWithTheirFilters) {
  QTemporaryDir dir;
  const LONG image = c().GetColorImageHandle();
  ASSERT_EQ(c().Start(), VARIANT_TRUE);
  ASSERT_NE(c().Capture(image), 0);
  struct Case {
    const char* name;
    const char* filter;
    const char* file;
  };
  // The same bare name is typed both times; the extension of the expected file has to come from
  // the dialog.
  for (const Case& k :
       {Case{"shot", "Bitmap Files (*.bmp)", "shot.bmp"}, Case{"shot", "Jpeg Files (*.jpg)", "shot.jpg"}}) {
    QStringList filters;
    WhenModal([&](QWidget* d) {
      auto* fd = qobject_cast<QFileDialog*>(d);
      ASSERT_NE(fd, nullptr);
      filters = fd->nameFilters();
      fd->setDirectory(dir.path());
      // This is the object name of the name field in Qt's own file dialog; a native dialog of the
      // desktop would have none.
      auto* edit = fd->findChild<QLineEdit*>("fileNameEdit");
      ASSERT_NE(edit, nullptr);
      edit->setText(k.name);
      QTest::keyClick(edit, Qt::Key_Return);
    });
    const bool bmp = std::strstr(k.file, ".bmp") != nullptr;
    ASSERT_EQ(bmp ? c().SaveBMP(image, "") : c().SaveJPEG(image, 80, ""), VARIANT_TRUE);
    // The platform's *.* arrives in Qt's form, a single star.
    EXPECT_EQ(filters, (QStringList{k.filter, "All Files (*)"}));
    // Loading the file checks its name and its content at once: a missing or unreadable one gives
    // an image of size 0 x 0.
    QImage saved(dir.filePath(k.file));
    EXPECT_EQ(saved.size(), QSize(640, 480)) << k.file;
  }
  // Cancelled: nothing written, SaveJPEG answers FALSE.
  WhenModal([&](QWidget* d) { qobject_cast<QDialog*>(d)->reject(); });
  EXPECT_EQ(c().SaveJPEG(image, 80, ""), VARIANT_FALSE);
  c().Stop();
  c().ReleaseImageHandle(image);
}

// The AVI file dialogs: the writer's save dialog names the file it writes; Sequence mode's Init opens
// the file picked in the open dialog.
TEST_F(LiveWidget, AviFileDialogsWriteAndOpenThePickedFile) {
  QTemporaryDir dir;
  const LONG image = c().GetColorImageHandle();
  ASSERT_EQ(c().Start(), VARIANT_TRUE);
  // Capture() is repeated until it delivers, so the test doesn't depend on how soon the first
  // frame arrives.
  ASSERT_TRUE(qttest::WaitUntil([&] { return c().Capture(image) != 0; }));
  const QString folder = dir.path();
  // Only prepares the next dialog and returns. The handler runs later, so it copies its values,
  // and the list behind filters must live until the dialog has closed.
  auto pick = [folder](const char* name, bool save, QStringList* filters) {
    WhenModal([=](QWidget* d) {
      auto* fd = qobject_cast<QFileDialog*>(d);
      ASSERT_NE(fd, nullptr);
      EXPECT_EQ(fd->acceptMode(), save ? QFileDialog::AcceptSave : QFileDialog::AcceptOpen);
      *filters = fd->nameFilters();
      fd->setDirectory(folder);
      auto* edit = fd->findChild<QLineEdit*>("fileNameEdit");
      ASSERT_NE(edit, nullptr);
      edit->setText(name);
      QTest::keyClick(edit, Qt::Key_Return);
    });
  };
  QStringList filters;
  pick("movie", true, &filters);  // the save dialog adds the default extension
  ASSERT_EQ(c().AVISaveFrameInit("", image, VARIANT_FALSE), VARIANT_TRUE) << c().GetLastErrorString();
  EXPECT_EQ(filters, (QStringList{"AVI Files (*.avi)", "All Files (*)"}));
  for (int i = 0; i < 4; ++i) {
    // Again waits for a frame each time, so exactly four are added, the number checked after
    // reopening.
    ASSERT_TRUE(qttest::WaitUntil([&] { return c().Capture(image) != 0; }));
    ASSERT_EQ(c().AVISaveFrameAdd(image), VARIANT_TRUE);
  }
  ASSERT_EQ(c().AVISaveFrameClose(), VARIANT_TRUE);
  c().Stop();
  c().ReleaseImageHandle(image);
  ASSERT_TRUE(QFile::exists(dir.filePath("movie.avi")));

  // The device is closed before the mode changes, so that Init() starts afresh with the file.
  ASSERT_EQ(c().Close(), VARIANT_TRUE);
  c().SetMode(1);
  pick("movie.avi", false, &filters);
  ASSERT_EQ(c().Init(), VARIANT_TRUE) << c().GetLastErrorString();
  // Four frames were added above, so the reopened file must have a length of 4.
  EXPECT_EQ(c().GetLen(), 4);
  EXPECT_EQ(c().GetWidth(), 640);
}

// Receives the URLs the desktop would open.
class UrlCatcher : public QObject {
  Q_OBJECT

 public:
  QList<QUrl> urls;
 public slots:
  // QDesktopServices calls this by its name, which takes a slot known to the meta-object system,
  // and so Q_OBJECT and the moc file included at the end.
  void open(const QUrl& url) { urls << url; }
};

// Follows a link from the label through the window to the page's command and on to the desktop,
// then checks the window's end: closing hides it, and destroyModeless() removes it.
TEST(QtAboutPage, LinkOpensTheWebAddressThroughTheDesktop) {
  QtHostServices host;
  CTessaronPropPage page(host);
  ASSERT_TRUE(host.createModeless(page));
  host.showModeless(page, true);
  QWidget* window = host.modelessWidget(page);
  ASSERT_NE(window, nullptr);
  EXPECT_EQ(window->windowTitle(), "About");
  auto* link = Child<QLabel>(window, "212");
  ASSERT_NE(link, nullptr);
  EXPECT_TRUE(link->text().contains(CTessaronPropPage::kWebAddress));
  UrlCatcher catcher;
  // Takes over the https scheme, so the address lands in catcher and no browser starts.
  QDesktopServices::setUrlHandler("https", &catcher, "open");
  // Emits the label's signal directly in place of a click at the right spot of the text.
  emit link->linkActivated(CTessaronPropPage::kWebAddress);
  // Taken back before catcher goes out of scope, as the handler refers to it.
  QDesktopServices::unsetUrlHandler("https");
  ASSERT_EQ(catcher.urls.size(), 1);
  EXPECT_EQ(catcher.urls[0], QUrl(CTessaronPropPage::kWebAddress));
  window->close();
  EXPECT_FALSE(window->isVisible());
  host.destroyModeless(page);
  EXPECT_EQ(host.modelessWidget(page), nullptr);
}

// The platform's string alternates descriptions and patterns, separated by bars. A pattern already
// named in the description isn't repeated, and *.* becomes a single star.
TEST(QtFileFilters, PlatformFiltersBecomeQtNameFilters) {
  EXPECT_EQ(QtHostServices::nameFilters("Bitmap Files (*.bmp)|*.bmp|All Files (*.*)|*.*||"),
            (QStringList{"Bitmap Files (*.bmp)", "All Files (*)"}));
  // A description without a pattern gets it added in brackets, with the semicolons turned into the
  // spaces Qt expects.
  EXPECT_EQ(QtHostServices::nameFilters("Movies|*.avi;*.AVI||"), (QStringList{"Movies (*.avi *.AVI)"}));
  EXPECT_TRUE(QtHostServices::nameFilters("").isEmpty());
}

}  // namespace
}  // namespace tessaron

#include "dialogs_test.moc"
