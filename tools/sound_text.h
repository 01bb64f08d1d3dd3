// What the commands say about sound inputs: their formats in a line, and probing them with standard
// error shut.
#pragma once

#include <fcntl.h>
#include <tessaron/sound_inputs.h>
#include <unistd.h>

#include <cstdio>
#include <string>

namespace tessaron::cli {

// The formats as "8000, 11025 Hz: 8-bit mono, 16-bit stereo", the rates that record the same formats
// together; "unavailable: REASON" for an input that did not open.
std::string SoundFormatsText(const SoundInput& input);

// Runs a probe or listing with standard error shut: some ALSA plugins' libraries (JACK's) print their
// own complaints there when their server is not running; ALSA's reason is in each entry.
template <typename F>
auto Quietly(F&& probe) {
  std::fflush(stderr);
  const int saved = ::dup(2);
  const int null = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
  if (saved >= 0 && null >= 0) ::dup2(null, 2);
  auto result = probe();
  if (saved >= 0 && null >= 0) ::dup2(saved, 2);
  if (null >= 0) ::close(null);
  if (saved >= 0) ::close(saved);
  return result;
}

}  // namespace tessaron::cli
