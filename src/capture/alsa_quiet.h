// ALSA's own diagnostics ("ALSA lib pcm.c:2666:(snd_pcm_open_noupdate) Unknown PCM x") go to standard
// error unless the program set a handler of its own. While an AlsaQuiet lives, the ones raised on its
// thread go to the trace log instead ("ALSA - pcm.c:2666:(snd_pcm_open_noupdate) Unknown PCM x"): the
// sound input reports a failure in its own words (the engine's error and detail). The handler is
// ALSA's thread-local one, so a handler the program set with snd_lib_error_set_handler keeps getting
// every message, and other threads are not affected.
#pragma once

#include <alsa/asoundlib.h>

namespace tessaron {

class AlsaQuiet {
 public:
  AlsaQuiet();
  ~AlsaQuiet();
  AlsaQuiet(const AlsaQuiet&) = delete;
  AlsaQuiet& operator=(const AlsaQuiet&) = delete;

 private:
  snd_local_error_handler_t previous_;
};

}  // namespace tessaron
