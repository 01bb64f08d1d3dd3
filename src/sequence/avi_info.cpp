// ReadAviFileInfo: the headers of an AVI file through the file layer, as the reader opens it.
#include "tessaron/avi_info.h"

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <vector>

#include "avifile/avi_file.h"
#include "platform/dib.h"
#include "sequence/avi.h"

namespace tessaron {

namespace {

// Gives every failure here the number 203 and its text from the reader's table, and returns false
// so that callers can report and leave in one statement. The error record is optional.
bool Fail(const std::string& path, EngineError* error, const std::string& why) {
  if (error) {
    error->number = 203;
    error->text = AVI::ErrorText(203);
    error->detail = path + ": " + why;
  }
  return false;
}

// Why a file the layer refused cannot be read: the system's reason when it cannot be opened at all.
std::string WhyNotOpened(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return std::strerror(errno);
  // stat succeeds on a folder and leaves no error to report, so the system's text for one is asked
  // for directly.
  if (S_ISDIR(st.st_mode)) return std::strerror(EISDIR);
  return "not an AVI file the reader can open";
}

// Holds the file layer's library, a file and its streams for one call.
struct OpenFile {
  OpenFile() { AVIFileInit(); }
  // Streams go before the file they came from, and the library exit comes last to balance the
  // constructor. Only non-null pointers are released, so a failed open must reset its pointer.
  ~OpenFile() {
    if (video) AVIStreamRelease(video);
    if (audio) AVIStreamRelease(audio);
    if (file) AVIFileRelease(file);
    AVIFileExit();
  }
  PAVIFILE file = nullptr;
  PAVISTREAM video = nullptr;
  PAVISTREAM audio = nullptr;
};

}  // namespace

namespace {

const char* indexSourceName(AviIndexSource s) {
  switch (s) {
    case AviIndexSource::Indx:
      return "indx";
    case AviIndexSource::Idx1:
      return "idx1";
    case AviIndexSource::Scan:
      return "scan";
    case AviIndexSource::None:
      // Left out of the default on purpose of the switch: no index source yields the empty text
      // below.
      break;
  }
  return "";
}

// 8-bit frames whose palette (when there is one) holds only grays.
bool grayFormat(const std::vector<uint8_t>& format, const BITMAPINFOHEADER& bih) {
  if (bih.biBitCount != 8) return false;
  // The palette follows the header, taken as at least 40 bytes even if biSize says less. Each
  // entry has 4 bytes, of which the first three must be equal and the fourth is ignored. Without a
  // palette the loop does not run and the frames count as gray.
  const size_t begin = bih.biSize >= 40 ? bih.biSize : 40;
  for (size_t p = begin; p + 4 <= format.size(); p += 4)
    if (format[p] != format[p + 1] || format[p] != format[p + 2]) return false;
  return true;
}

// Collects everything in a local record and copies it to info only at the end, so a failure leaves
// the caller's record as it was. OpenFile releases the file on every return.
bool readInfo(const std::string& path, AviFileInfo* info, std::vector<AviFrameEntry>* frames,
              EngineError* error) {
  if (error) *error = EngineError{};
  AviFileInfo out;
  OpenFile f;
  if (AVIFileOpenA(&f.file, path.c_str(), OF_READ, nullptr) != 0) {
    f.file = nullptr;
    return Fail(path, error, WhyNotOpened(path));
  }
  if (AVIFileGetStream(f.file, &f.video, streamtypeVIDEO, 0) != 0) {
    f.video = nullptr;
    const std::string problem = AVIFileVideoProblem(f.file);
    return Fail(path, error, problem.empty() ? std::string("no video stream") : problem);
  }
  AVISTREAMINFO vinfo{};
  AVIStreamInfoA(f.video, &vinfo, sizeof(vinfo));
  LONG size = 0;
  AVIStreamReadFormat(f.video, 0, nullptr, &size);
  // At least one header long and zero-filled, so the copy below stays inside the buffer even when
  // the stream's format is short or missing.
  std::vector<uint8_t> format(std::max<LONG>(size, sizeof(BITMAPINFOHEADER)), 0);
  if (size > 0) AVIStreamReadFormat(f.video, 0, format.data(), &size);
  BITMAPINFOHEADER bih;
  std::memcpy(&bih, format.data(), sizeof(bih));
  out.frames = vinfo.dwLength;
  out.width = bih.biWidth;
  out.height = DibAbsHeight(bih.biHeight);
  // The sign of the height gives the row order: -480 is reported as height 480 with topDown set.
  out.topDown = bih.biHeight < 0;
  out.rate = vinfo.dwRate;
  out.scale = vinfo.dwScale;
  out.handler = vinfo.fccHandler;
  out.compression = bih.biCompression;
  out.bitCount = bih.biBitCount;

  // Sound is optional: without such a stream the call still succeeds, and the pointer is nulled
  // for the destructor.
  if (AVIFileGetStream(f.file, &f.audio, streamtypeAUDIO, 0) == 0) {
    AVISTREAMINFO ainfo{};
    AVIStreamInfoA(f.audio, &ainfo, sizeof(ainfo));
    WAVEFORMATEX wfx{};
    LONG wsize = sizeof(wfx);
    AVIStreamReadFormat(f.audio, 0, &wfx, &wsize);
    out.hasAudio = true;
    out.audioFormatTag = wfx.wFormatTag;
    out.audioChannels = wfx.nChannels;
    out.audioSamplesPerSecond = wfx.nSamplesPerSec;
    out.audioBitsPerSample = wfx.wBitsPerSample;
    // dwLength samples of dwScale / dwRate seconds each, whatever the sound's coding.
    out.audioSeconds =
        ainfo.dwRate ? static_cast<double>(ainfo.dwLength) * ainfo.dwScale / ainfo.dwRate : 0.0;
  } else {
    f.audio = nullptr;
  }

  struct stat st {};
  if (::stat(path.c_str(), &st) == 0) out.fileSize = static_cast<uint64_t>(st.st_size);
  out.indexSource = indexSourceName(AVIFileIndexSource(f.file));
  // Clamped before the cast, since a larger count would otherwise wrap in 32 bits.
  out.framesRecovered = static_cast<uint32_t>(std::min<size_t>(AVIStreamScannedEntries(f.video), UINT32_MAX));
  out.lastChunkCut = AVIFileCutChunkOffset(f.file) != 0;
  out.gray = grayFormat(format, bih);
  // Counts frames as the reader's Init does. When no decompressor opens, pictures keeps its
  // initial value and the rest of the information is still returned.
  if (PGETFRAME frame = AVIStreamGetFrameOpen(f.video, nullptr)) {
    out.pictures = std::max<LONG>(0, AVIStreamGetFrameCount(frame));
    AVIStreamGetFrameClose(frame);
  }
  if (frames) {
    frames->clear();
    size_t count = 0;
    const AviIndexEntry* index = AVIStreamIndex(f.video, &count);
    const size_t scanned = AVIStreamScannedEntries(f.video);
    // The delay chunks are the first empty chunks, as many as the frames that do not play.
    size_t delay = out.pictures >= 0 && static_cast<uint64_t>(out.pictures) < count
                       ? count - static_cast<size_t>(out.pictures)
                       : 0;
    // Numbers only the chunks that play. With 10 chunks and 8 pictures the first two empty chunks
    // become delay entries without a frame number; a third empty chunk is numbered like the
    // others.
    int64_t frame = 0;
    frames->reserve(count);
    for (size_t i = 0; i < count; ++i) {
      AviFrameEntry e;
      e.chunk = static_cast<uint32_t>(i);
      e.offset = index[i].offset;
      e.size = index[i].size;
      e.keyFrame = (index[i].flags & AVIIF_KEYFRAME) != 0;
      // Entries found by scanning are taken to be the last ones: with 100 chunks and 5 scanned,
      // those from 95 on are marked.
      e.recovered = i >= count - scanned;
      if (e.size == 0 && delay > 0) {
        e.delay = true;
        --delay;
      } else {
        e.frame = frame++;
      }
      frames->push_back(e);
    }
  }
  if (info) *info = out;
  return true;
}

}  // namespace

bool ReadAviFileInfo(const std::string& path, AviFileInfo* info, EngineError* error) {
  return readInfo(path, info, nullptr, error);
}

bool ReadAviFrameIndex(const std::string& path, std::vector<AviFrameEntry>* frames, AviFileInfo* info,
                       EngineError* error) {
  // Filled locally and moved out after success, so a failed read leaves the caller's list
  // untouched.
  std::vector<AviFrameEntry> list;
  if (!readInfo(path, info, &list, error)) return false;
  if (frames) *frames = std::move(list);
  return true;
}

}  // namespace tessaron
