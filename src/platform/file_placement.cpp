/*
 * Writes a file under a temporary name and lets it take its target's place in one rename.
 * PlacedFile::create() turns away unsuitable targets, then opens a locked temporary file in the
 * same folder or, failing that for lack of permission, the existing target; commit() closes and
 * renames it, discard() removes it. While open_ is set, temp_ names a file that must still be
 * placed or removed.
 */
#include "platform/file_placement.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>

namespace tessaron {

namespace {

const char* KindOf(mode_t mode) {
  if (S_ISFIFO(mode)) return "a FIFO";
  if (S_ISSOCK(mode)) return "a socket";
  if (S_ISCHR(mode) || S_ISBLK(mode)) return "a device";
  return "not a file";
}

}  // namespace

TargetParts SplitTarget(const std::string& target) {
  // The slash stays with the folder, so folder + name is a path again: "/a.avi" gives "/" and
  // "a.avi".
  const size_t slash = target.find_last_of('/');
  if (slash == std::string::npos) return {std::string(), target};
  return {target.substr(0, slash + 1), target.substr(slash + 1)};
}

std::string OutputRefusal(const std::string& target) {
  struct stat st {};
  // stat follows links, so a link to a folder is refused too; the lstat below does not, so a
  // dangling link passes.
  if (target.empty() || target.back() == '/' || (::stat(target.c_str(), &st) == 0 && S_ISDIR(st.st_mode)))
    return "cannot create " + target + ": it is a folder";
  if (::lstat(target.c_str(), &st) != 0) return "";
  if (S_ISREG(st.st_mode) || S_ISLNK(st.st_mode)) return "";
  return target + ": not a regular file (" + KindOf(st.st_mode) + ")";
}

UniqueFd CreateTempBeside(const std::string& target, std::string* tempPath) {
  const TargetParts parts = SplitTarget(target);
  UniqueFd fd;
  for (int attempt = 0; attempt < 100; ++attempt) {
    uint32_t r = 0;
    // Without random bytes, adding the attempt number still gives each try a different name.
    if (::getrandom(&r, sizeof r, 0) != static_cast<ssize_t>(sizeof r))
      r = static_cast<uint32_t>(::getpid()) * 2654435761u + static_cast<uint32_t>(attempt);
    char suffix[16];
    // With r = 0x1a2b, "out/a.avi" becomes "out/.a.avi.00001a2b.part".
    std::snprintf(suffix, sizeof suffix, ".%08x.part", r);
    *tempPath = parts.folder + "." + parts.base + suffix;
    fd.reset(::open(tempPath->c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666));
    if (!fd) {
      if (errno != EEXIST) break;
      continue;
    }
    // Between the open and the lock, a clean-up of files killed writers left may have taken the new
    // (empty, unlocked) file for a stale one: then the lock is refused (it removes the file) or the
    // file is gone; another name is taken.
    const int lockError = ::flock(fd.get(), LOCK_EX | LOCK_NB) == 0 ? 0 : errno;
    if (lockError != 0 && lockError != EWOULDBLOCK) return fd;  // no locks on this file system
    struct stat made {};
    if (lockError == 0 && ::fstat(fd.get(), &made) == 0 && made.st_nlink > 0) return fd;
    fd.reset();
    errno = EEXIST;
  }
  // Clearing the name and closing may change errno, which the caller reads.
  const int e = errno;
  tempPath->clear();
  fd.reset();
  errno = e;
  return fd;
}

bool PlacedFile::fail(const char* what, int error) {
  detail_ = std::string(what) + " " + target_ + ": " + std::strerror(error != 0 ? error : EIO);
  return false;
}

bool PlacedFile::create() {
  discard();
  if (std::string why = OutputRefusal(target_); !why.empty()) {
    detail_ = std::move(why);
    return false;
  }
  fd_ = CreateTempBeside(target_, &temp_);
  if (fd_) {
    open_ = true;
    return true;
  }
  const int e = errno;
  if (e == EACCES || e == EPERM || e == EROFS) {
    // The folder takes no new file: a file of ours there (and only there) is written in place.
    struct stat old {};
    if (::lstat(target_.c_str(), &old) == 0 && S_ISREG(old.st_mode) && old.st_uid == ::geteuid() &&
        old.st_nlink == 1) {
      // No O_TRUNC: nothing is emptied until the checks below show that this is the file lstat
      // saw. O_NONBLOCK keeps the open from hanging if a FIFO has taken the name meanwhile.
      UniqueFd fd(::open(target_.c_str(), O_WRONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
      struct stat now {};
      if (fd && ::fstat(fd.get(), &now) == 0 && now.st_dev == old.st_dev && now.st_ino == old.st_ino &&
          S_ISREG(now.st_mode)) {
        if (::ftruncate(fd.get(), 0) != 0) return fail("cannot write", errno);
        ::fcntl(fd.get(), F_SETFL, ::fcntl(fd.get(), F_GETFL) & ~O_NONBLOCK);
        fd_ = std::move(fd);
        temp_ = target_;
        open_ = true;
        return true;
      }
    }
  }
  // Reports why the temporary file failed, not what the in-place attempt left in errno.
  return fail("cannot create", e);
}

bool PlacedFile::commit() {
  if (!open_) return false;
  // After releaseFd() there is nothing to close here; the caller must have closed the descriptor
  // itself to know its data was written.
  if (fd_ && fd_.close() != 0) {
    const int e = errno;
    discard();
    return fail("cannot write", e);
  }
  if (temp_ != target_ && ::rename(temp_.c_str(), target_.c_str()) != 0) {
    const int e = errno;
    discard();
    return fail("cannot create", e);
  }
  // Ends the destructor's claim on the file: written in place, temp_ is the target, and discard()
  // would delete the finished file.
  open_ = false;
  temp_.clear();
  return true;
}

void PlacedFile::discard() {
  fd_.reset();
  if (open_ && !temp_.empty()) ::unlink(temp_.c_str());
  open_ = false;
  temp_.clear();
}

}  // namespace tessaron
