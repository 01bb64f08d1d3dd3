// CTessaronCtrl: the members of the AVI writer, frame mode and movie mode.
#include <cstring>
#include <memory>

#include "capture/capture_file.h"
#include "capture/capture_window.h"
#include "control/ctrl_impl.h"
#include "image/image_table.h"
#include "tessaron/tessaron_ctrl.h"
#include "trace/trace_it.h"

namespace tessaron {

namespace {

// Routes the host's recording calls to one shared AVI writer, m_aviSave, which either takes
// pictures one by one from image handles or has the capture window record a movie. CreateWriter
// makes the writer on first need and later calls reuse it, so compression chosen before an Init
// belongs to the object that then writes. WriterResult copies a failed writer call into the
// control's error record, while failed checks of the control's own state record a numbered control
// error. No function here destroys the writer; the control's Close and destructor do. Sound input
// and format are stored in the control and passed to the capture window before a movie starts.
ImageClass* FindImage(LONG handle) { return ImageTable::instance().Find(handle); }

// Reads the error from the writer itself, so it may be called only while m_aviSave exists. A
// success leaves the previously recorded error in place.
VARIANT_BOOL WriterResult(CTessaronCtrl::Impl& c, BOOL ok) {
  if (ok) return VARIANT_TRUE;
  c.m_error.SetEngineError(*c.m_aviSave);
  return VARIANT_FALSE;
}

// The writer takes the Audio property's current value when it is made.
void CreateWriter(CTessaronCtrl::Impl& c) {
  // An existing writer is kept with the compression it was given. A later change of Audio reaches
  // it through SetAudio instead.
  if (!c.m_aviSave) c.m_aviSave = std::make_unique<AVISave>(&c.host, c.m_saveAudio);
  // Set on each call, not just at creation, so a reused writer also has the control's current
  // values.
  c.m_aviSave->m_bReadinessWaits = c.m_readinessWaits ? TRUE : FALSE;
  c.m_aviSave->m_nEncoderThreads = c.m_encoderThreads;
}

// The pointer is borrowed from m_vfw and is null while there is no capture window, so it is
// fetched anew in each member and not stored.
CaptureWindow* CaptureWindowOf(CTessaronCtrl::Impl& c) { return c.m_vfw.m_hCapWnd.get(); }

// The capture window records from the sound input the host chose (SetSoundInput).
void ApplySoundInput(CTessaronCtrl::Impl& c) {
  CaptureWindow* window = CaptureWindowOf(c);
  // An empty m_soundInput means the default, so the window's device is compared with the default's
  // name. An unchanged device is not set again.
  if (window != nullptr &&
      window->audioDevice() != (c.m_soundInput.empty() ? DefaultAudioDevice() : c.m_soundInput))
    window->setAudioDevice(c.m_soundInput);
}

// Builds the PCM description with its derived fields: 2 channels of 16 bits give a block of 2 * 16
// / 8 = 4 bytes, and at 44100 samples a second 176400 bytes a second.
WAVEFORMATEX WaveFormatOf(const SoundFormat& f) {
  WAVEFORMATEX w{};
  w.wFormatTag = WAVE_FORMAT_PCM;
  w.nChannels = f.channels;
  w.nSamplesPerSec = f.rate;
  w.wBitsPerSample = f.bits;
  w.nBlockAlign = static_cast<WORD>(f.channels * f.bits / 8);
  w.nAvgBytesPerSec = f.rate * w.nBlockAlign;
  return w;
}

// The capture window records in the sound format the host chose (SetSoundFormat or the dialog), else
// in the default. Only while no sequence runs: the window refuses a new format then.
bool ApplySoundFormat(CTessaronCtrl::Impl& c) {
  CaptureWindow* window = CaptureWindowOf(c);
  // Without a window there is nothing to set, and this counts as success; the choice stays in
  // m_soundFormat for a later call.
  if (window == nullptr) return true;
  const WAVEFORMATEX wanted =
      WaveFormatOf(c.m_soundFormat == SoundFormat{} ? DefaultSoundFormat() : c.m_soundFormat);
  // Zeroed first, so a format returned without its trailing cbSize still compares equal to the
  // wanted one, where that field is 0 too.
  WAVEFORMATEX current{};
  window->getAudioFormat(&current, sizeof(current));
  if (std::memcmp(&current, &wanted, sizeof(wanted)) == 0) return true;
  return window->setAudioFormat(&wanted, sizeof(wanted)) != FALSE;
}

// The movie writer a movie member works with: none, with control error 10 before Init and 18 before
// AVISaveMovieInit.
AVISave* MovieWriter(CTessaronCtrl::Impl& c) {
  // Init is tested first, so a control with neither Init nor writer reports 10. The returned
  // pointer stays owned by m_aviSave.
  if (!c.m_initialized) {
    c.m_error.SetControlError(10);
    return nullptr;
  }
  if (!c.m_aviSave) {
    c.m_error.SetControlError(18);
    return nullptr;
  }
  return c.m_aviSave.get();
}

}  // namespace

// Starts frame mode. An unknown handle returns FALSE before the Init check and leaves the error
// record as it was.
VARIANT_BOOL CTessaronCtrl::AVISaveFrameInit(const std::string& filename, LONG imagehandle,
                                             VARIANT_BOOL compressiondialog) {
  Impl& c = *m_impl;
  g_TraceIt.Write("Control - AVISaveFrameInit");
  ImageClass* image = FindImage(imagehandle);
  if (!image) return VARIANT_FALSE;
  if (!c.m_initialized) {
    c.m_error.SetControlError(10);
    return VARIANT_FALSE;
  }
  CreateWriter(c);
  // Rate and speed are handed over here and not in CreateWriter, because a compression call may
  // have made the writer earlier. Both are 1 or more (StoreWriterSetting), so the cast to unsigned
  // keeps their value.
  c.m_aviSave->SetFps(static_cast<uint32_t>(c.m_saveFrameRate));
  c.m_aviSave->SetSpeed(static_cast<uint32_t>(c.m_saveFrameScale));
  return WriterResult(c, c.m_aviSave->Init(filename, image, compressiondialog ? TRUE : FALSE));
}

VARIANT_BOOL CTessaronCtrl::AVISaveFrameAdd(LONG imagehandle) {
  Impl& c = *m_impl;
  g_TraceIt.Write("Control - AVISaveFrameAdd");
  if (!c.m_aviSave) {
    c.m_error.SetControlError(11);
    return VARIANT_FALSE;
  }
  // The lookup result goes on as it is, null for an unknown handle included; the outcome is
  // whatever Add reports.
  return WriterResult(c, c.m_aviSave->Add(FindImage(imagehandle)));
}

VARIANT_BOOL CTessaronCtrl::AVISaveFrameRepeat(LONG count) {
  Impl& c = *m_impl;
  g_TraceIt.Write("Control - AVISaveFrameRepeat", static_cast<long>(count));
  if (!c.m_aviSave) {
    c.m_error.SetControlError(11);
    return VARIANT_FALSE;
  }
  // The count is not checked here, so its valid range is the writer's to decide.
  return WriterResult(c, c.m_aviSave->Repeat(count));
}

VARIANT_BOOL CTessaronCtrl::AVISaveFrameClose() {
  Impl& c = *m_impl;
  g_TraceIt.Write("Control - AVISaveFrameClose");
  // With no Init or no writer there is no file to finish, which counts as success. After a real
  // close the writer object remains, so rate, speed and compression stay locked until the
  // control's Close drops it.
  if (!c.m_initialized || !c.m_aviSave) return VARIANT_TRUE;
  // A file that could not be finished (a write error, deleted while written) is not a success.
  return WriterResult(c, c.m_aviSave->Close());
}

namespace {

// The frame rate and the speed of the next writer: 1 or more, and only while no writer exists.
VARIANT_BOOL StoreWriterSetting(CTessaronCtrl::Impl& c, LONG value, LONG& setting) {
  // The range is tested before the writer, so 0 gives error 13 even while a writer exists. The
  // setting changes only when both tests pass.
  if (value < 1) {
    c.m_error.SetControlError(13);
    return VARIANT_FALSE;
  }
  if (c.m_aviSave) {
    c.m_error.SetControlError(12);
    return VARIANT_FALSE;
  }
  setting = value;
  return VARIANT_TRUE;
}

}  // namespace

// Takes effect at the next AVISaveFrameInit; 25 applies when it is never called.
VARIANT_BOOL CTessaronCtrl::AVISaveFrameSetFps(LONG framerate) {
  return StoreWriterSetting(*m_impl, framerate, m_impl->m_saveFrameRate);
}

VARIANT_BOOL CTessaronCtrl::AVISaveFrameSetSpeed(LONG scale) {
  return StoreWriterSetting(*m_impl, scale, m_impl->m_saveFrameScale);
}

// Makes the writer itself, so the choice is held by the object that AVISaveFrameInit reuses. From
// then on a writer exists: a second call gets error 15, and rate and speed must have been set
// before.
VARIANT_BOOL CTessaronCtrl::AVISaveFrameShowCompressionDlg(LONG imagehandle) {
  Impl& c = *m_impl;
  ImageClass* image = FindImage(imagehandle);
  if (!image) return VARIANT_FALSE;
  if (c.m_aviSave) {
    c.m_error.SetControlError(15);
    return VARIANT_FALSE;
  }
  CreateWriter(c);
  return WriterResult(c, c.m_aviSave->ShowCompressionDlg(image, TRUE));
}

// The counterpart of the dialog without user input. Whichever of the two runs first makes the
// writer, and the other then gets error 15.
VARIANT_BOOL CTessaronCtrl::AVISaveFrameSetCompression(LONG imagehandle, const std::string& fourcc,
                                                       LONG quality) {
  Impl& c = *m_impl;
  ImageClass* image = FindImage(imagehandle);
  if (!image) return VARIANT_FALSE;
  if (c.m_aviSave) {
    c.m_error.SetControlError(15);
    return VARIANT_FALSE;
  }
  CreateWriter(c);
  return WriterResult(c, c.m_aviSave->SetCompression(image, fourcc, quality));
}

VARIANT_BOOL CTessaronCtrl::AVISaveMovieInit(const std::string& filename) {
  Impl& c = *m_impl;
  CreateWriter(c);
  if (!c.m_initialized) {
    c.m_error.SetControlError(10);
    return VARIANT_FALSE;
  }
  return WriterResult(c, c.m_aviSave->SaveMovieInit(CaptureWindowOf(c), filename));
}

VARIANT_BOOL CTessaronCtrl::AVISaveMovieShowAudioDlg() {
  Impl& c = *m_impl;
  CreateWriter(c);
  // The stored choices go to the window first, so that the dialog starts from them.
  ApplySoundInput(c);
  ApplySoundFormat(c);
  c.m_aviSave->ShowAudioDlg(CaptureWindowOf(c));
  // The dialog's choice is the host's choice from now on, across Close and Init too.
  if (CaptureWindow* window = CaptureWindowOf(c)) {
    WAVEFORMATEX chosen{};
    // The size test also accepts a format that lacks the trailing cbSize, a WORD. The result of
    // the dialog is not looked at, so the window's format is stored however it ended.
    if (window->getAudioFormat(&chosen, sizeof(chosen)) >= sizeof(WAVEFORMATEX) - sizeof(WORD))
      c.m_soundFormat = SoundFormat{chosen.nSamplesPerSec, chosen.nChannels, chosen.wBitsPerSample};
  }
  return VARIANT_TRUE;
}

VARIANT_BOOL CTessaronCtrl::AVISaveMovieShowCompressionDlg() {
  Impl& c = *m_impl;
  AVISave* writer = MovieWriter(c);
  // A null writer means that MovieWriter has already recorded the error.
  return writer ? WriterResult(c, writer->SaveMovieShowCompressionDlg(CaptureWindowOf(c))) : VARIANT_FALSE;
}

VARIANT_BOOL CTessaronCtrl::AVISaveMovieSetCompression(const std::string& fourcc, LONG quality) {
  Impl& c = *m_impl;
  AVISave* writer = MovieWriter(c);
  return writer ? WriterResult(c, writer->SaveMovieSetCompression(CaptureWindowOf(c), fourcc,
                                                                  static_cast<int32_t>(quality)))
                : VARIANT_FALSE;
}

VARIANT_BOOL CTessaronCtrl::AVISaveMovieStart() {
  Impl& c = *m_impl;
  AVISave* writer = MovieWriter(c);
  if (writer) {
    // Sound settings must go in before SaveMovieStart, since the window refuses a new format once
    // a sequence runs.
    ApplySoundInput(c);
    ApplySoundFormat(c);
  }
  return writer ? WriterResult(c, writer->SaveMovieStart(CaptureWindowOf(c))) : VARIANT_FALSE;
}

VARIANT_BOOL CTessaronCtrl::AVISaveMovieStop() {
  Impl& c = *m_impl;
  // Stopping before Init is a success, so MovieWriter, which would record error 10, is not used
  // here.
  if (!c.m_initialized) return VARIANT_TRUE;
  if (!c.m_aviSave) {
    c.m_error.SetControlError(18);
    return VARIANT_FALSE;
  }
  return WriterResult(c, c.m_aviSave->SaveMovieStop(CaptureWindowOf(c)));
}

VARIANT_BOOL CTessaronCtrl::AVISaveMovieClose() {
  Impl& c = *m_impl;
  AVISave* writer = MovieWriter(c);
  if (!writer) return VARIANT_FALSE;
  // Held back until the live rate is restored, so the caller gets the outcome of the close alone.
  const VARIANT_BOOL result = WriterResult(c, writer->SaveMovieClose(CaptureWindowOf(c)));
  // The movie's close sets the live rate back to 30 frames a second; a rate the host asked for stays.
  if (c.m_vfw.m_nRequestedPeriodUs != 0) c.m_vfw.ApplyRequestedPeriod();
  return result;
}

void CTessaronCtrl::AVISaveMovieSetFrameRate(float framespersecond) {
  Impl& c = *m_impl;
  // Without a writer the rate is dropped and no error is recorded, so this belongs after
  // AVISaveMovieInit.
  if (c.m_aviSave) c.m_aviSave->SetMovieFrameRate(framespersecond);
}

bool CTessaronCtrl::SetSoundInput(const std::string& name) {
  Impl& c = *m_impl;
  CaptureWindow* window = CaptureWindowOf(c);
  // Tested before the name is stored, so a refused call keeps the old input.
  if (window != nullptr && window->isRecordingToFile()) return false;
  c.m_soundInput = name;
  ApplySoundInput(c);
  return true;
}

bool CTessaronCtrl::SetSoundFormat(const SoundFormat& format) {
  Impl& c = *m_impl;
  // An all-zero format passes and means a return to the default. An accepted format is only stored
  // here; the audio dialog and AVISaveMovieStart apply it.
  if (format != SoundFormat{} && !IsRecordableSoundFormat(format)) return false;
  CaptureWindow* window = CaptureWindowOf(c);
  if (window != nullptr && window->isRecordingToFile()) return false;
  c.m_soundFormat = format;
  return true;
}

SoundFormat CTessaronCtrl::GetSoundFormat() const {
  return m_impl->m_soundFormat == SoundFormat{} ? DefaultSoundFormat() : m_impl->m_soundFormat;
}

SoundStatistics CTessaronCtrl::GetSoundStatistics() {
  SoundStatistics st;
  CaptureWindow* window = CaptureWindowOf(*m_impl);
  // The untouched record goes back here.
  if (window == nullptr || m_impl->m_mode != 0) return st;  // Video mode only
  WAVEFORMATEX format{};
  window->soundCounts(&format, &st.samples, &st.overruns, &st.lostSamples);
  st.format = SoundFormat{format.nSamplesPerSec, format.nChannels, format.wBitsPerSample};
  return st;
}

std::string CTessaronCtrl::GetSoundInput() const {
  return m_impl->m_soundInput.empty() ? DefaultAudioDevice() : m_impl->m_soundInput;
}

}  // namespace tessaron
