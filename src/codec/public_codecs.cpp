// The public list of the registry's codecs.
#include "codec/codec.h"
#include "tessaron/codecs.h"

namespace tessaron {

namespace {

// The lowest byte is the first character: 0x47504A4D gives "MJPG". The result has four characters,
// with padding spaces kept.
std::string codeText(FOURCC f) {
  std::string s;
  for (int i = 0; i < 4; ++i) s += static_cast<char>((f >> (8 * i)) & 0xFF);
  return s;
}

}  // namespace

std::vector<VideoCodec> ListVideoCodecs() {
  std::vector<VideoCodec> list;
  const CodecRegistry& registry = CodecRegistry::Instance();
  for (const CodecInfo& info : registry.EnumerateCodecs()) {
    VideoCodec c;
    c.fourcc = info.handler;
    c.fourccText = codeText(info.handler);
    // When Find gives null, the entry is still listed, just without these aliases.
    if (const Codec* codec = registry.Find(info.handler)) {
      for (FOURCC a : codec->Aliases()) c.aliases.push_back(codeText(a));
    }
    if (info.handler == kFccDIB) {  // Find's other names of the uncompressed codec
      c.aliases.push_back("RAW ");
      c.aliases.push_back("RGB ");
    }
    c.name = info.name;
    c.description = info.description;
    c.canCompress = info.canCompress;
    c.canDecompress = info.canDecompress;
    c.lossless = info.lossless;
    list.push_back(std::move(c));
  }
  return list;
}

// An empty, overlong or unregistered code returns the default answer, before known is set.
CodecWriteAnswer AnswerForWriting(const std::string& code) {
  CodecWriteAnswer answer;
  if (code.empty() || code.size() > 4) return answer;
  std::string padded = code;
  // Short codes are padded with spaces to a full tag: "RGB" is looked up as "RGB ".
  padded.resize(4, ' ');
  const WriteAnswer a =
      CodecRegistry::Instance().AnswerForWriting(makeFourCC(padded[0], padded[1], padded[2], padded[3]));
  if (a.codec == nullptr) return answer;
  answer.known = true;
  answer.alias = a.alias;
  // An alias answers false even when its codec can compress; writtenAs then carries the codec's
  // tag for the caller to use.
  answer.writes = !a.alias && a.codec->Info().canCompress;
  answer.writtenAs = codeText(a.writtenAs);
  answer.note = a.note;
  return answer;
}

}  // namespace tessaron
