// The test-pattern driver: pictures drawn in B,G,R, stamped with the sequence code and encoded into the
// current format through the codec layer's FrameEncoder, paced in real time.
#include "capture/pattern_driver.h"

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <new>

#include "codec/codec.h"
#include "platform/dib.h"

namespace tessaron {

namespace {

using Clock = std::chrono::steady_clock;

std::mutex g_defaultsMutex;
TestPatternSettings g_defaults;

// One setting by its control id; false when the id is unknown or the value refused.
bool ApplySetting(TestPatternSettings* settings, const std::string& id, int64_t value) {
  if (id == "pattern") {
    if (value < 0 || value > 3) return false;
    settings->pattern = static_cast<TestPattern>(value);
  } else if (id == "overlay") {
    if (value != 0 && value != 1) return false;
    settings->overlay = value == 1;
  } else if (id == "framecode") {
    if (value != 0 && value != 1) return false;
    settings->frameCode = value == 1;
  } else {
    return false;
  }
  return true;
}

// The test-pattern drivers open in this process, for a setting made through the device API.
class TestPatternDriver;
std::mutex g_liveMutex;
std::vector<TestPatternDriver*> g_live;

struct FormatDef {
  const char* description;
  DWORD compression;
  WORD bits;
  bool topDown;
};

constexpr FormatDef kFormats[] = {
    {"RGB24 (bottom-up)", BI_RGB, 24, false},
    {"RGB24 (top-down)", BI_RGB, 24, true},
    {"RGB555", BI_RGB, 16, false},
    {"RGB565", BI_BITFIELDS, 16, false},
    {"RGB32", BI_RGB, 32, false},
    {"YUY2", makeFourCC('Y', 'U', 'Y', '2'), 16, false},
    {"UYVY", makeFourCC('U', 'Y', 'V', 'Y'), 16, false},
    {"I420", makeFourCC('I', '4', '2', '0'), 12, false},
    {"NV12", makeFourCC('N', 'V', '1', '2'), 12, false},
    {"Gray 8-bit", BI_RGB, 8, false},
    {"MJPG", makeFourCC('M', 'J', 'P', 'G'), 24, false},
};
constexpr size_t kFormatCount = sizeof(kFormats) / sizeof(kFormats[0]);

constexpr SIZE kSizes[] = {{160, 120}, {176, 144},  {320, 240},  {352, 288},  {640, 360},   {640, 480},
                           {800, 600}, {1024, 768}, {1280, 720}, {1280, 960}, {1920, 1080}, {3840, 2160}};

constexpr uint32_t kMinPeriodUs = 1000;      // 1000 frames a second
constexpr uint32_t kMaxPeriodUs = 10000000;  // one frame in 10 s
constexpr int kJpegQuality = 90;

const char* const kPatternNames[] = {"Colour bars", "Gradient", "Checkerboard", "Moving box"};

// Bytes of one frame of a format (MJPG: an upper bound of one encoded frame).
uint64_t FrameBytes(const FormatDef& f, int width, int height) {
  const uint64_t w = static_cast<uint64_t>(width), h = static_cast<uint64_t>(height);
  switch (f.compression) {
    case BI_RGB:
    case BI_BITFIELDS:
      return DibStride(width, f.bits) * h;
    case makeFourCC('Y', 'U', 'Y', '2'):
    case makeFourCC('U', 'Y', 'V', 'Y'):
      return ((w + 1) / 2) * 4 * h;
    case makeFourCC('I', '4', '2', '0'):
    case makeFourCC('N', 'V', '1', '2'):
      return w * h + 2 * ((w + 1) / 2) * ((h + 1) / 2);
    default:  // MJPG
      return w * h * 3 + 4096;
  }
}

// The format block of a format at a size: header, then the masks (565) or the gray palette.
std::vector<uint8_t> MakeBlock(const FormatDef& f, int width, int height) {
  size_t extra = 0;
  if (f.compression == BI_BITFIELDS) extra = 3 * sizeof(DWORD);
  if (f.compression == BI_RGB && f.bits == 8) extra = 256 * sizeof(RGBQUAD);
  std::vector<uint8_t> block(sizeof(BITMAPINFOHEADER) + extra, 0);
  BITMAPINFOHEADER h{};
  h.biSize = sizeof(BITMAPINFOHEADER);
  h.biWidth = width;
  h.biHeight = f.topDown ? -height : height;
  h.biPlanes = 1;
  h.biBitCount = f.bits;
  h.biCompression = f.compression;
  h.biSizeImage = static_cast<DWORD>(FrameBytes(f, width, height));
  if (f.compression == BI_RGB && f.bits == 8) h.biClrUsed = 256;
  std::memcpy(block.data(), &h, sizeof(h));
  uint8_t* p = block.data() + sizeof(h);
  if (f.compression == BI_BITFIELDS) {
    const DWORD masks[3] = {0xF800, 0x07E0, 0x001F};
    std::memcpy(p, masks, sizeof(masks));
  } else if (extra != 0) {
    for (int i = 0; i < 256; ++i) {
      RGBQUAD q{static_cast<BYTE>(i), static_cast<BYTE>(i), static_cast<BYTE>(i), 0};
      std::memcpy(p + i * sizeof(RGBQUAD), &q, sizeof(q));
    }
  }
  return block;
}

// The index of the format a header asks for, or -1.
int FindFormat(const BITMAPINFOHEADER& h) {
  for (size_t i = 0; i < kFormatCount; ++i) {
    const FormatDef& f = kFormats[i];
    if (f.compression != h.biCompression || f.bits != h.biBitCount) continue;
    if (f.compression == BI_RGB && f.bits == 24 && f.topDown != (h.biHeight < 0)) continue;
    return static_cast<int>(i);
  }
  // A YUY2 block may also come as 'YUYV'.
  if (h.biCompression == makeFourCC('Y', 'U', 'Y', 'V')) return 5;
  return -1;
}

// The offered size nearest to width x height.
SIZE NearestSize(int64_t width, int64_t height) {
  SIZE best = kSizes[0];
  int64_t bestDistance = INT64_MAX;
  for (const SIZE& s : kSizes) {
    const int64_t d = (s.cx - width) * (s.cx - width) + (s.cy - height) * (s.cy - height);
    if (d < bestDistance) bestDistance = d, best = s;
  }
  return best;
}

void FillRect(uint8_t* pic, size_t stride, int x0, int y0, int x1, int y1, uint8_t b, uint8_t g, uint8_t r) {
  for (int y = y0; y < y1; ++y) {
    uint8_t* p = pic + static_cast<size_t>(y) * stride + static_cast<size_t>(x0) * 3;
    for (int x = x0; x < x1; ++x, p += 3) p[0] = b, p[1] = g, p[2] = r;
  }
}

uint8_t CheckBits(uint32_t value) {
  const uint32_t v = value & kFrameCodeMask;
  return static_cast<uint8_t>(((v & 0xFF) + ((v >> 8) & 0xFF) * 3 + ((v >> 16) & 0xFF) * 7) ^ 0x5A);
}

struct CodeGeometry {
  int cell = 0;  // width and height of a cell
  int x0 = 0;    // left edge of the first cell (the code is centred)
};

CodeGeometry Geometry(int width, int height) {
  CodeGeometry g;
  g.cell = std::min({width / kFrameCodeColumns, height / 6, 40});
  g.x0 = (width - g.cell * kFrameCodeColumns) / 2;
  return g;
}

class TestPatternDriver final : public CaptureDriver {
 public:
  explicit TestPatternDriver(const TestPatternSettings& settings) : settings_(settings) {
    setFormatIndex(0, 640, 480);
    std::lock_guard<std::mutex> lock(g_liveMutex);
    g_live.push_back(this);
  }
  ~TestPatternDriver() override {
    {
      std::lock_guard<std::mutex> lock(g_liveMutex);
      g_live.erase(std::remove(g_live.begin(), g_live.end(), this), g_live.end());
    }
    stopStreaming();
  }

