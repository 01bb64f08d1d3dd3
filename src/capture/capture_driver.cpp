// The driver list: V4L2 devices first, then the test pattern.
#include "capture/capture_driver.h"

#include <algorithm>
#include <mutex>
#include <numeric>
#include <utility>

#include "capture/pattern_driver.h"

namespace tessaron {

namespace {

std::mutex& ListerMutex() {
  // Built on first call, so even static initialisers elsewhere can use it.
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
    // Only the copy is made under the lock; the lister runs after its release, so it may itself
    // call SetCaptureDriverLister without deadlock.
    std::lock_guard<std::mutex> lock(ListerMutex());
    lister = Lister();
  }
  if (lister) return lister();
  CaptureDriverList list = ListV4l2Drivers();
  list.push_back(MakeTestPatternFactory());
  return list;
}

void PeriodFraction(uint32_t periodUs, uint32_t* numerator, uint32_t* denominator) {
  for (uint32_t fps = 1; fps <= 1000; ++fps) {
    // Rounded to the nearest microsecond: at fps 30, 1000015 / 30 gives 33333, hence 1/30.
    if ((1000000 + fps / 2) / fps == periodUs) {
      *numerator = 1;
      *denominator = fps;
      return;
    }
    // The NTSC-style rates: 1001015 / 30 gives 33367, hence 1001/30000.
    if ((1001000 + fps / 2) / fps == periodUs) {
      *numerator = 1001;
      *denominator = fps * 1000;
      return;
    }
  }
  // 80000 shares 40000 with 1000000, giving 2/25; a zero period counts as 1, so the numerator is
  // never 0.
  const uint32_t g = std::gcd(std::max<uint32_t>(periodUs, 1), 1000000u);
  *numerator = std::max<uint32_t>(periodUs, 1) / g;
  *denominator = 1000000 / g;
}

bool CaptureDriver::devicePeriod(uint32_t* numerator, uint32_t* denominator) const {
  PeriodFraction(framePeriodUs(), numerator, denominator);
  return true;
}

void SetCaptureDriverLister(CaptureDriverLister lister) {
  std::lock_guard<std::mutex> lock(ListerMutex());
  Lister() = std::move(lister);
}

}  // namespace tessaron
