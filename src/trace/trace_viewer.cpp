// The public name of the viewer's socket path.
#include "tessaron/trace_viewer.h"

#include "trace/trace_it.h"

namespace tessaron {

std::string TraceViewerSocketPath() { return TraceIt::ViewerPath(); }

}  // namespace tessaron
