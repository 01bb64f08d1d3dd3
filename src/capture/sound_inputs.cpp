// The sound inputs: ALSA's PCM hints that can capture, each probed with a non-blocking open and the
// hardware parameter tests (nothing is configured, so probing does not disturb the device).
#include "tessaron/sound_inputs.h"

#include <alsa/asoundlib.h>

#include <algorithm>
#include <cstdlib>
#include <memory>
#include <tuple>
#include <utility>

#include "capture/alsa_quiet.h"
#include "capture/capture_file.h"

namespace tessaron {

namespace {

// Finds out what ALSA capture devices can record and picks a format from the result.
// ListSoundInputs walks the PCM hints and hands each name to ProbeSoundInput, which opens the
// device and lets FormatsOf try the combinations of rate, sample size and channels.
// ChooseSoundFormat probes a single name the same way and ranks the outcome through
// NearestSoundFormat. No probe result is kept between calls, so each call opens the devices again.
constexpr unsigned kRates[] = {8000, 11025, 16000, 22050, 32000, 44100, 48000};

// ALSA returns the hint as a malloc'd string that the caller owns, hence the copy and the free. A
// hint without this id gives null and becomes an empty string, which ListSoundInputs relies on for
// IOID.
std::string HintText(void* hint, const char* id) {
  char* text = snd_device_name_get_hint(hint, id);
  if (text == nullptr) return std::string();
  std::string out(text);
  std::free(text);
  return out;
}

// The formats the opened PCM accepts among those a recording writes.
std::vector<SoundFormat> FormatsOf(snd_pcm_t* pcm) {
  std::vector<SoundFormat> list;
  snd_pcm_hw_params_t* any = nullptr;
  snd_pcm_hw_params_t* trial = nullptr;
  if (snd_pcm_hw_params_malloc(&any) < 0) return list;
  if (snd_pcm_hw_params_malloc(&trial) < 0) {
    snd_pcm_hw_params_free(any);
    return list;
  }
  if (snd_pcm_hw_params_any(pcm, any) >= 0 &&
      snd_pcm_hw_params_set_access(pcm, any, SND_PCM_ACCESS_RW_INTERLEAVED) >= 0) {
    for (unsigned rate : kRates)
      for (unsigned bits : {8u, 16u})
        for (unsigned channels : {1u, 2u}) {
          // The set calls narrow the parameter space they work on, so each combination starts
          // again from the untouched one. Without the copy, a trial fixed to U8 would refuse the
          // S16_LE test that follows.
          snd_pcm_hw_params_copy(trial, any);
          const snd_pcm_format_t format = bits == 8 ? SND_PCM_FORMAT_U8 : SND_PCM_FORMAT_S16_LE;
          if (snd_pcm_hw_params_set_format(pcm, trial, format) < 0 ||
              snd_pcm_hw_params_set_channels(pcm, trial, channels) < 0 ||
              snd_pcm_hw_params_test_rate(pcm, trial, rate, 0) < 0)
            continue;
          list.push_back(SoundFormat{rate, static_cast<uint16_t>(channels), static_cast<uint16_t>(bits)});
        }
  }
  snd_pcm_hw_params_free(trial);
  snd_pcm_hw_params_free(any);
  return list;
}

}  // namespace

std::string SoundInputOpenError(const std::string& name, int code) {
  return "the sound input '" + name + "' cannot be opened for recording: " + snd_strerror(code);
}

// Resets and fills the fields of input except the description, which is left to the caller. True
// means only that the device opened; the format list may still be empty.
bool ProbeSoundInput(const std::string& name, SoundInput* input) {
  input->name = name;
  input->available = false;
  input->error.clear();
  input->formats.clear();
  if (name.empty()) {
    input->error =
        "the sound input '' cannot be opened for recording: give an ALSA name such as default or hw:0,0";
    return false;
  }
  const AlsaQuiet quiet;
  snd_pcm_t* pcm = nullptr;
  const int opened = snd_pcm_open(&pcm, name.c_str(), SND_PCM_STREAM_CAPTURE, SND_PCM_NONBLOCK);
  if (opened < 0) {
    input->error = SoundInputOpenError(name, opened);
    return false;
  }
  input->available = true;
  input->formats = FormatsOf(pcm);
  snd_pcm_close(pcm);
  return true;
}

std::vector<SoundInput> ListSoundInputs() {
  std::vector<SoundInput> list;
  const AlsaQuiet quiet;
  void** hints = nullptr;
  if (snd_device_name_hint(-1, "pcm", &hints) < 0) hints = nullptr;
  for (void** h = hints; h != nullptr && *h != nullptr; ++h) {
    const std::string name = HintText(*h, "NAME");
    const std::string io = HintText(*h, "IOID");  // empty: both ways
    if (name.empty() || io == "Output") continue;
    SoundInput input;
    // The result is ignored on purpose: an input that cannot be opened stays in the list, with
    // available false and its error text.
    ProbeSoundInput(name, &input);
    std::string description = HintText(*h, "DESC");
    for (size_t at = description.find('\n'); at != std::string::npos; at = description.find('\n', at))
      description.replace(at, 1, " - ");
    input.description = description;
    list.push_back(std::move(input));
  }
  if (hints != nullptr) snd_device_name_free_hint(hints);
  // The input a recording takes without a choice comes first, also when the configuration gives no
  // hint for it.
  const std::string chosen = DefaultAudioDevice();
  auto it = std::find_if(list.begin(), list.end(), [&](const SoundInput& i) { return i.name == chosen; });
  if (it == list.end()) {
    SoundInput input;
    ProbeSoundInput(chosen, &input);
    input.description = chosen == "default" ? "The default sound input of ALSA's configuration"
                                            : "The sound input $TESSARON_ALSA_DEVICE names";
    list.insert(list.begin(), std::move(input));
  } else {
    // Rotating moves the chosen input to the front and keeps the order of the others: a, b, c with
    // c chosen becomes c, a, b, where a swap would give c, b, a.
    std::rotate(list.begin(), it, it + 1);
  }
  return list;
}

std::string DefaultSoundInput() { return DefaultAudioDevice(); }

SoundFormat DefaultSoundFormat() { return SoundFormat{11025, 1, 8}; }

// Accepts any rate within the limits, not just the probed ones: 12000 passes, 7999 does not.
bool IsRecordableSoundFormat(const SoundFormat& f) {
  return f.rate >= 8000 && f.rate <= 48000 && (f.bits == 8 || f.bits == 16) &&
         (f.channels == 1 || f.channels == 2);
}

bool NearestSoundFormat(const std::vector<SoundFormat>& accepted, const SoundFormat& wanted,
                        SoundFormat* chosen) {
  // Lower is nearer: the distance in rate (a lower rate after a higher one as far away), then the
  // channels, then the bits.
  auto key = [&wanted](const SoundFormat& f) {
    const uint64_t apart = f.rate > wanted.rate ? f.rate - wanted.rate : wanted.rate - f.rate;
    // Tuples compare from left to right and false sorts before true. With 12000 wanted, 8000 and
    // 16000 are both 4000 apart, and 16000 wins because its second element is false.
    return std::make_tuple(apart, f.rate < wanted.rate, f.channels != wanted.channels, f.bits != wanted.bits);
  };
  const SoundFormat* best = nullptr;
  for (const SoundFormat& f : accepted)
    if (IsRecordableSoundFormat(f) && (best == nullptr || key(f) < key(*best))) best = &f;
  if (best == nullptr) return false;
  *chosen = *best;
  return true;
}

bool ChooseSoundFormat(const std::string& name, const SoundFormat& wanted, SoundFormat* chosen,
                       SoundInput* input) {
  SoundInput probed;
  const bool opened = ProbeSoundInput(name, &probed);
  const bool found = opened && NearestSoundFormat(probed.formats, wanted, chosen);
  // Moved out only after the formats have been searched, and also on failure, so that the caller
  // can read the probe's error.
  if (input != nullptr) *input = std::move(probed);
  return found;
}

std::string SoundFormatText(const SoundFormat& f) {
  return std::to_string(f.rate) + " Hz, " + std::to_string(f.bits) + "-bit, " + std::to_string(f.channels) +
         (f.channels == 1 ? " channel" : " channels");
}

}  // namespace tessaron
