// The frame decompressor (AVIStreamGetFrame...) and the compressing stream (AVIMakeCompressedStream),
// both over the codec registry.
#include <algorithm>
#include <cstring>
#include <new>

#include "avifile/avi_internal.h"
#include "codec/codec.h"
#include "codec/ff_codecs.h"
#include "platform/dib.h"

namespace tessaron {

namespace {

// Decodes a stream's stored chunks into 24-bit DIBs on request and, in the other direction,
// compresses raw frames on their way into a file being written. The reading side keeps one DIB
// buffer and the position of its decoder, so a request either reuses the picture at hand,
// continues forward or restarts at a key frame. The writing side wraps a file stream behind the
// same stream interface: setFormat begins the encoder and gives its output format to the file, and
// write needs that done first. Both sides hold a reference on the file stream; frames still inside
// the encoder are written when the wrapper's last reference goes.
constexpr uint64_t kMaxPixels = 8192ull * 8192ull;

}  // namespace

// ---------------------------------------------------------------- frame decompressor

class AviGetFrame {
 public:
  ~AviGetFrame() {
    if (m_decoder) m_decoder->End();
    if (m_stream) m_stream->release();
  }

  // Every failure leaves m_decoder empty and m_stream null, so the destructor neither ends a
  // decoder that was not begun nor releases a reference that was not taken. A negative biHeight
  // (top-down rows) is accepted.
  bool open(FileStream* stream, const BITMAPINFOHEADER* wanted) {
    if (stream == nullptr || !stream->isVideo() || stream->format.size() < 40) return false;
    BITMAPINFOHEADER in;
    std::memcpy(&in, stream->format.data(), sizeof in);
    if (in.biWidth <= 0 || in.biWidth > 32768 || in.biHeight == 0 || DibAbsHeight(in.biHeight) > 32768)
      return false;
    // Frames of at most 64 Mpixels (8192 x 8192): a header cannot make us allocate gigabytes.
    if (static_cast<uint64_t>(in.biWidth) * static_cast<uint64_t>(DibAbsHeight(in.biHeight)) > kMaxPixels)
      return false;
    // Only the absolute heights are compared, so a caller asking for top-down rows still gets the
    // bottom-up layout built below.
    if (wanted != nullptr) {
      if (wanted->biBitCount != 24 || wanted->biCompression != BI_RGB) return false;
      if (wanted->biWidth != in.biWidth || DibAbsHeight(wanted->biHeight) != DibAbsHeight(in.biHeight))
        return false;
    }
    BITMAPINFOHEADER& out = m_out;
    out = DibHeader24(in.biWidth, DibAbsHeight(in.biHeight));
    m_pixelBytes = DibImageBytes(out.biWidth, out.biHeight, 24);
    // Streams that other programs wrote sometimes carry the codec in the stream header only.
    FOURCC handler = in.biCompression;
    // The decoder gets a private copy, because the codec tag may be patched into it below and the
    // stream's own format must stay as read. decodeDirect needs the same copy again to restart the
    // decoder.
    m_format = stream->format;
    BITMAPINFOHEADER* fmt = reinterpret_cast<BITMAPINFOHEADER*>(m_format.data());
    // A BI_RGB format with a depth other than 8, 16, 24 or 32, such as 0 or 12, is not treated as
    // raw pixels when the stream header names a codec; that tag is used instead.
    if (handler == BI_RGB && in.biBitCount != 8 && in.biBitCount != 16 && in.biBitCount != 24 &&
        in.biBitCount != 32 && stream->info.fccHandler != 0) {
      handler = stream->info.fccHandler;
      fmt->biCompression = handler;
    }
    m_decoder = CodecRegistry::Instance().LocateDecompressor(fmt, m_format.size(), &out, handler);
    if (!m_decoder) return false;
    if (m_decoder->Begin(fmt, m_format.size(), &out) != kIcOk) {
      m_decoder.reset();
      return false;
    }
    // Null for decoders of other kinds. The pointer owns nothing and lives as long as m_decoder.
    m_ff = dynamic_cast<FfDecoder*>(m_decoder.get());
    m_intra = CodecIsIntraOnly(handler) || handler == BI_RGB || handler == BI_BITFIELDS;
    // At the pixel limit the buffer takes 8192 * 8192 * 3 bytes, 192 MiB, so running out of memory
    // is handled here. The decoder has already begun and has to be ended before it is dropped.
    try {
      m_dib.resize(40 + m_pixelBytes);
    } catch (const std::bad_alloc&) {
      m_decoder->End();
      m_decoder.reset();
      return false;
    }
    // The header is written once; decoding touches only the bytes from offset 40 on.
    std::memcpy(m_dib.data(), &out, 40);
    m_stream = stream;
    m_stream->addRef();
    return true;
  }

