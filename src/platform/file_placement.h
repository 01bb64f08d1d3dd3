// Where a written file goes: a new file is made under a temporary name beside its target, with
// O_CREAT|O_EXCL|O_NOFOLLOW (so nothing that is already there, a link someone planted included, is ever
// opened), and renamed over the target when it is whole. A link at the target is replaced, never
// followed; a file someone else owns is replaced where the folder lets us, never written into. Targets
// that are not files (a folder, FIFO, socket or device) are refused with a reason.
#pragma once

#include <string>
#include <utility>

#include "platform/unique_fd.h"

namespace tessaron {

// The folder part of target with its trailing slash ("" for a bare name) and the name after it.
struct TargetParts {
  std::string folder;
  std::string base;
};
TargetParts SplitTarget(const std::string& target);

// Why nothing may be written at target, or "" when it may: it names a folder ("cannot create X: it is a
// folder") or something that is not a regular file ("X: not a regular file (a FIFO)"; a socket, a
// device). A missing target, a regular file and a symbolic link (replaced, not followed) are allowed.
std::string OutputRefusal(const std::string& target);

// Makes a new empty file ".BASE.XXXXXXXX.part" (eight random hex digits) in target's folder with
// O_CREAT|O_EXCL|O_NOFOLLOW and mode 0666 less the umask, and takes an exclusive flock on it (as a file
// being written holds it; a file system without locks gives it unlocked). *tempPath gets its name. An
// invalid descriptor, with errno, when none could be made.
UniqueFd CreateTempBeside(const std::string& target, std::string* tempPath);

// One file written whole or not at all. create() makes the temporary file beside the target,
// commit() renames it over the target; a file never committed is removed. When the folder cannot take
// a new file (no write permission, a read-only mount) but holds a regular file of ours under the target
// name with no other links, that file is emptied and written in place instead (then a failed write
// removes it, as the old one was already gone).
class PlacedFile {
 public:
  explicit PlacedFile(std::string target) : target_(std::move(target)) {}
  ~PlacedFile() { discard(); }
  PlacedFile(const PlacedFile&) = delete;
  PlacedFile& operator=(const PlacedFile&) = delete;

  // False with detail() ("cannot create X: reason", or OutputRefusal's reason).
  bool create();
  int fd() const { return fd_.get(); }
  // Hands the descriptor to a caller that closes it itself (a stdio stream); commit() still places the
  // file.
  int releaseFd() { return fd_.release(); }
  // Closes the file (when still held) and puts it in place. False with detail() ("cannot write X:
  // reason" for a failed close, "cannot create X: reason" for a failed rename); the file is removed then.
  bool commit();
  // Removes the file written so far (the target is left as it was, unless it was written in place).
  void discard();

  const std::string& detail() const { return detail_; }

 private:
  bool fail(const char* what, int error);

  std::string target_;
  std::string temp_;  // the name written to: the temporary file, or the target when in place
  std::string detail_;
  UniqueFd fd_;
  bool open_ = false;
};

}  // namespace tessaron
