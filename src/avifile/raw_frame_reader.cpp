/*
 * Splits a frame's stored rows into pieces that the calling thread and the helpers claim from one
 * atomic word until none is left. The constructor fixes the split and starts the helpers, which
 * sleep between frames. A read publishes offset, destination and a new generation under the mutex,
 * wakes them, works as reader 0 and returns once the finished count reaches the piece count. That
 * state describes one frame, so calls to read must not overlap.
 */
#include "avifile/raw_frame_reader.h"

#include <fcntl.h>
#include <sched.h>
#include <sys/uio.h>

#include <algorithm>
#include <chrono>

#include "avifile/riff.h"

namespace tessaron {

RawFrameReader::RawFrameReader(int fd, const Decompressor::StoredRows& rows, const Decompressor* decoder,
                               uint64_t outStride, int threads, uint64_t minPartBytes, uint64_t bandBytes)
    : m_fd(fd), m_rows(rows), m_decoder(decoder), m_outStride(outStride) {
  const uint64_t frame = m_rows.stride * static_cast<uint64_t>(std::max(m_rows.height, 0));
  const uint64_t byBytes = std::max<uint64_t>(1, frame / std::max<uint64_t>(minPartBytes, 1));
  // For example, 2160 rows of 11520 bytes make 24883200 bytes, which hold 11 parts of 2 MiB; with
  // 4 threads that gives 4 readers and 16 pieces.
  m_readers = static_cast<int>(std::clamp<uint64_t>(byBytes, 1, static_cast<uint64_t>(std::max(threads, 1))));
  m_readers = std::min(m_readers, std::max(m_rows.height, 1));
  // Capping by the height leaves no piece without a row.
  m_pieces = m_readers == 1 ? 1 : std::min(m_readers * kPiecesPerReader, std::max(m_rows.height, 1));
  if (!m_rows.asStored) {
    const uint64_t bandRows = std::max<uint64_t>(1, bandBytes / std::max<uint64_t>(m_rows.stride, 1));
    m_bands.resize(static_cast<size_t>(m_readers));
    for (auto& band : m_bands) band.resize(static_cast<size_t>(bandRows * m_rows.stride));
  }
  // Helpers start last because they use the piece count and the bands without a lock.
  for (int h = 1; h < m_readers; ++h) m_threads.emplace_back([this, h] { work(h); });
}

RawFrameReader::~RawFrameReader() {
  {
    std::lock_guard<std::mutex> lock(m_mutex);
    // Set under the mutex, so a helper between testing its condition and falling asleep cannot
    // miss the wake-up.
    m_stop = true;
  }
  m_wake.notify_all();
  for (auto& t : m_threads) t.join();
}

int RawFrameReader::DefaultThreads(uint64_t frameBytes) {
  cpu_set_t set;
  CPU_ZERO(&set);
  const int cpus = sched_getaffinity(0, sizeof set, &set) == 0 ? std::max(CPU_COUNT(&set), 1) : 1;
  const uint64_t byBytes = std::max<uint64_t>(1, frameBytes / kMinPartBytes);
  return static_cast<int>(std::min<uint64_t>({static_cast<uint64_t>(cpus), byBytes, kMaxThreads}));
}

bool RawFrameReader::read(uint64_t offset, uint8_t* dst) {
  const auto start = std::chrono::steady_clock::now();
  const bool ok = readAll(offset, dst);
  // A frame that came at the page cache's speed was in memory: the next one most likely is too.
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  const double bytes = static_cast<double>(m_rows.stride) * static_cast<double>(m_rows.height);
  // At this threshold a frame of 24883200 bytes counts as cached if it took about 8.3 ms or less.
  m_lastCached = seconds > 0 && bytes / seconds >= kCachedBytesPerSecond;
  return ok;
}

bool RawFrameReader::readAll(uint64_t offset, uint8_t* dst) {
  if (m_pieces == 1) return readPiece(0, 0, offset, dst);
  uint64_t generation;
  {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_offset = offset;
    m_dst = dst;
    m_failed = false;
    m_finished = 0;
    generation = ++m_generation;
    // Generation 5 is stored as 0x500000000: piece 0 of frame 5. Resetting the counts above is
    // sound because the previous read waited for all its pieces.
    m_claim.store(generation << 32, std::memory_order_release);
  }
  m_wake.notify_all();
  readPieces(0, generation, offset, dst);
  std::unique_lock<std::mutex> lock(m_mutex);
  // This waits for pieces, not helpers, so one that never woke delays nothing.
  m_done.wait(lock, [this] { return m_finished == m_pieces; });
  return !m_failed;
}

int RawFrameReader::claim(uint64_t generation) {
  uint64_t c = m_claim.load(std::memory_order_acquire);
  for (;;) {
    // A reader that woke late for a frame already read finds another generation and claims nothing.
    if ((c >> 32) != (generation & 0xFFFFFFFFu) || static_cast<int>(c & 0xFFFFFFFFu) >= m_pieces) return -1;
    // A failed exchange reloads c, so both checks run again before the next try.
    if (m_claim.compare_exchange_weak(c, c + 1, std::memory_order_acq_rel))
      return static_cast<int>(c & 0xFFFFFFFFu);
  }
}

void RawFrameReader::readPieces(int reader, uint64_t generation, uint64_t offset, uint8_t* dst) {
  for (int piece; (piece = claim(generation)) >= 0;) {
    const bool ok = readPiece(piece, reader, offset, dst);
    bool last;
    {
      std::lock_guard<std::mutex> lock(m_mutex);
      // A failure does not end the loop: every piece must still be counted or the caller would
      // wait forever.
      if (!ok) m_failed = true;
      last = ++m_finished == m_pieces;
    }
    if (last) m_done.notify_one();
  }
}

void RawFrameReader::readAheadHint(uint64_t offset, uint64_t size) const {
  // The hint looks up every page (about 150 us for a 4K frame in memory): not worth it then.
  if (m_lastCached) return;
  ::posix_fadvise(m_fd, static_cast<off_t>(offset), static_cast<off_t>(size), POSIX_FADV_WILLNEED);
}

void RawFrameReader::work(int reader) {
  // Matches the initial m_generation, so a helper that starts after the first frame was published
  // still notices it.
  uint64_t seen = 0;
  for (;;) {
    uint64_t generation, offset;
    uint8_t* dst;
    {
      std::unique_lock<std::mutex> lock(m_mutex);
      m_wake.wait(lock, [&] { return m_stop || m_generation != seen; });
      if (m_stop) return;
      // Copied under one lock so that generation, offset and destination belong to the same frame.
      seen = generation = m_generation;
      offset = m_offset;
      dst = m_dst;
    }
    readPieces(reader, generation, offset, dst);
  }
}

bool RawFrameReader::readPiece(int piece, int reader, uint64_t offset, uint8_t* dst) {
  const int64_t h = m_rows.height;
  // Each piece ends where the next begins: 10 rows in 4 pieces split at 0, 2, 5, 7 and 10.
  const int32_t first = static_cast<int32_t>(h * piece / m_pieces);
  const int32_t end = static_cast<int32_t>(h * (piece + 1) / m_pieces);
  const uint64_t stride = m_rows.stride;
  uint64_t at = offset + stride * static_cast<uint64_t>(first);
  if (m_rows.asStored && !m_rows.topDown) {
    // Stored row sy is the DIB's row sy.
    return riff::ReadAllAt(m_fd, at, dst + m_outStride * static_cast<uint64_t>(first),
                           static_cast<size_t>(stride * static_cast<uint64_t>(end - first)));
  }
  if (m_rows.asStored) {
    // Top row first: stored row sy is the DIB's row h - 1 - sy; one vectored read puts each in place.
    constexpr int kRows = 1024;
    iovec pieces[kRows];
    for (int32_t sy = first; sy < end;) {
      // A piece of 2500 rows takes three reads, of 1024, 1024 and 452 rows.
      const int32_t n = std::min<int32_t>(kRows, end - sy);
      for (int32_t i = 0; i < n; ++i) {
        pieces[i].iov_base = dst + m_outStride * static_cast<uint64_t>(h - 1 - (sy + i));
        pieces[i].iov_len = static_cast<size_t>(stride);
      }
      if (!riff::ReadVecAllAt(m_fd, at, pieces, n)) return false;
      at += stride * static_cast<uint64_t>(n);
      sy += n;
    }
    return true;
  }
  // Each reader has its own band, so no lock is needed here.
  std::vector<uint8_t>& band = m_bands[static_cast<size_t>(reader)];
  const int32_t bandRows = static_cast<int32_t>(band.size() / stride);
  for (int32_t sy = first; sy < end;) {
    const int32_t n = std::min(bandRows, end - sy);
    if (!riff::ReadAllAt(m_fd, at, band.data(), static_cast<size_t>(stride * static_cast<uint64_t>(n))))
      return false;
    // dst is the whole picture and sy the stored row; readers make this call concurrently on one
    // decoder.
    if (m_decoder->DecompressRows(band.data(), sy, n, dst) != kIcOk) return false;
    at += stride * static_cast<uint64_t>(n);
    sy += n;
  }
  return true;
}

}  // namespace tessaron
