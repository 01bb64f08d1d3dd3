// The codec registry: codecs in registration order, found by handler or by what they can decode.
#include <algorithm>

#include "codec/codec.h"

namespace tessaron {

namespace {

// Handler 0 and the usual spellings of "uncompressed" all name the DIB codec.
FOURCC CanonicalHandler(FOURCC f) {
  // Upper-casing comes first, so 'raw ' and 'RAW ' both end as 'DIB ' and 'mjpg' ends as 'MJPG'.
  // Two canonical codes can then be compared with a plain ==.
  const FOURCC u = UpperFourCC(f);
  if (f == 0 || u == kFccDIB || u == makeFourCC('R', 'A', 'W', ' ') || u == makeFourCC('R', 'G', 'B', ' ')) {
    return kFccDIB;
  }
  return u;
}

// Expects wanted to have gone through CanonicalHandler already; only the codec's own codes are
// canonicalised here.
bool Answers(const Codec& codec, FOURCC wanted) {
  if (CanonicalHandler(codec.Info().handler) == wanted) return true;
  for (FOURCC a : codec.Aliases()) {
    if (CanonicalHandler(a) == wanted) return true;
  }
  return false;
}

// Aliases that name another coding than the codec writes: reading them works (the decoder follows the
// stream), writing would give a file of the codec's own coding.
struct OtherCoding {
  FOURCC code;
  const char* why;
};
// Codes here must be in upper case: AnswerForWriting upper-cases the code asked for, but compares
// it with these as they stand.
constexpr OtherCoding kOtherCoding[] = {
    {makeFourCC('U', 'L', 'Y', '4'), "Ut Video 4:4:4; the writer makes 4:2:2 (ULY2)"},
    {makeFourCC('U', 'L', 'H', '0'), "Ut Video 4:2:0 in BT.709; the writer makes BT.601 (ULY0)"},
    {makeFourCC('U', 'L', 'H', '2'), "Ut Video 4:2:2 in BT.709; the writer makes BT.601 (ULY2)"},
    {makeFourCC('U', 'L', 'R', 'A'), "Ut Video RGB with alpha; the writer makes RGB without alpha (ULRG)"},
    {makeFourCC('M', '8', 'Y', '0'), "MagicYUV 4:2:0; the writer makes MagicYUV RGB (MAGY)"},
};

// "H264"; "DIB" for 'DIB ' (trailing blanks are not typed).
std::string CodeText(FOURCC f) {
  std::string s;
  for (int i = 0; i < 4; ++i) s += static_cast<char>((f >> (8 * i)) & 0xFF);
  while (!s.empty() && s.back() == ' ') s.pop_back();
  return s;
}

}  // namespace

WriteAnswer CodecRegistry::AnswerForWriting(FOURCC code) const {
  WriteAnswer a;
  a.codec = Find(code);
  if (a.codec == nullptr) return a;
  const CodecInfo info = a.codec->Info();
  a.writtenAs = info.handler;
  // Compares upper-cased codes, not canonical ones, so 'RAW ' counts as an alias of a codec whose
  // handler is 'DIB ', while 0 is exempted by hand.
  a.alias = code != 0 && UpperFourCC(code) != UpperFourCC(info.handler);
  if (!a.alias) return a;
  // The general note is set first and a kOtherCoding entry replaces it, so for 'ULY4' the specific
  // reason wins over "written only as ...".
  if (info.canCompress) a.note = "written only as " + CodeText(info.handler);
  for (const OtherCoding& o : kOtherCoding)
    if (UpperFourCC(code) == o.code) a.note = o.why;
  return a;
}

CodecRegistry::CodecRegistry() = default;
CodecRegistry::~CodecRegistry() = default;

CodecRegistry& CodecRegistry::Instance() {
  // A function-local static is initialised once even when several threads make the first call; the
  // others wait until the lambda returns. Code run by the two registration calls must therefore
  // not call Instance() itself, but use the registry it is given.
  static CodecRegistry* registry = [] {
    auto* r = new CodecRegistry();  // never destroyed: codecs are handed out for the process's life
    r->RegisterBuiltins();
    RegisterFfmpegCodecs(*r);
    return r;
  }();
  return *registry;
}

// A null codec is ignored. Growing the vector moves only the owning pointers, so Codec addresses
// handed out earlier by Find stay valid.
void CodecRegistry::Register(std::unique_ptr<Codec> codec) {
  if (!codec) return;
  std::lock_guard<std::mutex> lock(m_mutex);
  m_codecs.push_back(std::move(codec));
}

// The first registered codec that answers wins. Info() and Aliases() run under m_mutex, which is
// not recursive, so a codec must not call back into the registry from them.
const Codec* CodecRegistry::Find(FOURCC handler) const {
  const FOURCC wanted = CanonicalHandler(handler);
  std::lock_guard<std::mutex> lock(m_mutex);
  for (const auto& c : m_codecs) {
    if (Answers(*c, wanted)) return c.get();
  }
  return nullptr;
}

const Codec* CodecRegistry::OpenCompressor(FOURCC handler, FOURCC fccType) const {
  if (UpperFourCC(fccType) != UpperFourCC(kTypeVideo)) return nullptr;
  return Find(handler);
}

std::unique_ptr<Decompressor> CodecRegistry::LocateDecompressor(const BITMAPINFOHEADER* in, size_t inSize,
                                                                const BITMAPINFOHEADER* out,
                                                                FOURCC handler) const {
  if (in == nullptr || out == nullptr || inSize < sizeof(BITMAPINFOHEADER)) return nullptr;
  std::vector<const Codec*> order;
  {
    // Only the pointers are copied under the lock; the queries below run without it. That is sound
    // because the registry has no way to remove a codec.
    std::lock_guard<std::mutex> lock(m_mutex);
    for (const auto& c : m_codecs) order.push_back(c.get());
  }
  if (handler != 0) {
    const FOURCC wanted = CanonicalHandler(handler);
    // A stable partition keeps registration order within both groups: with A, B, C registered and
    // only C answering to the handler, the order tried is C, A, B. If none answers, the order is
    // unchanged.
    std::stable_partition(order.begin(), order.end(), [&](const Codec* c) { return Answers(*c, wanted); });
  }
  for (const Codec* c : order) {
    if (c->DecompressQuery(in, inSize, out) != kIcOk) continue;
    // A codec that accepts the formats but returns no decompressor does not end the search; the
    // next one is tried.
    if (auto d = c->CreateDecompressor()) return d;
  }
  return nullptr;
}

std::vector<CodecInfo> CodecRegistry::EnumerateCodecs() const {
  std::lock_guard<std::mutex> lock(m_mutex);
  std::vector<CodecInfo> list;
  for (const auto& c : m_codecs) list.push_back(c->Info());
  return list;
}

// CompressQuery is called with m_mutex held, unlike the queries in LocateDecompressor, so it must
// not use the registry. inSize is passed on unchecked, which leaves judging the block to each
// codec.
std::vector<CodecInfo> CodecRegistry::EnumerateCompressors(const BITMAPINFOHEADER* in, size_t inSize) const {
  std::lock_guard<std::mutex> lock(m_mutex);
  std::vector<CodecInfo> list;
  for (const auto& c : m_codecs) {
    CodecInfo info = c->Info();
    if (!info.canCompress) continue;
    if (in != nullptr && c->CompressQuery(in, inSize) != kIcOk) continue;
    list.push_back(std::move(info));
  }
  return list;
}

// Leaves the caller's pointer null, so a second call does nothing. The result of End is dropped.
CodecResult CloseDecompressor(std::unique_ptr<Decompressor>& decompressor) {
  if (decompressor) {
    decompressor->End();
    decompressor.reset();
  }
  return kIcOk;
}

CodecResult CloseCompressor(std::unique_ptr<Compressor>& compressor) {
  if (compressor) {
    compressor->End();
    compressor.reset();
  }
  return kIcOk;
}

}  // namespace tessaron
