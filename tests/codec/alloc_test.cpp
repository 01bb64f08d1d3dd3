// The stream callback decompresses once per frame and must allocate nothing: every raw decompressor
// and the compressors are checked with a counting operator new around their per-frame calls.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <new>
#include <vector>

#include "codec/codec.h"

// AddressSanitizer keeps its own operator new; counting is done in the ordinary builds only.
#if defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer) || __has_feature(memory_sanitizer)
#define TESS_SANITIZED 1
#endif
#endif
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__) || defined(TESS_SANITIZED)
// The operators below are then left out, the counter stays at 0, and the tests skip themselves
// instead of passing without having counted.
#define TESS_COUNT_ALLOCATIONS 0
#else
#define TESS_COUNT_ALLOCATIONS 1
#endif

namespace {
// Atomic because the operators below serve the whole program, whichever thread allocates.
std::atomic<long> g_allocations{0};
}  // namespace

#if TESS_COUNT_ALLOCATIONS
void* operator new(std::size_t n) {
  g_allocations.fetch_add(1, std::memory_order_relaxed);
  // malloc may return null for a size of 0, but operator new must return a valid pointer, so one
  // byte is asked for instead.
  if (void* p = std::malloc(n == 0 ? 1 : n)) return p;
  throw std::bad_alloc();
}
// Goes through the single form, so an array allocation is counted once and fails in the same way.
void* operator new[](std::size_t n) { return operator new(n); }
// The memory comes from malloc, so each form of delete, sized or not, must hand it to free.
void operator delete(void* p) noexcept { std::free(p); }
void operator delete[](void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }
void operator delete[](void* p, std::size_t) noexcept { std::free(p); }
#endif

namespace tessaron {
namespace {

TEST(PerFrame, DecompressAllocatesNothing) {
  if (!TESS_COUNT_ALLOCATIONS) GTEST_SKIP() << "allocation counting is off under sanitizers";
  const DWORD formats[][2] = {{BI_RGB, 24},   {BI_RGB, 16},   {BI_RGB, 32},   {BI_BITFIELDS, 16},
                              {kFccYUY2, 16}, {kFccUYVY, 16}, {kFccYVYU, 16}, {kFccI420, 12},
                              {kFccYV12, 12}, {kFccNV12, 12}, {kFccY800, 8},  {BI_RGB, 8}};
  // An odd width and height bring in row padding and half-size colour planes that do not divide
  // evenly: 97 pixels are 291 bytes in 24-bit form, padded to 292.
  const int w = 97, h = 11;
  for (const auto& f : formats) {
    for (int outBits : {24, 32, 16}) {
      BITMAPINFOHEADER in{40, w, h, 1, static_cast<WORD>(f[1]), f[0], 0, 0, 0, 0, 0};
      BITMAPINFOHEADER out{40, w, h, 1, static_cast<WORD>(outBits), BI_RGB, 0, 0, 0, 0, 0};
      auto d = CodecRegistry::Instance().LocateDecompressor(&in, sizeof(in), &out);
      ASSERT_TRUE(d) << f[0];
      ASSERT_EQ(d->Begin(&in, sizeof(in), &out), kIcOk);
      std::vector<uint8_t> src(FormatFrameSize(in), 0x5A), dst(((w * outBits + 31) / 32) * 4 * h);
      // Read only after Begin and after both buffers exist, since those may allocate; from here on
      // just the per-frame calls are counted.
      const long before = g_allocations.load();
      // Three frames, so that an allocation made only at the first frame or only at later ones is
      // caught.
      for (int i = 0; i < 3; ++i)
        ASSERT_EQ(d->Decompress(src.data(), src.size(), dst.data(), dst.size()), kIcOk);
      EXPECT_EQ(g_allocations.load(), before) << "format " << f[0] << "/" << f[1] << " to " << outBits;
    }
  }
}

TEST(PerFrame, CompressAndEncodeAllocateNothing) {
  if (!TESS_COUNT_ALLOCATIONS) GTEST_SKIP() << "allocation counting is off under sanitizers";
  const int w = 64, h = 48;
  BITMAPINFOHEADER in{40, w, h, 1, 24, BI_RGB, 0, 0, 0, 0, 0};
  // A row of 64 pixels is 192 bytes, already a multiple of 4, so w * 3 is the full stride here and
  // in the encoder loop below.
  std::vector<uint8_t> dib(w * 3 * h, 0x33);
  for (FOURCC fcc : {kFccDIB, kFccMJPG}) {
    auto c = CodecRegistry::Instance().Find(fcc)->CreateCompressor();
    ASSERT_EQ(c->Begin(&in, sizeof(in), {}), kIcOk);
    // One frame object serves all three calls, as it lives outside the counted part.
    CompressedFrame f;
    const long before = g_allocations.load();
    for (int i = 0; i < 3; ++i) ASSERT_EQ(c->Compress(dib.data(), dib.size(), false, &f), kIcOk);
    EXPECT_EQ(g_allocations.load(), before) << fcc;
  }
  for (DWORD target : {kFccYUY2, kFccNV12, kFccMJPG, BI_RGB}) {
    FrameEncoder e;
    BITMAPINFOHEADER t{40, w, h, 1, 16, target, 0, 0, 0, 0, 0};
    // The header above says 16 bits for each target, which does not fit BI_RGB here: that target
    // is meant as 24-bit.
    if (target == BI_RGB) t.biBitCount = 24;
    ASSERT_EQ(e.Begin(t), kIcOk);
    // The output size is asked for after Begin, which is what tells the encoder its target format.
    std::vector<uint8_t> out(e.MaxFrameSize());
    size_t n = 0;
    const long before = g_allocations.load();
    for (int i = 0; i < 3; ++i) ASSERT_EQ(e.Encode(dib.data(), w * 3, out.data(), out.size(), &n), kIcOk);
    EXPECT_EQ(g_allocations.load(), before) << target;
  }
}

}  // namespace
}  // namespace tessaron
