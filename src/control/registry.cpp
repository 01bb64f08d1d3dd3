#include "control/registry.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>

#include "platform/unique_fd.h"
#include "tessaron/module.h"

namespace tessaron {

namespace {

std::string configDir() {
  const char* xdg = std::getenv("XDG_CONFIG_HOME");
  if (xdg && *xdg == '/') return std::string(xdg) + "/tessaron";
  const char* home = std::getenv("HOME");
  if (home && *home == '/') return std::string(home) + "/.config/tessaron";
  return {};
}

bool makeDirs(const std::string& dir) {
  // Every missing folder on the way, private to the user.
  for (size_t pos = 1; pos != std::string::npos;) {
    pos = dir.find('/', pos + 1);
    std::string part = dir.substr(0, pos);
    if (::mkdir(part.c_str(), 0700) != 0 && errno != EEXIST) return false;
  }
  struct stat st {};
  return ::stat(dir.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// A file or folder we may take library paths from: ours, and writable by nobody else.
bool trusted(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return false;
  return st.st_uid == ::getuid() && (st.st_mode & (S_IWGRP | S_IWOTH)) == 0;
}

void parse(std::istream& in, RegistryEntries& out) {
  std::string line;
  while (std::getline(in, line)) {
    if (line.empty() || line[0] == '#') continue;
    size_t eq = line.find('=');
    if (eq == std::string::npos) continue;
    out[line.substr(0, eq)] = line.substr(eq + 1);
  }
}

}  // namespace

std::string RegistryPath() {
  std::string dir = configDir();
  return dir.empty() ? std::string() : dir + "/registry";
}

bool ReadRegistry(RegistryEntries& out) {
  out.clear();
  std::string path = RegistryPath();
  if (path.empty() || !trusted(path) || !trusted(configDir())) return false;
  std::ifstream in(path);
  if (!in) return false;
  parse(in, out);
  return true;
}

bool UpdateRegistry(const std::function<void(RegistryEntries&)>& edit) {
  std::string dir = configDir();
  if (dir.empty() || !makeDirs(dir)) return false;
  std::string path = dir + "/registry";
  std::string lockPath = dir + "/registry.lock";
  UniqueFd lock(::open(lockPath.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600));
  if (!lock) return false;
  bool ok = false;
  if (::flock(lock.get(), LOCK_EX) == 0) {
    RegistryEntries entries;
    {
      std::ifstream in(path);
      if (in) parse(in, entries);
    }
    edit(entries);
    std::string temp = path + ".tmp." + std::to_string(::getpid());
    UniqueFd fd(::open(temp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600));
    if (fd) {
      std::ostringstream text;
      for (const auto& [key, value] : entries) text << key << '=' << value << '\n';
      std::string s = text.str();
      bool written = true;
      for (size_t off = 0; off < s.size();) {
        ssize_t n = ::write(fd.get(), s.data() + off, s.size() - off);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
          written = false;
          break;
        }
        off += static_cast<size_t>(n);
      }
      written = ::fsync(fd.get()) == 0 && written;
      written = fd.close() == 0 && written;
      ok = written && ::rename(temp.c_str(), path.c_str()) == 0;
      if (!ok) ::unlink(temp.c_str());
    }
  }
  return ok;
}

}  // namespace tessaron
