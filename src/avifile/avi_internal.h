// Inner classes of the AVI file layer: files, their streams, compressing streams and frame
// decompressors behind the handles of avi_file.h.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "avifile/avi_file.h"

namespace tessaron {

class AviFile;

// A stream: either a stream of a file (FileStream) or a compressing stream laid over one.
class AviStream {
 public:
  virtual ~AviStream() = default;
  virtual ULONG addRef() = 0;
  virtual ULONG release() = 0;
  virtual HRESULT setFormat(const void* format, LONG size) = 0;
  virtual HRESULT write(LONG pos, LONG samples, const void* buffer, LONG bytes, DWORD flags,
                        LONG* samplesWritten, LONG* bytesWritten) = 0;
  // The stream of the file underneath (itself for a file stream).
  virtual class FileStream* fileStream() = 0;
};

class FileStream final : public AviStream {
 public:
  FileStream(AviFile* file, uint32_t number) : m_file(file), m_number(number) {}

  ULONG addRef() override;
  ULONG release() override;
  HRESULT setFormat(const void* format, LONG size) override;
  HRESULT write(LONG pos, LONG samples, const void* buffer, LONG bytes, DWORD flags, LONG* samplesWritten,
                LONG* bytesWritten) override;
  FileStream* fileStream() override { return this; }

  // Reads the stored bytes of video frame / index entry i into out (resized). FALSE when unreadable.
  bool readEntry(size_t i, std::vector<uint8_t>& out) const;
  // The index entry of video sample pos (null when out of range).
  const AviIndexEntry* entry(LONG pos) const;
  bool isVideo() const { return info.fccType == streamtypeVIDEO; }
  bool isAudio() const { return info.fccType == streamtypeAUDIO; }
  uint32_t blockAlign() const;
  // Two-character data chunk id ("00dc", "01wb"...).
  FOURCC chunkId(bool compressedVideo) const;

  AviFile* m_file;
  uint32_t m_number;
  AVISTREAMINFO info{};
  std::vector<uint8_t> format;
  std::vector<AviIndexEntry> index;
  std::vector<uint64_t> samplePrefix;  // audio: samples before entry i (size index + 1)
  // Writing.
  size_t segmentFirst = 0;  // first index entry of the current RIFF
  struct SuperEntry {
    uint64_t offset;
    uint32_t size;
    uint32_t duration;
  };
  std::vector<SuperEntry> superIndex;
  uint64_t indxPos = 0;  // file offset of the reserved indx chunk in the header
  uint32_t maxChunk = 0;
  uint64_t totalSamples = 0;
  bool compressedTag = true;  // 'dc' (compressed) or 'db' (uncompressed DIB)
};

class AviFile {
 public:
  AviFile() = default;
  ~AviFile();
  AviFile(const AviFile&) = delete;
  AviFile& operator=(const AviFile&) = delete;

  HRESULT openRead(const char* path);
  HRESULT openWrite(const char* path);
  ULONG addRef() { return ++m_refs; }
  ULONG release();
  // Finishes a written file (once); the result of the finishing writes.
  HRESULT finish();

  HRESULT createStream(const AVISTREAMINFO& info, FileStream** stream);
  HRESULT writeChunk(FileStream& s, const void* data, uint32_t size, DWORD flags);
  bool readAt(uint64_t offset, void* buffer, size_t size) const;

  bool writing() const { return m_writing; }
  uint64_t size() const { return m_fileSize; }

  std::vector<std::unique_ptr<FileStream>> streams;
  AviWriteOptions options;
  AviIndexSource indexSource = AviIndexSource::None;
  int riffCount = 0;
  bool odml = false;
  bool anyWritten = false;
  int fd = -1;

 private:
  // Reading.
  HRESULT parse();
  bool parseHeaderList(uint64_t begin, uint64_t end);
  bool parseStreamList(uint64_t begin, uint64_t end);
  bool loadSuperIndex(FileStream& s, const std::vector<uint8_t>& indx);
  bool loadIdx1(uint64_t pos, uint32_t size, uint64_t moviData);
  void scan(uint64_t from, uint64_t to);
  void finishIndexes();

  // Writing.
  HRESULT writeHeader(bool final);
  std::vector<uint8_t> buildHeader(bool final);
  HRESULT endSegment(bool last);
  HRESULT startSegment();
  bool writeAll(const void* data, size_t size);
  bool writeAllAt(uint64_t pos, const void* data, size_t size);
  uint64_t segmentIndexBytes() const;

  ULONG m_refs = 1;
  bool m_writing = false;
  bool m_finished = false;
  bool m_headerWritten = false;
  HRESULT m_finishResult = AVIERR_OK;
  uint64_t m_fileSize = 0;
  std::string m_path;
  // Reading: the hdrl, its strl and indx chunks, where movi lists are.
  std::vector<uint64_t> m_moviData;  // first byte inside each movi list (after 'movi')
  std::vector<uint64_t> m_moviEnd;   // end of each movi list as its size says (clamped to the file)
  uint64_t m_firstRiffEnd = 0;
  std::vector<std::vector<uint8_t>> m_indxChunks;  // per stream in order of strl
  // Writing.
  uint64_t m_pos = 0;         // end of the file as written
  uint64_t m_headerSize = 0;  // bytes of RIFF header + hdrl (+ the movi list header)
  uint64_t m_riffStart = 0;   // offset of the current RIFF chunk header
  uint64_t m_moviStart = 0;   // offset of the current movi LIST header
  uint64_t m_riffBytes = 0;   // bytes in the current RIFF so far (from m_riffStart)
  struct Idx1Entry {
    FOURCC id;
    uint32_t flags;
    uint32_t offset;  // relative to the 'movi' fourcc of the first RIFF
    uint32_t size;
  };
  std::vector<Idx1Entry> m_idx1;  // entries of the first RIFF in file order
  uint32_t m_firstRiffFrames = 0;
  uint32_t m_riff1Size = 0;
  uint32_t m_movi1Size = 0;
};

}  // namespace tessaron
