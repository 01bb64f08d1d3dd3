// The AVIFile operations over the reader and the writer: files and their streams, reference counting,
// stream information and formats, sample reads and writes.
#include <algorithm>
#include <atomic>
#include <cstring>
#include <new>
#include <utility>

#include "avifile/avi_internal.h"
#include "avifile/avi_reader.h"
#include "avifile/avi_writer.h"
#include "avifile/riff.h"

namespace tessaron {

namespace {
// Counts AVIFileInit calls less AVIFileExit calls for the whole process.
std::atomic<int> g_libraryUsers{0};
// The error detail and number are kept per thread, so a failure on one thread does not overwrite
// what another is about to read.
thread_local std::string t_errorDetail;
thread_local int t_errno = 0;
}  // namespace

void SetAviError(int errnum, std::string detail) {
  t_errno = errnum;
  t_errorDetail = std::move(detail);
}

// The reference is to this thread's own string, which the next SetAviError on the thread
// overwrites; copy it to keep it.
const std::string& AVIFileLastErrorDetail() { return t_errorDetail; }
int AVIFileLastErrno() { return t_errno; }

// ---------------------------------------------------------------- FileStream

ULONG FileStream::addRef() { return m_file->addRef(); }
// A stream has no count of its own: its references are references to the file. Releasing the last
// one deletes the file together with its streams, so the stream must not be used afterwards.
ULONG FileStream::release() { return m_file->release(); }

// Never returns 0, so AVIStreamRead can divide by it. The value sits at bytes 12 and 13 of the
// wave format, hence the need for 14 bytes; a short format or a zero there falls back to the
// sample size and then to 1.
uint32_t FileStream::blockAlign() const {
  if (!isAudio()) return 1;
  if (format.size() >= 14) {
    uint16_t align = riff::rd16(format.data() + 12);
    if (align > 0) return align;
  }
  return info.dwSampleSize > 0 ? info.dwSampleSize : 1;
}

// Builds the chunk name from the stream number and a two-letter kind: stream 0 gives "00dc" for
// compressed video and "00db" for uncompressed, and sound in stream 1 gives "01wb".
FOURCC FileStream::chunkId(bool compressedVideo) const {
  if (isAudio()) return riff::ChunkId(m_number, 'w', 'b');
  if (isVideo())
    return compressedVideo ? riff::ChunkId(m_number, 'd', 'c') : riff::ChunkId(m_number, 'd', 'b');
  return riff::ChunkId(m_number, 't', 'x');
}

// Does the range check for its callers, which test for null instead of comparing pos themselves.
const AviIndexEntry* FileStream::entry(LONG pos) const {
  if (pos < 0 || static_cast<size_t>(pos) >= index.size()) return nullptr;
  return &index[static_cast<size_t>(pos)];
}

// ---------------------------------------------------------------- AviFile

AviFile::AviFile() = default;
AviFile::~AviFile() = default;

// Dropping the last reference finishes the file and deletes the object. The result of finish is
// lost here, which is why AVIFileClose calls it beforehand. The count is returned from a local
// because the members are gone after the delete.
ULONG AviFile::release() {
  if (m_refs == 0) return 0;
  ULONG left = --m_refs;
  if (left == 0) {
    finish();
    delete this;
  }
  return left;
}

// Can run twice on one file, first from AVIFileClose and again from the last release, so the
// writer's finish must bear a second call. A file open for reading has no writer and nothing to
// finish.
HRESULT AviFile::finish() { return m_writer ? m_writer->finish() : AVIERR_OK; }

// ---------------------------------------------------------------- the operations

void AVIFileInit() { ++g_libraryUsers; }
void AVIFileExit() {
  if (g_libraryUsers > 0) --g_libraryUsers;
}

// Opens for writing if the mode has a write bit and for reading otherwise, since OF_READ is zero
// and has no bit to test. *ppfile is null after any failure past the first check, and a handler is
// not accepted.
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
    // Deleted directly and not through release, so finish is not run on a file that never opened.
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
  // Finishing first lets its result reach the caller. The file itself lives on while streams
  // obtained from it are still held.
  HRESULT hr = file->finish();
  file->release();
  return hr;
}

HRESULT AVIFileDiscard(PAVIFILE file) {
  if (file == nullptr) return AVIERR_BADHANDLE;
  // The writer has to be told before finish runs, as that is where the file is completed. For a
  // file open for reading this is the same as AVIFileClose.
  if (file->writing()) file->writer()->discardWhenUnplaced();
  HRESULT hr = file->finish();
  file->release();
  return hr;
}

// The index counts only streams of the wanted type, and a type of 0 accepts all kinds. With sound,
// video, video in the file, video index 1 is the third stream. Streams whose own type is 0 are
// passed over without being counted.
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
      // The stream handed out holds a reference to the file, so the caller may release the file
      // first but must release the stream as well.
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
  if (!file->writing()) return AVIERR_READONLY;
  FileStream* s = nullptr;
  HRESULT hr = file->writer()->createStream(*info, &s);
  if (hr != AVIERR_OK) return hr;
  // Taken only after the stream was made, so a failed call leaves the count unchanged.
  file->addRef();
  *stream = s;
  return AVIERR_OK;
}

