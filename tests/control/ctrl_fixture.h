// Shared helpers of the control tests: a control on headless services, a sink that records events,
// and a way to end a control that never connected the capture engine without the 500 ms wait that
// destruction in Video mode takes (the sleep hook skips it).
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <vector>

#include "common/oracle.h"
#include "control/ctrl_impl.h"
#include "image/image_table.h"
#include "platform/clock.h"
#include "tessaron/events.h"
#include "tessaron/host_services.h"
#include "tessaron/tessaron_ctrl.h"

namespace tessaron::testing {

struct RecordedEvent {
  char kind;  // 'D', 'M', 'U'
  short button, shift;
  int32_t x, y;
  bool operator==(const RecordedEvent&) const = default;
};

inline std::ostream& operator<<(std::ostream& os, const RecordedEvent& e) {
  return os << e.kind << "(" << e.button << "," << e.shift << "," << e.x << "," << e.y << ")";
}

class RecordingSink : public MouseEventSink {
 public:
  void MouseDown(short b, short s, int32_t x, int32_t y) override { events.push_back({'D', b, s, x, y}); }
  void MouseMove(short b, short s, int32_t x, int32_t y) override { events.push_back({'M', b, s, x, y}); }
  void MouseUp(short b, short s, int32_t x, int32_t y) override { events.push_back({'U', b, s, x, y}); }
  std::vector<RecordedEvent> events;
};

// A sleep hook that sleeps the short polling sleeps and skips the fixed waits of 100 ms and more.
inline void SkipLongWaits(uint32_t ms) {
  if (ms < 100) RealSleep(ms);
}

class ControlTest : public ::testing::Test {
 protected:
  void SetUp() override { ctrl = std::make_unique<CTessaronCtrl>(host, 384, 288); }
  void TearDown() override { Destroy(); }

  // Destroys the control; when its capture engine never connected, the fixed wait of the destruction
  // has nothing to wait for and is skipped.
  void Destroy() {
    if (!ctrl) return;
    CTessaronCtrl::Impl& c = CtrlInternals(*ctrl);
    std::optional<ScopedSleepHook> skip;
    if (!c.m_vfw.m_bInitialized && !c.m_avi.m_bStarted) skip.emplace(&SkipLongWaits);
    ctrl.reset();
  }
  CTessaronCtrl::Impl& impl() { return CtrlInternals(*ctrl); }

  HeadlessServices host;
  std::unique_ptr<CTessaronCtrl> ctrl;
};

// An image handle that was live once and is released now.
inline LONG ReleasedHandle(CTessaronCtrl& ctrl) {
  const LONG h = ctrl.CreateColorImageHandle(4, 2);
  ctrl.ReleaseImageHandle(h);
  return h;
}

// The test program's own folder for the files it writes (mkdtemp, so no fixed name in /tmp is shared with
// another run or another user), removed when the program ends; the path ends in a slash.
inline const std::string& ScratchDir() {
  static const oracle::TempDir dir("tessaron-ctrl");
  static const std::string path = dir.path() + "/";
  return path;
}

}  // namespace tessaron::testing
