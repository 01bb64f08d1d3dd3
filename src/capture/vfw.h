// VFW: the live capture engine. It lists the capture drivers, owns a capture window (a child of the
// control's window) with its driver connection, streams frames through a per-frame callback into two
// frame buffers as 24-bit bottom-up DIBs, hands them to Capture and CaptureStripe one frame behind the
// newest, and switches preview, overlay, scaling and resolution.
//
// Threads: every operation runs on the host's thread. While a capture runs, the capture window calls
// VideoStreamCallback on its streaming thread; the two threads share only the frame buffers (each under
// its own lock, tried without waiting on both sides), the flags marked atomic below and the error
// record (m_error). Each engine owns its three semaphores and is reached by its own capture
// window only (the window's user pointer), so several engines stream side by side in one process.
//
// Every BOOL operation returns TRUE on success; a failing step records an error of the VIDEO table
// (100..134, "Tessaron (VIDEO) - ...") that GetErrorNumber and GetErrorText return.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include "capture/cap_types.h"
#include "codec/codec.h"
#include "platform/engine_error_record.h"
#include "platform/named_semaphore.h"
#include "tessaron/types.h"

namespace tessaron {

class CaptureWindow;
class HostServices;
class ImageClass;
class Surface;

class VFW {
 public:
  static constexpr int kMaxDrivers = 10;
  static constexpr int kDriverSlotSize = 160;
  // Largest frame the capture layer delivers, and so the largest that FitCaptureWindowToParent fits.
  static constexpr int32_t kMaxFrameWidth = 8192;
  static constexpr int32_t kMaxFrameHeight = 8192;

  VFW();
  ~VFW();
  VFW(const VFW&) = delete;
  VFW& operator=(const VFW&) = delete;

  // Lifecycle (host's thread).
  void Clear();
  int32_t EnumerateDrivers();
  BOOL SelectDriver(int32_t driverIndex);
  // parent: the control's surface the capture window draws its preview into; host: told to present
  // it (may be null).
  BOOL Init(int32_t driverIndex, Surface* parent, HostServices* host = nullptr);
  BOOL GetCurrenDriverResolution();
  BOOL AdaptResolution(int32_t width, int32_t height);
  BOOL AllocateBuffers();
  BOOL Start();
  BOOL Stop();
  BOOL Close();

  // Placement of the capture window in the parent's client area.
  void HideCaptureWindow();
  void RestoreCaptureWindow();
  void AdjustCaptureWindow(int32_t x, int32_t y, int32_t width, int32_t height);
  void FitCaptureWindowToParent(int32_t parentWidth, int32_t parentHeight);

  // Frame acquisition.
  BOOL StartDecompression();
  BOOL StopDecompression();
  // Copies the older buffer (one frame behind the newest) into the image of the frame's size: bytes
  // unchanged for a colour image, converted for a gray one.
  BOOL Capture(ImageClass* image);
  // The same frame, copied 24-bit BGR top row first into the caller's memory (rows stride bytes apart);
  // width and height must be the frame's (131 otherwise).
  BOOL CaptureInto(uint8_t* top, ptrdiff_t stride, int32_t width, int32_t height);
  // Copies picture rows startrow .. startrow+num-1 (clamped to the frame), bottom row first, to the
  // destination, which holds destinationSize bytes. A negative num, or a band larger than the
  // destination, is refused (FALSE, no error, nothing consumed).
  BOOL CaptureStripe(uint8_t* destination, int32_t startrow, int32_t num, size_t destinationSize);
  // Waits at most timeoutMs for a frame that Capture or CaptureStripe would deliver now, and answers
  // TRUE as soon as there is one (at once when one is waiting); FALSE when the time is up, the capture
  // does not run or the device was lost. It takes no frame, takes no lock and writes no trace line: the
  // stream callback wakes it the moment it hands a frame over, instead of a host polling Capture.
  // Host's thread.
  BOOL WaitForFrame(uint32_t timeoutMs);

  // Streaming thread.
  BOOL DecompressFrame(const VIDEOHDR* header, int i);
  // sourceStride: bytes from one picture row of source to the next (negative: rows stored top-down);
  // 0 = a bottom-up frame of the driver's width.
  void RGB555toRGB24(const uint8_t* source, uint8_t* destination, ptrdiff_t sourceStride = 0);
  void RGB32toRGB24(const uint8_t* source, uint8_t* destination, ptrdiff_t sourceStride = 0);

