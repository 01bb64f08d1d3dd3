// JpegWriter and ImageClass::SaveJPEG.
#include "image/jpeg_writer.h"

#include <sys/stat.h>

#include <cerrno>
#include <csetjmp>
#include <cstdio>
#include <cstring>
#include <new>
#include <vector>

// jpeglib.h needs FILE and size_t declared first.
#include <jpeglib.h>
// After jpeglib.h: the message codes.
#include <jerror.h>

#include "image/image_class.h"
#include "pixel/byte_shuffle.h"
#include "platform/file_placement.h"
#include "trace/trace_it.h"

namespace tessaron {

namespace {

// The library's standard error manager followed by the recovery point and what the error was.
struct JpegErrorManager {
  jpeg_error_mgr pub;
  jmp_buf setjmpBuffer;
  int savedErrno;  // errno when the library gave up (the reason of a failed write)
  char message[JMSG_LENGTH_MAX];
};

// Replaces the library's error exit, which would end the process: passes the message to the trace log
// and jumps back to the writer's recovery point. Never returns.
[[noreturn]] void JpegErrorExit(j_common_ptr cinfo) {
  auto* err = reinterpret_cast<JpegErrorManager*>(cinfo->err);
  err->savedErrno = errno;
  (*cinfo->err->format_message)(cinfo, err->message);
  g_TraceIt.Write("JpegWriter - Error", err->message);
  std::longjmp(err->setjmpBuffer, 1);
}

// The compression proper, from creating the compressor to closing the file. Only plain data lives in
// this frame, so the jump from JpegErrorExit skips no destructor. Returns 1 for success, 0 when the
// library reported an error (the compressor destroyed and the file closed in both cases; jerr says
// which), and -1 when the library succeeded but the file could not be closed cleanly (errno says why).
__attribute__((noinline)) int Compress(FILE* file, JpegWriter::RowSource rowSource, const void* context,
                                       BYTE* rowBuffer, int width, int height, int components, int quality,
                                       JpegErrorManager& jerr) {
  jpeg_compress_struct cinfo;

  jerr.savedErrno = 0;
  jerr.message[0] = '\0';
  cinfo.err = jpeg_std_error(&jerr.pub);
  jerr.pub.error_exit = JpegErrorExit;
  if (setjmp(jerr.setjmpBuffer)) {
    jpeg_destroy_compress(&cinfo);
    std::fclose(file);
    return 0;
  }

  jpeg_create_compress(&cinfo);
  jpeg_stdio_dest(&cinfo, file);

  cinfo.image_width = static_cast<JDIMENSION>(width);
  cinfo.image_height = static_cast<JDIMENSION>(height);
  cinfo.input_components = components;
  cinfo.in_color_space = components == 3 ? JCS_RGB : JCS_GRAYSCALE;

  jpeg_set_defaults(&cinfo);
  jpeg_set_quality(&cinfo, quality, TRUE);
  jpeg_start_compress(&cinfo, TRUE);

  while (cinfo.next_scanline < cinfo.image_height) {
    JSAMPROW row[1] = {
        const_cast<JSAMPROW>(rowSource(context, static_cast<int>(cinfo.next_scanline), rowBuffer))};
    jpeg_write_scanlines(&cinfo, row, 1);
  }

  jpeg_finish_compress(&cinfo);
  // finish flushed the stdio stream and checked it; a failing close still loses data.
  const int closed = std::fclose(file);
  const int closeErrno = errno;
  jpeg_destroy_compress(&cinfo);
  errno = closeErrno;
  return closed == 0 ? 1 : -1;
}

struct PackedRows {
  const BYTE* pixels;
  size_t rowBytes;
};

const BYTE* PackedRow(const void* context, int row, BYTE*) {
  const auto* rows = static_cast<const PackedRows*>(context);
  return rows->pixels + static_cast<size_t>(row) * rows->rowBytes;
}

}  // namespace

BOOL JpegWriter::WriteRows(const std::string& name, RowSource row, const void* context, int width, int height,
                           int components, int quality, std::string* detail) {
  const auto failed = [&](std::string why) {
    if (detail != nullptr) *detail = std::move(why);
    return FALSE;
  };
  if (row == nullptr || width <= 0 || height <= 0 || (components != 1 && components != 3))
    return failed(name + ": a picture of " + std::to_string(width) + "x" + std::to_string(height) + " with " +
                  std::to_string(components) + " components cannot be written as JPEG");
  std::vector<BYTE> rowBuffer;
  try {
    rowBuffer.resize(static_cast<size_t>(width) * static_cast<size_t>(components) + 64);
  } catch (const std::bad_alloc&) {
    return failed(name + ": " + std::strerror(ENOMEM));
  }
  // Made beside the target and put in its place when whole (platform/file_placement.h).
  PlacedFile placed(name);
  if (!placed.create()) return failed(placed.detail());
  FILE* file = ::fdopen(placed.fd(), "wb");
  if (file == nullptr) return failed("cannot create " + name + ": " + std::strerror(errno));
  placed.releaseFd();  // the stream closes it
  // A cache-line aligned row, as the library's own buffers are.
  BYTE* aligned = rowBuffer.data() + (64 - reinterpret_cast<uintptr_t>(rowBuffer.data()) % 64) % 64;
  JpegErrorManager jerr;
  const int result = Compress(file, row, context, aligned, width, height, components, quality, jerr);
  const int closeErrno = errno;
  if (result == 1) {
    if (placed.commit()) return TRUE;
    return failed(placed.detail());
  }
  placed.discard();
  if (result < 0) return failed("cannot write " + name + ": " + std::strerror(closeErrno ? closeErrno : EIO));
  if (jerr.pub.msg_code == JERR_FILE_WRITE && jerr.savedErrno != 0)
    return failed("cannot write " + name + ": " + std::strerror(jerr.savedErrno));
  return failed(name + ": " + jerr.message);
}

BOOL JpegWriter::WriteRGB(const std::string& name, const BYTE* pixels, int width, int height, int quality) {
  if (pixels == nullptr || width <= 0 || height <= 0) return FALSE;
  const PackedRows rows{pixels, static_cast<size_t>(width) * 3};
  return WriteRows(name, &PackedRow, &rows, width, height, 3, quality);
}

BOOL JpegWriter::WriteGray(const std::string& name, const BYTE* pixels, int width, int height, int quality) {
  if (pixels == nullptr || width <= 0 || height <= 0) return FALSE;
  const PackedRows rows{pixels, static_cast<size_t>(width)};
  return WriteRows(name, &PackedRow, &rows, width, height, 1, quality);
}

namespace {

// Rows of a bottom-up DIB, top row first: gray rows are handed out as stored (padding is past the
// width); colour rows are turned from blue, green, red into red, green, blue in the row buffer.
const BYTE* DibRow(const void* context, int row, BYTE* buffer) {
  const auto* dib = static_cast<const JpegWriter::Dib*>(context);
  const BYTE* stored = dib->bits + static_cast<size_t>(dib->height - 1 - row) * dib->stride;
  if (row + 1 < dib->height) {
    // The next row lies below this one in memory, where the hardware's stream prefetch does not look.
    const BYTE* next = stored - dib->stride;
    for (size_t off = 0; off < dib->stride; off += 64) __builtin_prefetch(next + off);
  }
  if (dib->gray) return stored;
  SwapRedBlue24(stored, buffer, static_cast<size_t>(dib->width));
  return buffer;
}

}  // namespace

BOOL JpegWriter::WriteDib(const std::string& name, const Dib& dib, int quality, std::string* detail) {
  if (dib.bits == nullptr) {
    if (detail != nullptr) *detail = name + ": no pixels to write";
    return FALSE;
  }
  return WriteRows(name, &DibRow, &dib, dib.width, dib.height, dib.gray ? 1 : 3, quality, detail);
}

BOOL ImageClass::SaveJPEG(const std::string& name, int32_t quality) const {
  if (m_pBits == nullptr || m_pInfo == nullptr || m_nWidth <= 0 || m_nHeight <= 0) return FALSE;
  const JpegWriter::Dib dib{m_pBits, m_nWidth, m_nHeight, static_cast<size_t>(m_nStride), IsGray() != FALSE};
  return JpegWriter::WriteDib(name, dib, quality);
}

}  // namespace tessaron
