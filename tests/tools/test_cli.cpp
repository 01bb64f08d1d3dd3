// The command line as a new user meets it: --help of every command changes nothing, wrong values are
// refused with their range, failures name the file and the reason and print nothing on standard output,
// existing outputs are kept, the codec list is what record takes, and the man pages and completion are
// made from the same descriptions.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

namespace {

namespace fs = std::filesystem;

struct ToolResult {
  int status = -1;
  std::string out, err;
};

std::string Slurp(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

class CliTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char pattern[] = "/tmp/tessaron-cli-test-XXXXXX";
    ASSERT_NE(::mkdtemp(pattern), nullptr);
    dir_ = pattern;
    // The per-user registry and the trace socket live in the test's own folder.
    config_ = dir_ / "config";
    runtime_ = dir_ / "runtime";
    fs::create_directories(config_);
    fs::create_directories(runtime_);
    fs::permissions(runtime_, fs::perms::owner_all);
  }
  void TearDown() override {
    std::error_code ec;
    fs::permissions(dir_ / "locked", fs::perms::owner_all, ec);
    fs::remove_all(dir_, ec);
  }
  std::string P(const std::string& name) const { return (dir_ / name).string(); }

  // The tool with the test's environment, standard input from /dev/null, outputs to files.
  ToolResult Tool(const std::string& args) const {
    ToolResult r;
    const fs::path out = dir_ / ".stdout", err = dir_ / ".stderr";
    const std::string command = "cd '" + dir_.string() + "' && XDG_CONFIG_HOME='" + config_.string() +
                                "' XDG_RUNTIME_DIR='" + runtime_.string() + "' '" + TESSARON_TOOL + "' " +
                                args + " >'" + out.string() + "' 2>'" + err.string() + "' </dev/null";
    const int rc = std::system(command.c_str());
    r.status = WIFEXITED(rc) ? WEXITSTATUS(rc) : -1;
    r.out = Slurp(out);
    r.err = Slurp(err);
    fs::remove(out);
    fs::remove(err);
    return r;
  }

  // Every file under the test's folder with its size and contents' length, for before/after checks.
  std::map<std::string, std::string> Snapshot() const {
    std::map<std::string, std::string> files;
    for (const auto& e : fs::recursive_directory_iterator(dir_)) {
      if (e.is_regular_file())
        files[e.path().string()] = Slurp(e.path());
      else
        files[e.path().string()] = "(other)";
    }
    return files;
  }

  fs::path dir_, config_, runtime_;
};

const char* kCommands[] = {"drivers",  "snapshot",   "record",   "play",   "info",    "script",  "trace",
                           "register", "unregister", "describe", "codecs", "formats", "controls"};

bool Known(const std::string& name) {
  return std::system(("'" + std::string(TESSARON_TOOL) + "' " + name + " --help >/dev/null 2>&1").c_str()) ==
         0;
}

// -h and --help of every command print its help on standard output and do nothing else: the registry,
// the files and the folder stay as they were, even with other arguments around them.
TEST_F(CliTest, HelpOfEveryCommandChangesNothing) {
  { std::ofstream(P("keep.avi")) << "not touched"; }
  const auto before = Snapshot();
  for (const char* c : kCommands) {
    if (!Known(c)) continue;
    for (const std::string& form :
         {std::string(c) + " --help", std::string(c) + " -h", std::string(c) + " --frames 3 keep.avi --help",
          std::string(c) + " keep.avi -h -y"}) {
      const ToolResult r = Tool(form);
      EXPECT_EQ(r.status, 0) << form << "\n" << r.err;
      EXPECT_NE(r.out.find(std::string("usage: tessaron ") + c), std::string::npos) << form << "\n" << r.out;
      EXPECT_NE(r.out.find("Exit status"), std::string::npos) << form;
      EXPECT_EQ(r.err, "") << form;
      EXPECT_EQ(Snapshot(), before) << form << " changed the files or the registry";
    }
  }
  EXPECT_FALSE(fs::exists(config_ / "tessaron")) << "a --help registered or unregistered";
}

