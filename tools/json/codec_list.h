// The codecs the host offers: every four-character code `record --fourcc` takes, what each one reads
// and writes, and which codes are aliases of another. An alias is read only: the writer marks files with
// the codec's own code and refuses an alias (tessaron/codecs.h AnswerForWriting says why, e.g. ULY4 for
// Ut Video 4:4:4, which would come out as 4:2:2).
#pragma once

#include <string>
#include <vector>

namespace tessaron::cli {

struct CodecEntry {
  std::string code;         // as the user types it ("DIB" for "DIB ")
  std::string aliasOf;      // the codec's own code when this is an alias, else empty
  std::string description;  // "Motion JPEG (libjpeg-turbo)"
  bool write = false;       // record --fourcc takes it
  bool read = false;        // play reads files of it
  bool lossless = false;
  std::string note;  // why an alias is read only, or how it is written
};

std::vector<CodecEntry> CodecList();

// The entry of a code, ASCII case ignored, "DIB" and "DIB " alike; null when there is none.
const CodecEntry* FindCodec(const std::vector<CodecEntry>& list, const std::string& code);

}  // namespace tessaron::cli
