// CaptureWindow: a capture window, a child of the control's window, that drives one capture driver. It
// offers the requests of the capture API as operations with the same meaning and the same answer:
// BOOL TRUE when done, FALSE (0) when refused. Sizes passed with a record are the record's size; a size
// smaller than the record is refused.
//
//   capCreateCaptureWindow        capCreateCaptureWindow(name, x, y, w, h, parent, host, id)
//   capGetDriverDescription       capGetDriverDescription(index, name, nameSize, version, versionSize)
//   WM_CAP_DRIVER_CONNECT         driverConnect(index)           WM_CAP_DRIVER_DISCONNECT  driverDisconnect()
//   WM_CAP_DRIVER_GET_CAPS        driverGetCaps(caps, 44)        WM_CAP_GET_STATUS         getStatus(status,
//   76) WM_CAP_GET_VIDEOFORMAT        getVideoFormat(0, 0) = size;  getVideoFormat(block, size) = size
//   WM_CAP_SET_VIDEOFORMAT        setVideoFormat(block, size)
//   WM_CAP_GET/SET_SEQUENCE_SETUP getSequenceSetup(parms, 96), setSequenceSetup(parms, 96)
//   WM_CAP_SET_CALLBACK_VIDEOSTREAM setCallbackOnVideoStream(fn or null)
//   WM_CAP_SET_CALLBACK_ERRORA    setCallbackOnError(fn or null)
//   WM_CAP_SET_USER_DATA          setUserData(p), userData()
//   WM_CAP_SET_PREVIEWRATE        previewRate(ms)                WM_CAP_SET_SCALE          setScale(flag)
//   WM_CAP_SET_PREVIEW            setPreview(flag)               WM_CAP_SET_OVERLAY        setOverlay(flag)
//   WM_CAP_SEQUENCE_NOFILE        sequenceNoFile()               WM_CAP_SEQUENCE           sequence()
//   WM_CAP_STOP                   stop()                         WM_CAP_ABORT              abort()
//   WM_CAP_DLG_VIDEOFORMAT / VIDEOSOURCE / VIDEODISPLAY / VIDEOCOMPRESSION
//                                 dlgVideoFormat(), dlgVideoSource(), dlgVideoDisplay(),
//                                 dlgVideoCompression()
//   WM_CAP_EDIT_COPY              editCopy()
//   WM_CAP_FILE_SET_CAPTURE_FILEA fileSetCaptureFile(name)       WM_CAP_FILE_ALLOCATE fileAllocate(bytes)
//   WM_CAP_GET_AUDIOFORMAT        getAudioFormat(0, 0) = size;  getAudioFormat(block, size) = size
//   WM_CAP_SET_AUDIOFORMAT        setAudioFormat(block, size)
//   MoveWindow, ShowWindow        moveWindow(x, y, w, h, repaint), showWindow(show)
//
// Threads. Every request is made on the host's thread (the thread that created the window). While a
// sequence runs, or the preview or overlay is on, one streaming thread of the window pulls the driver's
// frames. The stream callback is called on that thread, once per frame and at once (frames are never
// queued), only while a sequence runs. The error callback is called on the host's thread for errors of
// a request and on the streaming thread for errors while streaming (the device vanished, the capture
// file could not be written). Once setCallbackOn...(null) has returned, the old callback is not called
// again and no call of it is still running (callbacks therefore must not make requests to the window).
// stop, abort, driverDisconnect and the destructor end the streaming thread and join it. The
// streaming thread allocates nothing per frame.
//
// Preview and overlay paint the parent surface (under its lock()) from the window's paint thread (it
// runs beside the streaming thread and is joined with it: a frame is painted while the next one is
// awaited), in the window's rectangle, and then call HostServices::invalidate() from that thread; hosts must
// accept that call from any thread (the headless services do). Once moveWindow, showWindow, setPreview or
// setOverlay has returned, nothing more is painted with the old placement or display, so a request
// must not be made while the caller holds the parent surface's lock. The parent outlives the window.
//
// A sequence (sequenceNoFile or sequence) with fYield TRUE returns at once and runs on the streaming
// thread; with fYield FALSE the request returns when the sequence has ended by itself (fLimitEnabled
// with wTimeLimit, the device vanishing), and is refused without a time limit, since nothing could end
// it. A sequence to a file writes the
// capture file (AVI, interleaved with PCM sound from ALSA when fCaptureAudio is set); stop and abort
// finish the file so that it is complete and valid.
//
// Sound input: the ALSA device "default", or the one named by the environment variable
// TESSARON_ALSA_DEVICE, or the one given to setAudioDevice (e.g. "null" in tests).
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include "capture/cap_types.h"
#include "tessaron/types.h"

