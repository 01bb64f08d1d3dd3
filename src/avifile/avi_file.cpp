// RIFF AVI reading and writing: the file and its streams.
//
// Layout written:
//   RIFF 'AVI '  LIST 'hdrl' (avih, per stream LIST 'strl' (strh, strf, [strn], JUNK/indx), LIST 'odml'
//   (dmlh))
//                LIST 'movi' (##dc/##db/##wb chunks [, ix## when the file turned OpenDML]) idx1
//   RIFF 'AVIX'  LIST 'movi' (chunks, ix##)      ... one per further RIFF
// The header has a fixed size once the first chunk is written; it is rewritten in place whenever a
// RIFF is closed and when the file is finished. Sizes of the RIFF and movi lists still being written
// are 0 on disk, which readers (ours and others) take as "up to the end of the file".
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <mutex>
#include <new>

#include "avifile/avi_internal.h"
#include "codec/ff_codecs.h"

namespace tessaron {

namespace {

constexpr FOURCC kRIFF = makeFourCC('R', 'I', 'F', 'F');
constexpr FOURCC kLIST = makeFourCC('L', 'I', 'S', 'T');
constexpr FOURCC kAVI = makeFourCC('A', 'V', 'I', ' ');
constexpr FOURCC kAVIX = makeFourCC('A', 'V', 'I', 'X');
constexpr FOURCC kHdrl = makeFourCC('h', 'd', 'r', 'l');
constexpr FOURCC kStrl = makeFourCC('s', 't', 'r', 'l');
constexpr FOURCC kMovi = makeFourCC('m', 'o', 'v', 'i');
constexpr FOURCC kOdml = makeFourCC('o', 'd', 'm', 'l');
constexpr FOURCC kAvih = makeFourCC('a', 'v', 'i', 'h');
constexpr FOURCC kStrh = makeFourCC('s', 't', 'r', 'h');
constexpr FOURCC kStrf = makeFourCC('s', 't', 'r', 'f');
constexpr FOURCC kStrn = makeFourCC('s', 't', 'r', 'n');
constexpr FOURCC kIndx = makeFourCC('i', 'n', 'd', 'x');
constexpr FOURCC kDmlh = makeFourCC('d', 'm', 'l', 'h');
constexpr FOURCC kIdx1 = makeFourCC('i', 'd', 'x', '1');
constexpr FOURCC kJunk = makeFourCC('J', 'U', 'N', 'K');

constexpr uint32_t kSuperIndexEntries = 256;
constexpr uint32_t kSuperIndexBytes = 24 + 16 * kSuperIndexEntries;
constexpr uint32_t kDmlhBytes = 248;
constexpr size_t kMaxHeaderList = 16u << 20;  // hdrl larger than this is refused
constexpr size_t kMaxFormat = 1u << 20;
constexpr size_t kMaxStreams = 100;
constexpr uint32_t kMaxVideoGap = 1u << 20;
constexpr uint32_t kNotKeyBit = 0x80000000u;
constexpr uint32_t kScannedEntry = 0x80000000u;  // index entry found by scanning: flags unknown
constexpr uint32_t kMaxChunk = 512u << 20;       // no frame or audio chunk is read whole beyond this

std::mutex g_optionsMutex;
AviWriteOptions g_defaultOptions;
std::atomic<int> g_libraryUsers{0};

uint32_t rd32(const uint8_t* p) {
  uint32_t v;
  std::memcpy(&v, p, 4);
  return v;
}
uint16_t rd16(const uint8_t* p) {
  uint16_t v;
  std::memcpy(&v, p, 2);
  return v;
}
uint64_t rd64(const uint8_t* p) {
  uint64_t v;
  std::memcpy(&v, p, 8);
  return v;
}

class Out {
 public:
  std::vector<uint8_t> b;
  void u32(uint32_t v) { raw(&v, 4); }
  void u16(uint16_t v) { raw(&v, 2); }
  void u64(uint64_t v) { raw(&v, 8); }
  void u8(uint8_t v) { b.push_back(v); }
  void raw(const void* p, size_t n) {
    const auto* c = static_cast<const uint8_t*>(p);
    b.insert(b.end(), c, c + n);
  }
  void zeros(size_t n) { b.insert(b.end(), n, 0); }
  size_t begin(FOURCC id, FOURCC listType = 0) {
    u32(id);
    size_t at = b.size();
    u32(0);
    if (listType != 0) u32(listType);
    return at;
  }
  void end(size_t at) {
    uint32_t size = static_cast<uint32_t>(b.size() - at - 4);
    std::memcpy(&b[at], &size, 4);
    if (size & 1) u8(0);
  }
};

bool isDigit(uint8_t c) { return c >= '0' && c <= '9'; }

// Stream number of a data chunk id ("00dc", "01wb"), or -1.
int streamOfChunk(FOURCC id) {
  uint8_t c0 = id & 0xFF, c1 = (id >> 8) & 0xFF;
  if (!isDigit(c0) || !isDigit(c1)) return -1;
  return (c0 - '0') * 10 + (c1 - '0');
}

}  // namespace

void SetDefaultAviWriteOptions(const AviWriteOptions& options) {
  std::lock_guard<std::mutex> lock(g_optionsMutex);
  g_defaultOptions = options;
}

AviWriteOptions DefaultAviWriteOptions() {
  std::lock_guard<std::mutex> lock(g_optionsMutex);
  return g_defaultOptions;
}

// ---------------------------------------------------------------- FileStream

ULONG FileStream::addRef() { return m_file->addRef(); }
ULONG FileStream::release() { return m_file->release(); }

uint32_t FileStream::blockAlign() const {
  if (!isAudio()) return 1;
  if (format.size() >= 14) {
    uint16_t align = rd16(format.data() + 12);
    if (align > 0) return align;
  }
  return info.dwSampleSize > 0 ? info.dwSampleSize : 1;
}

FOURCC FileStream::chunkId(bool compressedVideo) const {
  char d0 = static_cast<char>('0' + (m_number / 10) % 10);
  char d1 = static_cast<char>('0' + m_number % 10);
  if (isAudio()) return makeFourCC(d0, d1, 'w', 'b');
  if (isVideo()) return compressedVideo ? makeFourCC(d0, d1, 'd', 'c') : makeFourCC(d0, d1, 'd', 'b');
  return makeFourCC(d0, d1, 't', 'x');
}

const AviIndexEntry* FileStream::entry(LONG pos) const {
  if (pos < 0 || static_cast<size_t>(pos) >= index.size()) return nullptr;
  return &index[static_cast<size_t>(pos)];
}

bool FileStream::readEntry(size_t i, std::vector<uint8_t>& out) const {
  if (i >= index.size()) return false;
  const AviIndexEntry& e = index[i];
  if (e.offset < 8 || e.offset + e.size > m_file->size() || e.size > kMaxChunk) return false;
  uint8_t head[8];
  if (!m_file->readAt(e.offset - 8, head, 8)) return false;
  if (streamOfChunk(rd32(head)) != static_cast<int>(m_number) || rd32(head + 4) < e.size) return false;
  try {
    out.resize(e.size);
  } catch (const std::bad_alloc&) {
    return false;
  }
  return e.size == 0 || m_file->readAt(e.offset, out.data(), e.size);
}

HRESULT FileStream::setFormat(const void* fmt, LONG size) {
  if (!m_file->writing()) return AVIERR_READONLY;
  if (fmt == nullptr || size <= 0 || static_cast<size_t>(size) > kMaxFormat) return AVIERR_BADPARAM;
  if (m_file->anyWritten) return AVIERR_UNSUPPORTED;  // no format changes once data is in the file
  const auto* p = static_cast<const uint8_t*>(fmt);
  if (isVideo()) {
    if (size < 40) return AVIERR_BADFORMAT;
    format.assign(p, p + size);
    BITMAPINFOHEADER bih;
    std::memcpy(&bih, p, sizeof bih);
    compressedTag = !(bih.biCompression == BI_RGB || bih.biCompression == BI_BITFIELDS);
    if (info.rcFrame.right == 0 && info.rcFrame.bottom == 0) {
      int64_t h = bih.biHeight < 0 ? -static_cast<int64_t>(bih.biHeight) : bih.biHeight;
      info.rcFrame = RECT{0, 0, bih.biWidth, static_cast<LONG>(std::min<int64_t>(h, INT32_MAX))};
    }
    if (info.fccHandler == 0 && compressedTag) info.fccHandler = bih.biCompression;
  } else if (isAudio()) {
    if (size < 16) return AVIERR_BADFORMAT;
    format.assign(p, p + size);
    if (format.size() < 18) format.resize(18, 0);  // a WAVEFORMAT: cbSize 0
    WAVEFORMATEX wf;
    std::memcpy(&wf, format.data(), sizeof wf);
    if (wf.nBlockAlign == 0) return AVIERR_BADFORMAT;
    if (info.dwScale == 0 || info.dwRate == 0 || info.dwSampleSize == 0) {
      info.dwScale = wf.nBlockAlign;
      info.dwRate = wf.nAvgBytesPerSec;
      info.dwSampleSize = wf.nBlockAlign;
    }
  } else {
    format.assign(p, p + size);
  }
  return AVIERR_OK;
}

HRESULT FileStream::write(LONG pos, LONG samples, const void* buffer, LONG bytes, DWORD flags,
                          LONG* samplesWritten, LONG* bytesWritten) {
  if (samplesWritten) *samplesWritten = 0;
  if (bytesWritten) *bytesWritten = 0;
  if (!m_file->writing()) return AVIERR_READONLY;
  if (bytes < 0 || (bytes > 0 && buffer == nullptr)) return AVIERR_BADPARAM;
  if (format.empty()) return AVIERR_BADFORMAT;
  LONG written = 1;
  if (isVideo()) {
    if (pos >= 0) {
      uint64_t p = static_cast<uint64_t>(pos);
      if (p < totalSamples) return AVIERR_BADPARAM;
      if (p - totalSamples > kMaxVideoGap) return AVIERR_BADPARAM;
      while (totalSamples < p) {  // frames left out: empty (dropped) frames keep the timing
        HRESULT hr = m_file->writeChunk(*this, nullptr, 0, 0);
        if (hr != AVIERR_OK) return hr;
        ++totalSamples;
      }
    }
    HRESULT hr = m_file->writeChunk(*this, buffer, static_cast<uint32_t>(bytes), flags);
    if (hr != AVIERR_OK) return hr;
    ++totalSamples;
  } else {
    uint32_t align = blockAlign();
    if (bytes % align != 0) return AVIERR_BADSIZE;
    written = static_cast<LONG>(bytes / align);
    (void)samples;
    HRESULT hr = m_file->writeChunk(*this, buffer, static_cast<uint32_t>(bytes), flags | AVIIF_KEYFRAME);
    if (hr != AVIERR_OK) return hr;
    totalSamples += static_cast<uint64_t>(written);
  }
  info.dwLength = static_cast<DWORD>(std::min<uint64_t>(totalSamples, 0xFFFFFFFFu));
  if (samplesWritten) *samplesWritten = written;
  if (bytesWritten) *bytesWritten = bytes;
  return AVIERR_OK;
}

// ---------------------------------------------------------------- AviFile: common

AviFile::~AviFile() {
  if (fd >= 0) ::close(fd);
}

ULONG AviFile::release() {
  if (m_refs == 0) return 0;
  ULONG left = --m_refs;
  if (left == 0) {
    finish();
    delete this;
  }
  return left;
}

bool AviFile::readAt(uint64_t offset, void* buffer, size_t size) const {
  if (offset > m_fileSize || size > m_fileSize - offset) return false;
  auto* p = static_cast<uint8_t*>(buffer);
  while (size > 0) {
    ssize_t n = ::pread(fd, p, size, static_cast<off_t>(offset));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    p += n;
    size -= static_cast<size_t>(n);
    offset += static_cast<uint64_t>(n);
  }
  return true;
}

// ---------------------------------------------------------------- reading

HRESULT AviFile::openRead(const char* path) {
  m_path = path;
  fd = ::open(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return AVIERR_FILEOPEN;
  struct stat st;
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) return AVIERR_FILEOPEN;
  m_fileSize = static_cast<uint64_t>(st.st_size);
  return parse();
}

HRESULT AviFile::parse() {
  uint8_t h[12];
  if (!readAt(0, h, 12) || rd32(h) != kRIFF || rd32(h + 8) != kAVI) return AVIERR_BADFORMAT;
  uint64_t riffSize = rd32(h + 4);
  uint64_t riffEnd = 8 + riffSize;
  if (riffSize < 4 || riffEnd > m_fileSize) riffEnd = m_fileSize;  // unfinished or cut
  m_firstRiffEnd = riffEnd;
  riffCount = 1;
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
  if (!haveHeader || streams.empty()) return AVIERR_BADFORMAT;

  // Further RIFFs of an OpenDML file.
  pos = m_firstRiffEnd + (m_firstRiffEnd & 1);
  while (pos + 24 <= m_fileSize) {
    uint8_t c[24];
    if (!readAt(pos, c, 24) || rd32(c) != kRIFF || rd32(c + 8) != kAVIX) break;
    uint64_t size = rd32(c + 4);
    uint64_t end = (size < 4 || pos + 8 + size > m_fileSize) ? m_fileSize : pos + 8 + size;
    ++riffCount;
    odml = true;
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
  for (size_t i = 0; i < streams.size(); ++i) {
    if (i < m_indxChunks.size() && !m_indxChunks[i].empty()) {
      if (loadSuperIndex(*streams[i], m_indxChunks[i])) {
        haveIndex = true;
      } else {
        haveIndex = false;
        break;
      }
    }
  }
  if (haveIndex) {
    indexSource = AviIndexSource::Indx;
  } else {
    for (auto& s : streams) s->index.clear();
    if (idx1Pos != 0 && loadIdx1(idx1Pos, idx1Size, m_moviData[0])) {
      haveIndex = true;
      indexSource = AviIndexSource::Idx1;
    } else {
      for (auto& s : streams) s->index.clear();
    }
  }
  uint64_t covered = m_moviData[0];
  bool any = false;
  for (auto& s : streams) {
    for (const AviIndexEntry& e : s->index) {
      covered = std::max<uint64_t>(covered, e.offset + e.size + (e.size & 1));
      any = true;
    }
  }
  if (!haveIndex || !any) {
    for (auto& s : streams) s->index.clear();
    indexSource = AviIndexSource::Scan;
    scan(m_moviData[0], m_fileSize);
  } else if (covered < m_fileSize) {
    scan(covered, m_fileSize);
  }
  finishIndexes();
  return AVIERR_OK;
}

bool AviFile::parseHeaderList(uint64_t begin, uint64_t end) {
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
      if (streams.size() >= kMaxStreams) return false;
      parseStreamList(begin + pos + 12, begin + pos + 8 + size);
      // parseStreamList reads from the file again: cheap, and keeps one code path for both.
    }
    pos += 8 + size + (size & 1);
  }
  return true;
}

