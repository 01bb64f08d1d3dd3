// CaptureWindow: the requests, the streaming thread, the preview and the driver dialogs.
#include "capture/capture_window.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <new>
#include <thread>
#include <vector>

#include "capture/capture_driver.h"
#include "capture/capture_file.h"
#include "codec/codec.h"
#include "tessaron/host_services.h"
#include "tessaron/surface.h"

namespace tessaron {

namespace {

using Clock = std::chrono::steady_clock;

constexpr int kWaitMs = 250;            // one wait of the streaming thread for a frame
constexpr int kCopyWaitMs = 3000;       // editCopy waits this long for a frame
constexpr UINT kDefaultPreviewMs = 66;  // until previewRate is set
constexpr const char* kUncompressedName = "Full Frames (Uncompressed)";

int64_t NowMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now().time_since_epoch()).count();
}

CAPTUREPARMS DefaultParms() {
  CAPTUREPARMS p{};
  p.dwRequestMicroSecPerFrame = 33333;
  p.wPercentDropForError = 10;
  p.fYield = FALSE;
  p.dwIndexSize = 34952;
  p.wChunkGranularity = 0;
  p.wNumVideoRequested = 2;
  p.fCaptureAudio = FALSE;
  p.wNumAudioRequested = 10;
  p.vKeyAbort = 0x1B;  // escape
  p.fAbortLeftMouse = TRUE;
  p.fAbortRightMouse = TRUE;
  p.fLimitEnabled = FALSE;
  p.wTimeLimit = 0;
  p.dwAudioBufferSize = 0;
  p.AVStreamMaster = AVSTREAMMASTER_AUDIO;
  return p;
}

WAVEFORMATEX DefaultAudioFormat() {
  // 11025 samples a second, mono, 8 bits: every capture device records it (ALSA's plug layer converts).
  WAVEFORMATEX f{};
  f.wFormatTag = WAVE_FORMAT_PCM;
  f.nChannels = 1;
  f.nSamplesPerSec = 11025;
  f.wBitsPerSample = 8;
  f.nBlockAlign = 1;
  f.nAvgBytesPerSec = 11025;
  f.cbSize = 0;
  return f;
}

BITMAPINFOHEADER HeaderOf(const std::vector<uint8_t>& block) {
  BITMAPINFOHEADER h{};
  if (block.size() >= sizeof(h)) std::memcpy(&h, block.data(), sizeof(h));
  return h;
}

LONG AbsHeight(const BITMAPINFOHEADER& h) { return h.biHeight < 0 ? -h.biHeight : h.biHeight; }

BITMAPINFOHEADER Rgb24Header(LONG width, LONG height) {
  BITMAPINFOHEADER h{};
  h.biSize = sizeof(h);
  h.biWidth = width;
  h.biHeight = height;
  h.biPlanes = 1;
  h.biBitCount = 24;
  h.biCompression = BI_RGB;
  h.biSizeImage = static_cast<DWORD>(DibStride(width, 24) * static_cast<uint64_t>(height));
  return h;
}

std::string SizeText(const SIZE& s) { return std::to_string(s.cx) + " x " + std::to_string(s.cy); }

const char* ErrorText(int number) {
  switch (number) {
    case IDS_CAP_DRIVER_GONE:
      return "The capture device is no longer available.";
    case IDS_CAP_FILE_WRITE_ERROR:
      return "The capture file could not be written (the disk may be full).";
    case IDS_CAP_FILE_OPEN_ERROR:
      return "The capture file could not be created.";
    case IDS_CAP_AUDIO_OPEN_ERROR:
      return "The sound input could not be opened in the chosen format.";
    case IDS_CAP_NO_FRAME_CAP_ERROR:
      return "The capture driver delivered no frame.";
    case IDS_CAP_COMPRESSOR_ERROR:
      return "The chosen compressor cannot compress this video format.";
    default:
      return "Capture error.";
  }
}

}  // namespace

struct CaptureWindow::Impl {
  enum Sequence : int { kNone = 0, kNoFile = 1, kFile = 2 };

  CaptureWindow* self = nullptr;
  Surface* parent = nullptr;
  HostServices* host = nullptr;
  int id = 0;

  // Placement: written on the host's thread, read by the painting streaming thread.
  mutable std::mutex placementMutex;
  RECT rect{};
  bool visible = true;

  // Host's thread.
  std::unique_ptr<CaptureDriver> driver;
  int driverIndex = -1;
  CAPTUREPARMS parms = DefaultParms();
  std::string captureFile;
  uint64_t allocateBytes = 0;
  WAVEFORMATEX audioFormat = DefaultAudioFormat();
  std::string audioDevice;
  FOURCC compressor = 0;
  CompressOptions compressOptions;
  int audioHardware = -1;  // -1 unknown, 0 no, 1 yes

  // Display switches (read by the streaming thread).
  std::atomic<UINT> previewMs{kDefaultPreviewMs};
  std::atomic<bool> scale{false};
  std::atomic<bool> preview{false};
  std::atomic<bool> overlay{false};
  std::atomic<uint64_t> paints{0};
  std::atomic<int> painting{0};  // the streaming thread is painting (see waitForPaint)

  // Callbacks: called under callbackMutex, so that a removal waits for a running call.
  std::mutex callbackMutex;
  CapVideoStreamCallback videoCallback = nullptr;
  CapErrorCallback errorCallback = nullptr;
  std::atomic<int> lastError{0};

