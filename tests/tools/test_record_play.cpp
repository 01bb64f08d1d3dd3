// The record, play and info commands, run as a user runs them, checked by ffprobe, ffmpeg, PIL and our
// own reader; and recordings killed with SIGKILL at random moments stay readable up to their last
// whole frame.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "avifile/avi_file.h"
#include "image/image_class.h"
#include "sequence/avi.h"

namespace tessaron {
namespace {

// Drives the built tool through the shell and judges it by exit status, printed text and the files
// it leaves. Tool runs one command line, Shell and Probe put questions about the resulting film to
// ffprobe, ffmpeg and Python, and Number picks counts out of printed summaries. The fixture gives
// each test its own temporary folder and skips the test when ffmpeg or ffprobe is missing. The
// kill and full-disk tests also open the film with the project's AVI class inside the test
// process, so the reader and ffprobe are held against each other on files whose recording was cut
// short.
struct ToolRun {
  int status = -1;
  std::string out;
  std::string err;
};

// A file that cannot be opened gives an empty string, so a missing output surfaces as a failed
// text expectation in the caller.
std::string Slurp(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// Owns one folder for the length of a test. Hand it on by reference: a copy's destructor would
// remove the folder while the original is still in use.
class Dir {
 public:
  Dir() {
    // mkdtemp overwrites the six X characters in place, so the pattern has to be a writable array
    // and not a string literal.
    char pattern[] = "/tmp/tessaron-cli-XXXXXX";
    path_ = ::mkdtemp(pattern);
  }
  ~Dir() {
    // With an error code, remove_all reports a failed removal there and does not throw for it out
    // of the destructor.
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  std::string operator/(const std::string& name) const { return path_ + "/" + name; }

 private:
  std::string path_;
};

// Runs the tool with its standard output and error sent to files (so both are pipes to nobody's
// terminal) and returns what it printed.
ToolRun Tool(const Dir& dir, const std::string& args) {
  ToolRun r;
  // The same two files are overwritten by each call, which is why the result carries its own
  // copies of the text.
  const std::string out = dir / "stdout.txt", err = dir / "stderr.txt";
  // Only the tool path and the two output paths are quoted here; callers quote the paths inside
  // args themselves. Input comes from /dev/null, so a command that reads standard input sees its
  // end at once and cannot hang the test.
  const std::string command =
      std::string("'") + TESSARON_TOOL + "' " + args + " >'" + out + "' 2>'" + err + "' </dev/null";
  const int rc = std::system(command.c_str());
  // A crash cannot pass for one of the expected codes 0, 1 or 2: either the shell turns the signal
  // into a code above 128, or the shell itself ended abnormally and the status is -1.
  r.status = WIFEXITED(rc) ? WEXITSTATUS(rc) : -1;
  r.out = Slurp(out);
  r.err = Slurp(err);
  return r;
}

// Returns standard output only and drops the exit status, so a command that fails shows up as
// empty or short text. Callers that want error text redirect it in the command.
std::string Shell(const std::string& command) {
  std::string out;
  FILE* pipe = ::popen(command.c_str(), "r");
  if (!pipe) return out;
  char buf[4096];
  size_t n;
  while ((n = std::fread(buf, 1, sizeof(buf), pipe)) > 0) out.append(buf, n);
  ::pclose(pipe);
  return out;
}

// Each output line such as codec_name=rawvideo becomes one map entry, split at the first equals
// sign. The frame count comes from -count_frames, which makes ffprobe read the stream through
// instead of relying on the header. A file without the chosen stream gives an empty map, and
// looking up an absent key gives an empty string, which then fails the comparison.
std::map<std::string, std::string> Probe(const std::string& file, const std::string& stream = "v:0") {
  std::map<std::string, std::string> values;
  std::istringstream lines(Shell("ffprobe -v error -count_frames -select_streams " + stream +
                                 " -show_entries stream=codec_name,width,height,r_frame_rate,nb_read_frames,"
                                 "duration,sample_rate,channels -of default=nw=1 '" +
                                 file + "' 2>/dev/null"));
  std::string line;
  while (std::getline(lines, line)) {
    auto eq = line.find('=');
    if (eq != std::string::npos) values[line.substr(0, eq)] = line.substr(eq + 1);
  }
  return values;
}

// Reads the number right after the first occurrence of key: "written: 12" with key "written: "
// gives 12. An absent key gives -1, which no real count can equal, while a key followed by
// something other than a number gives 0.
long Number(const std::string& text, const std::string& key) {
  auto at = text.find(key);
  if (at == std::string::npos) return -1;
  return std::strtol(text.c_str() + at + key.size(), nullptr, 10);
}

bool HavePeers() {
  return std::system("command -v ffprobe >/dev/null 2>&1 && command -v ffmpeg >/dev/null 2>&1") == 0;
}

class RecordPlayTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // A skip raised in SetUp also keeps the test body from running, so the tests need no check of
    // their own.
    if (!HavePeers()) GTEST_SKIP() << "ffmpeg/ffprobe are not installed";
  }
  Dir dir_;
};

TEST_F(RecordPlayTest, FrameModeRecordingIsWhatFfprobeAndInfoSee) {
  const std::string file = dir_ / "frames.avi";
  ToolRun r = Tool(dir_, "record --frames 12 --fps 10 --fourcc DIB '" + file + "'");
  ASSERT_EQ(r.status, 0) << r.err;
  // Only the written count must be exact. The captured and streamed counts may run higher, but not
  // below what was asked for.
  EXPECT_EQ(Number(r.out, "written: "), 12) << r.out;
  EXPECT_GE(Number(r.out, "captured: "), 12) << r.out;
  EXPECT_GE(Number(r.out, "streamed: "), 12) << r.out;
  EXPECT_EQ(r.err.find('\r'), std::string::npos) << "a progress bar was drawn into a pipe";
  auto probe = Probe(file);
  EXPECT_EQ(probe["codec_name"], "rawvideo");
  EXPECT_EQ(probe["r_frame_rate"], "10/1");
  EXPECT_EQ(probe["nb_read_frames"], "12");

  ToolRun info = Tool(dir_, "info '" + file + "'");
  ASSERT_EQ(info.status, 0) << info.err;
  EXPECT_NE(info.out.find("frames: 12"), std::string::npos) << info.out;
  // The expected size is taken from ffprobe, so the test holds whatever picture size the recording
  // used.
  EXPECT_NE(info.out.find("size: " + probe["width"] + "x" + probe["height"]), std::string::npos) << info.out;
  EXPECT_NE(info.out.find("bit count: 24"), std::string::npos) << info.out;
  EXPECT_NE(info.out.find("audio: none"), std::string::npos) << info.out;
}

// info names the sound's coding and gives its length from the stream header, for any coding.
TEST_F(RecordPlayTest, InfoDescribesPcmAndCodedSound) {
  // Each coding text ends just before the length in seconds, so the place where it is found also
  // tells where to read that number.
  struct Case {
    const char* codec;
    const char* coding;
  } cases[] = {{"pcm_s16le", "audio: PCM 22050 Hz, 16 bit, 1 channel(s), "},
               {"adpcm_ms", "audio: format tag 0x0002 22050 Hz, 4 bit, 1 channel(s), "}};
  for (const auto& c : cases) {
    const std::string file = dir_ / (std::string(c.codec) + ".avi");
    ASSERT_EQ(
        std::system(("ffmpeg -y -v error -f lavfi -i testsrc=size=32x16:rate=10:duration=1 -f lavfi -i "
                     "sine=frequency=440:sample_rate=22050:duration=1 -c:v rawvideo -pix_fmt bgr24 -c:a " +
                     std::string(c.codec) + " -ac 1 '" + file + "'")
                        .c_str()),
        0);
    ToolRun info = Tool(dir_, "info '" + file + "'");
    ASSERT_EQ(info.status, 0) << info.err;
    const auto at = info.out.find(c.coding);
    ASSERT_NE(at, std::string::npos) << info.out;
    // Parsing starts right behind the matched text and stops at the first character that is not
    // part of a number, so a unit after it does no harm.
    const double seconds = std::strtod(info.out.c_str() + at + std::strlen(c.coding), nullptr);
    // Coded sound is stored in whole blocks and need not last exactly one second; 0.95 to 1.05 is
    // accepted.
    EXPECT_NEAR(seconds, 1.0, 0.05) << info.out;
  }
}

TEST_F(RecordPlayTest, PlayExportsOneStillPerFrame) {
  const std::string file = dir_ / "ffv1.avi";
  ToolRun r = Tool(dir_, "record --frames 6 --fps 10 --fourcc FFV1 --speed 2 '" + file + "'");
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(Probe(file)["codec_name"], "ffv1");
  EXPECT_EQ(Probe(file)["nb_read_frames"], "6");

  const std::string stills = dir_ / "stills";
  ToolRun play = Tool(dir_, "play '" + file + "' --export '" + stills + "' --format bmp");
  ASSERT_EQ(play.status, 0) << play.err;
  EXPECT_NE(play.out.find("exported: 6"), std::string::npos) << play.out;
  for (int f = 0; f < 6; ++f) {
    char name[32];
    std::snprintf(name, sizeof(name), "/frame_%06d.bmp", f);
    ASSERT_TRUE(std::filesystem::exists(stills + name)) << name;
  }
  // The stills are the frames: PIL reads the first one with the file's size, and it equals ffmpeg's
  // decode of frame 0 (FFV1 is lossless).
  auto probe = Probe(file);
  const std::string script =
      "import sys; from PIL import Image; im = Image.open(sys.argv[1]).convert('RGB'); "
      "raw = open(sys.argv[2], 'rb').read(); w, h = im.size; "
      "b = bytes(c for px in im.getdata() for c in (px[2], px[1], px[0])); "
      "print(w, h, int(b == raw[:w*h*3]))";
  Shell("ffmpeg -nostdin -loglevel error -y -i '" + file + "' -frames:v 1 -f rawvideo -pix_fmt bgr24 '" +
        (dir_ / "f0.raw") + "'");
  const std::string answer = Shell("/usr/bin/python3 -c \"" + script + "\" '" + stills +
                                   "/frame_000000.bmp' '" + (dir_ / "f0.raw") + "'");
  EXPECT_EQ(answer, probe["width"] + " " + probe["height"] + " 1\n");

  // A range of frames as gray JPEG files.
  const std::string range = dir_ / "range";
  ToolRun part =
      Tool(dir_, "play '" + file + "' --export '" + range + "' --format jpg --gray --first 2 --count 3");
  ASSERT_EQ(part.status, 0) << part.err;
  std::vector<std::string> names;
  for (const auto& e : std::filesystem::directory_iterator(range)) names.push_back(e.path().filename());
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{"frame_000002.jpg", "frame_000003.jpg", "frame_000004.jpg"}));
  EXPECT_EQ(Shell("/usr/bin/python3 -c \"from PIL import Image; print(Image.open('" + range +
                  "/frame_000003.jpg').mode)\""),
            "L\n");
}

