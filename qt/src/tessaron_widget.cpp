#include "tessaron_qt/tessaron_widget.h"

#include <sys/eventfd.h>
#include <unistd.h>

#include <QFocusEvent>
#include <QKeyEvent>
#include <QMetaMethod>
#include <QMouseEvent>
#include <QPaintEvent>
#include <QPainter>
#include <QSocketNotifier>
#include <QTimer>
#include <atomic>
#include <cerrno>
#include <chrono>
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

// The control's mouse events, handed on as the widget's signals.
class WidgetMouseSink final : public MouseEventSink {
 public:
  explicit WidgetMouseSink(TessaronWidget* widget) : widget_(widget) {}
  void MouseDown(short button, short shift, int32_t x, int32_t y) override {
    emit widget_->mouseDown(button, shift, QPoint(x, y));
  }
  void MouseMove(short button, short shift, int32_t x, int32_t y) override {
    emit widget_->mouseMoved(button, shift, QPoint(x, y));
  }
  void MouseUp(short button, short shift, int32_t x, int32_t y) override {
    emit widget_->mouseUp(button, shift, QPoint(x, y));
  }

 private:
  TessaronWidget* widget_;
};

class TessaronWidget::Private {
 public:
  Private(TessaronWidget* widget, int width, int height)
      : services_(widget), hint_(width, height), mouse_(widget) {}

  QtHostServices services_;
  std::unique_ptr<CTessaronCtrl> ctrl_;
  QSize hint_;
  bool followSize_ = false;
  bool inOwnResize_ = false;
  int wakeFd_ = -1;
  QSocketNotifier* notifier_ = nullptr;
  std::atomic<bool> pending_{false};
  std::atomic<int64_t> firstInvalidateNs_{0};
  std::atomic<uint64_t> paints_{0};
  std::atomic<uint64_t> invalidations_{0};
  std::atomic<int64_t> lastDelayUs_{0};
  std::atomic<int64_t> maxDelayUs_{0};
  // The surface wrapped without a copy; made again only when the surface's buffer changes.
  QImage frame_;
  const void* frameBits_ = nullptr;
  WidgetMouseSink mouse_;
  DWORD mouseCookie_ = 0;
  bool preview_ = false;
  unsigned long errors_ = 0;  // the control's error count last seen
  QTimer* errorWatch_ = nullptr;
};

TessaronWidget::TessaronWidget(QWidget* parent, int width, int height)
    : QWidget(parent), d_(std::make_unique<Private>(this, width, height)) {
  setAttribute(Qt::WA_OpaquePaintEvent);  // the surface covers the widget; nothing to erase first
  setFocusPolicy(Qt::StrongFocus);
  setMouseTracking(true);  // MouseMove without a button held, as the control's window gets it

  d_->wakeFd_ = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
  if (d_->wakeFd_ >= 0) {
    d_->notifier_ = new QSocketNotifier(d_->wakeFd_, QSocketNotifier::Read, this);
    connect(d_->notifier_, &QSocketNotifier::activated, this, [this] { onWake(); });
  }
  d_->services_.setInvalidateHandler([this] { invalidate(); });
  d_->services_.setResizeHandler([this](int w, int h) { onResizeRequest(w, h); });
  d_->ctrl_ = std::make_unique<CTessaronCtrl>(d_->services_, width, height);
  d_->mouseCookie_ = d_->ctrl_->AdviseMouseEvents(&d_->mouse_);
  d_->errors_ = d_->ctrl_->GetErrorCount();
  d_->services_.setDeviceIndexSource([this] {
    return d_->ctrl_ && d_->ctrl_->GetMode() == 0 ? static_cast<int>(d_->ctrl_->GetDriver()) : -1;
  });
  const qreal dpr = devicePixelRatioF();
  d_->hint_ = QSize(static_cast<int>(std::ceil(width / dpr)), static_cast<int>(std::ceil(height / dpr)));
  resize(d_->hint_);
}

