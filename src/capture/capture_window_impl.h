// The inside of a capture window (private to src/capture): its state, shared by the requests
// (capture_window.cpp), the streaming thread with its painting and the clipboard handshake
// (capture_stream.cpp) and the dialogs (capture_dialogs.cpp).
//
// Thread homes. Members marked "host's thread" are only touched by requests. The display switches,
// counters and flags the streaming thread reads are atomics. placementMutex guards the placement,
// callbackMutex the two callbacks (a removal waits for a running call), sequenceMutex the end of a
// sequence and its file session, copyMutex the editCopy handshake and its picture.
#pragma once

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "capture/capture_driver.h"
#include "capture/capture_file.h"
#include "capture/capture_window.h"
#include "codec/codec.h"
#include "platform/dib.h"
#include "tessaron/frame_timeline.h"

namespace tessaron {

namespace capwin {

using Clock = std::chrono::steady_clock;

constexpr int kWaitMs = 250;            // one wait of the streaming thread for a frame
constexpr int kCopyWaitMs = 3000;       // editCopy waits this long for a frame
constexpr UINT kDefaultPreviewMs = 66;  // until previewRate is set

inline int64_t NowUs() {
  return std::chrono::duration_cast<std::chrono::microseconds>(Clock::now().time_since_epoch()).count();
}

inline int64_t NowMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now().time_since_epoch()).count();
}

