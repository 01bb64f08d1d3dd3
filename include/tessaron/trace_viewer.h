// The trace log's viewer end: every control of every process of this user sends its trace lines as
// datagrams (one NUL-terminated line each) to a Unix socket at this path when a viewer is bound there.
// A viewer binds a SOCK_DGRAM socket to the path and reads; controls connect to it when they are made.
#pragma once

#include <string>

#include "tessaron/export.h"

namespace tessaron {

// "$XDG_RUNTIME_DIR/TraceIt", else "/tmp/tessaron-UID/TraceIt" (the folder is made with mode 0700 and
// refused when someone else owns it or others may write to it); "" when there is no usable folder.
TESSARON_API std::string TraceViewerSocketPath();

// This process's trace log looks for a viewer at that path now, as it does when a control is made: after
// a viewer bound (or closed) its socket, the lines go to it (or stop). True when a viewer is there.
TESSARON_API bool ConnectTraceViewer();

}  // namespace tessaron
