// The two-buffer handshake of the VFW engine, frame by frame: the engine is connected to the test
// pattern, but the test hands it the frames itself (the stream callback's work, without the streaming
// thread), so each step is exact.
#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <cstring>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "capture/vfw.h"
#include "image/image_class.h"
#include "pixel/gray.h"
#include "vfw_test_support.h"

namespace tessaron {
namespace {

using vfwtest::HandFedStream;
using vfwtest::TestPatternIndex;

// One engine on the test pattern for the whole suite (connecting and closing sleep), switched to 24-bit
// bottom-up frames of 160 x 120; each test starts from cleared buffers and counters.
class VfwHandshake : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    parent_ = new Surface(384, 288);
    engine_ = new VFW;
    ASSERT_TRUE(engine_->Init(TestPatternIndex(), parent_, nullptr)) << engine_->GetErrorText();
    BITMAPINFOHEADER rgb{};
    rgb.biSize = sizeof(rgb);
    rgb.biWidth = 160;
    rgb.biHeight = 120;
    rgb.biPlanes = 1;
    rgb.biBitCount = 24;
    rgb.biCompression = BI_RGB;
    rgb.biSizeImage = 160 * 3 * 120;
    ASSERT_TRUE(engine_->m_hCapWnd->setVideoFormat(&rgb, sizeof(rgb)));
    ASSERT_TRUE(engine_->AdaptResolution(160, 120));
    stream_ = new HandFedStream(*engine_);
    ASSERT_EQ(stream_->format().biBitCount, 24);
    ASSERT_TRUE(stream_->Begin()) << engine_->GetErrorText();
  }
  static void TearDownTestSuite() {
    if (stream_) stream_->End();
    if (engine_) {
      EXPECT_TRUE(engine_->Close());
    }
    delete stream_;
    delete engine_;
    delete parent_;
    stream_ = nullptr;
    engine_ = nullptr;
    parent_ = nullptr;
  }
  void SetUp() override {
    ASSERT_NE(stream_, nullptr);
    vfw_.m_bRunning = TRUE;
    vfw_.m_nLastFilled = 0;
    vfw_.m_bNewFrame[0] = FALSE;
    vfw_.m_bNewFrame[1] = FALSE;
    vfw_.m_nStreamedFrames = 0;
    vfw_.m_nCapturedFrames = 0;
    vfw_.SetError(0);
    color_.Init(160, 120, IMAGE_COLOR);
    gray_.Init(160, 120, IMAGE_GRAY);
  }
  // The marker of a delivered colour image (every byte of a hand-fed frame is its marker).
  int Delivered() const { return color_.m_pBits[0]; }

  static Surface* parent_;
  static VFW* engine_;
  static HandFedStream* stream_;
  VFW& vfw_ = *engine_;
  ImageClass color_, gray_;
};
Surface* VfwHandshake::parent_ = nullptr;
VFW* VfwHandshake::engine_ = nullptr;
HandFedStream* VfwHandshake::stream_ = nullptr;

// Catches a Capture that delivers the newest buffer (or the same frame twice) instead of the older
// one: the host gets every frame once, one behind the newest.
TEST_F(VfwHandshake, CaptureDeliversOneFrameBehindAndEachFrameOnce) {
  vfwtest::TraceViewer trace;
  EXPECT_FALSE(vfw_.Capture(&color_));  // nothing yet
  stream_->Feed(1);                     // -> buffer 1
  trace.Clear();
  EXPECT_FALSE(vfw_.Capture(&color_));  // buffer 0 holds nothing
  EXPECT_TRUE(trace.Saw("VFW - Capture - Kein neues Bild da"));
  stream_->Feed(2);  // -> buffer 0
  ASSERT_TRUE(vfw_.Capture(&color_));
  EXPECT_EQ(Delivered(), 1);
  EXPECT_FALSE(vfw_.Capture(&color_));  // two captures between the same two frames: the second fails
  stream_->Feed(3);                     // -> buffer 1
  ASSERT_TRUE(vfw_.Capture(&color_));
  EXPECT_EQ(Delivered(), 2);
  stream_->Feed(4);
  ASSERT_TRUE(vfw_.Capture(&color_));
  EXPECT_EQ(Delivered(), 3);
  EXPECT_EQ(vfw_.m_nStreamedFrames.load(), 4);
  EXPECT_EQ(vfw_.m_nCapturedFrames, 3);
  EXPECT_EQ(vfw_.GetErrorNumber(), 0);
}