  std::string name() const override { return kTestPatternName; }
  std::string version() const override { return kTestPatternVersion; }

  bool hasOverlay() const override {
    std::lock_guard<std::mutex> lock(mutex_);
    return settings_.overlay;
  }
  bool hasDisplayDialog() const override { return hasOverlay(); }

  std::vector<CaptureFormat> enumerateFormats() const override {
    std::vector<CaptureFormat> list;
    for (const FormatDef& f : kFormats) {
      CaptureFormat c;
      c.block = MakeBlock(f, kSizes[0].cx, kSizes[0].cy);
      c.description = f.description;
      c.sizes.assign(std::begin(kSizes), std::end(kSizes));
      list.push_back(std::move(c));
    }
    return list;
  }

  std::vector<uint8_t> format() const override {
    std::lock_guard<std::mutex> lock(mutex_);
    return block_;
  }

  bool tryFormat(std::vector<uint8_t>& block) const override {
    if (block.size() < sizeof(BITMAPINFOHEADER)) return false;
    BITMAPINFOHEADER h;
    std::memcpy(&h, block.data(), sizeof(h));
    int index = FindFormat(h);
    if (index < 0) return false;
    // Negative heights for the other RGB formats are taken as their bottom-up form.
    const int64_t height = h.biHeight < 0 ? -static_cast<int64_t>(h.biHeight) : h.biHeight;
    const SIZE s = NearestSize(h.biWidth, height);
    block = MakeBlock(kFormats[index], s.cx, s.cy);
    return true;
  }

