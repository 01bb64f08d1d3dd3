// The codec registry: codecs in registration order, found by handler or by what they can decode.
#include <algorithm>

#include "codec/codec.h"

namespace tessaron {

namespace {

// Handler 0 and the usual spellings of "uncompressed" all name the DIB codec.
FOURCC CanonicalHandler(FOURCC f) {
  // Upper-casing comes first, so 'raw ' and 'Dib ' both end up as 'DIB ', while 'mjpg' simply
  // becomes 'MJPG'.
  const FOURCC u = UpperFourCC(f);
  if (f == 0 || u == kFccDIB || u == makeFourCC('R', 'A', 'W', ' ') || u == makeFourCC('R', 'G', 'B', ' ')) {
    return kFccDIB;
  }
  return u;
}

// wanted must already have gone through CanonicalHandler; only the codec's own codes are converted
// here.
bool Answers(const Codec& codec, FOURCC wanted) {
  if (CanonicalHandler(codec.Info().handler) == wanted) return true;
  for (FOURCC a : codec.Aliases()) {
    if (CanonicalHandler(a) == wanted) return true;
  }
  return false;
}

}  // namespace

CodecRegistry::CodecRegistry() = default;
CodecRegistry::~CodecRegistry() = default;

CodecRegistry& CodecRegistry::Instance() {
  // The static's initialiser runs once even when several threads arrive together.
  // RegisterFfmpegCodecs is handed *r because calling Instance() from inside the initialiser would
  // re-enter it.
  static CodecRegistry* registry = [] {
    auto* r = new CodecRegistry();  // never destroyed: codecs are handed out for the process's life
    r->RegisterBuiltins();
    RegisterFfmpegCodecs(*r);
    return r;
  }();
  return *registry;
}

// Duplicate handlers are not refused: the later codec is kept, but Find goes on returning the
// earlier one.
void CodecRegistry::Register(std::unique_ptr<Codec> codec) {
  if (!codec) return;
  std::lock_guard<std::mutex> lock(m_mutex);
  m_codecs.push_back(std::move(codec));
}

// The pointer stays good after the lock is released, since codecs are only ever appended and a
// growing vector moves the unique_ptrs, not the codecs. Info() and Aliases() run under the
// non-recursive mutex, so a codec must not call the registry from them.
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
    // Only the pointers are copied under the lock; the queries below run without it.
    std::lock_guard<std::mutex> lock(m_mutex);
    for (const auto& c : m_codecs) order.push_back(c.get());
  }
  // Here 0 means no preference, whereas Find takes it as the DIB codec. The partition is stable,
  // so with codecs A, B, C, D and a handler naming C the order tried is C, A, B, D.
  if (handler != 0) {
    const FOURCC wanted = CanonicalHandler(handler);
    std::stable_partition(order.begin(), order.end(), [&](const Codec* c) { return Answers(*c, wanted); });
  }
  for (const Codec* c : order) {
    if (c->DecompressQuery(in, inSize, out) != kIcOk) continue;
    // A codec that accepts the formats but creates nothing does not end the search; the next one
    // is asked.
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

std::vector<CodecInfo> CodecRegistry::EnumerateCompressors(const BITMAPINFOHEADER* in, size_t inSize) const {
  std::lock_guard<std::mutex> lock(m_mutex);
  std::vector<CodecInfo> list;
  for (const auto& c : m_codecs) {
    CodecInfo info = c->Info();
    if (!info.canCompress) continue;
    // Without a format each compressor is listed unasked. CompressQuery runs with the mutex held,
    // so it must not call back into the registry.
    if (in != nullptr && c->CompressQuery(in, inSize) != kIcOk) continue;
    list.push_back(std::move(info));
  }
  return list;
}

CodecResult CloseDecompressor(std::unique_ptr<Decompressor>& decompressor) {
  if (decompressor) {
    // The result of End is dropped. The reset clears the caller's pointer, so closing twice does
    // nothing.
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
