// The server program as a user runs it (KELVOServer, offscreen, nine kinds enabled, the simulator
// stand-in in this process), beside the raw limit in the same run: this same binary started as a
// plain listener that binds the nine ports and holds its connections in one poll loop.
//
//   - start-up: from starting the process to all nine ports accepting (medians of interleaved
//     runs);
//   - resident memory: before and after 1000 idle connections spread over the nine ports;
//   - idle CPU: milliseconds of CPU per second with those connections open and silent.
//
//   kelvo_bench_program [--runs N] [--idle-seconds S]
//
// Prints a table and "RESULT" lines of key=value pairs for the report.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "settings/PanelCatalogue.h"
#include "tests/support/Ports.h"
#include "tests/support/SimTesting.h"
#include "tests/support/Spawn.h"
#include "tools/kelvo-panel/PanelClient.h"
#include "tools/kelvo-sim/SimStandIn.h"

namespace {

using namespace std::chrono;

constexpr int kIdleConnections = 1000;

// The raw limit: listens on the given ports and keeps whatever connects, answering each receive
// with a NUL byte, until SIGTERM.
int RawListener(const std::vector<std::uint16_t>& ports) {
    std::vector<pollfd> fds;
    for (std::uint16_t port : ports) {
        const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        int one = 1;
        ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(port);
        if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(fd, 5) != 0)
            return 1;
        fds.push_back({fd, POLLIN, 0});
    }
    const std::size_t listeners = fds.size();
    char buffer[512];
    for (;;) {
        if (::poll(fds.data(), fds.size(), 1000) <= 0)
            continue;
        const std::size_t count = fds.size();
        for (std::size_t i = 0; i < count; ++i) {
            if (!(fds[i].revents & (POLLIN | POLLHUP | POLLERR)))
                continue;
            if (i < listeners) {
                const int fd = ::accept4(fds[i].fd, nullptr, nullptr, SOCK_CLOEXEC);
                if (fd >= 0)
                    fds.push_back({fd, POLLIN, 0});
            } else if (::recv(fds[i].fd, buffer, sizeof buffer, 0) > 0) {
                ::send(fds[i].fd, "", 1, MSG_NOSIGNAL);
            } else {
                ::close(fds[i].fd);
                fds[i].fd = -1;  // poll skips it
            }
        }
    }
}

struct Child {
    pid_t pid = -1;
    ~Child() { Stop(); }
    void Stop() {
        if (pid > 0) {
            ::kill(pid, SIGTERM);
            int status = 0;
            ::waitpid(pid, &status, 0);
            pid = -1;
        }
    }
};

// Starts `argv` in `dir` with its output thrown away.
pid_t Start(const std::vector<std::string>& argv, const std::string& dir) {
    kelvo::test::SpawnOptions options;
    options.Streams = kelvo::test::SpawnOptions::Output::kDiscarded;
    options.WorkDir = dir;
    return kelvo::test::Spawn(argv[0], {argv.begin() + 1, argv.end()}, options).Pid;
}

// Whether a panel's connection to `port` is taken.
bool Accepts(std::uint16_t port) {
    try {
        kelvo::PanelClient probe("127.0.0.1", port);
        return true;
    } catch (const kelvo::PanelClientError&) {
        return false;
    }
}

// Seconds from starting the program until every port accepts a connection.
double StartUp(const std::vector<std::string>& argv, const std::string& dir,
               const std::vector<std::uint16_t>& ports, Child& child) {
    const auto start = steady_clock::now();
    child.pid = Start(argv, dir);
    std::vector<bool> up(ports.size(), false);
    std::size_t remaining = ports.size();
    while (remaining > 0) {
        for (std::size_t i = 0; i < ports.size(); ++i) {
            if (up[i])
                continue;
            if (Accepts(ports[i])) {
                up[i] = true;
                --remaining;
            }
        }
        if (remaining > 0) {
            if (steady_clock::now() - start > seconds(30))
                throw std::runtime_error("the program did not listen within 30 s");
            std::this_thread::sleep_for(microseconds(200));
        }
    }
    return duration<double>(steady_clock::now() - start).count();
}

