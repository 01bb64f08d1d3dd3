// The capture window's streaming thread: it pulls the driver's frames, hands them to the stream
// callback and the capture file while a sequence runs, paints the preview, and decodes a frame for
// editCopy (the clipboard handshake). Also the start and end of sequences, which start and join it.
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <new>

#include "capture/capture_window_impl.h"
#include "tessaron/host_services.h"
#include "tessaron/surface.h"

namespace tessaron {

using namespace capwin;

namespace {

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
    case IDS_CAP_AUDIO_READ_ERROR:
      return "The sound input stopped delivering sound (it may have been removed).";
    case IDS_CAP_NO_FRAME_CAP_ERROR:
      return "The capture driver delivered no frame.";
    case IDS_CAP_COMPRESSOR_ERROR:
      return "The chosen compressor cannot compress this video format.";
    default:
      return "Capture error.";
  }
}

}  // namespace

// Number and detail are stored before the callback is looked up, so lastErrorDetail has them even
// when no callback is set. The callback runs on the calling thread, often the streaming thread,
// with callbackMutex held. It must therefore not set or clear a callback of this window, which
// would lock the same mutex again.
void CaptureWindow::Impl::reportError(int number, std::string detail) {
  lastError = number;
  setDetail(std::move(detail));
  std::lock_guard<std::mutex> lock(callbackMutex);
  if (errorCallback == nullptr) return;
  // A local copy, so the pointer given to the callback stays valid for the whole call even if
  // another thread stores a new detail meanwhile.
  const std::string text = lastErrorDetail();
  errorCallback(self, number, text.empty() ? ErrorText(number) : text.c_str());
}

// The detail has its own mutex, which is free again by the time the error callback runs, so the
// callback may call lastErrorDetail.
void CaptureWindow::Impl::setDetail(std::string detail) {
  std::lock_guard<std::mutex> lock(detailMutex);
  errorDetail = std::move(detail);
}

std::string CaptureWindow::Impl::lastErrorDetail() const {
  std::lock_guard<std::mutex> lock(detailMutex);
  return errorDetail;
}

std::string CaptureWindow::Impl::streamFailure(bool gone) const {
  const int e = driver ? driver->lastErrno() : 0;
  // The frames that came, not the positions they filled on the timeline (lost ones among them).
  const std::string frames = std::to_string(framesReceived.load()) + " frames";
  if (gone || e == ENODEV) return "camera " + deviceLabel + " was disconnected after " + frames;
  return "camera " + deviceLabel + " stopped streaming after " + frames +
         (e != 0 ? std::string(": ") + std::strerror(e) : std::string());
}

// A device that is gone is tested first, then one held by another program (EBUSY). Whatever
// remains gets the general text, with the system's reason when the driver kept an error number.
std::string CaptureWindow::Impl::startFailure() const {
  const int e = driver ? driver->lastErrno() : 0;
  if (driver && (driver->isGone() || e == ENODEV)) return "camera " + deviceLabel + " was disconnected";
  if (e == EBUSY) return deviceLabel + ": device busy";
  return deviceLabel + ": cannot start streaming" +
         (e != 0 ? std::string(": ") + std::strerror(e) : std::string());
}

// Number 0 clears the record and is accepted at any time, which is how startSequence prepares a
// file recording. A nonzero number is stored when none is there yet: after a failed write, the
// error of closing the same file changes nothing.
void CaptureWindow::Impl::setSequenceError(int number, std::string detail) {
  std::lock_guard<std::mutex> lock(sequenceErrorMutex);
  if (sequenceErrorNumber != 0 && number != 0) return;  // the first error of a sequence is the cause
  sequenceErrorNumber = number;
  sequenceErrorDetail = std::move(detail);
}

