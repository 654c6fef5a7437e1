#include "platform/core/ProcessLimits.h"

#include <sys/resource.h>

#include <algorithm>
#include <climits>
#if defined(__GLIBC__)
#include <malloc.h>
#endif

namespace kelvo {

long long RaiseDescriptorLimit() {
#if defined(__GLIBC__) && !defined(__SANITIZE_ADDRESS__) && !defined(__SANITIZE_THREAD__)
    // A fixed trim threshold (glibc's starting value). Left to itself glibc raises it, up to
    // 64 MiB, after freeing large blocks; a connection thread's pool then keeps the free top left
    // by a burst of received data resident for good, and ReleaseFreeMemory cannot hand it back:
    // malloc_trim frees pages inside the pools but shrinks only the main one's top.
    ::mallopt(M_TRIM_THRESHOLD, 128 * 1024);
#endif
    rlimit limit{};
    if (::getrlimit(RLIMIT_NOFILE, &limit) != 0) {
        return -1;
    }
    if (limit.rlim_cur < limit.rlim_max) {
        rlimit raised = limit;
        raised.rlim_cur = limit.rlim_max;
        if (::setrlimit(RLIMIT_NOFILE, &raised) == 0) {
            limit = raised;
        }
    }
    // No limit (RLIM_INFINITY, all bits set) reads as the largest number.
    return static_cast<long long>(std::min<rlim_t>(limit.rlim_cur, static_cast<rlim_t>(LLONG_MAX)));
}

void ReleaseFreeMemory() {
    // Under the sanitizers their own allocator serves every allocation, and glibc's pools, which
    // the call walks, were never set up.
#if defined(__GLIBC__) && !defined(__SANITIZE_ADDRESS__) && !defined(__SANITIZE_THREAD__)
    ::malloc_trim(0);
#endif
}

}  // namespace kelvo