bool AviFile::parseStreamList(uint64_t begin, uint64_t end) {
  std::vector<uint8_t> buf(static_cast<size_t>(end - begin));
  if (!readAt(begin, buf.data(), buf.size())) return false;
  auto s = std::make_unique<FileStream>(this, static_cast<uint32_t>(streams.size()));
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
    if (s->format.size() < 40) {
      usable = false;
    } else {
      BITMAPINFOHEADER bih;
      std::memcpy(&bih, s->format.data(), sizeof bih);
      int64_t h = bih.biHeight < 0 ? -static_cast<int64_t>(bih.biHeight) : bih.biHeight;
      if (bih.biWidth <= 0 || bih.biWidth > 32768 || h <= 0 || h > 32768) usable = false;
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
  streams.push_back(std::move(s));
  m_indxChunks.push_back(std::move(indx));
  return true;
}

bool AviFile::loadSuperIndex(FileStream& s, const std::vector<uint8_t>& indx) {
  if (indx.size() < 24) return false;
  uint16_t longs = rd16(&indx[0]);
  uint8_t type = indx[3];
  uint64_t n = rd32(&indx[4]);
  if (type != 0 /* index of indexes */ || longs != 4) return false;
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
    if (rd16(head + 8) != 2 || head[11] != 1 /* index of chunks */) return false;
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
      uint32_t sz = raw & ~kNotKeyBit;
      if (base > m_fileSize || dataOff < 8 || dataOff > m_fileSize || sz > m_fileSize - dataOff) return false;
      s.index.push_back(AviIndexEntry{dataOff, sz, (raw & kNotKeyBit) ? 0u : AVIIF_KEYFRAME});
    }
  }
  return n > 0;
}

