// AVI sequences without a control: a reader that gives any frame of a file's first video stream by its
// number, and a writer that makes a new AVI file from frames through a codec. The same engines as the
// control's Sequence mode and AVISaveFrame members, with the same stepping, decoding, files and error
// numbers, for hosts that read or write many frames (bindings, exporters, servers).
//
// Pixels are handed over in the caller's memory (FrameBuffer): 24-bit pixels are blue, green, red;
// 8-bit pixels are gray levels. Row y of the picture (0 = the top row) starts at data + y * stride, so
// a top-down packed buffer has stride = width * bytes per pixel, and a bottom-up device-independent
// bitmap (the control's images, StillPixels) is described by its last stored row and a negative stride.
//
// Threads: a reader may be shared between threads: each call is exact (the frame asked for, or an
// error) and calls on one reader run one at a time. Readers of their own decode side by side. A writer
// is used by one thread at a time.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "tessaron/engine_error.h"
#include "tessaron/export.h"
#include "tessaron/frame_buffer.h"

namespace tessaron {

class TESSARON_API SequenceReader {
 public:
  enum class Status {
    kOk,          // the frame was read
    kOutOfRange,  // no such frame (below 0, or not below length()); nothing recorded
    kClosed,      // the reader is not open (never opened, closed, or closed by a failed frame)
    kFailed,      // the frame could not be read: error says why, and the reader is closed
  };

  SequenceReader();
  ~SequenceReader();
  SequenceReader(const SequenceReader&) = delete;
  SequenceReader& operator=(const SequenceReader&) = delete;

  // Opens the first video stream of the file for reading, in colour (24 bits) or gray (8 bits, the
  // control's gray conversion). A reader that is open closes its file first. false, with error (the
  // reader's number 201 to 209, its "Tessaron (AVI) - " text and the reason) when the file cannot be
  // played.
  bool open(const std::string& path, bool gray = false, EngineError* error = nullptr);
  void close();
  bool isOpen() const;

  // The stream, as read by open (kept after close).
  int32_t length() const;  // frames
  int32_t width() const;   // pixels
  int32_t height() const;  // pixels
  bool gray() const;       // the frames come out as 8-bit gray
  int bitCount() const;    // 24 or 8
  uint32_t rate() const;   // frames per second = rate / scale
  uint32_t scale() const;
  // Bytes of one packed row (width * bitCount / 8) and of a packed frame (that times height).
  size_t rowBytes() const;
  size_t frameBytes() const;
  // The time at which frame n is shown, seconds from the start: n * scale / rate.
  double frameTime(int32_t n) const;
  // The numbers of the key frames (frames that decode on their own), in order.
  std::vector<int32_t> keyFrames() const;

  // Reads frame n into out (height rows of rowBytes()): frames may be read in any order, each exactly
  // as the control's Capture gives it after stepping to n. The position moves on to n + 1.
  Status read(int32_t n, const FrameBuffer& out, EngineError* error = nullptr);
  // Reads the frame at the position and moves the position on by one; *number gets the frame's number.
  // kOutOfRange past the last frame.
  Status readNext(const FrameBuffer& out, int32_t* number = nullptr, EngineError* error = nullptr);
  // The number of the frame readNext reads next; seek sets it (clamped to 0 .. length()).
  int32_t position() const;
  void seek(int32_t n);

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

struct SequenceWriterOptions {
  // The codec by four-character code ("MJPG", "H264", "DIB "); "" for uncompressed frames. Codes that
  // `Codecs()` lists as written under another code are refused (308), as by every host.
  std::string fourcc;
  int quality = 90;  // 1..100
  // Frames per second = rate / scale.
  uint32_t rate = 25;
  uint32_t scale = 1;
  // Threads that compress frames of a codec whose frames stand alone (MJPG): 1 none, 0 one per CPU
  // (at most 4), n: n threads. See CTessaronCtrl::SetEncoderThreads.
  int encoderThreads = 1;
};

class TESSARON_API SequenceWriter {
 public:
  SequenceWriter();
  ~SequenceWriter();  // closes an open file
  SequenceWriter(const SequenceWriter&) = delete;
  SequenceWriter& operator=(const SequenceWriter&) = delete;

  // Checks what open would refuse before any frame is known: the codec (308 not four characters, 309
  // no compressor for it) and the path (303 with the reason: a missing folder, a folder, a FIFO or a
  // device, a folder that cannot be written to). Nothing is created.
  static bool check(const std::string& path, const SequenceWriterOptions& options,
                    EngineError* error = nullptr);

  // Creates the file for frames of this size and kind (the writer's numbers 302 to 320 on failure).
  bool open(const std::string& path, int32_t width, int32_t height, bool gray,
            const SequenceWriterOptions& options, EngineError* error = nullptr);
  // Appends a frame of the size and kind given to open (height rows of width * (gray ? 1 : 3) bytes).
  bool write(const ConstFrameBuffer& frame, EngineError* error = nullptr);
  // Appends count empty frames, AVI's repeat of the frame before (players show it again for them): a
  // host that lost frames keeps the file's timeline with them. 0 does nothing; false (302) for more
  // than 1048576 at once or before the first frame.
  bool repeat(uint32_t count, EngineError* error = nullptr);
  // Finishes the file. false when finishing it, or a frame handed to encoder threads, failed.
  bool close(EngineError* error = nullptr);
  bool isOpen() const;
  // Frames written since open, repeats included (with encoder threads, frames handed over).
  uint32_t frames() const;
  int32_t width() const;
  int32_t height() const;
  bool gray() const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace tessaron