// The progress bar is drawn on a terminal (a pseudo-terminal made by script(1)) and only there.
TEST_F(RecordPlayTest, ProgressBarOnATerminalOnly) {
  if (std::system("command -v script >/dev/null 2>&1") != 0) GTEST_SKIP() << "script(1) is not installed";
  const std::string file = dir_ / "bar.avi";
  ASSERT_EQ(Tool(dir_, "record --frames 5 --fps 5 '" + file + "'").status, 0);
  const std::string onTerminal =
      Shell("script -qec \"'" + std::string(TESSARON_TOOL) + "' play '" + file + "'\" /dev/null 2>&1");
  EXPECT_NE(onTerminal.find("\rplay ["), std::string::npos) << onTerminal;
  EXPECT_NE(onTerminal.find("5/5"), std::string::npos) << onTerminal;
  ToolRun piped = Tool(dir_, "play '" + file + "'");
  EXPECT_EQ(piped.status, 0);
  EXPECT_EQ(piped.err.find("play ["), std::string::npos) << piped.err;
}

TEST_F(RecordPlayTest, FailuresExitNonZeroWithTheLastError) {
  struct Case {
    std::string args;
    int status;
    std::string text;  // expected on standard error
  } cases[] = {
      {"play '" + (dir_ / "missing.avi") + "'", 1, "203: Tessaron (AVI) - Can't open avi file."},
      {"info '" + (dir_ / "missing.avi") + "'", 1, "203: Tessaron (AVI) - Can't open avi file."},
      // A code no codec writes is known before the driver is opened: the command line is wrong.
      {"record --frames 2 --fourcc XY '" + (dir_ / "x.avi") + "'", 2, "--fourcc takes a four-character code"},
      {"record --frames 2 --fourcc ZZZZ '" + (dir_ / "x.avi") + "'", 2, "no codec writes it"},
      {"record --frames 2 '" + (dir_ / "no/such/dir/x.avi") + "'", 1,
       "303: Tessaron (SaveAVI) - File can not be created"},
      {"record --frames 2 --seconds 1 '" + (dir_ / "x.avi") + "'", 2, "--frames"},
      {"record '" + (dir_ / "x.avi") + "'", 2, "--frames"},
      {"record --movie --frames 3 '" + (dir_ / "x.avi") + "'", 2, "--movie"},
      {"play", 2, "usage"},
      {"play a.avi --format gif", 2, "bmp, jpg or png"},
  };
  for (const auto& c : cases) {
    ToolRun r = Tool(dir_, c.args);
    EXPECT_EQ(r.status, c.status) << c.args << "\n" << r.err;
    EXPECT_NE(r.err.find(c.text), std::string::npos) << c.args << "\n" << r.err;
  }
}

