// Writing an AVI file.
//
// Layout written:
//   RIFF 'AVI '  LIST 'hdrl' (avih, per stream LIST 'strl' (strh, strf, [strn], JUNK/indx), LIST 'odml'
//   (dmlh))
//                LIST 'movi' (##dc/##db/##wb chunks [, ix## when the file turned OpenDML]) idx1
//   RIFF 'AVIX'  LIST 'movi' (chunks, ix##)      ... one per further RIFF
// The header has a fixed size once the first chunk is written; it is rewritten in place whenever a
// RIFF is closed and when the file is finished. Sizes of the RIFF and movi lists still being written
// are 0 on disk, which readers (ours and others) take as "up to the end of the file".
#include "avifile/avi_writer.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>

#include "avifile/riff.h"
#include "platform/file_placement.h"

namespace tessaron {

using namespace riff;

namespace {

constexpr uint32_t kSuperIndexEntries = 256;
constexpr uint32_t kSuperIndexBytes = 24 + 16 * kSuperIndexEntries;
constexpr uint32_t kDmlhBytes = 248;
constexpr size_t kMaxFormat = 1u << 20;
constexpr size_t kMaxStreams = 100;
constexpr uint32_t kMaxVideoGap = 1u << 20;

std::mutex g_optionsMutex;
AviWriteOptions g_defaultOptions;

// Whether name is ".BASE.XXXXXXXX.part" (eight lower-case hex digits), the name open() gives a new file
// made beside an old one.
bool IsPartNameOf(const std::string& name, const std::string& base) {
  const std::string head = "." + base + ".";
  constexpr size_t kDigits = 8;
  if (name.size() != head.size() + kDigits + 5 || name.compare(0, head.size(), head) != 0 ||
      name.compare(name.size() - 5, 5, ".part") != 0)
    return false;
  for (size_t i = head.size(); i < head.size() + kDigits; ++i) {
    const char c = name[i];
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  return true;
}

// Removes the files a recording to folder/base left behind when it was killed before its first frame:
// ".BASE.XXXXXXXX.part" files of this user that hold nothing (the first chunk renames the file into
// place) and whose lock can be taken (a live recording holds its own until it ends). A .part file that
// holds data is left: it is a recording that could not be put in place, kept for its owner.
void RemoveStaleParts(const std::string& folder, const std::string& base) {
  DIR* dir = ::opendir(folder.empty() ? "." : folder.c_str());
  if (dir == nullptr) return;
  const int dfd = ::dirfd(dir);
  while (const dirent* entry = ::readdir(dir)) {
    const std::string name = entry->d_name;
    if (!IsPartNameOf(name, base)) continue;
    UniqueFd fd(::openat(dfd, name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
    struct stat st {};
    if (!fd || ::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode) || st.st_uid != ::geteuid() ||
        st.st_nlink != 1 || st.st_size != 0)
      continue;
    if (::flock(fd.get(), LOCK_EX | LOCK_NB) != 0) continue;  // a recording writes it now
    // Still the file that was checked (not replaced by another under the same name meanwhile).
    struct stat now {};
    if (::fstatat(dfd, name.c_str(), &now, AT_SYMLINK_NOFOLLOW) == 0 && now.st_dev == st.st_dev &&
        now.st_ino == st.st_ino)
      ::unlinkat(dfd, name.c_str(), 0);
  }
  ::closedir(dir);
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

// ---------------------------------------------------------------- opening, streams

HRESULT AviFile::openWrite(const char* path) {
  m_path = path;
  m_writer = std::make_unique<AviWriter>(*this);
  HRESULT hr = m_writer->open();
  if (hr != AVIERR_OK) return hr;
  riffCount = 1;
  return AVIERR_OK;
}

AviWriter::AviWriter(AviFile& file) : options(DefaultAviWriteOptions()), m_file(file) {}

HRESULT AviWriter::open() {
  const std::string& target = m_file.path();
  // A folder, FIFO, socket or device is not replaced by a file (a link is: it is never followed).
  if (std::string why = OutputRefusal(target); !why.empty()) {
    struct stat st {};
    SetAviError(::stat(target.c_str(), &st) == 0 && S_ISDIR(st.st_mode) ? EISDIR : EINVAL, why);
    return AVIERR_FILEOPEN;
  }
  const TargetParts parts = SplitTarget(target);
  RemoveStaleParts(parts.folder, parts.base);
  // Nothing of that name yet: the file is made under its own name (and removed again by a discard).
  m_file.m_fd = UniqueFd(::open(target.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666));
  if (m_file.m_fd) {
    m_placed = m_createdHere = true;
    return AVIERR_OK;
  }
  if (errno == EEXIST) {
    // An empty file of ours (one that a capture file allocation made, with its room reserved) holds
    // nothing to keep: it is written in place. Another user's file is never written into: it is
    // replaced (below) by a file of our own.
    struct stat old {};
    if (::lstat(target.c_str(), &old) == 0 && S_ISREG(old.st_mode) && old.st_size == 0 &&
        old.st_uid == ::geteuid() && old.st_nlink == 1) {
      UniqueFd fd(::open(target.c_str(), O_WRONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
      struct stat now {};
      if (fd && ::fstat(fd.get(), &now) == 0 && now.st_dev == old.st_dev && now.st_ino == old.st_ino &&
          S_ISREG(now.st_mode) && now.st_size == 0) {
        ::fcntl(fd.get(), F_SETFL, ::fcntl(fd.get(), F_GETFL) & ~O_NONBLOCK);
        m_file.m_fd = std::move(fd);
        m_placed = true;
        return AVIERR_OK;
      }
    }
    errno = EEXIST;
  }
  if (errno != EEXIST) {
    const int e = errno;
    SetAviError(e, "cannot create " + target + ": " + std::strerror(e));
    return AVIERR_FILEOPEN;
  }
  // An old file is there: the new one is made as ".NAME.XXXXXXXX.part" in the same folder (so that
  // the rename stays on one file system) and takes the old one's place with its first chunk. It is
  // locked (flock) while it is written, so that another recording to the same target, which first
  // removes what killed recordings left (above), leaves it alone.
  m_file.m_fd = CreateTempBeside(target, &m_tempPath);
  if (!m_file.m_fd) {
    const int e = errno;
    SetAviError(e, "cannot create " + target + ": " + std::strerror(e));
    return AVIERR_FILEOPEN;
  }
  return AVIERR_OK;
}

HRESULT AviWriter::writeFailed(int e) {
  m_anyFailure = true;
  if (e == 0) e = EIO;
  SetAviError(e, m_file.path() + ": " + std::strerror(e));
  return AVIERR_FILEWRITE;
}

HRESULT AviWriter::checkStillThere() {
  struct stat st {};
  if (::fstat(m_file.fd(), &st) != 0) return writeFailed(errno);
  if (st.st_nlink == 0) {
    m_anyFailure = true;
    SetAviError(ENOENT, m_file.path() + ": the file was deleted or its folder removed while it was written");
    return AVIERR_FILEWRITE;
  }
  return AVIERR_OK;
}

HRESULT AviWriter::place() {
  if (m_placed) return AVIERR_OK;
  // After the chunk was written: whoever finds the new file under the old name finds a frame. (No
  // fdatasync here: it would stall the recording's first frames; file systems flush a file renamed
  // over another before the rename itself reaches the disk, ext4's auto_da_alloc for one.)
  if (::rename(m_tempPath.c_str(), m_file.path().c_str()) != 0) {
    const int e = errno;
    // The new file is removed when the writer finishes (the old one is left as it was).
    SetAviError(e, "cannot put the recording in place of " + m_file.path() + ": " + std::strerror(e) +
                       " (the old file is left as it was)");
    return AVIERR_FILEWRITE;
  }
  m_placed = true;
  return AVIERR_OK;
}

HRESULT AviWriter::createStream(const AVISTREAMINFO& in, FileStream** stream) {
  auto& streams = m_file.streams;
  if (m_file.anyWritten || streams.size() >= kMaxStreams) return AVIERR_UNSUPPORTED;
  if (in.fccType != streamtypeVIDEO && in.fccType != streamtypeAUDIO) return AVIERR_UNSUPPORTED;
  auto s = std::make_unique<FileStream>(&m_file, static_cast<uint32_t>(streams.size()));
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

HRESULT AviWriter::preallocate(uint64_t bytes) {
  if (!m_file.m_fd) return AVIERR_READONLY;
  if (bytes == 0) return AVIERR_OK;
  if (::fallocate(m_file.fd(), FALLOC_FL_KEEP_SIZE, 0, static_cast<off_t>(bytes)) != 0) {
    const int e = errno;
    if (e == EOPNOTSUPP || e == ENOSYS) return AVIERR_OK;  // the file system cannot reserve
    if (e == ENOSPC) {
      struct statvfs vfs {};
      std::string free;
      if (::fstatvfs(m_file.fd(), &vfs) == 0)
        free = ", " + std::to_string(static_cast<uint64_t>(vfs.f_bavail) * vfs.f_frsize) + " free";
      SetAviError(e, "not enough disk space for " + m_file.path() + " (" + std::to_string(bytes) +
                         " bytes wanted" + free + ")");
      return AVIERR_FILEWRITE;
    }
    return writeFailed(e);
  }
  return AVIERR_OK;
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
    writeState.compressedTag = !(bih.biCompression == BI_RGB || bih.biCompression == BI_BITFIELDS);
    if (info.rcFrame.right == 0 && info.rcFrame.bottom == 0) {
      int64_t h = bih.biHeight < 0 ? -static_cast<int64_t>(bih.biHeight) : bih.biHeight;
      info.rcFrame = RECT{0, 0, bih.biWidth, static_cast<LONG>(std::min<int64_t>(h, INT32_MAX))};
    }
    if (info.fccHandler == 0 && writeState.compressedTag) info.fccHandler = bih.biCompression;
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
  AviWriter* writer = m_file->writer();
  if (writer == nullptr) return AVIERR_READONLY;
  if (bytes < 0 || (bytes > 0 && buffer == nullptr)) return AVIERR_BADPARAM;
  if (format.empty()) return AVIERR_BADFORMAT;
  uint64_t& total = writeState.totalSamples;
  LONG written = 1;
  if (isVideo()) {
    if (pos >= 0) {
      uint64_t p = static_cast<uint64_t>(pos);
      if (p < total) return AVIERR_BADPARAM;
      if (p - total > kMaxVideoGap) return AVIERR_BADPARAM;
      while (total < p) {  // frames left out: empty (dropped) frames keep the timing
        HRESULT hr = writer->writeChunk(*this, nullptr, 0, 0);
        if (hr != AVIERR_OK) return hr;
        ++total;
      }
    }
    HRESULT hr = writer->writeChunk(*this, buffer, static_cast<uint32_t>(bytes), flags);
    if (hr != AVIERR_OK) return hr;
    ++total;
  } else {
    uint32_t align = blockAlign();
    if (bytes % align != 0) return AVIERR_BADSIZE;
    written = static_cast<LONG>(bytes / align);
    (void)samples;
    HRESULT hr = writer->writeChunk(*this, buffer, static_cast<uint32_t>(bytes), flags | AVIIF_KEYFRAME);
    if (hr != AVIERR_OK) return hr;
    total += static_cast<uint64_t>(written);
  }
  info.dwLength = static_cast<DWORD>(std::min<uint64_t>(total, 0xFFFFFFFFu));
  if (samplesWritten) *samplesWritten = written;
  if (bytesWritten) *bytesWritten = bytes;
  return AVIERR_OK;
}

// ---------------------------------------------------------------- the header

bool AviWriter::writeAll(const void* data, size_t size) {
  if (!writeAllAt(m_pos, data, size)) return false;
  m_pos += size;
  return true;
}

bool AviWriter::writeAllAt(uint64_t pos, const void* data, size_t size) {
  return WriteAllAt(m_file.fd(), pos, data, size);
}

void AviWriter::discardFrom(uint64_t at) {
  m_pos = at;
  if (::ftruncate(m_file.fd(), static_cast<off_t>(at)) != 0) m_tailToCut = true;
}

std::vector<uint8_t> AviWriter::buildHeader() {
  const auto& streams = m_file.streams;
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
    frames = m_file.riffCount > 1 ? m_firstRiffFrames : static_cast<uint32_t>(video->index.size());
  }
  for (auto& s : streams) {
    maxChunk = std::max(maxChunk, s->writeState.maxChunk);
    if (s->info.dwScale > 0) {
      double rate = static_cast<double>(s->info.dwRate) / s->info.dwScale;
      bytesPerSec += s->isAudio() ? rate * s->blockAlign() : rate * s->writeState.maxChunk;
    }
  }
  uint32_t flags = kAvifTrustCkType;
  if (options.writeIdx1) flags |= kAvifHasIndex;
  if (streams.size() > 1) flags |= kAvifIsInterleaved;

  ChunkBuilder o;
  size_t riff = o.begin(kRIFF, kAVI);
  size_t hdrl = o.begin(kLIST, kHdrl);
  size_t avih = o.begin(kAvih);
  o.u32(usPerFrame);                                        /* microseconds per frame */
  o.u32(static_cast<uint32_t>(std::min(bytesPerSec, 4e9))); /* max bytes per second */
  o.u32(0);                                                 /* padding granularity */
  o.u32(flags);                                             /* flags */
  o.u32(frames);                                            /* total frames (first RIFF) */
  o.u32(0);                                                 /* initial frames */
  o.u32(static_cast<uint32_t>(streams.size()));             /* streams */
  o.u32(maxChunk + 8);                                      /* suggested buffer size */
  o.u32(width);                                             /* width */
  o.u32(height);                                            /* height */
  o.zeros(16);                                              /* reserved[4] */
  o.end(avih);
  for (auto& s : streams) {
    const AVISTREAMINFO& in = s->info;
    const StreamWriteState& w = s->writeState;
    size_t strl = o.begin(kLIST, kStrl);
    size_t strh = o.begin(kStrh);
    o.u32(in.fccType);                                                             /* type */
    o.u32(s->isVideo() && !w.compressedTag ? 0 : in.fccHandler);                   /* handler */
    o.u32(in.dwFlags);                                                             /* flags */
    o.u16(in.wPriority);                                                           /* priority */
    o.u16(in.wLanguage);                                                           /* language */
    o.u32(in.dwInitialFrames);                                                     /* initial frames */
    o.u32(in.dwScale);                                                             /* scale */
    o.u32(in.dwRate);                                                              /* rate */
    o.u32(0);                                                                      /* start */
    o.u32(static_cast<uint32_t>(std::min<uint64_t>(w.totalSamples, 0xFFFFFFFFu))); /* length */
    o.u32(std::max(in.dwSuggestedBufferSize, w.maxChunk));                         /* suggested buffer size */
    o.u32(in.dwQuality == 0 ? 0xFFFFFFFFu : in.dwQuality);                         /* quality (-1: default) */
    o.u32(s->isAudio() ? s->blockAlign() : in.dwSampleSize);                       /* sample size */
    o.u16(static_cast<uint16_t>(in.rcFrame.left));                                 /* frame left */
    o.u16(static_cast<uint16_t>(in.rcFrame.top));                                  /* frame top */
    o.u16(static_cast<uint16_t>(in.rcFrame.right));                                /* frame right */
    o.u16(static_cast<uint16_t>(in.rcFrame.bottom));                               /* frame bottom */
    o.end(strh);
    size_t strf = o.begin(kStrf);
    o.raw(s->format.data(), s->format.size());
    o.end(strf);
    if (in.szName[0] != 0) {
      size_t strn = o.begin(kStrn);
      o.raw(in.szName, std::strlen(in.szName) + 1);
      o.end(strn);
    }
    // The super index, or room for it while the file is AVI 1.0.
    if (m_file.odml && !w.superIndex.empty()) {
      size_t indx = o.begin(kIndx);
      o.u16(4);              /* longs per entry */
      o.u8(0);               /* index sub-type */
      o.u8(kIndexOfIndexes); /* index type */
      uint32_t n = static_cast<uint32_t>(std::min<size_t>(w.superIndex.size(), kSuperIndexEntries));
      o.u32(n);                           /* entries in use */
      o.u32(s->chunkId(w.compressedTag)); /* chunk id */
      o.zeros(12);                        /* reserved[3] */
      for (uint32_t k = 0; k < n; ++k) {
        o.u64(w.superIndex[k].offset);   /* offset of the ix## chunk */
        o.u32(w.superIndex[k].size);     /* its size */
        o.u32(w.superIndex[k].duration); /* duration (samples) */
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
  o.u32(video != nullptr
            ? static_cast<uint32_t>(std::min<uint64_t>(video->writeState.totalSamples, 0xFFFFFFFFu))
            : 0); /* total frames (all RIFFs) */
  o.zeros(kDmlhBytes - 4);
  o.end(dmlh);
  o.end(odmlList);
  o.end(hdrl);
  size_t movi = o.begin(kLIST, kMovi);
  // Sizes of the first RIFF and its movi list: real once that RIFF is closed, else 0 (to the end).
  uint32_t riffSize = 0, moviSize = 0;
  if (m_file.riffCount > 1 || m_finished) {
    riffSize = m_riff1Size;
    moviSize = m_movi1Size;
  }
  o.put32(riff, riffSize);
  o.put32(movi, moviSize);
  return o.take();
}

HRESULT AviWriter::writeHeader() {
  std::vector<uint8_t> h = buildHeader();
  if (m_headerWritten && h.size() != m_headerSize) return AVIERR_INTERNAL;
  if (!writeAllAt(0, h.data(), h.size())) return writeFailed(errno);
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

// ---------------------------------------------------------------- chunks and segments

uint64_t AviWriter::segmentIndexBytes() const {
  uint64_t bytes = 0;
  for (auto& s : m_file.streams) {
    size_t n = s->index.size() - s->writeState.segmentFirst;
    if (n > 0) bytes += 8 + 24 + 8 * n;
  }
  return bytes;
}

HRESULT AviWriter::writeChunk(FileStream& s, const void* data, uint32_t size, DWORD flags) {
  auto& streams = m_file.streams;
  if (!m_headerWritten) {
    for (auto& st : streams) {
      if (st->format.empty()) return AVIERR_BADFORMAT;
    }
    m_file.anyWritten = true;
    HRESULT hr = writeHeader();
    if (hr != AVIERR_OK) {
      m_file.anyWritten = false;
      m_headerWritten = false;
      return hr;
    }
  }
  m_file.anyWritten = true;
  if (HRESULT hr = checkStillThere(); hr != AVIERR_OK) return hr;
  uint64_t chunk = 8 + uint64_t{size} + (size & 1);
  uint64_t limit = std::clamp<uint64_t>(options.riffLimit, 4096, 0xF0000000ull);
  bool segmentEmpty = true;
  for (auto& st : streams) segmentEmpty &= st->index.size() == st->writeState.segmentFirst;
  uint64_t reserve = segmentIndexBytes() + 8 + 24 + 8;
  if (m_file.riffCount == 1 && options.writeIdx1) reserve += 8 + 16 * (m_idx1.size() + 1);
  if (!segmentEmpty && m_riffBytes + chunk + reserve > limit) {
    HRESULT hr = endSegment(false);
    if (hr != AVIERR_OK) return hr;
    hr = startSegment();
    if (hr != AVIERR_OK) return hr;
  }
  uint32_t head[2] = {s.chunkId(s.writeState.compressedTag), size};
  m_sink.attach(m_file.fd(), options.directWrites, options.writeBehindBytes);
  if (!m_sink.writeChunk(m_pos, head, data, size)) {
    const int e = errno;
    discardFrom(m_pos);  // keep the file whole up to the last complete chunk
    return writeFailed(e);
  }
  if (!m_placed) {
    if (HRESULT hr = place(); hr != AVIERR_OK) {
      discardFrom(m_pos);
      return hr;
    }
  }
  m_anyChunk = true;
  bool key = (flags & AVIIF_KEYFRAME) != 0;
  s.index.push_back(AviIndexEntry{m_pos + 8, size, key ? AVIIF_KEYFRAME : 0u});
  if (m_file.riffCount == 1) {
    m_idx1.push_back(Idx1Entry{head[0], key ? AVIIF_KEYFRAME : 0u,
                               static_cast<uint32_t>(m_pos - (m_moviStart + 8)), size});
  }
  s.writeState.maxChunk = std::max(s.writeState.maxChunk, size);
  m_pos += chunk;
  m_riffBytes += chunk;
  m_sink.afterChunk(m_pos);
  return AVIERR_OK;
}

// The header has room for kSuperIndexEntries entries a stream. A stream with more (more RIFFs than
// that) keeps the first ones there, and its last entry there points at a super index of its own, in
// the last movi list, with the rest: readers follow an entry that names an index of indexes.
HRESULT AviWriter::chainSuperIndexes() {
  for (auto& s : m_file.streams) {
    StreamWriteState& w = s->writeState;
    if (w.superIndex.size() <= kSuperIndexEntries) continue;
    const size_t first = kSuperIndexEntries - 1;
    ChunkBuilder o;
    size_t indx = o.begin(kIndx);
    o.u16(4);                                                  /* longs per entry */
    o.u8(0);                                                   /* index sub-type */
    o.u8(kIndexOfIndexes);                                     /* index type */
    o.u32(static_cast<uint32_t>(w.superIndex.size() - first)); /* entries in use */
    o.u32(s->chunkId(w.compressedTag));                        /* chunk id */
    o.zeros(12);                                               /* reserved[3] */
    uint64_t duration = 0;
    for (size_t k = first; k < w.superIndex.size(); ++k) {
      o.u64(w.superIndex[k].offset);   /* offset of the ix## chunk */
      o.u32(w.superIndex[k].size);     /* its size */
      o.u32(w.superIndex[k].duration); /* duration (samples) */
      duration += w.superIndex[k].duration;
    }
    o.end(indx);
    const uint64_t at = m_pos;
    if (!writeAll(o.data(), o.size())) {
      discardFrom(at);
      return AVIERR_FILEWRITE;
    }
    w.superIndex.resize(first);
    w.superIndex.push_back(
        StreamWriteState::SuperEntry{at, static_cast<uint32_t>(o.size()),
                                     static_cast<uint32_t>(std::min<uint64_t>(duration, 0xFFFFFFFFu))});
  }
  return AVIERR_OK;
}

HRESULT AviWriter::endSegment(bool last) {
  auto& streams = m_file.streams;
  HRESULT result = AVIERR_OK;
  if (!last) m_file.odml = true;
  if (m_file.odml) {
    for (auto& s : streams) {
      StreamWriteState& w = s->writeState;
      size_t first = w.segmentFirst, n = s->index.size() - first;
      if (n == 0) continue;
      ChunkBuilder o;
      size_t ix = o.begin(StandardIndexId(s->m_number));
      o.u16(2);                           /* longs per entry */
      o.u8(0);                            /* index sub-type */
      o.u8(kIndexOfChunks);               /* index type */
      o.u32(static_cast<uint32_t>(n));    /* entries in use */
      o.u32(s->chunkId(w.compressedTag)); /* chunk id */
      o.u64(m_riffStart);                 /* base offset */
      o.u32(0);                           /* reserved */
      uint64_t duration = 0;
      for (size_t i = first; i < first + n; ++i) {
        const AviIndexEntry& e = s->index[i];
        o.u32(static_cast<uint32_t>(e.offset - m_riffStart));               /* offset */
        o.u32(e.size | ((e.flags & AVIIF_KEYFRAME) ? 0 : kNotKeyFrameBit)); /* size, key bit */
        duration += s->isAudio() ? e.size / s->blockAlign() : 1;
      }
      o.end(ix);
      uint64_t at = m_pos;
      if (!writeAll(o.data(), o.size())) {
        result = writeFailed(errno);
        discardFrom(at);
        break;
      }
      w.superIndex.push_back(
          StreamWriteState::SuperEntry{at, static_cast<uint32_t>(o.size()),
                                       static_cast<uint32_t>(std::min<uint64_t>(duration, 0xFFFFFFFFu))});
    }
    if (last && result == AVIERR_OK) result = chainSuperIndexes();
  }
  uint32_t moviSize = static_cast<uint32_t>(m_pos - (m_moviStart + 8));
  if (m_file.riffCount == 1) {
    m_movi1Size = moviSize;
    for (auto& s : streams) {
      if (s->isVideo()) {
        m_firstRiffFrames = static_cast<uint32_t>(s->index.size());
        break;
      }
    }
    if (options.writeIdx1) {
      ChunkBuilder o;
      size_t idx = o.begin(kIdx1);
      for (const Idx1Entry& e : m_idx1) {
        o.u32(e.id);     /* chunk id */
        o.u32(e.flags);  /* flags */
        o.u32(e.offset); /* offset from 'movi' */
        o.u32(e.size);   /* size */
      }
      o.end(idx);
      uint64_t at = m_pos;
      if (!writeAll(o.data(), o.size())) {
        result = writeFailed(errno);
        discardFrom(at);
      }
    }
    m_idx1.clear();
    m_idx1.shrink_to_fit();
    m_riff1Size = static_cast<uint32_t>(m_pos - 8);
  } else {
    uint32_t riffSize = static_cast<uint32_t>(m_pos - (m_riffStart + 8));
    if (!writeAllAt(m_moviStart + 4, &moviSize, 4) || !writeAllAt(m_riffStart + 4, &riffSize, 4)) {
      result = writeFailed(errno);
    }
  }
  for (auto& s : streams) s->writeState.segmentFirst = s->index.size();
  return result;
}

HRESULT AviWriter::startSegment() {
  ++m_file.riffCount;
  // The first RIFF is closed now: its sizes and the index so far go into the header.
  HRESULT hr = writeHeader();
  if (hr != AVIERR_OK) return hr;
  uint64_t at = m_pos;
  uint32_t h[6] = {kRIFF, 0 /* size: to the end until closed */, kAVIX, kLIST, 0 /* likewise */, kMovi};
  if (!writeAll(h, sizeof h)) {
    hr = writeFailed(errno);
    discardFrom(at);
    --m_file.riffCount;
    return hr;
  }
  m_riffStart = at;
  m_moviStart = at + 12;
  m_riffBytes = sizeof h;
  return AVIERR_OK;
}

HRESULT AviWriter::finish() {
  if (m_finishCalled) return m_finishResult;
  m_finishCalled = true;
  // What is left (indexes, the header) goes through the page cache.
  m_sink.endDirect();
  if (!m_file.m_fd) return AVIERR_OK;
  if (m_discard && !m_anyChunk) {
    // A start that failed: the new file goes; an old one of that name was never touched (an empty one
    // written in place is left empty).
    if (m_placed && !m_createdHere) {
      if (::ftruncate(m_file.fd(), 0) != 0) m_finishResult = writeFailed(errno);
      m_file.m_fd.reset();
      return m_finishResult;
    }
    m_file.m_fd.reset();
    ::unlink(m_placed ? m_file.path().c_str() : m_tempPath.c_str());
    return m_finishResult = AVIERR_OK;
  }
  HRESULT result = checkStillThere();
  if (!m_headerWritten) {
    for (auto& s : m_file.streams) {
      if (s->format.empty()) s->format.assign(s->isVideo() ? 40 : 18, 0);
    }
    m_file.anyWritten = true;
    HRESULT hr = writeHeader();
    if (hr != AVIERR_OK) result = hr;
  }
  if (m_headerWritten) {
    HRESULT hr = endSegment(true);
    if (hr != AVIERR_OK) result = hr;
    m_finished = true;
    hr = writeHeader();
    if (hr != AVIERR_OK) result = hr;
  }
  // Room reserved past the end (AVIFilePreallocate) and never used, and whatever a failed write left
  // past the last whole chunk, go back to the file system.
  if ((m_headerWritten || m_tailToCut) && ::ftruncate(m_file.fd(), static_cast<off_t>(m_pos)) != 0 &&
      result == AVIERR_OK) {
    result = writeFailed(errno);
  }
  if (!m_placed) {
    // No chunk was written: the empty file takes the old one's place only when nothing failed (a first
    // frame that could not be written leaves the old file as it was).
    if (m_anyFailure && result == AVIERR_OK) result = AVIERR_FILEWRITE;
    if (result == AVIERR_OK) result = place();
    if (!m_placed) ::unlink(m_tempPath.c_str());
  }
  if (m_file.m_fd.close() != 0 && result == AVIERR_OK) result = writeFailed(errno);
  m_finishResult = result;
  return result;
}

}  // namespace tessaron
