/*
 * Runs the camera on one thread and fans its frames out. Camera::run loops over queued tasks, a
 * connection attempt when there is none, and takeFrame, which copies the image, records it,
 * encodes it when clients watch and publishes it to the FrameHub. MjpegSource pulls from the hub
 * and parks its connection until the next publish. Live belongs to the camera thread and needs no
 * lock; status_, tasks_ and recordPath_ are shared under mutex_, which is not held while tasks run
 * or frames are published.
 */
#include "camera.h"

#include <sys/stat.h>
#include <tessaron/frame_timeline.h>
#include <tessaron/host_services.h>
#include <tessaron/tessaron_ctrl.h>
#include <tessaron/video_devices.h>

#include <algorithm>
#include <cstdio>
#include <cstring>

#include "images.h"

namespace tessaron::serve {

using Clock = std::chrono::steady_clock;

// ---- FrameHub

std::shared_ptr<const LiveFrame> FrameHub::newest() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return newest_;
}

// suspend is called before wake is stored, both under the lock, so publish cannot resume a
// connection that is not suspended yet. With after = 7 a newest frame 9 is returned and 8 is
// skipped, while 7 itself waits. A frame without a part was taken while nobody watched, or failed
// to encode, and counts as not there.
std::shared_ptr<const LiveFrame> FrameHub::nextOrWait(uint64_t after, const std::function<void()>& suspend,
                                                      std::function<void()> wake) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (closed_) return nullptr;
  if (newest_ && newest_->sequence > after && newest_->part) return newest_;
  suspend();
  waiters_.push_back(std::move(wake));
  return nullptr;
}

void FrameHub::publish(std::shared_ptr<const LiveFrame> frame) {
  std::vector<std::function<void()>> waiting;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    newest_ = std::move(frame);
    waiting.swap(waiters_);
  }
  // Called after the lock is released: a callback that came back to the hub would otherwise block
  // on the mutex its own thread holds.
  for (auto& w : waiting) w();
}

void FrameHub::wakeAll() {
  std::vector<std::function<void()>> waiting;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    waiting.swap(waiters_);
  }
  for (auto& w : waiting) w();
}

// closed_ is set before the waiters are woken, so a client that looks again finds the end instead
// of waiting anew.
void FrameHub::close() {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    closed_ = true;
  }
  wakeAll();
}

bool FrameHub::closed() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return closed_;
}

// ---- MjpegSource

MjpegSource::MjpegSource(std::shared_ptr<FrameHub> hub) : hub_(std::move(hub)) { hub_->clients.fetch_add(1); }

// The count decides whether takeFrame encodes at all, so it has to fall when a client's source is
// destroyed.
MjpegSource::~MjpegSource() { hub_->clients.fetch_sub(1); }

StreamSource::Next MjpegSource::next(std::shared_ptr<const std::string>* part,
                                     const std::function<void()>& suspend, std::function<void()> wake) {
  if (hub_->closed()) return Next::End;
  std::shared_ptr<const LiveFrame> frame = hub_->nextOrWait(last_, suspend, std::move(wake));
  if (!frame) return hub_->closed() ? Next::End : Next::Wait;
  last_ = frame->sequence;
  *part = frame->part;
  return Next::Data;
}

// ---- Camera

struct Camera::Live {
  HeadlessServices services;
  std::unique_ptr<CTessaronCtrl> ctrl;
  LONG image = 0;
  bool connected = false;
  Clock::time_point nextAttempt{};
  // The recording, when one runs.
  bool recording = false;
  std::string recordPath, recordName;
  Clock::time_point recordStart{};
  uint64_t recordFrames = 0, recordDrops = 0;  // frames written, and repeats written for lost ones
  uint64_t recordPosition = 0;
  std::unique_ptr<FrameTimeline> timeline;
};

Camera::Camera(Options options) : options_(options), live_(std::make_unique<Live>()) {
  status_.driver = options_.driver;
}

Camera::~Camera() { stop(); }