TEST_F(RecordPlayTest, MovieModeRecordsAtTheRequestedRate) {
  const std::string file = dir_ / "movie.avi";
  ToolRun r = Tool(dir_, "record --movie --seconds 2 --rate 10 '" + file + "'");
  ASSERT_EQ(r.status, 0) << r.err << r.out;
  auto probe = Probe(file);
  EXPECT_EQ(probe["r_frame_rate"], "10/1");
  const long frames = std::strtol(probe["nb_read_frames"].c_str(), nullptr, 10);
  // Two seconds at 10 frames a second should give about 20; the bounds allow half as many either
  // way for a busy machine. The counts printed by the tool must still match ffprobe exactly.
  EXPECT_GE(frames, 10);
  EXPECT_LE(frames, 30);
  EXPECT_EQ(Number(r.out, "written: "), frames) << r.out;
  ToolRun info = Tool(dir_, "info '" + file + "'");
  EXPECT_NE(info.out.find("frames: " + std::to_string(frames)), std::string::npos) << info.out;
}

TEST_F(RecordPlayTest, MovieWithSoundHasAnAudioStreamAsLongAsTheVideo) {
  ::setenv("TESSARON_ALSA_DEVICE", "null", 1);
  const std::string file = dir_ / "sound.avi";
  ToolRun r = Tool(dir_, "record --movie --audio --seconds 2 --rate 15 '" + file + "'");
  ASSERT_EQ(r.status, 0) << r.err;
  const long frames = std::strtol(Probe(file)["nb_read_frames"].c_str(), nullptr, 10);
  auto sound = Probe(file, "a:0");
  ASSERT_FALSE(sound.empty()) << "no sound stream";
  const long rate = std::strtol(sound["sample_rate"].c_str(), nullptr, 10);
  ASSERT_GT(rate, 0);
  Shell("ffmpeg -nostdin -loglevel error -y -i '" + file + "' -map 0:a:0 -f s16le -ac 1 '" +
        (dir_ / "s.raw") + "'");
  // The dump is 16-bit mono, two bytes a sample: 88200 bytes at 22050 Hz would be 2 seconds. The
  // check that rate is above zero guards this division. The result may differ from the video
  // length, frames / 15, by at most one frame.
  const double seconds = static_cast<double>(std::filesystem::file_size(dir_ / "s.raw")) / 2.0 / rate;
  EXPECT_NEAR(seconds, frames / 15.0, 1 / 15.0);
  ToolRun info = Tool(dir_, "info '" + file + "'");
  EXPECT_NE(info.out.find("audio: PCM " + std::to_string(rate) + " Hz"), std::string::npos) << info.out;
}

