// ImageClass::SaveBMP and ImageClass::CopyToClipboard.
#include <cstring>
#include <new>
#include <vector>

#include "image/bmp_file.h"
#include "image/image_class.h"
#include "tessaron/host_services.h"
#include "trace/trace_it.h"

namespace tessaron {

BOOL ImageClass::SaveBMP(const std::string& name) const {
  g_TraceIt.Write("ImageClass - SaveBMP", 1);
  if (m_pInfo == nullptr || m_pBits == nullptr) return FALSE;
  g_TraceIt.Write("ImageClass - SaveBMP", 2);
  BmpFileWriter file(name);
  if (!file.open()) return FALSE;

  g_TraceIt.Write("ImageClass - SaveBMP", 3);
  const UINT headerSize = GetSizeHeader();
  g_TraceIt.Write("ImageClass - SaveBMP", 4);
  const size_t dataSize = static_cast<size_t>(m_nDataSize);
  g_TraceIt.Write("ImageClass - SaveBMP", 5);
  const bool ok = file.write(m_pInfo, headerSize, m_pBits, dataSize);
  g_TraceIt.Write("ImageClass - SaveBMP", 6);
  // finish runs after a failed write too and is told the outcome, so the result covers both the
  // writing and the closing.
  const bool complete = file.finish(ok);
  g_TraceIt.Write("ImageClass - SaveBMP", 7);
  return complete ? TRUE : FALSE;
}

BOOL ImageClass::CopyToClipboard() const {
  g_TraceIt.Write("ImageClass - CopyToClipboard", 0);
  // Calling this ahead of the null test is harmless, as it returns 0 without a header block.
  const UINT headerSize = GetSizeHeader();
  if (m_pInfo == nullptr || m_pBits == nullptr) return FALSE;
  std::vector<uint8_t> block;
  try {
    // Only the used part of the header block is copied, so the pixels directly follow the header
    // or palette, as a packed DIB needs. A 5x2 gray image takes 1064 + 16 = 1080 bytes.
    block.resize(size_t{headerSize} + static_cast<size_t>(m_nDataSize));
  } catch (const std::bad_alloc&) {
    return FALSE;  // the clipboard is left as it was
  }
  std::memcpy(block.data(), m_pInfo, headerSize);
  // An image of width or height 0 has no pixel bytes, and its block is the header alone.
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
