// RIFF primitives shared by the AVI reader and writer: the chunk and list fourccs, little-endian field
// reads, a builder that lays out chunks in memory, and whole reads and writes at an offset of a file.
#pragma once

#include <sys/types.h>
#include <sys/uio.h>

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

#include "tessaron/types.h"

namespace tessaron::riff {

inline constexpr FOURCC kRIFF = makeFourCC('R', 'I', 'F', 'F');
inline constexpr FOURCC kLIST = makeFourCC('L', 'I', 'S', 'T');
inline constexpr FOURCC kAVI = makeFourCC('A', 'V', 'I', ' ');
inline constexpr FOURCC kAVIX = makeFourCC('A', 'V', 'I', 'X');
inline constexpr FOURCC kHdrl = makeFourCC('h', 'd', 'r', 'l');
inline constexpr FOURCC kStrl = makeFourCC('s', 't', 'r', 'l');
inline constexpr FOURCC kMovi = makeFourCC('m', 'o', 'v', 'i');
inline constexpr FOURCC kRec = makeFourCC('r', 'e', 'c', ' ');
inline constexpr FOURCC kOdml = makeFourCC('o', 'd', 'm', 'l');
inline constexpr FOURCC kAvih = makeFourCC('a', 'v', 'i', 'h');
inline constexpr FOURCC kStrh = makeFourCC('s', 't', 'r', 'h');
inline constexpr FOURCC kStrf = makeFourCC('s', 't', 'r', 'f');
inline constexpr FOURCC kStrn = makeFourCC('s', 't', 'r', 'n');
inline constexpr FOURCC kIndx = makeFourCC('i', 'n', 'd', 'x');
inline constexpr FOURCC kDmlh = makeFourCC('d', 'm', 'l', 'h');
inline constexpr FOURCC kIdx1 = makeFourCC('i', 'd', 'x', '1');
inline constexpr FOURCC kJunk = makeFourCC('J', 'U', 'N', 'K');

// avih dwFlags.
inline constexpr uint32_t kAvifHasIndex = 0x00000010;
inline constexpr uint32_t kAvifIsInterleaved = 0x00000100;
inline constexpr uint32_t kAvifTrustCkType = 0x00000800;

// OpenDML indexes: bIndexType of an indx (index of indexes) and of an ix## (index of chunks); the bit
// of an ix## entry's size that marks a frame that is not a key frame.
inline constexpr uint8_t kIndexOfIndexes = 0x00;
inline constexpr uint8_t kIndexOfChunks = 0x01;
inline constexpr uint32_t kNotKeyFrameBit = 0x80000000u;

inline uint32_t rd32(const uint8_t* p) {
  uint32_t v;
  std::memcpy(&v, p, 4);
  return v;
}
inline uint16_t rd16(const uint8_t* p) {
  uint16_t v;
  std::memcpy(&v, p, 2);
  return v;
}
inline uint64_t rd64(const uint8_t* p) {
  uint64_t v;
  std::memcpy(&v, p, 8);
  return v;
}

// Stream number of a data chunk id ("00dc", "01wb"), or -1 when its first two characters are not
// digits.
int StreamOfChunk(FOURCC id);
// The data chunk id of stream number with the two-character type ("dc", "db", "wb", "tx").
FOURCC ChunkId(uint32_t number, char t0, char t1);
// "ix##" of stream number.
FOURCC StandardIndexId(uint32_t number);

// Chunks laid out in memory, little-endian. begin() writes a chunk header (and a list type) with a
// size to be filled in; end() fills it in and pads the chunk to an even size.
class ChunkBuilder {
 public:
  void u32(uint32_t v) { raw(&v, 4); }
  void u16(uint16_t v) { raw(&v, 2); }
  void u64(uint64_t v) { raw(&v, 8); }
  void u8(uint8_t v) { m_bytes.push_back(v); }
  void raw(const void* p, size_t n) {
    const auto* c = static_cast<const uint8_t*>(p);
    m_bytes.insert(m_bytes.end(), c, c + n);
  }
  void zeros(size_t n) { m_bytes.insert(m_bytes.end(), n, 0); }
  // Returns the position of the size field.
  size_t begin(FOURCC id, FOURCC listType = 0);
  void end(size_t sizeAt);
  // Overwrites the 32-bit field at position at.
  void put32(size_t at, uint32_t v) { std::memcpy(&m_bytes[at], &v, 4); }

  size_t size() const { return m_bytes.size(); }
  const uint8_t* data() const { return m_bytes.data(); }
  std::vector<uint8_t> take() { return std::move(m_bytes); }

 private:
  std::vector<uint8_t> m_bytes;
};

// pread until size bytes are read: false on an error or at the end of the file (errno set, 0 at the
// end). EINTR is retried.
bool ReadAllAt(int fd, uint64_t offset, void* buffer, size_t size);
// preadv into the pieces until all are filled; like ReadAllAt.
bool ReadVecAllAt(int fd, uint64_t offset, const iovec* pieces, int count);
// pwrite until size bytes are written: false on an error (errno set; ENOSPC for a write that made no
// progress). EINTR is retried.
bool WriteAllAt(int fd, uint64_t offset, const void* data, size_t size);
// pwritev of the pieces until all are written; like WriteAllAt.
bool WriteVecAllAt(int fd, uint64_t offset, const iovec* pieces, int count);

}  // namespace tessaron::riff