// The empty chunks of a file's video stream: frames the recording dropped, each shown as the picture
// before it. Our reader counts them as frames; ffmpeg counts only the pictures stored.
long EmptyVideoChunks(const std::string& file) {
  // Returns -1 when the file cannot be opened or has no video stream, so that zero means a film
  // without dropped frames.
  PAVIFILE avi = nullptr;
  if (AVIFileOpenA(&avi, file.c_str(), OF_READ | OF_SHARE_DENY_NONE, nullptr) != 0) return -1;
  PAVISTREAM video = nullptr;
  long empty = 0;
  if (AVIFileGetStream(avi, &video, streamtypeVIDEO, 0) == 0) {
    const LONG length = AVIStreamLength(video);
    for (LONG f = 0; f < length; ++f) {
      // Starts at -1 so that a read that leaves the size unset is not counted as an empty chunk.
      LONG bytes = -1;
      // With no buffer the call asks only for the size of the chunk, so nothing is copied or
      // decoded.
      if (AVIStreamRead(video, f, 1, nullptr, 0, &bytes, nullptr) == 0 && bytes == 0) ++empty;
    }
    AVIStreamRelease(video);
  } else {
    empty = -1;
  }
  AVIFileRelease(avi);
  return empty;
}

// Kills a recording at a random moment and checks that the file it leaves is readable up to its last
// whole frame, by our reader (every frame decodes) and by ffmpeg (the same number of frames).
// Returns the number of frames the file held (0 when none reached it).
long KillAndCheck(const std::string& args, const std::string& file, int delayMs) {
  ::setenv("TESSARON_ALSA_DEVICE", "null", 1);  // inherited by the recording
  const pid_t pid = ::fork();
  if (pid < 0) {
    ADD_FAILURE() << "fork";
    return 0;
  }
  if (pid == 0) {
    // exec makes the shell become the tool under the same process id. Without it the kill could
    // hit only the shell, and the recorder would go on writing while the file is being checked.
    const std::string command = std::string("exec '") + TESSARON_TOOL + "' " + args + " >/dev/null 2>&1";
    ::execl("/bin/sh", "sh", "-c", command.c_str(), static_cast<char*>(nullptr));
    ::_exit(127);
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(delayMs));
  ::kill(pid, SIGKILL);
  // Waiting reaps the child and makes sure it is gone, so the file can no longer grow between the
  // checks below.
  int status = 0;
  ::waitpid(pid, &status, 0);
  if (!std::filesystem::exists(file)) return 0;  // killed before the file was made
  AVI avi;
  if (!avi.Init(file)) {
    // Killed before a single frame (or even the headers) reached the file.
    EXPECT_LT(std::filesystem::file_size(file), 64 * 1024u)
        << "a file with data that we cannot open, " << delayMs << " ms: " << avi.GetErrorText();
    return 0;
  }
  // This length counts dropped frames too, and each of them must come back from Capture like any
  // other.
  const long length = avi.GetLen();
  EXPECT_TRUE(avi.Start());
  ImageClass image;
  EXPECT_TRUE(image.Init(avi.m_nWidth, avi.m_nHeight, IMAGE_COLOR));
  for (long f = 0; f < length; ++f) {
    if (!avi.Capture(&image)) {
      ADD_FAILURE() << "frame " << f << " of " << length << " cannot be read after a kill at " << delayMs
                    << " ms";
      // One unreadable frame is enough; going on would bury the first failure under repeats.
      break;
    }
  }
  avi.Close();
  const std::string counted = Shell(
      "ffprobe -v error -count_frames -select_streams v:0 -show_entries "
      "stream=nb_read_frames -of csv=p=0 '" +
      file + "' 2>/dev/null");
  const long peer = std::strtol(counted.c_str(), nullptr, 10);
  // A loaded machine makes a movie recording drop frames: empty chunks, which ffmpeg does not count.
  const long empty = EmptyVideoChunks(file);
  EXPECT_GE(empty, 0) << "the file layer cannot open " << file;
  // A film of 90 frames with 3 empty chunks must give 87 in ffprobe. The -1 of a failed count was
  // reported just above; clamping it to 0 keeps it from raising the expected number by one.
  EXPECT_EQ(peer, length - std::max(empty, 0L))
      << "ffmpeg and our reader disagree after a kill at " << delayMs << " ms of " << args << " (" << empty
      << " empty chunks)";
  return length;
}