bool AviFile::loadIdx1(uint64_t pos, uint32_t size, uint64_t moviData) {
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
    if (streamOfChunk(rd32(e)) < 0) continue;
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
    int sn = streamOfChunk(rd32(e));
    if (sn < 0 || (rd32(e + 4) & AVIIF_LIST)) continue;
    if (static_cast<size_t>(sn) >= streams.size()) return false;
    uint64_t dataOff = base + rd32(e + 8) + 8;
    uint32_t sz = rd32(e + 12);
    if (dataOff > m_fileSize || sz > m_fileSize - dataOff) return false;
    streams[static_cast<size_t>(sn)]->index.push_back(
        AviIndexEntry{dataOff, sz, (rd32(e + 4) & AVIIF_KEYFRAME) ? AVIIF_KEYFRAME : 0u});
  }
  // Spot checks: the last entry of each stream must point at a chunk of its stream.
  for (auto& s : streams) {
    if (s->index.empty()) continue;
    const AviIndexEntry& e = s->index.back();
    uint8_t head[8];
    if (!readAt(e.offset - 8, head, 8) || streamOfChunk(rd32(head)) != static_cast<int>(s->m_number))
      return false;
  }
  return true;
}

// Walks chunks from `from` to `to`, stepping into RIFF AVIX and LIST movi/rec lists, and appends every
// whole data chunk to its stream's index. Stops at the first chunk that does not fit in the file.
void AviFile::scan(uint64_t from, uint64_t to) {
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
      if (type == kAVIX || type == kMovi || type == makeFourCC('r', 'e', 'c', ' ')) {
        pos += 12;  // step into the list
        continue;
      }
    }
    if (pos + 8 + size > to) break;  // cut: the chunk is not whole
    int sn = streamOfChunk(id);
    if (sn >= 0) {
      if (static_cast<size_t>(sn) >= streams.size()) break;  // not a chunk of this file: damaged
      streams[static_cast<size_t>(sn)]->index.push_back(
          AviIndexEntry{pos + 8, static_cast<uint32_t>(size), kScannedEntry});
    } else if (id == 0) {
      break;  // zeros: the end of what was written
    }
    pos += 8 + size + (size & 1);
  }
}

