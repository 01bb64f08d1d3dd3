// The sleep hook: the fixed waits of the control and its engines are asked of the platform's Sleep, so
// a test sees their exact lengths (and may skip them) without measuring time.
#include <gtest/gtest.h>

#include <mutex>
#include <vector>

#include "control/ctrl_impl.h"
#include "platform/clock.h"
#include "tessaron/host_services.h"
#include "tessaron/tessaron_ctrl.h"

namespace tessaron {
namespace {

std::mutex g_mutex;
std::vector<uint32_t> g_asked;

// Notes every length; sleeps the short polling sleeps, skips the long fixed waits.
void NoteAndSkipLongWaits(uint32_t ms) {
  {
    std::lock_guard<std::mutex> lock(g_mutex);
    g_asked.push_back(ms);
  }
  if (ms < 100) RealSleep(ms);
}

std::vector<uint32_t> Asked() {
  std::lock_guard<std::mutex> lock(g_mutex);
  std::vector<uint32_t> asked = g_asked;
  g_asked.clear();
  return asked;
}

TEST(SleepHook, TheFixedWaitsAreAskedOfTheHookWithTheirLengths) {
  ScopedSleepHook hook(&NoteAndSkipLongWaits);
  Asked();
  HeadlessServices host;
  {
    CTessaronCtrl ctrl(host, 64, 48);  // Video mode, never connected
  }
  EXPECT_EQ(Asked(), std::vector<uint32_t>{500}) << "destruction in Video mode waits 500 ms";

  {
    CTessaronCtrl ctrl(host, 64, 48);
    ctrl.SetReadinessWaits(true);
  }
  EXPECT_EQ(Asked(), std::vector<uint32_t>{}) << "with readiness waits there is nothing to wait for";
}

TEST(SleepHook, ScopedHookRestoresThePreviousOne) {
  EXPECT_EQ(SetSleepHook(nullptr), nullptr);
  {
    ScopedSleepHook hook(&NoteAndSkipLongWaits);
    Sleep(1000);  // skipped
    EXPECT_EQ(Asked(), std::vector<uint32_t>{1000});
  }
  EXPECT_EQ(SetSleepHook(nullptr), nullptr) << "no hook after the scope";
}

}  // namespace
}  // namespace tessaron
