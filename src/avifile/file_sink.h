// How a new file's bytes reach the disk, below the RIFF layout: chunks written at a position, their
// whole pages past the page cache with O_DIRECT where the file system says how it takes them, and the
// write-behind that keeps a long recording from filling the page cache. The writer (avi_writer.*)
// decides what goes where; the sink only writes it. Where a file is made and put in place is
// platform/file_placement.h.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>

#include "platform/unique_fd.h"

namespace tessaron {

class FileSink {
 public:
  FileSink() = default;
  FileSink(const FileSink&) = delete;
  FileSink& operator=(const FileSink&) = delete;

  // The file to write (its buffered descriptor, owned by the caller), with or without direct writes of
  // large chunks, and the write-behind window (0: none).
  void attach(int fd, bool directWrites, uint64_t writeBehindBytes);
  // Writes one chunk at pos: its 8-byte head (id and size), the data and the pad byte of an odd size.
  // The whole pages inside data of at least 256 KiB go direct where allowed, the partial pages at
  // either end (shared with the chunks before and after) through the page cache, so that no page is
  // written both ways. False (errno set) on a failure.
  bool writeChunk(uint64_t pos, const uint32_t head[2], const void* data, uint32_t size);
  // After a chunk that ends the file at end: the write-behind step once a window is full.
  void afterChunk(uint64_t end);
  // Direct writing ends (what is left, indexes and header, goes through the page cache).
  void endDirect();

 private:
  // Whether a chunk may be written with O_DIRECT; the first call opens the second descriptor.
  bool useDirect();
  // The pages [pos, pos + size) from data with O_DIRECT (through the staging buffer unless data is
  // aligned as the file system asks); the file's own descriptor takes over when the system refuses.
  bool writeDirect(uint64_t pos, const uint8_t* data, size_t size);

  int fd_ = -1;
  bool directWrites_ = false;
  uint64_t writeBehindBytes_ = 0;
  uint64_t submittedTo_ = 0;  // write-behind: the disk write of [0, submittedTo_) has been started
  uint64_t droppedTo_ = 0;    // and [0, droppedTo_) written and dropped from the page cache
  // O_DIRECT writing: a second descriptor of the same file, its alignments and the staging buffer.
  struct FreeDeleter {
    void operator()(uint8_t* p) const;
  };
  bool directChecked_ = false;
  UniqueFd directFd_;
  uint64_t directBlock_ = 0;      // file offsets and sizes of direct writes are multiples of this
  uintptr_t directMemAlign_ = 0;  // and their memory addresses
  std::unique_ptr<uint8_t[], FreeDeleter> stage_;
  size_t stageSize_ = 0;
};

}  // namespace tessaron
