// The full round trip of a panel request: a panel sends "offset,size,type" over TCP, the server's
// connection thread runs one link exchange with the simulator stand-in (or, while another thread
// holds the link, rides the next one) and sends the reply. Measured for 1, 9 and 64 panels (spread
// over the nine kinds), side by side in the same run with the raw limit: one loopback TCP round
// trip plus one raw stand-in round trip per request, served one at a time as the main thread serves
// them, by the same client harness. While exchanges cost nothing the same harness also drives
// the network's own limit: a plain echo thread per port that answers with no simulator behind it.
//
//   kelvo_bench_e2e [SECONDS] [--exchange-cost MICROSECONDS] [--panels 1,9,64,512]
//                   [--only raw|server|echo] [--busy N]
//
// --busy N runs N processes that only spin beside the measurement, as a simulator keeps a
// cockpit PC's cores busy (N = the number of cores keeps every core busy).
//
// SECONDS per measurement, default 2. With an exchange cost the stand-in answers each message
// that long after it came, as a busy simulator does, on both paths. Besides the table, each
// panel count gives one "RESULT" line of key=value pairs for the report.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>
#include <csignal>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "app/UMainLinkKeeper.h"
#include "app/UMainPanelServices.h"
#include "bench/support/RawEcho.h"
#include "bench/support/RawWindow.h"
#include "platform/ipc/IpcRuntime.h"
#include "platform/threads/MainThread.h"
#include "simlink/FPCuser.h"
#include "tests/support/Ports.h"
#include "tests/support/SimTesting.h"
#include "tools/kelvo-panel/PanelClient.h"
#include "tools/kelvo-sim/SimStandIn.h"

