// The image store: sizes, header block, palette, refusal of bad sizes, the handle table and filling gray
// images from colour pixels.
#include "image/image_class.h"

#include <gtest/gtest.h>

#include <cstring>
#include <limits>
#include <memory>
#include <set>
#include <thread>
#include <vector>

#include "image/image_table.h"
#include "pixel/gray.h"

namespace tessaron {
namespace {

// One table row: the inputs for Init, then the stride, pixel byte count and header size expected
// from it. Rows are filled by position and the first five fields share a type, so a reordered
// field would still compile and test wrong values.
struct SizeCase {
  int32_t type, width, height, stride, dataSize;
  UINT headerSize;
};

class ImageSizes : public testing::TestWithParam<SizeCase> {};

TEST_P(ImageSizes, StrideDataSizeAndHeader) {
  const SizeCase& c = GetParam();
  ImageClass image;
  ASSERT_TRUE(image.Init(c.width, c.height, c.type));
  EXPECT_EQ(image.m_nWidth, c.width);
  EXPECT_EQ(image.m_nHeight, c.height);
  EXPECT_EQ(image.m_nStride, c.stride);
  EXPECT_EQ(image.m_nDataSize, c.dataSize);
  EXPECT_EQ(image.GetSizeHeader(), c.headerSize);
  // Expected even for rows with zero data bytes, so an initialised empty image differs from one on
  // which Init was never called, whose pointers are null.
  EXPECT_NE(image.m_pBits, nullptr);
  ASSERT_NE(image.m_pInfo, nullptr);
  const BITMAPINFOHEADER& h = image.m_pInfo->bmiHeader;
  EXPECT_EQ(h.biSize, 40u);
  EXPECT_EQ(h.biWidth, c.width);
  EXPECT_EQ(h.biHeight, c.height);
  EXPECT_EQ(h.biPlanes, 1);
  EXPECT_EQ(h.biBitCount, c.type == IMAGE_COLOR ? 24 : 8);
  EXPECT_EQ(h.biCompression, BI_RGB);
  // The header's image size counts row padding too: 641 x 2 gray gives 2 * 644 = 1288, not 1282.
  EXPECT_EQ(h.biSizeImage, static_cast<DWORD>(c.dataSize));
  EXPECT_EQ(h.biXPelsPerMeter, 0);
  EXPECT_EQ(h.biYPelsPerMeter, 0);
  EXPECT_EQ(h.biClrUsed, c.type == IMAGE_COLOR ? 0u : 256u);
  EXPECT_EQ(h.biClrImportant, 0u);
  EXPECT_EQ(image.IsColor(), c.type == IMAGE_COLOR);
  EXPECT_EQ(image.IsGray(), c.type == IMAGE_GRAY);
  if (c.dataSize > 0) {
    // The whole buffer is ours to write (checked by the sanitizers).
    std::memset(image.m_pBits, 0x5A, static_cast<size_t>(c.dataSize));
  }
}

// Strides are the row bytes rounded up to a multiple of four: 641 colour pixels take 1923 bytes
// and get 1924, 641 gray pixels get 644. A zero height keeps its stride (7 * 3 = 21, so 24) while
// the data size is 0. Gray headers are 40 bytes plus 256 palette entries of 4 bytes, 1064 in all.
INSTANTIATE_TEST_SUITE_P(
    Table, ImageSizes,
    testing::Values(SizeCase{IMAGE_COLOR, 4, 2, 12, 24, 40}, SizeCase{IMAGE_COLOR, 641, 1, 1924, 1924, 40},
                    SizeCase{IMAGE_GRAY, 641, 1, 644, 644, 1064},
                    SizeCase{IMAGE_GRAY, 641, 2, 644, 1288, 1064}, SizeCase{IMAGE_COLOR, 1, 1, 4, 4, 40},
                    SizeCase{IMAGE_GRAY, 3, 2, 4, 8, 1064}, SizeCase{IMAGE_COLOR, 0, 5, 0, 0, 40},
                    SizeCase{IMAGE_GRAY, 0, 0, 0, 0, 1064}, SizeCase{IMAGE_COLOR, 7, 0, 24, 0, 40},
                    SizeCase{IMAGE_COLOR, 1920, 1080, 5760, 6220800, 40}));

TEST(ImageClass, GrayPalette) {
  ImageClass image;
  ASSERT_TRUE(image.Init(2, 2, IMAGE_GRAY));
  // The palette starts straight after the 40 header bytes. The offset is added to a BYTE pointer,
  // since adding to m_pInfo itself would step in whole BITMAPINFO units.
  const auto* palette = reinterpret_cast<const RGBQUAD*>(reinterpret_cast<const BYTE*>(image.m_pInfo) +
                                                         sizeof(BITMAPINFOHEADER));
  for (int i = 0; i < 256; ++i) {
    EXPECT_EQ(palette[i].rgbBlue, i);
    EXPECT_EQ(palette[i].rgbGreen, i);
    EXPECT_EQ(palette[i].rgbRed, i);
    EXPECT_EQ(palette[i].rgbReserved, 0);
  }
}

TEST(ImageClass, PaletteSizes) {
  // Only 1, 4 and 8 bits give a palette, of 2^bits entries; other depths give 0, including 2 bits,
  // where the power rule alone would say 4.
  const std::pair<WORD, WORD> cases[] = {{1, 2},  {4, 16}, {8, 256}, {12, 0}, {16, 0},
                                         {24, 0}, {32, 0}, {0, 0},   {2, 0},  {65535, 0}};
  for (const auto& [bits, entries] : cases) EXPECT_EQ(ImageClass::PaletteSize(bits), entries) << bits;
}

TEST(ImageClass, EmptyImageHasNoHeader) {
  ImageClass image;
  EXPECT_EQ(image.m_pBits, nullptr);
  EXPECT_EQ(image.m_pInfo, nullptr);
  EXPECT_EQ(image.GetSizeHeader(), 0u);
  EXPECT_EQ(image.m_nWidth, 0);
  EXPECT_EQ(image.m_nHeight, 0);
}

TEST(ImageClass, BadSizesAreRefusedAndLeaveTheImageEmpty) {
  struct Bad {
    int32_t w, h, type;
  };
  // The large cases only fail properly if sizes are worked out in more than 32 bits. 65536 x 32768
  // gray has a stride of 65536 and needs 2147483648 bytes, one more than int32_t holds. The last
  // case has a harmless size, so only its type can cause the refusal.
  const Bad cases[] = {{-1, 10, IMAGE_COLOR},
                       {10, -1, IMAGE_GRAY},
                       {-1, -1, IMAGE_GRAY},
                       {std::numeric_limits<int32_t>::min(), 1, IMAGE_COLOR},
                       {std::numeric_limits<int32_t>::max(), 1, IMAGE_COLOR},  // row larger than 2^31
                       {100000, 100000, IMAGE_COLOR},                          // buffer larger than 2^31
                       {65536, 32768, IMAGE_GRAY},                             // exactly 2^31 bytes
                       {10, 10, 2}};
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << c.w << " x " << c.h << " type " << c.type);
    ImageClass image;
    EXPECT_FALSE(image.Init(c.w, c.h, c.type));
    EXPECT_EQ(image.m_pBits, nullptr);
    EXPECT_EQ(image.m_pInfo, nullptr);
    EXPECT_EQ(image.m_nDataSize, 0);
    EXPECT_EQ(image.m_nStride, 0);
    EXPECT_EQ(image.GetSizeHeader(), 0u);
  }
}