// The whole colour frame arrives byte for byte, and a gray image gets the gray of every pixel.
TEST_F(VfwHandshake, ColourBytesUnchangedAndGrayConverted) {
  std::vector<uint8_t>& f = stream_->frame();
  for (size_t i = 0; i < f.size(); ++i) f[i] = static_cast<uint8_t>(i * 7 + i / 480);
  const std::vector<uint8_t> sent = f;
  stream_->FeedBytes(f);
  stream_->Feed(9);
  ASSERT_TRUE(vfw_.Capture(&color_));
  EXPECT_EQ(std::memcmp(color_.m_pBits, sent.data(), sent.size()), 0);

  std::vector<uint8_t>& g = stream_->frame();
  g = sent;
  stream_->FeedBytes(g);              // -> buffer 1 again after the 9 went to buffer 0
  ASSERT_TRUE(vfw_.Capture(&gray_));  // delivers the 9s
  EXPECT_EQ(gray_.m_pBits[0], GrayOf(9, 9, 9));
  stream_->Feed(10);
  ASSERT_TRUE(vfw_.Capture(&gray_));  // delivers the pattern
  for (int y = 0; y < 120; ++y) {
    for (int x = 0; x < 160; ++x) {
      const uint8_t* p = &sent[static_cast<size_t>(y) * 480 + 3 * x];
      ASSERT_EQ(gray_.m_pBits[y * gray_.m_nStride + x], GrayOf(p[0], p[1], p[2])) << x << "," << y;
    }
  }
}

// A frame that arrives while the host holds the buffer it would go to is dropped, not counted, and
// leaves the buffer order alone; a Capture that finds the buffer locked refuses without consuming.
TEST_F(VfwHandshake, BusyBufferDropsFrameOrRefusesCapture) {
  stream_->Feed(1);  // -> buffer 1
  stream_->Feed(2);  // -> buffer 0
  // The host reads buffer 1 (the next to be filled): the frame is dropped.
  ASSERT_TRUE(vfw_.m_pBufferLock[1]->Wait(0));
  stream_->Feed(3);
  EXPECT_EQ(vfw_.m_nStreamedFrames.load(), 2);
  EXPECT_EQ(vfw_.m_nLastFilled.load(), 0);
  // Capture too finds buffer 1 busy: refused, the frame stays new.
  vfwtest::TraceViewer trace;
  EXPECT_FALSE(vfw_.Capture(&color_));
  EXPECT_TRUE(trace.Saw("VFW - Capture - Semaphore belegt"));
  EXPECT_EQ(vfw_.m_bNewFrame[1].load(), TRUE);
  vfw_.m_pBufferLock[1]->Release();
  ASSERT_TRUE(vfw_.Capture(&color_));
  EXPECT_EQ(Delivered(), 1);
  EXPECT_EQ(vfw_.GetErrorNumber(), 0);
}

// While the capture is not running every frame is dropped.
TEST_F(VfwHandshake, FramesDroppedWhileNotRunning) {
  vfw_.m_bRunning = FALSE;
  stream_->Feed(1);
  stream_->Feed(2);
  EXPECT_EQ(vfw_.m_nStreamedFrames.load(), 0);
  EXPECT_FALSE(vfw_.Capture(&color_));  // not running: FALSE, no error
  EXPECT_EQ(vfw_.GetErrorNumber(), 0);
  vfw_.m_bRunning = TRUE;
}

// A short frame (fewer bytes than the format needs) is refused by the decompressor: error 110, not
// stored, not counted; the next good frame goes on.
TEST_F(VfwHandshake, ShortFrameRecords110AndIsNotStored) {
  std::vector<uint8_t> shortFrame(100, 5);
  stream_->FeedBytes(shortFrame);
  EXPECT_EQ(vfw_.GetErrorNumber(), 110);
  EXPECT_EQ(vfw_.GetErrorText(), "Tessaron (VIDEO) - Decompression failed");
  EXPECT_EQ(vfw_.m_nStreamedFrames.load(), 0);
  EXPECT_EQ(vfw_.m_nLastFilled.load(), 0);
  stream_->Feed(1);
  stream_->Feed(2);
  ASSERT_TRUE(vfw_.Capture(&color_));
  EXPECT_EQ(Delivered(), 1);
}

// ---- A frame held in its decompression ----

