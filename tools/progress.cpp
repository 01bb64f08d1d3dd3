/*
 * Redraws a single line on standard error by returning the cursor to its start, showing a bar when
 * the total is known and a bare count otherwise.
 */
#include "progress.h"

#include <unistd.h>

#include <cstdio>

namespace tessaron::cli {

Progress::Progress(std::string label, uint64_t total)
    : label_(std::move(label)), total_(total), enabled_(::isatty(STDERR_FILENO) == 1) {}

Progress::~Progress() { finish(); }

void Progress::update(uint64_t done) {
  if (!enabled_ || finished_) return;
  constexpr int kWidth = 30;
  if (total_ == 0) {
    if (done == lastDone_) return;
    lastDone_ = done;
    std::fprintf(stderr, "\r%s %llu", label_.c_str(), static_cast<unsigned long long>(done));
    std::fflush(stderr);
    return;
  }
  // A count past the total is shown as 100%.
  if (done > total_) done = total_;
  const int permille = static_cast<int>(done * 1000 / total_);
  // Limits redraws to changes of a permille: with a total of 10000, counts 10 to 19 all give 1 and
  // draw once.
  if (permille == lastPermille_) return;
  lastPermille_ = permille;
  const int filled = permille * kWidth / 1000;
  char bar[kWidth + 1];
  for (int i = 0; i < kWidth; ++i) bar[i] = i < filled ? '#' : '.';
  bar[kWidth] = 0;
  std::fprintf(stderr, "\r%s [%s] %3d%% %llu/%llu", label_.c_str(), bar, permille / 10,
               static_cast<unsigned long long>(done), static_cast<unsigned long long>(total_));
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

}  // namespace tessaron::cli