TEST_F(RecordPlayTest, KilledRecordingsStayReadable) {
  // The seed differs from run to run, so the kills land at new moments each time; the failure
  // messages carry the delay so that a bad moment can be tried again.
  std::mt19937 random(std::random_device{}());
  std::uniform_int_distribution<int> delay(300, 3000);
  long framesSeen = 0, movieSeen = 0;
  for (int i = 0; i < 3; ++i) {
    const std::string frames = dir_ / ("killed-frames" + std::to_string(i) + ".avi");
    // The last kill comes late enough that frames must be in the file.
    framesSeen += KillAndCheck("record --seconds 30 --fourcc MJPG '" + frames + "'", frames,
                               i == 2 ? 3000 : delay(random));
    const std::string movie = dir_ / ("killed-movie" + std::to_string(i) + ".avi");
    movieSeen +=
        KillAndCheck("record --movie --seconds 30 '" + movie + "'", movie, i == 2 ? 3000 : delay(random));
  }
  // With sound from ALSA's null device, interleaved with the frames.
  long soundSeen = 0;
  for (int i = 0; i < 2; ++i) {
    const std::string movie = dir_ / ("killed-sound" + std::to_string(i) + ".avi");
    soundSeen += KillAndCheck("record --movie --audio --seconds 30 '" + movie + "'", movie,
                              i == 1 ? 3000 : delay(random));
  }
  // KillAndCheck returns 0 without failing when the recorder died before writing a frame. These
  // sums keep the test from passing when that happened to all the kills of a kind.
  EXPECT_GT(soundSeen, 0) << "no recording with sound got far enough to test anything";
  EXPECT_GT(framesSeen, 0) << "no frame-mode recording got far enough to test anything";
  EXPECT_GT(movieSeen, 0) << "no movie recording got far enough to test anything";
}

