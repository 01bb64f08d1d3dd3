// -v of every command: the control's trace lines of this process on standard error. The process binds
// a trace viewer socket of its own (in a private folder that becomes its XDG_RUNTIME_DIR before any
// control is made) and prints what the trace log sends there from a thread, so the lines are the trace
// log's own, in their layout.
#pragma once

#include <atomic>
#include <string>
#include <thread>

#include "command.h"

namespace tessaron::cli {

class TraceEcho {
 public:
  TraceEcho() = default;
  ~TraceEcho();
  TraceEcho(const TraceEcho&) = delete;
  TraceEcho& operator=(const TraceEcho&) = delete;

  // False (after a note) when the socket cannot be made; the command runs without the lines then.
  bool start(const Args& args);

 private:
  void run();

  int fd_ = -1;
  int wake_[2] = {-1, -1};
  std::string folder_, path_;
  std::thread thread_;
};

}  // namespace tessaron::cli
