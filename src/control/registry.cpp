/*
 * Keeps per-user settings as key=value lines in a file under the configuration folder. Reading and
 * updating share the same steps: find the folder, test it and the folders above it for ownership
 * and write permission, then open the file and test that too before parsing it. An update does
 * this under an exclusive lock, lets the caller edit the parsed map, writes the whole map to a
 * temporary file and renames that over the old one. Refusals by the ownership tests go to the
 * trace log with their reason.
 */
#include "control/registry.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <sstream>

#include "platform/unique_fd.h"
#include "tessaron/module.h"
#include "trace/trace_it.h"

namespace tessaron {

namespace {

std::string configDir() {
  const char* xdg = std::getenv("XDG_CONFIG_HOME");
  // A relative or empty value is ignored and HOME is tried next; if neither is absolute, the empty
  // result makes callers give up.
  if (xdg && *xdg == '/') return std::string(xdg) + "/tessaron";
  const char* home = std::getenv("HOME");
  if (home && *home == '/') return std::string(home) + "/.config/tessaron";
  return {};
}

bool makeDirs(const std::string& dir) {
  // Every missing folder on the way, private to the user.
  for (size_t pos = 1; pos != std::string::npos;) {
    // For /home/u/.config this yields /home, then /home/u, then the full path: the last find
    // returns npos, substr then takes everything, and the loop ends.
    pos = dir.find('/', pos + 1);
    std::string part = dir.substr(0, pos);
    if (::mkdir(part.c_str(), 0700) != 0 && errno != EEXIST) return false;
  }
  // EEXIST is also reported when a plain file has the name, so the final stat makes sure that a
  // folder is there.
  struct stat st {};
  return ::stat(dir.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// One file or folder of the trust test.
bool trustedNode(const std::string& path, const struct stat& st, std::string* why) {
  const uid_t me = ::getuid();
  if (st.st_uid != me && st.st_uid != 0) {
    if (why) *why = path + " is owned by user " + std::to_string(st.st_uid);
    return false;
  }
  const bool othersWrite = (st.st_mode & (S_IWGRP | S_IWOTH)) != 0;
  // Mode 0775 is refused for a folder, 1777 passes because of the sticky bit, and a group-writable
  // file is refused whatever its other bits.
  if (othersWrite && !(S_ISDIR(st.st_mode) && (st.st_mode & S_ISVTX))) {
    if (why) *why = path + " may be written by other users";
    return false;
  }
  return true;
}

// The folders of path from its parent up to the root, and path itself, each by trustedNode.
bool trustedChain(const std::string& path, std::string* why) {
  std::string p = path;
  while (true) {
    struct stat st {};
    if (::stat(p.c_str(), &st) != 0) {
      if (why) *why = "cannot check " + p + ": " + std::strerror(errno);
      return false;
    }
    if (!trustedNode(p, st, why)) return false;
    if (p == "/") return true;
    const size_t slash = p.find_last_of('/');
    // Goes from /a/b to /a and then to /, where the loop ends. A slash at index 0 needs its own
    // case, since substr(0, 0) would be empty.
    p = slash == 0 ? "/" : p.substr(0, slash);
  }
}

void parse(const std::string& text, RegistryEntries& out) {
  std::istringstream in(text);
  std::string line;
  while (std::getline(in, line)) {
    if (line.empty() || line[0] == '#') continue;
    // Splits at the first equals sign, so a=b=c gives key a with value b=c. A repeated key keeps
    // its last value.
    size_t eq = line.find('=');
    if (eq == std::string::npos) continue;
    out[line.substr(0, eq)] = line.substr(eq + 1);
  }
}

enum class ReadResult { Missing, Read, Refused };

// Reads the registry file at path (never through a symbolic link, never from anything but a regular
// file that passes the trust test) into text.
ReadResult readTrusted(const std::string& path, std::string& text, std::string* why) {
  // O_NOFOLLOW makes a link in the last position fail, and O_NONBLOCK keeps the open from hanging
  // on a pipe that has no writer.
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  if (!fd) {
    if (errno == ENOENT) return ReadResult::Missing;
    if (why) *why = "cannot open " + path + ": " + std::strerror(errno);
    return ReadResult::Refused;
  }
  struct stat st {};
  // Tests the opened descriptor rather than the name, so the file examined is the very one read
  // below, even if the name is replaced meanwhile.
  if (::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode)) {
    if (why) *why = path + " is not a regular file";
    return ReadResult::Refused;
  }
  if (!trustedNode(path, st, why)) return ReadResult::Refused;
  text.clear();
  char buffer[4096];
  while (true) {
    ssize_t n = ::read(fd.get(), buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      if (why) *why = "cannot read " + path + ": " + std::strerror(errno);
      return ReadResult::Refused;
    }
    if (n == 0) break;
    text.append(buffer, static_cast<size_t>(n));
  }
  return ReadResult::Read;
}

// A new file beside path with a name nobody can guess, created (never opened) and private.
UniqueFd createTemporary(const std::string& path, std::string& name) {
  for (int attempt = 0; attempt < 100; ++attempt) {
    uint64_t r = 0;
    if (::getrandom(&r, sizeof r, 0) != static_cast<ssize_t>(sizeof r))
      r ^= static_cast<uint64_t>(::getpid()) << 20;
    char suffix[24];
    std::snprintf(suffix, sizeof suffix, ".tmp.%016llx", static_cast<unsigned long long>(r));
    name = path + suffix;
    // O_EXCL fails if the name exists. Only that failure is worth another name; on other errors
    // the loop returns the empty descriptor at once.
    UniqueFd fd(::open(name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (fd || errno != EEXIST) return fd;
  }
  return UniqueFd();
}

void traceRefusal(const char* what, const std::string& why) {
  g_TraceIt.Write(std::string("Registry - ") + what + ": " + why);
}

}  // namespace

bool TrustedPath(const std::string& path, std::string* why) {
  if (path.empty() || path[0] != '/') {
    if (why) *why = "'" + path + "' is not an absolute path";
    return false;
  }
  // The folders as named (a link in one of them could be changed by whoever may write it) and the
  // real file with its real folders.
  const size_t slash = path.find_last_of('/');
  // For /registry the parent is the root itself, which an empty substr would not name.
  if (!trustedChain(slash == 0 ? "/" : path.substr(0, slash), why)) return false;
  char real[PATH_MAX];
  if (::realpath(path.c_str(), real) == nullptr) {
    if (why) *why = "cannot resolve " + path + ": " + std::strerror(errno);
    return false;
  }
  return trustedChain(real, why);
}

std::string RegistryPath() {
  std::string dir = configDir();
  return dir.empty() ? std::string() : dir + "/registry";
}

bool ReadRegistry(RegistryEntries& out) {
  out.clear();
  std::string dir = configDir();
  if (dir.empty()) return false;
  std::string why;
  if (!TrustedPath(dir, &why)) {
    traceRefusal("ReadRegistry", why);
    return false;
  }
  std::string text;
  // No lock is needed to read: an update replaces the file by rename, so an open sees either the
  // old file or the new one in full.
  switch (readTrusted(dir + "/registry", text, &why)) {
    case ReadResult::Missing:
      return false;
    case ReadResult::Refused:
      traceRefusal("ReadRegistry", why);
      return false;
    case ReadResult::Read:
      break;
  }
  parse(text, out);
  return true;
}

bool UpdateRegistry(const std::function<void(RegistryEntries&)>& edit) {
  std::string dir = configDir();
  if (dir.empty() || !makeDirs(dir)) return false;
  std::string why;
  if (!TrustedPath(dir, &why)) {
    traceRefusal("UpdateRegistry", why);
    return false;
  }
  std::string path = dir + "/registry";
  // The lock has a file of its own because the rename puts a new file under the registry's name; a
  // lock on the registry would stay with the replaced one.
  std::string lockPath = dir + "/registry.lock";
  UniqueFd lock(::open(lockPath.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (!lock || ::flock(lock.get(), LOCK_EX) != 0) return false;
  RegistryEntries entries;
  std::string text;
  switch (readTrusted(path, text, &why)) {
    // A first update starts from an empty map.
    case ReadResult::Missing:
      break;
    case ReadResult::Refused:
      // Merging it would make whatever someone else put there ours.
      traceRefusal("UpdateRegistry", why);
      return false;
    case ReadResult::Read:
      parse(text, entries);
      break;
  }
  edit(entries);
  std::string temp;
  UniqueFd fd = createTemporary(path, temp);
  if (!fd) return false;
  std::ostringstream out;
  for (const auto& [key, value] : entries) out << key << '=' << value << '\n';
  const std::string s = out.str();
  bool written = true;
  for (size_t off = 0; off < s.size();) {
    ssize_t n = ::write(fd.get(), s.data() + off, s.size() - off);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      written = false;
      break;
    }
    // A write may take only part of the data, so the next one continues after the bytes already
    // accepted.
    off += static_cast<size_t>(n);
  }
  // The call stands before written so that it runs even after a failed write. Syncing before the
  // rename keeps the new name from pointing at data not yet on disk.
  written = ::fsync(fd.get()) == 0 && written;
  written = fd.close() == 0 && written;
  const bool ok = written && ::rename(temp.c_str(), path.c_str()) == 0;
  // On failure the old registry is still in place, and only the temporary file has to go.
  if (!ok) ::unlink(temp.c_str());
  return ok;
}

}  // namespace tessaron
