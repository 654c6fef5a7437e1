// kelvo-cockpit: a small live instrument view in the terminal. Every value comes through the panel
// protocol from the port of its panel kind, as real panels get it, so it shows the whole chain
// working: simulator, link, servers, protocol. The run command starts it beside the server.
#include <unistd.h>

#include <array>
#include <atomic>
#include <cerrno>
#include <cmath>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "settings/PanelCatalogue.h"
#include "settings/SettingsFile.h"
#include "tools/kelvo-panel/PanelClient.h"

namespace {

using namespace std::chrono;
using kelvo::PanelCatalogue;
using kelvo::PanelClient;
using kelvo::PanelClientError;

constexpr const char* kUsage =
    R"(usage: kelvo-cockpit [--host HOST] [--settings FILE] [--rate HZ] [--timeout MS]
                     [--lines N] [--wait S] [--page URL]

Shows altitude, airspeed, heading, vertical speed, pitch and bank, engine, oil and fuel, radio,
clock and the simulator link, each asked from its panel kind's port like a panel does. The ports
are the enabled kinds of the settings file (default ./KELVOServer.INI).

  --rate HZ      rounds a second on a terminal (default 4)
  --timeout MS   wait for each reply (default 1000)
  --lines N      without a terminal: print N lines, one a second, then end (default 3;
                 0: one a second until stopped)
  --wait S       without a terminal: wait up to S seconds for the first value and for every
                 enabled kind's port to take connections before printing what there is
                 (default 20; the server may still be starting)
  --page URL     the instrument page's address, shown in the header

Values are scaled as the stand-in's table (docs/STAND-IN.md) gives them; the altimeter setting
(hPa x 16) is shown with two decimals, rounded half up. The link line's "interface" is the
version the simulator's interface module reports at 0x3304, in hexadecimal.

Ctrl-C ends it. Exit code 0, or 1 when no value came at all without a terminal.
)";

// Set by the signal handler and read by Ask, Nap and both loops in main. Nothing sets it back to
// false, so one signal winds down whatever is running.
std::atomic<bool> stopRequested{false};

// Does no more than set the flag, because little else is allowed inside a signal handler.
// Restoring the cursor and choosing the exit code are left to main.
void OnStop(int) {
    stopRequested = true;
}

struct Options {
    std::string Host = "127.0.0.1";
    std::string Settings = "KELVOServer.INI";
    double Rate = 4;
    long TimeoutMs = 1000;
    long Lines = 3;
    double WaitSeconds = 20;
    std::string Page;
};

// Widest line the cockpit prints: one column short of an 80-column terminal, whose last column
// would wrap or be erased by the line's clear-to-end.
constexpr std::size_t kLineWidth = 79;

// One value on the screen: the request and the kind whose port it is asked on.
struct Field {
    kelvo::TPanelKind Kind;
    const char* Request;
};

// Unscoped so that the names can index kFields and Round::values directly. kVersion has to stay
// first, since Ask settles the link with it before the instruments, and kFieldCount has to stay
// last because it sizes both arrays.
enum FieldId {
    kVersion,
    kAltitude,
    kQnh,
    kAirspeed,
    kHeading,
    kPitch,
    kBank,
    kVerticalSpeed,
    kRpm,
    kOilTemperature,
    kOilPressure,
    kFuel,
    kNav1,
    kCourseNeedle,
    kAdf,
    kAdfBearing,
    kEhsiHeading,
    kHour,
    kMinute,
    kSecond,
    kFieldCount
};

