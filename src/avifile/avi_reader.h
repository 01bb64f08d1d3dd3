// The reading half of the AVI file layer: the parse of an existing file into its streams and their
// indexes (from indx, idx1, or a scan of the movi lists).
#pragma once

#include <cstdint>
#include <set>
#include <vector>

#include "avifile/avi_internal.h"

namespace tessaron {

class AviReader {
 public:
  explicit AviReader(AviFile& file) : m_file(file) {}
  AviReader(const AviReader&) = delete;
  AviReader& operator=(const AviReader&) = delete;

  // Reads the RIFF structure, the header list and the indexes of m_file (open, its size known).
  // AVIERR_BADFORMAT when it is not a readable AVI.
  HRESULT parse();

 private:
  bool parseHeaderList(uint64_t begin, uint64_t end);
  bool parseStreamList(uint64_t begin, uint64_t end);
  // An entry may point at a further super index: `seen` holds the offsets of those met on the way
  // (each is read once; a loop fails).
  bool loadSuperIndex(FileStream& s, const std::vector<uint8_t>& indx, std::set<uint64_t>* seen = nullptr);
  bool loadIdx1(uint64_t pos, uint32_t size, uint64_t moviData);
  void scan(uint64_t from, uint64_t to);
  bool indexFitsMovi() const;
  void finishIndexes();
  bool readAt(uint64_t offset, void* buffer, size_t size) const {
    return m_file.readAt(offset, buffer, size);
  }

  AviFile& m_file;
  uint64_t m_fileSize = 0;
  std::vector<uint64_t> m_moviData;  // first byte inside each movi list (after 'movi')
  std::vector<uint64_t> m_moviEnd;   // end of each movi list as its size says (clamped to the file)
  uint64_t m_firstRiffEnd = 0;
  std::vector<std::vector<uint8_t>> m_indxChunks;  // per stream in order of strl
};

}  // namespace tessaron
