// `tessaron drivers`: one line per capture driver, its index and its description, in driver order
// (the V4L2 devices first, then the built-in test pattern).
#include <cstdio>
#include <cstring>
#include <string>

#include "capture/vfw.h"
#include "command.h"

namespace {

namespace cli = tessaron::cli;

const cli::Spec kSpec{
    "drivers",
    {""},
    "list the capture drivers: the cameras (V4L2 devices) and the test pattern",
    "One line per driver: the index that --driver takes, then its description. The cameras come first in "
    "device order, then the built-in test pattern, which is always there (so without a camera it is "
    "driver 0). An index shifts when a camera is plugged in or out.",
    {},
    {"tessaron drivers"},
};

int run(const cli::Args& args) {
  if (!args.operands().empty())
    return cli::Usage(args, "unexpected argument '%s'", args.operands()[0].c_str());
  tessaron::VFW engine;  // lists the drivers when it is made
  for (int i = 0; i < engine.m_nDriverCount && i < tessaron::VFW::kMaxDrivers; ++i) {
    const char* slot = engine.m_szDrivers[i];
    std::printf("%d %s\n", i, std::string(slot, strnlen(slot, tessaron::VFW::kDriverSlotSize)).c_str());
  }
  if (engine.m_nDriverCount <= 0) {
    cli::Error(args, "no capture driver was found");
    return cli::kExitFailed;
  }
  return cli::kExitOk;
}

cli::RegisterCommand reg(kSpec, &run);

}  // namespace
