// Stand-in for the libavcodec codecs' registration hook while no ff_* file defines it. Weak, and in an
// object that sorts after every ff_* file, so that a static archive resolves the hook to the real
// definition and the shared library (which holds every object) lets the strong one win.
#include "codec/codec.h"

namespace tessaron {

__attribute__((weak)) void RegisterFfmpegCodecs(CodecRegistry& registry) { (void)registry; }

}  // namespace tessaron
