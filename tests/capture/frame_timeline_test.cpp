// FrameTimeline: frames placed by their sequence numbers while the capture times agree, by the times
// where the numbers jump further (or less far, or back) than the clock went.
#include "tessaron/frame_timeline.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace tessaron {
namespace {

struct Frame {
  uint64_t sequence;
  int64_t timeUs;
};

std::vector<uint64_t> Place(double periodUs, const std::vector<Frame>& frames, uint64_t* overruled) {
  FrameTimeline timeline(periodUs);
  std::vector<uint64_t> positions;
  for (const Frame& f : frames) positions.push_back(timeline.place(f.sequence, f.timeUs));
  *overruled = timeline.overruled();
  return positions;
}

TEST(FrameTimeline, NumbersCountWhileTheClockAgreesAndTheClockDecidesOtherwise) {
  constexpr double kPeriod = 40000;  // 25 fps
  const int64_t t0 = 5000000000;
  struct Case {
    const char* what;
    double periodUs;
    std::vector<Frame> frames;
    std::vector<uint64_t> positions;
    uint64_t overruled;
  } cases[] = {
      {"every frame", kPeriod, {{7, t0}, {8, t0 + 40000}, {9, t0 + 80000}}, {0, 1, 2}, 0},
      // Lost frames: the numbers jump as far as the clock went; jitter of a third of a period is fine.
      {"frames lost",
       kPeriod,
       {{0, t0}, {3, t0 + 120000}, {4, t0 + 173000}, {10, t0 + 400000}},
       {0, 3, 4, 10},
       0},
      // A camera that streamed before: its count jumps by hundreds while 40 ms passed.
      {"count from an earlier stream",
       kPeriod,
       {{3, t0}, {960, t0 + 40000}, {961, t0 + 80000}},
       {0, 1, 2},
       1},
      // The count stays or goes back (a restarted driver): the clock says how far.
      {"count goes back", kPeriod, {{50, t0}, {2, t0 + 80000}, {3, t0 + 120000}}, {0, 2, 3}, 1},
      {"count repeats", kPeriod, {{4, t0}, {4, t0 + 40000}}, {0, 1}, 1},
      // A device whose count runs at half the clock's pace (frames it never numbered): the times.
      {"count lags the clock", kPeriod, {{0, t0}, {1, t0 + 80000}, {2, t0 + 160000}}, {0, 2, 4}, 2},
      // Without times, or without a period, the numbers are all there is.
      {"no times", kPeriod, {{0, 0}, {5, 0}, {6, 0}}, {0, 5, 6}, 0},
      {"no period", 0, {{0, t0}, {900, t0 + 40000}}, {0, 900}, 0},
  };
  for (const Case& c : cases) {
    uint64_t overruled = 0;
    EXPECT_EQ(Place(c.periodUs, c.frames, &overruled), c.positions) << c.what;
    EXPECT_EQ(overruled, c.overruled) << c.what;
  }
}

}  // namespace
}  // namespace tessaron
