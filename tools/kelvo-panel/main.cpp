// kelvo-panel: asks a KELVO server for values the way a panel program does, for trying a setup,
// for panel developers and for scripts. See UsageText below (also `kelvo-panel --help`).
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "settings/PanelCatalogue.h"
#include "tools/kelvo-panel/LiveCommand.h"
#include "tools/kelvo-panel/PanelClient.h"

namespace {

using namespace std::chrono;
using kelvo::PanelClient;
using kelvo::PanelClientError;

// Exit codes, so that a script can tell the cases apart.
enum ExitCode {
    // These numbers are also spelled out in the help text above main's options, so a changed or
    // added value has to be changed there too.
    kAllReplied = 0,
    kSomeUnanswered = 1,
    kBadArguments = 2,
    kCannotConnect = 3,
    kConnectionLost = 4,
};

// The panel ports' part of the help; the live commands' part goes in at %LIVE%.
constexpr const char* kPanelUsage =
    R"(usage: kelvo-panel [--host HOST] (--port PORT | --kind KIND) [--timeout MS]
                   [--repeat N] [--watch RATE] REQUEST...
       kelvo-panel --kinds
       kelvo-panel --live [--host HOST] [--port PORT] [--timeout MS] COMMAND...

Asks a KELVO server for simulator values the way a panel program does: each REQUEST
("offset,size,type") is sent with its NUL byte, and the reply is printed on a line of its own.

  --host HOST     server address or name (default 127.0.0.1)
  --port PORT     the panel kind's port
  --kind KIND     the kind's default port: engine 3003, altimeter 3004, pfd 3005,
                  vertical (or variometer) 3006, speed 3007, ehsi 3008, oilfuel 3009,
                  voradf 3010, clock 3011
  --timeout MS    how long to wait for each reply (default 2000); a request without a reply
                  prints "no reply"
  --repeat N      ask the whole list N times (default 1); with --watch, N rounds
  --watch RATE    ask the list RATE times a second (0.1 to 100) and redraw the values in place,
                  until Ctrl-C; without a terminal, one line per round
  --kinds         print the panel kinds, one line each: the settings file's section and the
                  default port ("ENGINE 3003"), in the order the server lists them; for scripts
  --help          this text

REQUEST is offset,size,type: offset and size decimal or hexadecimal ($, x or 0x prefix), type
1 signed 32-bit, 2 double, 3 unsigned 8-bit, 4 signed 16-bit, 5 unsigned 32-bit, 6 unsigned
32-bit on the engine and pfd ports and 16-bit elsewhere, 7 text.
%LIVE%
Exit codes: 0 every request was answered (or --watch stopped by Ctrl-C), 1 some request got
no reply (--live: an error answer, or none), 2 bad arguments, 3 cannot connect (refused,
unknown host), 4 the server closed or reset the connection.

Examples:
  kelvo-panel --kind altimeter 0x0574,4,1 0x0330,2,6     altitude in metres, QNH in hPa x 16
  kelvo-panel --port 3005 --timeout 500 0x0580,4,6       heading, giving up after 0.5 s
  kelvo-panel --kind clock --watch 2 0x0238,1,3 0x0239,1,3 0x023A,1,3
  kelvo-panel --kind engine 0x3304,4,5 >/dev/null && echo "server and simulator answer"
  kelvo-panel --live get 0x0574,4,1 0x0330,2,6           the same two from the live port
  kelvo-panel --live sub 0x0574,4,1 --hz 5               altitude as it changes, until Ctrl-C
  kelvo-panel --live set 0x0330,2,6 16208                QNH 1013.00 hPa, where writes are on
  kelvo-panel --live status --pretty                     what the server counts, and why
)";

