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

// Which code a writer really produces for a code asked for. Every file a codec writes is marked with
// the codec's own code, so a code that is only an alias of a codec ("X264" for H264, "ULY4" for the
// Ut Video 4:2:2 codec) is not written: AVISaveFrameSetCompression refuses it (error 309, with a detail
// naming the code it would be written as) as `tessaron record --fourcc` does.
struct CodecWriteAnswer {
  bool known = false;     // a codec answers to the code
  bool writes = false;    // a writer takes the code: its codec compresses and the code is its own
  bool alias = false;     // the code is another name of the codec, not its own
  std::string writtenAs;  // the codec's own code, which its files are marked with ("ULY2"); "" if unknown
  // Why an alias is not written: the other coding the file would hold ("Ut Video 4:4:4; the writer
  // makes 4:2:2 (ULY2)"), else "written only as H264"; empty for a codec's own code.
  std::string note;
};

// code: four characters, ASCII case ignored; shorter codes count as padded with blanks ("DIB" is
// "DIB "). A longer or unknown code gives known = false.
TESSARON_API CodecWriteAnswer AnswerForWriting(const std::string& code);

}  // namespace tessaron