// Wrong command lines: exit status 2, a message that says what is wrong (with the range), nothing on
// standard output, nothing made.
TEST_F(CliTest, WrongValuesAreRefusedWithTheirRange) {
  struct Case {
    std::string args, fragment;
  } cases[] = {
      {"record --frames 0 x.avi", "--frames takes a whole number from 1 to 2147483647, not '0'"},
      {"record --frames -4 x.avi", "from 1 to"},
      {"record --frames 3 --quality 99999 x.avi", "--quality takes a whole number from 1 to 100"},
      {"record --frames 3 --quality -5 x.avi", "from 1 to 100, not '-5'"},
      {"record --frames 3 --fps 1000000 x.avi", "--fps takes a number from 1 to 1000"},
      {"record --seconds 4294967.4 x.avi", "--seconds takes a number from 0.1 to 1000000"},
      {"record --seconds nan x.avi", "--seconds takes a number"},
      {"record --movie --rate 1000 --seconds 1 x.avi", "--rate takes a number from 0.1 to 30"},
      {"record --movie --frames 3 x.avi", "--frames belongs to frame mode"},
      {"record --frames 3 --audio x.avi", "--audio records sound in movie mode only"},
      {"record --frames 3 --audio-device null x.avi", "--audio-device records sound in movie mode only"},
      {"record --movie --seconds 1 --audio-device '' x.avi", "--audio-device takes an ALSA name"},
      {"record --movie --seconds 1 --fourcc YUY2 x.avi", "read only"},
      {"record --frames 3 --fourcc ULY4 x.avi", "alias of ULY2 that is not written"},
      {"record --frames 3 --fourcc m8y0 x.avi", "alias of MAGY"},
      {"record --frames 3 --fourcc X264 x.avi", "record with --fourcc H264"},
      {"record --frames 3 --fourcc YUY2 x.avi", "read only"},
      {"record --frames 3 --gray --fourcc DIB x.avi", "MJPG"},
      {"record --frames 3 --size 0x10 x.avi", "--size takes WIDTHxHEIGHT, each from 1 to 8192"},
      {"record --frames 3 --size 640 x.avi", "--size takes WIDTHxHEIGHT"},
      {"record --frames 3 --bogus x.avi", "unknown option '--bogus'"},
      {"record --frames 3 --frames 4 x.avi", "--frames is given twice"},
      {"record --frames", "--frames needs a value"},
      {"record --movie --fps 10 --seconds 1 x.avi", "--fps belongs to frame mode"},
      {"snapshot --fps 0 x.jpg", "--fps takes a whole number from 1 to 1000, not '0'"},
      {"snapshot --fps 1001 x.jpg", "--fps takes a whole number from 1 to 1000"},
      {"snapshot --quality 0 x.jpg", "--quality takes a whole number from 1 to 100"},
      {"snapshot x.gif", "ends in .jpg, .jpeg, .bmp or .png"},
      {"snapshot --format gif -", "--format is jpg, bmp or png"},
      // An index or a camera no device has is a wrong command line too.
      {"snapshot --driver 40 x.jpg", "there is no capture driver 40"},
      {"snapshot --device /dev/nosuch x.jpg", "no camera at /dev/nosuch"},
      {"formats --driver 40", "there is no capture driver 40"},
      {"controls --device nosuchcamera", "no camera named \"nosuchcamera\""},
      {"record --frames 2 --fourcc png x.avi", "--fourcc takes a four-character code"},
      {"play", "give the AVI file"},
      {"play a.avi --first -1", "--first takes a whole number from 0"},
      {"trace --grep '('", "no regular expression"},
      {"drivers extra", "unexpected argument"},
      {"nosuchcommand", "unknown command"},
      {"snapshot --driver 0 --device x x.jpg", "give --driver or --device, not both"},
      {"controls --device 'Tessaron test pattern' --set framecode=maybe", "framecode takes 0 or 1"},
      {"controls --device 'Tessaron test pattern' --set pattern=9", "pattern takes one of its entries (0: "},
      {"controls --device 'Tessaron test pattern' --set nosuch=1",
       "has no control 'nosuch' (it has: pattern"},
      {"controls --device 'Tessaron test pattern' --set bad", "--set takes NAME=VALUE"},
      {"formats --driver 99", "--driver takes a whole number from 0 to 63"},
  };
  for (const auto& c : cases) {
    const ToolResult r = Tool(c.args);
    EXPECT_EQ(r.status, 2) << c.args << "\n" << r.err;
    EXPECT_NE(r.err.find(c.fragment), std::string::npos) << c.args << "\n" << r.err;
    EXPECT_EQ(r.out, "") << c.args;
    EXPECT_FALSE(fs::exists(P("x.avi"))) << c.args;
  }
}

