// VFW: error table, lifecycle, placement of the capture window, display switches, resolution and the
// driver's dialogs. The frame path (decompression, stream callback, Capture) is in vfw_stream.cpp.
#include "capture/vfw.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <new>
#include <utility>

#include "capture/capture_window.h"
#include "image/draw_image.h"
#include "image/image_class.h"
#include "platform/clock.h"
#include "platform/dib.h"
#include "platform/readiness.h"
#include "tessaron/surface.h"
#include "trace/trace_it.h"

namespace tessaron {

namespace {

// ErrorText falls back to this for numbers outside 100 to 134, such as the 0 SelectDriver records,
// and Clear hands it to the error record as its starting text.
constexpr const char* kGeneralError = "Tessaron (VIDEO) - General error";

// The frame period the engine asks the driver for: the host's request, else 30 frames a second.
constexpr DWORD kDefaultPeriodUs = 33333;
// A request of 0 means the host made none. 33333 microseconds is 1000000 / 30, rounded down.
DWORD RequestedPeriodUs(uint32_t requested) { return requested != 0 ? requested : kDefaultPeriodUs; }

// Rows 100 to 134 of the VIDEO error table. "\xC2\xB4" is the acute accent (U+00B4).
constexpr const char* kErrorTexts[] = {
    "Tessaron (VIDEO) - Driver can\xC2\xB4t be connected",
    "Tessaron (VIDEO) - Memory problem",
    "Tessaron (VIDEO) - Capture window can\xC2\xB4t be created",
    "Tessaron (VIDEO) - Decompressor not supported\n(try 24 bit color depth video format)",
    "Tessaron (VIDEO) - No continous capture supported",
    "Tessaron (VIDEO) - Video format not supported",
    "Tessaron (VIDEO) - Preview problem",
    "Tessaron (VIDEO) - Hardware doesn\xC2\xB4t support video overlay",
    "Tessaron (VIDEO) - CapSequenceNoFile problem",
    "Tessaron (VIDEO) - Callback problem",
    "Tessaron (VIDEO) - Decompression failed",
    "Tessaron (VIDEO) - Disconnect failed",
    "Tessaron (VIDEO) - Can't stop capture",
    "Tessaron (VIDEO) - Can't close decompressor",
    "Tessaron (VIDEO) - Can't fit capture window to parent",
    "Tessaron (VIDEO) - Can't scale preview",
    "Tessaron (VIDEO) - No window for preview available",
    "Tessaron (VIDEO) - No window for overlay available",
    "Tessaron (VIDEO) - Overlay problem",
    "Tessaron (VIDEO) - Can't read driver capabilities",
    "Tessaron (VIDEO) - Can't read driver status",
    "Tessaron (VIDEO) - Can't read video format size",
    "Tessaron (VIDEO) - Can't read video format",
    "Tessaron (VIDEO) - Can't set preview rate",
    "Tessaron (VIDEO) - Image empty in Show",
    "Tessaron (VIDEO) - Can't stop decompressor",
    "Tessaron (VIDEO) - VFW not initialized (call Init())",
    "Tessaron (VIDEO) - Unused",
    "Tessaron (VIDEO) - Close driver before you select another",
    "Tessaron (VIDEO) - Can't get current resolution",
    "Tessaron (VIDEO) - Can't set video format",
    "Tessaron (VIDEO) - Wrong image dimension in capture",
    "Tessaron (VIDEO) - Video source settings not available while capturing.",
    "Tessaron (VIDEO) - Bit depth not supported (16, 24, 32 bit formats only).",
    "Tessaron (VIDEO) - Start failed.",
};
// ErrorText indexes the table with n - 100 for n up to 134, so it needs exactly 134 - 100 + 1 = 35
// rows. An added or lost row stops the build instead of shifting later texts to the wrong numbers.
static_assert(sizeof(kErrorTexts) / sizeof(kErrorTexts[0]) == 35);

// Bytes of one 24-bit DIB frame, in the engine's signed 32-bit arithmetic (wrapping like it).
int32_t FrameSize24(int32_t width, int32_t height) {
  // Rounds a row up to a multiple of four bytes, as DIB rows require. A width of 641 gives 15384
  // bits, (15384 + 31) / 32 = 481 whole words, so 1924 bytes for 1923 bytes of pixels.
  const uint32_t row = ((24u * static_cast<uint32_t>(width) + 31u) / 32u) * 4u;
  // The product is formed unsigned, where wrapping is defined, and only then made signed. 640 x
  // 480 gives 1920 * 480 = 921600. A result of zero or below makes AllocateBuffers allocate no
  // frame buffers and fail with 101.
  return static_cast<int32_t>(row * static_cast<uint32_t>(height));
}

}  // namespace

// ---------------------------------------------------------------------------------------------------
// Error record

const char* VFW::ErrorText(int32_t n) {
  if (n >= 100 && n <= 134) return kErrorTexts[n - 100];
  return kGeneralError;
}

// Failing steps return this call's result directly, so recording the error and reporting failure
// are one statement.
BOOL VFW::SetError(int32_t n) { return m_error.set(n); }
BOOL VFW::SetError(int32_t n, std::string detail) { return m_error.set(n, std::move(detail)); }
std::string VFW::GetErrorDetail() const { return m_error.detail(); }
int32_t VFW::GetErrorNumber() const { return m_error.number(); }
std::string VFW::GetErrorText() const { return m_error.text(); }

// ---------------------------------------------------------------------------------------------------
// Construction, destruction, Clear

VFW::VFW() {
  // Clear does not touch the driver list, the driver index or the start semaphore, so the
  // constructor sets these itself afterwards.
  g_TraceIt.Write("VFW - Constructor");
  Clear();
  m_nDriverCount = 0;
  m_nDriverIndex = 0;
  EnumerateDrivers();
  // With nothrow a failed allocation leaves a null pointer instead of throwing out of the
  // constructor; Start tests the pointer before it waits.
  m_pStartSignal.reset(new (std::nothrow) NamedSemaphore("VPStartSema"));
}

// Teardown goes from the source of frames to their destination: first the stream and window, then
// the wait for callbacks still inside the engine, then the buffers and locks those callbacks use.
VFW::~VFW() {
  g_TraceIt.Write("VFW - Destructor", 1);
  if (m_bInitialized) {
    g_TraceIt.Write("VFW - Destructor", "Was still initialized");
    if (!Close()) g_TraceIt.Write("VFW - Destructor", "Close returned FALSE");
  }
  g_TraceIt.Write("VFW - Destructor", 2);
  // Reached with a window when Init failed after creating one, since Close does nothing on an
  // uninitialized engine, or when Close gave up before destroying it.
  if (m_hCapWnd) {
    g_TraceIt.Write("VFW - Destructor", "Capture window existed");
    // The window must not outlive its engine: it would call back into freed state. Destroying it
    // stops its stream and removes the callbacks.
    m_bRunning = FALSE;
    RemoveCallbacks();
    m_hCapWnd.reset();
  }
  // Must come before Clear, which frees the frame buffers and the locks that a callback may still
  // be using.
  WaitForCallbacks();
  g_TraceIt.Write("VFW - Destructor", 3);
  Clear();
  g_TraceIt.Write("VFW - Destructor", 4);
  if (m_pStartSignal) {
    g_TraceIt.Write("VFW - Destructor", "Semaphore existed");
    m_pStartSignal.reset();
    g_TraceIt.Write("VFW - Destructor", "Semaphore deleted");
  }
  g_TraceIt.Write("VFW - Destructor", 5);
  // Clear has just created a new pair of buffer locks, so they are released again here.
  m_pBufferLock[0].reset();
  m_pBufferLock[1].reset();
  m_hDecompressor.reset();
}

// Puts the engine back to its unconnected state. The host's settings (m_nRequestedPeriodUs,
// m_nPreviewPeriodMs, m_bKeepDevicePeriod, m_bReadinessWaits) are left out on purpose of being
// kept across Close and Init. It takes no lock, so no stream callback may be active.
void VFW::Clear() {
  g_TraceIt.Write("VFW - Clear", "Start");
  m_pFrame[0].reset();
  m_pFrame[1].reset();
  g_TraceIt.Write("VFW - Clear", 2);
  m_pConvert.reset();
  m_nConvertSize = 0;
  g_TraceIt.Write("VFW - Clear", 3);

  m_nCapX = m_nCapY = m_nCapWidth = m_nCapHeight = 0;
  m_nFrameWidth = m_nFrameHeight = 0;
  m_bInitialized = FALSE;
  m_nFrameSize = 0;
  m_hParent = nullptr;
  m_pHost = nullptr;
  m_nDisplayWidth = m_nDisplayHeight = m_nOffsetX = m_nOffsetY = 0;
  m_dScale = 1.0;
  m_bHidden = TRUE;
  m_bPreviewScale = TRUE;
  m_bPreview = FALSE;
  m_bOverlay = FALSE;
  m_pInFormat.reset();
  m_nInFormatSize = 0;
  m_pOutFormat.reset();
  m_nOutFormatSize = 0;
  // A window still held here is one that could not be destroyed by Close; it goes with the engine.
  if (m_hCapWnd) {
    RemoveCallbacks();
    m_hCapWnd.reset();
  }
  m_nCapturedFrames = 0;
  m_dFrameRate = 0.0;
  m_nParentWidth = m_nParentHeight = 0;
  m_nLastFilled = 0;
  m_bRunning = FALSE;
  m_bNewFrame[0] = FALSE;
  m_bNewFrame[1] = FALSE;

  g_TraceIt.Write("VFW - Clear", 4);
  // Both old locks go before either new one is made, so a lock from the previous session is not
  // carried over. A failed allocation leaves the pointer null.
  m_pBufferLock[0].reset();
  m_pBufferLock[1].reset();
  m_pBufferLock[0].reset(new (std::nothrow) NamedSemaphore("a"));
  m_pBufferLock[1].reset(new (std::nothrow) NamedSemaphore("b"));
  g_TraceIt.Write("VFW - Clear", 5);

  m_error.reset(kGeneralError);
  g_TraceIt.Write("VFW - Clear", "Ende");
}

// ---------------------------------------------------------------------------------------------------
// Drivers

int32_t VFW::EnumerateDrivers() {
  // Rebuilds the whole list, so an index obtained before this call may name a different driver
  // afterwards.
  g_TraceIt.Write("VFW - EnumerateDrivers");
  std::memset(m_szDrivers, 0, sizeof(m_szDrivers));
  m_nDriverCount = 0;
  for (int index = 0; index < kMaxDrivers; ++index) {
    char name[160] = {};
    char version[80] = {};
    // Stops at the first index without a driver. The filled slots are therefore contiguous from 0,
    // and m_nDriverCount is also the index of the first empty slot.
    if (!capGetDriverDescription(index, name, sizeof(name), version, sizeof(version))) break;
    // Both texts are read as C strings below, so a terminator is forced whatever the call wrote.
    // At their longest they need 159 + 4 + 79 characters, more than the 160-byte slot, which is
    // why snprintf has to cut.
    name[sizeof(name) - 1] = '\0';
    version[sizeof(version) - 1] = '\0';
    // name ",   " version, cut to the slot (the version is what gives way).
    if (std::snprintf(m_szDrivers[index], kDriverSlotSize, "%s,   %s", name, version) < 0)
      m_szDrivers[index][0] = '\0';
    ++m_nDriverCount;
  }
  return m_nDriverCount;
}

// On an engine already initialized this returns TRUE and ignores all its arguments; changing the
// driver, parent or host takes a Close first.
BOOL VFW::Init(int32_t driverIndex, Surface* parent, HostServices* host) {
  if (m_bInitialized) {
    g_TraceIt.Write("VFW - Init", "End TRUE 2");
    return TRUE;
  }
  m_hParent = parent;
  m_pHost = host;
  g_TraceIt.Write("VFW - Init", 1);
  // A window left by an earlier failed Init goes first, with its driver connection.
  if (m_hCapWnd) {
    RemoveCallbacks();
    m_hCapWnd.reset();
  }
  // The window starts as one pixel at the origin. It gets its real size in SelectDriver, once the
  // driver has reported its resolution.
  m_hCapWnd = capCreateCaptureWindow("Capture", 0, 0, 1, 1, parent, host, 1);
  g_TraceIt.Write("VFW - Init", 2);
  if (!m_hCapWnd) return SetError(102);
  // The callbacks find their engine through this pointer, so it must be set before SelectDriver
  // installs them.
  m_hCapWnd->setUserData(this);

  // On failure the window stays and m_bInitialized remains FALSE. The window's error detail can
  // then still be read, and the next Init, Clear or the destructor removes the window.
  if (!SelectDriver(driverIndex)) return FALSE;

  g_TraceIt.Write("VFW - Init", 3);
  if (!SetPreview(FALSE)) g_TraceIt.Write("VFW - Init", "SetPreview returned FALSE");
  g_TraceIt.Write("VFW - Init", 4);
  // SetOverlay returns FALSE on a driver without overlay, which is an ordinary case, so the result
  // is traced and does not fail Init.
  if (!SetOverlay(FALSE)) g_TraceIt.Write("VFW - Init", "SetOverlay returned FALSE");
  g_TraceIt.Write("VFW - Init", 5);
  m_bRunning = FALSE;
  // Set last because SelectDriver refuses with 128 once this flag is TRUE.
  m_bInitialized = TRUE;
  g_TraceIt.Write("VFW - Init", "End TRUE 1");
  return TRUE;
}

// Connects the driver and brings the engine in line with it: capabilities, resolution, buffers,
// preview, stream settings, then callbacks. Each step uses the connection made at the start, and
// the first failure ends the sequence with the earlier steps left in place.
BOOL VFW::SelectDriver(int32_t driverIndex) {
  if (m_bInitialized) return SetError(128);
  m_nDriverIndex = driverIndex;
  g_TraceIt.Write("VFW - SelectDriver", 1);
  // Told to the window before it connects, because the choice is taken at connection. An explicit
  // period from the host overrules the wish to keep the device's own.
  if (IsWindow()) m_hCapWnd->setKeepDevicePeriod(m_bKeepDevicePeriod && m_nRequestedPeriodUs == 0);
  if (!IsWindow() || !m_hCapWnd->driverConnect(driverIndex)) return SetError(100);
  g_TraceIt.Write("VFW - SelectDriver", 2);
  if (!m_hCapWnd->driverGetCaps(&m_driverCaps, sizeof(CAPDRIVERCAPS))) return SetError(119);
  g_TraceIt.Write("VFW - SelectDriver", 3);
  if (!GetCurrenDriverResolution()) return SetError(120);
  g_TraceIt.Write("VFW - SelectDriver", 4);
  // 0 is outside the error table, so a failure here reads as the general error, even where
  // AllocateBuffers had recorded 101 for itself.
  if (!AdaptResolution(m_nFrameWidth, m_nFrameHeight)) return SetError(0);
  g_TraceIt.Write("VFW - SelectDriver", 5);
  // Without a request the preview period is 40 ms, which is 25 pictures a second.
  if (!IsWindow() || !m_hCapWnd->previewRate(m_nPreviewPeriodMs != 0 ? m_nPreviewPeriodMs : 40))
    return SetError(123);
  g_TraceIt.Write("VFW - SelectDriver", 6);
  if (!SetPreviewScale(TRUE)) return FALSE;
  g_TraceIt.Write("VFW - SelectDriver", 7);
  // The current setup is read first and then changed, so the fields not assigned below keep the
  // window's own values.
  if (!IsWindow() || !m_hCapWnd->getSequenceSetup(&m_captureParms, sizeof(CAPTUREPARMS)))
    return SetError(100);
  g_TraceIt.Write("VFW - SelectDriver", 8);
  m_captureParms.dwRequestMicroSecPerFrame = RequestedPeriodUs(m_nRequestedPeriodUs);
  m_captureParms.fMakeUserHitOKToCapture = FALSE;
  m_captureParms.wPercentDropForError = 100;
  // Start needs sequenceNoFile to return while frames keep arriving, so the stream has to run on
  // its own thread.
  m_captureParms.fYield = TRUE;
  m_captureParms.fCaptureAudio = FALSE;
  // Together with the mouse and time limit settings below, this leaves no key, click or elapsed
  // time that ends a capture; it runs until Stop or a stream failure.
  m_captureParms.vKeyAbort = 0;
  m_captureParms.fAbortLeftMouse = FALSE;
  m_captureParms.fAbortRightMouse = FALSE;
  m_captureParms.wTimeLimit = 0;
  m_captureParms.fMCIControl = FALSE;
  if (!m_hCapWnd->setSequenceSetup(&m_captureParms, sizeof(CAPTUREPARMS))) return SetError(100);
  g_TraceIt.Write("VFW - SelectDriver", 9);
  // The callbacks go in after the buffers and stream settings are in place, so they find a
  // prepared engine.
  if (!m_hCapWnd->setCallbackOnVideoStream(&VFW::VideoStreamCallback)) return SetError(109);
  g_TraceIt.Write("VFW - SelectDriver", 10);
  if (!m_hCapWnd->setCallbackOnError(&VFW::ErrorCallback)) return SetError(109);
  g_TraceIt.Write("VFW - SelectDriver", 11);
  LifecycleWait(m_bReadinessWaits, 200);
  return TRUE;
}

BOOL VFW::ApplyRequestedPeriod() {
  if (!IsWindow() || m_hCapWnd->driver() == nullptr) return TRUE;  // asked for when a driver connects
  // Works on a local copy, so m_captureParms changes only after the window has accepted the new
  // period.
  CAPTUREPARMS parms{};
  if (!m_hCapWnd->getSequenceSetup(&parms, sizeof(parms))) return FALSE;
  parms.dwRequestMicroSecPerFrame = RequestedPeriodUs(m_nRequestedPeriodUs);
  // Set before the setup is passed on, so that the window already knows whether the period in it
  // is the host's request or just the default.
  m_hCapWnd->setKeepDevicePeriod(m_bKeepDevicePeriod && m_nRequestedPeriodUs == 0);
  if (!m_hCapWnd->setSequenceSetup(&parms, sizeof(parms))) return FALSE;
  m_captureParms.dwRequestMicroSecPerFrame = parms.dwRequestMicroSecPerFrame;
  return TRUE;
}

uint32_t VFW::PreviewPeriodMs() const {
  // With a driver connected the window's own value counts, since the display dialog can change it
  // there.
  if (IsWindow() && m_hCapWnd->driver() != nullptr) return m_hCapWnd->previewRateMs();
  return m_nPreviewPeriodMs != 0 ? m_nPreviewPeriodMs : 40;
}

BOOL VFW::ApplyPreviewPeriod() {
  if (!IsWindow() || m_hCapWnd->driver() == nullptr) return TRUE;  // given when a driver connects
  return m_hCapWnd->previewRate(m_nPreviewPeriodMs != 0 ? m_nPreviewPeriodMs : 40);
}

BOOL VFW::GetCurrenDriverResolution() {
  g_TraceIt.Write("VFW - GetCurrenDriverResolution", 1);
  // The width and height below are copied even when the status call fails, so they mean something
  // only if the result is TRUE; SelectDriver stops before using them otherwise.
  const BOOL result = IsWindow() && m_hCapWnd->getStatus(&m_capStatus, sizeof(CAPSTATUS)) ? TRUE : FALSE;
  m_nFrameWidth = static_cast<int32_t>(m_capStatus.uiImageWidth);
  m_nFrameHeight = static_cast<int32_t>(m_capStatus.uiImageHeight);
  g_TraceIt.Write("VFW - GetCurrenDriverResolution", 2);
  return result;
}

BOOL VFW::AdaptResolution(int32_t width, int32_t height) {
  g_TraceIt.Write("VFW - AdaptResolution", 1);
  // The sizes are stored first because AllocateBuffers reads them from the members. If it fails
  // they keep the new values while the window keeps its old place.
  m_nFrameHeight = height;
  m_nFrameWidth = width;
  m_nFrameSize = FrameSize24(width, height);
  if (!AllocateBuffers()) return FALSE;
  // Places the window unscaled at the origin; a caller that wants it fitted to the parent calls
  // FitCaptureWindowToParent afterwards, as ShowFormatDlg does.
  AdjustCaptureWindow(0, 0, width, height);
  g_TraceIt.Write("VFW - AdaptResolution", 2);
  return TRUE;
}

BOOL VFW::AllocateBuffers() {
  g_TraceIt.Write("VFW - AllocateBuffers");
  // The old buffers go first, so a failure on any path below leaves no buffer of the previous size
  // behind.
  ReleaseBuffers();
  if (!IsWindow()) return FALSE;
  // A null block asks only for the format's length in bytes, which may exceed the plain header.
  const uint32_t size = m_hCapWnd->getVideoFormat(nullptr, 0);
  if (size == 0) return FALSE;
  std::unique_ptr<uint8_t[]> block(new (std::nothrow)
                                       uint8_t[std::max<uint32_t>(size, sizeof(BITMAPINFOHEADER))]());
  // The block is zeroed and at least as long as a BITMAPINFOHEADER, so the header copy below stays
  // inside it even if the driver reports a shorter format.
  if (!block || !m_hCapWnd->getVideoFormat(block.get(), size)) return FALSE;
  BITMAPINFOHEADER format;
  std::memcpy(&format, block.get(), sizeof(format));
  block.reset();

  if (m_nFrameSize > 0) {
    m_pFrame[0].reset(new (std::nothrow) uint8_t[static_cast<size_t>(m_nFrameSize)]());
    m_pFrame[1].reset(new (std::nothrow) uint8_t[static_cast<size_t>(m_nFrameSize)]());
  }
  // The conversion buffer holds one decompressed frame at the output depth, even where the driver
  // reports no image size for an uncompressed format.
  const int outBits = format.biCompression == BI_RGB && (format.biBitCount == 16 || format.biBitCount == 32)
                          ? format.biBitCount
                          : 24;
  const uint64_t frameBytes =
      m_nFrameWidth > 0 ? DibImageBytes(m_nFrameWidth, m_nFrameHeight, outBits) : 0;  // 0 for nonsense sizes
  // Takes the larger of the driver's figure and the computed one. For 640 x 480 in a two-byte
  // compressed format reporting 614400 bytes, the 24-bit output needs 921600, so that is
  // allocated.
  const uint64_t convert = std::max<uint64_t>(format.biSizeImage, frameBytes);
  // Sizes of zero or from 2 GiB up get no conversion buffer, and m_nConvertSize stays 0 to say so.
  if (convert > 0 && convert < (uint64_t{1} << 31)) {
    m_pConvert.reset(new (std::nothrow) uint8_t[convert]());
    m_nConvertSize = m_pConvert ? convert : 0;
  }
  g_TraceIt.Write("VFW - AllocateBuffers", 2);
  // Success depends on the two frame buffers alone; a missing conversion buffer does not fail the
  // call.
  if (m_pFrame[0] && m_pFrame[1]) return TRUE;
  g_TraceIt.Write("VFW - AllocateBuffers -- buffers were not allocated");
  return SetError(101);
}

void VFW::ReleaseBuffers() {
  // A frame still marked new goes with its buffer: new buffers hold no frame yet.
  m_bNewFrame[0] = FALSE;
  m_bNewFrame[1] = FALSE;
  m_pFrame[0].reset();
  m_pFrame[1].reset();
  m_pConvert.reset();
  m_nConvertSize = 0;
}

// ---------------------------------------------------------------------------------------------------
// Start, Stop, Close

BOOL VFW::Start() {
  g_TraceIt.Write("VFW - Start", 1);
  if (!m_bInitialized) return SetError(126);
  if (m_bRunning) return TRUE;
  g_TraceIt.Write("VFW - Start", 2);
  g_TraceIt.Write("VFW - Start", 3);
  g_TraceIt.Write("VFW - Start", 4);
  // The counters and the lost mark are reset before the stream starts, so the first callback
  // already counts from zero.
  m_nStreamedFrames = 0;
  m_nCapturedFrames = 0;
  m_nCapturedSequence = 0;
  m_nCapturedTimeUs = 0;
  m_bDeviceLost = false;
  m_nStartClock = TickCount();
  // The decompressor must be open before the first frame can arrive.
  if (!StartDecompression()) return FALSE;
  g_TraceIt.Write("VFW - Start", 5);
  // Raised before the stream starts because the frame callback drops frames while this flag is
  // FALSE.
  m_bRunning = TRUE;
  if (!IsWindow() || !m_hCapWnd->sequenceNoFile()) return SetError(108, CaptureWindowDetail());
  g_TraceIt.Write("VFW - Start", 6);
  // The wait is bounded and its result is not used, so Start returns TRUE even when no signal came
  // in time. A host that needs a frame uses WaitForFrame.
  if (m_pStartSignal) m_pStartSignal->Wait(5000);
  g_TraceIt.Write("VFW - Start", 7);
  return TRUE;
}

BOOL VFW::Stop() {
  g_TraceIt.Write("VFW - Stop", 1);
  // Stopping an engine that is idle or uninitialized counts as success, which lets Close call Stop
  // unconditionally.
  if (!m_bRunning || !m_bInitialized) {
    g_TraceIt.Write("VFW - Stop", 7);
    return TRUE;
  }
  // Falls first, so that callbacks arriving from now on return at once and WaitForCallbacks below
  // can come to an end.
  m_bRunning = FALSE;
  if (!IsWindow() || !m_hCapWnd->stop()) return SetError(112);
  g_TraceIt.Write("VFW - Stop", 2);
  // With m_bReadinessWaits on, the wait can end as soon as the window no longer captures, instead
  // of lasting the full 500.
  LifecycleWait(m_bReadinessWaits, 500, [this] { return !IsWindow() || !m_hCapWnd->isCapturing(); });
  // A frame that passed the running test before the flag fell is finished before the decompressor
  // goes (the sleep above nearly always covers it; this makes it certain).
  WaitForCallbacks();
  if (!StopDecompression()) {
    g_TraceIt.Write("VFW - Stop", "StopDecompression returned FALSE");
    return FALSE;
  }
  g_TraceIt.Write("VFW - Stop", 3);
  // Unsigned subtraction stays right when the tick counter wraps: from 0xFFFFFF00 to 0x00000100
  // gives 512.
  const uint32_t elapsed = TickCount() - m_nStartClock;
  // Counts the frames handed to the host, not those streamed. The added second rules out a
  // division by zero and lowers the figure slightly: 300 frames in 10000 ms give 300 / 11, about
  // 27.3.
  m_dFrameRate = static_cast<double>(m_nCapturedFrames) / (static_cast<double>(elapsed) * 0.001 + 1.0);
  // While running, SetPreviewScale only notes the wish. With the flag down, this call passes it on
  // to the window.
  if (!SetPreviewScale(m_bPreviewScale)) {
    g_TraceIt.Write("VFW - Stop", "SetPreviewScale returned FALSE");
    return FALSE;
  }
  g_TraceIt.Write("VFW - Stop", 4);
  g_TraceIt.Write("VFW - Stop", 7);
  return TRUE;
}

BOOL VFW::Close() {
  g_TraceIt.Write("VFW - Close", "Start");
  if (!m_bInitialized) {
    g_TraceIt.Write("VFW - Close", "End");
    return TRUE;
  }
  g_TraceIt.Write("VFW - Close", 1);
  // A failed Stop does not hold up the close; m_bRunning has already fallen by then if a capture
  // was running.
  if (!Stop()) g_TraceIt.Write("VFW - Close", "Stop returned FALSE");
  g_TraceIt.Write("VFW - Close", 2);
  // A failure here or in the steps below returns with m_bInitialized still TRUE, so Close can be
  // called again.
  if (!IsWindow() || !m_hCapWnd->setCallbackOnVideoStream(nullptr)) {
    g_TraceIt.Write("VFW - Close", "capSetCallbackOnVideoStream FALSE");
    return SetError(109);
  }
  g_TraceIt.Write("VFW - Close", 3);
  if (!m_hCapWnd->setCallbackOnError(nullptr)) {
    g_TraceIt.Write("VFW - Close", "capSetCallbackOnError FALSE");
    return SetError(109);
  }
  g_TraceIt.Write("VFW - Close", 4);
  if (m_bPreview) {
    g_TraceIt.Write("VFW - Close", "Preview was On");
    SetPreview(FALSE);
  }
  if (m_bOverlay) {
    g_TraceIt.Write("VFW - Close", "Overlay was On");
    SetOverlay(FALSE);
  }
  g_TraceIt.Write("VFW - Close", 5);
  if (!IsWindow() || !m_hCapWnd->driverDisconnect()) {
    g_TraceIt.Write("VFW - Close", "capDriverDisconnect FALSE");
    return SetError(111);
  }
  LifecycleWait(m_bReadinessWaits, 500);  // the disconnect has ended the streaming thread
  // The window goes before Clear, since its stream writes into the buffers that Clear frees.
  m_hCapWnd.reset();
  g_TraceIt.Write("VFW - Close", "DestroyWindow worked");
  WaitForCallbacks();
  g_TraceIt.Write("VFW - Close", 6);
  Clear();
  m_bInitialized = FALSE;
  g_TraceIt.Write("VFW - Close - ENDE");
  g_TraceIt.Write("VFW - Close", "End");
  return TRUE;
}

// ---------------------------------------------------------------------------------------------------
// Placement

void VFW::AdjustCaptureWindow(int32_t x, int32_t y, int32_t width, int32_t height) {
  g_TraceIt.Write("VFW - AdjustCaptureWindow");
  if (IsWindow()) {
    m_hCapWnd->moveWindow(x, y, width, height, TRUE);
    m_hCapWnd->showWindow(TRUE);
  }
  // The place is noted even without a window. HideCaptureWindow leaves these members alone, so
  // RestoreCaptureWindow can return to them.
  m_nCapX = x;
  m_nCapY = y;
  m_nCapWidth = width;
  m_nCapHeight = height;
}

void VFW::HideCaptureWindow() {
  g_TraceIt.Write("VFW - HideCaptureWindow");
  if (IsWindow()) {
    // Hidden here means shrunk to one pixel at the origin; the window itself stays shown.
    m_hCapWnd->moveWindow(0, 0, 1, 1, TRUE);
    m_hCapWnd->showWindow(TRUE);
  }
  m_bHidden = TRUE;
}

void VFW::RestoreCaptureWindow() {
  g_TraceIt.Write("VFW - RestoreCaptureWindow");
  AdjustCaptureWindow(m_nCapX, m_nCapY, m_nCapWidth, m_nCapHeight);
  m_bHidden = FALSE;
}

void VFW::FitCaptureWindowToParent(int32_t parentWidth, int32_t parentHeight) {
  g_TraceIt.Write("VFW - FitCaptureWindowToParent");
  m_dScale = 1.0;
  // Stored before the range check, so ShowFormatDlg can fit again to this parent once the frame
  // size is valid.
  m_nParentWidth = parentWidth;
  m_nParentHeight = parentHeight;
  // The lower bound also protects the two divisions below from a zero width or height.
  if (m_nFrameWidth < 1 || m_nFrameWidth > kMaxFrameWidth || m_nFrameHeight < 1 ||
      m_nFrameHeight > kMaxFrameHeight) {
    SetError(114);
    return;
  }
  const double sx = static_cast<double>(parentWidth) / m_nFrameWidth;
  const double sy = static_cast<double>(parentHeight) / m_nFrameHeight;
  // The smaller ratio keeps the proportions and fits both sides. A 640 x 480 frame in an 800 x 800
  // parent has ratios 1.25 and 1.67, so it shows at 800 x 600 with offsets 0 and 100.
  const double s = sx < sy ? sx : sy;
  m_dScale = s;
  m_nDisplayWidth = static_cast<int32_t>(m_nFrameWidth * s);
  m_nDisplayHeight = static_cast<int32_t>(m_nFrameHeight * s);
  m_nOffsetX = parentWidth > m_nDisplayWidth ? (parentWidth - m_nDisplayWidth) / 2 : 0;
  m_nOffsetY = parentHeight > m_nDisplayHeight ? (parentHeight - m_nDisplayHeight) / 2 : 0;
  AdjustCaptureWindow(m_nOffsetX, m_nOffsetY, m_nDisplayWidth, m_nDisplayHeight);
}

// ---------------------------------------------------------------------------------------------------
// Preview, overlay, scaling

BOOL VFW::SetPreviewScale(BOOL stretch) {
  g_TraceIt.Write("VFW - SetPreviewScale", 1);
  // During a capture the window is left alone and the value is only remembered; Stop applies it.
  if (m_bRunning) {
    m_bPreviewScale = stretch;
  } else {
    if (!IsWindow() || !m_hCapWnd->setScale(stretch)) return SetError(115);
    m_bPreviewScale = stretch;
  }
  g_TraceIt.Write("VFW - SetPreviewScale", 2);
  return TRUE;
}

BOOL VFW::SetPreview(BOOL on) {
  g_TraceIt.Write("VFW - SetPreview", 0);
  // During a capture the request changes nothing, yet the call still returns TRUE.
  if (!m_bRunning) {
    // Only exactly TRUE switches on; any other nonzero value switches off.
    if (on == TRUE) {
      // Preview and overlay exclude each other. The mutual calls cannot loop, because each passes
      // FALSE and the FALSE branch does not call back.
      SetOverlay(FALSE);
      m_bPreview = TRUE;
      // Needed in addition to the call above, which returns without touching the flag when the
      // driver has no overlay.
      m_bOverlay = FALSE;
    } else {
      m_bPreview = FALSE;
    }
    if (m_bHidden) RestoreCaptureWindow();
    if (IsWindow()) m_hCapWnd->setPreview(on == TRUE ? TRUE : FALSE);
    // With neither display on, the window shrinks out of the way; its place stays noted for the
    // next switch-on.
    if (!m_bPreview && !m_bOverlay) HideCaptureWindow();
  }
  LifecycleWait(m_bReadinessWaits, 200);
  g_TraceIt.Write("VFW - SetPreview", 1);
  return TRUE;
}

BOOL VFW::SetOverlay(BOOL on) {
  g_TraceIt.Write("VFW - SetOverlay", 0);
  // Refused without an error record, so the caller has just the FALSE to go by.
  if (!m_driverCaps.fHasOverlay) return FALSE;
  if (!m_bRunning) {
    if (on == TRUE) {
      SetPreview(FALSE);
      m_bOverlay = TRUE;
      m_bPreview = FALSE;
    } else {
      m_bOverlay = FALSE;
    }
    if (m_bHidden) RestoreCaptureWindow();
    if (IsWindow()) m_hCapWnd->setOverlay(on == TRUE ? TRUE : FALSE);
    if (!m_bPreview && !m_bOverlay) HideCaptureWindow();
  }
  LifecycleWait(m_bReadinessWaits, 200);
  g_TraceIt.Write("VFW - SetOverlay", 1);
  return TRUE;
}

// ---------------------------------------------------------------------------------------------------
// Dialogs, resolution, clipboard

BOOL VFW::ShowDisplayDlg() {
  g_TraceIt.Write("VFW - ShowDisplayDlg");
  if (!m_bInitialized || m_bRunning || !IsWindow()) return FALSE;
  if (!m_hCapWnd->dlgVideoDisplay()) return FALSE;
  m_nPreviewPeriodMs = m_hCapWnd->previewRateMs();  // the period chosen stays after Close and Init
  return TRUE;
}

BOOL VFW::ShowVideoSourceDlg() {
  g_TraceIt.Write("VFW - ShowVideoSourceDlg");
  if (!m_bInitialized) return SetError(126);
  if (m_bRunning) return SetError(132);
  bool restored = false;
  bool previewSwitched = false;
  // Sees to it that a live picture shows while the dialog is open, unless overlay already provides
  // one. The two local flags note what was changed, so that a preview the host had on is not
  // switched off afterwards.
  if (!m_bOverlay) {
    if (m_bPreview) {
      if (m_bHidden) {
        RestoreCaptureWindow();
        restored = true;
      }
    } else {
      SetPreview(TRUE);
      previewSwitched = true;
    }
  }
  if (!IsWindow() || !m_hCapWnd->dlgVideoSource()) return FALSE;
  if (previewSwitched) SetPreview(FALSE);
  if (restored) HideCaptureWindow();
  return TRUE;
}

BOOL VFW::ShowFormatDlg() {
  g_TraceIt.Write("VFW - ShowFormatDlg");
  if (!m_bInitialized) return SetError(126);
  // A running capture or a driver without this dialog counts as success with nothing done, so TRUE
  // does not prove that a dialog was shown.
  if (m_bRunning || !m_driverCaps.fHasDlgVideoFormat) return TRUE;
  if (!IsWindow() || !m_hCapWnd->dlgVideoFormat()) return TRUE;
  // The dialog may have changed the size, so it is read again; a zero side is refused before any
  // buffer is replaced.
  if (!m_hCapWnd->getStatus(&m_capStatus, sizeof(CAPSTATUS)) || m_capStatus.uiImageWidth == 0 ||
      m_capStatus.uiImageHeight == 0)
    return SetError(120);
  if (!AdaptResolution(static_cast<int32_t>(m_capStatus.uiImageWidth),
                       static_cast<int32_t>(m_capStatus.uiImageHeight)))
    return FALSE;
  // AdaptResolution has just put the window unscaled at the origin, so it is fitted again to the
  // last known parent size.
  FitCaptureWindowToParent(m_nParentWidth, m_nParentHeight);
  return TRUE;
}

BOOL VFW::SetResolution(int32_t width, int32_t height) {
  if (!m_bInitialized || m_bRunning) return FALSE;
  g_TraceIt.Write("VFW - SetResolution", 1);
  g_TraceIt.Write("VFW - SetResolution", 2);
  if (!IsWindow()) return FALSE;
  const uint32_t n = m_hCapWnd->getVideoFormat(nullptr, 0);
  if (n == 0) return FALSE;
  g_TraceIt.Write("VFW - SetResolution", 3);
  std::unique_ptr<uint8_t[]> block(new (std::nothrow)
                                       uint8_t[std::max<uint32_t>(n, sizeof(BITMAPINFOHEADER))]());
  if (!block || !m_hCapWnd->getVideoFormat(block.get(), n)) return FALSE;
  g_TraceIt.Write("VFW - SetResolution", 4);
  BITMAPINFOHEADER header;
  std::memcpy(&header, block.get(), sizeof(header));
  // Only the dimensions and the image size are replaced. Compression, bit depth and any data after
  // the header go back to the driver as it gave them.
  header.biWidth = width;
  header.biHeight = height;
  header.biSizeImage = static_cast<DWORD>(FrameSize24(width, height));
  std::memcpy(block.get(), &header, sizeof(header));
  if (!m_hCapWnd->setVideoFormat(block.get(), n)) return FALSE;
  g_TraceIt.Write("VFW - SetResolution", 5);
  // Reached only once the driver has accepted the format, so a refusal leaves the old sizes and
  // buffers in use.
  return AdaptResolution(width, height);
}

BOOL VFW::CopyFrameToClipboard() {
  if (!IsWindow()) return FALSE;
  return m_hCapWnd->editCopy() ? TRUE : FALSE;
}

// ---------------------------------------------------------------------------------------------------
// Drawing

void VFW::Draw(Surface* surface, const ImageClass* image, BOOL scaled) const {
  if (surface == nullptr) return;
  // The right and bottom edges are exclusive: offsets 0 and 100 with a display of 800 x 600 give
  // the rectangle 0, 100, 800, 700.
  const RECT display{m_nOffsetX, m_nOffsetY, m_nOffsetX + m_nDisplayWidth, m_nOffsetY + m_nDisplayHeight};
  // The preview may paint the same surface from the streaming thread.
  std::lock_guard<std::mutex> lock(surface->lock());
  // Stretched only for exactly TRUE; any other value draws at the image's own size.
  DrawImage(*surface, image, display, scaled == TRUE ? TRUE : FALSE);
}

// ---------------------------------------------------------------------------------------------------
// Helpers

bool VFW::IsWindow() const { return m_hCapWnd != nullptr; }

// The results are ignored because the callers destroy the window straight afterwards.
void VFW::RemoveCallbacks() {
  if (!m_hCapWnd) return;
  m_hCapWnd->setCallbackOnVideoStream(nullptr);
  m_hCapWnd->setCallbackOnError(nullptr);
}

void VFW::WaitForCallbacks() {
  while (m_nInCallback.load() != 0) Sleep(1);
}

}  // namespace tessaron
