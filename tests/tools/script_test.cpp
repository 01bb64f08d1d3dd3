// `tessaron script`, `describe`, `register`: the command-line host of the automation surface.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

namespace {

namespace fs = std::filesystem;

// Runs the tool as a child process, feeds it a script or a command line, and checks its exit
// status and its text. Each test calls tool(), which redirects the three standard streams to files
// in the scratch() folder and returns their contents in a Result. The script tests read one
// protocol: a trace on standard output that starts with the script's line number, and the failure
// message on standard error. Since the stream files have fixed names, calls to tool() must follow
// one another, never overlap.
struct Result {
  int status;
  std::string out;
  std::string err;
};

// One private folder for the whole run, made by mkdtemp (a name nobody can take first) and removed
// when the program ends.
const fs::path& scratch() {
  // Built on the first call and destroyed at normal program exit, so every test gets the same
  // folder and its file names must not clash.
  static const struct Scratch {
    fs::path path;
    Scratch() {
      // mkdtemp overwrites the six X characters in place, so the pattern has to be a writable
      // string and holds the real path afterwards.
      std::string pattern = (fs::temp_directory_path() / "tessaron-script-XXXXXX").string();
      if (::mkdtemp(pattern.data()) == nullptr) std::abort();
      path = pattern;
    }
    ~Scratch() {
      // With an error code remove_all reports failure without throwing a filesystem_error, which
      // would end the program if it left a destructor.
      std::error_code ec;
      fs::remove_all(path, ec);
    }
  } dir;
  return dir.path;
}

// A file that is absent or cannot be opened gives an empty string, not an error.
std::string slurp(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// Runs the tool with a shell command line; standard input from `input`.
Result tool(const std::string& args, const std::string& input = "", const std::string& env = "") {
  fs::path dir = scratch();
  fs::path in = dir / "stdin", out = dir / "stdout", err = dir / "stderr";
  // The temporary stream closes at the end of this statement, so the input is on disk before the
  // shell opens it.
  std::ofstream(in, std::ios::binary) << input;
  // The env text stands before the command, so the shell sets those variables for this one run
  // only. Paths are in single quotes and must not contain one themselves.
  std::string cmd = env + " '" TESSARON_TOOL "' " + args + " <'" + in.string() + "' >'" + out.string() +
                    "' 2>'" + err.string() + "'";
  int rc = std::system(cmd.c_str());
  // A status of -1 means the shell did not exit normally. The outputs are copied into strings
  // here, so a Result stays valid when the next call overwrites the files.
  return {WIFEXITED(rc) ? WEXITSTATUS(rc) : -1, slurp(out), slurp(err)};
}

TEST(Script, DrivesTheLivePathThroughTheDispatchTable) {
  fs::path dir = scratch();
  std::string jpeg = (dir / "live.jpg").string();
  std::string script =
      "# live video from the default driver\n"
      "Mode = 0\n"
      "Init\n"
      "h = GetColorImageHandle\n"
      "Start\n"
      "p = Capture h   # may be 0 until a frame is there\n"
      "SaveJPEG h, 90, \"" +
      jpeg +
      "\"\n"
      "GetImageInfo h, w, hh, size\n"
      "Stop\n"
      "Close\n"
      "ReleaseImageHandle h\n";
  Result r = tool("script -", script);
  EXPECT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_NE(r.out.find("2: Mode = 0\n3: Init -> True\n4: h = GetColorImageHandle -> "), std::string::npos)
      << r.out;
  // The variable is hh because h already holds the image handle. The size is 640 * 480 * 3 =
  // 921600 bytes.
  EXPECT_NE(r.out.find("GetImageInfo -> (nothing) w=640 hh=480 size=921600"), std::string::npos) << r.out;
  EXPECT_TRUE(fs::exists(jpeg));
}

TEST(Script, DrivesTheSequencePathThroughTheDispatchTable) {
  fs::path dir = scratch();
  std::string avi = (dir / "seq.avi").string(), bmp = (dir / "frame.bmp").string();
  // The sequence must exist before the script opens it; its four frames are what GetLen reports
  // below.
  Result rec = tool("record --frames 4 --fps 10 '" + avi + "'");
  ASSERT_EQ(rec.status, 0) << rec.err;
  std::string script =
      "Mode = 1\n"
      "InitFromFile \"" +
      avi +
      "\"\n"
      "n = GetLen\n"
      "h = GetColorImageHandle\n"
      "Start\n"
      "Capture h\n"
      "GetFrameNumber\n"
      "Next\n"
      "Back\n"
      "Rewind\n"
      "GetFrameNumber\n"
      "SaveBMP h, \"" +
      bmp +
      "\"\n"
      "Stop\n"
      "Close\n";
  Result r = tool("script -", script);
  EXPECT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_NE(r.out.find("3: n = GetLen -> 4"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("7: GetFrameNumber -> 1"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("11: GetFrameNumber -> 0"), std::string::npos) << r.out;
  std::string check = "/usr/bin/python3 -c \"from PIL import Image; im=Image.open('" + bmp +
                      "'); assert im.size==(640,480), im.size\"";
  EXPECT_EQ(std::system(check.c_str()), 0);
}

struct Hostile {
  const char* what;  // also the test's name
  std::string script;
  const char* message;  // expected on standard error
};

class HostileScript : public ::testing::TestWithParam<Hostile> {};

// The status alone would also be non-zero after a crash, so the message has to match as well.
TEST_P(HostileScript, FailsWithAClearMessage) {
  const Hostile& h = GetParam();
  Result r = tool("script -", h.script);
  EXPECT_NE(r.status, 0) << h.what;
  EXPECT_NE(r.err.find(h.message), std::string::npos) << h.what << ": " << r.err;
}

// The two long strings lie on either side of the line limit: 3 << 20 is 3145728 characters and is
// refused as a line, while 500000 passes the parser and fails inside InitFromFile.
INSTANTIATE_TEST_SUITE_P(
    Cases, HostileScript,
    ::testing::Values(
        Hostile{"unknown member", "Frobnicate 1\n",
                "line 1: Frobnicate: unknown member (DISP_E_UNKNOWNNAME)"},
        Hostile{"wrong type", "CreateColorImageHandle \"wide\", 4\n", "DISP_E_TYPEMISMATCH (argument 1)"},
        Hostile{"overflow", "CreateColorImageHandle 99999999999, 4\n", "DISP_E_OVERFLOW (argument 1)"},
        Hostile{"wrong count", "GetLen\nShowRectangle 1, 2\n", "line 2: ShowRectangle: DISP_E_BADPARAMCOUNT"},
        Hostile{"false result", "Start\n", "line 1: Start returned False"},
        Hostile{"unterminated string", "InitFromFile \"abc\n", "line 1: unterminated string"},
        Hostile{"unknown variable", "Show nothere\n", "unknown variable 'nothere'"},
        Hostile{"assigning a method", "Init = 1\n", "Init is a method"},
        Hostile{"huge line", "InitFromFile \"" + std::string(3 << 20, 'x') + "\"\n", "longer than"},
        Hostile{"huge string within bounds", "Mode = 1\nInitFromFile \"" + std::string(500000, 'y') + "\"\n",
                "line 2: InitFromFile returned False"},
        Hostile{"garbage", "\x01\x02\x03\n", "unexpected character"}),
    [](const ::testing::TestParamInfo<Hostile>& param) {
      std::string name = param.param.what;
      // Test names may hold only letters, digits and underscores, so "wrong type" becomes
      // wrong_type. Two cases must not become equal this way.
      for (char& c : name)
        if (!std::isalnum(static_cast<unsigned char>(c))) c = '_';
      return name;
    });

TEST(Script, ReportsTheLastErrorOfTheControl) {
  Result r = tool("script -", "Mode = 1\nShowDriverDlg\n");
  EXPECT_NE(r.status, 0);
  // The blank after the 6 keeps a longer number such as 60 from matching.
  EXPECT_NE(r.err.find("last error: 6 "), std::string::npos) << r.err;
}

// A script asking the writer for an alias is refused as record --fourcc refuses it.
TEST(Script, RefusesACodecAliasAsTheCommandLineDoes) {
  Result r = tool("script -", "Init\nh = GetColorImageHandle\nAVISaveFrameSetCompression h, \"RAW \", 90\n");
  EXPECT_NE(r.status, 0);
  EXPECT_NE(r.err.find("line 3: AVISaveFrameSetCompression returned False"), std::string::npos) << r.err;
  EXPECT_NE(r.err.find("last error: 309 "), std::string::npos) << r.err;
  EXPECT_NE(r.err.find("detail: RAW is an alias of DIB that is not written"), std::string::npos) << r.err;
  Result cli = tool("record --frames 3 --fourcc RAW x.avi");
  EXPECT_NE(cli.err.find("is an alias of DIB that is not written: written only as DIB"), std::string::npos)
      << cli.err;
}

TEST(Describe, PrintsTheCommittedTypeLibraryDescriptionAsJson) {
  Result r = tool("describe");
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, slurp(fs::path(TESSARON_SOURCE_DIR) / "resources" / "TESSARONLib.json"))
      << "resources/TESSARONLib.json is generated: tessaron describe > resources/TESSARONLib.json";
  fs::path json = scratch() / "typelib.json";
  std::ofstream(json) << r.out;
  // The counts are fixed here, so adding a property or method means changing them as well as
  // regenerating the JSON.
  std::string check =
      "/usr/bin/python3 -c \"import json,sys; d=json.load(open('" + json.string() +
      "')); i=d['interfaces'][0]; assert d['name']=='TESSARONLib' and len(i['properties'])==7 and "
      "len(i['methods'])==61, d\"";
  EXPECT_EQ(std::system(check.c_str()), 0);
}

TEST(Register, RoundTripThroughTheCommandLine) {
  fs::path home = scratch() / "config";
  fs::create_directories(home);
  // Both calls need this same setting: it keeps the user's own registry untouched and lets
  // unregister find what register wrote.
  std::string env = "XDG_CONFIG_HOME='" + home.string() + "'";
  Result reg = tool("register", "", env);
  ASSERT_EQ(reg.status, 0) << reg.err;
  std::string registry = slurp(home / "tessaron" / "registry");
  EXPECT_NE(registry.find("TESSARON.TessaronCtrl.1\\CLSID="), std::string::npos);
  EXPECT_NE(registry.find("libtessaron.so"), std::string::npos)
      << "the shared library is registered, not the tool";
  Result unreg = tool("unregister", "", env);
  ASSERT_EQ(unreg.status, 0) << unreg.err;
  // Passes for an emptied registry file and for a removed one, as slurp returns an empty string
  // for both.
  EXPECT_EQ(slurp(home / "tessaron" / "registry"), "");
}

}  // namespace
