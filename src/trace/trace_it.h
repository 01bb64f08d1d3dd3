// The trace log. Every layer writes short lines ("VFW - Start", "ImageClass - Init 0 ") to it; each line
// goes, the moment it is written, to a viewer: a Unix datagram socket named "TraceIt" in the user's
// runtime directory ($XDG_RUNTIME_DIR, else a private per-user directory under /tmp). One datagram per
// line, the terminating zero byte included. `tessaron trace` is the viewer. After lines were dropped
// because the viewer did not read, the next line that reaches it is followed by a note: a datagram of
// a zero byte, "dropped N" and a zero byte.
//
// The log is active exactly when a viewer was there at the last `Connect` (the control's construction
// calls it). Inactive, a Write costs one test of a flag. Thread-safe: lines from several threads are
// sent whole, one datagram each.
#pragma once

#include <locale.h>

#include <atomic>
#include <mutex>
#include <string>

#include "platform/unique_fd.h"
#include "tessaron/export.h"
#include "tessaron/types.h"

namespace tessaron {

class TESSARON_API TraceIt {
 public:
  TraceIt();
  ~TraceIt();
  TraceIt(const TraceIt&) = delete;
  TraceIt& operator=(const TraceIt&) = delete;

  // Looks for the viewer; sets m_bActive to whether one is there.
  BOOL Connect();
  // Sends the bare line "RESET" (6 bytes with its zero), no time stamp.
  void Reset();
  // Time stamp, one blank, the text.
  void Write(const char* text);
  // "%s %d " and "%s %s ".
  void Write(const char* label, long value);
  void Write(const char* label, int value) { Write(label, static_cast<long>(value)); }
  void Write(const char* label, const char* text);
  void Write(const std::string& text) { Write(text.c_str()); }

  bool IsActive() const { return m_bActive.load(std::memory_order_relaxed); }

  // Where the viewer's socket lives for this user: $XDG_RUNTIME_DIR when it is a folder we own that the
  // group and others may not write to, else /tmp/tessaron-UID (made with mode 0700 when missing, refused
  // when someone else owns it or others may enter it); "" when there is no such folder.
  static std::string ViewerPath();
  // Binds fd (an AF_UNIX datagram socket) at path with the socket file's mode 0600 whatever the umask.
  // 0, or -1 with errno (EADDRINUSE when a socket file is there).
  static int BindViewer(int fd, const std::string& path);

 private:
  void Send(const char* line, size_t bytesWithZero);

  std::atomic<BOOL> m_bActive{FALSE};
  BOOL m_bTimeStamp = TRUE;
  std::mutex m_mutex;  // guards the socket and the send of one line
  UniqueFd m_socket;
  bool m_stalled = false;       // the viewer's queue stayed full for a whole wait
  unsigned long m_dropped = 0;  // lines dropped since the viewer last took one
  std::string m_viewerPath;
  locale_t m_timeLocale = static_cast<locale_t>(0);  // the user's LC_TIME, for the time stamps
};

// The module's one instance, shared by every control in the process.
TESSARON_API TraceIt& traceIt();
#define g_TraceIt (::tessaron::traceIt())

}  // namespace tessaron