  // Returns the same buffer for every frame, so a later call overwrites the picture an earlier one
  // returned.
  void* frame(LONG pos) {
    if (pos < 0 || static_cast<size_t>(pos) >= m_stream->index.size()) return nullptr;
    if (pos == m_current) return m_dib.data();
    bool ok = m_ff != nullptr && !m_intra ? decodeDelayed(pos) : decodeDirect(pos);
    if (!ok) {
      // A failed decode may have overwritten part of the buffer or left the decoder midway.
      // Clearing both positions makes the next request start from a key frame instead of
      // continuing or reusing the picture.
      m_current = -1;
      m_fedNext = -1;
      return nullptr;
    }
    m_current = pos;
    return m_dib.data();
  }

 private:
  uint8_t* pixels() { return m_dib.data() + 40; }

  bool decodeChunk(size_t i) {
    if (!m_stream->readEntry(i, m_chunk)) return false;
    return m_decoder->Decompress(m_chunk.data(), m_chunk.size(), pixels(), m_pixelBytes) == kIcOk;
  }

  // Decoders that give one picture per chunk: intra-only streams decode the frame itself; others
  // decode from the last key frame (or from the frame after the one decoded last, reading forward).
  bool decodeDirect(LONG pos) {
    const auto& index = m_stream->index;
    size_t p = static_cast<size_t>(pos);
    // An empty chunk repeats the frame before it.
    while (p > 0 && index[p].size == 0) --p;
    // The buffer already holds the picture that the empty chunk repeats, for example when frame 7
    // is empty and frame 6 was shown last.
    if (static_cast<LONG>(p) == m_current) return true;
    // Reached only when every chunk from 0 to pos is empty, so there is no earlier picture to
    // repeat.
    if (index[p].size == 0) return false;
    if (m_intra) return decodeChunk(p);
    size_t start = p;
    while (start > 0 && !(index[start].flags & AVIIF_KEYFRAME)) --start;
    // Continues when the last decoded frame lies between the key frame and p. With key frames at 0
    // and 10 and frame 12 current, frame 15 decodes 13 to 15; coming from frame 8, the decoder
    // restarts and decodes 10 to 15.
    if (m_current >= 0 && static_cast<size_t>(m_current) >= start && static_cast<size_t>(m_current) < p) {
      start = static_cast<size_t>(m_current) + 1;
    } else {
      m_decoder->End();
      BITMAPINFOHEADER* fmt = reinterpret_cast<BITMAPINFOHEADER*>(m_format.data());
      if (m_decoder->Begin(fmt, m_format.size(), &m_out) != kIcOk) return false;
    }
    // Each chunk depends on those before it, so all are decoded into the same buffer and the last
    // one, p, remains.
    for (size_t i = start; i <= p; ++i) {
      if (index[i].size == 0) continue;
      if (!decodeChunk(i)) return false;
    }
    return true;
  }

