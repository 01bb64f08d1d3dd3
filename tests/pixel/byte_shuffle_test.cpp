// The byte shuffles: every version of the red/blue swap against the plain one, in place and from one
// buffer into another, at every width up to a few vector steps (the tails), touching nothing past the
// pixels; the 32-bit reorders; and the one processor probe.
#include "pixel/byte_shuffle.h"

#include <gtest/gtest.h>

#include <cstring>
#include <numeric>
#include <vector>

#include "pixel/cpu.h"

namespace tessaron {
namespace {

struct SwapVersion {
  const char* name;
  void (*swap)(const uint8_t*, uint8_t*, int);
  bool runnable;
};

std::vector<SwapVersion> Versions() {
  return {{"scalar", SwapRedBlue24Scalar, true},
          {"ssse3", SwapRedBlue24Ssse3, Cpu().ssse3},
          {"avx2", SwapRedBlue24Avx2, Cpu().avx2},
          {"dispatch",
           [](const uint8_t* s, uint8_t* d, int w) { SwapRedBlue24(s, d, static_cast<size_t>(w)); }, true}};
}

std::vector<uint8_t> Pattern(size_t n) {
  std::vector<uint8_t> v(n);
  for (size_t i = 0; i < n; ++i) v[i] = static_cast<uint8_t>(i * 7 + 3);
  return v;
}

TEST(ByteShuffleTest, RedBlueSwapOfEveryVersionAndWidth) {
  constexpr size_t kGuard = 64;
  for (const SwapVersion& v : Versions()) {
    if (!v.runnable) continue;
    for (int width = 0; width <= 100; ++width) {
      const size_t bytes = static_cast<size_t>(width) * 3;
      const std::vector<uint8_t> src = Pattern(bytes + kGuard);
      std::vector<uint8_t> want = src;
      for (size_t i = 0; i < bytes; i += 3) std::swap(want[i], want[i + 2]);

      std::vector<uint8_t> out(bytes + kGuard, 0xCD);
      v.swap(src.data(), out.data(), width);
      ASSERT_EQ(0, std::memcmp(out.data(), want.data(), bytes)) << v.name << " width " << width;
      for (size_t i = bytes; i < out.size(); ++i) ASSERT_EQ(out[i], 0xCD) << v.name << " width " << width;

      std::vector<uint8_t> inPlace = src;
      v.swap(inPlace.data(), inPlace.data(), width);
      ASSERT_EQ(inPlace, want) << v.name << " in place, width " << width;
    }
  }
}

TEST(ByteShuffleTest, Shuffle32ReordersEachPixel) {
  const uint8_t orders[][4] = {{3, 2, 1, 0}, {2, 1, 0, 3}, {1, 2, 3, 0}, {0, 1, 2, 3}};
  for (const auto& order : orders) {
    for (size_t count : {size_t{0}, size_t{1}, size_t{7}, size_t{8}, size_t{15}, size_t{16}, size_t{41}}) {
      std::vector<uint8_t> p = Pattern(count * 4 + 8);
      const std::vector<uint8_t> before = p;
      Shuffle32(p.data(), count, order);
      for (size_t i = 0; i < count; ++i)
        for (int k = 0; k < 4; ++k) ASSERT_EQ(p[4 * i + k], before[4 * i + order[k]]) << count << " " << i;
      for (size_t i = count * 4; i < p.size(); ++i) ASSERT_EQ(p[i], before[i]);
    }
  }
}

TEST(ByteShuffleTest, OneProbeAnswersAlike) {
  const CpuFeatures& a = Cpu();
  EXPECT_EQ(&a, &Cpu());
#if defined(__x86_64__)
  EXPECT_TRUE(a.sse2);  // every x86-64 processor has it
#endif
  // The sets imply one another in this order on every processor made.
  EXPECT_TRUE(!a.avx2 || a.sse41);
  EXPECT_TRUE(!a.sse41 || a.ssse3);
  EXPECT_TRUE(!a.ssse3 || a.sse2);
}

}  // namespace
}  // namespace tessaron
