#include "trace/trace_it.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <regex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "common/oracle.h"

namespace tessaron {
namespace {

// A viewer: the TraceIt socket bound in a private runtime directory.
class Viewer {
 public:
  explicit Viewer(const std::string& path) : path_(path) {
    fd_ = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::strncpy(addr.sun_path, path.c_str(), sizeof(addr.sun_path) - 1);
    ::unlink(path.c_str());
    EXPECT_EQ(::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)), 0);
    timeval tv{0, 200000};
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof(tv));
    // Room for the many lines of the two-thread test.
    int size = 4 << 20;
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &size, sizeof(size));
  }
  ~Viewer() {
    ::close(fd_);
    ::unlink(path_.c_str());
  }
  // One datagram as received (bytes, the zero included), or nothing after the time-out.
  std::optional<std::string> next() {
    char buffer[4096];
    ssize_t n = ::recv(fd_, buffer, sizeof(buffer), 0);
    if (n < 0) return std::nullopt;
    return std::string(buffer, static_cast<size_t>(n));
  }

 private:
  std::string path_;
  int fd_ = -1;
};

class TraceItTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(tmp_.ok());
    dir_ = tmp_.path();
    ::setenv("XDG_RUNTIME_DIR", dir_.c_str(), 1);
    path_ = TraceIt::ViewerPath();
  }
  oracle::TempDir tmp_{"trace-test"};
  std::filesystem::path dir_;
  std::string path_;
};

// The time stamp is the locale's date and time; in the C locale "%x %X" is "MM/DD/YY HH:MM:SS".
const std::regex kStamped(R"(^\d\d/\d\d/\d\d \d\d:\d\d:\d\d (.*)$)");

std::string textOf(const std::string& datagram) {
  EXPECT_FALSE(datagram.empty());
  EXPECT_EQ(datagram.back(), '\0') << "each line carries its terminating zero";
  std::string line = datagram.substr(0, datagram.size() - 1);
  std::smatch m;
  EXPECT_TRUE(std::regex_match(line, m, kStamped)) << line;
  return m.size() > 1 ? m[1].str() : line;
}

TEST_F(TraceItTest, ViewerPathIsInTheRuntimeDirectory) { EXPECT_EQ(path_, (dir_ / "TraceIt").string()); }

TEST_F(TraceItTest, ResetComesFirstAndLinesHaveTheExactLayout) {
  Viewer viewer(path_);
  TraceIt trace;
  ASSERT_TRUE(trace.Connect());
  trace.Reset();
  auto reset = viewer.next();
  ASSERT_TRUE(reset);
  EXPECT_EQ(*reset, std::string("RESET", 6)) << "bare RESET with its zero, 6 bytes";

  trace.Write("Control - Start", 5);
  trace.Write("ImageClass - Init", 0);
  trace.Write("Control - Mode", -3);
  trace.Write("VFW - Init", "Capture");
  trace.Write("Kein neues Bild da");
  EXPECT_EQ(textOf(*viewer.next()), "Control - Start 5 ");
  EXPECT_EQ(textOf(*viewer.next()), "ImageClass - Init 0 ");
  EXPECT_EQ(textOf(*viewer.next()), "Control - Mode -3 ");
  EXPECT_EQ(textOf(*viewer.next()), "VFW - Init Capture ");
  EXPECT_EQ(textOf(*viewer.next()), "Kein neues Bild da");

  // A long label keeps every byte in both value forms, and a long text too.
  const std::string longLabel(1500, 'L');
  trace.Write(longLabel.c_str(), 7);
  trace.Write(longLabel.c_str(), "T");
  trace.Write(longLabel.c_str());
  EXPECT_EQ(textOf(*viewer.next()), longLabel + " 7 ");
  EXPECT_EQ(textOf(*viewer.next()), longLabel + " T ");
  EXPECT_EQ(textOf(*viewer.next()), longLabel);
}

TEST_F(TraceItTest, NoViewerAtConnectMeansNothingIsEverSent) {
  TraceIt trace;
  EXPECT_FALSE(trace.Connect());
  EXPECT_FALSE(trace.IsActive());
  Viewer viewer(path_);  // opened after the connect
  trace.Reset();
  trace.Write("Control - Start", 1);
  EXPECT_FALSE(viewer.next()) << "a viewer started later gets nothing until the next Connect";
}

TEST_F(TraceItTest, ViewerThatGoesAwayAndComesBack) {
  TraceIt trace;
  {
    Viewer viewer(path_);
    ASSERT_TRUE(trace.Connect());
    trace.Write("one");
    EXPECT_EQ(textOf(*viewer.next()), "one");
  }
  trace.Write("lost");  // no viewer: vanishes without error and without blocking
  EXPECT_TRUE(trace.IsActive());
  Viewer again(path_);
  trace.Write("two");
  EXPECT_EQ(textOf(*again.next()), "two");
}

TEST_F(TraceItTest, LinesFromTwoThreadsArriveWhole) {
  Viewer viewer(path_);
  TraceIt trace;
  ASSERT_TRUE(trace.Connect());
  constexpr int kLines = 2000;
  auto writer = [&](const char* label) {
    for (int i = 0; i < kLines; ++i) trace.Write(label, i);
  };
  std::thread a(writer, "VFW - ConvertColors16");
  std::thread b(writer, "Control - Capture");
  std::set<std::string> seen;
  int received = 0;
  while (auto d = viewer.next()) {
    std::string t = textOf(*d);
    ASSERT_TRUE(std::regex_match(t, std::regex(R"(^(VFW - ConvertColors16|Control - Capture) \d+ $)"))) << t;
    seen.insert(t);
    ++received;
    if (received == 2 * kLines) break;
  }
  a.join();
  b.join();
  EXPECT_EQ(received, 2 * kLines);
  EXPECT_EQ(seen.size(), static_cast<size_t>(2 * kLines));
}

TEST_F(TraceItTest, ReconnectAfterViewerClosedStopsTracing) {
  TraceIt trace;
  {
    Viewer viewer(path_);
    ASSERT_TRUE(trace.Connect());
  }
  EXPECT_FALSE(trace.Connect()) << "a construction without a viewer switches the log off";
  Viewer viewer(path_);
  trace.Write("x");
  EXPECT_FALSE(viewer.next());
  EXPECT_TRUE(trace.Connect());
  trace.Write("y");
  EXPECT_EQ(textOf(*viewer.next()), "y");
}

}  // namespace
}  // namespace tessaron

namespace tessaron {
namespace {

TEST_F(TraceItTest, AViewerThatStopsReadingDoesNotStopTheProgram) {
  Viewer viewer(path_);  // bound, but nobody reads: its queue fills up
  TraceIt trace;
  ASSERT_TRUE(trace.Connect());
  // Once the queue is full one line waits a second; the others are dropped at once, so this ends.
  for (int i = 0; i < 2000; ++i) trace.Write("Control - Capture", i);
  EXPECT_EQ(textOf(*viewer.next()), "Control - Capture 0 ") << "the first lines arrived";
  while (viewer.next()) {
  }
  trace.Write("after");  // the viewer reads again: lines flow again
  EXPECT_EQ(textOf(*viewer.next()), "after");
}

}  // namespace
}  // namespace tessaron
