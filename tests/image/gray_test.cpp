// Gray conversion: the formula's fixed points, the row routine against the strict formula for every one
// of the 2^24 colours (each kernel), and the image operations built on it.
#include "pixel/gray.h"

#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "image/image_class.h"
#include "pixel/gray_kernels.h"

namespace tessaron {
namespace {

// The formula written independently of GrayOf: volatile forces every product and sum to a rounded
// double in this translation unit whatever the compiler's contraction setting.
int StrictGray(int b, int g, int r) {
  volatile double pg = 0.587 * g;
  volatile double pr = 0.299 * r;
  volatile double pb = 0.114 * b;
  volatile double s = pg + pr;
  volatile double t = s + pb;
  return static_cast<int>(t);
}

struct GrayCase {
  int b, g, r, gray;
};

TEST(GrayFormula, KnownColours) {
  const GrayCase cases[] = {
      {0, 0, 255, 76}, {0, 255, 0, 149},     {255, 0, 0, 29}, {255, 255, 255, 255},
      {0, 0, 0, 0},    {128, 128, 128, 127}, {1, 1, 1, 0},    {10, 20, 30, 21},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << "bgr " << c.b << "," << c.g << "," << c.r);
    EXPECT_EQ(GrayOf(c.b, c.g, c.r), c.gray);
    EXPECT_EQ(StrictGray(c.b, c.g, c.r), c.gray);
    uint8_t px[3] = {static_cast<uint8_t>(c.b), static_cast<uint8_t>(c.g), static_cast<uint8_t>(c.r)};
    uint8_t out = 0xAA;
    BgrToGrayRows(px, 3, &out, 1, 1, 1);
    EXPECT_EQ(out, c.gray);
  }
}

TEST(GrayRows, NegativeStridesWalkRowsBackwards) {
  const int w = 70, h = 5;
  std::vector<uint8_t> src(size_t{3} * w * h);
  for (size_t i = 0; i < src.size(); ++i) src[i] = static_cast<uint8_t>(i * 131 + 7);
  std::vector<uint8_t> forward(size_t{1} * w * h), backward(forward.size());
  BgrToGrayRows(src.data(), 3 * w, forward.data(), w, w, h);
  // Last source row first, written to the last destination row first: the same picture.
  BgrToGrayRows(src.data() + size_t{3} * w * (h - 1), -3 * w, backward.data() + size_t{1} * w * (h - 1), -w,
                w, h);
  EXPECT_EQ(forward, backward);
  // Last source row into the first destination row: turned over.
  BgrToGrayRows(src.data() + size_t{3} * w * (h - 1), -3 * w, backward.data(), w, w, h);
  for (int y = 0; y < h; ++y) {
    EXPECT_EQ(
        std::memcmp(backward.data() + size_t{1} * w * y, forward.data() + size_t{1} * w * (h - 1 - y), w), 0);
  }
  // Nothing happens for empty sizes or null pointers.
  BgrToGrayRows(nullptr, 0, backward.data(), 0, 5, 1);
  BgrToGrayRows(src.data(), 0, nullptr, 0, 5, 1);
  BgrToGrayRows(src.data(), 0, backward.data(), 0, 0, 1);
  BgrToGrayRows(src.data(), 0, backward.data(), 0, -3, 1);
}

// All 2^24 colours as 65536 rows (one per G, R pair) of 256 pixels (B = 0..255), converted by each kernel
// and compared with the strict formula. The rows are long enough for the wide kernel's main loop and its
// tail, and every colour passes through both.
class GrayExhaustive : public testing::Test {
 protected:
  static void SetUpTestSuite() {
    source_ = new std::vector<uint8_t>();
    source_->resize((size_t{1} << 24) * 3);
    expected_ = new std::vector<uint8_t>(size_t{1} << 24);
    uint8_t* s = source_->data();
    for (int g = 0; g < 256; ++g) {
      for (int r = 0; r < 256; ++r) {
        uint8_t* row = s + ((g * 256 + r) * 256) * 3;
        for (int b = 0; b < 256; ++b) {
          row[3 * b] = static_cast<uint8_t>(b);
          row[3 * b + 1] = static_cast<uint8_t>(g);
          row[3 * b + 2] = static_cast<uint8_t>(r);
          (*expected_)[(g * 256 + r) * 256 + b] = static_cast<uint8_t>(StrictGray(b, g, r));
        }
      }
    }
  }
  static void TearDownTestSuite() {
    delete source_;
    delete expected_;
  }
  using Kernel = void (*)(const uint8_t*, ptrdiff_t, uint8_t*, ptrdiff_t, int, int);
  static void Check(Kernel kernel, int width) {
    std::vector<uint8_t> out(expected_->size(), 0);
    // Rows of `width` pixels laid end to end (stride 3 * width): each row also exercises the tail.
    const int rows = static_cast<int>(out.size() / width);
    kernel(source_->data(), 3 * ptrdiff_t{width}, out.data(), width, width, rows);
    const size_t done = size_t{1} * rows * width;
    kernel(source_->data() + 3 * done, 0, out.data() + done, 0, static_cast<int>(out.size() - done), 1);
    size_t mismatches = 0;
    for (size_t i = 0; i < out.size(); ++i) {
      if (out[i] != (*expected_)[i] && mismatches++ < 5) {
        ADD_FAILURE() << "colour bgr " << i % 256 << "," << (i >> 16) << "," << (i >> 8) % 256 << ": got "
                      << int(out[i]) << " want " << int((*expected_)[i]);
      }
    }
    EXPECT_EQ(mismatches, 0u);
  }
  static std::vector<uint8_t>* source_;
  static std::vector<uint8_t>* expected_;
};
std::vector<uint8_t>* GrayExhaustive::source_ = nullptr;
std::vector<uint8_t>* GrayExhaustive::expected_ = nullptr;

TEST_F(GrayExhaustive, AllColoursScalarKernel) { Check(&gray_detail::RowsScalar, 256); }

TEST_F(GrayExhaustive, AllColoursWideKernel) {
  if (!gray_detail::HaveAvx2()) GTEST_SKIP() << "no AVX2 on this processor";
  Check(&gray_detail::RowsAvx2, 256);
  Check(&gray_detail::RowsAvx2, 641);  // rows that end mid-group
}

TEST_F(GrayExhaustive, AllColoursSse41Kernel) {
  if (!gray_detail::HaveSse41()) GTEST_SKIP() << "no SSE4.1 on this processor";
  Check(&gray_detail::RowsSse41, 256);
  Check(&gray_detail::RowsSse41, 641);
}

TEST_F(GrayExhaustive, AllColoursDispatched) { Check(&BgrToGrayRows, 1920); }

// Gray pixels (B = G = R) take their own path in the wide kernel once a whole block of them was seen;
// pictures made of gray runs, single colour pixels inside gray areas and every gray level check it and
// its hand-over to the general path.
TEST(GrayKernels, GrayAreasRunsAndSingleColourPixels) {
  const int w = 1000, h = 96;
  std::vector<uint8_t> src(size_t{3} * w * h);
  uint32_t seed = 99;
  auto rnd = [&seed] {
    seed = seed * 1664525u + 1013904223u;
    return seed >> 8;
  };
  for (int y = 0; y < h; ++y) {
    uint8_t* row = src.data() + size_t{3} * w * y;
    int run = 0;
    bool gray = true;
    for (int x = 0; x < w; ++x) {
      uint8_t b, g, r;
      switch (y % 4) {
        case 0:  // all gray, every level
          b = g = r = static_cast<uint8_t>(x + 7 * y);
          break;
        case 1:  // gray runs of 1..120 pixels between colour runs
          if (run-- <= 0) {
            gray = !gray;
            run = static_cast<int>(rnd() % 120);
          }
          b = static_cast<uint8_t>(rnd());
          g = gray ? b : static_cast<uint8_t>(rnd());
          r = gray ? b : static_cast<uint8_t>(rnd());
          break;
        case 2:  // gray with one colour pixel in every 40
          b = g = r = static_cast<uint8_t>(rnd());
          if (x % 40 == y % 40) g = static_cast<uint8_t>(g + 1);
          break;
        default:  // black and white areas with an odd gray level now and then
          b = g = r = (x / 50) % 2 ? 255 : (x % 97 == 0 ? static_cast<uint8_t>(rnd()) : 0);
          break;
      }
      row[3 * x] = b;
      row[3 * x + 1] = g;
      row[3 * x + 2] = r;
    }
  }
  using Kernel = void (*)(const uint8_t*, ptrdiff_t, uint8_t*, ptrdiff_t, int, int);
  std::vector<Kernel> kernels = {&gray_detail::RowsScalar, &BgrToGrayRows};
  if (gray_detail::HaveAvx2()) kernels.push_back(&gray_detail::RowsAvx2);
  if (gray_detail::HaveSse41()) kernels.push_back(&gray_detail::RowsSse41);
  for (Kernel kernel : kernels) {
    std::vector<uint8_t> out(size_t{1} * w * h, 0);
    kernel(src.data(), 3 * w, out.data(), w, w, h);
    for (int y = 0; y < h; ++y) {
      for (int x = 0; x < w; ++x) {
        const uint8_t* px = src.data() + size_t{3} * (size_t{1} * w * y + x);
        ASSERT_EQ(out[size_t{1} * w * y + x], StrictGray(px[0], px[1], px[2])) << x << "," << y;
      }
    }
  }
}

// Every kernel on short and odd widths (each vector step's tail, rows that end mid-step), padded rows
// on both sides, a few rows: each pixel as the strict formula says, and no byte outside the rows
// written. The pictures mix noise with colours whose sum is a multiple of 1000 (the flagged ones).
TEST(GrayKernels, TailsAndPaddedRows) {
  using Kernel = void (*)(const uint8_t*, ptrdiff_t, uint8_t*, ptrdiff_t, int, int);
  std::vector<Kernel> kernels = {&gray_detail::RowsScalar, &BgrToGrayRows};
  if (gray_detail::HaveAvx2()) kernels.push_back(&gray_detail::RowsAvx2);
  if (gray_detail::HaveSse41()) kernels.push_back(&gray_detail::RowsSse41);
  uint32_t seed = 5;
  auto rnd = [&seed] {
    seed = seed * 1664525u + 1013904223u;
    return static_cast<uint8_t>(seed >> 24);
  };
  for (int width : {1, 2, 3, 15, 16, 17, 18, 31, 32, 33, 34, 35, 47, 48, 63, 81, 641}) {
    for (int rows : {1, 3}) {
      const ptrdiff_t srcStride = 3 * width + 1, dstStride = width + 3;
      std::vector<uint8_t> src(static_cast<size_t>(srcStride) * rows);
      for (size_t i = 0; i < src.size(); ++i) src[i] = rnd();
      for (int y = 0; y < rows; ++y) {
        for (int x = 0; x < width; x += 2) {  // every other pixel: a colour with a sum of whole thousands
          uint8_t* px = src.data() + y * srcStride + 3 * x;
          for (int g = px[1], r = px[2];; r = (r + 1) % 256) {
            int b = 0;
            while (b < 256 && (587 * g + 299 * r + 114 * b) % 1000 != 0) ++b;
            if (b < 256) {
              px[0] = static_cast<uint8_t>(b), px[2] = static_cast<uint8_t>(r);
              break;
            }
          }
        }
      }
      for (Kernel kernel : kernels) {
        std::vector<uint8_t> out(static_cast<size_t>(dstStride) * rows, 0xA5);
        kernel(src.data(), srcStride, out.data(), dstStride, width, rows);
        for (int y = 0; y < rows; ++y) {
          for (int x = 0; x < dstStride; ++x) {
            const uint8_t got = out[static_cast<size_t>(y * dstStride + x)];
            if (x >= width) {
              ASSERT_EQ(got, 0xA5) << "padding written at " << x << "," << y << ", width " << width;
              continue;
            }
            const uint8_t* px = src.data() + y * srcStride + 3 * x;
            ASSERT_EQ(got, StrictGray(px[0], px[1], px[2])) << x << "," << y << ", width " << width;
          }
        }
      }
    }
  }
}

}  // namespace
}  // namespace tessaron
