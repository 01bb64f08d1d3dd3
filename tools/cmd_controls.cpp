// `tessaron controls`: the controls of a capture driver (brightness, contrast ...) with their ranges
// and values; --set changes them.
#include <strings.h>
#include <tessaron/video_devices.h>

#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "command.h"
#include "devices.h"
#include "json/shapes.h"

namespace {

namespace cli = tessaron::cli;
using tessaron::VideoControl;
using tessaron::VideoControlType;

// Shows the controls of one capture driver, or changes some and shows the result. run picks the
// driver and reads its controls; without --set it prints them all. With --set it works in passes:
// findControl and valueFor turn every NAME=VALUE into a control and a number, the numbers are sent
// to the device, and the controls are read again so that the output holds what the device reports
// and not what was asked. A mistake in one setting thus ends the command before the first change.
const cli::Spec kSpec{
    "controls",
    {"[--driver N | --device PATH|NAME] [--set NAME=VALUE]... [--json]"},
    "list a capture driver's controls, or set them",
    "Lists every control with its type, range, step, default and current value; a menu control lists "
    "its entries. Flags in brackets: read-only, inactive (another control decides it now, e.g. exposure "
    "while exposure is automatic), grabbed (another program streams and holds it).\n\n"
    "--set NAME=VALUE sets a control by its name or id (0x00980900) to a whole number within its range, "
    "a menu control also to an entry's name, a boolean also to true/false or on/off; a button is pressed "
    "by 1. The settings apply at once and stay with the device; the new values are printed.\n\n"
    "JSON (--json, schema 1): {\"schema\": 1, \"driver\": {as in tessaron drivers --json}, \"controls\": "
    "[{\"id\", \"name\", \"label\", \"type\" (integer, integer64, boolean, menu, integer_menu, button), "
    "\"minimum\", \"maximum\", \"step\", \"default_value\", \"value\", \"menu\": [{\"value\", "
    "\"name\"}], \"flags\" (V4L2's flag bits), \"flag_names\": [disabled, grabbed, read_only, update, "
    "inactive, slider, write_only, volatile]}]}; after --set, the controls set with their new values.",
    {cli::DriverOption(),
     cli::DeviceOption(),
     {"--set", "", "NAME=VALUE", "Set a control; may be given several times, applied in order.", true},
     cli::JsonOption()},
    {"tessaron controls",
     "tessaron controls --device /dev/video0 --set brightness=140 --set "
     "power_line_frequency='50 Hz'"},
    cli::Operand::None,
    "A value outside the control's range or not one of its entries is refused (status 2) with the range or "
    "the entries; a device that refuses a value ends the command with status 1.",
};

// The switch has no default, so a compiler that warns about unhandled enumerators can point out a
// new type. A value outside the enumerators falls through to '?'.
const char* typeName(VideoControlType t) {
  switch (t) {
    case VideoControlType::Integer:
      return "int";
    case VideoControlType::Integer64:
      return "int64";
    case VideoControlType::Boolean:
      return "bool";
    case VideoControlType::Menu:
      return "menu";
    case VideoControlType::IntegerMenu:
      return "intmenu";
    case VideoControlType::Button:
      return "button";
  }
  return "?";
}

// Builds text such as ' [read-only, inactive]': the first name found brings the space and the
// opening bracket, later ones a comma, and the closing bracket comes only if a name was found.
// With none of these bits set the result is empty, so print can append it as it is.
std::string flagsText(uint32_t flags) {
  std::string s;
  auto add = [&](uint32_t f, const char* name) {
    if (flags & f) s += std::string(s.empty() ? " [" : ", ") + name;
  };
  add(tessaron::kVideoControlDisabled, "disabled");
  add(tessaron::kVideoControlReadOnly, "read-only");
  add(tessaron::kVideoControlInactive, "inactive");
  add(tessaron::kVideoControlGrabbed, "grabbed");
  add(tessaron::kVideoControlWriteOnly, "write-only");
  return s.empty() ? s : s + "]";
}

// Name and type are joined in head first so that they share one padded column; snprintf cuts a
// longer text at 63 characters. A button has no range or value to show, so its line ends after the
// flags.
void print(const VideoControl& c) {
  char head[64];
  std::snprintf(head, sizeof(head), "%s (%s)", c.name.c_str(), typeName(c.type));
  if (c.type == VideoControlType::Button) {
    std::printf("%-32s :%s\n", head, flagsText(c.flags).c_str());
    return;
  }
  std::printf("%-32s : min=%lld max=%lld", head, static_cast<long long>(c.minimum),
              static_cast<long long>(c.maximum));
  if (c.type != VideoControlType::Menu && c.type != VideoControlType::IntegerMenu &&
      c.type != VideoControlType::Boolean)
    std::printf(" step=%lld", static_cast<long long>(c.step));
  std::printf(" default=%lld value=%lld%s\n", static_cast<long long>(c.defaultValue),
              static_cast<long long>(c.value), flagsText(c.flags).c_str());
  for (const auto& e : c.menu)
    std::printf("%36s%lld: %s\n", "", static_cast<long long>(e.value), e.name.c_str());
}

// Matches the exact name, case included, or the id in a base that strtoul recognises: 0x00980900
// and 9963776 find the same control. The text counts as an id only if it was read to its end
// without overflow. The pointer returned leads into controls, so it holds only while that vector
// is unchanged; null means no match.
const VideoControl* findControl(const std::vector<VideoControl>& controls, const std::string& nameOrId) {
  char* end = nullptr;
  errno = 0;
  const unsigned long id = std::strtoul(nameOrId.c_str(), &end, 0);
  const bool isId = !nameOrId.empty() && !errno && *end == '\0';
  for (const auto& c : controls)
    if (c.name == nameOrId || (isId && c.id == id)) return &c;
  return nullptr;
}

// A menu entry's name as typed: lower case, letters and digits only ("50 Hz" and "50hz" alike).
std::string folded(const std::string& text) {
  std::string s;
  // The casts are needed because isalnum and tolower are undefined for negative characters, which
  // a plain char above 127 may be.
  for (char ch : text)
    if (std::isalnum(static_cast<unsigned char>(ch)))
      s += static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
  return s;
}

// The value of NAME=VALUE for this control, or false after a message that gives what it takes.
bool valueFor(const cli::Args& args, const VideoControl& c, const std::string& text, int64_t* value) {
  // Booleans are matched as text before a number is parsed, so '1' is taken but '01' and '2' are
  // refused.
  if (c.type == VideoControlType::Boolean) {
    if (!strcasecmp(text.c_str(), "true") || !strcasecmp(text.c_str(), "on") || text == "1")
      return *value = 1, true;
    if (!strcasecmp(text.c_str(), "false") || !strcasecmp(text.c_str(), "off") || text == "0")
      return *value = 0, true;
    cli::Usage(args, "%s takes 0 or 1 (true/false, on/off), not '%s'", c.name.c_str(), text.c_str());
    return false;
  }
  char* end = nullptr;
  errno = 0;
  // Base 0 reads decimal, 0x as hexadecimal and a leading 0 as octal, so '010' is 8. Empty text,
  // trailing characters and overflow all leave number false.
  const long long v = std::strtoll(text.c_str(), &end, 0);
  const bool number = !text.empty() && !errno && *end == '\0';
  if (c.type == VideoControlType::Menu || c.type == VideoControlType::IntegerMenu) {
    // The first entry that fits by value or by folded name wins. The test for an empty folded text
    // keeps input such as '--' from matching an entry whose name has no letters or digits either.
    for (const auto& e : c.menu)
      if ((number && e.value == v) || (!folded(text).empty() && folded(e.name) == folded(text)))
        return *value = e.value, true;
    std::string entries;
    for (const auto& e : c.menu)
      entries += (entries.empty() ? "" : ", ") + std::to_string(e.value) + ": " + e.name;
    cli::Usage(args, "%s takes one of its entries (%s), not '%s'", c.name.c_str(), entries.c_str(),
               text.c_str());
    return false;
  }
  if (c.type == VideoControlType::Button) {
    if (number && v == 1) return *value = 1, true;
    cli::Usage(args, "%s is a button: set it to 1 to press it", c.name.c_str());
    return false;
  }
  // Steps count from the minimum, not from zero: with a minimum of 1 and a step of 4, 9 passes
  // because 8 % 4 is 0, while 8 is refused because 7 % 4 is 3. Testing step > 1 first also keeps a
  // step of 0 away from the remainder, which would divide by zero.
  if (!number || v < c.minimum || v > c.maximum || (c.step > 1 && (v - c.minimum) % c.step != 0)) {
    if (c.step > 1)
      cli::Usage(args, "%s takes a whole number from %lld to %lld in steps of %lld, not '%s'", c.name.c_str(),
                 static_cast<long long>(c.minimum), static_cast<long long>(c.maximum),
                 static_cast<long long>(c.step), text.c_str());
    else
      cli::Usage(args, "%s takes a whole number from %lld to %lld, not '%s'", c.name.c_str(),
                 static_cast<long long>(c.minimum), static_cast<long long>(c.maximum), text.c_str());
    return false;
  }
  *value = v;
  return true;
}

int run(const cli::Args& args) {
  if (!args.operands().empty())
    return cli::Usage(args, "unexpected argument '%s'", args.operands()[0].c_str());
  long index = 0;
  int status = 0;
  if (!cli::ChooseDriver(args, &index, &status)) return status;
  std::vector<VideoControl> controls;
  std::string error;
  if (!tessaron::GetVideoControls(static_cast<int>(index), &controls, &error)) {
    cli::Error(args, "%s", error.c_str());
    return cli::kExitFailed;
  }
  const auto& sets = args.values("--set");
  tessaron::VideoDevice device;
  for (const auto& d : tessaron::ListVideoDevices())
    if (d.index == index) device = d;
  if (sets.empty() && args.has("--json")) {
    cli::PrintJson(tessaron::json::ControlsJson(device, controls));
    return cli::kExitOk;
  }
  if (sets.empty()) {
    if (controls.empty()) std::printf("driver %ld has no controls\n", index);
    for (const auto& c : controls) print(c);
    return cli::kExitOk;
  }
  // Every setting is checked before the first is applied.
  struct Setting {
    // Points into the controls vector of run, which must stay unchanged until the last use of
    // settings.
    const VideoControl* control;
    int64_t value;
  };
  std::vector<Setting> settings;
  for (const auto& s : sets) {
    // The split is at the first '=', so a value may hold another one. A leading '=' leaves no name
    // and is refused.
    const size_t eq = s.find('=');
    if (eq == std::string::npos || eq == 0)
      return cli::Usage(args, "--set takes NAME=VALUE, not '%s'", s.c_str());
    const std::string name = s.substr(0, eq);
    const VideoControl* c = findControl(controls, name);
    if (!c) {
      std::string names;
      for (const auto& k : controls) names += (names.empty() ? "" : ", ") + k.name;
      return cli::Usage(args, "driver %ld has no control '%s' (it has: %s)", index, name.c_str(),
                        names.empty() ? "none" : names.c_str());
    }
    int64_t value = 0;
    if (!valueFor(args, *c, s.substr(eq + 1), &value)) return cli::kExitUsage;
    settings.push_back({c, value});
  }
  // Settings go out in command-line order, so the later of two values for one control is sent
  // last. A failure stops the loop, and the settings sent before it are not undone.
  for (const auto& s : settings) {
    if (!tessaron::SetVideoControl(static_cast<int>(index), std::to_string(s.control->id), s.value, &error)) {
      cli::Error(args, "%s", error.c_str());
      return cli::kExitFailed;
    }
  }
  std::vector<VideoControl> after;
  if (!tessaron::GetVideoControls(static_cast<int>(index), &after, &error)) {
    cli::Error(args, "%s", error.c_str());
    return cli::kExitFailed;
  }
  std::vector<VideoControl> changed;
  // The output follows the order of --set. A control set twice is listed twice, both times with
  // the value read back at the end.
  for (const auto& s : settings)
    for (const auto& c : after)
      if (c.id == s.control->id) changed.push_back(c);
  if (args.has("--json")) {
    cli::PrintJson(tessaron::json::ControlsJson(device, changed));
    return cli::kExitOk;
  }
  for (const auto& c : changed) print(c);
  return cli::kExitOk;
}

cli::RegisterCommand reg(kSpec, &run);

}  // namespace