  // The streaming thread and what it shares with the host's thread.
  std::thread thread;
  std::atomic<bool> threadStop{false};
  std::atomic<bool> threadExited{false};
  std::atomic<int> sequence{kNone};
  std::mutex sequenceMutex;  // the end of a sequence; the session
  std::condition_variable sequenceEnded;
  std::unique_ptr<CaptureFileSession> session;
  CAPTUREPARMS runParms{};  // the settings of the running sequence (fixed at its start)
  std::atomic<uint32_t> framesDelivered{0};
  std::atomic<uint32_t> framesDropped{0};
  std::atomic<uint32_t> waveSamples{0};
  std::atomic<int64_t> sequenceStartMs{0};
  std::atomic<uint32_t> elapsedMs{0};
  uint64_t firstSequence = 0;  // streaming thread
  bool firstSeen = false;      // streaming thread

  // Decoding to 24-bit for the preview and the copy; made on the host's thread before the thread runs.
  std::unique_ptr<Decompressor> decoder;
  BITMAPINFOHEADER pictureHeader{};
  std::unique_ptr<uint8_t[]> picture;
  size_t pictureSize = 0;

  // editCopy while streaming: the thread decodes the next frame for it.
  std::mutex copyMutex;
  std::condition_variable copyCv;
  bool copyRequested = false;
  std::atomic<bool> copyWanted{false};  // copyRequested, readable without copyMutex on every frame
  bool copyDone = false;
  bool copyOk = false;
  std::unique_ptr<uint8_t[]> copyPicture;  // the frame handed to editCopy (under copyMutex)

  // ---- helpers

  bool streaming() const { return thread.joinable(); }

  void reportError(int number) {
    lastError = number;
    std::lock_guard<std::mutex> lock(callbackMutex);
    if (errorCallback != nullptr) errorCallback(self, number, ErrorText(number));
  }

  bool prepareDecoder() {
    decoder.reset();
    picture.reset();
    pictureSize = 0;
    const std::vector<uint8_t> block = driver->format();
    const BITMAPINFOHEADER in = HeaderOf(block);
    if (in.biWidth < 1 || AbsHeight(in) < 1) return false;
    pictureHeader = Rgb24Header(in.biWidth, AbsHeight(in));
    decoder = CodecRegistry::Instance().LocateDecompressor(
        reinterpret_cast<const BITMAPINFOHEADER*>(block.data()), block.size(), &pictureHeader);
    if (!decoder || decoder->Begin(reinterpret_cast<const BITMAPINFOHEADER*>(block.data()), block.size(),
                                   &pictureHeader) != kIcOk) {
      decoder.reset();
      return false;
    }
    pictureSize = pictureHeader.biSizeImage;
    picture.reset(new (std::nothrow) uint8_t[pictureSize]);
    {
      std::lock_guard<std::mutex> lock(copyMutex);
      copyPicture.reset(new (std::nothrow) uint8_t[pictureSize]);
      if (!copyPicture) picture.reset();
    }
    if (!picture) {
      CloseDecompressor(decoder);
      pictureSize = 0;
      return false;
    }
    return true;
  }

  bool startThread() {
    if (streaming()) return true;
    if (!driver || driver->isGone()) return false;
    driver->setFramePeriodUs(parms.dwRequestMicroSecPerFrame);
    if (!driver->startStreaming()) return false;
    prepareDecoder();  // without a decoder there is no preview, the frames still flow
    threadStop = false;
    threadExited = false;
    try {
      thread = std::thread([this] { run(); });
    } catch (...) {
      driver->stopStreaming();
      return false;
    }
    return true;
  }

  void stopThread() {
    if (!streaming()) return;
    threadStop = true;
    driver->interrupt();
    thread.join();
    driver->stopStreaming();
    if (decoder) CloseDecompressor(decoder);
    std::lock_guard<std::mutex> lock(copyMutex);
    if (copyRequested) {
      copyDone = true;
      copyOk = false;
      copyCv.notify_all();
    }
  }

  // Streams while a sequence runs or a display is on.
  void updateStreaming() {
    if (streaming() && threadExited) stopThread();
    const bool wanted = driver && (sequence.load() != kNone || preview.load() || overlay.load());
    if (wanted && !streaming()) startThread();
    if (!wanted && streaming()) stopThread();
  }

  // Ends a sequence: no more frames reach the callback, the file is finished. Either thread.
  void endSequence() {
    std::unique_ptr<CaptureFileSession> s;
    {
      std::lock_guard<std::mutex> lock(sequenceMutex);
      if (sequence.load() == kNone && !session) return;
      sequence = kNone;
      elapsedMs = static_cast<uint32_t>(NowMs() - sequenceStartMs.load());
      s = std::move(session);
    }
    if (s) {
      const bool failedBefore = s->failed();  // already reported when it happened
      const bool ok = s->Finish();
      waveSamples = static_cast<uint32_t>(s->waveSamples());
      if (!ok && !failedBefore) reportError(IDS_CAP_FILE_WRITE_ERROR);
    }
    sequenceEnded.notify_all();
  }