namespace tessaron {

class CaptureDriver;
class HostServices;
class Surface;

class CaptureWindow;
// Called once per frame on the streaming thread while a sequence runs. The header and its data are
// valid until the callback returns. The result is not used.
using CapVideoStreamCallback = BOOL (*)(CaptureWindow* window, const VIDEOHDR* header);
// Called with an error number (IDS_CAP_...) and its text (the error's detail with the device named,
// where there is one); number 0 clears an earlier error.
using CapErrorCallback = BOOL (*)(CaptureWindow* window, int number, const char* text);

class CaptureWindow {
 public:
  ~CaptureWindow();
  CaptureWindow(const CaptureWindow&) = delete;
  CaptureWindow& operator=(const CaptureWindow&) = delete;

  // ---- Driver connection ----
  BOOL driverConnect(int index);
  BOOL driverDisconnect();
  BOOL driverGetCaps(CAPDRIVERCAPS* caps, UINT size) const;
  BOOL getStatus(CAPSTATUS* status, UINT size) const;

  // ---- Video format ----
  // With a null block: the size of the current format block (0 when no driver is connected). With a
  // block: copies up to size bytes of it and returns the bytes copied.
  DWORD getVideoFormat(void* block, UINT size) const;
  // The driver takes the format (validate-and-adjust: the driver may adjust biSizeImage; a size it
  // does not offer is refused). Refused while streaming.
  BOOL setVideoFormat(const void* block, UINT size);

  // ---- Sequence settings and callbacks ----
  BOOL getSequenceSetup(CAPTUREPARMS* parms, UINT size) const;
  // Refused while a sequence runs, or for a frame period of 0.
  BOOL setSequenceSetup(const CAPTUREPARMS* parms, UINT size);
  BOOL setCallbackOnVideoStream(CapVideoStreamCallback callback);
  BOOL setCallbackOnError(CapErrorCallback callback);
  BOOL setUserData(void* data);
  void* userData() const { return userData_.load(std::memory_order_acquire); }
  // Threads that decode and compress a sequence's frames when the file's compressor compresses every
  // frame on its own (MJPG): 0 (the default) one per CPU the process may run on, 1 none (the streaming
  // thread does it). Taken by the next sequence; refused (FALSE) below 0.
  BOOL setEncoderThreads(int threads);
  // Leave the driver at its own frame period for the preview and live frames (the sequence setup's
  // period is then asked for by a recording to a file only); taken by the next driverConnect too.
  void setKeepDevicePeriod(bool keep);

  // ---- Display ----
  BOOL previewRate(UINT milliseconds);  // 0 refused
  UINT previewRateMs() const;           // the period the preview paints at
  BOOL setScale(BOOL stretch);
  BOOL setPreview(BOOL on);  // needs a connected driver
  BOOL setOverlay(BOOL on);  // needs a driver with an overlay
  void moveWindow(int x, int y, int width, int height, BOOL repaint);
  void showWindow(BOOL show);
  RECT rect() const;  // the window's placement in the parent's client area

  // ---- Sequences ----
  BOOL sequenceNoFile();
  BOOL sequence();  // to the capture file
  BOOL stop();      // ends the sequence; a file sequence keeps what was recorded
  BOOL abort();     // the same here: the file is finished either way
  bool isCapturing() const;
  bool isRecordingToFile() const;  // a sequence to the capture file runs (not only the live stream)
  // The error that ended or refused the last file sequence (IDS_CAP_FILE_WRITE_ERROR,
  // IDS_CAP_FILE_OPEN_ERROR, IDS_CAP_AUDIO_OPEN_ERROR...) with its reason in *detail ("out/x.avi: No
  // space left on device (22 frames kept)"); 0 when it had none. Each sequence() starts it afresh.
  int sequenceError(std::string* detail) const;

