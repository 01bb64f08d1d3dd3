// What the processor runs, probed once for the whole library: every vector kernel (colour conversion,
// gray, scaling, byte shuffles) chooses its version by this, so one answer holds everywhere.
#pragma once

namespace tessaron {

struct CpuFeatures {
  bool sse2 = false;
  bool ssse3 = false;
  bool sse41 = false;
  bool avx2 = false;
};

// The features of this processor (all false off x86). Thread-safe; the probe runs on the first call.
const CpuFeatures& Cpu();

}  // namespace tessaron