HRESULT AVIFileSetWriteOptions(PAVIFILE file, const AviWriteOptions& options) {
  if (file == nullptr) return AVIERR_BADHANDLE;
  // Options are fixed once anything has been written.
  if (!file->writing() || file->anyWritten) return AVIERR_BADPARAM;
  file->writer()->options = options;
  return AVIERR_OK;
}

HRESULT AVIFilePreallocate(PAVIFILE file, uint64_t bytes) {
  if (file == nullptr) return AVIERR_BADHANDLE;
  if (!file->writing()) return AVIERR_READONLY;
  return file->writer()->preallocate(bytes);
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

// Meant to be called twice: without a buffer it reports the full size, and with one it copies at
// most *size bytes and sets *size to the number copied. For a 40-byte format, a *size of 100 comes
// back as 40 and a *size of 16 stays 16. The position is ignored, as a stream has one format here.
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
  // Copies no more than the caller's structure or this one holds, whichever is smaller.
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

// Reads in one of two ways. Sound with a fixed sample size is addressed by sample and may span
// several chunks; everything else is addressed by chunk, one per call, whatever the samples
// argument asks for. Both counts are zeroed first, so a failed call reports nothing read.
HRESULT AVIStreamRead(PAVISTREAM stream, LONG pos, LONG samples, void* buffer, LONG bytes, LONG* bytesRead,
                      LONG* samplesRead) {
  if (bytesRead) *bytesRead = 0;
  if (samplesRead) *samplesRead = 0;
  if (stream == nullptr) return AVIERR_BADHANDLE;
  FileStream* s = stream->fileStream();
  if (pos < 0 || samples < 0 || bytes < 0) return AVIERR_BADPARAM;
  std::vector<uint8_t> data;
  if (s->isAudio() && !s->isVariableRateAudio()) {
    // Samples pos.. from the chunks that hold them (a variable-rate sample is its chunk, as below).
    uint32_t align = s->blockAlign();
    uint64_t want = static_cast<uint64_t>(samples);
    // Only whole samples are delivered: 10 bytes at 4 bytes a sample make room for 2.
    if (buffer != nullptr) want = std::min<uint64_t>(want, static_cast<uint64_t>(bytes) / align);
    // samplePrefix[i] is the number of the first sample in chunk i, and the last entry is the
    // total. The search finds the first entry above pos, and the chunk is the one before it. With
    // 0, 100, 250, position 100 lands in chunk 1, and position 250 finds no entry and is past the
    // end.
    auto it = std::upper_bound(s->samplePrefix.begin(), s->samplePrefix.end(), static_cast<uint64_t>(pos));
    if (it == s->samplePrefix.begin() || it == s->samplePrefix.end()) return AVIERR_NODATA;
    size_t i = static_cast<size_t>(it - s->samplePrefix.begin()) - 1;
    uint64_t cur = static_cast<uint64_t>(pos), got = 0;
    while (got < want && i < s->index.size()) {
      // With the same table, reading 30 samples from 90 takes 10 from chunk 0 after skipping 90,
      // then 20 from the start of chunk 1.
      uint64_t inChunk = s->samplePrefix[i + 1] - cur;
      uint64_t skip = cur - s->samplePrefix[i];
      uint64_t take = std::min(inChunk, want - got);
      // Without a buffer the loop only counts, and no chunk is read from the file.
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
  // A chunk is delivered whole or not at all. Calling without a buffer first tells how many bytes
  // it needs.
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
  // A position outside the stream counts as no key frame.
  return e != nullptr && (e->flags & AVIIF_KEYFRAME) ? TRUE : FALSE;
}

// The pointer leads into the stream's own index, so it lasts only while the stream does and its
// index does not grow. For an empty index go by the count, since the pointer need not be null.
const AviIndexEntry* AVIStreamIndex(PAVISTREAM stream, size_t* count) {
  if (count) *count = 0;
  if (stream == nullptr) return nullptr;
  FileStream* s = stream->fileStream();
  if (count) *count = s->index.size();
  return s->index.data();
}

// This and the queries below accept a null handle and answer with an empty value, so a caller
// cannot tell a missing file from one that has nothing to report.
AviIndexSource AVIFileIndexSource(PAVIFILE file) { return file ? file->indexSource : AviIndexSource::None; }
BOOL AVIFileIsOpenDML(PAVIFILE file) { return file && file->odml ? TRUE : FALSE; }
int AVIFileRiffCount(PAVIFILE file) { return file ? file->riffCount : 0; }
std::string AVIFileVideoProblem(PAVIFILE file) { return file ? file->videoProblem : std::string(); }
uint64_t AVIFileCutChunkOffset(PAVIFILE file) { return file ? file->cutChunkOffset : 0; }

size_t AVIStreamScannedEntries(PAVISTREAM stream) {
  FileStream* s = stream ? stream->fileStream() : nullptr;
  return s ? s->scannedEntries : 0;
}

}  // namespace tessaron
