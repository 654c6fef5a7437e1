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

#include "settings/PanelCatalogue.h"
#include "settings/SettingsFile.h"
#include "tests/support/Ports.h"
#include "tools/kelvo-panel/PanelClient.h"
#include "tools/kelvo-soak/Harness.h"
#include "tools/kelvo-soak/Run.h"

namespace kelvo::soak {
namespace {

using namespace std::chrono_literals;

constexpr int kHeldKind = 3;  // the kind whose port another program holds at start

// The targets while the simulator is stopped under load: a new connection taken and its row shown,
// and the end after SIGTERM. They are speed figures, reported met or missed; the benchmark measures
// them. With --check-stopped-simulator the run also checks the behaviour behind them, with bounds
// that a loaded machine's scheduling cannot break: a connection listed within a second did not
// wait for the exchange in flight (its tries take 2 s each, ten of them), and the server ends
// well before the exchange's tries would have: shut-down gives a try under way half a second, then
// ends without it.
constexpr Ms kStoppedTakenLimit{10};
constexpr Ms kStoppedRowLimit{100};
constexpr Ms kStoppedExitLimit{2000};
constexpr Ms kStoppedRowBound{1000};
constexpr Ms kStoppedExitBound{3000};
const std::string kLongText(255, 'L');

std::string Hex(unsigned value) {
    char text[16];
    std::snprintf(text, sizeof text, "%04X", value);
    return text;
}

std::string DoubleText(double value) {
    char text[64];
    std::snprintf(text, sizeof text, "%.15g", value);
    return text;
}

// The stand-in's presets (as a values file) and, per kind, what its panels ask and must get. The
// values differ per kind so that a reply sent to the wrong port shows; the requests use every
// offset syntax and every type code with a value.
std::vector<std::vector<Ask>> BuildAsks(std::string& values) {
    std::vector<std::vector<Ask>> asks(kKindCount);
    std::ostringstream file;
    for (unsigned k = 0; k < kKindCount; ++k) {
        auto& a = asks[k];
        const int s32 = -1000000 - 7919 * static_cast<int>(k);
        file << "0x" << Hex(0x2000 + 4 * k) << ":s32=" << s32 << "\n";
        a.push_back({"0x" + Hex(0x2000 + 4 * k) + ",4,1", std::to_string(s32)});
        a.push_back({std::to_string(0x2000 + 4 * k) + ",4,1", std::to_string(s32)});

        const double d1 = -1013.25 - 0.5 * k;
        file << "0x" << Hex(0x2100 + 8 * k) << ":f64=" << DoubleText(d1) << "\n";
        a.push_back({"x" + Hex(0x2100 + 8 * k) + ",8,2", DoubleText(d1)});
        const double d2 = 0.125 + 1024.0 * k;
        file << "0x" << Hex(0x2200 + 8 * k) << ":f64=" << DoubleText(d2) << "\n";
        a.push_back({"$" + Hex(0x2200 + 8 * k) + ",8,2", DoubleText(d2)});

        const unsigned u8 = 200 + k;
        file << "0x" << Hex(0x2300 + k) << ":u8=" << u8 << "\n";
        a.push_back({"0x" + Hex(0x2300 + k) + ",1,3", std::to_string(u8)});

        const int s16 = -12345 + 3 * static_cast<int>(k);
        file << "0x" << Hex(0x2320 + 2 * k) << ":s16=" << s16 << "\n";
        a.push_back({"0x" + Hex(0x2320 + 2 * k) + ",2,4", std::to_string(s16)});

        const std::uint32_t u32 = 4000000000u + k;
        file << "0x" << Hex(0x2340 + 4 * k) << ":u32=" << u32 << "\n";
        a.push_back({"0x" + Hex(0x2340 + 4 * k) + ",4,5", std::to_string(u32)});

        const std::uint32_t wide = 0xFEDCBA98u + k;
        file << "0x" << Hex(0x2380 + 4 * k) << ":u32=" << wide << "\n";
        const int width = PanelCatalogue[k].Code6Width;
        a.push_back({"0x" + Hex(0x2380 + 4 * k) + "," + std::to_string(width) + ",6",
                     std::to_string(width == 4 ? wide : (wide & 0xFFFFu))});

        const std::string text = "KELVO soak " + Section(static_cast<int>(k));
        file << "0x" << Hex(0x2400 + 0x40 * k) << ":str=" << text << "\n";
        a.push_back({"0x" + Hex(0x2400 + 0x40 * k) + ",32,7", text});
    }
    file << "0x3000:str=" << kLongText << "\n";
    file << "0x1000:str=" << kFloodReply << "\n";
    for (auto& a : asks)
        a.push_back({"0x3000,256,7", kLongText});
    values = file.str();
    return asks;
}

std::string SettingsText(const std::array<std::uint16_t, kKindCount>& ports) {
    std::string text;
    for (int k = 0; k < kKindCount; ++k) {
        text += "[" + Section(k) +
                "]\nENABLE=Y\nPORT=" + std::to_string(ports[static_cast<std::size_t>(k)]) + "\n";
    }
    return text;
}

void WriteText(const fs::path& path, const std::string& text) {
    std::ofstream out(path, std::ios::binary);
    out << text;
}

// Free ports that stay free: never the default panel ports, never the same one twice, and none
// held by this process (it counts the server's connections, not its own sockets).
std::array<std::uint16_t, kKindCount> FreePorts() {
    const std::vector<std::uint16_t> free = test::FreeExclusivePorts(kKindCount);
    std::array<std::uint16_t, kKindCount> ports{};
    std::copy(free.begin(), free.end(), ports.begin());
    return ports;
}

}  // namespace

std::string Section(int kind) {
    return std::string(PanelCatalogue[static_cast<std::size_t>(kind)].Section);
}

std::string Fixed(double value, int decimals) {
    char text[64];
    std::snprintf(text, sizeof text, "%.*f", decimals, value);
    return text;
}

double Percentile(std::vector<std::uint32_t> v, double q) {
    if (v.empty())
        return 0;
    const auto at = static_cast<std::size_t>(q * static_cast<double>(v.size() - 1));
    std::nth_element(v.begin(), v.begin() + static_cast<std::ptrdiff_t>(at), v.end());
    return v[at] / 1000.0;
}

// ---------------------------------------------------------------------------------------------

bool Run::StartSim(const std::vector<std::string>& extra) {
    std::vector<std::string> args{"--values", (dir_ / "soak.values").string()};
    args.insert(args.end(), extra.begin(), extra.end());
    sim_ = &h_->Start("kelvo-sim", config_.Sim, args, dir_.string(), {{"KELVO_IPC_DIR", ipc_}});
    return h_->WaitLine(*sim_, "ready", 0, 20s).has_value();
}

bool Run::StartServer(const std::string& program, const std::string& name) {
    ports_ = FreePorts();
    const fs::path work = dir_ / name;
    fs::create_directories(work);
    WriteText(work / "KELVOServer.INI", SettingsText(ports_));
    server_ = &h_->Start(
        name, program, {}, work.string(),
        {{"QT_QPA_PLATFORM", "offscreen"}, {"KELVO_TRACE", "1"}, {"KELVO_IPC_DIR", ipc_}},
        config_.ServerFdLimit);
    h_->FollowServer(server_, ports_);
    if (!h_->WaitLine(*server_, "ready", 0, 60s))
        return false;
    // A port another program took after it was found free: fewer kinds would be served, and
    // every figure after it would be about a server set up in part.
    for (const auto& [at, line] : server_->Lines) {
        if (line.rfind("error:", 0) == 0) {
            std::printf("  | %s\n", line.c_str());
            return false;
        }
    }
    return h_->Run(Clock::now() + 30s, [&] { return h_->LinkState() == "CONNECTED"; });
}

void Run::StopServer() {
    Heading("server shut-down (SIGTERM)");
    bool ended = server_->ExitCode.has_value();  // the last fault phase may have ended it
    if (!ended) {
        const TimePoint at = Clock::now();
        h_->Signal(*server_, SIGTERM);
        ended = h_->WaitExit(*server_, 30s);
        Check(ended, "the server ended within 30 s of SIGTERM (took " +
                         Fixed(MsBetween(at, Clock::now()), 0) + " ms)");
    }
    if (ended)
        Check(*server_->ExitCode == 0,
              "the server's exit code is 0 (got " + std::to_string(*server_->ExitCode) + ")");
    Check(h_->SanitizerLines() == 0, "no sanitizer report in the server's output (" +
                                         std::to_string(h_->SanitizerLines()) + " lines)");
    h_->Forget(*server_);
}

namespace {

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

void Run::PrintPhase(Phase& p, bool fairness) {
    const double seconds = MsBetween(p.Start, p.End) / 1000.0;
    std::printf("  %.1f s: %" PRIu64 " requests, %" PRIu64 " replies (%.0f/s), %" PRIu64
                " wrong, %" PRIu64 " lost, %" PRIu64 " unanswered while the link was down, %" PRIu64
                " panel connections closed by the server\n",
                seconds, p.Requests, p.Replies, p.Replies / std::max(seconds, 0.001), p.Wrong,
                p.Lost, p.NoReplyByDesign, p.DroppedByServer);
    std::printf("  latency p50 %.2f ms, p99 %.2f ms, max %.2f ms\n", Percentile(p.LatencyUs, 0.5),
                Percentile(p.LatencyUs, 0.99), Percentile(p.LatencyUs, 1.0));
    double gap = 0;
    for (double g : p.MaxGapMs)
        gap = std::max(gap, g);
    std::printf("  longest time a port went without a reply: %.0f ms", gap);
    if (p.Probes > 0 || p.WindowMaxMs > 0)
        std::printf("; longest wait for a new panel's row (window): %.0f ms (%" PRIu64 " probes)",
                    p.WindowMaxMs, p.Probes);
    std::printf("\n");
    if (p.ProbesFailed > 0)
        std::printf("  %" PRIu64 " window probes failed to connect (not counted)\n",
                    p.ProbesFailed);
    std::printf(
        "  %ld connection attempts dropped by full listening queues on this machine; %" PRIu64
        " panel connects given up after a second and made anew\n",
        p.ListenOverflows, p.ConnectRetries);
    if (server_ != nullptr && !server_->ExitCode) {
        peakFds_ = std::max(peakFds_, Harness::CountFds(server_->Pid));
        peakRss_ = std::max(peakRss_, Harness::ResidentKiB(server_->Pid));
        std::printf("  server resident: %s\n", Harness::ResidentParts(server_->Pid).c_str());
    }
    for (const auto& note : p.Notes)
        std::printf("  %s\n", note.c_str());
    if (!fairness || p.PanelReplies.empty())
        return;
    std::vector<std::uint64_t> v = p.PanelReplies;
    std::sort(v.begin(), v.end());
    const double mean = static_cast<double>(p.Replies) / static_cast<double>(v.size());
    const auto zero = std::count(v.begin(), v.end(), 0u);
    const double floor = config_.Fair * mean;
    const auto below = std::count_if(
        v.begin(), v.end(), [&](std::uint64_t n) { return static_cast<double>(n) < floor; });
    std::printf("  per-panel replies over %zu panels: min %" PRIu64 ", p1 %" PRIu64 ", p50 %" PRIu64
                ", p99 %" PRIu64 ", max %" PRIu64 ", mean %.1f; %td got none\n",
                v.size(), v.front(), v[v.size() / 100], v[v.size() / 2], v[v.size() * 99 / 100],
                v.back(), mean, zero);
    Check(below == 0, "every panel served: none below " + Fixed(config_.Fair * 100, 0) +
                          " % of the mean share (" + Fixed(floor) + " replies); " +
                          std::to_string(below) + " below");
}

// Checks that hold for every phase whose fault does not touch the link.
void Run::CheckQuietPhase(Phase& p) {
    Check(p.Wrong == 0, "no wrong value (" + std::to_string(p.Wrong) + ")");
    Check(p.Lost == 0, "no request lost (" + std::to_string(p.Lost) + ")");
    Check(p.DroppedByServer == 0,
          "no regular panel was disconnected (" + std::to_string(p.DroppedByServer) + ")");
    Check(h_->EveryPanelServedSince(p.Start), "every panel was served during the phase");
    Check(p.WindowMaxMs <= config_.WindowLimitMs,
          "the window showed new panels within " + std::to_string(config_.WindowLimitMs) +
              " ms (longest " + Fixed(p.WindowMaxMs, 0) + " ms)");
}

// All panels leave: the client list empties, descriptors and memory return to the baseline, and
// a new panel on each port is served.
void Run::Leave(const std::string& what) {
    Heading(what + ": every panel leaves");
    h_->ClosePanels();
    const TimePoint at = Clock::now();
    const bool empty = h_->Run(at + 30s, [&] { return h_->Rows() == 0; });
    const int rowsLeft = h_->Rows();
    Check(empty, "the client list returns to empty (" + std::to_string(rowsLeft) + " rows; " +
                     Fixed(MsBetween(at, Clock::now()), 0) + " ms)");
    const bool alive = !h_->WaitExit(*server_, 0ms);
    Check(alive, "the server still runs");
    if (!alive)
        return;
    const pid_t pid = server_->Pid;
    int fds = Harness::CountFds(pid);
    h_->Run(Clock::now() + 10s, [&] { return (fds = Harness::CountFds(pid)) <= baseFds_; });
    h_->RunFor(500ms);
    fds = Harness::CountFds(pid);
    const long rss = Harness::ResidentKiB(pid);
    Check(fds <= baseFds_, "the server's descriptors return to the baseline (" +
                               std::to_string(baseFds_) + " before, peak " +
                               std::to_string(peakFds_) + ", " + std::to_string(fds) + " after)");
    const long allowance = config_.RssAllowanceMiB * 1024;
    Check(rss <= baseRss_ + allowance, "the server's resident memory returns near the baseline (" +
                                           std::to_string(baseRss_ / 1024) + " MiB before, peak " +
                                           std::to_string(peakRss_ / 1024) + " MiB, " +
                                           std::to_string(rss / 1024) + " MiB after; allowed +" +
                                           std::to_string(allowance / 1024) + " MiB)");
    Note("resident after: " + Harness::ResidentParts(pid));
    summary_.push_back(what + ": rows " + std::to_string(rowsLeft) + " after all left; fds " +
                       std::to_string(baseFds_) + " -> " + std::to_string(fds) + "; RSS " +
                       std::to_string(baseRss_ / 1024) + " -> " + std::to_string(rss / 1024) +
                       " MiB");

    const TimePoint asked = Clock::now();
    h_->SetAsking(true);
    h_->OpenPanels(kKindCount);
    const bool served = h_->Run(Clock::now() + 15s, [&] {
        return h_->PanelCount() == kKindCount && h_->EveryPanelServedSince(asked);
    });
    Check(served, "a new panel on each port is served afterwards (" +
                      Fixed(MsBetween(asked, Clock::now()), 0) + " ms)");
    h_->ClosePanels();
    h_->Run(Clock::now() + 10s, [&] { return h_->Rows() == 0; });
}

void Run::SoakRun() {
    Heading("soak: " + std::to_string(config_.Panels) + " panels over the nine ports for " +
            std::to_string(config_.SoakSeconds) + " s");
    const TimePoint opening = Clock::now();
    h_->SetAsking(true);
    h_->OpenPanels(config_.Panels);
    const bool connected = h_->Run(opening + 30s, [&] {
        return h_->Connected() == config_.Panels && h_->Rows() == config_.Panels;
    });
    Check(connected, "every panel connected and listed (" + std::to_string(h_->Connected()) +
                         " connected, " + std::to_string(h_->Rows()) + " rows, " +
                         Fixed(MsBetween(opening, Clock::now()), 0) + " ms)");

    Phase& p = h_->BeginPhase("soak");
    TimePoint nextSample{};
    h_->RunFor(std::chrono::seconds(config_.SoakSeconds), [&] {
        const TimePoint now = Clock::now();
        if (now < nextSample)
            return;
        nextSample = now + 1s;
        peakFds_ = std::max(peakFds_, Harness::CountFds(server_->Pid));
        peakRss_ = std::max(peakRss_, Harness::ResidentKiB(server_->Pid));
    });
    // The panels stop asking; every request still out must get its reply.
    h_->SetAsking(false);
    h_->Run(Clock::now() + std::chrono::milliseconds(config_.RequestTimeoutMs) + 1s,
            [&] { return h_->Waiting() == 0; });
    const int rows = h_->Rows();
    h_->ClosePanels();
    h_->EndPhase();
    PrintPhase(p, true);
    Check(rows == config_.Panels,
          "the client list held one row per panel (" + std::to_string(rows) + " rows)");
    Check(p.Wrong == 0, "no wrong reply (" + std::to_string(p.Wrong) + ")");
    Check(p.Lost == 0, "no reply lost (" + std::to_string(p.Lost) + ")");
    Check(p.DroppedByServer == 0,
          "no panel was disconnected (" + std::to_string(p.DroppedByServer) + ")");
    summary_.push_back("soak: " + std::to_string(config_.Panels) + " panels, " +
                       std::to_string(config_.SoakSeconds) + " s, " + std::to_string(p.Requests) +
                       " requests, " + std::to_string(p.Replies) + " replies, " +
                       std::to_string(p.Wrong) + " wrong, " + std::to_string(p.Lost) +
                       " lost, p50 " + Fixed(Percentile(p.LatencyUs, 0.5), 2) + " ms, p99 " +
                       Fixed(Percentile(p.LatencyUs, 0.99), 2) + " ms");
    Leave("soak");
}

void Run::LinkFault(const std::string& name, bool hang) {
    Heading("fault: " + name);
    Phase& p = h_->BeginPhase(name);
    h_->RunFor(500ms);
    const TimePoint faultAt = Clock::now();
    // Requests sent from just before the fault until the link is back get no reply by design.
    h_->SetOutage(faultAt - 1s, TimePoint::max());
    TimePoint resumeAt;
    if (hang) {
        h_->Signal(*sim_, SIGSTOP);
        // Longer than the window may be unavailable, so a window that waits on the hung
        // stand-in shows; as long under the sanitizers, whose slowness does not make a hang
        // longer.
        h_->RunFor(Ms(static_cast<int>(config_.WindowLimitMs / config_.TimeScale)) + 1s);
        resumeAt = Clock::now();
        h_->Signal(*sim_, SIGCONT);
        if (h_->LinkState() != "CONNECTED")
            Note("the window showed \"" + h_->LinkState() + "\" " +
                 Fixed(MsBetween(faultAt, h_->LinkChangedAt()), 0) + " ms after the stop");
    } else {
        h_->Signal(*sim_, SIGKILL);
        h_->WaitExit(*sim_, 10s);
        const bool seen =
            h_->Run(Clock::now() + 30s, [&] { return h_->LinkState() != "CONNECTED"; });
        Check(seen, "the window shows the link lost (\"" + h_->LinkState() + "\" after " +
                        Fixed(MsBetween(faultAt, h_->LinkChangedAt()), 0) + " ms)");
        h_->RunFor(1s);
        resumeAt = Clock::now();
        Check(StartSim(), "the stand-in restarted");
    }
    const bool back = h_->Run(Clock::now() + 40s, [&] { return h_->LinkState() == "CONNECTED"; });
    const TimePoint connectedAt = back ? std::max(h_->LinkChangedAt(), resumeAt) : Clock::now();
    Check(back, "the link is open again (" + Fixed(MsBetween(resumeAt, connectedAt), 0) +
                    " ms after the stand-in " + (hang ? "resumed" : "restarted") + ")");
    h_->SetOutage(faultAt - 1s, connectedAt + 100ms);
    TimePoint portsAt{}, panelsAt{};
    const TimePoint limit =
        Clock::now() + std::chrono::milliseconds(config_.RecoveryLimitMs + config_.FaultTimeoutMs);
    h_->Run(limit, [&] {
        if (portsAt == TimePoint{} && h_->EveryPortServedSince(connectedAt))
            portsAt = Clock::now();
        return h_->EveryPanelServedSince(connectedAt);
    });
    if (h_->EveryPanelServedSince(connectedAt))
        panelsAt = Clock::now();
    h_->RunFor(std::chrono::seconds(config_.FaultSeconds));
    h_->EndPhase();
    PrintPhase(p, false);
    Note("outage: link back " + Fixed(MsBetween(faultAt, connectedAt), 0) +
         " ms after the fault; every port replying " +
         (portsAt == TimePoint{} ? std::string("never")
                                 : Fixed(MsBetween(connectedAt, portsAt), 0) + " ms") +
         " and every panel " +
         (panelsAt == TimePoint{} ? std::string("never")
                                  : Fixed(MsBetween(connectedAt, panelsAt), 0) + " ms") +
         " after that");
    Check(p.Wrong == 0, "no wrong value (" + std::to_string(p.Wrong) + ")");
    Check(p.Lost == 0, "nothing lost once the link was back (" + std::to_string(p.Lost) + ")");
    Check(panelsAt != TimePoint{}, "replies resume on every panel within " +
                                       std::to_string(config_.RecoveryLimitMs) + " ms (+ one " +
                                       "request timeout) of the link's return");
    const int windowLimit = hang ? config_.HangWindowLimitMs : config_.WindowLimitMs;
    Check(p.WindowMaxMs <= windowLimit, "the window showed new panels within " +
                                            std::to_string(windowLimit) + " ms (longest " +
                                            Fixed(p.WindowMaxMs, 0) + " ms)");
    summary_.push_back(name + ": link back after " + Fixed(MsBetween(faultAt, connectedAt), 0) +
                       " ms; all panels served " +
                       (panelsAt == TimePoint{}
                            ? std::string("never")
                            : Fixed(MsBetween(connectedAt, panelsAt), 0) + " ms") +
                       " later; window max " + Fixed(p.WindowMaxMs, 0) + " ms; " +
                       std::to_string(p.Wrong) + " wrong, " + std::to_string(p.Lost) + " lost");
    h_->ClearOutage();
}

bool Run::SettleRows(const std::function<bool()>& expected, Ms limit, int& resets) {
    const TimePoint at = Clock::now();
    // A connection that a client closed while SYN cookies were on (a flood on listening queues of
    // five places switches them on) can outlive it at the server: see Harness::ClientGone. The
    // server cannot tell it from a quiet panel, and nothing ever comes on it; left alone it stays
    // until its client's port is used again. The harness does that once the rows have not added
    // up for a second, so that the list is exact again and what follows starts clean.
    TimePoint resetAt = at + 1s, resettersAt{};
    bool resetting = false;
    const bool exact = h_->Run(at + limit, expected, [&] {
        const TimePoint now = Clock::now();
        if (resetting && now - resettersAt >= 100ms) {
            h_->CloseResetters();
            resetting = false;
        }
        if (!resetting && now >= resetAt) {
            resets += h_->ResetClientGone();
            resetting = true;
            resettersAt = now;
            resetAt = now + 1s;
        }
    });
    h_->CloseResetters();
    return exact;
}

void Run::RowsExact(const std::string& after) {
    int resets = 0;
    const bool exact = SettleRows(
        [&] {
            return h_->Connected() == config_.FaultPanels &&
                   h_->Rows() - h_->Connected() == rowOffset_;
        },
        10s, resets);
    if (resets != 0) {
        Note(std::to_string(resets) +
             " resets sent from the port of a client that had closed, to connections still "
             "established at "
             "the server's end");
    }
    Check(exact, "the client list is exact after " + after + " (" + std::to_string(h_->Rows()) +
                     " rows for " + std::to_string(h_->Connected()) + " panels" +
                     (rowOffset_ != 0 ? ", " + std::to_string(rowOffset_) + " off before" : "") +
                     ")");
    if (!exact) {
        Note("held open by the harness: " + h_->OpenSummary());
        // Per kind, beside the rows and the listed panels, the connections that the server's
        // kernel still holds established although their client's end is closed or gone: a row
        // too many with one of those is a connection the server really holds (a close not
        // delivered yet, or one that the kernel made out of a stray ACK while SYN cookies were on,
        // see Harness::ClientGone); a row too many without is a row that outlived its connection.
        const auto connected = h_->ConnectedByKind();
        const auto gone = h_->ClientGone();
        std::string perKind;
        for (std::size_t k = 0; k < PanelCatalogue.size(); ++k) {
            perKind += std::string(k == 0 ? "" : "; ") + std::string(PanelCatalogue[k].Tag) + " " +
                       std::to_string(h_->RowsByKind()[k]) + " rows, " +
                       std::to_string(connected[k]) + " panels, " + std::to_string(gone[k]) +
                       " established at the server only";
        }
        Note("per kind: " + perKind);
    }
    rowOffset_ = h_->Rows() - h_->Connected();
}

std::string Run::PhaseFigures(const Phase& p) const {
    return std::to_string(p.Wrong) + " wrong, " + std::to_string(p.Lost) + " lost, max port gap " +
           Fixed(*std::max_element(p.MaxGapMs.begin(), p.MaxGapMs.end()), 0) + " ms, window max " +
           Fixed(p.WindowMaxMs, 0) + " ms";
}

void Run::SteadyLoad() {
    Heading("steady load (reference)");
    Phase& p = h_->BeginPhase("steady load");
    h_->RunFor(FaultTime());
    h_->EndPhase();
    PrintPhase(p, true);
    CheckQuietPhase(p);
    summary_.push_back("steady load: " + Fixed(p.Replies / (MsBetween(p.Start, p.End) / 1000), 0) +
                       " replies/s, p99 " + Fixed(Percentile(p.LatencyUs, 0.99), 2) + " ms");
}

void Run::ResetMidRequest() {
    Heading("fault: panels that reset mid-request");
    Phase& p = h_->BeginPhase("reset mid-request");
    int resets = 0;
    TimePoint next{};
    std::vector<std::shared_ptr<Harness::Extra>> open;
    h_->RunFor(FaultTime(), [&] {
        // One that failed to connect is closed here: it never reaches its reset.
        std::erase_if(open, [&](const std::shared_ptr<Harness::Extra>& e) {
            if (e->Fd >= 0 && !e->PeerClosed)
                return false;
            h_->CloseExtra(e, false);
            return true;
        });
        const TimePoint now = Clock::now();
        if (now < next)
            return;
        next = now + 5ms;
        const int kind = resets % kKindCount;
        // Half send a whole request, half only its first part; then a reset (RST), no read.
        const std::string request = resets % 2 == 0 ? std::string("0x2000,4,1\0", 11) : "0x20";
        auto extra = h_->OpenExtra(kind, false);
        if (!extra)
            return;
        ++resets;
        auto act = [this, request, extra](Harness::Extra& e) {
            [[maybe_unused]] ssize_t n = ::send(e.Fd, request.data(), request.size(), MSG_NOSIGNAL);
            h_->CloseExtra(extra, true);
        };
        if (extra->Connected)
            act(*extra);
        else
            extra->OnConnected = act;
        open.push_back(extra);
    });
    for (auto& e : open)
        h_->CloseExtra(e, true);
    h_->EndPhase();
    PrintPhase(p, false);
    Note(std::to_string(resets) + " connections reset mid-request");
    CheckQuietPhase(p);
    RowsExact("the resets");
    summary_.push_back("reset mid-request: " + std::to_string(resets) + " resets; " +
                       PhaseFigures(p));
}

void Run::NeverReads() {
    Heading("fault: a panel that never reads its replies");
    Phase& p = h_->BeginPhase("never reads");
    std::uint64_t written = 0, blocked = 0;
    const TimePoint start = Clock::now();
    const std::string request("0x3000,256,7\0", 13);
    auto& reader = reader_;
    // Until the server closes it or stops taking its requests (its replies fill both sockets),
    // then as long again as a normal fault phase.
    TimePoint fullAt{};
    h_->Run(
        start + std::max<Ms>(4 * FaultTime(), 12s),
        [&] {
            const TimePoint now = Clock::now();
            if (fullAt == TimePoint{} && (blocked > 0 || (reader && reader->PeerClosed)))
                fullAt = now;
            return fullAt != TimePoint{} && now - fullAt >= FaultTime();
        },
        [&] {
            if (!reader || !reader->Connected || reader->PeerClosed || reader->Fd < 0)
                return;
            const ssize_t n = ::send(reader->Fd, request.data(), request.size(), MSG_NOSIGNAL);
            if (n > 0)
                ++written;
            else if (errno == EAGAIN)
                ++blocked;
            else if (!reader->PeerClosed) {
                reader->PeerClosed = true;
                reader->PeerClosedAt = Clock::now();
            }
        });
    if (fullAt != TimePoint{})
        Note("its socket was full or closed after " + Fixed(MsBetween(start, fullAt), 0) + " ms");
    h_->EndPhase();
    PrintPhase(p, false);
    const bool closedByServer = reader && reader->PeerClosed;
    Note(std::to_string(written) + " requests sent without reading (" + std::to_string(blocked) +
         " sends found its socket full); the server " +
         (closedByServer
              ? "closed it after " + Fixed(MsBetween(start, reader->PeerClosedAt), 0) + " ms"
              : std::string("kept it open")));
    h_->CloseExtra(reader, false);
    reader.reset();
    CheckQuietPhase(p);
    --rowOffset_;  // its row goes
    RowsExact("the non-reader left");
    summary_.push_back("never reads: " + std::to_string(written) + " requests unread; " +
                       (closedByServer ? "closed by the server" : "kept open") + "; " +
                       PhaseFigures(p) + ", p99 " + Fixed(Percentile(p.LatencyUs, 0.99), 1) +
                       " ms");
}

void Run::Garbage(bool nuls) {
    const std::string name =
        std::string("a megabyte of garbage ") + (nuls ? "with" : "without") + " NULs";
    Heading("fault: " + name + " (8 panels)");
    Phase& p = h_->BeginPhase(name);
    std::mt19937 random(nuls ? 2 : 1);
    std::string garbage(1 << 20, '\0');
    for (auto& c : garbage)
        c = static_cast<char>(nuls ? random() % 256 : 1 + random() % 255);
    std::vector<std::shared_ptr<Harness::Extra>> senders;
    std::vector<std::size_t> offsets(8, 0);
    for (int i = 0; i < 8; ++i) {
        auto extra = h_->OpenExtra(i % kKindCount, true);
        if (!extra)
            continue;
        extra->WantWrite = true;
        const std::size_t slot = senders.size();
        extra->OnWritable = [&garbage, &offsets, slot, this, extra](Harness::Extra& e) {
            const std::size_t at = offsets[slot];
            const ssize_t n =
                ::send(e.Fd, garbage.data() + at, std::min<std::size_t>(65536, garbage.size() - at),
                       MSG_NOSIGNAL);
            if (n > 0)
                offsets[slot] += static_cast<std::size_t>(n);
            if (n < 0 && errno != EAGAIN) {
                e.PeerClosed = true;
                e.WantWrite = false;
            }
            if (offsets[slot] == garbage.size()) {
                e.WantWrite = false;
                h_->UpdateExtra(extra);
            }
        };
        h_->UpdateExtra(extra);
        senders.push_back(extra);
    }
    const TimePoint start = Clock::now();
    const bool sent = h_->Run(start + 30s, [&] {
        return std::all_of(senders.begin(), senders.end(),
                           [](const auto& e) { return !e->WantWrite; });
    });
    const double took = MsBetween(start, Clock::now());
    h_->RunFor(FaultTime());
    std::size_t total = 0;
    int closed = 0;
    for (std::size_t i = 0; i < senders.size(); ++i) {
        total += offsets[i];
        closed += senders[i]->PeerClosed ? 1 : 0;
        h_->CloseExtra(senders[i], false);
    }
    h_->EndPhase();
    PrintPhase(p, false);
    Note(std::to_string(total / 1024) + " KiB of garbage sent in " + Fixed(took, 0) + " ms by " +
         std::to_string(senders.size()) + " panels (" + std::to_string(closed) +
         " closed by the server)");
    Check(sent || closed > 0, "the garbage was taken in or refused, never left hanging");
    CheckQuietPhase(p);
    Check(!h_->WaitExit(*server_, 0ms), "the server still runs");
    RowsExact("the garbage senders left");
    summary_.push_back(name + ": " + std::to_string(total / 1024) + " KiB; " + PhaseFigures(p));
}

void Run::ConnectCloseFlood() {
    Heading("fault: a connect/close flood");
    Phase& p = h_->BeginPhase("connect/close flood");
    std::vector<std::shared_ptr<Harness::Extra>> open;
    std::uint64_t made = 0, failed = 0;
    h_->RunFor(FaultTime(), [&] {
        std::erase_if(open, [&](const std::shared_ptr<Harness::Extra>& e) {
            if (e->Fd >= 0 && !e->PeerClosed)
                return false;
            if (e->PeerClosed && !e->Connected)
                ++failed;
            h_->CloseExtra(e, false);
            return true;
        });
        while (open.size() < 200) {
            auto extra = h_->OpenExtra(static_cast<int>(made % kKindCount), false);
            if (!extra)
                break;
            ++made;
            auto close = [this, extra](Harness::Extra&) { h_->CloseExtra(extra, false); };
            if (extra->Connected)
                close(*extra);
            else
                extra->OnConnected = close;
            open.push_back(extra);
        }
    });
    for (auto& e : open)
        h_->CloseExtra(e, false);
    h_->EndPhase();
    PrintPhase(p, false);
    Note(std::to_string(made) + " connections opened and closed (" + std::to_string(failed) +
         " failed to connect)");
    CheckQuietPhase(p);
    RowsExact("the flood");
    summary_.push_back("connect/close flood: " + std::to_string(made) + " connections; " +
                       PhaseFigures(p));
}

// The simulator stopped (SIGSTOP) while panels are connected and asking: the server must stay
// available. Throughout the hang a new connection is made every kStoppedProbeEvery, from an address
// of its own; measured are the time until the server's side took it (its first byte acknowledged:
// it left the listening queue's handshake) and the time until the window shows its row. A panel
// asking "1" during the hang is timed too; it waits for the exchange in flight, as a request served
// alone would, so that figure is told, not judged. Then SIGTERM, still during the hang, and the
// time the server takes to end. --check-stopped-simulator checks them against bounds.
void Run::SimStoppedUnderLoad() {
    Heading("fault: simulator stopped under load, then the server ended (SIGTERM)");
    StoppedSimulator stopped;
    ListBeforeHang(stopped, config_.FaultPanels);
    Phase& p = h_->BeginPhase("simulator stopped under load");
    ProbeDuringHang(stopped, std::max<Ms>(FaultTime(), 3s));
    HangFigures figures = MeasureHang(stopped);
    EndServerDuringHang(stopped, figures);
    h_->EndPhase();
    PrintPhase(p, false);
    ReportHang(stopped, figures);
    h_->ClearOutage();
}

// Every panel connected and listed, and the asking panel with them, before the simulator stops.
void Run::ListBeforeHang(StoppedSimulator& stopped, int panels) {
    if (panels > 0) {
        h_->SetAsking(true);
        h_->OpenPanels(panels);
        const bool listed = h_->Run(
            Clock::now() + 30s, [&] { return h_->Connected() == panels && h_->Rows() == panels; });
        Check(listed, "every panel connected and listed (" + std::to_string(h_->Connected()) +
                          " connected, " + std::to_string(h_->Rows()) + " rows)");
    }
    // The window's own panel: connected and listed before the hang.
    stopped.Asker = h_->OpenExtra(0, true, 0, StoppedSimulator::kAskerAddress);
    h_->OnRowAdded(StoppedRowHook(stopped));
    h_->Run(Clock::now() + 10s, [&] { return stopped.AskerListed; });
    if (stopped.Asker)
        stopped.Asker->KeepInput = true;
    Check(stopped.AskerListed, "the asking panel is listed before the hang");
}

// Marks the asking panel listed and times the new connections' rows.
std::function<void(const std::string&, TimePoint)> Run::StoppedRowHook(StoppedSimulator& stopped) {
    return [&stopped](const std::string& address, TimePoint at) {
        if (address == StoppedSimulator::kAskerAddress) {
            stopped.AskerListed = true;
            return;
        }
        if (address != StoppedSimulator::kNewAddress)
            return;
        // Rows come in the order the server took the connections.
        for (auto& c : stopped.Fresh) {
            if (!c.RowMs) {
                c.RowMs = MsBetween(c.ConnectAt, at);
                break;
            }
        }
    };
}

// SIGSTOP, then for the hang's length a new connection every kStoppedProbeEvery, each timed until
// taken, and the asking panel's requests timed until answered.
void Run::ProbeDuringHang(StoppedSimulator& stopped, Ms hang, const std::function<void()>& tick) {
    h_->SetOutage(Clock::now() - 1s, TimePoint::max());
    h_->Signal(*sim_, SIGSTOP);
    stopped.StoppedAt = Clock::now();
    TimePoint nextConnect{}, nextAsk{};
    auto& fresh = stopped.Fresh;
    const std::shared_ptr<Harness::Extra>& asker = stopped.Asker;
    h_->RunFor(hang, [&] {
        const TimePoint now = Clock::now();
        if (now >= nextConnect) {
            nextConnect = now + kStoppedProbeEvery;
            StoppedSimulator::NewConnection c;
            c.ConnectAt = now;
            c.Extra = h_->OpenExtra(static_cast<int>(fresh.size() % kKindCount), false, 0,
                                    StoppedSimulator::kNewAddress);
            if (c.Extra) {
                auto send = [](Harness::Extra& e) {
                    [[maybe_unused]] ssize_t n = ::send(e.Fd, "0", 1, MSG_NOSIGNAL);
                };
                if (c.Extra->Connected)
                    send(*c.Extra);
                else
                    c.Extra->OnConnected = send;
                fresh.push_back(std::move(c));
            }
        }
        for (auto& c : fresh) {
            if (!c.TakenMs && c.Extra->Connected && c.Extra->Fd >= 0 &&
                Harness::Unacknowledged(c.Extra->Fd) == 0)
                c.TakenMs = MsBetween(c.ConnectAt, now);
        }
        if (asker && asker->Fd >= 0) {
            if (stopped.Asking && asker->In.find('\0') != std::string::npos) {
                stopped.AnswerMs.push_back(MsBetween(stopped.AskedAt, now));
                asker->In.clear();
                stopped.Asking = false;
                nextAsk = now + kStoppedProbeEvery;
            }
            if (!stopped.Asking && now >= nextAsk) {
                stopped.AskedAt = now;
                stopped.Asking = true;
                [[maybe_unused]] ssize_t n = ::send(asker->Fd, "1\0", 2, MSG_NOSIGNAL);
            }
        }
        if (tick)
            tick();
    });
    stopped.HangEnd = Clock::now();
}

// The longest waits of the hang; what is still open counts as waiting until the end of the hang.
Run::HangFigures Run::MeasureHang(const StoppedSimulator& stopped) const {
    HangFigures f;
    for (const auto& c : stopped.Fresh) {
        f.TakenMax =
            std::max(f.TakenMax, c.TakenMs.value_or(MsBetween(c.ConnectAt, stopped.HangEnd)));
        f.RowMax = std::max(f.RowMax, c.RowMs.value_or(MsBetween(c.ConnectAt, stopped.HangEnd)));
        f.Taken += c.TakenMs ? 1 : 0;
        f.Rows += c.RowMs ? 1 : 0;
    }
    for (double ms : stopped.AnswerMs)
        f.AnswerMax = std::max(f.AnswerMax, ms);
    if (stopped.Asking)
        f.AnswerMax = std::max(f.AnswerMax, MsBetween(stopped.AskedAt, stopped.HangEnd));
    return f;
}

// SIGTERM while the simulator is still stopped, timed until the server has ended; then the
// simulator resumes and every connection closes.
void Run::EndServerDuringHang(StoppedSimulator& stopped, HangFigures& figures) {
    const TimePoint termAt = Clock::now();
    h_->Signal(*server_, SIGTERM);
    figures.Ended = h_->WaitExit(*server_, 60s);
    figures.ExitMs = MsBetween(termAt, Clock::now());
    h_->Signal(*sim_, SIGCONT);
    h_->OnRowAdded({});
    for (auto& c : stopped.Fresh)
        h_->CloseExtra(c.Extra, false);
    h_->CloseExtra(stopped.Asker, false);
    h_->ClosePanels();
}

void Run::ReportHang(const StoppedSimulator& stopped, const HangFigures& f) {
    Note("hang of " + Fixed(MsBetween(stopped.StoppedAt, stopped.HangEnd), 0) +
         " ms: " + std::to_string(stopped.Fresh.size()) + " new connections, " +
         std::to_string(f.Taken) + " taken, " + std::to_string(f.Rows) + " listed; " +
         std::to_string(stopped.AnswerMs.size()) + " requests answered");
    const bool enforce = config_.CheckStoppedSimulator;
    auto figure = [&](double ms, Ms target, std::optional<Ms> bound, const std::string& what) {
        const bool met = ms <= static_cast<double>(target.count());
        Note(std::string(met ? "met:    " : "missed: ") + what + " within " +
             std::to_string(target.count()) + " ms (longest " + Fixed(ms, 0) + " ms)");
        if (enforce && bound)
            Check(ms <= static_cast<double>(bound->count()),
                  what + " within " + std::to_string(bound->count()) + " ms");
    };
    // The byte's acknowledgement is the kernel's (the connection may still wait in the listening
    // queue), and a connection attempt that a full queue dropped is retried after a second: that
    // figure is reported only. The row is the server's proof that it took the connection.
    figure(f.TakenMax, kStoppedTakenLimit, std::nullopt, "a new connection was taken");
    figure(f.RowMax, kStoppedRowLimit, kStoppedRowBound,
           "the window showed a new connection's row");
    // The window answers by showing the rows above. A request made during the hang waits for the
    // exchange in flight, as one served alone would, so its time is the hang's: told, not judged.
    Note("a request made during the hang was answered after " + Fixed(f.AnswerMax, 0) +
         " ms (it waits for the exchange in flight)");
    figure(f.Ended ? f.ExitMs : 60000.0, kStoppedExitLimit, kStoppedExitBound,
           "SIGTERM ended the server");
    if (!enforce)
        Note("(figures only: --check-stopped-simulator also checks them against their bounds)");
    summary_.push_back("simulator stopped under load: taken " + Fixed(f.TakenMax, 0) + " ms, row " +
                       Fixed(f.RowMax, 0) + " ms, request " + Fixed(f.AnswerMax, 0) +
                       " ms, SIGTERM to exit " + Fixed(f.ExitMs, 0) + " ms" +
                       (enforce ? "" : " (not checked)"));
}

void Run::FaultRun() {
    Heading("fault run: " + std::to_string(config_.FaultPanels) + " panels under load, " +
            std::to_string(config_.FaultSeconds) + " s per fault");
    h_->SetAsking(true);
    // The panel that will stop reading connects first and stays quiet until its fault: an early
    // panel is one the server knows well, so whatever it does to the others shows whatever order
    // the server serves its sockets in.
    reader_ = h_->OpenExtra(0, false, 4096);
    h_->Run(Clock::now() + 10s, [&] { return !reader_ || reader_->Connected; });
    h_->OpenPanels(config_.FaultPanels);
    const bool connected = h_->Run(Clock::now() + 30s, [&] {
        return h_->Connected() == config_.FaultPanels && h_->Rows() == config_.FaultPanels + 1;
    });
    Check(connected, "every panel connected and listed (" + std::to_string(h_->Connected()) +
                         " connected, " + std::to_string(h_->Rows()) + " rows)");
    h_->SetProbing(true);
    // Every connect has its row and every disconnect removes one: the rows beyond the regular
    // panels' count must be what they were before the fault (the non-reader's one, unless an
    // earlier fault already left the list wrong).
    rowOffset_ = h_->Rows() - h_->Connected();

    SteadyLoad();
    ResetMidRequest();
    NeverReads();
    Garbage(false);
    Garbage(true);
    ConnectCloseFlood();
    LinkFault("stand-in killed and restarted", false);
    LinkFault("stand-in hung (SIGSTOP) and resumed (SIGCONT)", true);

    h_->SetProbing(false);
    h_->SetAsking(false);
    h_->Run(Clock::now() + 5s, [&] { return h_->Waiting() == 0; });
    Leave("fault run");
    SchedulerPhases();
    SimStoppedUnderLoad();
}

int Run::Main() {
    rlimit limit{};
    ::getrlimit(RLIMIT_NOFILE, &limit);
    limit.rlim_cur = limit.rlim_max;
    ::setrlimit(RLIMIT_NOFILE, &limit);
    const int most = std::max({config_.Panels, config_.FaultPanels,
                               config_.Wants("rows-flood") ? config_.RowsPanels : 0});
    const rlim_t needed = static_cast<rlim_t>(most) + 600;
    if (limit.rlim_cur < needed) {
        std::fprintf(stderr, "kelvo-soak: needs %ju descriptors, the hard limit is %ju\n",
                     static_cast<std::uintmax_t>(needed),
                     static_cast<std::uintmax_t>(limit.rlim_cur));
        return 2;
    }

    char pattern[] = "/tmp/kelvo-soak-XXXXXX";
    if (::mkdtemp(pattern) == nullptr) {
        std::perror("mkdtemp");
        return 2;
    }
    dir_ = pattern;
    ipc_ = (dir_ / "ipc").string();
    ::mkdir(ipc_.c_str(), 0700);
    std::string values;
    auto asks = BuildAsks(values);
    WriteText(dir_ / "soak.values", values);
    Harness::Options options;
    options.RequestTimeout = Ms(config_.RequestTimeoutMs);
    options.FairFraction = config_.Fair;
    h_ = std::make_unique<Harness>(std::move(asks), options);

    std::printf("kelvo-soak: server %s, stand-in %s, directory %s\n", config_.Server.c_str(),
                config_.Sim.c_str(), dir_.c_str());
    if (config_.TimeScale != 1)
        std::printf("deadlines stretched %gx (KELVO_TIME_SCALE)\n", config_.TimeScale);
    int rc = 0;
    if (!StartSim()) {
        std::printf("the stand-in did not start\n");
        rc = 2;
    } else {
        if (config_.Faults && !config_.SchedulerOnly)
            PortHeldAtStart();
        Heading("server start");
        const TimePoint started = Clock::now();
        if (!StartServer(config_.Server, "server")) {
            Check(false, "the server started and opened the link");
            for (const auto& [at, line] : server_->Lines)
                std::printf("  | %s\n", line.c_str());
        } else {
            h_->RunFor(500ms);
            baseFds_ = peakFds_ = Harness::CountFds(server_->Pid);
            baseRss_ = peakRss_ = Harness::ResidentKiB(server_->Pid);
            Note("ready and connected in " + Fixed(MsBetween(started, Clock::now()), 0) +
                 " ms; ports " +
                 [&] {
                     std::string s;
                     for (auto port : ports_)
                         s += " " + std::to_string(port);
                     return s;
                 }() +
                 "; baseline " + std::to_string(baseFds_) + " descriptors, " +
                 std::to_string(baseRss_ / 1024) + " MiB resident (" +
                 Harness::ResidentParts(server_->Pid) + ")");
            if (config_.Soak) {
                h_->SetRequestTimeout(Ms(config_.RequestTimeoutMs));
                SoakRun();
            }
            if (config_.Faults) {
                h_->SetRequestTimeout(Ms(config_.FaultTimeoutMs));
                if (config_.SchedulerOnly)
                    SchedulerPhases();
                else
                    FaultRun();
            }
            StopServer();
            if (config_.Faults)
                RowsFloodHeadless();
        }
        rc = failures_.empty() ? 0 : 1;
    }

    Heading("summary");
    for (const auto& line : summary_)
        std::printf("  %s\n", line.c_str());
    if (failures_.empty() && rc == 0) {
        std::printf("\nPASS: every check held\n");
    } else {
        std::printf("\nFAIL: %zu checks failed\n", failures_.size());
        for (const auto& f : failures_)
            std::printf("  - %s\n", f.c_str());
    }
    std::fflush(stdout);
    h_.reset();
    if (!config_.Keep) {
        std::error_code ignored;
        fs::remove_all(dir_, ignored);
    }
    return rc;
}

namespace {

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
    std::exit(error != nullptr ? 2 : 0);
}

}  // namespace
}  // namespace kelvo::soak

