// Connects the default capture driver through the installed library, captures one frame, and checks
// that the library it runs with is the version it was built against.
#include <tessaron/host_services.h>
#include <tessaron/tessaron_ctrl.h>
#include <tessaron/version.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <thread>

int main() {
  if (std::strcmp(tessaron::LibraryVersion(), TESSARON_VERSION_STRING) != 0) {
    std::fprintf(stderr, "consumer: built against %s, runs with %s\n", TESSARON_VERSION_STRING,
                 tessaron::LibraryVersion());
    return 1;
  }
  tessaron::HeadlessServices host;
  tessaron::CTessaronCtrl ctrl(host);
  if (!ctrl.Init()) {
    std::fprintf(stderr, "consumer: Init failed: %d %s\n", static_cast<int>(ctrl.GetLastErrorNum()),
                 ctrl.GetLastErrorString().c_str());
    return 1;
  }
  const tessaron::LONG image = ctrl.GetColorImageHandle();
  intptr_t pixels = 0;
  if (image && ctrl.Start()) {
    for (int i = 0; i < 1000 && !pixels; ++i) {
      pixels = ctrl.Capture(image);
      if (!pixels) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    ctrl.Stop();
  }
  std::printf("tessaron %s: %dx%d frame %s\n", tessaron::LibraryVersion(), static_cast<int>(ctrl.GetWidth()),
              static_cast<int>(ctrl.GetHeight()), pixels ? "captured" : "missing");
  ctrl.ReleaseImageHandle(image);
  ctrl.Close();
  return pixels ? 0 : 1;
}