TEST(ImageClass, SameSize) {
  ImageClass a, b, c;
  ASSERT_TRUE(a.Init(5, 4, IMAGE_COLOR));
  ASSERT_TRUE(b.Init(5, 4, IMAGE_GRAY));
  ASSERT_TRUE(c.Init(4, 5, IMAGE_GRAY));
  // Only width and height count: a and b differ in type and in stride (16 against 8) and still
  // match. c has the same 20 pixels, but with the sides swapped, and does not.
  EXPECT_TRUE(a.SameSize(&b));
  EXPECT_FALSE(a.SameSize(&c));
  EXPECT_FALSE(a.SameSize(nullptr));
}

TEST(ImageTable, HandlesAreIdsThatRefuseStaleAndMadeUpValues) {
  ImageTable table;
  auto make = [] {
    auto image = std::make_unique<ImageClass>();
    EXPECT_TRUE(image->Init(4, 2, IMAGE_COLOR));
    return image;
  };
  const int32_t a = table.Add(make());
  const int32_t b = table.Add(make());
  ASSERT_NE(a, 0);
  ASSERT_NE(b, 0);
  EXPECT_NE(a, b);
  ImageClass* ia = table.Find(a);
  ASSERT_NE(ia, nullptr);
  ASSERT_NE(table.Find(b), nullptr);
  // Kept so that the check after releasing a can show that b still has the same pixel buffer,
  // neither moved nor reallocated.
  BYTE* bitsB = table.Find(b)->m_pBits;
  EXPECT_NE(static_cast<void*>(ia), reinterpret_cast<void*>(static_cast<intptr_t>(a)));

  EXPECT_EQ(table.Find(0), nullptr);
  EXPECT_EQ(table.Find(-1), nullptr);
  EXPECT_EQ(table.Find(std::max(a, b) + 1000), nullptr);
  // 0 is the "no image" handle: Add returns it for a null image, and Find and Release refuse it.
  EXPECT_EQ(table.Add(nullptr), 0);

  EXPECT_TRUE(table.Release(a));
  EXPECT_EQ(table.Find(a), nullptr);
  EXPECT_FALSE(table.Release(a));
  EXPECT_FALSE(table.Release(0));
  ASSERT_NE(table.Find(b), nullptr);  // the other image stays intact
  EXPECT_EQ(table.Find(b)->m_pBits, bitsB);
  EXPECT_EQ(table.Count(), 1u);

  // A released id is not handed out again soon.
  std::set<int32_t> seen{a, b};
  // Each image is released before the next Add, which would invite an immediate reuse of its id.
  // The set starts with a and b, so handing out either of those again fails as well.
  for (int i = 0; i < 100; ++i) {
    const int32_t h = table.Add(make());
    EXPECT_TRUE(seen.insert(h).second);
    table.Release(h);
  }
}

