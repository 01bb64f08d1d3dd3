// BMP and JPEG files checked by real readers (Python's image library, djpeg), the clipboard block, the
// failure paths (full disk, file size limit, library errors) and picture objects.
#include <dirent.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "common/oracle.h"
#include "image/image_class.h"
#include "image/jpeg_writer.h"
#include "image/picture.h"
#include "tessaron/host_services.h"

namespace tessaron {
namespace {

namespace fs = std::filesystem;

// A file that is missing or cannot be opened gives an empty vector, the same as an empty file.
// Callers that compare two files therefore check first that the save succeeded or that the bytes
// are not empty.
std::vector<uint8_t> ReadFile(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// Reads four bytes, lowest first, as BMP stores its numbers: 36 04 00 00 in hex gives 0x436 =
// 1078. The last byte is widened to unsigned before the shift, because 0x80 or more shifted by 24
// does not fit a signed int. There is no bounds check: at + 3 must lie inside the vector.
uint32_t Le32(const std::vector<uint8_t>& d, size_t at) {
  return d[at] | (d[at + 1] << 8) | (d[at + 2] << 16) | (uint32_t{d[at + 3]} << 24);
}

// Returns the command's standard output and drops its exit status, so a caller recognises failure
// by the text. A pipe that cannot be opened gives an empty string. Standard error is included only
// when the command redirects it.
std::string RunCommand(const std::string& command) {
  std::string out;
  FILE* p = popen(command.c_str(), "r");
  if (p == nullptr) return out;
  char buf[4096];
  size_t n;
  while ((n = fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
  pclose(p);
  return out;
}

// The count includes the entries "." and ".." and the descriptor that opendir itself holds. That
// surplus is the same on every call, so only the difference between two counts has a meaning.
int OpenDescriptors() {
  int count = 0;
  if (DIR* d = opendir("/proc/self/fd")) {
    while (readdir(d) != nullptr) ++count;
    closedir(d);
  }
  return count;
}

// gtest builds a new fixture object for each test, so each test gets its own temporary folder and
// file names may repeat between tests.
class ExportTest : public testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(tmp_.ok());
    dir_ = tmp_.path();
  }
  std::string Path(const std::string& name) const { return (dir_ / name).string(); }
  oracle::TempDir tmp_{"tessaron-image"};
  fs::path dir_;
};

// Fills an image with a pattern that tells rows, columns and channels apart.
void Fill(ImageClass& image) {
  // Here y counts stored rows, which run bottom-up: y 0 is the bottom line of the picture.
  for (int y = 0; y < image.m_nHeight; ++y) {
    BYTE* row = image.m_pBits + static_cast<size_t>(y) * image.m_nStride;
    if (image.IsGray()) {
      for (int x = 0; x < image.m_nWidth; ++x) row[x] = static_cast<BYTE>(x * 13 + y * 29);
    } else {
      for (int x = 0; x < image.m_nWidth; ++x) {
        row[3 * x] = static_cast<BYTE>(x * 7 + y);
        row[3 * x + 1] = static_cast<BYTE>(x * 3 + y * 5);
        // The value drops below zero in larger images and the cast wraps it modulo 256: x 300, y 0
        // gives -100, stored as 156.
        row[3 * x + 2] = static_cast<BYTE>(200 - x - y * 11);
      }
    }
    // Padding bytes get a fixed value rather than chance content. A writer that took them for
    // pixels would put 0xEE into the picture and fail the comparisons.
    for (int p = image.m_nWidth * (image.IsGray() ? 1 : 3); p < image.m_nStride; ++p) row[p] = 0xEE;
  }
}

// The picture as top-down RGB bytes, as an image reader reports it.
std::vector<uint8_t> TopDownRgb(const ImageClass& image) {
  std::vector<uint8_t> out;
  for (int r = 0; r < image.m_nHeight; ++r) {
    // Row r of the output is stored row height - 1 - r, so the first one copied is the last in
    // memory. Starting each row from the stride leaves the padding out of the result.
    const BYTE* row = image.m_pBits + static_cast<size_t>(image.m_nHeight - 1 - r) * image.m_nStride;
    for (int x = 0; x < image.m_nWidth; ++x) {
      if (image.IsGray()) {
        // A gray value is written three times, so gray and colour images can be compared with the
        // same kind of RGB bytes.
        out.insert(out.end(), {row[x], row[x], row[x]});
      } else {
        out.insert(out.end(), {row[3 * x + 2], row[3 * x + 1], row[3 * x]});
      }
    }
  }
  return out;
}

// One row of the table: the image to make and the two numbers its file must show, the total length
// and the offset of the pixels.
struct BmpLayout {
  int32_t type, width, height;
  size_t fileSize, offBits;
};

class BmpLayoutTest : public ExportTest, public testing::WithParamInterface<BmpLayout> {};

TEST_P(BmpLayoutTest, ExactBytes) {
  const BmpLayout& c = GetParam();
  ImageClass image;
  ASSERT_TRUE(image.Init(c.width, c.height, c.type));
  Fill(image);
  const std::string path = Path("a.bmp");
  ASSERT_TRUE(image.SaveBMP(path));
  const auto d = ReadFile(path);
  ASSERT_EQ(d.size(), c.fileSize);
  EXPECT_EQ(d[0], 'B');
  EXPECT_EQ(d[1], 'M');
  EXPECT_EQ(Le32(d, 2), c.fileSize);
  EXPECT_EQ(Le32(d, 6), 0u);  // both reserved words
  EXPECT_EQ(Le32(d, 10), c.offBits);
  // The info header follows the 14-byte file header, so offBits - 14 bytes are compared: 40 for
  // colour, 1064 for gray, where the 256 palette entries of 4 bytes directly follow the header in
  // m_pInfo.
  EXPECT_EQ(std::memcmp(d.data() + 14, image.m_pInfo, c.offBits - 14), 0);
  // The comparison covers whole strides, so the padding bytes must reach the file unchanged too.
  EXPECT_EQ(std::memcmp(d.data() + c.offBits, image.m_pBits, static_cast<size_t>(image.m_nDataSize)), 0);
  if (c.type == IMAGE_GRAY) {
    EXPECT_EQ(Le32(d, 14 + 32), 256u);  // biClrUsed
    // The last palette entry, at 54 + 1020 = 1074, ends where the pixels begin at 1078. It must be
    // white with its fourth byte zero.
    EXPECT_EQ(Le32(d, 54 + 4 * 255), 0x00FFFFFFu);
  }
}

// Rows are padded to a multiple of 4 bytes. Gray 3 x 2 has stride 4: 14 + 40 + 1024 + 2 * 4 =
// 1086. Colour 2 x 2 has stride 8: 54 + 16 = 70. Colour 4 x 2 needs no padding: 54 + 2 * 12 = 78.
// Width 0 leaves the headers alone, 54 bytes.
INSTANTIATE_TEST_SUITE_P(Table, BmpLayoutTest,
                         testing::Values(BmpLayout{IMAGE_GRAY, 3, 2, 1086, 1078},
                                         BmpLayout{IMAGE_COLOR, 2, 2, 70, 54},
                                         BmpLayout{IMAGE_COLOR, 4, 2, 78, 54},
                                         BmpLayout{IMAGE_GRAY, 4, 2, 1086, 1078},
                                         BmpLayout{IMAGE_COLOR, 0, 3, 54, 54}));

TEST_F(ExportTest, BmpReadBackByPython) {
  // The widths give different paddings: a colour row takes 1923 + 1, 3 + 1, 9 + 3 and 6 + 2 bytes,
  // a gray row 641 + 3, 1 + 3, 3 + 1 and 2 + 2.
  const std::pair<int32_t, int32_t> shapes[] = {{641, 7}, {1, 5}, {3, 4}, {2, 1}};
  for (int32_t type : {IMAGE_COLOR, IMAGE_GRAY}) {
    for (const auto& [w, h] : shapes) {
      SCOPED_TRACE(testing::Message() << (type == IMAGE_COLOR ? "colour " : "gray ") << w << " x " << h);
      ImageClass image;
      ASSERT_TRUE(image.Init(w, h, type));
      Fill(image);
      const std::string bmp = Path("p.bmp"), raw = Path("p.rgb");
      ASSERT_TRUE(image.SaveBMP(bmp));
      const auto expected = TopDownRgb(image);
      // The stream is a temporary, closed at the end of the statement, so the bytes are on file
      // before Python opens it. The script below is written the same way.
      std::ofstream(raw, std::ios::binary)
          .write(reinterpret_cast<const char*>(expected.data()),
                 static_cast<std::streamsize>(expected.size()));
      const std::string script =
          "import sys\nfrom PIL import Image\nim = Image.open(sys.argv[1])\n"
          "want = open(sys.argv[2], 'rb').read()\n"
          "print(im.size[0], im.size[1], im.mode, 'same' if im.convert('RGB').tobytes() == want else "
          "'differ')\n";
      std::ofstream(Path("check.py")) << script;
      // Standard error is merged in, so a Python traceback, for instance from a missing module,
      // appears in the failed comparison instead of an empty string.
      const std::string out =
          RunCommand("/usr/bin/python3 " + Path("check.py") + " " + bmp + " " + raw + " 2>&1");
      const std::string mode = type == IMAGE_COLOR ? "RGB" : "L";  // PIL sees the gray palette
      EXPECT_EQ(out, std::to_string(w) + " " + std::to_string(h) + " " + mode + " same\n");
    }
  }
}

TEST_F(ExportTest, BmpToUncreatableFileFails) {
  ImageClass image;
  ASSERT_TRUE(image.Init(4, 4, IMAGE_COLOR));
  Fill(image);
  EXPECT_FALSE(image.SaveBMP(Path("no-such-dir/a.bmp")));
  // An image that was never given a size must be refused before the file is created, hence the
  // check that no file exists.
  ImageClass empty;
  EXPECT_FALSE(empty.SaveBMP(Path("empty.bmp")));
  EXPECT_FALSE(fs::exists(Path("empty.bmp")));
}

TEST_F(ExportTest, BmpWriteFailingPartWayReturnsFalse) {
  ImageClass image;
  ASSERT_TRUE(image.Init(640, 480, IMAGE_COLOR));
  Fill(image);
  // A device is not written into.
  EXPECT_FALSE(image.SaveBMP("/dev/full"));

  // A file size limit below the file's length: the header goes out, the pixels stop part-way.
  const std::string path = Path("limited.bmp");
  // Declared outside the block so that the result outlives the limit: the checks and the second
  // save below run after it is lifted.
  BOOL ok = TRUE;
  {
    // The whole file would take 54 + 1920 * 480 = 921654 bytes. A limit of 100000 falls a little
    // after the 52nd pixel row, well past the headers.
    const oracle::ScopedFileSizeLimit limit(100000);
    ASSERT_TRUE(limit.ok());
    ok = image.SaveBMP(path);
  }
  EXPECT_FALSE(ok);
  EXPECT_FALSE(fs::exists(path)) << "a partly written file is left behind";
  // With room again the same save works.
  EXPECT_TRUE(image.SaveBMP(path));
  EXPECT_EQ(fs::file_size(path), 14u + 40u + 640u * 3u * 480u);
}

TEST(Clipboard, HeaderAndPixelsAsCfDib) {
  for (int32_t type : {IMAGE_GRAY, IMAGE_COLOR}) {
    ImageClass image;
    ASSERT_TRUE(image.Init(641, 3, type));
    Fill(image);
    // The clipboard is one object shared by the whole process, so the test compares with the
    // number before the copy instead of a fixed value. One copy must count as one change.
    const uint64_t before = Clipboard::instance().sequenceNumber();
    ASSERT_TRUE(image.CopyToClipboard());
    EXPECT_EQ(Clipboard::instance().sequenceNumber(), before + 1);
    const auto block = Clipboard::instance().get("CF_DIB");
    ASSERT_TRUE(block.has_value());
    // CF_DIB has no 14-byte file header: the block starts with the 40-byte info header, followed
    // for gray by 1024 bytes of palette. The gray block here is 1064 + 3 * 644 = 2996 bytes.
    const size_t header = type == IMAGE_GRAY ? 1064 : 40;
    ASSERT_EQ(block->size(), header + static_cast<size_t>(image.m_nDataSize));
    EXPECT_EQ(std::memcmp(block->data(), image.m_pInfo, header), 0);
    EXPECT_EQ(std::memcmp(block->data() + header, image.m_pBits, static_cast<size_t>(image.m_nDataSize)), 0);
  }
}

// ---- JPEG ----------------------------------------------------------------------------------------------

struct Pnm {
  // The zero sizes double as the sign of a failed decode, so tests check the width before they
  // call at(), which does no bounds check.
  int width = 0, height = 0, channels = 0;
  std::vector<uint8_t> pixels;
  int at(int x, int y, int c) const { return pixels[(static_cast<size_t>(y) * width + x) * channels + c]; }
};

// Decodes with djpeg into a binary PNM.
Pnm Decode(const std::string& jpeg) {
  const std::string out = RunCommand("djpeg -pnm '" + jpeg + "' 2>/dev/null");
  Pnm p;
  int maxval = 0, consumed = 0;
  char magic[3] = {};
  // %n is not counted in the result, so 4 means that all header fields were read. For "P6\n64
  // 48\n255\n" consumed is 12; one white-space byte follows, and the pixels start at 13.
  if (std::sscanf(out.c_str(), "%2s %d %d %d%n", magic, &p.width, &p.height, &maxval, &consumed) != 4)
    return {};
  p.channels = std::string(magic) == "P6" ? 3 : 1;
  const size_t size = static_cast<size_t>(p.width) * p.height * p.channels;
  // Output shorter than the header promises is treated as a failed decode; copying it would read
  // past the end of the string.
  if (out.size() < consumed + 1 + size) return {};
  p.pixels.assign(out.begin() + consumed + 1, out.begin() + consumed + 1 + static_cast<long>(size));
  return p;
}

TEST_F(ExportTest, JpegTopRowsRedStayRedAndLastPixelKeepsItsColour) {
  ImageClass image;
  ASSERT_TRUE(image.Init(64, 48, IMAGE_COLOR));
  for (int y = 0; y < 48; ++y) {
    BYTE* row = image.m_pBits + y * image.m_nStride;
    for (int x = 0; x < 64; ++x) {
      const bool top = y >= 32;            // stored rows 32..47 are the top 16 rows
      const bool corner = top && x >= 48;  // top right 16 x 16: green
      row[3 * x] = 0;
      row[3 * x + 1] = corner ? 255 : 0;
      row[3 * x + 2] = top && !corner ? 255 : 0;  // stored blue, green, red: pure red
    }
  }
  const std::string path = Path("red.jpg");
  ASSERT_TRUE(image.SaveJPEG(path, 90));
  const Pnm p = Decode(path);
  ASSERT_EQ(p.width, 64);
  ASSERT_EQ(p.height, 48);
  ASSERT_EQ(p.channels, 3);
  // The checked area stops 4 pixels short of the edges at row 16 and column 48, since lossy coding
  // may blur colours across them. Swapped red and blue channels would fail both limits.
  for (int y = 0; y < 12; ++y) {
    for (int x = 0; x < 44; ++x) {
      ASSERT_GT(p.at(x, y, 0), 220) << x << "," << y;
      ASSERT_LT(p.at(x, y, 2), 40) << x << "," << y;
    }
  }
  EXPECT_LT(p.at(63, 0, 0), 40);  // the last stored pixel: green, not red or black
  EXPECT_GT(p.at(63, 0, 1), 220);
  // Picture row 40 is stored row 7, outside the red band. An upside-down file would be red here.
  EXPECT_LT(p.at(20, 40, 0), 40);  // bottom stays black
}

TEST_F(ExportTest, JpegWideImagesAreNotSheared) {
  for (int32_t type : {IMAGE_COLOR, IMAGE_GRAY}) {
    ImageClass image;
    ASSERT_TRUE(image.Init(641, 40, type));
    const int bpp = type == IMAGE_COLOR ? 3 : 1;
    for (int y = 0; y < 40; ++y) {
      BYTE* row = image.m_pBits + y * image.m_nStride;
      std::memset(row, 255, static_cast<size_t>(image.m_nStride));
      // The bar is in the same columns of every row. If the writer stepped by 1923 bytes instead
      // of the stride of 1924, the colour picture would shift by a byte per row, 13 pixels by the
      // last one, and the bar would leave column 307.
      std::memset(row + 300 * bpp, 0, 16 * static_cast<size_t>(bpp));  // a black bar at x 300..315
    }
    const std::string path = Path("wide.jpg");
    ASSERT_TRUE(image.SaveJPEG(path, 95));
    const Pnm p = Decode(path);
    ASSERT_EQ(p.width, 641);
    ASSERT_EQ(p.height, 40);
    for (int y = 0; y < 40; ++y) {
      EXPECT_LT(p.at(307, y, 0), 40) << y;
      EXPECT_GT(p.at(290, y, 0), 215) << y;
      EXPECT_GT(p.at(325, y, 0), 215) << y;
      EXPECT_GT(p.at(640, y, 0), 215) << y;
    }
  }
}

TEST_F(ExportTest, JpegSavesAreRepeatableAndQualityIsClamped) {
  for (int32_t type : {IMAGE_GRAY, IMAGE_COLOR}) {
    ImageClass image;
    ASSERT_TRUE(image.Init(97, 33, type));
    Fill(image);
    // A copy of the stored bytes, padding included, to show that saving leaves the image itself
    // unchanged.
    const std::vector<BYTE> before(image.m_pBits, image.m_pBits + image.m_nDataSize);
    auto save = [&](const std::string& name, int quality) {
      EXPECT_TRUE(image.SaveJPEG(Path(name), quality));
      return ReadFile(Path(name));
    };
    const auto a = save("a.jpg", 75);
    const auto b = save("b.jpg", 75);
    // Without this, two unreadable files would compare as equal.
    EXPECT_FALSE(a.empty());
    EXPECT_EQ(a, b);
    EXPECT_EQ(std::memcmp(before.data(), image.m_pBits, before.size()), 0);
    // Equal bytes show the clamping: 0 and -20 act as 1, and 150 acts as 100. The comparison of 50
    // with 75 further down shows that a quality within the range does reach the encoder.
    EXPECT_EQ(save("q0.jpg", 0), save("q1.jpg", 1));
    EXPECT_EQ(save("qneg.jpg", -20), save("q1b.jpg", 1));
    EXPECT_EQ(save("q150.jpg", 150), save("q100.jpg", 100));
    EXPECT_NE(save("q50.jpg", 50), a);
    EXPECT_EQ(Decode(Path("a.jpg")).channels, type == IMAGE_COLOR ? 3 : 1);
  }
}

TEST_F(ExportTest, JpegOfAnImageEqualsTheWriterOnPackedTopDownRows) {
  // Widths around the row converter's 5- and 20-pixel steps and their tails.
  for (int w : {1, 2, 5, 6, 7, 21, 22, 23, 33, 641}) {
    for (int32_t type : {IMAGE_COLOR, IMAGE_GRAY}) {
      SCOPED_TRACE(testing::Message() << "width " << w << (type == IMAGE_COLOR ? " colour" : " gray"));
      ImageClass image;
      ASSERT_TRUE(image.Init(w, 9, type));
      Fill(image);
      std::vector<uint8_t> packed = TopDownRgb(image);
      if (type == IMAGE_GRAY) {
        // Shrinks the triples to single gray bytes in place. The write position i never passes the
        // read position 3 * i, so no value is overwritten before it is read.
        for (size_t i = 0; i < packed.size() / 3; ++i) packed[i] = packed[3 * i];
        packed.resize(packed.size() / 3);
      }
      ASSERT_TRUE(image.SaveJPEG(Path("image.jpg"), 85));
      // The same quality as above is required, because the two files are compared byte by byte.
      // Both saves are asserted, since the names are reused and a failed save could leave the file
      // of the previous round.
      ASSERT_TRUE(type == IMAGE_COLOR ? JpegWriter::WriteRGB(Path("packed.jpg"), packed.data(), w, 9, 85)
                                      : JpegWriter::WriteGray(Path("packed.jpg"), packed.data(), w, 9, 85));
      EXPECT_EQ(ReadFile(Path("image.jpg")), ReadFile(Path("packed.jpg")));
    }
  }
}

TEST_F(ExportTest, JpegFailuresReturnFalseWithoutLeakingTheFile) {
  // Counted before the first failing save and again after the last, so a descriptor left open on
  // any of the failure paths between shows as a difference.
  const int fds = OpenDescriptors();
  ImageClass image;
  ASSERT_TRUE(image.Init(16, 16, IMAGE_COLOR));
  Fill(image);
  EXPECT_FALSE(image.SaveJPEG(Path("missing/x.jpg"), 90));  // cannot be opened
  EXPECT_FALSE(image.SaveJPEG("/dev/full", 90));            // a device: refused

  // Too wide for JPEG: the library refuses in jpeg_start_compress after the file was opened.
  ImageClass wide;
  // JPEG stores its dimensions in 16 bits, so 70000 cannot be expressed, although the image class
  // accepts it.
  ASSERT_TRUE(wide.Init(70000, 1, IMAGE_GRAY));
  std::memset(wide.m_pBits, 0, static_cast<size_t>(wide.m_nDataSize));
  EXPECT_FALSE(wide.SaveJPEG(Path("wide.jpg"), 90));
  EXPECT_FALSE(fs::exists(Path("wide.jpg")));

  // Width or height 0: no file at all.
  ImageClass empty;
  ASSERT_TRUE(empty.Init(0, 5, IMAGE_COLOR));
  EXPECT_FALSE(empty.SaveJPEG(Path("empty.jpg"), 90));
  EXPECT_FALSE(fs::exists(Path("empty.jpg")));
  // A valid pointer, so that the two gray calls can only be refused for their width of 0 and
  // height of -1.
  const BYTE px[3] = {1, 2, 3};
  EXPECT_FALSE(JpegWriter::WriteRGB(Path("n.jpg"), nullptr, 1, 1, 90));
  EXPECT_FALSE(JpegWriter::WriteGray(Path("n.jpg"), px, 0, 1, 90));
  EXPECT_FALSE(JpegWriter::WriteGray(Path("n.jpg"), px, 1, -1, 90));
  EXPECT_FALSE(fs::exists(Path("n.jpg")));

  EXPECT_EQ(OpenDescriptors(), fds);
  // And the writer still works afterwards.
  EXPECT_TRUE(image.SaveJPEG(Path("ok.jpg"), 90));
  // Decoding the result shows that the earlier library errors left nothing behind that spoils a
  // later save.
  EXPECT_EQ(Decode(Path("ok.jpg")).width, 16);
}

// ---- Picture objects -----------------------------------------------------------------------------------

TEST(Picture, HoldsTheImageTopDownAndEmptiesWhenDropped) {
  ImageClass colour, gray;
  ASSERT_TRUE(colour.Init(5, 3, IMAGE_COLOR));
  ASSERT_TRUE(gray.Init(5, 3, IMAGE_GRAY));
  Fill(colour);
  Fill(gray);
  Picture first = PictureFromImage(colour);
  ASSERT_TRUE(first);
  ASSERT_FALSE(first.empty());
  EXPECT_EQ(first.width(), 5);
  EXPECT_EQ(first.height(), 3);
  // Width 5 gives a stride of 16, so the top line starts at byte 32. Its pixel at x 4 occupies
  // bytes 12 to 14 as blue, green, red, which pixel() returns as 0xRRGGBB; coordinates outside the
  // picture give 0.
  const BYTE* top = colour.m_pBits + 2 * colour.m_nStride;  // stored last
  EXPECT_EQ(first.pixel(4, 0), (uint32_t{top[14]} << 16) | (uint32_t{top[13]} << 8) | top[12]);
  EXPECT_EQ(first.pixel(5, 0), 0u);
  EXPECT_EQ(first.pixel(-1, 0), 0u);

  Picture g = PictureFromImage(gray);
  const BYTE v = gray.m_pBits[1];  // bottom row, x 1
  EXPECT_EQ(g.pixel(1, 2), (uint32_t{v} << 16) | (uint32_t{v} << 8) | v);

  // The host holds a copy; the control drops the bitmap when it makes the next picture.
  Picture hostCopy = first;
  // Copying a Picture shares one object instead of duplicating it, which is why dropping the
  // bitmap through first also empties hostCopy.
  EXPECT_EQ(first.useCount(), 2);
  // Has to be taken before dropBitmap(): this reference is what keeps the pixels alive afterwards.
  auto kept = hostCopy.bitmap();
  first.dropBitmap();
  // A Picture can be true and empty at once: the shared object still exists but holds no bitmap. A
  // default one, and one made from an image without a size, are false.
  EXPECT_TRUE(hostCopy);
  EXPECT_TRUE(hostCopy.empty());
  EXPECT_EQ(hostCopy.width(), 0);
  EXPECT_EQ(hostCopy.pixel(0, 0), 0u);
  ASSERT_NE(kept, nullptr);  // a bitmap the host took out stays readable
  EXPECT_EQ(kept->width, 5);

  EXPECT_FALSE(PictureFromImage(ImageClass{}));
  Picture none;
  EXPECT_FALSE(none);
  EXPECT_TRUE(none.empty());
}

}  // namespace
}  // namespace tessaron
