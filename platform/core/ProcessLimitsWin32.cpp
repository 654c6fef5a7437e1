#include <malloc.h>

#include <climits>

#include "platform/core/ProcessLimits.h"

namespace kelvo {

long long RaiseDescriptorLimit() {
    // Sockets on Windows are kernel handles, not C runtime descriptors: no per-process count caps
    // them (only memory does), so there is nothing to raise and no limit to report.
    return LLONG_MAX;
}

void ReleaseFreeMemory() {
    // Compacts the C runtime's heap and gives its free pages back; a heap that cannot be compacted
    // stays as it is, which only costs memory.
    ::_heapmin();
}

}  // namespace kelvo