// Row n belongs to the FieldId with value n, so a new field needs its name and its row at the same
// position. The compiler rejects a surplus row but not a lacking one, which would leave a null
// request at the end. The kind in the first row is not used: Ask puts versionKind_ in its place.
constexpr std::array<Field, kFieldCount> kFields{{
    {kelvo::pkEngine, "0x3304,4,5"},     // interface version: a reply means the link is open
    {kelvo::pkAltimeter, "0x0574,4,1"},  // whole metres (high half of the 64-bit altitude)
    {kelvo::pkAltimeter, "0x0330,2,6"},  // hPa x 16
    {kelvo::pkSpeed, "0x02BC,4,1"},      // knots x 128
    {kelvo::pkPfd, "0x0580,4,6"},        // degrees x 2^32 / 360; code 6 is 32-bit on this port
    {kelvo::pkPfd, "0x0578,4,1"},        // nose up negative
    {kelvo::pkPfd, "0x057C,4,1"},        // right wing down negative
    {kelvo::pkVertical, "0x02C8,4,1"},   // m/s x 256
    {kelvo::pkEngine, "0x0898,2,4"},     // 16384 = 100 %
    {kelvo::pkOilFuel, "0x08B8,2,4"},    // 16384 = 140 degrees C
    {kelvo::pkOilFuel, "0x08BA,2,4"},    // 16384 = 55 psi
    {kelvo::pkOilFuel, "0x0B7C,4,1"},    // percent x 128 x 65536
    {kelvo::pkVorAdf, "0x0350,2,6"},     // BCD without the leading 1
    {kelvo::pkVorAdf, "0x0C48,1,3"},     // signed byte, read unsigned
    {kelvo::pkVorAdf, "0x034C,2,6"},     // BCD kHz
    {kelvo::pkVorAdf, "0x0C6A,2,6"},     // degrees x 65536 / 360
    {kelvo::pkEhsi, "0x0580,4,5"},       // code 6 would be 16-bit here: ask unsigned 32-bit
    {kelvo::pkClock, "0x0238,1,3"},     {kelvo::pkClock, "0x0239,1,3"},
    {kelvo::pkClock, "0x023A,1,3"},
}};

// Decided once at the end of Ask. kUnknown remains when the version gave no value although some
// other request was answered and none ran into the timeout, for instance when just the version's
// port refused.
enum class LinkState { kUnknown, kConnected, kNoReply, kServerDown };

struct Round {
    std::array<std::optional<double>, kFieldCount> Values;
    std::array<std::string, kelvo::kPanelKindCount> KindProblem;  // why a kind gave nothing
    LinkState Link = LinkState::kUnknown;
    int Answered = 0;
    int Refused = 0;  // enabled kinds whose port took no connection
    double Milliseconds = 0;
};

class Cockpit {
  public:
    explicit Cockpit(const Options& options) : options_(options) {
        for (std::size_t k = 0; k < kelvo::kPanelKindCount; ++k) {
            const std::string text =
                kelvo::GetPanelPort(static_cast<std::uint32_t>(k), options.Settings);
            char* end = nullptr;
            const long port = std::strtol(text.c_str(), &end, 10);
            if (!text.empty() && *end == '\0' && port > 0 && port < 65536) {
                ports_[k] = static_cast<std::uint16_t>(port);
            }
        }
        // The link check goes to the first enabled kind: every port answers it alike.
        for (std::size_t k = kelvo::kPanelKindCount; k-- > 0;) {
            if (ports_[k] != 0) {
                versionKind_ = static_cast<kelvo::TPanelKind>(k);
            }
        }
    }

    std::uint16_t Port(kelvo::TPanelKind kind) const { return ports_[kind]; }

    Round Ask() {
        Round round;
        const auto start = steady_clock::now();
        bool linkAway = false;
        for (std::size_t f = 0; f < kFieldCount && !stopRequested; ++f) {
            const kelvo::TPanelKind kind = f == kVersion ? versionKind_ : kFields[f].Kind;
            if (ports_[kind] == 0) {
                round.KindProblem[kind] = "off";
                continue;
            }
            if (!round.KindProblem[kind].empty()) {
                continue;
            }
            if (linkAway) {
                // One unanswered request is enough: each one holds the server while it seeks
                // the simulator, so the rest of the round is not asked.
                round.KindProblem[kind] = "no reply";
                continue;
            }
            try {
                if (!clients_[kind]) {
                    clients_[kind].emplace(options_.Host, ports_[kind]);
                }
                const auto reply =
                    clients_[kind]->Ask(kFields[f].Request, milliseconds(options_.TimeoutMs));
                if (!reply) {
                    // A late reply would be taken for the next request's: start afresh.
                    clients_[kind].reset();
                    round.KindProblem[kind] = "no reply";
                    linkAway = true;
                    continue;
                }
                char* end = nullptr;
                const double value = std::strtod(reply->c_str(), &end);
                if (end != reply->c_str()) {
                    round.Values[f] = value;
                }
                ++round.Answered;
            } catch (const PanelClientError& error) {
                clients_[kind].reset();
                round.Refused += error.GetKind() == PanelClientError::Kind::kRefused ? 1 : 0;
                round.KindProblem[kind] = error.GetKind() == PanelClientError::Kind::kRefused
                                              ? "refused"
                                              : std::string(error.what());
            }
        }
        if (round.Values[kVersion]) {
            round.Link = LinkState::kConnected;
        } else if (linkAway) {
            round.Link = LinkState::kNoReply;
        } else if (round.Answered == 0) {
            round.Link = LinkState::kServerDown;
        }
        round.Milliseconds = duration<double, std::milli>(steady_clock::now() - start).count();
        return round;
    }

