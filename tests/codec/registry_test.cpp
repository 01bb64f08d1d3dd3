// The registry's own rules: registration order, handler hints, aliases and case, and the DIB spellings.
#include <gtest/gtest.h>

#include "codec/codec.h"

namespace tessaron {
namespace {

// A decompressor that only tells which codec made it.
struct Marker final : Decompressor {
  explicit Marker(FOURCC h) : handler(h) {}
  CodecResult Begin(const BITMAPINFOHEADER*, size_t, const BITMAPINFOHEADER*) override { return kIcOk; }
  CodecResult Decompress(const void*, size_t, void*, size_t) override { return kIcOk; }
  CodecResult End() override { return kIcOk; }
  FOURCC Handler() const override { return handler; }
  FOURCC handler;
};

// A codec that claims every BI_RGB 24-bit input, to see which one locate picks.
class Claiming final : public Codec {
 public:
  explicit Claiming(FOURCC h) : handler_(h) {}
  CodecInfo Info() const override { return {handler_, "claim", "claims 24-bit", false, true, false}; }
  std::vector<FOURCC> Aliases() const override { return {makeFourCC('A', 'L', 'T', '1')}; }
  CodecResult DecompressQuery(const BITMAPINFOHEADER* in, size_t, const BITMAPINFOHEADER*) const override {
    return in->biBitCount == 24 ? kIcOk : kIcErrBadFormat;
  }
  std::unique_ptr<Decompressor> CreateDecompressor() const override {
    return std::make_unique<Marker>(handler_);
  }
  static const BITMAPINFOHEADER& in24() {
    static const BITMAPINFOHEADER h{40, 4, 4, 1, 24, BI_RGB, 64, 0, 0, 0, 0};
    return h;
  }

 private:
  FOURCC handler_;
};

// Catches: a later registration overriding the built-ins, a handler hint ignored (the AVI reader
// passes the stream's handler), aliases and lower-case codes not found, handler 0 not the DIB codec.
TEST(Registry, OrderHintsAliasesAndCase) {
  CodecRegistry reg;
  EXPECT_EQ(reg.Find(0), nullptr);
  reg.RegisterBuiltins();
  const FOURCC claim = makeFourCC('C', 'L', 'M', '1');
  reg.Register(std::make_unique<Claiming>(claim));
  const BITMAPINFOHEADER& in = Claiming::in24();
  auto first = reg.LocateDecompressor(&in, sizeof(in), &in);
  ASSERT_TRUE(first);
  EXPECT_EQ(first->Handler(), kFccDIB);  // built-ins first
  auto hinted = reg.LocateDecompressor(&in, sizeof(in), &in, makeFourCC('a', 'l', 't', '1'));
  ASSERT_TRUE(hinted);
  EXPECT_EQ(hinted->Handler(), claim);  // the hinted codec first
  BITMAPINFOHEADER in16 = in;
  in16.biBitCount = 16;
  auto fallback = reg.LocateDecompressor(&in16, sizeof(in16), &in, claim);
  ASSERT_TRUE(fallback);
  EXPECT_EQ(fallback->Handler(), kFccDIB);  // then every other
  EXPECT_EQ(reg.Find(makeFourCC('c', 'l', 'm', '1'))->Info().handler, claim);
  EXPECT_EQ(reg.Find(makeFourCC('a', 'l', 't', '1'))->Info().handler, claim);
  for (FOURCC dib : {FOURCC{0}, kFccDIB, makeFourCC('d', 'i', 'b', ' '), makeFourCC('R', 'G', 'B', ' '),
                     makeFourCC('R', 'A', 'W', ' ')}) {
    ASSERT_NE(reg.Find(dib), nullptr);
    EXPECT_EQ(reg.Find(dib)->Info().handler, kFccDIB);
  }
  EXPECT_EQ(reg.EnumerateCodecs().size(), 4u);
  EXPECT_EQ(reg.EnumerateCodecs().back().handler, claim);
  // Compressors only; the claiming codec compresses nothing.
  for (const auto& i : reg.EnumerateCompressors()) EXPECT_NE(i.handler, claim);
}

TEST(Registry, ProcessRegistryHasTheBuiltinsFirst) {
  const auto list = CodecRegistry::Instance().EnumerateCodecs();
  ASSERT_GE(list.size(), 3u);
  EXPECT_EQ(list[0].handler, kFccDIB);
  EXPECT_EQ(list[1].handler, kFccYUY2);
  EXPECT_EQ(list[2].handler, kFccMJPG);
}

TEST(Formats, FrameSizes) {
  auto size = [](int w, int h, int bits, DWORD c) {
    BITMAPINFOHEADER b{40, w, h, 1, static_cast<WORD>(bits), c, 0, 0, 0, 0, 0};
    return FormatFrameSize(b);
  };
  EXPECT_EQ(size(641, 3, 24, BI_RGB), 1924u * 3);
  EXPECT_EQ(size(641, -3, 24, BI_RGB), 1924u * 3);
  EXPECT_EQ(size(3, 3, 8, BI_RGB), 12u);
  EXPECT_EQ(size(641, 3, 16, kFccYUY2), 321u * 4 * 3);
  EXPECT_EQ(size(3, 3, 12, kFccI420), 9u + 2 * 4);
  EXPECT_EQ(size(641, 3, 12, kFccNV12), 641u * 3 + 2 * 321 * 2);
  EXPECT_EQ(size(3, 3, 8, kFccY800), 9u);
  EXPECT_EQ(size(64, 48, 24, kFccMJPG), 0u);  // no fixed size
  EXPECT_EQ(size(0, 48, 24, BI_RGB), 0u);
  EXPECT_EQ(size(70000, 48, 24, BI_RGB), 0u);
  EXPECT_EQ(size(64, 48, 4, BI_RGB), 0u);
}

}  // namespace
}  // namespace tessaron