namespace {

using namespace std::chrono;
using namespace kelvo;

struct Result {
    double rate = 0;  // requests per second
    double p50Us = 0;
    double p99Us = 0;
};

// `panels` client threads spread over `ports`, each asking in a loop for `length`; the calling
// thread runs `serve` (which also takes the connections in) until they are done. The panels
// connect one after another first, so that none waits on a full listening backlog, and the clock
// starts when all are connected.
template <class Serve>
Result Measure(const std::vector<std::uint16_t>& ports, int panels, duration<double> length,
               Serve serve) {
    std::vector<std::vector<double>> latencies(static_cast<std::size_t>(panels));
    std::atomic<int> finished{0};
    std::atomic<bool> failed{false};
    std::atomic<bool> go{false};
    steady_clock::time_point start;
    steady_clock::time_point end;
    // When the last panel had its last reply: the serving loop may notice it only later.
    std::atomic<steady_clock::rep> lastDone{0};
    std::vector<std::thread> clients;
    std::thread driver([&] {
        std::vector<std::unique_ptr<PanelClient>> connections;
        try {
            for (int i = 0; i < panels; ++i) {
                connections.push_back(std::make_unique<PanelClient>(
                    "127.0.0.1", ports[static_cast<std::size_t>(i) % ports.size()]));
            }
        } catch (const std::exception& e) {
            std::fprintf(stderr, "panel: %s\n", e.what());
            failed = true;
            finished = panels;
            return;
        }
        for (int i = 0; i < panels; ++i) {
            clients.emplace_back(
                [&, i, client = std::move(connections[static_cast<std::size_t>(i)])] {
                    while (!go)
                        std::this_thread::yield();
                    auto& mine = latencies[static_cast<std::size_t>(i)];
                    try {
                        while (steady_clock::now() < end) {
                            const auto t0 = steady_clock::now();
                            if (!client->Ask("0x3304,4,5", seconds(30))) {
                                failed = true;
                                break;
                            }
                            mine.push_back(
                                duration<double, std::micro>(steady_clock::now() - t0).count());
                        }
                    } catch (const std::exception& e) {
                        std::fprintf(stderr, "panel: %s\n", e.what());
                        failed = true;
                    }
                    const auto now = steady_clock::now().time_since_epoch().count();
                    for (auto seen = lastDone.load(); seen < now;) {
                        if (lastDone.compare_exchange_weak(seen, now))
                            break;
                    }
                    ++finished;
                });
        }
        start = steady_clock::now();
        end = start + duration_cast<steady_clock::duration>(length);
        go = true;
    });
    serve([&] { return finished == panels; });
    driver.join();
    for (auto& t : clients)
        t.join();
    const steady_clock::time_point stopped{steady_clock::duration(lastDone.load())};
    const double elapsed = duration_cast<duration<double>>(stopped - start).count();
    std::vector<double> all;
    for (auto& l : latencies)
        all.insert(all.end(), l.begin(), l.end());
    if (failed || all.empty()) {
        std::fprintf(stderr, "a panel failed (%s)\n",
                     failed ? "error or no reply" : "no request made");
        std::exit(1);
    }
    std::sort(all.begin(), all.end());
    auto at = [&](double q) { return all[static_cast<std::size_t>(q * (all.size() - 1))]; };
    return {static_cast<double>(all.size()) / elapsed, at(0.5), at(0.99)};
}

// The raw limit: one thread that waits on every connection with one poll, and for each request
// makes one raw stand-in round trip and sends a fixed reply.
class RawServer {
  public:
    RawServer(std::uint16_t port, const std::string& windowPath) : window_(windowPath) {
        listen_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        int one = 1;
        ::setsockopt(listen_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(port);
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (::bind(listen_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
            ::listen(listen_, 128) != 0) {
            std::perror("raw server");
            std::exit(1);
        }
    }
    ~RawServer() {
        for (int fd : clients_)
            ::close(fd);
        ::close(listen_);
    }

    template <class Done>
    void Serve(Done done) {
        std::uint64_t sequence = 0;
        char buffer[512];
        while (!done()) {
            std::vector<pollfd> fds{{listen_, POLLIN, 0}};
            for (int fd : clients_)
                fds.push_back({fd, POLLIN, 0});
            if (::poll(fds.data(), fds.size(), 100) <= 0)
                continue;
            if (fds[0].revents & POLLIN) {
                int fd = ::accept4(listen_, nullptr, nullptr, SOCK_CLOEXEC);
                int one = 1;
                ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
                clients_.push_back(fd);
            }
            for (std::size_t i = 1; i < fds.size(); ++i) {
                if (!(fds[i].revents & (POLLIN | POLLHUP | POLLERR)))
                    continue;
                ssize_t n = ::recv(fds[i].fd, buffer, sizeof buffer, 0);
                if (n <= 0) {
                    std::erase(clients_, fds[i].fd);
                    ::close(fds[i].fd);
                    continue;
                }
                window_.RoundTrip(++sequence);
                ::send(fds[i].fd, "1998\0", 5, MSG_NOSIGNAL);
            }
        }
    }

  private:
    bench::RawWindow window_;
    int listen_ = -1;
    std::vector<int> clients_;
};

struct NoList : IClientListView {
    int rows = 0;
    int RowCount() const override { return rows; }
    void AppendRow(const std::string&, const std::string&, const std::string&) override { ++rows; }
    std::string RowTag(int) const override { return {}; }
    void DeleteRow(int) override { --rows; }
};

struct NoView : ILinkView {
    void SetLinkCaption(const std::string&) override {}
    void SetApplicationTitle(const std::string&) override {}
};

}  // namespace

// Processes that spin until they are killed.
class BusyCores {
  public:
    explicit BusyCores(int count) {
        for (int i = 0; i < count; ++i) {
            const pid_t pid = ::fork();
            if (pid == 0) {
                volatile unsigned long n = 0;
                for (;;)
                    n = n + 1UL;
            }
            if (pid > 0)
                pids_.push_back(pid);
        }
    }
    ~BusyCores() {
        for (pid_t pid : pids_) {
            ::kill(pid, SIGKILL);
            ::waitpid(pid, nullptr, 0);
        }
    }
    BusyCores(const BusyCores&) = delete;
    BusyCores& operator=(const BusyCores&) = delete;

  private:
    std::vector<pid_t> pids_;
};

int main(int argc, char** argv) {
    double seconds = 2.0;
    int busy = 0;
    sim::SimOptions simOptions;
    std::vector<int> panelCounts{1, 9, 64};
    std::string only;
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        if (arg == "--exchange-cost" && i + 1 < argc) {
            simOptions.exchangeCost = microseconds(std::atol(argv[++i]));
        } else if (arg == "--busy" && i + 1 < argc) {
            busy = std::atoi(argv[++i]);
        } else if (arg == "--only" && i + 1 < argc) {
            only = argv[++i];  // "raw", "server" or "echo": one path alone, for profiling it
        } else if (arg == "--panels" && i + 1 < argc) {
            panelCounts.clear();
            for (const char* p = argv[++i]; *p != '\0';) {
                char* end = nullptr;
                panelCounts.push_back(static_cast<int>(std::strtol(p, &end, 10)));
                p = *end == ',' ? end + 1 : end;
                if (panelCounts.back() < 1 || (*end != ',' && *end != '\0')) {
                    std::fprintf(stderr, "bad --panels list\n");
                    return 2;
                }
            }
        } else {
            seconds = std::atof(argv[i]);
        }
    }
    // Before any thread or socket exists: the spinning children hold nothing of ours.
    const BusyCores busyCores(busy);
    sim::ScopedIpcDir dir;
    sim::SimStandIn standIn(simOptions);
    const std::string windowPath = ipc::WindowSocketPath(standIn.Directory(), standIn.ClassName());

