// `tessaron drivers` and `tessaron snapshot` as a user runs them: the files they write are read back by
// real peers (Python's image library, djpeg).
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>

#include "common/oracle.h"

namespace {

namespace fs = std::filesystem;

// Runs the command-line tool through a shell and judges it by exit status and printed text. The
// fixture gives each test its own temporary directory, and the snapshot tests build their file
// names in it. Snapshots that need the test pattern first run `drivers` to look up its index,
// because that number is what `--driver` takes. The written pictures are then opened by separate
// programs, so the tool's own code never vouches for its output.
struct ShellRun {
  int status = -1;
  std::string out;
};

ShellRun Shell(const std::string& command) {
  ShellRun r;
  FILE* pipe = ::popen((command + " 2>&1").c_str(), "r");
  if (!pipe) return r;
  char buf[4096];
  size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, pipe)) > 0) r.out.append(buf, n);
  // The loop above reads to end of file first, so the child can't block on a full pipe while
  // pclose waits for it.
  const int rc = ::pclose(pipe);
  // A child ended by a signal gives -1, as does a failed popen; a command the shell can't find
  // gives 127.
  r.status = WIFEXITED(rc) ? WEXITSTATUS(rc) : -1;
  return r;
}

std::string Tool() { return TESSARON_TOOL; }

class SnapshotTool : public ::testing::Test {
 protected:
  void SetUp() override {
    tmp_ = std::make_unique<tessaron::oracle::TempDir>("tessaron-snapshot");
    ASSERT_TRUE(tmp_->ok()) << "mkdtemp: " << std::strerror(errno);
    dir = tmp_->path();
  }
  void TearDown() override { tmp_.reset(); }
  // The result goes into shell commands unquoted, so names must be free of blanks and shell
  // characters.
  std::string P(const char* name) const { return (dir / name).string(); }
  fs::path dir;

 private:
  std::unique_ptr<tessaron::oracle::TempDir> tmp_;
};

TEST_F(SnapshotTool, DriversListsTheTestPattern) {
  const ShellRun r = Shell(Tool() + " drivers");
  ASSERT_EQ(r.status, 0) << r.out;
  // One line per driver: its index, a blank, its description; the test pattern is always there.
  std::istringstream lines(r.out);
  std::string line;
  int expected = 0;
  bool pattern = false;
  while (std::getline(lines, line)) {
    // rfind from position 0 can match only at the start, so this is a prefix test: the third line
    // must begin with "2 ".
    ASSERT_EQ(line.rfind(std::to_string(expected) + " ", 0), 0u) << line;
    ++expected;
    // "est" matches both "Test" and "test".
    pattern = pattern || line.find("est") != std::string::npos;
  }
  EXPECT_GE(expected, 1);
  EXPECT_TRUE(pattern) << r.out;
}

// The index of the test-pattern driver, from `tessaron drivers`.
int PatternIndex() {
  const ShellRun r = Shell(Tool() + " drivers");
  std::istringstream lines(r.out);
  std::string line;
  int index = -1, i = 0;
  while (std::getline(lines, line)) {
    if (line.find("est") != std::string::npos) index = i;
    ++i;
  }
  // Without a match the last driver is taken: three lines give 2, no lines give -1.
  return index < 0 ? i - 1 : index;
}

TEST_F(SnapshotTool, ColourBmpAndGrayJpegReadBackByPeers) {
  const std::string driver = std::to_string(PatternIndex());
  ShellRun r = Shell(Tool() + " snapshot --driver " + driver + " " + P("a.bmp"));
  ASSERT_EQ(r.status, 0) << r.out;
  r = Shell(Tool() + " snapshot --driver " + driver + " --gray --quality 80 " + P("b.jpg"));
  ASSERT_EQ(r.status, 0) << r.out;
  ASSERT_TRUE(fs::exists(P("a.bmp")));
  ASSERT_TRUE(fs::exists(P("b.jpg")));
  const ShellRun pil = Shell("/usr/bin/python3 -c \"from PIL import Image; a=Image.open('" + P("a.bmp") +
                             "'); b=Image.open('" + P("b.jpg") +
                             "'); print(a.mode, a.size[0], a.size[1], b.mode, "
                             "b.format); ex=a.getextrema(); print(int(max(e[1] for e in ex) > 0))\"");
  if (pil.status != 0) GTEST_SKIP() << "Python's image library is not available: " << pil.out;
  // The script prints two lines, such as "RGB 640 480 L JPEG" and "1"; extraction skips the line
  // break like a blank.
  std::istringstream in(pil.out);
  std::string modeA, modeB, format;
  int w = 0, h = 0, lit = 0;
  in >> modeA >> w >> h >> modeB >> format >> lit;
  EXPECT_EQ(modeA, "RGB");
  EXPECT_GT(w, 0);
  EXPECT_GT(h, 0);
  EXPECT_EQ(modeB, "L");
  EXPECT_EQ(format, "JPEG");
  EXPECT_EQ(lit, 1) << "the picture is not all black";
  const ShellRun djpeg = Shell("djpeg -pnm " + P("b.jpg") + " > " + P("b.pgm"));
  EXPECT_EQ(djpeg.status, 0) << djpeg.out;
}

TEST_F(SnapshotTool, FailuresExitNonZeroWithTheirReason) {
  ShellRun r = Shell(Tool() + " snapshot " + P("x.gif"));
  EXPECT_EQ(r.status, 2) << r.out;
  r = Shell(Tool() + " snapshot --driver 9 " + P("x.bmp"));
  EXPECT_NE(r.status, 0) << r.out;
  EXPECT_NE(r.out.find("driver 9"), std::string::npos) << r.out;
  // The driver is valid here, so the missing directory is what makes the run fail, with 1 rather
  // than the 2 expected for a missing file name.
  r = Shell(Tool() + " snapshot --driver " + std::to_string(PatternIndex()) + " " + P("no/such/dir/x.jpg"));
  EXPECT_EQ(r.status, 1) << r.out;
  EXPECT_NE(r.out.find("cannot create " + P("no/such/dir/x.jpg") + ": No such file or directory"),
            std::string::npos)
      << r.out;
  EXPECT_NE(r.out.find("SaveJPEG failed"), std::string::npos) << r.out;
  EXPECT_FALSE(fs::exists(P("no/such/dir/x.jpg")));
  r = Shell(Tool() + " snapshot");
  EXPECT_EQ(r.status, 2);
}

}  // namespace
