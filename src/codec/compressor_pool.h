// CompressorPool: frames compressed on a few threads at once, each with a compressor of its own, and
// handed to a sink strictly in the order they were submitted. For codecs whose frames stand alone (MJPG):
// every frame then comes out byte for byte as one compressor working through them in turn would make it.
//
// Memory is bounded: Submit copies the frame into one of a few slots and waits while every slot is in
// flight (queued, being compressed, or compressed and waiting for an earlier frame), so a producer that
// outruns the compressors is held back rather than frames being dropped.
//
// Threads: Submit, Finish and the destructor on one thread (the producer's). The sink runs on the pool's
// threads, one call at a time, in frame order. After the first failure (a frame the compressor refuses,
// or the sink saying false) nothing more goes to the sink: the frames before the failed one are all
// written, none after it.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "codec/codec.h"

namespace tessaron {

// Frames of this codec are compressed independently of each other (a compressor per thread gives the
// same bytes as one compressor for all).
bool CodecFramesStandAlone(FOURCC handler);

// Encoder threads for `wanted` (0: one per CPU the process may run on, at most kMaxEncoderThreads).
int EncoderThreadsFor(int wanted);
inline constexpr int kMaxEncoderThreads = 4;

struct CompressorPoolOptions {
  int threads = 1;        // at least 1
  size_t frameBytes = 0;  // the largest frame Submit takes (a larger one makes its slot grow)
  // When not empty: the format block of the frames Submit takes (a capture driver's), decoded into the
  // compressor's input format first. Uncompressed frames (RGB, YUV: converting one costs about what
  // copying it would) are converted by Submit straight from the caller's memory into the slot, so
  // that nothing copies them; compressed ones are copied in and decoded by each thread with a
  // decompressor of its own.
  std::vector<uint8_t> sourceFormat;
};

class CompressorPool {
 public:
  // Writes one compressed frame: tag as given to Submit, key the caller's key-frame flag. data is null
  // (size 0) for a frame the decoder could not read, which is left out. Returns false on failure and
  // sets *why to the reason.
  using Sink =
      std::function<bool(uint64_t tag, const uint8_t* data, size_t size, bool key, std::string* why)>;

  // Starts the threads with a compressor of `codec` each, begun on the frame format in (inSize bytes)
  // with the compress options; threads + 1 frames in flight. Null when a compressor or decompressor
  // does not begin or memory is short (*why says which).
  static std::unique_ptr<CompressorPool> Start(const Codec& codec, const BITMAPINFOHEADER* in, size_t inSize,
                                               const CompressOptions& compress,
                                               const CompressorPoolOptions& options, Sink sink,
                                               std::string* why);
  ~CompressorPool();  // Finish
  CompressorPool(const CompressorPool&) = delete;
  CompressorPool& operator=(const CompressorPool&) = delete;

  // Copies size bytes as the next frame (or converts them, see sourceFormat); waits for a free slot
  // first. False, and the frame is not taken, once a frame has failed (or memory for a larger frame is
  // short).
  bool Submit(const void* data, size_t size, bool key, uint64_t tag = 0);
  // Waits until every frame submitted is written or dropped after a failure, then ends the threads.
  // True when every frame was written. Later calls return the same.
  bool Finish();

  bool failed() const;
  std::string failureDetail() const;  // why the first failure happened, "" while none did
  int threads() const { return static_cast<int>(threads_.size()); }

 private:
  enum class State { kFree, kQueued, kBusy, kDone };
  struct Slot {
    std::unique_ptr<uint8_t[]> in;  // not cleared: pages are touched only by the frames copied in
    size_t capacity = 0;
    size_t inSize = 0;
    std::vector<uint8_t> out;  // the compressed frame, kept until it is its turn
    bool key = false;
    bool ok = false;
    bool skipped = false;  // not decodable: left out
    uint64_t index = 0;
    uint64_t tag = 0;
    State state = State::kFree;
  };
  struct Worker {
    std::unique_ptr<Compressor> compressor;
    std::unique_ptr<Decompressor> decoder;
    std::unique_ptr<uint8_t[]> decoded;
    size_t decodedSize = 0;
  };

  CompressorPool() = default;
  void run(Worker* worker);
  void writeReady();
  void fail(std::string why);

  Sink sink_;
  std::vector<Slot> slots_;
  std::vector<std::unique_ptr<Worker>> workers_;
  std::vector<std::thread> threads_;
  std::unique_ptr<Decompressor> submitDecoder_;  // Submit's conversion of uncompressed frames

  mutable std::mutex mutex_;         // slots' states, the counters, the failure
  std::condition_variable work_;     // a slot was queued, or stop
  std::condition_variable changed_;  // a slot became free, or a frame was written
  std::mutex writeMutex_;            // one sink call at a time
  uint64_t next_ = 0;                // index of the next frame submitted
  uint64_t nextWrite_ = 0;           // index of the next frame to hand to the sink
  uint64_t nextTake_ = 0;            // index of the next queued frame to compress
  bool stop_ = false;
  bool failed_ = false;
  bool finished_ = false;
  bool finishResult_ = false;
  std::string why_;
};

}  // namespace tessaron