  // The streaming thread.
  void run() {
    CaptureFrame frame;
    VIDEOHDR header{};
    int64_t lastPaint = INT64_MIN / 2;
    while (!threadStop.load()) {
      const WaitResult r = driver->waitFrame(&frame, kWaitMs);
      if (r == WaitResult::kTimeout || r == WaitResult::kInterrupted) {
        checkTimeLimit();
        continue;
      }
      if (r != WaitResult::kFrame) {
        reportError(r == WaitResult::kGone ? IDS_CAP_DRIVER_GONE : IDS_CAP_NO_FRAME_CAP_ERROR);
        endSequence();
        break;
      }
      const int kind = sequence.load();
      if (kind != kNone) {
        if (!firstSeen) {
          firstSeen = true;
          firstSequence = frame.sequence;
        }
        const uint64_t pos = frame.sequence - firstSequence;
        header.lpData = const_cast<uint8_t*>(frame.data);
        header.dwBufferLength = static_cast<DWORD>(frame.bufferLength);
        header.dwBytesUsed = static_cast<DWORD>(frame.bytesUsed);
        header.dwTimeCaptured =
            static_cast<DWORD>(std::max<int64_t>(0, frame.timestampUs / 1000 - sequenceStartMs.load()));
        header.dwUser = 0;
        header.dwFlags = VHDR_DONE | (frame.keyFrame ? VHDR_KEYFRAME : 0);
        header.dwReserved[0] = static_cast<uintptr_t>(frame.sequence);
        {
          std::lock_guard<std::mutex> lock(callbackMutex);
          if (videoCallback != nullptr) videoCallback(self, &header);
        }
        if (kind == kFile) {
          CaptureFileSession* s = session.get();  // lives until endSequence, which only this thread or a
                                                  // host that joined this thread calls
          if (s != nullptr && !s->WriteVideo(frame, pos)) {
            // The file keeps the frames before this one; the sequence ends here.
            driver->releaseFrame(frame);
            reportError(IDS_CAP_FILE_WRITE_ERROR);
            endSequence();
            continue;
          }
          if (s != nullptr) waveSamples = static_cast<uint32_t>(s->waveSamples());
        }
        const uint32_t delivered = framesDelivered.load();
        framesDropped.fetch_add(static_cast<uint32_t>(pos >= delivered ? pos - delivered : 0));
        framesDelivered = static_cast<uint32_t>(pos + 1);
      }
      const int64_t now = NowMs();
      const bool paint = (preview.load() || overlay.load()) && now - lastPaint >= previewMs.load();
      bool copy = false;
      if (copyWanted.load()) {
        std::lock_guard<std::mutex> lock(copyMutex);
        copy = copyRequested && !copyDone;
      }
      if ((paint || copy) && decoder) {
        const bool decoded =
            decoder->Decompress(frame.data, frame.bytesUsed, picture.get(), pictureSize) == kIcOk;
        if (decoded && paint) {
          lastPaint = now;
          paintPicture();
        }
        if (copy) {
          std::lock_guard<std::mutex> lock(copyMutex);
          if (decoded) std::memcpy(copyPicture.get(), picture.get(), pictureSize);
          copyDone = true;
          copyOk = decoded;
          copyCv.notify_all();
        }
      }
      driver->releaseFrame(frame);
      checkTimeLimit();
      if (sequence.load() == kNone && !preview.load() && !overlay.load()) break;
    }
    threadExited = true;
  }

  void checkTimeLimit() {
    if (sequence.load() == kNone || !runParms.fLimitEnabled) return;
    if (NowMs() - sequenceStartMs.load() >= static_cast<int64_t>(runParms.wTimeLimit) * 1000) endSequence();
  }

  void paintPicture() {
    if (parent == nullptr) return;
    // Announce the paint before looking at the placement: a host that changes the placement and then
    // waits in waitForPaint knows no paint goes to the old one afterwards.
    painting.fetch_add(1);
    RECT r;
    bool show;
    {
      std::lock_guard<std::mutex> lock(placementMutex);
      show = visible && (preview.load() || overlay.load());
      r = rect;
    }
    if (show && r.right > r.left && r.bottom > r.top) {
      BITMAPINFO info{};
      info.bmiHeader = pictureHeader;
      const LONG w = pictureHeader.biWidth, h = pictureHeader.biHeight;
      {
        std::lock_guard<std::mutex> lock(parent->lock());
        if (scale.load()) {
          parent->stretchDIBits(r, RECT{0, 0, w, h}, picture.get(), &info, StretchMode::Halftone);
        } else {
          // Unscaled: the picture at the window's top-left corner, clipped to the window.
          const LONG cw = std::min(w, r.right - r.left), ch = std::min(h, r.bottom - r.top);
          parent->stretchDIBits(RECT{r.left, r.top, r.left + cw, r.top + ch}, RECT{0, 0, cw, ch},
                                picture.get(), &info, StretchMode::ColorOnColor);
        }
      }
      paints.fetch_add(1);
      if (host != nullptr) host->invalidate();
    }
    painting.fetch_sub(1);
  }

  // Host's thread, after a change of placement, visibility or display: returns once a paint that may
  // have seen the old state is over.
  void waitForPaint() const {
    while (painting.load() != 0) std::this_thread::yield();
  }

  // Runs fn with the streaming thread stopped (a preview is resumed afterwards).
  template <typename Fn>
  bool withStreamingPaused(Fn fn) {
    const bool was = streaming();
    stopThread();
    const bool result = fn();
    if (was) updateStreaming();
    return result;
  }

  BOOL startSequence(int kind) {
    if (!driver || driver->isGone() || sequence.load() != kNone) return FALSE;
    // Without yielding the request returns when the sequence is over; with no time limit nothing here
    // could end it (there are no abort keys or mouse buttons), so that is refused.
    if (!parms.fYield && !(parms.fLimitEnabled && parms.wTimeLimit > 0)) return FALSE;
    if (parms.fMakeUserHitOKToCapture && host != nullptr) {
      MessageBoxRequest box;
      box.text = "Select OK to start capture of video sequence.";
      box.buttons = MessageButtons::OkCancel;
      box.icon = MessageIcon::Information;
      if (host->messageBox(box) != MessageAnswer::Ok) return FALSE;
    }
    stopThread();  // a running preview restarts with the sequence's frame period
    std::unique_ptr<CaptureFileSession> s;
    if (kind == kFile) {
      if (captureFile.empty()) return updateStreaming(), FALSE;
      CaptureFileOptions o;
      o.path = captureFile;
      o.preallocate = allocateBytes;
      o.videoFormat = driver->format();
      o.periodUs = driver->setFramePeriodUs(parms.dwRequestMicroSecPerFrame);
      o.compressor = compressor;
      o.compress = compressOptions;
      o.audio = parms.fCaptureAudio != FALSE;
      o.audioFormat = audioFormat;
      o.audioDevice = audioDevice.empty() ? DefaultAudioDevice() : audioDevice;
      int error = 0;
      s = CaptureFileSession::Open(o, &error);
      if (!s) {
        reportError(error);
        updateStreaming();
        return FALSE;
      }
    }
    runParms = parms;
    framesDelivered = 0;
    framesDropped = 0;
    waveSamples = 0;
    elapsedMs = 0;
    firstSeen = false;
    sequenceStartMs = NowMs();
    {
      std::lock_guard<std::mutex> lock(sequenceMutex);
      session = std::move(s);
      if (session) session->StartAudio();
      sequence = kind;
    }
    if (!startThread()) {
      endSequence();
      return FALSE;
    }
    if (!parms.fYield) {
      // The sequence runs until it ends by itself: the time limit, the device gone, a write error.
      std::unique_lock<std::mutex> lock(sequenceMutex);
      sequenceEnded.wait(lock, [this] { return sequence.load() == kNone; });
      lock.unlock();
      stopThread();
      updateStreaming();
    }
    return TRUE;
  }

