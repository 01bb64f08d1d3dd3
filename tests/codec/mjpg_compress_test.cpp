// MJPG decoding (with and without Huffman tables, cut-short and mis-sized frames), the built-in
// compressors, the registry's compressor side, and FrameEncoder round trips through the decompressors.
#include <gtest/gtest.h>
#include <turbojpeg.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <random>
#include <string>
#include <vector>

#include "codec/codec.h"
#include "common/oracle.h"

namespace tessaron {
namespace {

size_t Stride(int w, int bits) { return ((static_cast<size_t>(w) * bits + 31) / 32) * 4; }

BITMAPINFOHEADER Dib(int w, int h, int bits, DWORD compression = BI_RGB) {
  BITMAPINFOHEADER o{};
  o.biSize = 40, o.biWidth = w, o.biHeight = h, o.biPlanes = 1;
  o.biBitCount = static_cast<WORD>(bits);
  o.biCompression = compression;
  o.biSizeImage = static_cast<DWORD>(Stride(w, bits) * (h < 0 ? -h : h));
  return o;
}

// A smooth picture (JPEG-friendly), packed top-down B,G,R.
std::vector<uint8_t> Smooth(int w, int h) {
  std::vector<uint8_t> p(static_cast<size_t>(w) * h * 3);
  for (int y = 0; y < h; ++y)
    for (int x = 0; x < w; ++x) {
      uint8_t* q = &p[(static_cast<size_t>(y) * w + x) * 3];
      q[0] = static_cast<uint8_t>(x * 255 / std::max(1, w - 1));
      q[1] = static_cast<uint8_t>(y * 255 / std::max(1, h - 1));
      q[2] = static_cast<uint8_t>(64 + (x + y) * 127 / (w + h));
    }
  return p;
}

std::vector<uint8_t> Jpeg(const std::vector<uint8_t>& bgr, int w, int h, int quality = 90) {
  tjhandle tj = tjInitCompress();
  unsigned char* buf = nullptr;
  unsigned long size = 0;
  EXPECT_EQ(tjCompress2(tj, bgr.data(), w, w * 3, h, TJPF_BGR, &buf, &size, TJSAMP_420, quality, 0), 0);
  std::vector<uint8_t> out(buf, buf + size);
  tjFree(buf);
  tjDestroy(tj);
  return out;
}

// The same JPEG without its DHT segments, as many webcams send MJPG frames.
std::vector<uint8_t> WithoutHuffmanTables(const std::vector<uint8_t>& j) {
  std::vector<uint8_t> out(j.begin(), j.begin() + 2);
  size_t i = 2;
  while (i + 4 <= j.size()) {
    const uint8_t marker = j[i + 1];
    const size_t len = (static_cast<size_t>(j[i + 2]) << 8) | j[i + 3];
    if (marker == 0xDA) break;  // start of scan: the rest is entropy data
    if (marker != 0xC4) out.insert(out.end(), j.begin() + i, j.begin() + i + 2 + len);
    i += 2 + len;
  }
  out.insert(out.end(), j.begin() + i, j.end());
  return out;
}

// tjDecompress2 to bottom-up BGR24, the reference our decoder must equal.
std::vector<uint8_t> TurboDecode(const std::vector<uint8_t>& j, int w, int h) {
  tjhandle tj = tjInitDecompress();
  std::vector<uint8_t> out(Stride(w, 24) * h);
  EXPECT_EQ(tjDecompress2(tj, j.data(), j.size(), out.data(), w, Stride(w, 24), h, TJPF_BGR, TJFLAG_BOTTOMUP),
            0);
  tjDestroy(tj);
  return out;
}

class MjpgDecode : public testing::Test {
 protected:
  std::unique_ptr<Decompressor> Open(int w, int h, int bits = 24) {
    in_ = Dib(w, h, 24, kFccMJPG);
    out_ = Dib(w, h, bits);
    auto d = CodecRegistry::Instance().LocateDecompressor(&in_, sizeof(in_), &out_);
    EXPECT_TRUE(d);
    if (d) {
      EXPECT_EQ(d->Begin(&in_, sizeof(in_), &out_), kIcOk);
    }
    return d;
  }
  BITMAPINFOHEADER in_{}, out_{};
};

// Catches: a decode that differs from libjpeg-turbo's own (row order, pitch, pixel format).
TEST_F(MjpgDecode, EqualsTurboJpegAtOddSizes) {
  for (auto [w, h] : {std::pair{641, 3}, {1, 1}, {3, 3}, {640, 480}}) {
    SCOPED_TRACE(std::to_string(w) + "x" + std::to_string(h));
    const auto j = Jpeg(Smooth(w, h), w, h);
    auto d = Open(w, h);
    ASSERT_TRUE(d);
    std::vector<uint8_t> dst(Stride(w, 24) * h);
    ASSERT_EQ(d->Decompress(j.data(), j.size(), dst.data(), dst.size()), kIcOk);
    EXPECT_EQ(dst, TurboDecode(j, w, h));
  }
}

// Webcam frames without DHT get the standard tables and decode to the same picture.
TEST_F(MjpgDecode, FrameWithoutHuffmanTablesDecodes) {
  const int w = 320, h = 240;
  const auto j = Jpeg(Smooth(w, h), w, h);
  const auto bare = WithoutHuffmanTables(j);
  ASSERT_LT(bare.size(), j.size());
  for (size_t i = 0; i + 1 < bare.size(); ++i) ASSERT_FALSE(bare[i] == 0xFF && bare[i + 1] == 0xC4);
  auto d = Open(w, h);
  ASSERT_TRUE(d);
  std::vector<uint8_t> dst(Stride(w, 24) * h);
  ASSERT_EQ(d->Decompress(bare.data(), bare.size(), dst.data(), dst.size()), kIcOk);
  EXPECT_EQ(dst, TurboDecode(j, w, h));
}

// 32- and 16-bit output of MJPG carry the same picture.
TEST_F(MjpgDecode, OtherOutputDepths) {
  const int w = 33, h = 17;
  const auto j = Jpeg(Smooth(w, h), w, h);
  const auto ref = TurboDecode(j, w, h);
  for (int bits : {32, 16}) {
    auto d = Open(w, h, bits);
    ASSERT_TRUE(d);
    std::vector<uint8_t> dst(Stride(w, bits) * h);
    ASSERT_EQ(d->Decompress(j.data(), j.size(), dst.data(), dst.size()), kIcOk);
    for (int y = 0; y < h; ++y)
      for (int x = 0; x < w; ++x) {
        const uint8_t* r = &ref[y * Stride(w, 24) + 3 * x];
        const uint8_t* p = &dst[y * Stride(w, bits) + x * bits / 8];
        if (bits == 32) {
          ASSERT_EQ(0, std::memcmp(p, r, 3));
        } else {
          const unsigned v = p[0] | (p[1] << 8);
          ASSERT_EQ(v, ((r[2] >> 3) << 10) | ((r[1] >> 3) << 5) | (r[0] >> 3));
        }
      }
  }
}

// Catches: a frame without a picture (cut inside its headers, three bytes, garbage) accepted; a frame
// of another size written into a buffer made for the format's size. (A frame whose entropy-coded data
// is cut short still has a picture: see FramesWithACutEntropySegment.)
TEST_F(MjpgDecode, DamagedFramesAreRefused) {
  const int w = 64, h = 48;
  const auto j = Jpeg(Smooth(w, h), w, h);
  auto d = Open(w, h);
  ASSERT_TRUE(d);
  std::vector<uint8_t> dst(Stride(w, 24) * h);
  std::vector<uint8_t> cut(j.begin(), j.begin() + 100);  // in the quantisation tables
  EXPECT_NE(d->Decompress(cut.data(), cut.size(), dst.data(), dst.size()), kIcOk);
  std::vector<uint8_t> tiny(j.begin(), j.begin() + 3);
  EXPECT_NE(d->Decompress(tiny.data(), tiny.size(), dst.data(), dst.size()), kIcOk);
  std::vector<uint8_t> junk(1000, 0x55);
  EXPECT_NE(d->Decompress(junk.data(), junk.size(), dst.data(), dst.size()), kIcOk);
  const auto big = Jpeg(Smooth(128, 96), 128, 96);
  EXPECT_EQ(d->Decompress(big.data(), big.size(), dst.data(), dst.size()), kIcErrError);
  EXPECT_EQ(d->Decompress(j.data(), j.size(), dst.data(), dst.size() - 1), kIcErrBadSize);
  EXPECT_EQ(d->Decompress(j.data(), j.size(), dst.data(), dst.size()), kIcOk);  // still works afterwards
}

// The offset of the first byte after the start-of-scan segment (where the entropy-coded data begins).
size_t EntropyStart(const std::vector<uint8_t>& j) {
  size_t i = 2;
  while (i + 4 <= j.size()) {
    const size_t len = (static_cast<size_t>(j[i + 2]) << 8) | j[i + 3];
    if (j[i + 1] == 0xDA) return i + 2 + len;
    i += 2 + len;
  }
  return j.size();
}

// Catches: a frame on which libjpeg only warns (its entropy-coded segment ends early, as from cheap
// webcams and some encoders) refused although it holds a picture; the warning not counted; the part
// before the cut not decoded as the whole frame decodes it.
TEST_F(MjpgDecode, FramesWithACutEntropySegment) {
  const int w = 96, h = 64;
  const auto j = Jpeg(Smooth(w, h), w, h);
  const std::vector<uint8_t> whole = TurboDecode(j, w, h);
  const size_t start = EntropyStart(j), data = j.size() - 2 - start;
  auto d = Open(w, h);
  ASSERT_TRUE(d);
  const size_t stride = Stride(w, 24);
  struct Cut {
    const char* what;
    size_t size;     // bytes of the frame kept
    int rowsIntact;  // top rows that must equal the whole frame's
  };
  const Cut cuts[] = {
      {"without its end marker", j.size() - 2, h},
      {"99% of the entropy data", start + data * 99 / 100, 16},
      {"90% of the entropy data", start + data * 9 / 10, 16},
      {"half of the entropy data", start + data / 2, 16},
  };
  for (const Cut& c : cuts) {
    SCOPED_TRACE(c.what);
    std::vector<uint8_t> frame(j.begin(), j.begin() + static_cast<std::ptrdiff_t>(c.size));
    std::vector<uint8_t> dst(stride * h, 0xAB);
    const uint64_t before = MjpgDecodeWarnings();
    ASSERT_EQ(d->Decompress(frame.data(), frame.size(), dst.data(), dst.size()), kIcOk);
    EXPECT_EQ(MjpgDecodeWarnings(), before + (c.size == j.size() ? 0 : 1));
    for (int y = 0; y < c.rowsIntact; ++y) {  // bottom-up: the picture's top row is the last one
      const size_t row = stride * static_cast<size_t>(h - 1 - y);
      ASSERT_EQ(0, std::memcmp(dst.data() + row, whole.data() + row, 3 * static_cast<size_t>(w)))
          << "row " << y;
    }
  }
  std::vector<uint8_t> dst(stride * h);
  const uint64_t before = MjpgDecodeWarnings();
  std::vector<uint8_t> headersOnly(j.begin(), j.begin() + static_cast<std::ptrdiff_t>(start));
  EXPECT_NE(d->Decompress(headersOnly.data(), headersOnly.size(), dst.data(), dst.size()), kIcOk)
      << "a frame without entropy data has no picture";
  EXPECT_EQ(d->Decompress(j.data(), j.size(), dst.data(), dst.size()), kIcOk);
  EXPECT_EQ(MjpgDecodeWarnings(), before) << "a whole frame warns of nothing";
  EXPECT_EQ(dst, whole);
}

// An MJPG file OpenCV's writer made: every frame of it decodes (the frames end in zero padding before
// their end marker, which some libjpeg versions warn about).
TEST_F(MjpgDecode, EveryFrameOfAnOpenCvWrittenFile) {
  const oracle::TempDir tmp("tessaron-codec");
  ASSERT_TRUE(tmp.ok());
  const std::string file = tmp / "opencv-mjpg.avi";
  const std::string script =
      "import cv2, numpy as np\n"
      "w = cv2.VideoWriter('" +
      file +
      "', cv2.VideoWriter_fourcc(*'MJPG'), 25, (160, 120))\n"
      "for i in range(12):\n"
      "    img = np.zeros((120, 160, 3), np.uint8); img[:, :, 0] = i * 20; img[40:80, 10 * i:10 * i + 40] = "
      "(0, 255, 255)\n"
      "    w.write(img)\n"
      "w.release()\n";
  if (std::system(("/usr/bin/python3 -c \"" + script + "\" 2>/dev/null").c_str()) != 0)
    GTEST_SKIP() << "no OpenCV for /usr/bin/python3";
  std::ifstream in(file, std::ios::binary);
  const std::vector<uint8_t> avi((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  std::remove(file.c_str());
  auto d = Open(160, 120);
  ASSERT_TRUE(d);
  std::vector<uint8_t> dst(Stride(160, 24) * 120);
  int frames = 0;
  for (size_t i = 12; i + 8 <= avi.size();) {  // the chunks of the file, into every LIST
    const std::string id(avi.begin() + static_cast<std::ptrdiff_t>(i),
                         avi.begin() + static_cast<std::ptrdiff_t>(i) + 4);
    const size_t n =
        avi[i + 4] | (avi[i + 5] << 8) | (avi[i + 6] << 16) | (static_cast<size_t>(avi[i + 7]) << 24);
    if (id == "LIST") {
      i += 12;
      continue;
    }
    if (id == "00dc" && n > 0 && i + 8 + n <= avi.size()) {
      EXPECT_EQ(d->Decompress(avi.data() + i + 8, n, dst.data(), dst.size()), kIcOk) << "frame " << frames;
      ++frames;
    }
    i += 8 + n + (n & 1);
  }
  EXPECT_EQ(frames, 12);
}

// ------------------------------------------------------------------------------------------ compressors

std::vector<uint8_t> GrayBlock(int w, int h) {
  std::vector<uint8_t> b(40 + 1024);
  BITMAPINFOHEADER bi = Dib(w, h, 8);
  bi.biClrUsed = 256;
  std::memcpy(b.data(), &bi, 40);
  for (int i = 0; i < 256; ++i) b[40 + 4 * i] = b[41 + 4 * i] = b[42 + 4 * i] = static_cast<uint8_t>(i);
  return b;
}

TEST(Registry, OpensCompressorsLikeTheQueryMode) {
  auto& reg = CodecRegistry::Instance();
  const BITMAPINFOHEADER colour = Dib(64, 48, 24);
  const auto gray = GrayBlock(64, 48);
  const auto* grayHdr = reinterpret_cast<const BITMAPINFOHEADER*>(gray.data());
  for (FOURCC f : {kFccMJPG, makeFourCC('m', 'j', 'p', 'g'), kFccDIB, FOURCC{0}}) {
    const Codec* c = reg.OpenCompressor(f, makeFourCC('V', 'I', 'D', 'C'));
    ASSERT_NE(c, nullptr);
    EXPECT_EQ(c->CompressQuery(&colour, sizeof(colour)), kIcOk);
    EXPECT_EQ(c->CompressQuery(grayHdr, gray.size()), kIcOk);
    BITMAPINFOHEADER yuv = Dib(64, 48, 16, kFccYUY2);
    EXPECT_NE(c->CompressQuery(&yuv, sizeof(yuv)), kIcOk);
  }
  EXPECT_EQ(reg.OpenCompressor(kFccMJPG, makeFourCC('a', 'u', 'd', 's')), nullptr);
  EXPECT_EQ(reg.OpenCompressor(makeFourCC('Q', 'Q', 'Q', 'Q')), nullptr);
  // A decode-only format opens but compresses nothing (the writer then reports "no compressor").
  const Codec* yuy2 = reg.OpenCompressor(kFccYUY2);
  ASSERT_NE(yuy2, nullptr);
  EXPECT_NE(yuy2->CompressQuery(&colour, sizeof(colour)), kIcOk);
  const auto list = reg.EnumerateCompressors(&colour, sizeof(colour));
  bool dib = false, mjpg = false;
  for (const auto& i : list) {
    dib |= i.handler == kFccDIB;
    mjpg |= i.handler == kFccMJPG;
    EXPECT_TRUE(i.canCompress);
  }
  EXPECT_TRUE(dib && mjpg);
}

// Uncompressed frames: the format block carries the gray palette; every frame is a key frame and is
// the image's bytes; a short frame is refused.
TEST(Compress, DibKeepsFramesAndPalette) {
  const auto gray = GrayBlock(5, 3);
  auto c = CodecRegistry::Instance().Find(0)->CreateCompressor();
  ASSERT_EQ(c->Begin(reinterpret_cast<const BITMAPINFOHEADER*>(gray.data()), gray.size(), {}), kIcOk);
  ASSERT_EQ(c->OutputFormat().size(), 1064u);
  EXPECT_EQ(0, std::memcmp(c->OutputFormat().data() + 40, gray.data() + 40, 1024));
  std::vector<uint8_t> frame(8 * 3, 7);
  CompressedFrame out;
  ASSERT_EQ(c->Compress(frame.data(), frame.size(), false, &out), kIcOk);
  EXPECT_TRUE(out.keyFrame);
  EXPECT_EQ(out.size, 24u);
  EXPECT_EQ(0, std::memcmp(out.data, frame.data(), 24));
  EXPECT_EQ(c->Compress(frame.data(), 23, false, &out), kIcErrBadSize);
  EXPECT_EQ(CloseCompressor(c), kIcOk);
  EXPECT_FALSE(c);
}

// MJPG frames from our compressor decode in ffmpeg (the peer that reads our AVI files) to the picture
// we gave, from a bottom-up colour DIB and from a gray one; quality reaches the encoder.
TEST(Compress, MjpgFramesDecodeInFfmpeg) {
  if (std::system("ffmpeg -version >/dev/null 2>&1") != 0) GTEST_SKIP() << "ffmpeg not installed";
  const int w = 97, h = 41;
  const auto top = Smooth(w, h);
  std::vector<uint8_t> dib(Stride(w, 24) * h);
  for (int y = 0; y < h; ++y) std::memcpy(&dib[(h - 1 - y) * Stride(w, 24)], &top[y * w * 3], w * 3);
  const BITMAPINFOHEADER in = Dib(w, h, 24);
  auto c = CodecRegistry::Instance().Find(kFccMJPG)->CreateCompressor();
  CompressOptions o;
  o.quality = 9500;
  ASSERT_EQ(c->Begin(&in, sizeof(in), o), kIcOk);
  const auto* fmt = reinterpret_cast<const BITMAPINFOHEADER*>(c->OutputFormat().data());
  EXPECT_EQ(fmt->biCompression, kFccMJPG);
  EXPECT_EQ(fmt->biWidth, w);
  EXPECT_EQ(fmt->biHeight, h);
  CompressedFrame f;
  ASSERT_EQ(c->Compress(dib.data(), dib.size(), false, &f), kIcOk);
  EXPECT_TRUE(f.keyFrame);
  const oracle::TempDir tmp("tessaron-codec");
  ASSERT_TRUE(tmp.ok());
  const std::string jpg = tmp / "frame.jpg", raw = tmp / "frame.rgb";
  std::ofstream(jpg, std::ios::binary)
      .write(reinterpret_cast<const char*>(f.data), static_cast<std::streamsize>(f.size));
  const std::string cmd = "ffmpeg -v error -y -i " + jpg + " -f rawvideo -pix_fmt bgr24 " + raw;
  ASSERT_EQ(std::system(cmd.c_str()), 0);
  std::ifstream r(raw, std::ios::binary);
  std::vector<uint8_t> got((std::istreambuf_iterator<char>(r)), std::istreambuf_iterator<char>());
  ASSERT_EQ(got.size(), top.size());
  int worst = 0;
  for (size_t i = 0; i < got.size(); ++i) worst = std::max(worst, std::abs(got[i] - top[i]));
  EXPECT_LE(worst, 12);
  double sum = 0;
  for (size_t i = 0; i < got.size(); ++i) sum += std::abs(got[i] - top[i]);
  EXPECT_LT(sum / got.size(), 3.0);

  // Lower quality gives smaller frames.
  o.quality = 1000;
  const size_t big = f.size;
  ASSERT_EQ(c->Begin(&in, sizeof(in), o), kIcOk);
  ASSERT_EQ(c->Compress(dib.data(), dib.size(), false, &f), kIcOk);
  EXPECT_LT(f.size, big);
  std::remove(jpg.c_str());
  std::remove(raw.c_str());
}

TEST(Compress, MjpgFromGrayImage) {
  const int w = 31, h = 9;
  const auto block = GrayBlock(w, h);
  std::vector<uint8_t> pixels(Stride(w, 8) * h);
  for (int y = 0; y < h; ++y)
    for (int x = 0; x < w; ++x) pixels[y * Stride(w, 8) + x] = static_cast<uint8_t>(8 * x);
  auto c = CodecRegistry::Instance().Find(kFccMJPG)->CreateCompressor();
  ASSERT_EQ(c->Begin(reinterpret_cast<const BITMAPINFOHEADER*>(block.data()), block.size(), {}), kIcOk);
  CompressedFrame f;
  ASSERT_EQ(c->Compress(pixels.data(), pixels.size(), false, &f), kIcOk);
  std::vector<uint8_t> jpeg(f.data, f.data + f.size);
  // Our own decompressor reads it back, bottom-up, gray in all three channels.
  BITMAPINFOHEADER in = Dib(w, h, 24, kFccMJPG), out = Dib(w, h, 24);
  auto d = CodecRegistry::Instance().LocateDecompressor(&in, sizeof(in), &out);
  ASSERT_TRUE(d);
  ASSERT_EQ(d->Begin(&in, sizeof(in), &out), kIcOk);
  std::vector<uint8_t> dst(Stride(w, 24) * h);
  ASSERT_EQ(d->Decompress(jpeg.data(), jpeg.size(), dst.data(), dst.size()), kIcOk);
  for (int y = 0; y < h; ++y)
    for (int x = 0; x < w; ++x) {
      const uint8_t* p = &dst[y * Stride(w, 24) + 3 * x];
      EXPECT_NEAR(p[0], 8 * x, 6) << x << "," << y;
      EXPECT_EQ(p[0], p[1]);
      EXPECT_EQ(p[1], p[2]);
    }
}

// ------------------------------------------------------------------------------------------ FrameEncoder

struct EncCase {
  const char* name;
  DWORD compression;
  int bits;
  bool topDown;
  int tolerance;  // after the format's own precision loss
};

class EncoderRoundTrip : public testing::TestWithParam<EncCase> {};

// A picture whose 2x2 blocks are flat goes through FrameEncoder and back through the registry's
// decompressor: catches encoder/decoder disagreements on channel order, chroma order and row order.
TEST_P(EncoderRoundTrip, DecodesToThePicture) {
  const EncCase& c = GetParam();
  for (auto [w, h] : {std::pair{641, 3}, {1, 1}, {3, 3}, {64, 48}}) {
    SCOPED_TRACE(std::string(c.name) + " " + std::to_string(w) + "x" + std::to_string(h));
    std::mt19937 rng(5);
    std::vector<uint8_t> pic(static_cast<size_t>(w) * h * 3);
    for (int y = 0; y < h; y += 2)
      for (int x = 0; x < w; x += 2) {
        const uint8_t b = rng() & 0xFF, g = rng() & 0xFF, r = rng() & 0xFF;
        for (int dy = 0; dy < 2 && y + dy < h; ++dy)
          for (int dx = 0; dx < 2 && x + dx < w; ++dx) {
            uint8_t* p = &pic[(static_cast<size_t>(y + dy) * w + x + dx) * 3];
            p[0] = b, p[1] = g, p[2] = r;
          }
      }
    if (c.compression == kFccMJPG) {  // gentle gradients, which JPEG keeps well at any size
      for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x) {
          uint8_t* p = &pic[(static_cast<size_t>(y) * w + x) * 3];
          p[0] = static_cast<uint8_t>(60 + x * 100 / (w + 64)),
          p[1] = static_cast<uint8_t>(60 + y * 100 / (h + 64));
          p[2] = 90;
        }
    }
    BITMAPINFOHEADER target = Dib(w, c.topDown ? -h : h, c.bits, c.compression);
    std::vector<uint8_t> block(c.compression == BI_BITFIELDS ? 52 : 40);
    std::memcpy(block.data(), &target, 40);
    if (c.compression == BI_BITFIELDS) {
      const uint32_t m[3] = {0xF800, 0x07E0, 0x001F};
      std::memcpy(block.data() + 40, m, 12);
    }
    FrameEncoder enc;
    ASSERT_EQ(enc.Begin(target, 95), kIcOk);
    std::vector<uint8_t> frame(enc.MaxFrameSize());
    size_t size = 0;
    ASSERT_EQ(enc.Encode(pic.data(), w * 3, frame.data(), frame.size(), &size), kIcOk);
    frame.resize(size);
    // The same picture given bottom-up (negative stride from its top row) encodes to the same bytes.
    std::vector<uint8_t> bottomUp(pic.size());
    for (int y = 0; y < h; ++y)
      std::memcpy(&bottomUp[static_cast<size_t>(h - 1 - y) * w * 3], &pic[static_cast<size_t>(y) * w * 3],
                  w * 3);
    std::vector<uint8_t> again(enc.MaxFrameSize());
    size_t againSize = 0;
    ASSERT_EQ(enc.Encode(bottomUp.data() + static_cast<size_t>(h - 1) * w * 3, -w * 3, again.data(),
                         again.size(), &againSize),
              kIcOk);
    again.resize(againSize);
    EXPECT_EQ(again, frame);
    const BITMAPINFOHEADER out = Dib(w, h, 24);
    auto d = CodecRegistry::Instance().LocateDecompressor(
        reinterpret_cast<const BITMAPINFOHEADER*>(block.data()), block.size(), &out);
    ASSERT_TRUE(d);
    ASSERT_EQ(d->Begin(reinterpret_cast<const BITMAPINFOHEADER*>(block.data()), block.size(), &out), kIcOk);
    std::vector<uint8_t> dst(Stride(w, 24) * h);
    ASSERT_EQ(d->Decompress(frame.data(), frame.size(), dst.data(), dst.size()), kIcOk);
    int worst = 0;
    double sum = 0;
    for (int y = 0; y < h; ++y)
      for (int x = 0; x < w; ++x) {
        const uint8_t* e = &pic[(static_cast<size_t>(y) * w + x) * 3];
        const uint8_t* g = &dst[(h - 1 - y) * Stride(w, 24) + 3 * x];
        if (c.bits == 8 && c.compression != kFccMJPG) {
          const int gray = static_cast<int>(0.587 * e[1] + 0.299 * e[2] + 0.114 * e[0]);
          worst = std::max({worst, std::abs(g[0] - gray), std::abs(g[1] - gray), std::abs(g[2] - gray)});
        } else {
          for (int i = 0; i < 3; ++i)
            worst = std::max(worst, std::abs(g[i] - e[i])), sum += std::abs(g[i] - e[i]);
        }
      }
    if (c.compression == kFccMJPG) {
      EXPECT_LT(sum / (3.0 * w * h), 4.0);  // lossy: compare on average
    } else {
      EXPECT_LE(worst, c.tolerance);
    }
  }
}

INSTANTIATE_TEST_SUITE_P(
    Formats, EncoderRoundTrip,
    testing::Values(EncCase{"bgr24", BI_RGB, 24, false, 0}, EncCase{"bgr24td", BI_RGB, 24, true, 0},
                    EncCase{"bgrx32", BI_RGB, 32, false, 0}, EncCase{"rgb555", BI_RGB, 16, false, 7},
                    EncCase{"rgb565", BI_BITFIELDS, 16, true, 7}, EncCase{"gray8", BI_RGB, 8, false, 0},
                    EncCase{"y800", kFccY800, 8, false, 0}, EncCase{"yuy2", kFccYUY2, 16, false, 4},
                    EncCase{"uyvy", kFccUYVY, 16, false, 4}, EncCase{"yvyu", kFccYVYU, 16, false, 4},
                    EncCase{"i420", kFccI420, 12, false, 4}, EncCase{"yv12", kFccYV12, 12, false, 4},
                    EncCase{"nv12", kFccNV12, 12, false, 4}, EncCase{"mjpg", kFccMJPG, 24, false, 40}),
    [](const testing::TestParamInfo<EncCase>& i) { return std::string(i.param.name); });

}  // namespace
}  // namespace tessaron
