// CTessaronCtrl: construction, lifecycle, persistence, properties and the members of both modes.
#include "tessaron/tessaron_ctrl.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <new>

#include "control/ctrl_impl.h"
#include "control/driver_selection_dialog.h"
#include "image/image_table.h"
#include "platform/clock.h"
#include "platform/readiness.h"
#include "tessaron/host_services.h"
#include "tessaron/prop_exchange.h"
#include "trace/trace_it.h"

namespace tessaron {

namespace {

// Puts one interface over two engines, the live capture engine m_vfw in Video mode and the file
// reader m_avi in Sequence mode; m_mode decides which one a member calls. The usual order is
// SetMode, Init or InitFromFile, Start, repeated Capture calls, Stop and Close. Many engine
// failures are copied into m_error for the host to read, and the Info window is updated after
// successful steps. Size changes and loaded properties pass through OnSize, which resizes the
// surface under its lock and redraws it. All state lives in Impl, shared with the AVI writer
// members.
constexpr short kVideoMode = 0;
constexpr short kSequenceMode = 1;

// In COM a true VARIANT_BOOL is -1 while TRUE is 1, so the value is mapped and not cast.
VARIANT_BOOL ToVariant(BOOL b) { return b ? VARIANT_TRUE : VARIANT_FALSE; }

ImageClass* FindImage(LONG handle) { return ImageTable::instance().Find(handle); }

// Gives the host the address of the image's own pixels, not of a copy. 0 stands for no image.
intptr_t DataPointer(const ImageClass* image) {
  return image ? reinterpret_cast<intptr_t>(image->m_pBits) : 0;
}

// Property setters have no result to return, so they report a refused value in a message box.
void ShowPropertyMessage(HostServices& host, std::string text) {
  MessageBoxRequest request;
  request.text = std::move(text);
  request.caption = kDefaultCaption;
  request.buttons = MessageButtons::Ok;
  request.icon = MessageIcon::Exclamation;
  host.messageBox(request);
}

// Truncation toward zero of a double into 32 bits, saturating outside the range (and 0 for NaN).
LONG TruncToLong(double v) {
  // Must come first: comparisons with NaN are false, so it would pass both range tests and reach
  // the cast.
  if (std::isnan(v)) return 0;
  // Casting a double outside the range of LONG is undefined, so 3e9 gives 2147483647. Inside the
  // range the fraction is dropped, 29.97 giving 29 and -0.5 giving 0.
  if (v >= 2147483647.0) return std::numeric_limits<LONG>::max();
  if (v <= -2147483648.0) return std::numeric_limits<LONG>::min();
  return static_cast<LONG>(std::trunc(v));
}

}  // namespace

// The window's client size along one side, as a window can have it: 0 to kMaxWindowSide pixels. The
// surface holds every pixel of the window, so a side of millions (ControlWidth = 2^31 - 1, a stored
// extent) is neither made nor asked of the host.
int CTessaronCtrl::Impl::WindowSide(LONG side) {
  // For example -5 becomes 0 and 20000 becomes 16384.
  return static_cast<int>(std::clamp<LONG>(side, 0, kMaxWindowSide));
}

CTessaronCtrl::Impl::Impl(HostServices& services, int width, int height)
    : host(services), m_avi(&services), m_error(services) {
  try {
    // Even bounded sides can ask for a lot of memory: 16384 x 16384 is over 268 million pixels.
    surface.resize(WindowSide(width), WindowSide(height));
  } catch (const std::bad_alloc&) {
    surface.resize(0, 0);  // no memory for the window's pixels: an empty window until the next size
  }
}

// ---- construction and destruction ------------------------------------------------------------------

CTessaronCtrl::CTessaronCtrl(HostServices& host, int clientWidth, int clientHeight)
    : m_impl(std::make_unique<Impl>(host, clientWidth, clientHeight)) {
  Impl& c = *m_impl;
  // m_driver 0, m_mode 0, m_scaledDisplay TRUE, 384 x 288: the members' initial values.
  c.m_infoDialog = std::make_unique<CInfoDialog>(host);
  // The result is kept until the rest of the setup is done, so a control without its Info window
  // is still complete when the error is recorded.
  const BOOL infoCreated = c.m_infoDialog->Create();
  c.m_workingImage.reset();
  // The holder must exist from here on, because the picture members dereference m_picture without
  // a test.
  c.m_picture = std::make_unique<PictureHolder>();
  c.m_pictureDesc = PictureDescription{};
  c.m_initialized = FALSE;
  c.m_aviSave.reset();
  c.m_saveFrameRate = 25;
  c.m_saveFrameScale = 1;
  OnDraw();
  if (!infoCreated) {
    // The control works without its Info window; the trace log is then not connected.
    c.m_error.SetControlError(1);
    return;
  }
  // The log is reset only when the connection succeeded.
  if (g_TraceIt.Connect()) g_TraceIt.Reset();
}

// Takes the control down in order of dependence: the writer, then the engine it may record from,
// then the Info window and the pictures. An engine error is recorded but does not stop the
// teardown.
CTessaronCtrl::~CTessaronCtrl() {
  Impl& c = *m_impl;
  g_TraceIt.Write("Control - Destructor Start");
  g_TraceIt.Write("Control - Destructor", 1);
  if (c.m_aviSave) {
    c.m_aviSave->Close();
    c.m_aviSave.reset();
  }
  if (c.m_mode == kVideoMode) {
    if (!c.m_vfw.Close()) c.m_error.SetEngineError(c.m_vfw);
    LifecycleWait(c.m_readinessWaits, 500);
  } else if (c.m_mode == kSequenceMode) {
    // Stop and Close are tested separately, so a failed Stop does not skip the Close.
    if (!c.m_avi.Stop()) c.m_error.SetEngineError(c.m_avi);
    if (!c.m_avi.Close()) c.m_error.SetEngineError(c.m_avi);
  }
  if (c.m_infoDialog) {
    c.m_infoDialog->DestroyWindow();
    c.m_infoDialog.reset();
  }
  c.m_workingImage.reset();
  // The bitmap is the control's: a picture the host still holds becomes empty.
  if (c.m_picture && c.m_picture->picture) c.m_picture->picture.dropBitmap();
  c.m_picture.reset();
  c.m_pictureDesc.hbitmap.reset();
  g_TraceIt.Write("Control - Destructor End");
  // The members then go in reverse order: the error record, ..., m_avi, m_vfw, the surface.
}

// ---- lifecycle -------------------------------------------------------------------------------------

VARIANT_BOOL CTessaronCtrl::Init() {
  Impl& c = *m_impl;
  g_TraceIt.Write("Control - Init");
  // A second Init succeeds without touching the engine. Close clears the flag so that Init works
  // again.
  if (c.m_initialized) {
    g_TraceIt.Write("Control - Init", "Already initialized");
    return VARIANT_TRUE;
  }
  // The picture is fitted to the surface, which holds the window's real size, and not to
  // ControlWidth and ControlHeight.
  const int width = c.surface.width();
  const int height = c.surface.height();
  if (c.m_mode == kVideoMode) {
    // Leaving here keeps m_initialized FALSE, so the host can simply call Init again.
    if (!c.m_vfw.Init(c.m_driver, &c.surface, &c.host)) return ToVariant(c.m_error.SetEngineError(c.m_vfw));
    c.m_vfw.FitCaptureWindowToParent(width, height);
    c.m_vfw.HideCaptureWindow();
    c.m_infoDialog->DisplaySize(c.m_vfw.GetFrameWidth(), c.m_vfw.GetFrameHeight());
    c.m_infoDialog->DisplayDevice(c.m_vfw.m_nDriverIndex);
  } else if (c.m_mode == kSequenceMode) {
    // In Sequence mode Init gets its file through a dialog; InitFromFile is the way to open a
    // known name.
    if (!c.m_avi.InitFromDialog()) return ToVariant(c.m_error.SetEngineError(c.m_avi));
    c.m_avi.FitDisplay(width, height);
    c.m_infoDialog->DisplaySize(c.m_avi.m_nWidth, c.m_avi.m_nHeight);
  }
  c.m_infoDialog->DisplayMode(c.m_mode);
  // Set last, after the engine is ready, because the AVI writer members take this flag as leave to
  // work.
  c.m_initialized = TRUE;
  return VARIANT_TRUE;
}

VARIANT_BOOL CTessaronCtrl::Start() {
  Impl& c = *m_impl;
  // Either engine running is enough for success, whatever the mode is now. This also protects the
  // working image from being replaced during a run.
  if (c.m_vfw.m_bRunning || c.m_avi.m_bStarted) return VARIANT_TRUE;
  c.m_workingImage.reset();
  auto image = std::make_unique<ImageClass>();
  // The working image has the engine's frame size, so Init or InitFromFile must have run before.
  // GetPicture captures into it.
  image->Init(GetWidth(), GetHeight(), IMAGE_COLOR);  // a size it refuses leaves it empty
  c.m_workingImage = std::move(image);
  g_TraceIt.Write("Control - Start", 5);
  // Clears what the window showed before the first new frame arrives.
  OnDraw();
  g_TraceIt.Write("Control - Start", 6);
  // Stays FALSE when the mode is neither of the two.
  BOOL result = FALSE;
  if (c.m_mode == kVideoMode) {
    result = c.m_vfw.Start();
    g_TraceIt.Write("Control - Start", 7);
  } else if (c.m_mode == kSequenceMode) {
    result = c.m_avi.Start();
  }
  c.m_infoDialog->DisplayCapture(result ? 1 : 0);
  if (!result) {
    if (c.m_mode == kVideoMode)
      c.m_error.SetEngineError(c.m_vfw);
    else if (c.m_mode == kSequenceMode)
      c.m_error.SetEngineError(c.m_avi);
  }
  if (c.m_mode == kVideoMode && result) {
    // A start that failed (a busy or vanished camera) has no buffer to wait for.
    if (c.m_readinessWaits) {
      // Until the first buffer is filled, at most the 2 s the fixed wait gives it.
      WaitUntilReady(2000, [&c] { return c.m_vfw.m_bNewFrame[0].load() != FALSE; });
    } else {
      // Wait for the first buffer: 10 ms sleeps, each followed by a test, giving up after the 201st.
      for (int sleeps = 1;; ++sleeps) {
        Sleep(10);
        // The limit is tested before the buffer, so the 201st sleep ends the wait without another
        // look, after about 2.01 seconds.
        if (sleeps > 200) break;
        if (c.m_vfw.m_bNewFrame[0].load()) break;
      }
    }
  }
  // A wait that ran out does not change the result: the engine has started, even if no frame has
  // arrived yet.
  return ToVariant(result);
}

VARIANT_BOOL CTessaronCtrl::Stop() {
  Impl& c = *m_impl;
  g_TraceIt.Write("Control - Stop");
  // Shown before the engine is asked, so the Info window says stopped even when the engine then
  // reports an error.
  c.m_infoDialog->DisplayCapture(0);
  if (c.m_mode == kVideoMode) {
    // On this error the working image is kept, unlike on the other ways out of Video mode.
    if (!c.m_vfw.Stop()) return ToVariant(c.m_error.SetEngineError(c.m_vfw));
    // A movie recording that ended by itself with a write error is reported here too, when the host
    // stops without AVISaveMovieStop having reported it.
    if (c.m_aviSave && !c.m_aviSave->CheckMovieResult(c.m_vfw.m_hCapWnd.get())) {
      // The live engine has already stopped here, so the working image goes as it does after a
      // success.
      c.m_workingImage.reset();
      return ToVariant(c.m_error.SetEngineError(*c.m_aviSave));
    }
  } else if (c.m_mode == kSequenceMode) {
    if (!c.m_avi.Stop()) return ToVariant(c.m_error.SetEngineError(c.m_avi));
  }
  // GetPicture returns an empty picture while there is no working image; the next Start makes a
  // new one.
  c.m_workingImage.reset();
  return VARIANT_TRUE;
}

VARIANT_BOOL CTessaronCtrl::Close() {
  Impl& c = *m_impl;
  g_TraceIt.Write("Control - Close", 1);
  // The writer goes before the engine whose capture window it may be recording from. Dropping it
  // also lets rate, speed and compression be set again, which errors 12 and 15 refuse while a
  // writer exists.
  if (c.m_aviSave) {
    g_TraceIt.Write("Control - Close", 2);
    c.m_aviSave->Close();
    c.m_aviSave.reset();
  }
  if (c.m_mode == kVideoMode) {
    g_TraceIt.Write("Control - Close - VFW");
    // After an engine error m_initialized stays TRUE, while the writer is already gone.
    if (!c.m_vfw.Close()) return ToVariant(c.m_error.SetEngineError(c.m_vfw));
  } else if (c.m_mode == kSequenceMode) {
    g_TraceIt.Write("Control - Close - AVI");
    if (!c.m_avi.Close()) return ToVariant(c.m_error.SetEngineError(c.m_avi));
  }
  g_TraceIt.Write("Control - Close", 3);
  c.m_initialized = FALSE;
  return VARIANT_TRUE;
}

BOOL CTessaronCtrl::DestroyWindow() {
  Impl& c = *m_impl;
  g_TraceIt.Write("Control - DestroyWindow");
  if (c.m_mode == kVideoMode) {
    // A failed close returns before the flags change, so HasWindow still answers true.
    if (!c.m_vfw.Close()) return c.m_error.SetEngineError(c.m_vfw);
  } else if (c.m_mode == kSequenceMode) {
    if (!c.m_avi.Close()) return c.m_error.SetEngineError(c.m_avi);
  }
  // Held buttons, mouse capture and focus belong to the window, so they are cleared together with
  // it.
  c.hasWindow = false;
  c.buttonState = 0;
  c.mouseCapture = false;
  c.focus = false;
  return TRUE;
}

bool CTessaronCtrl::HasWindow() const { return m_impl->hasWindow; }
bool CTessaronCtrl::IsModified() const { return m_impl->modified; }
void CTessaronCtrl::SetModifiedFlag(bool modified) { m_impl->modified = modified; }
void CTessaronCtrl::OnResetState() {}

Surface& CTessaronCtrl::surface() { return m_impl->surface; }

void CTessaronCtrl::OnSize(int width, int height) {
  Impl& c = *m_impl;
  {
    // The lock covers this block alone, because OnDraw takes the same std::mutex and would
    // deadlock if called while it is held.
    std::lock_guard<std::mutex> lock(c.surface.lock());
    // Remembered for the way back when the new size finds no memory.
    const int oldWidth = c.surface.width(), oldHeight = c.surface.height();
    try {
      c.surface.resize(Impl::WindowSide(width), Impl::WindowSide(height));
    } catch (const std::bad_alloc&) {
      c.surface.resize(oldWidth, oldHeight);  // no memory for the new size: the window keeps its old one
    }
  }
  OnDraw();
}

void CTessaronCtrl::OnDraw() {
  Impl& c = *m_impl;
  {
    std::lock_guard<std::mutex> lock(c.surface.lock());
    const RECT bounds{0, 0, c.surface.width(), c.surface.height()};
    // Filled before the frame is drawn, since the fill covers the border pixels too.
    c.surface.fillRect(bounds, kWhite);
    c.surface.frameRect(bounds, kBlack);
  }
  // Called after the lock is released, so a host that locks the surface in reply does not
  // deadlock.
  c.host.invalidate();
}

// ---- persistence -----------------------------------------------------------------------------------

BOOL CTessaronCtrl::DoPropExchange(PropExchange& px) {
  // The same code saves and loads, with px deciding the direction, so both run through the values
  // in the same order.
  Impl& c = *m_impl;
  // Everything is exchanged into a copy; a load commits only when every exchange succeeded.
  DWORD version = kPersistVersion;
  // The extent starts as the current surface size, which is what a save stores.
  SIZE extent{c.surface.width(), c.surface.height()};
  BOOL scaledDisplay = c.m_scaledDisplay;
  BOOL saveAudio = c.m_saveAudio;
  LONG driver = c.m_driver;
  LONG controlWidth = c.m_controlWidth;
  LONG controlHeight = c.m_controlHeight;
  short mode = c.m_mode;
  if (!px.ExchangeVersion(version)) return FALSE;
  if (!px.ExchangeExtent(extent)) return FALSE;
  // The chain stops at the first failure and leaves the control unchanged. Driver is exchanged
  // twice, so taking one out would change the sequence that saving and loading share.
  if (!px.ExchangeBool("ScaledDisplay", scaledDisplay) || !px.ExchangeBool("SaveAudio", saveAudio) ||
      !px.ExchangeLong("Driver", driver) || !px.ExchangeLong("ControlWidth", controlWidth) ||
      !px.ExchangeLong("ControlHeight", controlHeight) || !px.ExchangeLong("Driver", driver) ||
      !px.ExchangeShort("Mode", mode))
    return FALSE;
  if (px.IsLoading()) {
    c.m_scaledDisplay = scaledDisplay ? TRUE : FALSE;
    c.m_saveAudio = saveAudio ? TRUE : FALSE;
    c.m_driver = driver;
    // These two are only stored. The size of the window comes from the extent below, not from
    // them.
    c.m_controlWidth = controlWidth;
    c.m_controlHeight = controlHeight;
    c.m_mode = mode;
    // The extent is the size the control was saved at; a container places the control at it.
    const int width = Impl::WindowSide(extent.cx), height = Impl::WindowSide(extent.cy);
    // A stored extent with a side of 0 or less, or one equal to the present size, causes no
    // resize.
    if (width > 0 && height > 0 && (width != c.surface.width() || height != c.surface.height())) {
      OnSize(width, height);
      c.host.requestResize(width, height);
    }
  }
  // Cleared after a save as well as after a load. The failed exchanges above return earlier and
  // keep the flag.
  c.modified = false;
  return TRUE;
}

std::vector<uint8_t> CTessaronCtrl::SaveToStream() {
  std::vector<uint8_t> out;
  // Built on a vector, the exchange writes into it; LoadFromStream builds it on existing bytes to
  // read them.
  BinaryPropExchange px(out);
  DoPropExchange(px);
  return out;
}

BOOL CTessaronCtrl::LoadFromStream(const uint8_t* data, size_t size) {
  BinaryPropExchange px(data, size);
  return DoPropExchange(px);
}

std::string CTessaronCtrl::SaveToPropertyBag() {
  PropertyBag bag;
  DoPropExchange(bag);
  return bag.Text();
}

BOOL CTessaronCtrl::LoadFromPropertyBag(std::string_view text) {
  PropertyBag bag(text);
  // Text the bag cannot accept is refused before any value is exchanged.
  if (!bag.Valid()) return FALSE;
  return DoPropExchange(bag);
}

// ---- properties ------------------------------------------------------------------------------------

LONG CTessaronCtrl::GetDriver() const { return m_impl->m_driver; }

void CTessaronCtrl::SetDriver(LONG driver) {
  Impl& c = *m_impl;
  g_TraceIt.Write("Control - SetDriver");
  if (c.m_mode == kVideoMode) {
    // The drivers are listed anew, so the check uses the present count. With 3 drivers the indexes
    // 0 to 2 pass, and with none every index is refused.
    const int32_t n = c.m_vfw.EnumerateDrivers();
    if (driver < 0 || driver > n - 1)
      ShowPropertyMessage(c.host, "Only VFW-device (0..." + std::to_string(n) + "-1) available.");
    else
      c.m_driver = driver;
  }
  // Set whether or not the new value was accepted, as SetMode does too.
  c.modified = true;
}

short CTessaronCtrl::GetMode() const { return m_impl->m_mode; }

void CTessaronCtrl::SetMode(short mode) {
  Impl& c = *m_impl;
  // Only the number changes; neither engine is closed. Stop and Close act on the engine of the
  // current mode, so call them before switching.
  if (mode == kVideoMode || mode == kSequenceMode)
    c.m_mode = mode;
  else
    ShowPropertyMessage(c.host, "0 - Video Mode or\n1 - Sequence Mode");
  c.modified = true;
}

VARIANT_BOOL CTessaronCtrl::GetScaledDisplay() const { return ToVariant(m_impl->m_scaledDisplay); }

void CTessaronCtrl::SetScaledDisplay(VARIANT_BOOL scaled) {
  Impl& c = *m_impl;
  g_TraceIt.Write("Control - SetScaledDisplay");
  // Wipes the old picture, which may have covered a larger part of the window than the next one
  // will.
  OnDraw();
  c.m_scaledDisplay = scaled ? TRUE : FALSE;
  // In Sequence mode the value is only stored.
  if (c.m_mode == kVideoMode) c.m_vfw.SetPreviewScale(c.m_scaledDisplay);
  c.modified = true;
}

LONG CTessaronCtrl::GetControlWidth() const { return m_impl->m_controlWidth; }
LONG CTessaronCtrl::GetControlHeight() const { return m_impl->m_controlHeight; }

namespace {

// The control asks its container for the size of the two properties, as far as a window can have it: a
// size below 0 is asked for as 0, one above the largest side as that side.
void ApplyControlSize(CTessaronCtrl& ctrl, CTessaronCtrl::Impl& c) {
  // The properties keep what the host asked for: a ControlWidth of 20000 reads back as 20000 while
  // the window gets 16384.
  const int width = CTessaronCtrl::Impl::WindowSide(c.m_controlWidth);
  const int height = CTessaronCtrl::Impl::WindowSide(c.m_controlHeight);
  // The control's own surface is resized first, so it already has the new size when the host is
  // asked.
  ctrl.OnSize(width, height);
  c.host.requestResize(width, height);
  // The capture window is fitted to the bounded size, to match the surface.
  if (c.m_mode == kVideoMode) c.m_vfw.FitCaptureWindowToParent(width, height);
  c.modified = true;
}

}  // namespace

void CTessaronCtrl::SetControlWidth(LONG width) {
  m_impl->m_controlWidth = width;
  ApplyControlSize(*this, *m_impl);
}

void CTessaronCtrl::SetControlHeight(LONG height) {
  m_impl->m_controlHeight = height;
  ApplyControlSize(*this, *m_impl);
}

VARIANT_BOOL CTessaronCtrl::GetAudio() const { return ToVariant(m_impl->m_saveAudio); }

void CTessaronCtrl::SetAudio(VARIANT_BOOL audio) {
  Impl& c = *m_impl;
  c.m_saveAudio = audio ? TRUE : FALSE;
  // A writer reads the setting at its creation, so one that already exists has to be told.
  if (c.m_aviSave) c.m_aviSave->SetAudio(c.m_saveAudio);
  c.modified = true;
}

// ---- Video-mode members ----------------------------------------------------------------------------

VARIANT_BOOL CTessaronCtrl::ShowDriverDlg() {
  Impl& c = *m_impl;
  g_TraceIt.Write("Control - ShowDriverDlg");
  // The mode is tested before the running state, so Sequence mode gives error 6 even if the live
  // engine runs.
  if (c.m_mode != kVideoMode) return ToVariant(c.m_error.SetControlError(6));
  if (c.m_vfw.m_bRunning) return ToVariant(c.m_error.SetControlError(5));
  g_TraceIt.Write("Control - ShowDriverDlg", "Not Running");
  std::vector<std::string> names;
  // Bounded by the number of slots as well as by the driver count, so the loop cannot read past
  // the table.
  for (int i = 0; i < c.m_vfw.m_nDriverCount && i < VFW::kMaxDrivers; ++i) {
    const char* slot = c.m_vfw.m_szDrivers[i];
    // strnlen stops at the end of the slot, so a name that fills it without a terminator is still
    // read correctly.
    names.emplace_back(slot, strnlen(slot, VFW::kDriverSlotSize));
  }
  CDriverSelectionDialog dialog(c.host);
  dialog.SetDrivers(names, c.m_vfw.m_nDriverIndex, c.m_vfw.m_nDriverCount);
  if (dialog.DoModal() == CDriverSelectionDialog::IDOK) {
    // Another driver needs the engine closed first; choosing the same one again leaves the
    // connection open.
    if (dialog.GetSelected() != c.m_vfw.m_nDriverIndex) {
      if (!c.m_vfw.Close()) return ToVariant(c.m_error.SetEngineError(c.m_vfw));
    }
    // Goes through the property setter, which checks the index against a fresh driver list and
    // marks the control as modified.
    SetDriver(dialog.GetSelected());
    c.m_infoDialog->DisplayDevice(c.m_vfw.m_nDriverIndex);
  }
  g_TraceIt.Write("Control - ShowDriverDlg", "End");
  // Cancelling is a success too; nothing has changed then.
  return VARIANT_TRUE;
}

VARIANT_BOOL CTessaronCtrl::ShowDisplayDlg() {
  Impl& c = *m_impl;
  g_TraceIt.Write("Control - ShowDisplayDlg");
  // In Sequence mode no dialog appears and the call succeeds, as with ShowSourceDlg.
  if (c.m_mode == kVideoMode && !c.m_vfw.ShowDisplayDlg())
    return ToVariant(c.m_error.SetEngineError(c.m_vfw));
  return VARIANT_TRUE;
}

VARIANT_BOOL CTessaronCtrl::ShowSourceDlg() {
  Impl& c = *m_impl;
  g_TraceIt.Write("Control - ShowSourceDlg");
  if (c.m_mode == kVideoMode && !c.m_vfw.ShowVideoSourceDlg())
    return ToVariant(c.m_error.SetEngineError(c.m_vfw));
  return VARIANT_TRUE;
}

VARIANT_BOOL CTessaronCtrl::ShowFormatDlg() {
  Impl& c = *m_impl;
  g_TraceIt.Write("Control - ShowFormatDlg");
  if (c.m_mode != kVideoMode) return VARIANT_TRUE;
  // Remembered before the dialog, so that preview and overlay can be switched on again afterwards.
  const BOOL previewWasOn = c.m_vfw.m_bPreview;
  const BOOL overlayWasOn = c.m_vfw.m_bOverlay;
  if (!c.m_vfw.ShowFormatDlg()) return ToVariant(c.m_error.SetEngineError(c.m_vfw));
  // A new format can bring another frame size, so the window is fitted and the shown size
  // refreshed.
  c.m_vfw.FitCaptureWindowToParent(c.surface.width(), c.surface.height());
  c.m_infoDialog->DisplaySize(c.m_vfw.GetFrameWidth(), c.m_vfw.GetFrameHeight());
  // Only a state that was on is restored; one that was off is not touched.
  if (previewWasOn) c.m_vfw.SetPreview(TRUE);
  if (overlayWasOn) c.m_vfw.SetOverlay(TRUE);
  return VARIANT_TRUE;
}

VARIANT_BOOL CTessaronCtrl::SetPreview(VARIANT_BOOL flag) {
  Impl& c = *m_impl;
  g_TraceIt.Write("Control - SetPreview");
  if (c.m_mode != kVideoMode) return VARIANT_TRUE;
  const BOOL on = flag ? TRUE : FALSE;
  g_TraceIt.Write("Control - SetPreview", 1);
  if (!c.m_vfw.SetPreview(on)) return ToVariant(c.m_error.SetEngineError(c.m_vfw));
  g_TraceIt.Write("Control - SetPreview", 2);
  // Updated only after the engine has accepted the change, so the Info window does not show a
  // state that was refused.
  c.m_infoDialog->DisplayPreview(on);
  return VARIANT_TRUE;
}

VARIANT_BOOL CTessaronCtrl::SetOverlay(VARIANT_BOOL flag) {
  Impl& c = *m_impl;
  g_TraceIt.Write("Control - SetOverlay");
  if (c.m_mode != kVideoMode) return VARIANT_TRUE;
  const BOOL on = flag ? TRUE : FALSE;
  g_TraceIt.Write("Control - SetOverlay", 1);
  if (!c.m_vfw.SetOverlay(on)) return ToVariant(c.m_error.SetEngineError(c.m_vfw));
  g_TraceIt.Write("Control - SetOverlay", 2);
  c.m_infoDialog->DisplayOverlay(on);
  return VARIANT_TRUE;
}

VARIANT_BOOL CTessaronCtrl::SetResolution(LONG width, LONG height) {
  Impl& c = *m_impl;
  g_TraceIt.Write("Control - SetResolution");
  // Unlike SetPreview and SetOverlay, this fails outside Video mode. A refused size is not copied
  // into the control's record; GetCaptureError returns the engine's own.
  if (c.m_mode != kVideoMode) return VARIANT_FALSE;
  if (!c.m_vfw.SetResolution(width, height)) return VARIANT_FALSE;
  c.m_vfw.FitCaptureWindowToParent(c.surface.width(), c.surface.height());
  return VARIANT_TRUE;
}

LONG CTessaronCtrl::GetWidth() {
  Impl& c = *m_impl;
  if (c.m_mode == kVideoMode) return c.m_vfw.GetFrameWidth();
  if (c.m_mode == kSequenceMode) return c.m_avi.m_nWidth;
  // -1 marks a mode that is neither of the two.
  return -1;
}

LONG CTessaronCtrl::GetHeight() {
  Impl& c = *m_impl;
  if (c.m_mode == kVideoMode) return c.m_vfw.GetFrameHeight();
  if (c.m_mode == kSequenceMode) return c.m_avi.m_nHeight;
  return -1;
}

LONG CTessaronCtrl::GetFPS() {
  Impl& c = *m_impl;
  g_TraceIt.Write("Control - GetFPS");
  // The fraction is cut off, not rounded: 29.97 frames a second are reported as 29.
  if (c.m_mode == kVideoMode) return TruncToLong(c.m_vfw.m_dFrameRate);
  if (c.m_mode == kSequenceMode) return static_cast<LONG>(c.m_avi.GetFPS());
  return -1;
}

LONG CTessaronCtrl::GetDataSize() {
  Impl& c = *m_impl;
  if (c.m_mode == kVideoMode) return c.m_vfw.m_nFrameSize;
  if (c.m_mode == kSequenceMode) {
    // Computed in 64 bits with 3 bytes a pixel: 640 x 480 gives 921600. 40000 x 40000 would need
    // 4800000000, more than a LONG holds, and gives -1.
    const int64_t size = static_cast<int64_t>(c.m_avi.m_nWidth) * c.m_avi.m_nHeight * 3;
    return size > std::numeric_limits<LONG>::max() ? -1 : static_cast<LONG>(size);
  }
  return -1;
}

bool CTessaronCtrl::WaitForFrame(uint32_t timeoutMs) {
  Impl& c = *m_impl;
  // Outside Video mode this returns false at once, without waiting.
  return c.m_mode == kVideoMode && c.m_vfw.WaitForFrame(timeoutMs) != FALSE;
}

bool CTessaronCtrl::CaptureInto(const FrameBuffer& out, LONG width, LONG height) {
  Impl& c = *m_impl;
  g_TraceIt.Write("Control - Capture");
  if (c.m_mode != kVideoMode || !out.data) return false;
  if (!c.m_vfw.CaptureInto(out.data, out.stride, width, height)) {
    // Only a lost device reaches the control's record. After other failures the caller just gets
    // false and can go on asking.
    if (c.m_vfw.IsDeviceLost()) c.m_error.SetEngineError(c.m_vfw);
    return false;
  }
  c.m_infoDialog->DisplayCapturedFrames(c.m_vfw.m_nCapturedFrames);
  c.m_infoDialog->DisplayStreamedFrames(c.m_vfw.m_nStreamedFrames.load());
  return true;
}

intptr_t CTessaronCtrl::Capture(LONG imagehandle) {
  Impl& c = *m_impl;
  g_TraceIt.Write("Control - Capture");
  ImageClass* image = FindImage(imagehandle);
  // An unknown handle gives 0, the same answer as a failed capture, and records no error.
  if (!image) return 0;
  if (c.m_mode == kVideoMode) {
    if (!c.m_vfw.Capture(image)) {
      // The camera is gone or its stream failed: a host sees why instead of waiting for frames.
      if (c.m_vfw.IsDeviceLost()) c.m_error.SetEngineError(c.m_vfw);
      return 0;
    }
    c.m_infoDialog->DisplayCapturedFrames(c.m_vfw.m_nCapturedFrames);
    c.m_infoDialog->DisplayStreamedFrames(c.m_vfw.m_nStreamedFrames.load());
    // The result is the address of the pixels in the host's own image, so it needs no release of
    // its own.
    return DataPointer(image);
  }
  if (c.m_mode == kSequenceMode) {
    if (!c.m_avi.Capture(image)) {
      // A frame the reader could not decode closed it: the host's record holds the 201 from then on
      // (and Capture fails) until the file is opened again, so that a processing loop does not go on
      // with the last picture. Other failures stay in the reader's own record.
      if (c.m_avi.m_bFailed) c.m_error.SetEngineError(c.m_avi);
      return 0;
    }
    // The reader's frame position takes the place of a capture count here, and a file has no
    // streamed frames.
    c.m_infoDialog->DisplayCapturedFrames(c.m_avi.m_nFrame);
    c.m_infoDialog->DisplayStreamedFrames(0);
    return DataPointer(image);
  }
  return 0;
}

VARIANT_BOOL CTessaronCtrl::CaptureStripe(LONG imagehandle, LONG startrow, LONG num) {
  Impl& c = *m_impl;
  g_TraceIt.Write("Control - CaptureStripe");
  ImageClass* image = FindImage(imagehandle);
  if (c.m_mode != kVideoMode || !image) return VARIANT_FALSE;
  // A negative size counts as 0, since the cast would turn it into a huge capacity. The engine
  // gets the capacity along with the pointer, because the row numbers come unchecked from the
  // host.
  const size_t capacity = image->m_nDataSize > 0 ? static_cast<size_t>(image->m_nDataSize) : 0;
  if (!c.m_vfw.CaptureStripe(image->m_pBits, startrow, num, capacity)) return VARIANT_FALSE;
  c.m_infoDialog->DisplayCapturedFrames(c.m_vfw.m_nCapturedFrames);
  c.m_infoDialog->DisplayStreamedFrames(c.m_vfw.m_nStreamedFrames.load());
  return VARIANT_TRUE;
}

VARIANT_BOOL CTessaronCtrl::ShowInfoDlg() {
  Impl& c = *m_impl;
  g_TraceIt.Write("Control - ShowInfoDlg");
  c.m_infoDialog->ShowWindow();
  return VARIANT_TRUE;
}

void CTessaronCtrl::GetVersion(const std::string&) {}

// ---- error record ----------------------------------------------------------------------------------

LONG CTessaronCtrl::GetLastErrorNum() { return m_impl->m_error.Number(); }
std::string CTessaronCtrl::GetLastErrorString() { return m_impl->m_error.Text(); }
std::string CTessaronCtrl::GetLastErrorDetail() { return m_impl->m_error.Detail(); }
EngineError CTessaronCtrl::GetLastError() const {
  const ErrorRecord& record = m_impl->m_error;
  // Number, text and detail are copied together, so a later error does not change what the caller
  // holds.
  return EngineError{record.Number(), record.Text(), record.Detail()};
}
unsigned long CTessaronCtrl::GetErrorCount() const { return m_impl->m_error.Count(); }

EngineError CTessaronCtrl::GetReaderError() const { return m_impl->m_avi.GetError(); }
EngineError CTessaronCtrl::GetWriterError() const {
  // Without a writer, as after Close, the answer is an empty record.
  return m_impl->m_aviSave ? m_impl->m_aviSave->GetError() : EngineError{};
}
EngineError CTessaronCtrl::GetCaptureError() const { return m_impl->m_vfw.GetError(); }

void CTessaronCtrl::SetReadinessWaits(bool on) {
  Impl& c = *m_impl;
  c.m_readinessWaits = on;
  // The engines keep their own copies, so all of them are updated. A writer made later gets the
  // value in CreateWriter.
  c.m_vfw.m_bReadinessWaits = on ? TRUE : FALSE;
  c.m_avi.m_bReadinessWaits = on ? TRUE : FALSE;
  if (c.m_aviSave) c.m_aviSave->m_bReadinessWaits = on ? TRUE : FALSE;
}

bool CTessaronCtrl::GetReadinessWaits() const { return m_impl->m_readinessWaits; }

bool CTessaronCtrl::SetEncoderThreads(int threads) {
  // Negative counts are refused; 0 is accepted and passed on as it is.
  if (threads < 0) return false;
  m_impl->m_encoderThreads = threads;
  if (m_impl->m_aviSave) m_impl->m_aviSave->m_nEncoderThreads = threads;
  return true;
}

int CTessaronCtrl::GetEncoderThreads() const { return m_impl->m_encoderThreads; }

bool CTessaronCtrl::SetRequestedFrameRate(uint32_t numerator, uint32_t denominator) {
  Impl& c = *m_impl;
  uint32_t periodUs = 0;
  if (numerator != 0 || denominator != 0) {
    // 0/0 withdraws the request, but a single zero describes no rate and is refused.
    if (numerator == 0 || denominator == 0) return false;
    // The time of one frame in microseconds: 25/1 gives 40000, and 30000/1001 gives about
    // 33366.67, stored as 33367.
    const double us = 1e6 * static_cast<double>(denominator) / static_cast<double>(numerator);
    // The half microsecond admits a period that still rounds to the limit: 999.5 becomes 1000.
    if (!(us >= 1000.0 - 0.5 && us <= 1e7 + 0.5)) return false;  // 1000 to 0.1 frames a second
    periodUs = static_cast<uint32_t>(std::lround(us));
  }
  // The engine reads the period from this member, so the new value has to be stored before the
  // attempt and the old one put back if it fails.
  const uint32_t before = c.m_vfw.m_nRequestedPeriodUs;
  c.m_vfw.m_nRequestedPeriodUs = periodUs;
  if (!c.m_vfw.ApplyRequestedPeriod()) {
    c.m_vfw.m_nRequestedPeriodUs = before;
    return false;
  }
  // The host's own fraction is kept because the rounded period cannot give it back: 30000/1001
  // reads back exactly.
  c.m_rateNumerator = periodUs ? numerator : 0;
  c.m_rateDenominator = periodUs ? denominator : 0;
  return true;
}

void CTessaronCtrl::SetKeepDeviceFrameRate(bool keep) {
  m_impl->m_vfw.m_bKeepDevicePeriod = keep;
  // Applied at once, so the switch also counts for a rate requested earlier.
  m_impl->m_vfw.ApplyRequestedPeriod();
}

bool CTessaronCtrl::GetKeepDeviceFrameRate() const { return m_impl->m_vfw.m_bKeepDevicePeriod; }

bool CTessaronCtrl::SetPreviewPeriod(uint32_t milliseconds) {
  // Tested before anything is stored, so a value outside 1 to 1000 leaves the old period.
  if (milliseconds < 1 || milliseconds > 1000) return false;
  Impl& c = *m_impl;
  c.m_vfw.m_nPreviewPeriodMs = milliseconds;
  return c.m_vfw.ApplyPreviewPeriod() != FALSE;
}

uint32_t CTessaronCtrl::GetPreviewPeriod() const { return m_impl->m_vfw.PreviewPeriodMs(); }

void CTessaronCtrl::GetRequestedFrameRate(uint32_t* numerator, uint32_t* denominator) const {
  // Either pointer may be null when the caller wants just one half.
  if (numerator != nullptr) *numerator = m_impl->m_rateNumerator;
  if (denominator != nullptr) *denominator = m_impl->m_rateDenominator;
}
void CTessaronCtrl::SetErrorMessages(VARIANT_BOOL flag) {
  m_impl->m_error.SetErrorMessages(flag ? TRUE : FALSE);
}

// ---- Sequence-mode members -------------------------------------------------------------------------

VARIANT_BOOL CTessaronCtrl::InitFromFile(const std::string& filename) {
  Impl& c = *m_impl;
  g_TraceIt.Write("Control - InitFromFile");
  const int width = c.surface.width();
  const int height = c.surface.height();
  g_TraceIt.Write("Control - InitFromFile", 1);
  // In Video mode the name is not used: the call only refreshes the Info window and succeeds.
  if (c.m_mode == kSequenceMode) {
    g_TraceIt.Write("Control - InitFromFile", 2);
    // There is no early return for an initialized control as in Init, so each call hands its name
    // to the reader.
    const BOOL result = c.m_avi.Init(filename);
    g_TraceIt.Write("Control - InitFromFile", 3);
    if (!result) return ToVariant(c.m_error.SetEngineError(c.m_avi));
    // Set here as well, because the writer members need the flag and Init is not called on this
    // path.
    c.m_initialized = TRUE;
    c.m_avi.FitDisplay(width, height);
    g_TraceIt.Write("Control - InitFromFile", 4);
    c.m_infoDialog->DisplaySize(c.m_avi.m_nWidth, c.m_avi.m_nHeight);
    g_TraceIt.Write("Control - InitFromFile", 5);
  }
  if (c.m_infoDialog) {
    c.m_infoDialog->DisplayMode(c.m_mode);
    // Both counters restart at 0 for the new file.
    c.m_infoDialog->DisplayStreamedFrames(0);
    c.m_infoDialog->DisplayCapturedFrames(0);
  }
  g_TraceIt.Write("Control - InitFromFile ENDE");
  return VARIANT_TRUE;
}

VARIANT_BOOL CTessaronCtrl::Next() {
  Impl& c = *m_impl;
  g_TraceIt.Write("Control - Next");
  // A FALSE is not copied into the control's record; GetReaderError returns what the reader itself
  // holds. Back works the same way.
  return c.m_mode == kSequenceMode ? ToVariant(c.m_avi.Next()) : VARIANT_FALSE;
}

VARIANT_BOOL CTessaronCtrl::Back() {
  Impl& c = *m_impl;
  g_TraceIt.Write("Control - Back");
  return c.m_mode == kSequenceMode ? ToVariant(c.m_avi.Back()) : VARIANT_FALSE;
}

void CTessaronCtrl::Rewind() {
  Impl& c = *m_impl;
  g_TraceIt.Write("Control - Rewind");
  if (c.m_mode == kSequenceMode) c.m_avi.Rewind();
}

LONG CTessaronCtrl::GetLen() {
  Impl& c = *m_impl;
  g_TraceIt.Write("Control - GetLen");
  if (c.m_mode == kSequenceMode) return static_cast<LONG>(c.m_avi.GetLen());
  // A live source has no length, so 0 is returned; -1 is left for an unknown mode.
  if (c.m_mode == kVideoMode) return 0;
  return -1;
}

LONG CTessaronCtrl::GetFrameNumber() {
  Impl& c = *m_impl;
  g_TraceIt.Write("Control - GetFrameNumber");
  if (c.m_mode == kSequenceMode) return static_cast<LONG>(c.m_avi.GetFrameNumber());
  return -1;
}

// ---- events ----------------------------------------------------------------------------------------

DWORD CTessaronCtrl::AdviseMouseEvents(MouseEventSink* sink) {
  Impl& c = *m_impl;
  // 0 is the answer for a null sink and is not given out as a cookie, so a caller can test for it.
  if (!sink) return 0;
  DWORD cookie = c.nextCookie++;
  // After 4294967295 the counter wraps to 0, which is skipped because it means failure.
  if (c.nextCookie == 0) c.nextCookie = 1;
  // The pointer is stored without ownership, so the sink must live until UnadviseMouseEvents has
  // removed it.
  c.sinks.emplace_back(cookie, sink);
  return cookie;
}

bool CTessaronCtrl::UnadviseMouseEvents(DWORD cookie) {
  Impl& c = *m_impl;
  auto it = std::find_if(c.sinks.begin(), c.sinks.end(), [&](const auto& s) { return s.first == cookie; });
  // An unknown cookie, or one already removed, changes nothing and gives false.
  if (it == c.sinks.end()) return false;
  c.sinks.erase(it);
  return true;
}

}  // namespace tessaron
