#include "progress.h"

#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace tessaron::cli {

Option ProgressOption() {
  return {"--progress", "", "FILE|-",
          "Write progress for scripts to FILE (or standard output for '-'): blocks of key=value lines "
          "(frame, fps, dropped, bytes, elapsed, speed), each ending in progress=continue, the last in "
          "progress=end, as ffmpeg's -progress writes them."};
}

Option StatsPeriodOption() {
  return {"--stats-period", "", "S",
          "Seconds between two progress blocks (and updates of the bar), 0.01 to 3600. Default 0.5."};
}

bool CheckProgressOptions(const Args& args, bool stdoutTaken) {
  double period = 0.5;
  if (!DoubleOption(args, "--stats-period", 0.01, 3600, &period)) return false;
  if (args.has("--progress") && args.value("--progress").empty()) {
    Usage(args, "--progress takes a file name or '-'");
    return false;
  }
  if (stdoutTaken && args.value("--progress") == "-") {
    Usage(args, "--progress - would mix with the frames on standard output; give a file (or /dev/stderr)");
    return false;
  }
  return true;
}

Progress::Progress(std::string label, uint64_t total)
    : label_(std::move(label)), total_(total), enabled_(::isatty(STDERR_FILENO) == 1 && !Quiet()) {}

Progress::~Progress() { end(); }

bool Progress::open(const Args& args) {
  double period = 0.5;
  if (args.has("--stats-period")) period = std::strtod(args.value("--stats-period").c_str(), nullptr);
  period_ = std::chrono::duration<double>(period);
  if (!args.has("--progress")) return true;
  const std::string where = args.value("--progress");
  if (where == "-") {
    file_ = stdout;
  } else {
    file_ = std::fopen(where.c_str(), "w");
    if (!file_) {
      Error(args, "cannot create %s: %s", where.c_str(), std::strerror(errno));
      return false;
    }
    ownFile_ = true;
  }
  start_ = std::chrono::steady_clock::now();
  return true;
}

void Progress::writeBlock(bool last) {
  if (!file_) return;
  const double elapsed = std::chrono::duration<double>(std::chrono::steady_clock::now() - start_).count();
  const double fps = elapsed > 0 ? static_cast<double>(frames_) / elapsed : 0.0;
  const double speed =
      mediaFps_ > 0 && elapsed > 0 ? static_cast<double>(frames_) / mediaFps_ / elapsed : 0.0;
  std::fprintf(file_,
               "frame=%llu\nfps=%.2f\ndropped=%llu\nbytes=%llu\nelapsed=%.3f\nspeed=%.3gx\nprogress=%s\n",
               static_cast<unsigned long long>(frames_), fps, static_cast<unsigned long long>(dropped_),
               static_cast<unsigned long long>(bytes_), elapsed, speed, last ? "end" : "continue");
  std::fflush(file_);
}

void Progress::update(uint64_t done, uint64_t frames, uint64_t dropped, uint64_t bytes) {
  done_ = done;
  frames_ = frames;
  dropped_ = dropped;
  bytes_ = bytes;
  const auto now = std::chrono::steady_clock::now();
  if (file_ && now - lastBlock_ >= period_) {
    lastBlock_ = now;
    writeBlock(false);
  }
  if (!enabled_ || finished_) return;
  // The bar at most ten times a second (or every period when that is shorter).
  const auto barPeriod = std::min<std::chrono::duration<double>>(period_, std::chrono::milliseconds(100));
  if (now - lastBar_ < barPeriod && !(total_ && done >= total_)) return;
  lastBar_ = now;
  const double elapsed = std::chrono::duration<double>(now - start_).count();
  const double fps = elapsed > 0 ? static_cast<double>(frames) / elapsed : 0.0;
  char figures[96];
  std::snprintf(figures, sizeof(figures), " %.1f fps, %llu dropped, %.1f MB", fps,
                static_cast<unsigned long long>(dropped), static_cast<double>(bytes) / 1e6);
  constexpr int kWidth = 30;
  if (total_ == 0) {
    std::fprintf(stderr, "\r%s %llu%s\033[K", label_.c_str(), static_cast<unsigned long long>(done), figures);
    std::fflush(stderr);
    return;
  }
  if (done > total_) done = total_;
  const int permille = static_cast<int>(done * 1000 / total_);
  const int filled = permille * kWidth / 1000;
  char bar[kWidth + 1];
  for (int i = 0; i < kWidth; ++i) bar[i] = i < filled ? '#' : '.';
  bar[kWidth] = 0;
  std::fprintf(stderr, "\r%s [%s] %3d%% %llu/%llu%s\033[K", label_.c_str(), bar, permille / 10,
               static_cast<unsigned long long>(done), static_cast<unsigned long long>(total_), figures);
  std::fflush(stderr);
}

void Progress::finish() {
  // The destructor calls this too, so finished_ keeps an earlier explicit call from producing a
  // second newline.
  if (!enabled_ || finished_) return;
  finished_ = true;
  std::fprintf(stderr, "\n");
  std::fflush(stderr);
}

void Progress::end() {
  if (ended_) return;
  ended_ = true;
  finish();
  writeBlock(true);
  if (ownFile_) std::fclose(file_);
  file_ = nullptr;
}

}  // namespace tessaron::cli
