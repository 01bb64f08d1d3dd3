// `play --export` with its stills written on several threads: the same files, byte for byte, as one
// still after the other (--jobs 1), and a failing still reported by frame, path and reason with only
// what was really written counted, nothing partial left, and no hang.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "common/oracle.h"

namespace tessaron {
namespace {

namespace fs = std::filesystem;

struct ToolRun {
  int status = -1;
  std::string out, err;
};

std::string Slurp(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// The tool through sh, `prefix` first (e.g. "ulimit -f 100;"); standard output and error to files.
ToolRun Tool(const oracle::TempDir& dir, const std::string& args, const std::string& prefix = "") {
  const std::string out = dir / "stdout.txt", err = dir / "stderr.txt";
  const std::string command =
      prefix + " '" + std::string(TESSARON_TOOL) + "' " + args + " >'" + out + "' 2>'" + err + "' </dev/null";
  const int rc = std::system(("sh -c \"" + command + "\"").c_str());
  ToolRun r;
  r.status = WIFEXITED(rc) ? WEXITSTATUS(rc) : -1;
  r.out = Slurp(out);
  r.err = Slurp(err);
  return r;
}

long Number(const std::string& text, const std::string& key) {
  const auto at = text.find(key);
  return at == std::string::npos ? -1 : std::strtol(text.c_str() + at + key.size(), nullptr, 10);
}

// The regular files of a folder, sorted by name.
std::vector<std::string> Stills(const std::string& folder) {
  std::vector<std::string> names;
  std::error_code ec;
  for (const auto& e : fs::directory_iterator(folder, ec))
    if (e.is_regular_file()) names.push_back(e.path().filename());
  std::sort(names.begin(), names.end());
  return names;
}

bool Same(const std::string& a, const std::string& b) {
  return std::system(("cmp -s '" + a + "' '" + b + "'").c_str()) == 0;
}

class PlayExportTest : public testing::Test {
 protected:
  static void SetUpTestSuite() {
    if (std::system("command -v ffmpeg >/dev/null 2>&1") != 0) return;
    dir_ = new oracle::TempDir("tessaron-export");
    // Motion JPEG, every frame different; 24 frames of 320x240.
    const std::string cmd =
        "ffmpeg -nostdin -v error -y -f lavfi -i testsrc2=size=320x240:rate=24 -frames:v 24 "
        "-c:v mjpeg -q:v 3 -pix_fmt yuvj420p '" +
        (*dir_ / "in.avi") + "'";
    if (std::system(cmd.c_str()) != 0) {
      delete dir_;
      dir_ = nullptr;
    }
  }
  static void TearDownTestSuite() {
    delete dir_;
    dir_ = nullptr;
  }
  void SetUp() override {
    if (dir_ == nullptr) GTEST_SKIP() << "ffmpeg could not make the test film";
  }
  static std::string In() { return *dir_ / "in.avi"; }
  static oracle::TempDir* dir_;
};

oracle::TempDir* PlayExportTest::dir_ = nullptr;

TEST_F(PlayExportTest, ParallelStillsEqualStillsWrittenOneByOne) {
  struct Case {
    std::string options;
    long frames;
    std::string first, last;  // names of the first and last still
  } cases[] = {
      {"--format bmp", 24, "frame_000000.bmp", "frame_000023.bmp"},
      {"--format jpg --quality 70", 24, "frame_000000.jpg", "frame_000023.jpg"},
      {"--gray", 24, "frame_000000.bmp", "frame_000023.bmp"},
      {"--gray --format jpg --first 5 --count 7", 7, "frame_000005.jpg", "frame_000011.jpg"},
      {"--first 20", 4, "frame_000020.bmp", "frame_000023.bmp"},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.options);
    const std::string serial = *dir_ / ("serial" + std::to_string(n)),
                      parallel = *dir_ / ("par" + std::to_string(n));
    ++n;
    const ToolRun one = Tool(*dir_, "play '" + In() + "' --export '" + serial + "' --jobs 1 " + c.options);
    ASSERT_EQ(one.status, 0) << one.err;
    for (const char* jobs : {"--jobs 4", "-j 3", ""}) {  // "": the default, one a processor
      fs::remove_all(parallel);
      const ToolRun many =
          Tool(*dir_, "play '" + In() + "' --export '" + parallel + "' " + jobs + " " + c.options);
      ASSERT_EQ(many.status, 0) << jobs << "\n" << many.err;
      EXPECT_EQ(Number(many.out, "exported: "), c.frames) << many.out;
      EXPECT_EQ(Number(many.out, "played: "), c.frames) << many.out;
      const auto names = Stills(parallel);
      ASSERT_EQ(names, Stills(serial)) << jobs;
      ASSERT_EQ(static_cast<long>(names.size()), c.frames);
      EXPECT_EQ(names.front(), c.first);
      EXPECT_EQ(names.back(), c.last);
      for (const auto& name : names)
        EXPECT_TRUE(Same(serial + "/" + name, parallel + "/" + name)) << jobs << " " << name;
    }
  }
}

// A still that cannot be made (a folder stands where frame 9's file goes): the run stops with that
// frame's path and reason, as when each still is written before the next frame; what it reports
// exported is exactly the stills in the folder, each of them whole.
TEST_F(PlayExportTest, AFailingStillIsReportedAndOnlyWrittenStillsCount) {
  const std::string serial = *dir_ / "ok";
  ASSERT_EQ(Tool(*dir_, "play '" + In() + "' --export '" + serial + "' --jobs 1").status, 0);
  for (const char* jobs : {"1", "2", "4", "8"}) {
    SCOPED_TRACE(std::string("--jobs ") + jobs);
    const std::string out = *dir_ / (std::string("blocked") + jobs);
    fs::create_directories(out + "/frame_000009.bmp");
    // -y: the folder in the way is met when frame 9 is written, not refused as a still already there.
    const ToolRun r = Tool(*dir_, "play '" + In() + "' --export '" + out + "' -y --jobs " + jobs);
    EXPECT_EQ(r.status, 1);
    const std::string path = out + "/frame_000009.bmp";
    EXPECT_NE(r.err.find("tessaron play: cannot create " + path + ": Is a directory\n"), std::string::npos)
        << r.err;
    EXPECT_NE(r.err.find("tessaron play: SaveBMP failed\n"), std::string::npos) << r.err;
    const auto names = Stills(out);
    EXPECT_EQ(Number(r.err, "exported: "), static_cast<long>(names.size())) << r.err;
    EXPECT_GE(names.size(), 9u);  // frames 0 to 8 were handed out before frame 9
    EXPECT_EQ(std::count(names.begin(), names.end(), "frame_000009.bmp"), 0);
    for (const auto& name : names) EXPECT_TRUE(Same(serial + "/" + name, out + "/" + name)) << name;
    if (std::string(jobs) == "1") {
      EXPECT_EQ(names.back(), "frame_000008.bmp");
    }
  }
}

// A file size limit below one still's size: every write fails part-way (like a full disk). The first
// frame is reported with the writer's reason, nothing is counted, no partial file stays.
TEST_F(PlayExportTest, WritesFailingPartWayLeaveNothingBehind) {
  for (const char* format : {"bmp", "jpg"}) {
    for (const char* jobs : {"1", "4"}) {
      SCOPED_TRACE(std::string(format) + " --jobs " + jobs);
      const std::string out = *dir_ / (std::string("limited-") + format + jobs);
      fs::create_directories(out);
      // 8 KiB: smaller than either kind of still of this film. SIGXFSZ ignored, so writes fail instead.
      const ToolRun r = Tool(
          *dir_,
          "play '" + In() + "' --export '" + out + "' --format " + format + " --quality 100 --jobs " + jobs,
          "trap '' XFSZ; ulimit -f 8;");
      EXPECT_EQ(r.status, 1) << r.err;
      EXPECT_NE(r.err.find(std::string(format) == "bmp" ? "SaveBMP failed" : "SaveJPEG failed"),
                std::string::npos)
          << r.err;
      EXPECT_EQ(Number(r.err, "exported: "), 0) << r.err;
      EXPECT_TRUE(Stills(out).empty());
      if (std::string(jobs) != "1") {
        // Through the writers the reason is the system's own.
        EXPECT_NE(r.err.find("cannot write " + out + "/frame_000000." + format + ": File too large"),
                  std::string::npos)
            << r.err;
      }
    }
  }
}

TEST_F(PlayExportTest, JobsTakesOneToSixtyFour) {
  for (const char* bad : {"0", "65", "x", "-2"}) {
    const ToolRun r = Tool(*dir_, "play '" + In() + "' --export '" + (*dir_ / "j") + "' --jobs " + bad);
    EXPECT_EQ(r.status, 2) << bad;
    EXPECT_NE(r.err.find("--jobs takes a whole number from 1 to 64"), std::string::npos) << r.err;
  }
  const ToolRun help = Tool(*dir_, "play --help");
  EXPECT_NE(help.out.find("--jobs"), std::string::npos) << help.out;
}

}  // namespace
}  // namespace tessaron