  // ---- Dialogs (modal, through the host services) ----
  BOOL dlgVideoFormat();
  BOOL dlgVideoSource();
  BOOL dlgVideoDisplay();
  BOOL dlgVideoCompression();
  // What dlgVideoCompression chooses, without the dialog: a compressor the dialog lists for the current
  // format (0 or 'DIB ': uncompressed) and its quality 0..100. FALSE (nothing changes) for a code the
  // dialog does not list, or while a sequence runs.
  BOOL setCompression(FOURCC compressor, int quality);

  // The last frame that reached the window (or, when none did, a frame grabbed now), as a CF_DIB block
  // (24-bit, bottom-up) on the clipboard.
  BOOL editCopy();

  // ---- Capture file and sound ----
  BOOL fileSetCaptureFile(const char* name);
  // Checks that bytes can be reserved beside the capture file (on a scratch file, so that an old
  // capture file is not touched) and reserves them in the new file when the sequence starts. Refused
  // while a sequence runs or when the disk has not that much room.
  BOOL fileAllocate(uint64_t bytes);
  DWORD getAudioFormat(void* block, UINT size) const;
  // PCM only (WAVE_FORMAT_PCM, 1 or 2 channels, 8 or 16 bits, 8000..48000 samples a second).
  BOOL setAudioFormat(const void* block, UINT size);
  // The ALSA device to record from (empty: TESSARON_ALSA_DEVICE, else "default"), and the one in use.
  void setAudioDevice(std::string device);
  std::string audioDevice() const;
  // The running or last recording's sound: its format (all zero when it records none), the sample
  // frames in the file, the input's overruns and the sample frames they lost (written as silence in
  // their place). Host's thread.
  void soundCounts(WAVEFORMATEX* format, uint64_t* samples, uint32_t* overruns, uint64_t* lost) const;

  // ---- What went wrong, and what the device settled on (host's thread; lastErrorDetail any thread,
  // also inside the error callback) ----
  // The reason of the last error with the device named ("camera /dev/video0 was disconnected after
  // 57 frames", "/dev/video0: device busy"), "" when it has none.
  std::string lastErrorDetail() const;
  // The connected driver's frame period as seconds per frame (see CaptureDriver::devicePeriod).
  bool devicePeriod(uint32_t* numerator, uint32_t* denominator) const;

  // ---- For tests and hosts ----
  CaptureDriver* driver() const;       // the connected driver, or null (host's thread)
  uint64_t previewPaintCount() const;  // preview or overlay pictures painted so far
  uint64_t previewFrameCount() const;  // frames that came while a preview or overlay was on, so far
  uint64_t ownDecodeCount() const;     // frames the window decoded itself (preview, editCopy), so far

  // ---- Inside the stream callback ----
  // The callback has decoded the frame it was handed into a 24-bit bottom-up DIB of width x height
  // (rows padded to four bytes) that stays unchanged until the callback's next call: the window
  // paints (and copies for editCopy) that picture instead of decoding the frame a second time. It holds
  // for the frame of the running call only, and is ignored when the size is not the one painted.
  void shareDecodedPicture(const uint8_t* bits, int32_t width, int32_t height);

 private:
  friend std::unique_ptr<CaptureWindow> capCreateCaptureWindow(const char*, int, int, int, int, Surface*,
                                                               HostServices*, int);
  struct Impl;
  CaptureWindow(Surface* parent, HostServices* host, RECT placement, int id);
  std::unique_ptr<Impl> impl_;
  std::atomic<void*> userData_{nullptr};
};

// Creates a capture window as a child of the parent surface at the placement (x, y, width, height).
// host may be null (then there are no dialogs and nothing is presented). Null when there is no parent
// or the size is negative.
std::unique_ptr<CaptureWindow> capCreateCaptureWindow(const char* name, int x, int y, int width, int height,
                                                      Surface* parent, HostServices* host, int id);

// The description of driver index (0 up): its name and version texts, each cut to its buffer and
// zero-terminated. FALSE past the last driver.
BOOL capGetDriverDescription(int index, char* name, size_t nameSize, char* version, size_t versionSize);

}  // namespace tessaron
