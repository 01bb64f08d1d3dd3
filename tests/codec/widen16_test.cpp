// 16-bit RGB (RGB555 and RGB565) widened to 8 bits a channel by repeating each value's top bits below
// it, in every row kernel this CPU runs: full white is 255, black 0, and every level in between the
// replicated bits.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "codec/codec.h"
#include "pixel/convert.h"

namespace tessaron {
namespace {

// The value's bits written out, then its top bits again until there are eight: 5 bits 10110 ->
// 10110101.
int Replicated(unsigned v, int bits) {
  std::string s;
  for (int b = bits - 1; b >= 0; --b) s += (v >> b) & 1 ? '1' : '0';
  std::string out = s;
  while (out.size() < 8) out += s;
  return std::stoi(out.substr(0, 8), nullptr, 2);
}

TEST(Widen16, ReplicationTable) {
  struct Anchor {
    unsigned value;
    int bits, want;
  };
  for (const Anchor& a : {Anchor{0, 5, 0}, Anchor{31, 5, 255}, Anchor{16, 5, 132}, Anchor{1, 5, 8},
                          Anchor{0, 6, 0}, Anchor{63, 6, 255}, Anchor{32, 6, 130}, Anchor{1, 6, 4}})
    EXPECT_EQ(Replicated(a.value, a.bits), a.want) << a.value << "/" << a.bits;
}

// Rows wide enough for every vector path and its tail: pixel x holds level x % 32 (x % 64 for 565
// green) in each channel, with the channels' levels rotated apart.
TEST(Widen16, EveryKernelWidensEveryLevel) {
  constexpr int kWidth = 133;
  for (const RowKernels* k : RunnableKernels()) {
    for (const bool is565 : {false, true}) {
      SCOPED_TRACE(std::string(k->name) + (is565 ? " RGB565" : " RGB555"));
      std::vector<uint8_t> src(2 * kWidth), dst(3 * kWidth);
      std::vector<unsigned> b(kWidth), g(kWidth), r(kWidth);
      for (int x = 0; x < kWidth; ++x) {
        b[x] = x % 32;
        g[x] = is565 ? (x * 7) % 64 : (x * 7) % 32;
        r[x] = (x * 13 + 5) % 32;
        const unsigned word =
            is565 ? (r[x] << 11) | (g[x] << 5) | b[x] : 0x8000 | (r[x] << 10) | (g[x] << 5) | b[x];
        src[2 * x] = static_cast<uint8_t>(word & 0xFF);
        src[2 * x + 1] = static_cast<uint8_t>(word >> 8);
      }
      (is565 ? k->rgb565 : k->rgb555)(src.data(), dst.data(), kWidth);
      for (int x = 0; x < kWidth; ++x) {
        ASSERT_EQ(dst[3 * x], Replicated(b[x], 5)) << "blue at " << x;
        ASSERT_EQ(dst[3 * x + 1], Replicated(g[x], is565 ? 6 : 5)) << "green at " << x;
        ASSERT_EQ(dst[3 * x + 2], Replicated(r[x], 5)) << "red at " << x;
      }
    }
  }
}

}  // namespace
}  // namespace tessaron
