// TessaronWidget on the offscreen platform: the surface as painted, repaints merged, resize requests,
// and mouse input reaching every sink with the control's mapping.
#include <gtest/gtest.h>

#include <QImage>
#include <QMouseEvent>
#include <QTest>
#include <atomic>
#include <thread>
#include <tuple>
#include <vector>

#include "qt_test_util.h"
#include "tessaron/events.h"
#include "tessaron/surface.h"
#include "tessaron/video_devices.h"

namespace tessaron {
namespace {

using qttest::WaitUntil;

// One call received by a mouse sink. The defaulted comparison covers all fields, so two vectors of
// these are equal if they hold the same calls in the same order.
struct Event {
  char kind;  // 'D', 'M', 'U'
  short button, shift;
  int32_t x, y;
  bool operator==(const Event&) const = default;
};

// gtest finds this by the argument's namespace and uses it to print events when a comparison
// fails; without it the message would show raw bytes.
std::ostream& operator<<(std::ostream& os, const Event& e) {
  return os << e.kind << " b" << e.button << " s" << e.shift << " (" << e.x << "," << e.y << ")";
}

// Sink that appends its calls to one list, so the order between downs, moves and ups can be
// checked as well as their values.
class Recorder : public MouseEventSink {
 public:
  std::vector<Event> events;
  void MouseDown(short b, short s, int32_t x, int32_t y) override { events.push_back({'D', b, s, x, y}); }
  void MouseMove(short b, short s, int32_t x, int32_t y) override { events.push_back({'M', b, s, x, y}); }
  void MouseUp(short b, short s, int32_t x, int32_t y) override { events.push_back({'U', b, s, x, y}); }
};

// grab() renders the widget afresh instead of reading the screen. RGB32 gives pixel() a fixed
// layout whose top byte is 0xFF, which is why the tests mask with 0xFFFFFF before they compare.
QImage Grab(TessaronWidget& w) { return w.grab().toImage().convertToFormat(QImage::Format_RGB32); }

TEST(TessaronWidget, ShowsTheSurfaceOneToOne) {
  TessaronWidget w(nullptr, 200, 150);
  w.show();
  ASSERT_TRUE(QTest::qWaitForWindowExposed(&w));
  EXPECT_EQ(w.size(), QSize(200, 150));
  CTessaronCtrl& c = w.control();
  ASSERT_EQ(c.surface().width(), 200);
  ASSERT_EQ(c.surface().height(), 150);
  c.OnDraw();                         // white with a black frame
  c.ShowRectangle(150, 100, 20, 30);  // corners in either order
  // Shows that some paint came through the event loop, perhaps the one from show(). The pixel
  // checks below rest on the fresh rendering in Grab().
  ASSERT_TRUE(WaitUntil([&] { return w.paintCount() > 0; }));
  const QImage img = Grab(w);
  ASSERT_EQ(img.size(), QSize(200, 150));
  EXPECT_EQ(img.pixel(0, 0) & 0xFFFFFF, 0x000000u) << "frame";
  EXPECT_EQ(img.pixel(199, 149) & 0xFFFFFF, 0x000000u) << "frame";
  EXPECT_EQ(img.pixel(5, 5) & 0xFFFFFF, 0xFFFFFFu) << "inside";
  // The corners given as (150,100) and (20,30) must come out as left 20, top 30, right 150, bottom
  // 100. The last two are exclusive, so the far lines lie at x = 149 and y = 99.
  EXPECT_EQ(img.pixel(20, 30) & 0xFFFFFF, 0xFF0000u) << "rectangle's corner";
  EXPECT_EQ(img.pixel(149, 99) & 0xFFFFFF, 0xFF0000u) << "rectangle's other corner";
  EXPECT_EQ(img.pixel(80, 30) & 0xFFFFFF, 0xFF0000u) << "top edge";
  EXPECT_EQ(img.pixel(80, 60) & 0xFFFFFF, 0xFFFFFFu) << "hollow inside";
  EXPECT_EQ(img.pixel(150, 100) & 0xFFFFFF, 0xFFFFFFu) << "right and bottom edges excluded";
}

TEST(TessaronWidget, InvalidationsFromAnotherThreadMergeIntoOneRepaint) {
  TessaronWidget w(nullptr, 64, 48);
  w.show();
  ASSERT_TRUE(QTest::qWaitForWindowExposed(&w));
  // Lets the paints caused by showing the window finish first; one arriving after the count is
  // taken would be mistaken for a repaint of the test's own.
  qttest::ProcessFor(50);
  const uint64_t before = w.paintCount();
  std::thread t([&] {
    for (int i = 0; i < 5000; ++i) w.invalidate();
  });
  t.join();  // the GUI thread did not run meanwhile: all 5000 are pending at once
  // At least, not exactly: invalidations made before the loop may be in the count too.
  EXPECT_EQ(w.invalidationCount() >= 5000, true);
  ASSERT_TRUE(WaitUntil([&] { return w.paintCount() > before; }));
  // The wait above ends at the first repaint. This extra time gives an unmerged second one the
  // chance to appear and break the exact count below.
  qttest::ProcessFor(100);
  EXPECT_EQ(w.paintCount(), before + 1) << "one repaint for every invalidation before it";
  // And the next invalidation is not lost.
  w.invalidate();
  ASSERT_TRUE(WaitUntil([&] { return w.paintCount() == before + 2; }));
}

TEST(TessaronWidget, ResizesTheControlAndAnswersItsResizeRequests) {
  TessaronWidget w(nullptr, 320, 240);
  w.show();
  ASSERT_TRUE(QTest::qWaitForWindowExposed(&w));
  w.resize(300, 200);
  // No events are processed between resize() and these checks, so the surface must have its new
  // size by the time the call returns.
  EXPECT_EQ(w.control().surface().width(), 300);
  EXPECT_EQ(w.control().surface().height(), 200);
  w.control().SetControlWidth(410);  // the control asks its container for 410 x its ControlHeight
  w.control().SetControlHeight(230);
  EXPECT_EQ(w.size(), QSize(410, 230));
  // The hint has to follow the control's request as well, or a layout asking for it would go back
  // to the old size.
  EXPECT_EQ(w.sizeHint(), QSize(410, 230));
  EXPECT_EQ(w.control().surface().width(), 410);
  EXPECT_EQ(w.control().surface().height(), 230);
}

TEST(TessaronWidget, MouseReachesEverySinkWithButtonsAndModifiers) {
  TessaronWidget w(nullptr, 320, 240);
  w.show();
  ASSERT_TRUE(QTest::qWaitForWindowExposed(&w));
  Recorder a, b;
  CTessaronCtrl& c = w.control();
  ASSERT_NE(c.AdviseMouseEvents(&a), 0u);
  ASSERT_NE(c.AdviseMouseEvents(&b), 0u);
  QTest::mousePress(&w, Qt::LeftButton, Qt::ShiftModifier, QPoint(10, 20));
  EXPECT_TRUE(c.HasMouseCapture());
  EXPECT_TRUE(c.HasFocus());
  // The move carries no modifiers of its own, so its expected shift state is 0 although the press
  // before it had Shift: the state comes from each event and is not remembered.
  QTest::mouseMove(&w, QPoint(30, 40));
  QTest::mouseRelease(&w, Qt::LeftButton, Qt::ControlModifier, QPoint(31, 41));
  QTest::mousePress(&w, Qt::RightButton, Qt::AltModifier, QPoint(5, 6));
  QTest::mouseRelease(&w, Qt::RightButton, Qt::NoModifier, QPoint(5, 6));
  QTest::mousePress(&w, Qt::MiddleButton, Qt::ShiftModifier | Qt::ControlModifier, QPoint(7, 8));
  QTest::mouseRelease(&w, Qt::MiddleButton, Qt::NoModifier, QPoint(7, 8));
  EXPECT_FALSE(c.HasMouseCapture());
  std::vector<Event> got;
  // Moves without a button may slip in between the clicks and are dropped here; downs and ups are
  // kept whatever their button.
  for (const Event& e : a.events)
    if (e.kind != 'M' || e.button != 0) got.push_back(e);  // moves with a button held
  const std::vector<Event> expected = {
      {'D', LEFT_BUTTON, SHIFT_MASK, 10, 20}, {'M', LEFT_BUTTON, 0, 30, 40},
      {'U', LEFT_BUTTON, CTRL_MASK, 31, 41},  {'D', RIGHT_BUTTON, ALT_MASK, 5, 6},
      {'U', RIGHT_BUTTON, 0, 5, 6},           {'D', MIDDLE_BUTTON, SHIFT_MASK | CTRL_MASK, 7, 8},
      {'U', MIDDLE_BUTTON, 0, 7, 8},
  };
  EXPECT_EQ(got, expected);
  // Compares the unfiltered lists, so moves without a button must reach both sinks too, in the
  // same order.
  EXPECT_EQ(a.events, b.events) << "every sink gets every event";
}

// The widget as a component: properties, the picture of each paint, the control's errors and mouse
// events as signals.
TEST(TessaronWidget, PropertiesAndSignalsForApplications) {
  // Stays -1 if no device is a test pattern, which ends the test below: the colour bars checked
  // later need that device.
  int pattern = -1;
  for (const VideoDevice& d : ListVideoDevices())
    if (d.isTestPattern) pattern = d.index;
  ASSERT_GE(pattern, 0);
  TessaronWidget w(nullptr, 320, 240);
  w.show();
  ASSERT_TRUE(QTest::qWaitForWindowExposed(&w));
  std::vector<std::tuple<int, QString, QString>> errors;
  QObject::connect(
      &w, &TessaronWidget::errorOccurred,
      [&](int n, const QString& text, const QString& detail) { errors.emplace_back(n, text, detail); });
  // A call of the host's own on the control that fails: the signal comes with its number and text.
  w.control().SetMode(1);
  EXPECT_NE(w.control().InitFromFile("/nonexistent/missing.avi"), VARIANT_TRUE);
  // The signal may arrive after the failed call has returned, so events are processed until it
  // does.
  ASSERT_TRUE(WaitUntil([&] { return !errors.empty(); }));
  EXPECT_NE(std::get<0>(errors.back()), 0);
  EXPECT_FALSE(std::get<1>(errors.back()).isEmpty());
  EXPECT_FALSE(w.property("preview").toBool());
  w.control().SetMode(0);

  // setProperty() returns true for a property declared in the class; an unknown name would become
  // a dynamic property and return false.
  ASSERT_TRUE(w.setProperty("driver", pattern));
  EXPECT_EQ(w.property("driver").toInt(), pattern);
  w.setProperty("controlSize", QSize(320, 240));
  EXPECT_EQ(w.property("controlSize").toSize(), QSize(320, 240));
  w.setProperty("scaled", false);
  EXPECT_FALSE(w.scaled());
  w.setProperty("scaled", true);
  EXPECT_TRUE(w.scaled());
  // The deliberate failure above is already in the list, so later checks compare with this count,
  // not with zero.
  const size_t errorsBefore = errors.size();
  QImage frame;
  int frames = 0;
  QObject::connect(&w, &TessaronWidget::frameReady, [&](const QImage& f) {
    ++frames;
    // A deep copy, so the picture kept for the checks shares no pixels with the image passed to
    // the signal.
    frame = f.copy();
  });
  ASSERT_TRUE(w.setProperty("preview", true));
  EXPECT_TRUE(w.preview());
  // Several pictures, to show that the preview keeps running and does not stop after the first.
  ASSERT_TRUE(WaitUntil([&] { return frames >= 3; }));
  EXPECT_EQ(errors.size(), errorsBefore) << std::get<1>(errors.back()).toStdString();
  ASSERT_EQ(frame.size(), QSize(320, 240));
  // The bars in order across the middle row: white, yellow, cyan, green, magenta, red, blue, black.
  const QRgb bars[8] = {0xFFFFFF, 0xFFFF00, 0x00FFFF, 0x00FF00, 0xFF00FF, 0xFF0000, 0x0000FF, 0x000000};
  // Each bar is 320 / 8 = 40 pixels wide and is sampled at its centre, away from blended edges:
  // bar 3 covers x = 120 to 159 and is read at 140.
  for (int i = 0; i < 8; ++i) {
    const QRgb p = frame.pixel(40 * i + 20, 160) & 0xFFFFFF;
    // The summed difference leaves room for inexact colours, yet any two of the bars differ by at
    // least 255, so one cannot pass for another.
    EXPECT_LT(std::abs(qRed(p) - qRed(bars[i])) + std::abs(qGreen(p) - qGreen(bars[i])) +
                  std::abs(qBlue(p) - qBlue(bars[i])),
              60)
        << "bar " << i << std::hex << " " << p;
  }
  std::vector<QPoint> downs;
  QObject::connect(&w, &TessaronWidget::mouseDown, [&](int button, int, const QPoint& at) {
    if (button == LEFT_BUTTON) downs.push_back(at);
  });
  QTest::mouseClick(&w, Qt::LeftButton, Qt::NoModifier, QPoint(160, 120));
  ASSERT_EQ(downs.size(), 1u);
  // The live picture is the pattern's 640x480 fitted to 320x240: picture coordinates are doubled.
  EXPECT_NEAR(downs[0].x(), 320, 2);
  EXPECT_NEAR(downs[0].y(), 240, 2);
  ASSERT_TRUE(w.setPreview(false));
  EXPECT_FALSE(w.property("preview").toBool());
}

TEST(TessaronWidget, FocusLossReachesTheControl) {
  // The window owns both children and deletes them, hence the plain new below.
  QWidget top;
  auto* w = new TessaronWidget(&top, 100, 100);
  auto* other = new QWidget(&top);
  other->setFocusPolicy(Qt::StrongFocus);
  other->move(120, 0);
  top.resize(300, 120);
  top.show();
  ASSERT_TRUE(QTest::qWaitForWindowExposed(&top));
  // Qt gives a widget keyboard focus when its window is the active one, so the window is activated
  // before the click.
  top.activateWindow();
  QTest::mouseClick(w, Qt::LeftButton, Qt::NoModifier, QPoint(5, 5));
  EXPECT_TRUE(w->control().HasFocus());
  other->setFocus(Qt::OtherFocusReason);
  qttest::ProcessFor(20);
  // If Qt itself still reports focus here, the control was never told of a loss and the last check
  // would say nothing about it.
  if (w->hasFocus()) GTEST_SKIP() << "the platform gave no focus change";
  EXPECT_FALSE(w->control().HasFocus());
}

}  // namespace
}  // namespace tessaron

