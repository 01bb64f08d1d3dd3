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

// Aliases that name another coding than the codec writes: reading them works (the decoder follows the
// stream), writing would give a file of the codec's own coding.
struct Inexact {
  const char* code;
  const char* why;
};
constexpr Inexact kOtherCoding[] = {
    {"ULY4", "Ut Video 4:4:4; the writer makes 4:2:2 (ULY2)"},
    {"ULH0", "Ut Video 4:2:0 in BT.709; the writer makes BT.601 (ULY0)"},
    {"ULH2", "Ut Video 4:2:2 in BT.709; the writer makes BT.601 (ULY2)"},
    {"ULRA", "Ut Video RGB with alpha; the writer makes RGB without alpha (ULRG)"},
    {"M8Y0", "MagicYUV 4:2:0; the writer makes MagicYUV RGB (MAGY)"},
};

const char* otherCoding(const std::string& code) {
  for (const auto& r : kOtherCoding)
    if (upper(code) == r.code) return r.why;
  return nullptr;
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
      const char* why = otherCoding(alias.code);
      alias.note = why ? std::string(why) : codec.canCompress ? "written only as " + e.code : std::string();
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