  BOOL endSequenceRequest() {
    if (!driver) return FALSE;
    bool active;
    {
      std::lock_guard<std::mutex> lock(sequenceMutex);  // the thread may be ending the sequence itself
      active = sequence.load() != kNone || session != nullptr;
    }
    if (!active) {
      updateStreaming();  // joins a thread that ended with its sequence
      return TRUE;
    }
    sequence = kNone;  // the thread hands no further frame to the callback or the file
    stopThread();
    endSequence();
    updateStreaming();
    return TRUE;
  }
};

// ---------------------------------------------------------------------------------------------------
// Creation

CaptureWindow::CaptureWindow(Surface* parent, HostServices* host, RECT placement, int id)
    : impl_(std::make_unique<Impl>()) {
  impl_->self = this;
  impl_->parent = parent;
  impl_->host = host;
  impl_->id = id;
  impl_->rect = placement;
}

CaptureWindow::~CaptureWindow() {
  {
    std::lock_guard<std::mutex> lock(impl_->callbackMutex);
    impl_->videoCallback = nullptr;
    impl_->errorCallback = nullptr;
  }
  driverDisconnect();
}

std::unique_ptr<CaptureWindow> capCreateCaptureWindow(const char* name, int x, int y, int width, int height,
                                                      Surface* parent, HostServices* host, int id) {
  (void)name;
  if (parent == nullptr || width < 0 || height < 0) return nullptr;
  return std::unique_ptr<CaptureWindow>(
      new (std::nothrow) CaptureWindow(parent, host, RECT{x, y, x + width, y + height}, id));
}

BOOL capGetDriverDescription(int index, char* name, size_t nameSize, char* version, size_t versionSize) {
  if (index < 0) return FALSE;
  const CaptureDriverList list = EnumerateCaptureDrivers();
  if (static_cast<size_t>(index) >= list.size()) return FALSE;
  auto copy = [](const std::string& text, char* out, size_t size) {
    if (out == nullptr || size == 0) return;
    const size_t n = std::min(text.size(), size - 1);
    std::memcpy(out, text.data(), n);
    out[n] = '\0';
  };
  copy(list[index]->name(), name, nameSize);
  copy(list[index]->version(), version, versionSize);
  return TRUE;
}

// ---------------------------------------------------------------------------------------------------
// Driver

BOOL CaptureWindow::driverConnect(int index) {
  Impl& m = *impl_;
  if (m.driver) driverDisconnect();
  if (index < 0) return FALSE;
  CaptureDriverList list = EnumerateCaptureDrivers();
  if (static_cast<size_t>(index) >= list.size()) return FALSE;
  std::unique_ptr<CaptureDriver> driver = list[index]->open();
  if (!driver) return FALSE;
  driver->setFramePeriodUs(m.parms.dwRequestMicroSecPerFrame);
  m.driver = std::move(driver);
  m.driverIndex = index;
  return TRUE;
}

BOOL CaptureWindow::driverDisconnect() {
  Impl& m = *impl_;
  if (!m.driver) return FALSE;
  m.endSequenceRequest();
  m.preview = false;
  m.overlay = false;
  m.stopThread();
  m.driver.reset();
  m.driverIndex = -1;
  return TRUE;
}

BOOL CaptureWindow::driverGetCaps(CAPDRIVERCAPS* caps, UINT size) const {
  const Impl& m = *impl_;
  if (caps == nullptr || size < sizeof(CAPDRIVERCAPS) || !m.driver) return FALSE;
  CAPDRIVERCAPS c{};
  c.wDeviceIndex = static_cast<UINT>(m.driverIndex);
  c.fHasOverlay = m.driver->hasOverlay() ? TRUE : FALSE;
  c.fHasDlgVideoSource = m.driver->hasSourceDialog() ? TRUE : FALSE;
  c.fHasDlgVideoFormat = m.driver->hasFormatDialog() ? TRUE : FALSE;
  c.fHasDlgVideoDisplay = m.driver->hasDisplayDialog() ? TRUE : FALSE;
  c.fCaptureInitialized = TRUE;
  c.fDriverSuppliesPalettes = FALSE;
  std::memcpy(caps, &c, sizeof(c));
  return TRUE;
}

