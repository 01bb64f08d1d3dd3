// BmpFileWriter and the still files written from the caller's pixels (tessaron/still_file.h).
#include "tessaron/still_file.h"

#include <fcntl.h>
#include <png.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <limits>
#include <vector>

#include "image/bmp_file.h"
#include "image/jpeg_writer.h"
#include "platform/dib.h"
#include "tessaron/types.h"

namespace tessaron {

// A writer destroyed between open and finish is finished as failed, so an early return discards
// the unfinished file instead of putting it in place. The order of calls is open, write, finish;
// after an explicit finish m_open is false and nothing happens here.
BmpFileWriter::~BmpFileWriter() {
  if (m_open) finish(false);
}

// Returns false so that callers can return its result directly. An error of 0 becomes EIO, since
// strerror(0) would describe a success.
bool BmpFileWriter::fail(const char* what, int error) {
  m_detail = std::string(what) + " " + m_path + ": " + std::strerror(error != 0 ? error : EIO);
  return false;
}

bool BmpFileWriter::open() {
  if (!m_file.create()) {
    m_detail = m_file.detail();
    return false;
  }
  m_open = true;
  return true;
}

// Needs a successful open. A failure here leaves m_open set, so the caller still has to call
// finish(false) or let the destructor do it.
bool BmpFileWriter::write(const void* header, size_t headerBytes, const void* bits, size_t dataBytes) {
  if (!m_open) return fail("cannot write", EBADF);
  // Summed in 64 bits so that a size past 32 bits is caught here instead of wrapping when stored
  // in bfSize.
  const uint64_t total = uint64_t{sizeof(BITMAPFILEHEADER)} + headerBytes + dataBytes;
  if (total > std::numeric_limits<DWORD>::max()) return fail("cannot write", EFBIG);
  BITMAPFILEHEADER fileHeader{};
  fileHeader.bfType = 0x4D42;  // "BM"
  fileHeader.bfSize = static_cast<DWORD>(total);
  fileHeader.bfOffBits = static_cast<DWORD>(sizeof(BITMAPFILEHEADER) + headerBytes);

  // In pieces of at most kPiece bytes: a larger write makes the page cache take huge folios, whose
  // allocation can cost more than the copy (several times the system time of the whole file).
  constexpr size_t kPiece = 256 * 1024;
  const struct {
    const char* bytes;
    size_t size;
  } parts[3] = {{reinterpret_cast<const char*>(&fileHeader), sizeof fileHeader},
                {static_cast<const char*>(header), headerBytes},
                {static_cast<const char*>(bits), dataBytes}};
  size_t part = 0, offset = 0;  // the first byte not yet written
  while (part < 3) {
    iovec pieces[3];
    int count = 0;
    size_t room = kPiece;
    // Gathers what is left, from the first unwritten byte on, until kPiece is used up. With a
    // 14-byte file header and a 40-byte info header, the first round takes both and 262144 - 54 =
    // 262090 pixel bytes.
    for (size_t p = part, at = offset; p < 3 && room > 0; ++p, at = 0) {
      const size_t n = std::min(parts[p].size - at, room);
      if (n == 0) continue;
      pieces[count++] = iovec{const_cast<char*>(parts[p].bytes + at), n};
      room -= n;
    }
    if (count == 0) break;
    const ssize_t n = ::writev(m_file.fd(), pieces, count);
    if (n < 0) {
      // An interrupted call wrote nothing; part and offset are unchanged, so the next round builds
      // the same pieces again.
      if (errno == EINTR) continue;
      return fail("cannot write", errno);
    }
    // Without this a call that makes no progress would repeat forever.
    if (n == 0) return fail("cannot write", EIO);
    size_t done = static_cast<size_t>(n);
    // A short write can end inside any part. If the first call writes 30 bytes, the 14 of the file
    // header are taken off, part becomes 1 and offset 16. Because the test is >=, an empty part is
    // stepped over too, which ends the loop for a picture without pixel bytes.
    while (part < 3 && done >= parts[part].size - offset) {
      done -= parts[part].size - offset;
      ++part;
      offset = 0;
    }
    offset += done;
  }
  return true;
}

bool BmpFileWriter::finish(bool ok) {
  if (!m_open) return false;
  // Cleared before the file is committed or discarded, so a second finish or the destructor cannot
  // do either again.
  m_open = false;
  if (!ok) {
    m_file.discard();
    return false;
  }
  if (!m_file.commit()) {
    m_detail = m_file.detail();
    return false;
  }
  return true;
}

uint64_t StillRowBytes(int32_t width, int bitCount) {
  if (width < 0 || (bitCount != 8 && bitCount != 24)) return 0;
  return DibStride(width, bitCount);
}

namespace {

// Why a picture cannot be written at all, or "" when it can.
std::string Refusal(const std::string& path, const StillPixels& p) {
  if (p.bits == nullptr) return path + ": no pixels to write";
  if (p.bitCount != 8 && p.bitCount != 24)
    return path + ": pixels of " + std::to_string(p.bitCount) + " bits (8 or 24 are written)";
  // Sizes of 0 pass: the BMP writer accepts them, while the PNG and JPEG writers turn them away
  // with their own test.
  if (p.width < 0 || p.height < 0)
    return path + ": a picture of " + std::to_string(p.width) + "x" + std::to_string(p.height);
  return "";
}

bool Refuse(std::string reason, std::string* detail) {
  if (detail != nullptr) *detail = std::move(reason);
  return false;
}

}  // namespace

bool WriteStillBmp(const std::string& path, const StillPixels& pixels, std::string* detail) {
  if (std::string why = Refusal(path, pixels); !why.empty()) return Refuse(std::move(why), detail);
  // The header block as an image of this size and kind holds it: the header, then for gray the palette.
  alignas(4) BYTE header[sizeof(BITMAPINFOHEADER) + 256 * sizeof(RGBQUAD)];
  const bool gray = pixels.bitCount == 8;
  const BITMAPINFOHEADER info =
      gray ? DibHeader8(pixels.width, pixels.height) : DibHeader24(pixels.width, pixels.height);
  std::memcpy(header, &info, sizeof info);
  size_t headerBytes = sizeof info;
  if (gray) {
    // Entry i is the gray i, i, i, so a pixel byte is its own brightness. headerBytes grows from
    // 40 to 40 + 256 * 4 = 1064, which fills the header array exactly.
    for (int i = 0; i < 256; ++i) {
      const RGBQUAD entry{static_cast<BYTE>(i), static_cast<BYTE>(i), static_cast<BYTE>(i), 0};
      std::memcpy(header + headerBytes, &entry, sizeof entry);
      headerBytes += sizeof entry;
    }
  }
  const uint64_t dataBytes = DibImageBytes(pixels.width, pixels.height, pixels.bitCount);
  // Tests the pixel bytes alone, before a file is made; write tests the total again with the
  // headers added.
  if (dataBytes > std::numeric_limits<DWORD>::max())
    return Refuse(path + ": a picture of " + std::to_string(pixels.width) + "x" +
                      std::to_string(pixels.height) + " is too large for a BMP file",
                  detail);
  BmpFileWriter file(path);
  // A failed open skips the write, but finish runs in either case: it discards a file that was
  // opened, and leaves the reason from open or write in detail().
  const bool ok = file.open() && file.write(header, headerBytes, pixels.bits, static_cast<size_t>(dataBytes));
  if (!file.finish(ok)) return Refuse(file.detail(), detail);
  return true;
}

namespace {

// Handed to libpng as both its error pointer and its output pointer, so the callbacks below reach
// the same object.
struct PngBytes {
  std::vector<uint8_t> bytes;
  std::string error;
};

void pngWrite(png_structp png, png_bytep data, png_size_t size) {
  auto* out = static_cast<PngBytes*>(png_get_io_ptr(png));
  out->bytes.insert(out->bytes.end(), data, data + size);
}

void pngFlush(png_structp) {}

// libpng does not allow its error handler to return. The message is stored first, then the jump
// lands at the setjmp in encodePng.
void pngError(png_structp png, png_const_charp message) {
  auto* out = static_cast<PngBytes*>(png_get_error_ptr(png));
  out->error = message ? message : "libpng error";
  png_longjmp(png, 1);
}

void pngWarning(png_structp, png_const_charp) {}

// The PNG file's bytes of the picture; false with out->error when libpng refuses it.
bool encodePng(const StillPixels& p, PngBytes* out) {
  png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, out, pngError, pngWarning);
  if (png == nullptr) {
    out->error = "libpng cannot start";
    return false;
  }
  png_infop info = png_create_info_struct(png);
  const uint64_t stride = DibStride(p.width, p.bitCount);
  // Built before the setjmp, so a jump back lands while the vector is alive and it is destroyed on
  // the normal return. For a height of 3, row 0 points at stored row 2.
  std::vector<png_bytep> rows(static_cast<size_t>(p.height));
  for (int32_t r = 0; r < p.height; ++r)  // bottom-up rows: the file's first row is the last stored
    rows[static_cast<size_t>(r)] =
        const_cast<png_bytep>(p.bits + static_cast<uint64_t>(p.height - 1 - r) * stride);
  // Reached a second time, with a non-zero result, when pngError jumps; both failures share this
  // cleanup. A missing info struct leaves no message, hence the fallback text.
  if (info == nullptr || setjmp(png_jmpbuf(png))) {
    if (out->error.empty()) out->error = "libpng cannot start";
    png_destroy_write_struct(&png, &info);
    return false;
  }
  png_set_write_fn(png, out, pngWrite, pngFlush);
  png_set_compression_level(png, 3);
  png_set_IHDR(png, info, static_cast<png_uint_32>(p.width), static_cast<png_uint_32>(p.height), 8,
               p.bitCount == 8 ? PNG_COLOR_TYPE_GRAY : PNG_COLOR_TYPE_RGB, PNG_INTERLACE_NONE,
               PNG_COMPRESSION_TYPE_DEFAULT, PNG_FILTER_TYPE_DEFAULT);
  png_write_info(png, info);
  // Pixels are stored blue, green, red, while PNG wants red first. This must be set before the
  // rows are written; gray has no order to swap.
  if (p.bitCount == 24) png_set_bgr(png);
  png_write_image(png, rows.data());
  png_write_end(png, info);
  png_destroy_write_struct(&png, &info);
  return true;
}

// Writes bytes to a new file put in the place of path when whole (platform/file_placement.h); the target
// is left as it was when that fails.
bool writeWhole(const std::string& path, const std::vector<uint8_t>& bytes, std::string* detail) {
  PlacedFile file(path);
  if (!file.create()) return Refuse(file.detail(), detail);
  size_t done = 0;
  while (done < bytes.size()) {
    const ssize_t n =
        ::write(file.fd(), bytes.data() + done, std::min<size_t>(bytes.size() - done, 1u << 20));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      // Saved before discard, whose own system calls may change errno.
      const int error = n < 0 ? errno : EIO;
      file.discard();
      return Refuse("cannot write " + path + ": " + std::strerror(error), detail);
    }
    done += static_cast<size_t>(n);
  }
  if (!file.commit()) return Refuse(file.detail(), detail);
  return true;
}

}  // namespace