// Wraps the engine's decompressor: Decompress waits until the test lets it go on, then decodes (or
// fails, as a damaged frame does), so that the host can act while a frame is being decoded.
class HeldDecompressor final : public Decompressor {
 public:
  HeldDecompressor(std::unique_ptr<Decompressor> inner, bool fail) : inner_(std::move(inner)), fail_(fail) {}
  CodecResult Begin(const BITMAPINFOHEADER* in, size_t inSize, const BITMAPINFOHEADER* out) override {
    return inner_->Begin(in, inSize, out);
  }
  CodecResult Decompress(const void* src, size_t srcSize, void* dst, size_t dstSize) override {
    std::unique_lock<std::mutex> lock(mutex_);
    entered_ = true;
    cv_.notify_all();
    cv_.wait(lock, [this] { return go_; });
    return fail_ ? kIcErrError : inner_->Decompress(src, srcSize, dst, dstSize);
  }
  CodecResult End() override { return inner_->End(); }
  FOURCC Handler() const override { return inner_->Handler(); }
  void WaitEntered() {
    std::unique_lock<std::mutex> lock(mutex_);
    cv_.wait(lock, [this] { return entered_; });
  }
  void Go() {
    std::lock_guard<std::mutex> lock(mutex_);
    go_ = true;
    cv_.notify_all();
  }
  std::unique_ptr<Decompressor> Release() { return std::move(inner_); }

 private:
  std::unique_ptr<Decompressor> inner_;
  bool fail_;
  std::mutex mutex_;
  std::condition_variable cv_;
  bool entered_ = false, go_ = false;
};

struct HeldCase {
  const char* name;
  bool hostBehind;              // the host has not taken the frame in the buffer the new frame goes to
  bool fail;                    // the held frame fails to decode
  int duringDecode;             // marker Capture delivers while the frame is held; 0: Capture refuses
  std::vector<int> afterwards;  // markers delivered next, one Feed (markers 4, 5, ...) before each
};

class VfwHeldFrame : public VfwHandshake, public ::testing::WithParamInterface<HeldCase> {};

// Catches a host that waits for the newer frame's decode to get the older one (the frame's delay
// grows by a decode), and an early handoff that costs a frame or hands one over twice or out of
// order. Frames 1 and 2 are in the buffers; frame 3 is held in its decompression.
TEST_P(VfwHeldFrame, TheOlderFrameGoesOutWhileTheNewerOneDecodes) {
  const HeldCase& c = GetParam();
  stream_->Feed(1);  // -> buffer 1
  stream_->Feed(2);  // -> buffer 0
  if (!c.hostBehind) {
    ASSERT_TRUE(vfw_.Capture(&color_));
    ASSERT_EQ(Delivered(), 1);
  }
  auto* held = new HeldDecompressor(std::move(vfw_.m_hDecompressor), c.fail);
  vfw_.m_hDecompressor.reset(held);
  std::thread streaming([this] { stream_->Feed(3); });  // -> buffer 1
  held->WaitEntered();
  vfwtest::TraceViewer trace;
  EXPECT_EQ(vfw_.WaitForFrame(0) != FALSE, c.duringDecode != 0) << "the wait answers as Capture would";
  const BOOL got = vfw_.Capture(&color_);
  EXPECT_EQ(got != FALSE, c.duringDecode != 0);
  if (got) {
    EXPECT_EQ(Delivered(), c.duringDecode);
  }
  EXPECT_FALSE(vfw_.Capture(&color_)) << "one frame, once";
  held->Go();
  streaming.join();
  vfw_.m_hDecompressor = held->Release();
  EXPECT_EQ(vfw_.m_nStreamedFrames.load(), c.fail ? 2 : 3);
  EXPECT_EQ(vfw_.GetErrorNumber(), c.fail ? 110 : 0);
  vfw_.SetError(0);
  // Then what the host gets before frame 4 comes, after it, and after frame 5.
  std::vector<int> delivered;
  for (uint8_t next = 4; next <= 6; ++next) {
    while (vfw_.Capture(&color_)) delivered.push_back(Delivered());
    if (next <= 5) stream_->Feed(next);
  }
  EXPECT_EQ(delivered, c.afterwards);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, VfwHeldFrame,
    ::testing::Values(
        // The host keeps up: it gets frame 2 during frame 3's decode; 3 goes out after 4 arrives.
        HeldCase{"HostKeepsUp", false, false, 2, {3, 4}},
        // Frame 3 fails: frame 2 went out during its decode; the turn comes back, frame 4 takes
        // buffer 1 and goes out once 5 has come.
        HeldCase{"HostKeepsUpFrameFails", false, true, 2, {4}},
        // The host is behind: buffer 1 still holds frame 1, which frame 3 overwrites. Capture finds
        // that buffer busy meanwhile; frame 2 goes out once 3 is stored.
        HeldCase{"HostBehind", true, false, 0, {2, 3, 4}},
        // The host is behind and frame 3 fails before writing anything: frames 1, 2, 4 go out, in
        // order.
        HeldCase{"HostBehindFrameFails", true, true, 0, {1, 2, 4}}),
    [](const ::testing::TestParamInfo<HeldCase>& p) { return std::string(p.param.name); });

