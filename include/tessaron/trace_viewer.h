// The trace log's viewer end: every control of every process of this user sends its trace lines as
// datagrams (one NUL-terminated line each) to a Unix socket at this path when a viewer is bound there.
// A viewer binds a SOCK_DGRAM socket to the path and reads; controls connect to it when they are made.
#pragma once

#include <string>

#include "tessaron/export.h"

namespace tessaron {

// "$XDG_RUNTIME_DIR/TraceIt" when that folder is ours and neither the group nor others may write to it,
// else "/tmp/tessaron-UID/TraceIt" (the folder is made with mode 0700 and refused when someone else owns
// it or others may enter it); "" when there is no usable folder. Senders and viewers find the same path.
TESSARON_API std::string TraceViewerSocketPath();

// Binds fd, an AF_UNIX SOCK_DGRAM socket, at path (TraceViewerSocketPath()) with the socket file's mode
// 0600 whatever the process's umask, so that no other user can send lines to it. False with errno as
// bind(2) sets it (EADDRINUSE when a socket file is already there).
TESSARON_API bool BindTraceViewerSocket(int fd, const std::string& path);

// This process's trace log looks for a viewer at that path now, as it does when a control is made: after
// a viewer bound (or closed) its socket, the lines go to it (or stop). True when a viewer is there.
TESSARON_API bool ConnectTraceViewer();

}  // namespace tessaron