inline CAPTUREPARMS DefaultParms() {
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

inline WAVEFORMATEX DefaultAudioFormat() {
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

inline BITMAPINFOHEADER HeaderOf(const std::vector<uint8_t>& block) {
  BITMAPINFOHEADER h{};
  if (block.size() >= sizeof(h)) std::memcpy(&h, block.data(), sizeof(h));
  return h;
}

}  // namespace capwin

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
  CAPTUREPARMS parms = capwin::DefaultParms();
  std::string captureFile;
  uint64_t allocateBytes = 0;
  bool allocatedEmptyFile = false;  // fileAllocate made the capture file (empty): a failed start removes it
  WAVEFORMATEX audioFormat = capwin::DefaultAudioFormat();
  std::string audioDevice;
  FOURCC compressor = 0;
  CompressOptions compressOptions;
  int encoderThreads = 0;         // setEncoderThreads
  bool keepDevicePeriod = false;  // setKeepDevicePeriod
  int audioHardware = -1;         // -1 unknown, 0 no, 1 yes

  // Display switches (read by the streaming thread).
  std::atomic<UINT> previewMs{capwin::kDefaultPreviewMs};
  std::atomic<bool> scale{false};
  std::atomic<bool> preview{false};
  std::atomic<bool> overlay{false};
  std::atomic<uint64_t> paints{0};
  std::atomic<uint64_t> previewFrames{0};  // frames that came while the preview or overlay was on
  std::atomic<int> painting{0};            // the streaming thread is painting (see waitForPaint)

  // Callbacks: called under callbackMutex, so that a removal waits for a running call.
  std::mutex callbackMutex;
  CapVideoStreamCallback videoCallback = nullptr;
  CapErrorCallback errorCallback = nullptr;
  std::atomic<int> lastError{0};
  mutable std::mutex detailMutex;
  std::string errorDetail;  // of the last error (under detailMutex)
  std::string deviceLabel;  // the driver's device path, or its name (host's thread, before streaming)
  // The error of the last file sequence and its reason (sequenceError).
  mutable std::mutex sequenceErrorMutex;
  int sequenceErrorNumber = 0;
  std::string sequenceErrorDetail;
  void setSequenceError(int number, std::string detail);

  // The streaming thread and what it shares with the host's thread.
  std::thread thread;
  std::atomic<bool> threadStop{false};
  std::atomic<bool> threadExited{false};
  std::atomic<int> sequence{kNone};
  std::mutex sequenceMutex;  // the end of a sequence; the session
  std::condition_variable sequenceEnded;
  std::unique_ptr<CaptureFileSession> session;
  std::atomic<bool> soundLossReported{false};  // the session's lost sound input was reported
  CAPTUREPARMS runParms{};                     // the settings of the running sequence (fixed at its start)
  std::atomic<uint32_t> framesDelivered{0};
  std::atomic<uint32_t> framesReceived{0};  // frames the device handed over in this sequence (no gaps)
  std::atomic<uint32_t> framesDropped{0};
  std::atomic<uint32_t> waveSamples{0};
  WAVEFORMATEX runAudioFormat{};          // the running sequence's sound (zero: none)
  std::atomic<uint64_t> soundSamples{0};  // waveSamples unclipped, and the overruns' counts
  std::atomic<uint32_t> soundOverruns{0};
  std::atomic<uint64_t> soundDropped{0};
  void takeSoundCounts(const CaptureFileSession& s) {
    soundSamples = s.waveSamples();
    waveSamples = static_cast<uint32_t>(s.waveSamples());
    soundOverruns = s.soundOverruns();
    soundDropped = s.soundDropped();
  }
  std::atomic<int64_t> sequenceStartMs{0};
  std::atomic<uint32_t> elapsedMs{0};
  FrameTimeline timeline;  // the running sequence's frame positions (streaming thread)

  // Decoding to 24-bit for the preview and the copy; made on the host's thread before the thread runs.
  std::unique_ptr<Decompressor> decoder;
  BITMAPINFOHEADER pictureHeader{};
  std::unique_ptr<uint8_t[]> picture;
  size_t pictureSize = 0;
  // The stream callback's own decode of the current frame (shareDecodedPicture), null when it made
  // none: painted and copied instead of `picture`. Streaming thread.
  const uint8_t* sharedPicture = nullptr;
  std::atomic<uint64_t> ownDecodes{0};  // frames decoded into `picture`

  // The paint thread (beside the streaming thread, joined with it): paints the picture the streaming
  // thread hands it while that thread waits for the next frame, so that a large frame's decode and
  // its scaled paint need not fit one frame period together. The streaming thread waits for the paint
  // to end before anything can write a picture again (a callback, a decode), so the picture painted is
  // unchanged meanwhile.
  std::thread painter;
  std::mutex paintMutex;
  std::condition_variable paintCv;
  const uint8_t* paintBits = nullptr;  // handed over, not yet taken (under paintMutex)
  bool paintBusy = false;              // a picture is handed over or being painted (under paintMutex)
  bool painterStop = false;            // (under paintMutex)

  // editCopy while streaming: the thread decodes the next frame for it.
  std::mutex copyMutex;
  std::condition_variable copyCv;
  bool copyRequested = false;
  std::atomic<bool> copyWanted{false};  // copyRequested, readable without copyMutex on every frame
  bool copyDone = false;
  bool copyOk = false;
  std::unique_ptr<uint8_t[]> copyPicture;  // the frame handed to editCopy (under copyMutex)

  // ---- the streaming thread and the sequence (capture_stream.cpp)

  bool streaming() const { return thread.joinable(); }
  // Records the error and calls the error callback. Either thread.
  // Records the error (and its detail: the reason with the device, "" for none) and calls the error
  // callback with the detail, or the error's text when there is none. Either thread.
  void reportError(int number, std::string detail = {});
  void setDetail(std::string detail);
  std::string lastErrorDetail() const;
  // "camera /dev/video0 was disconnected after 57 frames", "/dev/video0: device busy" and the like.
  std::string streamFailure(bool gone) const;
  std::string startFailure() const;
  // The decoder to 24-bit and the pictures for the preview and the copy. Host's thread.
  bool prepareDecoder();
  bool startThread();
  void stopThread();
  // Streams while a sequence runs or a display is on.
  void updateStreaming();
  // Ends a sequence: no more frames reach the callback, the file is finished. Either thread.
  void endSequence();
  // The streaming thread.
  void run();
  void checkTimeLimit();
  void paintPicture(const uint8_t* bits);
  void paintLoop();                     // the paint thread
  void handPaint(const uint8_t* bits);  // streaming thread: the paint thread paints bits
  void waitPaintDone();                 // streaming thread: the picture handed over is painted
  BOOL startSequence(int kind);
  BOOL endSequenceRequest();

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
};

}  // namespace tessaron