  bool setFormat(std::vector<uint8_t>& block) override {
    if (!tryFormat(block)) return false;
    std::lock_guard<std::mutex> lock(mutex_);
    if (streaming_) return false;
    BITMAPINFOHEADER h;
    std::memcpy(&h, block.data(), sizeof(h));
    setFormatIndexLocked(FindFormat(h), h.biWidth, h.biHeight < 0 ? -h.biHeight : h.biHeight);
    return true;
  }

  uint32_t framePeriodUs() const override {
    std::lock_guard<std::mutex> lock(mutex_);
    return periodUs_;
  }
  uint32_t setFramePeriodUs(uint32_t periodUs) override {
    std::lock_guard<std::mutex> lock(mutex_);
    if (!streaming_) periodUs_ = std::clamp(periodUs, kMinPeriodUs, kMaxPeriodUs);
    return periodUs_;
  }

  bool startStreaming() override {
    std::lock_guard<std::mutex> lock(mutex_);
    if (streaming_) return true;
    BITMAPINFOHEADER h;
    std::memcpy(&h, block_.data(), sizeof(h));
    if (encoder_.Begin(h, kJpegQuality) != kIcOk) return false;
    const size_t capacity = std::max<size_t>(encoder_.MaxFrameSize(), h.biSizeImage);
    for (auto& b : buffers_) {
      b.data.reset(new (std::nothrow) uint8_t[capacity]);
      b.capacity = b.data ? capacity : 0;
      b.busy = false;
      if (!b.data) {
        encoder_.End();
        return false;
      }
    }
    const size_t pictureBytes = static_cast<size_t>(width_) * 3 * static_cast<size_t>(height_);
    picture_.reset(new (std::nothrow) uint8_t[pictureBytes]);
    if (!picture_) {
      encoder_.End();
      return false;
    }
    // Raw formats: after a buffer holds the still picture, only the rows of the code band are encoded
    // again for each frame (MJPG is encoded whole).
    bandOk_ = false;
    bandHeight_ = FrameCodeBandHeight(width_, height_);
    if (h.biCompression != makeFourCC('M', 'J', 'P', 'G') && bandHeight_ > 0 && bandHeight_ % 2 == 0) {
      BITMAPINFOHEADER bh = h;
      bh.biHeight = h.biHeight < 0 ? -bandHeight_ : bandHeight_;
      bh.biSizeImage = static_cast<DWORD>(FrameBytes(kFormats[formatIndex_], width_, bandHeight_));
      if (bandEncoder_.Begin(bh, kJpegQuality) == kIcOk) {
        bandCapacity_ = std::max<size_t>(bandEncoder_.MaxFrameSize(), bh.biSizeImage);
        band_.reset(new (std::nothrow) uint8_t[bandCapacity_]);
        bandOk_ = band_ != nullptr;
        if (!bandOk_) bandEncoder_.End();
      }
    }
    drawnGeneration_ = UINT64_MAX;
    streaming_ = true;
    started_ = false;
    nextSlot_ = 0;
    return true;
  }

