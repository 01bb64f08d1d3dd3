// Read-ahead for the frame decompressor: while the caller takes the picture of one chunk, a few
// threads decode the next chunks of the stream, each with a decompressor of its own. Only for streams
// whose every frame decodes on its own (intra-only), so a picture decoded ahead is exactly the one the
// caller's decompressor would give. It starts once two chunks were asked for in order, and a request
// out of order cancels what is under way.
//
// The caller decodes too: the first chunk ahead that no thread has begun is left to it, and it decodes
// that one straight into its own memory when it comes to it (a picture decoded ahead costs a copy).
// The threads take the chunks after it. Pictures decoded ahead live in a few buffers: one a thread,
// and a second one a thread while all of them stay small (kSpareBudget).
#pragma once

#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <thread>
#include <vector>

#include "avifile/avi_internal.h"

namespace tessaron {

class ReadAhead {
 public:
  // stream: the stream read (its index is fixed while this lives); format: the block the
  // decompressors begin with; out: their output header; dibBytes: 40 + the picture's bytes.
  ReadAhead(const FileStream* stream, std::vector<uint8_t> format, const BITMAPINFOHEADER& out,
            FOURCC handler, uint64_t dibBytes, int threads);
  ~ReadAhead();
  ReadAhead(const ReadAhead&) = delete;
  ReadAhead& operator=(const ReadAhead&) = delete;

  // The caller asks for the picture of chunk (one with data). True: dib (the caller's DIB, header
  // and pixels) now holds it, swapped in from the picture decoded ahead. False: the caller decodes it
  // itself (the first requests, after a jump, the chunk left to it, or when the decode ahead failed).
  bool take(size_t chunk, std::vector<uint8_t>& dib);
  // As take, the picture's pixels (without the DIB's header) copied into pixels.
  bool takeInto(size_t chunk, void* pixels);

  // Threads worth starting on this machine beside the caller (0: none).
  static int DefaultThreads();
  // The pictures decoded ahead: one a thread, two a thread while they fit in kSpareBudget.
  static size_t BuffersFor(int threads, uint64_t dibBytes);
  static constexpr uint64_t kSpareBudget = 48ull << 20;
  // The processors this process may run on (taskset and cgroups narrow it).
  static int UsableCpus();

  size_t buffers() const { return m_buffers.size(); }
  int threads() const { return m_threadCount; }

 private:
  enum class State { kFree, kQueued, kBusy, kDone, kFailed };
  struct Slot {
    State state = State::kFree;
    size_t chunk = 0;
    uint64_t generation = 0;
    int buffer = -1;  // kBusy and kDone: the buffer that holds the picture
  };

  bool takeSlot(size_t chunk, std::vector<uint8_t>* dib, void* pixels);
  size_t nextAfter(size_t chunk) const;  // the next chunk with data, or npos
  void schedule(size_t after);           // queues chunks after `after` into the free slots (locked)
  void cancel();                         // (locked)
  void release(Slot& slot);              // frees the slot and its buffer (locked)
  Slot* pick(int* buffer);               // a worker's next chunk and a buffer for it, or null (locked)
  void work();

  const FileStream* m_stream;
  std::vector<uint8_t> m_format;
  BITMAPINFOHEADER m_out;
  FOURCC m_handler;
  uint64_t m_dibBytes;
  int m_threadCount;

  std::mutex m_mutex;
  std::condition_variable m_wake;  // workers: a chunk was queued, a buffer came free, or stop
  std::condition_variable m_done;  // caller: a slot finished
  std::vector<Slot> m_slots;       // the chunks under way: one more than the buffers (the caller's)
  std::vector<std::vector<uint8_t>> m_buffers;  // DIBs (header and pixels), made when first needed
  std::vector<bool> m_bufferFree;
  std::vector<std::thread> m_threads;
  uint64_t m_generation = 0;
  bool m_stop = false;
  size_t m_last = SIZE_MAX;         // chunk asked for last
  size_t m_scheduledTo = SIZE_MAX;  // the furthest chunk queued
};

}  // namespace tessaron
