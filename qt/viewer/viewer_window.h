// The viewer's main window: a TessaronWidget with menus for the devices, the dialogs, snapshots,
// recording, playback and the trace, and a status bar. What the user chose (device, size, display
// period, window, gray view, trace, folders, recording options, recent files) is kept in QSettings.
#pragma once

#include <QElapsedTimer>
#include <QMainWindow>
#include <QMessageBox>
#include <QPointer>
#include <QStringList>
#include <QTimer>
#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "tessaron/prop_page.h"
#include "tessaron/sound_inputs.h"
#include "tessaron_qt/device_controls_dialog.h"
#include "tessaron_qt/tessaron_widget.h"

class QAction;
class QLabel;
class QMenu;

class QPlainTextEdit;
class QPushButton;
class QSlider;
class QDockWidget;

namespace tessaron::viewer {

// How a recording is made: the codec's four-character code ("MJPG", "DIB " for none), its quality
// 0..100, whether sound is recorded with it, the sound input it comes from by ALSA name ("" for the
// default input: $TESSARON_ALSA_DEVICE when set, else ALSA's "default"), and the sound format ({} for
// the recorder's default, 11025 Hz, 8-bit, mono).
struct RecordOptions {
  QString codec = QStringLiteral("MJPG");
  int quality = 75;
  bool sound = false;
  QString soundInput;
  SoundFormat soundFormat;
};

class ViewerWindow : public QMainWindow {
  Q_OBJECT

 public:
  explicit ViewerWindow(QWidget* parent = nullptr);
  ~ViewerWindow() override;

  TessaronWidget& widget() { return *widget_; }
  CTessaronCtrl& control() { return widget_->control(); }

  // Puts back what the last run kept (window, dock, display period, gray view, trace, recording
  // options). The device or file is not started: see restoredDriver().
  void restoreSettings();
  // The driver and size the last run used, -1 for none.
  int restoredDriver() const { return restoredDriver_; }

  // Live picture of driver n (the preview, scaled with its aspect); false with the reason shown.
  bool startDevice(int driver);
  // Opens an AVI for stepping; shows its first frame.
  bool openMovie(const QString& path);
  // Stops the preview and draws the rectangle (corners in picture coordinates) at its place.
  void markRectangle(int x0, int y0, int x1, int y1);
  // Grabs the whole window into a PNG file.
  bool saveScreenshot(const QString& path);
  // The last error shown, in one line ("Snapshot: cannot create /x/y.bmp: Permission denied").
  QString lastError() const { return lastError_; }
  // Errors go to a dialog (the default) or only to the status bar and lastError() (quiet: for runs
  // without a user, such as --screenshot).
  void setQuietErrors(bool quiet) { quietErrors_ = quiet; }
  // The error dialog shown now, null when none is.
  QMessageBox* errorDialog() const { return errorBox_; }

  // Movie: the frame shown (from 0), step one frame on or back, go to a frame, play and pause at the
  // file's rate.
  int shownFrame();
  void step(bool forward);
  void seek(int frame);
  void setPlaying(bool play);
  bool isPlaying() const { return playTimer_.isActive(); }
  // Live picture: the gray view on or off.
  void setGray(bool gray);
  // A snapshot of the frame shown (live: a fresh frame; movie: the frame on screen) into a file; an
  // empty path asks for one. False with the reason shown.
  bool snapshot(bool jpeg, const QString& path = {});
  // The frame shown to the clipboard.
  bool copyPicture();
  // Recording the live picture to an AVI through the control's movie recorder, at the device's rate.
  void setRecordOptions(const RecordOptions& options) { recordOptions_ = options; }
  RecordOptions recordOptions() const { return recordOptions_; }
  bool startRecording(const QString& path);
  // Stops and reports what the file holds ("rec.avi: 90 frames, MJPG 640x480, 30 fps, 2.1 MB").
  void stopRecording();
  bool isRecording() const { return recording_; }
  long recordedFrames();
  QString lastRecordingReport() const { return recordReport_; }
  // The sound inputs, listed and probed on a thread of their own (ALSA's plugins for JACK or
  // PulseAudio can take a while to answer, a busy device too): soundInputsListed() comes on the GUI
  // thread when the list is in. A listing already under way is not started again. The input the
  // recording options name is probed too when ALSA does not list it, and added at the end.
  void listSoundInputs();
  bool listingSoundInputs() const { return soundListing_; }
  // The last list (empty before the first has come).
  const std::vector<SoundInput>& soundInputs() const { return soundInputs_; }
  // The trace dock on or off.
  void setTrace(bool on);
  bool traceOn() const { return traceFd_ >= 0; }
  QString statusText() const;
  // Milliseconds from the start of the process (the clock main started) to the first live picture
  // painted, -1 before it.
  static void setStartClock(const QElapsedTimer* clock);
  qint64 firstFrameMs() const { return firstFrameMs_; }
  QStringList recentFiles() const;