void Camera::start() {
  thread_ = std::thread([this] { run(); });
}

// Joins before closing the hub, so no frame is published after the end is announced, and run has
// closed a running recording by then. Without a joinable thread it returns at once, which makes
// the destructor's call harmless after an explicit stop.
void Camera::stop() {
  if (!thread_.joinable()) return;
  stop_ = true;
  wake_.notify_all();
  thread_.join();
  hub_->close();
}

// The stored byte count is set only when a recording stops, so while one runs the size is read
// from the file into the copy.
CameraStatus Camera::status() const {
  std::lock_guard<std::mutex> lock(mutex_);
  CameraStatus s = status_;
  if (s.recording.active) {
    struct stat st {};
    if (::stat(recordPath_.c_str(), &st) == 0) s.recording.bytes = static_cast<uint64_t>(st.st_size);
  }
  return s;
}

void Camera::setState(const std::string& state, const std::string& error) {
  std::lock_guard<std::mutex> lock(mutex_);
  status_.state = state;
  status_.error = error;
}

std::string Camera::call(std::function<std::string()> fn, std::chrono::milliseconds timeout) {
  // std::function needs a copyable callable and a packaged_task can only be moved, hence the
  // shared pointer. After a timeout the task stays queued and may still run, so fn must not refer
  // to locals of the caller that may be gone by then. Called from the camera's own thread, this
  // would wait for itself until the timeout.
  auto task = std::make_shared<std::packaged_task<std::string()>>(std::move(fn));
  std::future<std::string> answer = task->get_future();
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (stop_) return "the server is stopping";
    tasks_.push_back([task] { (*task)(); });
  }
  wake_.notify_all();
  if (answer.wait_for(timeout) != std::future_status::ready) return "the camera did not answer in time";
  return answer.get();
}

void Camera::runTasks() {
  for (;;) {
    std::function<void()> task;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      if (tasks_.empty()) return;
      task = std::move(tasks_.front());
      tasks_.pop_front();
    }
    // Runs unlocked, because tasks such as setFormat and startRecording take mutex_ themselves.
    task();
  }
}

namespace {

// Never empty, which matters because callers return it where an empty string means success.
std::string Why(CTessaronCtrl& ctrl) {
  std::string detail = ctrl.GetLastErrorDetail();
  if (!detail.empty()) return detail;
  const std::string text = ctrl.GetLastErrorString();
  return text.empty() ? std::string("no reason given")
                      : text + " (error " + std::to_string(ctrl.GetLastErrorNum()) + ")";
}

bool LooksBusy(const std::string& why) {
  return why.find("busy") != std::string::npos || why.find("Busy") != std::string::npos;
}

}  // namespace

// Brings up a fresh control, and on a failure undoes what was made so far before setting the
// state, so a later attempt starts from nothing.
bool Camera::connect() {
  Live& l = *live_;
  // A camera that is gone is not asked again until it is listed as present.
  const std::vector<VideoDevice> devices = ListVideoDevices();
  if (options_.driver >= static_cast<int>(devices.size()) ||
      !devices[static_cast<size_t>(options_.driver)].present) {
    setState("lost", "driver " + std::to_string(options_.driver) + " is not present");
    return false;
  }
  l.ctrl = std::make_unique<CTessaronCtrl>(l.services);
  CTessaronCtrl& c = *l.ctrl;
  c.SetReadinessWaits(true);
  c.SetMode(0);
  c.SetDriver(options_.driver);
  if (options_.fps > 0) c.SetRequestedFrameRate(static_cast<uint32_t>(options_.fps), 1);
  if (!c.Init()) {
    const std::string why = Why(c);
    l.ctrl.reset();
    setState(LooksBusy(why) ? "busy" : "unavailable", why);
    return false;
  }
  if (options_.width > 0 && !c.SetResolution(options_.width, options_.height)) {
    const std::string why =
        "the driver does not take " + std::to_string(options_.width) + "x" + std::to_string(options_.height);
    c.Close();
    l.ctrl.reset();
    setState("unavailable", why);
    return false;
  }
  l.image = c.GetColorImageHandle();
  if (!l.image || !c.Start()) {
    const std::string why = l.image ? Why(c) : "no image could be made";
    if (l.image) c.ReleaseImageHandle(l.image);
    l.image = 0;
    c.Close();
    l.ctrl.reset();
    setState(LooksBusy(why) ? "busy" : "unavailable", why);
    return false;
  }
  l.connected = true;
  const CaptureStatistics st = c.GetCaptureStatistics();
  std::lock_guard<std::mutex> lock(mutex_);
  status_.state = "streaming";
  status_.error.clear();
  status_.device = st.device;
  status_.width = c.GetWidth();
  status_.height = c.GetHeight();
  status_.periodNumerator = st.periodNumerator;
  status_.periodDenominator = st.periodDenominator;
  return true;
}