TEST(ImageTable, ProcessWideInstance) {
  auto image = std::make_unique<ImageClass>();
  ASSERT_TRUE(image->Init(1, 1, IMAGE_GRAY));
  // Taken before the move empties the pointer; the match below shows that the table keeps this
  // very object and not a copy.
  ImageClass* raw = image.get();
  const int32_t h = ImageTable::instance().Add(std::move(image));
  EXPECT_EQ(ImageTable::instance().Find(h), raw);
  // The instance outlives this test, so an image left here would stay in the table for whatever
  // runs later in the process.
  EXPECT_TRUE(ImageTable::instance().Release(h));
  EXPECT_EQ(ImageTable::instance().Find(h), nullptr);
}

TEST(ImageTable, ConcurrentUseKeepsHandlesDistinct) {
  ImageTable table;
  constexpr int kThreads = 4, kRounds = 500;
  // Sized before the threads start, so the outer vector never reallocates, and each thread appends
  // only to its own element; no lock is needed.
  std::vector<std::vector<int32_t>> kept(kThreads);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&table, &kept, t] {
      for (int i = 0; i < kRounds; ++i) {
        auto image = std::make_unique<ImageClass>();
        // The width marks the owning thread (1 to 4), so a handle that leads to another thread's
        // image is noticed.
        image->Init(1 + t, 1 + i % 3, IMAGE_GRAY);
        const int32_t h = table.Add(std::move(image));
        ImageClass* found = table.Find(h);
        // Reading found after Find has returned relies on this thread being the only one that
        // releases h.
        if (found == nullptr || found->m_nWidth != 1 + t) ADD_FAILURE() << "lost image " << h;
        if (i % 2 == 0) {
          table.Release(h);
        } else {
          kept[t].push_back(h);
        }
      }
    });
  }
  for (auto& th : threads) th.join();
  std::set<int32_t> all;
  for (int t = 0; t < kThreads; ++t) {
    for (int32_t h : kept[t]) {
      EXPECT_TRUE(all.insert(h).second) << "handle " << h << " given twice";
      ASSERT_NE(table.Find(h), nullptr);
      EXPECT_EQ(table.Find(h)->m_nWidth, 1 + t);
    }
  }
  // Odd rounds keep their image, 250 per thread, so 1000 distinct handles must remain; a higher
  // count would mean a release was lost.
  EXPECT_EQ(table.Count(), all.size());
}

// A colour image filled with a pattern that differs per row and column, with marked padding.
void FillColour(ImageClass& image) {
  for (int y = 0; y < image.m_nHeight; ++y) {
    BYTE* row = image.m_pBits + static_cast<size_t>(y) * image.m_nStride;
    for (int x = 0; x < image.m_nWidth; ++x) {
      // The casts wrap modulo 256, which is intended: at x = 300, y = 0 the red value 255 - 300 =
      // -45 is stored as 211.
      row[3 * x] = static_cast<BYTE>(x * 7 + y);
      row[3 * x + 1] = static_cast<BYTE>(x * 3 + y * 5);
      row[3 * x + 2] = static_cast<BYTE>(255 - x - y * 11);
    }
    for (int p = 3 * image.m_nWidth; p < image.m_nStride; ++p) row[p] = 0xEE;
  }
}

