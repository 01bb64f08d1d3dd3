// The shared DIB arithmetic and the owned file descriptor.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <utility>

#include "platform/dib.h"
#include "platform/unique_fd.h"

namespace tessaron {
namespace {

struct StrideCase {
  int64_t width;
  int bits;
  uint64_t stride;
};

// Each row's bits are rounded up to a multiple of 32, then given in bytes: 3 pixels of 24 bits
// make 72 bits, padded to 96, so 12 bytes, while 33 one-bit pixels spill into a second word and
// take 8.
TEST(Dib, StrideRoundsRowsUpToWholeWords) {
  for (const StrideCase& c :
       {StrideCase{1, 24, 4}, StrideCase{3, 24, 12}, StrideCase{5, 24, 16}, StrideCase{1, 8, 4},
        StrideCase{5, 8, 8}, StrideCase{3, 16, 8}, StrideCase{7, 1, 4}, StrideCase{33, 1, 8},
        StrideCase{65535, 32, 262140}, StrideCase{65535, 24, 196608}}) {
    EXPECT_EQ(DibStride(c.width, c.bits), c.stride) << c.width << " x " << c.bits;
  }
}

TEST(Dib, AbsoluteHeightHasAnAnswerForEveryHeight) {
  EXPECT_EQ(DibAbsHeight(480), 480);
  EXPECT_EQ(DibAbsHeight(-480), 480);
  EXPECT_EQ(DibAbsHeight(0), 0);
  // INT32_MIN has no positive counterpart in 32 bits, so the result saturates at INT32_MAX.
  EXPECT_EQ(DibAbsHeight(INT32_MIN), INT32_MAX);
  // A negative height counts by its magnitude: 12 bytes a row times 2 rows.
  EXPECT_EQ(DibImageBytes(3, -2, 24), 24u);
}

TEST(Dib, HeadersOfTheTwoImageKinds) {
  const BITMAPINFOHEADER c = DibHeader24(5, -3);
  EXPECT_EQ(c.biSize, 40u);
  EXPECT_EQ(c.biWidth, 5);
  EXPECT_EQ(c.biHeight, -3);
  EXPECT_EQ(c.biPlanes, 1);
  EXPECT_EQ(c.biBitCount, 24);
  EXPECT_EQ(c.biCompression, BI_RGB);
  // 5 pixels of 24 bits are 15 bytes, padded to 16, times 3 rows; the sign stays in biHeight only.
  EXPECT_EQ(c.biSizeImage, 48u);
  EXPECT_EQ(c.biClrUsed, 0u);
  // The OR is zero only when all three fields are zero.
  EXPECT_EQ(c.biXPelsPerMeter | c.biYPelsPerMeter | static_cast<LONG>(c.biClrImportant), 0);

  const BITMAPINFOHEADER g = DibHeader8(5, 3);
  EXPECT_EQ(g.biBitCount, 8);
  EXPECT_EQ(g.biSizeImage, 24u);
  EXPECT_EQ(g.biClrUsed, 256u);
}

TEST(UniqueFd, ClosesWhatItOwnsOnceAndReportsTheClose) {
  int raw = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
  ASSERT_GE(raw, 0);
  {
    // The inner scope makes both destructors run before the descriptor is probed below.
    UniqueFd fd(raw);
    UniqueFd moved(std::move(fd));
    EXPECT_FALSE(fd);
    EXPECT_EQ(moved.get(), raw);
  }
  EXPECT_EQ(::fcntl(raw, F_GETFD), -1) << "closed at the end of its owner's scope";
  // Must directly follow the fcntl check, since another failing call could overwrite errno.
  EXPECT_EQ(errno, EBADF);

  UniqueFd fd(::open("/dev/null", O_RDONLY | O_CLOEXEC));
  ASSERT_TRUE(fd);
  EXPECT_EQ(fd.close(), 0);
  EXPECT_FALSE(fd);
  EXPECT_EQ(fd.close(), 0) << "nothing held, nothing closed";

  UniqueFd kept(::open("/dev/null", O_RDONLY | O_CLOEXEC));
  // After release the destructor no longer closes the descriptor, so the test has to.
  const int released = kept.release();
  EXPECT_GE(::fcntl(released, F_GETFD), 0) << "release gives the descriptor up open";
  ::close(released);
}

}  // namespace
}  // namespace tessaron