// Failed work: exit status 1, the file and the operating system's reason, then (where the control was
// asked) its number and text; nothing on standard output.
TEST_F(CliTest, FailuresNameTheFileAndTheReason) {
  fs::create_directory(P("folder"));
  ASSERT_EQ(::mkfifo(P("fifo").c_str(), 0600), 0);
  { std::ofstream(P("text.avi")) << "just some text, long enough"; }
  {
    // The start of an MP4 file: a box of type ftyp, brand isom.
    std::ofstream mp4(P("movie.mp4"), std::ios::binary);
    const char head[] = {0, 0, 0, 32, 'f', 't', 'y', 'p', 'i', 's', 'o', 'm', 0, 0, 2, 0};
    mp4.write(head, sizeof(head));
  }
  { std::ofstream(P("empty.avi")); }
  fs::create_directory(P("locked"));
  fs::permissions(P("locked"), fs::perms::owner_read | fs::perms::owner_exec);
  const bool root = ::geteuid() == 0;

  struct Case {
    std::string args;
    std::vector<std::string> fragments;
    bool needsNonRoot = false;
  } cases[] = {
      {"play missing.avi", {"cannot open missing.avi: No such file or directory", "error 203"}},
      {"info missing.avi", {"cannot open missing.avi: No such file or directory", "error 203"}},
      {"play folder", {"folder", "error 203"}},
      {"info folder", {"folder: is a folder"}},
      {"play fifo", {"fifo: not a regular file"}},
      {"info fifo", {"fifo: not a regular file"}},
      {"play text.avi", {"text.avi: not an AVI file", "error 203"}},
      {"play movie.mp4", {"movie.mp4: not an AVI file", "'isom'", "error 203"}},
      {"info movie.mp4", {"movie.mp4: not an AVI file", "'isom'"}},
      {"play empty.avi", {"empty.avi: empty file"}},
      {"record --frames 2 no/such/dir/x.avi",
       {"no/such/dir/x.avi", "No such file or directory", "error 303"}},
      {"record --frames 2 folder", {"folder", "Is a directory"}},
      {"record --frames 2 locked/x.avi", {"locked/x.avi", "Permission denied", "error 303"}, true},
      {"record --movie --seconds 1 no/such/dir/x.avi", {"no/such/dir/x.avi", "No such file or directory"}},
      {"snapshot no/such/dir/x.jpg", {"no/such/dir/x.jpg", "No such file or directory", "SaveJPEG failed"}},
      {"snapshot locked/x.bmp", {"locked/x.bmp", "Permission denied"}, true},
      {"play missing.avi --export /proc/no/such", {"cannot open missing.avi"}},
      {"script missing.txt", {"cannot open missing.txt: No such file or directory"}},
      {"script folder", {"folder", "Is a directory"}},
  };
  for (const auto& c : cases) {
    if (c.needsNonRoot && root) continue;  // root writes into any folder
    const ToolResult r = Tool(c.args);
    EXPECT_EQ(r.status, 1) << c.args << "\n" << r.err;
    for (const auto& f : c.fragments) EXPECT_NE(r.err.find(f), std::string::npos) << c.args << "\n" << r.err;
    EXPECT_EQ(r.out, "") << c.args << ": standard output of failed work";
  }
  EXPECT_FALSE(fs::exists(P("locked/x.avi")));
}

