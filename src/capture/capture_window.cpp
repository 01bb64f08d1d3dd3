// CaptureWindow: the requests. The streaming thread is in capture_stream.cpp, the dialogs in
// capture_dialogs.cpp, the state they share in capture_window_impl.h.
#include "capture/capture_window.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <new>

#include "capture/capture_window_impl.h"
#include "platform/unique_fd.h"

namespace tessaron {

using namespace capwin;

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

// The callbacks are cleared before the disconnect, so nothing that goes wrong while the stream is
// torn down is reported to a host that is already letting go of the window. The lock ends with the
// inner block: holding it across driverDisconnect, which joins the streaming thread, could
// deadlock with that thread waiting for the same mutex.
CaptureWindow::~CaptureWindow() {
  {
    std::lock_guard<std::mutex> lock(impl_->callbackMutex);
    impl_->videoCallback = nullptr;
    impl_->errorCallback = nullptr;
  }
  driverDisconnect();
}

// The constructor is private, so std::make_unique cannot reach it and this friend calls new
// itself. The size becomes right and bottom edges: x 10 with width 320 gives left 10 and right
// 330. A width or height of 0 is accepted.
std::unique_ptr<CaptureWindow> capCreateCaptureWindow(const char* name, int x, int y, int width, int height,
                                                      Surface* parent, HostServices* host, int id) {
  (void)name;
  if (parent == nullptr || width < 0 || height < 0) return nullptr;
  return std::unique_ptr<CaptureWindow>(
      new (std::nothrow) CaptureWindow(parent, host, RECT{x, y, x + width, y + height}, id));
}

BOOL capGetDriverDescription(int index, char* name, size_t nameSize, char* version, size_t versionSize) {
  if (index < 0) return FALSE;
  // The drivers are enumerated afresh here and again in driverConnect, so an index means the same
  // driver in both as long as the list has not changed in between.
  const CaptureDriverList list = EnumerateCaptureDrivers();
  if (static_cast<size_t>(index) >= list.size()) return FALSE;
  auto copy = [](const std::string& text, char* out, size_t size) {
    if (out == nullptr || size == 0) return;
    // One byte is kept back for the terminator: a 12-character name in an 8-byte buffer becomes 7
    // characters and a zero. Size 0 has returned above, so size - 1 cannot wrap around.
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
  // The old connection is given up before the new index is looked at. A refused connect therefore
  // leaves the window without a driver and with preview and overlay off, not with the driver it
  // had before.
  if (m.driver) driverDisconnect();
  if (index < 0) return FALSE;
  CaptureDriverList list = EnumerateCaptureDrivers();
  if (static_cast<size_t>(index) >= list.size()) return FALSE;
  std::unique_ptr<CaptureDriver> driver = list[index]->open();
  if (!driver) return FALSE;
  // The stored setup may have been set while no driver was connected; this is where such a period
  // reaches the device.
  if (!m.keepDevicePeriod) driver->setFramePeriodUs(m.parms.dwRequestMicroSecPerFrame);
  // The device path names the driver in the label; a driver without a path goes by its name. This
  // has to be read before the move below empties the local pointer.
  m.deviceLabel = driver->devicePath().empty() ? driver->name() : driver->devicePath();
  m.driver = std::move(driver);
  m.driverIndex = index;
  return TRUE;
}

BOOL CaptureWindow::driverDisconnect() {
  Impl& m = *impl_;
  if (!m.driver) return FALSE;
  m.endSequenceRequest();
  // Both display flags go down before the thread is stopped, so no display is left asking for
  // frames, and a later driverConnect starts with preview and overlay off.
  m.preview = false;
  m.overlay = false;
  m.stopThread();
  // The streaming thread pulls its frames from this driver, so the driver may be destroyed only
  // after stopThread has returned.
  m.driver.reset();
  m.driverIndex = -1;
  return TRUE;
}

BOOL CaptureWindow::driverGetCaps(CAPDRIVERCAPS* caps, UINT size) const {
  const Impl& m = *impl_;
  // A larger size is accepted, but no more than sizeof(CAPDRIVERCAPS) bytes are written. The
  // record is built in a local and copied at the end, so a refused call leaves the caller's memory
  // as it was.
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
  // audioHardware has three states: negative means not yet tried, 0 refused, 1 accepted. The
  // device is asked once and the answer kept, until setAudioFormat or setAudioDevice puts it back
  // to -1. Writing it from a const method compiles because const does not reach through the impl_
  // pointer.
  if (m.audioHardware < 0)
    m.audioHardware =
        AudioDeviceAccepts(m.audioDevice.empty() ? DefaultAudioDevice() : m.audioDevice, m.audioFormat) ? 1
                                                                                                        : 0;
  CAPSTATUS s{};
  s.uiImageWidth = static_cast<UINT>(std::max<LONG>(h.biWidth, 0));
  // A top-down picture has a negative biHeight, so the status reports its magnitude: -480 is given
  // as 480.
  s.uiImageHeight = static_cast<UINT>(DibAbsHeight(h.biHeight));
  s.fLiveWindow = m.preview.load() ? TRUE : FALSE;
  s.fOverlayWindow = m.overlay.load() ? TRUE : FALSE;
  s.fScale = m.scale.load() ? TRUE : FALSE;
  s.fAudioHardware = m.audioHardware == 1 ? TRUE : FALSE;
  struct stat st;
  s.fCapFileExists = !m.captureFile.empty() && ::stat(m.captureFile.c_str(), &st) == 0 ? TRUE : FALSE;
  // The sequence state is read once, so that the elapsed time and fCapturingNow below agree even
  // if the sequence ends during this call. While capturing, the time is counted from the start,
  // 12500 - 10000 = 2500 ms for example; afterwards the stored total is given.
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

std::string CaptureWindow::lastErrorDetail() const { return impl_->lastErrorDetail(); }

bool CaptureWindow::devicePeriod(uint32_t* numerator, uint32_t* denominator) const {
  // Without a driver the answer is false and neither output is written.
  return impl_->driver && impl_->driver->devicePeriod(numerator, denominator);
}

uint64_t CaptureWindow::previewPaintCount() const { return impl_->paints.load(); }
uint64_t CaptureWindow::previewFrameCount() const { return impl_->previewFrames.load(); }
uint64_t CaptureWindow::ownDecodeCount() const { return impl_->ownDecodes.load(); }

void CaptureWindow::shareDecodedPicture(const uint8_t* bits, int32_t width, int32_t height) {
  Impl& m = *impl_;
  // The height is compared with its sign. On a mismatch the call changes nothing; on a match just
  // the pointer is stored, so the pixels stay the callback's own.
  if (bits != nullptr && width == m.pictureHeader.biWidth && height == m.pictureHeader.biHeight)
    m.sharedPicture = bits;
}

// ---------------------------------------------------------------------------------------------------
// Video format

DWORD CaptureWindow::getVideoFormat(void* block, UINT size) const {
  const Impl& m = *impl_;
  if (!m.driver) return 0;
  const std::vector<uint8_t> format = m.driver->format();
  if (block == nullptr) return static_cast<DWORD>(format.size());
  // A real block with size 0 gets 0, not the format's size; that question is asked with a null
  // block. A size shorter than the format is no error: asking for 40 bytes yields the first 40.
  if (size == 0) return 0;
  const size_t n = std::min<size_t>(size, format.size());
  std::memcpy(block, format.data(), n);
  return static_cast<DWORD>(n);
}

BOOL CaptureWindow::setVideoFormat(const void* block, UINT size) {
  Impl& m = *impl_;
  // A running sequence refuses the change, whereas a preview or overlay does not: it is paused
  // around setFormat below.
  if (!m.driver || block == nullptr || size < sizeof(BITMAPINFOHEADER) || m.sequence.load() != Impl::kNone)
    return FALSE;
  const auto* bytes = static_cast<const uint8_t*>(block);
  // All size bytes are copied, not just the header, so masks or a palette behind it reach the
  // driver. The caller's block is left unaltered, since the driver adjusts a copy.
  std::vector<uint8_t> wanted(bytes, bytes + size);
  const BITMAPINFOHEADER asked = HeaderOf(wanted);
  std::vector<uint8_t> adjusted = wanted;
  if (!m.driver->tryFormat(adjusted)) return FALSE;
  // The driver may settle the frame's byte count and add the masks or palette the format needs; a
  // different size, depth or compression is a format it does not offer.
  const BITMAPINFOHEADER got = HeaderOf(adjusted);
  // Heights are compared without their sign, so 640 x -480 passes as an answer to 640 x 480 here;
  // the next check deals with the sign where it matters.
  if (got.biWidth != asked.biWidth || DibAbsHeight(got.biHeight) != DibAbsHeight(asked.biHeight) ||
      got.biBitCount != asked.biBitCount || got.biCompression != asked.biCompression)
    return FALSE;
  // For BI_RGB the sign of the height gives the row order, so accepting a flipped sign would turn
  // the picture upside down for a caller that reads it as asked.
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
  // This comparison must come before the memcpy, which overwrites the old period.
  const bool periodChanged = parms->dwRequestMicroSecPerFrame != m.parms.dwRequestMicroSecPerFrame;
  std::memcpy(&m.parms, parms, sizeof(CAPTUREPARMS));
  // The stream is interrupted only for a new period; changes to other members leave a running
  // preview alone. With no driver the setup is just stored, and driverConnect applies it.
  if (periodChanged && m.driver && !m.keepDevicePeriod) {
    m.withStreamingPaused([&] {
      m.driver->setFramePeriodUs(m.parms.dwRequestMicroSecPerFrame);
      return true;
    });
  }
  return TRUE;
}

BOOL CaptureWindow::setCallbackOnVideoStream(CapVideoStreamCallback callback) {
  // Clearing or replacing the pointer under this mutex is what lets the header promise that the
  // old callback is no longer running once the call returns. Reading or writing the pointer
  // elsewhere needs the same lock.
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
  // The release store pairs with the acquire load in userData(), so a callback on the streaming
  // thread that sees the pointer also sees what the host wrote behind it beforehand.
  userData_.store(data, std::memory_order_release);
  return TRUE;
}

// Only the flag changes here. A connected driver keeps the period it has until a later request
// consults the flag.
void CaptureWindow::setKeepDevicePeriod(bool keep) { impl_->keepDevicePeriod = keep; }

BOOL CaptureWindow::setEncoderThreads(int threads) {
  if (threads < 0) return FALSE;
  impl_->encoderThreads = threads;
  return TRUE;
}

// ---------------------------------------------------------------------------------------------------
// Display

BOOL CaptureWindow::previewRate(UINT milliseconds) {
  if (milliseconds == 0) return FALSE;
  impl_->previewMs = milliseconds;
  return TRUE;
}

UINT CaptureWindow::previewRateMs() const { return impl_->previewMs.load(); }

BOOL CaptureWindow::setScale(BOOL stretch) {
  impl_->scale = stretch != FALSE;
  return TRUE;
}

BOOL CaptureWindow::setPreview(BOOL on) {
  Impl& m = *impl_;
  if (!m.driver) return FALSE;
  m.preview = on != FALSE;
  // Preview and overlay exclude each other: turning one on turns the other off, while turning one
  // off leaves the other as it is. Both flags must be settled before updateStreaming, and
  // waitForPaint comes last so that no picture of the old display is painted after the return.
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
    // The lock is confined to this block, because waiting for the painter while holding the mutex
    // that guards the placement could block both sides. The same holds in showWindow.
    std::lock_guard<std::mutex> lock(impl_->placementMutex);
    // Negative sizes count as 0, so right and bottom do not fall below left and top: x 20 with
    // width -5 gives right 20.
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

bool CaptureWindow::isRecordingToFile() const { return impl_->sequence.load() == Impl::kFile; }

int CaptureWindow::sequenceError(std::string* detail) const {
  // Number and text are read under one lock, so the pair belongs to the same error.
  std::lock_guard<std::mutex> lock(impl_->sequenceErrorMutex);
  if (detail != nullptr) *detail = impl_->sequenceErrorDetail;
  return impl_->sequenceErrorNumber;
}

// ---------------------------------------------------------------------------------------------------
// Capture file and sound

BOOL CaptureWindow::fileSetCaptureFile(const char* name) {
  Impl& m = *impl_;
  if (name == nullptr || *name == '\0' || m.sequence.load() != Impl::kNone) return FALSE;
  // The file need not exist, but its folder must, and must be writable.
  std::string path(name);
  const size_t slash = path.find_last_of('/');
  // The folder is what stands before the last slash: "out/clip.avi" gives "out", "/clip.avi" gives
  // "/", and a bare "clip.avi" gives ".".
  const std::string folder = slash == std::string::npos ? "." : (slash == 0 ? "/" : path.substr(0, slash));
  struct stat st;
  if (::stat(folder.c_str(), &st) != 0 || !S_ISDIR(st.st_mode) || ::access(folder.c_str(), W_OK) != 0)
    return FALSE;
  // A missing file passes, an existing directory of that name does not. The stored name changes
  // only after all checks, so a refusal keeps the previous capture file.
  if (::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return FALSE;
  m.captureFile = std::move(path);
  return TRUE;
}

BOOL CaptureWindow::fileAllocate(uint64_t bytes) {
  Impl& m = *impl_;
  if (m.captureFile.empty() || m.sequence.load() != Impl::kNone) return FALSE;
  // A new capture file is made here with the room reserved; an old one is not touched (a recording's
  // first frame replaces it): the room is then tried on a scratch file beside it. Either is removed
  // again when the room is not there, and the recording reserves the room in its own file.
  bool created = true;
  std::string file = m.captureFile;
  // O_EXCL tests for the file and creates it in one step, so an existing recording is not even
  // opened. Errors other than EEXIST, such as a missing permission, leave fd empty and the request
  // is refused.
  UniqueFd fd(::open(file.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644));
  if (!fd && errno == EEXIST) {
    created = false;
    const size_t slash = file.find_last_of('/');
    // The scratch file goes in the capture file's own folder, because the room must be tried on
    // the same file system: "out/clip.avi" leads to a scratch file in "out/".
    file = (slash == std::string::npos ? std::string() : file.substr(0, slash + 1)) +
           ".tessaron-allocate-XXXXXX";
    fd = UniqueFd(::mkostemp(file.data(), O_CLOEXEC));
    // mkostemp has written the real name into the string. Unlinking at once leaves the file usable
    // through fd, and its blocks are given back when fd is closed, even if the process dies first.
    if (fd) ::unlink(file.c_str());
  }
  if (!fd) return FALSE;
  // Without changing the file's size; where the file system cannot, by extending the file
  // (posix_fallocate), which the recording then overwrites.
  int r = bytes == 0 ? 0 : ::fallocate(fd.get(), FALLOC_FL_KEEP_SIZE, 0, static_cast<off_t>(bytes));
  // fallocate answers -1 and sets errno, while posix_fallocate returns the error number itself;
  // either way nonzero means failure. A request for 0 bytes skipped the call above, as fallocate
  // rejects a length of 0.
  if (r != 0 && (errno == EOPNOTSUPP || errno == ENOSYS))
    r = ::posix_fallocate(fd.get(), 0, static_cast<off_t>(bytes));
  fd.reset();
  if (r != 0) {
    // Only a file made by this call is removed. Otherwise the capture file is an older one that
    // must stay, and the scratch file has already lost its name.
    if (created) ::unlink(file.c_str());
    return FALSE;
  }
  m.allocateBytes = bytes;
  // Records whether an empty capture file made here now stands under the name, as opposed to an
  // older file that was left alone.
  m.allocatedEmptyFile = created;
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
  // Bytes past the record are ignored, and members a short block does not supply stay zero from
  // the initialisation above.
  std::memcpy(&f, block, std::min<size_t>(size, sizeof(WAVEFORMATEX)));
  if (size < sizeof(WAVEFORMATEX)) f.cbSize = 0;  // the 16-byte PCM record has no cbSize
  if (f.wFormatTag != WAVE_FORMAT_PCM || (f.nChannels != 1 && f.nChannels != 2) ||
      (f.wBitsPerSample != 8 && f.wBitsPerSample != 16) || f.nSamplesPerSec < 8000 ||
      f.nSamplesPerSec > 48000)
    return FALSE;
  // The derived members are put right rather than trusted.
  f.nBlockAlign = static_cast<WORD>(f.nChannels * f.wBitsPerSample / 8);
  // Stereo 16-bit sound at 44100 Hz has a block of 2 * 16 / 8 = 4 bytes and so 176400 bytes a
  // second. The block size has to be computed first.
  f.nAvgBytesPerSec = f.nSamplesPerSec * f.nBlockAlign;
  f.cbSize = 0;
  m.audioFormat = f;
  // The earlier verdict was for the old format, so the next getStatus asks the device again.
  m.audioHardware = -1;
  return TRUE;
}

void CaptureWindow::setAudioDevice(std::string device) {
  impl_->audioDevice = std::move(device);
  impl_->audioHardware = -1;
}

// All four pointers must be valid, as none is tested. The counters are loaded one after another,
// so during a recording they may stem from slightly different moments.
void CaptureWindow::soundCounts(WAVEFORMATEX* format, uint64_t* samples, uint32_t* overruns,
                                uint64_t* lost) const {
  *format = impl_->runAudioFormat;
  *samples = impl_->soundSamples.load();
  *overruns = impl_->soundOverruns.load();
  *lost = impl_->soundDropped.load();
}

std::string CaptureWindow::audioDevice() const {
  // An empty name is resolved at each call and not stored, and getStatus makes the same choice
  // when it tries the device.
  return impl_->audioDevice.empty() ? DefaultAudioDevice() : impl_->audioDevice;
}

}  // namespace tessaron