void Camera::disconnect(const std::string& state, const std::string& why) {
  Live& l = *live_;
  // The recording is closed while the control still exists, since AVISaveFrameClose is called on
  // it; the reason for the disconnect then replaces any error the close left.
  if (l.recording) {
    stopRecording();
    std::lock_guard<std::mutex> lock(mutex_);
    status_.recording.error = why;
  }
  if (l.ctrl) {
    l.ctrl->Stop();
    if (l.image) l.ctrl->ReleaseImageHandle(l.image);
    l.image = 0;
    l.ctrl->Close();
    l.ctrl.reset();
  }
  l.connected = false;
  setState(state, why);
  {
    std::lock_guard<std::mutex> lock(mutex_);
    ++status_.reconnects;
  }
  hub_->wakeAll();
}

// Appends the frame in the image to the recording at its place on the stream's timeline: positions no
// frame took (frames the device or this host lost) are written as repeats, so that the file plays as
// long as it was recorded.
void Camera::recordFrame(const CapturedFrameInfo* captured) {
  Live& l = *live_;
  CTessaronCtrl& c = *l.ctrl;
  bool ok = true;
  if (captured && l.recordFrames > 0) {
    const uint64_t position = l.timeline->place(captured->sequence, captured->timestampUs);
    // If the last frame stood at 10 and this one is placed at 13, places 11 and 12 are lost: 13 -
    // 10 - 1 = 2 repeats go in before it. The comparison comes first because the unsigned
    // subtraction would wrap for a place at or before the last.
    const uint64_t lost = position > l.recordPosition + 1 ? position - l.recordPosition - 1 : 0;
    if (lost > 0) ok = c.AVISaveFrameRepeat(static_cast<LONG>(std::min<uint64_t>(lost, 1048576)));
    l.recordDrops += lost;
    l.recordPosition = position;
  } else if (captured) {
    l.recordPosition = l.timeline->place(captured->sequence, captured->timestampUs);
  }
  if (ok) ok = c.AVISaveFrameAdd(l.image);
  if (ok) {
    ++l.recordFrames;
    return;
  }
  // Read before stopRecording, so that it gives the failed write's reason; the lock is taken after
  // it, because stopRecording locks the same mutex.
  const std::string why = Why(c);
  stopRecording();
  std::lock_guard<std::mutex> lock(mutex_);
  status_.recording.error = why;
}

