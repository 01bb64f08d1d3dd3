// A recording read frame by frame with the library's own stepping: frame n is the picture the reader
// shows at frame number n. The one place the web host reads recorded frames; a reader is used by one
// thread (the player's).
#pragma once

#include <tessaron/avi_info.h>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace tessaron::serve {

struct RecordingInfo {
  long frames = 0;
  int width = 0, height = 0;
  uint32_t rate = 0, scale = 0;  // frames per second = rate / scale
  std::string codec;             // "MJPG", "DIB " ...
  AviFileInfo avi;               // the headers, as ReadAviFileInfo reads them
  double seconds() const { return rate ? static_cast<double>(frames) * scale / rate : 0.0; }
  double frameTime(long n) const { return rate ? static_cast<double>(n) * scale / rate : 0.0; }
};

struct FramePixels {
  std::vector<uint8_t> dib;  // 24-bit bottom-up rows
  int width = 0, height = 0;
};

class FrameReader {
 public:
  virtual ~FrameReader() = default;
  virtual const RecordingInfo& info() const = 0;
  // Frame n (0 .. frames - 1) into *out; false with *error.
  virtual bool read(long n, FramePixels* out, std::string* error) = 0;
};

// Opens the file at path (already checked by the caller); null with *error.
std::unique_ptr<FrameReader> OpenFrameReader(const std::string& path, std::string* error);

}  // namespace tessaron::serve