// An existing output is kept without -y, replaced with it.
TEST_F(CliTest, ExistingOutputIsKeptUnlessOverwriteIsGiven) {
  struct Case {
    std::string command, file;
  } cases[] = {{"snapshot", "still.jpg"},
               {"snapshot", "still.BMP"},
               {"record --frames 2", "movie.avi"},
               {"record --movie --seconds 0.5", "movie2.avi"}};
  for (const auto& c : cases) {
    { std::ofstream(P(c.file)) << "precious"; }
    ToolResult r = Tool(c.command + " " + c.file);
    EXPECT_EQ(r.status, 1) << c.command;
    EXPECT_NE(r.err.find(c.file + " exists; give -y (--overwrite) to replace it"), std::string::npos)
        << r.err;
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(Slurp(P(c.file)), "precious") << c.command;
    r = Tool(c.command + " -y " + c.file);
    EXPECT_EQ(r.status, 0) << c.command << "\n" << r.err;
    EXPECT_NE(Slurp(P(c.file)), "precious") << c.command;
  }
}

// record writes MJPG unless told otherwise and says so; a requested size is what the file holds; gray
// frames of the default codec play back.
TEST_F(CliTest, RecordDefaultsToMjpgAndTakesASize) {
  ToolResult r = Tool("record --frames 4 --size 320x240 default.avi");
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_NE(r.out.find("MJPG"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("320x240"), std::string::npos) << r.out;
  ToolResult info = Tool("info default.avi");
  EXPECT_NE(info.out.find("codec: MJPG"), std::string::npos) << info.out;
  EXPECT_NE(info.out.find("size: 320x240"), std::string::npos) << info.out;
  EXPECT_NE(info.out.find("frames: 4"), std::string::npos) << info.out;

  r = Tool("record --frames 3 --gray gray.avi");
  ASSERT_EQ(r.status, 0) << r.err;
  ToolResult play = Tool("play gray.avi --gray");
  EXPECT_EQ(play.status, 0) << play.err;
  EXPECT_NE(play.out.find("played: 3"), std::string::npos) << play.out;
}

// --fps asks the driver for a rate: the test pattern takes 10 frames a second, so nothing is noted on
// standard error, and the recorded file plays at 10/1 as ffprobe reads it.
TEST_F(CliTest, FpsAsksTheDriverForARate) {
  const std::string device = " --device 'Tessaron test pattern' ";
  ToolResult r = Tool("record --fps 10 --frames 5" + device + "ten.avi");
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_NE(r.out.find("10/1 fps"), std::string::npos) << r.out;
  EXPECT_EQ(r.err.find("settled on"), std::string::npos) << r.err;
  if (std::system("command -v ffprobe >/dev/null 2>&1") == 0) {
    const std::string probe =
        "ffprobe -v error -select_streams v:0 -count_frames -show_entries "
        "stream=r_frame_rate,avg_frame_rate,nb_read_frames -of default=nw=1 '" +
        P("ten.avi") + "'";
    FILE* pipe = ::popen(probe.c_str(), "r");
    ASSERT_NE(pipe, nullptr);
    std::string answer;
    char buffer[256];
    while (std::fgets(buffer, sizeof(buffer), pipe)) answer += buffer;
    ::pclose(pipe);
    EXPECT_NE(answer.find("r_frame_rate=10/1"), std::string::npos) << answer;
    EXPECT_NE(answer.find("avg_frame_rate=10/1"), std::string::npos) << answer;
    EXPECT_NE(answer.find("nb_read_frames=5"), std::string::npos) << answer;
  }
  r = Tool("snapshot --fps 10" + device + "ten.jpg");
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.err.find("settled on"), std::string::npos) << r.err;
  EXPECT_TRUE(fs::exists(P("ten.jpg")));
}

