// The frame decompressor, AVIStreamGetFrame...: the decode session of a played stream over the codec
// registry (and the read-ahead of intra-only streams).
#include <algorithm>
#include <cstring>
#include <new>
#include <set>

#include "avifile/avi_internal.h"
#include "avifile/raw_frame_reader.h"
#include "avifile/read_ahead.h"
#include "codec/codec.h"
#include "codec/ff_codecs.h"
#include "platform/dib.h"

namespace tessaron {

namespace {

constexpr uint64_t kMaxPixels = 8192ull * 8192ull;

}  // namespace

// ---------------------------------------------------------------- frame decompressor

// Frame numbers: one frame for each chunk of the stream's index, frame n at n * dwScale / dwRate
// seconds, as the header's length, the sound and other players count them. The picture a frame shows
// is the one a player that reads the file as ffmpeg does puts at that time: the decode of the whole
// stream from its start gives its pictures in display order, one for each chunk with data, and the
// picture of display rank k comes out of a decoder that holds D pictures back (B-frames) when the
// chunk with data of decode rank k + D goes in; its time is that chunk's. So frame n shows the picture
// of rank (chunks with data up to n) - 1 - D: an empty chunk (a dropped frame, or the filler a writer
// puts where B-frames leave a gap) shows the picture before it again; frames before the first
// picture's time show the first picture; the last D pictures fall after the last chunk and are not
// shown. D is learnt from the decoder, by decoding the stream's first picture (0 for decoders that
// give one picture per chunk).
//
// Decoders that give one picture per chunk (intra-only and built-in codecs) decode the picture's own
// chunk, or from its key frame. libavcodec decoders that may reorder go through FrameOrder below.
class AviGetFrame {
 public:
  ~AviGetFrame() {
    m_readAhead.reset();
    m_raw.reset();
    if (m_threaded) m_threaded->End();
    if (m_decoder) m_decoder->End();
    if (m_stream) m_stream->release();
  }

  bool open(FileStream* stream, const BITMAPINFOHEADER* wanted) {
    if (stream == nullptr || !stream->isVideo() || stream->format.size() < 40) return false;
    BITMAPINFOHEADER in;
    std::memcpy(&in, stream->format.data(), sizeof in);
    if (in.biWidth <= 0 || in.biWidth > 32768 || in.biHeight == 0 || DibAbsHeight(in.biHeight) > 32768)
      return false;
    // Frames of at most 64 Mpixels (8192 x 8192): a header cannot make us allocate gigabytes.
    if (static_cast<uint64_t>(in.biWidth) * static_cast<uint64_t>(DibAbsHeight(in.biHeight)) > kMaxPixels)
      return false;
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
    m_format = stream->format;
    BITMAPINFOHEADER* fmt = reinterpret_cast<BITMAPINFOHEADER*>(m_format.data());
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
    m_ff = m_ffOne = dynamic_cast<FfDecoder*>(m_decoder.get());
    m_intra = CodecIsIntraOnly(handler) || handler == BI_RGB || handler == BI_BITFIELDS;
    // Raw frames of one picture row a stored row are read from the file into the picture in one pass
    // (24-bit bottom-up ones are stored as the DIB holds them: read, not decoded).
    if (m_intra && m_ff == nullptr && m_decoder->RowWise(&m_rows)) {
      try {
        m_raw = std::make_unique<RawFrameReader>(stream->m_file->fd(), m_rows, m_decoder.get(),
                                                 DibStride(out.biWidth, 24),
                                                 RawFrameReader::DefaultThreads(m_rows.frameSize));
      } catch (const std::exception&) {
        m_raw.reset();  // decoded as any other frame
      }
    }
    // Frames that decode on their own go straight into the caller's memory when it brings some: the
    // DIB is made when first asked for. The others need it from the start (layOut decodes).
    if (!m_intra && !ensureDib()) {
      m_decoder->End();
      m_decoder.reset();
      return false;
    }
    m_stream = stream;
    m_stream->addRef();
    layOut();
    // Compressed intra-only streams read in order decode ahead on other threads (raw frames cost no
    // more than the copy).
    if (m_intra && (UpperFourCC(handler) == kFccMJPG || m_ff != nullptr)) {
      if (const int threads = ReadAhead::DefaultThreads(); threads > 0)
        m_readAhead = std::make_unique<ReadAhead>(stream, m_format, out, handler, 40 + m_pixelBytes, threads);
    }
    return true;
  }

  LONG frameCount() const { return static_cast<LONG>(std::min<size_t>(m_frames, INT32_MAX)); }