void Camera::takeFrame() {
  Live& l = *live_;
  CTessaronCtrl& c = *l.ctrl;
  if (!c.WaitForFrame(40)) {
    const CaptureStatistics st = c.GetCaptureStatistics();
    // A wait that merely ran out is no loss: control goes back to run, which serves the queued
    // tasks and waits again.
    if (st.deviceLost || !st.running) {
      std::string why = st.captureErrorDetail.empty() ? Why(c) : st.captureErrorDetail;
      disconnect("lost", why);
      l.nextAttempt = Clock::now() + std::chrono::seconds(1);
    }
    return;
  }
  const intptr_t bits = c.Capture(l.image);
  if (!bits) return;
  const CaptureStatistics st = c.GetCaptureStatistics();
  CapturedFrameInfo captured;
  const bool numbered = c.GetCapturedFrameInfo(&captured);
  auto frame = std::make_shared<LiveFrame>();
  frame->taken = Clock::now();
  // The device's capture time (CLOCK_MONOTONIC, as steady_clock), else the moment it was taken here.
  frame->timestamp = numbered && captured.timestampUs > 0
                         ? static_cast<double>(captured.timestampUs) / 1e6
                         : std::chrono::duration<double>(frame->taken.time_since_epoch()).count();
  frame->width = c.GetImageWidth(l.image);
  frame->height = c.GetImageHeight(l.image);
  const size_t size = DibStride(frame->width, 24) * static_cast<size_t>(frame->height);
  const auto* src = reinterpret_cast<const uint8_t*>(c.GetDataPointer(l.image));
  if (src == nullptr || size == 0) return;
  // Copied because the next Capture overwrites the same image, while clients may hold this frame
  // for longer.
  frame->dib.assign(src, src + size);
  if (l.recording) recordFrame(numbered ? &captured : nullptr);
  // Encoded once per frame and shared by the stream clients; with none connected the work is
  // skipped and part stays null.
  if (hub_->clients.load() > 0) {
    const std::string jpeg =
        EncodeJpeg(DibView{frame->dib.data(), frame->width, frame->height, 24}, options_.quality);
    if (!jpeg.empty()) {
      char head[192];
      // Content-Length counts the JPEG alone; the CRLF appended after it belongs to the next
      // boundary line.
      const int n = std::snprintf(
          head, sizeof(head),
          "--%s\r\nContent-Type: image/jpeg\r\nContent-Length: %zu\r\nX-Timestamp: %.6f\r\n\r\n", kBoundary,
          jpeg.size(), frame->timestamp);
      auto part = std::make_shared<std::string>();
      part->reserve(static_cast<size_t>(n) + jpeg.size() + 2);
      part->append(head, static_cast<size_t>(n));
      frame->jpegOffset = part->size();
      frame->jpegSize = jpeg.size();
      part->append(jpeg);
      part->append("\r\n");
      frame->part = std::move(part);
    }
  }
  {
    std::lock_guard<std::mutex> lock(mutex_);
    // The count runs on across reconnects; if it began again at 1, clients whose last_ is higher
    // would wait until it passed them.
    frame->sequence = ++status_.frames;
    status_.width = frame->width;
    status_.height = frame->height;
    status_.periodNumerator = st.periodNumerator;
    status_.periodDenominator = st.periodDenominator;
    // Asked again because recordFrame may have ended the recording a moment ago.
    if (l.recording) {
      status_.recording.frames = l.recordFrames;
      status_.recording.drops = l.recordDrops;
      status_.recording.seconds = std::chrono::duration<double>(Clock::now() - l.recordStart).count();
    }
  }
  hub_->publish(std::move(frame));
}

void Camera::run() {
  Live& l = *live_;
  auto lastWake = Clock::now();
  while (!stop_) {
    runTasks();
    if (!l.connected) {
      if (Clock::now() >= l.nextAttempt) {
        if (!connect()) l.nextAttempt = Clock::now() + std::chrono::seconds(1);
      }
      if (!l.connected) {
        std::unique_lock<std::mutex> lock(mutex_);
        wake_.wait_for(lock, std::chrono::milliseconds(100), [this] { return stop_ || !tasks_.empty(); });
        // Waiting clients look again now and then, so that one that went away is noticed.
        if (Clock::now() - lastWake > std::chrono::milliseconds(500)) {
          lock.unlock();
          hub_->wakeAll();
          lastWake = Clock::now();
        }
        continue;
      }
    }
    takeFrame();
  }
  if (l.connected) disconnect("stopped", "the server stopped");
  setState("stopped", "the server stopped");
}