// snapshot: a size from the driver, the extension in any case, and standard output.
TEST_F(CliTest, SnapshotSizeExtensionsAndStandardOutput) {
  ToolResult r = Tool("snapshot --size 1280x720 big.jpg");
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_NE(r.out.find("1280x720"), std::string::npos) << r.out;
  for (const char* name : {"a.JPG", "b.jpeg", "c.Bmp"}) {
    r = Tool(std::string("snapshot ") + name);
    EXPECT_EQ(r.status, 0) << name << "\n" << r.err;
  }
  r = Tool("snapshot --format jpg -");
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_NE(r.err.find("640x480"), std::string::npos) << "the picture is described on standard error";
  std::ofstream(P("piped.jpg"), std::ios::binary) << r.out;
  const std::string probe =
      "/usr/bin/python3 -c \"import sys; from PIL import Image; "
      "[print(Image.open(f).format, *Image.open(f).size) for f in sys.argv[1:]]\" ";
  FILE* pipe = ::popen(
      (probe + P("big.jpg") + " " + P("a.JPG") + " " + P("c.Bmp") + " " + P("piped.jpg") + " 2>&1").c_str(),
      "r");
  ASSERT_NE(pipe, nullptr);
  std::string answer;
  char buf[512];
  size_t n;
  while ((n = std::fread(buf, 1, sizeof(buf), pipe)) > 0) answer.append(buf, n);
  ::pclose(pipe);
  if (answer.find("No module named") != std::string::npos) GTEST_SKIP() << "PIL is not installed";
  EXPECT_EQ(answer, "JPEG 1280 720\nJPEG 640 480\nBMP 640 480\nJPEG 640 480\n");
}

// Every code `codecs --names` lists is one record writes, marked with that code; every alias and
// read-only code of the full list is refused.
TEST_F(CliTest, CodecsListsWhatRecordWrites) {
  const ToolResult names = Tool("codecs --names");
  ASSERT_EQ(names.status, 0);
  std::istringstream lines(names.out);
  std::string code;
  int count = 0;
  while (std::getline(lines, code)) {
    ++count;
    const ToolResult r = Tool("record -y --frames 2 --size 320x240 --fourcc " + code + " c.avi");
    ASSERT_EQ(r.status, 0) << code << "\n" << r.err;
    const ToolResult info = Tool("info c.avi");
    const std::string expected = "codec: " + code + "\n";  // the name codecs gives it, DIB too
    EXPECT_NE(info.out.find(expected), std::string::npos) << code << "\n" << info.out;
  }
  EXPECT_GE(count, 2);
  const ToolResult all = Tool("codecs");
  std::istringstream table(all.out);
  std::string line;
  std::getline(table, line);  // heading
  while (std::getline(table, line)) {
    std::istringstream words(line);
    std::string fcc, write;
    words >> fcc >> write;
    if (write == "yes") continue;
    const ToolResult r = Tool("record --frames 2 --fourcc " + fcc + " refused.avi");
    EXPECT_EQ(r.status, 2) << fcc << "\n" << r.err;
    EXPECT_FALSE(fs::exists(P("refused.avi"))) << fcc;
  }
  // The uncompressed codec's code, with or without its blank.
  EXPECT_EQ(Tool("record -y --frames 1 --fourcc DIB d.avi").status, 0);
  EXPECT_EQ(Tool("record -y --frames 1 --fourcc 'DIB ' d.avi").status, 0);
}

