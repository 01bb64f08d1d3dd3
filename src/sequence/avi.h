// The AVI sequence reader: plays the first video stream of an AVI file frame by frame into images of
// the image store. The control holds one `AVI` by value for its whole life and forwards the members of
// Sequence mode to it (InitFromFile, Init, Start, Stop, Close, Capture, Show, Next, Back, Rewind,
// GetLen, GetFrameNumber, GetFPS, GetWidth, GetHeight).
//
// States: Closed (m_bOpen FALSE), Open (m_bOpen TRUE, m_bStarted FALSE), Started (both TRUE). Every
// failure while opening, starting or decoding leaves the reader Closed; its error record then holds a
// number from 200 to 209 with its "Tessaron (AVI) - " text.
//
// Frames come out as 24-bit bottom-up DIB pixels (blue, green, red, rows padded to 4 bytes), whatever
// the stream's codec; a gray image is filled through ImageClass::LoadGrayFromRGB24.
//
// Thread: bound to the host's thread; no thread, callback or lock of its own.
#pragma once

#include <memory>
#include <string>

#include "avifile/avi_file.h"
#include "platform/engine_error_record.h"
#include "tessaron/types.h"

namespace tessaron {

class HostServices;
class ImageClass;
class Surface;

class AVI {
 public:
  // `services` answers the file dialog of InitFromDialog; without services the dialog counts as
  // cancelled. The services must outlive the reader (or be replaced with SetHostServices).
  explicit AVI(HostServices* services = nullptr);
  ~AVI();  // closes the file
  AVI(const AVI&) = delete;
  AVI& operator=(const AVI&) = delete;

  void SetHostServices(HostServices* services) { m_pServices = services; }

  // Opens the file (a reader that is open already keeps its file and returns TRUE). 203: the file, its
  // video stream, start, format or information cannot be read; 205: not 24 bits per pixel; 204: RLE;
  // 201: no frame decompressor for the stream.
  BOOL Init(std::string path);
  // Asks for a file with the open dialog when no file is open; 209 when the user cancels.
  BOOL InitFromDialog();
  // Opens the frame decompressor (201 on failure, which closes the reader). TRUE in every other state.
  BOOL Start();
  // Ends a started sequence: sleeps 500 ms, then closes the frame decompressor (207 on failure).
  BOOL Stop();
  // Stops when started, releases the stream and the file. FALSE only when Stop fails (file stays open).
  BOOL Close();
  // Reads frame m_nFrame into the image and advances. Not started: TRUE, nothing read. 208: no image;
  // 206: the image is not the frame's size; past the last frame: FALSE without an error; 201: the frame
  // cannot be decoded (the reader is closed, and every Capture fails with 201 until a file is opened
  // again).
  BOOL Capture(ImageClass* image);
  // As Capture, into the pixels of a 24-bit bottom-up DIB of the frame's size (size bytes at least,
  // rows padded to 4 bytes); 208: no buffer, 206: too small.
  BOOL CaptureDib(void* bits, size_t size);
  // Skip one frame forward (up to one past the last); two frames back (from 2 on).
  BOOL Next();
  BOOL Back();
  void Rewind();
  // Frame rate dwRate / dwScale, truncated; 0 when dwScale is 0.
  long GetFPS() const;
  // Number of frames of the file opened last (kept after Close).
  long GetLen() const { return static_cast<long>(m_streamInfo.dwLength); }
  long GetFrameNumber() const { return m_nFrame; }
  // The rectangle in which a frame is shown scaled, keeping its aspect, centred in cx × cy pixels.
  void FitDisplay(long cx, long cy);
  // Draws the image into the surface: scaled == 1 into the display rectangle with the smooth stretch,
  // otherwise at (0, 0) in its own size. A null image draws nothing.
  void Draw(Surface* dc, const ImageClass* image, long scaled);

  long GetErrorNumber() const { return m_error.number(); }
  std::string GetErrorText() const { return m_error.text(); }
  // The reason of the last error in the user's words with its context, "" when it has none.
  std::string GetErrorDetail() const { return m_error.detail(); }
  EngineError GetError() const { return m_error.get(); }
  // Records the number and its text with an empty detail / with the detail given; FALSE.
  BOOL SetError(int number);
  BOOL SetError(int number, std::string detail);
  // The text of a number of the AVI table (the general text for numbers outside 200..209).
  static const char* ErrorText(int number);

  // What the reader makes of a video stream's format, for hosts that describe a file (`info`):
  // 0 when it plays, else the number Init records (205: not 24 bits per pixel and not a coded form a
  // decompressor turns into 24-bit pictures; 204: RLE), with the reason in *reason ("16 bits per pixel
  // (fourcc 'DIB '): only 24-bit video plays").
  static int CheckFormat(const BITMAPINFOHEADER& format, std::string* reason);
  // Frames of another depth in a coded form (YUY2, NV12 ...) that the codec registry decodes to 24 bits.
  static bool DecodesTo24(const BITMAPINFOHEADER& format);
  // A four-character code as text: 'H264', BI_RGB, BI_RLE8, BI_RLE4, BI_BITFIELDS, or 0x... when it
  // is not printable.
  static std::string FourccName(DWORD fourcc);

  // State read directly by the control.
  int32_t m_nFrame = 0;
  std::string m_strFileName;
  PAVIFILE m_pFile = nullptr;
  PAVISTREAM m_pStream = nullptr;
  PGETFRAME m_pGetFrame = nullptr;
  std::unique_ptr<uint8_t[]> m_pFormat;  // the stream's format: BITMAPINFOHEADER and what follows
  BITMAPINFOHEADER m_requestHeader{};
  BOOL m_bStarted = FALSE;
  BOOL m_bReadinessWaits = FALSE;  // Stop's fixed wait skipped (nothing runs on after it)
  AVISTREAMINFO m_streamInfo{};
  int32_t m_nWidth = 0;
  int32_t m_nHeight = 0;
  int32_t m_nDisplayX = 0;
  int32_t m_nDisplayY = 0;
  int32_t m_nDisplayWidth = 0;
  int32_t m_nDisplayHeight = 0;
  BOOL m_bOpen = FALSE;
  // A frame could not be decoded: the reader closed itself, and Capture fails with 201 until a file
  // is opened again (so that a host's loop does not go on with the old picture).
  BOOL m_bFailed = FALSE;

 private:
  EngineErrorRecord m_error{&AVI::ErrorText, AVI::ErrorText(0)};
  const BITMAPINFOHEADER* Format() const {
    return reinterpret_cast<const BITMAPINFOHEADER*>(m_pFormat.get());
  }

  // Capture's decode: into bits (a DIB's pixels of the frame's size) or, when null, into image.
  BOOL CaptureTo(ImageClass* image, void* bits);
  // The detail of a 201 when no decoder takes the stream.
  std::string NoDecoderDetail() const;

  HostServices* m_pServices = nullptr;
  std::string m_strFailure;  // the detail of the decode failure that closed the reader
  long m_nFormatSize = 0;
};

}  // namespace tessaron
