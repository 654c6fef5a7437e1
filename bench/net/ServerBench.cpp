// Round trips through a TZnTcpServer, whose reply comes from an OnClientData handler on its
// connection thread, measured side by side with a plain echo thread on the same kind of loopback
// connection: one client, then many clients spread over several servers. Each benchmark
// iteration runs a phase of each kind in turn, so both see the same machine load. Also the
// process's footprint with a thousand idle connections, and the CPU an idle server uses. Then two
// latencies that hang on the threads' socket waits: the first reply to a client that connects
// beside an idle one, and the destruction of a server with an idle connection.
#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <fstream>
#include <functional>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "bench/support/RawEcho.h"
#include "net/ZnTcpIpcUdpServer.h"
#include "platform/threads/MainThread.h"

namespace kelvo {
namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

// A panel's request as it travels: offset, size and type, then one NUL byte.
const std::string kRequest("00000BC8,4,1", 13);

// The program's main thread: runs queued calls (the servers' log texts) as the window layer's
// event loop does. It lives until the process ends, so servers can be made and freed from the
// benchmark thread. At exit it is stopped and joined before the queue it waits on goes: a thread
// still waiting on the queue's condition would hold the condition's destruction, and the process
// would never end.
class MainLoop {
  public:
    MainLoop() {
        // The queue is made here, before this object is complete, so it is destroyed after it.
        PostToMainThread([] {});
        std::atomic<bool> ready{false};
        thread_ = std::thread([this, &ready] {
            SetMainThread();
            ready = true;
            while (!stop_.load()) {
                WaitForSynchronize(1000ms);
                CheckSynchronize();
            }
        });
        while (!ready.load()) {
            std::this_thread::yield();
        }
    }
    ~MainLoop() {
        stop_ = true;
        PostToMainThread([] {});  // wakes the loop
        thread_.join();
    }
    MainLoop(const MainLoop&) = delete;
    MainLoop& operator=(const MainLoop&) = delete;

  private:
    std::atomic<bool> stop_{false};
    std::thread thread_;
};

void EnsureMainLoop() {
    static MainLoop loop;
}

std::uint16_t BoundPort(int fd) {
    sockaddr_in address{};
    socklen_t length = sizeof address;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
    return ntohs(address.sin_port);
}

// The server as the program uses it: the reply is sent from the data handler.
class EchoServer : public TZnTcpServer {
  public:
    EchoServer() {
        SetPort("0");
        OnClientData = [this](const std::uint8_t* buffer, std::int32_t length, std::int32_t id) {
            // The request ends in its NUL; SendText adds one back.
            SendText(std::string(reinterpret_cast<const char*>(buffer),
                                 static_cast<std::size_t>(length > 0 ? length - 1 : 0)),
                     id);
        };
        Start();
    }
    ~EchoServer() override { Destroy(); }
    std::uint16_t Port() const { return BoundPort(static_cast<int>(Listener->GetHandle())); }
    std::size_t Accepted() const { return accepted_.load(); }

  protected:
    void AcceptClient() override {
        TZnTcpServer::AcceptClient();
        ++accepted_;
    }

  private:
    std::atomic<std::size_t> accepted_{0};
};

using bench::RawEchoServer;

int Connect(std::uint16_t port) {
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
        throw std::runtime_error("connect failed");
    }
    return fd;
}

// Client connections, each with at most one request outstanding, driven by one poll loop.
// Connections are made a few ahead of what the servers have accepted: the servers' listening
// backlog is 5, and a connection request beyond it is dropped and retried only a second later.
class Clients {
  public:
    Clients(const std::vector<std::uint16_t>& ports, int count,
            const std::function<std::size_t()>& accepted) {
        constexpr std::size_t kAhead = 4;
        for (int i = 0; i < count; ++i) {
            while (fds_.size() >= accepted() + kAhead) {
                std::this_thread::sleep_for(20us);
            }
            fds_.push_back(
                pollfd{Connect(ports[static_cast<std::size_t>(i) % ports.size()]), POLLIN, 0});
        }
        sentAt_.resize(fds_.size());
        received_.resize(fds_.size());
    }
    ~Clients() {
        for (const pollfd& p : fds_) {
            ::close(p.fd);
        }
    }

