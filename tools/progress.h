// Progress of long work of the command-line host (record, play): a one-line bar on standard error when
// that is a terminal (frames, fps, drops and size; quiet when piped or under -q), and with --progress
// FILE|- blocks of key=value lines for scripts, as ffmpeg's -progress writes them, every --stats-period
// seconds and once at the end:
//
//   frame=45            frames done
//   fps=29.97           frames a second since the start
//   dropped=0           frames lost (the device's or the encoder's; 0 where nothing is lost)
//   bytes=1234567       bytes written (the file, the stills, or the raw frames)
//   elapsed=1.502       seconds since the start
//   speed=1.00x         media seconds done per second of wall time
//   progress=continue   (progress=end in the last block)
#pragma once

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <string>

#include "command.h"

namespace tessaron::cli {

// --progress and --stats-period for a command's Spec.
Option ProgressOption();
Option StatsPeriodOption();

class Progress {
 public:
  // total: the number of steps, 0 when unknown (the bar then shows the count only).
  Progress(std::string label, uint64_t total);
  ~Progress();  // ends the line and the blocks
  Progress(const Progress&) = delete;
  Progress& operator=(const Progress&) = delete;

  // Reads --progress and --stats-period (checked by CheckProgressOptions). False after reporting why
  // the file cannot be opened.
  bool open(const Args& args);
  // fps: the media's frames a second (for speed), 0 when unknown.
  void setMediaRate(double fps) { mediaFps_ = fps; }

  // done: steps for the bar; frames, dropped and bytes for the figures.
  void update(uint64_t done, uint64_t frames, uint64_t dropped = 0, uint64_t bytes = 0);
  void update(uint64_t done) { update(done, done); }
  // Ends the bar's line (before an error message, say); the blocks go on.
  void finish();
  // Writes the last block (progress=end) and ends the bar.
  void end();
  bool enabled() const { return enabled_; }

 private:
  void writeBlock(bool last);

  std::string label_;
  uint64_t total_;
  bool enabled_;
  bool finished_ = false;
  bool ended_ = false;
  std::chrono::steady_clock::time_point start_ = std::chrono::steady_clock::now();
  std::chrono::steady_clock::time_point lastBar_{}, lastBlock_{};
  std::chrono::duration<double> period_{0.5};
  FILE* file_ = nullptr;
  bool ownFile_ = false;
  double mediaFps_ = 0;
  uint64_t frames_ = 0, dropped_ = 0, bytes_ = 0, done_ = 0;
};

// Checks --progress and --stats-period of a command line; false after a usage message (status 2).
// stdoutTaken: standard output carries the command's data, so "--progress -" is refused.
bool CheckProgressOptions(const Args& args, bool stdoutTaken);

}  // namespace tessaron::cli
