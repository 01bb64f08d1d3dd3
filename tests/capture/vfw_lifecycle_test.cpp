// The VFW engine's lifecycle and live streaming against the test-pattern driver: order of operations
// and their errors, the frames that reach the host (read back by their sequence code), the 16/24/32-bit
// paths, two engines side by side, resolution, display switches and the source dialog.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "capture/capture_driver.h"
#include "capture/pattern_driver.h"
#include "capture/vfw.h"
#include "image/image_class.h"
#include "platform/clock.h"
#include "tessaron/host_services.h"
#include "tessaron/surface.h"
#include "vfw_test_support.h"

namespace tessaron {
namespace {

using vfwtest::TestPatternIndex;
using vfwtest::TraceViewer;

constexpr const char* kNotInitialized = "Tessaron (VIDEO) - VFW not initialized (call Init())";

// Captures until count frames were delivered (or about 5 s went by) and returns their sequence numbers.
std::vector<uint32_t> CaptureFrames(VFW& vfw, ImageClass& image, int count) {
  std::vector<uint32_t> seqs;
  const uint32_t start = TickCount();
  while (static_cast<int>(seqs.size()) < count && TickCount() - start < 5000) {
    if (vfw.Capture(&image)) {
      uint32_t seq = 0;
      EXPECT_TRUE(ReadFrameCodeDib24(image.m_pBits, image.m_nWidth, image.m_nHeight, &seq));
      seqs.push_back(seq);
    } else {
      Sleep(2);
    }
  }
  return seqs;
}

void ExpectIncreasing(const std::vector<uint32_t>& seqs) {
  for (size_t i = 1; i < seqs.size(); ++i) EXPECT_LT(seqs[i - 1], seqs[i]) << "frame " << i;
}

// ---- Before Init ----

struct BeforeInitCase {
  const char* name;
  std::function<BOOL(VFW&)> op;
  BOOL result;
  int32_t error;  // -1: the error stays as it was
};

class VfwBeforeInit : public ::testing::TestWithParam<BeforeInitCase> {};

// Catches an operation that acts (or crashes) without a capture window, or that records an error
// where it must leave the last one alone.
TEST_P(VfwBeforeInit, ResultAndError) {
  VFW vfw;
  vfw.SetError(114);  // an older error, to see whether it is kept
  EXPECT_EQ(GetParam().op(vfw), GetParam().result);
  if (GetParam().error < 0) {
    EXPECT_EQ(vfw.GetErrorNumber(), 114);
  } else {
    EXPECT_EQ(vfw.GetErrorNumber(), GetParam().error);
  }
  EXPECT_EQ(vfw.m_bInitialized, FALSE);
}

INSTANTIATE_TEST_SUITE_P(
    Ops, VfwBeforeInit,
    ::testing::Values(
        BeforeInitCase{"Start", [](VFW& v) { return v.Start(); }, FALSE, 126},
        BeforeInitCase{"Stop", [](VFW& v) { return v.Stop(); }, TRUE, -1},
        BeforeInitCase{"Close", [](VFW& v) { return v.Close(); }, TRUE, -1},
        BeforeInitCase{"Capture",
                       [](VFW& v) {
                         ImageClass image;
                         image.Init(640, 480, IMAGE_COLOR);
                         return v.Capture(&image);
                       },
                       FALSE, -1},
        BeforeInitCase{"CaptureStripe",
                       [](VFW& v) {
                         std::vector<uint8_t> d(1000);
                         return v.CaptureStripe(d.data(), 0, 1, d.size());
                       },
                       FALSE, -1},
        BeforeInitCase{"SetResolution", [](VFW& v) { return v.SetResolution(320, 240); }, FALSE, -1},
        BeforeInitCase{"CopyFrameToClipboard", [](VFW& v) { return v.CopyFrameToClipboard(); }, FALSE, -1},
        BeforeInitCase{"ShowDisplayDlg", [](VFW& v) { return v.ShowDisplayDlg(); }, FALSE, -1},
        BeforeInitCase{"ShowVideoSourceDlg", [](VFW& v) { return v.ShowVideoSourceDlg(); }, FALSE, 126},
        BeforeInitCase{"ShowFormatDlg", [](VFW& v) { return v.ShowFormatDlg(); }, FALSE, 126},
        BeforeInitCase{"SetOverlay", [](VFW& v) { return v.SetOverlay(TRUE); }, FALSE, -1},
        BeforeInitCase{"SelectDriverWithoutWindow", [](VFW& v) { return v.SelectDriver(0); }, FALSE, 100}),
    [](const ::testing::TestParamInfo<BeforeInitCase>& p) { return std::string(p.param.name); });

TEST(VfwInit, StartBeforeInitText) {
  VFW vfw;
  EXPECT_FALSE(vfw.Start());
  EXPECT_EQ(vfw.GetErrorText(), kNotInitialized);
}

TEST(VfwInit, FailuresRaise100And102) {
  Surface parent(384, 288);
  VFW vfw;
  EXPECT_FALSE(vfw.Init(vfw.m_nDriverCount + 3, &parent, nullptr));  // no such driver
  EXPECT_EQ(vfw.GetErrorNumber(), 100);
  EXPECT_EQ(vfw.GetErrorText(), "Tessaron (VIDEO) - Driver can\xC2\xB4t be connected");
  EXPECT_EQ(vfw.m_bInitialized, FALSE);
  VFW other;
  EXPECT_FALSE(other.Init(TestPatternIndex(), nullptr, nullptr));  // no parent: no window
  EXPECT_EQ(other.GetErrorNumber(), 102);
  // After a failed Init the engine connects on the next one.
  ASSERT_TRUE(vfw.Init(TestPatternIndex(), &parent, nullptr)) << vfw.GetErrorText();
  EXPECT_TRUE(vfw.Close());
}

// ---- The whole cycle on the test pattern ----

TEST(VfwStream, InitStartCaptureStopClose) {
  TraceViewer trace;
  Surface parent(384, 288);
  VFW vfw;
  ASSERT_TRUE(vfw.Init(TestPatternIndex(), &parent, nullptr)) << vfw.GetErrorText();
  EXPECT_TRUE(trace.Saw("VFW - Init End TRUE 1"));
  EXPECT_EQ(vfw.m_nFrameWidth, 640);
  EXPECT_EQ(vfw.m_nFrameHeight, 480);
  EXPECT_EQ(vfw.m_nFrameSize, 640 * 3 * 480);
  EXPECT_EQ(vfw.m_bHidden, TRUE);  // display off: shrunk
  EXPECT_EQ(vfw.m_captureParms.dwRequestMicroSecPerFrame, 33333u);
  EXPECT_EQ(vfw.m_captureParms.fYield, TRUE);
  CaptureWindow* window = vfw.m_hCapWnd.get();
  const RECT shrunk = window->rect();
  EXPECT_EQ(shrunk.right - shrunk.left, 1);
  EXPECT_EQ(shrunk.bottom - shrunk.top, 1);

  trace.Clear();
  EXPECT_TRUE(vfw.Init(TestPatternIndex(), &parent, nullptr));  // second Init: no second window
  EXPECT_TRUE(trace.Saw("VFW - Init End TRUE 2"));
  EXPECT_EQ(vfw.m_hCapWnd.get(), window);
  EXPECT_FALSE(vfw.SelectDriver(TestPatternIndex()));
  EXPECT_EQ(vfw.GetErrorNumber(), 128);

  vfw.FitCaptureWindowToParent(384, 288);
  EXPECT_DOUBLE_EQ(vfw.m_dScale, 0.6);

  ASSERT_TRUE(vfw.Start()) << vfw.GetErrorText();
  EXPECT_EQ(vfw.m_bRunning.load(), TRUE);
  ImageClass image;
  image.Init(640, 480, IMAGE_COLOR);
  const std::vector<uint32_t> seqs = CaptureFrames(vfw, image, 6);
  ASSERT_EQ(seqs.size(), 6u);
  ExpectIncreasing(seqs);
  EXPECT_EQ(vfw.m_nCapturedFrames, 6);
  // One frame behind: the newest has come. Capture may hand over the one before it while the newest
  // is still being decoded, and a frame is counted once decoded, so the count may come a moment later.
  const uint32_t since = TickCount();
  while (vfw.m_nStreamedFrames.load() < 7 && TickCount() - since < 2000) Sleep(2);
  EXPECT_GE(vfw.m_nStreamedFrames.load(), 7);

  // While running: Start changes nothing; the display and resolution requests refuse or wait.
  const int32_t captured = vfw.m_nCapturedFrames;
  EXPECT_TRUE(vfw.Start());
  EXPECT_EQ(vfw.m_nCapturedFrames, captured);
  EXPECT_TRUE(vfw.SetPreview(TRUE));
  EXPECT_EQ(vfw.m_bPreview, FALSE);
  EXPECT_FALSE(vfw.SetResolution(320, 240));
  EXPECT_FALSE(vfw.ShowVideoSourceDlg());
  EXPECT_EQ(vfw.GetErrorNumber(), 132);
  EXPECT_EQ(vfw.GetErrorText(), "Tessaron (VIDEO) - Video source settings not available while capturing.");
  EXPECT_TRUE(vfw.ShowFormatDlg());
  EXPECT_FALSE(vfw.ShowDisplayDlg());
  EXPECT_TRUE(vfw.SetPreviewScale(FALSE));  // kept for Stop
  EXPECT_EQ(vfw.m_bPreviewScale, FALSE);

  // Frame rate: captured / (elapsed seconds + 1). 300 frames over about 9 s give about 30.
  vfw.m_nCapturedFrames = 300;
  vfw.m_nStartClock = TickCount() - 8500;  // Stop itself sleeps 500 ms
  const uint32_t before = TickCount();
  EXPECT_TRUE(vfw.Stop());
  const uint32_t after = TickCount();
  const double minElapsed = (before - (vfw.m_nStartClock)) * 0.001,
               maxElapsed = (after - vfw.m_nStartClock) * 0.001;
  EXPECT_LE(vfw.m_dFrameRate, 300.0 / (minElapsed + 1.0));
  EXPECT_GE(vfw.m_dFrameRate, 300.0 / (maxElapsed + 1.0));
  EXPECT_EQ(vfw.m_bRunning.load(), FALSE);
  CAPSTATUS status{};
  ASSERT_TRUE(vfw.m_hCapWnd->getStatus(&status, sizeof(status)));
  EXPECT_EQ(status.fScale, FALSE) << "the scaling asked for while running reaches the window at Stop";
  EXPECT_FALSE(vfw.Capture(&image));  // not running
  EXPECT_TRUE(vfw.Stop());

  EXPECT_TRUE(vfw.Close());
  EXPECT_EQ(vfw.GetErrorNumber(), 0);
  EXPECT_EQ(vfw.GetErrorText(), "Tessaron (VIDEO) - General error");
  EXPECT_EQ(vfw.m_bInitialized, FALSE);
  EXPECT_EQ(vfw.m_hCapWnd, nullptr);
  EXPECT_EQ(vfw.m_dScale, 1.0);
  EXPECT_EQ(vfw.m_nFrameWidth, 0);
  EXPECT_TRUE(trace.Saw("VFW - Close - ENDE"));
}

// A host that polls without pause meets the moment the callback has just refilled the buffer Capture
// looked at. It must still get the frames in order (no newer frame before an older one).
TEST(VfwStream, SpinningHostGetsFramesInOrder) {
  Surface parent(384, 288);
  VFW vfw;
  ASSERT_TRUE(vfw.Init(TestPatternIndex(), &parent, nullptr)) << vfw.GetErrorText();
  ASSERT_TRUE(vfw.Start());
  ImageClass image;
  image.Init(640, 480, IMAGE_COLOR);
  std::vector<uint32_t> seqs;
  const uint32_t start = TickCount();
  while (TickCount() - start < 1500) {
    if (!vfw.Capture(&image)) continue;
    uint32_t seq = 0;
    ASSERT_TRUE(ReadFrameCodeDib24(image.m_pBits, 640, 480, &seq));
    seqs.push_back(seq);
  }
  EXPECT_GE(seqs.size(), 10u);
  ExpectIncreasing(seqs);
  EXPECT_TRUE(vfw.Close());
}

// ---- Driver formats: the 16-, 24- and 32-bit paths ----

struct FormatCase {
  const char* name;
  DWORD compression;
  WORD bits;
  LONG heightSign;
  WORD outBits;  // what the decompressor is asked for
};

class VfwFormats : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    parent_ = new Surface(384, 288);
    engine_ = new VFW;
    ASSERT_TRUE(engine_->Init(TestPatternIndex(), parent_, nullptr)) << engine_->GetErrorText();
  }
  static void TearDownTestSuite() {
    delete engine_;  // closes
    delete parent_;
    engine_ = nullptr;
  }
  static Surface* parent_;
  static VFW* engine_;
};
Surface* VfwFormats::parent_ = nullptr;
VFW* VfwFormats::engine_ = nullptr;

