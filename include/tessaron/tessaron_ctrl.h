// CTessaronCtrl: the control object. A host creates one per control window, gives it the host services
// and the client size, presents its surface, forwards mouse and keyboard input, and drives it through
// the automation members below (the names, argument orders and results of the dispatch interface).
//
// Modes: Video (Mode 0) forwards to the live capture engine, Sequence (Mode 1) to the AVI reader. Every
// member returns its result (VARIANT_TRUE / VARIANT_FALSE, or a "none" value: 0 or -1) and keeps the
// last error as a number and a text (GetLastErrorNum, GetLastErrorString) and, where the layer below
// knows why, a detail (GetLastErrorDetail); with SetErrorMessages(TRUE) each recorded error is also
// shown in a message box.
//
// Types: the automation `long` is LONG (32 bits), `short` is short, strings are UTF-8 std::string.
// Image handles are non-zero 32-bit ids of a table of live images; an unknown or released handle is
// answered like handle 0. Data pointers (GetDataPointer, Capture) are pointer-sized integers
// (intptr_t), 0 for none.
//
// Threads: every member runs on the host's thread (the thread that created the control). Not
// thread-safe. While a live capture runs the engine paints its preview into the surface from its
// streaming thread under surface().lock() and then calls HostServices::invalidate() from that thread
// (the one host call that comes from another thread; see host_services.h); a host reads the surface
// under that lock too.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "tessaron/engine_error.h"
#include "tessaron/events.h"
#include "tessaron/export.h"
#include "tessaron/frame_buffer.h"
#include "tessaron/picture.h"
#include "tessaron/sound_inputs.h"
#include "tessaron/types.h"

namespace tessaron {

class HostServices;
class PropExchange;
class Surface;

// What a live capture or a recording to a file (AVISaveMovie...) in Video mode is doing, for hosts that
// watch it: GetCaptureStatistics.
struct CaptureStatistics {
  bool connected = false;       // a driver is connected (Init in Video mode)
  bool running = false;         // frames are streaming: a live capture (Start) or a recording runs
  bool recording = false;       // a recording to a file runs (it ends by AVISaveMovieStop, or by itself)
  bool deviceLost = false;      // the camera vanished or its stream failed; what was recorded is kept
  uint32_t streamedFrames = 0;  // frames the live capture received since Start
  uint32_t capturedFrames = 0;  // frames handed out by Capture / CaptureStripe since Start
  uint32_t recordedFrames = 0;  // frames of the running or last recording (dropped ones included)
  uint32_t droppedFrames = 0;   // of those, frames the device skipped
  // The preview (or overlay): frames that came while it was on, and the pictures it painted of them (one
  // per preview period at most, see SetPreviewPeriod). Counters that only grow: take differences.
  uint64_t previewFrames = 0;
  uint64_t previewPictures = 0;
  // The frame period the device settled on, seconds per frame (1/25, 2/25 for 12.5 fps, 1001/30000):
  // its answer after negotiation, else measured from its frames' times. 0/0 when not known.
  uint32_t periodNumerator = 0;
  uint32_t periodDenominator = 0;
  std::string device;              // "/dev/video0", or the driver's name for a driver without a node
  int32_t captureError = 0;        // the capture window's last error (IDS_CAP_...), 0 for none
  std::string captureErrorDetail;  // its reason: "camera /dev/video0 was disconnected after 57 frames"
};

// The sound of the running or last movie recording: GetSoundStatistics.
struct SoundStatistics {
  SoundFormat format;    // what it records in; all zero when it records no sound (or none ran yet)
  uint64_t samples = 0;  // sample frames in the file's sound stream so far, lost ones included
  // Overruns: the sound input filled its buffer before the recorder read it (ALSA's xruns, a machine
  // too busy), and the sound it held and took meanwhile was lost. The sample frames lost are written
  // as silence in their place, so that the sound after them keeps its time beside the video.
  uint32_t overruns = 0;
  uint64_t lostSamples = 0;
};

// The frame the last Capture handed out, as the device numbered and stamped it: GetCapturedFrameInfo.
struct CapturedFrameInfo {
  uint64_t sequence = 0;    // the device's number of the frame; it counts the frames it lost too
  int64_t timestampUs = 0;  // when the device captured it, microseconds of CLOCK_MONOTONIC
};

class TESSARON_API CTessaronCtrl {
 public:
  // The persisted version, 1.0.
  static constexpr DWORD kPersistVersion = 0x00010000;

