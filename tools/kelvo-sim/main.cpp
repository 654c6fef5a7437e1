// kelvo-sim: the simulator stand-in as a program, for scripts, tests and panel developers.
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "platform/core/ProcessLimits.h"
#include "platform/core/StopSignal.h"
#include "platform/core/SysUtils.h"
#include "tools/kelvo-sim/SimFlightGear.h"
#include "tools/kelvo-sim/SimStandIn.h"

int main(int argc, char** argv) {
    using kelvo::sim::ParseArguments;
    using kelvo::sim::UsageText;
    kelvo::RaiseDescriptorLimit();

    kelvo::sim::ParsedArguments parsed;
    try {
        parsed = ParseArguments(std::vector<std::string>(argv + 1, argv + argc));
    } catch (const kelvo::Exception& error) {
        std::fprintf(stderr, "kelvo-sim: %s\n%s", error.what(), UsageText().c_str());
        // Exit code 2 means bad arguments; a simulator that could not be set up gives 1 below.
        return 2;
    }
    if (parsed.help) {
        std::fputs(UsageText().c_str(), stdout);
        return 0;
    }

    // Before any thread starts, so that only its watcher takes the stop signals.
    kelvo::StopSignal stop;

    // With a source given, that function runs the program to its end and supplies the exit code;
    // the ready line below is not printed here.
    if (!parsed.options.source.empty()) {
        return kelvo::sim::RunFlightGearSource(parsed.options, stop);
    }

    std::unique_ptr<kelvo::sim::SimStandIn> sim;
    try {
        sim = std::make_unique<kelvo::sim::SimStandIn>(parsed.options);
    } catch (const kelvo::Exception& error) {
        std::fprintf(stderr, "kelvo-sim: %s\n", error.what());
        return 1;
    }
    // SimProcess looks for this prefix at the very start of standard output, so nothing may be
    // printed before it.
    std::printf("kelvo-sim ready: class %s, directory %s%s\n", sim->ClassName().c_str(),
                sim->Directory().c_str(), parsed.options.flight ? ", flight model on" : "");
    // Output to a pipe is buffered in blocks, so without the flush a waiting test would not see
    // the line until exit.
    std::fflush(stdout);

    stop.Wait();
    // Torn down first, so that the last line is printed after the simulator is gone.
    sim.reset();
    std::printf("kelvo-sim stopped\n");
    return 0;
}
