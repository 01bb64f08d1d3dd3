// The trace lines of the reader and the writer, received by a viewer as the trace log sends them.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "avi/avi.h"
#include "avi/avi_save.h"
#include "avi_test_util.h"
#include "image/image_class.h"
#include "trace/trace_it.h"

namespace tessaron {
namespace {

// A viewer bound in a private runtime directory for the test's life.
class Viewer {
 public:
  // The order matters: the variable must be set before ViewerPath reads it, and the socket must be
  // bound before Connect probes it, or the log would stay inactive and no line would arrive.
  Viewer() {
    char pattern[] = "/tmp/tessaron-avi-trace-XXXXXX";
    // mkdtemp replaces the X characters in pattern itself and makes the folder with mode 0700,
    // which ViewerPath needs to accept it as private.
    dir_ = ::mkdtemp(pattern) ? pattern : "/tmp";
    // Copied into a string of its own, because the setenv that follows may invalidate the pointer
    // from getenv.
    if (const char* old = std::getenv("XDG_RUNTIME_DIR")) old_ = old;
    ::setenv("XDG_RUNTIME_DIR", dir_.c_str(), 1);
    path_ = TraceIt::ViewerPath();
    fd_ = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::strncpy(addr.sun_path, path_.c_str(), sizeof(addr.sun_path) - 1);
    ::unlink(path_.c_str());
    EXPECT_EQ(::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)), 0);
    // A 20 ms limit on each recv, so that the reading thread gets back to its test of stop_ even
    // when no line comes.
    timeval tv{0, 20000};
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof(tv));
    int size = 4 << 20;
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &size, sizeof(size));
    // Lines sent between this call and the start of the thread are not lost; they wait in the
    // socket's queue.
    g_TraceIt.Connect();
    // The log waits for its viewer when the viewer's queue is full: read all the time.
    reader_ = std::thread([this] {
      char buffer[4096];
      while (!stop_) {
        const ssize_t n = ::recv(fd_, buffer, sizeof(buffer), 0);
        // A timeout arrives here as -1 and simply leads to the next look at stop_.
        if (n <= 0) continue;
        std::string line(buffer, static_cast<size_t>(n));
        while (!line.empty() && line.back() == '\0') line.pop_back();
        // Taken after recv has returned, so Texts never waits for the socket.
        std::lock_guard<std::mutex> lock(mutex_);
        lines_.push_back(line);
      }
    });
  }
  ~Viewer() {
    g_TraceIt.Connect();
    stop_ = true;
    // The thread must have ended before the descriptor is closed, or it could still call recv on
    // it.
    reader_.join();
    ::close(fd_);
    ::unlink(path_.c_str());
    if (old_) {
      ::setenv("XDG_RUNTIME_DIR", old_->c_str(), 1);
    } else {
      ::unsetenv("XDG_RUNTIME_DIR");
    }
    // With an error code remove_all reports a file system failure without throwing, which a
    // destructor must not do.
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
  }
  // The reader's and writer's texts received since the last call: each line without its time stamp
  // (date and time, two words in this locale) and without its zero byte.
  std::vector<std::string> Texts() {
    // Every line was sent before the call that wrote it returned; give the reader time to take them.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    std::vector<std::string> lines;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      // Swapping with an empty vector hands over the lines and clears the store in one step, so
      // the next call sees only newer ones.
      lines.swap(lines_);
    }
    std::vector<std::string> texts;
    for (const std::string& line : lines) {
      // Cuts after the second blank: "D T AVI - Stop 1 " has blanks at 1 and 3, so the text starts
      // at 4 and keeps its trailing blank.
      size_t at = line.find(' ');
      if (at != std::string::npos) at = line.find(' ', at + 1);
      std::string text = at == std::string::npos ? line : line.substr(at + 1);
      // A test for the prefix, which lets through both "AVI - " and "AVISave - " lines.
      if (text.rfind("AVI", 0) == 0) texts.push_back(text);  // the engines' own lines, not the images'
    }
    return texts;
  }

 private:
  std::string dir_;
  // Empty when the variable was not set at all, so the destructor can tell unsetting it from
  // restoring an empty value.
  std::optional<std::string> old_;
  std::string path_;
  int fd_ = -1;
  std::atomic<bool> stop_{false};
  std::mutex mutex_;
  std::vector<std::string> lines_;
  std::thread reader_;
};