double Seconds(const std::string& text) { return std::strtod(text.c_str(), nullptr); }

// --seconds S writes round(S x rate) frames that play S seconds (to the frame), at 30 fps and at the
// 12.5 the test pattern is set to; a slow host could only make some of them repeats, never fewer.
TEST_F(RecordPlayTest, SecondsGiveTheirFramesAndPlayAsLong) {
  struct Case {
    double seconds;
    std::string fps;   // as given to --fps
    std::string rate;  // the file's rate, as ffprobe writes it
    long frames;
  } cases[] = {{1, "30", "30/1", 30},   {2, "30", "30/1", 60},   {5, "30", "30/1", 150},
               {1, "12.5", "25/2", 13}, {2, "12.5", "25/2", 25}, {5, "12.5", "25/2", 63}};
  // The recordings run at once, each in a folder of its own.
  std::vector<std::unique_ptr<Dir>> dirs;
  std::vector<std::thread> runs;
  std::vector<ToolRun> results(std::size(cases));
  for (size_t i = 0; i < std::size(cases); ++i) {
    dirs.push_back(std::make_unique<Dir>());
    const Case& c = cases[i];
    const std::string file = *dirs.back() / "s.avi";
    runs.emplace_back([&, i, file] {
      std::ostringstream args;
      args << "record --seconds " << c.seconds << " --fps " << c.fps << " '" << file << "'";
      results[i] = Tool(*dirs[i], args.str());
    });
  }
  for (auto& t : runs) t.join();
  for (size_t i = 0; i < std::size(cases); ++i) {
    const Case& c = cases[i];
    SCOPED_TRACE(std::to_string(c.seconds) + " s at " + c.fps + " fps");
    ASSERT_EQ(results[i].status, 0) << results[i].err;
    const std::string file = *dirs[i] / "s.avi";
    const std::string probe = Shell(
        "ffprobe -v error -select_streams v:0 -show_entries "
        "stream=r_frame_rate,nb_frames,duration -of default=nw=1 '" +
        file + "'");
    EXPECT_NE(probe.find("r_frame_rate=" + c.rate), std::string::npos) << probe;
    EXPECT_NE(probe.find("nb_frames=" + std::to_string(c.frames) + "\n"), std::string::npos) << probe;
    const double duration = Seconds(probe.substr(probe.find("duration=") + 9));
    const double period = c.rate == "30/1" ? 1 / 30.0 : 0.08;
    EXPECT_NEAR(duration, c.seconds, period / 2 + 1e-6) << probe;
    EXPECT_EQ(Number(results[i].out, "written: "), c.frames) << results[i].out;
  }
}