  void* frame(LONG pos) {
    const int32_t rank = rankOfFrame(pos);
    if (rank < 0 || !ensureDib()) return nullptr;
    bool ok;
    if (m_ff != nullptr && !m_intra) {
      ok = showRank(rank, pixels());
    } else {
      const int32_t chunk = m_chunkOfRank[static_cast<size_t>(rank)];
      ok = chunk == m_current || (m_readAhead && m_readAhead->take(static_cast<size_t>(chunk), m_dib)) ||
           decodeDirect(static_cast<size_t>(chunk));
      m_current = ok ? chunk : -1;
    }
    return ok ? m_dib.data() : nullptr;
  }

  // The frame's pixels (the DIB's, without its header) into dst. Reordering decoders convert the
  // picture straight into dst; frames that decode on their own are decoded straight into it (stored
  // frames read into it) or copied from the read-ahead's; the others are copied from the DIB.
  bool frameInto(LONG pos, void* dst, size_t size) {
    if (dst == nullptr || size < m_pixelBytes) return false;
    if (m_ff != nullptr && !m_intra) {
      const int32_t rank = rankOfFrame(pos);
      return rank >= 0 && showRank(rank, static_cast<uint8_t*>(dst));
    }
    if (m_intra) {
      const int32_t rank = rankOfFrame(pos);
      if (rank < 0) return false;
      const int32_t chunk = m_chunkOfRank[static_cast<size_t>(rank)];
      if (chunk == m_current) {
        std::memcpy(dst, pixels(), m_pixelBytes);
        return true;
      }
      if (m_readAhead && m_readAhead->takeInto(static_cast<size_t>(chunk), dst)) return true;
      return decodeChunkInto(static_cast<size_t>(chunk), static_cast<uint8_t*>(dst));
    }
    if (frame(pos) == nullptr) return false;
    std::memcpy(dst, pixels(), m_pixelBytes);
    return true;
  }

  // The display rank of the picture frame pos shows (-1: out of range, or a stream without pictures).
  int32_t rankOfFrame(LONG pos) const {
    if (pos < 0 || static_cast<size_t>(pos) >= m_frames || m_pictures == 0) return -1;
    const int32_t upTo = m_dataUpTo[static_cast<size_t>(pos)];
    return std::clamp(upTo - 1 - m_delay, 0, m_pictures - 1);
  }

  // The decoder's delay D in pictures (see the top of this class).
  int32_t delay() const { return m_delay; }

  // Pictures the decoder on frame threads gave so far.
  int64_t shownOnThreads() const { return m_shownOnThreads; }

 private:
  uint8_t* pixels() { return m_dib.data() + 40; }

  bool ensureDib() {
    if (!m_dib.empty()) return true;
    try {
      m_dib.resize(40 + m_pixelBytes);
    } catch (const std::bad_alloc&) {
      return false;
    }
    std::memcpy(m_dib.data(), &m_out, 40);
    return true;
  }

  // The layout of the stream from its index: where its pictures are, and the decoder's delay.
  void layOut() {
    const auto& index = m_stream->index;
    size_t lead = 0;
    while (lead < index.size() && index[lead].size == 0) ++lead;
    m_lead = lead;
    m_decodeRank.assign(index.size(), -1);
    m_dataUpTo.assign(index.size(), 0);
    m_chunkOfRank.clear();
    m_keys.clear();
    int32_t pictures = 0;
    for (size_t c = 0; c < index.size(); ++c) {
      if (c >= lead && index[c].size > 0) {
        m_decodeRank[c] = pictures++;
        m_chunkOfRank.push_back(static_cast<int32_t>(c));
        if (c > lead && (index[c].flags & AVIIF_KEYFRAME)) m_keys.push_back(static_cast<int32_t>(c));
      }
      m_dataUpTo[c] = pictures;
    }
    m_pictures = pictures;
    m_frames = index.size();
    m_delay = 0;
    m_order.reset(pictures, index.size());
    m_closes.assign(index.size(), -1);
    if (m_ff != nullptr && !m_intra && pictures > 0) {
      // The chunks with data that went in before the first picture came out, but the one that let
      // it out, are the decoder's delay. The decode leaves the decoder ready to go on to the next.
      begin(static_cast<int32_t>(lead));
      if (runTo(0) == Step::Shown) {
        m_shownRank = m_dibRank = 0;
        const size_t sent = m_session.next;
        m_delay = std::max(0, (sent > 0 ? m_dataUpTo[sent - 1] : 0) - 1);
      } else {
        m_session = Session{};
      }
    }
  }

  bool decodeChunk(size_t i) { return decodeChunkInto(i, pixels()); }

