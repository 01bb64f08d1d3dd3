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
  if (S_ISDIR(st.st_mode)) return std::strerror(EISDIR);
  return "not an AVI file the reader can open";
}

// Holds the file layer's library, a file and its streams for one call.
struct OpenFile {
  OpenFile() { AVIFileInit(); }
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

bool ReadAviFileInfo(const std::string& path, AviFileInfo* info, EngineError* error) {
  if (error) *error = EngineError{};
  AviFileInfo out;
  OpenFile f;
  if (AVIFileOpenA(&f.file, path.c_str(), OF_READ, nullptr) != 0) {
    f.file = nullptr;
    return Fail(path, error, WhyNotOpened(path));
  }
  if (AVIFileGetStream(f.file, &f.video, streamtypeVIDEO, 0) != 0) {
    f.video = nullptr;
    return Fail(path, error, "no video stream");
  }
  AVISTREAMINFO vinfo{};
  AVIStreamInfoA(f.video, &vinfo, sizeof(vinfo));
  LONG size = 0;
  AVIStreamReadFormat(f.video, 0, nullptr, &size);
  std::vector<uint8_t> format(std::max<LONG>(size, sizeof(BITMAPINFOHEADER)), 0);
  if (size > 0) AVIStreamReadFormat(f.video, 0, format.data(), &size);
  BITMAPINFOHEADER bih;
  std::memcpy(&bih, format.data(), sizeof(bih));
  out.frames = vinfo.dwLength;
  out.width = bih.biWidth;
  out.height = DibAbsHeight(bih.biHeight);
  out.topDown = bih.biHeight < 0;
  out.rate = vinfo.dwRate;
  out.scale = vinfo.dwScale;
  out.handler = vinfo.fccHandler;
  out.compression = bih.biCompression;
  out.bitCount = bih.biBitCount;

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
  if (info) *info = out;
  return true;
}

}  // namespace tessaron
