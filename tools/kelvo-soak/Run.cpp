// The run's common parts: the programs it starts, the helpers its phases share, the report of a
// phase, and the order of the soak and the fault run.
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
#include "tools/kelvo-soak/Harness.h"
#include "tools/kelvo-soak/Run.h"

namespace kelvo::soak {

using namespace std::chrono_literals;

namespace {

const std::string kLongText(255, 'L');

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

}  // namespace

std::string Hex(unsigned value) {
    char text[16];
    std::snprintf(text, sizeof text, "%04X", value);
    return text;
}

std::string SettingsText(const std::array<std::uint16_t, kKindCount>& ports) {
    std::string text;
    for (int k = 0; k < kKindCount; ++k) {
        text += "[" + Section(k) +
                "]\nENABLE=Y\nPORT=" + std::to_string(ports[static_cast<std::size_t>(k)]) + "\n";
    }
    return text + "[LIVE]\nENABLE=N\n";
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
    // The window toolkit's pooled threads hold one descriptor each (their event dispatcher's) and
    // come and go with its own work: the server's descriptors are counted without them.
    const auto serverFds = [&] {
        return Harness::CountFds(pid) - Harness::CountThreadsNamed(pid, kToolkitPoolThread) +
               basePooled_;
    };
    int fds = serverFds();
    h_->Run(Clock::now() + 10s, [&] { return (fds = serverFds()) <= baseFds_; });
    h_->RunFor(500ms);
    fds = serverFds();
    const long rss = Harness::ResidentKiB(pid);
    Check(fds <= baseFds_, "the server's descriptors return to the baseline (" +
                               std::to_string(baseFds_) + " before, peak " +
                               std::to_string(peakFds_) + ", " + std::to_string(fds) + " after)");
    std::printf("  descriptors now: %s (at the start: %s)\n", Harness::DescribeFds(pid).c_str(),
                baseFdKinds_.c_str());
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

std::string Run::PhaseFigures(const Phase& p) const {
    return std::to_string(p.Wrong) + " wrong, " + std::to_string(p.Lost) + " lost, max port gap " +
           Fixed(*std::max_element(p.MaxGapMs.begin(), p.MaxGapMs.end()), 0) + " ms, window max " +
           Fixed(p.WindowMaxMs, 0) + " ms";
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
            baseFdKinds_ = Harness::DescribeFds(server_->Pid);
            basePooled_ = Harness::CountThreadsNamed(server_->Pid, kToolkitPoolThread);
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

}  // namespace kelvo::soak