// Catches a wrong output depth for the driver's format, a broken conversion or row order: the
// sequence code must read back from every delivered frame, in increasing order.
TEST_F(VfwFormats, EveryFormatDeliversReadableFrames) {
  const FormatCase cases[] = {
      {"RGB24 top-down", BI_RGB, 24, -1, 24},
      {"RGB555", BI_RGB, 16, 1, 16},
      {"RGB32", BI_RGB, 32, 1, 32},
      {"RGB565", BI_BITFIELDS, 16, 1, 24},
      {"YUY2", makeFourCC('Y', 'U', 'Y', '2'), 16, 1, 24},
      {"MJPG", makeFourCC('M', 'J', 'P', 'G'), 24, 1, 24},
      {"gray 8", BI_RGB, 8, 1, 24},
      {"NV12", makeFourCC('N', 'V', '1', '2'), 12, 1, 24},
  };
  VFW& vfw = *engine_;
  for (const FormatCase& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<uint8_t> block(sizeof(BITMAPINFOHEADER) + 12, 0);
    BITMAPINFOHEADER h{};
    h.biSize = sizeof(h);
    h.biWidth = 320;
    h.biHeight = 240 * c.heightSign;
    h.biPlanes = 1;
    h.biBitCount = c.bits;
    h.biCompression = c.compression;
    std::memcpy(block.data(), &h, sizeof(h));
    if (c.compression == BI_BITFIELDS) {
      const DWORD masks[3] = {0xF800, 0x07E0, 0x001F};
      std::memcpy(block.data() + sizeof(h), masks, sizeof(masks));
    } else {
      block.resize(sizeof(h));
    }
    ASSERT_TRUE(vfw.m_hCapWnd->setVideoFormat(block.data(), static_cast<UINT>(block.size())));
    ASSERT_TRUE(vfw.AdaptResolution(320, 240));
    ASSERT_TRUE(vfw.Start()) << vfw.GetErrorText();
    EXPECT_EQ(vfw.OutFormat()->biBitCount, c.outBits);
    EXPECT_EQ(vfw.OutFormat()->biHeight, 240);
    ImageClass image;
    image.Init(320, 240, IMAGE_COLOR);
    const std::vector<uint32_t> seqs = CaptureFrames(vfw, image, 3);
    EXPECT_EQ(seqs.size(), 3u);
    ExpectIncreasing(seqs);
    EXPECT_TRUE(vfw.Stop());
  }
}

