// Raw frames read from the file into the caller's picture in one pass.
//
// A raw frame whose every stored row is one picture row is never read whole into a buffer of its own:
// - rows stored as the 24-bit bottom-up DIB holds them are read straight where they go, in one piece
//   when the row order agrees and each row to its place (one vectored read) when the file stores the
//   top row first;
// - other layouts (16- and 32-bit, packed YUV, 8-bit) are read a band of rows at a time into a buffer
//   small enough to stay in the processor's cache, and converted from there into the picture.
// A large frame is read at once by the caller and a few helper threads (one a processor this process
// may run on, at most kMaxThreads), each taking the next piece of rows not yet taken (a few a reader,
// so that a helper the scheduler keeps waiting holds up one piece at most), each piece by the same rule.
// After each frame that did not come from memory the kernel is asked to read the next one's pages ahead (the
// file's pages: nothing is decoded ahead of the caller).
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <thread>
#include <vector>

#include "codec/codec.h"

namespace tessaron {

class RawFrameReader {
 public:
  // fd: the file; rows: the decoder's stored rows; decoder: converts bands (its DecompressRows) when the
  // rows are not as stored; outStride: bytes of an output row; threads: readers in all (1: the caller
  // alone); a part is at least minPartBytes, a band at most bandBytes (at least a row).
  RawFrameReader(int fd, const Decompressor::StoredRows& rows, const Decompressor* decoder,
                 uint64_t outStride, int threads, uint64_t minPartBytes = kMinPartBytes,
                 uint64_t bandBytes = kBandBytes);
  ~RawFrameReader();
  RawFrameReader(const RawFrameReader&) = delete;
  RawFrameReader& operator=(const RawFrameReader&) = delete;

  // The frame whose stored rows begin at offset, into dst (a whole output frame). FALSE when the file
  // could not be read (dst may then be partly written).
  bool read(uint64_t offset, uint8_t* dst);
  // Asks the kernel to read size bytes at offset ahead (the next frame), unless the frame read last came
  // as fast as from the page cache.
  void readAheadHint(uint64_t offset, uint64_t size) const;

  // Readers worth having for frames of this many bytes on this machine.
  static int DefaultThreads(uint64_t frameBytes);
  static constexpr int kMaxThreads = 4;
  // Bytes of stored rows a band holds when converting (fits a processor's second-level cache).
  static constexpr uint64_t kBandBytes = 256u << 10;
  // A reader's share is at least this many bytes: smaller frames are read by the caller alone.
  static constexpr uint64_t kMinPartBytes = 2u << 20;
  static constexpr int kPiecesPerReader = 4;
  // A frame read at least this fast was in the page cache (a copy from memory runs at several GB/s,
  // the fastest disks at a few).
  static constexpr double kCachedBytesPerSecond = 3e9;

 private:
  bool readAll(uint64_t offset, uint8_t* dst);
  int claim(uint64_t generation);  // the next piece of that frame's, or -1
  void readPieces(int reader, uint64_t generation, uint64_t offset, uint8_t* dst);
  bool readPiece(int piece, int reader, uint64_t offset, uint8_t* dst);
  void work(int reader);

  int m_fd;
  Decompressor::StoredRows m_rows;
  const Decompressor* m_decoder;
  uint64_t m_outStride;
  int m_readers = 1;
  int m_pieces = 1;
  bool m_lastCached = false;
  std::vector<std::vector<uint8_t>> m_bands;  // a band buffer for each reader (converted layouts)

  // The frame being read, shared with the helpers.
  std::mutex m_mutex;
  std::condition_variable m_wake;  // helpers: a frame to read, or stop
  std::condition_variable m_done;  // caller: the last piece is read
  uint64_t m_generation = 0;
  uint64_t m_offset = 0;
  uint8_t* m_dst = nullptr;
  int m_finished = 0;  // pieces read
  // The frame's generation (low 32 bits of m_generation) above the next piece to take.
  std::atomic<uint64_t> m_claim{0};
  bool m_failed = false;
  bool m_stop = false;
  std::vector<std::thread> m_threads;
};

}  // namespace tessaron
