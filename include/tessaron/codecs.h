// The video codecs of the library, by four-character code: what AVISaveFrameSetCompression accepts and
// what the reader and the capture engine decode.
//
// Threads: any thread.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "tessaron/export.h"

namespace tessaron {

struct VideoCodec {
  uint32_t fourcc = 0;      // 'MJPG' as makeFourCC('M', 'J', 'P', 'G'); 'DIB ' for uncompressed
  std::string fourccText;   // "MJPG", "DIB "
  std::string name;         // short name for lists
  std::string description;  // "Motion JPEG (libjpeg-turbo)"
  bool canCompress = false;
  bool canDecompress = false;
  bool lossless = false;
  // Other codes the codec answers to when it reads a file or is asked for by code ("X264" for "H264");
  // the writer marks what it writes with fourccText.
  std::vector<std::string> aliases;
};

// Every codec, in the order the library tries them.
TESSARON_API std::vector<VideoCodec> ListVideoCodecs();

}  // namespace tessaron
