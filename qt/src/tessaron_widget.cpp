/*
 * Hosts a CTessaronCtrl in a Qt widget, painting its surface and passing it mouse, key, focus and
 * size events. A change of the picture takes the path invalidate(), the eventfd, onWake() on the
 * GUI thread, update() and paintEvent(), and pending_ merges requests made while a repaint is
 * outstanding. The control works in device pixels and Qt in logical ones, so sizes and positions
 * are converted at this border. The control calls back through handlers in services_, which are
 * set before it is built and cleared after it is gone.
 */
#include "tessaron_qt/tessaron_widget.h"

#include <sys/eventfd.h>
#include <unistd.h>

#include <QFocusEvent>
#include <QKeyEvent>
#include <QMouseEvent>
#include <QPaintEvent>
#include <QPainter>
#include <QSocketNotifier>
#include <cerrno>
#include <cmath>
#include <mutex>

#include "tessaron/events.h"
#include "tessaron/surface.h"

namespace tessaron {

namespace {

// A steady clock, so paint delays stay right when the system time is set.
int64_t NowNs() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

}  // namespace

TessaronWidget::TessaronWidget(QWidget* parent, int width, int height)
    : QWidget(parent), services_(this), hint_(width, height) {
  setAttribute(Qt::WA_OpaquePaintEvent);  // the surface covers the widget; nothing to erase first
  setFocusPolicy(Qt::StrongFocus);
  setMouseTracking(true);  // MouseMove without a button held, as the control's window gets it

  // Non-blocking, so a read with nothing to fetch returns at once instead of stopping the GUI
  // thread.
  wakeFd_ = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
  if (wakeFd_ >= 0) {
    notifier_ = new QSocketNotifier(wakeFd_, QSocketNotifier::Read, this);
    connect(notifier_, &QSocketNotifier::activated, this, [this] { onWake(); });
  }
  services_.setInvalidateHandler([this] { invalidate(); });
  services_.setResizeHandler([this](int w, int h) { onResizeRequest(w, h); });
  ctrl_ = std::make_unique<CTessaronCtrl>(services_, width, height);
  // Gives the driver's index only while the control exists and is in mode 0, else -1.
  services_.setDeviceIndexSource(
      [this] { return ctrl_ && ctrl_->GetMode() == 0 ? static_cast<int>(ctrl_->GetDriver()) : -1; });
  const qreal dpr = devicePixelRatioF();
  // Rounded up so that the picture isn't cut: 320 pixels at a ratio of 1.5 give 214 logical, which
  // cover 321.
  hint_ = QSize(static_cast<int>(std::ceil(width / dpr)), static_cast<int>(std::ceil(height / dpr)));
  resize(hint_);
}

TessaronWidget::~TessaronWidget() {
  // The control stops its streaming thread before it goes; its last invalidations still find the
  // wake-up descriptor open.
  ctrl_.reset();
  services_.setInvalidateHandler(nullptr);
  services_.setResizeHandler(nullptr);
  services_.setDeviceIndexSource(nullptr);
  // The notifier watches the descriptor, so it has to go before the descriptor is closed.
  delete notifier_;
  notifier_ = nullptr;
  if (wakeFd_ >= 0) ::close(wakeFd_);
}

QSize TessaronWidget::sizeHint() const { return hint_; }

QSize TessaronWidget::deviceSize() const {
  const qreal dpr = devicePixelRatioF();
  return QSize(qRound(width() * dpr), qRound(height() * dpr));
}

// Runs on the streaming thread too, so it touches only atomics and the descriptor and leaves the
// painting to the GUI thread.
void TessaronWidget::invalidate() {
  invalidations_.fetch_add(1, std::memory_order_relaxed);
  int64_t none = 0;
  // Stores the time only if none is set, so the delay counts from the oldest of the merged
  // invalidations.
  firstInvalidateNs_.compare_exchange_strong(none, NowNs());
  if (pending_.exchange(true)) return;  // a repaint is already on its way: it will show this picture
  // Without a descriptor, a queued call brings onWake() to the widget's thread.
  if (wakeFd_ < 0) {
    QMetaObject::invokeMethod(
        this, [this] { onWake(); }, Qt::QueuedConnection);
    return;
  }
  const uint64_t one = 1;
  ssize_t n;
  do {
    // An interrupted write is repeated: pending_ is already set, so a lost wake-up would hold back
    // the later ones too.
    n = ::write(wakeFd_, &one, sizeof(one));
  } while (n < 0 && errno == EINTR);
}

void TessaronWidget::onWake() {
  if (wakeFd_ >= 0) {
    uint64_t count;
    // One read fetches the whole count and resets it to zero, however many writes came before.
    // Left unread, the descriptor would keep the notifier firing.
    while (::read(wakeFd_, &count, sizeof(count)) < 0 && errno == EINTR) {
    }
  }
  if (!isVisible()) {
    // Nothing to paint on: let the next invalidation wake us again.
    pending_ = false;
    // Dropped so that the time spent hidden isn't counted as paint delay.
    firstInvalidateNs_ = 0;
    return;
  }
  update();
}

void TessaronWidget::paintEvent(QPaintEvent* event) {
  // Cleared before the surface is read: an invalidation from now on asks for one more paint.
  pending_ = false;
  // Zero means that Qt asked for this paint without an invalidation; then no delay is measured.
  const int64_t first = firstInvalidateNs_.exchange(0);
  QPainter painter(this);
  Surface& surface = ctrl_->surface();
  const qreal dpr = devicePixelRatioF();
  QSizeF shown;
  {
    // frame_ refers to the surface's own pixels without copying them, so the lock is held until
    // they are drawn.
    std::lock_guard<std::mutex> lock(surface.lock());
    if (surface.width() > 0 && surface.height() > 0) {
      const void* bits = surface.pixels();
      // The wrapper is built anew only when the pixels have moved or the size has changed.
      if (bits != frameBits_ || frame_.width() != surface.width() || frame_.height() != surface.height()) {
        frame_ = QImage(static_cast<const uchar*>(bits), surface.width(), surface.height(),
                        static_cast<qsizetype>(surface.stride()) * 4, QImage::Format_RGB32);
        frameBits_ = bits;
      }
      frame_.setDevicePixelRatio(dpr);  // one surface pixel per device pixel
      painter.drawImage(QPointF(0, 0), frame_);
      shown = QSizeF(surface.width() / dpr, surface.height() / dpr);
    } else {
      frame_ = QImage();
      frameBits_ = nullptr;
    }
  }
  // Whatever the surface does not cover (between a resize and the control's new surface).
  const QRectF all(rect());
  // The right strip has the full height and the lower one only the picture's width, so they don't
  // overlap. A 300 x 200 picture in 320 x 240 leaves 20 x 240 and 300 x 40. Without a surface,
  // shown is Qt's invalid size of -1 x -1, and the right strip covers the whole widget.
  if (shown.width() < all.width())
    painter.fillRect(QRectF(shown.width(), 0, all.width() - shown.width(), all.height()), Qt::white);
  if (shown.height() < all.height())
    painter.fillRect(QRectF(0, shown.height(), shown.width(), all.height() - shown.height()), Qt::white);
  (void)event;
  paints_.fetch_add(1, std::memory_order_relaxed);
  if (first != 0) {
    const int64_t us = (NowNs() - first) / 1000;
    lastDelayUs_ = us;
    if (us > maxDelayUs_.load()) maxDelayUs_ = us;
  }
  emit presented();
}

void TessaronWidget::resizeEvent(QResizeEvent* event) {
  QWidget::resizeEvent(event);
  const QSize d = deviceSize();
  Surface& surface = ctrl_->surface();
  if (d.width() != surface.width() || d.height() != surface.height()) ctrl_->OnSize(d.width(), d.height());
  if (followSize_ && !inOwnResize_ &&
      (ctrl_->GetControlWidth() != d.width() || ctrl_->GetControlHeight() != d.height())) {
    // Width and height are set one after the other. A resize request in between would carry the
    // new width with the old height, so onResizeRequest() ignores requests while this is set.
    inOwnResize_ = true;
    ctrl_->SetControlWidth(d.width());
    ctrl_->SetControlHeight(d.height());
    inOwnResize_ = false;
  }
}

void TessaronWidget::onResizeRequest(int width, int height) {
  if (inOwnResize_) return;
  const qreal dpr = devicePixelRatioF();
  const QSize logical(static_cast<int>(std::ceil(width / dpr)), static_cast<int>(std::ceil(height / dpr)));
  // Set before updateGeometry(), which makes a parent's layout ask sizeHint() again.
  hint_ = logical;
  updateGeometry();
  // A widget inside a layout leaves its size to that layout; otherwise it resizes itself.
  if (size() != logical && (isWindow() || parentWidget() == nullptr || parentWidget()->layout() == nullptr))
    resize(logical);
}

void TessaronWidget::forwardModifiers(Qt::KeyboardModifiers modifiers) {
  short state = 0;
  if (modifiers & Qt::ShiftModifier) state |= SHIFT_MASK;
  if (modifiers & Qt::ControlModifier) state |= CTRL_MASK;
  if (modifiers & Qt::AltModifier) state |= ALT_MASK;
  ctrl_->SetKeyState(state);
}

// Qt's buttons() gives the state after the event: a pressed button is included, a released one no
// longer is.
uint32_t TessaronWidget::mouseFlags(const QMouseEvent* event) const {
  uint32_t flags = 0;
  const Qt::MouseButtons held = event->buttons();
  if (held & Qt::LeftButton) flags |= MK_LBUTTON;
  if (held & Qt::RightButton) flags |= MK_RBUTTON;
  if (held & Qt::MiddleButton) flags |= MK_MBUTTON;
  if (event->modifiers() & Qt::ShiftModifier) flags |= MK_SHIFT;
  if (event->modifiers() & Qt::ControlModifier) flags |= MK_CONTROL;
  return flags;
}

void TessaronWidget::mapPosition(const QMouseEvent* event, LONG& x, LONG& y) const {
  const qreal dpr = devicePixelRatioF();
  // floor() keeps positions left of or above the widget, as in a drag outside it, negative: -0.5
  // becomes -1, where a cast would give 0.
  const QPointF p = event->position() * dpr;
  x = static_cast<LONG>(std::floor(p.x()));
  y = static_cast<LONG>(std::floor(p.y()));
}

void TessaronWidget::mousePressEvent(QMouseEvent* event) {
  // The modifiers go first, so the control has the current ones when it handles the button.
  forwardModifiers(event->modifiers());
  LONG x, y;
  mapPosition(event, x, y);
  const uint32_t flags = mouseFlags(event);
  switch (event->button()) {
    case Qt::LeftButton:
      ctrl_->OnLButtonDown(flags, x, y);
      break;
    case Qt::RightButton:
      ctrl_->OnRButtonDown(flags, x, y);
      break;
    case Qt::MiddleButton:
      ctrl_->OnMButtonDown(flags, x, y);
      break;
    default:
      // Other buttons go to the base class, which ignores them so that the parent can have them.
      QWidget::mousePressEvent(event);
      return;
  }
  event->accept();
}

void TessaronWidget::mouseReleaseEvent(QMouseEvent* event) {
  forwardModifiers(event->modifiers());
  LONG x, y;
  mapPosition(event, x, y);
  const uint32_t flags = mouseFlags(event);
  switch (event->button()) {
    case Qt::LeftButton:
      ctrl_->OnLButtonUp(flags, x, y);
      break;
    case Qt::RightButton:
      ctrl_->OnRButtonUp(flags, x, y);
      break;
    case Qt::MiddleButton:
      ctrl_->OnMButtonUp(flags, x, y);
      break;
    default:
      QWidget::mouseReleaseEvent(event);
      return;
  }
  event->accept();
}

// Qt sends this in place of the second press, so the control gets down, up, double click, up.
void TessaronWidget::mouseDoubleClickEvent(QMouseEvent* event) {
  forwardModifiers(event->modifiers());
  LONG x, y;
  mapPosition(event, x, y);
  const uint32_t flags = mouseFlags(event);
  switch (event->button()) {
    case Qt::LeftButton:
      ctrl_->OnLButtonDblClk(flags, x, y);
      break;
    case Qt::RightButton:
      ctrl_->OnRButtonDblClk(flags, x, y);
      break;
    case Qt::MiddleButton:
      ctrl_->OnMButtonDblClk(flags, x, y);
      break;
    default:
      QWidget::mouseDoubleClickEvent(event);
      return;
  }
  event->accept();
}

void TessaronWidget::mouseMoveEvent(QMouseEvent* event) {
  forwardModifiers(event->modifiers());
  LONG x, y;
  mapPosition(event, x, y);
  ctrl_->OnMouseMove(mouseFlags(event), x, y);
  event->accept();
}

namespace {

// Zero stands for a key the control isn't told about; the callers pass such keys on to QWidget.
uint32_t VirtualKey(int key) {
  switch (key) {
    case Qt::Key_Shift:
      return VK_SHIFT;
    case Qt::Key_Control:
      return VK_CONTROL;
    case Qt::Key_Alt:
      return VK_MENU;
    default:
      return 0;
  }
}

}  // namespace

void TessaronWidget::keyPressEvent(QKeyEvent* event) {
  if (const uint32_t vk = VirtualKey(event->key())) {
    ctrl_->OnKeyDown(vk);
    event->accept();
    return;
  }
  QWidget::keyPressEvent(event);
}

void TessaronWidget::keyReleaseEvent(QKeyEvent* event) {
  if (const uint32_t vk = VirtualKey(event->key())) {
    ctrl_->OnKeyUp(vk);
    event->accept();
    return;
  }
  QWidget::keyReleaseEvent(event);
}

void TessaronWidget::focusOutEvent(QFocusEvent* event) {
  ctrl_->OnKillFocus();
  // A popup or another window took the mouse while a button was held: the capture is gone.
  if (ctrl_->HasMouseCapture() && event->reason() != Qt::TabFocusReason) ctrl_->OnCaptureChanged();
  QWidget::focusOutEvent(event);
}

void TessaronWidget::hideEvent(QHideEvent* event) {
  // A hidden widget can't count on the button's release, so a drag in progress is ended here.
  if (ctrl_->HasMouseCapture()) ctrl_->OnCaptureChanged();
  QWidget::hideEvent(event);
}

// Moving from ratio 1 to 2 turns 320 logical pixels from 320 into 640 device pixels without a
// change of the logical size, so resizeEvent() can't be relied on here.
bool TessaronWidget::event(QEvent* event) {
  if (event->type() == QEvent::ScreenChangeInternal) {
    // Another screen may have another device pixel ratio: the client size in device pixels changes.
    const bool result = QWidget::event(event);
    const QSize d = deviceSize();
    if (d.width() != ctrl_->surface().width() || d.height() != ctrl_->surface().height())
      ctrl_->OnSize(d.width(), d.height());
    return result;
  }
  return QWidget::event(event);
}

}  // namespace tessaron