// Called while no streaming thread runs, because run() uses decoder, picture and pictureHeader
// without a lock. On success both picture buffers exist, and on failure decoder is empty, so run()
// needs to test just the decoder.
bool CaptureWindow::Impl::prepareDecoder() {
  decoder.reset();
  picture.reset();
  pictureSize = 0;
  const std::vector<uint8_t> block = driver->format();
  const BITMAPINFOHEADER in = HeaderOf(block);
  if (in.biWidth < 1 || DibAbsHeight(in.biHeight) < 1) return false;
  // The absolute height is passed, so a top-down format with biHeight -480 is decoded to a picture
  // described with height 480.
  pictureHeader = DibHeader24(in.biWidth, DibAbsHeight(in.biHeight));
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
    // The second buffer belongs to editCopy. The thread decodes into picture and copies from
    // there, so the next frame can be decoded while the clipboard copy is still being read.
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

bool CaptureWindow::Impl::startThread() {
  if (streaming()) return true;
  if (!driver) return false;
  if (driver->isGone()) {
    setDetail(startFailure());
    return false;
  }
  if (!keepDevicePeriod) driver->setFramePeriodUs(parms.dwRequestMicroSecPerFrame);
  if (!driver->startStreaming()) {
    setDetail(startFailure());
    return false;
  }
  prepareDecoder();  // without a decoder there is no preview, the frames still flow
  threadStop = false;
  threadExited = false;
  {
    std::lock_guard<std::mutex> lock(paintMutex);
    paintBits = nullptr;
    paintBusy = false;
    painterStop = false;
  }
  try {
    painter = std::thread([this] { paintLoop(); });
    thread = std::thread([this] { run(); });
  } catch (...) {
    if (painter.joinable()) {
      {
        std::lock_guard<std::mutex> lock(paintMutex);
        painterStop = true;
      }
      paintCv.notify_all();
      painter.join();
    }
    driver->stopStreaming();
    return false;
  }
  return true;
}

void CaptureWindow::Impl::stopThread() {
  if (!streaming()) return;
  threadStop = true;
  driver->interrupt();
  thread.join();
  {
    // A picture handed over and not yet taken is not painted: the thread that made it has ended.
    std::lock_guard<std::mutex> lock(paintMutex);
    painterStop = true;
    if (paintBits != nullptr) paintBits = nullptr, paintBusy = false;
  }
  paintCv.notify_all();
  if (painter.joinable()) painter.join();
  driver->stopStreaming();
  if (decoder) CloseDecompressor(decoder);
  std::lock_guard<std::mutex> lock(copyMutex);
  if (copyRequested) {
    copyDone = true;
    copyOk = false;
    copyCv.notify_all();
  }
}

// Brings the thread in line with what is wanted now: a sequence, the preview or the overlay. A
// thread that left its loop by itself still has to be joined first, or it would count as streaming
// and no new one would start.
void CaptureWindow::Impl::updateStreaming() {
  if (streaming() && threadExited) stopThread();
  const bool wanted = driver && (sequence.load() != kNone || preview.load() || overlay.load());
  if (wanted && !streaming()) startThread();
  if (!wanted && streaming()) stopThread();
}

void CaptureWindow::Impl::endSequence() {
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
    const bool soundLostBefore = s->soundLost() && soundLossReported;
    const bool ok = s->Finish();
    takeSoundCounts(*s);
    const int number = s->soundLost() ? IDS_CAP_AUDIO_READ_ERROR : IDS_CAP_FILE_WRITE_ERROR;
    if (!ok) setSequenceError(number, s->failureDetail());
    if (!ok && !failedBefore && !soundLostBefore) reportError(number, s->failureDetail());
  }
  sequenceEnded.notify_all();
}

