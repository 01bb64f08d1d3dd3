// The AVI writer. Frame mode builds a new AVI file from the host's images, one image per Add, through a
// compressor chosen by four-character code (SetCompression), by the compressor chooser
// (ShowCompressionDlg with the dialog) or the standard setting (uncompressed, key frame every frame).
// Movie mode records the live stream straight into a file: it only tells the capture window which file,
// how much room, which audio format and compressor, what frame period and audio setting to use, and when
// to start and end; the capture window writes the file.
//
// The control creates at most one writer (m_aviSave) with the first AVISave member that needs one and
// destroys it in Close and its destruction. Errors: numbers 300 to 320 with "Tessaron (SaveAVI) - "
// texts; the record starts as 0 with an empty text.
//
// Choices of this writer where the control leaves room:
// - a key-frame interval of 0 flags only the first frame as a key frame;
// - Add refuses an image whose width, height or type differs from the image given to Init (302);
// - a failed Init releases the stream, the file and the file library it had opened;
// - a write that fails (a full disk) records 302 and never reports success; the file up to the last
//   whole frame stays readable;
// - SetMovieFrameRate refuses a rate of 0 or below (or not a number): the old rate stays.
//
// Thread: bound to the host's thread. The recording itself runs in the capture window's own task.
#pragma once

#include <memory>
#include <string>

#include "avifile/avi_file.h"
#include "platform/engine_error_record.h"
#include "tessaron/types.h"

namespace tessaron {

class CaptureWindow;
class CompressorPool;
class HostServices;
class ImageClass;

class AVISave {
 public:
  // `services` answers the file dialog, the compressor chooser and the audio format chooser; without
  // services every dialog counts as cancelled. `audio` is the control's Audio property at creation.
  explicit AVISave(HostServices* services = nullptr, BOOL audio = FALSE);
  ~AVISave();  // closes an open frame file
  AVISave(const AVISave&) = delete;
  AVISave& operator=(const AVISave&) = delete;

  void SetHostServices(HostServices* services) { m_pServices = services; }

  // ---- frame mode
  // Opens a new file (empty name: the save dialog; 307 when cancelled), creates the video stream for
  // the image's format and lays the compressing stream over it. 303 file, 304 stream, 305/310/311/312
  // compressor, 306 format. An open writer keeps its file and returns TRUE.
  BOOL Init(std::string name, ImageClass* image, BOOL showDialog);
  // Appends the image as the next frame. 300 not open; 301 no image; 302 the frame cannot be written
  // (also an image of another size or type); the frame index is used up all the same.
  // With encoder threads (a codec whose frames stand alone, see m_nEncoderThreads) Add only copies the
  // image and returns; it waits while every encoder slot is in flight. A frame that then fails to be
  // compressed or written is reported (302) by the next Add or by Close, and nothing after it is written.
  BOOL Add(ImageClass* image);
  // Appends count empty frames (repeats: a player keeps showing the frame before them), so that the
  // file keeps its timeline where frames were lost. 300 not open; 302 when they cannot be written (with
  // encoder threads they are written in turn after the frames before them, and a failure shows as for
  // Add). Nothing happens for 0; a count below 0 or above 1048576 is refused (302).
  BOOL Repeat(int64_t count);
  // Finishes and releases the file. FALSE with 302 when finishing it failed (a write error, the file
  // deleted while written): the frames reported written before stay readable unless the file is gone.
  // Options stay for a later Init.
  BOOL Close();
  // The file's dwRate and dwScale; ignored while a file is open.
  void SetFps(uint32_t rate);
  void SetSpeed(uint32_t scale);
  // Chooses the compressor by four-character code; 308 not four characters, 309 no compressor for the
  // code that accepts the image's format. Quality 1..100 maps onto 1..10000.
  BOOL SetCompression(ImageClass* image, std::string code, int32_t quality);
  // Chooses the options (chooser when showDialog, else the standard setting unless options are chosen
  // already) and, when a stream exists, lays the compressing stream over it.
  BOOL ShowCompressionDlg(ImageClass* image, BOOL showDialog);
  // Quality as the writer stores it: 1 or less gives 1, 2..99 give ×100, 100 and more 10000.
  static DWORD MapQuality(int32_t quality);