int main(int argc, char** argv) {
    using kelvo::soak::Usage;
    kelvo::soak::Config config;
    auto number = [&](int& i) {
        if (i + 1 >= argc)
            Usage("missing value");
        char* end = nullptr;
        const double v = std::strtod(argv[++i], &end);
        if (end == argv[i] || *end != '\0' || v < 0)
            Usage("bad number");
        return v;
    };
    auto list = [&](int& i, const std::vector<std::string>& known) {
        if (i + 1 >= argc)
            Usage("missing value");
        std::vector<std::string> names;
        std::stringstream text(argv[++i]);
        for (std::string name; std::getline(text, name, ',');) {
            if (name == "none")
                continue;
            if (std::find(known.begin(), known.end(), name) == known.end())
                Usage(("unknown name " + name).c_str());
            names.push_back(name);
        }
        return names;
    };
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
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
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
    if (const char* scale = std::getenv("KELVO_TIME_SCALE")) {
        char* end = nullptr;
        const double value = std::strtod(scale, &end);
        if (end != scale && *end == '\0' && value >= 1) {
            config.TimeScale = value;
            for (int* ms : {&config.RequestTimeoutMs, &config.FaultTimeoutMs, &config.WindowLimitMs,
                            &config.HangWindowLimitMs, &config.RecoveryLimitMs, &config.RowBoundMs,
                            &config.RowsSettleBoundMs})
                *ms = static_cast<int>(*ms * value);
        }
    }
    std::signal(SIGPIPE, SIG_IGN);
    return kelvo::soak::Run(config).Main();
}