void AviFile::finishIndexes() {
  for (auto& s : streams) {
    if (s->isVideo()) {
      // Entries found by the scan carry no flags: every frame of an intra-only codec is a key frame;
      // of other codecs only the first of the stream (random access then decodes from there, which
      // is slow but right).
      FOURCC handler = s->format.size() >= 40 ? rd32(s->format.data() + 16) : 0;
      if (handler == 0) handler = s->info.fccHandler;
      const bool intra = CodecIsIntraOnly(handler) || handler == BI_BITFIELDS;
      bool anyKey = false;
      for (AviIndexEntry& e : s->index) {
        if (e.flags & kScannedEntry) e.flags = (intra || !anyKey) ? AVIIF_KEYFRAME : 0;
        anyKey |= (e.flags & AVIIF_KEYFRAME) != 0;
      }
      if (!anyKey && !s->index.empty()) s->index.front().flags = AVIIF_KEYFRAME;
      s->info.dwLength = static_cast<DWORD>(std::min<size_t>(s->index.size(), 0x7FFFFFFF));
      s->info.dwStart = 0;
    } else if (s->isAudio()) {
      uint32_t align = s->blockAlign();
      s->samplePrefix.assign(1, 0);
      uint64_t total = 0;
      for (const AviIndexEntry& e : s->index) {
        total += e.size / align;
        s->samplePrefix.push_back(total);
      }
      s->info.dwLength = static_cast<DWORD>(std::min<uint64_t>(total, 0x7FFFFFFF));
      s->info.dwStart = 0;
    }
  }
}

// ---------------------------------------------------------------- writing

HRESULT AviFile::openWrite(const char* path) {
  m_path = path;
  m_writing = true;
  options = DefaultAviWriteOptions();
  fd = ::open(path, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) return AVIERR_FILEOPEN;
  riffCount = 1;
  return AVIERR_OK;
}

HRESULT AviFile::createStream(const AVISTREAMINFO& in, FileStream** stream) {
  if (!m_writing) return AVIERR_READONLY;
  if (anyWritten || streams.size() >= kMaxStreams) return AVIERR_UNSUPPORTED;
  if (in.fccType != streamtypeVIDEO && in.fccType != streamtypeAUDIO) return AVIERR_UNSUPPORTED;
  auto s = std::make_unique<FileStream>(this, static_cast<uint32_t>(streams.size()));
  s->info = in;
  s->info.dwLength = 0;
  s->info.dwStart = 0;
  s->info.szName[sizeof s->info.szName - 1] = 0;
  if (s->info.dwScale == 0 && s->isVideo()) s->info.dwScale = 1;
  if (s->info.dwRate == 0 && s->isVideo()) s->info.dwRate = 25;
  *stream = s.get();
  streams.push_back(std::move(s));
  return AVIERR_OK;
}

bool AviFile::writeAll(const void* data, size_t size) {
  if (!writeAllAt(m_pos, data, size)) return false;
  m_pos += size;
  return true;
}

bool AviFile::writeAllAt(uint64_t pos, const void* data, size_t size) {
  const auto* p = static_cast<const uint8_t*>(data);
  while (size > 0) {
    ssize_t n = ::pwrite(fd, p, size, static_cast<off_t>(pos));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    p += n;
    size -= static_cast<size_t>(n);
    pos += static_cast<uint64_t>(n);
  }
  return true;
}

