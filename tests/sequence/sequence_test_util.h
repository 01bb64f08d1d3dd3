// Helpers of the AVI engine tests: a private temporary folder, known frame patterns, and the real peers
// (ffmpeg to make files, ffprobe and ffmpeg to read ours).
#pragma once

#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "common/oracle.h"
#include "image/image_class.h"

namespace tessaron::testing {

// The shared peers and folder (common/oracle.h) under the names this suite uses.
inline std::string Shell(const std::string& command, int* status = nullptr) {
  oracle::CommandResult r = oracle::Run(command);
  if (status) *status = r.exitCode;
  return r.out;
}

using oracle::HaveTool;

class TempDir : public oracle::TempDir {
 public:
  TempDir() : oracle::TempDir("tessaron-avi") {}
};

// The colour of pixel (x, y) of frame f, y counted from the top: blue, green, red. Smooth (no wrap below
// 64 x 48 and 6 frames), so that lossy codecs are judged on content they can keep.
inline std::array<uint8_t, 3> PatternPixel(int x, int y, int f) {
  return {static_cast<uint8_t>(x * 3 + f * 5), static_cast<uint8_t>(y * 4 + f * 3),
          static_cast<uint8_t>((x + y) * 2 + f * 3)};
}

// Frames of the pattern as packed top-down bgr24 rows (no padding), one after the other.
inline std::vector<uint8_t> PatternRaw(int w, int h, int frames) {
  std::vector<uint8_t> raw;
  raw.reserve(static_cast<size_t>(w) * h * 3 * frames);
  for (int f = 0; f < frames; ++f)
    for (int y = 0; y < h; ++y)
      for (int x = 0; x < w; ++x) {
        auto p = PatternPixel(x, y, f);
        raw.insert(raw.end(), p.begin(), p.end());
      }
  return raw;
}

inline void WriteFile(const std::string& path, const std::vector<uint8_t>& data) {
  std::ofstream out(path, std::ios::binary);
  out.write(reinterpret_cast<const char*>(data.data()), static_cast<std::streamsize>(data.size()));
}

inline std::vector<uint8_t> ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::vector<uint8_t>((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// Makes an AVI file with ffmpeg from `frames` pattern frames; `codecArgs` chooses the codec and pixel
// format of the file. Returns false when ffmpeg failed.
inline bool MakeAviWithFfmpeg(const TempDir& dir, const std::string& out, int w, int h, int frames,
                              const std::string& codecArgs, const std::string& rate = "10") {
  const std::string raw = dir / "pattern.bgr";
  WriteFile(raw, PatternRaw(w, h, frames));
  int status = 0;
  Shell("ffmpeg -nostdin -loglevel error -y -f rawvideo -pix_fmt bgr24 -s " + std::to_string(w) + "x" +
            std::to_string(h) + " -r " + rate + " -i '" + raw + "' " + codecArgs + " '" + out + "' 2>&1",
        &status);
  return status == 0;
}

// Fills a colour image with frame f of the pattern (bottom-up rows).
inline void FillPattern(ImageClass& image, int f) {
  for (int y = 0; y < image.m_nHeight; ++y) {
    uint8_t* row = image.m_pBits + static_cast<size_t>(image.m_nHeight - 1 - y) * image.m_nStride;
    for (int x = 0; x < image.m_nWidth; ++x) {
      auto p = PatternPixel(x, y, f);
      if (image.IsColor()) {
        row[3 * x] = p[0];
        row[3 * x + 1] = p[1];
        row[3 * x + 2] = p[2];
      } else {
        row[x] = static_cast<uint8_t>(p[0] ^ p[2]);
      }
    }
  }
}

// Largest difference between a colour image and frame f of the pattern.
inline int PatternDifference(const ImageClass& image, int f) {
  int worst = 0;
  for (int y = 0; y < image.m_nHeight; ++y) {
    const uint8_t* row = image.m_pBits + static_cast<size_t>(image.m_nHeight - 1 - y) * image.m_nStride;
    for (int x = 0; x < image.m_nWidth; ++x) {
      auto p = PatternPixel(x, y, f);
      for (int c = 0; c < 3; ++c) worst = std::max(worst, std::abs(int{row[3 * x + c]} - int{p[c]}));
    }
  }
  return worst;
}

// ffprobe's "key=value" lines for the first video (or audio) stream.
inline std::map<std::string, std::string> Probe(
    const std::string& file, const std::string& stream = "v:0",
    const std::string& entries =
        "stream=codec_name,codec_tag_string,width,height,"
        "r_frame_rate,nb_frames,pix_fmt,duration,nb_read_frames") {
  return oracle::Probe(file, stream, entries, /*countFrames=*/true);
}

// All frames of the file's first video stream decoded by ffmpeg to packed top-down bgr24 (or gray).
inline std::vector<uint8_t> DecodeWithFfmpeg(const TempDir& /*dir*/, const std::string& file,
                                             const std::string& pixFmt = "bgr24") {
  oracle::CommandResult r;
  std::vector<uint8_t> frames = oracle::DecodeFrames(file, pixFmt, &r);
  return r.exitCode == 0 ? frames : std::vector<uint8_t>();
}

}  // namespace tessaron::testing
