// VFW: the frame path. The decompressor, the stream callback that fills the two frame buffers on the
// capture window's streaming thread, the 16- and 32-bit conversions, and Capture / CaptureStripe on the
// host's thread. Nothing here allocates or waits on the streaming thread.
#include <linux/futex.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <climits>
#include <cstring>
#include <functional>
#include <new>

#include "capture/capture_window.h"
#include "capture/vfw.h"
#include "codec/codec.h"
#include "image/image_class.h"
#include "platform/dib.h"
#include "trace/trace_it.h"

namespace tessaron {

// ---------------------------------------------------------------------------------------------------
// Decompressor

BOOL VFW::StartDecompression() {
  const uint32_t first = IsWindow() ? m_hCapWnd->getVideoFormat(nullptr, 0) : 0;
  m_pInFormat.reset(new (std::nothrow) uint8_t[std::max<size_t>(first, sizeof(BITMAPINFOHEADER))]());
  m_nInFormatSize = m_pInFormat ? first : 0;
  g_TraceIt.Write("VFW - StartDecompression", 1);
  const uint32_t n = IsWindow() ? m_hCapWnd->getVideoFormat(nullptr, 0) : 0;
  if (n == 0 || n > first) {  // no format, or one that grew between the two questions
    m_pInFormat.reset();
    m_nInFormatSize = 0;
    return SetError(100);
  }
  if (!m_pInFormat) return SetError(101);
  g_TraceIt.Write("VFW - StartDecompression", 2);
  m_pOutFormat.reset(new (std::nothrow) uint8_t[std::max<size_t>(n, sizeof(BITMAPINFOHEADER))]());
  if (!m_pOutFormat) {
    m_pInFormat.reset();
    m_nInFormatSize = 0;
    return SetError(101);
  }
  m_nOutFormatSize = n;
  auto releaseBoth = [this] {
    m_pInFormat.reset();
    m_nInFormatSize = 0;
    m_pOutFormat.reset();
    m_nOutFormatSize = 0;
  };
  if (!m_hCapWnd->getVideoFormat(m_pOutFormat.get(), n)) {
    releaseBoth();
    return SetError(100);
  }
  g_TraceIt.Write("VFW - StartDecompression", 3);
  BITMAPINFOHEADER out;
  std::memcpy(&out, m_pOutFormat.get(), sizeof(out));
  const bool compressed = out.biCompression != BI_RGB;
  const WORD driverBits = out.biBitCount;
  out.biSize = sizeof(BITMAPINFOHEADER);
  out.biWidth = m_nFrameWidth;
  out.biHeight = m_nFrameHeight;
  out.biPlanes = 1;
  out.biBitCount =
      compressed ? 24 : (driverBits == 16 || driverBits == 24 || driverBits == 32 ? driverBits : 24);
  out.biCompression = BI_RGB;
  out.biSizeImage =
      static_cast<DWORD>(static_cast<int64_t>(DibStride(out.biWidth, out.biBitCount)) * out.biHeight);
  out.biXPelsPerMeter = 0;
  out.biYPelsPerMeter = 0;
  out.biClrUsed = 0;
  out.biClrImportant = 0;
  std::memcpy(m_pOutFormat.get(), &out, sizeof(out));

  m_hCapWnd->getVideoFormat(m_pInFormat.get(), n);

  m_hDecompressor = CodecRegistry::Instance().LocateDecompressor(InFormat(), n, OutFormat(), 0);
  g_TraceIt.Write("VFW - StartDecompression", 4);
  if (!m_hDecompressor) {
    releaseBoth();
    return SetError(103);
  }
  if (m_hDecompressor->Begin(InFormat(), n, OutFormat()) != kIcOk) {
    CloseDecompressor(m_hDecompressor);
    releaseBoth();
    return SetError(103);
  }
  g_TraceIt.Write("VFW - StartDecompression", 5);
  return TRUE;
}

BOOL VFW::StopDecompression() {
  g_TraceIt.Write("VFW - StopDecompression", 1);
  if (m_hDecompressor && m_hDecompressor->End() != kIcOk) return SetError(125);
  g_TraceIt.Write("VFW - StopDecompression", 2);
  if (CloseDecompressor(m_hDecompressor) != kIcOk) return SetError(113);
  g_TraceIt.Write("VFW - StopDecompression", 3);
  return TRUE;
}

// ---------------------------------------------------------------------------------------------------
// Streaming thread

BOOL VFW::VideoStreamCallback(CaptureWindow* window, const VIDEOHDR* header) {
  VFW* engine = window != nullptr ? static_cast<VFW*>(window->userData()) : nullptr;
  if (engine == nullptr) return TRUE;
  const uint8_t* stored = nullptr;
  engine->OnVideoStream(header, &stored);
  // The buffer is written again only by this thread's call after next, and freed only once the
  // window's stream has been joined: the window paints the frame from it instead of decoding it again.
  if (stored != nullptr) window->shareDecodedPicture(stored, engine->m_nFrameWidth, engine->m_nFrameHeight);
  return TRUE;
}

BOOL VFW::ErrorCallback(CaptureWindow* window, int number, const char* text) {
  VFW* engine = window != nullptr ? static_cast<VFW*>(window->userData()) : nullptr;
  if (engine != nullptr) engine->OnCaptureError(number, text);
  return TRUE;
}

void VFW::AnnounceHandoff() {
  m_nHandoffs.fetch_add(1);
  if (m_nHandoffWaiters.load() > 0)
    syscall(SYS_futex, reinterpret_cast<uint32_t*>(&m_nHandoffs), FUTEX_WAKE_PRIVATE, INT_MAX, nullptr,
            nullptr, 0);
}

void VFW::OnCaptureError(int number, const char* text) {
  if (number == IDS_CAP_DRIVER_GONE || number == IDS_CAP_NO_FRAME_CAP_ERROR) {
    m_bDeviceLost.store(true);
    AnnounceHandoff();
  }
  if (number != 0) g_TraceIt.Write("VFW - ErrorCallback", text != nullptr ? text : "");
}

std::string VFW::CaptureWindowDetail() const {
  return IsWindow() ? m_hCapWnd->lastErrorDetail() : std::string();
}

BOOL VFW::OnVideoStream(const VIDEOHDR* header, const uint8_t** stored) {
  if (stored != nullptr) *stored = nullptr;
  struct InCallback {
    std::atomic<int32_t>& count;
    explicit InCallback(std::atomic<int32_t>& c) : count(c) { count.fetch_add(1); }
    ~InCallback() { count.fetch_sub(1); }
  } inCallback(m_nInCallback);
  if (!m_bRunning.load()) return TRUE;
  const int i = 1 - m_nLastFilled.load();
  NamedSemaphore* lock = m_pBufferLock[i].get();
  if (lock == nullptr || !lock->Wait(0)) return TRUE;  // Capture is reading buffer i: drop the frame
  // The host gets each frame once the next one has arrived. When buffer i holds nothing undelivered,
  // the other buffer's frame is the older of the two from this moment on: Capture may take it while
  // this frame is decoded rather than after (it never reads buffer i, which stays locked meanwhile). A
  // frame that fails to decode hands the turn back, as if it had never come. A frame still waiting in
  // buffer i (a host more than a frame behind) is overwritten as before, and the turn passes only
  // once the new one is stored, so that the older frame cannot follow a newer one.
  const bool early = !m_bNewFrame[i].load();
  m_nDecoding.store(i);
  if (early) {
    m_nLastFilled.store(i);
    AnnounceHandoff();
  }
  if (DecompressFrame(header, i)) {
    m_nFrameSequence[i] = header != nullptr ? static_cast<uint64_t>(header->dwReserved[0]) : 0;
    m_nFrameTimeUs[i] = header != nullptr ? static_cast<int64_t>(header->dwReserved[1]) : 0;
    m_bNewFrame[i].store(TRUE);
    m_nLastFilled.store(i);
    m_nStreamedFrames.fetch_add(1);
    if (stored != nullptr) *stored = m_pFrame[i].get();
    if (i == 0 && m_pStartSignal) m_pStartSignal->Release();
  } else if (early) {
    m_nLastFilled.store(1 - i);
  }
  m_nDecoding.store(-1);
  lock->Release();
  AnnounceHandoff();
  return TRUE;
}

BOOL VFW::DecompressFrame(const VIDEOHDR* header, int i) {
  uint8_t* frame = m_pFrame[i].get();
  if (frame == nullptr) return FALSE;
  const BITMAPINFOHEADER* out = OutFormat();
  if (out == nullptr) return FALSE;
  if (out->biBitCount == 24) {
    if (!Decompress(header, frame, static_cast<size_t>(m_nFrameSize))) return SetError(110);
    return TRUE;
  }
  if (!m_pConvert) return FALSE;
  const uint8_t* converted = m_pConvert.get();
  const ptrdiff_t stride = static_cast<ptrdiff_t>(DibStride(m_nFrameWidth, out->biBitCount));
  ptrdiff_t convertedStride = stride;
  bool topDown = false;
  if (CopiesDriverRows(&topDown)) {
    // The decompressor would only copy the driver's rows into the conversion buffer (in reverse order
    // for a top-down frame): convert straight from the driver's frame in one pass instead, refusing the
    // same short frames it refuses.
    const uint64_t needed = static_cast<uint64_t>(stride) * static_cast<uint64_t>(m_nFrameHeight);
    if (header == nullptr || header->lpData == nullptr || !m_hDecompressor || FrameBytes(header) < needed ||
        m_nConvertSize < needed)
      return SetError(110);
    converted = static_cast<const uint8_t*>(header->lpData);
    if (topDown) {  // the bottom row is stored last
      converted += stride * (m_nFrameHeight - 1);
      convertedStride = -stride;
    }
  } else if (!Decompress(header, m_pConvert.get(), m_nConvertSize)) {
    return SetError(110);
  }
  if (out->biBitCount == 16) {
    RGB555toRGB24(converted, frame, convertedStride);
  } else {
    RGB32toRGB24(converted, frame, convertedStride);
  }
  return TRUE;
}

bool VFW::CopiesDriverRows(bool* topDown) const {
  const BITMAPINFOHEADER* in = InFormat();
  const BITMAPINFOHEADER* out = OutFormat();
  if (in == nullptr || out == nullptr || m_nInFormatSize < sizeof(BITMAPINFOHEADER) || !m_hDecompressor)
    return false;
  // A BI_RGB frame of the output's bit count and size, through the uncompressed frames' decompressor:
  // its output rows are its input rows, byte for byte (bottom-up output; a top-down input is flipped).
  const bool copies = m_hDecompressor->Handler() == kFccDIB && in->biCompression == BI_RGB &&
                      in->biBitCount == out->biBitCount && (in->biBitCount == 16 || in->biBitCount == 32) &&
                      in->biWidth == m_nFrameWidth &&
                      (in->biHeight == m_nFrameHeight || in->biHeight == -m_nFrameHeight) &&
                      out->biWidth == m_nFrameWidth && out->biHeight == m_nFrameHeight && m_nFrameWidth > 0 &&
                      m_nFrameHeight > 0;
  if (copies && topDown != nullptr) *topDown = in->biHeight < 0;
  return copies;
}

size_t VFW::FrameBytes(const VIDEOHDR* header) {
  size_t size = header->dwBytesUsed;
  if (header->dwBufferLength != 0 && size > header->dwBufferLength) size = header->dwBufferLength;
  return size;
}

BOOL VFW::Decompress(const VIDEOHDR* header, uint8_t* destination, size_t destinationSize) {
  if (header == nullptr || header->lpData == nullptr || !m_hDecompressor) return FALSE;
  // The frame's own byte count bounds what the decompressor may read: a short frame is refused
  // rather than read past its end.
  return m_hDecompressor->Decompress(header->lpData, FrameBytes(header), destination, destinationSize) ==
                 kIcOk
             ? TRUE
             : FALSE;
}

void VFW::RGB555toRGB24(const uint8_t* source, uint8_t* destination, ptrdiff_t sourceStride) {
  g_TraceIt.Write("VFW - RGB555toRGB24", 1);
  if (source != nullptr && destination != nullptr && m_nFrameWidth > 0 && m_nFrameHeight > 0) {
    ConvertRgb555ToBgr24(
        source, sourceStride != 0 ? sourceStride : static_cast<ptrdiff_t>(DibStride(m_nFrameWidth, 16)),
        destination, static_cast<ptrdiff_t>(DibStride(m_nFrameWidth, 24)), m_nFrameWidth, m_nFrameHeight);
  }
  g_TraceIt.Write("VFW - RGB555toRGB24 - ENDE");
}

void VFW::RGB32toRGB24(const uint8_t* source, uint8_t* destination, ptrdiff_t sourceStride) {
  g_TraceIt.Write("VFW - RGB32toRGB24 - ANFANG");
  if (source == nullptr || destination == nullptr) return;
  if (m_nFrameWidth > 0 && m_nFrameHeight > 0) {
    ConvertBgrx32ToBgr24(source, sourceStride != 0 ? sourceStride : static_cast<ptrdiff_t>(4) * m_nFrameWidth,
                         destination, static_cast<ptrdiff_t>(DibStride(m_nFrameWidth, 24)), m_nFrameWidth,
                         m_nFrameHeight);
  }
  g_TraceIt.Write("VFW - RGB32toRGB24 - ENDE");
}

// ---------------------------------------------------------------------------------------------------
// Host's thread

BOOL VFW::Capture(ImageClass* image) {
  g_TraceIt.Write("VFW - Capture - START");
  if (!m_bRunning.load()) return FALSE;
  g_TraceIt.Write("VFW - Capture - 1");
  if (image == nullptr || image->m_nWidth != m_nFrameWidth || image->m_nHeight != m_nFrameHeight)
    return SetError(131);
  return Deliver([&](const uint8_t* frame) {
    if (frame == nullptr || image->m_pBits == nullptr) return;
    if (image->IsColor()) {
      std::memcpy(image->m_pBits, frame, static_cast<size_t>(std::min(m_nFrameSize, image->m_nDataSize)));
    } else {
      image->LoadGrayFromRGB24(frame, static_cast<size_t>(m_nFrameSize));
    }
  });
}

BOOL VFW::CaptureInto(uint8_t* top, ptrdiff_t stride, int32_t width, int32_t height) {
  g_TraceIt.Write("VFW - Capture - START");
  if (!m_bRunning.load()) return FALSE;
  g_TraceIt.Write("VFW - Capture - 1");
  if (top == nullptr || width != m_nFrameWidth || height != m_nFrameHeight) return SetError(131);
  return Deliver([&](const uint8_t* frame) {
    if (frame == nullptr) return;
    const auto frameStride = static_cast<ptrdiff_t>(DibStride(m_nFrameWidth, 24));
    const size_t row = static_cast<size_t>(m_nFrameWidth) * 3;
    // The buffer is a bottom-up DIB: its last row is the picture's top row.
    for (int32_t y = 0; y < m_nFrameHeight; ++y)
      std::memcpy(top + y * stride, frame + (m_nFrameHeight - 1 - y) * frameStride, row);
  });
}

BOOL VFW::Deliver(const std::function<void(const uint8_t*)>& copy) {
  g_TraceIt.Write("VFW - Capture - 2");
  const int i = 1 - m_nLastFilled.load();
  g_TraceIt.Write("VFW - Capture - 3");
  BOOL result = FALSE;
  NamedSemaphore* lock = m_pBufferLock[i].get();
  if (!m_bNewFrame[i].load()) {
    g_TraceIt.Write("VFW - Capture - Kein neues Bild da");
    // The stream is over: say so instead of waiting for frames that will not come.
    if (m_bDeviceLost.load()) SetError(100, CaptureWindowDetail());
  } else if (lock == nullptr || !lock->Wait(0)) {
    g_TraceIt.Write("VFW - Capture - Semaphore belegt");
  } else if (m_nLastFilled.load() == i) {
    // The callback filled buffer i between the test above and the lock: it now holds the newest
    // frame, and the older one waits in the other buffer. Delivering i now would hand the frames over
    // out of order; the next Capture takes the older one.
    lock->Release();
    g_TraceIt.Write("VFW - Capture - Kein neues Bild da");
  } else {
    copy(m_pFrame[i].get());
    g_TraceIt.Write("VFW - Capture - Alles Okay");
    m_nCapturedSequence = m_nFrameSequence[i];
    m_nCapturedTimeUs = m_nFrameTimeUs[i];
    m_bNewFrame[i].store(FALSE);
    ++m_nCapturedFrames;
    lock->Release();
    result = TRUE;
  }
  g_TraceIt.Write("VFW - CAPTURE - END");
  return result;
}

BOOL VFW::WaitForFrame(uint32_t timeoutMs) {
  static_assert(sizeof(std::atomic<uint32_t>) == sizeof(uint32_t), "the futex word is the count itself");
  timespec deadline{};
  clock_gettime(CLOCK_MONOTONIC, &deadline);
  deadline.tv_sec += static_cast<time_t>(timeoutMs / 1000);
  deadline.tv_nsec += static_cast<long>(timeoutMs % 1000) * 1000000L;
  if (deadline.tv_nsec >= 1000000000L) deadline.tv_nsec -= 1000000000L, ++deadline.tv_sec;
  // Announced before the count is read: a callback that changes the buffers after that read either
  // finds the waiter and wakes it, or changes the count so that the futex wait returns at once.
  m_nHandoffWaiters.fetch_add(1);
  BOOL ready = FALSE;
  for (;;) {
    const uint32_t seen = m_nHandoffs.load();
    if (!m_bRunning.load() || m_bDeviceLost.load()) break;
    const int i = 1 - m_nLastFilled.load();
    if (m_bNewFrame[i].load() && m_nDecoding.load() != i) {
      ready = TRUE;
      break;
    }
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    if (now.tv_sec > deadline.tv_sec || (now.tv_sec == deadline.tv_sec && now.tv_nsec >= deadline.tv_nsec))
      break;
    syscall(SYS_futex, reinterpret_cast<uint32_t*>(&m_nHandoffs), FUTEX_WAIT_BITSET_PRIVATE, seen, &deadline,
            nullptr, FUTEX_BITSET_MATCH_ANY);
  }
  m_nHandoffWaiters.fetch_sub(1);
  return ready;
}

BOOL VFW::CaptureStripe(uint8_t* destination, int32_t startrow, int32_t num, size_t destinationSize) {
  g_TraceIt.Write("VFW - CaptureStripe", 1);
  if (!m_bRunning.load()) return FALSE;
  if (num < 0 || m_nFrameHeight < 1) return FALSE;
  if (startrow < 0) startrow = 0;
  if (startrow >= m_nFrameHeight) startrow = m_nFrameHeight - 1;
  if (static_cast<int64_t>(startrow) + num > m_nFrameHeight) num = m_nFrameHeight - startrow;
  const int64_t r = static_cast<int64_t>(DibStride(m_nFrameWidth, 24));
  const int64_t bytes = static_cast<int64_t>(num) * r;
  if (bytes > 0 && (destination == nullptr || static_cast<uint64_t>(bytes) > destinationSize)) return FALSE;
  const int i = 1 - m_nLastFilled.load();
  if (!m_bNewFrame[i].load()) return FALSE;
  NamedSemaphore* lock = m_pBufferLock[i].get();
  if (lock == nullptr || !lock->Wait(0)) return FALSE;
  if (m_nLastFilled.load() == i) {  // refilled before the lock: the newest frame, see Capture
    lock->Release();
    return FALSE;
  }
  const uint8_t* frame = m_pFrame[i].get();
  if (frame != nullptr && bytes > 0) {
    std::memcpy(destination, frame + (m_nFrameHeight - startrow - num) * r, static_cast<size_t>(bytes));
  }
  g_TraceIt.Write("VFW - CaptureStripe", 2);
  m_nCapturedSequence = m_nFrameSequence[i];
  m_nCapturedTimeUs = m_nFrameTimeUs[i];
  m_bNewFrame[i].store(FALSE);
  ++m_nCapturedFrames;
  lock->Release();
  return TRUE;
}

}  // namespace tessaron
