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

 protected:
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
