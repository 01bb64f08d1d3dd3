// The public list of the registry's codecs.
#include "codec/codec.h"
#include "tessaron/codecs.h"

namespace tessaron {

// Turns the registry's codec entries into the public list, in registration order. The code's text
// is built low byte first, so 'DIB ' keeps its trailing blank, and the first call sets the
// registry up.
std::vector<VideoCodec> ListVideoCodecs() {
  std::vector<VideoCodec> list;
  for (const CodecInfo& info : CodecRegistry::Instance().EnumerateCodecs()) {
    VideoCodec c;
    c.fourcc = info.handler;
    for (int i = 0; i < 4; ++i) c.fourccText += static_cast<char>((info.handler >> (8 * i)) & 0xFF);
    c.name = info.name;
    c.description = info.description;
    c.canCompress = info.canCompress;
    c.canDecompress = info.canDecompress;
    c.lossless = info.lossless;
    list.push_back(std::move(c));
  }
  return list;
}

}  // namespace tessaron
