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

class CompressorPool {
 public:
  // Writes one compressed frame (index counts from 0 in submission order, key is the caller's key-frame
  // flag). Returns false on failure and sets *why to the reason.
  using Sink =
      std::function<bool(uint64_t index, const uint8_t* data, size_t size, bool key, std::string* why)>;

  // Starts `threads` threads (at least 1) with a compressor of `codec` each, begun on the frame format in
  // (inSize bytes) with the options; frames of frameBytes bytes; slots frames in flight (at least
  // threads + 1). Null when a compressor does not begin or memory is short (*why says which).
  static std::unique_ptr<CompressorPool> Start(const Codec& codec, const BITMAPINFOHEADER* in, size_t inSize,
                                               const CompressOptions& options, int threads, size_t frameBytes,
                                               Sink sink, std::string* why);
  ~CompressorPool();  // Finish
  CompressorPool(const CompressorPool&) = delete;
  CompressorPool& operator=(const CompressorPool&) = delete;

  // Copies size bytes (at most frameBytes) as the next frame; waits for a free slot first. False, and
  // the frame is not taken, once a frame has failed.
  bool Submit(const void* data, size_t size, bool key);
  // Waits until every frame submitted is written or dropped after a failure, then ends the threads.
  // True when every frame was written. Later calls return the same.
  bool Finish();

  bool failed() const;
  std::string failureDetail() const;  // why the first failure happened, "" while none did
  uint64_t submitted() const { return next_; }
  int threads() const { return static_cast<int>(threads_.size()); }

 private:
  enum class State { kFree, kQueued, kBusy, kDone };
  struct Slot {
    std::unique_ptr<uint8_t[]> in;
    size_t inSize = 0;
    std::vector<uint8_t> out;  // the compressed frame, kept until it is its turn
    bool key = false;
    bool ok = false;
    uint64_t index = 0;
    State state = State::kFree;
  };

  CompressorPool() = default;
  void run(Compressor* compressor);
  void writeReady();
  void fail(std::string why);

  Sink sink_;
  size_t frameBytes_ = 0;
  std::vector<Slot> slots_;
  std::vector<std::unique_ptr<Compressor>> compressors_;
  std::vector<std::thread> threads_;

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