  bool decodeChunkInto(size_t i, uint8_t* dst) {
    // A chunk shorter than the frame is refused, as the decompressor refuses it.
    if (m_raw) {
      uint64_t offset = 0;
      if (!m_stream->locateEntry(i, m_rows.frameSize, &offset) || !m_raw->read(offset, dst)) return false;
      // Read in order: the next frame's pages are asked for while the caller works on this one.
      const bool inOrder = m_rawLast >= 0 && static_cast<size_t>(m_rawLast) < i;
      m_rawLast = static_cast<int64_t>(i);
      if (inOrder) {
        const auto& index = m_stream->index;
        for (size_t c = i + 1; c < index.size(); ++c) {
          if (index[c].size == 0) continue;
          m_raw->readAheadHint(index[c].offset, index[c].size);
          break;
        }
      }
      return true;
    }
    if (!m_stream->readEntry(i, m_chunk)) return false;
    return m_decoder->Decompress(m_chunk.data(), m_chunk.size(), dst, m_pixelBytes) == kIcOk;
  }

  // One picture per chunk: intra-only streams decode the chunk itself; others decode from the last
  // key frame (or on from the chunk decoded last, reading forward).
  bool decodeDirect(size_t p) {
    const auto& index = m_stream->index;
    if (m_intra) return decodeChunk(p);
    size_t start = p;
    while (start > 0 && !(index[start].flags & AVIIF_KEYFRAME)) --start;
    if (m_current >= 0 && static_cast<size_t>(m_current) >= start && static_cast<size_t>(m_current) < p) {
      start = static_cast<size_t>(m_current) + 1;
    } else {
      m_decoder->End();
      BITMAPINFOHEADER* fmt = reinterpret_cast<BITMAPINFOHEADER*>(m_format.data());
      if (m_decoder->Begin(fmt, m_format.size(), &m_out) != kIcOk) return false;
    }
    for (size_t i = start; i <= p; ++i) {
      if (index[i].size == 0) continue;
      if (!decodeChunk(i)) return false;
    }
    return true;
  }

  // ---------------------------------------------------------------- reordering decoders
  //
  // Pictures come out of the decoder in display order, each with the number of the chunk it was
  // coded in. The display rank of a picture (its place in the decode of the whole stream) is what
  // the frame number asks for; it is learnt, never guessed:
  // - a decode from the stream's first chunk counts its pictures from 0;
  // - a decode from a key frame K whose rank is known counts on from K's picture; pictures that
  //   come out before K's are leading pictures that need the GOP before (broken or left out);
  // - a decode from a key frame K whose rank is not known yet learns it at the next picture that the
  //   decoder calls a key frame, K2: the chunks between K and K2 that did not come out after K are
  //   K's leading pictures, shown before it, so rank(K) = pictures before K + their number.
  // Ranks once learnt stay (FrameOrder), so a jump costs one decode from the key frame it needs: K
  // itself, or the key frame before K for a leading picture of K. Reading on from the picture shown
  // last (Capture, Next) continues the decoder and costs one picture.
  // The index's key flags are hints: a start whose picture the decoder does not call a key frame,
  // that gives no picture, or whose chunks the decoder refuses, is no start; after two such, only
  // the key frames the decoder confirmed on its way (and the stream's start) are starts.

  struct Session {
    int32_t start = -1;            // chunk the decoder was begun at (-1: no session)
    size_t next = 0;               // next chunk to send
    bool drained = false;          // the end of the stream was sent
    bool startOut = false;         // the start's picture came out
    int32_t nextRank = -1;         // rank of the next picture to come out; -1 while not known
    std::vector<int32_t> pending;  // chunks of the pictures out since the start's, ranks not known
    bool leadingOut = false;       // a picture came out before the start's
    bool leftOut = false;          // a chunk was sent as unwanted (see canLeaveOut)
  };