std::vector<uint8_t> AviFile::buildHeader(bool /*final*/) {
  const FileStream* video = nullptr;
  for (auto& s : streams) {
    if (s->isVideo()) {
      video = s.get();
      break;
    }
  }
  uint32_t width = 0, height = 0, usPerFrame = 0, frames = 0, maxChunk = 0;
  double bytesPerSec = 0;
  if (video != nullptr) {
    if (video->format.size() >= 40) {
      BITMAPINFOHEADER bih;
      std::memcpy(&bih, video->format.data(), sizeof bih);
      width = static_cast<uint32_t>(bih.biWidth);
      height = static_cast<uint32_t>(bih.biHeight < 0 ? -static_cast<int64_t>(bih.biHeight) : bih.biHeight);
    }
    if (video->info.dwRate > 0) {
      usPerFrame = static_cast<uint32_t>(1000000.0 * video->info.dwScale / video->info.dwRate + 0.5);
    }
    frames = riffCount > 1 ? m_firstRiffFrames : static_cast<uint32_t>(video->index.size());
  }
  for (auto& s : streams) {
    maxChunk = std::max(maxChunk, s->maxChunk);
    if (s->info.dwScale > 0) {
      double rate = static_cast<double>(s->info.dwRate) / s->info.dwScale;
      bytesPerSec += s->isAudio() ? rate * s->blockAlign() : rate * s->maxChunk;
    }
  }
  Out o;
  size_t riff = o.begin(kRIFF, kAVI);
  size_t hdrl = o.begin(kLIST, kHdrl);
  size_t avih = o.begin(kAvih);
  o.u32(usPerFrame);
  o.u32(static_cast<uint32_t>(std::min(bytesPerSec, 4e9)));
  o.u32(0);
  uint32_t flags = 0x800 /* TRUSTCKTYPE */;
  if (options.writeIdx1) flags |= 0x10 /* HASINDEX */;
  if (streams.size() > 1) flags |= 0x100 /* ISINTERLEAVED */;
  o.u32(flags);
  o.u32(frames);
  o.u32(0);
  o.u32(static_cast<uint32_t>(streams.size()));
  o.u32(maxChunk + 8);
  o.u32(width);
  o.u32(height);
  o.zeros(16);
  o.end(avih);
  for (auto& s : streams) {
    size_t strl = o.begin(kLIST, kStrl);
    size_t strh = o.begin(kStrh);
    const AVISTREAMINFO& in = s->info;
    o.u32(in.fccType);
    o.u32(s->isVideo() && !s->compressedTag ? 0 : in.fccHandler);
    o.u32(in.dwFlags);
    o.u16(in.wPriority);
    o.u16(in.wLanguage);
    o.u32(in.dwInitialFrames);
    o.u32(in.dwScale);
    o.u32(in.dwRate);
    o.u32(0);
    o.u32(static_cast<uint32_t>(std::min<uint64_t>(s->totalSamples, 0xFFFFFFFFu)));
    o.u32(std::max(in.dwSuggestedBufferSize, s->maxChunk));
    o.u32(in.dwQuality == 0 ? 0xFFFFFFFFu : in.dwQuality);
    o.u32(s->isAudio() ? s->blockAlign() : in.dwSampleSize);
    o.u16(static_cast<uint16_t>(in.rcFrame.left));
    o.u16(static_cast<uint16_t>(in.rcFrame.top));
    o.u16(static_cast<uint16_t>(in.rcFrame.right));
    o.u16(static_cast<uint16_t>(in.rcFrame.bottom));
    o.end(strh);
    size_t strf = o.begin(kStrf);
    o.raw(s->format.data(), s->format.size());
    o.end(strf);
    if (in.szName[0] != 0) {
      size_t strn = o.begin(kStrn);
      o.raw(in.szName, std::strlen(in.szName) + 1);
      o.end(strn);
    }
    s->indxPos = o.b.size();
    if (odml && !s->superIndex.empty()) {
      size_t indx = o.begin(kIndx);
      o.u16(4);
      o.u8(0);
      o.u8(0);  // index of indexes
      uint32_t n = static_cast<uint32_t>(std::min<size_t>(s->superIndex.size(), kSuperIndexEntries));
      o.u32(n);
      o.u32(s->chunkId(s->compressedTag));
      o.zeros(12);
      for (uint32_t k = 0; k < n; ++k) {
        o.u64(s->superIndex[k].offset);
        o.u32(s->superIndex[k].size);
        o.u32(s->superIndex[k].duration);
      }
      o.zeros(16 * (kSuperIndexEntries - n));
      o.end(indx);
    } else {
      size_t junk = o.begin(kJunk);
      o.zeros(kSuperIndexBytes);
      o.end(junk);
    }
    o.end(strl);
  }
  size_t odmlList = o.begin(kLIST, kOdml);
  size_t dmlh = o.begin(kDmlh);
  o.u32(video != nullptr ? static_cast<uint32_t>(std::min<uint64_t>(video->totalSamples, 0xFFFFFFFFu)) : 0);
  o.zeros(kDmlhBytes - 4);
  o.end(dmlh);
  o.end(odmlList);
  o.end(hdrl);
  size_t movi = o.begin(kLIST, kMovi);
  (void)movi;
  // Sizes of the first RIFF and its movi list: real once that RIFF is closed, else 0 (to the end).
  uint32_t riffSize = 0, moviSize = 0;
  if (riffCount > 1 || m_finished) {
    riffSize = m_riff1Size;
    moviSize = m_movi1Size;
  }
  std::memcpy(&o.b[riff], &riffSize, 4);
  std::memcpy(&o.b[movi], &moviSize, 4);
  return std::move(o.b);
}

HRESULT AviFile::writeHeader(bool final) {
  std::vector<uint8_t> h = buildHeader(final);
  if (m_headerWritten && h.size() != m_headerSize) return AVIERR_INTERNAL;
  if (!writeAllAt(0, h.data(), h.size())) return AVIERR_FILEWRITE;
  if (!m_headerWritten) {
    m_headerWritten = true;
    m_headerSize = h.size();
    m_pos = h.size();
    m_riffStart = 0;
    m_moviStart = h.size() - 12;
    m_riffBytes = h.size();
  }
  return AVIERR_OK;
}

uint64_t AviFile::segmentIndexBytes() const {
  uint64_t bytes = 0;
  for (auto& s : streams) {
    size_t n = s->index.size() - s->segmentFirst;
    if (n > 0) bytes += 8 + 24 + 8 * n;
  }
  return bytes;
}