bool WriteStillPng(const std::string& path, const StillPixels& pixels, std::string* detail) {
  if (std::string why = Refusal(path, pixels); !why.empty()) return Refuse(std::move(why), detail);
  if (pixels.width == 0 || pixels.height == 0)
    return Refuse(path + ": a picture of " + std::to_string(pixels.width) + "x" +
                      std::to_string(pixels.height) + " has no pixels for a PNG file",
                  detail);
  // The whole file is encoded in memory first, so a picture libpng refuses never touches the disk.
  PngBytes png;
  if (!encodePng(pixels, &png)) return Refuse(path + ": " + png.error, detail);
  return writeWhole(path, png.bytes, detail);
}

bool WriteStillJpeg(const std::string& path, const StillPixels& pixels, int quality, std::string* detail) {
  if (std::string why = Refusal(path, pixels); !why.empty()) return Refuse(std::move(why), detail);
  if (pixels.width == 0 || pixels.height == 0)
    return Refuse(path + ": a picture of " + std::to_string(pixels.width) + "x" +
                      std::to_string(pixels.height) + " has no pixels for a JPEG file",
                  detail);
  // Refers to the caller's pixels without copying them. A depth of 8 selects the one-component
  // gray path; otherwise DibRow swaps each row to red, green, blue.
  const JpegWriter::Dib dib{pixels.bits, pixels.width, pixels.height,
                            DibStride(pixels.width, pixels.bitCount), pixels.bitCount == 8};
  return JpegWriter::WriteDib(path, dib, quality, detail) != FALSE;
}

}  // namespace tessaron
