// `tessaron trace --pid --grep`: the sender's process id from the socket's credentials, only the
// matching lines, and a note where lines were dropped while the viewer was stalled; the lines keep
// their layout.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>
#include <string>
#include <thread>

#include "trace/trace_it.h"

namespace tessaron {
namespace {

// The viewer as a child process with its standard output on a pipe the test reads (or leaves unread).
class Viewer {
 public:
  explicit Viewer(const std::vector<std::string>& args) {
    char pattern[] = "/tmp/tessaron-trace-cli-XXXXXX";
    dir_ = ::mkdtemp(pattern);
    ::setenv("XDG_RUNTIME_DIR", dir_.c_str(), 1);
    int out[2];
    EXPECT_EQ(::pipe(out), 0);
    pid_ = ::fork();
    if (pid_ == 0) {
      ::dup2(out[1], 1);
      const int null = ::open("/dev/null", O_WRONLY);
      ::dup2(null, 2);
      ::close(out[0]);
      std::vector<char*> argv{const_cast<char*>(TESSARON_TOOL), const_cast<char*>("trace")};
      for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
      argv.push_back(nullptr);
      ::execv(TESSARON_TOOL, argv.data());
      ::_exit(127);
    }
    ::close(out[1]);
    read_ = out[0];
    ::fcntl(read_, F_SETFL, O_NONBLOCK);
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (!trace_.Connect() && std::chrono::steady_clock::now() < until)
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  ~Viewer() {
    ::kill(pid_, SIGTERM);
    Drain(std::chrono::milliseconds(0));
    ::waitpid(pid_, nullptr, 0);
    ::close(read_);
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
    ::unsetenv("XDG_RUNTIME_DIR");
  }
  TraceIt& trace() { return trace_; }
  // Reads what the viewer printed until `text` shows (at most 10 s) or, with a zero wait, what is there.
  std::string ReadUntil(const std::string& text) {
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (out_.find(text) == std::string::npos && std::chrono::steady_clock::now() < until)
      Drain(std::chrono::milliseconds(20));
    return out_;
  }
  void Drain(std::chrono::milliseconds wait) {
    pollfd p{read_, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(wait.count())) <= 0) return;
    char buf[65536];
    ssize_t n;
    while ((n = ::read(read_, buf, sizeof(buf))) > 0) out_.append(buf, static_cast<size_t>(n));
  }