HRESULT AviFile::writeChunk(FileStream& s, const void* data, uint32_t size, DWORD flags) {
  if (!m_headerWritten) {
    for (auto& st : streams) {
      if (st->format.empty()) return AVIERR_BADFORMAT;
    }
    anyWritten = true;
    HRESULT hr = writeHeader(false);
    if (hr != AVIERR_OK) {
      anyWritten = false;
      m_headerWritten = false;
      return hr;
    }
  }
  anyWritten = true;
  uint64_t chunk = 8 + uint64_t{size} + (size & 1);
  uint64_t limit = std::clamp<uint64_t>(options.riffLimit, 4096, 0xF0000000ull);
  bool segmentEmpty = true;
  for (auto& st : streams) segmentEmpty &= st->index.size() == st->segmentFirst;
  uint64_t reserve = segmentIndexBytes() + 8 + 24 + 8;
  if (riffCount == 1 && options.writeIdx1) reserve += 8 + 16 * (m_idx1.size() + 1);
  if (!segmentEmpty && m_riffBytes + chunk + reserve > limit) {
    HRESULT hr = endSegment(false);
    if (hr != AVIERR_OK) return hr;
    hr = startSegment();
    if (hr != AVIERR_OK) return hr;
  }
  uint32_t head[2] = {s.chunkId(s.compressedTag), size};
  static const uint8_t kPad = 0;
  iovec iov[3] = {{head, 8}, {const_cast<void*>(data), size}, {const_cast<uint8_t*>(&kPad), size & 1u}};
  int iovcnt = (size & 1) ? 3 : (size > 0 ? 2 : 1);
  if (size == 0) iovcnt = 1;
  uint64_t done = 0;
  while (done < chunk) {
    // Skip what was written already.
    iovec cur[3];
    int n = 0;
    uint64_t skip = done;
    for (int i = 0; i < iovcnt; ++i) {
      if (skip >= iov[i].iov_len) {
        skip -= iov[i].iov_len;
        continue;
      }
      cur[n].iov_base = static_cast<uint8_t*>(iov[i].iov_base) + skip;
      cur[n].iov_len = iov[i].iov_len - skip;
      skip = 0;
      ++n;
    }
    ssize_t w = ::pwritev(fd, cur, n, static_cast<off_t>(m_pos + done));
    if (w < 0 && errno == EINTR) continue;
    if (w <= 0) {
      // Keep the file whole up to the last complete chunk.
      if (::ftruncate(fd, static_cast<off_t>(m_pos)) != 0) {
        // nothing more to do: the reader stops at the partial chunk
      }
      return AVIERR_FILEWRITE;
    }
    done += static_cast<uint64_t>(w);
  }
  bool key = (flags & AVIIF_KEYFRAME) != 0;
  s.index.push_back(AviIndexEntry{m_pos + 8, size, key ? AVIIF_KEYFRAME : 0u});
  if (riffCount == 1) {
    m_idx1.push_back(Idx1Entry{head[0], key ? AVIIF_KEYFRAME : 0u,
                               static_cast<uint32_t>(m_pos - (m_moviStart + 8)), size});
  }
  s.maxChunk = std::max(s.maxChunk, size);
  m_pos += chunk;
  m_riffBytes += chunk;
  return AVIERR_OK;
}

HRESULT AviFile::endSegment(bool last) {
  HRESULT result = AVIERR_OK;
  if (!last) odml = true;
  if (odml) {
    for (auto& s : streams) {
      size_t first = s->segmentFirst, n = s->index.size() - first;
      if (n == 0) continue;
      Out o;
      char d0 = static_cast<char>('0' + (s->m_number / 10) % 10),
           d1 = static_cast<char>('0' + s->m_number % 10);
      size_t ix = o.begin(makeFourCC('i', 'x', d0, d1));
      o.u16(2);
      o.u8(0);
      o.u8(1);  // index of chunks
      o.u32(static_cast<uint32_t>(n));
      o.u32(s->chunkId(s->compressedTag));
      o.u64(m_riffStart);
      o.u32(0);
      uint64_t duration = 0;
      for (size_t i = first; i < first + n; ++i) {
        const AviIndexEntry& e = s->index[i];
        o.u32(static_cast<uint32_t>(e.offset - m_riffStart));
        o.u32(e.size | ((e.flags & AVIIF_KEYFRAME) ? 0 : kNotKeyBit));
        duration += s->isAudio() ? e.size / s->blockAlign() : 1;
      }
      o.end(ix);
      uint64_t at = m_pos;
      if (!writeAll(o.b.data(), o.b.size())) {
        if (::ftruncate(fd, static_cast<off_t>(at)) != 0) {
        }
        m_pos = at;
        result = AVIERR_FILEWRITE;
        break;
      }
      s->superIndex.push_back(
          FileStream::SuperEntry{at, static_cast<uint32_t>(o.b.size()),
                                 static_cast<uint32_t>(std::min<uint64_t>(duration, 0xFFFFFFFFu))});
    }
  }
  uint32_t moviSize = static_cast<uint32_t>(m_pos - (m_moviStart + 8));
  if (riffCount == 1) {
    m_movi1Size = moviSize;
    for (auto& s : streams) {
      if (s->isVideo()) {
        m_firstRiffFrames = static_cast<uint32_t>(s->index.size());
        break;
      }
    }
    if (options.writeIdx1) {
      Out o;
      size_t idx = o.begin(kIdx1);
      for (const Idx1Entry& e : m_idx1) {
        o.u32(e.id);
        o.u32(e.flags);
        o.u32(e.offset);
        o.u32(e.size);
      }
      o.end(idx);
      uint64_t at = m_pos;
      if (!writeAll(o.b.data(), o.b.size())) {
        if (::ftruncate(fd, static_cast<off_t>(at)) != 0) {
        }
        m_pos = at;
        result = AVIERR_FILEWRITE;
      }
    }
    m_idx1.clear();
    m_idx1.shrink_to_fit();
    m_riff1Size = static_cast<uint32_t>(m_pos - 8);
  } else {
    uint32_t riffSize = static_cast<uint32_t>(m_pos - (m_riffStart + 8));
    if (!writeAllAt(m_moviStart + 4, &moviSize, 4) || !writeAllAt(m_riffStart + 4, &riffSize, 4)) {
      result = AVIERR_FILEWRITE;
    }
  }
  for (auto& s : streams) s->segmentFirst = s->index.size();
  return result;
}