  explicit CTessaronCtrl(HostServices& host, int clientWidth = 384, int clientHeight = 288);
  ~CTessaronCtrl();
  CTessaronCtrl(const CTessaronCtrl&) = delete;
  CTessaronCtrl& operator=(const CTessaronCtrl&) = delete;

  // ---- Properties (dispatch ids 1 to 7)
  LONG GetDriver() const;
  void SetDriver(LONG driver);
  short GetMode() const;
  void SetMode(short mode);
  VARIANT_BOOL GetScaledDisplay() const;
  void SetScaledDisplay(VARIANT_BOOL scaled);
  LONG GetControlWidth() const;
  void SetControlWidth(LONG width);
  LONG GetControlHeight() const;
  void SetControlHeight(LONG height);
  // A new picture of a fresh frame; a null Picture when none could be made. The picture handed out
  // before becomes empty.
  Picture GetPicture();
  // Not settable: shows "This property can only be used at runtime".
  void SetPicture(const Picture& picture);
  VARIANT_BOOL GetAudio() const;
  void SetAudio(VARIANT_BOOL audio);

  // ---- Methods (dispatch ids 8 to 68, in that order)
  VARIANT_BOOL ShowDriverDlg();
  VARIANT_BOOL Start();
  VARIANT_BOOL Stop();
  VARIANT_BOOL ShowDisplayDlg();
  VARIANT_BOOL ShowFormatDlg();
  void Rewind();
  VARIANT_BOOL Next();
  VARIANT_BOOL Back();
  void SetErrorMessages(VARIANT_BOOL flag);
  LONG GetLen();
  VARIANT_BOOL SetOverlay(VARIANT_BOOL flag);
  VARIANT_BOOL Close();
  LONG GetFrameNumber();
  LONG GetWidth();
  LONG GetHeight();
  VARIANT_BOOL SetPreview(VARIANT_BOOL flag);
  void Transform(LONG sx, LONG sy, LONG* dx, LONG* dy);
  void ShowRectangle(LONG x0, LONG y0, LONG x1, LONG y1);
  VARIANT_BOOL InitFromFile(const std::string& filename);
  VARIANT_BOOL ShowInfoDlg();
  LONG GetFPS();
  VARIANT_BOOL SetResolution(LONG width, LONG height);
  VARIANT_BOOL Init();
  void Show(LONG image);
  VARIANT_BOOL SaveBMP(LONG image, const std::string& name);
  void ReleaseImageHandle(LONG image);
  LONG GetGrayImageHandle();
  LONG GetColorImageHandle();
  intptr_t GetDataPointer(LONG imagehandle);
  VARIANT_BOOL CaptureStripe(LONG imagehandle, LONG startrow, LONG num);
  intptr_t Capture(LONG imagehandle);
  // Not an automation member: in Video mode while frames stream, waits at most timeoutMs until Capture
  // (or CaptureStripe) would deliver a frame, and answers true the moment one is there, so that a host
  // need not poll Capture; it takes no frame itself. false when the time is up, nothing streams, the
  // device was lost, or in another mode.
  bool WaitForFrame(uint32_t timeoutMs);
  // Not an automation member: in Video mode, what Capture does, with the frame copied into the caller's
  // memory instead of an image (24-bit BGR, top row first; width and height must be the frame's, as
  // GetWidth and GetHeight give them: 131 otherwise), so that a host that hands frames on needs one
  // copy, not two. The same frame, counting and record as Capture; false where Capture gives 0.
  bool CaptureInto(const FrameBuffer& out, LONG width, LONG height);
  LONG GetDataSize();
  void GetImageInfo(LONG imagehandle, LONG* width, LONG* height, LONG* datasize);
  LONG GetImageWidth(LONG imagehandle);
  LONG GetImageHeight(LONG imagehandle);
  LONG GetImageDataSize(LONG imagehandle);
  LONG GetLastErrorNum();
  std::string GetLastErrorString();
  // Not an automation member: the reason of the last recorded error in the user's words with its
  // context ("cannot open out/x.avi: No such file or directory"), "" when that error has none. The
  // number and the text above are unchanged by it.
  std::string GetLastErrorDetail();
  // Not automation members, for hosts that wrap the members (bindings): the control's last recorded
  // error as a copy, and how many errors it has recorded since it was made. Comparing the count before
  // and after a member tells whether that member recorded an error, even the same error again. Neither
  // writes a trace line nor changes the record.
  EngineError GetLastError() const;
  unsigned long GetErrorCount() const;
  // Not automation members: the last error each engine keeps in its own record, whether or not the
  // control took it over (a failed Capture in Sequence mode leaves the control's record as it was, the
  // reader's holds why). {0, "", ""} when the engine has none (no writer exists before the first
  // AVISave member).
  EngineError GetReaderError() const;   // the AVI reader (Sequence mode)
  EngineError GetWriterError() const;   // the AVI writer (frame and movie mode)
  EngineError GetCaptureError() const;  // the live capture engine (Video mode)
  // Not an automation member: readiness waits. Off (the default), Init, Start, Stop, Close, the preview
  // and overlay switches, AVISaveMovieStop and the destructor keep their fixed waits. On, each of them
  // waits only until what it waits for has happened (the first frame delivered, the streaming thread
  // stopped, the file or driver closed), at most as long as the fixed wait (the first frame: 2 s).
  void SetReadinessWaits(bool on);
  bool GetReadinessWaits() const;
  // Not automation members: threads that compress AVISaveFrameAdd's frames when the codec compresses
  // every frame on its own (MJPG). 1, the default: no threads, AVISaveFrameAdd compresses and writes
  // the frame before it returns, so its answer says whether that frame is in the file. 0: one per CPU
  // the process may run on, at most 4; n: n threads. With threads AVISaveFrameAdd copies the image and
  // returns (it waits only while a few frames are in flight), the file is the same byte for byte, and a
  // frame that fails to be written is reported by the next AVISaveFrameAdd or by AVISaveFrameClose.
  // Taken by the next AVISaveFrameInit, and by AVISaveMovieStart for a movie recorded through a
  // compressor (there the threads also decode the driver's frames). false for a count below 0.
  bool SetEncoderThreads(int threads);
  int GetEncoderThreads() const;
  // Not automation members: the sound input a movie recording with Audio on takes its sound from, by
  // ALSA name ("default", "hw:Loopback,1", "plughw:1,0", a PCM of ~/.asoundrc; ListSoundInputs in
  // tessaron/sound_inputs.h lists them). "" goes back to the default: $TESSARON_ALSA_DEVICE when set,
  // else "default". The name is not checked here: AVISaveMovieStart fails (error 319) with the input's
  // name and ALSA's reason when it cannot record. Also the input AVISaveMovieShowAudioDlg lists the
  // formats of. Kept across Close and Init. false, and nothing changes, while a recording runs.
  bool SetSoundInput(const std::string& name);
  // The name set, or the default's name when none is.
  std::string GetSoundInput() const;
  // Not automation members: the sound format a movie recording with Audio on records in (PCM, 8000 to
  // 48000 Hz, 8 or 16 bits, 1 or 2 channels), without the sound-format dialog. Taken by the next
  // AVISaveMovieStart; the dialog (AVISaveMovieShowAudioDlg) starts from it and its choice replaces it.
  // Not checked against the input here: AVISaveMovieStart fails (error 319) with the input's name and
  // ALSA's reason when the input does not record it; ChooseSoundFormat (tessaron/sound_inputs.h) gives
  // the nearest format an input records. A zero format ({}) goes back to the default, 11025 Hz, 8-bit,
  // mono. Kept across Close and Init. false, and nothing changes, for a format a recording cannot write
  // and while a recording runs.
  bool SetSoundFormat(const SoundFormat& format);
  // The format set (or chosen in the dialog), else the default.
  SoundFormat GetSoundFormat() const;
  // Not automation members: the frame rate to ask the capture device for, numerator/denominator frames
  // a second (10/1, 30000/1001, 25/2 for 12.5). 0/0, the default, asks for 30 frames a second as
  // before. It is asked for when the driver connects (Init) and, once connected, at once. The device
  // takes the nearest rate it offers: GetCaptureStatistics' period is what it settled on. A recording to
  // a file (AVISaveMovie...) runs at its own rate and the requested one returns after
  // AVISaveMovieClose. false, and nothing changes, for a rate outside 0.1 to 1000 frames a second, a
  // zero denominator, or while frames stream (between Start and Stop, or while a recording runs).
  bool SetRequestedFrameRate(uint32_t numerator, uint32_t denominator);
  void GetRequestedFrameRate(uint32_t* numerator, uint32_t* denominator) const;
  // Not automation members: with no rate requested (0/0 above), leave the capture device at the rate it
  // is configured for (its own default, or what another program set) instead of asking it for 30 frames
  // a second. Off by default. Taken when the driver connects (Init) and by SetRequestedFrameRate; a
  // recording to a file still asks for its own rate.
  void SetKeepDeviceFrameRate(bool keep);
  bool GetKeepDeviceFrameRate() const;
  // Not automation members: the live preview's period in milliseconds, 1 to 1000: at most one picture
  // is painted per period on average, and a device delivering faster than that has frames skipped
  // evenly (30 fps at 40 ms shows 25 pictures a second; 1 ms shows every frame). 40 unless set; the
  // display dialog (ShowDisplayDlg) sets it too. Taken at once by a running preview; kept across Close
  // and Init. false, and nothing changes, outside 1 to 1000.
  bool SetPreviewPeriod(uint32_t milliseconds);
  uint32_t GetPreviewPeriod() const;
  VARIANT_BOOL ShowSourceDlg();
  VARIANT_BOOL ToGray(LONG colorimagehandle, LONG grayimagehandle);
  VARIANT_BOOL AVISaveFrameClose();
  VARIANT_BOOL AVISaveFrameAdd(LONG imagehandle);
  VARIANT_BOOL AVISaveFrameSetFps(LONG framerate);
  VARIANT_BOOL AVISaveFrameInit(const std::string& filename, LONG imagehandle,
                                VARIANT_BOOL compressiondialog);
  VARIANT_BOOL AVISaveFrameSetSpeed(LONG scale);
  LONG CreateColorImageHandle(LONG width, LONG height);
  LONG CreateGrayImageHandle(LONG width, LONG height);
  VARIANT_BOOL AVISaveFrameShowCompressionDlg(LONG imagehandle);
  VARIANT_BOOL AVISaveFrameSetCompression(LONG imagehandle, const std::string& fourcc, LONG quality);
  VARIANT_BOOL ToClipboard(LONG imagehandle);
  VARIANT_BOOL CaptureToClipboard();
  VARIANT_BOOL SaveJPEG(LONG imagehandle, LONG quality, const std::string& filename);
  Picture ToPicture(LONG imagehandle);
  VARIANT_BOOL AVISaveMovieShowAudioDlg();
  VARIANT_BOOL AVISaveMovieStart();
  VARIANT_BOOL AVISaveMovieInit(const std::string& filename);
  VARIANT_BOOL AVISaveMovieStop();
  VARIANT_BOOL AVISaveMovieShowCompressionDlg();
  VARIANT_BOOL AVISaveMovieClose();
  void GetVersion(const std::string& versionstring);
  void AVISaveMovieSetFrameRate(float framespersecond);
  // Not an automation member: what AVISaveMovieShowCompressionDlg chooses, without the dialog (after
  // AVISaveMovieInit): the four-character code of a compressor the dialog lists ("MJPG"; "DIB " for
  // uncompressed) and its quality 0..100. Fails with 308 for a code not four characters long, 309 when no
  // compressor writes it from the capture's format.
  VARIANT_BOOL AVISaveMovieSetCompression(const std::string& fourcc, LONG quality);

