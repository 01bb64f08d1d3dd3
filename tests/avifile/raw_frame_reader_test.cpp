// Raw frames read in one pass (straight into the picture, or a band at a time and converted) against the
// decompressor's conversion of the whole chunk, for every row-wise raw layout in both row orders, read
// by one to four readers; and files ffmpeg writes against ffmpeg's own decode.
#include "avifile/raw_frame_reader.h"

#include <gtest/gtest.h>

#include <random>

#include "avifile/avi_internal.h"
#include "avifile_test_util.h"
#include "codec/codec.h"
#include "codec/formats.h"

namespace tessaron::testing {
namespace {

struct Layout {
  const char* name;
  FOURCC compression;
  int bits;
  bool topDown;
  bool bitfields565 = false;
};
void PrintTo(const Layout& l, std::ostream* os) { *os << l.name; }

constexpr int kW = 35, kH = 23, kFrames = 4;

// A file of kFrames random frames of this layout written through the AVIFile layer as they are
// (header with the colour table or masks the layout has).
std::string WriteRaw(const std::string& path, const Layout& l, std::vector<std::vector<uint8_t>>* frames) {
  std::vector<uint8_t> format(40);
  BITMAPINFOHEADER b{};
  b.biSize = 40;
  b.biWidth = kW;
  b.biHeight = l.topDown ? -kH : kH;
  b.biPlanes = 1;
  b.biBitCount = static_cast<WORD>(l.bits);
  b.biCompression = l.compression;
  RawLayout raw;
  if (!DescribeRawFormat(b, &raw)) return "layout";
  b.biSizeImage = static_cast<DWORD>(raw.frameSize);
  std::memcpy(format.data(), &b, 40);
  std::mt19937 rng(7 + l.bits);
  if (l.bits == 8 && l.compression == BI_RGB) {
    for (int i = 0; i < 256 * 4; ++i) format.push_back(static_cast<uint8_t>(rng()));
  }
  if (l.compression == BI_BITFIELDS) {
    const uint32_t masks[3] = {l.bitfields565 ? 0xF800u : 0xFF0000u, l.bitfields565 ? 0x07E0u : 0xFF00u,
                               l.bitfields565 ? 0x001Fu : 0xFFu};
    format.resize(52);
    std::memcpy(format.data() + 40, masks, 12);
  }
  PAVIFILE f = nullptr;
  if (AVIFileOpenA(&f, path.c_str(), OF_WRITE | OF_CREATE, nullptr) != 0) return "open";
  AVISTREAMINFO si{};
  si.fccType = streamtypeVIDEO;
  si.dwRate = 25;
  si.dwScale = 1;
  PAVISTREAM s = nullptr;
  if (AVIFileCreateStreamA(f, &s, &si) != 0) return "stream";
  if (AVIStreamSetFormat(s, 0, format.data(), static_cast<LONG>(format.size())) != 0) return "format";
  for (int i = 0; i < kFrames; ++i) {
    std::vector<uint8_t> p(raw.frameSize);
    for (auto& v : p) v = static_cast<uint8_t>(rng());
    if (AVIStreamWrite(s, -1, 1, p.data(), static_cast<LONG>(p.size()), AVIIF_KEYFRAME, nullptr, nullptr) !=
        0)
      return "write";
    frames->push_back(std::move(p));
  }
  AVIStreamRelease(s);
  return AVIFileClose(f) == 0 ? "" : "close";
}

class RawLayouts : public ::testing::TestWithParam<Layout> {};

// Catches: rows put upside down or one off, a band boundary or a reader's part that loses or repeats
// rows, padding bytes that differ from the decompressor's, and conversions that differ from it.
TEST_P(RawLayouts, OnePassReadsWhatTheDecompressorGives) {
  const Layout& l = GetParam();
  TempDir dir;
  const std::string path = dir.file(std::string(l.name) + ".avi");
  std::vector<std::vector<uint8_t>> chunks;
  ASSERT_EQ(WriteRaw(path, l, &chunks), "");
  PAVIFILE f = nullptr;
  ASSERT_EQ(AVIFileOpenA(&f, path.c_str(), OF_READ, nullptr), 0);
  PAVISTREAM s = nullptr;
  ASSERT_EQ(AVIFileGetStream(f, &s, streamtypeVIDEO, 0), 0);
  FileStream* fs = s->fileStream();
  const BITMAPINFOHEADER* in = reinterpret_cast<const BITMAPINFOHEADER*>(fs->format.data());
  const BITMAPINFOHEADER out = Header24(kW, kH);
  auto d = CodecRegistry::Instance().LocateDecompressor(in, fs->format.size(), &out, in->biCompression);
  ASSERT_NE(d, nullptr);
  ASSERT_EQ(d->Begin(in, fs->format.size(), &out), kIcOk);
  Decompressor::StoredRows rows;
  ASSERT_TRUE(d->RowWise(&rows));
  EXPECT_EQ(rows.asStored, l.bits == 24 && l.compression == BI_RGB);
  const size_t bytes = Stride24(kW) * kH;
  // The decompressor's picture of each chunk, over a filled buffer (padding it leaves stays).
  std::vector<std::vector<uint8_t>> want;
  for (const auto& c : chunks) {
    std::vector<uint8_t> p(bytes, 0x5A);
    ASSERT_EQ(d->Decompress(c.data(), c.size(), p.data(), p.size()), kIcOk);
    want.push_back(std::move(p));
  }
  for (int threads = 1; threads <= 4; ++threads) {
    // Parts of a few rows, bands of a few rows: every boundary falls inside the frame.
    RawFrameReader reader(fs->m_file->fd(), rows, d.get(), Stride24(kW), threads, 1, rows.stride * 3);
    for (int i = kFrames - 1; i >= 0; --i) {
      uint64_t offset = 0;
      ASSERT_TRUE(fs->locateEntry(static_cast<size_t>(i), rows.frameSize, &offset));
      std::vector<uint8_t> got(bytes, 0x5A);
      ASSERT_TRUE(reader.read(offset, got.data())) << threads << " readers, frame " << i;
      EXPECT_EQ(got, want[static_cast<size_t>(i)]) << threads << " readers, frame " << i;
    }
  }
  // The frame decompressor reads through it, into the caller's memory and into its DIB.
  PGETFRAME g = AVIStreamGetFrameOpen(s, nullptr);
  ASSERT_NE(g, nullptr);
  for (int i : {0, 1, 2, 3, 1}) {
    std::vector<uint8_t> got(bytes, 0x5A);
    ASSERT_TRUE(AVIStreamGetFrameInto(g, i, got.data(), got.size())) << i;
    EXPECT_EQ(got, want[static_cast<size_t>(i)]) << "into, frame " << i;
  }
  // A chunk shorter than the frame is refused.
  EXPECT_FALSE(fs->locateEntry(0, rows.frameSize + 1, nullptr));
  AVIStreamGetFrameClose(g);
  AVIStreamRelease(s);
  AVIFileRelease(f);
}

INSTANTIATE_TEST_SUITE_P(All, RawLayouts,
                         ::testing::Values(Layout{"bgr24_bottom_up", BI_RGB, 24, false},
                                           Layout{"bgr24_top_down", BI_RGB, 24, true},
                                           Layout{"bgrx32_bottom_up", BI_RGB, 32, false},
                                           Layout{"bgrx32_top_down", BI_RGB, 32, true},
                                           Layout{"rgb555_bottom_up", BI_RGB, 16, false},
                                           Layout{"rgb555_top_down", BI_RGB, 16, true},
                                           Layout{"rgb565_bitfields", BI_BITFIELDS, 16, false, true},
                                           Layout{"bgrx32_bitfields", BI_BITFIELDS, 32, true},
                                           Layout{"pal8", BI_RGB, 8, false},
                                           Layout{"yuy2", kFccYUY2, 16, false},
                                           Layout{"uyvy", kFccUYVY, 16, false},
                                           Layout{"y800", kFccY800, 8, false}),
                         [](const ::testing::TestParamInfo<Layout>& i) { return std::string(i.param.name); });

// Catches: ffmpeg's raw files (top row first, 32-bit, gray) read otherwise than ffmpeg reads them, at a
// size the readers split into parts.
TEST(RawFrameReader, FfmpegsRawFilesAsFfmpegDecodesThem) {
  TempDir dir;
  for (const char* pixFmt : {"bgr24", "bgr0", "gray", "rgb555le"}) {
    SCOPED_TRACE(pixFmt);
    const std::string path = dir.file(std::string(pixFmt) + ".avi");
    int st = 0;
    RunCommand(
        "ffmpeg -nostdin -v error -f lavfi -i testsrc2=size=1282x1800:rate=10 -frames:v 3 -vf "
        "scale=1281:1800 "
        "-c:v rawvideo -pix_fmt " +
            std::string(pixFmt) + " -y '" + path + "' 2>&1",
        &st);
    ASSERT_EQ(st, 0);
    const std::vector<uint8_t> ff = FfmpegDecode(path);
    const size_t frameBytes = 1281 * 1800 * 3;
    ASSERT_EQ(ff.size(), 3 * frameBytes);
    PAVIFILE f = nullptr;
    ASSERT_EQ(AVIFileOpenA(&f, path.c_str(), OF_READ, nullptr), 0);
    PAVISTREAM s = nullptr;
    ASSERT_EQ(AVIFileGetStream(f, &s, streamtypeVIDEO, 0), 0);
    PGETFRAME g = AVIStreamGetFrameOpen(s, nullptr);
    ASSERT_NE(g, nullptr);
    std::vector<uint8_t> got(Stride24(1281) * 1800);
    for (int i = 0; i < 3; ++i) {
      ASSERT_TRUE(AVIStreamGetFrameInto(g, i, got.data(), got.size())) << i;
      EXPECT_EQ(Compare(got.data(), ff.data() + static_cast<size_t>(i) * frameBytes, 1281, 1800).max, 0) << i;
    }
    AVIStreamGetFrameClose(g);
    AVIStreamRelease(s);
    AVIFileRelease(f);
  }
}

}  // namespace
}  // namespace tessaron::testing