  // Preview, overlay, resolution and the driver's dialogs.
  BOOL SetPreviewScale(BOOL stretch);
  BOOL SetPreview(BOOL on);
  BOOL SetOverlay(BOOL on);
  BOOL ShowDisplayDlg();
  BOOL ShowVideoSourceDlg();
  BOOL ShowFormatDlg();
  BOOL SetResolution(int32_t width, int32_t height);
  BOOL CopyFrameToClipboard();

  // Draws the image into the surface: stretched smoothly into the display rectangle when scaled is
  // exactly TRUE, else (any other value) at (0, 0) at its own size. A null image draws nothing.
  // Holds the surface's lock, since the preview paints the same surface from the streaming thread.
  void Draw(Surface* surface, const ImageClass* image, BOOL scaled) const;

  // Error record. SetError(n) may come from the streaming thread (110); SetError(n, detail) and
  // GetErrorDetail are the host's thread's. The detail is the reason in the user's words with its
  // context, "" when the last error has none.
  BOOL SetError(int32_t n);
  BOOL SetError(int32_t n, std::string detail);
  int32_t GetErrorNumber() const;
  std::string GetErrorText() const;
  std::string GetErrorDetail() const;
  EngineError GetError() const { return m_error.get(); }
  static const char* ErrorText(int32_t n);

  int32_t GetFrameWidth() const { return m_nFrameWidth; }
  int32_t GetFrameHeight() const { return m_nFrameHeight; }

  // The capture window's callbacks: the engine is the window's user pointer.
  static BOOL VideoStreamCallback(CaptureWindow* window, const VIDEOHDR* header);
  static BOOL ErrorCallback(CaptureWindow* window, int number, const char* text);

  // The frame callback's work on this engine (streaming thread): store the frame in the buffer not
  // filled last, unless the host holds that buffer or the capture is not running. *stored, when
  // given, is the buffer's picture (24-bit bottom-up) once the frame is in it, else null.
  BOOL OnVideoStream(const VIDEOHDR* header, const uint8_t** stored = nullptr);
  // The error callback's work (either thread): traces the error with its detail; a device that
  // vanished or a stream that ended with an error marks the device lost.
  void OnCaptureError(int number, const char* text);

  // The capture window's stream ended because the device vanished or failed (since Init or Start):
  // Capture then fails with error 100 and the window's detail ("camera /dev/video0 was disconnected
  // after 57 frames"). Any thread.
  bool IsDeviceLost() const { return m_bDeviceLost.load(); }
  // The capture window's detail of its last error, "" for none.
  std::string CaptureWindowDetail() const;

  // ---- State. The control reads these directly (host's thread). ----
  int32_t m_nCapX = 0, m_nCapY = 0, m_nCapWidth = 0, m_nCapHeight = 0;
  int32_t m_nFrameWidth = 0, m_nFrameHeight = 0;
  BOOL m_bInitialized = FALSE;
  int32_t m_nFrameSize = 0;
  // Readiness waits instead of the fixed ones (after the driver connects, Stop, Close, preview and
  // overlay): each wait ends once its event has happened. Off by default.
  BOOL m_bReadinessWaits = FALSE;
  // The frame period to ask the driver for, in microseconds; 0 asks for the engine's own 33333 (30 fps).
  // Kept across Close and Init; the driver takes the nearest period it offers.
  uint32_t m_nRequestedPeriodUs = 0;
  // Asks a connected driver for m_nRequestedPeriodUs now (a running preview pauses for it); without a
  // driver it is asked for when one connects. FALSE when the capture window refuses (frames stream).
  BOOL ApplyRequestedPeriod();
  // Leave the device at the frame period it is configured for (another program's setting, its own
  // default) instead of asking it for m_nRequestedPeriodUs when that is 0; taken when the driver
  // connects. A recording to a file still asks for its own rate.
  bool m_bKeepDevicePeriod = false;
  // The device's sequence number and capture time (CLOCK_MONOTONIC microseconds) of the frame the last
  // successful Capture or CaptureStripe handed out; m_nCapturedSerial counts those since Start.
  uint64_t m_nCapturedSequence = 0;
  int64_t m_nCapturedTimeUs = 0;
  // The preview's period in milliseconds (one picture painted per period at most, on average); 0 paints
  // at the engine's own 40. Kept across Close and Init; the display dialog changes it too.
  uint32_t m_nPreviewPeriodMs = 0;
  // The period the preview paints at now (the connected capture window's), else the one asked for.
  uint32_t PreviewPeriodMs() const;
  // Gives a connected capture window m_nPreviewPeriodMs now (a running preview takes it at once).
  BOOL ApplyPreviewPeriod();

