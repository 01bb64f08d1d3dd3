// The viewer's main window: a TessaronWidget with menus for the devices, the dialogs, snapshots,
// recording, playback and the trace, and a status bar.
#pragma once

#include <QElapsedTimer>
#include <QMainWindow>
#include <QPointer>
#include <QTimer>
#include <atomic>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "tessaron/prop_page.h"
#include "tessaron_qt/device_controls_dialog.h"
#include "tessaron_qt/tessaron_widget.h"

class QAction;
class QLabel;
class QMenu;
class QPlainTextEdit;
class QSlider;
class QSocketNotifier;
class QDockWidget;

namespace tessaron::viewer {

class ViewerWindow : public QMainWindow {
  Q_OBJECT

 public:
  explicit ViewerWindow(QWidget* parent = nullptr);
  ~ViewerWindow() override;

  TessaronWidget& widget() { return *widget_; }
  CTessaronCtrl& control() { return widget_->control(); }

  // Live picture of driver n (the preview, scaled with its aspect); false with the reason shown.
  bool startDevice(int driver);
  // Opens an AVI for stepping; shows its first frame.
  bool openMovie(const QString& path);
  // Stops the preview and draws the rectangle (corners in picture coordinates) at its place.
  void markRectangle(int x0, int y0, int x1, int y1);
  // Grabs the whole window into a PNG file.
  bool saveScreenshot(const QString& path);
  QString lastError() const { return lastError_; }

  // Movie: the frame shown (from 0), step one frame on or back, go to a frame.
  int shownFrame();
  void step(bool forward);
  void seek(int frame);
  // Live picture: the gray view on or off; a snapshot through the control's save dialog.
  void setGray(bool gray);
  void snapshot(bool jpeg);
  // Recording the live picture to an AVI (the control's compressor chooser comes first).
  bool startRecording(const QString& path);
  void stopRecording();
  bool isRecording() const { return recording_; }
  long recordedFrames() const { return recordedFrames_; }
  // The trace dock on or off.
  void setTrace(bool on);
  bool traceOn() const { return traceFd_ >= 0; }
  QString statusText() const;
  // Milliseconds from the start of the process (the clock main started) to the first live picture
  // painted, -1 before it.
  static void setStartClock(const QElapsedTimer* clock);
  qint64 firstFrameMs() const { return firstFrameMs_; }

 protected:
  bool eventFilter(QObject* watched, QEvent* event) override;

 private:
  void buildMenus();
  void fillDeviceMenu();
  void refreshStatus();
  void showCurrentFrame();
  void toggleRecording();
  void recordFrame();
  void grabFrame();
  bool captureFresh(LONG image);
  void flushTrace();
  void stopLive();
  void report(const QString& what);

  TessaronWidget* widget_ = nullptr;
  QLabel* status_ = nullptr;
  QSlider* slider_ = nullptr;
  QMenu* deviceMenu_ = nullptr;
  QAction* grayAction_ = nullptr;
  QAction* recordAction_ = nullptr;
  QAction* traceAction_ = nullptr;
  QDockWidget* traceDock_ = nullptr;
  QPlainTextEdit* traceView_ = nullptr;
  int traceFd_ = -1;
  std::thread traceThread_;
  std::atomic<bool> traceStopping_{false};
  std::mutex traceMutex_;
  QStringList tracePending_;
  QTimer traceFlush_;
  std::string tracePath_;
  std::unique_ptr<CTessaronPropPage> about_;
  QPointer<DeviceControlsDialog> controls_;

  enum class Source { None, Device, Movie } source_ = Source::None;
  bool gray_ = false;
  bool previewOn_ = false;
  bool started_ = false;
  LONG color_ = 0, grayImage_ = 0;
  QTimer grabTimer_;  // gray view: one picture per frame period
  QTimer statusTimer_;
  QTimer recordTimer_;
  QElapsedTimer recordClock_;
  long recordedFrames_ = 0;
  bool recording_ = false;
  QString recordPath_;
  // Status: presented and streamed counts a second ago, for the real rate.
  uint64_t lastPaints_ = 0, lastInvalidations_ = 0;
  uint64_t previewBase_ = 0, paintBase_ = 0;  // the counts when the device was picked
  QElapsedTimer rateClock_;
  double rate_ = 0;
  QString lastError_;
  qint64 firstFrameMs_ = -1;
  QMetaObject::Connection firstFrameWatch_;
};

}  // namespace tessaron::viewer