  private:
    const Options& options_;
    // Indexed by panel kind; 0 marks a kind that is not enabled.
    std::array<std::uint16_t, kelvo::kPanelKindCount> ports_{};
    std::array<std::optional<PanelClient>, kelvo::kPanelKindCount> clients_;
    kelvo::TPanelKind versionKind_ = kelvo::pkEngine;
};

// The format has to take exactly one double. Results longer than 63 characters are cut.
std::string Format(const char* format, double value) {
    char text[64];
    std::snprintf(text, sizeof text, format, value);
    return text;
}

// Degrees per unit when a full turn is 2^32: 1073741824 gives 90. Signed angles use it as well,
// with the sign kept.
constexpr double kAngle = 360.0 / 4294967296.0;

// The altimeter setting, hPa x 16, in hPa with two decimals rounded half up: 16212 is 1013.25,
// 16210 (1013.125) 1013.13. In whole hundredths, so that a tie never depends on how a
// floating-point print rounds one: the same rule as kelvo-panel's and the documents'.
std::string ShowPressureSetting(double sixteenths) {
    const long raw = std::lround(sixteenths);
    const long hundredths = (raw * 100 + 8) / 16;  // the setting is never negative
    char text[32];
    std::snprintf(text, sizeof text, "%ld.%02ld hPa", hundredths / 100, hundredths % 100);
    return text;
}

// The value as shown, or "--" when it did not come.
std::string Show(const Round& r, FieldId id) {
    const auto& v = r.Values[id];
    if (!v) {
        return "--";
    }
    const double x = *v;
    switch (id) {
        case kAltitude:
            return Format("%.0f m", x) + Format(" (%.0f ft)", x * 3.28084);
        case kQnh:
            return ShowPressureSetting(x);
        case kAirspeed:
            return Format("%.0f kt", x / 128);
        case kHeading:
        case kEhsiHeading:
            return Format("%03.0f deg", std::fmod(std::round(x * kAngle), 360));
        case kPitch:
            return Format("%+.1f deg", -x * kAngle);
        case kBank: {
            const double bank = -x * kAngle;
            return Format("%.1f deg ", std::fabs(bank)) + (bank >= 0 ? "right" : "left");
        }
        case kVerticalSpeed:
            return Format("%+.1f m/s", x / 256) + Format(" (%+.0f ft/min)", x / 256 * 196.85);
        case kRpm:
            return Format("%.1f %%", x * 100 / 16384);
        case kOilTemperature:
            return Format("%.0f C", x * 140 / 16384);
        case kOilPressure:
            return Format("%.1f psi", x * 55 / 16384);
        case kFuel:
            return Format("%.1f %%", x / 128 / 65536);
        case kNav1: {
            const auto bcd = static_cast<unsigned>(x);
            char text[32];
            std::snprintf(text, sizeof text, "1%02x.%02x MHz", bcd >> 8, bcd & 0xFF);
            return text;
        }
        case kCourseNeedle: {
            // -127 to 127 is the needle's full scale either way; a needle right of centre means
            // the course lies to the right: fly right.
            const int needle =
                static_cast<int>(x) > 127 ? static_cast<int>(x) - 256 : static_cast<int>(x);
            if (needle == 0) {
                return "centred";
            }
            return Format("%.0f%% ", std::abs(needle) * 100.0 / 127) +
                   (needle > 0 ? "fly right" : "fly left");
        }
        case kAdf: {
            char text[32];
            std::snprintf(text, sizeof text, "%x kHz", static_cast<unsigned>(x));
            return text;
        }
        case kAdfBearing:
            return Format("%03.0f deg", std::fmod(std::round(x * 360 / 65536), 360));
        default:
            return Format("%.0f", x);
    }
}