  // Display ranks learnt so far.
  class FrameOrder {
   public:
    void reset(int32_t pictures, size_t chunks) {
      m_chunkAt.assign(static_cast<size_t>(pictures), -1);
      m_rankOf.assign(chunks, -1);
      m_badStart.clear();
      m_confirmed.clear();
    }
    int32_t chunkAt(int32_t rank) const {
      return rank >= 0 && static_cast<size_t>(rank) < m_chunkAt.size() ? m_chunkAt[static_cast<size_t>(rank)]
                                                                       : -1;
    }
    int32_t rankOf(int32_t chunk) const {
      return chunk >= 0 && static_cast<size_t>(chunk) < m_rankOf.size() ? m_rankOf[static_cast<size_t>(chunk)]
                                                                        : -1;
    }
    void set(int32_t rank, int32_t chunk) {
      if (rank < 0 || static_cast<size_t>(rank) >= m_chunkAt.size()) return;
      if (chunk < 0 || static_cast<size_t>(chunk) >= m_rankOf.size()) return;
      m_chunkAt[static_cast<size_t>(rank)] = chunk;
      m_rankOf[static_cast<size_t>(chunk)] = rank;
    }
    bool badStart(int32_t chunk) const { return !m_badStart.empty() && m_badStart.count(chunk) != 0; }
    void markBadStart(int32_t chunk) { m_badStart.insert(chunk); }
    size_t badStarts() const { return m_badStart.size(); }
    // Chunks whose picture the decoder called a key frame.
    void confirmKey(int32_t chunk) { m_confirmed.insert(chunk); }
    const std::set<int32_t>& confirmed() const { return m_confirmed; }

   private:
    std::vector<int32_t> m_chunkAt;  // rank -> chunk (-1: not known)
    std::vector<int32_t> m_rankOf;   // chunk -> rank (-1: not known)
    std::set<int32_t> m_badStart;    // key flags the decoder proved wrong
    std::set<int32_t> m_confirmed;   // key frames the decoder confirmed
  };

  enum class Step { Shown, Missed, BadStart, End, Error, Retry };

  // Whether the decode on to rank r may leave out the pictures shown before r that nothing refers
  // to: when the rank of every picture from where the decode is up to r is known, each picture that
  // comes out is known by its chunk, whichever were left out.
  bool canLeaveOut(int32_t r) const {
    if (m_leaveOutOff) return false;
    const Session& s = m_session;
    const int32_t from = s.startOut ? s.nextRank : m_order.rankOf(s.start);
    if (from < 0 || from > r) return false;
    for (int32_t k = from; k <= r; ++k)
      if (m_order.chunkAt(k) < 0) return false;
    return true;
  }

  // The key frame at or before chunk c (the stream's first chunk with data when there is none). Once
  // two key flags proved wrong, the index's flags are not trusted: only key frames the decoder
  // confirmed on its way count (and the stream's start, from which it learns them).
  int32_t keyAtOrBefore(int64_t c) const {
    if (m_order.badStarts() >= 2) {
      const std::set<int32_t>& keys = m_order.confirmed();
      auto it = keys.upper_bound(static_cast<int32_t>(std::min<int64_t>(c, INT32_MAX)));
      while (it != keys.begin()) {
        --it;
        if (*it <= static_cast<int32_t>(m_lead)) break;
        if (!m_order.badStart(*it)) return *it;
      }
      return static_cast<int32_t>(m_lead);
    }
    auto it = std::upper_bound(m_keys.begin(), m_keys.end(), c);
    while (it != m_keys.begin()) {
      --it;
      if (!m_order.badStart(*it)) return *it;
    }
    return static_cast<int32_t>(m_lead);
  }

  // Which decoder goes on to rank r. The one-thread decoder decodes no picture past its target; frame
  // threads decode the same pictures ahead on other processors, and give the target once they have
  // taken a few chunks after it.
  // - Reading in order (a few frames in a row) goes over to frame threads once a decode from a key
  //   frame would cost a few pictures.
  // - A jump whose run-up (the chunks from where its decode begins up to its target) is long runs
  //   up on frame threads; a short one on one thread.
  // - A jump forward that the decoder in use reaches by decoding on goes on with it, but a long run
  //   on one thread goes over to frame threads when that is cheaper, from the key frame.
  void pickDecoder(int32_t r) {
    m_inOrder = m_shownRank >= 0 && r == m_shownRank + 1 ? m_inOrder + 1 : 0;
    const Session& s = m_session;
    const bool continues = s.start >= 0 && s.nextRank >= 0 && s.nextRank <= r && continuingIsCheaper(r);
    const int32_t start = continues ? -1 : chooseStart(r, INT64_MAX);
    if (m_ff != m_ffOne) {
      if (continues || runUp(start, r) >= kRunUpForThreads) return;
      useDecoder(m_ffOne);
      return;
    }
    if (m_threadsOff) return;
    if (!continues) {
      if (runUp(start, r) >= kRunUpForThreads && threadedDecoder()) useDecoder(m_ffThreaded);
      return;
    }
    const int32_t from = chooseStart(r, INT64_MAX);
    if (m_inOrder >= kInOrderBeforeThreads) {
      // Pictures decoded again on going over: a few, or as many as were read in order so far.
      const int32_t fromRank = from == static_cast<int32_t>(m_lead) ? 0 : m_order.rankOf(from);
      if (fromRank < 0 || r - fromRank > std::max(kRedecodeForThreads, m_inOrder)) return;
    } else {
      // Decoding on: the chunks left up to r on one thread, against all of them from the key frame
      // on threads (taken at half a thread's speed a processor, at most four).
      const int32_t fresh = runUp(from, r);
      const int32_t left = runUp(static_cast<int32_t>(s.next), r);
      const int32_t speedup = std::clamp(std::min(ReadAhead::UsableCpus(), 8) / 2, 1, 4);
      if (left < kRunUpForThreads || fresh > left * speedup) return;
    }
    if (threadedDecoder()) useDecoder(m_ffThreaded);
  }

