#include "trace/trace_it.h"

#include <locale.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <clocale>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>

namespace tessaron {

namespace {

bool fillAddress(const std::string& path, sockaddr_un& addr) {
  if (path.size() + 1 > sizeof(addr.sun_path)) return false;
  std::memset(&addr, 0, sizeof(addr));
  addr.sun_family = AF_UNIX;
  std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);
  return true;
}

}  // namespace

TraceIt::TraceIt() {
  // Time stamps follow the user's regional settings (LC_TIME from the environment) whether or not the
  // host program set its own locale; without a usable setting they are the C locale's.
  m_timeLocale = ::newlocale(LC_TIME_MASK, "", static_cast<locale_t>(0));
}

TraceIt::~TraceIt() {
  if (m_timeLocale) ::freelocale(m_timeLocale);
}

namespace {

// Whether a folder is this user's alone to write: a folder (not a link to one), owned by us, that
// neither the group nor others may write to.
bool PrivateFolder(const std::string& dir, mode_t othersMay) {
  struct stat st {};
  return ::lstat(dir.c_str(), &st) == 0 && S_ISDIR(st.st_mode) && st.st_uid == ::geteuid() &&
         (st.st_mode & othersMay) == 0;
}

}  // namespace

std::string TraceIt::ViewerPath() {
  // $XDG_RUNTIME_DIR only when it is ours and nobody else may put a socket there (a program run as
  // another user, root included, with our environment finds its own folder instead).
  const char* runtime = std::getenv("XDG_RUNTIME_DIR");
  if (runtime && *runtime == '/' && PrivateFolder(runtime, 0022)) return std::string(runtime) + "/TraceIt";
  const std::string dir = "/tmp/tessaron-" + std::to_string(static_cast<unsigned long>(::geteuid()));
  if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) return {};
  // A folder someone else owns or others may enter is not ours to trust.
  if (!PrivateFolder(dir, 0077)) return {};
  return dir + "/TraceIt";
}

int TraceIt::BindViewer(int fd, const std::string& path) {
  sockaddr_un addr;
  if (!fillAddress(path, addr)) {
    errno = ENAMETOOLONG;
    return -1;
  }
  // The socket file gets the socket's own mode less the umask: 0600 set here first keeps others out
  // whatever the umask, and the chmod after restores the owner's bits a strict umask took away.
  if (::fchmod(fd, 0600) != 0) return -1;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0) return -1;
  ::chmod(path.c_str(), 0600);
  return 0;
}

BOOL TraceIt::Connect() {
  std::lock_guard<std::mutex> lock(m_mutex);
  m_viewerPath = ViewerPath();
  if (!m_socket) {
    m_socket.reset(::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0));
    // A viewer that stops reading must not stop the program: a line that cannot be handed over
    // within a second is dropped.
    timeval limit{1, 0};
    if (m_socket) ::setsockopt(m_socket.get(), SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof(limit));
  }
  BOOL found = FALSE;
  sockaddr_un addr;
  if (m_socket && !m_viewerPath.empty() && fillAddress(m_viewerPath, addr)) {
    // A viewer is there when its socket accepts a connection; connecting sends nothing.
    UniqueFd probe(::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0));
    if (probe)
      found = ::connect(probe.get(), reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) == 0 ? TRUE : FALSE;
  }
  m_bActive.store(found, std::memory_order_relaxed);
  return found;
}

void TraceIt::Send(const char* line, size_t bytesWithZero) {
  std::lock_guard<std::mutex> lock(m_mutex);
  sockaddr_un addr;
  if (!m_socket || !fillAddress(m_viewerPath, addr)) return;
  // Waits while the viewer's queue is full, as a sent (not posted) message waits for its viewer, but
  // for a second at most; after such a wait the viewer counts as stalled and lines are dropped without
  // waiting until it takes one again. A viewer that is gone makes the send fail at once. The program
  // goes on either way.
  const int flags = MSG_NOSIGNAL | (m_stalled ? MSG_DONTWAIT : 0);
  ssize_t sent;
  do {
    sent = ::sendto(m_socket.get(), line, bytesWithZero, flags, reinterpret_cast<sockaddr*>(&addr),
                    sizeof(addr));
  } while (sent < 0 && errno == EINTR);
  if (sent >= 0) {
    m_stalled = false;
    // The viewer reads again: after the line, a note of how many lines it missed. The note is a
    // datagram of its own that starts with a zero byte (no line does), so the lines keep their layout
    // and a viewer that knows no notes prints an empty line for it.
    if (m_dropped > 0) {
      const std::string note = std::string(1, '\0') + "dropped " + std::to_string(m_dropped);
      if (::sendto(m_socket.get(), note.data(), note.size() + 1, MSG_NOSIGNAL | MSG_DONTWAIT,
                   reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) >= 0)
        m_dropped = 0;
    }
  } else if (errno == EAGAIN || errno == EWOULDBLOCK) {
    m_stalled = true;
    ++m_dropped;
  }
}

void TraceIt::Reset() {
  if (!m_bActive.load(std::memory_order_relaxed)) return;
  Send("RESET", 6);
}

void TraceIt::Write(const char* text) {
  if (!m_bActive.load(std::memory_order_relaxed)) return;
  std::string line;
  if (m_bTimeStamp) {
    char stamp[128];
    std::time_t now = std::time(nullptr);
    std::tm local{};
    ::localtime_r(&now, &local);
    size_t n = m_timeLocale ? ::strftime_l(stamp, sizeof(stamp), "%x %X", &local, m_timeLocale)
                            : std::strftime(stamp, sizeof(stamp), "%x %X", &local);
    line.assign(stamp, n);
  }
  line += ' ';
  line += text ? text : "";
  Send(line.c_str(), line.size() + 1);
}

void TraceIt::Write(const char* label, long value) {
  if (!m_bActive.load(std::memory_order_relaxed)) return;
  // "%s %d ": the label whole, however long, then the number and a blank.
  std::string s = label ? label : "";
  char number[32];
  const int n = std::snprintf(number, sizeof(number), " %ld ", value);
  s.append(number, static_cast<size_t>(n));
  Write(s.c_str());
}

void TraceIt::Write(const char* label, const char* text) {
  if (!m_bActive.load(std::memory_order_relaxed)) return;
  std::string s = label ? label : "";
  s += ' ';
  s += text ? text : "";
  s += ' ';
  Write(s.c_str());
}

TraceIt& traceIt() {
  // Never destroyed: a control that is destroyed while the program exits may still trace.
  static TraceIt* instance = new TraceIt;
  return *instance;
}

}  // namespace tessaron