 private:
  std::string dir_;
  pid_t pid_ = -1;
  int read_ = -1;
  std::string out_;
  TraceIt trace_;
};

TEST(TraceCommand, PidAndGrepKeepTheLinesLayout) {
  Viewer viewer({"--pid", "--grep", "^[^ ]+ [^ ]+ (Keep|Also)"});
  ASSERT_TRUE(viewer.trace().IsActive()) << "the viewer never bound its socket";
  viewer.trace().Write("Drop this");
  viewer.trace().Write("Keep", 7);
  viewer.trace().Write("Also kept");
  viewer.trace().Write("END marker");  // not printed either: waits for the lines before it
  viewer.trace().Write("Also END");
  const std::string out = viewer.ReadUntil("Also END\n");
  const std::string pid = "[" + std::to_string(::getpid()) + "] ";
  // [pid], then the line as it was sent: date, time, a blank, the text.
  const std::regex line(R"(^\[\d+\] \d\d/\d\d/\d\d \d\d:\d\d:\d\d (Keep 7 |Also kept|Also END)$)");
  std::istringstream lines(out);
  std::string l;
  int count = 0;
  while (std::getline(lines, l)) {
    EXPECT_TRUE(std::regex_match(l, line)) << l;
    EXPECT_EQ(l.rfind(pid, 0), 0u) << l;
    ++count;
  }
  EXPECT_EQ(count, 3) << out;
  EXPECT_EQ(out.find("Drop"), std::string::npos) << out;
}

// A viewer whose output nobody reads stops reading its socket; the program drops lines rather than
// wait, and the viewer says how many when it reads again.
TEST(TraceCommand, DroppedLinesAreNoted) {
  Viewer viewer({});
  ASSERT_TRUE(viewer.trace().IsActive());
  const std::string filler(200, 'x');
  for (int i = 0; i < 100000; ++i) viewer.trace().Write(filler.c_str());  // far more than pipe and queue hold
  // Read everything; then one more line gets through, with the note after it.
  std::string out;
  for (int i = 0; i < 100; ++i) viewer.Drain(std::chrono::milliseconds(20));
  viewer.trace().Write("after the stall");
  out = viewer.ReadUntil(" lines dropped ----\n");
  const std::regex note(R"(---- (\d+) lines dropped ----\n)");
  std::smatch m;
  ASSERT_TRUE(std::regex_search(out, m, note)) << out.substr(out.size() > 300 ? out.size() - 300 : 0);
  const long dropped = std::stol(m[1]);
  EXPECT_GT(dropped, 0);
  EXPECT_LT(dropped, 100000);
  EXPECT_NE(out.find(" after the stall\n---- "), std::string::npos)
      << "the note follows the line after the gap";
  // Every line printed is either a whole filler line, the last line, or the note.
  size_t whole = 0;
  std::istringstream lines(out);
  std::string l;
  while (std::getline(lines, l)) {
    if (l.size() > filler.size() && l.compare(l.size() - filler.size(), filler.size(), filler) == 0) ++whole;
  }
  EXPECT_EQ(whole + static_cast<size_t>(dropped), 100000u)
      << "every line arrived whole or was counted as dropped";
}

// A sound input that cannot open: ALSA's own messages go to the trace log, standard error holds only the
// tool's lines (the reason, the control's error, the counts), and no empty file is left.
TEST(TraceCommand, AlsaMessagesGoToTheTraceNotToStandardError) {
  Viewer viewer({"--grep", "ALSA - "});
  ASSERT_TRUE(viewer.trace().IsActive());
  char pattern[] = "/tmp/tessaron-alsa-quiet-XXXXXX";
  ASSERT_NE(::mkdtemp(pattern), nullptr);
  const std::string dir = pattern;
  const std::string command = "cd '" + dir + "' && TESSARON_ALSA_DEVICE=tessaron_no_such_pcm '" +
                              TESSARON_TOOL +
                              "' record --movie --audio --seconds 1 --device 'Tessaron test pattern' x.avi " +
                              ">out.txt 2>err.txt </dev/null";
  const int rc = std::system(command.c_str());
  auto slurp = [&](const char* name) {
    std::ifstream in(dir + "/" + name);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
  };
  const std::string out = slurp("out.txt"), err = slurp("err.txt");
  EXPECT_TRUE(WIFEXITED(rc) && WEXITSTATUS(rc) == 1) << rc << "\n" << err;
  EXPECT_EQ(out, "");
  EXPECT_NE(err.find("the sound input 'tessaron_no_such_pcm' cannot be opened for recording"),
            std::string::npos)
      << err;
  EXPECT_NE(err.find("error 319"), std::string::npos) << err;
  std::istringstream lines(err);
  std::string l;
  while (std::getline(lines, l))
    EXPECT_TRUE(l.rfind("tessaron record: ", 0) == 0 || l.rfind("streamed: ", 0) == 0)
        << "not the tool's own line: " << l;
  EXPECT_FALSE(std::filesystem::exists(dir + "/x.avi"));
  const std::string traced = viewer.ReadUntil("Unknown PCM tessaron_no_such_pcm");
  EXPECT_NE(traced.find(" ALSA - "), std::string::npos) << traced;
  EXPECT_NE(traced.find("Unknown PCM tessaron_no_such_pcm"), std::string::npos) << traced;
  std::error_code ec;
  std::filesystem::remove_all(dir, ec);
}

}  // namespace
}  // namespace tessaron
