/*
 * Plays the video stream of an AVI file one frame at a time over the AVIFile functions. Init opens
 * the file, checks its format and counts its frames; Start opens the decompressor that Capture
 * reads from; Stop and Close undo these steps in reverse. The frame number m_nFrame is shared by
 * the playing methods: Capture reads the frame it names and then advances it, while Next, Back and
 * Rewind just move it. SetError records a number with its text and returns FALSE, so a failing
 * method can return its result directly.
 */
#include "avi/avi.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <optional>
#include <utility>

#include "image/image_class.h"
#include "platform/clock.h"
#include "platform/dib.h"
#include "platform/readiness.h"
#include "tessaron/host_services.h"
#include "tessaron/surface.h"
#include "trace/trace_it.h"

namespace tessaron {

namespace {

constexpr const char* kGeneralError = "Tessaron (AVI) - General error";

// Entry i belongs to error 200 + i, so the order is fixed and a new entry must go at the end, with
// the upper bound in ErrorText raised to match.
constexpr const char* kErrorTexts[] = {
    "Tessaron (AVI) - No decompressor available",                      // 200
    "Tessaron (AVI) - Decompression error",                            // 201
    "Tessaron (AVI) - Problem reading stream",                         // 202
    "Tessaron (AVI) - Can't open avi file.",                           // 203
    "Tessaron (AVI) - RLE compressed video streams not supported",     // 204
    "Tessaron (AVI) - 16 bit sequences are not supported",             // 205
    "Tessaron (AVI) - Wrong image dimension in capture",               // 206
    "Tessaron (AVI) - Can't close stream",                             // 207
    "Tessaron (AVI) - Image has no memory. Use GetColorImageHandle.",  // 208
    "Tessaron (AVI) - No AVI file selected.",                          // 209
};

constexpr const char* kFilter = "AVI Files (*.avi)|*.avi|All Files (*.*)|*.*||";

}  // namespace

AVI::AVI(HostServices* services) : m_strError(kGeneralError), m_pServices(services) {}

AVI::~AVI() {
  // A successful Close leaves both pointers null, so the releases below do nothing unless it
  // returned early.
  Close();
  // A Stop that failed leaves the file open; release it all the same.
  if (m_pStream) AVIStreamRelease(m_pStream);
  if (m_pFile) {
    AVIFileRelease(m_pFile);
    AVIFileExit();
  }
  m_pStream = nullptr;
  m_pFile = nullptr;
}

const char* AVI::ErrorText(int number) {
  if (number >= 200 && number <= 209) return kErrorTexts[number - 200];
  return kGeneralError;
}

BOOL AVI::SetError(int number) { return SetError(number, std::string()); }

BOOL AVI::SetError(int number, std::string detail) {
  m_strError = ErrorText(number);
  m_nError = number;
  m_strErrorDetail = std::move(detail);
  return FALSE;
}

BOOL AVI::Init(std::string path) {
  g_TraceIt.Write("AVI - Init - START");
  // An open file is kept and the new path ignored; call Close first to change files.
  if (m_bOpen) return TRUE;

  m_strFileName = std::move(path);
  g_TraceIt.Write("AVI - Init - Opening", m_strFileName.c_str());

  AVIFileInit();
  g_TraceIt.Write("AVI - Init", 1);

  if (AVIFileOpenA(&m_pFile, m_strFileName.c_str(), OF_READ, nullptr) != 0) {
    // With the pointer null neither Close nor the destructor would call AVIFileExit, so the
    // AVIFileInit above is balanced here.
    m_pFile = nullptr;
    AVIFileExit();
    return SetError(203);
  }
  g_TraceIt.Write("AVI - Init", 2);

  if (AVIFileGetStream(m_pFile, &m_pStream, streamtypeVIDEO, 0) != 0) {
    m_pStream = nullptr;
    Close();
    return SetError(203);
  }
  g_TraceIt.Write("AVI - Init", 3);

  m_nFrame = AVIStreamStart(m_pStream);
  g_TraceIt.Write("AVI - Init", 4);
  if (m_nFrame == -1) {
    Close();
    return SetError(203);
  }

  g_TraceIt.Write("AVI - Init", 5);
  LONG formatSize = 0;
  // With no buffer this call only reports the size of the format, which the second call then reads
  // in full.
  if (AVIStreamReadFormat(m_pStream, 0, nullptr, &formatSize) != 0 || formatSize <= 0) {
    g_TraceIt.Write("AVI - Init", 7);
    Close();
    return SetError(203);
  }
  // The format must at least hold a BITMAPINFOHEADER before any of its fields is read.
  const size_t allocated = std::max<size_t>(static_cast<size_t>(formatSize), sizeof(BITMAPINFOHEADER));
  m_pFormat.reset(new (std::nothrow) uint8_t[allocated]());
  g_TraceIt.Write("AVI - Init", 6);
  if (!m_pFormat || formatSize < static_cast<LONG>(sizeof(BITMAPINFOHEADER)) ||
      AVIStreamReadFormat(m_pStream, 0, m_pFormat.get(), &formatSize) != 0) {
    Close();
    return SetError(203);
  }
  m_nFormatSize = formatSize;

  const BITMAPINFOHEADER* format = Format();
  m_nWidth = format->biWidth;
  m_nHeight = format->biHeight;

  if (AVIStreamInfoA(m_pStream, &m_streamInfo, sizeof(m_streamInfo)) != 0) {
    Close();
    return SetError(203);
  }
  g_TraceIt.Write("AVI - Init", 8);

  if (format->biBitCount != 24) {
    Close();
    return SetError(205);
  }
  g_TraceIt.Write("AVI - Init", 9);

  // These are the two RLE codes. Other codecs that declare 24 bits pass this test and are put to
  // the decompressor below.
  if (format->biCompression == 1 || format->biCompression == 2) {
    Close();
    return SetError(204);
  }
  g_TraceIt.Write("AVI - Init", 10);

  // A frame size the image store cannot hold, or no size at all, cannot be played.
  if (m_nWidth <= 0 || m_nHeight == 0 || m_nHeight == INT32_MIN) {
    Close();
    return SetError(203);
  }

  // Asks for frames in the stream's own size and depth. It is kept as a member because Start opens
  // the decompressor with the same request.
  m_requestHeader = DibHeader(format->biWidth, format->biHeight, format->biBitCount);
  g_TraceIt.Write("AVI - Init", 11);

  // A trial opening: it shows that a decompressor exists and gives the picture count, and is
  // closed again at once. Start opens the one that is used for playing.
  PGETFRAME test = AVIStreamGetFrameOpen(m_pStream, &m_requestHeader);
  g_TraceIt.Write("AVI - Init", 12);
  if (!test) {
    Close();
    return SetError(201);
  }
  g_TraceIt.Write("AVI - Init", 13);
  // The frame count is that of the pictures: empty chunks before the first one (the room a writer
  // leaves for a decoder's delay) are no frames.
  m_streamInfo.dwLength = static_cast<DWORD>(std::max<LONG>(0, AVIStreamGetFrameCount(test)));
  AVIStreamGetFrameClose(test);
  g_TraceIt.Write("AVI - Init", 14);

  m_bOpen = TRUE;
  // A negative height marks rows stored top down; from here on only the size matters. INT32_MIN
  // was refused above because it has no positive counterpart. The request header was built from
  // the signed value before this.
  if (m_nHeight < 0) m_nHeight = -m_nHeight;
  return TRUE;
}

BOOL AVI::InitFromDialog() {
  if (m_bOpen) return TRUE;
  std::optional<std::string> chosen;
  if (m_pServices) {
    FileDialogRequest request;
    request.save = false;
    request.defaultExtension = "avi";
    request.filter = kFilter;
    request.fileMustExist = true;
    chosen = m_pServices->fileDialog(request);
  }
  // No host services and a cancelled dialog both end up here.
  if (!chosen) return SetError(209);
  m_strFileName = *chosen;
  return Init(*chosen);
}

BOOL AVI::Start() {
  if (m_bOpen && !m_bStarted) {
    m_pGetFrame = AVIStreamGetFrameOpen(m_pStream, &m_requestHeader);
    if (!m_pGetFrame) {
      Close();
      return SetError(201);
    }
    m_bStarted = TRUE;
  }
  return TRUE;
}

// Both the flag and m_pGetFrame are cleared before the decompressor is closed. If closing fails
// with 207, a later Close therefore skips Stop and goes on to release the stream and the file.
BOOL AVI::Stop() {
  g_TraceIt.Write("AVI - Stop", 1);
  if (m_bStarted) {
    m_bStarted = FALSE;
    LifecycleWait(m_bReadinessWaits, 500);
    g_TraceIt.Write("AVI - Stop", 2);
    PGETFRAME getFrame = m_pGetFrame;
    m_pGetFrame = nullptr;
    if (AVIStreamGetFrameClose(getFrame) != 0) {
      SetError(207);
      g_TraceIt.Write("AVI - Stop", 3);
      return FALSE;
    }
  }
  g_TraceIt.Write("AVI - Stop", 3);
  return TRUE;
}

// Releases the decompressor, then the stream, then the file, since each one reads from the next.
// Every pointer is tested, so Init can call this from any half-finished state. If Stop fails, the
// stream and file stay held and FALSE is returned.
BOOL AVI::Close() {
  g_TraceIt.Write("AVI - Close", 1);
  if (m_bStarted && !Stop()) return FALSE;
  g_TraceIt.Write("AVI - Close", 2);
  if (m_pStream) {
    AVIStreamRelease(m_pStream);
    m_pStream = nullptr;
  }
  if (m_pFile) {
    AVIFileRelease(m_pFile);
    AVIFileExit();
    m_pFile = nullptr;
  }
  g_TraceIt.Write("AVI - Close", 3);
  m_bOpen = FALSE;
  return TRUE;
}

BOOL AVI::Capture(ImageClass* image) {
  // Without a Start the image is left untouched and TRUE is returned, so TRUE alone does not prove
  // that a frame was copied.
  if (!m_bStarted) return TRUE;
  if (!image) return SetError(208);
  if (image->m_nWidth != m_nWidth || image->m_nHeight != m_nHeight) return SetError(206);
  // The sum is done in 64 bits because dwLength is unsigned: a length of 0 must give -1, not
  // 4294967295. Reaching the end returns FALSE without setting an error.
  if (static_cast<int64_t>(m_nFrame) > static_cast<int64_t>(m_streamInfo.dwLength) - 1) return FALSE;
  // Frame numbers before the stream's start (a Back past it) are not in the file either.
  if (m_nFrame < 0) return FALSE;

  const void* packed = AVIStreamGetFrame(m_pGetFrame, m_nFrame);
  if (!packed) {
    // Close comes before SetError because a failing Stop inside it records 207, which would
    // otherwise replace 201.
    Close();
    return SetError(201);
  }
  const auto* header = static_cast<const BITMAPINFOHEADER*>(packed);
  // The frame is a packed DIB: the pixels follow the header directly, as 24-bit images carry no
  // colour table.
  const uint8_t* pixels = static_cast<const uint8_t*>(packed) + header->biSize;
  // Rows are padded to four bytes, so a width of 5 takes 16 bytes instead of 15, and 4 such rows
  // take 64.
  const int64_t length = static_cast<int64_t>(DibStride(m_nWidth, 24)) * m_nHeight;

  if (image->IsColor()) {
    const int64_t size = std::min<int64_t>(length, image->m_nDataSize);
    std::memcpy(image->m_pBits, pixels, static_cast<size_t>(size));
  } else {
    image->LoadGrayFromRGB24(pixels, static_cast<size_t>(length));
  }
  // Advances only after a successful copy, so a failed Capture leaves the position where it was.
  ++m_nFrame;
  return TRUE;
}

// May move to one past the last frame, where Capture refuses: with 10 frames, 9 goes to 10 and 10
// stays.
BOOL AVI::Next() {
  if (static_cast<int64_t>(m_nFrame) < static_cast<int64_t>(m_streamInfo.dwLength)) {
    ++m_nFrame;
    return TRUE;
  }
  return FALSE;
}

BOOL AVI::Back() {
  if (m_nFrame > 1) {
    // Capture has already moved on by one, so two steps back reach the frame before the one last
    // shown: after frame 5 the number is 6, and Back makes it 4.
    m_nFrame -= 2;
    return TRUE;
  }
  return FALSE;
}

void AVI::Rewind() { m_nFrame = 0; }

long AVI::GetFPS() const {
  if (m_streamInfo.dwScale == 0) return 0;
  // The fraction is cut off, so 30000/1001 gives 29.
  return static_cast<long>(static_cast<double>(m_streamInfo.dwRate) /
                           static_cast<double>(m_streamInfo.dwScale));
}

void AVI::FitDisplay(long cx, long cy) {
  if (m_nWidth <= 0 || m_nHeight <= 0) return;
  const double sx = static_cast<double>(cx) / m_nWidth;
  const double sy = static_cast<double>(cy) / m_nHeight;
  // The smaller factor keeps the whole picture visible and its proportions intact. For 640x480 in
  // 1000x600 the factors are 1.5625 and 1.25, which gives 800x600 with 100 pixels free on the left
  // and nothing above.
  const double s = sx < sy ? sx : sy;
  m_nDisplayWidth = static_cast<int32_t>(m_nWidth * s);
  m_nDisplayHeight = static_cast<int32_t>(m_nHeight * s);
  m_nDisplayX = cx > m_nDisplayWidth ? static_cast<int32_t>((cx - m_nDisplayWidth) / 2) : 0;
  m_nDisplayY = cy > m_nDisplayHeight ? static_cast<int32_t>((cy - m_nDisplayHeight) / 2) : 0;
}

// With scaled equal to 1 the target is the rectangle last computed by FitDisplay, so that must
// have run first. Other values draw the image at its own size in the top left corner. The surface
// stays locked during the blit.
void AVI::Draw(Surface* dc, const ImageClass* image, long scaled) {
  if (!dc || !image) return;
  RECT dest{0, 0, image->m_nWidth, image->m_nHeight};
  StretchMode mode = StretchMode::ColorOnColor;
  if (scaled == 1) {
    mode = StretchMode::Halftone;
    dest = RECT{m_nDisplayX, m_nDisplayY, m_nDisplayX + m_nDisplayWidth, m_nDisplayY + m_nDisplayHeight};
  }
  const RECT src{0, 0, image->m_nWidth, image->m_nHeight};
  std::lock_guard<std::mutex> lock(dc->lock());
  dc->stretchDIBits(dest, src, image->m_pBits, image->m_pInfo, mode);
}

}  // namespace tessaron