TEST(ConvertToGray, RowsStayInPlaceAcrossDifferentStrides) {
  ImageClass colour, gray;
  ASSERT_TRUE(colour.Init(641, 5, IMAGE_COLOR));
  ASSERT_TRUE(gray.Init(641, 5, IMAGE_GRAY));
  FillColour(colour);
  std::memset(gray.m_pBits, 0xCD, static_cast<size_t>(gray.m_nDataSize));
  std::vector<BYTE> before(colour.m_pBits, colour.m_pBits + colour.m_nDataSize);
  ASSERT_TRUE(colour.ConvertToGray(&gray));
  for (int y = 0; y < 5; ++y) {
    // Source and target rows advance by their own strides, 1924 and 644. Stepping by 3 * 641 =
    // 1923 would shift the second row by one byte and mix up its channels.
    const BYTE* c = colour.m_pBits + y * colour.m_nStride;
    const BYTE* g = gray.m_pBits + y * gray.m_nStride;
    for (int x = 0; x < 641; ++x)
      ASSERT_EQ(g[x], GrayOf(c[3 * x], c[3 * x + 1], c[3 * x + 2])) << x << "," << y;
    for (int p = 641; p < 644; ++p) EXPECT_EQ(g[p], 0xCD);  // padding left alone
  }
  // The comparison covers the whole buffer, so the source's padding must be unchanged too.
  EXPECT_EQ(std::memcmp(before.data(), colour.m_pBits, before.size()), 0);
}

TEST(ConvertToGray, RefusesWrongSizesAndTypes) {
  ImageClass colour, gray, small, colour2;
  ASSERT_TRUE(colour.Init(8, 4, IMAGE_COLOR));
  ASSERT_TRUE(colour2.Init(8, 4, IMAGE_COLOR));
  ASSERT_TRUE(gray.Init(8, 4, IMAGE_GRAY));
  ASSERT_TRUE(small.Init(8, 3, IMAGE_GRAY));
  std::memset(small.m_pBits, 7, static_cast<size_t>(small.m_nDataSize));
  EXPECT_FALSE(colour.ConvertToGray(nullptr));
  EXPECT_FALSE(colour.ConvertToGray(&small));
  // The refusal has to come before any pixel is written; the first byte still holds the fill
  // value.
  EXPECT_EQ(small.m_pBits[0], 7);
  EXPECT_FALSE(gray.ConvertToGray(&gray));
  EXPECT_FALSE(colour.ConvertToGray(&colour2));
}

TEST(LoadGrayFromRGB24, FillsFromAPackedDibAndStopsAtTheSourceEnd) {
  const int w = 641, h = 3;
  ImageClass frame;  // used only as a 24-bit DIB block of the same width
  ASSERT_TRUE(frame.Init(w, h, IMAGE_COLOR));
  FillColour(frame);
  struct Case {
    size_t length;
    int fullRows, extraPixels;
  };
  // 641 * 3 = 1923 bytes rounded up to four. The lengths below are built from it, so it must match
  // the stride of frame.
  const size_t stride = 1924;
  const Case cases[] = {
      {stride * h, 3, 0},            // whole frame
      {stride * h + 100, 3, 0},      // more than the image takes
      {stride + 3 * 10 + 2, 1, 10},  // a partial pixel is not read
      {0, 0, 0},
      {stride - 1, 1, 0},  // a full row of pixels without its padding byte
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.length);
    std::vector<BYTE> source(frame.m_pBits, frame.m_pBits + frame.m_nDataSize);
    source.resize(c.length);  // exactly the bytes available, so the sanitizers catch an over-read
    ImageClass gray;
    ASSERT_TRUE(gray.Init(w, h, IMAGE_GRAY));
    std::memset(gray.m_pBits, 0xCD, static_cast<size_t>(gray.m_nDataSize));
    gray.LoadGrayFromRGB24(source.data(), source.size());
    for (int y = 0; y < h; ++y) {
      const BYTE* c3 = frame.m_pBits + y * frame.m_nStride;
      const BYTE* g = gray.m_pBits + y * gray.m_nStride;
      // Rows before fullRows are complete, the next one has extraPixels, later ones none. For 1924
      // + 32 bytes that is 641, 10 and 0 pixels: 32 bytes hold ten pixels and two bytes left over.
      const int converted = y < c.fullRows ? w : (y == c.fullRows ? c.extraPixels : 0);
      for (int x = 0; x < w; ++x) {
        // Pixels the source does not reach must keep the 0xCD fill; a short source does not clear
        // the rest of the image.
        const int want = x < converted ? GrayOf(c3[3 * x], c3[3 * x + 1], c3[3 * x + 2]) : 0xCD;
        ASSERT_EQ(g[x], want) << x << "," << y;
      }
    }
  }
}

}  // namespace
}  // namespace tessaron