BOOL CaptureWindow::getStatus(CAPSTATUS* status, UINT size) const {
  Impl& m = *impl_;
  if (status == nullptr || size < sizeof(CAPSTATUS) || !m.driver) return FALSE;
  const BITMAPINFOHEADER h = HeaderOf(m.driver->format());
  if (m.audioHardware < 0)
    m.audioHardware =
        AudioDeviceAccepts(m.audioDevice.empty() ? DefaultAudioDevice() : m.audioDevice, m.audioFormat) ? 1
                                                                                                        : 0;
  CAPSTATUS s{};
  s.uiImageWidth = static_cast<UINT>(std::max<LONG>(h.biWidth, 0));
  s.uiImageHeight = static_cast<UINT>(AbsHeight(h));
  s.fLiveWindow = m.preview.load() ? TRUE : FALSE;
  s.fOverlayWindow = m.overlay.load() ? TRUE : FALSE;
  s.fScale = m.scale.load() ? TRUE : FALSE;
  s.fAudioHardware = m.audioHardware == 1 ? TRUE : FALSE;
  struct stat st;
  s.fCapFileExists = !m.captureFile.empty() && ::stat(m.captureFile.c_str(), &st) == 0 ? TRUE : FALSE;
  const bool capturing = m.sequence.load() != Impl::kNone;
  s.dwCurrentVideoFrame = m.framesDelivered.load();
  s.dwCurrentVideoFramesDropped = m.framesDropped.load();
  s.dwCurrentWaveSamples = m.waveSamples.load();
  s.dwCurrentTimeElapsedMS =
      capturing ? static_cast<DWORD>(NowMs() - m.sequenceStartMs.load()) : m.elapsedMs.load();
  s.fCapturingNow = capturing ? TRUE : FALSE;
  s.dwReturn = static_cast<DWORD>(m.lastError.load());
  s.wNumVideoAllocated = m.streaming() ? 2 : 0;
  s.wNumAudioAllocated = 0;
  std::memcpy(status, &s, sizeof(s));
  return TRUE;
}

CaptureDriver* CaptureWindow::driver() const { return impl_->driver.get(); }

uint64_t CaptureWindow::previewPaintCount() const { return impl_->paints.load(); }

// ---------------------------------------------------------------------------------------------------
// Video format

DWORD CaptureWindow::getVideoFormat(void* block, UINT size) const {
  const Impl& m = *impl_;
  if (!m.driver) return 0;
  const std::vector<uint8_t> format = m.driver->format();
  if (block == nullptr) return static_cast<DWORD>(format.size());
  if (size == 0) return 0;
  const size_t n = std::min<size_t>(size, format.size());
  std::memcpy(block, format.data(), n);
  return static_cast<DWORD>(n);
}

BOOL CaptureWindow::setVideoFormat(const void* block, UINT size) {
  Impl& m = *impl_;
  if (!m.driver || block == nullptr || size < sizeof(BITMAPINFOHEADER) || m.sequence.load() != Impl::kNone)
    return FALSE;
  const auto* bytes = static_cast<const uint8_t*>(block);
  std::vector<uint8_t> wanted(bytes, bytes + size);
  const BITMAPINFOHEADER asked = HeaderOf(wanted);
  std::vector<uint8_t> adjusted = wanted;
  if (!m.driver->tryFormat(adjusted)) return FALSE;
  // The driver may settle the frame's byte count and add the masks or palette the format needs; a
  // different size, depth or compression is a format it does not offer.
  const BITMAPINFOHEADER got = HeaderOf(adjusted);
  if (got.biWidth != asked.biWidth || AbsHeight(got) != AbsHeight(asked) ||
      got.biBitCount != asked.biBitCount || got.biCompression != asked.biCompression)
    return FALSE;
  if (asked.biCompression == BI_RGB && (got.biHeight < 0) != (asked.biHeight < 0)) return FALSE;
  return m.withStreamingPaused([&] { return m.driver->setFormat(adjusted); }) ? TRUE : FALSE;
}

// ---------------------------------------------------------------------------------------------------
// Sequence settings and callbacks

BOOL CaptureWindow::getSequenceSetup(CAPTUREPARMS* parms, UINT size) const {
  if (parms == nullptr || size < sizeof(CAPTUREPARMS)) return FALSE;
  std::memcpy(parms, &impl_->parms, sizeof(CAPTUREPARMS));
  return TRUE;
}

BOOL CaptureWindow::setSequenceSetup(const CAPTUREPARMS* parms, UINT size) {
  Impl& m = *impl_;
  if (parms == nullptr || size < sizeof(CAPTUREPARMS) || parms->dwRequestMicroSecPerFrame == 0 ||
      m.sequence.load() != Impl::kNone)
    return FALSE;
  const bool periodChanged = parms->dwRequestMicroSecPerFrame != m.parms.dwRequestMicroSecPerFrame;
  std::memcpy(&m.parms, parms, sizeof(CAPTUREPARMS));
  if (periodChanged && m.driver) {
    m.withStreamingPaused([&] {
      m.driver->setFramePeriodUs(m.parms.dwRequestMicroSecPerFrame);
      return true;
    });
  }
  return TRUE;
}

BOOL CaptureWindow::setCallbackOnVideoStream(CapVideoStreamCallback callback) {
  std::lock_guard<std::mutex> lock(impl_->callbackMutex);
  impl_->videoCallback = callback;
  return TRUE;
}

BOOL CaptureWindow::setCallbackOnError(CapErrorCallback callback) {
  std::lock_guard<std::mutex> lock(impl_->callbackMutex);
  impl_->errorCallback = callback;
  return TRUE;
}

BOOL CaptureWindow::setUserData(void* data) {
  userData_.store(data, std::memory_order_release);
  return TRUE;
}

// ---------------------------------------------------------------------------------------------------
// Display

BOOL CaptureWindow::previewRate(UINT milliseconds) {
  if (milliseconds == 0) return FALSE;
  impl_->previewMs = milliseconds;
  return TRUE;
}

BOOL CaptureWindow::setScale(BOOL stretch) {
  impl_->scale = stretch != FALSE;
  return TRUE;
}

