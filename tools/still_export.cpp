#include "still_export.h"

#include <pthread.h>
#include <sched.h>
#include <tessaron/still_file.h>

#include <algorithm>

namespace tessaron::cli {

namespace {

// The pictures in flight take at most this much memory (at least two images whatever their size).
constexpr uint64_t kImageBudget = 256ull << 20;

}  // namespace

int StillExporter::DefaultJobs() {
  cpu_set_t set;
  CPU_ZERO(&set);
  const int cpus = sched_getaffinity(0, sizeof set, &set) == 0 ? CPU_COUNT(&set) : 1;
  return std::clamp(cpus, 1, 8);
}

StillExporter::StillExporter(CTessaronCtrl& ctrl, long width, long height, bool gray, int jobs,
                             std::string format, int quality)
    : ctrl_(ctrl),
      width_(static_cast<int32_t>(width)),
      height_(static_cast<int32_t>(height)),
      bitCount_(gray ? 8 : 24),
      format_(std::move(format)),
      quality_(quality) {
  jobs = std::max(jobs, 1);
  // One image a writer, one the caller captures into and one spare, within the budget.
  const uint64_t bytes =
      std::max<uint64_t>(StillRowBytes(width_, bitCount_) * static_cast<uint64_t>(height_), 1);
  const uint64_t wanted = static_cast<uint64_t>(jobs) + 2;
  const size_t count = static_cast<size_t>(std::max<uint64_t>(2, std::min(wanted, kImageBudget / bytes)));
  for (size_t i = 0; i < count; ++i) {
    const LONG handle =
        gray ? ctrl_.CreateGrayImageHandle(width, height) : ctrl_.CreateColorImageHandle(width, height);
    const auto* bits = reinterpret_cast<const uint8_t*>(ctrl_.GetDataPointer(handle));
    if (handle == 0 || bits == nullptr) {
      if (handle != 0) ctrl_.ReleaseImageHandle(handle);
      break;
    }
    images_.push_back(Slot{handle, bits});
    free_.push_back(i);
  }
  const int threads = std::min(jobs, static_cast<int>(images_.size()) - 1);
  try {
    for (int i = 0; i < threads; ++i) threads_.emplace_back([this] { work(); });
  } catch (...) {
    // Fewer threads than asked is fine; none at all is not ready (the caller writes by itself).
  }
  if (images_.size() < 2 || threads_.empty()) {
    finish();
    for (const Slot& s : images_) ctrl_.ReleaseImageHandle(s.handle);
    images_.clear();
    free_.clear();
  }
}

StillExporter::~StillExporter() {
  finish();
  for (const Slot& s : images_) ctrl_.ReleaseImageHandle(s.handle);
}

size_t StillExporter::slotOf(LONG image) const {
  for (size_t i = 0; i < images_.size(); ++i)
    if (images_[i].handle == image) return i;
  return SIZE_MAX;
}

LONG StillExporter::acquire() {
  std::unique_lock<std::mutex> lock(mutex_);
  slotFree_.wait(lock, [this] { return failure_.has_value() || stop_ || !free_.empty(); });
  if (failure_ || stop_) return 0;
  const size_t slot = free_.back();
  free_.pop_back();
  return images_[slot].handle;
}

void StillExporter::giveBack(LONG image) {
  const size_t slot = slotOf(image);
  if (slot == SIZE_MAX) return;
  std::lock_guard<std::mutex> lock(mutex_);
  free_.push_back(slot);
  slotFree_.notify_all();
}

void StillExporter::submit(LONG image, long frame, std::string path) {
  const size_t slot = slotOf(image);
  if (slot == SIZE_MAX) return;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    queue_.push_back(Job{slot, frame, std::move(path)});
  }
  jobReady_.notify_one();
}

void StillExporter::work() {
  // A batch thread: handing it a still does not preempt the caller, whose decoding is what the
  // writers wait for (a still's write is mostly the kernel's copy into the page cache).
  const sched_param batch{};
  pthread_setschedparam(pthread_self(), SCHED_BATCH, &batch);
  std::unique_lock<std::mutex> lock(mutex_);
  for (;;) {
    jobReady_.wait(lock, [this] { return stop_ || !queue_.empty(); });
    if (queue_.empty()) return;  // stopped, and nothing is left to write
    Job job = std::move(queue_.front());
    queue_.pop_front();
    // After a failure only frames before the failed one are still written (with one queue in frame
    // order those were all begun already), so the stills written include every one the serial export
    // would have written.
    if (!failure_ || job.frame < failure_->frame) {
      lock.unlock();
      const StillPixels pixels{images_[job.slot].bits, width_, height_, bitCount_};
      std::string detail;
      const bool ok = format_ == "png"   ? WriteStillPng(job.path, pixels, &detail)
                      : format_ == "jpg" ? WriteStillJpeg(job.path, pixels, quality_, &detail)
                                         : WriteStillBmp(job.path, pixels, &detail);
      lock.lock();
      if (ok) {
        ++written_;
      } else if (!failure_ || job.frame < failure_->frame) {
        failure_ = Failure{job.frame, job.path, std::move(detail)};
      }
    }
    // Written, failed, or dropped after another frame's failure: the image is free again.
    free_.push_back(job.slot);
    slotFree_.notify_all();
  }
}

void StillExporter::finish() {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    stop_ = true;
  }
  jobReady_.notify_all();
  slotFree_.notify_all();
  for (auto& t : threads_) t.join();
  threads_.clear();
}

long StillExporter::written() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return written_;
}

std::optional<StillExporter::Failure> StillExporter::failure() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return failure_;
}

}  // namespace tessaron::cli
