// The stills of `play --export`, written on a few threads while the caller decodes the next frames.
//
// The control is used by the caller's thread only: the caller captures each frame into one of a small
// ring of images the exporter made (acquire), then hands it over (submit); a writer thread writes the
// file from that image's pixels with WriteStillBmp / WriteStillJpeg (the bytes SaveBMP / SaveJPEG
// write) and gives the image back to the ring. At most `images` frames are in flight, so memory stays
// bounded; files are written in the order the writers finish.
//
// After a failed write no later frame's file is begun (those handed over but not yet begun are
// dropped) and acquire answers 0, so the caller stops; writes already under way finish. finish() waits
// for all of them; then every frame before the failed one is written, written() is the number of files
// really written and failure() the lowest-numbered frame that could not be written.
#pragma once

#include <tessaron/tessaron_ctrl.h>

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace tessaron::cli {

class StillExporter {
 public:
  struct Failure {
    long frame = -1;
    std::string path;
    std::string detail;  // the writer's reason ("cannot write ...: No space left on device")
  };

  // jobs: writer threads (1 and up); format "bmp", "jpg" (at quality) or "png". Makes the images (of the
  // width and height, gray or colour) through ctrl; ready() tells whether that worked.
  StillExporter(CTessaronCtrl& ctrl, long width, long height, bool gray, int jobs, std::string format,
                int quality);
  ~StillExporter();  // finish(), then the images are released
  StillExporter(const StillExporter&) = delete;
  StillExporter& operator=(const StillExporter&) = delete;

  bool ready() const { return !images_.empty(); }

  // An image handle to capture the next frame into; waits while every image is being written. 0 after
  // a write failed.
  LONG acquire();
  // Hands the image, holding frame's pixels, to a writer for path.
  void submit(LONG image, long frame, std::string path);
  // Gives an acquired image back unused.
  void giveBack(LONG image);
  // Waits until every handed-over frame is written or dropped and stops the threads. Idempotent.
  void finish();

  long written() const;
  std::optional<Failure> failure() const;

  // Writers used when none are asked for: the processors this process may run on, at most 8.
  static int DefaultJobs();

 private:
  struct Slot {
    LONG handle = 0;
    const uint8_t* bits = nullptr;
  };
  struct Job {
    size_t slot;
    long frame;
    std::string path;
  };

  void work();
  size_t slotOf(LONG image) const;

  CTessaronCtrl& ctrl_;
  int32_t width_, height_;
  int bitCount_;
  std::string format_;
  int quality_;
  std::vector<Slot> images_;

  mutable std::mutex mutex_;
  std::condition_variable jobReady_;  // writers: a job was queued, or stop
  std::condition_variable slotFree_;  // caller: an image came back
  std::deque<Job> queue_;
  std::vector<size_t> free_;  // slots the caller may capture into
  bool stop_ = false;
  long written_ = 0;
  std::optional<Failure> failure_;
  std::vector<std::thread> threads_;
};

}  // namespace tessaron::cli
