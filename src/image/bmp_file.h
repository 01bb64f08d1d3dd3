// One .bmp file being written: made under a temporary name beside its target (platform/file_placement.h),
// filled with the file header, the DIB header block and the pixels in one go, then closed and renamed
// over the target. A failure at any step leaves an explanation in detail(), and the target as it was.
// ImageClass::SaveBMP and WriteStillBmp both write through it, so the two give the same bytes.
#pragma once

#include <cstddef>
#include <string>
#include <utility>

#include "platform/file_placement.h"

namespace tessaron {

class BmpFileWriter {
 public:
  explicit BmpFileWriter(std::string path) : m_path(path), m_file(std::move(path)) {}
  // A file opened but never finished is closed and removed here.
  ~BmpFileWriter();
  BmpFileWriter(const BmpFileWriter&) = delete;
  BmpFileWriter& operator=(const BmpFileWriter&) = delete;

  // Makes the new file (mode 0666 less the umask); refuses a target that is a folder, a FIFO, a socket or
  // a device.
  bool open();
  // Writes the 14-byte file header made for headerBytes + dataBytes, then both blocks. False (with
  // the file left for finish to remove) when the total does not fit a .bmp file's 32-bit size or a
  // write fails.
  bool write(const void* header, size_t headerBytes, const void* bits, size_t dataBytes);
  // Closes the file and puts it in place when ok; otherwise (or when the close fails) removes it.
  // Returns whether the file is complete and in place.
  bool finish(bool ok);

  const std::string& detail() const { return m_detail; }

 private:
  bool fail(const char* what, int error);

  std::string m_path;
  std::string m_detail;
  PlacedFile m_file;
  bool m_open = false;
};

}  // namespace tessaron
