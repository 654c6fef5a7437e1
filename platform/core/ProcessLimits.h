// Limits of the process that the server sets for itself at start.
#pragma once

namespace kelvo {

// Raises the soft limit on open descriptors to the hard limit, so that many panels and a burst of
// connections do not run the process out of descriptors at the conservative default (often 1024).
// Best effort: when the limit cannot be read or changed, it stays as it was. Returns the soft
// limit in force afterwards (-1 when it cannot be read; a very large number means none). Where the
// allocator has one, it also fixes the threshold above which freed memory at the top of a pool goes
// back to the system, so that a burst's memory does not stay resident after it.
long long RaiseDescriptorLimit();

// Hands memory that the allocator keeps free back to the system. Bursts of requests leave freed
// buffers spread over the allocator's per-thread pools, which it would keep resident; called when
// a server has no connection left, so the server returns to its baseline when panels leave. Any
// thread; a no-op where the allocator has no such call.
void ReleaseFreeMemory();

}  // namespace kelvo
