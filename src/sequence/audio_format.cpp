/*
 * Finds out which of the usual PCM formats a capture device accepts and lets the user pick one.
 * EnumerateInputFormats() tries each format against the device's ALSA parameters;
 * AudioFormatChoose() turns the resulting list into a dialog field whose value is an index into
 * that list, and copies the chosen entry into the caller's buffer.
 */
#include "sequence/audio_format.h"

#include <alsa/asoundlib.h>

#include <cstdio>
#include <cstring>

#include "capture/alsa_quiet.h"
#include "capture/capture_file.h"
#include "tessaron/host_services.h"

namespace tessaron {

namespace {

// Compares only the fields that set a PCM format apart; the derived ones, such as the block size,
// are ignored.
bool SameFormat(const WAVEFORMATEX& a, const WAVEFORMATEX& b) {
  return a.wFormatTag == b.wFormatTag && a.nChannels == b.nChannels && a.nSamplesPerSec == b.nSamplesPerSec &&
         a.wBitsPerSample == b.wBitsPerSample;
}

}  // namespace

UINT AudioMaxFormatSize() { return sizeof(WAVEFORMATEX); }

std::vector<WAVEFORMATEX> EnumerateInputFormats(const std::string& device) {
  std::vector<WAVEFORMATEX> formats;
  // "default" leads to a sound card (or a sound server through one); without any card, opening it
  // would only make ALSA complain on standard error.
  if (device == "default") {
    // Starting from -1 asks for the first card; card stays negative when there is none.
    int card = -1;
    if (snd_card_next(&card) != 0 || card < 0) return formats;
  }
  const AlsaQuiet quiet;  // ALSA's messages go to the trace log, the dialog says what is offered
  snd_pcm_t* pcm = nullptr;
  // Non-blocking, so a device in use fails at once with an empty list instead of holding up the
  // dialog.
  if (snd_pcm_open(&pcm, device.c_str(), SND_PCM_STREAM_CAPTURE, SND_PCM_NONBLOCK) < 0) return formats;
  snd_pcm_hw_params_t* any = nullptr;
  snd_pcm_hw_params_t* trial = nullptr;
  if (snd_pcm_hw_params_malloc(&any) == 0 && snd_pcm_hw_params_malloc(&trial) == 0 &&
      snd_pcm_hw_params_any(pcm, any) >= 0) {
    for (const WAVEFORMATEX& f : UsualPcmFormats()) {
      // Each set call narrows trial, so every format starts from a fresh copy of the full range.
      snd_pcm_hw_params_copy(trial, any);
      if (snd_pcm_hw_params_set_access(pcm, trial, SND_PCM_ACCESS_RW_INTERLEAVED) < 0) continue;
      if (snd_pcm_hw_params_set_format(pcm, trial,
                                       f.wBitsPerSample == 8 ? SND_PCM_FORMAT_U8 : SND_PCM_FORMAT_S16_LE) < 0)
        continue;
      if (snd_pcm_hw_params_set_channels(pcm, trial, f.nChannels) < 0) continue;
      // Direction 0 asks for exactly this rate, not one near it.
      if (snd_pcm_hw_params_test_rate(pcm, trial, f.nSamplesPerSec, 0) < 0) continue;
      formats.push_back(f);
    }
  }
  if (trial) snd_pcm_hw_params_free(trial);
  if (any) snd_pcm_hw_params_free(any);
  snd_pcm_close(pcm);
  return formats;
}

std::string DescribeFormat(const WAVEFORMATEX& format) {
  char text[96];
  // The remainder is padded to three digits: 22050 gives "22.050 kHz", where a plain %u would
  // print "22.50".
  std::snprintf(text, sizeof(text), "%u.%03u kHz, %u Bit, %s", format.nSamplesPerSec / 1000,
                format.nSamplesPerSec % 1000, format.wBitsPerSample,
                format.nChannels == 1 ? "Mono" : (format.nChannels == 2 ? "Stereo" : "Multichannel"));
  return text;
}

UINT AudioFormatChoose(HostServices* services, ACMFORMATCHOOSE* choose) {
  if (!choose || !choose->pwfx || choose->cbwfx < sizeof(WAVEFORMATEX)) return ACMERR_NOTPOSSIBLE;
  const std::vector<WAVEFORMATEX> formats = EnumerateInputFormats(choose->device);
  if (!services) return ACMERR_CANCELED;

  WAVEFORMATEX start{};
  std::memcpy(&start, choose->pwfx, sizeof(start));
  DialogRequest request;
  request.id = "audio-format";
  request.title = choose->title.empty() ? "Sound Selection" : choose->title;
  DialogField field;
  field.id = "format";
  field.label = "Format";
  field.kind = DialogField::Kind::Choice;
  // -1 means no choice. The dialog is still shown with an empty list, and ACMERR_NOTPOSSIBLE
  // follows once the user confirms it.
  field.value = formats.empty() ? -1 : 0;
  for (size_t i = 0; i < formats.size(); ++i) {
    field.choices.push_back(DescribeFormat(formats[i]));
    if ((choose->fdwStyle & ACMFORMATCHOOSE_STYLEF_INITTOWFXSTRUCT) && SameFormat(formats[i], start))
      field.value = static_cast<int64_t>(i);
  }
  request.fields.push_back(field);
  if (!services->runDialog(request)) return ACMERR_CANCELED;
  if (formats.empty()) return ACMERR_NOTPOSSIBLE;
  const DialogField* chosen = request.field("format");
  // The value comes back from the host, so it is checked before it is used as an index.
  if (!chosen || chosen->value < 0 || chosen->value >= static_cast<int64_t>(formats.size()))
    return ACMERR_CANCELED;
  // Clears the whole buffer, which may be longer than WAVEFORMATEX, so no bytes of the old format
  // remain behind the new one.
  std::memset(choose->pwfx, 0, choose->cbwfx);
  std::memcpy(choose->pwfx, &formats[static_cast<size_t>(chosen->value)], sizeof(WAVEFORMATEX));
  return 0;
}

}  // namespace tessaron
