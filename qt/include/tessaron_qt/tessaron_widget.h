// TessaronWidget: the control inside a Qt widget. It owns a CTessaronCtrl on its own QtHostServices,
// presents the control's surface, forwards mouse buttons, moves, modifier keys and focus to it (so the
// control's MouseDown, MouseMove and MouseUp reach every sink, in picture coordinates when the live
// picture is scaled), and answers the control's resize requests.
//
// Pixels: the control's client size is the widget's size in device pixels, and the surface is shown
// 1:1 in device pixels (no second scaling, so a scaled preview is smoothed once, by the control).
// Positions handed to the control are device pixels too.
//
// Repaints: the control may invalidate from its streaming thread. An invalidation only wakes the GUI
// thread once (an eventfd behind a QSocketNotifier); further invalidations before the next paint are
// merged, so there is never more than one repaint pending and nothing queues up when the GUI thread is
// slow: the next paint shows the newest picture and the ones between are skipped. No memory is
// allocated per invalidation or per paint by the widget.
#pragma once

#include <QImage>
#include <QSize>
#include <QWidget>
#include <cstdint>
#include <memory>

#include "tessaron/tessaron_ctrl.h"
#include "tessaron_qt/export.h"
#include "tessaron_qt/qt_host_services.h"

namespace tessaron {

class TESSARON_QT_API TessaronWidget : public QWidget {
  Q_OBJECT
  // The control's Driver property (the capture device, see ListVideoDevices).
  Q_PROPERTY(int driver READ driver WRITE setDriver NOTIFY driverChanged)
  // The control's ControlWidth x ControlHeight: the size a live picture is fitted to, device pixels.
  Q_PROPERTY(QSize controlSize READ controlSize WRITE setControlSize)
  // The live preview (connects the driver first when needed).
  Q_PROPERTY(bool preview READ preview WRITE setPreview NOTIFY previewChanged)
  // The control's ScaledDisplay: the live picture fitted with its aspect, else 1:1.
  Q_PROPERTY(bool scaled READ scaled WRITE setScaled)
  Q_PROPERTY(bool followSize READ followSize WRITE setFollowSize)

 public:
  // width x height: the control's first client size, in device pixels.
  explicit TessaronWidget(QWidget* parent = nullptr, int width = 384, int height = 288);
  ~TessaronWidget() override;

  CTessaronCtrl& control();
  QtHostServices& services();

  // Thread-safe: schedules one repaint (merged with any already pending).
  void invalidate();

  // With follow on, a resize of the widget also sets the control's ControlWidth and ControlHeight, so
  // that a live picture is fitted anew to the new size (default off: the control keeps its properties).
  void setFollowSize(bool follow);
  bool followSize() const;

  int driver() const;
  void setDriver(int driver);
  QSize controlSize() const;
  void setControlSize(const QSize& size);
  bool preview() const;
  // On: Init (in Video mode) when the control is not connected yet, then the preview. False, with
  // errorOccurred, when that fails.
  bool setPreview(bool on);
  bool scaled() const;
  void setScaled(bool scaled);

  // Counters, for status bars and tests: repaints done, invalidations received, and the time from the
  // first invalidation after a paint to that paint (the last one and the largest, in microseconds).
  uint64_t paintCount() const;
  uint64_t invalidationCount() const;
  int64_t lastPaintDelayUs() const;
  int64_t maxPaintDelayUs() const;

  QSize sizeHint() const override;

 signals:
  // After each paint of the surface (GUI thread).
  void presented();
  // After each paint: the picture shown, a shallow image of the control's surface (no copy is made;
  // the streaming thread may draw the next picture into it while the slot runs, and a resize frees it).
  // copy() it to keep it. Emitted only while something is connected.
  void frameReady(const QImage& frame);
  // The control recorded an error (its number, text and reason); checked after each of the widget's
  // own calls and a few times a second while something is connected.
  void errorOccurred(int number, const QString& text, const QString& detail);
  // The control's mouse events, in picture coordinates when a live picture is scaled (as the control's
  // MouseDown, MouseMove and MouseUp sinks get them): button 1 left, 2 right, 4 middle; shift the
  // modifier keys (1 Shift, 2 Ctrl, 4 Alt).
  void mouseDown(int button, int shift, const QPoint& position);
  void mouseMoved(int button, int shift, const QPoint& position);
  void mouseUp(int button, int shift, const QPoint& position);
  void driverChanged(int driver);
  void previewChanged(bool on);

 protected:
  void connectNotify(const QMetaMethod& signal) override;
  void paintEvent(QPaintEvent* event) override;
  void resizeEvent(QResizeEvent* event) override;
  void mousePressEvent(QMouseEvent* event) override;
  void mouseReleaseEvent(QMouseEvent* event) override;
  void mouseMoveEvent(QMouseEvent* event) override;
  void mouseDoubleClickEvent(QMouseEvent* event) override;
  void keyPressEvent(QKeyEvent* event) override;
  void keyReleaseEvent(QKeyEvent* event) override;
  void focusOutEvent(QFocusEvent* event) override;
  void hideEvent(QHideEvent* event) override;
  bool event(QEvent* event) override;

 private:
  void checkError();
  void onWake();
  void onResizeRequest(int width, int height);
  QSize deviceSize() const;
  void forwardModifiers(Qt::KeyboardModifiers modifiers);
  uint32_t mouseFlags(const QMouseEvent* event) const;
  void mapPosition(const QMouseEvent* event, LONG& x, LONG& y) const;

  class Private;
  const std::unique_ptr<Private> d_;
};

}  // namespace tessaron
