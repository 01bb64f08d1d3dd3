// The sound inputs of this machine (ALSA capture PCMs) for hosts that let the user choose the one a
// movie recording takes its sound from (CTessaronCtrl::SetSoundInput).
//
// The list is ALSA's device hints for PCMs that can capture ("default", "hw:CARD=Loopback,DEV=1",
// "null", the plugins of the machine's configuration), each probed by opening it for capture without
// waiting: what it accepts among the formats a recording writes (PCM, 8 or 16 bits, 1 or 2 channels,
// 8000 to 48000 samples a second). An input another program holds, or one that cannot be opened at all
// (a plugin whose server is not running), is listed with available = false and ALSA's reason.
//
// Threads: any thread; nothing is shared with a running control except the device.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "tessaron/export.h"

namespace tessaron {

// One PCM format a sound input records.
struct SoundFormat {
  uint32_t rate = 0;      // samples a second
  uint16_t channels = 0;  // 1 or 2
  uint16_t bits = 0;      // 8 (unsigned) or 16 (signed little-endian)

  friend bool operator==(const SoundFormat&, const SoundFormat&) = default;
};

struct SoundInput {
  std::string name;         // the ALSA name to give SetSoundInput ("default", "hw:CARD=Loopback,DEV=1")
  std::string description;  // ALSA's description, its lines joined by " - "
  bool available = false;   // it opened for capture
  std::string error;        // why not, when it did not ("Device or resource busy")
  // What it records, rate by rate (8000, 11025, 16000, 22050, 32000, 44100, 48000), 8 before 16 bits,
  // mono before stereo.
  std::vector<SoundFormat> formats;
};

// The sound inputs: the one a recording uses without a choice (DefaultSoundInput) first, listed even
// when ALSA gives no hint for it, then the others in ALSA's hint order.
TESSARON_API std::vector<SoundInput> ListSoundInputs();

// Probes one input by any name ALSA takes ("hw:1,0", "plughw:Loopback,1", a name of ~/.asoundrc),
// listed or not. True when it opened for capture; false with input->error saying why ("the sound input
// 'hw:9,0' cannot be opened for recording: No such file or directory"). input->name is the name given.
TESSARON_API bool ProbeSoundInput(const std::string& name, SoundInput* input);

// The input a recording uses when the host chose none: $TESSARON_ALSA_DEVICE when set, else "default".
TESSARON_API std::string DefaultSoundInput();

// The sound format a movie recording takes when the host chose none: 11025 Hz, 8-bit, mono.
TESSARON_API SoundFormat DefaultSoundFormat();

// Whether a recording can write the format at all: 8000 to 48000 Hz, 8 or 16 bits, 1 or 2 channels.
TESSARON_API bool IsRecordableSoundFormat(const SoundFormat& format);

// The format nearest to `wanted` among `accepted` (an input's formats, as SoundInput lists them), by
// one rule: the wanted format itself; else, at the wanted rate, the wanted channels at the other bit
// depth, then the other channels at the wanted bits, then the other channels at the other bits; else
// the same order at the nearest rate (the smallest difference in Hz; of two rates as near, the higher
// one). False, and *chosen as it was, when `accepted` is empty.
TESSARON_API bool NearestSoundFormat(const std::vector<SoundFormat>& accepted, const SoundFormat& wanted,
                                     SoundFormat* chosen);

// Probes the input by name (ProbeSoundInput) and chooses the format it records nearest to `wanted`
// (NearestSoundFormat). True with *chosen set when the input opened and records a format a recording
// writes (*chosen == wanted when it takes that one); false otherwise. *input (when given) is the
// probe's result either way: its error says why an input did not open, its formats what it records.
TESSARON_API bool ChooseSoundFormat(const std::string& name, const SoundFormat& wanted, SoundFormat* chosen,
                                    SoundInput* input = nullptr);

// "48000 Hz, 16-bit, 2 channels" (the recorder's own wording of a format).
TESSARON_API std::string SoundFormatText(const SoundFormat& format);

}  // namespace tessaron
