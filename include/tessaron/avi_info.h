// What an AVI file holds, read from its headers: the first video stream's frames, size, rate and codec,
// and the first sound stream's coding, layout and length. For hosts that show a file before playing it.
//
// Threads: any thread.
#pragma once

#include <cstdint>
#include <string>

#include "tessaron/engine_error.h"
#include "tessaron/export.h"

namespace tessaron {

struct AviFileInfo {
  // The first video stream.
  uint32_t frames = 0;   // the stream's length in frames
  int32_t width = 0;     // pixels
  int32_t height = 0;    // pixels (|biHeight|)
  bool topDown = false;  // biHeight < 0: the first stored row is the top one
  uint32_t rate = 0;     // frames per second = rate / scale
  uint32_t scale = 0;
  uint32_t handler = 0;      // the stream header's codec code (fccHandler), 0 when none
  uint32_t compression = 0;  // the format's biCompression: 0 (BI_RGB), 1, 2, 3 (BI_BITFIELDS) or a code
  uint16_t bitCount = 0;
  // The first sound stream, when there is one.
  bool hasAudio = false;
  uint16_t audioFormatTag = 0;  // 1: PCM
  uint16_t audioChannels = 0;
  uint32_t audioSamplesPerSecond = 0;
  uint16_t audioBitsPerSample = 0;
  double audioSeconds = 0;  // the stream's length: dwLength × dwScale / dwRate
};

// Reads the headers of the file. On failure returns false and, when error is given, fills it with the
// reader's number 203 and text ("Tessaron (AVI) - Can't open avi file.") and the reason.
TESSARON_API bool ReadAviFileInfo(const std::string& path, AviFileInfo* info, EngineError* error = nullptr);

}  // namespace tessaron
