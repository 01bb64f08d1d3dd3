// `tessaron trace`: the trace viewer. Binds the TraceIt socket and prints every line as it arrives,
// optionally with the sending process's id (from the socket's credentials) and only the lines that
// match a pattern. The lines themselves keep their layout.
#include <regex.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <tessaron/trace_viewer.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "command.h"

namespace {

namespace cli = tessaron::cli;

// Receives datagrams on a Unix socket and prints one line for each that passes the filter. The
// bindViewer function claims the socket path and hands back a descriptor; run then owns both the
// descriptor and the socket file and removes them when its loop ends. Signals merely set a flag,
// so the cleanup happens in normal code after the loop and not in the handler.
const cli::Spec kSpec{
    "trace",
    {"[--pid] [--grep PATTERN]"},
    "print the trace lines of every Tessaron program of this user as they arrive",
    "Listens on the trace socket (TraceIt in $XDG_RUNTIME_DIR, else in a private folder under /tmp) "
    "until Ctrl-C or SIGTERM. Programs look for the viewer when they make a control, so start it first. "
    "Each line is printed as it was sent: a time stamp in the user's locale, a blank and the text; a "
    "reset of the log prints '---- RESET ----'.\n\n"
    "When the viewer does not keep up (its output is a pager that waits, for example), the programs "
    "drop lines rather than wait; the viewer then prints '---- N lines dropped ----' where they are "
    "missing.",
    {
        {"--pid", "", "",
         "Put the sending process's id before each line: '[1234] ' (from the socket's "
         "credentials, so it cannot be forged)."},
        {"--grep", "", "PATTERN",
         "Print only the lines that match this extended regular expression (as grep -E), for example "
         "'VFW|AVISave'. Notes of dropped lines are always printed."},
    },
    {"tessaron trace --pid", "tessaron trace --grep 'Capture|Start' > trace.txt"},
    cli::Operand::None,
};

// Of a type that a signal handler may write while the loop reads it.
volatile std::sig_atomic_t g_stop = 0;

void onSignal(int) { g_stop = 1; }

// Returns a bound descriptor, or -1 after reporting the reason and closing what it opened.
int bindViewer(const cli::Args& args, const std::string& path) {
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  // The path needs room for its terminating zero: with Linux's 108-byte sun_path, 107 characters
  // fit and 108 are refused.
  if (path.size() + 1 > sizeof(addr.sun_path)) {
    cli::Error(args, "socket path too long: %s", path.c_str());
    return -1;
  }
  std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);
  int fd = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) {
    cli::Error(args, "socket: %s", std::strerror(errno));
    return -1;
  }
  if (!tessaron::BindTraceViewerSocket(fd, path)) {
    if (errno != EADDRINUSE) {
      cli::Error(args, "cannot bind %s: %s", path.c_str(), std::strerror(errno));
      ::close(fd);
      return -1;
    }
    // A socket file is left there. If nobody answers on it, it is stale: take its place.
    int probe = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    // Connecting a datagram socket sends nothing. It succeeds when a socket is bound to that file
    // and is refused when the file is merely left over.
    bool alive = probe >= 0 && ::connect(probe, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) == 0;
    if (probe >= 0) ::close(probe);
    if (alive) {
      cli::Error(args, "another viewer is running on %s", path.c_str());
      ::close(fd);
      return -1;
    }
    ::unlink(path.c_str());
    // Tried just once more; if another program takes the path in between, this is reported as an
    // ordinary failure.
    if (!tessaron::BindTraceViewerSocket(fd, path)) {
      cli::Error(args, "cannot bind %s: %s", path.c_str(), std::strerror(errno));
      ::close(fd);
      return -1;
    }
  }
  return fd;
}

