#include "capture/alsa_quiet.h"

#include <cstdarg>
#include <cstdio>
#include <string>

#include "trace/trace_it.h"

// alsa-lib 1.2.8's <alsa/error.h> declares snd_lib_error_set_local outside its extern "C" block, so the
// C++ name would not link; this names the same C function by its symbol.
extern snd_local_error_handler_t TessaronAlsaSetLocalHandler(snd_local_error_handler_t handler) __asm__(
    "snd_lib_error_set_local");

namespace tessaron {

namespace {

void ToTrace(const char* file, int line, const char* function, int err, const char* format, va_list args) {
  if (!g_TraceIt.IsActive()) return;
  char text[512];
  std::vsnprintf(text, sizeof(text), format != nullptr ? format : "", args);
  std::string entry = "ALSA - ";
  entry += file != nullptr ? file : "?";
  entry += ":" + std::to_string(line) + ":(" + (function != nullptr ? function : "?") + ") " + text;
  if (err != 0) entry += std::string(": ") + snd_strerror(err);
  g_TraceIt.Write(entry);
}

}  // namespace

AlsaQuiet::AlsaQuiet() : previous_(TessaronAlsaSetLocalHandler(&ToTrace)) {}

AlsaQuiet::~AlsaQuiet() { TessaronAlsaSetLocalHandler(previous_); }

}  // namespace tessaron
