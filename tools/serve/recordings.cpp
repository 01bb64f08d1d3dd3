/*
 * Works on one folder through a descriptor that open() keeps in dir_. Listing, looking up, opening
 * and deleting all resolve a bare name against that descriptor, after ValidName has passed it.
 * open() has to succeed first: while dir_ is -1 those calls fail, so list() is empty and exists()
 * is false.
 */
#include "recordings.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <ctime>

namespace tessaron::serve {

Recordings::~Recordings() {
  if (dir_ >= 0) ::close(dir_);
}

bool Recordings::open(const std::string& folder, std::string* error) {
  std::string f = folder.empty() ? std::string(".") : folder;
  while (f.size() > 1 && f.back() == '/') f.pop_back();
  // Only the last component is created, so a missing parent is an error. An existing plain file
  // passes here as EEXIST and fails at O_DIRECTORY below.
  if (::mkdir(f.c_str(), 0755) != 0 && errno != EEXIST) {
    *error = "cannot create " + f + ": " + std::strerror(errno);
    return false;
  }
  const int fd = ::open(f.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) {
    *error = "cannot open " + f + ": " + std::strerror(errno);
    return false;
  }
  char* real = ::realpath(f.c_str(), nullptr);
  folder_ = real ? real : f;
  std::free(real);
  // The old folder is closed only once the new one is open, so a failed open() leaves the previous
  // folder in use.
  if (dir_ >= 0) ::close(dir_);
  dir_ = fd;
  return true;
}

bool Recordings::ValidName(const std::string& name) {
  // Five bytes is the shortest name: one character and ".avi".
  if (name.size() < 5 || name.size() > 128 || name[0] == '.') return false;
  for (const char c : name) {
    const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' ||
                    c == '_' || c == '-';
    if (!ok) return false;
  }
  std::string tail = name.substr(name.size() - 4);
  std::transform(tail.begin(), tail.end(), tail.begin(),
                 [](char c) { return static_cast<char>(std::tolower(c)); });
  return tail == ".avi";
}

std::string Recordings::newName() const {
  const std::time_t now = std::time(nullptr);
  std::tm tm{};
  ::localtime_r(&now, &tm);
  char stamp[32];
  std::strftime(stamp, sizeof(stamp), "rec-%Y%m%d-%H%M%S", &tm);
  std::string name = std::string(stamp) + ".avi";
  // The first free name wins: the bare stamp, then "-2", "-3" and so on up to "-999".
  for (int i = 2; exists(name) && i < 1000; ++i) name = std::string(stamp) + "-" + std::to_string(i) + ".avi";
  return name;
}

bool Recordings::exists(const std::string& name) const {
  struct stat st {};
  return ValidName(name) && ::fstatat(dir_, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0;
}

std::vector<RecordingEntry> Recordings::list() const {
  std::vector<RecordingEntry> out;
  // A second descriptor, because closedir() closes the one it was given and dir_ must stay open.
  const int fd = ::openat(dir_, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return out;
  DIR* d = ::fdopendir(fd);
  if (d == nullptr) {
    ::close(fd);
    return out;
  }
  while (const dirent* e = ::readdir(d)) {
    const std::string name = e->d_name;
    if (!ValidName(name)) continue;
    struct stat st {};
    if (::fstatat(dir_, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(st.st_mode)) continue;
    out.push_back({name, static_cast<uint64_t>(st.st_size),
                   static_cast<double>(st.st_mtim.tv_sec) + st.st_mtim.tv_nsec / 1e9});
  }
  ::closedir(d);
  std::sort(out.begin(), out.end(),
            [](const RecordingEntry& a, const RecordingEntry& b) { return a.name < b.name; });
  return out;
}

int Recordings::openFile(const std::string& name, uint64_t* size) const {
  if (!ValidName(name)) {
    errno = ENOENT;
    return -1;
  }
  // O_NONBLOCK keeps the open from waiting on a FIFO that has no writer; the flag is cleared once
  // the file proves regular.
  const int fd = ::openat(dir_, name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) {
    if (errno == ELOOP) errno = ENOENT;
    return -1;
  }
  struct stat st {};
  // Checks the opened descriptor, not the name, so a file swapped in between cannot slip past.
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    ::close(fd);
    errno = ENOENT;
    return -1;
  }
  ::fcntl(fd, F_SETFL, 0);
  if (size) *size = static_cast<uint64_t>(st.st_size);
  return fd;
}

bool Recordings::remove(const std::string& name, std::string* error) const {
  struct stat st {};
  if (!ValidName(name) || ::fstatat(dir_, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 ||
      !S_ISREG(st.st_mode)) {
    *error = "no recording named " + name;
    return false;
  }
  if (::unlinkat(dir_, name.c_str(), 0) != 0) {
    *error = "cannot delete " + name + ": " + std::strerror(errno);
    return false;
  }
  return true;
}

}  // namespace tessaron::serve
