// The compressing stream, AVIMakeCompressedStream: frames handed to AVIStreamWrite are compressed
// through the codec registry and written to the stream it lies over.
#include <algorithm>
#include <cstring>
#include <new>

#include "avifile/avi_internal.h"
#include "codec/codec.h"
#include "codec/ff_codecs.h"
#include "platform/dib.h"

namespace tessaron {

namespace {

// Turns the uncompressed frames a caller writes into chunks of the file stream beneath.
// AVIMakeCompressedStream picks the codec and builds the object, setFormat must then succeed
// before write accepts anything, and each write hands one frame to the compressor or, for the 'DIB
// ' codec, straight to the source. An encoder may hold frames back, so the last release drains
// them into the source before the object goes. The object keeps its own reference on the source
// for its whole life.
class CompressedStream final : public AviStream {
 public:
  CompressedStream(FileStream* source, const Codec* codec, const AVICOMPRESSOPTIONS& options)
      : m_source(source), m_codec(codec) {
    m_source->addRef();
    // Qualities run from 0 to 10000: 7500 is kept, while anything above, such as 0xFFFFFFFF,
    // becomes -1.
    m_options.quality = options.dwQuality > 10000 ? -1 : static_cast<int32_t>(options.dwQuality);
    m_options.keyFrameEvery =
        (options.dwFlags & AVICOMPRESSF_KEYFRAMES) ? static_cast<int32_t>(options.dwKeyFrameEvery) : 1;
    m_options.bytesPerSecond = (options.dwFlags & AVICOMPRESSF_DATARATE) ? options.dwBytesPerSecond : 0;
    // Rate and scale are copied now, so a later change to the source's info does not reach the
    // compressor.
    m_options.rate = source->info.dwRate;
    m_options.scale = source->info.dwScale;
    m_keyEvery = static_cast<uint32_t>(std::max(0, m_options.keyFrameEvery));
    m_passThrough = m_codec->Info().handler == makeFourCC('D', 'I', 'B', ' ');
  }
  ~CompressedStream() override {
    if (m_compressor) m_compressor->End();
    m_source->release();
  }

  ULONG addRef() override { return ++m_refs; }
  ULONG release() override {
    ULONG left = --m_refs;
    if (left == 0) {
      // Must come before the delete: it still needs the compressor, which the destructor ends, and
      // the source, which the destructor releases.
      flush();
      delete this;
    }
    return left;
  }
  FileStream* fileStream() override { return m_source; }

  HRESULT setFormat(const void* format, LONG size) override {
    if (format == nullptr || size < 40) return AVIERR_BADPARAM;
    const auto* in = static_cast<const BITMAPINFOHEADER*>(format);
    if (m_codec->CompressQuery(in, static_cast<size_t>(size)) != kIcOk) return AVIERR_UNSUPPORTED;
    // Also serves as the sign that a format was set: write refuses frames while it is 0.
    m_frameSize = FormatFrameSize(*in);
    if (m_frameSize == 0) return AVIERR_UNSUPPORTED;
    if (m_passThrough) {
      m_source->info.fccHandler = 0;
      return m_source->setFormat(format, size);
    }
    if (m_compressor) {
      m_compressor->End();
      m_compressor.reset();
    }
    m_compressor = m_codec->CreateCompressor();
    if (!m_compressor) return AVIERR_MEMORY;
    CodecResult r = m_compressor->Begin(in, static_cast<size_t>(size), m_options);
    if (r != kIcOk) {
      m_compressor.reset();
      return r == kIcErrMemory ? AVIERR_MEMORY : AVIERR_UNSUPPORTED;
    }
    const std::vector<uint8_t>& out = m_compressor->OutputFormat();
    HRESULT hr = m_source->setFormat(out.data(), static_cast<LONG>(out.size()));
    if (hr != AVIERR_OK) return hr;
    // Set only once the source has taken the output format, and taken from the compressor rather
    // than from the caller's options.
    m_source->info.fccHandler = m_compressor->Handler();
    return AVIERR_OK;
  }