  // Frames are paced on absolute deadlines: slot n is due at start + n periods. The frame of the slot is
  // drawn and encoded before its deadline, so that its delivery waits only for the clock, not for the
  // encoder. The wait is one absolute wait on CLOCK_MONOTONIC (steady_clock's clock: the condition
  // variable waits with pthread_cond_clockwait, the timer clock_nanosleep with TIMER_ABSTIME would use),
  // which interrupt() can end; a second wake-up close to the deadline would meet the scheduler twice.
  WaitResult waitFrame(CaptureFrame* frame, int timeoutMs) override {
    std::unique_lock<std::mutex> lock(mutex_);
    if (!streaming_) return WaitResult::kError;
    const auto now = Clock::now();
    if (!started_) {
      started_ = true;
      start_ = now;
    }
    const auto period = std::chrono::microseconds(periodUs_);
    const auto deadline = now + std::chrono::milliseconds(std::max(timeoutMs, 0));
    // The slot this call delivers: the next one, or for a caller that came late the newest one due (the
    // sequence numbers it skipped are the frames lost).
    const uint64_t sequence = std::max<uint64_t>(slotAt(now, period), nextSlot_);
    const auto due = start_ + period * static_cast<int64_t>(sequence);
    if (due > deadline) {
      // Not due within the time-out: nothing to draw yet.
      while (!interrupted_ && Clock::now() < deadline) wake_.wait_until(lock, deadline);
      return takeInterrupt() ? WaitResult::kInterrupted : WaitResult::kTimeout;
    }

    Buffer* buffer = nullptr;
    int index = 0;
    for (auto& b : buffers_) {
      if (!b.busy) {
        buffer = &b;
        break;
      }
      ++index;
    }
    if (buffer == nullptr) return WaitResult::kError;  // every buffer is held by the caller
    if (takeInterrupt()) return WaitResult::kInterrupted;
    buffer->busy = true;
    const TestPatternSettings settings = settings_;
    const uint64_t generation = generation_;
    lock.unlock();  // draw and encode without holding the lock (the host may change a setting)
    if (!draw(*buffer, settings, generation, sequence)) {
      releaseBuffer(index);
      return WaitResult::kError;
    }
    const auto ready = Clock::now();
    lock.lock();
    // A frame that took longer to draw than its deadline left goes out at once, late, with its own
    // number; the next call takes the newest slot then, and the ones passed meanwhile are lost.
    while (!interrupted_ && Clock::now() < due) wake_.wait_until(lock, due);
    if (takeInterrupt()) {
      lock.unlock();
      releaseBuffer(index);
      return WaitResult::kInterrupted;
    }
    nextSlot_ = sequence + 1;
    lock.unlock();
    frame->data = buffer->data.get();
    frame->bytesUsed = buffer->size;
    frame->bufferLength = buffer->capacity;
    frame->sequence = sequence;
    // Stamped like a camera's buffer, at the end of its exposure: the slot's deadline, the moment the
    // frame exists (or, drawn late, the moment it was ready). The time the streaming thread takes to
    // wake up after it counts in the frame's delay, as a camera's dequeue latency does.
    frame->timestampUs =
        std::chrono::duration_cast<std::chrono::microseconds>(std::max(due, ready).time_since_epoch())
            .count();
    frame->keyFrame = true;
    frame->bufferIndex = index;
    return WaitResult::kFrame;
  }

  void releaseFrame(const CaptureFrame& frame) override { releaseBuffer(frame.bufferIndex); }

  void interrupt() override {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      interrupted_ = true;
    }
    wake_.notify_all();
  }

  void stopStreaming() override {
    std::lock_guard<std::mutex> lock(mutex_);
    if (!streaming_) return;
    streaming_ = false;
    interrupted_ = false;
    encoder_.End();
    if (bandOk_) bandEncoder_.End();
    bandOk_ = false;
    for (auto& b : buffers_) {
      b.busy = false;
      b.generation = UINT64_MAX;
    }
  }

  // It paces any period; the dialog offers the common rates.
  std::vector<std::pair<uint32_t, uint32_t>> frameIntervals() const override {
    return {{1, 30}, {1, 25}, {1, 15}, {1, 10}, {1, 5}};
  }

  bool isStreaming() const override {
    std::lock_guard<std::mutex> lock(mutex_);
    return streaming_;
  }

  std::vector<DriverControl> controls() const override {
    std::lock_guard<std::mutex> lock(mutex_);
    std::vector<DriverControl> list(3);
    list[0].id = "pattern";
    list[0].label = "Pattern";
    list[0].kind = DriverControl::Kind::Choice;
    list[0].choices.assign(std::begin(kPatternNames), std::end(kPatternNames));
    list[0].maximum = static_cast<int64_t>(list[0].choices.size()) - 1;
    list[0].value = static_cast<int64_t>(settings_.pattern);
    list[1].id = "overlay";
    list[1].label = "Offer an overlay";
    list[1].kind = DriverControl::Kind::Boolean;
    list[1].maximum = 1;
    list[1].value = settings_.overlay ? 1 : 0;
    list[2].id = "framecode";
    list[2].label = "Frame number code";
    list[2].kind = DriverControl::Kind::Boolean;
    list[2].maximum = 1;
    list[2].defaultValue = 1;
    list[2].value = settings_.frameCode ? 1 : 0;
    return list;
  }