// A resolution the driver takes becomes the frame size; one it refuses changes nothing.
TEST_F(VfwFormats, SetResolution) {
  VFW& vfw = *engine_;
  vfw.SetError(0);
  ASSERT_TRUE(vfw.SetResolution(320, 240));
  EXPECT_EQ(vfw.m_nFrameWidth, 320);
  EXPECT_EQ(vfw.m_nFrameHeight, 240);
  EXPECT_EQ(vfw.m_nFrameSize, 320 * 3 * 240);
  const RECT r = vfw.m_hCapWnd->rect();
  EXPECT_EQ(r.left, 0);
  EXPECT_EQ(r.top, 0);
  EXPECT_EQ(r.right, 320);
  EXPECT_EQ(r.bottom, 240);
  vfw.SetError(114);
  EXPECT_FALSE(vfw.SetResolution(100000, 3));
  EXPECT_EQ(vfw.m_nFrameWidth, 320);
  EXPECT_EQ(vfw.m_nFrameSize, 320 * 3 * 240);
  EXPECT_EQ(vfw.GetErrorNumber(), 114);
  // A 1080p frame is fitted to the control (the old 768 x 576 bound refused it).
  ASSERT_TRUE(vfw.SetResolution(1920, 1080));
  vfw.FitCaptureWindowToParent(384, 288);
  EXPECT_EQ(vfw.GetErrorNumber(), 114);  // unchanged: the fit succeeded
  EXPECT_DOUBLE_EQ(vfw.m_dScale, 0.2);
  EXPECT_EQ(vfw.m_nDisplayHeight, 216);
  EXPECT_EQ(vfw.m_nOffsetY, 36);
  EXPECT_TRUE(vfw.SetResolution(640, 480));
}