// CPU time of all the process's threads, in nanoseconds (the scheduler's own count, finer than the
// clock ticks of /proc/PID/stat).
double CpuSeconds(pid_t pid) {
    double total = 0;
    for (const auto& task :
         std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/task")) {
        std::ifstream in(task.path() / "schedstat");
        double onCpu = 0;
        if (in >> onCpu)
            total += onCpu;
    }
    return total / 1e9;
}

double ResidentMegabytes(pid_t pid) {
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    while (std::getline(status, line)) {
        if (line.rfind("VmRSS:", 0) == 0)
            return std::stod(line.substr(6)) / 1024.0;
    }
    return 0;
}

// One request and its reply.
void AskOnce(kelvo::PanelClient& panel) {
    if (!panel.Ask("0x3304,4,5", std::chrono::seconds(10)))
        throw std::runtime_error("no reply within 10 s");
}

// One request on each port answered: the program serves.
void Settle(const std::vector<std::uint16_t>& ports) {
    for (std::uint16_t port : ports) {
        kelvo::PanelClient panel("127.0.0.1", port);
        AskOnce(panel);
    }
}

struct Footprint {
    double startUpMs = 0;
    double rssBeforeMb = 0;
    double rssAfterMb = 0;
    double cpuIdleMsPerS = 0;       // with nothing connected
    double cpuConnectedMsPerS = 0;  // with the idle connections
};

double IdleCpu(pid_t pid, double seconds) {
    const double before = CpuSeconds(pid);
    const auto start = steady_clock::now();
    std::this_thread::sleep_for(duration<double>(seconds));
    const double wall = duration<double>(steady_clock::now() - start).count();
    return (CpuSeconds(pid) - before) * 1000.0 / wall;
}

// One start of the program; with `footprint`, also its memory and idle CPU before and after the
// idle connections.
Footprint MeasureProgram(const std::vector<std::string>& argv, const std::string& dir,
                         const std::vector<std::uint16_t>& ports, bool footprint,
                         double idleSeconds, std::vector<double>& startUps) {
    Footprint f;
    Child child;
    startUps.push_back(StartUp(argv, dir, ports, child) * 1000);
    if (!footprint)
        return f;
    Settle(ports);
    f.cpuIdleMsPerS = IdleCpu(child.pid, idleSeconds);
    f.rssBeforeMb = ResidentMegabytes(child.pid);
    std::vector<kelvo::PanelClient> idle;
    for (int i = 0; i < kIdleConnections; ++i) {
        idle.emplace_back("127.0.0.1", ports[static_cast<std::size_t>(i) % ports.size()]);
        // Served once, then silent. Waiting for the reply also keeps the connections from
        // outrunning the listening backlog of 5.
        AskOnce(idle.back());
    }
    f.cpuConnectedMsPerS = IdleCpu(child.pid, idleSeconds);
    f.rssAfterMb = ResidentMegabytes(child.pid);
    idle.clear();
    child.Stop();
    return f;
}