std::string ShowClock(const Round& r) {
    if (!r.Values[kHour] || !r.Values[kMinute] || !r.Values[kSecond]) {
        return "--";
    }
    char text[16];
    std::snprintf(text, sizeof text, "%02.0f:%02.0f:%02.0f", *r.Values[kHour], *r.Values[kMinute],
                  *r.Values[kSecond]);
    return text;
}

std::string ShowLink(const Round& r) {
    switch (r.Link) {
        case LinkState::kConnected: {
            char text[64];
            std::snprintf(text, sizeof text, "CONNECTED (interface module version %08X)",
                          static_cast<unsigned>(*r.Values[kVersion]));
            return text;
        }
        case LinkState::kNoReply:
            return "NO REPLY: the server is not connected to the simulator";
        case LinkState::kServerDown:
            return "SERVER NOT REACHABLE";
        default:
            return "?";
    }
}

std::string Pad(std::string text, std::size_t width) {
    if (text.size() < width) {
        text.append(width - text.size(), ' ');
    }
    return text;
}

// The text cut to kLineWidth, a cut shown by its last character.
std::string Fit(std::string text) {
    if (text.size() > kLineWidth) {
        text.resize(kLineWidth - 1);
        text += '>';
    }
    return text;
}

std::string Screen(const Cockpit& cockpit, const Round& r, const Options& options, long round) {
    std::string s = "\x1b[H";
    auto line = [&](const std::string& text) { s += Fit(text) + "\x1b[K\n"; };
    // The kind's settings section and port close the row: which port the values came from.
    auto row = [&](const char* label, const std::string& values, kelvo::TPanelKind kind) {
        std::string where = std::string(PanelCatalogue[kind].Section);
        if (cockpit.Port(kind) != 0) {
            where += " " + std::to_string(cockpit.Port(kind));
        }
        if (!r.KindProblem[kind].empty()) {
            where += " " + r.KindProblem[kind];
        }
        line(" " + Pad(label, 11) + Pad(values, 47) + " [" + where + "]");
    };
    line("KELVO cockpit  " + options.Host + "  link: " + ShowLink(r));
    line(options.Page.empty() ? "" : "  instruments in a browser: " + options.Page);
    row("ALTITUDE", Show(r, kAltitude) + "  QNH " + Show(r, kQnh), kelvo::pkAltimeter);
    row("AIRSPEED", Show(r, kAirspeed), kelvo::pkSpeed);
    row("HEADING", Show(r, kHeading), kelvo::pkPfd);
    row("PITCH/BANK", Show(r, kPitch) + "  bank " + Show(r, kBank), kelvo::pkPfd);
    row("VERT SPEED", Show(r, kVerticalSpeed), kelvo::pkVertical);
    row("ENGINE", "rpm " + Show(r, kRpm), kelvo::pkEngine);
    row("OIL/FUEL",
        "oil " + Show(r, kOilTemperature) + " " + Show(r, kOilPressure) + "  fuel " +
            Show(r, kFuel),
        kelvo::pkOilFuel);
    row("NAV1", Show(r, kNav1) + "  needle " + Show(r, kCourseNeedle), kelvo::pkVorAdf);
    row("ADF", Show(r, kAdf) + "  bearing " + Show(r, kAdfBearing), kelvo::pkVorAdf);
    row("EHSI", "heading " + Show(r, kEhsiHeading), kelvo::pkEhsi);
    row("CLOCK", ShowClock(r), kelvo::pkClock);
    line("");
    line(Format("  round %.0f: ", static_cast<double>(round)) + std::to_string(r.Answered) +
         " replies in " + Format("%.1f ms", r.Milliseconds) + ".  Ctrl-C stops.");
    s += "\x1b[J";
    return s;
}

