// Helpers of the capture-window tests: a parent surface with host services, a window connected to the
// test pattern, a frame sink that decodes every frame on the streaming thread and reads its sequence
// code back, and ffprobe.
#pragma once

#include <gtest/gtest.h>

#include <array>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "capture/capture_driver.h"
#include "capture/capture_window.h"
#include "capture/pattern_driver.h"
#include "codec/codec.h"
#include "common/oracle.h"
#include "platform/clock.h"
#include "tessaron/host_services.h"
#include "tessaron/surface.h"

namespace tessaron::captest {

// The test pattern is the last driver listed (V4L2 devices come first).
inline int TestPatternIndex() {
  int last = -1;
  for (int i = 0; i < 64; ++i) {
    char name[160], version[80];
    if (!capGetDriverDescription(i, name, sizeof(name), version, sizeof(version))) break;
    last = i;
  }
  return last;
}

// Waits (polling) until pred holds or the time is up; returns pred's last answer. Only to let a
// streaming thread make progress: nothing asserts on how long it took.
template <typename Pred>
bool WaitFor(Pred pred, int ms = 5000) {
  const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
  while (!pred()) {
    if (std::chrono::steady_clock::now() > end) return pred();
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return true;
}

inline std::vector<uint8_t> FormatOf(const CaptureWindow& w) {
  std::vector<uint8_t> block(w.getVideoFormat(nullptr, 0));
  if (!block.empty()) w.getVideoFormat(block.data(), static_cast<UINT>(block.size()));
  return block;
}

inline BITMAPINFOHEADER HeaderOf(const std::vector<uint8_t>& block) {
  BITMAPINFOHEADER h{};
  if (block.size() >= sizeof(h)) std::memcpy(&h, block.data(), sizeof(h));
  return h;
}

// Collects what reaches the stream callback. Reached through the window's user pointer.
struct FrameSink {
  std::mutex mutex;
  std::vector<uint32_t> codes;           // sequence code read back from each frame (after decoding)
  std::vector<uint64_t> driverSequence;  // dwReserved[0]
  std::vector<DWORD> times;              // dwTimeCaptured
  std::vector<uint64_t> stampsUs;        // dwReserved[1], the driver's capture time
  std::vector<uint64_t> seenUs;          // when the callback got the frame (same clock)
  std::vector<std::thread::id> threads;
  int unreadable = 0;
  std::atomic<int> count{0};
  std::atomic<bool> removed{false};  // set by the test once the callback is removed
  std::atomic<int> callsAfterRemoval{0};
  std::atomic<int> errors{0};
  std::atomic<int> lastErrorNumber{0};
  std::vector<std::thread::id> errorThreads;

  std::unique_ptr<Decompressor> decoder;
  std::vector<uint8_t> picture;
  int width = 0, height = 0;

  // Opens a decoder for the window's current format (host's thread, before streaming).
  void Prepare(const CaptureWindow& window) {
    const std::vector<uint8_t> block = FormatOf(window);
    const BITMAPINFOHEADER in = HeaderOf(block);
    width = in.biWidth;
    height = in.biHeight < 0 ? -in.biHeight : in.biHeight;
    BITMAPINFOHEADER out{};
    out.biSize = sizeof(out);
    out.biWidth = width;
    out.biHeight = height;
    out.biPlanes = 1;
    out.biBitCount = 24;
    out.biCompression = BI_RGB;
    out.biSizeImage = static_cast<DWORD>(DibStride(width, 24) * height);
    decoder = CodecRegistry::Instance().LocateDecompressor(
        reinterpret_cast<const BITMAPINFOHEADER*>(block.data()), block.size(), &out);
    ASSERT_TRUE(decoder) << "no decoder for the format";
    ASSERT_EQ(decoder->Begin(reinterpret_cast<const BITMAPINFOHEADER*>(block.data()), block.size(), &out),
              kIcOk);
    picture.assign(out.biSizeImage, 0);
  }

  static BOOL OnFrame(CaptureWindow* window, const VIDEOHDR* header) {
    auto* sink = static_cast<FrameSink*>(window->userData());
    if (sink->removed.load()) sink->callsAfterRemoval.fetch_add(1);
    uint32_t code = 0;
    bool readable = false;
    if (sink->decoder && sink->decoder->Decompress(header->lpData, header->dwBytesUsed, sink->picture.data(),
                                                   sink->picture.size()) == kIcOk)
      readable = ReadFrameCodeDib24(sink->picture.data(), sink->width, sink->height, &code);
    std::lock_guard<std::mutex> lock(sink->mutex);
    if (readable) {
      sink->codes.push_back(code);
    } else {
      ++sink->unreadable;
    }
    sink->driverSequence.push_back(header->dwReserved[0]);
    sink->times.push_back(header->dwTimeCaptured);
    sink->stampsUs.push_back(header->dwReserved[1]);
    sink->seenUs.push_back(TickCountMicro());
    sink->threads.push_back(std::this_thread::get_id());
    sink->count.fetch_add(1);
    return TRUE;
  }

  static BOOL OnError(CaptureWindow* window, int number, const char*) {
    auto* sink = static_cast<FrameSink*>(window->userData());
    sink->lastErrorNumber = number;
    sink->errors.fetch_add(1);
    std::lock_guard<std::mutex> lock(sink->mutex);
    sink->errorThreads.push_back(std::this_thread::get_id());
    return TRUE;
  }
};

// A parent surface with headless services and a capture window on it, connected to the test pattern.
struct Rig {
  Surface surface;
  HeadlessServices host;
  std::unique_ptr<CaptureWindow> window;
  FrameSink sink;

  explicit Rig(int surfaceWidth = 400, int surfaceHeight = 300, RECT placement = {0, 0, 1, 1})
      : surface(surfaceWidth, surfaceHeight) {
    window =
        capCreateCaptureWindow("Capture", placement.left, placement.top, placement.right - placement.left,
                               placement.bottom - placement.top, &surface, &host, 1);
  }
  bool Connect() { return window && window->driverConnect(TestPatternIndex()); }

  // Sequence settings: period in microseconds, yielding.
  bool SetPeriod(DWORD us, BOOL yield = TRUE) {
    CAPTUREPARMS p{};
    if (!window->getSequenceSetup(&p, sizeof(p))) return false;
    p.dwRequestMicroSecPerFrame = us;
    p.fYield = yield;
    return window->setSequenceSetup(&p, sizeof(p));
  }
  bool SetFormat(int formatIndex, int width, int height) {
    const std::vector<CaptureFormat> formats = window->driver()->enumerateFormats();
    std::vector<uint8_t> block = formats.at(static_cast<size_t>(formatIndex)).block;
    BITMAPINFOHEADER h = HeaderOf(block);
    h.biWidth = width;
    h.biHeight = h.biHeight < 0 ? -height : height;
    std::memcpy(block.data(), &h, sizeof(h));
    return window->setVideoFormat(block.data(), static_cast<UINT>(block.size()));
  }
  void InstallSink() {
    window->setUserData(&sink);
    window->setCallbackOnVideoStream(&FrameSink::OnFrame);
    window->setCallbackOnError(&FrameSink::OnError);
  }
};

// The shared peers and folder (common/oracle.h) under the names this suite uses.
inline std::string RunCommand(const std::string& command) { return oracle::Run(command).out; }

// One value of ffprobe's answers for a stream ("v:0", "a:0").
inline std::string Probe(const std::string& file, const std::string& stream, const std::string& key,
                         bool countFrames = false) {
  return oracle::ProbeValue(file, stream, key, countFrames);
}

// One private folder for the whole run (mkdtemp), removed at its end.
inline std::filesystem::path TempDir() {
  static oracle::TempDir dir("capwin-test");
  return dir.path();
}

}  // namespace tessaron::captest
