// Creates the control on the headless host services, connects the default capture driver, captures one
// frame and reads its pixels through GetDataPointer; finds a dialog field by name. Exit status 0 when
// all of that worked.
#include <tessaron/host_services.h>
#include <tessaron/tessaron_ctrl.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <thread>

int main() {
  tessaron::HeadlessServices host;
  tessaron::CTessaronCtrl ctrl(host);
  auto fail = [&](const char* what) {
    std::fprintf(stderr, "consumer: %s failed: %d %s\n", what, static_cast<int>(ctrl.GetLastErrorNum()),
                 ctrl.GetLastErrorString().c_str());
    return 1;
  };
  // A host's own dialog code finds fields by name, as the Qt and command-line hosts do.
  tessaron::DialogRequest request;
  request.fields.push_back({});
  request.fields.back().id = "quality";
  const tessaron::DialogRequest& constRequest = request;
  if (request.field("quality") != &request.fields.back() || constRequest.field("missing") != nullptr)
    return fail("DialogRequest::field");
  if (!ctrl.Init()) return fail("Init");
  const tessaron::LONG image = ctrl.GetColorImageHandle();
  if (!image) return fail("GetColorImageHandle");
  if (!ctrl.Start()) return fail("Start");
  intptr_t pixels = 0;
  for (int i = 0; i < 1000 && !pixels; ++i) {
    pixels = ctrl.Capture(image);
    if (!pixels) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  if (!pixels) return fail("Capture");
  const intptr_t data = ctrl.GetDataPointer(image);
  if (data != pixels) return fail("GetDataPointer");
  const auto* bytes = reinterpret_cast<const uint8_t*>(data);
  const long size = ctrl.GetImageDataSize(image);
  unsigned long sum = 0;
  for (long i = 0; i < size; ++i) sum += bytes[i];
  std::printf("captured %dx%d, %ld bytes, byte sum %lu\n", static_cast<int>(ctrl.GetImageWidth(image)),
              static_cast<int>(ctrl.GetImageHeight(image)), size, sum);
  ctrl.ReleaseImageHandle(image);
  if (!ctrl.Stop()) return fail("Stop");
  if (!ctrl.Close()) return fail("Close");
  return sum > 0 ? 0 : 1;
}
