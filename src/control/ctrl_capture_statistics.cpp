// CTessaronCtrl::GetCaptureStatistics: the live capture engine's and its capture window's counters.
#include <algorithm>

#include "capture/capture_driver.h"
#include "capture/capture_window.h"
#include "control/ctrl_impl.h"

namespace tessaron {

// Gathers a snapshot of live capture from the engine m_vfw, its capture window and the window's
// driver. Outside Video mode, or without a capture window, the default record is returned
// unchanged. GetCapturedFrameInfo adds the sequence number and time the engine holds for its
// captured frame.
CaptureStatistics CTessaronCtrl::GetCaptureStatistics() {
  Impl& c = *m_impl;
  CaptureStatistics s;
  const VFW& vfw = c.m_vfw;
  if (c.m_mode != 0 || !vfw.m_hCapWnd) return s;  // Video mode only
  CaptureWindow& window = *vfw.m_hCapWnd;
  const CaptureDriver* driver = window.driver();
  s.connected = driver != nullptr;
  if (driver != nullptr) s.device = driver->devicePath().empty() ? driver->name() : driver->devicePath();
  // The window captures for live streaming and for recording alike; it counts as recording when
  // the engine itself is not running.
  s.recording = window.isCapturing() && !vfw.m_bRunning.load();
  s.running = vfw.m_bRunning.load() ? window.isCapturing() : s.recording;
  s.deviceLost = vfw.IsDeviceLost() || (driver != nullptr && driver->isGone());
  // A negative count is raised to 0 first, since -1 would turn into 4294967295.
  s.streamedFrames = static_cast<uint32_t>(std::max<int32_t>(vfw.m_nStreamedFrames.load(), 0));
  s.capturedFrames = static_cast<uint32_t>(std::max<int32_t>(vfw.m_nCapturedFrames, 0));
  s.previewFrames = window.previewFrameCount();
  s.previewPictures = window.previewPaintCount();
  CAPSTATUS status{};
  if (window.getStatus(&status, sizeof(status))) {
    s.recordedFrames = status.dwCurrentVideoFrame;
    s.droppedFrames = status.dwCurrentVideoFramesDropped;
    s.captureError = static_cast<int32_t>(status.dwReturn);
  }
  if (s.captureError != 0) s.captureErrorDetail = window.lastErrorDetail();
  // 0/0 tells the caller that the device gave no period.
  if (!window.devicePeriod(&s.periodNumerator, &s.periodDenominator))
    s.periodNumerator = s.periodDenominator = 0;
  return s;
}

bool CTessaronCtrl::GetCapturedFrameInfo(CapturedFrameInfo* info) {
  const VFW& vfw = m_impl->m_vfw;
  // Before the first captured frame *info is left untouched.
  if (info == nullptr || m_impl->m_mode != 0 || vfw.m_nCapturedFrames <= 0) return false;
  info->sequence = vfw.m_nCapturedSequence;
  info->timestampUs = vfw.m_nCapturedTimeUs;
  return true;
}

}  // namespace tessaron
