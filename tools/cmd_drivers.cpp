// `tessaron drivers`: one line per capture driver, its index, its name, and for a camera its device
// node, bus and kernel driver, in driver order (the V4L2 devices first, then the built-in test pattern).
#include <tessaron/video_devices.h>

#include <cstdio>
#include <string>

#include "command.h"
#include "json/shapes.h"

namespace {

namespace cli = tessaron::cli;

// Prints the capture drivers in the order ListVideoDevices gives them, as JSON or as one text line
// each. run asks for the list once, and an empty list ends in an error with a failure status,
// whichever form was asked for.
const cli::Spec kSpec{
    "drivers",
    {"[--json]"},
    "list the capture drivers: the cameras (V4L2 devices) and the test pattern",
    "One line per driver: the index that --driver takes, its name, and for a camera its device node "
    "(what --device takes), its bus and its kernel driver. The cameras come first in device order, then "
    "the built-in test pattern, which is always there (so without a camera it is driver 0). An index "
    "shifts when a camera is plugged in or out; a camera that went away while listed is marked gone.\n\n"
    "JSON (--json, schema 1): {\"schema\": 1, \"drivers\": [{\"index\": 0, \"name\", \"version\", "
    "\"device_path\" (null for the test pattern), \"bus_info\", \"driver_name\", \"is_test_pattern\", "
    "\"present\", \"multi_planar\"}]}.",
    {cli::JsonOption()},
    {"tessaron drivers", "tessaron drivers --json"},
};

int run(const cli::Args& args) {
  if (!args.operands().empty())
    return cli::Usage(args, "unexpected argument '%s'", args.operands()[0].c_str());
  const auto devices = tessaron::ListVideoDevices();
  // With no devices --json falls through to the error below, so a script gets a failing status and
  // not an empty list.
  if (args.has("--json") && !devices.empty()) {
    cli::PrintJson(tessaron::json::DriversJson(devices));
    return cli::kExitOk;
  }
  for (const auto& d : devices) {
    // The text for the brackets: 'built in' for the test pattern, otherwise the device node
    // followed by the parts that are not empty, for example '/dev/video0, uvcvideo, gone' for a
    // camera without bus information that is no longer present.
    std::string where;
    if (d.isTestPattern) {
      where = "built in";
    } else {
      where = d.devicePath;
      if (!d.busInfo.empty()) where += ", " + d.busInfo;
      if (!d.driverName.empty()) where += ", " + d.driverName;
      if (!d.present) where += ", gone";
    }
    std::printf("%d %s (%s)\n", d.index, d.name.c_str(), where.c_str());
  }
  if (devices.empty()) {
    cli::Error(args, "no capture driver was found");
    return cli::kExitFailed;
  }
  return cli::kExitOk;
}

// kSpec, run and reg are in an unnamed namespace, so other commands can use the same names without
// a clash when linked.
cli::RegisterCommand reg(kSpec, &run);

}  // namespace