// ---- WaitForFrame ----

// Catches a wait that answers otherwise than Capture would: before the second frame, after the frame
// was taken, while not running, after the device was lost. It takes nothing itself.
TEST_F(VfwHandshake, WaitForFrameAnswersWhetherCaptureWouldDeliver) {
  EXPECT_FALSE(vfw_.WaitForFrame(0));
  stream_->Feed(1);
  EXPECT_FALSE(vfw_.WaitForFrame(1)) << "one frame behind: nothing to deliver yet";
  stream_->Feed(2);
  EXPECT_TRUE(vfw_.WaitForFrame(0));
  EXPECT_TRUE(vfw_.WaitForFrame(0)) << "the wait takes no frame";
  EXPECT_EQ(vfw_.m_bNewFrame[1].load(), TRUE);
  ASSERT_TRUE(vfw_.Capture(&color_));
  EXPECT_EQ(Delivered(), 1);
  EXPECT_FALSE(vfw_.WaitForFrame(0));
  stream_->Feed(3);
  vfw_.m_bRunning = FALSE;
  EXPECT_FALSE(vfw_.WaitForFrame(0)) << "not running";
  vfw_.m_bRunning = TRUE;
  vfw_.m_bDeviceLost = true;
  EXPECT_FALSE(vfw_.WaitForFrame(0)) << "the device is gone";
  vfw_.m_bDeviceLost = false;
  EXPECT_TRUE(vfw_.WaitForFrame(0));
  ASSERT_TRUE(vfw_.Capture(&color_));
  EXPECT_EQ(Delivered(), 2);
}

// Catches a waiter the stream callback does not wake: it waits while another thread hands frames over
// and answers TRUE (a lost wake-up would hold it for the whole time-out instead).
TEST_F(VfwHandshake, WaitForFrameWakesWhenAFrameIsHandedOver) {
  stream_->Feed(1);
  std::atomic<int> answer{-1};
  std::thread host([&] { answer = vfw_.WaitForFrame(60000) ? 1 : 0; });
  while (vfw_.m_nHandoffWaiters.load() == 0 && answer.load() < 0) std::this_thread::yield();
  std::thread streaming([this] { stream_->Feed(2); });
  streaming.join();
  host.join();
  EXPECT_EQ(answer.load(), 1);
  ASSERT_TRUE(vfw_.Capture(&color_));
  EXPECT_EQ(Delivered(), 1);
}

TEST_F(VfwHandshake, WrongImageSizeRaises131AndConsumesNothing) {
  stream_->Feed(1);
  stream_->Feed(2);
  ImageClass small;
  small.Init(80, 60, IMAGE_COLOR);
  EXPECT_FALSE(vfw_.Capture(&small));
  EXPECT_EQ(vfw_.GetErrorNumber(), 131);
  EXPECT_EQ(vfw_.GetErrorText(), "Tessaron (VIDEO) - Wrong image dimension in capture");
  EXPECT_FALSE(vfw_.Capture(nullptr));
  ASSERT_TRUE(vfw_.Capture(&color_));
  EXPECT_EQ(Delivered(), 1);
}

// ---- CaptureStripe ----

// Fills every stored row of a hand-fed frame with its picture row number (row 0 = top = last stored).
void FillRows(std::vector<uint8_t>& f, int width, int height) {
  const size_t stride = static_cast<size_t>(((24 * width + 31) / 32) * 4);
  for (int stored = 0; stored < height; ++stored) {
    std::memset(&f[stored * stride], height - 1 - stored, stride);
  }
}

struct StripeCase {
  int startrow, num;
  bool ok;
  int firstRow, rows;  // picture rows expected in the band (top row first in picture terms)
  const char* why;
};
class VfwStripe : public VfwHandshake, public ::testing::WithParamInterface<StripeCase> {};