// Zero keeps a setting: (640, 480, 0) changes the size and leaves the rate. The new format is
// tried by a full reconnect; on refusal the old options come back and are connected again, yet the
// caller still gets the reason for the refusal.
std::string Camera::setFormat(int width, int height, int fps) {
  Live& l = *live_;
  if (l.recording) return "a recording runs; stop it first";
  if (width < 0 || height < 0 || width > 8192 || height > 8192 || fps < 0 || fps > 1000)
    return "out of range";
  const Options old = options_;
  if (width > 0) options_.width = width, options_.height = height;
  if (fps > 0) options_.fps = fps;
  if (l.connected) disconnect("connecting", "");
  if (connect()) return "";
  // Taken before the second connect, which overwrites the error.
  const std::string why = status().error;
  options_ = old;
  if (!connect()) l.nextAttempt = Clock::now() + std::chrono::seconds(1);
  return why.empty() ? "the driver refused the format" : why;
}

std::string Camera::startRecording(const std::string& path, const std::string& name) {
  Live& l = *live_;
  if (l.recording) return "a recording runs already";
  if (!l.connected) return "the camera is not streaming";
  CTessaronCtrl& c = *l.ctrl;
  const CaptureStatistics st = c.GetCaptureStatistics();
  // The file's rate is the period the device settled on (12.5 fps is 25/2), else the control's whole
  // frames a second.
  LONG rate = c.GetFPS() > 0 ? c.GetFPS() : 25, scale = 1;
  // Both halves are narrowed to LONG, so values above 2147483647 fall back to the whole-frame
  // rate, as an unknown period of 0 does.
  if (st.periodNumerator > 0 && st.periodDenominator > 0 && st.periodDenominator <= 0x7FFFFFFFu &&
      st.periodNumerator <= 0x7FFFFFFFu) {
    rate = static_cast<LONG>(st.periodDenominator);
    scale = static_cast<LONG>(st.periodNumerator);
  }
  c.SetEncoderThreads(0);
  if (!c.AVISaveFrameSetFps(rate) || !c.AVISaveFrameSetSpeed(scale) ||
      !c.AVISaveFrameSetCompression(l.image, "MJPG", 90))
    return Why(c);
  // The image holds the newest frame the stream took; the file begins with it.
  if (!c.AVISaveFrameInit(path, l.image, VARIANT_FALSE)) return Why(c);
  l.recording = true;
  l.recordPath = path;
  l.recordName = name;
  l.recordStart = Clock::now();
  l.recordFrames = 0;
  l.recordDrops = 0;
  l.recordPosition = 0;
  // A period of 2/25 gives 1e6 * 2 / 25 = 80000 microseconds; 0 means it is not known.
  const double periodUs = st.periodNumerator > 0 && st.periodDenominator > 0
                              ? 1e6 * st.periodNumerator / st.periodDenominator
                              : 0.0;
  l.timeline = std::make_unique<FrameTimeline>(periodUs);
  std::lock_guard<std::mutex> lock(mutex_);
  recordPath_ = path;
  status_.recording = RecordingStatus{};
  status_.recording.active = true;
  status_.recording.name = name;
  return "";
}

std::string Camera::stopRecording() {
  Live& l = *live_;
  if (!l.recording) return "no recording runs";
  // Cleared first, so the recording counts as over even when the close fails.
  l.recording = false;
  const bool closed = l.ctrl && l.ctrl->AVISaveFrameClose();
  const std::string why = closed ? "" : Why(*l.ctrl);
  std::lock_guard<std::mutex> lock(mutex_);
  status_.recording.active = false;
  status_.recording.seconds = std::chrono::duration<double>(Clock::now() - l.recordStart).count();
  struct stat st {};
  if (::stat(l.recordPath.c_str(), &st) == 0) status_.recording.bytes = static_cast<uint64_t>(st.st_size);
  if (!closed) status_.recording.error = why;
  return why;
}

}  // namespace tessaron::serve
