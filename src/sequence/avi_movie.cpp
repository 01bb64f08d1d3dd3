// AVISave, movie mode: records the live stream through the capture window of the capture engine.
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <memory>
#include <new>
#include <optional>
#include <string>

#include "capture/cap_types.h"
#include "capture/capture_file.h"
#include "capture/capture_window.h"
#include "platform/clock.h"
#include "platform/readiness.h"
#include "sequence/audio_format.h"
#include "sequence/avi_file_filter.h"
#include "sequence/avi_save.h"
#include "tessaron/host_services.h"
#include "trace/trace_it.h"

namespace tessaron {

namespace {

constexpr DWORD kAllocateBytes = 5242880;  // reserved for the capture file before recording
// Frame period that SaveMovieClose puts back: 1000000 / 30 cut to whole microseconds, the same
// value SaveMovieStart works out for a rate of 30.
constexpr DWORD kLiveMicroSecPerFrame = 33333;

// The window is there to be talked to (the engine was initialised and is not closed).
bool IsWindow(CaptureWindow* window) { return window != nullptr; }

// Cuts at the last slash: "/v/a.avi" gives "/v", "/a.avi" gives "/", and a bare "a.avi" gives "."
// because it lands in the working folder.
std::string FolderOf(const std::string& path) {
  const size_t slash = path.find_last_of('/');
  return slash == std::string::npos ? "." : (slash == 0 ? "/" : path.substr(0, slash));
}

// Why the window refused the capture file name.
std::string CaptureFileRefusal(const std::string& name) {
  // Runs after the window has refused the name and probes the path again to find a reason. The
  // folder is checked before the file, so the message names the outermost obstacle: folder
  // missing, not a folder, not writable, then the name itself being a folder.
  struct stat st {};
  const std::string folder = FolderOf(name);
  if (::stat(folder.c_str(), &st) != 0)
    return "cannot record to " + name + ": " + folder + ": " + std::strerror(errno);
  if (!S_ISDIR(st.st_mode)) return "cannot record to " + name + ": " + folder + " is not a folder";
  if (::access(folder.c_str(), W_OK) != 0) return "cannot record to " + name + ": " + std::strerror(errno);
  if (::stat(name.c_str(), &st) == 0 && S_ISDIR(st.st_mode))
    return "cannot record to " + name + ": it is a folder";
  // None of the probes found a cause, so the message claims no more than the refusal itself.
  return "cannot record to " + name;
}

// Why the room for the capture file could not be reserved.
std::string AllocationRefusal(const std::string& name, uint64_t bytes) {
  struct statvfs vfs {};
  if (::statvfs(FolderOf(name).c_str(), &vfs) == 0) {
    // f_bavail counts blocks of f_frsize bytes that an ordinary user may still take. The cast
    // makes the product 64 bits wide: 1000 blocks of 4096 bytes give 4096000, which is below the
    // 5242880 wanted and yields the disk space message.
    const uint64_t free = static_cast<uint64_t>(vfs.f_bavail) * vfs.f_frsize;
    if (free < bytes)
      return "not enough disk space for " + name + " (" + std::to_string(bytes) + " bytes wanted, " +
             std::to_string(free) + " free)";
  }
  // Reached when statvfs fails or reports enough room, so a lack of space is not blamed.
  return "cannot reserve " + std::to_string(bytes) + " bytes for " + name;
}

}  // namespace

// Settles the name first, then gives it to the window, then reserves room. The order matters
// because fileAllocate takes no name and works on the file set just before it. A cancelled dialog,
// or no host services, ends with 307 before the window is touched.
BOOL AVISave::SaveMovieInit(CaptureWindow* window, std::string name) {
  g_TraceIt.Write("AVISave - SaveMovieInit", 1);
  if (name.empty()) {
    std::optional<std::string> chosen;
    if (m_pServices) {
      FileDialogRequest request;
      request.save = true;
      request.defaultExtension = "avi";
      request.filter = kAviFileFilter;
      request.overwritePrompt = false;
      chosen = m_pServices->fileDialog(request);
    }
    g_TraceIt.Write("AVISave - SaveMovieInit", 2);
    if (!chosen || chosen->empty()) return SetError(307);
    name = *chosen;
  }
  g_TraceIt.Write("AVISave - SaveMovieInit", 3);
  if (!IsWindow(window)) return SetError(314);
  if (!window->fileSetCaptureFile(name.c_str())) return SetError(314, CaptureFileRefusal(name));
  g_TraceIt.Write("AVISave - SaveMovieInit", 4);
  if (!IsWindow(window)) return SetError(315);
  if (!window->fileAllocate(kAllocateBytes)) return SetError(315, AllocationRefusal(name, kAllocateBytes));
  g_TraceIt.Write("AVISave - SaveMovieInit", 5);
  return TRUE;
}

BOOL AVISave::ShowAudioDlg(CaptureWindow* window) {
  g_TraceIt.Write("AVISave - ShowAudioDlg", 1);
  // The buffer must hold the largest format the chooser can return as well as the window's present
  // one, so the larger size wins. The call with a null buffer is used to ask for the size.
  DWORD size = AudioMaxFormatSize();
  if (IsWindow(window)) {
    const DWORD current = window->getAudioFormat(nullptr, 0);
    if (current >= size) size = current;
  }
  g_TraceIt.Write("AVISave - ShowAudioDlg", 2);
  std::unique_ptr<uint8_t[]> block(new (std::nothrow) uint8_t[size]());
  if (!block) return FALSE;
  g_TraceIt.Write("AVISave - ShowAudioDlg", 3);
  // Puts the window's present format into the block, which ACMFORMATCHOOSE_STYLEF_INITTOWFXSTRUCT
  // makes the chooser's starting selection. Without a window the block stays zeroed.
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
  // A result of 0 means a format was picked. Otherwise the window keeps its format, and the method
  // still returns TRUE, so a cancel is no error.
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

// The quality goes to the window as given; MapQuality belongs to frame mode and is not applied
// here.
BOOL AVISave::SaveMovieSetCompression(CaptureWindow* window, const std::string& code, int32_t quality) {
  g_TraceIt.Write("AVISave - SaveMovieSetCompression", 1);
  if (code.size() != 4) return SetError(308);
  if (!IsWindow(window)) return SetError(313);
  const FOURCC fcc = makeFourCC(code[0], code[1], code[2], code[3]);
  if (!window->setCompression(fcc, quality))
    return SetError(309, "no compressor writes '" + code + "' from the capture's format");
  g_TraceIt.Write("AVISave - SaveMovieSetCompression", 2);
  return TRUE;
}

BOOL AVISave::SaveMovieStart(CaptureWindow* window) {
  g_TraceIt.Write("AVISave - SaveMovieStart", 1);
  // The setup is read, changed in two fields and written back, so the window's other capture
  // settings survive. The two failures stay apart as 317 for reading and 318 for writing.
  CAPTUREPARMS parms{};
  if (!IsWindow(window) || !window->getSequenceSetup(&parms, sizeof(parms))) return SetError(317);
  g_TraceIt.Write("AVISave - SaveMovieStart", 2);
  // Turns a rate into a period and cuts the fraction: 25 gives 40000 microseconds, 30 gives 33333.
  // SetMovieFrameRate keeps the rate above 0, so there is no division by zero, and at 30 or below.
  parms.dwRequestMicroSecPerFrame = static_cast<DWORD>(1000000.0 / static_cast<double>(m_fMovieFrameRate));
  parms.fCaptureAudio = m_bAudio ? TRUE : FALSE;
  if (!IsWindow(window) || !window->setSequenceSetup(&parms, sizeof(parms))) return SetError(318);
  g_TraceIt.Write("AVISave - SaveMovieStart", 3);
  if (!IsWindow(window)) return SetError(319);
  // Must come before sequence(), which starts the recording that uses these threads.
  window->setEncoderThreads(m_nEncoderThreads);
  if (!window->sequence()) {
    std::string detail;
    window->sequenceError(&detail);
    // A start that failed at the device (busy, gone) has its reason on the capture window.
    if (detail.empty()) detail = window->lastErrorDetail();
    return SetError(319, std::move(detail));
  }
  // Arms CheckMovieResult. A failed start does not get here, so its error is not reported a second
  // time as a recording result.
  m_bMovieStarted = TRUE;
  g_TraceIt.Write("AVISave - SaveMovieStart", 4);
  return TRUE;
}

BOOL AVISave::SaveMovieStop(CaptureWindow* window) {
  g_TraceIt.Write("AVISave - SaveMovieStop", 1);
  if (!IsWindow(window) || !window->abort()) return SetError(320);
  // The result can be judged once capturing has ended. If the wait runs out first,
  // CheckMovieResult returns TRUE and leaves m_bMovieStarted set, so a later call can still report
  // the failure.
  LifecycleWait(m_bReadinessWaits, 1000, [window] { return !window->isCapturing(); });
  g_TraceIt.Write("AVISave - SaveMovieStop", 2);
  // A recording that ended with a write error (by itself, or just now while its file was finished)
  // is not a success.
  return CheckMovieResult(window);
}

BOOL AVISave::CheckMovieResult(CaptureWindow* window) {
  if (!m_bMovieStarted || !IsWindow(window) || window->isCapturing()) return TRUE;
  // Cleared before the result is read, so one recording yields at most one 302 however often this
  // is called.
  m_bMovieStarted = FALSE;
  std::string detail;
  if (window->sequenceError(&detail) == 0) return TRUE;
  return SetError(302, std::move(detail));
}

BOOL AVISave::SaveMovieClose(CaptureWindow* window) {
  g_TraceIt.Write("AVISave - SaveMovieClose", 1);
  CAPTUREPARMS parms{};
  if (!IsWindow(window) || !window->getSequenceSetup(&parms, sizeof(parms))) return SetError(317);
  g_TraceIt.Write("AVISave - SaveMovieClose", 2);
  // Undoes the two fields SaveMovieStart changed, so the live stream goes on without audio and at
  // its usual period.
  parms.fCaptureAudio = FALSE;
  parms.dwRequestMicroSecPerFrame = kLiveMicroSecPerFrame;
  if (!IsWindow(window) || !window->setSequenceSetup(&parms, sizeof(parms))) return SetError(318);
  g_TraceIt.Write("AVISave - SaveMovieClose", 3);
  return TRUE;
}

}  // namespace tessaron
