#include "codec_list.h"

#include <cctype>

#include "codec/codec.h"

namespace tessaron::cli {

namespace {

std::string codeText(FOURCC f) {
  std::string s;
  for (int i = 0; i < 4; ++i) s += static_cast<char>((f >> (8 * i)) & 0xFF);
  while (!s.empty() && s.back() == ' ') s.pop_back();  // "DIB " is typed "DIB"
  return s;
}

std::string upper(std::string s) {
  for (char& c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  while (!s.empty() && s.back() == ' ') s.pop_back();
  return s;
}

// Aliases that name another coding than the codec writes: reading them works (the decoder follows the
// stream), writing would give a file of the codec's own coding under the asked-for name.
struct Inexact {
  const char* code;
  const char* why;
};
constexpr Inexact kReadOnly[] = {
    {"ULY4", "Ut Video 4:4:4; the writer makes 4:2:2 (ULY2)"},
    {"ULH0", "Ut Video 4:2:0 in BT.709; the writer makes BT.601 (ULY0)"},
    {"ULH2", "Ut Video 4:2:2 in BT.709; the writer makes BT.601 (ULY2)"},
    {"ULRA", "Ut Video RGB with alpha; the writer makes RGB without alpha (ULRG)"},
    {"M8Y0", "MagicYUV 4:2:0; the writer makes MagicYUV RGB (MAGY)"},
};

const char* readOnlyReason(const std::string& code) {
  for (const auto& r : kReadOnly)
    if (upper(code) == r.code) return r.why;
  return nullptr;
}

}  // namespace

std::vector<CodecEntry> CodecList() {
  std::vector<CodecEntry> list;
  const CodecRegistry& registry = CodecRegistry::Instance();
  for (const CodecInfo& info : registry.EnumerateCodecs()) {
    const Codec* codec = registry.Find(info.handler);
    CodecEntry e;
    e.code = codeText(info.handler);
    e.description = info.description;
    e.write = info.canCompress;
    e.read = info.canDecompress;
    e.lossless = info.lossless;
    list.push_back(e);
    if (!codec) continue;
    std::vector<FOURCC> aliases = codec->Aliases();
    if (info.handler == kFccDIB) {  // the registry's other names of the uncompressed codec
      aliases.push_back(makeFourCC('R', 'A', 'W', ' '));
      aliases.push_back(makeFourCC('R', 'G', 'B', ' '));
    }
    for (FOURCC a : aliases) {
      CodecEntry alias;
      alias.code = codeText(a);
      alias.aliasOf = e.code;
      alias.description = info.description;
      alias.read = info.canDecompress;
      alias.lossless = info.lossless;
      // The writer would put the codec's own code into the file: an alias is never written under its
      // own name, so record takes only the codec's code.
      const char* why = readOnlyReason(alias.code);
      alias.note = why ? std::string(why) : info.canCompress ? "written only as " + e.code : std::string();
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