// ---- Preview and capture at once: one decode a frame ----

// A host that keeps what the preview painted, by the frame's sequence code (read on the streaming
// thread, in invalidate(), right after the paint).
class PaintRecorder final : public HostServices {
 public:
  PaintRecorder(Surface& surface, int width, int height) : surface_(surface), w_(width), h_(height) {}
  MessageAnswer messageBox(const MessageBoxRequest&) override { return MessageAnswer::Ok; }
  std::optional<std::string> fileDialog(const FileDialogRequest&) override { return std::nullopt; }
  bool runDialog(DialogRequest&) override { return false; }
  bool createModeless(ModelessWindow&) override { return false; }
  void showModeless(ModelessWindow&, bool) override {}
  void updateModeless(ModelessWindow&) override {}
  void destroyModeless(ModelessWindow&) override {}
  bool shellOpen(const std::string&) override { return false; }
  void requestResize(int, int) override {}
  void invalidate() override {
    // The picture at the surface's top-left corner as B,G,R rows, top row first.
    std::vector<uint8_t> bgr(static_cast<size_t>(w_) * 3 * static_cast<size_t>(h_));
    {
      std::lock_guard<std::mutex> lock(surface_.lock());
      for (int y = 0; y < h_; ++y)
        for (int x = 0; x < w_; ++x) {
          const uint32_t p = surface_.pixels()[static_cast<size_t>(y) * surface_.stride() + x];
          uint8_t* d = &bgr[(static_cast<size_t>(y) * w_ + x) * 3];
          d[0] = p & 0xFF, d[1] = (p >> 8) & 0xFF, d[2] = (p >> 16) & 0xFF;
        }
    }
    uint32_t seq = 0;
    if (!ReadFrameCode(bgr.data(), static_cast<ptrdiff_t>(w_) * 3, w_, h_, &seq)) return;
    std::lock_guard<std::mutex> lock(mutex_);
    painted_[seq] = std::move(bgr);
  }
  void clear() {
    std::lock_guard<std::mutex> lock(mutex_);
    painted_.clear();
  }
  // The painted picture of frame seq, empty when it was not painted.
  std::vector<uint8_t> painted(uint32_t seq) {
    std::lock_guard<std::mutex> lock(mutex_);
    auto it = painted_.find(seq);
    return it == painted_.end() ? std::vector<uint8_t>() : it->second;
  }

