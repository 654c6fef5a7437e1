#include "app/UTrace.h"

#include <cstdio>
#include <cstdlib>

namespace kelvo {

bool TraceEnabled() {
    static const bool kEnabled = std::getenv("KELVO_TRACE") != nullptr;
    return kEnabled;
}

void Trace(const std::string& line) {
    if (!TraceEnabled()) {
        return;
    }
    std::printf("%s\n", line.c_str());
    std::fflush(stdout);
}

}  // namespace kelvo
