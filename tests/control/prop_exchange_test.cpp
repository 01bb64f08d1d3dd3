// The two property media on their own: layout, round trips, missing keys, damaged input.
#include "tessaron/prop_exchange.h"

#include <gtest/gtest.h>

#include <random>

namespace tessaron {
namespace {

// The defaults matter to the tests: a field that an exchange does not fill keeps its value from
// here, so a load is checked with values that differ from these.
struct Values {
  DWORD version = 0x00010000;
  SIZE extent{384, 288};
  BOOL b = TRUE;
  LONG l = -7;
  short s = 1;
};

// One function both saves and loads, depending on the mode of px. The order of the calls is the
// order of the binary stream, and the && chain stops at the first failure, so the fields after it
// stay untouched.
bool Exchange(PropExchange& px, Values& v) {
  return px.ExchangeVersion(v.version) && px.ExchangeExtent(v.extent) && px.ExchangeBool("B", v.b) &&
         px.ExchangeLong("L", v.l) && px.ExchangeShort("S", v.s);
}

TEST(BinaryPropExchange, LayoutIsMagicVersionExtentThenValues) {
  std::vector<uint8_t> out;
  BinaryPropExchange save(out);
  Values v;
  ASSERT_TRUE(Exchange(save, v));
  // Numbers are stored low byte first: 384 is 0x0180, hence 80 01 00 00. The short takes two bytes
  // and the other numbers four each, 26 bytes with the magic.
  const std::vector<uint8_t> expected = {'T',  'S',  'P',  'X',  0x00, 0x00, 0x01, 0x00,  // version 1.0
                                         0x80, 0x01, 0,    0,    0x20, 0x01, 0,    0,     // 384, 288
                                         1,    0,    0,    0,                             // TRUE
                                         0xF9, 0xFF, 0xFF, 0xFF,                          // -7
                                         1,    0};                                        // 1
  EXPECT_EQ(out, expected);
}

TEST(BinaryPropExchange, EveryTruncationFailsAndTheWholeStreamLoads) {
  std::vector<uint8_t> out;
  BinaryPropExchange save(out);
  Values v;
  v.extent = {640, 480};
  v.l = 123456;
  v.s = -2;
  v.b = FALSE;
  ASSERT_TRUE(Exchange(save, v));
  // Each proper prefix is tried, from 0 bytes up to 25 of the 26, where only the last byte of the
  // short is cut off.
  for (size_t n = 0; n < out.size(); ++n) {
    BinaryPropExchange load(out.data(), n);
    Values w;
    EXPECT_FALSE(Exchange(load, w)) << n;
  }
  BinaryPropExchange load(out.data(), out.size());
  Values w;
  ASSERT_TRUE(Exchange(load, w));
  EXPECT_EQ(w.extent.cx, 640);
  EXPECT_EQ(w.extent.cy, 480);
  EXPECT_EQ(w.b, FALSE);
  EXPECT_EQ(w.l, 123456);
  EXPECT_EQ(w.s, -2);
  EXPECT_EQ(load.Consumed(), out.size());
}

TEST(BinaryPropExchange, RefusesWrongMagicNewerMajorAndNonTruthValues) {
  std::vector<uint8_t> out;
  BinaryPropExchange save(out);
  Values v;
  ASSERT_TRUE(Exchange(save, v));
  auto fails = [](std::vector<uint8_t> bytes) {
    BinaryPropExchange load(bytes.data(), bytes.size());
    Values w;
    return !Exchange(load, w);
  };
  auto bad = out;
  bad[0] = 'X';
  EXPECT_TRUE(fails(bad));
  bad = out;
  // The version occupies bytes 4 to 7, low byte first, so byte 6 is the low byte of the major word
  // and the value becomes 0x00020000.
  bad[6] = 2;  // version 2.0
  EXPECT_TRUE(fails(bad));
  bad = out;
  // Offset 16 is 4 bytes of magic, 4 of version and 8 of extent.
  bad[16] = 5;  // BOOL 5
  EXPECT_TRUE(fails(bad));
  bad = out;
  // This makes 0x00010007: the major word is still 1, and a different minor word alone does not
  // refuse the stream.
  bad[4] = 7;  // an older minor version of 1.x / 0.x is read
  EXPECT_FALSE(fails(bad));
  BinaryPropExchange none(nullptr, 10);
  Values w;
  EXPECT_FALSE(Exchange(none, w));
}

TEST(PropertyBag, RoundTripAndOneLinePerKey) {
  PropertyBag save;
  Values v;
  ASSERT_TRUE(Exchange(save, v));
  LONG again = 99;
  save.ExchangeLong("L", again);  // written twice: one line, the last value
  // Lines keep the order in which their keys were first written, so the second L replaces -7 in
  // place. 65536 is 0x00010000 in decimal.
  EXPECT_EQ(save.Text(), "_Version=65536\n_ExtentX=384\n_ExtentY=288\nB=1\nL=99\nS=1\n");
  PropertyBag load(save.Text());
  ASSERT_TRUE(load.Valid());
  Values w;
  w.l = 0;
  w.b = FALSE;
  ASSERT_TRUE(Exchange(load, w));
  EXPECT_EQ(w.l, 99);
  EXPECT_EQ(w.b, TRUE);
}

TEST(PropertyBag, MissingKeysKeepTheCallersValues) {
  PropertyBag load("# only one\r\nL=5\r\n\r\n");
  ASSERT_TRUE(load.Valid());
  Values w;
  w.s = 1;
  ASSERT_TRUE(Exchange(load, w));
  EXPECT_EQ(w.l, 5);
  EXPECT_EQ(w.s, 1);
  EXPECT_EQ(w.extent.cx, 384);
  EXPECT_EQ(w.version, 0x00010000u);
}

TEST(PropertyBag, DamagedTextFails) {
  // A text may be refused by the parser or later by the exchange. 40000 exceeds a short's 32767,
  // and 131072 is 0x00020000, a newer major version.
  for (const char* text : {"L", "=5", "L 5", "\x01=3", "L=5x", "L=99999999999", "S=40000",
                           "L=", "_Version=131072", "_ExtentX=abc"}) {
    PropertyBag load(text);
    Values w;
    EXPECT_FALSE(load.Valid() && Exchange(load, w)) << text;
  }
}

TEST(PropertyBag, RandomBytesNeverCrash) {
  // The fixed seed gives the same 500 inputs on each run, so a crash can be repeated.
  std::mt19937 rng(7);
  for (int round = 0; round < 500; ++round) {
    std::string text(rng() % 64, '\0');
    for (char& ch : text) ch = static_cast<char>(rng() % 256);
    PropertyBag load(text);
    Values w;
    (void)(load.Valid() && Exchange(load, w));
    std::vector<uint8_t> bytes(text.begin(), text.end());
    BinaryPropExchange bin(bytes.data(), bytes.size());
    (void)Exchange(bin, w);
  }
}

}  // namespace
}  // namespace tessaron