// The text is assembled on the first call and kept for later ones. The marker must stay in
// kPanelUsage: without it find returns npos and replace throws std::out_of_range, even for a plain
// --help.
const std::string& Usage() {
    static const std::string kText = [] {
        std::string usage = kPanelUsage;
        const std::string mark = "%LIVE%";
        usage.replace(usage.find(mark), mark.size(), kelvo::kLiveUsage);
        return usage;
    }();
    return kText;
}

// Returns the exit code, so main can write "return Usage(...)" for a bad argument. The text goes
// to stderr, which keeps it out of the replies a script reads from stdout; --help prints the same
// text to stdout.
int Usage(const std::string& problem) {
    std::fprintf(stderr, "kelvo-panel: %s\n\n%s", problem.c_str(), Usage().c_str());
    return kBadArguments;
}

// Decimal only, and the whole text must be used up: "12" gives 12, while "12ms", "0x10" and ""
// give nothing. Both min and max are themselves accepted.
std::optional<long> ParseNumber(const std::string& text, long min, long max) {
    char* end = nullptr;
    // strtol sets errno on overflow but does not clear it on success, so a value left by an
    // earlier call would make a good number look bad.
    errno = 0;
    const long value = std::strtol(text.c_str(), &end, 10);
    if (errno != 0 || end == text.c_str() || *end != '\0' || value < min || value > max) {
        return std::nullopt;
    }
    return value;
}

// Takes the name by value because it is rewritten into the spelling searched for: capitals, with
// '-' and '/' removed. "oil/fuel" and "OilFuel" are both looked up as OILFUEL. A name that matches
// no section gives nothing, which main reports as an unknown kind.
std::optional<std::uint16_t> KindPort(std::string name) {
    for (char& c : name) {
        // The cast to unsigned char matters: toupper is undefined for a negative char, which a
        // non-ASCII byte can be.
        c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    }
    if (name == "VARIOMETER") {
        name = "VERTICAL";
    }
    std::erase(name, '-');
    std::erase(name, '/');
    for (const auto& row : kelvo::PanelCatalogue) {
        if (row.Section == name) {
            // The catalogue holds the port as text. stoi throws if a row's text does not start
            // with a number, so each row needs a numeric default port.
            return static_cast<std::uint16_t>(std::stoi(std::string(row.DefaultPort)));
        }
    }
    return std::nullopt;
}

// What a failure to reach the server means, in words a panel author can act on.
std::string Explain(const PanelClientError& error, const std::string& host, long port) {
    const std::string where = host + ":" + std::to_string(port);
    switch (error.GetKind()) {
        case PanelClientError::Kind::kRefused:
            return "connection refused at " + where +
                   ": nothing listens there (server not running, or the kind not enabled on "
                   "that port)";
        case PanelClientError::Kind::kClosed:
            return "the server at " + where + " closed the connection";
        case PanelClientError::Kind::kReset:
            return "the server at " + where + " reset the connection";
        // The remaining kinds, among them kResolve and kConnect, keep the message the client put
        // in the error.
        default:
            return error.what();
    }
}

// Splits failures into "never got through" (3) and "had a connection and lost it" (4). A kind not
// listed here counts as lost, so a new kind of connect failure needs a case of its own.
int ExitCodeFor(const PanelClientError& error) {
    switch (error.GetKind()) {
        case PanelClientError::Kind::kResolve:
        case PanelClientError::Kind::kRefused:
        case PanelClientError::Kind::kConnect:
            return kCannotConnect;
        default:
            return kConnectionLost;
    }
}

// Written by the signal handler and read by RunWatch's loops, hence atomic. Nothing sets it back
// to false.
std::atomic<bool> stopRequested{false};

void OnStop(int) {
    stopRequested = true;
}

struct Options {
    std::string Host = "127.0.0.1";
    // -1 means no port was given. main turns that away before RunOnce or RunWatch starts, so the
    // later narrowing to 16 bits sees only 1 to 65535 or a catalogue port.
    long Port = -1;
    long TimeoutMs = 2000;
    long Repeat = 0;  // 0: once, or until stopped with --watch
    // 0 means no --watch. The option's own lower limit is 0.1, so main can use "above 0" to choose
    // between the two ways of running.
    double WatchRate = 0;
    std::vector<std::string> Requests;
};

