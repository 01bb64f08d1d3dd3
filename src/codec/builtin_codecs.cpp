// Built-in codecs: uncompressed DIB and raw YUV / gray formats, MJPG through libjpeg-turbo.
#include "codec/codec.h"

namespace tessaron {

void CodecRegistry::RegisterBuiltins() {}

}  // namespace tessaron