// An encoder far slower than the frames (Cinepak at 640x480): the file still covers the time
// recorded, the frames it could not take are repeats, and the tool says how many and why; --strict
// makes that a failure.
TEST_F(RecordPlayTest, SlowEncoderKeepsTheTimelineAndSaysWhatWasDropped) {
  for (const bool strict : {false, true}) {
    SCOPED_TRACE(strict ? "--strict" : "");
    const std::string file = dir_ / (strict ? "strict.avi" : "slow.avi");
    const auto begin = std::chrono::steady_clock::now();
    ToolRun r = Tool(dir_, std::string("record --seconds 2 --fourcc cvid ") + (strict ? "--strict " : "") +
                               "'" + file + "'");
    const double took = std::chrono::duration<double>(std::chrono::steady_clock::now() - begin).count();
    EXPECT_LT(took, 6.0);
    const std::string probe = Shell(
        "ffprobe -v error -count_frames -select_streams v:0 -show_entries "
        "stream=nb_frames,nb_read_frames,duration -of default=nw=1 '" +
        file + "'");
    EXPECT_NE(probe.find("nb_frames=60\n"), std::string::npos) << probe;
    EXPECT_NEAR(Seconds(probe.substr(probe.find("duration=") + 9)), 2.0, 1e-6) << probe;
    const long pictures = Number(probe, "nb_read_frames=");
    const long dropped = 60 - pictures;
    EXPECT_EQ(Number(r.out, "written: "), 60) << r.out;
    if (dropped > 0) {
      EXPECT_NE(r.err.find(std::to_string(dropped) + " of 60 frames dropped, written as repeats"),
                std::string::npos)
          << r.err;
      EXPECT_NE(r.err.find("while the cvid encoder and the writer were busy"), std::string::npos) << r.err;
      EXPECT_NE(r.out.find(std::to_string(dropped) + " of them repeats"), std::string::npos) << r.out;
    } else {
      EXPECT_EQ(r.err.find("dropped"), std::string::npos) << r.err;
    }
    EXPECT_EQ(r.status, strict && dropped > 0 ? 1 : 0) << r.err;
  }
}

// A small tmpfs for the tests below; skipped without root.
class SmallDisk {
 public:
  explicit SmallDisk(const std::string& path) : path_(path) {
    std::filesystem::create_directory(path_);
    mounted_ =
        ::geteuid() == 0 &&
        std::system(("mount -t tmpfs -o size=8m tessaron-full '" + path_ + "' 2>/dev/null").c_str()) == 0;
  }
  ~SmallDisk() {
    if (mounted_) std::system(("umount -l '" + path_ + "'").c_str());
  }
  bool mounted() const { return mounted_; }
  // Fills what is left of the disk.
  void fill() const { std::system(("dd if=/dev/zero of='" + path_ + "/fill' bs=1M 2>/dev/null").c_str()); }

 private:
  std::string path_;
  bool mounted_ = false;
};

// Movie mode on a disk that fills up at once: the command ends within two seconds (not after the 40
// asked for) with the reason, and prints what the file holds.
TEST_F(RecordPlayTest, FullDiskEndsAMovieAtOnce) {
  const SmallDisk disk(dir_ / "small");
  if (!disk.mounted()) GTEST_SKIP() << "mounting a small tmpfs needs root";
  const std::string file = dir_ / "small/movie.avi";
  const auto begin = std::chrono::steady_clock::now();
  ToolRun r = Tool(dir_, "record --movie --fourcc DIB --seconds 40 '" + file + "'");
  const double took = std::chrono::duration<double>(std::chrono::steady_clock::now() - begin).count();
  EXPECT_LT(took, 2.0);
  EXPECT_EQ(r.status, 1) << r.err;
  EXPECT_NE(r.err.find("No space left on device"), std::string::npos) << r.err;
  const long written = Number(r.out, "written: ");
  EXPECT_GT(written, 0) << r.out;
  EXPECT_EQ(std::strtol(Shell("ffprobe -v error -count_frames -select_streams v:0 -show_entries "
                              "stream=nb_read_frames -of csv=p=0 '" +
                              file + "'")
                            .c_str(),
                        nullptr, 10),
            written);
}

