// The live port against the server program (KELVOServer-headless as a process, the simulator
// stand-in in this process so that a change has a precise time), each figure beside its limit in
// the same run:
//
//   1. a change in the stand-in to the moment a live subscriber at 60 Hz has the new value, beside
//      the same change seen by a panel that polls as fast as it can (one request, its reply, the
//      next) and by one that polls at 60 Hz; goal: the subscriber's p99 within a tick plus 1 ms;
//   2. with 1, 10, 100 and 1000 live clients, each subscribed to the same ten values at 20 Hz (the
//      values change faster than that, so every tick pushes): the stand-in's exchanges a second
//      (goal: the tick rate within 5 %, whatever the number of clients), the values each client
//      gets a second, and the server's CPU time per client per second, beside a plain pusher (this
//      binary as a child process) that sends the same lines to as many clients at the same rate;
//   3. a panel's request rate (one at a time, as fast as it can) with those 1000 clients beside
//      it, over its rate without them (goal: at least 0.9);
//   4. `set` by a live client to the new value read back by a panel polling as fast as it can,
//      beside a change made in the stand-in seen by the same panel.
//
//   kelvo_bench_live [SECONDS] [--changes N] [--clients 1,10,100,1000]
//
// SECONDS per rate and CPU measurement (default 2); N changes per latency measurement (default
// 150; the set measurement makes a third as many). Besides the table, "RESULT" lines of key=value
// pairs for the report.
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <random>
#include <stdexcept>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

#include "platform/core/ProcessLimits.h"
#include "settings/PanelCatalogue.h"
#include "tests/support/ChildProcess.h"
#include "tests/support/Ports.h"
#include "tests/support/SimTesting.h"
#include "tests/support/Sockets.h"
#include "tests/support/TempDir.h"
#include "tools/kelvo-panel/PanelClient.h"
#include "tools/kelvo-sim/SimStandIn.h"

namespace {

using namespace std::chrono;
using namespace kelvo;
using Clock = steady_clock;

// The ten values every crowd client subscribes: offset, size, and the type code that reads them.
struct Value {
    std::uint32_t Offset;
    std::uint32_t Size;
    int Code;
};
constexpr Value kTen[] = {
    {0x0578, 4, 1}, {0x057C, 4, 1}, {0x02BC, 4, 1}, {0x0574, 4, 1}, {0x0330, 2, 6},
    {0x0580, 4, 6}, {0x02C8, 4, 1}, {0x0898, 2, 6}, {0x08B8, 2, 6}, {0x0BC8, 2, 6},
};
constexpr int kCrowdHz = 20;
constexpr int kSubscriberHz = 60;
// The value whose changes are timed (the airspeed, 4 bytes signed), and the one written.
constexpr std::uint32_t kTimed = 0x02BC;
constexpr const char* kTimedName = "0x02BC,4,1";
constexpr std::uint32_t kWritten = 0x0330;
constexpr const char* kWrittenName = "0x0330,2,6";
constexpr auto kDeadline = seconds(30);

// The children a failed run must not leave behind (Fail ends the process without destructors,
// from whichever thread found the fault).
std::atomic<pid_t> serverPid{-1};
std::atomic<pid_t> pusherPid{-1};

[[noreturn]] void Fail(const std::string& what) {
    for (const std::atomic<pid_t>* child : {&serverPid, &pusherPid}) {
        if (const pid_t pid = child->load(); pid > 0) {
            ::kill(pid, SIGKILL);
        }
    }
    std::fprintf(stderr, "kelvo_bench_live: %s\n", what.c_str());
    std::fflush(stderr);
    std::_Exit(1);
}

std::string ValueName(const Value& v) {
    char text[32];
    std::snprintf(text, sizeof text, "0x%04X,%u,%d", v.Offset, v.Size, v.Code);
    return text;
}

// A loopback TCP connection that speaks lines.
int Connect(std::uint16_t port) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    const sockaddr_in address = test::Loopback(port);
    if (fd < 0 || ::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
        Fail("cannot connect to port " + std::to_string(port) + ": " + std::strerror(errno));
    }
    int one = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    return fd;
}

