// ImageClass: buffers, header block, palette and the gray operations.
#include "image/image_class.h"

#include <sys/mman.h>

#include <cstdlib>
#include <cstring>
#include <limits>

#include "pixel/gray.h"
#include "platform/dib.h"
#include "trace/trace_it.h"

namespace tessaron {

namespace {

constexpr size_t kPixelAlignment = 64;
// Pictures of this size and up are laid on huge pages where the kernel has them: a 4K frame read or
// written whole crosses 6000 small pages, and their translations cost the copy about a tenth.
constexpr size_t kHugePage = 2u << 20;
constexpr size_t kHugeFrom = 2 * kHugePage;

BYTE* AllocatePixels(size_t size) {
  if (size >= kHugeFrom) {
    const size_t rounded = (size + kHugePage - 1) / kHugePage * kHugePage;
    void* p = std::aligned_alloc(kHugePage, rounded);
    if (p != nullptr) ::madvise(p, rounded, MADV_HUGEPAGE);  // a hint: refused, the small pages serve
    return static_cast<BYTE*>(p);
  }
  // Aligned for the row kernels; never zero bytes, so that every initialised image has an address.
  const size_t rounded = (size + kPixelAlignment - 1) / kPixelAlignment * kPixelAlignment;
  return static_cast<BYTE*>(std::aligned_alloc(kPixelAlignment, rounded == 0 ? kPixelAlignment : rounded));
}

}  // namespace

ImageClass::~ImageClass() { FreeBuffers(); }

// Nulling both pointers makes a repeated call harmless, since std::free accepts null. The size
// fields are not touched here; Init resets them itself.
void ImageClass::FreeBuffers() {
  std::free(m_pBits);
  m_pBits = nullptr;
  std::free(m_pInfo);
  m_pInfo = nullptr;
}

// The old buffers go before the arguments are checked, so a failed call on a used image loses its
// former pixels. The type is stored even when the call fails.
BOOL ImageClass::Init(int32_t width, int32_t height, int32_t type) {
  g_TraceIt.Write("ImageClass - Init", 0);
  m_nType = type;
  FreeBuffers();
  m_nWidth = m_nHeight = m_nStride = m_nDataSize = 0;

  if (type != IMAGE_COLOR && type != IMAGE_GRAY) return FALSE;
  if (width < 0 || height < 0) return FALSE;
  const uint64_t rowBytes = DibStride(width, type == IMAGE_COLOR ? 24 : 8);
  if (rowBytes > static_cast<uint64_t>(std::numeric_limits<int32_t>::max())) return FALSE;
  const int64_t stride = static_cast<int64_t>(rowBytes);
  // Both factors are at most 2^31 - 1, so the 64-bit product cannot overflow before it is tested
  // against the int32_t range of m_nDataSize.
  const int64_t dataSize = stride * height;
  if (dataSize > std::numeric_limits<int32_t>::max()) return FALSE;

  m_pBits = AllocatePixels(static_cast<size_t>(dataSize));
  m_pInfo = static_cast<BITMAPINFO*>(std::calloc(1, kImageHeaderBlockSize));
  if (m_pBits == nullptr || m_pInfo == nullptr) {
    FreeBuffers();
    return FALSE;
  }
  // Sizes are set only once both allocations have succeeded, which keeps them at 0 on every
  // failure path.
  m_nStride = static_cast<int32_t>(stride);
  m_nDataSize = static_cast<int32_t>(dataSize);
  m_nWidth = width;
  m_nHeight = height;

  m_pInfo->bmiHeader = type == IMAGE_COLOR ? DibHeader24(width, height) : DibHeader8(width, height);
  if (type == IMAGE_GRAY) SetGrayPalette();

  g_TraceIt.Write("ImageClass - Init", 1);
  return TRUE;
}

WORD ImageClass::PaletteSize(WORD bits) {
  g_TraceIt.Write("ImageClass - PaletteSize", 0);
  WORD entries = 0;
  switch (bits) {
    case 1:
      entries = 2;
      break;
    case 4:
      entries = 16;
      break;
    case 8:
      entries = 256;
      break;
    case 12:
    case 16:
    case 24:
    case 32:
      entries = 0;
      break;
    default:
      g_TraceIt.Write("ImageClass - PaletteSize - ASSERT!!!");
      entries = 0;
      break;
  }
  g_TraceIt.Write("ImageClass - PaletteSize", 1);
  return entries;
}

UINT ImageClass::GetSizeHeader() const {
  g_TraceIt.Write("ImageClass - GetSizeHeader", 0);
  if (m_pInfo == nullptr) return 0;
  g_TraceIt.Write("ImageClass - GetSizeHeader", 1);
  return sizeof(BITMAPINFOHEADER) + sizeof(RGBQUAD) * PaletteSize(m_pInfo->bmiHeader.biBitCount);
}

void ImageClass::SetGrayPalette() {
  if (m_pInfo == nullptr) return;
  // The palette follows the header inside the 1760-byte block; address it from the block's start so the
  // one-entry array of BITMAPINFO is never indexed past its declared size.
  auto* palette = reinterpret_cast<RGBQUAD*>(reinterpret_cast<BYTE*>(m_pInfo) + sizeof(BITMAPINFOHEADER));
  // Entry i is the gray of brightness i, so a stored pixel value serves as its own palette index.
  for (int i = 0; i < 256; ++i) {
    palette[i] = RGBQUAD{static_cast<BYTE>(i), static_cast<BYTE>(i), static_cast<BYTE>(i), 0};
  }
}

BOOL ImageClass::ConvertToGray(ImageClass* gray) const {
  if (gray == nullptr || !SameSize(gray)) return FALSE;
  if (!IsColor() || !gray->IsGray() || m_pBits == nullptr || gray->m_pBits == nullptr) return FALSE;
  // The strides differ although the widths match: at width 5 a colour row takes 16 bytes and a
  // gray row 8.
  BgrToGrayRows(m_pBits, m_nStride, gray->m_pBits, gray->m_nStride, m_nWidth, m_nHeight);
  return TRUE;
}

void ImageClass::LoadGrayFromRGB24(const BYTE* source, size_t length) {
  if (source == nullptr || m_pBits == nullptr || m_nWidth <= 0 || m_nHeight <= 0) return;
  const size_t sourceStride = static_cast<size_t>(DibStride(m_nWidth, 24));
  const size_t rowBytes = size_t{3} * static_cast<size_t>(m_nWidth);
  // Whole rows that the source holds, then the pixels of a last, partial row (whole pixels only).
  size_t rows = length / sourceStride;
  // The last row may come without its padding. At width 5 (15 bytes, stride 16), a length of 47
  // gives 2 rows with 15 bytes left over, which counts as a third row.
  if (length % sourceStride >= rowBytes) ++rows;
  if (rows > static_cast<size_t>(m_nHeight)) rows = static_cast<size_t>(m_nHeight);
  BgrToGrayRows(source, static_cast<ptrdiff_t>(sourceStride), m_pBits, m_nStride, m_nWidth,
                static_cast<int>(rows));
  if (rows < static_cast<size_t>(m_nHeight)) {
    const size_t offset = rows * sourceStride;
    // At width 5, a length of 40 gives 2 rows, offset 32 and (40 - 32) / 3 = 2 pixels. After an
    // unpadded last row the offset can pass the length (48 against 47), and the test keeps the
    // unsigned subtraction from wrapping.
    const size_t pixels = offset < length ? (length - offset) / 3 : 0;
    if (pixels > 0) {
      BgrToGrayRows(source + offset, 0, m_pBits + rows * static_cast<size_t>(m_nStride), 0,
                    static_cast<int>(pixels), 1);
    }
  }
}

}  // namespace tessaron