TessaronWidget::~TessaronWidget() {
  // The control stops its streaming thread before it goes; its last invalidations still find the
  // wake-up descriptor open.
  d_->ctrl_.reset();
  d_->services_.setInvalidateHandler(nullptr);
  d_->services_.setResizeHandler(nullptr);
  d_->services_.setDeviceIndexSource(nullptr);
  delete d_->notifier_;
  d_->notifier_ = nullptr;
  if (d_->wakeFd_ >= 0) ::close(d_->wakeFd_);
}

CTessaronCtrl& TessaronWidget::control() { return *d_->ctrl_; }
QtHostServices& TessaronWidget::services() { return d_->services_; }
void TessaronWidget::setFollowSize(bool follow) { d_->followSize_ = follow; }
bool TessaronWidget::followSize() const { return d_->followSize_; }

int TessaronWidget::driver() const { return static_cast<int>(d_->ctrl_->GetDriver()); }

void TessaronWidget::setDriver(int driver) {
  if (driver == this->driver()) return;
  d_->ctrl_->SetDriver(driver);
  checkError();
  if (this->driver() == driver) emit driverChanged(driver);
}

QSize TessaronWidget::controlSize() const {
  return QSize(static_cast<int>(d_->ctrl_->GetControlWidth()),
               static_cast<int>(d_->ctrl_->GetControlHeight()));
}

void TessaronWidget::setControlSize(const QSize& size) {
  d_->ctrl_->SetControlWidth(size.width());
  d_->ctrl_->SetControlHeight(size.height());
  checkError();
}

bool TessaronWidget::preview() const { return d_->preview_; }

bool TessaronWidget::setPreview(bool on) {
  CTessaronCtrl& c = *d_->ctrl_;
  if (on && !c.GetCaptureStatistics().connected) {
    c.SetMode(0);
    if (c.Init() != VARIANT_TRUE) {
      checkError();
      return false;
    }
  }
  const bool ok = c.SetPreview(on ? VARIANT_TRUE : VARIANT_FALSE) == VARIANT_TRUE;
  checkError();
  if (ok && d_->preview_ != on) {
    d_->preview_ = on;
    emit previewChanged(on);
  }
  return ok;
}

bool TessaronWidget::scaled() const { return d_->ctrl_->GetScaledDisplay() == VARIANT_TRUE; }
void TessaronWidget::setScaled(bool scaled) {
  d_->ctrl_->SetScaledDisplay(scaled ? VARIANT_TRUE : VARIANT_FALSE);
}

void TessaronWidget::checkError() {
  const unsigned long count = d_->ctrl_->GetErrorCount();
  if (count == d_->errors_) return;
  d_->errors_ = count;
  emit errorOccurred(static_cast<int>(d_->ctrl_->GetLastErrorNum()),
                     QString::fromStdString(d_->ctrl_->GetLastErrorString()),
                     QString::fromStdString(d_->ctrl_->GetLastErrorDetail()));
}

void TessaronWidget::connectNotify(const QMetaMethod& signal) {
  QWidget::connectNotify(signal);
  if (signal == QMetaMethod::fromSignal(&TessaronWidget::errorOccurred) && d_->errorWatch_ == nullptr) {
    // The host's own calls on control() record errors too: looked for a few times a second.
    d_->errors_ = d_->ctrl_->GetErrorCount();
    d_->errorWatch_ = new QTimer(this);
    connect(d_->errorWatch_, &QTimer::timeout, this, [this] { checkError(); });
    d_->errorWatch_->start(200);
  }
}
uint64_t TessaronWidget::paintCount() const { return d_->paints_.load(); }
uint64_t TessaronWidget::invalidationCount() const { return d_->invalidations_.load(); }
int64_t TessaronWidget::lastPaintDelayUs() const { return d_->lastDelayUs_.load(); }
int64_t TessaronWidget::maxPaintDelayUs() const { return d_->maxDelayUs_.load(); }

QSize TessaronWidget::sizeHint() const { return d_->hint_; }

QSize TessaronWidget::deviceSize() const {
  const qreal dpr = devicePixelRatioF();
  return QSize(qRound(width() * dpr), qRound(height() * dpr));
}

