// One link exchange (LinkRead of 4 bytes + LinkProcess) against the stand-in, beside the raw
// round trip over the same transport: one message frame to the stand-in's window socket and its
// answer, with no link code on either side. Prints the two rates and their ratio.
#include <benchmark/benchmark.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "bench/support/RawWindow.h"
#include "platform/core/SysUtils.h"
#include "platform/ipc/IpcRuntime.h"
#include "platform/ipc/IpcWire.h"
#include "simlink/FPCuser.h"
#include "tests/support/SimTesting.h"
#include "tools/kelvo-sim/SimStandIn.h"

namespace {

using kelvo::sim::SimStandIn;

using kelvo::bench::RawWindow;

SimStandIn* standIn = nullptr;

void BM_LinkExchange(benchmark::State& state) {
    std::uint32_t value = 0;
    std::uint32_t code = 0;
    for (auto _ : state) {
        if (!kelvo::LinkRead(0x3304, 4, &value, code) || !kelvo::LinkProcess(code)) {
            state.SkipWithError("exchange failed");
            break;
        }
        benchmark::DoNotOptimize(value);
    }
    state.SetItemsProcessed(state.iterations());
}

void BM_RawRoundTrip(benchmark::State& state) {
    RawWindow window(kelvo::ipc::WindowSocketPath(standIn->Directory(), standIn->ClassName()));
    std::uint64_t sequence = 0;
    for (auto _ : state) {
        if (!window.RoundTrip(++sequence)) {
            state.SkipWithError("round trip failed");
            break;
        }
    }
    state.SetItemsProcessed(state.iterations());
}

BENCHMARK(BM_RawRoundTrip)
    ->Unit(benchmark::kNanosecond)
    ->UseRealTime()
    ->Repetitions(9)
    ->ReportAggregatesOnly(true);
BENCHMARK(BM_LinkExchange)
    ->Unit(benchmark::kNanosecond)
    ->UseRealTime()
    ->Repetitions(9)
    ->ReportAggregatesOnly(true);

// Keeps the median rate of each benchmark for the ratio.
class RateReporter : public benchmark::ConsoleReporter {
  public:
    void ReportRuns(const std::vector<Run>& runs) override {
        for (const Run& run : runs) {
            if (run.run_type == Run::RT_Aggregate && run.aggregate_name == "median") {
                rates[run.run_name.function_name] = 1e9 / run.GetAdjustedRealTime();
            }
        }
        ConsoleReporter::ReportRuns(runs);
    }
    std::map<std::string, double> rates;
};

}  // namespace

int main(int argc, char** argv) {
    // Repetitions of the two benchmarks alternate, so that a change of machine load between them
    // does not pass for a difference; flags given on the command line come later and win.
    std::string interleave = "--benchmark_enable_random_interleaving=true";
    std::vector<char*> args{argv[0], interleave.data()};
    args.insert(args.end(), argv + 1, argv + argc);
    int count = static_cast<int>(args.size());
    benchmark::Initialize(&count, args.data());
    kelvo::sim::ScopedIpcDir dir;
    SimStandIn sim;
    standIn = &sim;
    std::uint32_t code = 0;
    if (!kelvo::LinkOpen(0, code)) {
        std::fprintf(stderr, "LinkOpen failed with code %u\n", code);
        return 1;
    }
    RateReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    kelvo::LinkClose();
    const double raw = reporter.rates["BM_RawRoundTrip"];
    const double link = reporter.rates["BM_LinkExchange"];
    if (raw > 0 && link > 0) {
        std::printf(
            "\nmedian exchanges/s: raw round trip %.0f, link exchange %.0f, "
            "link/raw %.2f\n",
            raw, link, link / raw);
    }
    benchmark::Shutdown();
    return 0;
}
