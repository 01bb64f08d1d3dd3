// The state of a CTessaronCtrl: the host plumbing (services, surface, input state, event sinks) and the
// control's own members in their declaration order. Internal; tests reach it through CtrlInternals().
#pragma once

#include <memory>
#include <utility>
#include <vector>

#include "capture/vfw.h"
#include "control/error_record.h"
#include "control/info_dialog.h"
#include "image/image_class.h"
#include "sequence/avi.h"
#include "sequence/avi_save.h"
#include "tessaron/events.h"
#include "tessaron/picture.h"
#include "tessaron/sound_inputs.h"
#include "tessaron/surface.h"
#include "tessaron/tessaron_ctrl.h"
#include "tessaron/types.h"

namespace tessaron {

class HostServices;

// The description handed to the picture factory: structure size 20, type 1 (bitmap); the bitmap is the
// control's own (the picture does not own it), dropped when the next picture is made.
struct PictureDescription {
  UINT cbSizeofstruct = 20;
  UINT picType = 1;
  std::shared_ptr<const PictureBitmap> hbitmap;  // the bitmap the current picture shows
  void* hpal = nullptr;
};

// Holds the control's own reference to the current picture object.
struct PictureHolder {
  Picture picture;
};

struct CTessaronCtrl::Impl {
  explicit Impl(HostServices& services, int width, int height);

  // The largest side of the control's window, in pixels; WindowSide bounds a size to 0..kMaxWindowSide.
  static constexpr LONG kMaxWindowSide = 16384;
  static int WindowSide(LONG side);

  // ---- host plumbing
  HostServices& host;
  Surface surface;  // the window contents; outlives the engines, which paint into it
  bool hasWindow = true;
  bool modified = false;
  short buttonState = 0;  // held buttons (LEFT_BUTTON | RIGHT_BUTTON | MIDDLE_BUTTON)
  short dblClkState = 0;  // buttons whose last press was a double click
  short keyState = 0;     // SHIFT_MASK | CTRL_MASK | ALT_MASK from the keyboard
  bool mouseCapture = false;
  bool focus = false;
  std::vector<std::pair<DWORD, MouseEventSink*>> sinks;
  DWORD nextCookie = 1;

  // ---- the control's members, in declaration order
  VFW m_vfw;
  AVI m_avi;
  std::unique_ptr<CInfoDialog> m_infoDialog;
  // m_errorMessages, m_lastErrorNumber and m_lastErrorText live in the error record below.
  LONG m_controlWidth = 384;
  LONG m_controlHeight = 288;
  BOOL m_scaledDisplay = TRUE;
  BOOL m_saveAudio = FALSE;
  LONG m_driver = 0;
  short m_mode = 0;
  std::unique_ptr<PictureHolder> m_picture;
  std::unique_ptr<ImageClass> m_workingImage;
  PictureDescription m_pictureDesc;
  ErrorRecord m_error;
  BOOL m_initialized = FALSE;
  std::unique_ptr<AVISave> m_aviSave;
  LONG m_saveFrameRate = 25;
  LONG m_saveFrameScale = 1;
  bool m_readinessWaits = false;  // SetReadinessWaits; the engines keep their own copy
  int m_encoderThreads = 1;       // SetEncoderThreads; the writer takes it at Init
  std::string m_soundInput;       // SetSoundInput ("": the default)
  SoundFormat m_soundFormat;      // SetSoundFormat, or the sound-format dialog's choice (zero: none made)
  uint32_t m_rateNumerator = 0, m_rateDenominator = 0;  // SetRequestedFrameRate (0/0: none)
};

// The state of a control, for the library's own tests and benchmarks.
inline CTessaronCtrl::Impl& CtrlInternals(CTessaronCtrl& ctrl) { return *ctrl.m_impl; }

}  // namespace tessaron
