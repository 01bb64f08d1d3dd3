// ImageClass::SaveBMP and ImageClass::CopyToClipboard.
#include <sys/stat.h>

#include <cstdio>
#include <cstring>
#include <new>
#include <vector>

#include "image/image_class.h"
#include "tessaron/host_services.h"
#include "trace/trace_it.h"

namespace tessaron {

namespace {

// Closes the stream; when the save failed, also removes what was written, if it is a regular file (a
// device such as /dev/full is left alone).
bool FinishFile(FILE* file, const std::string& name, bool ok) {
  struct stat st {};
  const bool regular = fstat(fileno(file), &st) == 0 && S_ISREG(st.st_mode);
  if (std::fflush(file) != 0 || std::ferror(file) != 0) ok = false;
  if (std::fclose(file) != 0) ok = false;
  if (!ok && regular) std::remove(name.c_str());
  return ok;
}

}  // namespace

BOOL ImageClass::SaveBMP(const std::string& name) const {
  g_TraceIt.Write("ImageClass - SaveBMP", 1);
  if (m_pInfo == nullptr || m_pBits == nullptr) return FALSE;
  g_TraceIt.Write("ImageClass - SaveBMP", 2);
  FILE* file = std::fopen(name.c_str(), "wb");
  if (file == nullptr) return FALSE;

  g_TraceIt.Write("ImageClass - SaveBMP", 3);
  const UINT headerSize = GetSizeHeader();
  g_TraceIt.Write("ImageClass - SaveBMP", 4);
  const UINT dataSize = static_cast<UINT>(m_nDataSize);
  BITMAPFILEHEADER fileHeader{};
  fileHeader.bfType = 0x4D42;  // "BM"
  fileHeader.bfSize = static_cast<DWORD>(sizeof(BITMAPFILEHEADER) + headerSize + dataSize);
  fileHeader.bfReserved1 = 0;
  fileHeader.bfReserved2 = 0;
  fileHeader.bfOffBits = static_cast<DWORD>(sizeof(BITMAPFILEHEADER) + headerSize);

  g_TraceIt.Write("ImageClass - SaveBMP", 5);
  bool ok = std::fwrite(&fileHeader, sizeof fileHeader, 1, file) == 1 &&
            std::fwrite(m_pInfo, 1, headerSize, file) == headerSize &&
            std::fwrite(m_pBits, 1, dataSize, file) == dataSize;
  g_TraceIt.Write("ImageClass - SaveBMP", 6);
  ok = FinishFile(file, name, ok);
  g_TraceIt.Write("ImageClass - SaveBMP", 7);
  return ok ? TRUE : FALSE;
}

BOOL ImageClass::CopyToClipboard() const {
  g_TraceIt.Write("ImageClass - CopyToClipboard", 0);
  const UINT headerSize = GetSizeHeader();
  if (m_pInfo == nullptr || m_pBits == nullptr) return FALSE;
  std::vector<uint8_t> block;
  try {
    block.resize(size_t{headerSize} + static_cast<size_t>(m_nDataSize));
  } catch (const std::bad_alloc&) {
    return FALSE;  // the clipboard is left as it was
  }
  std::memcpy(block.data(), m_pInfo, headerSize);
  if (m_nDataSize > 0) std::memcpy(block.data() + headerSize, m_pBits, static_cast<size_t>(m_nDataSize));
  try {
    Clipboard::instance().set("CF_DIB", std::move(block));
  } catch (const std::bad_alloc&) {
    return FALSE;
  }
  g_TraceIt.Write("ImageClass - CopyToClipboard", 1);
  return TRUE;
}

}  // namespace tessaron
