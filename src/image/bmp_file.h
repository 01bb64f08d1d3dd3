// One .bmp file being written: created, filled with the file header, the DIB header block and the
// pixels in one go, then closed. A failure at any step leaves an explanation in detail(), and a file
// that was not written completely is removed when it is a regular file (a device is left alone).
// ImageClass::SaveBMP and WriteStillBmp both write through it, so the two give the same bytes.
#pragma once

#include <cstddef>
#include <string>
#include <utility>

namespace tessaron {

class BmpFileWriter {
 public:
  explicit BmpFileWriter(std::string path) : m_path(std::move(path)) {}
  // A file opened but never finished is closed and removed here.
  ~BmpFileWriter();
  BmpFileWriter(const BmpFileWriter&) = delete;
  BmpFileWriter& operator=(const BmpFileWriter&) = delete;

  // Creates the file, or empties the one there (mode 0666 less the umask).
  bool open();
  // Writes the 14-byte file header made for headerBytes + dataBytes, then both blocks. False (with
  // the file left for finish to remove) when the total does not fit a .bmp file's 32-bit size or a
  // write fails.
  bool write(const void* header, size_t headerBytes, const void* bits, size_t dataBytes);
  // Closes the file; when ok is false or the close fails, removes it if it is a regular file. Returns
  // whether the file is complete.
  bool finish(bool ok);

  const std::string& detail() const { return m_detail; }

 private:
  bool fail(const char* what, int error);

  std::string m_path;
  std::string m_detail;
  int m_fd = -1;
  bool m_regular = false;
};

}  // namespace tessaron
