// The test-pattern capture driver: always present, after the V4L2 devices. It draws a picture (colour
// bars, a gradient, a checkerboard or a moving box) in real time at the requested frame period, in any
// of its formats and sizes, and writes each frame's sequence number into the frame as a block code of
// big black and white cells across the top rows, which survives YUV subsampling and JPEG loss, so that
// a test can read back which frame reached which buffer after conversion to 24-bit.
//
// Formats: RGB24 bottom-up, RGB24 top-down, RGB555, RGB565 (BI_BITFIELDS), RGB32, YUY2, UYVY, I420,
// NV12, 8-bit gray (BI_RGB with a gray palette) and MJPG; sizes from 160 x 120 to 3840 x 2160; the
// default is RGB24 bottom-up 640 x 480 at 33333 microseconds a frame.
//
// Settings (the video source dialog): "pattern" (choice), "overlay" (offer an overlay and a display
// dialog, so that the overlay paths can be exercised without overlay hardware) and "framecode" (write
// the sequence code). New drivers start from the process defaults below.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>

#include "capture/capture_driver.h"

namespace tessaron {

enum class TestPattern : int { kColourBars = 0, kGradient = 1, kCheckerboard = 2, kMovingBox = 3 };

struct TestPatternSettings {
  TestPattern pattern = TestPattern::kColourBars;
  bool overlay = false;   // offer an overlay (CAPDRIVERCAPS::fHasOverlay) and a display dialog
  bool frameCode = true;  // write the sequence code into the top rows
};

// Defaults for test-pattern drivers opened afterwards (thread-safe).
void SetTestPatternDefaults(const TestPatternSettings& settings);
TestPatternSettings TestPatternDefaults();

inline constexpr const char* kTestPatternName = "Tessaron test pattern";
inline constexpr const char* kTestPatternVersion = "Version 1.0";

std::unique_ptr<CaptureDriverFactory> MakeTestPatternFactory();
std::unique_ptr<CaptureDriver> MakeTestPatternDriver();

// ---- The sequence code
// 16 cells across, two rows high; 24 bits of the sequence number (most significant first) and 8 check
// bits. Cells are square, width / 16 pixels wide (at most height / 6 and 40 pixels).
inline constexpr int kFrameCodeColumns = 16;
inline constexpr uint32_t kFrameCodeMask = 0xFFFFFF;

// Height in rows of the band the code occupies.
int FrameCodeBandHeight(int width, int height);
// Writes the code of sequence (its low 24 bits) into a B,G,R picture; topRow points at the picture's
// top row, stride is the step in bytes from a row to the one below it (negative for a bottom-up DIB).
void DrawFrameCode(uint8_t* topRow, ptrdiff_t stride, int width, int height, uint32_t sequence);
// Reads the code back; false when the band holds no valid code.
bool ReadFrameCode(const uint8_t* topRow, ptrdiff_t stride, int width, int height, uint32_t* sequence);
// The same for a 24-bit bottom-up DIB (rows padded to 4 bytes), as the capture engine's frame buffers.
bool ReadFrameCodeDib24(const uint8_t* bits, int width, int height, uint32_t* sequence);

}  // namespace tessaron
