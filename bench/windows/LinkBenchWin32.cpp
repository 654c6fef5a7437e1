// One link exchange (LinkRead of 4 bytes + LinkProcess) against kelvo-sim.exe, beside the raw
// limit: one SendMessageTimeoutA round trip to the same window with a message the stand-in answers
// at once, without serving a block. Repetitions alternate between the two; prints the medians and
// their ratio. Under Wine only the ratio means anything.
#include <windows.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <vector>

#include "simlink/FPCuser.h"
#include "tests/support/SimTestingWin32.h"
#include "tools/kelvo-sim/SimStandIn.h"

namespace {

using Clock = std::chrono::steady_clock;

constexpr int kRepetitions = 9;
constexpr auto kRepetitionTime = std::chrono::milliseconds(500);

// Operations per second over one repetition of about kRepetitionTime.
template <class Operation>
double Rate(Operation operation) {
    const Clock::time_point start = Clock::now();
    long count = 0;
    while (Clock::now() - start < kRepetitionTime) {
        if (!operation()) {
            std::fprintf(stderr, "operation failed\n");
            std::exit(1);
        }
        ++count;
    }
    return count / std::chrono::duration<double>(Clock::now() - start).count();
}

double Median(std::vector<double> values) {
    std::sort(values.begin(), values.end());
    return values[values.size() / 2];
}

}  // namespace

int main() {
    kelvo::sim::SimProcess standIn({});
    std::uint32_t code = 0;
    if (!kelvo::LinkOpen(0, code)) {
        std::fprintf(stderr, "link open failed: code %u\n", code);
        return 1;
    }
    const HWND window = kelvo::SimWindow;
    std::uint32_t value = 0;
    auto exchange = [&] {
        return kelvo::LinkRead(0x3304, 4, &value, code) && kelvo::LinkProcess(code);
    };
    auto raw = [&] {
        DWORD_PTR answer = 0;
        return SendMessageTimeoutA(window, WM_USER + 1, 0, 0, SMTO_BLOCK, 2000, &answer) != 0;
    };
    // The raw round trip plus the window's own mapping work for the same atom, without serving.
    auto rawAttach = [&] {
        DWORD_PTR answer = 0;
        return SendMessageTimeoutA(window, kelvo::sim::kAttachOnlyMessage, kelvo::NameAtom, 0,
                                   SMTO_BLOCK, 2000, &answer) != 0 &&
               answer == 1;
    };
    Rate(exchange);  // warm-up of every path
    Rate(raw);
    Rate(rawAttach);
    std::vector<double> exchanges, raws, rawAttaches;
    for (int i = 0; i < kRepetitions; ++i) {
        exchanges.push_back(Rate(exchange));
        raws.push_back(Rate(raw));
        rawAttaches.push_back(Rate(rawAttach));
    }
    const double linkRate = Median(exchanges);
    const double rawRate = Median(raws);
    const double rawAttachRate = Median(rawAttaches);
    std::printf("link exchange (read 4 bytes + process), kelvo-sim.exe under Wine: %.0f/s\n",
                linkRate);
    std::printf("raw SendMessageTimeoutA round trip to the same window:          %.0f/s\n",
                rawRate);
    std::printf("the same round trip with the window's mapping work, unserved:   %.0f/s\n",
                rawAttachRate);
    std::printf("ratio to the raw round trip: %.2f\n", linkRate / rawRate);
    std::printf("ratio to the round trip with the mapping work: %.2f\n", linkRate / rawAttachRate);
    kelvo::LinkClose();
    return 0;
}
