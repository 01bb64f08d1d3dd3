// `tessaron sound-inputs`: the ALSA capture PCMs a movie recording can take its sound from (record
// --movie --audio --audio-device NAME), with what each records.
#include <tessaron/sound_inputs.h>

#include <cstdio>
#include <string>
#include <utility>
#include <vector>

#include "command.h"
#include "json/shapes.h"
#include "sound_text.h"

namespace {

namespace cli = tessaron::cli;

// Gathers either one probed input or ALSA's whole list into the same vector, then prints that
// vector as names, JSON or text. Sharing the vector lets the three forms work the same way for
// both sources. The probed flag travels beside it and decides the exit status, whichever form is
// printed.
const cli::Spec kSpec{
    "sound-inputs",
    {"[--json | --names]", "--probe NAME [--json]"},
    "list the sound inputs (ALSA capture devices) a movie recording can record from",
    "One entry per ALSA capture PCM of the machine's configuration (ALSA's device hints: the cards' "
    "hw: and plughw: devices, default, null and the configured plugins): its name, which 'tessaron "
    "record --movie --audio --audio-device NAME' takes, ALSA's description, and the formats it records "
    "among those a recording writes (PCM 8 or 16 bits, mono or stereo, 8000 to 48000 Hz), probed by "
    "opening it for capture without waiting. An input that does not open (held by another program, a "
    "sound server that is not running) is marked unavailable with ALSA's reason. --probe NAME probes "
    "one name ALSA takes, listed or not (hw:1,0, a PCM of ~/.asoundrc) and exits 1 when it does not "
    "open. A recording without --audio-device records from $TESSARON_ALSA_DEVICE when set, else from "
    "default.\n\n"
    "JSON (--json, schema 1): {\"schema\": 1, \"sound_inputs\": [{\"name\", \"description\", "
    "\"available\", \"error\" (null when it opened), \"formats\": [{\"rate\", \"channels\", \"bits\"}]}], "
    "\"default\": the input a recording uses without --audio-device}.",
    {
        {"--probe", "", "NAME", "Probe this input only, by any name ALSA takes."},
        {"--names", "", "", "Print only the names, one a line (for scripts and the shell's completion)."},
        cli::JsonOption(),
    },
    {"tessaron sound-inputs", "tessaron sound-inputs --json", "tessaron sound-inputs --probe hw:Loopback,1"},
};

int run(const cli::Args& args) {
  if (!args.operands().empty())
    return cli::Usage(args, "unexpected argument '%s'", args.operands()[0].c_str());
  std::vector<tessaron::SoundInput> inputs;
  // Stays true for a listing, so inputs that did not open are shown there without making the
  // command fail.
  bool probed = true;
  if (args.has("--probe")) {
    tessaron::SoundInput input;
    probed = cli::Quietly([&] { return tessaron::ProbeSoundInput(args.value("--probe"), &input); });
    // Added even when the probe failed, so that JSON can show the input with its error and the
    // text form can read inputs[0].
    inputs.push_back(std::move(input));
  } else {
    inputs = cli::Quietly([] { return tessaron::ListSoundInputs(); });
  }
  const std::string defaultName = tessaron::DefaultSoundInput();
  // Tested before --json, so the names win when both are given. A failed probe still prints its
  // name and then exits with 1.
  if (args.has("--names")) {
    for (const auto& input : inputs) std::printf("%s\n", input.name.c_str());
    return probed ? cli::kExitOk : cli::kExitFailed;
  }
  if (args.has("--json")) {
    cli::PrintJson(tessaron::json::SoundInputsJson(inputs, defaultName));
    return probed ? cli::kExitOk : cli::kExitFailed;
  }
  // Only the probe branch can clear the flag, and it has added exactly one entry, so inputs[0]
  // exists here.
  if (!probed) {
    cli::Error(args, "%s", inputs[0].error.c_str());
    return cli::kExitFailed;
  }
  for (const auto& input : inputs) {
    // The mark depends on an exact match of names; another spelling of the same device is not
    // marked.
    std::printf("%s%s\n", input.name.c_str(), input.name == defaultName ? " (the default)" : "");
    if (!input.description.empty()) std::printf("  %s\n", input.description.c_str());
    std::printf("  %s\n", cli::SoundFormatsText(input).c_str());
  }
  // Reached with an empty vector only for a listing in text form. With --names or --json an empty
  // list counts as success.
  if (inputs.empty()) {
    cli::Error(args, "ALSA knows no sound input");
    return cli::kExitFailed;
  }
  return cli::kExitOk;
}

// Copies kSpec during static initialization, so it has to stay below it.
cli::RegisterCommand reg(kSpec, &run);

}  // namespace
