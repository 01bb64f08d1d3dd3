// What an AVI file holds, read from its headers: the first video stream's frames, size, rate and codec,
// and the first sound stream's coding, layout and length. For hosts that show a file before playing it.
//
// Threads: any thread.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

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

  // What the reader found beside the headers (the first video stream).
  uint64_t fileSize = 0;         // bytes
  std::string indexSource;       // where the frames' index came from: "indx" (OpenDML), "idx1", or "scan"
                                 // (no usable index: the movi data was walked chunk by chunk)
  uint32_t framesRecovered = 0;  // frames no index listed that a scan of the movi data found: every
                                 // frame with "scan", those after the index's end of a file cut off
  bool lastChunkCut = false;     // the file ends inside a chunk (a recording cut off or a copy cut short);
                                 // that chunk is not counted
  bool gray = false;             // 8-bit frames with a gray palette (or none): 8-bit gray pictures
  // Frames the sequence reader plays (the control's GetLen in Sequence mode): the same count as frames,
  // one frame a chunk, empty chunks included (the frame timeline: AVIStreamGetFrame in the AVI file
  // layer). -1 when no decoder takes the stream.
  int64_t pictures = -1;
};

// One entry of the first video stream's index, in stream order.
struct AviFrameEntry {
  uint32_t chunk = 0;      // its place in the stream (0 and up)
  uint64_t offset = 0;     // file offset of the chunk's data (after its 8-byte header "00dc")
  uint32_t size = 0;       // bytes of data; 0: an empty chunk
  bool keyFrame = false;   // flagged a key frame (by the index, or by the codec's own headers after a scan)
  bool recovered = false;  // found by a scan of the movi data, not listed by an index
  // A chunk that is no frame of the played timeline: none is, since every chunk is a frame at its own
  // time (an empty chunk repeats the picture before it, the filler of a stream copied from an MP4 file
  // as much as a dropped frame). Kept for the listing's schema: always false.
  bool delay = false;
  int64_t frame = -1;  // the frame of the played timeline this chunk is: its chunk number
};

// The first video stream's index as the reader sees it, with the file's information. False (error as
// for ReadAviFileInfo) when the file cannot be read. info may be null.
TESSARON_API bool ReadAviFrameIndex(const std::string& path, std::vector<AviFrameEntry>* frames,
                                    AviFileInfo* info = nullptr, EngineError* error = nullptr);

// Reads the headers of the file. On failure returns false and, when error is given, fills it with the
// reader's number 203 and text ("Tessaron (AVI) - Can't open avi file.") and the reason.
TESSARON_API bool ReadAviFileInfo(const std::string& path, AviFileInfo* info, EngineError* error = nullptr);

}  // namespace tessaron