HRESULT AviFile::startSegment() {
  ++riffCount;
  // The first RIFF is closed now: its sizes and the index so far go into the header.
  HRESULT hr = writeHeader(false);
  if (hr != AVIERR_OK) return hr;
  uint64_t at = m_pos;
  uint32_t h[6] = {kRIFF, 0, kAVIX, kLIST, 0, kMovi};
  if (!writeAll(h, sizeof h)) {
    if (::ftruncate(fd, static_cast<off_t>(at)) != 0) {
    }
    m_pos = at;
    --riffCount;
    return AVIERR_FILEWRITE;
  }
  m_riffStart = at;
  m_moviStart = at + 12;
  m_riffBytes = sizeof h;
  return AVIERR_OK;
}

HRESULT AviFile::finish() {
  if (m_finished) return m_finishResult;
  if (!m_writing || fd < 0) {
    m_finished = true;
    return AVIERR_OK;
  }
  HRESULT result = AVIERR_OK;
  if (!m_headerWritten) {
    for (auto& s : streams) {
      if (s->format.empty()) s->format.assign(s->isVideo() ? 40 : 18, 0);
    }
    anyWritten = true;
    result = writeHeader(false);
  }
  if (m_headerWritten) {
    HRESULT hr = endSegment(true);
    if (hr != AVIERR_OK) result = hr;
    m_finished = true;
    hr = writeHeader(true);
    if (hr != AVIERR_OK) result = hr;
  }
  m_finished = true;
  // Room reserved past the end (AVIFilePreallocate) and never used goes back to the file system.
  if (m_headerWritten && ::ftruncate(fd, static_cast<off_t>(m_pos)) != 0 && result == AVIERR_OK) {
    result = AVIERR_FILEWRITE;
  }
  if (::close(fd) != 0 && result == AVIERR_OK) result = AVIERR_FILEWRITE;
  fd = -1;
  m_finishResult = result;
  return result;
}

// ---------------------------------------------------------------- the operations

void AVIFileInit() { ++g_libraryUsers; }
void AVIFileExit() {
  if (g_libraryUsers > 0) --g_libraryUsers;
}

HRESULT AVIFileOpenA(PAVIFILE* ppfile, const char* path, UINT mode, const void* handler) {
  if (ppfile == nullptr) return AVIERR_BADPARAM;
  *ppfile = nullptr;
  if (path == nullptr || handler != nullptr) return AVIERR_BADPARAM;
  auto* f = new (std::nothrow) AviFile();
  if (f == nullptr) return AVIERR_MEMORY;
  HRESULT hr;
  if ((mode & (OF_WRITE | OF_READWRITE)) != 0) {
    if ((mode & OF_CREATE) == 0) {
      delete f;
      return AVIERR_UNSUPPORTED;  // editing an existing file is not offered
    }
    hr = f->openWrite(path);
  } else {
    hr = f->openRead(path);
  }
  if (hr != AVIERR_OK) {
    delete f;
    return hr;
  }
  *ppfile = f;
  return AVIERR_OK;
}

ULONG AVIFileAddRef(PAVIFILE file) { return file ? file->addRef() : 0; }
ULONG AVIFileRelease(PAVIFILE file) { return file ? file->release() : 0; }

HRESULT AVIFileClose(PAVIFILE file) {
  if (file == nullptr) return AVIERR_BADHANDLE;
  HRESULT hr = file->finish();
  file->release();
  return hr;
}

HRESULT AVIFileGetStream(PAVIFILE file, PAVISTREAM* stream, DWORD fccType, LONG index) {
  if (stream == nullptr) return AVIERR_BADPARAM;
  *stream = nullptr;
  if (file == nullptr) return AVIERR_BADHANDLE;
  if (index < 0) return AVIERR_NODATA;
  LONG k = 0;
  for (auto& s : file->streams) {
    if (s->info.fccType == 0) continue;
    if (fccType != 0 && s->info.fccType != fccType) continue;
    if (k++ == index) {
      file->addRef();
      *stream = s.get();
      return AVIERR_OK;
    }
  }
  return AVIERR_NODATA;
}

HRESULT AVIFileCreateStreamA(PAVIFILE file, PAVISTREAM* stream, const AVISTREAMINFO* info) {
  if (stream == nullptr) return AVIERR_BADPARAM;
  *stream = nullptr;
  if (file == nullptr) return AVIERR_BADHANDLE;
  if (info == nullptr) return AVIERR_BADPARAM;
  FileStream* s = nullptr;
  HRESULT hr = file->createStream(*info, &s);
  if (hr != AVIERR_OK) return hr;
  file->addRef();
  *stream = s;
  return AVIERR_OK;
}

HRESULT AVIFileSetWriteOptions(PAVIFILE file, const AviWriteOptions& options) {
  if (file == nullptr) return AVIERR_BADHANDLE;
  if (!file->writing() || file->anyWritten) return AVIERR_BADPARAM;
  file->options = options;
  return AVIERR_OK;
}

HRESULT AVIFilePreallocate(PAVIFILE file, uint64_t bytes) {
  if (file == nullptr) return AVIERR_BADHANDLE;
  if (!file->writing() || file->fd < 0) return AVIERR_READONLY;
  if (bytes == 0) return AVIERR_OK;
  if (::fallocate(file->fd, FALLOC_FL_KEEP_SIZE, 0, static_cast<off_t>(bytes)) != 0) {
    if (errno == EOPNOTSUPP || errno == ENOSYS) return AVIERR_OK;  // the file system cannot reserve
    return AVIERR_FILEWRITE;
  }
  return AVIERR_OK;
}

ULONG AVIStreamAddRef(PAVISTREAM stream) { return stream ? stream->addRef() : 0; }
ULONG AVIStreamRelease(PAVISTREAM stream) { return stream ? stream->release() : 0; }

