// `tessaron drivers`: one line per capture driver, its index and its description, in driver order
// (the V4L2 devices first, then the built-in test pattern).
#include <cstdio>
#include <cstring>
#include <string>

#include "capture/vfw.h"
#include "command.h"

namespace {

int run(int argc, char** argv) {
  for (int i = 1; i < argc; ++i) {
    if (!std::strcmp(argv[i], "--help") || !std::strcmp(argv[i], "-h")) {
      std::printf("usage: tessaron drivers\n");
      return 0;
    }
    std::fprintf(stderr, "tessaron drivers: unexpected argument '%s'\nusage: tessaron drivers\n", argv[i]);
    return 2;
  }
  tessaron::VFW engine;  // lists the drivers when it is made
  for (int i = 0; i < engine.m_nDriverCount && i < tessaron::VFW::kMaxDrivers; ++i) {
    const char* slot = engine.m_szDrivers[i];
    std::printf("%d %s\n", i, std::string(slot, strnlen(slot, tessaron::VFW::kDriverSlotSize)).c_str());
  }
  return engine.m_nDriverCount > 0 ? 0 : 1;
}

tessaron::cli::RegisterCommand reg("drivers", "", &run);

}  // namespace
