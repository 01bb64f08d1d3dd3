/*
 * Plays the first video stream of a movie: opens it through the AVI file layer, checks its format
 * and pulls 24-bit frames one at a time. Init makes the checks and a trial open of the frame
 * decompressor, and Start opens the one that playback keeps. Capture and CaptureDib check their
 * destination and share CaptureTo, which decodes frame m_nFrame and advances it. Stop and Close
 * release in reverse order: decompressor, stream, file. Close leaves the format, sizes, position
 * and frame count in place, so they can still be read on a closed reader.
 */
#include "sequence/avi.h"

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <optional>
#include <utility>

#include "codec/codec.h"
#include "codec/formats.h"
#include "image/image_class.h"
#include "platform/clock.h"
#include "platform/dib.h"
#include "platform/readiness.h"
#include "sequence/avi_file_filter.h"
#include "tessaron/host_services.h"
#include "tessaron/surface.h"
#include "trace/trace_it.h"

namespace tessaron {

namespace {

constexpr const char* kGeneralError = "Tessaron (AVI) - General error";

// Indexed by error number minus 200, so the order is fixed: 205 picks entry 5. A new text goes at
// the end, together with a wider range test in ErrorText.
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

}  // namespace

AVI::AVI(HostServices* services) : m_pServices(services) {}

AVI::~AVI() {
  Close();
  // A Stop that failed leaves the file open; release it all the same.
  if (m_pStream) AVIStreamRelease(m_pStream);
  // A live m_pFile stands for one AVIFileInit not yet balanced, because Init calls AVIFileExit
  // itself when the open fails. After a Close that succeeded both pointers are null and nothing is
  // released twice.
  if (m_pFile) {
    AVIFileRelease(m_pFile);
    AVIFileExit();
  }
  m_pStream = nullptr;
  m_pFile = nullptr;
}

// Numbers outside the table fall back to the general text; the error record's initial text is made
// that way, from number 0.
const char* AVI::ErrorText(int number) {
  if (number >= 200 && number <= 209) return kErrorTexts[number - 200];
  return kGeneralError;
}

BOOL AVI::SetError(int number) { return m_error.set(number); }

BOOL AVI::SetError(int number, std::string detail) { return m_error.set(number, std::move(detail)); }

std::string AVI::FourccName(DWORD fourcc) {
  switch (fourcc) {
    case 0:
      return "BI_RGB";
    case 1:
      return "BI_RLE8";
    case 2:
      return "BI_RLE4";
    case 3:
      return "BI_BITFIELDS";
    default:
      break;
  }
  // The code's first character is its lowest byte: 0x34363248 gives 48, 32, 36, 34 and so 'H264'.
  // One unprintable byte turns the whole result into hexadecimal, so 4 becomes 0x00000004.
  std::string s = "'";
  for (int i = 0; i < 4; ++i) {
    const char c = static_cast<char>((fourcc >> (8 * i)) & 0xFF);
    if (c < 32 || c > 126) {
      char hex[16];
      std::snprintf(hex, sizeof hex, "0x%08X", static_cast<unsigned>(fourcc));
      return hex;
    }
    s += c;
  }
  return s + "'";
}

bool AVI::DecodesTo24(const BITMAPINFOHEADER& format) {
  // Frames in a YUV or other coded form (a movie recorded from a YUYV or NV12 camera) play when a
  // decompressor of the registry turns them into 24-bit pictures; uncompressed frames of another depth
  // (BI_RGB, BI_BITFIELDS) do not.
  if (format.biBitCount == 24 || format.biCompression <= 3 || format.biWidth <= 0 || format.biHeight <= 0)
    return false;
  // The registry is only asked whether some decompressor takes this input to a 24-bit picture of
  // the same size; no frame is decoded here.
  const BITMAPINFOHEADER out = DibHeader24(format.biWidth, format.biHeight);
  return CodecRegistry::Instance().LocateDecompressor(&format, sizeof(format), &out) != nullptr;
}

int AVI::CheckFormat(const BITMAPINFOHEADER& format, std::string* reason) {
  std::string why;
  int number = 0;
  const std::string what =
      std::to_string(format.biBitCount) + " bits per pixel (fourcc " + FourccName(format.biCompression) + ")";
  // A compressed stream's bit count is its writer's word (mencoder's XviD says 12): the decoder, which
  // makes 24-bit pictures, decides whether it plays. Uncompressed frames must be 24-bit DIBs, or raw
  // YUV and gray frames a decompressor turns into 24-bit pictures (a movie from a YUYV camera).
  RawLayout raw;
  const bool uncompressed = format.biCompression == BI_RGB || format.biCompression == BI_BITFIELDS ||
                            format.biCompression == 1 || format.biCompression == 2 ||
                            DescribeRawFormat(format, &raw);
  // Depth is tested before RLE, so an 8-bit BI_RLE8 stream gets 205, and 204 is left for an RLE
  // stream that claims 24 bits. A 12-bit stream in a coded form that DescribeRawFormat does not
  // recognise passes with 0.
  if (format.biBitCount != 24 && uncompressed && !DecodesTo24(format)) {
    number = 205;
    why = what + ": only 24-bit video plays";
  } else if (format.biCompression == 1 || format.biCompression == 2) {
    number = 204;
    why = "RLE-compressed video (" + FourccName(format.biCompression) + ") does not play";
  }
  // Written in the accepted case too, where it becomes empty, so a caller's old text does not
  // linger.
  if (reason) *reason = why;
  return number;
}

namespace {

// Why a file that the AVI layer refused is no AVI file, in the user's words.
std::string WhyNotOpened(const std::string& path, HRESULT hr) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return "cannot open " + path + ": " + std::strerror(errno);
  if (S_ISDIR(st.st_mode)) return path + ": is a folder, not an AVI file";
  // The file type is settled before fopen, since opening a FIFO for reading would block until a
  // writer appears.
  if (!S_ISREG(st.st_mode)) return path + ": not a regular file (a FIFO, socket or device)";
  FILE* f = std::fopen(path.c_str(), "rb");
  if (!f) return "cannot open " + path + ": " + std::strerror(errno);
  unsigned char head[12] = {};
  const size_t n = std::fread(head, 1, sizeof head, f);
  std::fclose(f);
  // Bytes 8 to 11 hold the RIFF form type. Unprintable ones show as '?', which keeps the message
  // readable for a file of any content; the length test comes before the calls, so all four bytes
  // were read.
  auto type = [&] {
    std::string s;
    for (int i = 8; i < 12; ++i) s += (head[i] >= 32 && head[i] < 127) ? static_cast<char>(head[i]) : '?';
    return s;
  };
  if (n == 0) return path + ": empty file, not an AVI file";
  if (n < 12) return path + ": too short for an AVI file (" + std::to_string(n) + " bytes)";
  if (std::memcmp(head, "RIFF", 4) != 0)
    return path + ": not an AVI file (no RIFF header; type '" + type() + "')";
  if (std::memcmp(head + 8, "AVI ", 4) != 0) return path + ": not an AVI file (RIFF type '" + type() + "')";
  // From here on the first 12 bytes are those of an AVI file, so the layer's own result decides
  // between a failed open and headers it could not parse.
  if (hr == AVIERR_FILEOPEN) return "cannot open " + path;
  return path + ": a damaged AVI file (its headers cannot be read)";
}

}  // namespace

