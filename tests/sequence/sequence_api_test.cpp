// The public sequence reader and writer: frames by number from any thread, exact, and the writer's
// checks before the first frame.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <random>
#include <thread>

#include "sequence_test_util.h"
#include "tessaron/sequence.h"

namespace tessaron {
namespace {

using testing::TempDir;

// Reads frame n into a tightly packed buffer, top row first. The check is an EXPECT because a
// function that returns a value cannot use ASSERT; after a failed read the caller still gets a
// buffer of full size, and its own comparison fails as well.
std::vector<uint8_t> ReadAll(SequenceReader& reader, int32_t n) {
  std::vector<uint8_t> frame(reader.frameBytes());
  EXPECT_EQ(reader.read(n, {frame.data(), static_cast<ptrdiff_t>(reader.rowBytes())}),
            SequenceReader::Status::kOk)
      << "frame " << n;
  return frame;
}

// Writes raw frames, then compares what the reader returns byte for byte. Raw storage loses
// nothing, so any difference comes from the row order, the stride or the frame number.
TEST(SequenceApi, WrittenFramesReadBackExactlyInAnyOrderTopRowFirst) {
  TempDir dir;
  const int w = 64, h = 48, frames = 8;
  const std::string path = dir / "raw.avi";
  const std::vector<uint8_t> raw = testing::PatternRaw(w, h, frames);
  const size_t frameBytes = static_cast<size_t>(w) * h * 3;
  {
    SequenceWriter writer;
    SequenceWriterOptions options;
    // 25 over 2 is 12.5 frames per second. The ratio must survive in the file as it is, and frame
    // 5 then starts at 5 * 2 / 25 = 0.4 s.
    options.rate = 25;
    options.scale = 2;
    EngineError error;
    ASSERT_TRUE(writer.open(path, w, h, false, options, &error)) << error.detail;
    // Frame f begins at f * 9216 in the pattern (64 * 48 * 3), with rows of 192 bytes one after
    // the other.
    for (int f = 0; f < frames; ++f)
      ASSERT_TRUE(writer.write({raw.data() + f * frameBytes, w * 3}, &error)) << error.detail;
    EXPECT_EQ(writer.frames(), uint32_t{frames});
    // The file is finished here, before ffprobe and the reader look at it.
    ASSERT_TRUE(writer.close(&error)) << error.detail;
  }
  EXPECT_EQ(testing::Probe(path)["r_frame_rate"], "25/2");

  SequenceReader reader;
  EngineError error;
  ASSERT_TRUE(reader.open(path, false, &error)) << error.detail;
  EXPECT_EQ(reader.length(), frames);
  EXPECT_EQ(reader.width(), w);
  EXPECT_EQ(reader.height(), h);
  EXPECT_DOUBLE_EQ(reader.frameTime(5), 5 * 2 / 25.0);
  // The order holds a jump forward, steps back, the last frame and the same frame twice. Whatever
  // the position was, a read by number leaves it just after the frame read.
  for (int32_t n : {5, 0, 7, 3, 3, 1}) {
    EXPECT_EQ(ReadAll(reader, n),
              std::vector<uint8_t>(raw.begin() + n * frameBytes, raw.begin() + (n + 1) * frameBytes))
        << "frame " << n;
    EXPECT_EQ(reader.position(), n + 1);
  }
  // A bottom-up destination: the last row first in memory, a negative stride.
  std::vector<uint8_t> dib(frameBytes);
  // The pointer is at the start of the last row in memory, 47 * 192 = 9024, and the stride of -192
  // walks back from there: picture row y lands at row 47 - y.
  ASSERT_EQ(reader.read(2, {dib.data() + (h - 1) * w * 3, -w * 3}), SequenceReader::Status::kOk);
  for (int y = 0; y < h; ++y)
    ASSERT_TRUE(std::equal(dib.begin() + (h - 1 - y) * w * 3, dib.begin() + (h - y) * w * 3,
                           raw.begin() + 2 * frameBytes + y * w * 3))
        << "row " << y;
  // readNext steps on from the position.
  reader.seek(6);
  std::vector<uint8_t> frame(frameBytes);
  // Starts at a value no frame has, so that the 6 below must come from readNext.
  int32_t number = -1;
  EXPECT_EQ(reader.readNext({frame.data(), w * 3}, &number), SequenceReader::Status::kOk);
  EXPECT_EQ(number, 6);
  EXPECT_EQ(reader.readNext({frame.data(), w * 3}, &number), SequenceReader::Status::kOk);
  // Frames 6 and 7 have been read and the position is 8, the length. The refused call still writes
  // its number, which would otherwise have stayed 7.
  EXPECT_EQ(reader.readNext({frame.data(), w * 3}, &number), SequenceReader::Status::kOutOfRange);
  EXPECT_EQ(number, 8);
}

// A destination laid out as a DIB (bottom-up rows padded to 4 bytes) takes the frame straight from
// the decoder: each row the picture's, its padding left as the file's (raw) or the decoder's.
// Catches: rows shifted by the padding, the picture upside down, the wrong frame, a reader that
// loses its place after reading straight into the caller's memory.
TEST(SequenceApi, DibLaidOutDestinationGetsTheSameRows) {
  TempDir dir;
  const int w = 33, h = 20, frames = 6;
  // 33 pixels take 99 bytes and a DIB row 100, so each row has one byte of padding. A width
  // divisible by 4 would have none and could not show a shift.
  const size_t row = static_cast<size_t>(w) * 3, dibStride = (row + 3) / 4 * 4;
  for (const char* args : {"-c:v rawvideo -pix_fmt bgr24", "-c:v mjpeg -q:v 3", "-c:v ffv1"}) {
    SCOPED_TRACE(args);
    const std::string path = dir / "dib.avi";
    ASSERT_TRUE(testing::MakeAviWithFfmpeg(dir, path, w, h, frames, args));
    SequenceReader reader;
    EngineError error;
    ASSERT_TRUE(reader.open(path, false, &error)) << error.detail;
    // Three frames in sequence, a jump ahead, a step back and a repeat.
    for (int32_t n : {0, 1, 2, 5, 3, 3}) {
      // The packed read of the same frame is the reference. It leaves the position at n + 1, so
      // the read into the DIB has to go back one frame.
      const std::vector<uint8_t> want = ReadAll(reader, n);
      // Filled with a value other than zero, so that a row left unwritten is unlikely to pass for
      // black picture bytes.
      std::vector<uint8_t> dib(dibStride * h, 0xA5);
      ASSERT_EQ(
          reader.read(n, {dib.data() + (h - 1) * dibStride, -static_cast<ptrdiff_t>(dibStride)}, &error),
          SequenceReader::Status::kOk)
          << error.detail;
      EXPECT_EQ(reader.position(), n + 1);
      // Compares the 99 picture bytes of each row and leaves out the padding byte, whose value is
      // not fixed.
      for (int y = 0; y < h; ++y)
        ASSERT_TRUE(std::equal(want.begin() + y * row, want.begin() + (y + 1) * row,
                               dib.begin() + (h - 1 - y) * dibStride))
            << "frame " << n << " row " << y;
    }
    // Past the end, as the row-by-row read.
    std::vector<uint8_t> dib(dibStride * h);
    // Valid numbers are 0 to 5, so 6 is the first one past the end.
    EXPECT_EQ(reader.read(frames, {dib.data() + (h - 1) * dibStride, -static_cast<ptrdiff_t>(dibStride)}),
              SequenceReader::Status::kOutOfRange);
  }
}

// Takes one reader through closed, failed open, open and closed again, and checks the status at
// each stage.
TEST(SequenceApi, StatusesAndErrorsSayWhy) {
  TempDir dir;
  SequenceReader reader;
  // 16 bytes are enough for now: the read on a closed reader is refused before it needs a buffer.
  // It is resized once the frame size is known.
  std::vector<uint8_t> frame(16);
  EXPECT_EQ(reader.read(0, {frame.data(), 3}), SequenceReader::Status::kClosed);
  EngineError error;
  EXPECT_FALSE(reader.open(dir / "missing.avi", false, &error));
  EXPECT_EQ(error.number, 203);
  EXPECT_NE(error.detail.find("No such file or directory"), std::string::npos) << error.detail;

  const std::string path = dir / "gray.avi";
  ASSERT_TRUE(testing::MakeAviWithFfmpeg(dir, path, 32, 16, 4, "-c:v mjpeg -q:v 2"));
  // The second argument asks for gray: one byte per pixel, so a row of 32 pixels is 32 bytes.
  ASSERT_TRUE(reader.open(path, true, &error)) << error.detail;
  EXPECT_EQ(reader.bitCount(), 8);
  EXPECT_EQ(reader.rowBytes(), 32u);
  frame.resize(reader.frameBytes());
  // With four frames the valid numbers are 0 to 3; 4 is the boundary just outside.
  for (int32_t n : {-1, 4, 1000})
    EXPECT_EQ(reader.read(n, {frame.data(), 32}), SequenceReader::Status::kOutOfRange) << n;
  // The refusals above have not closed the reader: the last frame still reads.
  EXPECT_EQ(reader.read(3, {frame.data(), 32}), SequenceReader::Status::kOk);
  reader.close();
  EXPECT_EQ(reader.read(0, {frame.data(), 32}), SequenceReader::Status::kClosed);
}

// One reader, four threads, random frames of an inter-coded stream: every frame is the one asked for.
TEST(SequenceApi, SharedReaderGivesEveryThreadTheFrameItAskedFor) {
  TempDir dir;
  const std::string path = dir / "h264.avi";
  if (!testing::MakeAviWithFfmpeg(dir, path, 64, 48, 40, "-c:v libx264 -g 12 -bf 2 -pix_fmt yuv420p"))
    GTEST_SKIP() << "ffmpeg cannot write H.264";
  SequenceReader reader;
  EngineError error;
  ASSERT_TRUE(reader.open(path, false, &error)) << error.detail;
  const int32_t length = reader.length();
  // Also guards the fixed indexes 10 and 11 used below. With a key frame at least every 12 frames,
  // more than 30 frames span several groups.
  ASSERT_GT(length, 30);
  // Read in order by one thread before the others start. Afterwards the vector is not changed, so
  // the threads can compare against it without a lock.
  std::vector<std::vector<uint8_t>> expected;
  for (int32_t n = 0; n < length; ++n) expected.push_back(ReadAll(reader, n));
  // Neighbouring frames differ, so that a frame off by one is seen.
  ASSERT_NE(expected[10], expected[11]);

  // The threads just count; the main thread checks the totals after joining. Failed reads and
  // wrong pictures are kept apart, since they point to different faults.
  std::atomic<int> wrong{0}, failed{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t)
    threads.emplace_back([&, t] {
      // Seeds 1 to 4 give each thread its own sequence, the same on each run.
      std::mt19937 random(static_cast<unsigned>(t + 1));
      // Each thread has its own buffer, so the reader is the one object written to from several
      // threads besides the counters.
      std::vector<uint8_t> frame(reader.frameBytes());
      for (int i = 0; i < 150; ++i) {
        // The remainder lies in 0 to length - 1, so an out-of-range status here is a real failure.
        const auto n = static_cast<int32_t>(random() % static_cast<unsigned>(length));
        if (reader.read(n, {frame.data(), static_cast<ptrdiff_t>(reader.rowBytes())}) !=
            SequenceReader::Status::kOk)
          ++failed;
        else if (frame != expected[static_cast<size_t>(n)])
          ++wrong;
      }
    });
  // The threads hold references to locals of this test, so they must end before it returns, and
  // before the counters are judged.
  for (auto& th : threads) th.join();
  EXPECT_EQ(failed.load(), 0);
  EXPECT_EQ(wrong.load(), 0);
}

TEST(SequenceApi, WriterChecksCodecAndPathBeforeAnyFrame) {
  TempDir dir;
  ::mkdir((dir / "folder.avi").c_str(), 0700);
  // Opening a FIFO for writing normally blocks until a reader opens it, so a check that did so
  // would hang here instead of answering.
  ASSERT_EQ(::mkfifo((dir / "fifo.avi").c_str(), 0600), 0);
  // Number 0 means that the check must pass. An empty detail is found in any text, so those rows
  // leave the detail open. An empty fourcc is accepted, a code of three characters gives 308 and
  // an unknown one of four gives 309.
  struct Case {
    // std::string rather than a C string, so that the last case can carry a NUL in its path; its
    // length 7 counts that NUL.
    std::string path, fourcc;
    LONG number;
    std::string detail;  // a part of it
  } cases[] = {
      {dir / "ok.avi", "MJPG", 0, ""},
      {dir / "ok.avi", "", 0, ""},
      {dir / "ok.avi", "png", 308, ""},
      {dir / "ok.avi", "ZZZZ", 309, ""},
      {dir / "no/such/folder/x.avi", "MJPG", 303, "No such file or directory"},
      {dir / "folder.avi", "MJPG", 303, "Is a directory"},
      {dir / "fifo.avi", "MJPG", 303, "not a regular file"},
      {std::string("x\0y.avi", 7), "MJPG", 303, "NUL"},
  };
  for (const Case& c : cases) {
    SequenceWriterOptions options;
    options.fourcc = c.fourcc;
    // A fresh error for each case, so that no number carries over; a passing check must leave it
    // at 0.
    EngineError error;
    EXPECT_EQ(SequenceWriter::check(c.path, options, &error), c.number == 0) << c.path << " " << c.fourcc;
    EXPECT_EQ(error.number, c.number) << c.path << " " << c.fourcc;
    EXPECT_NE(error.detail.find(c.detail), std::string::npos) << error.detail;
  }
  struct stat st {};
  // Four of the cases name ok.avi, two of them passing, and none may leave a file behind.
  EXPECT_NE(::stat((dir / "ok.avi").c_str(), &st), 0) << "check created the file";
}

}  // namespace
}  // namespace tessaron
