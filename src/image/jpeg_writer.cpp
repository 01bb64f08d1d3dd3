// JpegWriter and ImageClass::SaveJPEG.
#include "image/jpeg_writer.h"

#include <sys/stat.h>

#include <csetjmp>
#include <cstdio>
#include <cstring>
#include <new>
#include <vector>

// jpeglib.h needs FILE and size_t declared first.
#include <jpeglib.h>

#include "image/image_class.h"
#include "trace/trace_it.h"

namespace tessaron {

namespace {

// The library's standard error manager followed by the recovery point.
struct JpegErrorManager {
  jpeg_error_mgr pub;
  jmp_buf setjmpBuffer;
};

// Replaces the library's error exit, which would end the process: passes the message to the trace log
// and jumps back to the writer's recovery point. Never returns.
[[noreturn]] void JpegErrorExit(j_common_ptr cinfo) {
  char message[JMSG_LENGTH_MAX];
  (*cinfo->err->format_message)(cinfo, message);
  g_TraceIt.Write("JpegWriter - Error", message);
  auto* err = reinterpret_cast<JpegErrorManager*>(cinfo->err);
  std::longjmp(err->setjmpBuffer, 1);
}

// The compression proper, from creating the compressor to closing the file. Only plain data lives in
// this frame, so the jump from JpegErrorExit skips no destructor. Returns 1 for success, 0 when the
// library reported an error (the compressor destroyed and the file closed in both cases), and -1 when
// the library succeeded but the file could not be closed cleanly.
int Compress(FILE* file, JpegWriter::RowSource rowSource, const void* context, BYTE* rowBuffer, int width,
             int height, int components, int quality) {
  jpeg_compress_struct cinfo;
  JpegErrorManager jerr;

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
  jpeg_destroy_compress(&cinfo);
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
                           int components, int quality) {
  if (row == nullptr || width <= 0 || height <= 0 || (components != 1 && components != 3)) return FALSE;
  std::vector<BYTE> rowBuffer;
  try {
    rowBuffer.resize(static_cast<size_t>(width) * static_cast<size_t>(components));
  } catch (const std::bad_alloc&) {
    return FALSE;
  }
  FILE* file = std::fopen(name.c_str(), "wb");
  if (file == nullptr) return FALSE;
  struct stat st {};
  const bool regular = fstat(fileno(file), &st) == 0 && S_ISREG(st.st_mode);
  const int result = Compress(file, row, context, rowBuffer.data(), width, height, components, quality);
  if (result != 1 && regular) std::remove(name.c_str());
  return result == 1 ? TRUE : FALSE;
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

// Rows of an image, top row first: gray rows are handed out as stored (padding is past the width);
// colour rows are turned from blue, green, red into red, green, blue in the row buffer.
const BYTE* ImageRow(const void* context, int row, BYTE* buffer) {
  const auto* image = static_cast<const ImageClass*>(context);
  const BYTE* stored = image->m_pBits + static_cast<size_t>(image->m_nHeight - 1 - row) * image->m_nStride;
  if (image->IsGray()) return stored;
  const int width = image->m_nWidth;
  for (int x = 0; x < width; ++x) {
    buffer[3 * x] = stored[3 * x + 2];
    buffer[3 * x + 1] = stored[3 * x + 1];
    buffer[3 * x + 2] = stored[3 * x];
  }
  return buffer;
}

}  // namespace

BOOL ImageClass::SaveJPEG(const std::string& name, int32_t quality) const {
  if (m_pBits == nullptr || m_pInfo == nullptr || m_nWidth <= 0 || m_nHeight <= 0) return FALSE;
  return JpegWriter::WriteRows(name, &ImageRow, this, m_nWidth, m_nHeight, IsColor() ? 3 : 1, quality);
}

}  // namespace tessaron