 private:
  // Error record: written by both threads (110 from the streaming thread).
  EngineErrorRecord m_error{&VFW::ErrorText, ""};

 public:
  CAPTUREPARMS m_captureParms{};
  Surface* m_hParent = nullptr;
  HostServices* m_pHost = nullptr;
  int32_t m_nDriverCount = 0;
  int32_t m_nDriverIndex = 0;
  CAPDRIVERCAPS m_driverCaps{};
  CAPSTATUS m_capStatus{};
  int32_t m_nDisplayWidth = 0, m_nDisplayHeight = 0, m_nOffsetX = 0, m_nOffsetY = 0;
  double m_dScale = 1.0;
  BOOL m_bHidden = TRUE;
  BOOL m_bPreviewScale = TRUE;
  BOOL m_bPreview = FALSE, m_bOverlay = FALSE;
  std::unique_ptr<Decompressor> m_hDecompressor;
  std::unique_ptr<uint8_t[]> m_pFrame[2];
  std::unique_ptr<uint8_t[]> m_pConvert;
  size_t m_nConvertSize = 0;
  std::unique_ptr<uint8_t[]> m_pInFormat;  // BITMAPINFOHEADER block of the driver's format
  size_t m_nInFormatSize = 0;
  char m_szDrivers[kMaxDrivers][kDriverSlotSize] = {};
  uint32_t m_nStartClock = 0;
  std::unique_ptr<CaptureWindow> m_hCapWnd;
  std::atomic<int32_t> m_nStreamedFrames{0};
  int32_t m_nCapturedFrames = 0;
  double m_dFrameRate = 0.0;
  int32_t m_nParentWidth = 0, m_nParentHeight = 0;
  std::atomic<int32_t> m_nLastFilled{0};
  std::unique_ptr<uint8_t[]> m_pOutFormat;  // BITMAPINFOHEADER block the decompressor writes
  size_t m_nOutFormatSize = 0;
  std::atomic<BOOL> m_bRunning{FALSE};
  std::atomic<bool> m_bDeviceLost{false};
  std::unique_ptr<NamedSemaphore> m_pStartSignal;
  std::unique_ptr<NamedSemaphore> m_pBufferLock[2];
  std::atomic<BOOL> m_bNewFrame[2] = {FALSE, FALSE};
  // The device's sequence number and capture time of the frame each buffer holds (written with it).
  uint64_t m_nFrameSequence[2] = {0, 0};
  int64_t m_nFrameTimeUs[2] = {0, 0};
  // Handoffs for WaitForFrame: the callback counts each change a waiter may care about and wakes the
  // waiters (a futex on the count) when there are any. m_nDecoding: the buffer being written, or -1.
  std::atomic<uint32_t> m_nHandoffs{0};
  std::atomic<int32_t> m_nHandoffWaiters{0};
  std::atomic<int32_t> m_nDecoding{-1};
  void AnnounceHandoff();
  // Hands the older buffer's frame to copy under its lock and counts it delivered (Capture's handshake).
  BOOL Deliver(const std::function<void(const uint8_t*)>& copy);

  const BITMAPINFOHEADER* InFormat() const {
    return reinterpret_cast<const BITMAPINFOHEADER*>(m_pInFormat.get());
  }
  const BITMAPINFOHEADER* OutFormat() const {
    return reinterpret_cast<const BITMAPINFOHEADER*>(m_pOutFormat.get());
  }

 private:
  bool IsWindow() const;
  void ReleaseBuffers();
  void RemoveCallbacks();
  // Waits until no stream callback is inside the engine (they return at once once m_bRunning fell).
  void WaitForCallbacks();

  // One frame through the decompressor into destination (destinationSize bytes).
  BOOL Decompress(const VIDEOHDR* header, uint8_t* destination, size_t destinationSize);
  // TRUE when the open decompressor's output rows are the driver's rows unchanged (a raw 16- or 32-bit
  // DIB of the output's layout, either row order; *topDown says which): the conversion then reads the
  // driver's frame directly.
  bool CopiesDriverRows(bool* topDown = nullptr) const;
  // Bytes of the frame the header carries (its byte count, bounded by its buffer's length).
  static size_t FrameBytes(const VIDEOHDR* header);

  std::atomic<int32_t> m_nInCallback{0};  // stream callbacks inside OnVideoStream
};

}  // namespace tessaron