  // Not an automation member: the live capture's counters and state (Video mode; all zero otherwise).
  CaptureStatistics GetCaptureStatistics();
  // Not an automation member: the sound of the running or last movie recording (AVISaveMovieStart with
  // Audio on): its format, its samples, and the input's overruns with the sound they lost. All zero
  // before a recording with sound, and in another mode.
  SoundStatistics GetSoundStatistics();
  // Not an automation member: the device's number and time of the frame the last successful Capture (or
  // CaptureStripe) handed out since Start, so that a host can tell which frames it did not get (a
  // number that jumps further than the times do is the device's count, not lost frames). false, and
  // *info as it was, in another mode or before the first frame.
  bool GetCapturedFrameInfo(CapturedFrameInfo* info);
  // Not an automation member: appends count empty frames to the frame-mode file (AVISaveFrameInit), the
  // AVI form of a repeat: players show the frame before for them. A host that lost frames keeps the
  // file's timeline with them. Errors as AVISaveFrameAdd's (11 without a writer, 300, 302); count 0
  // does nothing, below 0 or above 1048576 is refused (302).
  VARIANT_BOOL AVISaveFrameRepeat(LONG count);

  // ---- Window and framework plumbing
  // The control's window contents (client size).
  Surface& surface();
  // The container gave the control's window a new client size: the surface is made anew and painted.
  // ControlWidth and ControlHeight keep their values. Each side is bounded to 0..16384 pixels, the
  // largest window the control has (so are the client size given at construction, the size the
  // ControlWidth and ControlHeight setters ask the host for, and a loaded extent); when the memory for
  // the new size cannot be had, the window keeps its old size.
  void OnSize(int width, int height);
  // Paints the control (white, one-pixel black frame) and asks the host to present.
  void OnDraw();
  // The window is going: closes the engine of the mode; FALSE (window kept) when that fails.
  BOOL DestroyWindow();
  bool HasWindow() const;
  // Persistent state changed since the last save or load (the framework's modified flag).
  bool IsModified() const;
  void SetModifiedFlag(bool modified);
  // The framework's reset of the persistent state; changes none of the control's properties.
  void OnResetState();

