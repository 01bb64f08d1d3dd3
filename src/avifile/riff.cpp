/*
 * Turns stream numbers into the two digits that open a chunk id and back, fills in the sizes of
 * chunks built in memory, and moves whole buffers between memory and a file. The file loops pass
 * explicit offsets, so the descriptor's own position is neither used nor moved. After a short
 * transfer they go on from where it stopped, and a failure can leave part of the data transferred.
 */
#include "avifile/riff.h"

#include <unistd.h>

#include <cerrno>

namespace tessaron::riff {

namespace {
bool isDigit(uint8_t c) { return c >= '0' && c <= '9'; }
// Keeps the last decimal digit only, so an id carries the stream number modulo 100: 123 gives
// "23".
char digit(uint32_t v) { return static_cast<char>('0' + v % 10); }
}  // namespace

int StreamOfChunk(FOURCC id) {
  uint8_t c0 = id & 0xFF, c1 = (id >> 8) & 0xFF;
  if (!isDigit(c0) || !isDigit(c1)) return -1;
  return (c0 - '0') * 10 + (c1 - '0');
}

FOURCC ChunkId(uint32_t number, char t0, char t1) {
  return makeFourCC(digit(number / 10), digit(number), t0, t1);
}

FOURCC StandardIndexId(uint32_t number) { return makeFourCC('i', 'x', digit(number / 10), digit(number)); }

size_t ChunkBuilder::begin(FOURCC id, FOURCC listType) {
  u32(id);
  size_t at = m_bytes.size();
  u32(0);  // size, filled in by end()
  if (listType != 0) u32(listType);
  return at;
}

void ChunkBuilder::end(size_t sizeAt) {
  // Counts what follows the size field, a list type included. A list begun at 0 with 3 bytes of
  // data has sizeAt 4 and 15 bytes in all, so its size is 7 and a pad byte follows. The pad is not
  // in the chunk's own size but is in that of an enclosing list, so inner chunks must be ended
  // first.
  uint32_t size = static_cast<uint32_t>(m_bytes.size() - sizeAt - 4);
  put32(sizeAt, size);
  if (size & 1) u8(0);
}

bool ReadAllAt(int fd, uint64_t offset, void* buffer, size_t size) {
  auto* p = static_cast<uint8_t*>(buffer);
  while (size > 0) {
    ssize_t n = ::pread(fd, p, size, static_cast<off_t>(offset));
    if (n < 0 && errno == EINTR) continue;
    if (n == 0) errno = 0;
    if (n <= 0) return false;
    p += n;
    size -= static_cast<size_t>(n);
    offset += static_cast<uint64_t>(n);
  }
  return true;
}

bool ReadVecAllAt(int fd, uint64_t offset, const iovec* pieces, int count) {
  // The pieces are taken IOV_MAX at a time; a short read goes on inside the piece it stopped in.
  constexpr int kMax = 1024;
  int first = 0;
  size_t skip = 0;  // bytes of pieces[first] already read
  while (first < count) {
    iovec cur[kMax];
    int n = 0;
    for (int i = first; i < count && n < kMax; ++i, ++n) {
      cur[n] = pieces[i];
      if (i == first) {
        cur[n].iov_base = static_cast<uint8_t*>(cur[n].iov_base) + skip;
        cur[n].iov_len -= skip;
      }
    }
    ssize_t r = ::preadv(fd, cur, n, static_cast<off_t>(offset));
    if (r < 0 && errno == EINTR) continue;
    if (r == 0) errno = 0;
    if (r <= 0) return false;
    offset += static_cast<uint64_t>(r);
    size_t left = static_cast<size_t>(r);
    // Passes over the pieces this read completed. With pieces of 100 and 50 bytes, a read of 120
    // leaves first at 1 and skip at 20, and the next call asks for the last 30.
    while (first < count && left >= pieces[first].iov_len - skip) {
      left -= pieces[first].iov_len - skip;
      skip = 0;
      ++first;
    }
    skip += left;
  }
  return true;
}

bool WriteAllAt(int fd, uint64_t offset, const void* data, size_t size) {
  const auto* p = static_cast<const uint8_t*>(data);
  while (size > 0) {
    ssize_t n = ::pwrite(fd, p, size, static_cast<off_t>(offset));
    if (n < 0 && errno == EINTR) continue;
    if (n == 0) errno = ENOSPC;
    if (n <= 0) return false;
    p += n;
    size -= static_cast<size_t>(n);
    offset += static_cast<uint64_t>(n);
  }
  return true;
}

bool WriteVecAllAt(int fd, uint64_t offset, const iovec* pieces, int count) {
  uint64_t total = 0;
  for (int i = 0; i < count; ++i) total += pieces[i].iov_len;
  uint64_t done = 0;
  while (done < total) {
    // The pieces less what was written already.
    iovec cur[8];
    int n = 0;
    uint64_t skip = done;
    for (int i = 0; i < count && n < 8; ++i) {
      // Drops finished pieces and empty ones; the first piece kept starts skip bytes in.
      if (skip >= pieces[i].iov_len) {
        skip -= pieces[i].iov_len;
        continue;
      }
      cur[n].iov_base = static_cast<uint8_t*>(pieces[i].iov_base) + skip;
      cur[n].iov_len = pieces[i].iov_len - skip;
      skip = 0;
      ++n;
    }
    ssize_t w = ::pwritev(fd, cur, n, static_cast<off_t>(offset + done));
    if (w < 0 && errno == EINTR) continue;
    if (w == 0) errno = ENOSPC;
    if (w <= 0) return false;
    done += static_cast<uint64_t>(w);
  }
  return true;
}

}  // namespace tessaron::riff
