// The host-thread contract of host_services.h: every call of the host's services comes on the thread
// that drives the control, except invalidate(), which the capture window's streaming thread makes while
// a preview paints. A host that records the calling thread of each call checks it over a live run.
#include <gtest/gtest.h>

#include <cstring>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "control/ctrl_impl.h"
#include "platform/clock.h"
#include "tessaron/host_services.h"
#include "tessaron/tessaron_ctrl.h"

namespace tessaron {
namespace {

// Answers like the headless services and notes, per call, the name and the calling thread.
class ThreadRecordingHost final : public HostServices {
 public:
  struct Call {
    std::string name;
    std::thread::id thread;
  };

  MessageAnswer messageBox(const MessageBoxRequest& r) override {
    return note("messageBox"), inner.messageBox(r);
  }
  std::optional<std::string> fileDialog(const FileDialogRequest& r) override {
    return note("fileDialog"), inner.fileDialog(r);
  }
  bool runDialog(DialogRequest& r) override { return note("runDialog"), inner.runDialog(r); }
  bool createModeless(ModelessWindow& w) override { return note("createModeless"), inner.createModeless(w); }
  void showModeless(ModelessWindow& w, bool show) override {
    note("showModeless"), inner.showModeless(w, show);
  }
  void updateModeless(ModelessWindow& w) override { note("updateModeless"), inner.updateModeless(w); }
  void destroyModeless(ModelessWindow& w) override { note("destroyModeless"), inner.destroyModeless(w); }
  bool shellOpen(const std::string& t) override { return note("shellOpen"), inner.shellOpen(t); }
  void requestResize(int w, int h) override { note("requestResize"), inner.requestResize(w, h); }
  void invalidate() override { note("invalidate"), inner.invalidate(); }

  std::vector<Call> calls() const {
    std::lock_guard<std::mutex> lock(mutex);
    return log;
  }
  bool invalidatedFromAnotherThread(std::thread::id host) const {
    std::lock_guard<std::mutex> lock(mutex);
    for (const Call& c : log)
      if (c.name == "invalidate" && c.thread != host) return true;
    return false;
  }

  HeadlessServices inner;

 private:
  void note(const char* name) {
    std::lock_guard<std::mutex> lock(mutex);
    log.push_back({name, std::this_thread::get_id()});
  }
  mutable std::mutex mutex;
  std::vector<Call> log;
};

TEST(HostThread, OnlyInvalidateComesFromTheStreamingThread) {
  const std::thread::id hostThread = std::this_thread::get_id();
  ThreadRecordingHost host;
  {
    CTessaronCtrl ctrl(host, 384, 288);
    CTessaronCtrl::Impl& c = CtrlInternals(ctrl);
    // The test pattern: the last driver, or the one whose name says so.
    LONG driver = c.m_vfw.m_nDriverCount - 1;
    for (int i = 0; i < c.m_vfw.m_nDriverCount; ++i)
      if (std::strstr(c.m_vfw.m_szDrivers[i], "est") != nullptr) driver = i;
    ctrl.SetDriver(driver);
    ctrl.SetErrorMessages(VARIANT_TRUE);  // errors below also go through messageBox
    ASSERT_EQ(ctrl.Init(), VARIANT_TRUE) << ctrl.GetLastErrorString();
    EXPECT_EQ(ctrl.ShowInfoDlg(), VARIANT_TRUE);
    ctrl.SetControlWidth(400);  // requestResize

    ASSERT_EQ(ctrl.SetPreview(VARIANT_TRUE), VARIANT_TRUE);
    const uint32_t begin = TickCount();
    while (!host.invalidatedFromAnotherThread(hostThread) && TickCount() - begin < 10000) Sleep(5);
    EXPECT_TRUE(host.invalidatedFromAnotherThread(hostThread)) << "the preview paints from its own thread";
    EXPECT_EQ(ctrl.ShowFormatDlg(), VARIANT_TRUE);  // the scripted host cancels the dialog
    ASSERT_EQ(ctrl.SetPreview(VARIANT_FALSE), VARIANT_TRUE);

    const LONG image = ctrl.GetColorImageHandle();
    ASSERT_EQ(ctrl.Start(), VARIANT_TRUE) << ctrl.GetLastErrorString();
    for (int i = 0; i < 1000 && ctrl.Capture(image) == 0; ++i) Sleep(5);
    EXPECT_EQ(ctrl.ShowDriverDlg(), VARIANT_FALSE);  // refused while capturing: a message box
    ASSERT_EQ(ctrl.Stop(), VARIANT_TRUE);
    ctrl.ReleaseImageHandle(image);
    ctrl.OnDraw();
    ASSERT_EQ(ctrl.Close(), VARIANT_TRUE);
  }

  std::map<std::string, int> onHost, elsewhere;
  for (const ThreadRecordingHost::Call& call : host.calls()) {
    (call.thread == hostThread ? onHost : elsewhere)[call.name]++;
  }
  for (const char* name : {"messageBox", "createModeless", "showModeless", "updateModeless", "runDialog",
                           "requestResize", "invalidate"}) {
    EXPECT_GT(onHost[name], 0) << name << " was not exercised on the host's thread";
  }
  for (const auto& [name, count] : elsewhere) {
    EXPECT_EQ(name, "invalidate") << count << " call(s) of " << name << " came from another thread";
  }
}

}  // namespace
}  // namespace tessaron
