// The frame decompressor's read-ahead: frames read in order (decoded ahead on other threads) and
// read with jumps in between (which cancel what is under way) are the same pictures as frames read
// one by one from the end (never in order, so never ahead).
#include "avifile/read_ahead.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <fstream>
#include <iterator>
#include <set>

#include "avifile_test_util.h"

namespace tessaron::testing {
namespace {

struct Reader {
  PAVIFILE f = nullptr;
  PAVISTREAM s = nullptr;
  PGETFRAME g = nullptr;
  explicit Reader(const std::string& path) {
    AVIFileOpenA(&f, path.c_str(), OF_READ, nullptr);
    if (f) AVIFileGetStream(f, &s, streamtypeVIDEO, 0);
    if (s) g = AVIStreamGetFrameOpen(s, nullptr);
  }
  ~Reader() {
    if (g) AVIStreamGetFrameClose(g);
    if (s) AVIStreamRelease(s);
    if (f) AVIFileRelease(f);
  }
  std::vector<uint8_t> frame(LONG i, size_t bytes) {
    auto* dib = static_cast<uint8_t*>(AVIStreamGetFrame(g, i));
    return dib ? std::vector<uint8_t>(dib, dib + 40 + bytes) : std::vector<uint8_t>{};
  }
};

// Catches: a picture decoded ahead given for the wrong frame, a stale one kept after a jump, a picture
// read while a thread still writes it, and frames lost when reading in order runs to the end.
TEST(ReadAhead, InOrderAndWithJumpsGiveTheSamePictures) {
  if (ReadAhead::DefaultThreads() == 0) GTEST_SKIP() << "one processor: no read-ahead";
  TempDir dir;
  for (FOURCC fcc : {makeFourCC('M', 'J', 'P', 'G'), makeFourCC('H', 'F', 'Y', 'U')}) {
    const std::string path = dir.file("ahead.avi");
    WriteSpec spec;
    spec.fcc = fcc;
    spec.width = 96;
    spec.height = 64;
    spec.frames = 40;
    ASSERT_EQ(WriteAvi(path, spec), "");
    const size_t bytes = static_cast<size_t>(Stride24(spec.width)) * spec.height;
    std::vector<std::vector<uint8_t>> want(spec.frames);
    {
      Reader r(path);
      ASSERT_NE(r.g, nullptr);
      for (LONG i = spec.frames - 1; i >= 0; --i) want[i] = r.frame(i, bytes);
    }
    Reader r(path);
    for (int pass = 0; pass < 2; ++pass) {
      for (LONG i = 0; i < spec.frames; ++i) EXPECT_EQ(r.frame(i, bytes), want[i]) << "in order, frame " << i;
    }
    const LONG pattern[] = {3, 4, 5, 6, 20, 21, 22, 2, 3, 4, 5, 6, 7, 8, 30, 39, 0, 1, 2, 10, 11, 12, 13};
    for (LONG i : pattern) EXPECT_EQ(r.frame(i, bytes), want[i]) << "with jumps, frame " << i;
    // Into the caller's memory, in order and with jumps, mixed with frames asked for as DIBs.
    std::vector<uint8_t> into(bytes);
    const LONG mixed[] = {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 25, 26, 27, 28, 29, 30, 31, 5, 6, 7};
    for (size_t k = 0; k < std::size(mixed); ++k) {
      const LONG i = mixed[k];
      if (k % 5 == 4) {
        EXPECT_EQ(r.frame(i, bytes), want[i]) << "mixed, frame " << i;
        continue;
      }
      std::fill(into.begin(), into.end(), uint8_t{0x33});
      ASSERT_TRUE(AVIStreamGetFrameInto(r.g, i, into.data(), into.size())) << i;
      EXPECT_TRUE(std::equal(into.begin(), into.end(), want[i].begin() + 40)) << "into, frame " << i;
    }
    EXPECT_EQ(AVIStreamGetFrame(r.g, spec.frames), nullptr);
  }
}

// Catches: a chunk that cannot be decoded, met ahead by a thread and then by the caller, taken for a
// picture (a stale buffer's) or hiding the frames after it; the caller's own chunks and the threads'
// alike, in order, as DIBs and into the caller's memory.
TEST(ReadAhead, ABrokenChunkFailsAloneInOrder) {
  if (ReadAhead::DefaultThreads() == 0) GTEST_SKIP() << "one processor: no read-ahead";
  TempDir dir;
  const std::string path = dir.file("broken.avi");
  WriteSpec spec;
  spec.fcc = makeFourCC('M', 'J', 'P', 'G');
  spec.width = 96;
  spec.height = 64;
  spec.frames = 30;
  ASSERT_EQ(WriteAvi(path, spec), "");
  const size_t bytes = static_cast<size_t>(Stride24(spec.width)) * spec.height;
  std::vector<std::vector<uint8_t>> want(spec.frames);
  {
    Reader r(path);
    ASSERT_NE(r.g, nullptr);
    for (LONG i = spec.frames - 1; i >= 0; --i) want[i] = r.frame(i, bytes);
  }
  // Frames 7, 8 and 20: the picture's start is kept, the rest of the chunk zeroed (no frame header).
  const std::set<LONG> broken = {7, 8, 20};
  {
    std::vector<char> file = Bytes(path);
    LONG frame = 0;
    for (size_t at = 0; at + 10 < file.size(); ++at) {
      if (std::memcmp(&file[at], "00dc", 4) != 0) continue;
      uint32_t size = 0;
      std::memcpy(&size, &file[at + 4], 4);
      if (size < 4 || at + 8 + size > file.size() || static_cast<uint8_t>(file[at + 8]) != 0xFF) continue;
      if (broken.count(frame)) std::memset(&file[at + 10], 0, size - 2);
      at += 7 + size;
      ++frame;
    }
    ASSERT_EQ(frame, spec.frames);
    std::ofstream(path, std::ios::binary | std::ios::trunc)
        .write(file.data(), static_cast<std::streamsize>(file.size()));
  }
  Reader r(path);
  ASSERT_NE(r.g, nullptr);
  std::vector<uint8_t> into(bytes);
  for (int pass = 0; pass < 2; ++pass) {
    for (LONG i = 0; i < spec.frames; ++i) {
      const bool ok = broken.count(i) == 0;
      if (pass == 0) {
        EXPECT_EQ(r.frame(i, bytes), ok ? want[i] : std::vector<uint8_t>{}) << "frame " << i;
      } else {
        std::fill(into.begin(), into.end(), uint8_t{0x33});
        EXPECT_EQ(AVIStreamGetFrameInto(r.g, i, into.data(), into.size()) != 0, ok) << "into, frame " << i;
        if (ok) {
          EXPECT_TRUE(std::equal(into.begin(), into.end(), want[i].begin() + 40)) << "into, frame " << i;
        }
      }
    }
  }
}

}  // namespace
}  // namespace tessaron::testing