BOOL CaptureWindow::setPreview(BOOL on) {
  Impl& m = *impl_;
  if (!m.driver) return FALSE;
  m.preview = on != FALSE;
  if (m.preview) m.overlay = false;
  m.updateStreaming();
  m.waitForPaint();
  return TRUE;
}

BOOL CaptureWindow::setOverlay(BOOL on) {
  Impl& m = *impl_;
  if (!m.driver || !m.driver->hasOverlay()) return FALSE;
  m.overlay = on != FALSE;
  if (m.overlay) m.preview = false;
  m.updateStreaming();
  m.waitForPaint();
  return TRUE;
}

void CaptureWindow::moveWindow(int x, int y, int width, int height, BOOL repaint) {
  (void)repaint;  // the next frame of a running preview repaints the window
  {
    std::lock_guard<std::mutex> lock(impl_->placementMutex);
    impl_->rect = RECT{x, y, x + std::max(width, 0), y + std::max(height, 0)};
  }
  impl_->waitForPaint();  // nothing is painted at the old place afterwards
}

void CaptureWindow::showWindow(BOOL show) {
  {
    std::lock_guard<std::mutex> lock(impl_->placementMutex);
    impl_->visible = show != FALSE;
  }
  impl_->waitForPaint();
}

RECT CaptureWindow::rect() const {
  std::lock_guard<std::mutex> lock(impl_->placementMutex);
  return impl_->rect;
}

// ---------------------------------------------------------------------------------------------------
// Sequences

BOOL CaptureWindow::sequenceNoFile() { return impl_->startSequence(Impl::kNoFile); }

BOOL CaptureWindow::sequence() { return impl_->startSequence(Impl::kFile); }

BOOL CaptureWindow::stop() { return impl_->endSequenceRequest(); }

BOOL CaptureWindow::abort() { return impl_->endSequenceRequest(); }

bool CaptureWindow::isCapturing() const { return impl_->sequence.load() != Impl::kNone; }

// ---------------------------------------------------------------------------------------------------
// Dialogs

BOOL CaptureWindow::dlgVideoFormat() {
  Impl& m = *impl_;
  if (!m.driver || !m.driver->hasFormatDialog() || m.host == nullptr || m.sequence.load() != Impl::kNone)
    return FALSE;
  const std::vector<CaptureFormat> formats = m.driver->enumerateFormats();
  if (formats.empty()) return FALSE;
  const BITMAPINFOHEADER current = HeaderOf(m.driver->format());

  DialogRequest request;
  request.id = "video-format";
  request.title = "Video Format";
  DialogField format;
  format.id = "format";
  format.label = "Format";
  format.kind = DialogField::Kind::Choice;
  format.value = 0;
  std::vector<SIZE> sizes;  // every size of every format, in the order first met
  for (size_t i = 0; i < formats.size(); ++i) {
    format.choices.push_back(formats[i].description);
    const BITMAPINFOHEADER h = HeaderOf(formats[i].block);
    if (h.biCompression == current.biCompression && h.biBitCount == current.biBitCount &&
        (h.biHeight < 0) == (current.biHeight < 0))
      format.value = static_cast<int64_t>(i);
    for (const SIZE& s : formats[i].sizes) {
      if (std::none_of(sizes.begin(), sizes.end(),
                       [&](const SIZE& t) { return t.cx == s.cx && t.cy == s.cy; }))
        sizes.push_back(s);
    }
  }
  std::sort(sizes.begin(), sizes.end(), [](const SIZE& a, const SIZE& b) {
    return a.cx * a.cy != b.cx * b.cy ? a.cx * a.cy < b.cx * b.cy : a.cx < b.cx;
  });
  DialogField size;
  size.id = "size";
  size.label = "Size (the nearest the format offers)";
  size.kind = DialogField::Kind::Choice;
  size.value = -1;
  for (size_t i = 0; i < sizes.size(); ++i) {
    size.choices.push_back(SizeText(sizes[i]));
    if (sizes[i].cx == current.biWidth && sizes[i].cy == AbsHeight(current))
      size.value = static_cast<int64_t>(i);
  }
  request.fields.push_back(std::move(format));
  request.fields.push_back(std::move(size));
  if (!m.host->runDialog(request)) return FALSE;

  const DialogField* chosenFormat = request.field("format");
  const DialogField* chosenSize = request.field("size");
  if (chosenFormat == nullptr || chosenFormat->value < 0 ||
      chosenFormat->value >= static_cast<int64_t>(formats.size()))
    return FALSE;
  std::vector<uint8_t> block = formats[static_cast<size_t>(chosenFormat->value)].block;
  BITMAPINFOHEADER h = HeaderOf(block);
  SIZE wanted{h.biWidth, AbsHeight(h)};
  if (chosenSize != nullptr && chosenSize->value >= 0 &&
      chosenSize->value < static_cast<int64_t>(sizes.size()))
    wanted = sizes[static_cast<size_t>(chosenSize->value)];
  h.biWidth = wanted.cx;
  h.biHeight = h.biHeight < 0 ? -wanted.cy : wanted.cy;
  std::memcpy(block.data(), &h, sizeof(h));
  return m.withStreamingPaused([&] { return m.driver->setFormat(block); }) ? TRUE : FALSE;
}

