// The instrument page as the server now serves it: the page is fetched from the live port and is
// one WebSocket client at /live that subscribes its values at 60 Hz. Measured against the stand-in
// and the server without a window:
//   - the latency from a change in the stand-in to the pushed value at the page: median, 95th and
//     99th percentile, beside the polling page of the former gateway (20 rounds a second);
//   - the server's CPU while 100 such pages are open at 60 Hz and the values keep changing.
//
//   kelvo_bench_pages [SECONDS] [--changes N] [--pages N]
//
// SECONDS of the CPU measurement (default 5); N changes for the latency (default 200); N pages for
// the CPU (default 100). Besides the table, "RESULT" lines of key=value pairs for the report.

// Boost 1.74's Asio uses std::exchange without including its header.
#include <utility>

#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <mutex>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "settings/PanelCatalogue.h"
#include "tests/support/ChildProcess.h"
#include "tests/support/Ports.h"
#include "tests/support/SimTesting.h"
#include "tests/support/TempDir.h"
#include "tools/kelvo-sim/SimStandIn.h"

namespace {

using namespace std::chrono;
using namespace kelvo;
namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
using Tcp = asio::ip::tcp;

// The former page through kelvo-web, one run of the old main: 20 rounds a second, median / p95.
constexpr double kPollingP50Ms = 23.4;
constexpr double kPollingP95Ms = 50.4;

// What the panel page shows: its ten values, subscribed as the page does.
constexpr const char* kValues[] = {
    "0x0578,4,1", "0x057C,4,1", "0x02BC,4,1", "0x0574,4,1", "0x0330,2,6",
    "0x0580,4,6", "0x02C8,4,1", "0x0898,2,4", "0x3304,4,5", "0x08B8,2,4",
};
constexpr std::size_t kAirspeed = 2;
constexpr int kHz = 60;

// One page: a WebSocket at /live, its values subscribed at 60 Hz.
class Page {
  public:
    explicit Page(std::uint16_t port) {
        ws_.next_layer().connect(Tcp::endpoint(asio::ip::make_address("127.0.0.1"), port));
        ws_.handshake("127.0.0.1:" + std::to_string(port), "/live");
        ws_.text(true);
        ws_.write(asio::buffer(std::string("hello page")));
        for (std::size_t i = 0; i < std::size(kValues); ++i) {
            ws_.write(asio::buffer("sub v" + std::to_string(i) + " " + kValues[i] + " " +
                                   std::to_string(kHz)));
        }
    }
    // The next message; empty when the socket has gone.
    std::string Read() {
        beast::flat_buffer buffer;
        beast::error_code ec;
        ws_.read(buffer, ec);
        if (ec) {
            return {};
        }
        return beast::buffers_to_string(buffer.data());
    }
    void Close() {
        beast::error_code ignored;
        ws_.next_layer().shutdown(Tcp::socket::shutdown_both, ignored);
        ws_.next_layer().close(ignored);
    }

  private:
    asio::io_context io_;
    websocket::stream<Tcp::socket> ws_{io_};
};

std::string FetchIndex(std::uint16_t port) {
    asio::io_context io;
    Tcp::socket socket(io);
    socket.connect(Tcp::endpoint(asio::ip::make_address("127.0.0.1"), port));
    http::request<http::empty_body> request(http::verb::get, "/", 11);
    request.set(http::field::host, "127.0.0.1:" + std::to_string(port));
    http::write(socket, request);
    beast::flat_buffer buffer;
    http::response<http::string_body> response;
    http::read(socket, buffer, response);
    return std::to_string(response.result_int()) + " (" + std::to_string(response.body().size()) +
           " bytes)";
}

// The process's user and system time in seconds, from /proc/PID/stat.
double CpuSeconds(pid_t pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
    std::string stat((std::istreambuf_iterator<char>(in)), {});
    // The fields after the command (which may hold blanks) start after its last ')'.
    std::istringstream fields(stat.substr(stat.rfind(')') + 2));
    std::string field;
    unsigned long utime = 0;
    unsigned long stime = 0;
    for (int i = 3; i <= 15 && fields >> field; ++i) {
        if (i == 14) {
            utime = std::stoul(field);
        } else if (i == 15) {
            stime = std::stoul(field);
        }
    }
    return static_cast<double>(utime + stime) / static_cast<double>(sysconf(_SC_CLK_TCK));
}

struct Latency {
    double P50 = 0;
    double P95 = 0;
    double P99 = 0;
};

// Changes the airspeed `changes` times, each after a random wait so that it falls anywhere within
// the subscription's 60 Hz period, and takes the time until the page has the new value.
Latency ChangeToPage(Page& page, sim::SimStandIn& sim, int changes) {
    std::mutex mutex;
    std::condition_variable seen;
    long shown = -1;
    steady_clock::time_point shownAt;
    std::atomic<bool> stop{false};
    const std::string prefix = "val v" + std::to_string(kAirspeed) + " ";
    std::thread reader([&] {
        while (!stop) {
            const std::string message = page.Read();
            if (message.empty()) {
                return;
            }
            if (message.rfind(prefix, 0) == 0) {
                const long value = std::atol(message.c_str() + prefix.size());
                const std::lock_guard lock(mutex);
                shown = value;
                shownAt = steady_clock::now();
                seen.notify_all();
            }
        }
    });
    std::minstd_rand random(7);
    std::vector<double> ms;
    for (int i = 1; i <= changes; ++i) {
        std::this_thread::sleep_for(microseconds(random() % 40000));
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
    page.Close();
    reader.join();
    std::sort(ms.begin(), ms.end());
    const auto at = [&](std::size_t percent) {
        return ms[std::min(ms.size() - 1, ms.size() * percent / 100)];
    };
    return {at(50), at(95), at(99)};
}

}  // namespace

int main(int argc, char** argv) {
    double seconds = 5;
    int changes = 200;
    int pages = 100;
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        if (arg == "--changes" && i + 1 < argc) {
            changes = std::max(2, std::atoi(argv[++i]));
        } else if (arg == "--pages" && i + 1 < argc) {
            pages = std::max(1, std::atoi(argv[++i]));
        } else {
            seconds = std::max(0.5, std::atof(argv[i]));
        }
    }