TEST(AviTraceTest, ReaderOpenStopAndClose) {
  if (!testing::HaveTool("ffmpeg")) GTEST_SKIP() << "ffmpeg is not installed";
  testing::TempDir dir;
  const std::string file = dir / "t.avi";
  ASSERT_TRUE(testing::MakeAviWithFfmpeg(dir, file, 8, 4, 2, "-c:v rawvideo -pix_fmt bgr24"));
  // Declared before the AVI object and so destroyed after it, which keeps the viewer in place for
  // whatever that object's destructor traces.
  Viewer viewer;
  AVI avi;
  ASSERT_TRUE(avi.Init(file));
  // Only lines written with a label and a value end in a blank; Write adds it after the second
  // part.
  std::vector<std::string> expected = {"AVI - Init - START", "AVI - Init - Opening " + file + " "};
  // The expected numbers go from 6 straight to 8; a successful Init of this file traces no step 7.
  for (int step : {1, 2, 3, 4, 5, 6, 8, 9, 10, 11, 12, 13, 14})
    expected.push_back("AVI - Init " + std::to_string(step) + " ");
  EXPECT_EQ(viewer.Texts(), expected);

  ASSERT_TRUE(avi.Start());
  EXPECT_TRUE(avi.Close());  // stops first
  // The Stop lines between Close 1 and Close 2 show that Close stops the running reader itself.
  EXPECT_EQ(viewer.Texts(), (std::vector<std::string>{"AVI - Close 1 ", "AVI - Stop 1 ", "AVI - Stop 2 ",
                                                      "AVI - Stop 3 ", "AVI - Close 2 ", "AVI - Close 3 "}));

  // The same object is used again after Close, and a file that does not exist ends Init at step 1.
  EXPECT_FALSE(avi.Init(dir / "missing.avi"));
  EXPECT_EQ(viewer.Texts(), (std::vector<std::string>{"AVI - Init - START",
                                                      "AVI - Init - Opening " + (dir / "missing.avi") + " ",
                                                      "AVI - Init 1 "}));
}

TEST(AviTraceTest, WriterCompressionInitAddAndMovie) {
  testing::TempDir dir;
  Viewer viewer;
  ImageClass image;
  ASSERT_TRUE(image.Init(8, 4, IMAGE_COLOR));
  AVISave save;
  EXPECT_EQ(viewer.Texts(), std::vector<std::string>{"AVISave - constructor"});

  // A two-letter code is refused before any dw_fcc line is traced.
  EXPECT_FALSE(save.SetCompression(&image, "XY", 50));
  EXPECT_EQ(viewer.Texts(),
            (std::vector<std::string>{"AVISave - SetCompression", "AVISave - SetCompression ENDE (false)"}));
  // The traced number is the code's four characters with the first in the lowest byte: M, J, P, G
  // are 4D, 4A, 50, 47 hex, so 0x47504A4D = 1196444237. The quality of 50 shows up as 5000.
  ASSERT_TRUE(save.SetCompression(&image, "MJPG", 50));
  EXPECT_EQ(viewer.Texts(),
            (std::vector<std::string>{
                "AVISave - SetCompression", "AVISave - SetCompression dw_fcc 1196444237 ",
                "AVISave - SetCompression hic existiert ", "AVISave - SetCompression ICCompressQuery TRUE ",
                "AVISave - SetCompression Qu: 5000 ", "AVISave - SetCompression ENDE (true)"}));

  ASSERT_TRUE(save.Init(dir / "w.avi", &image, FALSE));
  // The different spellings of the dialog's name are part of the expected text, as whole strings
  // are compared.
  EXPECT_EQ(viewer.Texts(),
            (std::vector<std::string>{"AVISave - Init", "AVISave - Init 2 ", "AVISave - Init 3 ",
                                      "AVISave - ShowCompressionDlg", "AVISave - Showcompressiondlg 2 ",
                                      "AVISave - Init Ende"}));
  EXPECT_TRUE(save.Add(&image));
  EXPECT_TRUE(save.Close());
  EXPECT_EQ(viewer.Texts(), (std::vector<std::string>{"AVISave - Add", "AVISave - Close"}));

  AVISave standard;
  // Discards the constructor's line, so that the next comparison holds the dialog's lines alone.
  viewer.Texts();
  // No compression was set on this writer, and the trace names the standard branch where the Init
  // above gave step 2.
  EXPECT_TRUE(standard.ShowCompressionDlg(&image, FALSE));
  EXPECT_EQ(viewer.Texts(), (std::vector<std::string>{"AVISave - ShowCompressionDlg",
                                                      "AVISave - ShowCompressionDlg, standard"}));

  // With a null argument both calls return false after tracing their first step.
  EXPECT_FALSE(save.SaveMovieStart(nullptr));
  EXPECT_FALSE(save.SaveMovieStop(nullptr));
  EXPECT_EQ(viewer.Texts(),
            (std::vector<std::string>{"AVISave - SaveMovieStart 1 ", "AVISave - SaveMovieStop 1 "}));
  EXPECT_TRUE(save.ShowAudioDlg(nullptr));
  EXPECT_EQ(viewer.Texts(),
            (std::vector<std::string>{"AVISave - ShowAudioDlg 1 ", "AVISave - ShowAudioDlg 2 ",
                                      "AVISave - ShowAudioDlg 3 ", "AVISave - ShowAudioDlg 4 ",
                                      "AVISave - ShowAudioDlg 5 ", "AVISave - ShowAudioDlg 6 "}));
}

}  // namespace
}  // namespace tessaron