  // Decoders that may hold pictures back: chunks go in in file order from a key frame, pictures come
  // out in display order; the n-th picture after the key frame is frame key + n.
  bool decodeDelayed(LONG pos) {
    const auto& index = m_stream->index;
    size_t p = static_cast<size_t>(pos);
    // Going back is impossible without a restart, since the decoder has moved past those pictures.
    // After a success m_shown equals m_current, so continuing needs no other state.
    bool continuing =
        m_fedNext >= 0 && m_keyStart >= 0 && m_keyStart <= pos && m_current >= 0 && m_current < pos;
    if (continuing) {
      // A key frame between the picture shown last and pos: starting there is cheaper.
      for (size_t i = p; i > static_cast<size_t>(m_current); --i) {
        if (index[i].flags & AVIIF_KEYFRAME) {
          continuing = false;
          break;
        }
      }
    }
    if (!continuing) {
      size_t start = p;
      while (start > 0 && !(index[start].flags & AVIIF_KEYFRAME)) --start;
      m_ff->Reset();
      m_keyStart = static_cast<LONG>(start);
      m_fedNext = static_cast<LONG>(start);
      // One before the key frame, so that the first picture received counts as the key frame's own
      // number.
      m_shown = static_cast<LONG>(start) - 1;
    }
    const size_t n = index.size();
    while (m_shown < pos) {
      bool got = false;
      // Pictures that are ready are taken before another chunk goes in; a chunk is sent only after
      // the decoder had nothing to give.
      if (m_ff->Receive(pixels(), m_pixelBytes, &got) != kIcOk) return false;
      if (got) {
        ++m_shown;
        continue;
      }
      if (m_fedNext < 0) return false;
      if (static_cast<size_t>(m_fedNext) < n) {
        size_t i = static_cast<size_t>(m_fedNext++);
        if (index[i].size == 0) {
          ++m_shown;  // a dropped frame repeats the picture before it
          continue;
        }
        if (!m_stream->readEntry(i, m_chunk)) return false;
        if (m_ff->Send(m_chunk.data(), m_chunk.size()) != kIcOk) return false;
      } else if (static_cast<size_t>(m_fedNext) == n) {
        // Moving to n + 1 records that the end was signalled, so it is sent once. With 10 chunks,
        // m_fedNext 10 sends the empty packet and 11 means only the remaining pictures can still
        // come.
        ++m_fedNext;
        if (m_ff->Send(nullptr, 0) != kIcOk) return false;  // drain what the decoder holds
      } else {
        return false;  // drained and still short: the stream has fewer pictures than chunks
      }
    }
    return true;
  }

  FileStream* m_stream = nullptr;
  std::unique_ptr<Decompressor> m_decoder;
  FfDecoder* m_ff = nullptr;
  bool m_intra = false;
  BITMAPINFOHEADER m_out{};
  uint64_t m_pixelBytes = 0;
  std::vector<uint8_t> m_format;  // the stream's format as the decoder was begun with
  std::vector<uint8_t> m_dib;
  std::vector<uint8_t> m_chunk;
  LONG m_current = -1;  // frame whose picture m_dib holds
  // Delayed decoding.
  LONG m_keyStart = -1;
  LONG m_fedNext = -1;  // next chunk to send
  LONG m_shown = -1;    // frame of the last picture received
};

PGETFRAME AVIStreamGetFrameOpen(PAVISTREAM stream, const BITMAPINFOHEADER* wanted) {
  if (stream == nullptr) return nullptr;
  auto* g = new (std::nothrow) AviGetFrame();
  if (g == nullptr) return nullptr;
  // For a compressing stream, fileStream gives the file stream underneath, so the stored chunks
  // are what gets decoded.
  if (!g->open(stream->fileStream(), wanted)) {
    delete g;
    return nullptr;
  }
  return g;
}

void* AVIStreamGetFrame(PGETFRAME getFrame, LONG pos) { return getFrame ? getFrame->frame(pos) : nullptr; }

HRESULT AVIStreamGetFrameClose(PGETFRAME getFrame) {
  if (getFrame == nullptr) return AVIERR_BADHANDLE;
  delete getFrame;
  return AVIERR_OK;
}

// ---------------------------------------------------------------- compressing stream

namespace {

// Frames go in raw and reach the file stream compressed, or unchanged for the "DIB " codec.
class CompressedStream final : public AviStream {
 public:
  CompressedStream(FileStream* source, const Codec* codec, const AVICOMPRESSOPTIONS& options)
      : m_source(source), m_codec(codec) {
    m_source->addRef();
    // Values above 10000, including a DWORD of all ones, become -1.
    m_options.quality = options.dwQuality > 10000 ? -1 : static_cast<int32_t>(options.dwQuality);
    // Without AVICOMPRESSF_KEYFRAMES the interval is 1, whatever dwKeyFrameEvery holds.
    m_options.keyFrameEvery =
        (options.dwFlags & AVICOMPRESSF_KEYFRAMES) ? static_cast<int32_t>(options.dwKeyFrameEvery) : 1;
    m_options.bytesPerSecond = (options.dwFlags & AVICOMPRESSF_DATARATE) ? options.dwBytesPerSecond : 0;
    // Rate and scale are copied when the wrapper is made; later changes to the source's
    // information do not reach the encoder.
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
      // Must come before the delete: the destructor ends the compressor, and the held frames need
      // both it and the source.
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
    // The file stores the encoder's output format, not the caller's input format.
    HRESULT hr = m_source->setFormat(out.data(), static_cast<LONG>(out.size()));
    if (hr != AVIERR_OK) return hr;
    m_source->info.fccHandler = m_compressor->Handler();
    return AVIERR_OK;
  }

