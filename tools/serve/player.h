// The recordings' player: a thread of its own owns the open readers (a few, the most recently used),
// so that stepping one recording never holds the server's event loop. Files are opened beneath the
// recordings folder without following links.
#pragma once

#include <condition_variable>
#include <deque>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "frame_reader.h"
#include "recordings.h"

namespace tessaron::serve {

class Player {
 public:
  explicit Player(const Recordings& recordings);
  ~Player();
  Player(const Player&) = delete;
  Player& operator=(const Player&) = delete;

  // HTTP-like status in *status on failure: 404 no such recording, 416 no such frame, 422 unreadable.
  bool info(const std::string& name, RecordingInfo* out, std::string* error, int* status);
  bool frame(const std::string& name, long n, FramePixels* out, RecordingInfo* info, std::string* error,
             int* status);
  // Closes the reader of name (a file deleted or rewritten).
  void forget(const std::string& name);

 private:
  struct Open;
  Open* find(const std::string& name, std::string* error, int* status);
  void run(std::function<void()> job);
  void loop();

  const Recordings& recordings_;
  std::list<std::unique_ptr<Open>> open_;  // most recently used first (the player thread's own)
  std::mutex mutex_;
  std::condition_variable wake_;
  std::deque<std::function<void()>> jobs_;
  bool stop_ = false;
  std::thread thread_;
};

}  // namespace tessaron::serve