  // ---- Persistence
  // Loads (px.IsLoading()) or saves the version, the extent and the seven exchanges. Loading commits
  // nothing unless the whole exchange succeeds.
  BOOL DoPropExchange(PropExchange& px);
  std::vector<uint8_t> SaveToStream();
  BOOL LoadFromStream(const uint8_t* data, size_t size);
  std::string SaveToPropertyBag();
  BOOL LoadFromPropertyBag(std::string_view text);

  // ---- Input (host's thread). flags: MK_* of the message; x, y in control coordinates.
  void OnLButtonDown(uint32_t flags, LONG x, LONG y);
  void OnLButtonUp(uint32_t flags, LONG x, LONG y);
  void OnRButtonDown(uint32_t flags, LONG x, LONG y);
  void OnRButtonUp(uint32_t flags, LONG x, LONG y);
  void OnMouseMove(uint32_t flags, LONG x, LONG y);
  void OnMButtonDown(uint32_t flags, LONG x, LONG y);
  void OnMButtonUp(uint32_t flags, LONG x, LONG y);
  void OnLButtonDblClk(uint32_t flags, LONG x, LONG y);
  void OnRButtonDblClk(uint32_t flags, LONG x, LONG y);
  void OnMButtonDblClk(uint32_t flags, LONG x, LONG y);
  // Modifier keys: VK_SHIFT, VK_CONTROL, VK_MENU (others are ignored).
  void OnKeyDown(uint32_t virtualKey);
  void OnKeyUp(uint32_t virtualKey);
  // The whole modifier state at once: SHIFT_MASK | CTRL_MASK | ALT_MASK.
  void SetKeyState(short shiftState);
  void OnKillFocus();
  // The window holds the mouse capture (a button is held) / the keyboard focus.
  bool HasMouseCapture() const;
  bool HasFocus() const;
  // The host took the capture away (for example another window grabbed it).
  void OnCaptureChanged();

  // ---- Events. Sinks stay owned by the host; a cookie 0 means refused (null sink).
  DWORD AdviseMouseEvents(MouseEventSink* sink);
  bool UnadviseMouseEvents(DWORD cookie);

  // The control's state; its definition lives with the library's sources, not in the installed headers.
  struct Impl;

 private:
  friend Impl& CtrlInternals(CTessaronCtrl& ctrl);
  std::unique_ptr<Impl> m_impl;
};

}  // namespace tessaron
