// kelvo-web: the instrument page in a browser. Serves the page on an HTTP port and asks every value
// of it from a KELVO Server's panel ports, as any panel does.
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <iostream>
#include <sstream>
#include <thread>

#include "platform/core/StopSignal.h"
#include "web/WebGateway.h"
#include "web/WebOptions.h"

// Exit status 2 means the arguments were refused, 1 that the gateway could not be set up, and 0 a
// normal stop or a help request.
int main(int argc, char** argv) {
    std::vector<std::string> args(argv + 1, argv + argc);
    kelvo::web::ParsedWebOptions parsed;
    try {
        parsed = kelvo::web::ParseWebArguments(args, argc > 0 ? argv[0] : "");
    } catch (const std::exception& e) {
        std::fprintf(stderr, "kelvo-web: %s\n\n%s", e.what(), kelvo::web::WebUsageText().c_str());
        return 2;
    }
    if (parsed.Help) {
        std::fputs(kelvo::web::WebUsageText().c_str(), stdout);
        return 0;
    }
    try {
        kelvo::web::WebGateway gateway(parsed.Options, [](const std::string& line) {
            std::printf("%s\n", line.c_str());
            // Flushed per line, since stdout sent to a pipe or file is otherwise held back in a
            // buffer.
            std::fflush(stdout);
        });
        // Bound before the message is printed, so that with --http-port 0 the address shows the
        // port really obtained.
        const std::uint16_t port = gateway.Listen();
        // Declared after gateway and so destroyed before it: the callback holds a reference to it.
        kelvo::StopSignal stop([&gateway] { gateway.Stop(); });
        const auto& o = parsed.Options;
        std::printf(
            "kelvo-web: the page is at http://%s:%u/ (KELVO Server at %s; page files from %s)\n",
            o.HttpAddress == "0.0.0.0" ? "127.0.0.1" : o.HttpAddress.c_str(), port, o.Host.c_str(),
            o.PageDirectory.c_str());
        std::fflush(stdout);
        std::thread serve([&gateway] { gateway.Run(); });
        stop.Wait();
        gateway.Stop();
        // Run must have returned before gateway is destroyed, and destroying a thread still
        // joinable would terminate the program.
        serve.join();
    } catch (const std::exception& e) {
        std::fprintf(stderr, "kelvo-web: %s\n", e.what());
        return 1;
    }
    return 0;
}
