// The fault before any load: another program holds one kind's port when the server starts.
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

#include "tools/kelvo-panel/PanelClient.h"
#include "tools/kelvo-soak/Run.h"

namespace kelvo::soak {

using namespace std::chrono_literals;

namespace {

constexpr int kHeldKind = 3;  // the kind whose port another program holds at start

// A synchronous ask for the port-held check, before any load runs: the reply text, "refused"
// when nothing listens, "no reply" at the deadline.
std::string AskOnce(std::uint16_t port, const std::string& request, Ms timeout) {
    try {
        PanelClient panel("127.0.0.1", port);
        return panel.Ask(request, timeout).value_or("no reply");
    } catch (const PanelClientError& error) {
        return error.GetKind() == PanelClientError::Kind::kRefused ? "refused" : "no reply";
    }
}

}  // namespace

void Run::PortHeldAtStart() {
    Heading("fault: a port held by another program at start");
    const auto ports = FreePorts();
    // Hold the port as any other program would: bound and listening.
    const int held = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(ports[kHeldKind]);
    a.sin_addr.s_addr = htonl(INADDR_ANY);
    const int one = 1;
    ::setsockopt(held, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    if (::bind(held, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(held, 4) != 0) {
        Check(false, "could not hold a port for the check");
        ::close(held);
        return;
    }
    const fs::path work = dir_ / "server-held";
    fs::create_directories(work);
    WriteText(work / "KELVOServer.INI", SettingsText(ports));
    const TimePoint started = Clock::now();
    Child& server =
        h_->Start("server-held", config_.Server, {}, work.string(),
                  {{"QT_QPA_PLATFORM", "offscreen"}, {"KELVO_TRACE", "1"}, {"KELVO_IPC_DIR", ipc_}},
                  config_.ServerFdLimit);
    const auto errorLine = h_->WaitLine(server, "error:", 0, 30s);
    Check(errorLine.has_value(), "the server reports the held port");
    if (errorLine)
        Note("shown after " + Fixed(MsBetween(started, server.Lines[*errorLine].first), 0) +
             " ms: \"" + server.Lines[*errorLine].second + "\"");
    int served = 0;
    std::string kinds;
    for (int k = 0; k < kKindCount; ++k) {
        if (k == kHeldKind)
            continue;
        const std::string request = "0x" + Hex(0x2000 + 4 * static_cast<unsigned>(k)) + ",4,1";
        const std::string want = std::to_string(-1000000 - 7919 * k);
        const std::string got = AskOnce(ports[static_cast<std::size_t>(k)], request, 3s);
        const bool right = got == want;
        served += right ? 1 : 0;
        kinds += " " + Section(k) + "=" + (right ? "served" : got);
        Check(right || got == "refused" || got == "no reply",
              "no wrong value on " + Section(k) + " (" + got + ")");
        if (k < kHeldKind)
            Check(right, Section(k) + ", set up before the held port, serves the right value");
    }
    Note("kinds:" + kinds);
    Note(std::to_string(served) +
         " of 8 other ports served; the kinds set up after the held "
         "one are not started, as the start-up is built");
    Check(!h_->WaitExit(server, 0ms), "the server still runs with the port held");
    summary_.push_back("port held at start: error shown, " + std::to_string(served) +
                       " of 8 other ports served");
    h_->Signal(server, SIGTERM);
    if (!h_->WaitExit(server, 10s)) {
        h_->Signal(server, SIGKILL);
        h_->WaitExit(server, 10s);
    }
    ::close(held);
}

}  // namespace kelvo::soak
