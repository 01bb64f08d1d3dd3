// AVISave, movie mode: records the live stream through the capture window of the capture engine.
#include <cstring>
#include <memory>
#include <new>
#include <optional>

#include "avi/audio_format.h"
#include "avi/avi_save.h"
#include "capture/cap_types.h"
#include "capture/capture_file.h"
#include "capture/capture_window.h"
#include "platform/clock.h"
#include "platform/readiness.h"
#include "tessaron/host_services.h"
#include "trace/trace_it.h"

namespace tessaron {

namespace {

constexpr const char* kFilter = "AVI Files (*.avi)|*.avi|All Files (*.*)|*.*||";
constexpr DWORD kAllocateBytes = 5242880;  // reserved for the capture file before recording
// About 30 frames per second; SaveMovieClose puts this rate back after a recording.
constexpr DWORD kLiveMicroSecPerFrame = 33333;

// The window is there to be talked to (the engine was initialised and is not closed).
bool IsWindow(CaptureWindow* window) { return window != nullptr; }

}  // namespace

// Settles the file name, then has the window take it and reserve space for it. A name passed in
// skips the dialog. The file must be set before it is allocated, since fileAllocate is given only
// a size.
BOOL AVISave::SaveMovieInit(CaptureWindow* window, std::string name) {
  g_TraceIt.Write("AVISave - SaveMovieInit", 1);
  if (name.empty()) {
    std::optional<std::string> chosen;
    if (m_pServices) {
      FileDialogRequest request;
      request.save = true;
      request.defaultExtension = "avi";
      request.filter = kFilter;
      request.overwritePrompt = false;
      chosen = m_pServices->fileDialog(request);
    }
    g_TraceIt.Write("AVISave - SaveMovieInit", 2);
    // A cancelled dialog, missing host services and an empty choice all stop here, before the
    // window has been touched.
    if (!chosen || chosen->empty()) return SetError(307);
    name = *chosen;
  }
  g_TraceIt.Write("AVISave - SaveMovieInit", 3);
  if (!IsWindow(window) || !window->fileSetCaptureFile(name.c_str())) return SetError(314);
  g_TraceIt.Write("AVISave - SaveMovieInit", 4);
  if (!IsWindow(window) || !window->fileAllocate(kAllocateBytes)) return SetError(315);
  g_TraceIt.Write("AVISave - SaveMovieInit", 5);
  return TRUE;
}

// Lets the user pick the recording's sound format, starting from the window's current one.
// Cancelling still returns TRUE; FALSE means that the memory for the format could not be had.
BOOL AVISave::ShowAudioDlg(CaptureWindow* window) {
  g_TraceIt.Write("AVISave - ShowAudioDlg", 1);
  DWORD size = AudioMaxFormatSize();
  if (IsWindow(window)) {
    const DWORD current = window->getAudioFormat(nullptr, 0);
    // Takes the larger of the two sizes, so the block can hold both the window's present format
    // and whatever the dialog may choose.
    if (current >= size) size = current;
  }
  g_TraceIt.Write("AVISave - ShowAudioDlg", 2);
  std::unique_ptr<uint8_t[]> block(new (std::nothrow) uint8_t[size]());
  if (!block) return FALSE;
  g_TraceIt.Write("AVISave - ShowAudioDlg", 3);
  // Fills the block with the current format, which the INITTOWFXSTRUCT style below makes the
  // dialog's first selection. Without a window the block stays zeroed.
  if (IsWindow(window)) window->getAudioFormat(block.get(), size);

  ACMFORMATCHOOSE choose;
  choose.cbStruct = 232;
  choose.fdwStyle = ACMFORMATCHOOSE_STYLEF_INITTOWFXSTRUCT;
  choose.hwndOwner = window;
  choose.pwfx = reinterpret_cast<WAVEFORMATEX*>(block.get());
  choose.cbwfx = size;
  choose.fdwEnum = ACM_FORMATENUMF_HARDWARE | ACM_FORMATENUMF_INPUT;
  // List what the window's own sound input accepts: that is the device a recording opens.
  choose.device = IsWindow(window) ? window->audioDevice() : DefaultAudioDevice();
  g_TraceIt.Write("AVISave - ShowAudioDlg", 4);
  // Zero means that a format was chosen. On any other result the window keeps the format it had.
  if (AudioFormatChoose(m_pServices, &choose) == 0 && IsWindow(window))
    window->setAudioFormat(block.get(), size);
  block.reset();
  g_TraceIt.Write("AVISave - ShowAudioDlg", 5);
  g_TraceIt.Write("AVISave - ShowAudioDlg", 6);
  return TRUE;
}

BOOL AVISave::SaveMovieShowCompressionDlg(CaptureWindow* window) {
  g_TraceIt.Write("AVISave - SaveMovieShowCompressionDlg", 1);
  if (!IsWindow(window) || !window->dlgVideoCompression()) return SetError(316);
  g_TraceIt.Write("AVISave - SaveMovieShowCompressionDlg", 2);
  return TRUE;
}

// Reads the window's setup, changes the frame time and the audio switch, and writes it back, so
// the other parameters keep their values. Recording begins only once the new setup has been
// accepted.
BOOL AVISave::SaveMovieStart(CaptureWindow* window) {
  g_TraceIt.Write("AVISave - SaveMovieStart", 1);
  CAPTUREPARMS parms{};
  if (!IsWindow(window) || !window->getSequenceSetup(&parms, sizeof(parms))) return SetError(317);
  g_TraceIt.Write("AVISave - SaveMovieStart", 2);
  // Turns frames per second into microseconds per frame, cutting off the fraction: 25 gives 40000
  // and 30 gives 33333.
  parms.dwRequestMicroSecPerFrame = static_cast<DWORD>(1000000.0 / static_cast<double>(m_fMovieFrameRate));
  parms.fCaptureAudio = m_bAudio ? TRUE : FALSE;
  if (!IsWindow(window) || !window->setSequenceSetup(&parms, sizeof(parms))) return SetError(318);
  g_TraceIt.Write("AVISave - SaveMovieStart", 3);
  if (!IsWindow(window) || !window->sequence()) return SetError(319);
  g_TraceIt.Write("AVISave - SaveMovieStart", 4);
  return TRUE;
}

BOOL AVISave::SaveMovieStop(CaptureWindow* window) {
  g_TraceIt.Write("AVISave - SaveMovieStop", 1);
  if (!IsWindow(window) || !window->abort()) return SetError(320);
  // The predicate tells the wait what it is waiting for, the end of capturing. The outcome is not
  // checked, so TRUE means that the abort was accepted, not that capturing is known to have ended.
  LifecycleWait(m_bReadinessWaits, 1000, [window] { return !window->isCapturing(); });
  g_TraceIt.Write("AVISave - SaveMovieStop", 2);
  return TRUE;
}

// Reverts the two settings that SaveMovieStart changed: audio off and the live frame time back. It
// reads the setup afresh so that the rest is preserved, and it closes neither the window nor the
// capture file.
BOOL AVISave::SaveMovieClose(CaptureWindow* window) {
  g_TraceIt.Write("AVISave - SaveMovieClose", 1);
  CAPTUREPARMS parms{};
  if (!IsWindow(window) || !window->getSequenceSetup(&parms, sizeof(parms))) return SetError(317);
  g_TraceIt.Write("AVISave - SaveMovieClose", 2);
  parms.fCaptureAudio = FALSE;
  parms.dwRequestMicroSecPerFrame = kLiveMicroSecPerFrame;
  if (!IsWindow(window) || !window->setSequenceSetup(&parms, sizeof(parms))) return SetError(318);
  g_TraceIt.Write("AVISave - SaveMovieClose", 3);
  return TRUE;
}

}  // namespace tessaron
