// Stills written from the caller's pixels: byte for byte the files an image's SaveBMP / SaveJPEG
// write (compared with cmp), the same from many threads at once, and failures that say why and leave
// no partial file.
#include "tessaron/still_file.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <thread>
#include <vector>

#include "common/oracle.h"
#include "image/image_class.h"

namespace tessaron {
namespace {

namespace fs = std::filesystem;

// Pixels that tell rows, columns and channels apart, padding included (the files carry it).
void Fill(ImageClass& image, int seed) {
  // Neighbouring bytes differ by 7 and each new row adds 13 more. For a 3x4 colour image the
  // stride is 12, so with seed 3 byte 12, the first of the second row, is 84 + 13 + 3 = 100. With
  // no data the loop never divides by the stride.
  for (int32_t i = 0; i < image.m_nDataSize; ++i)
    image.m_pBits[i] = static_cast<BYTE>((i * 7 + i / image.m_nStride * 13 + seed) & 0xFF);
}

// The result points at the image's own buffer, so the image must outlive it. It carries no stride:
// the writer has to work that out from width and bit count.
StillPixels PixelsOf(const ImageClass& image) {
  return StillPixels{image.m_pBits, image.m_nWidth, image.m_nHeight, image.IsGray() ? 8 : 24};
}

std::string Slurp(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// cmp exits with 0 only for equal files. A file that is missing also gives a non-zero status, so
// it counts as a difference.
bool SameFiles(const std::string& a, const std::string& b) {
  return std::system(("cmp -s '" + a + "' '" + b + "'").c_str()) == 0;
}

class StillFileTest : public testing::Test {
 protected:
  // A fatal failure here makes gtest skip the test body, so no test runs without its folder.
  void SetUp() override { ASSERT_TRUE(tmp_.ok()); }
  std::string Path(const std::string& name) const { return tmp_ / name; }
  oracle::TempDir tmp_{"tessaron-still"};
};

TEST_F(StillFileTest, SameBytesAsTheImageSaves) {
  // In both kinds the widths give every row padding from 0 to 3 bytes: in colour 1920 needs none,
  // 641 (1923 bytes) one, 2 two and 3 three.
  struct Shape {
    int32_t width, height;
  } shapes[] = {{641, 7},   {1, 5},      {3, 4}, {2, 1},
                {1920, 16}, {1921, 203}, {0, 3}};  // 1921x203: past a write piece
  for (int32_t type : {IMAGE_COLOR, IMAGE_GRAY}) {
    for (const auto& s : shapes) {
      SCOPED_TRACE(testing::Message()
                   << (type == IMAGE_COLOR ? "colour " : "gray ") << s.width << "x" << s.height);
      ImageClass image;
      ASSERT_TRUE(image.Init(s.width, s.height, type));
      Fill(image, s.width);
      // If the two ever disagreed, the writer would step through the caller's rows at the wrong
      // distance.
      EXPECT_EQ(StillRowBytes(s.width, type == IMAGE_COLOR ? 24 : 8), static_cast<uint64_t>(image.m_nStride));
      std::string detail = "untouched";
      ASSERT_TRUE(image.SaveBMP(Path("image.bmp")));
      // Each round writes over the files of the one before, so a larger old file must be cut down.
      // The 641x7 colour file has 14 + 40 + 1924 * 7 = 13522 bytes, the 1x5 one after it only 74.
      ASSERT_TRUE(WriteStillBmp(Path("still.bmp"), PixelsOf(image), &detail));
      EXPECT_EQ(detail, "untouched");
      EXPECT_TRUE(SameFiles(Path("image.bmp"), Path("still.bmp")));
      // Both go through one writer: the file is also checked against the image itself.
      const std::string bytes = Slurp(Path("still.bmp"));
      const size_t headerBytes = image.GetSizeHeader(), dataBytes = static_cast<size_t>(image.m_nDataSize);
      // This has to stop the test on a mismatch, because the memcmp calls below would read past
      // the end of a short file.
      ASSERT_EQ(bytes.size(), 14 + headerBytes + dataBytes);
      EXPECT_EQ(bytes.compare(0, 2, "BM"), 0);
      EXPECT_EQ(std::memcmp(bytes.data() + 14, image.m_pInfo, headerBytes), 0);
      EXPECT_EQ(std::memcmp(bytes.data() + 14 + headerBytes, image.m_pBits, dataBytes), 0);
      if (s.width == 0) continue;  // no JPEG of an empty picture (both refuse: see the failures)
      for (int quality : {1, 75, 100}) {
        ASSERT_TRUE(image.SaveJPEG(Path("image.jpg"), quality));
        ASSERT_TRUE(WriteStillJpeg(Path("still.jpg"), PixelsOf(image), quality));
        EXPECT_TRUE(SameFiles(Path("image.jpg"), Path("still.jpg"))) << "quality " << quality;
      }
    }
  }
}

// Many writers at once, each with its own pictures and files, give exactly what one writer gives.
TEST_F(StillFileTest, ThreadsWritingAtOnceGiveTheSameFiles) {
  constexpr int kThreads = 8, kFiles = 3;
  std::vector<ImageClass> images(kThreads);
  for (int t = 0; t < kThreads; ++t) {
    // Width, kind and seed differ from thread to thread, so a picture mixed up with another
    // thread's cannot match its reference.
    ASSERT_TRUE(images[t].Init(321 + t, 45, t % 2 ? IMAGE_GRAY : IMAGE_COLOR));
    Fill(images[t], t);
    ASSERT_TRUE(images[t].SaveBMP(Path("ref" + std::to_string(t) + ".bmp")));
    ASSERT_TRUE(images[t].SaveJPEG(Path("ref" + std::to_string(t) + ".jpg"), 85));
  }
  std::vector<std::thread> threads;
  // Sized before the threads start and never resized; each thread touches only its own element, so
  // no lock is needed.
  std::vector<int> failures(kThreads, 0);
  for (int t = 0; t < kThreads; ++t) {
    // t is captured by value because the loop goes on changing it. The rest is captured by
    // reference and outlives the threads, which are joined below.
    threads.emplace_back([&, t] {
      for (int f = 0; f < kFiles; ++f) {
        const std::string name = Path(std::to_string(t) + "-" + std::to_string(f));
        if (!WriteStillBmp(name + ".bmp", PixelsOf(images[t]))) ++failures[t];
        if (!WriteStillJpeg(name + ".jpg", PixelsOf(images[t]), 85)) ++failures[t];
      }
    });
  }
  for (auto& th : threads) th.join();
  for (int t = 0; t < kThreads; ++t) {
    EXPECT_EQ(failures[t], 0);
    for (int f = 0; f < kFiles; ++f) {
      const std::string name = Path(std::to_string(t) + "-" + std::to_string(f));
      EXPECT_TRUE(SameFiles(name + ".bmp", Path("ref" + std::to_string(t) + ".bmp"))) << name;
      EXPECT_TRUE(SameFiles(name + ".jpg", Path("ref" + std::to_string(t) + ".jpg"))) << name;
    }
  }
}

TEST_F(StillFileTest, FailuresSayWhyAndLeaveNoFile) {
  ImageClass image;
  ASSERT_TRUE(image.Init(640, 480, IMAGE_COLOR));
  Fill(image, 1);
  const StillPixels good = PixelsOf(image);
  ASSERT_TRUE(WriteStillBmp(Path("file"), good));  // a file where a folder is expected below

  // Paths and details are given without an extension; the loop adds it to both. The bad pixel
  // cases change the one property they name and otherwise stay plausible.
  struct Case {
    const char* what;
    std::string path;
    StillPixels pixels;
    std::string detail;  // expected, exactly
  } cases[] = {
      {"missing folder", Path("none/a"), good,
       "cannot create " + Path("none/a") + ": No such file or directory"},
      {"not a folder", Path("file/a"), good, "cannot create " + Path("file/a") + ": Not a directory"},
      {"a device", "/dev/full", good, "/dev/full: not a regular file (a device)"},
      {"no pixels", Path("a"), StillPixels{nullptr, 4, 4, 24}, Path("a") + ": no pixels to write"},
      {"unknown kind", Path("a"), StillPixels{good.bits, 4, 4, 32},
       Path("a") + ": pixels of 32 bits (8 or 24 are written)"},
      {"negative size", Path("a"), StillPixels{good.bits, 4, -4, 24}, Path("a") + ": a picture of 4x-4"},
  };
  for (const auto& c : cases) {
    for (const char* kind : {".bmp", ".jpg"}) {
      SCOPED_TRACE(std::string(c.what) + " " + kind);
      const bool bmp = std::strcmp(kind, ".bmp") == 0;
      // The device keeps its bare name, since with an extension it would be another path. It also
      // exists beforehand, so the check for a leftover file leaves it out.
      const std::string path = c.path == "/dev/full" ? c.path : c.path + kind;
      std::string expected = c.detail;
      // Puts the extension into the message too: "none/a: No such file" becomes "none/a.bmp: No
      // such file".
      if (c.path != "/dev/full") expected.replace(expected.find(c.path), c.path.size(), path);
      std::string detail;
      EXPECT_FALSE(bmp ? WriteStillBmp(path, c.pixels, &detail)
                       : WriteStillJpeg(path, c.pixels, 90, &detail));
      EXPECT_EQ(detail, expected);
      if (c.path != "/dev/full") {
        // For a path below a plain file, exists gives false rather than throwing, so the "not a
        // folder" case can be checked the same way.
        EXPECT_FALSE(fs::exists(path));
      }
    }
  }

  // JPEG only: no pixels at all, and a picture wider than the library takes.
  std::string detail;
  // A width of 0 is an error only here; the BMP writer accepts it, as the 0x3 shape above shows.
  EXPECT_FALSE(WriteStillJpeg(Path("empty.jpg"), StillPixels{good.bits, 0, 4, 24}, 90, &detail));
  EXPECT_EQ(detail, Path("empty.jpg") + ": a picture of 0x4 has no pixels for a JPEG file");
  ImageClass wide;
  ASSERT_TRUE(wide.Init(70000, 1, IMAGE_GRAY));
  std::memset(wide.m_pBits, 0, static_cast<size_t>(wide.m_nDataSize));
  EXPECT_FALSE(WriteStillJpeg(Path("wide.jpg"), PixelsOf(wide), 90, &detail));
  // rfind with position 0 tests for a prefix, so the library's message may go on after these
  // words.
  EXPECT_EQ(detail.rfind(Path("wide.jpg") + ": Maximum supported image dimension is 65500 pixels", 0), 0u)
      << detail;
  EXPECT_FALSE(fs::exists(Path("wide.jpg")));

  // A file size limit part-way through the pixels: the write stops, the partial file goes.
  std::string bmpDetail, jpgDetail;
  bool bmpOk = true, jpgOk = true;
  {
    // The BMP needs 921654 bytes, so about a ninth of it fits. Linux also sends SIGXFSZ at the
    // limit, which ends the process by default; the error is returned only while that signal is
    // ignored, caught or blocked. The limit's scope closes before the results are checked.
    const oracle::ScopedFileSizeLimit limit(100000);
    ASSERT_TRUE(limit.ok());
    bmpOk = WriteStillBmp(Path("limited.bmp"), good, &bmpDetail);
    jpgOk = WriteStillJpeg(Path("limited.jpg"), good, 100, &jpgDetail);
  }
  EXPECT_FALSE(bmpOk);
  EXPECT_FALSE(jpgOk);
  // "cannot write", not "cannot create": the file was opened and then failed part-way, so there
  // was something to remove.
  EXPECT_EQ(bmpDetail, "cannot write " + Path("limited.bmp") + ": File too large");
  EXPECT_EQ(jpgDetail, "cannot write " + Path("limited.jpg") + ": File too large");
  EXPECT_FALSE(fs::exists(Path("limited.bmp")));
  EXPECT_FALSE(fs::exists(Path("limited.jpg")));
  // With room again both work.
  EXPECT_TRUE(WriteStillBmp(Path("limited.bmp"), good));
  // 640 * 3 = 1920 is already a multiple of 4, so the sum needs no padding: 54 + 921600 = 921654.
  EXPECT_EQ(fs::file_size(Path("limited.bmp")), 14u + 40u + 640u * 3u * 480u);
  EXPECT_TRUE(WriteStillJpeg(Path("limited.jpg"), good, 100));
}

}  // namespace
}  // namespace tessaron
