/*
 * Serves recording details and frames from a small cache of open files, most recently used first.
 * One thread does all the work on that cache: info, frame and forget hand it a job through run()
 * and block until it is done. So open_ is used without a lock, and mutex_ guards just the job
 * queue and stop_.
 */
#include "player.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <future>

namespace tessaron::serve {

namespace {
constexpr size_t kOpenReaders = 4;
}

struct Player::Open {
  std::string name;
  int fd = -1;
  uint64_t size = 0;
  timespec modified{};
  std::unique_ptr<FrameReader> reader;
  // The reader was opened through this descriptor's name, so it goes first.
  ~Open() {
    reader.reset();
    if (fd >= 0) ::close(fd);
  }
};

// The thread starts using the queue and its lock at once, so thread_ must be declared after the
// members loop() touches.
Player::Player(const Recordings& recordings) : recordings_(recordings), thread_([this] { loop(); }) {}

Player::~Player() {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    stop_ = true;
  }
  wake_.notify_all();
  thread_.join();
}

void Player::loop() {
  for (;;) {
    std::function<void()> job;
    {
      std::unique_lock<std::mutex> lock(mutex_);
      wake_.wait(lock, [this] { return stop_ || !jobs_.empty(); });
      // Stopping waits for an empty queue, so jobs already queued still run and their callers are
      // released.
      if (jobs_.empty()) break;
      job = std::move(jobs_.front());
      jobs_.pop_front();
    }
    job();
  }
  open_.clear();
}

// The queued job refers to the task on this stack, which the wait keeps alive. Calling run() from
// inside a job would block forever.
void Player::run(std::function<void()> job) {
  std::packaged_task<void()> task(std::move(job));
  std::future<void> done = task.get_future();
  {
    std::lock_guard<std::mutex> lock(mutex_);
    jobs_.push_back([&task] { task(); });
  }
  wake_.notify_one();
  done.wait();
}

// Opens the file on every call, so a deleted or replaced recording is noticed despite the cache.
// The pointer returned holds until its entry leaves open_.
Player::Open* Player::find(const std::string& name, std::string* error, int* status) {
  uint64_t size = 0;
  const int fd = recordings_.openFile(name, &size);
  if (fd < 0) {
    *error = "no recording named " + name;
    *status = 404;
    return nullptr;
  }
  struct stat st {};
  ::fstat(fd, &st);
  for (auto it = open_.begin(); it != open_.end(); ++it) {
    Open& o = **it;
    if (o.name != name) continue;
    struct stat was {};
    const bool same = ::fstat(o.fd, &was) == 0 && was.st_ino == st.st_ino && was.st_dev == st.st_dev &&
                      o.size == size && o.modified.tv_sec == st.st_mtim.tv_sec &&
                      o.modified.tv_nsec == st.st_mtim.tv_nsec;
    if (same) {
      ::close(fd);
      open_.splice(open_.begin(), open_, it);
      return open_.front().get();
    }
    open_.erase(it);
    break;
  }
  auto o = std::make_unique<Open>();
  o->name = name;
  o->fd = fd;
  o->size = size;
  o->modified = st.st_mtim;
  // The reader opens the very file checked above, by its descriptor's name.
  o->reader = OpenFrameReader("/proc/self/fd/" + std::to_string(fd), error);
  // On failure o closes the descriptor and nothing enters the cache.
  if (!o->reader) {
    *error = name + ": " + *error;
    *status = 422;
    return nullptr;
  }
  open_.push_front(std::move(o));
  while (open_.size() > kOpenReaders) open_.pop_back();
  return open_.front().get();
}

bool Player::info(const std::string& name, RecordingInfo* out, std::string* error, int* status) {
  bool ok = false;
  run([&] {
    Open* o = find(name, error, status);
    if (o) *out = o->reader->info(), ok = true;
  });
  return ok;
}

bool Player::frame(const std::string& name, long n, FramePixels* out, RecordingInfo* info, std::string* error,
                   int* status) {
  bool ok = false;
  run([&] {
    Open* o = find(name, error, status);
    if (!o) return;
    *info = o->reader->info();
    // Frames count from 0: of 10 frames, 9 is the last and 10 is answered 416, with info already
    // filled in.
    if (n < 0 || n >= info->frames) {
      *error = "frame " + std::to_string(n) + " is not in " + name + " (frames 0 to " +
               std::to_string(info->frames - 1) + ")";
      *status = 416;
      return;
    }
    ok = o->reader->read(n, out, error);
    if (!ok) {
      // A frame that cannot be read closes the reader: the next request opens the file afresh.
      *status = 422;
      open_.remove_if([&](const std::unique_ptr<Open>& e) { return e.get() == o; });
    }
  });
  return ok;
}

// Returns once the entry is closed; a name that is not open changes nothing.
void Player::forget(const std::string& name) {
  run([&] { open_.remove_if([&](const std::unique_ptr<Open>& o) { return o->name == name; }); });
}

}  // namespace tessaron::serve
