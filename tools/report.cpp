#include "report.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstring>

namespace tessaron::cli {

namespace {

// The control keeps a detail once the library has it; this builds with and without that member.
template <typename Ctrl>
std::string detailOf(Ctrl& ctrl) {
  // This test has to sit in a template: with a concrete type, a missing member would be a compile
  // error instead of a false condition.
  if constexpr (requires { ctrl.GetLastErrorDetail(); })
    return std::string(ctrl.GetLastErrorDetail());
  else
    return std::string();
}

std::string printable(const char* bytes, size_t n) {
  std::string s;
  for (size_t i = 0; i < n; ++i) {
    const unsigned char c = static_cast<unsigned char>(bytes[i]);
    // Bytes outside 32 to 126 become '?', so the content of a file cannot put control codes into a
    // message.
    s += (c >= 32 && c < 127) ? static_cast<char>(c) : '?';
  }
  return s;
}

std::string folderOf(const std::string& path) {
  const size_t slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  // For "/x" the cut below would give an empty string, so the root needs its own case; a bare name
  // lies in the current folder.
  if (slash == 0) return "/";
  return path.substr(0, slash);
}

}  // namespace

std::string ControlDetail(CTessaronCtrl& ctrl) { return detailOf(ctrl); }

int ControlFailure(const Args& args, CTessaronCtrl& ctrl, const char* what, const std::string& fallback) {
  std::string detail = ControlDetail(ctrl);
  if (detail.empty()) detail = fallback;
  if (!detail.empty()) Error(args, "%s", detail.c_str());
  // Some members (SaveBMP, SaveJPEG) record no error of their own: the record as the control starts
  // (number 0 and the control's general text) says nothing, so it is left out.
  const int number = static_cast<int>(ctrl.GetLastErrorNum());
  const std::string text = ctrl.GetLastErrorString();
  // The writer's text for a room that could not be reserved speaks of memory; on a full disk the
  // reason line above says what was short, and the error line does not contradict it.
  const bool diskShort = detail.rfind("not enough disk space", 0) == 0;
  if (number == 0 && text == "Tessaron (CTRL) - General error")
    Error(args, "%s failed", what);
  else if (number == 315 && diskShort)
    Error(args, "%s failed: error %d: %s (disk space, not memory)", what, number, text.c_str());
  else
    Error(args, "%s failed: error %d: %s", what, number, text.c_str());
  return kExitFailed;
}

bool IsSpecialFile(const std::string& path) {
  struct stat st {};
  // stat follows symbolic links, so a link to a device counts as special. A path that cannot be
  // examined gives false.
  return ::stat(path.c_str(), &st) == 0 && !S_ISREG(st.st_mode) && !S_ISDIR(st.st_mode);
}

std::string InputProblem(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return "cannot open " + path + ": " + std::strerror(errno);
  if (S_ISDIR(st.st_mode)) return path + ": is a folder, not an AVI file";
  // Tested before the open, because opening a FIFO for reading would wait for a writer.
  if (!S_ISREG(st.st_mode)) return path + ": not a regular file (a FIFO, socket or device)";
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return "cannot open " + path + ": " + std::strerror(errno);
  char head[12];
  const ssize_t n = ::read(fd, head, sizeof(head));
  // Saved at once, since close may overwrite errno before the message is built.
  const int readErrno = errno;
  ::close(fd);
  if (n < 0) return "cannot read " + path + ": " + std::strerror(readErrno);
  if (n == 0) return path + ": empty file, not an AVI file";
  // The checks below look at bytes 0 to 3 and 8 to 11, so they need all 12.
  if (n < 12) return path + ": too short for an AVI file (" + std::to_string(n) + " bytes)";
  if (std::memcmp(head, "RIFF", 4) != 0 && std::memcmp(head, "RF64", 4) != 0)
    return path + ": not an AVI file (no RIFF header; type '" + printable(head + 8, 4) + "')";
  // The type is four bytes long, and the trailing space belongs to it.
  if (std::memcmp(head + 8, "AVI ", 4) != 0)
    return path + ": not an AVI file (RIFF type '" + printable(head + 8, 4) + "')";
  return "";
}

std::string OutputProblem(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode))
    return "cannot create " + path + ": " + std::strerror(EISDIR);
  if (::lstat(path.c_str(), &st) == 0 && !S_ISREG(st.st_mode) && !S_ISLNK(st.st_mode))
    return path + ": not a regular file (a FIFO, socket or device)";
  const std::string folder = folderOf(path);
  if (::stat(folder.c_str(), &st) != 0) return "cannot create " + path + ": " + std::strerror(errno);
  if (!S_ISDIR(st.st_mode)) return "cannot create " + path + ": " + std::strerror(ENOTDIR);
  if (::access(folder.c_str(), W_OK) != 0) return "cannot create " + path + ": " + std::strerror(errno);
  // The folder looks writable (always so for root): try it, without touching a file that is there.
  if (::stat(path.c_str(), &st) != 0) {
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
    if (fd < 0) return "cannot create " + path + ": " + std::strerror(errno);
    ::close(fd);
    ::unlink(path.c_str());
  }
  return "";
}

bool OutputAllowed(const Args& args, const std::string& path, bool overwrite) {
  struct stat st {};
  // When stat fails, nothing is there to overwrite as far as this check can tell; whether the
  // folder accepts a new file is OutputProblem's question.
  if (::stat(path.c_str(), &st) != 0) return true;
  if (S_ISDIR(st.st_mode)) {
    Error(args, "cannot create %s: %s", path.c_str(), std::strerror(EISDIR));
    return false;
  }
  if (!S_ISREG(st.st_mode)) {
    Error(args, "%s: not a regular file (a FIFO, socket or device); give a file name", path.c_str());
    return false;
  }
  // The overwrite flag lifts this refusal alone; folders and special files were already turned
  // down above.
  if (!overwrite) {
    Error(args, "%s exists; give -y (--overwrite) to replace it", path.c_str());
    return false;
  }
  return true;
}

std::string Extension(const std::string& path) {
  const size_t slash = path.rfind('/');
  const size_t dot = path.rfind('.');
  // The dot must belong to the last path component and have something after it: "a.b/file" and
  // "x." give "", while ".jpg" gives "jpg".
  if (dot == std::string::npos || (slash != std::string::npos && dot < slash) || dot + 1 >= path.size())
    return "";
  std::string e = path.substr(dot + 1);
  // tolower needs a value in the unsigned char range; a negative char would be undefined
  // behaviour.
  for (char& c : e) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return e;
}

}  // namespace tessaron::cli