void CaptureWindow::Impl::run() {
  CaptureFrame frame;
  VIDEOHDR header{};
  // The preview's schedule: a paint is due every previewMs. Frames arrive at the device's period, which
  // rarely divides the preview's: a frame is painted when it comes at most a quarter period before its
  // paint is due (the jitter of a device whose period equals the preview's), and each paint moves the
  // due time on by one period from where it was, not from the paint. So the pictures shown are one per
  // period on average (at most the device's rate), not one every second frame when the device's period
  // is a little shorter than the preview's. After a pause longer than a period the schedule starts anew
  // instead of painting a burst.
  int64_t paintDueUs = INT64_MIN / 2;
  soundLossReported = false;
  while (!threadStop.load()) {
    if (sequence.load() == kFile) {
      // A sound input that went away ends the recording as a lost camera does; the file is finished.
      CaptureFileSession* s = session.get();
      if (s != nullptr && s->soundLost()) {
        setSequenceError(IDS_CAP_AUDIO_READ_ERROR, s->failureDetail());
        reportError(IDS_CAP_AUDIO_READ_ERROR, s->failureDetail());
        soundLossReported = true;
        endSequence();
        if (!preview.load() && !overlay.load()) break;
        continue;
      }
    }
    const WaitResult r = driver->waitFrame(&frame, kWaitMs);
    if (r == WaitResult::kTimeout || r == WaitResult::kInterrupted) {
      checkTimeLimit();
      continue;
    }
    if (r != WaitResult::kFrame) {
      const bool gone = r == WaitResult::kGone;
      // A recording to the file that ends here ends with this error.
      if (sequence.load() == kFile)
        setSequenceError(gone ? IDS_CAP_DRIVER_GONE : IDS_CAP_NO_FRAME_CAP_ERROR, streamFailure(gone));
      reportError(gone ? IDS_CAP_DRIVER_GONE : IDS_CAP_NO_FRAME_CAP_ERROR, streamFailure(gone));
      endSequence();
      break;
    }
    waitPaintDone();  // the callback and the decode below may write the picture last painted
    const int kind = sequence.load();
    sharedPicture = nullptr;
    if (kind != kNone) {
      // The device's numbers as far as its frames' times agree with them.
      const uint64_t pos = timeline.place(frame.sequence, frame.timestampUs);
      header.lpData = const_cast<uint8_t*>(frame.data);
      header.dwBufferLength = static_cast<DWORD>(frame.bufferLength);
      header.dwBytesUsed = static_cast<DWORD>(frame.bytesUsed);
      header.dwTimeCaptured =
          static_cast<DWORD>(std::max<int64_t>(0, frame.timestampUs / 1000 - sequenceStartMs.load()));
      header.dwUser = 0;
      header.dwFlags = VHDR_DONE | (frame.keyFrame ? VHDR_KEYFRAME : 0);
      header.dwReserved[0] = static_cast<uintptr_t>(frame.sequence);
      header.dwReserved[1] = static_cast<uintptr_t>(std::max<int64_t>(0, frame.timestampUs));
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
          setSequenceError(IDS_CAP_FILE_WRITE_ERROR, s->failureDetail());
          reportError(IDS_CAP_FILE_WRITE_ERROR, s->failureDetail());
          endSequence();
          continue;
        }
        if (s != nullptr) takeSoundCounts(*s);
      }
      const uint32_t delivered = framesDelivered.load();
      framesDropped.fetch_add(static_cast<uint32_t>(pos >= delivered ? pos - delivered : 0));
      framesDelivered = static_cast<uint32_t>(pos + 1);
      framesReceived.fetch_add(1);
    }
    const int64_t nowUs = NowUs();
    const int64_t periodUs = static_cast<int64_t>(previewMs.load()) * 1000;
    const bool shown = preview.load() || overlay.load();
    if (shown) previewFrames.fetch_add(1, std::memory_order_relaxed);
    const bool paint = shown && nowUs >= paintDueUs - periodUs / 4;
    bool copy = false;
    if (copyWanted.load()) {
      std::lock_guard<std::mutex> lock(copyMutex);
      copy = copyRequested && !copyDone;
    }
    if ((paint || copy) && decoder) {
      // One decode a frame: the callback's picture of it when it made one, else the window's own.
      const uint8_t* bits = sharedPicture;
      if (bits == nullptr) {
        ownDecodes.fetch_add(1, std::memory_order_relaxed);
        if (decoder->Decompress(frame.data, frame.bytesUsed, picture.get(), pictureSize) == kIcOk)
          bits = picture.get();
      }
      const bool decoded = bits != nullptr;
      if (decoded && paint) {
        paintDueUs = nowUs - paintDueUs > periodUs ? nowUs + periodUs : paintDueUs + periodUs;
        handPaint(bits);
      }
      if (copy) {
        std::lock_guard<std::mutex> lock(copyMutex);
        if (decoded) std::memcpy(copyPicture.get(), bits, pictureSize);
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

// Uses runParms, the copy made when the sequence started. With a wTimeLimit of 5 the sequence ends
// at the first check 5000 ms or more after its start.
void CaptureWindow::Impl::checkTimeLimit() {
  if (sequence.load() == kNone || !runParms.fLimitEnabled) return;
  if (NowMs() - sequenceStartMs.load() >= static_cast<int64_t>(runParms.wTimeLimit) * 1000) endSequence();
}

void CaptureWindow::Impl::handPaint(const uint8_t* bits) {
  {
    std::lock_guard<std::mutex> lock(paintMutex);
    paintBits = bits;
    paintBusy = true;
  }
  paintCv.notify_all();
}

void CaptureWindow::Impl::waitPaintDone() {
  std::unique_lock<std::mutex> lock(paintMutex);
  paintCv.wait(lock, [this] { return !paintBusy; });
}

void CaptureWindow::Impl::paintLoop() {
  std::unique_lock<std::mutex> lock(paintMutex);
  for (;;) {
    paintCv.wait(lock, [this] { return paintBits != nullptr || painterStop; });
    if (paintBits == nullptr) break;  // stopped
    const uint8_t* bits = paintBits;
    paintBits = nullptr;
    lock.unlock();
    paintPicture(bits);
    lock.lock();
    paintBusy = false;
    paintCv.notify_all();
  }
}

void CaptureWindow::Impl::paintPicture(const uint8_t* bits) {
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
        parent->stretchDIBits(r, RECT{0, 0, w, h}, bits, &info, StretchMode::Halftone);
      } else {
        // Unscaled: the picture at the window's top-left corner, clipped to the window.
        const LONG cw = std::min(w, r.right - r.left), ch = std::min(h, r.bottom - r.top);
        parent->stretchDIBits(RECT{r.left, r.top, r.left + cw, r.top + ch}, RECT{0, 0, cw, ch}, bits, &info,
                              StretchMode::ColorOnColor);
      }
    }
    paints.fetch_add(1);
    if (host != nullptr) host->invalidate();
  }
  painting.fetch_sub(1);
}