  bool setControl(const std::string& id, int64_t value) override {
    std::lock_guard<std::mutex> lock(mutex_);
    if (!ApplySetting(&settings_, id, value)) return false;
    ++generation_;  // the still picture changes
    return true;
  }

 private:
  struct Buffer {
    std::unique_ptr<uint8_t[]> data;
    size_t capacity = 0;
    bool busy = false;
    size_t size = 0;                   // bytes of the frame it holds
    uint64_t generation = UINT64_MAX;  // settings the still picture in it was drawn with
  };

  // Copies the encoded band (the picture's top rows) into its place in a frame of the current format.
  void spliceBand(uint8_t* frame) const {
    const FormatDef& f = kFormats[formatIndex_];
    const size_t w = static_cast<size_t>(width_), h = static_cast<size_t>(height_);
    const size_t bh = static_cast<size_t>(bandHeight_);
    const uint8_t* band = band_.get();
    switch (f.compression) {
      case makeFourCC('I', '4', '2', '0'):
      case makeFourCC('N', 'V', '1', '2'): {
        const size_t cw = (w + 1) / 2, ch = (h + 1) / 2, cbh = bh / 2;
        std::memcpy(frame, band, w * bh);
        if (f.compression == makeFourCC('N', 'V', '1', '2')) {
          std::memcpy(frame + w * h, band + w * bh, 2 * cw * cbh);
        } else {
          std::memcpy(frame + w * h, band + w * bh, cw * cbh);
          std::memcpy(frame + w * h + cw * ch, band + w * bh + cw * cbh, cw * cbh);
        }
        break;
      }
      default: {
        // Packed rows; a bottom-up DIB stores the picture's top rows last.
        const size_t row = static_cast<size_t>(FrameBytes(f, width_, 1));
        const bool bottomUp = (f.compression == BI_RGB || f.compression == BI_BITFIELDS) && !f.topDown;
        std::memcpy(frame + (bottomUp ? (h - bh) * row : 0), band, bh * row);
        break;
      }
    }
  }

  void setFormatIndex(int index, int width, int height) {
    std::lock_guard<std::mutex> lock(mutex_);
    setFormatIndexLocked(index, width, height);
  }
  void setFormatIndexLocked(int index, int width, int height) {
    formatIndex_ = index;
    width_ = width;
    height_ = height;
    block_ = MakeBlock(kFormats[index], width, height);
  }

  void releaseBuffer(int index) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (index >= 0 && index < static_cast<int>(std::size(buffers_))) buffers_[index].busy = false;
  }

  // Draws the picture of frame sequence into picture_ (top row first, B,G,R). The still patterns are
  // drawn again only when a setting changed.
  void render(const TestPatternSettings& s, uint64_t sequence, uint64_t generation) {
    const size_t stride = static_cast<size_t>(width_) * 3;
    uint8_t* pic = picture_.get();
    if (s.pattern == TestPattern::kMovingBox || generation != drawnGeneration_) {
      drawPattern(s.pattern, pic, stride, sequence);
      drawnGeneration_ = generation;
    }
    if (s.frameCode)
      DrawFrameCode(pic, static_cast<ptrdiff_t>(stride), width_, height_, static_cast<uint32_t>(sequence));
  }

