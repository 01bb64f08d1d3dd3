// Records of the capture-window layer, laid out member by member as the capture API lays them out on
// the platform the engine was first written for. Their sizes are part of the interface: the engine
// passes them with every request (44 for CAPDRIVERCAPS, 76 for CAPSTATUS, 96 for CAPTUREPARMS) and the
// capture window refuses a request whose size is smaller than the record it fills.
//
// Handles of that platform (video channel handles, a palette handle) are kept as 32-bit words so
// that the records keep their sizes on a 64-bit system; the capture window fills them with 0.
#pragma once

#include <cstddef>
#include <cstdint>

#include "avifile/avi_file.h"
#include "tessaron/types.h"

namespace tessaron {

// Capabilities of the connected driver (WM_CAP_DRIVER_GET_CAPS).
struct CAPDRIVERCAPS {
  UINT wDeviceIndex;             // index the driver was connected with
  BOOL fHasOverlay;              // the driver draws an overlay itself
  BOOL fHasDlgVideoSource;       // WM_CAP_DLG_VIDEOSOURCE is offered
  BOOL fHasDlgVideoFormat;       // WM_CAP_DLG_VIDEOFORMAT is offered
  BOOL fHasDlgVideoDisplay;      // WM_CAP_DLG_VIDEODISPLAY is offered
  BOOL fCaptureInitialized;      // a driver is connected
  BOOL fDriverSuppliesPalettes;  // always FALSE here
  DWORD hVideoIn;                // channel handles: 0
  DWORD hVideoOut;
  DWORD hVideoExtIn;
  DWORD hVideoExtOut;
};
static_assert(sizeof(CAPDRIVERCAPS) == 44);

// Status of the capture window (WM_CAP_GET_STATUS).
struct CAPSTATUS {
  UINT uiImageWidth;    // width of the driver's current frames, in pixels
  UINT uiImageHeight;   // height, in pixels (always positive)
  BOOL fLiveWindow;     // the preview is on
  BOOL fOverlayWindow;  // the overlay is on
  BOOL fScale;          // the preview is stretched to the window
  POINT ptScroll;       // scroll position of an unscaled preview: (0, 0)
  BOOL fUsingDefaultPalette;
  BOOL fAudioHardware;                // a sound input device could be opened
  BOOL fCapFileExists;                // the capture file has been set and exists
  DWORD dwCurrentVideoFrame;          // frames delivered in the current (or last) sequence
  DWORD dwCurrentVideoFramesDropped;  // frames the driver lost or the writer could not keep
  DWORD dwCurrentWaveSamples;         // sound samples recorded in the current (or last) sequence
  DWORD dwCurrentTimeElapsedMS;       // milliseconds since the sequence began
  DWORD hPalCurrent;                  // 0
  BOOL fCapturingNow;                 // a sequence runs
  DWORD dwReturn;                     // number of the last error reported through the error callback
  UINT wNumVideoAllocated;            // frame buffers of the driver
  UINT wNumAudioAllocated;            // sound buffers of the recording
};
static_assert(sizeof(CAPSTATUS) == 76);

// Sequence settings (WM_CAP_GET_SEQUENCE_SETUP, WM_CAP_SET_SEQUENCE_SETUP).
struct CAPTUREPARMS {
  DWORD dwRequestMicroSecPerFrame;  // frame period asked of the driver; default 33333 (30 frames/s)
  BOOL fMakeUserHitOKToCapture;     // ask the user before a sequence starts
  UINT wPercentDropForError;        // dropped-frame percentage that the error callback reports
  BOOL fYield;                      // TRUE: a sequence runs on the streaming thread; the request returns
  DWORD dwIndexSize;                // index entries of the capture file (0 = the writer decides)
  UINT wChunkGranularity;           // not used here
  BOOL fUsingDOSMemory;             // not used here
  UINT wNumVideoRequested;          // frame buffers asked of the driver
  BOOL fCaptureAudio;               // record sound from the sound input into the capture file
  UINT wNumAudioRequested;          // sound buffers of the recording
  UINT vKeyAbort;                   // not used here (no keyboard)
  BOOL fAbortLeftMouse;             // not used here (no mouse on a headless window)
  BOOL fAbortRightMouse;
  BOOL fLimitEnabled;  // end the sequence after wTimeLimit seconds
  UINT wTimeLimit;     // seconds
  BOOL fMCIControl;    // not used here
  BOOL fStepMCIDevice;
  DWORD dwMCIStartTime;
  DWORD dwMCIStopTime;
  BOOL fStepCaptureAt2x;
  UINT wStepCaptureAverageFrames;
  DWORD dwAudioBufferSize;  // bytes of one sound buffer (0 = a tenth of a second)
  BOOL fDisableWriteCache;
  UINT AVStreamMaster;  // AVSTREAMMASTER_AUDIO (0) or AVSTREAMMASTER_NONE (1)
};
static_assert(sizeof(CAPTUREPARMS) == 96);

inline constexpr UINT AVSTREAMMASTER_AUDIO = 0;
inline constexpr UINT AVSTREAMMASTER_NONE = 1;

// One frame handed to the stream callback. lpData points at the frame in the driver's current format;
// it stays valid until the callback returns.
struct VIDEOHDR {
  uint8_t* lpData;          // the frame's bytes
  DWORD dwBufferLength;     // size of the buffer lpData points into
  DWORD dwBytesUsed;        // bytes of this frame (a compressed frame may be shorter than the buffer)
  DWORD dwTimeCaptured;     // milliseconds from the start of the sequence to the frame's capture
  uintptr_t dwUser;         // 0
  DWORD dwFlags;            // VHDR_DONE | VHDR_KEYFRAME
  uintptr_t dwReserved[4];  // [0]: the driver's sequence number of the frame (0, 1, 2, ...)
                            // [1]: the driver's capture time, CLOCK_MONOTONIC microseconds
};

inline constexpr DWORD VHDR_DONE = 0x00000001;
inline constexpr DWORD VHDR_PREPARED = 0x00000002;
inline constexpr DWORD VHDR_INQUEUE = 0x00000004;
inline constexpr DWORD VHDR_KEYFRAME = 0x00000008;

// WAVEFORMATEX (18 bytes, then cbSize extra bytes) and WAVE_FORMAT_PCM, the sound format of
// WM_CAP_GET_AUDIOFORMAT and WM_CAP_SET_AUDIOFORMAT, come from the AVI file layer.

// Error numbers the capture window reports through its error callback (and in CAPSTATUS::dwReturn).
inline constexpr int IDS_CAP_DRIVER_GONE = 418;         // the device vanished while streaming
inline constexpr int IDS_CAP_FILE_WRITE_ERROR = 416;    // the capture file could not be written
inline constexpr int IDS_CAP_FILE_OPEN_ERROR = 415;     // the capture file could not be created
inline constexpr int IDS_CAP_AUDIO_OPEN_ERROR = 420;    // the sound input could not be opened
inline constexpr int IDS_CAP_AUDIO_READ_ERROR = 423;    // the sound input went away while recording
inline constexpr int IDS_CAP_NO_FRAME_CAP_ERROR = 434;  // the driver delivered no frame
inline constexpr int IDS_CAP_COMPRESSOR_ERROR = 440;    // the chosen compressor failed

}  // namespace tessaron