    NoView view;
    TLinkKeeper link(view);
    link.FormCreate();
    if (!SimConnected) {
        std::fprintf(stderr, "the link did not open\n");
        return 1;
    }
    const std::vector<std::uint16_t> ports = test::FreeExclusivePorts(kPanelKindCount);
    NoList list;
    auto services = std::make_unique<TPanelServices>(
        list, link, [&](std::uint32_t kind) { return std::to_string(ports[kind]); });
    services->SetUp();

    std::printf("%-8s %-7s %12s %10s %10s %8s\n", "panels", "path", "requests/s", "p50 us",
                "p99 us", "ratio");
    const long costUs = static_cast<long>(simOptions.exchangeCost.count());
    std::printf("exchange cost %ld us, %d busy processes beside\n", costUs, busy);
    // The echo path answers without asking the simulator, so it is the network's limit only
    // while exchanges cost nothing.
    const bool withEcho = only == "echo" || (only.empty() && costUs == 0);
    for (int panels : panelCounts) {
        const std::vector<std::uint16_t> rawPort{test::FreeExclusivePort()};
        RawServer raw(rawPort[0], windowPath);
        Result limit{1, 1, 1};
        Result full{1, 1, 1};
        Result echo{1, 1, 1};
        if (only.empty() || only == "raw") {
            limit = Measure(rawPort, panels, duration<double>(seconds),
                            [&](auto done) { raw.Serve(done); });
        }
        if (only.empty() || only == "server") {
            full = Measure(ports, panels, duration<double>(seconds), [&](auto done) {
                while (!done()) {
                    WaitForSynchronize(milliseconds(100));
                    CheckSynchronize();
                }
            });
        }
        if (withEcho) {
            // One echo thread per port, as the server has one connection thread per kind.
            std::vector<std::unique_ptr<bench::RawEchoServer>> echoes;
            std::vector<std::uint16_t> echoPorts;
            for (std::size_t i = 0; i < ports.size(); ++i) {
                echoes.push_back(std::make_unique<bench::RawEchoServer>());
                echoPorts.push_back(echoes.back()->Port());
            }
            echo = Measure(echoPorts, panels, duration<double>(seconds), [](auto done) {
                while (!done())
                    std::this_thread::sleep_for(milliseconds(10));  // the echo threads serve
            });
        }
        std::printf("%-8d %-7s %12.0f %10.1f %10.1f %8s\n", panels, "raw", limit.rate, limit.p50Us,
                    limit.p99Us, "");
        std::printf("%-8d %-7s %12.0f %10.1f %10.1f %8.2f\n", panels, "server", full.rate,
                    full.p50Us, full.p99Us, full.rate / limit.rate);
        char echoFields[160] = "";
        if (withEcho) {
            std::printf("%-8d %-7s %12.0f %10.1f %10.1f %8.2f  (server over echo)\n", panels,
                        "echo", echo.rate, echo.p50Us, echo.p99Us, full.rate / echo.rate);
            std::snprintf(echoFields, sizeof echoFields,
                          " echo_rate=%.1f echo_p50_us=%.1f echo_p99_us=%.1f", echo.rate,
                          echo.p50Us, echo.p99Us);
        }
        std::printf(
            "RESULT name=e2e cost_us=%ld busy=%d panels=%d rate=%.1f p50_us=%.1f p99_us=%.1f "
            "raw_rate=%.1f raw_p50_us=%.1f raw_p99_us=%.1f%s\n",
            costUs, busy, panels, full.rate, full.p50Us, full.p99Us, limit.rate, limit.p50Us,
            limit.p99Us, echoFields);
        std::fflush(stdout);
    }
    // Let the servers end while queued events still run.
    services.reset();
    LinkClose();
    return 0;
}