void TessaronWidget::invalidate() {
  d_->invalidations_.fetch_add(1, std::memory_order_relaxed);
  int64_t none = 0;
  d_->firstInvalidateNs_.compare_exchange_strong(none, NowNs());
  if (d_->pending_.exchange(true)) return;  // a repaint is already on its way: it will show this picture
  if (d_->wakeFd_ < 0) {
    QMetaObject::invokeMethod(
        this, [this] { onWake(); }, Qt::QueuedConnection);
    return;
  }
  const uint64_t one = 1;
  ssize_t n;
  do {
    n = ::write(d_->wakeFd_, &one, sizeof(one));
  } while (n < 0 && errno == EINTR);
}

void TessaronWidget::onWake() {
  if (d_->wakeFd_ >= 0) {
    uint64_t count;
    while (::read(d_->wakeFd_, &count, sizeof(count)) < 0 && errno == EINTR) {
    }
  }
  if (!isVisible()) {
    // Nothing to paint on: let the next invalidation wake us again.
    d_->pending_ = false;
    d_->firstInvalidateNs_ = 0;
    return;
  }
  update();
}

void TessaronWidget::paintEvent(QPaintEvent* event) {
  // Cleared before the surface is read: an invalidation from now on asks for one more paint.
  d_->pending_ = false;
  const int64_t first = d_->firstInvalidateNs_.exchange(0);
  QPainter painter(this);
  Surface& surface = d_->ctrl_->surface();
  const qreal dpr = devicePixelRatioF();
  QSizeF shown;
  {
    std::lock_guard<std::mutex> lock(surface.lock());
    if (surface.width() > 0 && surface.height() > 0) {
      const void* bits = surface.pixels();
      if (bits != d_->frameBits_ || d_->frame_.width() != surface.width() ||
          d_->frame_.height() != surface.height()) {
        d_->frame_ = QImage(static_cast<const uchar*>(bits), surface.width(), surface.height(),
                            static_cast<qsizetype>(surface.stride()) * 4, QImage::Format_RGB32);
        d_->frameBits_ = bits;
      }
      d_->frame_.setDevicePixelRatio(dpr);  // one surface pixel per device pixel
      painter.drawImage(QPointF(0, 0), d_->frame_);
      shown = QSizeF(surface.width() / dpr, surface.height() / dpr);
    } else {
      d_->frame_ = QImage();
      d_->frameBits_ = nullptr;
    }
  }
  // Whatever the surface does not cover (between a resize and the control's new surface).
  const QRectF all(rect());
  if (shown.width() < all.width())
    painter.fillRect(QRectF(shown.width(), 0, all.width() - shown.width(), all.height()), Qt::black);
  if (shown.height() < all.height())
    painter.fillRect(QRectF(0, shown.height(), shown.width(), all.height() - shown.height()), Qt::black);
  (void)event;
  d_->paints_.fetch_add(1, std::memory_order_relaxed);
  if (first != 0) {
    const int64_t us = (NowNs() - first) / 1000;
    d_->lastDelayUs_ = us;
    if (us > d_->maxDelayUs_.load()) d_->maxDelayUs_ = us;
  }
  emit presented();
  if (!d_->frame_.isNull() && isSignalConnected(QMetaMethod::fromSignal(&TessaronWidget::frameReady)))
    emit frameReady(d_->frame_);
}

void TessaronWidget::resizeEvent(QResizeEvent* event) {
  QWidget::resizeEvent(event);
  const QSize d = deviceSize();
  Surface& surface = d_->ctrl_->surface();
  if (d.width() != surface.width() || d.height() != surface.height())
    d_->ctrl_->OnSize(d.width(), d.height());
  if (d_->followSize_ && !d_->inOwnResize_ &&
      (d_->ctrl_->GetControlWidth() != d.width() || d_->ctrl_->GetControlHeight() != d.height())) {
    d_->inOwnResize_ = true;
    d_->ctrl_->SetControlWidth(d.width());
    d_->ctrl_->SetControlHeight(d.height());
    d_->inOwnResize_ = false;
  }
}