  // The chunks with data from chunk `from` up to the one of rank r (its chunk when known, else the
  // chunk of that decode rank, which a reordering stream reaches a few chunks later).
  int32_t runUp(int32_t from, int32_t r) const {
    if (from < 0 || m_frames == 0) return 0;
    int32_t target = m_order.chunkAt(r);
    if (target < 0) target = chunkOfDecodeRank(r);
    target = std::clamp<int32_t>(target, 0, static_cast<int32_t>(m_frames) - 1);
    const size_t f = std::min(static_cast<size_t>(from), m_frames);
    const int32_t before = f > 0 ? m_dataUpTo[f - 1] : 0;
    return std::max(0, m_dataUpTo[static_cast<size_t>(target)] - before);
  }

  // The decoder on frame threads, made when first wanted; null when there are none to be had (one
  // processor, a codec without them).
  FfDecoder* threadedDecoder() {
    if (m_threaded || m_threadsOff) return m_ffThreaded;
    const int cpus = std::min(ReadAhead::UsableCpus(), 8);
    // One thread more than processors (as ffmpeg): one waiting on a reference leaves its core.
    const int threads = cpus + 1;
    BITMAPINFOHEADER* fmt = reinterpret_cast<BITMAPINFOHEADER*>(m_format.data());
    std::unique_ptr<Decompressor> d;
    if (cpus > 1)
      d = CodecRegistry::Instance().LocateDecompressor(fmt, m_format.size(), &m_out, fmt->biCompression);
    auto* ff = dynamic_cast<FfDecoder*>(d.get());
    if (ff == nullptr || !ff->SetDecodeThreads(threads) || d->Begin(fmt, m_format.size(), &m_out) != kIcOk) {
      m_threadsOff = true;
      return nullptr;
    }
    m_threaded = std::move(d);
    m_ffThreaded = ff;
    return m_ffThreaded;
  }

  void useDecoder(FfDecoder* ff) {
    if (ff == m_ff) return;
    m_ff->Reset();  // the one left holds no pictures
    m_ff = ff;
    m_session = Session{};
  }

  // Converts the picture of display rank r into out (m_pixelBytes; pixels() for m_dib).
  bool showRank(int32_t r, uint8_t* out) {
    if (out == pixels() && r == m_dibRank) return true;
    if (r == m_shownRank) {
      // The decoder still holds the picture (nothing was received since).
      if (m_ff->ConvertHeld(out, m_pixelBytes) != kIcOk) return fail();
      if (out == pixels()) m_dibRank = r;
      return true;
    }
    if (out == pixels()) m_dibRank = -1;
    m_convertTo = out;
    const bool shown = decodeRank(r);
    m_convertTo = nullptr;
    if (shown && out == pixels()) m_dibRank = r;
    return shown;
  }

  // Decodes to the picture of display rank r, converted into m_convertTo (pixels() when null).
  bool decodeRank(int32_t r) {
    pickDecoder(r);
    int64_t before = INT64_MAX;  // a start after a decode that could not show r lies before it
    for (int attempt = 0; attempt < 64; ++attempt) {
      const bool knew = m_order.chunkAt(r) >= 0;
      const Session& s = m_session;
      if (!(s.start >= 0 && s.nextRank >= 0 && s.nextRank <= r && continuingIsCheaper(r))) {
        begin(chooseStart(r, before));
      }
      const int32_t start = m_session.start;
      const Step step = runTo(r);
      if (step == Step::Shown) {
        m_shownRank = r;
        if (m_ff != m_ffOne) ++m_shownOnThreads;
        return true;
      }
      if (step == Step::Error && m_ff != m_ffOne) {
        // A broken chunk (reported later than one thread would) or a damaged picture: from here on,
        // decode as one thread does.
        m_threadsOff = true;
        useDecoder(m_ffOne);
        continue;
      }
      if (step == Step::Error) return fail();
      if (step == Step::Retry) {
        m_session = Session{};
        continue;
      }
      if (step == Step::End && start == static_cast<int32_t>(m_lead)) {
        return fail();  // the whole stream gives fewer pictures than it has chunks with data
      }
      // Not shown: this start was no key frame (marked now), or r came out before its rank was
      // known (known now), or the decode from here lost it: then start further back.
      if (step != Step::BadStart && (knew || m_order.chunkAt(r) < 0)) before = start;
      m_session = Session{};
    }
    return fail();
  }

