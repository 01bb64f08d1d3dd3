// The writing half of the AVI file layer: a new file's streams, its chunks in call order, the switch
// to OpenDML (AVIX RIFFs with ix## indexes and an indx super index) and the header rewritten in place.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "avifile/avi_internal.h"
#include "avifile/file_sink.h"

namespace tessaron {

class AviWriter {
 public:
  explicit AviWriter(AviFile& file);
  AviWriter(const AviWriter&) = delete;
  AviWriter& operator=(const AviWriter&) = delete;

  // Creates the new file: under m_file.path() when nothing has that name, else under a temporary name
  // beside it (renamed over the old file with the first chunk). AVIERR_FILEOPEN when it cannot.
  HRESULT open();
  // From now on, finishing a file that was never put in place removes it instead (AVIFileDiscard).
  void discardWhenUnplaced() { m_discard = true; }

  HRESULT createStream(const AVISTREAMINFO& info, FileStream** stream);
  // Appends one data chunk of stream s (the header first, before the first chunk; a new RIFF when
  // this one would pass options.riffLimit). AVIERR_FILEWRITE on a write error: the file is cut back
  // to its last whole chunk.
  HRESULT writeChunk(FileStream& s, const void* data, uint32_t size, DWORD flags);
  // Reserves room on disk past the end without changing the file's size.
  HRESULT preallocate(uint64_t bytes);
  // Closes the last RIFF, writes the final header and closes the descriptor (once); the result of
  // the finishing writes.
  HRESULT finish();

  AviWriteOptions options;

 private:
  HRESULT writeHeader();
  std::vector<uint8_t> buildHeader();
  HRESULT chainSuperIndexes();
  HRESULT endSegment(bool last);
  HRESULT startSegment();
  bool writeAll(const void* data, size_t size);
  bool writeAllAt(uint64_t pos, const void* data, size_t size);
  // After a failed write: cuts the file back to at, its last whole chunk, so that no partial chunk
  // is left at the end. When even that fails, finish() cuts it again and reports the failure.
  void discardFrom(uint64_t at);
  uint64_t segmentIndexBytes() const;
  // Puts the file in place of the target (rename over it), once, after its first chunk.
  HRESULT place();
  // AVIERR_FILEWRITE (and the detail) when the file was deleted or its folder removed while written.
  HRESULT checkStillThere();
  // Records a failed write with errno e; AVIERR_FILEWRITE.
  HRESULT writeFailed(int e);

  AviFile& m_file;
  std::string m_tempPath;      // the file's name until it is put in place
  bool m_placed = false;       // the file has its own name (made under it, or renamed to it)
  bool m_createdHere = false;  // made under its own name by open() (not an empty file found there)
  bool m_anyChunk = false;     // a data chunk was written
  bool m_discard = false;
  bool m_anyFailure = false;  // a write failed (writeFailed)
  bool m_finishCalled = false;
  bool m_finished = false;  // the header's sizes are final
  bool m_headerWritten = false;
  bool m_tailToCut = false;  // a failed write left bytes past m_pos that could not be cut yet
  HRESULT m_finishResult = AVIERR_OK;
  uint64_t m_pos = 0;         // end of the file as written
  uint64_t m_headerSize = 0;  // bytes of RIFF header + hdrl (+ the movi list header)
  uint64_t m_riffStart = 0;   // offset of the current RIFF chunk header
  uint64_t m_moviStart = 0;   // offset of the current movi LIST header
  uint64_t m_riffBytes = 0;   // bytes in the current RIFF so far (from m_riffStart)
  FileSink m_sink;            // how the bytes reach the disk: direct writes and write-behind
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
