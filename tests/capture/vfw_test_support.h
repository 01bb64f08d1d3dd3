// Helpers of the VFW tests: the test-pattern driver's index, a trace viewer, and an engine connected to
// the test pattern whose stream callback the test drives by hand (no streaming thread), so that the
// two-buffer handshake can be checked frame by frame.
#pragma once

#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "capture/capture_window.h"
#include "capture/vfw.h"
#include "common/trace_viewer.h"
#include "tessaron/surface.h"

namespace tessaron::vfwtest {

// The test pattern comes after every V4L2 device, so it is the last driver listed.
inline int TestPatternIndex() {
  int last = -1;
  for (int i = 0; i < VFW::kMaxDrivers; ++i) {
    char name[160], version[80];
    if (!capGetDriverDescription(i, name, sizeof(name), version, sizeof(version))) break;
    last = i;
  }
  return last;
}

// The trace viewer of the VFW tests: Saw(text) and Clear().
using TraceViewer = tracetest::TraceViewer;

// Frames of the engine's current input format, filled with a marker, handed to the engine's stream
// work as the capture window would hand them.
class HandFedStream {
 public:
  explicit HandFedStream(VFW& vfw) : vfw_(vfw) {
    format_.resize(vfw.m_hCapWnd->getVideoFormat(nullptr, 0));
    vfw.m_hCapWnd->getVideoFormat(format_.data(), static_cast<UINT>(format_.size()));
    std::memcpy(&header_, format_.data(), sizeof(header_));
    frame_.resize(header_.biSizeImage);
  }
  const BITMAPINFOHEADER& format() const { return header_; }
  // Opens the decompressor and marks the capture running, as Start does before the sequence.
  bool Begin() {
    if (!vfw_.StartDecompression()) return false;
    vfw_.m_bRunning = TRUE;
    return true;
  }
  void End() {
    vfw_.m_bRunning = FALSE;
    vfw_.StopDecompression();
  }
  // One frame whose every byte is marker (for 24-bit formats the picture is then one colour).
  void Feed(uint8_t marker) {
    std::memset(frame_.data(), marker, frame_.size());
    FeedBytes(frame_);
  }
  void FeedBytes(std::vector<uint8_t>& bytes) {
    VIDEOHDR hdr{};
    hdr.lpData = bytes.data();
    hdr.dwBufferLength = static_cast<DWORD>(bytes.size());
    hdr.dwBytesUsed = static_cast<DWORD>(bytes.size());
    vfw_.OnVideoStream(&hdr);
  }
  std::vector<uint8_t>& frame() { return frame_; }

 private:
  VFW& vfw_;
  std::vector<uint8_t> format_;
  BITMAPINFOHEADER header_{};
  std::vector<uint8_t> frame_;
};

}  // namespace tessaron::vfwtest