  void drawPattern(TestPattern pattern, uint8_t* pic, size_t stride, uint64_t sequence) {
    const int w = width_, h = height_;
    switch (pattern) {
      case TestPattern::kColourBars: {
        static const uint8_t bars[8][3] = {{255, 255, 255}, {0, 255, 255}, {255, 255, 0}, {0, 255, 0},
                                           {255, 0, 255},   {0, 0, 255},   {255, 0, 0},   {0, 0, 0}};
        for (int i = 0; i < 8; ++i)
          FillRect(pic, stride, w * i / 8, 0, w * (i + 1) / 8, h, bars[i][0], bars[i][1], bars[i][2]);
        break;
      }
      case TestPattern::kGradient:
        for (int y = 0; y < h; ++y) {
          uint8_t* p = pic + static_cast<size_t>(y) * stride;
          for (int x = 0; x < w; ++x, p += 3) {
            p[0] = 128;
            p[1] = static_cast<uint8_t>(y * 255 / std::max(h - 1, 1));
            p[2] = static_cast<uint8_t>(x * 255 / std::max(w - 1, 1));
          }
        }
        break;
      case TestPattern::kCheckerboard: {
        const int cell = std::max(w / 20, 4);
        for (int y = 0; y < h; ++y) {
          uint8_t* p = pic + static_cast<size_t>(y) * stride;
          for (int x = 0; x < w; ++x, p += 3) {
            const uint8_t v = ((x / cell + y / cell) & 1) ? 224 : 32;
            p[0] = p[1] = p[2] = v;
          }
        }
        break;
      }
      case TestPattern::kMovingBox: {
        FillRect(pic, stride, 0, 0, w, h, 96, 96, 96);
        const int box = std::max(h / 4, 8);
        const int travel = std::max(w - box, 1);
        const int x = static_cast<int>((sequence * 4) % static_cast<uint64_t>(2 * travel));
        const int left = x < travel ? x : 2 * travel - x;
        FillRect(pic, stride, left, (h - box) / 2, left + box, (h - box) / 2 + box, 0, 0, 255);
        break;
      }
    }
  }

  mutable std::mutex mutex_;
  std::condition_variable wake_;
  TestPatternSettings settings_;
  int formatIndex_ = 0;
  int width_ = 640, height_ = 480;
  std::vector<uint8_t> block_;
  uint32_t periodUs_ = 33333;

  // Streaming state.
  bool streaming_ = false;
  bool interrupted_ = false;
  bool started_ = false;
  Clock::time_point start_;
  uint64_t nextSlot_ = 0;

  uint64_t slotAt(Clock::time_point t, std::chrono::microseconds period) const {
    return t <= start_ ? 0 : static_cast<uint64_t>((t - start_) / period);
  }

  // Under mutex_: whether an interrupt is pending (and clears it).
  bool takeInterrupt() {
    if (!interrupted_) return false;
    interrupted_ = false;
    return true;
  }

  // The picture of a slot into the buffer (the whole frame, or only the code band of a still one).
  bool draw(Buffer& buffer, const TestPatternSettings& settings, uint64_t generation, uint64_t sequence) {
    const bool moving = settings.pattern == TestPattern::kMovingBox;
    const ptrdiff_t stride = static_cast<ptrdiff_t>(width_) * 3;
    if (moving || !bandOk_ || buffer.generation != generation) {
      render(settings, sequence, generation);
      size_t size = 0;
      if (encoder_.Encode(picture_.get(), stride, buffer.data.get(), buffer.capacity, &size) != kIcOk)
        return false;
      buffer.size = size;
      buffer.generation = moving ? UINT64_MAX : generation;
    } else if (settings.frameCode) {
      // The buffer holds the still picture with an older code: only the band is new.
      DrawFrameCode(picture_.get(), stride, width_, height_, static_cast<uint32_t>(sequence));
      size_t size = 0;
      if (bandEncoder_.Encode(picture_.get(), stride, band_.get(), bandCapacity_, &size) != kIcOk)
        return false;
      spliceBand(buffer.data.get());
    }
    return true;
  }
  Buffer buffers_[2];
  // Used by the streaming thread only (between startStreaming and stopStreaming).
  FrameEncoder encoder_;
  FrameEncoder bandEncoder_;
  bool bandOk_ = false;
  int bandHeight_ = 0;
  std::unique_ptr<uint8_t[]> band_;
  size_t bandCapacity_ = 0;
  std::unique_ptr<uint8_t[]> picture_;
  uint64_t drawnGeneration_ = UINT64_MAX;
  uint64_t generation_ = 0;  // counts setting changes (under mutex_)
};

class TestPatternFactory final : public CaptureDriverFactory {
 public:
  std::string name() const override { return kTestPatternName; }
  std::string version() const override { return kTestPatternVersion; }
  std::unique_ptr<CaptureDriver> open() const override { return MakeTestPatternDriver(); }

  VideoDevice describe() const override {
    VideoDevice d = CaptureDriverFactory::describe();
    d.isTestPattern = true;
    return d;
  }

