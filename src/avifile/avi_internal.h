// Inner classes of the AVI file layer: files, their streams, compressing streams and frame
// decompressors behind the handles of avi_file.h.
//
// Where things are:
//   riff.h / riff.cpp        RIFF primitives: fourccs, field reads, the chunk builder, whole reads/writes
//   avi_reader.h / .cpp      AviReader: parsing a file, its header lists, indx, idx1, the scan, entry reads
//   avi_writer.h / .cpp      AviWriter: streams of a new file, chunks, RIFF/AVIX segments, the header, finish
//   avi_file.cpp             AviFile (the descriptor, the streams, reference counting), the AVIFile
//                            operations
//   file_sink.h / .cpp       FileSink: chunks at a position, O_DIRECT for their whole pages, write-behind
//   get_frame.cpp            the frame decompressor (a played stream's decode session)
//   compressed_stream.cpp    compressing streams
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "avifile/avi_file.h"
#include "platform/unique_fd.h"

namespace tessaron {

class AviFile;
class AviReader;
class AviWriter;

// Records why a call of the layer failed (AVIFileLastErrorDetail, AVIFileLastErrno); errnum 0 when no
// system call failed.
void SetAviError(int errnum, std::string detail);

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

// What the writer keeps of each stream besides its index.
struct StreamWriteState {
  struct SuperEntry {
    uint64_t offset;    // file offset of the ix## chunk
    uint32_t size;      // its bytes, header included
    uint32_t duration;  // samples it covers
  };
  size_t segmentFirst = 0;  // first index entry of the current RIFF
  std::vector<SuperEntry> superIndex;
  uint32_t maxChunk = 0;
  uint64_t totalSamples = 0;
  bool compressedTag = true;  // 'dc' (compressed) or 'db' (uncompressed DIB)
};

class FileStream final : public AviStream {
 public:
  FileStream(AviFile* file, uint32_t number) : m_file(file), m_number(number) {}

  ULONG addRef() override;
  ULONG release() override;
  // Writing (avi_writer.cpp).
  HRESULT setFormat(const void* format, LONG size) override;
  HRESULT write(LONG pos, LONG samples, const void* buffer, LONG bytes, DWORD flags, LONG* samplesWritten,
                LONG* bytesWritten) override;
  FileStream* fileStream() override { return this; }

  // Reads the stored bytes of video frame / index entry i into out (resized). FALSE when unreadable
  // (avi_reader.cpp).
  bool readEntry(size_t i, std::vector<uint8_t>& out) const;
  // Reads the first size bytes of entry i straight into dst. FALSE when unreadable or shorter.
  bool readEntryInto(size_t i, void* dst, size_t size) const;
  // Where entry i's bytes begin in the file, after the checks readEntryInto makes (at least size
  // bytes). FALSE when unreadable or shorter.
  bool locateEntry(size_t i, uint64_t size, uint64_t* offset) const;
  // The index entry of video sample pos (null when out of range).
  const AviIndexEntry* entry(LONG pos) const;
  bool isVideo() const { return info.fccType == streamtypeVIDEO; }
  bool isAudio() const { return info.fccType == streamtypeAUDIO; }
  // Sound of variable rate (MP3, MP2... as other programs write them: sample size 0): each chunk is
  // one sample (one frame of the codec) of dwScale / dwRate seconds, whatever its size.
  bool isVariableRateAudio() const { return isAudio() && info.dwSampleSize == 0; }
  uint32_t blockAlign() const;
  // Two-character data chunk id ("00dc", "01wb"...).
  FOURCC chunkId(bool compressedVideo) const;

  AviFile* m_file;
  uint32_t m_number;
  AVISTREAMINFO info{};
  std::vector<uint8_t> format;
  std::vector<AviIndexEntry> index;
  std::vector<uint64_t> samplePrefix;  // reading, audio: samples before entry i (size index + 1)
  size_t scannedEntries = 0;           // reading: entries a scan of the movi data found (no index had them)
  StreamWriteState writeState;         // writing
};

// One open file: its descriptor, its streams and what the reader found or the writer keeps.
class AviFile {
 public:
  AviFile();
  ~AviFile();
  AviFile(const AviFile&) = delete;
  AviFile& operator=(const AviFile&) = delete;

  HRESULT openRead(const char* path);
  HRESULT openWrite(const char* path);
  ULONG addRef() { return ++m_refs; }
  ULONG release();
  // Finishes a written file (once); the result of the finishing writes.
  HRESULT finish();

  // Reads size bytes at offset; false when they are not all inside the file or cannot be read.
  bool readAt(uint64_t offset, void* buffer, size_t size) const;

  bool writing() const { return m_writer != nullptr; }
  AviWriter* writer() { return m_writer.get(); }
  uint64_t size() const { return m_fileSize; }
  int fd() const { return m_fd.get(); }
  const std::string& path() const { return m_path; }

  std::vector<std::unique_ptr<FileStream>> streams;
  AviIndexSource indexSource = AviIndexSource::None;
  int riffCount = 0;
  bool odml = false;
  bool anyWritten = false;
  std::string videoProblem;     // reading: why a video stream is not usable ("" when none is broken)
  uint64_t cutChunkOffset = 0;  // reading: where a chunk begins that the file's end cuts off (0: none)

 private:
  friend class AviReader;
  friend class AviWriter;

  ULONG m_refs = 1;
  UniqueFd m_fd;
  uint64_t m_fileSize = 0;  // reading: the file's size
  std::string m_path;
  std::unique_ptr<AviReader> m_reader;
  std::unique_ptr<AviWriter> m_writer;
};

}  // namespace tessaron