// One line a second for a log or a pipe, within kLineWidth: the simulator's clock, the link, then
// one value of each of five kinds without their other units (the terminal's screen has those).
// While the link is not connected the line says why instead.
std::string Summary(const Round& r) {
    std::string clock = ShowClock(r);
    if (clock == "--") {
        clock = "--:--:--";
    }
    if (r.Link != LinkState::kConnected) {
        return Fit(clock + " link " + ShowLink(r));
    }
    const auto first = [&r](FieldId id) {
        const std::string text = Show(r, id);
        return text.substr(0, text.find(" ("));
    };
    return Fit(clock + " CONNECTED  alt " + first(kAltitude) + "  ias " + Show(r, kAirspeed) +
               "  hdg " + Show(r, kHeading).substr(0, 3) + "  vs " + first(kVerticalSpeed) +
               "  rpm " + Show(r, kRpm));
}

void Nap(steady_clock::time_point until) {
    while (!stopRequested && steady_clock::now() < until) {
        std::this_thread::sleep_for(
            std::min<steady_clock::duration>(until - steady_clock::now(), milliseconds(50)));
    }
}

}  // namespace

int main(int argc, char** argv) {
    Options options;
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        if (arg == "--help" || arg == "-h") {
            std::fputs(kUsage, stdout);
            return 0;
        }
        if (i + 1 >= argc) {
            std::fprintf(stderr, "kelvo-cockpit: unknown argument or missing value: %s\n\n%s",
                         arg.c_str(), kUsage);
            return 2;
        }
        const std::string value = argv[++i];
        char* end = nullptr;
        const double number = std::strtod(value.c_str(), &end);
        const bool isNumber = end != value.c_str() && *end == '\0';
        if (arg == "--host") {
            options.Host = value;
        } else if (arg == "--settings") {
            options.Settings = value;
        } else if (arg == "--rate" && isNumber && number >= 0.1 && number <= 50) {
            options.Rate = number;
        } else if (arg == "--timeout" && isNumber && number >= 1 && number <= 60000) {
            options.TimeoutMs = static_cast<long>(number);
        } else if (arg == "--page") {
            options.Page = value;
        } else if (arg == "--lines" && isNumber && number >= 0 && number <= 1e6) {
            options.Lines = static_cast<long>(number);
        } else if (arg == "--wait" && isNumber && number >= 0 && number <= 3600) {
            options.WaitSeconds = number;
        } else {
            std::fprintf(stderr, "kelvo-cockpit: bad argument %s %s\n\n%s", arg.c_str(),
                         value.c_str(), kUsage);
            return 2;
        }
    }

    struct sigaction stop {};
    stop.sa_handler = OnStop;  // no SA_RESTART: a wait in progress ends at once
    sigaction(SIGINT, &stop, nullptr);
    sigaction(SIGTERM, &stop, nullptr);
    std::signal(SIGPIPE, SIG_IGN);

    Cockpit cockpit(options);
    const bool terminal = ::isatty(STDOUT_FILENO) != 0;
    if (terminal) {
        std::fputs("\x1b[?25l\x1b[2J", stdout);  // hide the cursor, clear the screen
        const auto period =
            duration_cast<steady_clock::duration>(duration<double>(1 / options.Rate));
        auto next = steady_clock::now();
        for (long round = 1; !stopRequested; ++round) {
            const Round r = cockpit.Ask();
            std::fputs(Screen(cockpit, r, options, round).c_str(), stdout);
            std::fflush(stdout);
            next = std::max(next + period, steady_clock::now());
            Nap(next);
        }
        // The cursor back, and the line the terminal echoed the interrupt on ("^C") cleared, so
        // that whatever comes next starts a clean line.
        std::fputs("\x1b[?25h\r\x1b[K", stdout);
        std::fflush(stdout);
        return 0;
    }

    // Without a terminal: a few lines, one a second, once values come and every enabled kind's
    // port takes connections (a server that is starting listens on one port after another), or
    // once the wait is over.
    long printed = 0;
    bool anyValue = false;
    const auto giveUp = steady_clock::now() + duration_cast<steady_clock::duration>(
                                                  duration<double>(options.WaitSeconds));
    while (!stopRequested && (options.Lines == 0 || printed < options.Lines)) {
        const auto next = steady_clock::now() + seconds(1);
        const Round r = cockpit.Ask();
        if ((r.Answered > 0 && r.Refused == 0) || steady_clock::now() >= giveUp) {
            std::printf("%s\n", Summary(r).c_str());
            std::fflush(stdout);
            anyValue = anyValue || r.Answered > 0;
            ++printed;
        }
        Nap(next);
    }
    return anyValue || stopRequested ? 0 : 1;
}