int run(const cli::Args& args) {
  if (!args.operands().empty())
    return cli::Usage(args, "unexpected argument '%s'", args.operands()[0].c_str());
  const bool withPid = args.has("--pid");
  regex_t pattern{};
  const bool grep = args.has("--grep");
  if (grep) {
    // Compiled before the socket is touched, so a bad pattern leaves a running viewer alone.
    // REG_NOSUB suffices because only match or no match is asked for.
    const int rc = ::regcomp(&pattern, args.value("--grep").c_str(), REG_EXTENDED | REG_NOSUB);
    if (rc != 0) {
      char why[256];
      ::regerror(rc, &pattern, why, sizeof(why));
      return cli::Usage(args, "--grep: '%s' is no regular expression: %s", args.value("--grep").c_str(), why);
    }
  }
  const std::string path = tessaron::TraceViewerSocketPath();
  if (path.empty()) {
    cli::Error(args, "no private runtime directory for the trace socket");
    return cli::kExitFailed;
  }
  const int fd = bindViewer(args, path);
  if (fd < 0) return cli::kExitFailed;
  // A deep queue: fewer lines are dropped while the output waits.
  int size = 4 << 20;
  ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &size, sizeof(size));
  int on = 1;
  // The kernel attaches the sender's credentials only when asked. A failure here returns before
  // the loop, so the descriptor and the socket file are removed by hand.
  if (withPid && ::setsockopt(fd, SOL_SOCKET, SO_PASSCRED, &on, sizeof(on)) != 0) {
    cli::Error(args, "cannot ask for the senders' credentials: %s", std::strerror(errno));
    ::close(fd);
    ::unlink(path.c_str());
    return cli::kExitFailed;
  }
  // The flags stay zero, without SA_RESTART, so a signal makes a blocked recv fail with EINTR and
  // the loop gets to see g_stop.
  struct sigaction sa {};
  sa.sa_handler = onSignal;
  ::sigaction(SIGINT, &sa, nullptr);
  ::sigaction(SIGTERM, &sa, nullptr);
  std::fprintf(stderr, "tessaron trace: listening on %s\n", path.c_str());
  // Without line buffering, output to a pipe or file would sit in stdio's block buffer instead of
  // appearing as lines arrive.
  std::setvbuf(stdout, nullptr, _IOLBF, 0);
  std::vector<char> buffer(65536);
  // Room for one credentials message with its header and padding, aligned because the CMSG macros
  // read it as a cmsghdr.
  alignas(cmsghdr) char control[CMSG_SPACE(sizeof(ucred))];
  int status = cli::kExitOk;
  while (!g_stop) {
    // A line of any length arrives whole: learn the next datagram's size first.
    ssize_t n = ::recv(fd, buffer.data(), buffer.size(), MSG_PEEK | MSG_TRUNC);
    // MSG_TRUNC reports the full length even beyond the buffer, and MSG_PEEK leaves the datagram
    // queued. One byte is kept for a zero, so 65536 bytes already grow the buffer to 65537.
    if (n >= 0 && static_cast<size_t>(n) >= buffer.size()) buffer.resize(static_cast<size_t>(n) + 1);
    pid_t sender = 0;
    if (n >= 0) {
      // Built after the resize, which may have moved the buffer.
      iovec iov{buffer.data(), buffer.size() - 1};
      msghdr msg{};
      msg.msg_iov = &iov;
      msg.msg_iovlen = 1;
      msg.msg_control = control;
      // recvmsg overwrites this length, so the header is set up afresh for each datagram.
      msg.msg_controllen = sizeof(control);
      n = ::recvmsg(fd, &msg, 0);
      for (cmsghdr* c = n >= 0 ? CMSG_FIRSTHDR(&msg) : nullptr; c; c = CMSG_NXTHDR(&msg, c)) {
        if (c->cmsg_level == SOL_SOCKET && c->cmsg_type == SCM_CREDENTIALS) {
          ucred cred;
          std::memcpy(&cred, CMSG_DATA(c), sizeof(cred));
          sender = cred.pid;
        }
      }
    }
    // Handles a failure of the peek and of the real read alike. EINTR goes back to the loop
    // condition, which ends the loop if a stop was asked for.
    if (n < 0) {
      if (errno == EINTR) continue;
      cli::Error(args, "recv: %s", std::strerror(errno));
      status = cli::kExitFailed;
      break;
    }
    // The string functions and regexec below need a terminated string, whatever the sender put at
    // the end.
    buffer[static_cast<size_t>(n)] = '\0';
    const std::string prefix = withPid ? "[" + std::to_string(sender) + "] " : std::string();
    // A note from a program that had to drop lines: a zero byte, then "dropped N".
    if (n > 1 && buffer[0] == '\0') {
      // For a zero byte followed by "dropped 12", note + 8 points at "12" and the output is "----
      // 12 lines dropped ----". This comes before the filter, so --grep does not hide it; other
      // datagrams that begin with a zero byte print nothing.
      const char* note = buffer.data() + 1;
      if (!std::strncmp(note, "dropped ", 8))
        std::printf("%s---- %s lines dropped ----\n", prefix.c_str(), note + 8);
      continue;
    }
    // The line carries its own terminating zero; print up to it.
    const size_t len = ::strnlen(buffer.data(), static_cast<size_t>(n));
    // Only the exact five characters count, so "RESET now" is an ordinary line.
    const bool reset = len == 5 && !std::memcmp(buffer.data(), "RESET", 5);
    // With --grep the reset marks are left out too, whatever the pattern.
    if (grep && (reset || ::regexec(&pattern, buffer.data(), 0, nullptr, 0) != 0)) continue;
    std::fputs(prefix.c_str(), stdout);
    if (reset) {
      std::fputs("---- RESET ----\n", stdout);
      continue;
    }
    std::fwrite(buffer.data(), 1, len, stdout);
    std::fputc('\n', stdout);
  }
  if (grep) ::regfree(&pattern);
  ::close(fd);
  ::unlink(path.c_str());
  return status;
}

// Has to stay below kSpec, which it copies during static initialization.
cli::RegisterCommand reg(kSpec, &run);

}  // namespace