    test::TempDir dir;
    sim::ScopedIpcDir ipc;  // before the stand-in and the server, which both find it there
    sim::SimStandIn sim;
    sim.PokeValue<std::int32_t>(0x02BC, 14080);

    const std::uint16_t livePort = test::FreePort();
    std::string ini;
    for (const auto& row : PanelCatalogue) {
        ini += "[" + std::string(row.Section) + "]\nENABLE=Y\nPORT=" +
               std::to_string(test::FreePort()) + "\n";
    }
    ini += "[LIVE]\nENABLE=Y\nPORT=" + std::to_string(livePort) + "\n";
    test::WriteFile(dir.File("KELVOServer.INI"), ini);
    test::ChildProcess server(KELVO_SERVER_PROGRAM, {}, dir.Path().string(),
                              {{"KELVO_TRACE", "1"}, {"KELVO_IPC_DIR", ipc.Path()}});
    if (!server.WaitForLine("ready") || !server.WaitForLine("link: CONNECTED")) {
        std::fprintf(stderr, "the server did not start:\n%s", server.Output().c_str());
        return 1;
    }

    int rc = 0;
    try {
        std::printf("The page from the live port: GET / -> %s\n", FetchIndex(livePort).c_str());
        Page page(livePort);
        const Latency served = ChangeToPage(page, sim, changes);
        std::printf("\nFrom a change in the stand-in to the change on the page (ms, %d changes):\n",
                    changes);
        std::printf("  %-44s %8s %8s %8s\n", "", "p50", "p95", "p99");
        std::printf("  %-44s %8.2f %8.2f %8.2f\n", "served page, live subscriber at 60 Hz",
                    served.P50, served.P95, served.P99);
        std::printf("  %-44s %8.2f %8.2f %8s\n",
                    "former polling page via kelvo-web, 20 Hz (ref.)", kPollingP50Ms, kPollingP95Ms,
                    "-");
        std::printf("RESULT name=page_latency hz=%d p50_ms=%.3f p95_ms=%.3f p99_ms=%.3f "
                    "polling_p50_ms=%.1f polling_p95_ms=%.1f\n",
                    kHz, served.P50, served.P95, served.P99, kPollingP50Ms, kPollingP95Ms);

        // Many pages at once, the values changing all the while (every subscription pushes).
        std::vector<std::unique_ptr<Page>> open;
        for (int i = 0; i < pages; ++i) {
            open.push_back(std::make_unique<Page>(livePort));
        }
        std::atomic<bool> stop{false};
        std::atomic<long> messages{0};
        std::vector<std::thread> readers;
        for (auto& each : open) {
            readers.emplace_back([&, p = each.get()] {
                while (!stop && !p->Read().empty()) {
                    ++messages;
                }
            });
        }
        std::thread changer([&] {
            std::int32_t value = 2000;
            auto next = steady_clock::now();
            while (!stop) {
                sim.PokeValue<std::int32_t>(0x02BC, ++value);
                sim.PokeValue<std::int32_t>(0x0574, value);
                next += microseconds(1000000 / kHz);
                std::this_thread::sleep_until(next);
            }
        });
        // Settled first: every page's subscriptions in place.
        std::this_thread::sleep_for(milliseconds(500));
        const double cpuBefore = CpuSeconds(server.Pid());
        const long messagesBefore = messages;
        const auto start = steady_clock::now();
        std::this_thread::sleep_for(duration<double>(seconds));
        const double wall = duration<double>(steady_clock::now() - start).count();
        const double cpu = (CpuSeconds(server.Pid()) - cpuBefore) / wall * 100;
        const double rate = static_cast<double>(messages - messagesBefore) / wall;
        stop = true;
        changer.join();
        for (auto& each : open) {
            each->Close();
        }
        for (auto& reader : readers) {
            reader.join();
        }
        std::printf("\n%d pages open at %d Hz, two values changing at %d Hz:\n", pages, kHz, kHz);
        std::printf("  server CPU %.1f %% of one core, %.0f values pushed a second in all\n", cpu,
                    rate);
        std::printf("RESULT name=page_cpu pages=%d hz=%d cpu_percent=%.2f pushes_per_s=%.0f\n",
                    pages, kHz, cpu, rate);
    } catch (const std::exception& e) {
        std::fprintf(stderr, "kelvo_bench_pages: %s\n", e.what());
        rc = 1;
    }
    return rc;
}
