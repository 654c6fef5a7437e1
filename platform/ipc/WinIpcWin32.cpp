// The two calls of the IPC layer that Win32 itself lacks; everything else is the real API.
#include "platform/ipc/WinIpc.h"

namespace kelvo {

SIZE_T ViewSize(LPCVOID base) {
    MEMORY_BASIC_INFORMATION region{};
    if (base == nullptr || VirtualQuery(base, &region, sizeof region) == 0 ||
        region.AllocationBase != base) {
        return 0;
    }
    // A view is one allocation whose pages all have the same protection, so from its base the
    // region is the whole view.
    return region.RegionSize;
}

bool MappingIsCurrent(HANDLE) {
    // An open handle or view keeps the name alive on Windows, so a mapping held here would stop
    // its creator from making the name again after a close (kMappingHeldKeepsName). Holders let
    // it go after each message; one that kept it is told to open it afresh.
    return false;
}

}  // namespace kelvo