LONG AVIStreamStart(PAVISTREAM stream) {
  if (stream == nullptr) return -1;
  return static_cast<LONG>(stream->fileStream()->info.dwStart);
}

LONG AVIStreamLength(PAVISTREAM stream) {
  if (stream == nullptr) return -1;
  return static_cast<LONG>(stream->fileStream()->info.dwLength);
}

HRESULT AVIStreamReadFormat(PAVISTREAM stream, LONG /*pos*/, void* format, LONG* size) {
  if (stream == nullptr) return AVIERR_BADHANDLE;
  if (size == nullptr) return AVIERR_BADPARAM;
  const std::vector<uint8_t>& f = stream->fileStream()->format;
  if (f.empty()) return AVIERR_NODATA;
  if (format == nullptr) {
    *size = static_cast<LONG>(f.size());
    return AVIERR_OK;
  }
  if (*size < 0) return AVIERR_BADPARAM;
  size_t n = std::min<size_t>(static_cast<size_t>(*size), f.size());
  std::memcpy(format, f.data(), n);
  *size = static_cast<LONG>(n);
  return AVIERR_OK;
}

HRESULT AVIStreamInfoA(PAVISTREAM stream, AVISTREAMINFO* info, LONG size) {
  if (stream == nullptr) return AVIERR_BADHANDLE;
  if (info == nullptr || size < 0) return AVIERR_BADPARAM;
  const AVISTREAMINFO& in = stream->fileStream()->info;
  std::memcpy(info, &in, std::min<size_t>(static_cast<size_t>(size), sizeof in));
  return AVIERR_OK;
}

HRESULT AVIStreamSetFormat(PAVISTREAM stream, LONG /*pos*/, const void* format, LONG size) {
  if (stream == nullptr) return AVIERR_BADHANDLE;
  return stream->setFormat(format, size);
}

HRESULT AVIStreamWrite(PAVISTREAM stream, LONG pos, LONG samples, const void* buffer, LONG bytes, DWORD flags,
                       LONG* samplesWritten, LONG* bytesWritten) {
  if (stream == nullptr) return AVIERR_BADHANDLE;
  return stream->write(pos, samples, buffer, bytes, flags, samplesWritten, bytesWritten);
}

HRESULT AVIStreamRead(PAVISTREAM stream, LONG pos, LONG samples, void* buffer, LONG bytes, LONG* bytesRead,
                      LONG* samplesRead) {
  if (bytesRead) *bytesRead = 0;
  if (samplesRead) *samplesRead = 0;
  if (stream == nullptr) return AVIERR_BADHANDLE;
  FileStream* s = stream->fileStream();
  if (pos < 0 || samples < 0 || bytes < 0) return AVIERR_BADPARAM;
  std::vector<uint8_t> data;
  if (s->isAudio()) {
    // Samples pos.. from the chunks that hold them.
    uint32_t align = s->blockAlign();
    uint64_t want = static_cast<uint64_t>(samples);
    if (buffer != nullptr) want = std::min<uint64_t>(want, static_cast<uint64_t>(bytes) / align);
    auto it = std::upper_bound(s->samplePrefix.begin(), s->samplePrefix.end(), static_cast<uint64_t>(pos));
    if (it == s->samplePrefix.begin() || it == s->samplePrefix.end()) return AVIERR_NODATA;
    size_t i = static_cast<size_t>(it - s->samplePrefix.begin()) - 1;
    uint64_t cur = static_cast<uint64_t>(pos), got = 0;
    while (got < want && i < s->index.size()) {
      uint64_t inChunk = s->samplePrefix[i + 1] - cur;
      uint64_t skip = cur - s->samplePrefix[i];
      uint64_t take = std::min(inChunk, want - got);
      if (buffer != nullptr) {
        if (!s->readEntry(i, data)) return AVIERR_FILEREAD;
        std::memcpy(static_cast<uint8_t*>(buffer) + got * align, data.data() + skip * align, take * align);
      }
      got += take;
      cur += take;
      ++i;
    }
    if (bytesRead) *bytesRead = static_cast<LONG>(got * align);
    if (samplesRead) *samplesRead = static_cast<LONG>(got);
    return AVIERR_OK;
  }
  const AviIndexEntry* e = s->entry(pos);
  if (e == nullptr) return AVIERR_NODATA;
  if (buffer == nullptr) {
    if (bytesRead) *bytesRead = static_cast<LONG>(e->size);
    if (samplesRead) *samplesRead = 1;
    return AVIERR_OK;
  }
  if (static_cast<uint64_t>(bytes) < e->size) return AVIERR_BUFFERTOOSMALL;
  if (!s->readEntry(static_cast<size_t>(pos), data)) return AVIERR_FILEREAD;
  if (!data.empty()) std::memcpy(buffer, data.data(), data.size());
  if (bytesRead) *bytesRead = static_cast<LONG>(data.size());
  if (samplesRead) *samplesRead = 1;
  return AVIERR_OK;
}

BOOL AVIStreamIsKeyFrame(PAVISTREAM stream, LONG pos) {
  if (stream == nullptr) return FALSE;
  const AviIndexEntry* e = stream->fileStream()->entry(pos);
  return e != nullptr && (e->flags & AVIIF_KEYFRAME) ? TRUE : FALSE;
}

const AviIndexEntry* AVIStreamIndex(PAVISTREAM stream, size_t* count) {
  if (count) *count = 0;
  if (stream == nullptr) return nullptr;
  FileStream* s = stream->fileStream();
  if (count) *count = s->index.size();
  return s->index.data();
}

AviIndexSource AVIFileIndexSource(PAVIFILE file) { return file ? file->indexSource : AviIndexSource::None; }
BOOL AVIFileIsOpenDML(PAVIFILE file) { return file && file->odml ? TRUE : FALSE; }
int AVIFileRiffCount(PAVIFILE file) { return file ? file->riffCount : 0; }

}  // namespace tessaron
