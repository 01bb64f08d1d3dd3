// The outside judges the suites share: running a peer program (ffprobe, ffmpeg, python3), reading
// ffprobe's answers, decoding a file with ffmpeg to packed B,G,R frames, a private temporary folder, and
// reading the test pattern's sequence code from frames decoded that way. One copy for every suite.
#pragma once

#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <climits>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <sstream>
#include <string>
#include <system_error>
#include <utility>
#include <vector>

#include "capture/pattern_driver.h"

namespace tessaron::oracle {

// ---- Peer programs

struct CommandResult {
  int exitCode = -1;   // the command's exit status; -1 when it did not exit normally (or could not start)
  int rawStatus = -1;  // what pclose() answered (a wait status)
  std::string out;     // its standard output, whole
};

// Runs a shell command and collects its standard output (standard error goes where the command sends it).
inline CommandResult Run(const std::string& command) {
  CommandResult r;
  FILE* pipe = ::popen(command.c_str(), "r");
  if (pipe == nullptr) return r;
  char buffer[65536];
  size_t n;
  while ((n = std::fread(buffer, 1, sizeof(buffer), pipe)) > 0) r.out.append(buffer, n);
  r.rawStatus = ::pclose(pipe);
  r.exitCode = r.rawStatus != -1 && WIFEXITED(r.rawStatus) ? WEXITSTATUS(r.rawStatus) : -1;
  return r;
}

// A path quoted for the shell.
inline std::string Quote(const std::string& text) {
  std::string q = "'";
  for (char c : text) q += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return q + "'";
}

inline bool HaveTool(const std::string& name) {
  return Run("command -v " + Quote(name) + " >/dev/null 2>&1").exitCode == 0;
}

// ---- A private temporary folder: made by mkdtemp (a name nobody can take first) under $TMPDIR or
// /tmp, removed with its contents when the object goes.
// Lowers this process's file size limit to bytes until the end of the scope, with SIGXFSZ ignored, so
// that a write past it fails with EFBIG as on a full disk. ok(): the limit is in force.
class ScopedFileSizeLimit {
 public:
  explicit ScopedFileSizeLimit(rlim_t bytes) {
    if (::getrlimit(RLIMIT_FSIZE, &old_) != 0) return;
    oldHandler_ = ::signal(SIGXFSZ, SIG_IGN);
    struct rlimit small = old_;
    small.rlim_cur = bytes;
    ok_ = ::setrlimit(RLIMIT_FSIZE, &small) == 0;
  }
  ~ScopedFileSizeLimit() {
    if (ok_) ::setrlimit(RLIMIT_FSIZE, &old_);
    if (oldHandler_ != SIG_ERR) ::signal(SIGXFSZ, oldHandler_);
  }
  ScopedFileSizeLimit(const ScopedFileSizeLimit&) = delete;
  ScopedFileSizeLimit& operator=(const ScopedFileSizeLimit&) = delete;
  bool ok() const { return ok_; }