// formats lists the sizes --size takes with the current one marked; controls sets a control by name or
// entry and prints its new value.
TEST_F(CliTest, FormatsAndControlsOfTheTestPattern) {
  const std::string pattern = "--device 'Tessaron test pattern'";
  ToolResult r = Tool("formats " + pattern);
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_NE(r.out.find("* 640x480"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("1280x720"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("current: "), std::string::npos) << r.out;
  r = Tool("controls " + pattern);
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_NE(r.out.find("pattern (menu)"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("framecode (bool)"), std::string::npos) << r.out;
  r = Tool("controls " + pattern + " --set pattern=CheckerBoard --set framecode=off");
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_NE(r.out.find("value=2"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("value=0"), std::string::npos) << r.out;
  // Every size formats lists for the current format is one snapshot --size gets.
  r = Tool("snapshot " + pattern + " --size 320x240 small.bmp");
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_NE(r.out.find("320x240"), std::string::npos) << r.out;
}

// The version, and the man pages and the completion made from the same text as --help.
// --driver N that names the test pattern (a camera that was there went away, or there never was one)
// says so; -q keeps it quiet. Only where no camera is connected, so that driver 0 is the test pattern.
TEST_F(CliTest, ADriverIndexThatNamesTheTestPatternSaysSo) {
  if (std::system("ls /dev/video* >/dev/null 2>&1") == 0) GTEST_SKIP() << "a camera is connected";
  ToolResult r = Tool("snapshot --driver 0 pattern.jpg");
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_NE(r.err.find("note: driver 0 is the built-in test pattern (no camera is connected)"),
            std::string::npos)
      << r.err;
  r = Tool("snapshot -q -y --driver 0 pattern.jpg");
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.err, "");
}

TEST_F(CliTest, VersionManPagesAndCompletion) {
  ToolResult r = Tool("--version");
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out.rfind("tessaron 1.", 0), 0u) << r.out;
  for (const char* c : kCommands) {
    if (!Known(c)) continue;
    r = Tool(std::string("--man ") + c);
    ASSERT_EQ(r.status, 0) << c;
    EXPECT_EQ(r.out.rfind(".TH TESSARON\\-", 0), 0u) << c;
    EXPECT_NE(r.out.find(".SH EXIT STATUS"), std::string::npos) << c;
    // man itself renders it without a warning, when it is installed.
    std::ofstream(P("page.1")) << r.out;
    if (std::system("command -v man >/dev/null 2>&1") == 0) {
      const std::string render = "MANWIDTH=100 man --warnings -l '" + P("page.1") + "' 2>&1 >/dev/null";
      FILE* pipe = ::popen(render.c_str(), "r");
      std::string warnings;
      char buf[512];
      size_t n;
      while ((n = std::fread(buf, 1, sizeof(buf), pipe)) > 0) warnings.append(buf, n);
      ::pclose(pipe);
      EXPECT_EQ(warnings, "") << c;
    }
  }
  r = Tool("--bash-completion");
  ASSERT_EQ(r.status, 0);
  std::ofstream(P("completion.bash")) << r.out;
  // bash reads it, and completes a sub-command's options.
  const std::string script =
      "source /usr/share/bash-completion/bash_completion 2>/dev/null; source '" + P("completion.bash") +
      "'; COMP_WORDS=(tessaron record --fo); COMP_CWORD=2; COMP_LINE='tessaron record --fo'; "
      "COMP_POINT=${#COMP_LINE}; _tessaron; echo \"${COMPREPLY[*]}\"";
  std::ofstream(P("complete.sh")) << script;
  FILE* pipe = ::popen(("PATH='" + fs::path(TESSARON_TOOL).parent_path().string() + "':$PATH bash '" +
                        P("complete.sh") + "' 2>&1")
                           .c_str(),
                       "r");
  std::string got;
  char buf[512];
  size_t n;
  while ((n = std::fread(buf, 1, sizeof(buf), pipe)) > 0) got.append(buf, n);
  ::pclose(pipe);
  EXPECT_NE(got.find("--fourcc"), std::string::npos) << got;
  EXPECT_EQ(got.find("--frames"), std::string::npos) << got;
}

}  // namespace