 private:
  Surface& surface_;
  const int w_, h_;
  std::mutex mutex_;
  std::map<uint32_t, std::vector<uint8_t>> painted_;
};

// Catches a second decode of each painted frame on the streaming thread, and a preview that paints a
// picture other than the one the host captures of the same frame: while the engine captures, the
// window paints the engine's own decode of each frame (it decodes none itself), and a frame the host
// captures is, row for row, the picture painted for it. Every driver format that reaches the engine
// as a 24-bit picture (converted, decoded or as it is).
TEST(VfwPreviewAndCapture, OneDecodeAFrameAndThePaintedPictureIsTheCapturedOne) {
  constexpr int kW = 320, kH = 240;
  struct Case {
    const char* name;
    DWORD compression;
    WORD bits;
    LONG heightSign;
  };
  const Case cases[] = {
      {"RGB24", BI_RGB, 24, 1},
      {"RGB24 top-down", BI_RGB, 24, -1},
      {"RGB555", BI_RGB, 16, 1},
      {"RGB32", BI_RGB, 32, 1},
      {"RGB565", BI_BITFIELDS, 16, 1},
      {"YUY2", makeFourCC('Y', 'U', 'Y', '2'), 16, 1},
      {"MJPG", makeFourCC('M', 'J', 'P', 'G'), 24, 1},
  };
  Surface parent(384, 288);
  PaintRecorder host(parent, kW, kH);
  VFW vfw;
  vfw.m_bReadinessWaits = TRUE;  // the waits end once their event happened
  ASSERT_TRUE(vfw.Init(TestPatternIndex(), &parent, &host)) << vfw.GetErrorText();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<uint8_t> block(sizeof(BITMAPINFOHEADER));
    BITMAPINFOHEADER h{};
    h.biSize = sizeof(h);
    h.biWidth = kW;
    h.biHeight = kH * c.heightSign;
    h.biPlanes = 1;
    h.biBitCount = c.bits;
    h.biCompression = c.compression;
    std::memcpy(block.data(), &h, sizeof(h));
    if (c.compression == BI_BITFIELDS) {
      const DWORD masks[3] = {0xF800, 0x07E0, 0x001F};
      block.resize(sizeof(h) + sizeof(masks));
      std::memcpy(block.data() + sizeof(h), masks, sizeof(masks));
    }
    ASSERT_TRUE(vfw.m_hCapWnd->setVideoFormat(block.data(), static_cast<UINT>(block.size())));
    ASSERT_TRUE(vfw.AdaptResolution(kW, kH));
    ASSERT_TRUE(vfw.SetPreviewScale(FALSE));
    host.clear();  // the numbers start again with each format
    ASSERT_TRUE(vfw.SetPreview(TRUE));
    ASSERT_TRUE(vfw.Start()) << vfw.GetErrorText();
    CaptureWindow& window = *vfw.m_hCapWnd;

    // No capture meanwhile, so the engine stores every frame: the window decodes none of them.
    const uint64_t own0 = window.ownDecodeCount(), paints0 = window.previewPaintCount();
    const uint64_t frames0 = window.previewFrameCount();
    const int32_t streamed0 = vfw.m_nStreamedFrames.load();
    Sleep(300);
    const uint64_t own1 = window.ownDecodeCount(), paints1 = window.previewPaintCount();
    const int32_t streamed1 = vfw.m_nStreamedFrames.load();
    EXPECT_GE(paints1 - paints0, 3u);
    EXPECT_GE(static_cast<uint64_t>(streamed1 - streamed0) + 1, paints1 - paints0);
    EXPECT_EQ(own1 - own0, 0u) << "frames the window decoded a second time";

    // Capturing: each captured frame that was painted is the picture painted for it.
    ImageClass image;
    image.Init(kW, kH, IMAGE_COLOR);
    int compared = 0;
    const uint32_t start = TickCount();
    while (compared < 5 && TickCount() - start < 5000) {
      if (!vfw.Capture(&image)) {
        Sleep(2);
        continue;
      }
      uint32_t seq = 0;
      ASSERT_TRUE(ReadFrameCodeDib24(image.m_pBits, kW, kH, &seq));
      // A frame is handed over once the next one arrives, after its own paint: recorded by now.
      const std::vector<uint8_t> painted = host.painted(seq);
      if (painted.empty()) continue;
      ++compared;
      for (int y = 0; y < kH; ++y)
        ASSERT_EQ(std::memcmp(painted.data() + static_cast<size_t>(y) * kW * 3,
                              image.m_pBits + static_cast<size_t>(kH - 1 - y) * image.m_nStride, kW * 3),
                  0)
            << "frame " << seq << ", row " << y;
    }
    EXPECT_GE(compared, 5);
    EXPECT_TRUE(vfw.Stop());
    // A frame the engine could not store (the host held its buffer) is decoded by the window alone:
    // no frame is decoded twice.
    EXPECT_LE(
        window.ownDecodeCount() - own0 + static_cast<uint64_t>(vfw.m_nStreamedFrames.load() - streamed0),
        window.previewFrameCount() - frames0 + 1);
    EXPECT_TRUE(vfw.SetPreview(FALSE));
  }
  EXPECT_TRUE(vfw.Close());
}