  bool fail() {
    m_session = Session{};
    m_shownRank = -1;
    return false;
  }

  // Whether decoding on from where the decoder is reaches rank r no later than a fresh start.
  bool continuingIsCheaper(int32_t r) const {
    return static_cast<size_t>(chooseStart(r, INT64_MAX)) <= m_session.next;
  }

  // Where to begin a decode that shows rank r: a chunk before `before`.
  int32_t chooseStart(int32_t r, int64_t before) const {
    const int32_t lead = static_cast<int32_t>(m_lead);
    const int32_t target = m_order.chunkAt(r);
    if (target >= 0) {
      // The last key frame at or before the picture whose rank is known and not after r (r is not
      // one of its leading pictures).
      for (int32_t k = keyAtOrBefore(std::min<int64_t>(target, before - 1)); k > lead;
           k = keyAtOrBefore(k - 1)) {
        const int32_t kr = m_order.rankOf(k);
        if (kr >= 0 && kr <= r) return k;
      }
      return lead;
    }
    // Not known: the ranks become known at a key frame whose rank is known, or at the key frame
    // after the start. A stream that reorders starts one key frame earlier, so that r's picture,
    // which may be a leading picture of its own key frame, comes out after that.
    // A key frame that closes the group before it (an IDR picture) has no leading pictures: r's
    // picture comes out after it.
    int32_t k = keyAtOrBefore(std::min<int64_t>(chunkOfDecodeRank(r), before - 1));
    if (k > lead && m_order.rankOf(k) < 0 && m_maxReorder != 0 && !closesGroup(k)) k = keyAtOrBefore(k - 1);
    return k;
  }

  // Whether the chunk's picture closes the group before it, as its data says (asked once a chunk).
  bool closesGroup(int32_t chunk) const {
    if (chunk < 0 || static_cast<size_t>(chunk) >= m_closes.size()) return false;
    int8_t& closes = m_closes[static_cast<size_t>(chunk)];
    if (closes < 0) {
      closes = m_stream->readEntry(static_cast<size_t>(chunk), m_probe) &&
                       m_ff->ClosesGroup(m_probe.data(), m_probe.size())
                   ? 1
                   : 0;
    }
    return closes == 1;
  }

  // The chunk with data whose decode rank is r (the r-th chunk with data from the first).
  int32_t chunkOfDecodeRank(int32_t r) const {
    if (r < 0 || r >= m_pictures) return static_cast<int32_t>(m_decodeRank.size()) - 1;
    return m_chunkOfRank[static_cast<size_t>(r)];
  }

  void begin(int32_t start) {
    m_ff->Reset();
    m_session = Session{};
    m_session.start = start;
    m_session.next = static_cast<size_t>(start);
    m_shownRank = -1;
  }