    // Runs round trips on every connection for `length`, then waits for the replies still
    // outstanding. Adds the latencies in microseconds; returns the round trips completed.
    std::size_t Drive(Clock::duration length, std::vector<double>& latencies) {
        const Clock::time_point end = Clock::now() + length;
        for (std::size_t i = 0; i < fds_.size(); ++i) {
            SendRequest(i);
        }
        std::size_t outstanding = fds_.size();
        std::size_t done = 0;
        char buffer[256];
        while (outstanding > 0) {
            if (::poll(fds_.data(), fds_.size(), 10000) <= 0) {
                throw std::runtime_error("no reply within ten seconds");
            }
            const Clock::time_point now = Clock::now();
            for (std::size_t i = 0; i < fds_.size(); ++i) {
                if (!(fds_[i].revents & (POLLIN | POLLHUP | POLLERR))) {
                    continue;
                }
                const ssize_t got = ::recv(fds_[i].fd, buffer, sizeof buffer, 0);
                if (got <= 0) {
                    throw std::runtime_error("connection lost");
                }
                received_[i] += static_cast<std::size_t>(got);
                if (received_[i] < kRequest.size()) {
                    continue;
                }
                received_[i] -= kRequest.size();
                latencies.push_back(
                    std::chrono::duration<double, std::micro>(now - sentAt_[i]).count());
                ++done;
                if (now < end) {
                    SendRequest(i);
                } else {
                    --outstanding;
                }
            }
        }
        return done;
    }

  private:
    void SendRequest(std::size_t i) {
        sentAt_[i] = Clock::now();
        if (::send(fds_[i].fd, kRequest.data(), kRequest.size(), MSG_NOSIGNAL) !=
            static_cast<ssize_t>(kRequest.size())) {
            throw std::runtime_error("send failed");
        }
    }

    std::vector<pollfd> fds_;
    std::vector<Clock::time_point> sentAt_;
    std::vector<std::size_t> received_;
};

struct Tally {
    std::size_t roundTrips = 0;
    double seconds = 0;
    std::vector<double> latencies;

    void Add(Clients& clients, Clock::duration length) {
        const Clock::time_point start = Clock::now();
        roundTrips += clients.Drive(length, latencies);
        seconds += std::chrono::duration<double>(Clock::now() - start).count();
    }
    double Rate() const { return seconds > 0 ? static_cast<double>(roundTrips) / seconds : 0; }
    double Percentile(double p) {
        if (latencies.empty()) {
            return 0;
        }
        const std::size_t at =
            std::min(latencies.size() - 1,
                     static_cast<std::size_t>(p * static_cast<double>(latencies.size())));
        std::nth_element(latencies.begin(), latencies.begin() + static_cast<std::ptrdiff_t>(at),
                         latencies.end());
        return latencies[at];
    }
};

// Args: clients, servers. Each iteration: a phase against the plain echo threads, then one
// against the servers, each of `kPhase`.
void BM_RoundTrip(benchmark::State& state) {
    constexpr auto kPhase = 300ms;
    EnsureMainLoop();
    const int clients = static_cast<int>(state.range(0));
    const int servers = static_cast<int>(state.range(1));
    std::vector<std::unique_ptr<EchoServer>> kelvo;
    std::vector<std::unique_ptr<RawEchoServer>> raw;
    std::vector<std::uint16_t> kelvoPorts;
    std::vector<std::uint16_t> rawPorts;
    for (int s = 0; s < servers; ++s) {
        kelvo.push_back(std::make_unique<EchoServer>());
        kelvoPorts.push_back(kelvo.back()->Port());
        raw.push_back(std::make_unique<RawEchoServer>());
        rawPorts.push_back(raw.back()->Port());
    }
    const auto acceptedBy = [](const auto& fleet) {
        return [&fleet] {
            std::size_t total = 0;
            for (const auto& server : fleet) {
                total += server->Accepted();
            }
            return total;
        };
    };
    Clients kelvoClients(kelvoPorts, clients, acceptedBy(kelvo));
    Clients rawClients(rawPorts, clients, acceptedBy(raw));
    std::vector<double> warmUp;
    kelvoClients.Drive(0s, warmUp);  // one round trip each: every connection taken in
    rawClients.Drive(0s, warmUp);

    Tally kelvoTally;
    Tally rawTally;
    for (auto _ : state) {
        rawTally.Add(rawClients, kPhase);
        kelvoTally.Add(kelvoClients, kPhase);
    }
    state.counters["rt_per_s"] = kelvoTally.Rate();
    state.counters["raw_rt_per_s"] = rawTally.Rate();
    state.counters["ratio"] = rawTally.Rate() > 0 ? kelvoTally.Rate() / rawTally.Rate() : 0;
    state.counters["p50_us"] = kelvoTally.Percentile(0.50);
    state.counters["p99_us"] = kelvoTally.Percentile(0.99);
    state.counters["raw_p50_us"] = rawTally.Percentile(0.50);
    state.counters["raw_p99_us"] = rawTally.Percentile(0.99);
}
BENCHMARK(BM_RoundTrip)
    ->ArgNames({"clients", "servers"})
    ->Args({1, 1})
    ->Args({9, 9})
    ->Args({64, 9})
    ->Args({512, 9})
    ->Iterations(6)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

