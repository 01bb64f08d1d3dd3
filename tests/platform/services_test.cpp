/*
 * Checks the platform services that the rest of the program waits on, asks or notifies: the named
 * semaphore, the clock, the headless host and the clipboard. The headless host is driven by queued
 * answers and result switches set before a call, and it records requests so that a test can read
 * them back afterwards. Semaphores and hosts are created anew in each test, whereas the clipboard
 * is one process-wide instance whose state outlives a test. Two tests use threads and join them
 * before reading the final result.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "platform/clock.h"
#include "platform/named_semaphore.h"
#include "tessaron/host_services.h"

namespace tessaron {
namespace {

TEST(NamedSemaphore, CountOneMaximumOne) {
  NamedSemaphore s("a");
  EXPECT_TRUE(s.IsOpen());
  EXPECT_EQ(s.Name(), "a");
  // The semaphore starts with its single count available, so it is already at the maximum before
  // the first wait.
  EXPECT_FALSE(s.Release()) << "a release beyond the maximum fails";
  EXPECT_TRUE(s.Wait(0));
  EXPECT_FALSE(s.Wait(0)) << "only one count";
  EXPECT_FALSE(s.Wait(20)) << "a timed wait without a release runs out";
  EXPECT_TRUE(s.Release());
  EXPECT_FALSE(s.Release());
  EXPECT_TRUE(s.Wait(0));
}

TEST(NamedSemaphore, EachOwnerHasItsOwn) {
  NamedSemaphore first("VPStartSema"), second("VPStartSema");
  EXPECT_TRUE(first.Wait(0));
  EXPECT_TRUE(second.Wait(0)) << "same name, different owners: no sharing";
}

TEST(NamedSemaphore, TimedWaitWakesOnRelease) {
  NamedSemaphore s("b");
  // Takes the only count first, so the long wait below can succeed only through the other thread's
  // release. The 5000 is just an upper bound; the release comes after about 30 ms.
  ASSERT_TRUE(s.Wait(0));
  std::thread releaser([&] {
    Sleep(30);
    s.Release();
  });
  EXPECT_TRUE(s.Wait(5000));
  releaser.join();
}

// Each worker polls with a zero timeout and skips the round when the count is taken. A holder adds
// itself to the counter on entry, so a nonzero previous value means the other thread is inside
// too.
TEST(NamedSemaphore, TryLocksFromTwoThreadsNeverBothHold) {
  NamedSemaphore s("a");
  std::atomic<int> holders{0};
  std::atomic<bool> overlap{false};
  auto worker = [&] {
    for (int i = 0; i < 100000; ++i) {
      if (s.Wait(0)) {
        if (holders.fetch_add(1) != 0) overlap = true;
        // Must come before the release: otherwise the next holder could still see this thread
        // counted and report a false overlap.
        holders.fetch_sub(1);
        s.Release();
      }
    }
  };
  std::thread a(worker), b(worker);
  a.join();
  b.join();
  EXPECT_FALSE(overlap);
  EXPECT_TRUE(s.Wait(0)) << "the count is back after every pair of wait and release";
}

TEST(Clock, SleepAndTicksAgree) {
  uint32_t t0 = TickCount();
  Sleep(25);
  // Unsigned subtraction gives the right difference even if the tick counter wraps between the two
  // readings. The bound is one below the 25 slept, which leaves room for tick rounding.
  EXPECT_GE(TickCount() - t0, 24u);
}

TEST(HeadlessServices, MessageBoxesAreLoggedAndAnsweredFromTheScript) {
  HeadlessServices services;
  MessageBoxRequest box{"104 Tessaron (VIDEO) - x", kDefaultCaption, MessageButtons::Ok,
                        MessageIcon::Exclamation};
  EXPECT_EQ(services.messageBox(box), MessageAnswer::Ok);
  // Goes to the next message box only; the one above found no queued answer and returned Ok.
  services.queueMessageAnswer(MessageAnswer::Cancel);
  EXPECT_EQ(services.messageBox({"q", "TESSARON", MessageButtons::OkCancel, MessageIcon::Question}),
            MessageAnswer::Cancel);
  ASSERT_EQ(services.messages().size(), 2u);
  EXPECT_EQ(services.messages()[0].request.text, "104 Tessaron (VIDEO) - x");
  EXPECT_EQ(services.messages()[0].request.caption, "TESSARON");
  services.clearMessages();
  EXPECT_TRUE(services.messages().empty());
}

TEST(HeadlessServices, FileDialogsAndModalDialogsCancelUnlessScripted) {
  HeadlessServices services;
  FileDialogRequest open{false, "avi", "", "AVI Files (*.avi)|*.avi|All Files (*.*)|*.*||", true, false, ""};
  EXPECT_FALSE(services.fileDialog(open));
  services.queueFileAnswer(std::string("/tmp/x.avi"));
  // With no answer, value_or yields an empty string, so the check fails instead of throwing.
  EXPECT_EQ(services.fileDialog(open).value_or(""), "/tmp/x.avi");
  EXPECT_EQ(services.fileRequests().size(), 2u);

  DialogRequest request;
  request.id = "driver-selection";
  request.fields.push_back(
      {"driver", "Driver", DialogField::Kind::Choice, {"Test pattern", "Camera"}, 0, 0, 1, 0, ""});
  int changes = 0;
  // Captures a local counter by reference, so the request must not be run after this test's scope
  // ends. The callback expects the new value to be in the field already.
  request.onChange = [&](const DialogRequest& r, size_t index) {
    ++changes;
    EXPECT_EQ(r.fields[index].value, 1);
  };
  EXPECT_FALSE(services.runDialog(request)) << "no script: cancelled";
  services.queueDialogAnswer([](DialogRequest& r) {
    // Set before onChange is called, because the callback checks for 1. The script edits the
    // caller's own request, which is why the value is visible after runDialog returns.
    r.field("driver")->value = 1;
    if (r.onChange) r.onChange(r, 0);
    return true;
  });
  EXPECT_TRUE(services.runDialog(request));
  EXPECT_EQ(request.field("driver")->value, 1);
  // The single call is the script's own; neither the cancelled run nor runDialog itself adds
  // another.
  EXPECT_EQ(changes, 1);
  EXPECT_EQ(request.field("missing"), nullptr);
}

class Info final : public ModelessWindow {
 public:
  std::string title() const override { return "Info"; }
  std::vector<std::pair<int, std::string>> items() const override { return {{1, "x"}}; }
  void onCommand(int) override {}
};

TEST(HeadlessServices, ModelessWindowsKeepTheirState) {
  HeadlessServices services;
  Info info;
  services.setModelessCreationFails(true);
  EXPECT_FALSE(services.createModeless(info));
  services.setModelessCreationFails(false);
  ASSERT_TRUE(services.createModeless(info));
  EXPECT_FALSE(services.isModelessVisible(info)) << "hidden until shown";
  services.showModeless(info, true);
  EXPECT_TRUE(services.isModelessVisible(info));
  services.showModeless(info, false);
  EXPECT_FALSE(services.isModelessVisible(info));
  services.destroyModeless(info);
  EXPECT_FALSE(services.hasModeless(info));
  services.showModeless(info, true);  // after destruction: ignored
  EXPECT_FALSE(services.isModelessVisible(info));
}

TEST(HeadlessServices, ShellResizeAndInvalidateAreRecorded) {
  HeadlessServices services;
  EXPECT_TRUE(services.shellOpen("https://example.invalid/"));
  services.setShellOpenResult(false);
  EXPECT_FALSE(services.shellOpen("x"));
  EXPECT_EQ(services.shellRequests().size(), 2u);
  // The size is recorded as given, with zero and negative values neither clamped nor rejected.
  services.requestResize(0, -5);
  ASSERT_EQ(services.resizeRequests().size(), 1u);
  EXPECT_EQ(services.resizeRequests()[0], std::make_pair(0, -5));
  std::thread t([&] { services.invalidate(); });  // the preview calls it from its streaming thread
  services.invalidate();
  // Joining first makes sure the other thread's call is included in the count.
  t.join();
  EXPECT_EQ(services.invalidateCount(), 2);
}

TEST(Clipboard, OneBlockAtATime) {
  Clipboard& c = Clipboard::instance();
  // Other code may have used the shared clipboard earlier, so the number is compared with this
  // starting value, not with a constant.
  uint64_t before = c.sequenceNumber();
  std::string seenFormat;
  c.setObserver([&](const std::string& f, const std::vector<uint8_t>&) {
    seenFormat = f;
    EXPECT_TRUE(c.get(f)) << "the observer may read the clipboard";
  });
  c.set("CF_DIB", {1, 2, 3});
  EXPECT_EQ(seenFormat, "CF_DIB");
  EXPECT_EQ(c.get("CF_DIB").value(), (std::vector<uint8_t>{1, 2, 3}));
  c.set("TEXT", {9});
  EXPECT_FALSE(c.get("CF_DIB")) << "setting a block empties the others";
  EXPECT_EQ(c.sequenceNumber(), before + 2);
  // The observer refers to locals of this test, so it is removed before they go out of scope, and
  // before clear changes the clipboard again.
  c.setObserver(nullptr);
  c.clear();
  EXPECT_FALSE(c.get("TEXT"));
}

}  // namespace
}  // namespace tessaron