  // Decodes on until the picture of rank r comes out (and is converted), learning ranks on the way.
  Step runTo(int32_t r) {
    Session& s = m_session;
    const auto& index = m_stream->index;
    const bool leaveOut = canLeaveOut(r);
    for (;;) {
      bool got = false, key = false;
      int64_t number = -1;
      if (m_ff->Receive(nullptr, 0, &got, &number, &key) != kIcOk) return decodeError();
      if (!got) {
        if (s.drained) return s.startOut ? Step::End : badStart();  // nothing came from the start
        while (s.next < index.size() && index[s.next].size == 0) ++s.next;
        if (s.next < index.size()) {
          if (!m_stream->readEntry(s.next, m_chunk)) return Step::Error;
          // A picture shown before r is not needed (the start's is: it tells where the decode is).
          const int32_t known = m_order.rankOf(static_cast<int32_t>(s.next));
          const bool unwanted = leaveOut && known >= 0 && known < r && s.next != static_cast<size_t>(s.start);
          s.leftOut = s.leftOut || unwanted;
          if (m_ff->Send(m_chunk.data(), m_chunk.size(), static_cast<int64_t>(s.next), unwanted) != kIcOk)
            return decodeError();
          ++s.next;
        } else {
          s.drained = true;
          if (m_ff->Send(nullptr, 0, 0) != kIcOk) return Step::Error;
        }
        continue;
      }
      // Damage is concealed differently on frame threads than on one: a damaged picture (but a leading
      // picture of the start, which is not shown) is decoded as one thread does.
      if (m_ff != m_ffOne && m_ff->HeldDamaged() &&
          (s.startOut || number == s.start || s.start == static_cast<int32_t>(m_lead)))
        return Step::Error;
      m_maxReorder = std::max(m_maxReorder, m_ff->ReorderDepth());
      if (key && number >= 0 && number < static_cast<int64_t>(index.size()))
        m_order.confirmKey(static_cast<int32_t>(number));
      if (number < 0 || number >= static_cast<int64_t>(index.size())) continue;  // not one of ours
      const int32_t chunk = static_cast<int32_t>(number);
      int32_t rank = -1;
      if (!s.startOut) {
        const bool fileStart = s.start == static_cast<int32_t>(m_lead);
        if (fileStart) {
          s.startOut = true;
          s.nextRank = 0;  // a decode of the whole stream counts every picture that comes out
        } else if (chunk == s.start) {
          if (!key) return badStart();
          s.startOut = true;
          s.nextRank = m_order.rankOf(chunk);
          // Without leading pictures, the pictures before the start in decode order are the ones
          // shown before it: no reordering, or a start that closes the group before it (checked:
          // nothing came out before it).
          if (s.nextRank < 0 && (m_ff->ReorderDepth() == 0 || (!s.leadingOut && closesGroup(chunk))))
            s.nextRank = m_decodeRank[static_cast<size_t>(chunk)];
          if (s.nextRank < 0) s.pending.push_back(chunk);
        } else if (key && chunk > s.start) {
          return badStart();  // the next key frame came before the start's picture
        } else if (!s.leadingOut) {
          s.leadingOut = true;
          if (static_cast<size_t>(s.start) < m_closes.size()) m_closes[static_cast<size_t>(s.start)] = 0;
        }
        if (!s.startOut) continue;  // a leading picture of the start: not decodable from here
        if (s.nextRank < 0) continue;
      } else if (s.nextRank < 0) {
        if (!(key && chunk > s.start)) {
          s.pending.push_back(chunk);
          continue;
        }
        // The next key frame: the chunks before it that did not come out after the start are the
        // start's leading pictures.
        int32_t withData = 0, out = 0;
        for (int32_t c = s.start + 1; c < chunk; ++c)
          withData += index[static_cast<size_t>(c)].size > 0 ? 1 : 0;
        for (int32_t c : s.pending) out += (c > s.start && c < chunk) ? 1 : 0;
        int32_t rk = m_decodeRank[static_cast<size_t>(s.start)] + (withData - out);
        bool missed = false;
        for (int32_t c : s.pending) {
          if (rk == r) missed = true;
          m_order.set(rk++, c);
        }
        s.pending.clear();
        s.nextRank = rk;
        if (missed) {
          m_order.set(s.nextRank++, chunk);
          return Step::Missed;
        }
      }
      if (s.leftOut) {
        // Pictures may have been left out: each one that comes out is known by its chunk; after r's,
        // none is missing (only pictures shown before a target are left out), so counting goes on.
        const int32_t known = m_order.rankOf(chunk);
        if (known < 0 && s.nextRank <= r) {
          m_leaveOutOff = true;  // a picture whose rank was not known: decode everything again
          return Step::Retry;
        }
        rank = known >= 0 ? known : s.nextRank;
        s.nextRank = rank + 1;
        if (known < 0) m_order.set(rank, chunk);
      } else {
        rank = s.nextRank++;
        m_order.set(rank, chunk);
      }
      if (rank == r) {
        if (m_ff->ConvertHeld(m_convertTo ? m_convertTo : pixels(), m_pixelBytes) != kIcOk)
          return Step::Error;
        return Step::Shown;
      }
      if (rank > r) return Step::Missed;  // r came out before the ranks were known, or not at all
    }
  }

  // A chunk the decoder refuses: a broken frame when the decode began where it can (the stream's
  // start, a key frame the decoder confirmed); else the start was no key frame.
  Step decodeError() {
    const int32_t start = m_session.start;
    if (start == static_cast<int32_t>(m_lead) || m_order.confirmed().count(start) != 0) return Step::Error;
    return badStart();
  }

  Step badStart() {
    m_order.markBadStart(m_session.start);
    return Step::BadStart;
  }

