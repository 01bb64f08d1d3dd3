// QtHostServices: the control's host services on Qt Widgets. Message boxes are QMessageBox, file
// dialogs QFileDialog, the control's field dialogs become real Qt dialogs (combo boxes, sliders with
// spin boxes, check boxes, line edits), the Driver Selection dialog and the control's modeless windows
// (the Info window, the About page) are laid out from the control's dialog templates, web addresses
// open through QDesktopServices, and every CF_DIB block the control puts on its clipboard is mirrored
// to the desktop's clipboard (QClipboard) as an image other applications can paste.
//
// Threads: made and used on the GUI thread. invalidate() may come from any thread (it only calls the
// invalidate handler, which must be thread-safe: TessaronWidget's is). A message box asked for from
// another thread is shown later on the GUI thread and answered Ok at once; the other modal calls made
// from another thread are refused (cancelled), since the GUI thread may be waiting for that thread.
//
// While any QtHostServices lives, the process-wide clipboard has an observer that mirrors it.
#pragma once

#include <QObject>
#include <QWidget>
#include <functional>
#include <memory>
#include <string>

#include "tessaron/host_services.h"
#include "tessaron_qt/export.h"

class QDialog;

namespace tessaron {

class TESSARON_QT_API QtHostServices : public QObject, public HostServices {
  Q_OBJECT

 public:
  // window: the parent of the dialogs and windows (may be null).
  explicit QtHostServices(QWidget* window = nullptr, QObject* parent = nullptr);
  ~QtHostServices() override;

  void setWindow(QWidget* window);
  QWidget* window() const;
  // What invalidate() and requestResize() do (TessaronWidget sets both). Without a handler they do
  // nothing.
  void setInvalidateHandler(std::function<void()> handler);
  void setResizeHandler(std::function<void(int, int)> handler);
  // The device the control captures from (its Driver property in Video mode), -1 for none. With one,
  // the format dialog also shows the frame rates the device offers at the chosen format and size,
  // and the source dialog greys out the device's read-only and disabled controls.
  void setDeviceIndexSource(std::function<int()> source);
  int deviceIndex() const;

  MessageAnswer messageBox(const MessageBoxRequest& request) override;
  std::optional<std::string> fileDialog(const FileDialogRequest& request) override;
  bool runDialog(DialogRequest& request) override;
  bool createModeless(ModelessWindow& window) override;
  void showModeless(ModelessWindow& window, bool show) override;
  void updateModeless(ModelessWindow& window) override;
  void destroyModeless(ModelessWindow& window) override;
  bool shellOpen(const std::string& target) override;
  void requestResize(int width, int height) override;
  void invalidate() override;

  // The Qt window of a modeless window, null when it has none.
  QWidget* modelessWidget(const ModelessWindow& window) const;

  // The platform's filter text ("Text|pattern;pattern|...||") as Qt name filters ("Text (pattern pattern)").
  static QStringList nameFilters(const std::string& filter);

 private:
  bool onGuiThread() const;

  class Private;
  const std::unique_ptr<Private> d_;
};

}  // namespace tessaron
