// A one-line progress bar for long work of the command-line host. It draws on standard error only when
// that is a terminal; piped or redirected, it stays quiet.
#pragma once

#include <cstdint>
#include <string>

namespace tessaron::cli {

class Progress {
 public:
  // total: the number of steps, 0 when unknown (the bar then shows the count only).
  Progress(std::string label, uint64_t total);
  ~Progress();  // ends the line
  Progress(const Progress&) = delete;
  Progress& operator=(const Progress&) = delete;

  void update(uint64_t done);
  void finish();
  bool enabled() const { return enabled_; }

 private:
  std::string label_;
  uint64_t total_;
  bool enabled_;
  bool finished_ = false;
  int lastPermille_ = -1;
  uint64_t lastDone_ = UINT64_MAX;
};

}  // namespace tessaron::cli
