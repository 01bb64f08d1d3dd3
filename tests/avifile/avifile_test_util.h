// Helpers of the AVI file layer tests: temporary folders, test pictures, writing files through the
// layer, and running ffprobe / ffmpeg as peers.
#pragma once

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <utility>
#include <vector>

#include "avifile/avi_file.h"
#include "codec/codec.h"
#include "common/oracle.h"
#include "platform/unique_fd.h"

namespace tessaron::testing {

// The shared peers and folder (common/oracle.h) under the names this suite uses; *status is the wait
// status pclose() answered.
inline std::string RunCommand(const std::string& cmd, int* status = nullptr) {
  oracle::CommandResult r = oracle::Run(cmd);
  if (status) *status = r.rawStatus;
  return r.out;
}

class TempDir : public oracle::TempDir {
 public:
  TempDir() : oracle::TempDir("tess_avifile") {}
};

// A whole file's bytes.
inline std::vector<char> Bytes(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::vector<char>(std::istreambuf_iterator<char>(in), {});
}

// Pages of the file that are in the page cache, and all its pages.
inline std::pair<size_t, size_t> ResidentPages(const std::string& path) {
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  const size_t size = std::filesystem::file_size(path);
  void* map = ::mmap(nullptr, size, PROT_READ, MAP_SHARED, fd.get(), 0);
  if (map == MAP_FAILED) return {0, 0};
  const size_t page = static_cast<size_t>(::sysconf(_SC_PAGESIZE)), pages = (size + page - 1) / page;
  std::vector<unsigned char> in(pages);
  size_t resident = 0;
  if (::mincore(map, size, in.data()) == 0)
    for (unsigned char c : in) resident += c & 1;
  ::munmap(map, size);
  return {resident, pages};
}

inline uint32_t Stride24(int w) { return static_cast<uint32_t>(DibStride(w, 24)); }

// A bottom-up 24-bit picture: smooth gradients that move with the frame number (lossy codecs keep them
// well), so that every frame differs from the others.
inline std::vector<uint8_t> Picture(int w, int h, int frame) {
  const uint32_t stride = Stride24(w);
  std::vector<uint8_t> p(static_cast<size_t>(stride) * h, 0);
  for (int y = 0; y < h; ++y) {
    int top = h - 1 - y;  // picture row (top = 0) of stored row y
    for (int x = 0; x < w; ++x) {
      uint8_t* px = &p[static_cast<size_t>(y) * stride + 3 * x];
      px[0] = static_cast<uint8_t>((x * 255) / std::max(1, w - 1));
      px[1] = static_cast<uint8_t>((top * 255) / std::max(1, h - 1));
      px[2] = static_cast<uint8_t>((frame * 23 + (x + top) * 2) & 0xFF);
    }
  }
  return p;
}

inline BITMAPINFOHEADER Header24(int w, int h) {
  BITMAPINFOHEADER b{};
  b.biSize = 40;
  b.biWidth = w;
  b.biHeight = h;
  b.biPlanes = 1;
  b.biBitCount = 24;
  b.biCompression = BI_RGB;
  b.biSizeImage = Stride24(w) * static_cast<uint32_t>(h);
  return b;
}

struct WriteSpec {
  FOURCC fcc = 0;
  int width = 64, height = 48, frames = 10;
  DWORD keyEvery = 1;
  DWORD quality = 9000;
  DWORD rate = 25, scale = 1;
  bool compress = true;  // through AVIMakeCompressedStream (else plain stream, raw DIB)
  const AviWriteOptions* options = nullptr;
  int audioBlocksPerFrame = 0;
  DWORD bytesPerSecond =
      0;  // > 0: AVICOMPRESSF_DATARATE with this rate  // PCM 16-bit mono 8000 Hz blocks after each frame
};

// A new file (*file) with one 24-bit w x h video stream at 25 frames a second, as the writers of the
// killed and size-limited child processes make it: the stream, nullptr when it cannot be made.
inline PAVISTREAM CreateVideo24(const std::string& path, int w, int h, PAVIFILE* file) {
  PAVIFILE& f = *file;
  if (AVIFileOpenA(&f, path.c_str(), OF_WRITE | OF_CREATE, nullptr) != 0) return nullptr;
  AVISTREAMINFO si{};
  si.fccType = streamtypeVIDEO;
  si.dwRate = 25;
  si.dwScale = 1;
  PAVISTREAM s = nullptr;
  if (AVIFileCreateStreamA(f, &s, &si) != 0) return nullptr;
  BITMAPINFOHEADER bih = Header24(w, h);
  if (AVIStreamSetFormat(s, 0, &bih, sizeof bih) != 0) return nullptr;
  return s;
}

// For a child process under a file size limit: writes up to frames w x h Picture()s to s, closes s and
// f, and exits with 10 + the frames written when some were written and some failed, else with 1.
[[noreturn]] inline void WriteUntilFullAndExit(PAVIFILE f, PAVISTREAM s, int w, int h, int frames) {
  int ok = 0, failed = 0;
  for (int i = 0; i < frames; ++i) {
    std::vector<uint8_t> p = Picture(w, h, ok);
    if (AVIStreamWrite(s, -1, 1, p.data(), static_cast<LONG>(p.size()), AVIIF_KEYFRAME, nullptr, nullptr) ==
        0)
      ++ok;
    else
      ++failed;
  }
  AVIStreamRelease(s);
  AVIFileRelease(f);
  _exit(failed > 0 && ok > 0 ? 10 + ok : 1);
}

// Writes spec.frames Picture()s; returns an empty string on success, else what failed.
inline std::string WriteAvi(const std::string& path, const WriteSpec& spec) {
  PAVIFILE f = nullptr;
  if (AVIFileOpenA(&f, path.c_str(), OF_WRITE | OF_CREATE | OF_SHARE_DENY_NONE, nullptr) != 0) return "open";
  if (spec.options) AVIFileSetWriteOptions(f, *spec.options);
  AVISTREAMINFO si{};
  si.fccType = streamtypeVIDEO;
  si.dwScale = spec.scale;
  si.dwRate = spec.rate;
  si.dwSuggestedBufferSize = Stride24(spec.width) * spec.height;
  si.rcFrame = RECT{0, 0, spec.width, spec.height};
  PAVISTREAM s = nullptr, c = nullptr, a = nullptr;
  if (AVIFileCreateStreamA(f, &s, &si) != 0) return "stream";
  if (spec.audioBlocksPerFrame > 0) {
    AVISTREAMINFO ai{};
    ai.fccType = streamtypeAUDIO;
    if (AVIFileCreateStreamA(f, &a, &ai) != 0) return "audio stream";
    WAVEFORMATEX wf{WAVE_FORMAT_PCM, 1, 8000, 16000, 2, 16, 0};
    if (AVIStreamSetFormat(a, 0, &wf, sizeof wf) != 0) return "audio format";
  }
  AVICOMPRESSOPTIONS o{};
  o.fccType = ICTYPE_VIDEO;
  o.fccHandler = spec.fcc;
  o.dwKeyFrameEvery = spec.keyEvery;
  o.dwQuality = spec.quality;
  o.dwFlags = AVICOMPRESSF_KEYFRAMES | AVICOMPRESSF_VALID;
  if (spec.bytesPerSecond > 0) {
    o.dwBytesPerSecond = spec.bytesPerSecond;
    o.dwFlags |= AVICOMPRESSF_DATARATE;
  }
  PAVISTREAM target = s;
  if (spec.compress) {
    HRESULT hr = AVIMakeCompressedStream(&c, s, &o, nullptr);
    if (hr != 0) return "compressed stream " + std::to_string(hr);
    target = c;
  }
  BITMAPINFOHEADER bih = Header24(spec.width, spec.height);
  if (AVIStreamSetFormat(target, 0, &bih, sizeof bih) != 0) return "format";
  for (int i = 0; i < spec.frames; ++i) {
    std::vector<uint8_t> p = Picture(spec.width, spec.height, i);
    bool key = i == 0 || (spec.keyEvery > 0 && i % spec.keyEvery == 0);
    if (AVIStreamWrite(target, i, 1, p.data(), static_cast<LONG>(p.size()), key ? AVIIF_KEYFRAME : 0, nullptr,
                       nullptr) != 0)
      return "write " + std::to_string(i);
    if (a) {
      std::vector<int16_t> pcm(static_cast<size_t>(spec.audioBlocksPerFrame), static_cast<int16_t>(i * 100));
      if (AVIStreamWrite(a, -1, spec.audioBlocksPerFrame, pcm.data(), static_cast<LONG>(pcm.size() * 2), 0,
                         nullptr, nullptr) != 0)
        return "audio write";
    }
  }
  if (c) AVIStreamRelease(c);
  if (a) AVIStreamRelease(a);
  AVIStreamRelease(s);
  if (AVIFileClose(f) != 0) return "close";
  return "";
}

// Frames as ffmpeg decodes them: bgr24, top row first, rows of 3 * width bytes.
inline std::vector<uint8_t> FfmpegDecode(const std::string& path, int* status = nullptr) {
  oracle::CommandResult r;
  std::vector<uint8_t> frames = oracle::DecodeFrames(path, "bgr24", &r);
  if (status) *status = r.rawStatus;
  return frames;
}

// Mean and largest absolute difference between a bottom-up padded DIB and a top-down packed frame.
struct Diff {
  double mean = 0;
  int max = 0;
};
inline Diff Compare(const uint8_t* dibBottomUp, const uint8_t* topDown, int w, int h) {
  const uint32_t stride = Stride24(w);
  Diff d;
  uint64_t sum = 0;
  for (int y = 0; y < h; ++y) {
    const uint8_t* a = dibBottomUp + static_cast<size_t>(h - 1 - y) * stride;
    const uint8_t* b = topDown + static_cast<size_t>(y) * 3 * w;
    for (int x = 0; x < 3 * w; ++x) {
      int e = std::abs(int(a[x]) - int(b[x]));
      sum += e;
      d.max = std::max(d.max, e);
    }
  }
  d.mean = static_cast<double>(sum) / (3.0 * w * h);
  return d;
}
inline Diff CompareDibs(const uint8_t* a, const uint8_t* b, int w, int h) {
  const uint32_t stride = Stride24(w);
  Diff d;
  uint64_t sum = 0;
  for (int y = 0; y < h; ++y) {
    for (int x = 0; x < 3 * w; ++x) {
      int e = std::abs(int(a[y * stride + x]) - int(b[y * stride + x]));
      sum += e;
      d.max = std::max(d.max, e);
    }
  }
  d.mean = static_cast<double>(sum) / (3.0 * w * h);
  return d;
}

inline std::string Probe(const std::string& path, const std::string& entries,
                         const std::string& stream = "v:0") {
  return RunCommand("ffprobe -v error -select_streams " + stream + " -count_frames -show_entries stream=" +
                    entries + " -of default=nw=1 '" + path + "' 2>&1");
}

}  // namespace tessaron::testing