// A recording that cannot write its first frame (frame mode) or reserve its file (movie mode) leaves
// no file behind and prints no counts; an old file given with -y stays as it was.
TEST_F(RecordPlayTest, StartOnAFullDiskLeavesNoFile) {
  const SmallDisk disk(dir_ / "small");
  if (!disk.mounted()) GTEST_SKIP() << "mounting a small tmpfs needs root";
  const std::string old = dir_ / "small/old.avi";
  ASSERT_EQ(Tool(dir_, "record --frames 2 --size 160x120 '" + old + "'").status, 0);
  const std::string before = Slurp(old);
  disk.fill();
  for (const std::string mode : {"--frames 5", "--movie --seconds 2"}) {
    SCOPED_TRACE(mode);
    const std::string file = dir_ / "small/new.avi";
    ToolRun r = Tool(dir_, "record " + mode + " '" + file + "'");
    EXPECT_EQ(r.status, 1) << r.err;
    EXPECT_FALSE(std::filesystem::exists(file));
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err.find("written:"), std::string::npos) << r.err;
    r = Tool(dir_, "record " + mode + " -y '" + old + "'");
    EXPECT_EQ(r.status, 1) << r.err;
    EXPECT_EQ(r.err.find("written:"), std::string::npos) << r.err;
    EXPECT_NE(r.err.find("left as it was"), std::string::npos) << r.err;
    EXPECT_TRUE(Slurp(old) == before);
  }
}

// A disk that fills up while recording: the command stops with the writer's 302, exits non-zero
// without crashing, and the file holds every frame it reported written.
TEST_F(RecordPlayTest, FullDiskEndsTheRecordingCleanly) {
  if (::geteuid() != 0) GTEST_SKIP() << "mounting a small tmpfs needs root";
  const std::string mountPoint = dir_ / "small";
  std::filesystem::create_directory(mountPoint);
  if (std::system(("mount -t tmpfs -o size=8m tessaron-full '" + mountPoint + "' 2>/dev/null").c_str()) != 0)
    GTEST_SKIP() << "cannot mount a tmpfs here";
  // Unmounts on any way out, including a failed ASSERT. As the first of the locals below to be
  // made it is destroyed after the reader, and before the fixture's folder is removed. The lazy
  // unmount works even while something still holds the mount.
  struct Unmount {
    std::string path;
    ~Unmount() { std::system(("umount -l '" + path + "'").c_str()); }
  } unmount{mountPoint};

  const std::string file = mountPoint + "/full.avi";
  // One 24-bit frame takes 640 x 480 x 3 = 921600 bytes and the disk holds 8388608, so the 500
  // frames asked for cannot fit.
  ToolRun r = Tool(dir_, "record --frames 500 --fourcc DIB '" + file + "'");  // 640x480: about 9 frames fit
  EXPECT_EQ(r.status, 1) << r.err;
  EXPECT_NE(r.err.find("302: Tessaron (SaveAVI) - Problem in saving frame"), std::string::npos) << r.err;
  // The summary is expected on standard output even though the command fails; a count of 0 or 500
  // would mean the disk did not fill in mid-recording.
  const long written = Number(r.out, "written: ");
  EXPECT_GT(written, 0) << r.out;
  EXPECT_LT(written, 500) << r.out;

  AVI avi;
  ASSERT_TRUE(avi.Init(file)) << avi.GetErrorText();
  // The file may hold more frames than were reported, but not fewer, and the loop below reads each
  // one it claims to have.
  EXPECT_GE(avi.GetLen(), written);
  ASSERT_TRUE(avi.Start());
  ImageClass image;
  ASSERT_TRUE(image.Init(avi.m_nWidth, avi.m_nHeight, IMAGE_COLOR));
  for (long f = 0; f < avi.GetLen(); ++f) ASSERT_TRUE(avi.Capture(&image)) << f;
  avi.Close();
  const std::string counted = Shell(
      "ffprobe -v error -count_frames -select_streams v:0 -show_entries "
      "stream=nb_read_frames -of csv=p=0 '" +
      file + "' 2>/dev/null");
  EXPECT_GE(std::strtol(counted.c_str(), nullptr, 10), written);
}

}  // namespace
}  // namespace tessaron