// Works through the file in stages and sets m_bOpen only at the end. Once the file is open, a
// stage that fails calls Close, which copes with a half-opened reader because it tests each
// pointer, and then records the error.
BOOL AVI::Init(std::string path) {
  g_TraceIt.Write("AVI - Init - START");
  if (m_bOpen) return TRUE;

  m_strFileName = std::move(path);
  g_TraceIt.Write("AVI - Init - Opening", m_strFileName.c_str());

  AVIFileInit();
  g_TraceIt.Write("AVI - Init", 1);

  if (const HRESULT hr = AVIFileOpenA(&m_pFile, m_strFileName.c_str(), OF_READ, nullptr); hr != 0) {
    m_pFile = nullptr;
    // Balances AVIFileInit here, because Close calls AVIFileExit only when there is a file to
    // release.
    AVIFileExit();
    return SetError(203, WhyNotOpened(m_strFileName, hr));
  }
  g_TraceIt.Write("AVI - Init", 2);

  if (AVIFileGetStream(m_pFile, &m_pStream, streamtypeVIDEO, 0) != 0) {
    // Nulled so that Close releases only the file. AVIFileVideoProblem needs that file, so it must
    // be asked before Close.
    m_pStream = nullptr;
    // A video stream whose format is broken is one, but not one that plays: say what is wrong with it.
    const std::string problem = AVIFileVideoProblem(m_pFile);
    Close();
    return SetError(203, m_strFileName + ": " + (problem.empty() ? std::string("no video stream") : problem));
  }
  g_TraceIt.Write("AVI - Init", 3);

  // Playback begins at the stream's own start, which need not be 0; -1 reports that the start
  // could not be read.
  m_nFrame = AVIStreamStart(m_pStream);
  g_TraceIt.Write("AVI - Init", 4);
  if (m_nFrame == -1) {
    Close();
    return SetError(203, m_strFileName + ": the video stream cannot be read");
  }

  g_TraceIt.Write("AVI - Init", 5);
  LONG formatSize = 0;
  // The first call passes no buffer and only fetches the size; the second one below fills the
  // block.
  if (AVIStreamReadFormat(m_pStream, 0, nullptr, &formatSize) != 0 || formatSize <= 0) {
    g_TraceIt.Write("AVI - Init", 7);
    Close();
    return SetError(203, m_strFileName + ": the video stream has no format");
  }
  // The format must at least hold a BITMAPINFOHEADER before any of its fields is read.
  const size_t allocated = std::max<size_t>(static_cast<size_t>(formatSize), sizeof(BITMAPINFOHEADER));
  // Zero-filled and never smaller than the header that Format() casts it to. The nothrow form
  // turns a lack of memory into error 203 instead of an exception.
  m_pFormat.reset(new (std::nothrow) uint8_t[allocated]());
  g_TraceIt.Write("AVI - Init", 6);
  if (!m_pFormat || formatSize < static_cast<LONG>(sizeof(BITMAPINFOHEADER)) ||
      AVIStreamReadFormat(m_pStream, 0, m_pFormat.get(), &formatSize) != 0) {
    Close();
    return SetError(203, m_strFileName + ": the video stream's format cannot be read");
  }
  m_nFormatSize = formatSize;

  const BITMAPINFOHEADER* format = Format();
  m_nWidth = format->biWidth;
  m_nHeight = format->biHeight;

  if (AVIStreamInfoA(m_pStream, &m_streamInfo, sizeof(m_streamInfo)) != 0) {
    Close();
    return SetError(203, m_strFileName + ": the video stream's header cannot be read");
  }
  g_TraceIt.Write("AVI - Init", 8);

  // The text of 205 names 16 bits whatever the bit count: the detail gives the real one.
  std::string reason;
  const int refusal = CheckFormat(*format, &reason);
  if (refusal == 205) {
    Close();
    return SetError(205, m_strFileName + ": " + reason);
  }
  g_TraceIt.Write("AVI - Init", 9);

  if (refusal == 204) {
    Close();
    return SetError(204, m_strFileName + ": " + reason);
  }
  g_TraceIt.Write("AVI - Init", 10);

  // A frame size the image store cannot hold, or no size at all, cannot be played.
  if (m_nWidth <= 0 || m_nHeight == 0 || m_nHeight == INT32_MIN) {
    Close();
    return SetError(203, m_strFileName + ": frame size " + std::to_string(m_nWidth) + "x" +
                             std::to_string(m_nHeight) + " cannot be played");
  }

  m_requestHeader = DibHeader(format->biWidth, format->biHeight, 24);
  g_TraceIt.Write("AVI - Init", 11);

  // A trial open: a stream without a decoder is refused now rather than at Start, and the
  // decompressor supplies the frame count.
  PGETFRAME test = AVIStreamGetFrameOpen(m_pStream, &m_requestHeader);
  g_TraceIt.Write("AVI - Init", 12);
  if (!test) {
    // NoDecoderDetail can still run after this, because Close keeps the format block, the stream
    // information and the file name.
    Close();
    return SetError(201, NoDecoderDetail());
  }
  g_TraceIt.Write("AVI - Init", 13);
  // The frame count of the frame timeline (one frame a chunk, see AVIStreamGetFrame).
  m_streamInfo.dwLength = static_cast<DWORD>(std::max<LONG>(0, AVIStreamGetFrameCount(test)));
  // Start opens its own decompressor with the same m_requestHeader.
  AVIStreamGetFrameClose(test);
  g_TraceIt.Write("AVI - Init", 14);

  m_bOpen = TRUE;
  // Cleared only on success: after a decode failure, an Init that fails leaves Capture reporting
  // the old 201.
  m_bFailed = FALSE;
  // A top-down stream stores its height negated, so -240 becomes 240 and matches image heights.
  // INT32_MIN was refused above because its negation does not fit in 32 bits.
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
    request.filter = kAviFileFilter;
    request.fileMustExist = true;
    chosen = m_pServices->fileDialog(request);
  }
  // An empty choice covers both a cancelled dialog and a reader without services.
  if (!chosen) return SetError(209);
  m_strFileName = *chosen;
  return Init(*chosen);
}