void SendAll(int fd, const std::string& text) {
    if (::send(fd, text.data(), text.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(text.size())) {
        Fail("a send failed");
    }
}

// When an observer first saw each value. Observers call Saw from their threads; the measuring
// thread waits for a value. Every value a measurement makes is new, so none is seen twice.
class Seen {
  public:
    void Saw(long value, Clock::time_point at) {
        std::lock_guard lock(mutex_);
        if (value != last_) {
            last_ = value;
            firstSeen_.emplace(value, at);
            changed_.notify_all();
        }
    }
    // When `value` was first seen; fails the run at the deadline.
    Clock::time_point WaitFor(long value) {
        std::unique_lock lock(mutex_);
        if (!changed_.wait_for(lock, kDeadline, [&] { return firstSeen_.count(value) != 0; })) {
            Fail("value " + std::to_string(value) + " never showed");
        }
        return firstSeen_.at(value);
    }

  private:
    std::mutex mutex_;
    std::condition_variable changed_;
    long last_ = -1;
    std::unordered_map<long, Clock::time_point> firstSeen_;
};

// A live client on a thread of its own that hands each line to `onLine` with its arrival time.
class LiveReader {
  public:
    using OnLine = std::function<void(const std::string& line, Clock::time_point at)>;
    LiveReader(std::uint16_t port, OnLine onLine) : fd_(Connect(port)), onLine_(std::move(onLine)) {
        SendAll(fd_, "hello\n");
        thread_ = std::thread([this] { Run(); });
    }
    ~LiveReader() {
        stop_ = true;
        ::shutdown(fd_, SHUT_RDWR);
        thread_.join();
        ::close(fd_);
    }
    LiveReader(const LiveReader&) = delete;
    LiveReader& operator=(const LiveReader&) = delete;
    void Send(const std::string& line) { SendAll(fd_, line + "\n"); }

  private:
    void Run() {
        std::string buffer;
        char chunk[4096];
        while (!stop_) {
            const ssize_t n = ::recv(fd_, chunk, sizeof chunk, 0);
            const Clock::time_point at = Clock::now();
            if (n <= 0) {
                if (!stop_) {
                    Fail("the live port closed the connection");
                }
                return;
            }
            buffer.append(chunk, static_cast<std::size_t>(n));
            for (auto end = buffer.find('\n'); end != std::string::npos; end = buffer.find('\n')) {
                const std::string line = buffer.substr(0, end);
                buffer.erase(0, end + 1);
                if (line.rfind("err ", 0) == 0 || line.rfind("bye ", 0) == 0) {
                    Fail("the live port said: " + line);
                }
                onLine_(line, at);
            }
        }
    }

    int fd_;
    OnLine onLine_;
    std::atomic<bool> stop_{false};
    std::thread thread_;
};

// A panel that asks for one value in a loop on a thread of its own, as fast as it can (`hz` 0) or
// paced at `hz` requests a second, and tells `seen` each reply's value.
class Poller {
  public:
    Poller(std::uint16_t port, const char* request, int hz, Seen& seen)
        : client_("127.0.0.1", port), request_(request), hz_(hz), seen_(seen) {
        thread_ = std::thread([this] { Run(); });
    }
    ~Poller() {
        stop_ = true;
        thread_.join();
    }
    Poller(const Poller&) = delete;
    Poller& operator=(const Poller&) = delete;

  private:
    void Run() {
        const auto period = hz_ > 0 ? duration_cast<Clock::duration>(duration<double>(1.0 / hz_))
                                    : Clock::duration::zero();
        Clock::time_point next = Clock::now();
        while (!stop_) {
            const auto reply = client_.Ask(request_, kDeadline);
            if (!reply) {
                Fail("a panel got no reply");
            }
            seen_.Saw(std::atol(reply->c_str()), Clock::now());
            if (hz_ > 0) {
                next += period;
                std::this_thread::sleep_until(next);  // the panel's own pacing
            }
        }
    }

    PanelClient client_;
    const char* request_;
    int hz_;
    Seen& seen_;
    std::atomic<bool> stop_{false};
    std::thread thread_;
};

struct Spread {
    double P50Ms = 0;
    double P99Ms = 0;
};

Spread SpreadOf(std::vector<double> ms) {
    std::sort(ms.begin(), ms.end());
    const auto at = [&](double q) {
        return ms[static_cast<std::size_t>(std::lround(q * static_cast<double>(ms.size() - 1)))];
    };
    return {at(0.5), at(0.99)};
}

// `changes` times: a random wait (so that the changes fall anywhere within a tick or a poll),
// `change(value)`, and the time until `seen` has the value.
Spread ChangeLatency(Seen& seen, int changes, long first,
                     const std::function<Clock::time_point(long value)>& change) {
    std::minstd_rand random(7);
    std::vector<double> ms;
    for (int i = 0; i < changes; ++i) {
        std::this_thread::sleep_for(microseconds(random() % 40000));
        const long value = first + i;
        const Clock::time_point changed = change(value);
        ms.push_back(duration<double, std::milli>(seen.WaitFor(value) - changed).count());
    }
    return SpreadOf(std::move(ms));
}

// Live clients by the hundred, all read by one thread with epoll: each says hello and subscribes
// the ten values at 20 Hz; the values they get are counted.
class Crowd {
  public:
    explicit Crowd(std::uint16_t port) : port_(port), epoll_(::epoll_create1(EPOLL_CLOEXEC)) {
        thread_ = std::thread([this] { Run(); });
    }
    ~Crowd() {
        stop_ = true;
        thread_.join();
        for (const auto& [fd, client] : clients_) {
            ::close(fd);
        }
        ::close(epoll_);
    }
    Crowd(const Crowd&) = delete;
    Crowd& operator=(const Crowd&) = delete;

    // Connects clients until there are `count`, and waits until each has had its ten first values.
    void GrowTo(std::size_t count) {
        std::string subscribe = "hello\n";
        for (std::size_t i = 0; i < std::size(kTen); ++i) {
            subscribe += "sub v" + std::to_string(i) + " " + ValueName(kTen[i]) + " " +
                         std::to_string(kCrowdHz) + "\n";
        }
        while (size_ < count) {
            const int fd = Connect(port_);
            {
                std::lock_guard lock(mutex_);
                clients_[fd] = std::make_unique<Client>();
            }
            epoll_event event{};
            event.events = EPOLLIN;
            event.data.fd = fd;
            ::epoll_ctl(epoll_, EPOLL_CTL_ADD, fd, &event);
            SendAll(fd, subscribe);
            ++size_;
        }
        const Clock::time_point deadline = Clock::now() + kDeadline;
        while (ready_ < size_) {
            if (Clock::now() > deadline) {
                Fail("crowd clients did not get their values (" + std::to_string(ready_) + " of " +
                     std::to_string(size_) + ")");
            }
            std::this_thread::sleep_for(milliseconds(5));
        }
    }
    std::size_t Size() const { return size_; }
    std::uint64_t Values() const { return values_; }

  private:
    struct Client {
        std::string Partial;
        std::uint64_t Values = 0;
    };
    void Run() {
        std::array<epoll_event, 256> events{};
        char chunk[16384];
        while (!stop_) {
            const int n = ::epoll_wait(epoll_, events.data(), events.size(), 50);
            for (int i = 0; i < n; ++i) {
                const int fd = events[static_cast<std::size_t>(i)].data.fd;
                Client* client = nullptr;
                {
                    std::lock_guard lock(mutex_);
                    client = clients_.at(fd).get();
                }
                const ssize_t got = ::recv(fd, chunk, sizeof chunk, MSG_DONTWAIT);
                if (got == 0 || (got < 0 && errno != EAGAIN && errno != EINTR)) {
                    Fail("the server closed a crowd client");
                }
                if (got < 0) {
                    continue;
                }
                client->Partial.append(chunk, static_cast<std::size_t>(got));
                std::uint64_t values = 0;
                std::size_t start = 0;
                for (auto end = client->Partial.find('\n', start); end != std::string::npos;
                     end = client->Partial.find('\n', start)) {
                    if (client->Partial.compare(start, 4, "val ") == 0) {
                        ++values;
                    } else if (client->Partial.compare(start, 4, "err ") == 0 ||
                               client->Partial.compare(start, 4, "bye ") == 0) {
                        Fail("a crowd client was told: " +
                             client->Partial.substr(start, end - start));
                    }
                    start = end + 1;
                }
                client->Partial.erase(0, start);
                if (client->Values < std::size(kTen) &&
                    client->Values + values >= std::size(kTen)) {
                    ++ready_;
                }
                client->Values += values;
                values_ += values;
            }
        }
    }

    std::uint16_t port_;
    int epoll_;
    std::mutex mutex_;  // clients_ between the growing thread and the reader
    std::unordered_map<int, std::unique_ptr<Client>> clients_;
    std::atomic<std::size_t> size_{0};
    std::atomic<std::size_t> ready_{0};
    std::atomic<std::uint64_t> values_{0};
    std::atomic<bool> stop_{false};
    std::thread thread_;
};

// CPU time of a process so far: the scheduler's count of each of its threads
// (/proc/PID/task/TID/schedstat, in nanoseconds). utime + stime of /proc/PID/stat count in clock
// ticks of 10 ms, which over a measurement of two seconds says 0 or 20 ms for one client.
double CpuSeconds(pid_t pid) {
    double total = 0;
    for (const auto& task :
         std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/task")) {
        std::ifstream in(task.path() / "schedstat");
        double onCpu = 0;
        if (in >> onCpu) {
            total += onCpu;
        }
    }
    return total / 1e9;
}

// The raw limit of the crowd's CPU: a process that takes connections on `port` and, once a
// client has spoken, sends it "link CONNECTED" and then ten value lines 20 times a second, one
// send each time, from one thread with one poll, as the server's io thread does; what it reads is
// thrown away. Runs until it is killed.
int RawPusher(std::uint16_t port) {
    const int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    int one = 1;
    ::setsockopt(listener, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    const sockaddr_in address = test::Loopback(port);
    if (::bind(listener, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0 ||
        ::listen(listener, 1024) != 0) {
        return 1;
    }
    std::vector<pollfd> fds{{listener, POLLIN, 0}};
    std::vector<bool> spoke{false};
    const auto period = microseconds(1000000 / kCrowdHz);
    Clock::time_point next = Clock::now() + period;
    long tick = 0;
    char buffer[4096];
    for (;;) {
        // Rounded up: a wait cut short would spin through the last millisecond before a tick.
        const auto wait = ceil<milliseconds>(next - Clock::now()).count();
        ::poll(fds.data(), fds.size(), static_cast<int>(std::max<long>(0, wait)));
        if ((fds[0].revents & POLLIN) != 0) {
            const int fd = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
            if (fd >= 0) {
                ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
                fds.push_back({fd, POLLIN, 0});
                spoke.push_back(false);
            }
        }
        for (std::size_t i = 1; i < fds.size(); ++i) {
            if ((fds[i].revents & (POLLIN | POLLHUP | POLLERR)) == 0) {
                continue;
            }
            if (::recv(fds[i].fd, buffer, sizeof buffer, 0) <= 0) {
                ::close(fds[i].fd);
                fds[i].fd = -1;  // poll passes it over
            } else if (!spoke[i]) {
                spoke[i] = true;
                ::send(fds[i].fd, "link CONNECTED\n", 15, MSG_NOSIGNAL);
            }
        }
        if (Clock::now() < next) {
            continue;
        }
        next += period;
        ++tick;
        std::string lines;
        for (std::size_t v = 0; v < std::size(kTen); ++v) {
            lines += "val v" + std::to_string(v) + " " + std::to_string(14000 + tick + v) + "\n";
        }
        for (std::size_t i = 1; i < fds.size(); ++i) {
            if (fds[i].fd >= 0 && spoke[i]) {
                ::send(fds[i].fd, lines.data(), lines.size(), MSG_NOSIGNAL);
            }
        }
    }
}

// Changes the ten values in the stand-in 200 times a second, so that every 20 Hz tick finds
// them all changed.
class Mover {
  public:
    explicit Mover(sim::SimStandIn& sim) : sim_(sim) {
        thread_ = std::thread([this] { Run(); });
    }
    ~Mover() {
        stop_ = true;
        thread_.join();
    }
    Mover(const Mover&) = delete;
    Mover& operator=(const Mover&) = delete;

  private:
    void Run() {
        Clock::time_point next = Clock::now();
        for (std::uint32_t step = 1; !stop_; ++step) {
            for (const Value& v : kTen) {
                const std::uint32_t value = 1000 + (step % 30000) + v.Offset % 7;
                std::uint8_t bytes[4];
                std::memcpy(bytes, &value, sizeof bytes);
                sim_.Poke(v.Offset, std::span<const std::uint8_t>(bytes, v.Size));
            }
            next += milliseconds(5);
            std::this_thread::sleep_until(next);
        }
    }

    sim::SimStandIn& sim_;
    std::atomic<bool> stop_{false};
    std::thread thread_;
};

struct CrowdFigures {
    double ExchangesPerS = 0;
    double ValuesPerClientS = 0;
    double CpuMsPerClientS = 0;
};

// Over about `length`: the stand-in's exchanges (none for the raw pusher), the crowd's values and
// the process's CPU time. With the stand-in the interval runs from one exchange to another, so
// that it holds whole ticks (a plain two seconds holds 39 or 40 of them).
CrowdFigures MeasureCrowd(const Crowd& crowd, pid_t pid, const sim::SimStandIn* sim,
                          duration<double> length) {
    const auto nextExchange = [&] {
        if (sim != nullptr && !sim->WaitForExchanges(sim->Exchanges() + 1, kDeadline)) {
            Fail("the server made no exchange within 30 s");
        }
        return sim != nullptr ? sim->Exchanges() : 0;
    };
    const std::uint64_t exchanges = nextExchange();
    const std::uint64_t values = crowd.Values();
    const double cpu = CpuSeconds(pid);
    const Clock::time_point start = Clock::now();
    std::this_thread::sleep_for(length);
    const std::uint64_t exchangesEnd = nextExchange();
    const double wall = duration<double>(Clock::now() - start).count();
    const auto clients = static_cast<double>(crowd.Size());
    CrowdFigures f;
    f.ExchangesPerS = static_cast<double>(exchangesEnd - exchanges) / wall;
    f.ValuesPerClientS = static_cast<double>(crowd.Values() - values) / wall / clients;
    f.CpuMsPerClientS = (CpuSeconds(pid) - cpu) * 1000.0 / wall / clients;
    return f;
}

// Requests a second of one panel asking one at a time, as fast as it can, for `length`.
double PanelRate(std::uint16_t port, duration<double> length) {
    PanelClient panel("127.0.0.1", port);
    for (int i = 0; i < 50; ++i) {
        panel.Ask(kTimedName, kDeadline);  // connected and warm
    }
    const Clock::time_point start = Clock::now();
    long requests = 0;
    while (Clock::now() - start < length) {
        if (!panel.Ask(kTimedName, kDeadline)) {
            Fail("a panel got no reply");
        }
        ++requests;
    }
    return static_cast<double>(requests) / duration<double>(Clock::now() - start).count();
}

std::vector<std::size_t> ParseCounts(const char* text) {
    std::vector<std::size_t> counts;
    for (const char* p = text; *p != '\0';) {
        char* end = nullptr;
        const long n = std::strtol(p, &end, 10);
        if (n < 1 || (*end != ',' && *end != '\0')) {
            Fail("bad --clients list");
        }
        counts.push_back(static_cast<std::size_t>(n));
        p = *end == ',' ? end + 1 : end;
    }
    return counts;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc == 3 && std::strcmp(argv[1], "--raw-pusher") == 0) {
        ::signal(SIGPIPE, SIG_IGN);
        RaiseDescriptorLimit();
        return RawPusher(static_cast<std::uint16_t>(std::atoi(argv[2])));
    }
    double seconds = 2;
    int changes = 150;
    std::vector<std::size_t> counts{1, 10, 100, 1000};
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        if (arg == "--changes" && i + 1 < argc) {
            changes = std::max(3, std::atoi(argv[++i]));
        } else if (arg == "--clients" && i + 1 < argc) {
            counts = ParseCounts(argv[++i]);
        } else {
            seconds = std::max(0.5, std::atof(argv[i]));
        }
    }
    const duration<double> length(seconds);
    ::signal(SIGPIPE, SIG_IGN);
    // A thousand clients to the server and as many to the raw pusher, all in this process.
    RaiseDescriptorLimit();

    test::TempDir dir;
    sim::ScopedIpcDir ipc;  // before the stand-in and the server, which both find it there
    sim::SimStandIn sim;
    sim.PokeValue<std::int32_t>(kTimed, 1);
    sim.PokeValue<std::uint16_t>(kWritten, 1);

    std::array<std::uint16_t, kPanelKindCount> ports{};
    std::string ini;
    for (const auto& row : PanelCatalogue) {
        ports[row.Kind] = test::FreePort();
        // Appended piece by piece: "[" + a temporary trips a false -Wrestrict in GCC 12.
        ini += '[';
        ini += row.Section;
        ini += "]\nENABLE=Y\nPORT=";
        ini += std::to_string(ports[row.Kind]);
        ini += '\n';
    }
    const std::uint16_t livePort = test::FreePort();
    ini += "[LIVE]\nENABLE=Y\nPORT=" + std::to_string(livePort) +
           "\nWRITE=Y\nWRITEFROM=127.0.0.0/8\nWRITABLE=0x0330:2\n";
    test::WriteFile(dir.File("KELVOServer.INI"), ini);
    // The trace is off: it would cost the server a line per write and per client.
    test::ChildProcess server(KELVO_SERVER_PROGRAM, {}, dir.Path().string(),
                              {{"KELVO_IPC_DIR", ipc.Path()}});
    serverPid = server.Pid();
    const std::uint16_t panelPort = ports[pkAltimeter];
    {
        // Ready once a panel is answered and the live port (which opens after the panel ports)
        // takes a connection.
        const Clock::time_point deadline = Clock::now() + kDeadline;
        for (;;) {
            try {
                PanelClient probe("127.0.0.1", panelPort);
                PanelClient liveProbe("127.0.0.1", livePort);
                if (probe.Ask(kTimedName, std::chrono::seconds(5))) {
                    break;
                }
            } catch (const PanelClientError&) {
            }
            if (Clock::now() > deadline) {
                const std::optional<int> ended = server.WaitExit(milliseconds(0));
                Fail("the server did not answer a panel within 30 s (" +
                     (ended ? "it ended with " + std::to_string(*ended) : std::string("it runs")) +
                     "):\n" + server.Output());
            }
            std::this_thread::sleep_for(milliseconds(20));
        }
    }

    // 1. A change to the subscriber, and to the panels that poll.
    Seen subSeen;
    Seen okSeen;
    LiveReader live(livePort, [&](const std::string& line, Clock::time_point at) {
        if (line.rfind("val t ", 0) == 0) {
            subSeen.Saw(std::atol(line.c_str() + 6), at);
        } else if (line.rfind("ok w", 0) == 0) {
            okSeen.Saw(std::atol(line.c_str() + 4), at);
        }
    });
    live.Send("sub t " + std::string(kTimedName) + " " + std::to_string(kSubscriberHz));
    subSeen.WaitFor(1);
    const auto poke = [&](long value) {
        const Clock::time_point at = Clock::now();
        sim.PokeValue<std::int32_t>(kTimed, static_cast<std::int32_t>(value));
        return at;
    };
    const Spread toSubscriber = ChangeLatency(subSeen, changes, 1000, poke);
    Spread toFastPanel;
    {
        Seen seen;
        const Poller poller(panelPort, kTimedName, 0, seen);
        toFastPanel = ChangeLatency(seen, changes, 100000, poke);
    }
    Spread toPanel60;
    {
        Seen seen;
        const Poller poller(panelPort, kTimedName, kSubscriberHz, seen);
        toPanel60 = ChangeLatency(seen, changes, 200000, poke);
    }
    live.Send("unsub t");
    const double goalMs = 1000.0 / kSubscriberHz + 1.0;
    std::printf("From a change in the stand-in to the new value (ms, %d changes):\n", changes);
    std::printf("  %-40s %8s %8s\n", "", "p50", "p99");
    std::printf("  %-40s %8.2f %8.2f\n", "live subscriber at 60 Hz", toSubscriber.P50Ms,
                toSubscriber.P99Ms);
    std::printf("  %-40s %8.2f %8.2f\n", "panel polling as fast as it can", toFastPanel.P50Ms,
                toFastPanel.P99Ms);
    std::printf("  %-40s %8.2f %8.2f\n", "panel polling at 60 Hz", toPanel60.P50Ms,
                toPanel60.P99Ms);
    std::printf("  goal: the subscriber's p99 within %.1f ms: ratio %.2f\n", goalMs,
                toSubscriber.P99Ms / goalMs);
    std::printf(
        "RESULT name=live_change changes=%d sub_p50_ms=%.3f sub_p99_ms=%.3f fast_p50_ms=%.3f "
        "fast_p99_ms=%.3f poll60_p50_ms=%.3f poll60_p99_ms=%.3f goal_ms=%.3f\n",
        changes, toSubscriber.P50Ms, toSubscriber.P99Ms, toFastPanel.P50Ms, toFastPanel.P99Ms,
        toPanel60.P50Ms, toPanel60.P99Ms, goalMs);
    std::fflush(stdout);

    // 4. A set to the value read back through the panel protocol, beside a change in the stand-in
    // read back by the same panel.
    Spread setToPanel;
    Spread setToOk;
    Spread pokeToPanel;
    {
        Seen seen;
        const Poller poller(panelPort, kWrittenName, 0, seen);
        const int sets = std::max(3, changes / 3);
        std::vector<Clock::time_point> sent;
        setToPanel = ChangeLatency(seen, sets, 2000, [&](long value) {
            const Clock::time_point at = Clock::now();
            sent.push_back(at);
            live.Send("set w" + std::to_string(value) + " " + kWrittenName + " " +
                      std::to_string(value));
            return at;
        });
        std::vector<double> okMs;
        for (int i = 0; i < sets; ++i) {
            okMs.push_back(duration<double, std::milli>(okSeen.WaitFor(2000 + i) -
                                                        sent[static_cast<std::size_t>(i)])
                               .count());
        }
        setToOk = SpreadOf(std::move(okMs));
        pokeToPanel = ChangeLatency(seen, sets, 30000, [&](long value) {
            const Clock::time_point at = Clock::now();
            sim.PokeValue<std::uint16_t>(kWritten, static_cast<std::uint16_t>(value));
            return at;
        });
    }
    std::printf("\nA write to the value read back by a panel polling as fast as it can (ms):\n");
    std::printf("  %-40s %8.2f %8.2f\n", "live set, then read back", setToPanel.P50Ms,
                setToPanel.P99Ms);
    std::printf("  %-40s %8.2f %8.2f\n", "live set, then its ok", setToOk.P50Ms, setToOk.P99Ms);
    std::printf("  %-40s %8.2f %8.2f\n", "change in the stand-in, then read back",
                pokeToPanel.P50Ms, pokeToPanel.P99Ms);
    std::printf(
        "RESULT name=live_set sets=%d p50_ms=%.3f p99_ms=%.3f ok_p50_ms=%.3f ok_p99_ms=%.3f "
        "raw_p50_ms=%.3f raw_p99_ms=%.3f\n",
        std::max(3, changes / 3), setToPanel.P50Ms, setToPanel.P99Ms, setToOk.P50Ms, setToOk.P99Ms,
        pokeToPanel.P50Ms, pokeToPanel.P99Ms);
    std::fflush(stdout);

    // 2. Crowds of live clients, beside the raw pusher; 3. a panel beside the largest.
    const Mover mover(sim);
    const double alone = PanelRate(panelPort, length);
    const std::uint16_t rawPort = test::FreePort();
    test::ChildProcess rawPusher(std::filesystem::read_symlink("/proc/self/exe").string(),
                                 {"--raw-pusher", std::to_string(rawPort)}, dir.Path().string(),
                                 {});
    pusherPid = rawPusher.Pid();
    double beside = 0;
    {
        // Idle first: what the server costs with no live client at all.
        const double idleCpu = CpuSeconds(server.Pid());
        const std::uint64_t idleExchanges = sim.Exchanges();
        const Clock::time_point idleStart = Clock::now();
        std::this_thread::sleep_for(length);
        const double idleWall = duration<double>(Clock::now() - idleStart).count();
        const double idleCpuMs = (CpuSeconds(server.Pid()) - idleCpu) * 1000.0 / idleWall;
        const double idleRate = static_cast<double>(sim.Exchanges() - idleExchanges) / idleWall;
        std::printf("\nLive clients, each subscribed to the same %zu values at %d Hz:\n",
                    std::size(kTen), kCrowdHz);
        std::printf("  no client: %.1f exchanges/s, %.2f ms of CPU per s\n", idleRate, idleCpuMs);
        std::printf("RESULT name=live_idle exchanges_per_s=%.2f cpu_ms_per_s=%.3f\n", idleRate,
                    idleCpuMs);
        std::printf("  %8s %12s %10s %14s %14s %14s %8s\n", "clients", "exchanges/s", "ratio",
                    "values/client/s", "CPU ms/client/s", "raw ms/client/s", "x raw");
        std::fflush(stdout);

        Crowd crowd(livePort);
        auto rawCrowd = std::make_unique<Crowd>(rawPort);
        for (std::size_t count : counts) {
            crowd.GrowTo(count);
            const CrowdFigures kelvo = MeasureCrowd(crowd, server.Pid(), &sim, length);
            rawCrowd->GrowTo(count);
            const CrowdFigures raw = MeasureCrowd(*rawCrowd, rawPusher.Pid(), nullptr, length);
            std::printf(
                "  %8zu %12.2f %10.3f %14.1f %14.4f %14.4f %8.1f\n", count, kelvo.ExchangesPerS,
                kelvo.ExchangesPerS / kCrowdHz, kelvo.ValuesPerClientS, kelvo.CpuMsPerClientS,
                raw.CpuMsPerClientS,
                raw.CpuMsPerClientS > 0 ? kelvo.CpuMsPerClientS / raw.CpuMsPerClientS : 0.0);
            std::printf(
                "RESULT name=live_clients clients=%zu hz=%d exchanges_per_s=%.3f "
                "values_per_client_s=%.2f cpu_ms_per_client_s=%.5f raw_values_per_client_s=%.2f "
                "raw_cpu_ms_per_client_s=%.5f\n",
                count, kCrowdHz, kelvo.ExchangesPerS, kelvo.ValuesPerClientS, kelvo.CpuMsPerClientS,
                raw.ValuesPerClientS, raw.CpuMsPerClientS);
            std::fflush(stdout);
        }
        // Only the server's clients stay beside the panel (the raw crowd goes before its
        // pusher, which would close it).
        rawCrowd.reset();
        rawPusher.Signal(SIGKILL);
        pusherPid = -1;
        beside = PanelRate(panelPort, length);
        std::printf(
            "\nA panel asking as fast as it can: %.0f requests/s alone, %.0f with %zu live "
            "clients beside: ratio %.2f\n",
            alone, beside, crowd.Size(), beside / alone);
        std::printf("RESULT name=live_panel clients=%zu alone=%.1f beside=%.1f\n", crowd.Size(),
                    alone, beside);
    }
    std::fflush(stdout);
    return 0;
}
