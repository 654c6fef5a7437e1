// kelvo-soak: the soak run and the fault run against the real server program and the simulator
// stand-in, on loopback ports chosen free at run time, in a temporary directory of its own.
//
// The soak run opens many panels over the nine ports; each asks in turn for values whose exact
// reply text it knows (presets of the stand-in covering every type code) for a fixed time. The
// fault run keeps a smaller load going and injects one fault per phase. Every figure and check is
// printed; the exit code is 0 only when every check held.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cinttypes>
#include <cmath>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <optional>
#include <random>
#include <sstream>

#include "tools/kelvo-soak/Run.h"

namespace kelvo::soak {
namespace {

// Prints the error, if there is one, and then the synopsis, and ends the process. Since it never
// returns, the parsing lambdas in main call it in the middle of a check and go on as if the input
// were good.
[[noreturn]] void Usage(const char* error) {
    if (error != nullptr)
        std::fprintf(stderr, "kelvo-soak: %s\n", error);
    std::fprintf(
        stderr,
        "usage: kelvo-soak [--panels N] [--soak-seconds S] [--fault-panels N]\n"
        "                  [--fault-seconds S] [--no-soak] [--no-faults]\n"
        "                  [--request-timeout-ms MS] [--fault-timeout-ms MS]\n"
        "                  [--window-limit-ms MS] [--fair FRACTION]\n"
        "                  [--server-fd-limit N] [--rss-allowance-mib N]\n"
        "                  [--check-stopped-simulator]\n"
        "                  [--scheduler-phases flooder,one-port,stopped-flooder,"
        "rows-flood|none]\n"
        "                  [--scheduler-only] [--measure-seconds S] [--stopped-flood-seconds S]\n"
        "                  [--rows-panels N] [--rows-flood-seconds S]\n"
        "                  [--rows-flood-servers window,headless] [--growth-limit-mib N]\n"
        "                  [--row-bound-ms MS] [--rows-settle-bound-ms MS]\n"
        "                  [--honest-kind KIND] [--flood-kind KIND]\n"
        "                  [--rows-flood-kind KIND] [--headless-server PATH]\n"
        "                  [--server PATH] [--sim PATH] [--keep]\n");
    // Status 2 marks a bad command line; --help passes a null error and ends with 0.
    std::exit(error != nullptr ? 2 : 0);
}

}  // namespace
}  // namespace kelvo::soak