  // ---- movie mode (each takes the capture window of the capture engine, null when there is none)
  BOOL SaveMovieInit(CaptureWindow* window, std::string name);
  BOOL ShowAudioDlg(CaptureWindow* window);
  BOOL SaveMovieShowCompressionDlg(CaptureWindow* window);
  // The compressor and quality (0..100) without the dialog: 308 for a code not four characters long,
  // 309 for one no compressor of the capture's format writes (or while the recording runs).
  BOOL SaveMovieSetCompression(CaptureWindow* window, const std::string& code, int32_t quality);
  BOOL SaveMovieStart(CaptureWindow* window);
  // Sleeps 1000 ms after a successful abort. FALSE with 302 (and the reason with the frames kept in the
  // detail) when the recording ended with a write error.
  BOOL SaveMovieStop(CaptureWindow* window);
  // Whether the recording of the last SaveMovieStart ended without a write error; FALSE with 302 and
  // the reason when it did not. Reports a failure once (SaveMovieStop, or the control's Stop).
  BOOL CheckMovieResult(CaptureWindow* window);
  // Threads that compress the frames of Add when the codec's frames stand alone (MJPG): 0 one per CPU
  // the process may run on (at most 4), 1 none (Add compresses on the host's thread). Taken at Init,
  // and by SaveMovieStart for the capture window's recording through a compressor.
  int m_nEncoderThreads = 0;
  // Threads compressing the open file's frames: 0 when Add compresses them itself.
  int ActiveEncoderThreads() const;
  // With readiness waits SaveMovieStop waits only until the capture file is closed (at most 1000 ms).
  BOOL m_bReadinessWaits = FALSE;
  BOOL SaveMovieClose(CaptureWindow* window);
  // The AVISaveMovieSetFrameRate rule: above 30 gives 30; 0, below 0 or not a number are refused and
  // keep the old rate. Records no error.
  void SetMovieFrameRate(float framesPerSecond);
  void SetAudio(BOOL audio) { m_bAudio = audio; }

  long GetErrorNumber() const { return m_error.number(); }
  std::string GetErrorText() const { return m_error.text(); }
  // The reason of the last error in the user's words with its context, "" when it has none.
  std::string GetErrorDetail() const { return m_error.detail(); }
  EngineError GetError() const { return m_error.get(); }
  // Records the number and its text with an empty detail / with the detail given; FALSE.
  BOOL SetError(int number);
  BOOL SetError(int number, std::string detail);
  static const char* ErrorText(int number);

  // State (read by the control and the tests).
  PAVIFILE m_pFile = nullptr;
  PAVISTREAM m_pStream = nullptr;
  PAVISTREAM m_pCompressedStream = nullptr;
  uint32_t m_nFrameCount = 0;
  AVISTREAMINFO m_streamInfo{};
  AVICOMPRESSOPTIONS m_compressOptions{};
  BOOL m_bOptionsSet = FALSE;
  BOOL m_bOpen = FALSE;
  uint32_t m_nRate = 25;
  uint32_t m_nScale = 1;
  BOOL m_bStreamCreated = FALSE;
  BOOL m_bAudio = FALSE;
  float m_fMovieFrameRate = 30.0f;

  BOOL m_bMovieStarted = FALSE;  // a recording was started and its result not yet looked at

 private:
  EngineErrorRecord m_error{&AVISave::ErrorText, ""};
  // Releases the stream and the file: finishes the file (AVIERR_OK or its error), or with discard
  // removes a new file that holds no frame (an old file of its name stays as it was).
  HRESULT ReleaseFile(bool discard = false);
  // The reason of the write that just failed, with the frames the file keeps.
  std::string WriteFailure() const;
  // The encoder threads' failure, with the frames the file keeps (after they have finished).
  std::string PoolFailure();
  // Starts the encoder threads over the compressing stream's format, when they are to be used.
  void StartPool(ImageClass* image);

  std::string m_strFileName;                // the file of the open frame writer
  BOOL m_bWriteFailed = FALSE;              // Add reported a write error for the open file
  std::unique_ptr<CompressorPool> m_pPool;  // the encoder threads of the open file, when used

  HostServices* m_pServices = nullptr;
  bool m_bLibraryInit = false;  // AVIFileInit done and not yet paired with AVIFileExit
  // Format of the stream that Init created: frames of another size or type are refused.
  int32_t m_nStreamWidth = 0;
  int32_t m_nStreamHeight = 0;
  int32_t m_nStreamType = 0;
  int32_t m_nStreamDataSize = 0;
};

}  // namespace tessaron