// Asks each request once on `client`, which is reopened after a request went unanswered: a late
// reply would otherwise be taken for the next request's.
class Asker {
  public:
    explicit Asker(const Options& options) : options_(options) {}

    // The replies (nothing where none came). Raises PanelClientError.
    std::vector<std::optional<std::string>> Round() {
        // One entry is added per request, answered or not, so entry i belongs to request i. If an
        // error is thrown part way, the replies gathered so far in this round are lost with the
        // vector.
        std::vector<std::optional<std::string>> replies;
        for (const std::string& request : options_.Requests) {
            // Connects on first use, and again after a reset, so both the first request and one
            // that follows an unanswered one can raise a connect error. Otherwise one connection
            // serves every request and round.
            if (!client_) {
                client_.emplace(options_.Host, static_cast<std::uint16_t>(options_.Port));
            }
            replies.push_back(client_->Ask(request, milliseconds(options_.TimeoutMs)));
            if (!replies.back()) {
                client_.reset();
            }
        }
        return replies;
    }
    // For use after Round has thrown: the failed client may still be held, and only an empty
    // client_ makes the next Round connect afresh.
    void Drop() { client_.reset(); }

  private:
    // A reference, not a copy: the Options object must outlive the Asker. Both runners receive
    // theirs from main, where it lives until the program ends.
    const Options& options_;
    std::optional<PanelClient> client_;
};

int RunOnce(const Options& options) {
    Asker asker(options);
    int code = kAllReplied;
    const long rounds = options.Repeat > 0 ? options.Repeat : 1;
    try {
        for (long r = 0; r < rounds; ++r) {
            // Round asks the whole list before the first reply is printed, so a connection lost at
            // the third request prints nothing of that round, though earlier rounds are already
            // out.
            for (const auto& reply : asker.Round()) {
                std::cout << (reply ? *reply : std::string("no reply")) << '\n';
                if (!reply) {
                    // Sticks for the rest of the run: one missing reply in any round makes the
                    // exit code 1, unless a connection error ends the run first.
                    code = kSomeUnanswered;
                }
            }
        }
    } catch (const PanelClientError& error) {
        // Pushes out the replies already gathered before the error text, so they appear in order
        // when both streams go to the same place.
        std::cout.flush();
        std::fprintf(stderr, "kelvo-panel: %s\n",
                     Explain(error, options.Host, options.Port).c_str());
        return ExitCodeFor(error);
    }
    std::cout.flush();
    return code;
}