TEST_P(VfwStripe, BandBoundsAndContents) {
  const StripeCase& c = GetParam();
  FillRows(stream_->frame(), 160, 120);
  stream_->FeedBytes(stream_->frame());
  stream_->Feed(0xEE);
  std::vector<uint8_t> dest(480 * 120 + 16, 0xAB);
  const BOOL ok = vfw_.CaptureStripe(dest.data(), c.startrow, c.num, 480 * 120);
  ASSERT_EQ(ok, c.ok ? TRUE : FALSE) << c.why;
  if (!c.ok) {
    EXPECT_EQ(vfw_.m_bNewFrame[1].load(), TRUE) << "a refused band consumes nothing";
    EXPECT_EQ(dest[0], 0xAB);
    return;
  }
  EXPECT_EQ(vfw_.m_bNewFrame[1].load(), FALSE);
  EXPECT_EQ(vfw_.m_nCapturedFrames, 1);
  // Band stored bottom row first: its first stored row is picture row firstRow + rows - 1.
  for (int k = 0; k < c.rows; ++k) {
    EXPECT_EQ(dest[static_cast<size_t>(k) * 480], c.firstRow + c.rows - 1 - k)
        << c.why << " stored row " << k;
    EXPECT_EQ(dest[static_cast<size_t>(k) * 480 + 479], c.firstRow + c.rows - 1 - k) << c.why;
  }
  EXPECT_EQ(dest[static_cast<size_t>(c.rows) * 480], 0xAB) << "nothing written past the band";
}

INSTANTIATE_TEST_SUITE_P(
    Cases, VfwStripe,
    ::testing::Values(StripeCase{-5, 10, true, 0, 10, "negative start clamps to row 0"},
                      StripeCase{120, 10, true, 119, 1, "start at the height clamps to the last row"},
                      StripeCase{100, 50, true, 100, 20, "count clamped to the rows left"},
                      StripeCase{0, 120, true, 0, 120, "whole frame"},
                      StripeCase{30, 0, true, 30, 0, "a count of 0 copies nothing and still delivers"},
                      StripeCase{0, -1, false, 0, 0, "negative count refused"},
                      StripeCase{10, INT32_MAX, true, 10, 110, "huge count clamped without overflow"}));

TEST_F(VfwHandshake, StripeLargerThanDestinationIsRefused) {
  FillRows(stream_->frame(), 160, 120);
  stream_->FeedBytes(stream_->frame());
  stream_->Feed(0xEE);
  std::vector<uint8_t> dest(480 * 10, 0xAB);
  EXPECT_FALSE(vfw_.CaptureStripe(dest.data(), 0, 11, dest.size()));
  EXPECT_FALSE(vfw_.CaptureStripe(nullptr, 0, 1, 0));
  EXPECT_EQ(vfw_.m_bNewFrame[1].load(), TRUE);
  EXPECT_EQ(vfw_.GetErrorNumber(), 0);
  ASSERT_TRUE(vfw_.CaptureStripe(dest.data(), 0, 10, dest.size()));
  EXPECT_EQ(dest[0], 9);
}

// The whole frame through CaptureStripe equals what Capture delivers.
TEST_F(VfwHandshake, WholeStripeEqualsCapture) {
  std::vector<uint8_t>& f = stream_->frame();
  for (size_t i = 0; i < f.size(); ++i) f[i] = static_cast<uint8_t>(i * 13 + 1);
  const std::vector<uint8_t> sent = f;
  stream_->FeedBytes(f);
  stream_->Feed(1);
  std::vector<uint8_t> band(sent.size());
  ASSERT_TRUE(vfw_.CaptureStripe(band.data(), 0, 120, band.size()));
  EXPECT_EQ(band, sent);
}

// ---- Two engines ----

// Each engine has its own buffer locks: one engine's busy buffer never drops the other's frames.
TEST(VfwTwoEngines, LocksAreNotShared) {
  Surface parentA(320, 240), parentB(320, 240);
  VFW a, b;
  ASSERT_TRUE(a.Init(TestPatternIndex(), &parentA, nullptr)) << a.GetErrorText();
  ASSERT_TRUE(b.Init(TestPatternIndex(), &parentB, nullptr)) << b.GetErrorText();
  HandFedStream sa(a), sb(b);
  ASSERT_TRUE(sa.Begin());
  ASSERT_TRUE(sb.Begin());
  ASSERT_TRUE(a.m_pBufferLock[1]->Wait(0));  // engine a's host holds its buffer 1
  sa.Feed(1);
  sb.Feed(1);
  EXPECT_EQ(a.m_nStreamedFrames.load(), 0);
  EXPECT_EQ(b.m_nStreamedFrames.load(), 1);
  a.m_pBufferLock[1]->Release();
  sb.End();
  sa.End();
  EXPECT_TRUE(b.Close());
  EXPECT_TRUE(a.Close());
}

}  // namespace
}  // namespace tessaron
