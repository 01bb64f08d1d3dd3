// Stand-in for the V4L2 device list while src/capture/v4l2_driver.cpp is not linked: no devices. The
// object sorts after v4l2_*.o in the archive, so a linker looking for the list takes the real one.
#include "capture/capture_driver.h"

namespace tessaron {

__attribute__((weak)) CaptureDriverList ListV4l2Drivers() { return {}; }

}  // namespace tessaron
