// The trace: with KELVO_TRACE set, the programs write what they show and do to standard output,
// one line each, for scripts and end-to-end tests that cannot look at a window. Every front-end
// writes the same lines for the same changes.
#pragma once

#include <string>

namespace kelvo {

// True when KELVO_TRACE is set (read once). Any thread.
bool TraceEnabled();
// Writes one line and flushes it when tracing is on. Any thread.
void Trace(const std::string& line);

}  // namespace kelvo