// Reads the options over the defaults in Config, then the time scale from the environment, and
// hands the result to Run, whose Main gives the exit code. When an option is repeated, the last
// one counts.
int main(int argc, char** argv) {
    using kelvo::soak::Usage;
    kelvo::soak::Config config;
    // Takes i by reference and moves it onto the value, so the loop's own ++i then steps past it.
    // Callers that cast the result to an integer cut off the fraction: 12.7 becomes 12.
    auto number = [&](int& i) {
        if (i + 1 >= argc)
            Usage("missing value");
        char* end = nullptr;
        const double v = std::strtod(argv[++i], &end);
        // The whole word must be a number: "10x" stops at the x, an empty word moves end nowhere,
        // and both are refused, as is "-1".
        if (end == argv[i] || *end != '\0' || v < 0)
            Usage("bad number");
        return v;
    };
    // Splits a comma-separated value and accepts only names from the known list. The result
    // replaces the default, so "none" alone gives an empty list and switches the choice off. An
    // empty name between two commas counts as unknown.
    auto list = [&](int& i, const std::vector<std::string>& known) {
        if (i + 1 >= argc)
            Usage("missing value");
        std::vector<std::string> names;
        std::stringstream text(argv[++i]);
        for (std::string name; std::getline(text, name, ',');) {
            // Skipped rather than treated as an end, so "none,flooder" still gives flooder.
            if (name == "none")
                continue;
            if (std::find(known.begin(), known.end(), name) == known.end())
                Usage(("unknown name " + name).c_str());
            names.push_back(name);
        }
        return names;
    };
    // Turns a panel kind's name into its index by comparing it with the Section text of each kind.
    // The match is exact, upper and lower case included. No return follows the last Usage because
    // that call does not come back.
    auto kind = [&](int& i) {
        if (i + 1 >= argc)
            Usage("missing value");
        const std::string name = argv[++i];
        for (int k = 0; k < kelvo::soak::kKindCount; ++k) {
            if (kelvo::soak::Section(k) == name)
                return k;
        }
        Usage(("unknown panel kind " + name).c_str());
    };
    // The index moves inside the branches too: an option with a value consumes two words. The
    // options that test i + 1 < argc themselves fall through to "unknown argument" when their
    // value is missing.
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        // Small values are raised rather than refused: --panels 4 runs with 9, the number of ports
        // the soak run covers. Other options below have a floor of 9 or 1 in the same way.
        if (a == "--panels")
            config.Panels = std::max(9, static_cast<int>(number(i)));
        else if (a == "--soak-seconds")
            config.SoakSeconds = static_cast<int>(number(i));
        else if (a == "--fault-panels")
            config.FaultPanels = std::max(9, static_cast<int>(number(i)));
        else if (a == "--fault-seconds")
            config.FaultSeconds = std::max(1, static_cast<int>(number(i)));
        else if (a == "--request-timeout-ms")
            config.RequestTimeoutMs = static_cast<int>(number(i));
        else if (a == "--fault-timeout-ms")
            config.FaultTimeoutMs = static_cast<int>(number(i));
        else if (a == "--window-limit-ms")
            config.WindowLimitMs = static_cast<int>(number(i));
        else if (a == "--fair")
            config.Fair = number(i);
        else if (a == "--rss-allowance-mib")
            config.RssAllowanceMiB = static_cast<long>(number(i));
        else if (a == "--server-fd-limit")
            config.ServerFdLimit = static_cast<rlim_t>(number(i));
        else if (a == "--no-soak")
            config.Soak = false;
        else if (a == "--no-faults")
            config.Faults = false;
        else if (a == "--check-stopped-simulator")
            config.CheckStoppedSimulator = true;
        else if (a == "--scheduler-only")
            config.SchedulerOnly = true;
        else if (a == "--scheduler-phases")
            config.SchedulerPhases =
                list(i, {"flooder", "one-port", "stopped-flooder", "rows-flood"});
        else if (a == "--rows-flood-servers")
            config.RowsFloodServers = list(i, {"window", "headless"});
        else if (a == "--measure-seconds")
            config.MeasureSeconds = std::max(1, static_cast<int>(number(i)));
        else if (a == "--stopped-flood-seconds")
            config.StoppedFloodSeconds = std::max(1, static_cast<int>(number(i)));
        else if (a == "--rows-panels")
            config.RowsPanels = std::max(9, static_cast<int>(number(i)));
        else if (a == "--rows-flood-seconds")
            config.RowsFloodSeconds = std::max(1, static_cast<int>(number(i)));
        else if (a == "--growth-limit-mib")
            config.GrowthLimitMiB = static_cast<long>(number(i));
        else if (a == "--row-bound-ms")
            config.RowBoundMs = static_cast<int>(number(i));
        else if (a == "--rows-settle-bound-ms")
            config.RowsSettleBoundMs = static_cast<int>(number(i));
        else if (a == "--honest-kind")
            config.HonestKind = kind(i);
        else if (a == "--flood-kind")
            config.FloodKind = kind(i);
        else if (a == "--rows-flood-kind")
            config.RowsFloodKind = kind(i);
        else if (a == "--headless-server" && i + 1 < argc)
            config.Headless = argv[++i];
        else if (a == "--help")
            Usage(nullptr);
        else if (a == "--keep")
            config.Keep = true;
        else if (a == "--server" && i + 1 < argc)
            config.Server = argv[++i];
        else if (a == "--sim" && i + 1 < argc)
            config.Sim = argv[++i];
        else
            Usage(("unknown argument " + a).c_str());
    }
    // Applied after the options, so it stretches limits given on the command line as well as the
    // defaults. With a scale of 2, a limit of 500 ms becomes 1000 ms. Only the millisecond limits
    // in the list are multiplied; the lengths of the phases in seconds stay as given.
    if (const char* scale = std::getenv("KELVO_TIME_SCALE")) {
        char* end = nullptr;
        const double value = std::strtod(scale, &end);
        // A scale that is malformed or below 1 is passed over without a message, so the variable
        // can lengthen the limits but not shorten them.
        if (end != scale && *end == '\0' && value >= 1) {
            config.TimeScale = value;
            for (int* ms : {&config.RequestTimeoutMs, &config.FaultTimeoutMs, &config.WindowLimitMs,
                            &config.HangWindowLimitMs, &config.RecoveryLimitMs, &config.RowBoundMs,
                            &config.RowsSettleBoundMs})
                *ms = static_cast<int>(*ms * value);
        }
    }
    // Without this, a write to a connection that the other end has closed would kill the whole
    // run; ignored, the write fails with EPIPE instead. It has to be set before Run opens its
    // first connection.
    std::signal(SIGPIPE, SIG_IGN);
    return kelvo::soak::Run(config).Main();
}
