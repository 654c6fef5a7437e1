// The instrument page's path beside the direct panel protocol, in the same run against the same
// stand-in and server:
//   - updates a second of one page showing ten values: a round asks all ten at once and the next
//     round starts when the last reply is in (as the page does, without its 20 Hz pacing), over
//     kelvo-web's WebSocket, and over ten direct panel connections;
//   - the latency from a change in the stand-in to the change seen by the page, with rounds paced
//     at the page's 20 a second and unpaced, both ways.
//
//   kelvo_bench_web [SECONDS] [--changes N]
//
// SECONDS per rate measurement (default 3); N changes per latency measurement (default 60).
// Besides the table, "RESULT" lines of key=value pairs for the report.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "settings/PanelCatalogue.h"
#include "tests/support/ChildProcess.h"
#include "tests/support/Ports.h"
#include "tests/support/Pump.h"
#include "tests/support/SimTesting.h"
#include "tests/support/TempDir.h"
#include "tests/web/RawWebSocket.h"
#include "tools/kelvo-panel/PanelClient.h"
#include "tools/kelvo-sim/SimStandIn.h"
#include "web/WebGateway.h"

namespace {

using namespace std::chrono;
using namespace kelvo;

// The ten values of the page: what its instruments ask, on the kinds they ask them on.
struct Value {
    TPanelKind kind;
    const char* request;
};
constexpr Value kValues[] = {
    {pkPfd, "0x0578,4,1"},       {pkPfd, "0x057C,4,1"},       {pkSpeed, "0x02BC,4,1"},
    {pkAltimeter, "0x0574,4,1"}, {pkAltimeter, "0x0330,2,6"}, {pkPfd, "0x0580,4,6"},
    {pkVertical, "0x02C8,4,1"},  {pkEngine, "0x0898,2,4"},    {pkEngine, "0x3304,4,5"},
    {pkOilFuel, "0x08B8,2,4"},
};
constexpr std::size_t kCount = std::size(kValues);
constexpr std::size_t kAirspeed = 2;

// One round of the ten values; the airspeed's reply, or nothing when a round failed.
class Round {
  public:
    virtual ~Round() = default;
    virtual std::optional<long> Ask() = 0;
};

class PageRound final : public Round {
  public:
    explicit PageRound(std::uint16_t port) : page_(port) {
        if (page_.Upgrade() != "HTTP/1.1 101 Switching Protocols" || !page_.ReadText())
            throw std::runtime_error("no WebSocket");
    }
    std::optional<long> Ask() override {
        std::string frames;
        for (std::size_t i = 0; i < kCount; ++i) {
            frames += test::RawWebSocket::Frame(
                1, std::to_string(i) + " " + std::string(CatalogueRow(kValues[i].kind).Section) +
                       " " + kValues[i].request);
        }
        if (!page_.SendRaw(frames))
            return std::nullopt;
        std::optional<long> airspeed;
        for (std::size_t i = 0; i < kCount; ++i) {
            const auto reply = page_.ReadText();
            if (!reply)
                return std::nullopt;
            if (reply->starts_with(std::to_string(kAirspeed) + " ok "))
                airspeed = std::atol(reply->c_str() + 5);
        }
        return airspeed;
    }

  private:
    test::RawWebSocket page_;
};

class DirectRound final : public Round {
  public:
    explicit DirectRound(const std::array<std::uint16_t, kPanelKindCount>& ports) {
        for (const auto& v : kValues)
            clients_.push_back(std::make_unique<PanelClient>("127.0.0.1", ports[v.kind]));
    }
    std::optional<long> Ask() override {
        for (std::size_t i = 0; i < kCount; ++i)
            clients_[i]->Send(kValues[i].request);
        std::optional<long> airspeed;
        for (std::size_t i = 0; i < kCount; ++i) {
            const auto reply = clients_[i]->ReadReply(seconds(30));
            if (!reply)
                return std::nullopt;
            if (i == kAirspeed)
                airspeed = std::atol(reply->c_str());
        }
        return airspeed;
    }

  private:
    std::vector<std::unique_ptr<PanelClient>> clients_;
};

double RoundsPerSecond(Round& round, duration<double> length) {
    const auto start = steady_clock::now();
    long rounds = 0;
    while (steady_clock::now() - start < length) {
        if (!round.Ask()) {
            std::fprintf(stderr, "a round failed\n");
            std::exit(1);
        }
        ++rounds;
    }
    return static_cast<double>(rounds) / duration<double>(steady_clock::now() - start).count();
}

struct Latency {
    double p50Ms = 0;
    double p95Ms = 0;
};

// Rounds run on a thread of their own (paced at `rate` a second, 0: unpaced); the airspeed is
// changed in the stand-in and the time until a round shows it is taken, `changes` times, each
// after a random wait so that the changes fall anywhere within a round.
Latency ChangeToPage(Round& round, sim::SimStandIn& sim, double rate, int changes) {
    std::mutex mutex;
    std::condition_variable seen;
    long shown = -1;
    steady_clock::time_point shownAt;
    std::atomic<bool> stop{false};
    std::thread rounds([&] {
        const auto period = rate > 0
                                ? duration_cast<steady_clock::duration>(duration<double>(1 / rate))
                                : steady_clock::duration::zero();
        auto next = steady_clock::now();
        while (!stop) {
            const auto value = round.Ask();
            if (!value) {
                std::fprintf(stderr, "a round failed\n");
                std::exit(1);
            }
            {
                std::lock_guard lock(mutex);
                if (*value != shown) {
                    shown = *value;
                    shownAt = steady_clock::now();
                    seen.notify_all();
                }
            }
            next += period;
            std::this_thread::sleep_until(next);  // the page's own pacing
        }
    });
    std::minstd_rand random(7);
    std::vector<double> ms;
    for (int i = 1; i <= changes; ++i) {
        std::this_thread::sleep_for(microseconds(random() % 50000));
        const long value = 1000 + i;
        const auto changed = steady_clock::now();
        sim.PokeValue<std::int32_t>(0x02BC, static_cast<std::int32_t>(value));
        std::unique_lock lock(mutex);
        if (!seen.wait_for(lock, seconds(30), [&] { return shown == value; })) {
            std::fprintf(stderr, "the change never showed\n");
            std::exit(1);
        }
        ms.push_back(duration<double, std::milli>(shownAt - changed).count());
    }
    stop = true;
    rounds.join();
    std::sort(ms.begin(), ms.end());
    return {ms[ms.size() / 2], ms[ms.size() * 95 / 100]};
}

}  // namespace

