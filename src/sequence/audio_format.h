// PCM sound formats for the movie recorder: which formats an ALSA capture device accepts, the size of
// the largest format record, and the audio format chooser (through the host services), standing where
// the audio compression manager's acmMetrics and acmFormatChoose stand.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "avifile/avi_file.h"
#include "tessaron/types.h"

namespace tessaron {

class HostServices;

// acmMetrics(ACM_METRIC_MAX_SIZE_FORMAT): PCM only, so the size of one WAVEFORMATEX (18 bytes).
UINT AudioMaxFormatSize();

// The PCM formats (8000 to 48000 Hz, 8 or 16 bits, mono or stereo) that the capture device accepts,
// in the chooser's order (rate, then bits, then channels). Empty when the device cannot be opened.
std::vector<WAVEFORMATEX> EnumerateInputFormats(const std::string& device);

// "44.100 kHz, 16 Bit, Stereo".
std::string DescribeFormat(const WAVEFORMATEX& format);

inline constexpr DWORD ACMFORMATCHOOSE_STYLEF_INITTOWFXSTRUCT = 0x00000040;
inline constexpr DWORD ACM_FORMATENUMF_HARDWARE = 0x00400000;
inline constexpr DWORD ACM_FORMATENUMF_INPUT = 0x00800000;
inline constexpr UINT ACMERR_CANCELED = 515;  // ACMERR_BASE + 3
inline constexpr UINT ACMERR_NOTPOSSIBLE = 512;

// The chooser's request (the fields of ACMFORMATCHOOSE that are used).
struct ACMFORMATCHOOSE {
  DWORD cbStruct = 0;
  DWORD fdwStyle = 0;
  void* hwndOwner = nullptr;
  WAVEFORMATEX* pwfx = nullptr;  // in: the starting format (INITTOWFXSTRUCT); out: the chosen one
  DWORD cbwfx = 0;               // bytes of the block at pwfx
  std::string title;
  DWORD fdwEnum = 0;
  std::string device = "default";  // capture device whose formats are listed
};

// Shows the chooser with the formats the device accepts: 0 when the user chose one (then written to
// pwfx), ACMERR_CANCELED when cancelled or there are no services, ACMERR_NOTPOSSIBLE when the block is
// too small or the device offers nothing.
UINT AudioFormatChoose(HostServices* services, ACMFORMATCHOOSE* choose);

}  // namespace tessaron
