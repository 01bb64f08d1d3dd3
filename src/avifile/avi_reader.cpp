// Reading an AVI file: the RIFF 'AVI ' with its hdrl (avih, strl lists: strh, strf, strn, indx), the
// AVIX RIFFs of an OpenDML file, and the index from the indx super index and its ix## chunks, else
// from idx1, else from a scan of the movi lists; whatever the index leaves out at the end (a recording
// cut off by a crash) is scanned too. Every size and offset is checked against the file before use.
#include "avifile/avi_reader.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <new>

#include "avifile/riff.h"
#include "codec/bitstream.h"
#include "codec/ff_codecs.h"

namespace tessaron {

using namespace riff;

namespace {

constexpr size_t kMaxHeaderList = 16u << 20;  // hdrl larger than this is refused
constexpr size_t kMaxFormat = 1u << 20;
constexpr size_t kMaxStreams = 100;
constexpr uint32_t kScannedEntry = 0x80000000u;  // index entry found by scanning: flags unknown
constexpr uint32_t kMaxChunk = 512u << 20;       // no frame or audio chunk is read whole beyond this

}  // namespace

namespace {

const char* kindOf(mode_t mode) {
  if (S_ISDIR(mode)) return "a folder";
  if (S_ISFIFO(mode)) return "a FIFO";
  if (S_ISCHR(mode) || S_ISBLK(mode)) return "a device";
  if (S_ISSOCK(mode)) return "a socket";
  return "not a plain file";
}

// Why a file that does not parse is not readable, from its first bytes.
std::string notAviReason(const AviFile& file) {
  uint8_t h[12] = {};
  if (file.size() == 0) return file.path() + ": empty file, not an AVI file";
  if (file.size() < 12 || !file.readAt(0, h, 12) || rd32(h) != kRIFF)
    return file.path() + ": not an AVI file";
  if (rd32(h + 8) != kAVI) {
    std::string type(reinterpret_cast<const char*>(h + 8), 4);
    for (char& c : type) c = (c >= 0x20 && c < 0x7F) ? c : '.';
    return file.path() + ": not an AVI file (RIFF type '" + type + "')";
  }
  return file.path() + ": damaged AVI file (no readable header or stream)";
}

}  // namespace

HRESULT AviFile::openRead(const char* path) {
  m_path = path;
  // Without O_NONBLOCK, opening a FIFO waits for a writer (for ever); opening a device may block too.
  m_fd = UniqueFd(::open(path, O_RDONLY | O_NONBLOCK | O_CLOEXEC));
  if (!m_fd) {
    const int e = errno;
    SetAviError(e, "cannot open " + m_path + ": " + std::strerror(e));
    return AVIERR_FILEOPEN;
  }
  struct stat st;
  if (::fstat(m_fd.get(), &st) != 0) {
    const int e = errno;
    SetAviError(e, "cannot read " + m_path + ": " + std::strerror(e));
    return AVIERR_FILEOPEN;
  }
  if (!S_ISREG(st.st_mode)) {
    SetAviError(S_ISDIR(st.st_mode) ? EISDIR : EINVAL,
                m_path + ": not a regular file (" + kindOf(st.st_mode) + ")");
    return AVIERR_FILEOPEN;
  }
  const int flags = ::fcntl(m_fd.get(), F_GETFL);
  if (flags < 0 || ::fcntl(m_fd.get(), F_SETFL, flags & ~O_NONBLOCK) != 0) {
    const int e = errno;
    SetAviError(e, "cannot read " + m_path + ": " + std::strerror(e));
    return AVIERR_FILEOPEN;
  }
  m_fileSize = static_cast<uint64_t>(st.st_size);
  m_reader = std::make_unique<AviReader>(*this);
  HRESULT hr = m_reader->parse();
  if (hr != AVIERR_OK) SetAviError(0, notAviReason(*this));
  return hr;
}

bool AviFile::readAt(uint64_t offset, void* buffer, size_t size) const {
  if (offset > m_fileSize || size > m_fileSize - offset) return false;
  return ReadAllAt(m_fd.get(), offset, buffer, size);
}

namespace {

// The chunk of entry e, as its header in the file names it: one of the stream's, at least as long.
bool ChunkMatches(const AviFile& file, const AviIndexEntry& e, uint32_t stream) {
  if (e.offset < 8 || e.offset + e.size > file.size() || e.size > kMaxChunk) return false;
  uint8_t head[8];
  if (!file.readAt(e.offset - 8, head, 8)) return false;
  return StreamOfChunk(rd32(head)) == static_cast<int>(stream) && rd32(head + 4) >= e.size;
}

}  // namespace

bool FileStream::readEntryInto(size_t i, void* dst, size_t size) const {
  if (i >= index.size() || dst == nullptr) return false;
  const AviIndexEntry& e = index[i];
  if (e.size < size || !ChunkMatches(*m_file, e, m_number)) return false;
  return size == 0 || m_file->readAt(e.offset, dst, size);
}

bool FileStream::locateEntry(size_t i, uint64_t size, uint64_t* offset) const {
  if (i >= index.size()) return false;
  const AviIndexEntry& e = index[i];
  if (e.size < size || !ChunkMatches(*m_file, e, m_number)) return false;
  *offset = e.offset;
  return true;
}

bool FileStream::readEntry(size_t i, std::vector<uint8_t>& out) const {
  if (i >= index.size()) return false;
  const AviIndexEntry& e = index[i];
  if (!ChunkMatches(*m_file, e, m_number)) return false;
  try {
    out.resize(e.size);
  } catch (const std::bad_alloc&) {
    return false;
  }
  return e.size == 0 || m_file->readAt(e.offset, out.data(), e.size);
}

HRESULT AviReader::parse() {
  m_fileSize = m_file.size();
  uint8_t h[12];
  if (!readAt(0, h, 12) || rd32(h) != kRIFF || rd32(h + 8) != kAVI) return AVIERR_BADFORMAT;
  uint64_t riffSize = rd32(h + 4);
  uint64_t riffEnd = 8 + riffSize;
  if (riffSize < 4 || riffEnd > m_fileSize) riffEnd = m_fileSize;  // unfinished or cut
  m_firstRiffEnd = riffEnd;
  m_file.riffCount = 1;
  bool haveHeader = false;
  uint64_t idx1Pos = 0;
  uint32_t idx1Size = 0;
  uint64_t pos = 12;
  while (pos + 8 <= riffEnd) {
    uint8_t c[12];
    if (!readAt(pos, c, 8)) break;
    FOURCC id = rd32(c);
    uint64_t size = rd32(c + 4);
    uint64_t dataEnd = pos + 8 + size;
    if (id == kLIST && readAt(pos + 8, c + 8, 4)) {
      FOURCC type = rd32(c + 8);
      if (type == kMovi) {
        // Size 0 (or past the end): a writer that never finished; the list runs to the end.
        uint64_t end = (size < 4 || dataEnd > m_fileSize) ? m_fileSize : dataEnd;
        m_moviData.push_back(pos + 12);
        m_moviEnd.push_back(end);
        if (size < 4 || dataEnd > riffEnd) break;
      } else if (type == kHdrl && !haveHeader && size >= 4) {
        if (dataEnd > riffEnd || size > kMaxHeaderList) return AVIERR_BADFORMAT;
        if (!parseHeaderList(pos + 12, dataEnd)) return AVIERR_BADFORMAT;
        haveHeader = true;
      }
    } else if (id == kIdx1) {
      if (dataEnd <= m_fileSize) {
        idx1Pos = pos + 8;
        idx1Size = static_cast<uint32_t>(size);
      }
    }
    if (dataEnd > riffEnd) break;
    pos = dataEnd + (size & 1);
  }
  if (!haveHeader || m_file.streams.empty()) return AVIERR_BADFORMAT;

  // Further RIFFs of an OpenDML file.
  pos = m_firstRiffEnd + (m_firstRiffEnd & 1);
  while (pos + 24 <= m_fileSize) {
    uint8_t c[24];
    if (!readAt(pos, c, 24) || rd32(c) != kRIFF || rd32(c + 8) != kAVIX) break;
    uint64_t size = rd32(c + 4);
    uint64_t end = (size < 4 || pos + 8 + size > m_fileSize) ? m_fileSize : pos + 8 + size;
    ++m_file.riffCount;
    m_file.odml = true;
    if (rd32(c + 12) == kLIST && rd32(c + 20) == kMovi) {
      uint64_t msize = rd32(c + 16);
      m_moviData.push_back(pos + 24);
      m_moviEnd.push_back((msize < 4 || pos + 20 + msize > end) ? end : pos + 20 + msize);
    }
    if (end >= m_fileSize) break;
    pos = end + (end & 1);
  }
  if (m_moviData.empty()) return AVIERR_BADFORMAT;

  // The index: indx, then idx1, then a scan; whatever they leave out at the end is scanned.
  bool haveIndex = false;
  for (size_t i = 0; i < m_file.streams.size(); ++i) {
    if (i < m_indxChunks.size() && !m_indxChunks[i].empty()) {
      if (loadSuperIndex(*m_file.streams[i], m_indxChunks[i]) && indexFitsMovi()) {
        haveIndex = true;
      } else {
        haveIndex = false;
        break;
      }
    }
  }
  if (haveIndex) {
    m_file.indexSource = AviIndexSource::Indx;
  } else {
    for (auto& s : m_file.streams) s->index.clear();
    if (idx1Pos != 0 && loadIdx1(idx1Pos, idx1Size, m_moviData[0]) && indexFitsMovi()) {
      haveIndex = true;
      m_file.indexSource = AviIndexSource::Idx1;
    } else {
      for (auto& s : m_file.streams) s->index.clear();
    }
  }
  uint64_t covered = m_moviData[0];
  bool any = false;
  for (auto& s : m_file.streams) {
    for (const AviIndexEntry& e : s->index) {
      covered = std::max<uint64_t>(covered, e.offset + e.size + (e.size & 1));
      any = true;
    }
  }
  if (!haveIndex || !any) {
    for (auto& s : m_file.streams) s->index.clear();
    m_file.indexSource = AviIndexSource::Scan;
    scan(m_moviData[0], m_fileSize);
  } else if (covered < m_fileSize) {
    scan(covered, m_fileSize);
  }
  finishIndexes();
  return AVIERR_OK;
}

bool AviReader::parseHeaderList(uint64_t begin, uint64_t end) {
  std::vector<uint8_t> buf;
  try {
    buf.resize(static_cast<size_t>(end - begin));
  } catch (const std::bad_alloc&) {
    return false;
  }
  if (!readAt(begin, buf.data(), buf.size())) return false;
  size_t pos = 0;
  while (pos + 8 <= buf.size()) {
    FOURCC id = rd32(&buf[pos]);
    size_t size = rd32(&buf[pos + 4]);
    if (size > buf.size() - pos - 8) break;  // the rest is cut or damaged
    if (id == kLIST && size >= 4 && rd32(&buf[pos + 8]) == kStrl) {
      if (m_file.streams.size() >= kMaxStreams) return false;
      parseStreamList(begin + pos + 12, begin + pos + 8 + size);
      // parseStreamList reads from the file again: cheap, and keeps one code path for both.
    }
    pos += 8 + size + (size & 1);
  }
  return true;
}

bool AviReader::parseStreamList(uint64_t begin, uint64_t end) {
  std::vector<uint8_t> buf(static_cast<size_t>(end - begin));
  if (!readAt(begin, buf.data(), buf.size())) return false;
  auto s = std::make_unique<FileStream>(&m_file, static_cast<uint32_t>(m_file.streams.size()));
  std::vector<uint8_t> indx;
  bool haveStrh = false;
  size_t pos = 0;
  while (pos + 8 <= buf.size()) {
    FOURCC id = rd32(&buf[pos]);
    size_t size = rd32(&buf[pos + 4]);
    if (size > buf.size() - pos - 8) break;
    const uint8_t* d = &buf[pos + 8];
    if (id == kStrh && size >= 48) {
      AVISTREAMINFO& in = s->info;
      in.fccType = rd32(d);
      in.fccHandler = rd32(d + 4);
      in.dwFlags = rd32(d + 8);
      in.wPriority = rd16(d + 12);
      in.wLanguage = rd16(d + 14);
      in.dwInitialFrames = rd32(d + 16);
      in.dwScale = rd32(d + 20);
      in.dwRate = rd32(d + 24);
      in.dwStart = rd32(d + 28);
      in.dwLength = rd32(d + 32);
      in.dwSuggestedBufferSize = rd32(d + 36);
      in.dwQuality = rd32(d + 40);
      in.dwSampleSize = rd32(d + 44);
      if (size >= 56) {
        in.rcFrame = RECT{static_cast<int16_t>(rd16(d + 48)), static_cast<int16_t>(rd16(d + 50)),
                          static_cast<int16_t>(rd16(d + 52)), static_cast<int16_t>(rd16(d + 54))};
      }
      haveStrh = true;
    } else if (id == kStrf && size <= kMaxFormat) {
      s->format.assign(d, d + size);
    } else if (id == kStrn) {
      size_t n = std::min<size_t>(size, sizeof s->info.szName - 1);
      std::memcpy(s->info.szName, d, n);
      s->info.szName[n] = 0;
    } else if (id == kIndx) {
      indx.assign(d, d + size);
    }
    pos += 8 + size + (size & 1);
  }
  bool usable = haveStrh;
  if (usable && s->isVideo()) {
    const std::string which = "video stream " + std::to_string(m_file.streams.size());
    if (s->format.size() < 40) {
      usable = false;
      if (m_file.videoProblem.empty())
        m_file.videoProblem = s->format.empty()
                                  ? which + " has no format chunk"
                                  : which + " has a broken format: its format chunk holds " +
                                        std::to_string(s->format.size()) + " bytes, a BITMAPINFOHEADER 40";
    } else {
      BITMAPINFOHEADER bih;
      std::memcpy(&bih, s->format.data(), sizeof bih);
      int64_t h = bih.biHeight < 0 ? -static_cast<int64_t>(bih.biHeight) : bih.biHeight;
      if (bih.biWidth <= 0 || bih.biWidth > 32768 || h <= 0 || h > 32768) {
        usable = false;
        if (m_file.videoProblem.empty())
          m_file.videoProblem = which + " has a broken format: frame size " + std::to_string(bih.biWidth) +
                                "x" + std::to_string(bih.biHeight) + " (each side must be 1 to 32768)";
      }
      if (usable && s->info.rcFrame.right == 0 && s->info.rcFrame.bottom == 0) {
        s->info.rcFrame = RECT{0, 0, bih.biWidth, static_cast<LONG>(h)};
      }
    }
  } else if (usable && s->isAudio()) {
    if (s->format.size() < 14) {
      usable = false;
    } else if (s->format.size() < 18) {
      s->format.resize(18, 0);
    }
  }
  if (!usable) s->info.fccType = 0;  // kept for the stream numbering, never handed out
  m_file.streams.push_back(std::move(s));
  m_indxChunks.push_back(std::move(indx));
  return true;
}

bool AviReader::loadSuperIndex(FileStream& s, const std::vector<uint8_t>& indx, std::set<uint64_t>* seen) {
  std::set<uint64_t> mine;
  if (seen == nullptr) seen = &mine;
  if (indx.size() < 24) return false;
  uint16_t longs = rd16(&indx[0]);
  uint8_t type = indx[3];
  uint64_t n = rd32(&indx[4]);
  if (type != kIndexOfIndexes || longs != 4) return false;
  if (n > (indx.size() - 24) / 16) return false;
  std::vector<uint8_t> ix;
  for (uint64_t k = 0; k < n; ++k) {
    const uint8_t* e = &indx[24 + 16 * k];
    uint64_t off = rd64(e);
    if (off > m_fileSize || m_fileSize - off < 32) return false;
    uint8_t head[32];
    if (!readAt(off, head, 32)) return false;
    uint64_t size = rd32(head + 4);
    if (size < 24 || size > m_fileSize - off - 8) return false;
    if (rd32(head) == kIndx && rd16(head + 8) == 4 && head[11] == kIndexOfIndexes) {
      // A super index that did not fit in the header's room goes on in one of its own.
      if (size > kMaxChunk || seen->size() >= 64 || !seen->insert(off).second) return false;
      std::vector<uint8_t> more;
      try {
        more.resize(static_cast<size_t>(size));
      } catch (const std::bad_alloc&) {
        return false;
      }
      if (!readAt(off + 8, more.data(), more.size()) || !loadSuperIndex(s, more, seen)) return false;
      continue;
    }
    if (rd16(head + 8) != 2 || head[11] != kIndexOfChunks) return false;
    uint64_t count = rd32(head + 12);
    if (count > (size - 24) / 8) return false;
    uint64_t base = rd64(head + 20);
    try {
      ix.resize(static_cast<size_t>(count * 8));
    } catch (const std::bad_alloc&) {
      return false;
    }
    if (count > 0 && !readAt(off + 32, ix.data(), ix.size())) return false;
    for (uint64_t j = 0; j < count; ++j) {
      uint64_t dataOff = base + rd32(&ix[8 * j]);
      uint32_t raw = rd32(&ix[8 * j + 4]);
      uint32_t sz = raw & ~kNotKeyFrameBit;
      if (base > m_fileSize || dataOff < 8 || dataOff > m_fileSize || sz > m_fileSize - dataOff) return false;
      s.index.push_back(AviIndexEntry{dataOff, sz, (raw & kNotKeyFrameBit) ? 0u : AVIIF_KEYFRAME});
    }
  }
  return n > 0;
}

bool AviReader::loadIdx1(uint64_t pos, uint32_t size, uint64_t moviData) {
  uint64_t n = size / 16;
  if (n == 0) return false;
  std::vector<uint8_t> buf;
  try {
    buf.resize(static_cast<size_t>(n * 16));
  } catch (const std::bad_alloc&) {
    return false;
  }
  if (!readAt(pos, buf.data(), buf.size())) return false;
  // Offsets are relative to the 'movi' fourcc (usual) or absolute: the first data entry decides.
  uint64_t base = 0;
  bool found = false;
  for (uint64_t k = 0; k < n && !found; ++k) {
    const uint8_t* e = &buf[16 * k];
    if (StreamOfChunk(rd32(e)) < 0) continue;
    uint64_t off = rd32(e + 8);
    for (uint64_t cand : {moviData - 4, uint64_t{0}}) {
      uint8_t head[8];
      if (readAt(cand + off, head, 8) && rd32(head) == rd32(e)) {
        base = cand;
        found = true;
        break;
      }
    }
    if (!found) return false;
  }
  if (!found) return false;
  for (uint64_t k = 0; k < n; ++k) {
    const uint8_t* e = &buf[16 * k];
    int sn = StreamOfChunk(rd32(e));
    if (sn < 0 || (rd32(e + 4) & AVIIF_LIST)) continue;
    if (static_cast<size_t>(sn) >= m_file.streams.size()) return false;
    uint64_t dataOff = base + rd32(e + 8) + 8;
    uint32_t sz = rd32(e + 12);
    if (dataOff > m_fileSize || sz > m_fileSize - dataOff) return false;
    m_file.streams[static_cast<size_t>(sn)]->index.push_back(
        AviIndexEntry{dataOff, sz, (rd32(e + 4) & AVIIF_KEYFRAME) ? AVIIF_KEYFRAME : 0u});
  }
  // Spot checks: the last entry of each stream must point at a chunk of its stream.
  for (auto& s : m_file.streams) {
    if (s->index.empty()) continue;
    const AviIndexEntry& e = s->index.back();
    uint8_t head[8];
    if (!readAt(e.offset - 8, head, 8) || StreamOfChunk(rd32(head)) != static_cast<int>(s->m_number))
      return false;
  }
  return true;
}

// Whether the index read so far describes chunks the file can hold: every entry's chunk (its 8-byte
// head and data) lies inside one movi list, and there are no more entries than movi lists have room
// for chunk heads (8 bytes each, an empty chunk included). An index that lists the same data over and
// over (500,000 entries in a file of 8 MB) fails the second rule and is not used: the file is scanned
// and plays as the chunks it holds.
bool AviReader::indexFitsMovi() const {
  uint64_t room = 0;
  for (size_t i = 0; i < m_moviData.size(); ++i)
    room += (m_moviEnd[i] - std::min(m_moviEnd[i], m_moviData[i])) / 8;
  uint64_t entries = 0;
  for (const auto& s : m_file.streams) {
    entries += s->index.size();
    if (entries > room) return false;
    for (const AviIndexEntry& e : s->index) {
      // The last movi list that starts at or before the chunk's head.
      const uint64_t head = e.offset - 8;
      auto it = std::upper_bound(m_moviData.begin(), m_moviData.end(), head);
      if (it == m_moviData.begin()) return false;
      const size_t k = static_cast<size_t>(it - m_moviData.begin()) - 1;
      if (e.offset < 8 || e.offset + e.size > m_moviEnd[k]) return false;
    }
  }
  return true;
}

// Walks chunks from `from` to `to`, stepping into RIFF AVIX and LIST movi/rec lists, and appends every
// whole data chunk to its stream's index. Stops at the first chunk that does not fit in the file.
void AviReader::scan(uint64_t from, uint64_t to) {
  uint64_t pos = from;
  // A little read-ahead buffer: chunk headers of small chunks are read in blocks.
  std::vector<uint8_t> buf(64 * 1024);
  uint64_t bufPos = 0, bufLen = 0;
  auto head = [&](uint64_t at, uint8_t* out12) -> bool {
    if (at < bufPos || at + 12 > bufPos + bufLen) {
      uint64_t len = std::min<uint64_t>(buf.size(), to - at);
      if (len < 8) return false;
      if (!readAt(at, buf.data(), static_cast<size_t>(len))) return false;
      bufPos = at;
      bufLen = len;
    }
    size_t avail = static_cast<size_t>(std::min<uint64_t>(12, bufPos + bufLen - at));
    std::memset(out12, 0, 12);
    std::memcpy(out12, &buf[static_cast<size_t>(at - bufPos)], avail);
    return true;
  };
  while (pos + 8 <= to) {
    uint8_t c[12];
    if (!head(pos, c)) break;
    FOURCC id = rd32(c);
    uint64_t size = rd32(c + 4);
    if (id == kRIFF || id == kLIST) {
      FOURCC type = pos + 12 <= to ? rd32(c + 8) : 0;
      if (type == kAVIX || type == kMovi || type == kRec) {
        pos += 12;  // step into the list
        continue;
      }
    }
    if (pos + 8 + size > to) {  // cut: the chunk is not whole
      m_file.cutChunkOffset = pos;
      break;
    }
    int sn = StreamOfChunk(id);
    if (sn >= 0) {
      if (static_cast<size_t>(sn) >= m_file.streams.size()) break;  // not a chunk of this file: damaged
      m_file.streams[static_cast<size_t>(sn)]->index.push_back(
          AviIndexEntry{pos + 8, static_cast<uint32_t>(size), kScannedEntry});
      ++m_file.streams[static_cast<size_t>(sn)]->scannedEntries;
    } else if (id == 0) {
      break;  // zeros: the end of what was written
    }
    pos += 8 + size + (size & 1);
  }
}

void AviReader::finishIndexes() {
  for (auto& s : m_file.streams) {
    if (s->isVideo()) {
      // Entries found by the scan carry no flags: every frame of an intra-only codec is a key frame;
      // of other codecs the first of the stream, and those the codec's own headers mark.
      FOURCC handler = s->format.size() >= 40 ? rd32(s->format.data() + 16) : 0;
      if (handler == 0) handler = s->info.fccHandler;
      const bool intra = CodecIsIntraOnly(handler) || handler == BI_BITFIELDS;
      // H.264 and MPEG-4 part 2 say in their first bytes whether a chunk is a key frame, so that a
      // scanned file still seeks from the key frame before a frame, not from the first.
      const KeyProbe probe = intra ? KeyProbe::None : KeyProbeOf(handler);
      // avcC extra data (version 1) instead of Annex B: NAL units carry 4-byte sizes.
      const int lengthSize = probe == KeyProbe::H264 && s->format.size() > 40 && s->format[40] == 1 ? 4 : 0;
      std::vector<uint8_t> head;
      bool anyKey = false;
      for (AviIndexEntry& e : s->index) {
        if (e.flags & kScannedEntry) {
          bool key = intra || !anyKey;
          if (probe != KeyProbe::None && e.size > 0) {
            head.resize(std::min<size_t>(e.size, 4096));
            if (readAt(e.offset, head.data(), head.size())) {
              key = probe == KeyProbe::H264 ? H264ChunkIsKey(head.data(), head.size(), lengthSize)
                                            : Mpeg4ChunkIsKey(head.data(), head.size());
              key = key || !anyKey;
            }
          }
          e.flags = key ? AVIIF_KEYFRAME : 0;
        }
        anyKey |= (e.flags & AVIIF_KEYFRAME) != 0;
      }
      if (!anyKey && !s->index.empty()) s->index.front().flags = AVIIF_KEYFRAME;
      s->info.dwLength = static_cast<DWORD>(std::min<size_t>(s->index.size(), 0x7FFFFFFF));
      s->info.dwStart = 0;
    } else if (s->isAudio()) {
      uint32_t align = s->blockAlign();
      const bool variable = s->isVariableRateAudio();
      s->samplePrefix.assign(1, 0);
      uint64_t total = 0;
      for (const AviIndexEntry& e : s->index) {
        total += variable ? 1 : e.size / align;
        s->samplePrefix.push_back(total);
      }
      s->info.dwLength = static_cast<DWORD>(std::min<uint64_t>(total, 0x7FFFFFFF));
      s->info.dwStart = 0;
    }
  }
}

}  // namespace tessaron