  FileStream* m_stream = nullptr;
  std::unique_ptr<Decompressor> m_decoder;
  FfDecoder* m_ff = nullptr;                 // the decoder in use: m_ffOne or m_ffThreaded
  FfDecoder* m_ffOne = nullptr;              // m_decoder's: one thread
  std::unique_ptr<Decompressor> m_threaded;  // frame threads, made when reading in order
  FfDecoder* m_ffThreaded = nullptr;
  bool m_threadsOff = false;  // none to be had, or they met a broken chunk
  int64_t m_shownOnThreads = 0;
  int32_t m_inOrder = 0;  // requests in a row each for the frame after the last
  static constexpr int32_t kInOrderBeforeThreads = 3;
  static constexpr int32_t kRedecodeForThreads = 8;
  static constexpr int32_t kRunUpForThreads = 6;  // chunks to a jump's target that pay for frame threads
  bool m_intra = false;
  std::unique_ptr<RawFrameReader> m_raw;  // raw frames of one picture row a stored row
  Decompressor::StoredRows m_rows;        // their layout
  int64_t m_rawLast = -1;                 // the chunk m_raw read last
  std::unique_ptr<ReadAhead> m_readAhead;
  BITMAPINFOHEADER m_out{};
  uint64_t m_pixelBytes = 0;
  std::vector<uint8_t> m_format;  // the stream's format as the decoder was begun with
  std::vector<uint8_t> m_dib;
  std::vector<uint8_t> m_chunk;
  // Layout.
  size_t m_lead = 0;                   // empty chunks before the first picture
  size_t m_frames = 0;                 // frames: the index's chunks
  int32_t m_pictures = 0;              // chunks with data
  int32_t m_delay = 0;                 // pictures the decoder holds back (D)
  std::vector<int32_t> m_dataUpTo;     // frame -> chunks with data at or before it
  std::vector<int32_t> m_decodeRank;   // chunk -> number of chunks with data before it (-1: empty)
  std::vector<int32_t> m_chunkOfRank;  // decode rank -> chunk
  std::vector<int32_t> m_keys;         // chunks with data flagged as key frames, after the first
  // One picture per chunk.
  int32_t m_current = -1;  // chunk whose picture m_dib holds
  // Reordering decoders.
  FrameOrder m_order;
  Session m_session;
  int32_t m_dibRank = -1;                // rank whose picture m_dib holds
  uint8_t* m_convertTo = nullptr;        // where runTo converts the picture it shows (null: m_dib)
  int32_t m_shownRank = -1;              // rank the decoder showed last (its picture still held)
  int m_maxReorder = -1;                 // the most pictures the decoder held back so far (-1: none decoded)
  bool m_leaveOutOff = false;            // a decode that left pictures out met one of unknown rank
  mutable std::vector<int8_t> m_closes;  // chunk -> its picture closes the group before (-1: not asked)
  mutable std::vector<uint8_t> m_probe;  // a chunk read for closesGroup
};

PGETFRAME AVIStreamGetFrameOpen(PAVISTREAM stream, const BITMAPINFOHEADER* wanted) {
  if (stream == nullptr) return nullptr;
  auto* g = new (std::nothrow) AviGetFrame();
  if (g == nullptr) return nullptr;
  if (!g->open(stream->fileStream(), wanted)) {
    delete g;
    return nullptr;
  }
  return g;
}

void* AVIStreamGetFrame(PGETFRAME getFrame, LONG pos) { return getFrame ? getFrame->frame(pos) : nullptr; }

BOOL AVIStreamGetFrameInto(PGETFRAME getFrame, LONG pos, void* pixels, size_t size) {
  return getFrame != nullptr && getFrame->frameInto(pos, pixels, size) ? TRUE : FALSE;
}

LONG AVIStreamGetFrameCount(PGETFRAME getFrame) { return getFrame ? getFrame->frameCount() : -1; }

LONG AVIStreamGetFramePicture(PGETFRAME getFrame, LONG pos) {
  return getFrame ? getFrame->rankOfFrame(pos) : -1;
}

LONG AVIStreamGetFrameDelay(PGETFRAME getFrame) { return getFrame ? getFrame->delay() : -1; }

LONG AVIStreamGetFrameShownOnThreads(PGETFRAME getFrame) {
  return getFrame ? static_cast<LONG>(std::min<int64_t>(getFrame->shownOnThreads(), INT32_MAX)) : -1;
}

HRESULT AVIStreamGetFrameClose(PGETFRAME getFrame) {
  if (getFrame == nullptr) return AVIERR_BADHANDLE;
  delete getFrame;
  return AVIERR_OK;
}

}  // namespace tessaron