 private:
  struct rlimit old_ {};
  void (*oldHandler_)(int) = SIG_ERR;
  bool ok_ = false;
};

class TempDir {
 public:
  explicit TempDir(const std::string& prefix = "tessaron-test") {
    std::string pattern = (std::filesystem::temp_directory_path() / (prefix + "-XXXXXX")).string();
    if (const char* made = ::mkdtemp(pattern.data())) path_ = made;
  }
  ~TempDir() {
    std::error_code ec;
    if (!path_.empty()) std::filesystem::remove_all(path_, ec);
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  bool ok() const { return !path_.empty(); }
  const std::string& path() const { return path_; }
  std::string file(const std::string& name) const { return path_ + "/" + name; }
  std::string operator/(const std::string& name) const { return file(name); }

 private:
  std::string path_;
};

// ---- ffprobe

// The "key=value" answers of ffprobe for one stream ("v:0", "a:0"); entries as -show_entries takes them
// ("stream=width,height", "format=duration"). countFrames also counts the frames (nb_read_frames).
inline std::map<std::string, std::string> Probe(const std::string& file, const std::string& stream,
                                                const std::string& entries, bool countFrames = false) {
  std::map<std::string, std::string> values;
  std::istringstream lines(Run("ffprobe -v error " + std::string(countFrames ? "-count_frames " : "") +
                               "-select_streams " + stream + " -show_entries " + entries +
                               " -of default=nw=1 " + Quote(file) + " 2>/dev/null")
                               .out);
  std::string line;
  while (std::getline(lines, line)) {
    const auto eq = line.find('=');
    if (eq != std::string::npos) values[line.substr(0, eq)] = line.substr(eq + 1);
  }
  return values;
}

// One value of those answers; "" when ffprobe gave none.
inline std::string ProbeValue(const std::string& file, const std::string& stream, const std::string& key,
                              bool countFrames = false) {
  const auto values = Probe(file, stream, "stream=" + key, countFrames);
  const auto it = values.find(key);
  return it == values.end() ? std::string() : it->second;
}

// ---- ffmpeg

// Every frame of the file's first video stream as ffmpeg decodes it: packed rows, top row first, in
// pixFmt ("bgr24": 3 bytes a pixel, "gray": 1). What ffmpeg wrote before a failure is kept; *result
// tells whether it failed (exitCode != 0).
inline std::vector<uint8_t> DecodeFrames(const std::string& file, const std::string& pixFmt = "bgr24",
                                         CommandResult* result = nullptr) {
  CommandResult r = Run("ffmpeg -nostdin -v error -i " + Quote(file) + " -map 0:v:0 -f rawvideo -pix_fmt " +
                        pixFmt + " - 2>/dev/null");
  std::vector<uint8_t> frames(r.out.begin(), r.out.end());
  if (result) {
    r.out.clear();
    *result = std::move(r);
  }
  return frames;
}

// The frame timeline of the file's first video stream as ffmpeg sees it: for each of its frames (as
// many as ffprobe counts: the index's chunks), the number of ffmpeg's picture (in display order, each
// picture once, as ffmpeg -fps_mode passthrough gives them) on show at the frame's time: the last
// picture whose timestamp (in the stream's time base, one a frame) is not after the frame, the first
// for frames before the first timestamp. Pictures without a timestamp (those a decoder gives after the
// stream's end) are after every frame. Empty when ffprobe gives no count.
inline std::vector<int> ShownPictures(const std::string& file) {
  const std::string count = Run("ffprobe -v error -select_streams v:0 -show_entries stream=nb_frames "
                                "-of csv=p=0 " +
                                Quote(file) + " 2>/dev/null")
                                .out;
  const long frames = std::strtol(count.c_str(), nullptr, 10);
  std::istringstream lines(Run("ffprobe -v error -select_streams v:0 -show_entries "
                               "frame=best_effort_timestamp -of csv=p=0 " +
                               Quote(file) + " 2>/dev/null")
                               .out);
  std::vector<long long> times;
  std::string line;
  while (std::getline(lines, line)) {
    if (line.empty()) continue;
    times.push_back(line.rfind("N/A", 0) == 0 ? LLONG_MAX : std::strtoll(line.c_str(), nullptr, 10));
  }
  std::vector<int> shown;
  size_t picture = 0;
  for (long f = 0; f < frames; ++f) {
    while (picture + 1 < times.size() && times[picture + 1] <= f) ++picture;
    shown.push_back(static_cast<int>(picture));
  }
  return shown;
}

// ---- The test pattern's sequence code

// The code of one packed top-down B,G,R frame (as DecodeFrames gives them); false when it holds none.
inline bool ReadSequenceCode(const uint8_t* topDownBgr, int width, int height, uint32_t* sequence) {
  return ReadFrameCode(topDownBgr, static_cast<ptrdiff_t>(width) * 3, width, height, sequence);
}

// The codes of every frame of a file decoded by ffmpeg; -1 for a frame without a readable code.
inline std::vector<int64_t> ReadSequenceCodes(const std::string& file, int width, int height) {
  CommandResult r;
  const std::vector<uint8_t> frames = DecodeFrames(file, "bgr24", &r);
  if (r.exitCode != 0) return {};
  const size_t frameBytes = static_cast<size_t>(width) * height * 3;
  std::vector<int64_t> codes;
  for (size_t at = 0; frameBytes > 0 && at + frameBytes <= frames.size(); at += frameBytes) {
    uint32_t code = 0;
    codes.push_back(ReadSequenceCode(frames.data() + at, width, height, &code) ? int64_t{code} : -1);
  }
  return codes;
}

}  // namespace tessaron::oracle