  // Takes one frame per call, whatever samples says. A negative pos means the next frame; a pos
  // before m_next is refused.
  HRESULT write(LONG pos, LONG /*samples*/, const void* buffer, LONG bytes, DWORD flags, LONG* samplesWritten,
                LONG* bytesWritten) override {
    if (samplesWritten) *samplesWritten = 0;
    if (bytesWritten) *bytesWritten = 0;
    if (m_frameSize == 0) return AVIERR_BADFORMAT;
    if (buffer == nullptr || bytes < 0 || static_cast<uint64_t>(bytes) < m_frameSize) return AVIERR_BADSIZE;
    if (pos >= 0 && static_cast<uint64_t>(pos) < m_next) return AVIERR_BADPARAM;
    if (pos >= 0) m_next = static_cast<uint64_t>(pos);
    const bool wantKey = (flags & AVIIF_KEYFRAME) != 0;
    if (m_passThrough) {
      // Only m_frameSize bytes are stored, even when the caller's buffer is larger.
      HRESULT hr = m_source->write(static_cast<LONG>(m_next), 1, buffer, static_cast<LONG>(m_frameSize),
                                   wantKey ? AVIIF_KEYFRAME : 0, nullptr, nullptr);
      if (hr != AVIERR_OK) return hr;
      ++m_next;
    } else {
      if (!m_compressor) return AVIERR_BADFORMAT;
      CompressedFrame out;
      if (m_compressor->Compress(buffer, static_cast<size_t>(bytes), wantKey, &out) != kIcOk) {
        return AVIERR_COMPRESSOR;
      }
      // Intra-only codecs: every frame stands alone; the index keeps the caller's key-frame rule.
      bool key = CodecIsIntraOnly(m_compressor->Handler()) ? wantKey : out.keyFrame;
      // An encoder with a delay of two returns nothing for frames 0 and 1, so m_held becomes 2.
      // Frame 2 then brings out frame 0, and m_held stays at 2 until flush. The output's own key
      // flag is used for such codecs because it may belong to an earlier input.
      if (out.size == 0 && !out.keyFrame) {
        ++m_held;  // the encoder holds it back; Flush delivers it
        ++m_next;
      } else {
        HRESULT hr = m_source->write(-1, 1, out.data, static_cast<LONG>(out.size), key ? AVIIF_KEYFRAME : 0,
                                     nullptr, nullptr);
        if (hr != AVIERR_OK) return hr;
        ++m_next;
      }
    }
    if (samplesWritten) *samplesWritten = 1;
    // Reports the raw bytes taken from the caller, not the compressed size.
    if (bytesWritten) *bytesWritten = bytes;
    return AVIERR_OK;
  }

 private:
  void flush() {
    if (!m_compressor) return;
    CompressedFrame out;
    // m_held limits the loop to the frames still owed; a Flush that fails ends it early.
    while (m_held > 0 && m_compressor->Flush(&out) == kIcOk) {
      m_source->write(-1, 1, out.data, static_cast<LONG>(out.size), out.keyFrame ? AVIIF_KEYFRAME : 0,
                      nullptr, nullptr);
      --m_held;
    }
  }

  ULONG m_refs = 1;
  FileStream* m_source;
  const Codec* m_codec;
  CompressOptions m_options;
  std::unique_ptr<Compressor> m_compressor;
  bool m_passThrough = false;
  // 0 until setFormat has accepted a format, which makes write fail with AVIERR_BADFORMAT.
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
  // A compressing wrapper is not a FileStream, so one cannot be stacked on another.
  FileStream* s = dynamic_cast<FileStream*>(source);
  if (s == nullptr || !s->isVideo() || !s->m_file->writing()) return AVIERR_UNSUPPORTED;
  const Codec* codec = CodecRegistry::Instance().Find(options->fccHandler);
  if (codec == nullptr || !codec->Info().canCompress) return AVIERR_NOCOMPRESSOR;
  // The wrapper takes its own reference on the source, so the caller still has to release the one
  // it holds.
  auto* c = new (std::nothrow) CompressedStream(s, codec, *options);
  if (c == nullptr) return AVIERR_MEMORY;
  *compressed = c;
  return AVIERR_OK;
}

}  // namespace tessaron
