/*
 * Turns the command line into the WebOptions that a WebGateway is built from. ParseWebArguments
 * starts from defaults and lets each option overwrite its field, so a repeated option's last value
 * wins. Numeric values go through Number, which checks syntax and range together. Only when no
 * page directory was given does FindPageDirectory search the disk, after the arguments are read.
 * Faults in the arguments leave as exceptions, so a caller gets either complete options or none.
 */
#include "web/WebOptions.h"

#include <algorithm>
#include <cstdlib>
#include <filesystem>

#include "platform/core/SysUtils.h"

namespace kelvo::web {

namespace {

// The whole text must be one decimal number: "80x" stops strtol at 'x' and is refused. The empty
// test is needed because strtol reads "" as 0 with end on the terminator, which would pass where
// low is 0. A number too large for long comes back clamped to the limit of long, so the range test
// refuses it too.
long Number(const std::string& option, const std::string& text, long low, long high) {
    char* end = nullptr;
    const long value = std::strtol(text.c_str(), &end, 10);
    if (text.empty() || *end != '\0' || value < low || value > high) {
        throw Exception(option + " needs a number from " + std::to_string(low) + " to " +
                        std::to_string(high) + ", not '" + text + "'");
    }
    return value;
}

// Where the page's files are when none is named: beside the program (the Windows folder and the
// build tree), under the prefix it is installed in, or where the installation put them.
std::string FindPageDirectory(const std::string& program) {
    namespace fs = std::filesystem;
    // Order is precedence: the first candidate holding index.html wins. For /opt/k/bin/kelvo-web
    // these are /opt/k/bin/web, then /opt/k/share/kelvo-server/web.
    std::vector<fs::path> candidates;
    if (!program.empty()) {
        std::error_code ec;
        const fs::path dir = fs::absolute(fs::path(program), ec).parent_path();
        candidates.push_back(dir / "web");
        candidates.push_back(dir.parent_path() / "share" / "kelvo-server" / "web");
        // Started by name from the search path: the program's folder is the one that holds it.
        const char* path = std::getenv("PATH");
        // True only for a bare name with no folder part. The absolute path above was then built
        // from the current directory, which need not be where the program lies.
        if (fs::path(program).filename() == fs::path(program) && path != nullptr) {
            const std::string list = path;
            for (std::size_t start = 0; start <= list.size();) {
                // The last entry has no ':' after it; find gives npos, which min cuts to the
                // list's length, and start then passes the end and stops the loop.
                const std::size_t end = std::min(list.find(':', start), list.size());
                const fs::path folder = list.substr(start, end - start);
                if (!folder.empty() && fs::is_regular_file(folder / program, ec)) {
                    candidates.push_back(folder.parent_path() / "share" / "kelvo-server" / "web");
                }
                start = end + 1;
            }
        }
    }
#ifdef KELVO_WEB_INSTALLED_PAGE
    candidates.push_back(KELVO_WEB_INSTALLED_PAGE);
#endif
    for (const auto& c : candidates) {
        std::error_code ec;
        if (fs::is_regular_file(c / "index.html", ec)) {
            return c.string();
        }
    }
    // Nothing was found, yet a path is still returned; the gateway raises when it loads the page's
    // files from it.
    return candidates.empty() ? std::string("web") : candidates.front().string();
}

}  // namespace

std::string WebUsageText() {
    return R"(usage: kelvo-web [--http-port PORT] [--listen ADDRESS] [--host HOST] [--settings FILE]
                 [--show LIST] [--rate HZ] [--page-dir DIR]

Serves a page of live instruments to any browser on the network and asks every value of it from
a KELVO Server's panel ports, as a panel program does.

  --http-port PORT  the page's port (default 8080); the page is at http://THIS-HOST:PORT/
  --listen ADDRESS  the address to serve on (default 0.0.0.0: every address of this machine;
                    127.0.0.1 keeps the page to this machine)
  --host HOST       the KELVO Server's host (default 127.0.0.1)
  --settings FILE   the server's settings file (KELVOServer.INI): the ports of its enabled kinds
                    (default: every kind on its default port, ENGINE 3003 ... CLOCK 3011)
  --show LIST       the instruments to show, comma-separated, in order (default all):
                    attitude, airspeed, altimeter, heading, vsi, rpm, link
  --rate HZ         the page's refreshes a second (default 20, 1 to 50)
  --page-dir DIR    where the page's files are (default: beside the program, or installed)

Ctrl-C ends it.
)";
}

ParsedWebOptions ParseWebArguments(const std::vector<std::string>& args,
                                   const std::string& program) {
    ParsedWebOptions parsed;
    WebOptions& o = parsed.Options;
    o.Ports = DefaultPorts();
    o.Show = InstrumentNames();
    for (std::size_t i = 0; i < args.size(); ++i) {
        const std::string& arg = args[i];
        if (arg == "--help" || arg == "-h") {
            // Help takes no value and does not end the parsing, so a fault in a later argument
            // still raises.
            parsed.Help = true;
            continue;
        }
        // Every other option takes a value, so a last argument standing alone is refused here,
        // before its name is looked at.
        if (i + 1 >= args.size()) {
            throw Exception("unknown argument or missing value: " + arg);
        }
        const std::string& value = args[++i];
        if (arg == "--http-port") {
            o.HttpPort = static_cast<std::uint16_t>(Number(arg, value, 0, 65535));
        } else if (arg == "--listen") {
            o.HttpAddress = value;
        } else if (arg == "--host") {
            o.Host = value;
        } else if (arg == "--settings") {
            if (!std::filesystem::is_regular_file(value)) {
                throw Exception("no settings file '" + value + "'");
            }
            // Replaces the whole array, defaults included: a kind the file does not enable ends
            // with port 0.
            o.Ports = PortsFromSettings(value);
        } else if (arg == "--show") {
            o.Show.clear();
            std::size_t start = 0;
            // With <= an empty piece after a trailing comma is still looked up: "rpm," yields
            // "rpm", then "", which is refused as unknown.
            while (start <= value.size()) {
                const std::size_t comma = std::min(value.find(',', start), value.size());
                const std::string name = value.substr(start, comma - start);
                const auto& known = InstrumentNames();
                if (std::find(known.begin(), known.end(), name) == known.end()) {
                    throw Exception("unknown instrument '" + name + "' in --show");
                }
                // Repeats are dropped and the first position kept: "rpm,vsi,rpm" shows rpm, then
                // vsi.
                if (std::find(o.Show.begin(), o.Show.end(), name) == o.Show.end()) {
                    o.Show.push_back(name);
                }
                start = comma + 1;
            }
        } else if (arg == "--rate") {
            // Whole numbers only, though Rate is a double: "12.5" is refused at the '.'.
            o.Rate = static_cast<double>(Number(arg, value, 1, 50));
        } else if (arg == "--page-dir") {
            o.PageDirectory = value;
        } else {
            throw Exception("unknown argument: " + arg);
        }
    }
    if (o.PageDirectory.empty()) {
        o.PageDirectory = FindPageDirectory(program);
    }
    return parsed;
}

}  // namespace kelvo::web