// ---- Two engines, and an engine that goes while streaming ----

// Each engine has its own semaphores and callback route: both stream at once and each gets its own
// frames in order.
TEST(VfwTwoEngines, StreamSideBySide) {
  Surface parentA(320, 240), parentB(320, 240);
  VFW a, b;
  ASSERT_TRUE(a.Init(TestPatternIndex(), &parentA, nullptr));
  ASSERT_TRUE(b.Init(TestPatternIndex(), &parentB, nullptr));
  ASSERT_TRUE(a.Start());
  ASSERT_TRUE(b.Start());
  ImageClass ia, ib;
  ia.Init(640, 480, IMAGE_COLOR);
  ib.Init(640, 480, IMAGE_COLOR);
  std::vector<uint32_t> sa, sb;
  const uint32_t start = TickCount();
  while ((sa.size() < 5 || sb.size() < 5) && TickCount() - start < 5000) {
    uint32_t seq;
    if (a.Capture(&ia) && ReadFrameCodeDib24(ia.m_pBits, 640, 480, &seq)) sa.push_back(seq);
    if (b.Capture(&ib) && ReadFrameCodeDib24(ib.m_pBits, 640, 480, &seq)) sb.push_back(seq);
    Sleep(2);
  }
  EXPECT_GE(sa.size(), 5u);
  EXPECT_GE(sb.size(), 5u);
  ExpectIncreasing(sa);
  ExpectIncreasing(sb);
  EXPECT_TRUE(a.Close());  // closing one leaves the other streaming
  const int32_t before = b.m_nStreamedFrames.load();
  const uint32_t wait = TickCount();
  while (b.m_nStreamedFrames.load() < before + 2 && TickCount() - wait < 3000) Sleep(5);
  EXPECT_GE(b.m_nStreamedFrames.load(), before + 2);
  EXPECT_TRUE(b.Close());
}

// The engine goes while its capture runs: the destructor stops the stream and removes the callbacks
// before the buffers go (ASan/TSan see any late callback).
TEST(VfwTwoEngines, DestroyWhileStreaming) {
  Surface parent(320, 240);
  for (int round = 0; round < 2; ++round) {
    auto vfw = std::make_unique<VFW>();
    ASSERT_TRUE(vfw->Init(TestPatternIndex(), &parent, nullptr));
    ASSERT_TRUE(vfw->Start());
    Sleep(50);
    vfw.reset();
  }
}

// ---- Display switches and the source dialog ----

class VfwDisplay : public ::testing::Test {
 protected:
  void SetUp() override { saved_ = TestPatternDefaults(); }
  void TearDown() override { SetTestPatternDefaults(saved_); }
  TestPatternSettings saved_;
};