void TessaronWidget::onResizeRequest(int width, int height) {
  if (d_->inOwnResize_) return;
  const qreal dpr = devicePixelRatioF();
  const QSize logical(static_cast<int>(std::ceil(width / dpr)), static_cast<int>(std::ceil(height / dpr)));
  d_->hint_ = logical;
  updateGeometry();
  if (size() != logical && (isWindow() || parentWidget() == nullptr || parentWidget()->layout() == nullptr))
    resize(logical);
}

void TessaronWidget::forwardModifiers(Qt::KeyboardModifiers modifiers) {
  short state = 0;
  if (modifiers & Qt::ShiftModifier) state |= SHIFT_MASK;
  if (modifiers & Qt::ControlModifier) state |= CTRL_MASK;
  if (modifiers & Qt::AltModifier) state |= ALT_MASK;
  d_->ctrl_->SetKeyState(state);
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
  forwardModifiers(event->modifiers());
  LONG x, y;
  mapPosition(event, x, y);
  const uint32_t flags = mouseFlags(event);
  switch (event->button()) {
    case Qt::LeftButton:
      d_->ctrl_->OnLButtonDown(flags, x, y);
      break;
    case Qt::RightButton:
      d_->ctrl_->OnRButtonDown(flags, x, y);
      break;
    case Qt::MiddleButton:
      d_->ctrl_->OnMButtonDown(flags, x, y);
      break;
    default:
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
      d_->ctrl_->OnLButtonUp(flags, x, y);
      break;
    case Qt::RightButton:
      d_->ctrl_->OnRButtonUp(flags, x, y);
      break;
    case Qt::MiddleButton:
      d_->ctrl_->OnMButtonUp(flags, x, y);
      break;
    default:
      QWidget::mouseReleaseEvent(event);
      return;
  }
  event->accept();
}

void TessaronWidget::mouseDoubleClickEvent(QMouseEvent* event) {
  forwardModifiers(event->modifiers());
  LONG x, y;
  mapPosition(event, x, y);
  const uint32_t flags = mouseFlags(event);
  switch (event->button()) {
    case Qt::LeftButton:
      d_->ctrl_->OnLButtonDblClk(flags, x, y);
      break;
    case Qt::RightButton:
      d_->ctrl_->OnRButtonDblClk(flags, x, y);
      break;
    case Qt::MiddleButton:
      d_->ctrl_->OnMButtonDblClk(flags, x, y);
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
  d_->ctrl_->OnMouseMove(mouseFlags(event), x, y);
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
    d_->ctrl_->OnKeyDown(vk);
    event->accept();
    return;
  }
  QWidget::keyPressEvent(event);
}

void TessaronWidget::keyReleaseEvent(QKeyEvent* event) {
  if (const uint32_t vk = VirtualKey(event->key())) {
    d_->ctrl_->OnKeyUp(vk);
    event->accept();
    return;
  }
  QWidget::keyReleaseEvent(event);
}

void TessaronWidget::focusOutEvent(QFocusEvent* event) {
  d_->ctrl_->OnKillFocus();
  // A popup or another window took the mouse while a button was held: the capture is gone.
  if (d_->ctrl_->HasMouseCapture() && event->reason() != Qt::TabFocusReason) d_->ctrl_->OnCaptureChanged();
  QWidget::focusOutEvent(event);
}

void TessaronWidget::hideEvent(QHideEvent* event) {
  if (d_->ctrl_->HasMouseCapture()) d_->ctrl_->OnCaptureChanged();
  QWidget::hideEvent(event);
}

bool TessaronWidget::event(QEvent* event) {
  if (event->type() == QEvent::ScreenChangeInternal) {
    // Another screen may have another device pixel ratio: the client size in device pixels changes.
    const bool result = QWidget::event(event);
    const QSize d = deviceSize();
    if (d.width() != d_->ctrl_->surface().width() || d.height() != d_->ctrl_->surface().height())
      d_->ctrl_->OnSize(d.width(), d.height());
    return result;
  }
  return QWidget::event(event);
}

}  // namespace tessaron
