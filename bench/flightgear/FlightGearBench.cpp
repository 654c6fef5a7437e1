// How fast full sets of FlightGear values arrive over its property interface, three ways, against
// the fake interface charging what the real one costs: FlightGear handles its property
// connections once per frame (every line then waiting, each at a cost), so a request waits for
// the next frame.
//
//   per property  one `get` and its answer at a time (one round trip per property)
//   batched       kelvo-sim's own source: every `get` of a cycle in one write, then the answers
//   subscription  `subscribe` once; FlightGear pushes changed values at each frame
//
// Each is given as full sets per second and as a ratio to the raw limit measured in the same run:
// the fake's frames per second (no request-answer scheme can beat one set per frame). A second
// model without frames (every line handled as it arrives) compares the CPU cost alone; its raw
// limit is one round trip of a single `get`.
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <set>
#include <string>
#include <vector>

#include "tests/support/FlightGearFake.h"
#include "tests/support/SimTesting.h"
#include "tools/kelvo-sim/SimFlightGear.h"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using kelvo::sim::FlightGearFake;

constexpr auto kRun = 2s;

std::vector<std::string> Properties() {
    std::vector<std::string> paths;
    for (const kelvo::sim::FlightGearRow& row : kelvo::sim::kFlightGearRows) {
        if (std::find(paths.begin(), paths.end(), row.property) == paths.end()) {
            paths.emplace_back(row.property);
        }
    }
    return paths;
}

// A plain client of the property interface, in data mode.
class Client {
  public:
    explicit Client(std::uint16_t port) {
        fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_port = htons(port);
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (::connect(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
            std::perror("connect");
            std::exit(1);
        }
        const int on = 1;
        ::setsockopt(fd_, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
        Send("data\r\n");
    }
    ~Client() { ::close(fd_); }
    void Send(const std::string& text) {
        if (::send(fd_, text.data(), text.size(), MSG_NOSIGNAL) !=
            static_cast<ssize_t>(text.size())) {
            std::perror("send");
            std::exit(1);
        }
    }
    std::string Line() {
        for (;;) {
            const std::size_t newline = input_.find('\n');
            if (newline != std::string::npos) {
                std::string line = input_.substr(0, newline);
                input_.erase(0, newline + 1);
                return line;
            }
            char buffer[4096];
            const ssize_t n = ::recv(fd_, buffer, sizeof buffer, 0);
            if (n <= 0) {
                std::fprintf(stderr, "connection ended\n");
                std::exit(1);
            }
            input_.append(buffer, static_cast<std::size_t>(n));
        }
    }

  private:
    int fd_ = -1;
    std::string input_;
};

double PerProperty(FlightGearFake& fake, const std::vector<std::string>& paths) {
    Client client(fake.Port());
    std::uint64_t sets = 0;
    const Clock::time_point start = Clock::now();
    while (Clock::now() - start < kRun) {
        for (const std::string& path : paths) {
            client.Send("get " + path + "\r\n");
            client.Line();
        }
        ++sets;
    }
    return sets / std::chrono::duration<double>(Clock::now() - start).count();
}

double Batched(FlightGearFake& fake) {
    kelvo::sim::ScopedIpcDir dir;
    kelvo::sim::FlightGearOptions options;
    options.port = fake.Port();
    options.cycle = 0ms;
    kelvo::sim::SimFlightGear source(
        {}, options, [](const std::string&) {}, [](const std::string&) {});
    source.WaitForCycles(1, 10s);
    const std::uint64_t first = source.Cycles();
    const Clock::time_point start = Clock::now();
    source.WaitForCycles(~0ull, kRun);
    const std::uint64_t sets = source.Cycles() - first;
    return sets / std::chrono::duration<double>(Clock::now() - start).count();
}

// Counts rounds in which every subscribed property was heard of at least once.
double Subscription(FlightGearFake& fake, const std::vector<std::string>& paths) {
    Client client(fake.Port());
    for (const std::string& path : paths) {
        client.Send("subscribe " + path + "\r\n");
    }
    std::set<std::string> heard;
    std::uint64_t sets = 0;
    bool counting = false;
    Clock::time_point start = Clock::now();
    while (!counting || Clock::now() - start < kRun) {
        const std::string line = client.Line();
        heard.insert(line.substr(0, line.find('=')));
        if (heard.size() == paths.size()) {
            heard.clear();
            if (!counting) {
                counting = true;  // the first round only brings the values up to date
                start = Clock::now();
            } else {
                ++sets;
            }
        }
    }
    return sets / std::chrono::duration<double>(Clock::now() - start).count();
}

double OneGet(FlightGearFake& fake, const std::string& path) {
    Client client(fake.Port());
    std::uint64_t count = 0;
    const Clock::time_point start = Clock::now();
    while (Clock::now() - start < kRun) {
        client.Send("get " + path + "\r\n");
        client.Line();
        ++count;
    }
    return count / std::chrono::duration<double>(Clock::now() - start).count();
}

double Median(std::vector<double> values) {
    std::sort(values.begin(), values.end());
    return values[values.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
    const int repetitions = argc > 1 ? std::max(1, std::atoi(argv[1])) : 3;
    const std::vector<std::string> paths = Properties();
    const auto perLine = std::chrono::microseconds(5);

    FlightGearFake fake;
    for (const std::string& path : paths) {
        fake.SetProperty(path, "1");
    }

    std::printf("%zu properties a set, %lld us a line, %d repetitions (medians)\n", paths.size(),
                static_cast<long long>(perLine.count()), repetitions);
    for (const double hz : {60.0, 0.0}) {
        fake.SetCost({hz, perLine});
        fake.SetChangeEachPoll(hz > 0);
        std::vector<double> perProperty, batched, subscription, raw;
        for (int i = 0; i < repetitions; ++i) {
            perProperty.push_back(PerProperty(fake, paths));
            batched.push_back(Batched(fake));
            if (hz > 0) {
                // The raw limit: the fake's own frames per second, counted over the same span.
                const std::uint64_t frames = fake.Frames();
                const Clock::time_point start = Clock::now();
                subscription.push_back(Subscription(fake, paths));
                raw.push_back((fake.Frames() - frames) /
                              std::chrono::duration<double>(Clock::now() - start).count());
            } else {
                raw.push_back(OneGet(fake, paths[0]));
            }
        }
        const double limit = Median(raw);
        std::printf("\n%s (raw limit %s: %.1f/s)\n",
                    hz > 0 ? "FlightGear at 60 frames/s" : "no frames (lines handled at once)",
                    hz > 0 ? "one set per frame" : "one round trip of one get", limit);
        std::printf("  %-14s %10.1f sets/s  ratio %.3f\n", "per property", Median(perProperty),
                    Median(perProperty) / limit);
        std::printf("  %-14s %10.1f sets/s  ratio %.3f\n", "batched", Median(batched),
                    Median(batched) / limit);
        if (hz > 0) {
            std::printf("  %-14s %10.1f sets/s  ratio %.3f\n", "subscription", Median(subscription),
                        Median(subscription) / limit);
        } else {
            std::printf("  %-14s %10s         (pushes only on change)\n", "subscription", "n/a");
        }
    }
    return 0;
}