 signals:
  void soundInputsListed();

 protected:
  bool eventFilter(QObject* watched, QEvent* event) override;
  void closeEvent(QCloseEvent* event) override;
  void dragEnterEvent(QDragEnterEvent* event) override;
  void dropEvent(QDropEvent* event) override;

 private:
  void buildMenus();
  void fillDeviceMenu();
  void fillRecentMenu();
  void refreshStatus();
  void refreshActions();
  void showCurrentFrame();
  void toggleRecording();
  void grabFrame();
  bool captureFresh(LONG image);
  void flushTrace();
  void stopLive();
  void showDisplayDialog();
  void showRecordOptions();
  void addRecent(const QString& path);
  void saveSettings();
  void playTick();
  // Shows an error: what failed, and the control's error if the call recorded one (number, text and
  // detail), else the reason given.
  void report(const QString& what, uint64_t errorsBefore, const QString& reason = {});
  void showError(const QString& title, const QString& text);
  uint64_t errors() const { return widget_->control().GetErrorCount(); }

  TessaronWidget* widget_ = nullptr;
  QLabel* status_ = nullptr;
  QSlider* slider_ = nullptr;
  QPushButton* playButton_ = nullptr;
  QWidget* playBar_ = nullptr;
  QMenu* deviceMenu_ = nullptr;
  QMenu* recentMenu_ = nullptr;
  QAction* grayAction_ = nullptr;
  QAction* recordAction_ = nullptr;
  QAction* traceAction_ = nullptr;
  QAction* formatAction_ = nullptr;
  QAction* sourceAction_ = nullptr;
  QAction* displayAction_ = nullptr;
  QAction* controlsAction_ = nullptr;
  QAction* playAction_ = nullptr;
  QAction* snapshotBmp_ = nullptr;
  QAction* snapshotJpeg_ = nullptr;
  QAction* copyAction_ = nullptr;
  QAction* fitAction_ = nullptr;
  QDockWidget* traceDock_ = nullptr;
  QPlainTextEdit* traceView_ = nullptr;
  QPointer<QMessageBox> errorBox_;
  bool quietErrors_ = false;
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
  QTimer playTimer_;
  QElapsedTimer playClock_;
  int playStartFrame_ = 0;
  double movieFps_ = 0;
  QString moviePath_;
  QElapsedTimer recordClock_;
  bool recording_ = false;
  QString recordPath_;
  QString recordReport_;
  RecordOptions recordOptions_;
  std::vector<SoundInput> soundInputs_;
  std::thread soundThread_;
  bool soundListing_ = false;
  // Status: the counts a second ago, for the real rate.
  uint64_t lastPaints_ = 0;
  uint64_t previewFramesBase_ = 0, previewPicturesBase_ = 0, paintBase_ = 0;  // when the device was picked
  QElapsedTimer rateClock_;
  double rate_ = 0;
  QString lastError_;
  qint64 firstFrameMs_ = -1;
  QMetaObject::Connection firstFrameWatch_;
  int restoredDriver_ = -1;
  bool settingsRestored_ = false;
};

}  // namespace tessaron::viewer
