#include "json/codec_list.h"

#include <tessaron/codecs.h>

#include <cctype>

namespace tessaron::cli {

namespace {

std::string trimmed(std::string s) {
  while (!s.empty() && s.back() == ' ') s.pop_back();  // "DIB " is typed "DIB"
  return s;
}

std::string upper(std::string s) {
  for (char& c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return trimmed(s);
}

}  // namespace

std::vector<CodecEntry> CodecList() {
  std::vector<CodecEntry> list;
  for (const VideoCodec& codec : ListVideoCodecs()) {
    CodecEntry e;
    e.code = trimmed(codec.fourccText);
    e.description = codec.description;
    e.write = codec.canCompress;
    e.read = codec.canDecompress;
    e.lossless = codec.lossless;
    list.push_back(e);
    for (const std::string& a : codec.aliases) {
      // The writer would put the codec's own code into the file: an alias is never written under its
      // own name, so record takes only the codec's code.
      CodecEntry alias;
      alias.code = trimmed(a);
      alias.aliasOf = e.code;
      alias.description = codec.description;
      alias.read = codec.canDecompress;
      alias.lossless = codec.lossless;
      alias.note = AnswerForWriting(a).note;  // the library's own rule
      list.push_back(alias);
    }
  }
  return list;
}

const CodecEntry* FindCodec(const std::vector<CodecEntry>& list, const std::string& code) {
  const std::string wanted = upper(code);
  for (const auto& e : list)
    if (upper(e.code) == wanted) return &e;
  return nullptr;
}

}  // namespace tessaron::cli
