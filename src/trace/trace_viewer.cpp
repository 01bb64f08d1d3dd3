// The public side of the trace log's viewer end.
#include "tessaron/trace_viewer.h"

#include "trace/trace_it.h"

namespace tessaron {

std::string TraceViewerSocketPath() { return TraceIt::ViewerPath(); }

bool BindTraceViewerSocket(int fd, const std::string& path) { return TraceIt::BindViewer(fd, path) == 0; }

bool ConnectTraceViewer() { return g_TraceIt.Connect() != FALSE; }

}  // namespace tessaron