BOOL CaptureWindow::Impl::startSequence(int kind) {
  if (!driver || sequence.load() != kNone) return FALSE;
  if (driver->isGone()) {
    setDetail(startFailure());
    return FALSE;
  }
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
    if (!driver->devicePeriod(&o.periodNumerator, &o.periodDenominator))
      o.periodNumerator = o.periodDenominator = 0;
    o.compressor = compressor;
    o.compress = compressOptions;
    o.encoderThreads = encoderThreads;
    o.audio = parms.fCaptureAudio != FALSE;
    o.audioFormat = audioFormat;
    o.audioDevice = audioDevice.empty() ? DefaultAudioDevice() : audioDevice;
    int error = 0;
    std::string detail;
    setSequenceError(0, std::string());
    s = CaptureFileSession::Open(o, &error, &detail);
    if (!s) {
      // The empty file that fileAllocate made for this recording goes with it.
      struct stat st {};
      if (allocatedEmptyFile && ::stat(captureFile.c_str(), &st) == 0 && S_ISREG(st.st_mode) &&
          st.st_size == 0)
        ::unlink(captureFile.c_str());
      allocatedEmptyFile = false;
      setSequenceError(error, detail);
      reportError(error, std::move(detail));
      updateStreaming();
      return FALSE;
    }
  }
  runParms = parms;
  framesDelivered = 0;
  framesReceived = 0;
  framesDropped = 0;
  waveSamples = 0;
  if (kind == kFile) {  // the sound's counts stay from the last recording until the next one
    soundSamples = 0;
    runAudioFormat = parms.fCaptureAudio ? audioFormat : WAVEFORMATEX{};
    soundOverruns = 0;
    soundDropped = 0;
  }
  elapsedMs = 0;
  timeline = FrameTimeline(driver->framePeriodUs());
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

// Ends a sequence from the host's side and returns TRUE even when none is running. It joins the
// streaming thread, so it must not be called from a callback on that thread.
BOOL CaptureWindow::Impl::endSequenceRequest() {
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
  // Joined before endSequence, because run() uses the session through a plain pointer and
  // finishing the file destroys it. updateStreaming then restarts a preview that is still on.
  stopThread();
  endSequence();
  updateStreaming();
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
    if (!m.keepDevicePeriod) m.driver->setFramePeriodUs(m.parms.dwRequestMicroSecPerFrame);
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

}  // namespace tessaron