namespace tessaron {
namespace {

// At a device pixel ratio of 2 (ctest runs this once more with QT_SCALE_FACTOR=2): the control's
// client size is in device pixels, its surface is shown 1:1 (a one-pixel line stays one device pixel,
// unblurred), and mouse positions reach it in device pixels.
TEST(TessaronWidgetHighDpi, SurfaceInDevicePixelsShownOneToOne) {
  TessaronWidget w(nullptr, 200, 150);
  w.show();
  ASSERT_TRUE(QTest::qWaitForWindowExposed(&w));
  const qreal dpr = w.devicePixelRatioF();
  if (dpr != 2.0) GTEST_SKIP() << "device pixel ratio " << dpr << "; run with QT_SCALE_FACTOR=2";
  // The constructor's 200 x 150 are device pixels; at a ratio of 2 Qt's own size for the widget is
  // half that.
  EXPECT_EQ(w.size(), QSize(100, 75));
  CTessaronCtrl& c = w.control();
  EXPECT_EQ(c.surface().width(), 200);
  EXPECT_EQ(c.surface().height(), 150);
  c.OnDraw();
  c.ShowRectangle(20, 30, 150, 100);
  ASSERT_TRUE(WaitUntil([&] { return w.paintCount() > 0; }));
  const QImage img = w.grab().toImage().convertToFormat(QImage::Format_RGB32);
  ASSERT_EQ(img.size(), QSize(200, 150)) << "grabbed in device pixels";
  EXPECT_EQ(img.pixel(80, 30) & 0xFFFFFF, 0xFF0000u);
  // A surface scaled up by 2 would spread the line over two rows; white at y = 29 and y = 31 shows
  // that it fills row 30 alone.
  EXPECT_EQ(img.pixel(80, 29) & 0xFFFFFF, 0xFFFFFFu) << "no blur above the line";
  EXPECT_EQ(img.pixel(80, 31) & 0xFFFFFF, 0xFFFFFFu) << "no blur below the line";
  EXPECT_EQ(img.pixel(20, 60) & 0xFFFFFF, 0xFF0000u);
  EXPECT_EQ(img.pixel(21, 60) & 0xFFFFFF, 0xFFFFFFu);

  Recorder r;
  ASSERT_NE(c.AdviseMouseEvents(&r), 0u);
  QTest::mousePress(&w, Qt::LeftButton, Qt::NoModifier, QPoint(10, 15));
  QTest::mouseRelease(&w, Qt::LeftButton, Qt::NoModifier, QPoint(10, 15));
  ASSERT_FALSE(r.events.empty());
  // The press at (10,15) in Qt's coordinates is doubled to (20,30). It must also be the first
  // event recorded.
  EXPECT_EQ(r.events.front(), (Event{'D', LEFT_BUTTON, 0, 20, 30}));

  // resize() takes Qt's units, so 120 x 80 gives a surface of 240 x 160.
  w.resize(120, 80);
  EXPECT_EQ(c.surface().width(), 240);
  EXPECT_EQ(c.surface().height(), 160);
}

}  // namespace
}  // namespace tessaron
