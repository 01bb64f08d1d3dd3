// The live side of the web host: one thread owns the control in Video mode (the control is not
// thread-safe), connects the driver, takes every frame, records when asked, and hands the newest frame
// to the stream's clients. A camera that is lost or busy is retried every second; the stream resumes
// when it is back. Other threads talk to it through call() (run on the camera's thread) and read
// frames and the status at any time.
#pragma once

#include <tessaron/tessaron_ctrl.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "http_types.h"

namespace tessaron::serve {

// One frame as the stream and the stills see it.
struct LiveFrame {
  uint64_t sequence = 0;  // 1, 2, ... in the order frames were taken
  double timestamp = 0;   // the device's capture time, seconds of CLOCK_MONOTONIC
  std::chrono::steady_clock::time_point taken;
  int width = 0, height = 0;
  std::vector<uint8_t> dib;  // 24-bit bottom-up rows
  // The multipart part of the stream (headers, JPEG, CRLF), when clients were watching; the JPEG is
  // part->substr(jpegOffset, jpegSize).
  std::shared_ptr<const std::string> part;
  size_t jpegOffset = 0, jpegSize = 0;
};

// The newest frame and the stream's clients waiting for the next one.
class FrameHub {
 public:
  std::shared_ptr<const LiveFrame> newest() const;
  // The newest frame when it is newer than `after`; else null after calling suspend and keeping wake
  // for the next frame (or the end).
  std::shared_ptr<const LiveFrame> nextOrWait(uint64_t after, const std::function<void()>& suspend,
                                              std::function<void()> wake);
  void publish(std::shared_ptr<const LiveFrame> frame);
  // Wakes every waiting client without a frame (they look again); after close() they see the end.
  void wakeAll();
  void close();
  bool closed() const;
  std::atomic<int> clients{0};  // stream clients connected

 private:
  mutable std::mutex mutex_;
  std::shared_ptr<const LiveFrame> newest_;
  std::vector<std::function<void()>> waiters_;
  bool closed_ = false;
};

// A client's MJPEG stream: the newest frame each time the socket takes more; frames that came while it
// was sending are skipped.
class MjpegSource final : public StreamSource {
 public:
  explicit MjpegSource(std::shared_ptr<FrameHub> hub);
  ~MjpegSource() override;
  Next next(std::shared_ptr<const std::string>* part, const std::function<void()>& suspend,
            std::function<void()> wake) override;

 private:
  std::shared_ptr<FrameHub> hub_;
  uint64_t last_ = 0;
};

inline constexpr const char* kBoundary = "tessaronframe";

struct RecordingStatus {
  bool active = false;
  std::string name;
  double seconds = 0;
  uint64_t frames = 0;
  uint64_t drops = 0;  // frames lost, written as repeats
  uint64_t bytes = 0;
  std::string error;  // why the last recording stopped early or failed
};

struct CameraStatus {
  std::string state = "connecting";  // connecting, streaming, lost, busy, unavailable, stopped
  std::string error;                 // why it is not streaming
  int driver = 0;
  std::string device;  // "/dev/video0" or the driver's name
  int width = 0, height = 0;
  uint32_t periodNumerator = 0, periodDenominator = 0;
  uint64_t frames = 0;  // frames taken since the server started
  uint64_t reconnects = 0;
  RecordingStatus recording;
};

class Camera {
 public:
  struct Options {
    int driver = 0;
    int width = 0, height = 0;  // 0: the driver's size
    int fps = 0;                // 0: the control's default
    int quality = 80;           // JPEG quality of the stream
  };

  explicit Camera(Options options);
  ~Camera();
  void start();
  void stop();

  std::shared_ptr<FrameHub> hub() const { return hub_; }
  CameraStatus status() const;
  int driver() const { return options_.driver; }
  int quality() const { return options_.quality; }

  // Runs fn on the camera's thread and returns its answer; "" ok, else the reason. Fails with a
  // message when the camera thread does not take it within the timeout.
  std::string call(std::function<std::string()> fn,
                   std::chrono::milliseconds timeout = std::chrono::seconds(10));

  // On the camera's thread (through call):
  std::string setFormat(int width, int height, int fps);
  std::string startRecording(const std::string& path, const std::string& name);
  std::string stopRecording();

 private:
  void run();
  bool connect();
  void disconnect(const std::string& state, const std::string& why);
  void runTasks();
  void takeFrame();
  void recordFrame(const tessaron::CapturedFrameInfo* captured);
  void setState(const std::string& state, const std::string& error);

  Options options_;
  std::shared_ptr<FrameHub> hub_ = std::make_shared<FrameHub>();
  std::thread thread_;
  std::atomic<bool> stop_{false};
  mutable std::mutex mutex_;
  std::condition_variable wake_;
  std::deque<std::function<void()>> tasks_;
  CameraStatus status_;
  std::string recordPath_;

  // The camera thread's own.
  struct Live;
  std::unique_ptr<Live> live_;
};

}  // namespace tessaron::serve