BOOL CaptureWindow::dlgVideoSource() {
  Impl& m = *impl_;
  if (!m.driver || !m.driver->hasSourceDialog() || m.host == nullptr) return FALSE;
  const std::vector<DriverControl> controls = m.driver->controls();
  DialogRequest request;
  request.id = "video-source";
  request.title = "Video Source";
  for (const DriverControl& c : controls) {
    DialogField f;
    f.id = c.id;
    f.label = c.label;
    switch (c.kind) {
      case DriverControl::Kind::Integer:
        f.kind = DialogField::Kind::Integer;
        break;
      case DriverControl::Kind::Boolean:
        f.kind = DialogField::Kind::Boolean;
        break;
      case DriverControl::Kind::Choice:
        f.kind = DialogField::Kind::Choice;
        break;
    }
    f.choices = c.choices;
    f.minimum = c.minimum;
    f.maximum = c.maximum;
    f.step = c.step;
    f.value = c.value;
    request.fields.push_back(std::move(f));
  }
  CaptureDriver* driver = m.driver.get();
  // Changes show at once in a running preview; Cancel puts the old values back.
  request.onChange = [driver](const DialogRequest& r, size_t index) {
    if (index < r.fields.size()) driver->setControl(r.fields[index].id, r.fields[index].value);
  };
  const bool ok = m.host->runDialog(request);
  for (size_t i = 0; i < controls.size() && i < request.fields.size(); ++i)
    driver->setControl(controls[i].id, ok ? request.fields[i].value : controls[i].value);
  return ok ? TRUE : FALSE;
}

BOOL CaptureWindow::dlgVideoDisplay() {
  Impl& m = *impl_;
  if (!m.driver || !m.driver->hasDisplayDialog() || m.host == nullptr) return FALSE;
  DialogRequest request;
  request.id = "video-display";
  request.title = "Video Display";
  DialogField scaleField;
  scaleField.id = "scale";
  scaleField.label = "Stretch the picture to the window";
  scaleField.kind = DialogField::Kind::Boolean;
  scaleField.maximum = 1;
  scaleField.value = m.scale.load() ? 1 : 0;
  DialogField rate;
  rate.id = "rate";
  rate.label = "Milliseconds per displayed picture";
  rate.kind = DialogField::Kind::Integer;
  rate.minimum = 1;
  rate.maximum = 1000;
  rate.value = m.previewMs.load();
  request.fields.push_back(std::move(scaleField));
  request.fields.push_back(std::move(rate));
  if (!m.host->runDialog(request)) return FALSE;
  if (const DialogField* f = request.field("scale")) m.scale = f->value != 0;
  if (const DialogField* f = request.field("rate"); f != nullptr && f->value >= 1 && f->value <= 1000)
    m.previewMs = static_cast<UINT>(f->value);
  return TRUE;
}

BOOL CaptureWindow::dlgVideoCompression() {
  Impl& m = *impl_;
  if (!m.driver || m.host == nullptr || m.sequence.load() != Impl::kNone) return FALSE;
  const BITMAPINFOHEADER current = HeaderOf(m.driver->format());
  const BITMAPINFOHEADER in24 = Rgb24Header(current.biWidth, AbsHeight(current));
  std::vector<CodecInfo> codecs = CodecRegistry::Instance().EnumerateCompressors(&in24, sizeof(in24));
  codecs.erase(std::remove_if(codecs.begin(), codecs.end(),
                              [](const CodecInfo& c) { return c.handler == 0 || c.handler == kFccDIB; }),
               codecs.end());
  DialogRequest request;
  request.id = "video-compression";
  request.title = "Video Compression";
  DialogField choice;
  choice.id = "compressor";
  choice.label = "Compressor";
  choice.kind = DialogField::Kind::Choice;
  choice.choices.push_back(kUncompressedName);
  choice.value = 0;
  for (size_t i = 0; i < codecs.size(); ++i) {
    choice.choices.push_back(codecs[i].description.empty() ? codecs[i].name : codecs[i].description);
    if (codecs[i].handler == m.compressor) choice.value = static_cast<int64_t>(i + 1);
  }
  DialogField quality;
  quality.id = "quality";
  quality.label = "Compression quality (0..100)";
  quality.kind = DialogField::Kind::Integer;
  quality.maximum = 100;
  quality.value = m.compressOptions.quality < 0 ? 75 : m.compressOptions.quality / 100;
  DialogField keys;
  keys.id = "keyframes";
  keys.label = "Key frame every (frames; 0 = the first only)";
  keys.kind = DialogField::Kind::Integer;
  keys.maximum = 10000;
  keys.value = m.compressOptions.keyFrameEvery;
  DialogField rate;
  rate.id = "datarate";
  rate.label = "Data rate (KB per second; 0 = no limit)";
  rate.kind = DialogField::Kind::Integer;
  rate.maximum = 1000000;
  rate.value = m.compressOptions.bytesPerSecond / 1024;
  request.fields.push_back(std::move(choice));
  request.fields.push_back(std::move(quality));
  request.fields.push_back(std::move(keys));
  request.fields.push_back(std::move(rate));
  if (!m.host->runDialog(request)) return FALSE;
  const DialogField* c = request.field("compressor");
  if (c == nullptr || c->value < 0 || c->value > static_cast<int64_t>(codecs.size())) return FALSE;
  m.compressor = c->value == 0 ? 0 : codecs[static_cast<size_t>(c->value - 1)].handler;
  if (const DialogField* f = request.field("quality"))
    m.compressOptions.quality = static_cast<int32_t>(std::clamp<int64_t>(f->value, 0, 100) * 100);
  if (const DialogField* f = request.field("keyframes"))
    m.compressOptions.keyFrameEvery = static_cast<int32_t>(std::clamp<int64_t>(f->value, 0, 10000));
  if (const DialogField* f = request.field("datarate"))
    m.compressOptions.bytesPerSecond =
        static_cast<uint32_t>(std::clamp<int64_t>(f->value, 0, 1000000) * 1024);
  return TRUE;
}

// ---------------------------------------------------------------------------------------------------
// Clipboard