int main(int argc, char** argv) {
    double seconds = 3;
    int changes = 60;
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        if (arg == "--changes" && i + 1 < argc)
            changes = std::max(2, std::atoi(argv[++i]));
        else
            seconds = std::max(0.2, std::atof(argv[i]));
    }

    test::TempDir dir;
    sim::ScopedIpcDir ipc;  // before the stand-in and the server, which both find it there
    sim::SimStandIn sim;
    sim.PokeValue<std::int32_t>(0x02BC, 14080);

    std::array<std::uint16_t, kPanelKindCount> ports{};
    std::string ini;
    for (const auto& row : PanelCatalogue) {
        ports[row.Kind] = test::FreePort();
        ini += "[" + std::string(row.Section) +
               "]\nENABLE=Y\nPORT=" + std::to_string(ports[row.Kind]) + "\n";
    }
    ini += "[LIVE]\nENABLE=N\n";
    test::WriteFile(dir.File("KELVOServer.INI"), ini);
    test::ChildProcess server(KELVO_SERVER_PROGRAM, {}, dir.Path().string(),
                              {{"KELVO_TRACE", "1"}, {"KELVO_IPC_DIR", ipc.Path()}});
    if (!server.WaitForLine("ready")) {
        std::fprintf(stderr, "the server did not start:\n%s", server.Output().c_str());
        return 1;
    }

    web::WebOptions options;
    options.HttpAddress = "127.0.0.1";
    options.HttpPort = 0;
    options.Ports = ports;
    options.PageDirectory = KELVO_WEB_PAGE_DIR;
    options.Show = web::InstrumentNames();
    web::WebGateway gateway(options, {});
    const std::uint16_t httpPort = gateway.Listen();
    std::thread serving([&] { gateway.Run(); });

    int rc = 0;
    try {
        PageRound page(httpPort);
        DirectRound direct(ports);
        // Both paths once before measuring: connections made, caches warm.
        for (int i = 0; i < 20; ++i) {
            page.Ask();
            direct.Ask();
        }
        const double pageRate = RoundsPerSecond(page, duration<double>(seconds));
        const double directRate = RoundsPerSecond(direct, duration<double>(seconds));
        std::printf("One page of %zu values, rounds a second (a round: all values at once):\n",
                    kCount);
        std::printf("  %-34s %10.0f\n  %-34s %10.0f\n  %-34s %10.2f\n", "kelvo-web (WebSocket)",
                    pageRate, "direct panel protocol", directRate, "ratio web / direct",
                    pageRate / directRate);
        std::printf("RESULT name=web_rate values=%zu web=%.0f direct=%.0f ratio=%.3f\n", kCount,
                    pageRate, directRate, pageRate / directRate);

        std::printf("\nFrom a change in the stand-in to the change on the page (ms, %d changes):\n",
                    changes);
        std::printf("  %-22s %9s %9s %9s %9s %8s\n", "rounds", "web p50", "web p95", "direct p50",
                    "direct p95", "p50 ratio");
        for (const double rate : {20.0, 0.0}) {
            const Latency w = ChangeToPage(page, sim, rate, changes);
            const Latency d = ChangeToPage(direct, sim, rate, changes);
            const std::string label = rate > 0 ? "20 a second (the page)" : "unpaced";
            std::printf("  %-22s %9.2f %9.2f %9.2f %9.2f %8.2f\n", label.c_str(), w.p50Ms, w.p95Ms,
                        d.p50Ms, d.p95Ms, w.p50Ms / d.p50Ms);
            std::printf(
                "RESULT name=web_latency rate=%.0f web_p50_ms=%.3f web_p95_ms=%.3f "
                "direct_p50_ms=%.3f direct_p95_ms=%.3f ratio=%.3f\n",
                rate, w.p50Ms, w.p95Ms, d.p50Ms, d.p95Ms, w.p50Ms / d.p50Ms);
        }
    } catch (const std::exception& e) {
        std::fprintf(stderr, "kelvo_bench_web: %s\n", e.what());
        rc = 1;
    }
    gateway.Stop();
    serving.join();
    return rc;
}
