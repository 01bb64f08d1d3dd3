// FrameTimeline: where each frame of a live stream belongs on the stream's timeline (frames since the
// first one, one position a frame period), from the device's sequence numbers checked against the
// frames' capture times. A device's count is exact while it agrees with the clock, and wrong where it
// does not: a camera that streamed before can start far from where it stopped, a driver may count
// frames it never made. Where the two disagree by a frame period or more the times decide.
//
// The recorders place every frame with it and write the positions no frame took as empty frames (the
// AVI form of a repeat), so that a file plays for as long as it was recorded.
//
// Header only; any thread, one object per stream.
#pragma once

#include <cmath>
#include <cstdint>

namespace tessaron {

class FrameTimeline {
 public:
  // periodUs: the stream's frame period in microseconds (0 when not known: the numbers are trusted).
  explicit FrameTimeline(double periodUs = 0) : periodUs_(periodUs) {}

  // The position of the next frame: its sequence number and capture time (microseconds of one clock,
  // 0 when the device gave none). The first frame is at 0; every later one at least one further.
  uint64_t place(uint64_t sequence, int64_t timestampUs) {
    if (!started_) {
      started_ = true;
    } else {
      const int64_t counted = static_cast<int64_t>(sequence - sequence_);  // below 1: went backwards
      uint64_t step = counted >= 1 ? static_cast<uint64_t>(counted) : 1;
      if (periodUs_ > 0 && timestampUs > 0 && time_ > 0) {
        const double timed = static_cast<double>(timestampUs - time_) / periodUs_;
        if (counted < 1 || std::fabs(static_cast<double>(counted) - timed) >= 1.0) {
          ++overruled_;
          step = timed >= 1.5 ? static_cast<uint64_t>(std::llround(timed)) : 1;
        }
      }
      position_ += step;
    }
    sequence_ = sequence;
    time_ = timestampUs;
    return position_;
  }

  // The position of the last frame placed (0 before the first).
  uint64_t position() const { return position_; }
  // Sequence jumps the times overruled (a device count that was not believed).
  uint64_t overruled() const { return overruled_; }

 private:
  double periodUs_ = 0;
  bool started_ = false;
  uint64_t sequence_ = 0;
  int64_t time_ = 0;
  uint64_t position_ = 0;
  uint64_t overruled_ = 0;
};

}  // namespace tessaron