BOOL CaptureWindow::editCopy() {
  Impl& m = *impl_;
  if (!m.driver || m.driver->isGone()) return FALSE;
  bool ok = false;
  if (m.streaming() && !m.threadExited) {
    std::unique_lock<std::mutex> lock(m.copyMutex);
    m.copyRequested = true;
    m.copyWanted = true;
    m.copyDone = false;
    m.copyCv.wait_for(lock, std::chrono::milliseconds(kCopyWaitMs), [&] { return m.copyDone; });
    ok = m.copyDone && m.copyOk;
    m.copyRequested = false;
    m.copyWanted = false;
    m.copyDone = false;
  } else {
    // Nothing streams: grab one frame now.
    if (m.streaming()) m.stopThread();
    m.driver->setFramePeriodUs(m.parms.dwRequestMicroSecPerFrame);
    if (!m.driver->startStreaming()) return FALSE;
    if (m.prepareDecoder()) {
      CaptureFrame frame;
      for (int attempt = 0; attempt < kCopyWaitMs / kWaitMs && !ok; ++attempt) {
        const WaitResult r = m.driver->waitFrame(&frame, kWaitMs);
        if (r == WaitResult::kFrame) {
          ok =
              m.decoder->Decompress(frame.data, frame.bytesUsed, m.copyPicture.get(), m.pictureSize) == kIcOk;
          m.driver->releaseFrame(frame);
          break;
        }
        if (r != WaitResult::kTimeout && r != WaitResult::kInterrupted) break;
      }
      CloseDecompressor(m.decoder);
    }
    m.driver->stopStreaming();
  }
  if (!ok) return FALSE;
  std::vector<uint8_t> dib;
  {
    std::lock_guard<std::mutex> lock(m.copyMutex);
    dib.resize(sizeof(BITMAPINFOHEADER) + m.pictureSize);
    std::memcpy(dib.data(), &m.pictureHeader, sizeof(BITMAPINFOHEADER));
    std::memcpy(dib.data() + sizeof(BITMAPINFOHEADER), m.copyPicture.get(), m.pictureSize);
  }
  Clipboard::instance().set("CF_DIB", std::move(dib));
  return TRUE;
}

// ---------------------------------------------------------------------------------------------------
// Capture file and sound

BOOL CaptureWindow::fileSetCaptureFile(const char* name) {
  Impl& m = *impl_;
  if (name == nullptr || *name == '\0' || m.sequence.load() != Impl::kNone) return FALSE;
  // The file need not exist, but its folder must, and must be writable.
  std::string path(name);
  const size_t slash = path.find_last_of('/');
  const std::string folder = slash == std::string::npos ? "." : (slash == 0 ? "/" : path.substr(0, slash));
  struct stat st;
  if (::stat(folder.c_str(), &st) != 0 || !S_ISDIR(st.st_mode) || ::access(folder.c_str(), W_OK) != 0)
    return FALSE;
  if (::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return FALSE;
  m.captureFile = std::move(path);
  return TRUE;
}

BOOL CaptureWindow::fileAllocate(uint64_t bytes) {
  Impl& m = *impl_;
  if (m.captureFile.empty() || m.sequence.load() != Impl::kNone) return FALSE;
  const int fd = ::open(m.captureFile.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
  if (fd < 0) return FALSE;
  // Reserve the room without changing the file's size; where the file system cannot, the room is
  // reserved by extending the file (posix_fallocate), which the recording then overwrites.
  int r = bytes == 0 ? 0 : ::fallocate(fd, FALLOC_FL_KEEP_SIZE, 0, static_cast<off_t>(bytes));
  if (r != 0 && (errno == EOPNOTSUPP || errno == ENOSYS))
    r = ::posix_fallocate(fd, 0, static_cast<off_t>(bytes));
  ::close(fd);
  if (r != 0) return FALSE;
  m.allocateBytes = bytes;
  return TRUE;
}

DWORD CaptureWindow::getAudioFormat(void* block, UINT size) const {
  const Impl& m = *impl_;
  if (block == nullptr) return sizeof(WAVEFORMATEX);
  if (size == 0) return 0;
  const size_t n = std::min<size_t>(size, sizeof(WAVEFORMATEX));
  std::memcpy(block, &m.audioFormat, n);
  return static_cast<DWORD>(n);
}

BOOL CaptureWindow::setAudioFormat(const void* block, UINT size) {
  Impl& m = *impl_;
  if (block == nullptr || size < sizeof(WAVEFORMATEX) - sizeof(WORD) || m.sequence.load() != Impl::kNone)
    return FALSE;
  WAVEFORMATEX f{};
  std::memcpy(&f, block, std::min<size_t>(size, sizeof(WAVEFORMATEX)));
  if (size < sizeof(WAVEFORMATEX)) f.cbSize = 0;  // the 16-byte PCM record has no cbSize
  if (f.wFormatTag != WAVE_FORMAT_PCM || (f.nChannels != 1 && f.nChannels != 2) ||
      (f.wBitsPerSample != 8 && f.wBitsPerSample != 16) || f.nSamplesPerSec < 8000 ||
      f.nSamplesPerSec > 48000)
    return FALSE;
  // The derived members are put right rather than trusted.
  f.nBlockAlign = static_cast<WORD>(f.nChannels * f.wBitsPerSample / 8);
  f.nAvgBytesPerSec = f.nSamplesPerSec * f.nBlockAlign;
  f.cbSize = 0;
  m.audioFormat = f;
  m.audioHardware = -1;
  return TRUE;
}

void CaptureWindow::setAudioDevice(std::string device) {
  impl_->audioDevice = std::move(device);
  impl_->audioHardware = -1;
}

std::string CaptureWindow::audioDevice() const {
  return impl_->audioDevice.empty() ? DefaultAudioDevice() : impl_->audioDevice;
}

}  // namespace tessaron