// On a closed or already started reader this changes nothing and still returns TRUE, so the result
// alone does not show that a sequence is running.
BOOL AVI::Start() {
  if (m_bOpen && !m_bStarted) {
    m_pGetFrame = AVIStreamGetFrameOpen(m_pStream, &m_requestHeader);
    if (!m_pGetFrame) {
      const std::string detail = NoDecoderDetail();
      Close();
      return SetError(201, detail);
    }
    m_bStarted = TRUE;
  }
  return TRUE;
}

BOOL AVI::Stop() {
  g_TraceIt.Write("AVI - Stop", 1);
  if (m_bStarted) {
    // Cleared before the close is tried. If that fails, Close gives up once, but a second Close
    // skips Stop and goes on to release the stream and the file.
    m_bStarted = FALSE;
    LifecycleWait(m_bReadinessWaits, 500);
    g_TraceIt.Write("AVI - Stop", 2);
    // The member is emptied before the call, so even a failed close leaves no pointer behind that
    // could be used or closed again.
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

BOOL AVI::Close() {
  g_TraceIt.Write("AVI - Close", 1);
  if (m_bStarted && !Stop()) return FALSE;
  g_TraceIt.Write("AVI - Close", 2);
  // The stream came from the file, so it is released first. Nulling both pointers makes a repeated
  // Close harmless.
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

std::string AVI::NoDecoderDetail() const {
  const BITMAPINFOHEADER* format = Format();
  DWORD fourcc = format ? format->biCompression : 0;
  // Uncompressed streams carry 0 as their compression; the handler from the stream header then
  // names the stream better than BI_RGB would.
  if (fourcc == 0 && m_streamInfo.fccHandler != 0) fourcc = m_streamInfo.fccHandler;
  return m_strFileName + ": no decoder for the video stream (fourcc " + FourccName(fourcc) + ", " +
         std::to_string(format ? format->biBitCount : 0) + " bits per pixel)";
}

BOOL AVI::Capture(ImageClass* image) {
  // A reader that closed itself after a frame it could not decode keeps failing, so that the host
  // sees it, until a file is opened again.
  if (m_bFailed) return SetError(201, m_strFailure);
  if (!m_bStarted) return TRUE;
  if (!image) return SetError(208);
  if (image->m_nWidth != m_nWidth || image->m_nHeight != m_nHeight) return SetError(206);
  return CaptureTo(image, nullptr);
}

BOOL AVI::CaptureDib(void* bits, size_t size) {
  if (m_bFailed) return SetError(201, m_strFailure);
  if (!m_bStarted) return TRUE;
  if (!bits) return SetError(208);
  // The product is taken in 64 bits so that large frames do not overflow. A 10 pixel wide row is
  // 30 bytes padded to 32, so 4 rows need 128 bytes.
  if (size < static_cast<uint64_t>(DibStride(m_nWidth, 24)) * static_cast<uint64_t>(m_nHeight))
    return SetError(206);
  return CaptureTo(nullptr, bits);
}

BOOL AVI::CaptureTo(ImageClass* image, void* bits) {
  // Signed 64-bit arithmetic matters for an empty stream: length 0 gives -1, and frame 0 is
  // already past the end. In unsigned arithmetic it would wrap to a huge limit.
  if (static_cast<int64_t>(m_nFrame) > static_cast<int64_t>(m_streamInfo.dwLength) - 1) return FALSE;
  // Frame numbers before the stream's start (a Back past it) are not in the file either.
  if (m_nFrame < 0) return FALSE;

  const int64_t length = static_cast<int64_t>(DibStride(m_nWidth, 24)) * m_nHeight;
  // A colour image takes the frame's rows straight from the decoder (the same bytes as the DIB's).
  if (bits == nullptr && image->IsColor() && static_cast<int64_t>(image->m_nDataSize) == length)
    bits = image->m_pBits;
  // True for CaptureDib and for a colour image whose buffer is exactly one frame long. The other
  // images go through the decompressor's own packed DIB and a copy or gray conversion. CaptureDib
  // passes a null image, so the code after the direct path may use image freely.
  const bool into = bits != nullptr;
  const void* packed = nullptr;
  if (into) {
    if (AVIStreamGetFrameInto(m_pGetFrame, m_nFrame, bits, static_cast<size_t>(length))) packed = bits;
  } else {
    packed = AVIStreamGetFrame(m_pGetFrame, m_nFrame);
  }
  if (!packed) {
    const BITMAPINFOHEADER* format = Format();
    m_strFailure = m_strFileName + ": frame " + std::to_string(m_nFrame) + " cannot be decoded (fourcc " +
                   FourccName(format ? format->biCompression : 0) + ")";
    Close();
    // Close has cleared m_bStarted, and Capture returns TRUE for a reader that is not started;
    // this flag, tested first, keeps the failure visible.
    m_bFailed = TRUE;
    return SetError(201, m_strFailure);
  }
  if (into) {
    ++m_nFrame;
    return TRUE;
  }
  const auto* header = static_cast<const BITMAPINFOHEADER*>(packed);
  // A packed DIB has its pixels right behind the header, whose length is biSize.
  const uint8_t* pixels = static_cast<const uint8_t*>(packed) + header->biSize;

  if (image->IsColor()) {
    // The buffer's size differs from the frame's here, so the smaller of the two bounds the copy.
    const int64_t size = std::min<int64_t>(length, image->m_nDataSize);
    std::memcpy(image->m_pBits, pixels, static_cast<size_t>(size));
  } else {
    image->LoadGrayFromRGB24(pixels, static_cast<size_t>(length));
  }
  ++m_nFrame;
  return TRUE;
}

BOOL AVI::Next() {
  // With 10 frames the position can reach 10, where CaptureTo returns FALSE, but not 11.
  if (static_cast<int64_t>(m_nFrame) < static_cast<int64_t>(m_streamInfo.dwLength)) {
    ++m_nFrame;
    return TRUE;
  }
  return FALSE;
}

BOOL AVI::Back() {
  // Capture has already advanced past the frame on show, so two steps back reach the one before
  // it: with frame 4 shown the position is 5, becomes 3, and the next Capture reads frame 3.
  if (m_nFrame > 1) {
    m_nFrame -= 2;
    return TRUE;
  }
  return FALSE;
}

void AVI::Rewind() { m_nFrame = 0; }

long AVI::GetFPS() const {
  if (m_streamInfo.dwScale == 0) return 0;
  // The cast drops the fraction: 30000 / 1001 is 29.97 and gives 29.
  return static_cast<long>(static_cast<double>(m_streamInfo.dwRate) /
                           static_cast<double>(m_streamInfo.dwScale));
}

void AVI::FitDisplay(long cx, long cy) {
  if (m_nWidth <= 0 || m_nHeight <= 0) return;
  const double sx = static_cast<double>(cx) / m_nWidth;
  const double sy = static_cast<double>(cy) / m_nHeight;
  // The smaller scale lets both sides fit. A 640x480 frame in 800x800 has scales 1.25 and 1.67, so
  // it becomes 800x600 at (0, 100).
  const double s = sx < sy ? sx : sy;
  m_nDisplayWidth = static_cast<int32_t>(m_nWidth * s);
  m_nDisplayHeight = static_cast<int32_t>(m_nHeight * s);
  m_nDisplayX = cx > m_nDisplayWidth ? static_cast<int32_t>((cx - m_nDisplayWidth) / 2) : 0;
  m_nDisplayY = cy > m_nDisplayHeight ? static_cast<int32_t>((cy - m_nDisplayHeight) / 2) : 0;
}

void AVI::Draw(Surface* dc, const ImageClass* image, long scaled) {
  if (!dc || !image) return;
  RECT dest{0, 0, image->m_nWidth, image->m_nHeight};
  StretchMode mode = StretchMode::ColorOnColor;
  // This rectangle comes from the last FitDisplay and is empty until one has run with a known
  // frame size.
  if (scaled == 1) {
    mode = StretchMode::Halftone;
    dest = RECT{m_nDisplayX, m_nDisplayY, m_nDisplayX + m_nDisplayWidth, m_nDisplayY + m_nDisplayHeight};
  }
  const RECT src{0, 0, image->m_nWidth, image->m_nHeight};
  // Held for the whole stretch, so that others who take the surface's lock do not meet a
  // half-drawn picture.
  std::lock_guard<std::mutex> lock(dc->lock());
  dc->stretchDIBits(dest, src, image->m_pBits, image->m_pInfo, mode);
}

}  // namespace tessaron
