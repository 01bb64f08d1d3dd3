// `tessaron trace` as a user runs it: started first, it prints each line of a program that traces.
#include <gtest/gtest.h>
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

#include "common/oracle.h"
#include "trace/trace_it.h"

namespace tessaron {
namespace {

std::string ReadAll(const std::filesystem::path& file) {
  std::ifstream in(file, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

TEST(TraceViewerTool, PrintsResetAndEveryLineWholeInTheExactLayout) {
  if (!std::filesystem::exists(TESSARON_TOOL)) GTEST_SKIP() << "tessaron not built";
  const oracle::TempDir tmp("trace-tool-test");
  ASSERT_TRUE(tmp.ok());
  const std::filesystem::path dir = tmp.path();
  ::setenv("XDG_RUNTIME_DIR", dir.c_str(), 1);
  const std::filesystem::path out = dir / "out.txt";

  const pid_t viewer = ::fork();
  ASSERT_GE(viewer, 0);
  if (viewer == 0) {
    if (!std::freopen(out.c_str(), "w", stdout) || !std::freopen("/dev/null", "w", stderr)) _exit(127);
    ::execl(TESSARON_TOOL, TESSARON_TOOL, "trace", static_cast<char*>(nullptr));
    _exit(127);
  }

  // The viewer is ended however the test leaves.
  struct Stop {
    pid_t pid;
    int status = -1;
    void operator()() {
      if (pid <= 0) return;
      ::kill(pid, SIGTERM);
      ::waitpid(pid, &status, 0);
      pid = 0;
    }
    ~Stop() { (*this)(); }
  } stop{viewer};

  TraceIt trace;
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (!trace.Connect() && std::chrono::steady_clock::now() < until)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  ASSERT_TRUE(trace.IsActive()) << "the viewer never bound its socket";

  // Longer than the viewer's first receive buffer.
  const std::string longText(100000, 'x');
  trace.Reset();
  trace.Write("Control - Start", 5);
  trace.Write("VFW - Init", "Capture");
  trace.Write(longText.c_str());
  trace.Write("ENDE");

  std::string text;
  while (std::chrono::steady_clock::now() < until) {
    text = ReadAll(out);
    if (text.find(" ENDE\n") != std::string::npos) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  stop();
  EXPECT_TRUE(WIFEXITED(stop.status) && WEXITSTATUS(stop.status) == 0);

  std::istringstream lines(text);
  std::string line;
  std::vector<std::string> got;
  while (std::getline(lines, line)) got.push_back(line);
  ASSERT_EQ(got.size(), 5u) << text.substr(0, 400);
  EXPECT_EQ(got[0], "---- RESET ----");
  // Time stamp (the C locale's "%x %X"), one blank, the text; std::regex would recurse through the
  // long line, so the stamp is matched on its own.
  const std::regex stamp(R"(^\d\d/\d\d/\d\d \d\d:\d\d:\d\d $)");
  const size_t stampLength = 18;
  const char* want[] = {"Control - Start 5 ", "VFW - Init Capture ", nullptr, "ENDE"};
  for (size_t i = 1; i < got.size(); ++i) {
    ASSERT_GT(got[i].size(), stampLength) << got[i];
    EXPECT_TRUE(std::regex_match(got[i].substr(0, stampLength), stamp)) << got[i].substr(0, 80);
    EXPECT_EQ(got[i].substr(stampLength), want[i - 1] ? std::string(want[i - 1]) : longText) << "line " << i;
  }
}

}  // namespace
}  // namespace tessaron