TEST_F(VfwDisplay, OverlaySwitchesWithADriverThatHasOne) {
  TestPatternSettings s = saved_;
  s.overlay = true;
  SetTestPatternDefaults(s);
  Surface parent(384, 288);
  VFW vfw;
  ASSERT_TRUE(vfw.Init(TestPatternIndex(), &parent, nullptr));
  ASSERT_EQ(vfw.m_driverCaps.fHasOverlay, TRUE);
  vfw.FitCaptureWindowToParent(384, 288);
  vfw.HideCaptureWindow();
  EXPECT_TRUE(vfw.SetPreview(TRUE));
  EXPECT_EQ(vfw.m_bPreview, TRUE);
  EXPECT_EQ(vfw.m_bHidden, FALSE);
  EXPECT_EQ(vfw.m_hCapWnd->rect().right, 384);  // at the fitted placement
  EXPECT_TRUE(vfw.SetOverlay(TRUE));
  EXPECT_EQ(vfw.m_bOverlay, TRUE);
  EXPECT_EQ(vfw.m_bPreview, FALSE);
  EXPECT_TRUE(vfw.SetOverlay(FALSE));
  EXPECT_EQ(vfw.m_bOverlay, FALSE);
  EXPECT_EQ(vfw.m_bHidden, TRUE);
  const RECT r = vfw.m_hCapWnd->rect();
  EXPECT_EQ(r.right - r.left, 1);
  EXPECT_EQ(r.bottom - r.top, 1);
}

TEST_F(VfwDisplay, NoOverlayRefusedAndSourceDialogShowsPreview) {
  HeadlessServices host;
  Surface parent(384, 288);
  VFW vfw;
  ASSERT_TRUE(vfw.Init(TestPatternIndex(), &parent, &host));
  vfw.SetError(0);
  EXPECT_FALSE(vfw.SetOverlay(TRUE));  // no overlay: no change, no error
  EXPECT_EQ(vfw.m_bOverlay, FALSE);
  EXPECT_EQ(vfw.GetErrorNumber(), 0);

  // The source dialog shows a live preview and switches it off again afterwards.
  bool previewWhileOpen = false;
  host.queueDialogAnswer([&](DialogRequest&) {
    previewWhileOpen = vfw.m_bPreview == TRUE;
    return true;
  });
  EXPECT_TRUE(vfw.ShowVideoSourceDlg());
  EXPECT_TRUE(previewWhileOpen);
  EXPECT_EQ(vfw.m_bPreview, FALSE);
  EXPECT_EQ(vfw.m_bHidden, TRUE);
  EXPECT_EQ(host.dialogRequests().size(), 1u);

  // The current frame goes to the clipboard as a DIB.
  const uint64_t before = Clipboard::instance().sequenceNumber();
  EXPECT_TRUE(vfw.CopyFrameToClipboard());
  EXPECT_GT(Clipboard::instance().sequenceNumber(), before);
  EXPECT_TRUE(Clipboard::instance().get("CF_DIB").has_value());
}

TEST_F(VfwDisplay, FormatDialogAdaptsTheFrameSizeAndRefits) {
  HeadlessServices host;
  Surface parent(400, 240);
  VFW vfw;
  ASSERT_TRUE(vfw.Init(TestPatternIndex(), &parent, &host));
  vfw.FitCaptureWindowToParent(400, 240);
  // Cancelled: nothing changes.
  host.queueDialogAnswer([](DialogRequest&) { return false; });
  EXPECT_TRUE(vfw.ShowFormatDlg());
  EXPECT_EQ(vfw.m_nFrameWidth, 640);
  // 320 x 240 chosen: new frame size and buffers, fitted into the size of the last fit.
  host.queueDialogAnswer([](DialogRequest& r) {
    DialogField* size = r.field("size");
    if (size == nullptr) return false;
    for (size_t i = 0; i < size->choices.size(); ++i) {
      const std::string& c = size->choices[i];
      if (c.find("320") != std::string::npos && c.find("240") != std::string::npos)
        size->value = static_cast<int64_t>(i);
    }
    return true;
  });
  EXPECT_TRUE(vfw.ShowFormatDlg());
  EXPECT_EQ(vfw.m_nFrameWidth, 320);
  EXPECT_EQ(vfw.m_nFrameHeight, 240);
  EXPECT_EQ(vfw.m_nFrameSize, 320 * 3 * 240);
  EXPECT_DOUBLE_EQ(vfw.m_dScale, 1.0);
  EXPECT_EQ(vfw.m_nOffsetX, 40);
  EXPECT_EQ(vfw.m_nDisplayWidth, 320);
}

