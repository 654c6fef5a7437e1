// kelvo-panel: asks a KELVO server for values the way a panel program does, for trying a setup
// and for panel developers.
//
//   kelvo-panel [--host HOST] --port PORT [--timeout MS] [--repeat N] REQUEST...
//
// Each REQUEST ("offset,size,type", e.g. "0x0570,8,2") is sent with its NUL byte; the reply is
// printed on a line of its own, or "(no reply)" when none comes within the time-out.
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <string>
#include <vector>

#include "tools/kelvo-panel/PanelClient.h"

namespace {

int Usage() {
    std::fprintf(stderr,
                 "usage: kelvo-panel [--host HOST] --port PORT [--timeout MS] [--repeat N] "
                 "REQUEST...\n"
                 "  REQUEST is offset,size,type, e.g. 0x0570,8,2 or 0x3304,4,5\n");
    return 2;
}

bool ParseNumber(const char* text, long min, long max, long& value) {
    char* end = nullptr;
    errno = 0;
    value = std::strtol(text, &end, 10);
    return errno == 0 && end != text && *end == '\0' && value >= min && value <= max;
}

}  // namespace

int main(int argc, char** argv) {
    std::string host = "127.0.0.1";
    long port = -1, timeoutMs = 2000, repeat = 1;
    std::vector<std::string> requests;
    for (int i = 1; i < argc; ++i) {
        std::string arg = argv[i];
        bool hasValue = i + 1 < argc;
        if (arg == "--host" && hasValue) {
            host = argv[++i];
        } else if (arg == "--port" && hasValue) {
            if (!ParseNumber(argv[++i], 1, 65535, port))
                return Usage();
        } else if (arg == "--timeout" && hasValue) {
            if (!ParseNumber(argv[++i], 1, 3600000, timeoutMs))
                return Usage();
        } else if (arg == "--repeat" && hasValue) {
            if (!ParseNumber(argv[++i], 1, 1000000000, repeat))
                return Usage();
        } else if (!arg.empty() && arg[0] == '-' && arg.size() > 1 && !std::isdigit(arg[1])) {
            return Usage();
        } else {
            requests.push_back(arg);
        }
    }
    if (port < 0 || requests.empty())
        return Usage();

    try {
        kelvo::PanelClient client(host, static_cast<std::uint16_t>(port));
        int missing = 0;
        for (long r = 0; r < repeat; ++r) {
            for (const std::string& request : requests) {
                auto reply = client.Ask(request, std::chrono::milliseconds(timeoutMs));
                if (reply) {
                    std::cout << *reply << '\n';
                } else {
                    std::cout << "(no reply)\n";
                    ++missing;
                }
            }
        }
        std::cout.flush();
        return missing == 0 ? 0 : 1;
    } catch (const kelvo::PanelClientError& e) {
        std::fprintf(stderr, "kelvo-panel: %s\n", e.what());
        return 1;
    }
}
