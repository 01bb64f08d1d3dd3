// `tessaron formats`: the pixel formats of a capture driver with their frame sizes and frame rates,
// the current one marked.
#include <tessaron/video_devices.h>

#include <cstdio>
#include <string>
#include <vector>

#include "command.h"
#include "devices.h"
#include "json/shapes.h"

namespace {

namespace cli = tessaron::cli;
using tessaron::VideoFrameInterval;

// Lists what one capture driver offers, nested as formats, frame sizes and frame rates, with a
// star on the current choice at each level. run picks the driver, then fetches the formats and the
// current setting in one call, and gives both to the JSON writer or walks them itself. In the text
// form a size can be starred only inside the starred format, and a rate only inside the starred
// size. fps and same do the interval arithmetic for that walk.
const cli::Spec kSpec{
    "formats",
    {"[--driver N | --device PATH|NAME] [--json]"},
    "list a capture driver's pixel formats with their frame sizes and frame rates",
    "One block per pixel format: its code and the driver's description, then one line per frame size "
    "with the frame rates the driver offers at it. The format, size and rate the driver is set to now "
    "are marked with '*'. A format the control cannot capture is marked '(not capturable)'. A size "
    "given here is what --size of snapshot and record takes.\n\n"
    "JSON (--json, schema 1): {\"schema\": 1, \"driver\": {as in tessaron drivers --json}, \"formats\": "
    "[{\"fourcc\" (the V4L2 code as a number), \"fourcc_text\", \"description\", \"compressed\", "
    "\"capturable\", \"current\", \"sizes\": [{\"width\", \"height\", \"is_range\", \"min_width\", "
    "\"min_height\", \"step_width\", \"step_height\", \"intervals_are_range\", \"current\", "
    "\"intervals\": [{\"interval\": {\"num\": 1, \"den\": 30}, \"seconds\", \"fps\", \"current\"}]}]}], "
    "\"current\": {\"fourcc\", \"fourcc_text\", \"width\", \"height\", \"interval\", \"seconds\", "
    "\"fps\"} or null}. An interval is seconds per frame as the driver gives it; a range of intervals "
    "lists the shortest and the longest.",
    {cli::DriverOption(), cli::DeviceOption(), cli::JsonOption()},
    {"tessaron formats", "tessaron formats --device /dev/video0", "tessaron formats --json"},
    cli::Operand::None,
};

// An interval is seconds per frame, so the rate is its inverse: 1001/30000 gives 29.97 and 1/30
// gives 30. A zero in either part means no usable rate and shows as '?', which also avoids a
// division by zero.
std::string fps(const VideoFrameInterval& i) {
  if (i.numerator == 0 || i.denominator == 0) return "?";
  char text[32];
  std::snprintf(text, sizeof(text), "%.6g", static_cast<double>(i.denominator) / i.numerator);
  return text;
}

// Compares by cross-multiplying, so fractions need not be reduced: 1/30 equals 2/60 because 1 x 60
// is 2 x 30. The products are taken in 64 bits so that large terms do not overflow. An interval
// with numerator 0 equals nothing, not even itself, so an unset current interval stars no rate.
bool same(const VideoFrameInterval& a, const VideoFrameInterval& b) {
  return a.numerator && b.numerator &&
         static_cast<uint64_t>(a.numerator) * b.denominator ==
             static_cast<uint64_t>(b.numerator) * a.denominator;
}

int run(const cli::Args& args) {
  if (!args.operands().empty())
    return cli::Usage(args, "unexpected argument '%s'", args.operands()[0].c_str());
  long index = 0;
  int status = 0;
  if (!cli::ChooseDriver(args, &index, &status)) return status;
  std::vector<tessaron::VideoFormat> formats;
  tessaron::VideoCurrentFormat current;
  std::string error;
  if (!tessaron::GetVideoFormats(static_cast<int>(index), &formats, &current, &error)) {
    cli::Error(args, "%s", error.c_str());
    return cli::kExitFailed;
  }
  if (args.has("--json")) {
    // Stays default-constructed if no listed device has this index, since the list is fetched
    // separately from the formats.
    tessaron::VideoDevice device;
    for (const auto& d : tessaron::ListVideoDevices())
      if (d.index == index) device = d;
    cli::PrintJson(tessaron::json::FormatsJson(device, formats, current));
    return cli::kExitOk;
  }
  for (const auto& d : tessaron::ListVideoDevices())
    if (d.index == index)
      std::printf("driver %ld: %s%s\n", index, d.name.c_str(),
                  d.devicePath.empty() ? "" : (" (" + d.devicePath + ")").c_str());
  bool marked = false;  // a code may come twice (bottom-up and top-down RGB): the first is marked
  for (const auto& f : formats) {
    // Once marked is set, a later entry with the same code gets no star, and neither do its sizes
    // and rates, as they depend on currentFormat.
    const bool currentFormat = !marked && f.fourcc == current.fourcc;
    marked = marked || currentFormat;
    std::printf("%s %s '%s'%s%s\n", currentFormat ? "*" : " ", f.fourccText.c_str(), f.description.c_str(),
                f.compressed ? " (compressed)" : "", f.capturable ? "" : " (not capturable)");
    for (const auto& s : f.sizes) {
      const bool currentSize = currentFormat && s.width == current.width && s.height == current.height;
      std::string line;
      // For a range, width and height hold the upper end, so the line reads for example '160x120
      // to 1280x720 in steps of 16x8'.
      if (s.isRange) {
        line = std::to_string(s.minWidth) + "x" + std::to_string(s.minHeight) + " to " +
               std::to_string(s.width) + "x" + std::to_string(s.height) + " in steps of " +
               std::to_string(s.stepWidth) + "x" + std::to_string(s.stepHeight);
      } else {
        line = std::to_string(s.width) + "x" + std::to_string(s.height);
      }
      std::string rates;
      // A range holds the shortest interval first and the longest second. The longest gives the
      // lowest rate, so the two are swapped to read upwards: 1/30 and 1/5 become '5 to 30 fps'.
      if (s.intervalsAreRange && s.intervals.size() == 2) {
        rates = fps(s.intervals[1]) + " to " + fps(s.intervals[0]) + " fps";
      } else {
        // Separate rates are joined by commas with the star right after the current one, as in
        // '30*, 15 fps'. With no intervals rates stays empty and the unit is left off too.
        for (const auto& i : s.intervals) {
          if (!rates.empty()) rates += ", ";
          rates += fps(i);
          if (currentSize && same(i, current.interval)) rates += "*";
        }
        if (!rates.empty()) rates += " fps";
      }
      std::printf("    %s %-12s %s\n", currentSize ? "*" : " ", line.c_str(), rates.c_str());
    }
  }
  // An empty code text means there is no current format to report, so the closing line is dropped.
  if (!current.fourccText.empty())
    std::printf("current: %s %dx%d at %s fps\n", current.fourccText.c_str(), current.width, current.height,
                fps(current.interval).c_str());
  return cli::kExitOk;
}

cli::RegisterCommand reg(kSpec, &run);

}  // namespace