// Polls the list until stopped. On a terminal the values are redrawn in place; otherwise each
// round is one line. A lost server is shown and sought again every round.
int RunWatch(const Options& options) {
    // Handlers are set only for watching. RunOnce leaves the default action, so there Ctrl-C ends
    // the process directly.
    std::signal(SIGINT, OnStop);
    std::signal(SIGTERM, OnStop);
    const bool terminal = ::isatty(STDOUT_FILENO) != 0;
    // The rate is turned into whole clock ticks: 2 a second gives 500 ms. The accepted range of
    // 0.1 to 100 keeps the period between 10 s and 10 ms.
    const auto period =
        duration_cast<steady_clock::duration>(duration<double>(1.0 / options.WatchRate));
    // Longest request, used to line up the values: next to a request of 10 characters, one of 8
    // gets 2 extra spaces.
    std::size_t width = 0;
    for (const std::string& request : options.Requests) {
        width = std::max(width, request.size());
    }

    Asker asker(options);
    int code = kAllReplied;
    bool drawn = false;
    auto next = steady_clock::now();
    for (long round = 0; !stopRequested && (options.Repeat == 0 || round < options.Repeat);
         ++round) {
        std::vector<std::optional<std::string>> replies;
        std::string status;
        try {
            replies = asker.Round();
            // Set afresh each round, unlike in RunOnce: when --repeat ends the watch, the exit
            // code describes the last round only.
            code = kAllReplied;
            for (const auto& reply : replies) {
                if (!reply) {
                    code = kSomeUnanswered;
                }
            }
        } catch (const PanelClientError& error) {
            asker.Drop();
            status = Explain(error, options.Host, options.Port);
            code = ExitCodeFor(error);
        }
        // After an error the vector is still empty, because the assignment from Round never took
        // place. Filling it with empty entries lets the drawing below index it by request.
        replies.resize(options.Requests.size());
        if (terminal) {
            std::string screen;
            if (drawn) {  // back to the first line of the last drawing
                // A drawing is one heading plus one line per request, so 3 requests mean moving up
                // 4 lines. A line added to the drawing must be added to this count.
                screen += "\x1b[" + std::to_string(options.Requests.size() + 1) + "A";
            }
            char head[128];
            // snprintf cuts the heading at 127 characters, so a long host name shortens it instead
            // of overrunning the buffer. The error text is appended afterwards and is not cut.
            std::snprintf(head, sizeof head, "%s:%ld, round %ld, every %.0f ms",
                          options.Host.c_str(), options.Port, round + 1,
                          1000.0 / options.WatchRate);
            screen +=
                "\r\x1b[2K" + std::string(head) + (status.empty() ? "" : ": " + status) + "\n";
            for (std::size_t i = 0; i < options.Requests.size(); ++i) {
                // Each line is erased before it is rewritten, so a shorter value leaves no tail of
                // the longer one. "no reply" marks a single unanswered request; "-" marks a round
                // that failed as a whole, with the reason in the heading.
                screen += "\r\x1b[2K  " + options.Requests[i] +
                          std::string(width - options.Requests[i].size(), ' ') + "  " +
                          (replies[i]       ? *replies[i]
                           : status.empty() ? "no reply"
                                            : "-") +
                          "\n";
            }
            std::fputs(screen.c_str(), stdout);
            drawn = true;
        } else {
            std::string line;
            for (std::size_t i = 0; i < replies.size(); ++i) {
                line += (i ? "\t" : "") + (replies[i] ? *replies[i] : std::string("no reply"));
            }
            // A failed round prints its reason in place of the values, so there is still one line
            // per round.
            std::printf("%s\n", status.empty() ? line.c_str() : status.c_str());
        }
        // Output to a pipe or file is buffered in blocks; without the flush a reader would get the
        // rounds late and in bunches.
        std::fflush(stdout);
        // Adds to the planned time, not to the present one, so the time spent asking does not
        // stretch the interval: at 2 a second, a round that took 120 ms is followed by a wait of
        // 380 ms.
        next += period;
        // Short naps, so Ctrl-C ends a slow watch at once.
        while (!stopRequested && steady_clock::now() < next) {
            std::this_thread::sleep_for(
                std::min<steady_clock::duration>(next - steady_clock::now(), milliseconds(50)));
        }
        // With a 500 ms period, a round of 800 ms keeps the plan and the next starts at once, but
        // one of 1300 ms is over a period late and the plan restarts from now.
        if (steady_clock::now() > next + period) {
            next = steady_clock::now();  // fell behind (slow replies): do not rush to catch up
        }
    }
    // A stop by signal counts as success, even if the last round failed.
    return stopRequested ? kAllReplied : code;
}

}  // namespace