  HRESULT write(LONG pos, LONG /*samples*/, const void* buffer, LONG bytes, DWORD flags, LONG* samplesWritten,
                LONG* bytesWritten) override {
    if (samplesWritten) *samplesWritten = 0;
    if (bytesWritten) *bytesWritten = 0;
    if (m_frameSize == 0) return AVIERR_BADFORMAT;
    if (buffer == nullptr || bytes < 0 || static_cast<uint64_t>(bytes) < m_frameSize) return AVIERR_BADSIZE;
    // Positions only move forward. With m_next at 5, 4 is refused, 5 is accepted and a negative
    // pos means 5. A failed write does not advance m_next, so the same position can be tried
    // again.
    if (pos >= 0 && static_cast<uint64_t>(pos) < m_next) return AVIERR_BADPARAM;
    if (pos >= 0) m_next = static_cast<uint64_t>(pos);
    const bool wantKey = (flags & AVIIF_KEYFRAME) != 0;
    if (m_passThrough) {
      // Passes on m_frameSize bytes, so whatever a larger buffer holds after the frame is not
      // stored.
      HRESULT hr = m_source->write(static_cast<LONG>(m_next), 1, buffer, static_cast<LONG>(m_frameSize),
                                   wantKey ? AVIIF_KEYFRAME : 0, nullptr, nullptr);
      if (hr != AVIERR_OK) return hr;
      ++m_next;
    } else {
      // Reached when a frame size was set but the compressor could not be made or begun.
      if (!m_compressor) return AVIERR_BADFORMAT;
      CompressedFrame out;
      if (m_compressor->Compress(buffer, static_cast<size_t>(bytes), wantKey, &out) != kIcOk) {
        return AVIERR_COMPRESSOR;
      }
      // Intra-only codecs: every frame stands alone; the index keeps the caller's key-frame rule.
      bool key = CodecIsIntraOnly(m_compressor->Handler()) ? wantKey : out.keyFrame;
      // An empty result marked as a key frame is not counted as held; it goes to the source as an
      // empty chunk.
      if (out.size == 0 && !out.keyFrame) {
        ++m_held;  // the encoder holds it back; Flush delivers it
        ++m_next;
      } else {
        // m_next counts frames taken in, not chunks given out: with two frames held back, the
        // third call has m_next at 2 while the source gets its first chunk.
        HRESULT hr = m_source->write(-1, 1, out.data, static_cast<LONG>(out.size), key ? AVIIF_KEYFRAME : 0,
                                     nullptr, nullptr);
        if (hr != AVIERR_OK) return hr;
        ++m_next;
      }
    }
    if (samplesWritten) *samplesWritten = 1;
    // Reports the caller's bytes consumed, not the compressed size, also for a frame held back.
    if (bytesWritten) *bytesWritten = bytes;
    return AVIERR_OK;
  }

 private:
  void flush() {
    if (!m_compressor) return;
    CompressedFrame out;
    // Stops when the held count is used up or the encoder has no more to give. If frames 0 and 1
    // were held and frame 2 brought out one chunk, m_held is still 2 and two more chunks follow
    // here.
    while (m_held > 0 && m_compressor->Flush(&out) == kIcOk) {
      m_source->write(-1, 1, out.data, static_cast<LONG>(out.size), out.keyFrame ? AVIIF_KEYFRAME : 0,
                      nullptr, nullptr);
      --m_held;
    }
  }

  // Starts at 1 for the creator, so one release without any addRef destroys the object.
  ULONG m_refs = 1;
  FileStream* m_source;
  const Codec* m_codec;
  CompressOptions m_options;
  std::unique_ptr<Compressor> m_compressor;
  bool m_passThrough = false;
  uint64_t m_frameSize = 0;
  uint64_t m_next = 0;
  uint32_t m_keyEvery = 1;
  uint32_t m_held = 0;
};

}  // namespace

HRESULT AVIMakeCompressedStream(PAVISTREAM* compressed, PAVISTREAM source, const AVICOMPRESSOPTIONS* options,
                                const void* handler) {
  if (compressed == nullptr) return AVIERR_BADPARAM;
  *compressed = nullptr;
  if (source == nullptr || options == nullptr || handler != nullptr) return AVIERR_BADPARAM;
  if (options->fccType != 0 && UpperFourCC(options->fccType) != UpperFourCC(ICTYPE_VIDEO))
    return AVIERR_UNSUPPORTED;
  // A compressing stream is not a FileStream, so one cannot be laid over another.
  FileStream* s = dynamic_cast<FileStream*>(source);
  if (s == nullptr || !s->isVideo() || !s->m_file->writing()) return AVIERR_UNSUPPORTED;
  const Codec* codec = CodecRegistry::Instance().Find(options->fccHandler);
  if (codec == nullptr || !codec->Info().canCompress) return AVIERR_NOCOMPRESSOR;
  auto* c = new (std::nothrow) CompressedStream(s, codec, *options);
  if (c == nullptr) return AVIERR_MEMORY;
  *compressed = c;
  return AVIERR_OK;
}

}  // namespace tessaron
