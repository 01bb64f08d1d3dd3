// Files written with every codec, checked by ffprobe and ffmpeg and read back by our own reader.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>

#include "avifile_test_util.h"

namespace tessaron::testing {
namespace {

// Drives the AVIFile functions from writing to reading on small generated clips. A row of the
// codec table passes through one parameterized test: WriteAvi makes the file, FfmpegDecode decodes
// it independently, and the frames from AVIStreamGetFrame are held against that result. The single
// tests build their streams by hand or through WriteAvi and look at key-frame flags, compression
// options, error codes, 8-bit input and reserved room. On the writing side the order is file,
// plain stream, compressing stream over it where one is used, format, then frames, with the
// releases in reverse. Tests share no state, as each makes its own TempDir.
struct CodecCase {
  // Serves as the file name and as the GoogleTest parameter name, so it has to be unique in the
  // table and made of characters valid in a test name.
  const char* name;
  FOURCC fcc;
  const char* ffName;  // codec_name in ffprobe
  // Selects the check: true demands a largest difference of 0, false compares the mean difference
  // with a tolerance, so meanTolerance goes unread for lossless rows.
  bool lossless;
  double meanTolerance;  // for lossy codecs, against the pictures written
  int width, height;
};

// GoogleTest finds this by argument-dependent lookup and prints the codec's name in failure
// messages; without it the struct would be dumped as raw bytes.
void PrintTo(const CodecCase& c, std::ostream* os) { *os << c.name; }

class CodecRoundTrip : public ::testing::TestWithParam<CodecCase> {};

// Catches: wrong strf/strh for a codec (ffprobe cannot identify or size the stream), frames lost or
// duplicated, rows upside down, pixels changed by a lossless codec, decoder state lost between frames.
TEST_P(CodecRoundTrip, PeerAndOwnReaderSeeThePicturesWritten) {
  const CodecCase& c = GetParam();
  TempDir dir;
  const std::string path = dir.file(std::string(c.name) + ".avi");
  WriteSpec spec;
  spec.fcc = c.fcc;
  spec.width = c.width;
  spec.height = c.height;
  spec.frames = 12;
  // With 12 frames, keys are asked for at 0, 5 and 10, so codecs that predict between frames have
  // to carry decoder state through the frames between them.
  spec.keyEvery = 5;
  ASSERT_EQ(WriteAvi(path, spec), "");

  std::string probe = Probe(path, "codec_name,width,height,r_frame_rate,nb_read_frames");
  EXPECT_NE(probe.find(std::string("codec_name=") + c.ffName), std::string::npos) << probe;
  EXPECT_NE(probe.find("width=" + std::to_string(c.width)), std::string::npos) << probe;
  EXPECT_NE(probe.find("height=" + std::to_string(c.height)), std::string::npos) << probe;
  EXPECT_NE(probe.find("r_frame_rate=25/1"), std::string::npos) << probe;
  EXPECT_NE(probe.find("nb_read_frames=12"), std::string::npos) << probe;

  std::vector<uint8_t> ff = FfmpegDecode(path);
  const size_t frameBytes = static_cast<size_t>(3) * c.width * c.height;
  // Has to stop the test on a mismatch, because the loops below index ff by frame. At 61x37 a
  // packed frame is 61 * 3 * 37 = 6771 bytes, and 12 of them make 81252.
  ASSERT_EQ(ff.size(), frameBytes * spec.frames);
  for (int i = 0; i < spec.frames; ++i) {
    std::vector<uint8_t> want = Picture(c.width, c.height, i);
    // Compare pairs stored row h - 1 - y with ffmpeg's row y, so a file with its rows the wrong
    // way up shows as a large difference.
    Diff d = Compare(want.data(), ff.data() + i * frameBytes, c.width, c.height);
    if (c.lossless) {
      EXPECT_EQ(d.max, 0) << "ffmpeg frame " << i;
    } else {
      EXPECT_LT(d.mean, c.meanTolerance) << "ffmpeg frame " << i;
    }
  }

  // Our reader: sequential, then random access (back and forth), same pictures as sequential.
  PAVIFILE f = nullptr;
  ASSERT_EQ(AVIFileOpenA(&f, path.c_str(), OF_READ, nullptr), 0);
  PAVISTREAM s = nullptr;
  ASSERT_EQ(AVIFileGetStream(f, &s, streamtypeVIDEO, 0), 0);
  AVISTREAMINFO info{};
  ASSERT_EQ(AVIStreamInfoA(s, &info, sizeof info), 0);
  EXPECT_EQ(info.dwLength, 12u);
  EXPECT_EQ(info.dwRate, 25u);
  EXPECT_EQ(info.dwScale, 1u);
  // Asks the reader for 24-bit output whatever the codec decodes to, so that one comparison fits
  // all rows of the table.
  BITMAPINFOHEADER want = Header24(c.width, c.height);
  PGETFRAME g = AVIStreamGetFrameOpen(s, &want);
  ASSERT_NE(g, nullptr);
  std::vector<std::vector<uint8_t>> seq;
  const size_t dibBytes = static_cast<size_t>(Stride24(c.width)) * c.height;
  for (int i = 0; i < spec.frames; ++i) {
    auto* dib = static_cast<uint8_t*>(AVIStreamGetFrame(g, i));
    ASSERT_NE(dib, nullptr) << i;
    auto* h = reinterpret_cast<BITMAPINFOHEADER*>(dib);
    EXPECT_EQ(h->biBitCount, 24);
    EXPECT_EQ(h->biHeight, c.height);
    // Copies the pixels out, so that the later comparisons do not depend on what the reader does
    // with its returned buffer on further calls.
    seq.emplace_back(dib + h->biSize, dib + h->biSize + dibBytes);
    // Our decoder and ffmpeg's agree closely (exactly for lossless codecs).
    Diff d = Compare(seq.back().data(), ff.data() + i * frameBytes, c.width, c.height);
    if (c.lossless) {
      EXPECT_EQ(d.max, 0) << "own frame " << i;
    } else {
      EXPECT_LT(d.mean, 4.0) << "own frame " << i;  // decoders differ in chroma upsampling
    }
  }
  // The order is chosen around the key frames: 9 to 2 goes back over the key at 5, 2 to 7 goes
  // forward over it, 0 to 11 skips nearly the whole clip, and 6 twice asks for the frame just
  // returned.
  for (int i : {9, 2, 7, 0, 11, 6, 6, 1}) {
    auto* dib = static_cast<uint8_t*>(AVIStreamGetFrame(g, i));
    ASSERT_NE(dib, nullptr) << i;
    // Both sides are bottom-up with padded rows, so no flip is needed; the 40 skips the header,
    // which has no palette after it at 24 bits. Even lossy codecs must match exactly here, since
    // the same decoder produced both pictures.
    Diff d = CompareDibs(dib + 40, seq[static_cast<size_t>(i)].data(), c.width, c.height);
    EXPECT_EQ(d.max, 0) << "random access to frame " << i;
  }
  // Frame numbers run from 0 to 11, so 12 is the first one past the end; both out-of-range
  // requests must give a null pointer, not the nearest frame.
  EXPECT_EQ(AVIStreamGetFrame(g, 12), nullptr);
  EXPECT_EQ(AVIStreamGetFrame(g, -1), nullptr);
  EXPECT_EQ(AVIStreamGetFrameClose(g), 0);
  AVIStreamRelease(s);
  AVIFileRelease(f);
}

// The lossless rows use 61x37: a row has 183 pixel bytes padded to 184, so a mix-up of stride and
// width shows. Lossy rows use 64x48, which suits subsampled chroma and 16-pixel blocks. ULY0 and
// ULY2 count as lossy because the conversion from RGB to subsampled YUV loses detail, even though
// Ut Video then codes the result exactly.
INSTANTIATE_TEST_SUITE_P(
    Codecs, CodecRoundTrip,
    ::testing::Values(CodecCase{"DIB", 0, "rawvideo", true, 0, 61, 37},
                      CodecCase{"MJPG", makeFourCC('M', 'J', 'P', 'G'), "mjpeg", false, 6, 64, 48},
                      CodecCase{"H264", makeFourCC('H', '2', '6', '4'), "h264", false, 6, 64, 48},
                      CodecCase{"XVID", makeFourCC('X', 'V', 'I', 'D'), "mpeg4", false, 8, 64, 48},
                      CodecCase{"FMP4", makeFourCC('F', 'M', 'P', '4'), "mpeg4", false, 8, 64, 48},
                      CodecCase{"FFV1", makeFourCC('F', 'F', 'V', '1'), "ffv1", true, 0, 61, 37},
                      CodecCase{"HFYU", makeFourCC('H', 'F', 'Y', 'U'), "huffyuv", true, 0, 61, 37},
                      CodecCase{"ULRG", makeFourCC('U', 'L', 'R', 'G'), "utvideo", true, 0, 61, 37},
                      CodecCase{"ULY0", makeFourCC('U', 'L', 'Y', '0'), "utvideo", false, 6, 64, 48},
                      CodecCase{"ULY2", makeFourCC('U', 'L', 'Y', '2'), "utvideo", false, 6, 64, 48},
                      CodecCase{"MAGY", makeFourCC('M', 'A', 'G', 'Y'), "magicyuv", true, 0, 61, 37},
                      CodecCase{"cvid", makeFourCC('c', 'v', 'i', 'd'), "cinepak", false, 16, 64, 48},
                      CodecCase{"MSVC", makeFourCC('M', 'S', 'V', 'C'), "msvideo1", false, 16, 64, 48}),
    [](const ::testing::TestParamInfo<CodecCase>& i) { return std::string(i.param.name); });

// Catches: key-frame interval not reaching the encoder or the index (seeking in players breaks), and
// an interval of 0 used as a divisor.
TEST(AviKeyFrames, IndexFlagsFollowTheInterval) {
  TempDir dir;
  struct Case {
    FOURCC fcc;
    DWORD every;
    // Expected flag for each frame number; it needs as many entries as the 8 frames written, since
    // the loop below indexes it directly.
    std::vector<bool> keys;
  };
  const std::vector<bool> every3 = {true, false, false, true, false, false, true, false};
  const std::vector<bool> firstOnly = {true, false, false, false, false, false, false, false};
  // MJPG expects flags by interval as well, although its pictures can be decoded on their own: the
  // index must follow the option, not the nature of the codec. An interval of 0 means that only
  // frame 0 is a key.
  for (const Case& c : {Case{0, 3, every3}, Case{makeFourCC('H', '2', '6', '4'), 3, every3},
                        Case{makeFourCC('X', 'V', 'I', 'D'), 0, firstOnly}, Case{0, 0, firstOnly},
                        Case{makeFourCC('M', 'J', 'P', 'G'), 3, every3}}) {
    const std::string path = dir.file("k.avi");
    WriteSpec spec;
    spec.fcc = c.fcc;
    spec.frames = 8;
    spec.keyEvery = c.every;
    ASSERT_EQ(WriteAvi(path, spec), "");
    PAVIFILE f = nullptr;
    ASSERT_EQ(AVIFileOpenA(&f, path.c_str(), OF_READ, nullptr), 0);
    PAVISTREAM s = nullptr;
    ASSERT_EQ(AVIFileGetStream(f, &s, streamtypeVIDEO, 0), 0);
    for (int i = 0; i < 8; ++i) {
      EXPECT_EQ(AVIStreamIsKeyFrame(s, i) != 0, c.keys[static_cast<size_t>(i)])
          << "fcc " << c.fcc << " every " << c.every << " frame " << i;
    }
    // Random access still works from the key frames there are.
    PGETFRAME g = AVIStreamGetFrameOpen(s, nullptr);
    ASSERT_NE(g, nullptr);
    // With keys at 0, 3 and 6, frame 7 is reached from 6, and going back to 4 must restart from 3;
    // with the first key alone, both have to be reached from frame 0.
    EXPECT_NE(AVIStreamGetFrame(g, 7), nullptr);
    EXPECT_NE(AVIStreamGetFrame(g, 4), nullptr);
    AVIStreamGetFrameClose(g);
    AVIStreamRelease(s);
    AVIFileRelease(f);
  }
}

// Catches: quality and data rate of the compression options not reaching the encoder.
TEST(AviCompressOptions, QualityAndDataRateReachTheEncoder) {
  TempDir dir;
  // Writes a clip and returns its size in bytes. It uses EXPECT_EQ because the ASSERT macros
  // return without a value and so cannot stand in a lambda that returns one.
  auto sizeOf = [&](FOURCC fcc, DWORD quality, DWORD bytesPerSecond) {
    const std::string path = dir.file("q.avi");
    WriteSpec spec;
    spec.fcc = fcc;
    spec.width = 160;
    spec.height = 120;
    spec.frames = 25;
    spec.keyEvery = 10;
    spec.quality = quality;
    spec.bytesPerSecond = bytesPerSecond;
    EXPECT_EQ(WriteAvi(path, spec), "");
    return std::filesystem::file_size(path);
  };
  for (FOURCC fcc :
       {makeFourCC('H', '2', '6', '4'), makeFourCC('X', 'V', 'I', 'D'), makeFourCC('M', 'J', 'P', 'G')}) {
    // Both calls write the same q.avi, which works because each size is taken before the next clip
    // is written; the data rate is 0, so quality alone differs.
    auto low = sizeOf(fcc, 1000, 0), high = sizeOf(fcc, 9500, 0);
    EXPECT_LT(low * 2, high) << "quality, fcc " << fcc << " " << low << " " << high;
  }
  for (FOURCC fcc : {makeFourCC('H', '2', '6', '4'), makeFourCC('X', 'V', 'I', 'D')}) {
    // The clip lasts one second (25 frames at 25 a second), so the rates ask for about 160 and
    // 16000 bytes a frame. Quality stays at 9500 on both sides, leaving the rate as the only
    // difference.
    EXPECT_LT(sizeOf(fcc, 9500, 4000) * 2, sizeOf(fcc, 9500, 400000)) << "data rate, fcc " << fcc;
  }
}

// Catches: compressing-stream errors that the writer must tell apart.
TEST(AviCompressedStream, ErrorsAreToldApart) {
  TempDir dir;
  PAVIFILE f = nullptr;
  ASSERT_EQ(AVIFileOpenA(&f, dir.file("e.avi").c_str(), OF_WRITE | OF_CREATE, nullptr), 0);
  AVISTREAMINFO si{};
  si.fccType = streamtypeVIDEO;
  si.dwRate = 25;
  si.dwScale = 1;
  PAVISTREAM s = nullptr, c = nullptr;
  ASSERT_EQ(AVIFileCreateStreamA(f, &s, &si), 0);
  AVICOMPRESSOPTIONS o{};
  o.fccType = ICTYPE_VIDEO;
  o.fccHandler = makeFourCC('N', 'O', 'N', 'E');
  EXPECT_EQ(AVIMakeCompressedStream(&c, s, &o, nullptr), AVIERR_NOCOMPRESSOR);
  EXPECT_EQ(c, nullptr);
  o.fccType = makeFourCC('a', 'u', 'd', 'c');
  // A handler that is accepted with a video type below, so the refusal here can come only from the
  // stream type.
  o.fccHandler = makeFourCC('M', 'J', 'P', 'G');
  EXPECT_EQ(AVIMakeCompressedStream(&c, s, &o, nullptr), AVIERR_UNSUPPORTED);
  // Video for Windows defines ICTYPE_VIDEO in lower case, 'vidc'; this checks that the upper-case
  // spelling is accepted too.
  o.fccType = makeFourCC('V', 'I', 'D', 'C');
  ASSERT_EQ(AVIMakeCompressedStream(&c, s, &o, nullptr), 0);
  // An odd size that a 4:2:0 codec cannot take is refused at SetFormat.
  PAVISTREAM h = nullptr;
  o.fccHandler = makeFourCC('H', '2', '6', '4');
  ASSERT_EQ(AVIMakeCompressedStream(&h, s, &o, nullptr), 0);
  BITMAPINFOHEADER odd = Header24(63, 47);
  EXPECT_EQ(AVIStreamSetFormat(h, 0, &odd, sizeof odd), AVIERR_UNSUPPORTED);
  AVIStreamRelease(h);
  BITMAPINFOHEADER bih = Header24(32, 16);
  ASSERT_EQ(AVIStreamSetFormat(c, 0, &bih, sizeof bih), 0);
  std::vector<uint8_t> small(10);
  // A 32x16 picture at 24 bits needs 96 * 16 = 1536 bytes, so 10 must be refused before an encoder
  // reads past the buffer.
  EXPECT_EQ(AVIStreamWrite(c, 0, 1, small.data(), 10, AVIIF_KEYFRAME, nullptr, nullptr), AVIERR_BADSIZE);
  AVIStreamRelease(c);
  AVIStreamRelease(s);
  EXPECT_EQ(AVIFileClose(f), 0);
}

// Catches: gray images (8-bit with the gray palette) refused by or garbled in the libavcodec
// encoders; lossless codecs must give back R = G = B = the gray level.
TEST(AviGrayInput, LosslessCodecsKeepGrayLevels) {
  TempDir dir;
  const int w = 40, h = 24;
  const uint32_t stride = static_cast<uint32_t>(DibStride(w, 8));
  // A 40-byte header followed by 256 palette entries of 4 bytes, 1064 bytes in all, passed as one
  // block to AVIStreamSetFormat.
  std::vector<uint8_t> fmt(40 + 1024);
  BITMAPINFOHEADER bih = Header24(w, h);
  bih.biBitCount = 8;
  bih.biClrUsed = 256;
  // Header24 filled this in for 24 bits (120 * 24 = 2880), so it must be set again for one byte a
  // pixel: 40 * 24 = 960.
  bih.biSizeImage = stride * h;
  std::memcpy(fmt.data(), &bih, 40);
  // Entry i gets blue, green and red equal to i, which makes the pixel value itself the gray
  // level; the fourth byte of the entry stays 0.
  for (int i = 0; i < 256; ++i) fmt[40 + 4 * i] = fmt[41 + 4 * i] = fmt[42 + 4 * i] = static_cast<uint8_t>(i);
  std::vector<uint8_t> px(static_cast<size_t>(stride) * h);
  // Levels wrap past 255: the last pixel is 39 * 6 + 23 * 3 = 303, stored as 47. The y term makes
  // neighbouring rows differ, so swapped rows are noticed.
  for (int y = 0; y < h; ++y)
    for (int x = 0; x < w; ++x) px[y * stride + x] = static_cast<uint8_t>(x * 6 + y * 3);
  for (FOURCC fcc : {makeFourCC('F', 'F', 'V', '1'), makeFourCC('H', 'F', 'Y', 'U'),
                     makeFourCC('U', 'L', 'R', 'G'), makeFourCC('M', 'A', 'G', 'Y')}) {
    const std::string path = dir.file("g.avi");
    PAVIFILE f = nullptr;
    ASSERT_EQ(AVIFileOpenA(&f, path.c_str(), OF_WRITE | OF_CREATE, nullptr), 0);
    AVISTREAMINFO si{};
    si.fccType = streamtypeVIDEO;
    si.dwRate = 10;
    si.dwScale = 1;
    PAVISTREAM s = nullptr, c = nullptr;
    ASSERT_EQ(AVIFileCreateStreamA(f, &s, &si), 0);
    AVICOMPRESSOPTIONS o{};
    o.fccType = ICTYPE_VIDEO;
    o.fccHandler = fcc;
    o.dwKeyFrameEvery = 1;
    o.dwFlags = AVICOMPRESSF_KEYFRAMES | AVICOMPRESSF_VALID;
    ASSERT_EQ(AVIMakeCompressedStream(&c, s, &o, nullptr), 0);
    ASSERT_EQ(AVIStreamSetFormat(c, 0, fmt.data(), static_cast<LONG>(fmt.size())), 0) << fcc;
    for (int i = 0; i < 2; ++i)
      ASSERT_EQ(
          AVIStreamWrite(c, i, 1, px.data(), static_cast<LONG>(px.size()), AVIIF_KEYFRAME, nullptr, nullptr),
          0);
    AVIStreamRelease(c);
    AVIStreamRelease(s);
    ASSERT_EQ(AVIFileClose(f), 0);
    PAVIFILE r = nullptr;
    ASSERT_EQ(AVIFileOpenA(&r, path.c_str(), OF_READ, nullptr), 0);
    ASSERT_EQ(AVIFileGetStream(r, &s, streamtypeVIDEO, 0), 0);
    PGETFRAME g = AVIStreamGetFrameOpen(s, nullptr);
    ASSERT_NE(g, nullptr);
    auto* dib = static_cast<uint8_t*>(AVIStreamGetFrame(g, 1));
    ASSERT_NE(dib, nullptr);
    // Counts wrong bytes, so a broken codec gives one failure rather than up to 2880. Source and
    // result are both bottom-up: x = 3, y = 2 holds 18 + 6 = 24 and is looked up at 40 + 2 * 120 +
    // 9 in the DIB.
    int bad = 0;
    for (int y = 0; y < h; ++y)
      for (int x = 0; x < w; ++x)
        for (int k = 0; k < 3; ++k) bad += dib[40 + y * Stride24(w) + 3 * x + k] != px[y * stride + x];
    EXPECT_EQ(bad, 0) << "fcc " << fcc;
    AVIStreamGetFrameClose(g);
    AVIStreamRelease(s);
    AVIFileRelease(r);
  }
}

// Catches: reserved room (a capture file's allocation) left on disk after the file is finished, or
// the reservation changing the file's size.
TEST(AviPreallocate, ReservesWithoutChangingTheSize) {
  TempDir dir;
  const std::string path = dir.file("p.avi");
  PAVIFILE f = nullptr;
  ASSERT_EQ(AVIFileOpenA(&f, path.c_str(), OF_WRITE | OF_CREATE, nullptr), 0);
  ASSERT_EQ(AVIFilePreallocate(f, 5242880), 0);
  // The reservation must not show in the file's length, which a reader or a copy would take as
  // data.
  EXPECT_EQ(std::filesystem::file_size(path), 0u);
  AVISTREAMINFO si{};
  si.fccType = streamtypeVIDEO;
  si.dwRate = 25;
  si.dwScale = 1;
  PAVISTREAM s = nullptr;
  ASSERT_EQ(AVIFileCreateStreamA(f, &s, &si), 0);
  BITMAPINFOHEADER bih = Header24(16, 16);
  ASSERT_EQ(AVIStreamSetFormat(s, 0, &bih, sizeof bih), 0);
  std::vector<uint8_t> p = Picture(16, 16, 0);
  ASSERT_EQ(AVIStreamWrite(s, 0, 1, p.data(), static_cast<LONG>(p.size()), AVIIF_KEYFRAME, nullptr, nullptr),
            0);
  AVIStreamRelease(s);
  ASSERT_EQ(AVIFileClose(f), 0);
  struct stat st {};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  // st_blocks counts 512-byte units actually allocated, which the file's length does not reveal.
  // The bound of 1 MiB lies far above this one-frame file and well below the 5 MiB reserved.
  EXPECT_LT(static_cast<uint64_t>(st.st_blocks) * 512, 1u << 20);
  EXPECT_EQ(FfmpegDecode(path).size(), 16u * 16 * 3);
}

// Catches: an 8-bit palettised stream written without its palette (players show garbage colours).
TEST(AviPalette, GrayFramesCarryTheirPalette) {
  TempDir dir;
  const std::string path = dir.file("gray.avi");
  const int w = 30, h = 20;
  const uint32_t stride = static_cast<uint32_t>(DibStride(w, 8));
  std::vector<uint8_t> fmt(40 + 1024);
  BITMAPINFOHEADER bih = Header24(w, h);
  bih.biBitCount = 8;
  bih.biClrUsed = 256;
  bih.biSizeImage = stride * h;
  std::memcpy(fmt.data(), &bih, 40);
  for (int i = 0; i < 256; ++i) {
    fmt[40 + 4 * i] = fmt[41 + 4 * i] = fmt[42 + 4 * i] = static_cast<uint8_t>(i);
  }
  PAVIFILE f = nullptr;
  ASSERT_EQ(AVIFileOpenA(&f, path.c_str(), OF_WRITE | OF_CREATE, nullptr), 0);
  AVISTREAMINFO si{};
  si.fccType = streamtypeVIDEO;
  si.dwRate = 10;
  si.dwScale = 1;
  PAVISTREAM s = nullptr, c = nullptr;
  ASSERT_EQ(AVIFileCreateStreamA(f, &s, &si), 0);
  AVICOMPRESSOPTIONS o{};
  // fccHandler stays 0, so the frames are stored as raw 8-bit DIBs and the palette in the stream
  // format is what gives them their colours.
  o.fccType = ICTYPE_VIDEO;
  ASSERT_EQ(AVIMakeCompressedStream(&c, s, &o, nullptr), 0);
  ASSERT_EQ(AVIStreamSetFormat(c, 0, fmt.data(), static_cast<LONG>(fmt.size())), 0);
  // The width of 30 pads to a stride of 32, and the largest level, 29 * 8 + 19 = 251, fits a byte,
  // so nothing wraps here.
  std::vector<uint8_t> px(static_cast<size_t>(stride) * h);
  for (int y = 0; y < h; ++y)
    for (int x = 0; x < w; ++x) px[y * stride + x] = static_cast<uint8_t>(x * 8 + y);
  for (int i = 0; i < 3; ++i)
    ASSERT_EQ(AVIStreamWrite(c, i, 1, px.data(), px.size(), AVIIF_KEYFRAME, nullptr, nullptr), 0);
  AVIStreamRelease(c);
  AVIStreamRelease(s);
  ASSERT_EQ(AVIFileClose(f), 0);

  PAVIFILE r = nullptr;
  ASSERT_EQ(AVIFileOpenA(&r, path.c_str(), OF_READ, nullptr), 0);
  ASSERT_EQ(AVIFileGetStream(r, &s, streamtypeVIDEO, 0), 0);
  LONG size = 0;
  // A null buffer asks for the size of the format; 1064 is the 40-byte header plus the full
  // palette of 1024 bytes.
  ASSERT_EQ(AVIStreamReadFormat(s, 0, nullptr, &size), 0);
  EXPECT_EQ(size, 1064);
  PGETFRAME g = AVIStreamGetFrameOpen(s, nullptr);
  ASSERT_NE(g, nullptr);
  auto* dib = static_cast<uint8_t*>(AVIStreamGetFrame(g, 2));
  ASSERT_NE(dib, nullptr);
  const uint8_t* p = dib + 40 + 5 * Stride24(w) + 3 * 7;  // stored row 5, column 7
  EXPECT_EQ(p[0], 7 * 8 + 5);
  EXPECT_EQ(p[1], 7 * 8 + 5);
  EXPECT_EQ(p[2], 7 * 8 + 5);
  AVIStreamGetFrameClose(g);
  AVIStreamRelease(s);
  AVIFileRelease(r);
  // ffmpeg sees the palette: gray values, not the index through a default palette.
  std::vector<uint8_t> ff = FfmpegDecode(path);
  ASSERT_EQ(ff.size(), static_cast<size_t>(3) * 3 * w * h);
  // ffmpeg's rows start at the top, so stored row 5 of 20 is picture row 14; column 7 of the first
  // frame then lies at (14 * 30 + 7) * 3 = 1281 and must hold 61.
  const uint8_t* q = ff.data() + (static_cast<size_t>(h - 1 - 5) * w + 7) * 3;
  EXPECT_EQ(q[0], 7 * 8 + 5);
  EXPECT_EQ(q[2], 7 * 8 + 5);
}

}  // namespace
}  // namespace tessaron::testing