int main(int argc, char** argv) {
    // The live port speaks lines, not NUL-ended requests: its commands have options of their own.
    const std::vector<std::string> args(argv + 1, argv + argc);
    // --live may stand anywhere on the line. It is looked for before the options below are read,
    // because they would reject the live commands' own options, such as --hz, as unknown.
    if (std::find(args.begin(), args.end(), "--live") != args.end()) {
        std::vector<std::string> live;
        for (const std::string& arg : args) {
            if (arg == "--help" || arg == "-h") {
                std::fputs(Usage().c_str(), stdout);
                return 0;
            }
            // All other words, --host and --port included, are passed on in their order, and
            // RunLiveCommand's result becomes the exit code.
            if (arg != "--live") {
                live.push_back(arg);
            }
        }
        return kelvo::RunLiveCommand(live, Usage());
    }
    Options options;
    std::optional<std::uint16_t> kindPort;
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        // Moves i past the word it takes, so the loop does not read that word again as a request.
        // It takes the next word whatever it looks like, and gives nothing at the end of the line.
        auto value = [&]() -> std::optional<std::string> {
            if (i + 1 >= argc) {
                return std::nullopt;
            }
            return std::string(argv[++i]);
        };
        if (arg == "--help" || arg == "-h") {
            std::fputs(Usage().c_str(), stdout);
            return 0;
        }
        if (arg == "--kinds") {
            // Scripts write settings files from this, so they never list the kinds themselves.
            for (const auto& row : kelvo::PanelCatalogue) {
                std::cout << row.Section << ' ' << row.DefaultPort << '\n';
            }
            return 0;
        }
        const bool takesValue = arg == "--host" || arg == "--port" || arg == "--kind" ||
                                arg == "--timeout" || arg == "--repeat" || arg == "--watch";
        std::optional<std::string> text;
        if (takesValue && !(text = value())) {
            return Usage(arg + " needs a value");
        }
        if (arg == "--host") {
            options.Host = *text;
        } else if (arg == "--port") {
            const auto port = ParseNumber(*text, 1, 65535);
            if (!port) {
                return Usage("--port needs a number from 1 to 65535, not \"" + *text + "\"");
            }
            options.Port = *port;
        } else if (arg == "--kind") {
            kindPort = KindPort(*text);
            if (!kindPort) {
                return Usage("unknown panel kind \"" + *text + "\"");
            }
        } else if (arg == "--timeout") {
            const auto ms = ParseNumber(*text, 1, 3600000);
            if (!ms) {
                return Usage("--timeout needs milliseconds from 1 to 3600000");
            }
            options.TimeoutMs = *ms;
        } else if (arg == "--repeat") {
            const auto n = ParseNumber(*text, 1, 1000000000);
            if (!n) {
                return Usage("--repeat needs a count from 1");
            }
            options.Repeat = *n;
        } else if (arg == "--watch") {
            // The test below is written as "not at least 0.1" because strtod accepts "nan", for
            // which every comparison is false; "inf" fails the upper limit.
            char* end = nullptr;
            options.WatchRate = std::strtod(text->c_str(), &end);
            if (end == text->c_str() || *end != '\0' || !(options.WatchRate >= 0.1) ||
                options.WatchRate > 100) {
                return Usage("--watch needs a rate from 0.1 to 100 a second");
            }
        } else if (arg.size() > 1 && arg[0] == '-' &&
                   !std::isdigit(static_cast<unsigned char>(arg[1])) && arg[1] != '$') {
            // A dash followed by a digit, or a dash alone, does not come here but is taken as a
            // request.
            return Usage("unknown option \"" + arg + "\"");
        } else {
            // Requests are kept as typed, with no check of their form here.
            options.Requests.push_back(arg);
        }
    }
    // Decided after the loop so that --port and --kind are compared whichever comes first. Giving
    // both is refused, even if they name the same port.
    if (options.Port < 0 && kindPort) {
        options.Port = *kindPort;
    } else if (options.Port >= 0 && kindPort) {
        return Usage("give --port or --kind, not both");
    }
    if (options.Port < 0) {
        return Usage("which port? give --port PORT or --kind KIND");
    }
    if (options.Requests.empty()) {
        return Usage("no request given");
    }
    return options.WatchRate > 0 ? RunWatch(options) : RunOnce(options);
}
