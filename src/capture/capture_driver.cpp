// The driver list: V4L2 devices first, then the test pattern.
#include "capture/capture_driver.h"

#include <mutex>
#include <utility>

#include "capture/test_pattern_driver.h"

namespace tessaron {

namespace {

std::mutex& ListerMutex() {
  static std::mutex mutex;
  return mutex;
}

CaptureDriverLister& Lister() {
  static CaptureDriverLister lister;
  return lister;
}

}  // namespace

CaptureDriverList EnumerateCaptureDrivers() {
  CaptureDriverLister lister;
  {
    std::lock_guard<std::mutex> lock(ListerMutex());
    lister = Lister();
  }
  if (lister) return lister();
  CaptureDriverList list = ListV4l2Drivers();
  list.push_back(MakeTestPatternFactory());
  return list;
}

void SetCaptureDriverLister(CaptureDriverLister lister) {
  std::lock_guard<std::mutex> lock(ListerMutex());
  Lister() = std::move(lister);
}

}  // namespace tessaron