  // Like a camera's control: every test pattern open in this process takes it at once, and those
  // opened afterwards start with it.
  bool changeControl(const VideoControl& control, int64_t value, std::string* error) const override {
    TestPatternSettings settings = TestPatternDefaults();
    if (!ApplySetting(&settings, control.name, value)) {
      if (error)
        *error = std::string(kTestPatternName) + " refused " + control.name + " = " + std::to_string(value);
      return false;
    }
    SetTestPatternDefaults(settings);
    std::lock_guard<std::mutex> lock(g_liveMutex);
    for (TestPatternDriver* d : g_live) d->setControl(control.name, value);
    return true;
  }
};

}  // namespace

void SetTestPatternDefaults(const TestPatternSettings& settings) {
  std::lock_guard<std::mutex> lock(g_defaultsMutex);
  g_defaults = settings;
}

TestPatternSettings TestPatternDefaults() {
  std::lock_guard<std::mutex> lock(g_defaultsMutex);
  return g_defaults;
}

std::unique_ptr<CaptureDriverFactory> MakeTestPatternFactory() {
  return std::make_unique<TestPatternFactory>();
}

std::unique_ptr<CaptureDriver> MakeTestPatternDriver() {
  return std::make_unique<TestPatternDriver>(TestPatternDefaults());
}

// ---------------------------------------------------------------------------------------------------
// The sequence code

int FrameCodeBandHeight(int width, int height) { return 2 * Geometry(width, height).cell; }

void DrawFrameCode(uint8_t* topRow, ptrdiff_t stride, int width, int height, uint32_t sequence) {
  const CodeGeometry g = Geometry(width, height);
  if (g.cell < 1) return;
  const uint32_t value = sequence & kFrameCodeMask;
  const uint32_t word = (value << 8) | CheckBits(value);
  // The band's margins left and right of the cells are black.
  for (int y = 0; y < 2 * g.cell; ++y) {
    uint8_t* row = topRow + y * stride;
    std::memset(row, 0, static_cast<size_t>(g.x0) * 3);
    std::memset(row + static_cast<size_t>(g.x0 + g.cell * kFrameCodeColumns) * 3, 0,
                static_cast<size_t>(width - g.x0 - g.cell * kFrameCodeColumns) * 3);
  }
  for (int bit = 0; bit < 32; ++bit) {
    const bool one = (word >> (31 - bit)) & 1;
    const int cx = g.x0 + (bit % kFrameCodeColumns) * g.cell;
    const int cy = (bit / kFrameCodeColumns) * g.cell;
    for (int y = cy; y < cy + g.cell; ++y)
      std::memset(topRow + y * stride + cx * 3, one ? 255 : 0, static_cast<size_t>(g.cell) * 3);
  }
}

bool ReadFrameCode(const uint8_t* topRow, ptrdiff_t stride, int width, int height, uint32_t* sequence) {
  const CodeGeometry g = Geometry(width, height);
  if (g.cell < 4 || topRow == nullptr) return false;
  uint32_t word = 0;
  const int inner = g.cell / 4;  // sample the middle half of each cell
  for (int bit = 0; bit < 32; ++bit) {
    const int cx = g.x0 + (bit % kFrameCodeColumns) * g.cell;
    const int cy = (bit / kFrameCodeColumns) * g.cell;
    uint64_t sum = 0, count = 0;
    for (int y = cy + inner; y < cy + g.cell - inner; ++y) {
      const uint8_t* p = topRow + y * stride + (cx + inner) * 3;
      for (int x = cx + inner; x < cx + g.cell - inner; ++x, p += 3) sum += p[0] + p[1] + p[2], count += 3;
    }
    const uint64_t mean = count ? sum / count : 0;
    if (mean > 160) {
      word |= 1u << (31 - bit);
    } else if (mean >= 96) {
      return false;  // neither black nor white: no code here
    }
  }
  const uint32_t value = word >> 8;
  if (CheckBits(value) != (word & 0xFF)) return false;
  *sequence = value;
  return true;
}

bool ReadFrameCodeDib24(const uint8_t* bits, int width, int height, uint32_t* sequence) {
  if (bits == nullptr || width < 1 || height < 1) return false;
  const ptrdiff_t stride = static_cast<ptrdiff_t>(DibStride(width, 24));
  return ReadFrameCode(bits + stride * (height - 1), -stride, width, height, sequence);
}

}  // namespace tessaron
