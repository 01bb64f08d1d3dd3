// Under LeakSanitizer: ALSA's plugin modules of alsa-plugins (speex, upmix) keep what they allocate at
// open after their PCM is closed. Those leaks are theirs; the sound-format tests open such inputs.
extern "C" const char* __lsan_default_suppressions();
extern "C" __attribute__((visibility("default"))) const char* __lsan_default_suppressions() {
  return "leak:libasound_module_pcm_\n";
}