// A started server with one connection that has been served once and is now silent, so that
// both of the server's threads are waiting on their sockets.
struct IdleServer {
    IdleServer() : client(Connect(server.Port())) { Roundtrip(client); }
    ~IdleServer() { ::close(client); }

    static void Roundtrip(int fd) {
        if (::send(fd, kRequest.data(), kRequest.size(), MSG_NOSIGNAL) !=
            static_cast<ssize_t>(kRequest.size())) {
            throw std::runtime_error("send failed");
        }
        std::size_t received = 0;
        char buffer[256];
        while (received < kRequest.size()) {
            pollfd p{fd, POLLIN, 0};
            if (::poll(&p, 1, 10000) <= 0) {
                throw std::runtime_error("no reply within ten seconds");
            }
            const ssize_t got = ::recv(fd, buffer, sizeof buffer, 0);
            if (got <= 0) {
                throw std::runtime_error("connection lost");
            }
            received += static_cast<std::size_t>(got);
        }
    }

    std::unique_ptr<EchoServer> serverObject = std::make_unique<EchoServer>();
    EchoServer& server = *serverObject;
    int client;
};

// Time from connecting a second client, which sends its request at once, to its reply, while
// the server's first connection is idle.
void BM_FirstReplyBesideAnIdleConnection(benchmark::State& state) {
    EnsureMainLoop();
    for (auto _ : state) {
        IdleServer idle;
        const Clock::time_point start = Clock::now();
        const int second = Connect(idle.server.Port());
        IdleServer::Roundtrip(second);
        state.SetIterationTime(std::chrono::duration<double>(Clock::now() - start).count());
        ::close(second);
    }
}
BENCHMARK(BM_FirstReplyBesideAnIdleConnection)
    ->Iterations(5)
    ->Unit(benchmark::kMillisecond)
    ->UseManualTime();

// Time to destroy a started server with one idle connection.
void BM_DestroyWithAnIdleConnection(benchmark::State& state) {
    EnsureMainLoop();
    for (auto _ : state) {
        IdleServer idle;
        const Clock::time_point start = Clock::now();
        idle.serverObject.reset();
        state.SetIterationTime(std::chrono::duration<double>(Clock::now() - start).count());
    }
}
BENCHMARK(BM_DestroyWithAnIdleConnection)
    ->Iterations(5)
    ->Unit(benchmark::kMillisecond)
    ->UseManualTime();

double ResidentMegabytes() {
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line)) {
        if (line.rfind("VmRSS:", 0) == 0) {
            return std::stod(line.substr(6)) / 1024.0;
        }
    }
    return 0;
}

double ProcessCpuSeconds() {
    timespec now{};
    ::clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &now);
    return static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) / 1e9;
}

// CPU milliseconds the whole process uses per second of wall time while nothing happens.
double IdleCpuMsPerSecond(Clock::duration length) {
    const double cpuBefore = ProcessCpuSeconds();
    const Clock::time_point start = Clock::now();
    std::this_thread::sleep_for(length);  // the measurement is of doing nothing
    const double wall = std::chrono::duration<double>(Clock::now() - start).count();
    return (ProcessCpuSeconds() - cpuBefore) * 1000.0 / wall;
}

// Arg: idle connections on one server. Resident memory they add (server and clients, this
// process), and the CPU the idle process uses: first a started server with nothing connected,
// then with all the connections open and silent.
void BM_IdleFootprint(benchmark::State& state) {
    constexpr auto kIdle = 3s;
    EnsureMainLoop();
    const int connections = static_cast<int>(state.range(0));
    for (auto _ : state) {
        const double rssBefore = ResidentMegabytes();
        EchoServer server;
        state.counters["cpu_ms_per_s_unconnected"] = IdleCpuMsPerSecond(kIdle);
        Clients clients({server.Port()}, connections, [&server] { return server.Accepted(); });
        std::vector<double> warmUp;
        clients.Drive(0s, warmUp);  // every connection taken in and served once
        state.counters["rss_mb_added"] = ResidentMegabytes() - rssBefore;
        state.counters["rss_kb_per_conn"] =
            (ResidentMegabytes() - rssBefore) * 1024.0 / connections;
        state.counters["cpu_ms_per_s_idle_conns"] = IdleCpuMsPerSecond(kIdle);
        state.counters["rss_mb_total"] = ResidentMegabytes();
    }
}
BENCHMARK(BM_IdleFootprint)
    ->ArgName("connections")
    ->Arg(1000)
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

}  // namespace
}  // namespace kelvo

BENCHMARK_MAIN();