double Median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
    if (argc > 1 && std::strcmp(argv[1], "--raw-listener") == 0) {
        std::vector<std::uint16_t> ports;
        for (int i = 2; i < argc; ++i)
            ports.push_back(static_cast<std::uint16_t>(std::atoi(argv[i])));
        return RawListener(ports);
    }
    int runs = 5;
    double idleSeconds = 3;
    for (int i = 1; i + 1 < argc; i += 2) {
        if (std::strcmp(argv[i], "--runs") == 0)
            runs = std::max(1, std::atoi(argv[i + 1]));
        else if (std::strcmp(argv[i], "--idle-seconds") == 0)
            idleSeconds = std::atof(argv[i + 1]);
    }
    ::signal(SIGPIPE, SIG_IGN);
    // A thousand connections on each side of loopback, here and in the children.
    rlimit files{};
    ::getrlimit(RLIMIT_NOFILE, &files);
    files.rlim_cur = files.rlim_max;
    ::setrlimit(RLIMIT_NOFILE, &files);
    ::setenv("QT_QPA_PLATFORM", "offscreen", 1);

    kelvo::sim::ScopedIpcDir ipc;  // the server child finds the stand-in through the variable
    kelvo::sim::SimStandIn standIn;
    char dirTemplate[] = "/tmp/kelvo-bench-XXXXXX";
    const std::string dir = ::mkdtemp(dirTemplate);

    const std::vector<std::uint16_t> ports =
        kelvo::test::FreeExclusivePorts(kelvo::kPanelKindCount);
    {
        std::ofstream ini(dir + "/KELVOServer.INI");
        for (const kelvo::TPanelCatalogueRow& row : kelvo::PanelCatalogue)
            ini << "[" << row.Section << "]\nENABLE=Y\nPORT=" << ports[row.Kind] << "\n";
        ini << "[LIVE]\nENABLE=N\n";
    }
    std::vector<std::string> serverArgv{KELVO_SERVER_PROGRAM};
    std::vector<std::string> rawArgv{std::filesystem::read_symlink("/proc/self/exe").string(),
                                     "--raw-listener"};
    for (std::uint16_t port : ports)
        rawArgv.push_back(std::to_string(port));

    std::vector<double> serverStarts;
    std::vector<double> rawStarts;
    Footprint server;
    Footprint raw;
    try {
        // Interleaved, one run of each in turn, so both see the same machine load.
        for (int r = 0; r < runs; ++r) {
            const bool last = r + 1 == runs;
            const Footprint s =
                MeasureProgram(serverArgv, dir, ports, last, idleSeconds, serverStarts);
            const Footprint w = MeasureProgram(rawArgv, dir, ports, last, idleSeconds, rawStarts);
            if (last) {
                server = s;
                raw = w;
            }
        }
    } catch (const std::exception& e) {
        std::fprintf(stderr, "kelvo_bench_program: %s\n", e.what());
        std::filesystem::remove_all(dir);
        return 1;
    }
    std::filesystem::remove_all(dir);
    server.startUpMs = Median(serverStarts);
    raw.startUpMs = Median(rawStarts);

    std::printf("%-34s %12s %12s\n", "", "KELVOServer", "raw");
    std::printf("%-34s %12.1f %12.1f\n", "start-up to listening, ms", server.startUpMs,
                raw.startUpMs);
    std::printf("%-34s %12.1f %12.1f\n", "resident memory, MB", server.rssBeforeMb,
                raw.rssBeforeMb);
    std::printf("%-34s %12.1f %12.1f\n", "  with 1000 idle connections, MB", server.rssAfterMb,
                raw.rssAfterMb);
    std::printf("%-34s %12.2f %12.2f\n", "idle CPU, ms per s", server.cpuIdleMsPerS,
                raw.cpuIdleMsPerS);
    std::printf("%-34s %12.2f %12.2f\n", "  with 1000 idle connections", server.cpuConnectedMsPerS,
                raw.cpuConnectedMsPerS);
    std::printf("RESULT name=startup ms=%.2f raw_ms=%.2f\n", server.startUpMs, raw.startUpMs);
    std::printf(
        "RESULT name=idle_rss mb_before=%.2f mb_after=%.2f raw_mb_before=%.2f "
        "raw_mb_after=%.2f connections=%d\n",
        server.rssBeforeMb, server.rssAfterMb, raw.rssBeforeMb, raw.rssAfterMb, kIdleConnections);
    std::printf(
        "RESULT name=idle_cpu ms_per_s=%.3f connected_ms_per_s=%.3f raw_ms_per_s=%.3f "
        "raw_connected_ms_per_s=%.3f\n",
        server.cpuIdleMsPerS, server.cpuConnectedMsPerS, raw.cpuIdleMsPerS, raw.cpuConnectedMsPerS);
    return 0;
}