// ---- A driver whose format no decompressor reads ----

// The test pattern, reporting a format of its own that no codec knows.
class UnknownFormatDriver final : public CaptureDriver {
 public:
  UnknownFormatDriver() : inner_(MakeTestPatternDriver()) {}
  std::string name() const override { return "unknown format"; }
  std::string version() const override { return "1"; }
  std::vector<CaptureFormat> enumerateFormats() const override { return inner_->enumerateFormats(); }
  std::vector<uint8_t> format() const override {
    std::vector<uint8_t> block = inner_->format();
    BITMAPINFOHEADER h;
    std::memcpy(&h, block.data(), sizeof(h));
    h.biCompression = makeFourCC('Q', 'Q', 'Q', 'Q');
    std::memcpy(block.data(), &h, sizeof(h));
    return block;
  }
  bool tryFormat(std::vector<uint8_t>& block) const override { return inner_->tryFormat(block); }
  bool setFormat(std::vector<uint8_t>& block) override { return inner_->setFormat(block); }
  uint32_t framePeriodUs() const override { return inner_->framePeriodUs(); }
  uint32_t setFramePeriodUs(uint32_t p) override { return inner_->setFramePeriodUs(p); }
  bool startStreaming() override { return inner_->startStreaming(); }
  WaitResult waitFrame(CaptureFrame* frame, int timeoutMs) override {
    return inner_->waitFrame(frame, timeoutMs);
  }
  void releaseFrame(const CaptureFrame& frame) override { inner_->releaseFrame(frame); }
  void interrupt() override { inner_->interrupt(); }
  void stopStreaming() override { inner_->stopStreaming(); }
  bool isStreaming() const override { return inner_->isStreaming(); }
  std::vector<DriverControl> controls() const override { return inner_->controls(); }
  bool setControl(const std::string& id, int64_t value) override { return inner_->setControl(id, value); }

 private:
  std::unique_ptr<CaptureDriver> inner_;
};

class UnknownFormatFactory final : public CaptureDriverFactory {
 public:
  std::string name() const override { return "unknown format"; }
  std::string version() const override { return "1"; }
  std::unique_ptr<CaptureDriver> open() const override { return std::make_unique<UnknownFormatDriver>(); }
};

TEST(VfwStart, UndecodableFormatFails103AndLeavesNothingOpen) {
  SetCaptureDriverLister([] {
    CaptureDriverList list;
    list.push_back(std::make_unique<UnknownFormatFactory>());
    return list;
  });
  {
    Surface parent(384, 288);
    VFW vfw;
    EXPECT_EQ(vfw.m_nDriverCount, 1);
    EXPECT_STREQ(vfw.m_szDrivers[0], "unknown format,   1");
    ASSERT_TRUE(vfw.Init(0, &parent, nullptr)) << vfw.GetErrorText();
    EXPECT_FALSE(vfw.Start());
    EXPECT_EQ(vfw.GetErrorNumber(), 103);
    EXPECT_EQ(vfw.GetErrorText(),
              "Tessaron (VIDEO) - Decompressor not supported\n(try 24 bit color depth video format)");
    EXPECT_EQ(vfw.m_hDecompressor, nullptr);
    EXPECT_EQ(vfw.m_pInFormat, nullptr);
    EXPECT_EQ(vfw.m_pOutFormat, nullptr);
    EXPECT_EQ(vfw.m_bRunning.load(), FALSE);
    EXPECT_EQ(vfw.m_nStreamedFrames.load(), 0);
    EXPECT_TRUE(vfw.Close());
  }
  SetCaptureDriverLister({});
}

// Three drivers fill slots 0 to 2 and leave 3 to 9 empty; of twelve only the first ten are listed.
TEST(VfwDrivers, SlotsAndTheLimitOfTen) {
  for (int installed : {3, 12}) {
    SetCaptureDriverLister([installed] {
      CaptureDriverList list;
      for (int i = 0; i < installed; ++i) list.push_back(std::make_unique<UnknownFormatFactory>());
      return list;
    });
    VFW vfw;
    const int listed = std::min(installed, 10);
    EXPECT_EQ(vfw.m_nDriverCount, listed);
    for (int i = 0; i < VFW::kMaxDrivers; ++i) {
      EXPECT_STREQ(vfw.m_szDrivers[i], i < listed ? "unknown format,   1" : "") << installed << " slot " << i;
    }
  }
  SetCaptureDriverLister({});
}

}  // namespace
}  // namespace tessaron
