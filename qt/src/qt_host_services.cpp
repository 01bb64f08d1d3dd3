/*
 * Carries out the control's requests for dialogs, windows, clipboard and repaints with Qt Widgets.
 * Modal requests run a nested event loop on the GUI thread and return the user's answer; from
 * another thread they return at once with a fixed result, or, for a message box, queue it for
 * later. Modeless windows are kept in a map keyed by their model's address, from createModeless()
 * to destroyModeless(). Clipboard mirroring is shared by the instances in the process and counted
 * in g_liveServices, while resize and repaint requests pass straight to the installed handlers.
 */
#include "tessaron_qt/qt_host_services.h"

#include <QApplication>
#include <QClipboard>
#include <QDesktopServices>
#include <QFileDialog>
#include <QImage>
#include <QMessageBox>
#include <QPointer>
#include <QPushButton>
#include <QThread>
#include <QUrl>
#include <cstdio>
#include <cstring>
#include <map>

#include "field_dialog.h"
#include "template_window.h"

namespace tessaron {

namespace {

QMessageBox::Icon ToQtIcon(MessageIcon icon) {
  switch (icon) {
    case MessageIcon::None:
      return QMessageBox::NoIcon;
    case MessageIcon::Exclamation:
      return QMessageBox::Warning;
    case MessageIcon::Information:
      return QMessageBox::Information;
    case MessageIcon::Question:
      return QMessageBox::Question;
    case MessageIcon::Error:
      return QMessageBox::Critical;
  }
  return QMessageBox::NoIcon;
}

QMessageBox::StandardButtons ToQtButtons(MessageButtons buttons) {
  switch (buttons) {
    case MessageButtons::Ok:
      return QMessageBox::Ok;
    case MessageButtons::OkCancel:
      return QMessageBox::Ok | QMessageBox::Cancel;
    case MessageButtons::YesNo:
      return QMessageBox::Yes | QMessageBox::No;
    case MessageButtons::YesNoCancel:
      return QMessageBox::Yes | QMessageBox::No | QMessageBox::Cancel;
  }
  return QMessageBox::Ok;
}

// The set of buttons matters only when the box returns something other than one of the four known
// buttons.
MessageAnswer FromQtButton(int button, MessageButtons buttons) {
  switch (button) {
    case QMessageBox::Ok:
      return MessageAnswer::Ok;
    case QMessageBox::Cancel:
      return MessageAnswer::Cancel;
    case QMessageBox::Yes:
      return MessageAnswer::Yes;
    case QMessageBox::No:
      return MessageAnswer::No;
    default:
      // Closed with Escape or the close box: the box's cancelling answer.
      if (buttons == MessageButtons::YesNo) return MessageAnswer::No;
      return buttons == MessageButtons::Ok ? MessageAnswer::Ok : MessageAnswer::Cancel;
  }
}

// The caller settles the box's lifetime: the modal path deletes it after exec(), the queued one
// lets it delete itself on closing.
QMessageBox* MakeBox(const MessageBoxRequest& request, QWidget* parent) {
  auto* box = new QMessageBox(ToQtIcon(request.icon), QString::fromStdString(request.caption),
                              QString::fromStdString(request.text), ToQtButtons(request.buttons), parent);
  box->setObjectName("tessaron-message");
  // Otherwise Qt guesses the format, and text that looks like markup would be rendered instead of
  // shown as written.
  box->setTextFormat(Qt::PlainText);
  return box;
}

// A CF_DIB block (header, colour table, bits) as an image: the block behind a bitmap file header.
QImage ImageFromDib(const std::vector<uint8_t>& dib) {
  // 40 bytes is the size of a BITMAPINFOHEADER; the fields read below, at offsets 0, 14 and 32,
  // all lie within it.
  if (dib.size() < 40) return {};
  uint32_t headerSize, clrUsed;
  uint16_t bitCount;
  std::memcpy(&headerSize, dib.data(), 4);
  std::memcpy(&bitCount, dib.data() + 14, 2);
  std::memcpy(&clrUsed, dib.data() + 32, 4);
  if (headerSize < 40 || headerSize > dib.size()) return {};
  // A colour count of 0 means the full table for depths up to 8 bits, and no table above that.
  uint64_t colours = clrUsed != 0 ? clrUsed : (bitCount <= 8 ? (1u << bitCount) : 0);
  // Where the pixels start in the file: file header, info header, then 4 bytes per colour. An
  // 8-bit block with a 40-byte header and count 0 gives 14 + 40 + 4 * 256 = 1078; a 24-bit one
  // without a table gives 54.
  const uint64_t offBits = 14 + static_cast<uint64_t>(headerSize) + 4 * colours;
  QByteArray file;
  file.resize(static_cast<qsizetype>(14 + dib.size()));
  auto* p = reinterpret_cast<uint8_t*>(file.data());
  const uint32_t fileSize = static_cast<uint32_t>(file.size());
  const uint32_t off = static_cast<uint32_t>(offBits);
  const uint32_t zero = 0;
  // The 14-byte file header: signature, file size, a reserved zero field and the pixel offset.
  // memcpy is used because the fields at 2, 6 and 10 are not aligned for 32-bit access.
  p[0] = 'B';
  p[1] = 'M';
  std::memcpy(p + 2, &fileSize, 4);
  std::memcpy(p + 6, &zero, 4);
  std::memcpy(p + 10, &off, 4);
  std::memcpy(p + 14, dib.data(), dib.size());
  QImage image;
  // If Qt cannot read the data the image stays null, which the clipboard observer checks for.
  image.loadFromData(file, "BMP");
  return image;
}

}  // namespace

namespace {

// Services alive in this process (GUI thread): the clipboard's observer is set by the first and
// taken away by the last, so that a second widget going does not end the first one's mirroring.
int g_liveServices = 0;

}  // namespace

class QtHostServices::Private {
 public:
  // Becomes null by itself when the window is destroyed; dialogs opened after that simply have no
  // parent.
  QPointer<QWidget> window_;
  std::function<void()> invalidate_;
  std::function<void(int, int)> resize_;
  std::function<int()> deviceIndex_;
  // Keyed by address, so an entry must go through destroyModeless() before its model dies, or a
  // new model at the same address would find the old window. The pointer turns null when Qt
  // deletes the window along with its parent, while the entry stays.
  std::map<const ModelessWindow*, QPointer<QWidget>> modeless_;
};

QtHostServices::QtHostServices(QWidget* window, QObject* parent)
    : QObject(parent), d_(std::make_unique<Private>()) {
  d_->window_ = window;
  // The count is compared before it is raised, so only the instance that takes it from 0 to 1 goes
  // on to install the observer. The observer captures no instance and thus stays valid when the
  // first one goes before the others.
  if (g_liveServices++ > 0) return;
  // Every CF_DIB copy of the control goes to the desktop's clipboard too. The copy may be made on a
  // streaming thread: the image is made there and handed to the GUI thread.
  clipboard().setObserver([](const std::string& format, const std::vector<uint8_t>& data) {
    // Without an application object there is no event loop to hand the image to.
    if (format != "CF_DIB" || QCoreApplication::instance() == nullptr) return;
    QImage image = ImageFromDib(data);
    if (image.isNull()) return;
    // QClipboard may only be used on the GUI thread. The call is queued on the application object
    // rather than on a service, so it does not depend on any one instance still being alive.
    QMetaObject::invokeMethod(
        QCoreApplication::instance(),
        [image] {
          if (QClipboard* c = QGuiApplication::clipboard()) c->setImage(image);
        },
        Qt::QueuedConnection);
  });
}

QtHostServices::~QtHostServices() {
  if (--g_liveServices == 0) clipboard().setObserver(nullptr);
  // Windows that Qt has already deleted show up as null here, and deleting null does nothing.
  for (auto& [model, widget] : d_->modeless_) delete widget.data();
  d_->modeless_.clear();
}

void QtHostServices::setWindow(QWidget* window) { d_->window_ = window; }
QWidget* QtHostServices::window() const { return d_->window_.data(); }
// The handler is stored without a lock, so set it before other threads can call invalidate().
void QtHostServices::setInvalidateHandler(std::function<void()> handler) {
  d_->invalidate_ = std::move(handler);
}
void QtHostServices::setResizeHandler(std::function<void(int, int)> handler) {
  d_->resize_ = std::move(handler);
}
void QtHostServices::setDeviceIndexSource(std::function<int()> source) {
  d_->deviceIndex_ = std::move(source);
}
// The source is asked on each call, so a change of device is seen the next time a dialog opens.
int QtHostServices::deviceIndex() const { return d_->deviceIndex_ ? d_->deviceIndex_() : -1; }

bool QtHostServices::onGuiThread() const {
  return qApp != nullptr && QThread::currentThread() == qApp->thread();
}

// Shows the box in one of three ways: as text on stderr when there is no widget application,
// queued when called from another thread, or modally. The first two answer Ok whatever buttons
// were asked for, so a Yes/No caller must expect Ok as well.
MessageAnswer QtHostServices::messageBox(const MessageBoxRequest& request) {
  if (qobject_cast<QApplication*>(QCoreApplication::instance()) == nullptr) {
    std::fprintf(stderr, "%s: %s\n", request.caption.c_str(), request.text.c_str());
    return MessageAnswer::Ok;
  }
  if (!onGuiThread()) {
    // Not from here: the GUI thread may be waiting for this thread. Shown later, answered Ok now.
    MessageBoxRequest copy = request;
    // The box is made after this call has returned, so the request is copied, and the parent is
    // tracked in case it is destroyed in the meantime.
    QPointer<QWidget> parent = d_->window_;
    QMetaObject::invokeMethod(
        qApp,
        [copy, parent] {
          QMessageBox* box = MakeBox(copy, parent.data());
          // Nobody waits for this box, so it must free itself, and it does not block the other
          // windows.
          box->setAttribute(Qt::WA_DeleteOnClose);
          box->setModal(false);
          box->show();
        },
        Qt::QueuedConnection);
    return MessageAnswer::Ok;
  }
  QMessageBox* box = MakeBox(request, d_->window_.data());
  const int button = box->exec();
  delete box;
  return FromQtButton(button, request.buttons);
}

// Texts and patterns alternate between the bars. "Bitmap Files (*.bmp)|*.bmp|All Files|*.*||"
// gives "Bitmap Files (*.bmp)" and "All Files (*)"; the empty text after the last pair ends the
// loop.
QStringList QtHostServices::nameFilters(const std::string& filter) {
  QStringList out;
  const QStringList parts = QString::fromStdString(filter).split('|');
  // Stopping one short of the end drops a last text that has no pattern after it.
  for (qsizetype i = 0; i + 1 < parts.size(); i += 2) {
    QString text = parts[i].trimmed();
    if (text.isEmpty()) break;  // the closing "||"
    QStringList patterns;
    // In Qt "*.*" matches only names with a dot, so it becomes "*" to include files without an
    // extension.
    for (const QString& p : parts[i + 1].split(';', Qt::SkipEmptyParts))
      patterns << (p.trimmed() == "*.*" ? QStringLiteral("*") : p.trimmed());
    // "Bitmap Files (*.bmp)": the text's own pattern list gives way to the converted one.
    const qsizetype open = text.lastIndexOf('(');
    // A text that begins with its only parenthesis is kept whole, as cutting there would leave no
    // name.
    if (open > 0 && text.endsWith(')')) text = text.left(open).trimmed();
    out << QStringLiteral("%1 (%2)").arg(text, patterns.join(' '));
  }
  return out;
}

// An empty result stands for a cancelled dialog, a call from another thread and a process without
// widgets alike.
std::optional<std::string> QtHostServices::fileDialog(const FileDialogRequest& request) {
  if (!onGuiThread() || qobject_cast<QApplication*>(QCoreApplication::instance()) == nullptr)
    return std::nullopt;
  QFileDialog dialog(d_->window_.data(), QString::fromStdString(request.title));
  dialog.setObjectName("tessaron-file");
  // Qt's own dialog: the same everywhere, and it can be driven by tests.
  dialog.setOption(QFileDialog::DontUseNativeDialog, true);
  dialog.setAcceptMode(request.save ? QFileDialog::AcceptSave : QFileDialog::AcceptOpen);
  // An existing file is demanded only when opening with fileMustExist; otherwise a new name may be
  // typed.
  dialog.setFileMode(request.save || !request.fileMustExist ? QFileDialog::AnyFile
                                                            : QFileDialog::ExistingFile);
  // Qt asks before overwriting by default, so the option is needed only to switch that off.
  if (request.save && !request.overwritePrompt) dialog.setOption(QFileDialog::DontConfirmOverwrite, true);
  const QStringList filters = nameFilters(request.filter);
  if (!filters.isEmpty()) dialog.setNameFilters(filters);
  if (!request.defaultExtension.empty())
    dialog.setDefaultSuffix(QString::fromStdString(request.defaultExtension));
  if (!request.initialName.empty()) dialog.selectFile(QString::fromStdString(request.initialName));
  if (dialog.exec() != QDialog::Accepted) return std::nullopt;
  const QStringList files = dialog.selectedFiles();
  if (files.isEmpty()) return std::nullopt;
  return files.first().toStdString();
}

// The result tells only whether the user accepted; the values themselves come back in the
// request's fields. False also covers the cases in which no dialog could be shown.
bool QtHostServices::runDialog(DialogRequest& request) {
  if (!onGuiThread() || qobject_cast<QApplication*>(QCoreApplication::instance()) == nullptr) return false;
  qt::FieldDialog dialog(request, d_->window_.data(), deviceIndex());
  return dialog.exec() == QDialog::Accepted;
}

bool QtHostServices::createModeless(ModelessWindow& window) {
  if (!onGuiThread() || qobject_cast<QApplication*>(QCoreApplication::instance()) == nullptr) return false;
  // A second call for the same model keeps its live window. If that window has been deleted with
  // its parent, a new one takes over the entry below.
  if (auto it = d_->modeless_.find(&window); it != d_->modeless_.end() && it->second) return true;
  auto* w = new qt::TemplateWindow(window, d_->window_.data());
  d_->modeless_[&window] = w;
  return true;
}

void QtHostServices::showModeless(ModelessWindow& window, bool show) {
  if (!onGuiThread()) return;
  auto it = d_->modeless_.find(&window);
  if (it == d_->modeless_.end() || !it->second) return;
  if (show) {
    it->second->show();
    // Brings a window that is already open but covered to the front.
    it->second->raise();
  } else {
    it->second->hide();
  }
}

void QtHostServices::updateModeless(ModelessWindow& window) {
  auto it = d_->modeless_.find(&window);
  if (it == d_->modeless_.end() || !it->second) return;
  if (onGuiThread()) {
    // The cast holds because createModeless() is the only place that fills the map, and it stores
    // TemplateWindow objects.
    static_cast<qt::TemplateWindow*>(it->second.data())->refresh();
    return;
  }
  // The window may be deleted between queuing and running, so the queued call holds a tracked
  // pointer and checks it again.
  QPointer<QWidget> w = it->second;
  QMetaObject::invokeMethod(
      w.data(),
      [w] {
        if (w) static_cast<qt::TemplateWindow*>(w.data())->refresh();
      },
      Qt::QueuedConnection);
}

// Does nothing for a model without an entry, so calling it twice is harmless.
void QtHostServices::destroyModeless(ModelessWindow& window) {
  auto it = d_->modeless_.find(&window);
  if (it == d_->modeless_.end()) return;
  delete it->second.data();
  d_->modeless_.erase(it);
}

// Null covers both a model that has no entry and one whose window Qt has already deleted.
QWidget* QtHostServices::modelessWidget(const ModelessWindow& window) const {
  auto it = d_->modeless_.find(&window);
  return it == d_->modeless_.end() ? nullptr : it->second.data();
}

bool QtHostServices::shellOpen(const std::string& target) {
  // fromUserInput() also accepts an address typed without its scheme and fills that in.
  const QUrl url = QUrl::fromUserInput(QString::fromStdString(target));
  if (!url.isValid()) return false;
  return QDesktopServices::openUrl(url);
}

void QtHostServices::requestResize(int width, int height) {
  if (d_->resize_) d_->resize_(width, height);
}

// Runs the handler on the caller's thread, with no switch to the GUI thread.
void QtHostServices::invalidate() {
  if (d_->invalidate_) d_->invalidate_();
}

}  // namespace tessaron
