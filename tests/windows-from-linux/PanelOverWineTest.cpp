// The panel protocol end to end across the platforms: KELVOServer-headless.exe and kelvo-sim.exe
// run under Wine, the panel clients are the Linux ones, on 127.0.0.1. The programs are named by
// the Windows build's suite through the environment.
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>

#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "tests/app/PanelRequestCases.h"
#include "tests/support/ChildProcess.h"
#include "tests/support/LineClient.h"
#include "tests/support/Ports.h"
#include "tests/support/Pump.h"
#include "tests/support/Sockets.h"
#include "tests/support/TempDir.h"
#include "tests/support/RawWebSocket.h"
#include "tools/kelvo-panel/PanelClient.h"

namespace kelvo {
namespace {

using namespace std::chrono_literals;

std::string Env(const char* name) {
    const char* value = std::getenv(name);
    return value != nullptr ? value : "";
}

// The presets as a kelvo-sim values file, byte by byte.
std::string PresetValues() {
    std::string lines;
    for (const test::PanelPreset& preset : test::PanelRequestPresets()) {
        for (std::size_t i = 0; i < preset.bytes.size(); ++i) {
            char line[40];
            std::snprintf(line, sizeof line, "0x%04X:u8=%u\n",
                          static_cast<unsigned>(preset.offset + i), preset.bytes[i]);
            lines += line;
        }
    }
    return lines + "0x0200:str=SENTINEL\n";
}

// A panel that pipelines one request over and over from a thread of its own and never reads a
// reply, as a broken or hostile client would: it sends whatever its connection takes, until it is
// stopped or `lifetime` has passed.
class Flooder {
  public:
    Flooder(std::uint16_t port, std::string_view request, std::chrono::seconds lifetime)
        : client_("127.0.0.1", port), lifetime_(lifetime) {
        // Whole requests, so that the stream stays one request after another however much each
        // send takes.
        for (int i = 0; i < 256; ++i) {
            stream_ += request;
            stream_ += '\0';
        }
    }
    ~Flooder() { Stop(); }
    Flooder(const Flooder&) = delete;
    Flooder& operator=(const Flooder&) = delete;

    void Start() {
        thread_ = std::thread([this] { Run(); });
    }
    void Stop() {
        stop_ = true;
        if (thread_.joinable())
            thread_.join();
    }
    // The bytes its connection has taken so far.
    std::uint64_t Sent() const { return sent_; }

  private:
    void Run() {
        const auto deadline = std::chrono::steady_clock::now() + lifetime_;
        std::size_t at = 0;
        while (!stop_ && std::chrono::steady_clock::now() < deadline) {
            // A short wait for room, so that a stop is seen soon while nothing is taken.
            pollfd p{client_.Fd(), POLLOUT, 0};
            if (::poll(&p, 1, 20) < 0 && errno != EINTR)
                return;
            if ((p.revents & (POLLERR | POLLHUP | POLLNVAL)) != 0)
                return;
            if ((p.revents & POLLOUT) == 0)
                continue;
            const ssize_t n = ::send(client_.Fd(), stream_.data() + at, stream_.size() - at,
                                     MSG_DONTWAIT | MSG_NOSIGNAL);
            if (n > 0) {
                at = (at + static_cast<std::size_t>(n)) % stream_.size();
                sent_ += static_cast<std::uint64_t>(n);
            } else if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) {
                return;
            }
        }
    }

    PanelClient client_;
    const std::chrono::seconds lifetime_;
    std::string stream_;
    std::atomic<bool> stop_{false};
    std::atomic<std::uint64_t> sent_{0};
    std::thread thread_;
};

// The server's output without its complaints about the flood: a receive that starts inside a
// request is no request, and each is a line of the trace.
std::string OutputBesideFlood(const test::ChildProcess& server) {
    std::string kept;
    std::size_t left = 0;
    for (const std::string& line : server.Lines()) {
        if (line.find("Exception message") != std::string::npos)
            ++left;
        else
            kept += line + "\n";
    }
    return kept + "(" + std::to_string(left) + " lines about pieces of the flood left out)\n";
}

// Waits until the server has taken nothing more from `flooder` for a second, so that it has
// stopped reading it, or until `timeout` passes (a server that went on reading and dropped what
// it cannot keep would do as well). The server's output is read meanwhile: its pipe filling up
// would hold the server's threads in their trace lines.
void WaitUntilFloodStalls(const Flooder& flooder, test::ChildProcess& server,
                          std::chrono::milliseconds timeout) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    std::uint64_t seen = flooder.Sent();
    auto since = std::chrono::steady_clock::now();
    while (std::chrono::steady_clock::now() < deadline) {
        server.ReadFor(20ms);
        const std::uint64_t now = flooder.Sent();
        if (now != seen) {
            seen = now;
            since = std::chrono::steady_clock::now();
        } else if (std::chrono::steady_clock::now() - since >= 1s) {
            return;
        }
    }
}

// The live port's section of a settings file: on `port`, listening on loopback only, with the
// write rules `rules` (lines of the [LIVE] section).
std::string LiveSection(std::uint16_t port, const std::string& rules) {
    return "[NETWORK]\nLISTEN=127.0.0.1\n[LIVE]\nENABLE=Y\nPORT=" + std::to_string(port) + "\n" +
           rules;
}

// A browser's WebSocket upgrade to the live port's /live, from a page of `origin`.
std::string LiveUpgrade(std::uint16_t port, const std::string& origin) {
    return "GET /live HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) +
           "\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
           "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\nOrigin: " +
           origin + "\r\n\r\n";
}

// The value a panel reads at `request` on `port`, on a connection of its own.
std::optional<std::string> PanelReads(std::uint16_t port, const std::string& request) {
    PanelClient panel("127.0.0.1", port);
    return panel.Ask(request, 10s);
}

class PanelOverWine : public ::testing::Test {
  protected:
    void SetUp() override {
        wineRun = Env("KELVO_WINE_RUN");
        prefix = Env("KELVO_WINEPREFIX");
        simProgram = Env("KELVO_WIN_SIM");
        serverProgram = Env("KELVO_WIN_SERVER");
        if (wineRun.empty() || prefix.empty() || simProgram.empty() || serverProgram.empty())
            GTEST_SKIP() << "run by the Windows build's suite, which names the programs";
        test::WriteFile(dir.File("panel.values"), PresetValues());
    }

    std::unique_ptr<test::ChildProcess> StartSim() {
        auto sim = std::make_unique<test::ChildProcess>(
            wineRun, std::vector<std::string>{prefix, simProgram, "--values", "panel.values"},
            dir.Path().string(), std::map<std::string, std::string>{});
        EXPECT_TRUE(sim->WaitForLine("kelvo-sim ready", 0, 60s)) << sim->Output();
        return sim;
    }

    // A settings file enabling `kinds`, each on a free port (given back in the same order), and
    // the server, with its trace, once it serves and has the link open. The live port is off
    // unless `live` gives its section (LiveSection).
    std::unique_ptr<test::ChildProcess> StartServer(const std::vector<TPanelKind>& kinds,
                                                    std::vector<std::uint16_t>& ports,
                                                    const std::string& live = "[LIVE]\nENABLE=N\n",
                                                    std::uint16_t livePort = 0) {
        std::string ini;
        ports.clear();
        // Each port drawn apart from the others and from the live port's.
        std::set<std::uint16_t> taken{livePort};
        for (const TPanelKind kind : kinds) {
            std::uint16_t port = test::FreeExclusivePort();
            while (!taken.insert(port).second)
                port = test::FreeExclusivePort();
            ports.push_back(port);
            ini += "[" + std::string(CatalogueRow(kind).Section) +
                   "]\nENABLE=Y\nPORT=" + std::to_string(ports.back()) + "\n";
        }
        ini += live;
        test::WriteFile(dir.File("KELVOServer.INI"), ini);
        auto server = std::make_unique<test::ChildProcess>(
            wineRun, std::vector<std::string>{prefix, serverProgram}, dir.Path().string(),
            std::map<std::string, std::string>{{"KELVO_TRACE", "1"}});
        EXPECT_TRUE(server->WaitForLine("ready", 0, 60s)) << server->Output();
        EXPECT_TRUE(server->WaitForLine("link: CONNECTED", 0, 30s)) << server->Output();
        return server;
    }

    // The reply, or none within a second of the server's reading the request. A sentinel request
    // follows once the first had its chance, so a reply that came late would be read in the
    // sentinel's place and seen. It goes only once the server has read the request: one receive
    // holding both would be answered once (only its first request counts), which a server slowed
    // down by a loaded machine would otherwise make of them.
    static std::optional<std::string> Exchange(PanelClient& client, const std::string& request,
                                               bool replyExpected) {
        client.Send(request);
        EXPECT_TRUE(test::WaitPeerRead(client.Fd(), 10s)) << "the server never read the request";
        const std::optional<std::string> reply = client.ReadReply(replyExpected ? 10s : 1s);
        EXPECT_EQ(client.Ask("0x0200,16,7", 10s), "SENTINEL");
        return reply;
    }

    test::TempDir dir;
    std::string wineRun, prefix, simProgram, serverProgram;
};

TEST_F(PanelOverWine, LinuxPanelsTalkToTheWindowsServer) {
    std::vector<TPanelKind> kinds;
    for (const auto& row : PanelCatalogue)
        kinds.push_back(row.Kind);
    auto sim = StartSim();
    std::vector<std::uint16_t> ports;
    const auto started = StartServer(kinds, ports);
    ASSERT_FALSE(HasFailure());
    test::ChildProcess& server = *started;

    PanelClient engine("127.0.0.1", ports[pkEngine]);
    PanelClient pfd("127.0.0.1", ports[pkPfd]);
    PanelClient speed("127.0.0.1", ports[pkSpeed]);
    for (const test::PanelRequestCase& c : test::kPanelRequestCases) {
        SCOPED_TRACE(std::string("request '") + c.request + "' on " +
                     std::string(CatalogueRow(c.kind).Section));
        PanelClient& client = c.kind == pkEngine ? engine : c.kind == pkPfd ? pfd : speed;
        EXPECT_EQ(Exchange(client, c.request, c.reply.has_value()), c.reply);
    }

    // The stand-in dies: no reply, the link is sought again; a new stand-in is found and served.
    const std::size_t before = server.Lines().size();
    sim->Signal(SIGKILL);
    ASSERT_TRUE(sim->WaitExit(20s));
    EXPECT_EQ(engine.Ask("0x100,4,1", 5s), std::nullopt);
    ASSERT_TRUE(server.WaitForLine("link: CONNECTING...", before, 30s)) << server.Output();
    sim = StartSim();
    ASSERT_TRUE(server.WaitForLine("link: CONNECTED", server.Lines().size() - 1, 30s))
        << server.Output();
    EXPECT_EQ(engine.Ask("0x100,4,1", 10s), "-5");
}

// The simulator stops answering while the link is open (its process is stopped): the exchange in
// flight waits out its tries and only it. Panels are still taken in and listed, and taken off the
// list when they leave; a request that waits for the exchange is answered once the simulator
// answers again; and SIGTERM during another hang ends the server.
TEST_F(PanelOverWine, AHungSimulatorHoldsOnlyTheLink) {
    auto sim = StartSim();
    std::vector<std::uint16_t> ports;
    const auto started = StartServer({pkEngine, pkPfd, pkClock}, ports);
    ASSERT_FALSE(HasFailure());
    test::ChildProcess& server = *started;
    const std::uint16_t enginePort = ports[0], pfdPort = ports[1], clockPort = ports[2];
    PanelClient engine("127.0.0.1", enginePort);
    PanelClient pfd("127.0.0.1", pfdPort);
    EXPECT_EQ(engine.Ask("0x100,4,1", 10s), "-5");

    const auto stop = [&] {
        sim->Signal(SIGSTOP);
        siginfo_t info{};
        return ::waitid(P_PID, static_cast<id_t>(sim->Pid()), &info, WSTOPPED | WNOWAIT) == 0;
    };
    ASSERT_TRUE(stop());
    std::size_t mark = server.Lines().size();
    engine.Send("0x100,4,1");
    {
        PanelClient clock("127.0.0.1", clockPort);
        EXPECT_TRUE(server.WaitForLine("row added: 127.0.0.1 CLOCK", mark, 10s))
            << "a connect waited for the exchange\n"
            << server.Output();
        // The engine's request has been read by now; this one waits for the link.
        pfd.Send("0x100,4,1");
    }
    EXPECT_TRUE(server.WaitForLine("row removed: CLOCK", mark, 10s))
        << "a disconnect waited for the exchange\n"
        << server.Output();
    EXPECT_EQ(engine.ReadReply(0ms), std::nullopt);
    sim->Signal(SIGCONT);
    // The next try is answered: both requests are served, in the order they came.
    EXPECT_EQ(engine.ReadReply(30s), "-5");
    EXPECT_EQ(pfd.ReadReply(30s), "-5");

    ASSERT_TRUE(stop());
    mark = server.Lines().size();
    engine.Send("0x100,4,1");
    PanelClient clock("127.0.0.1", clockPort);
    ASSERT_TRUE(server.WaitForLine("row added: 127.0.0.1 CLOCK", mark, 10s)) << server.Output();
    server.Signal(SIGTERM);
    EXPECT_TRUE(server.WaitExit(30s).has_value()) << server.Output();
    EXPECT_TRUE(engine.WaitClosed(10s));
    sim->Signal(SIGCONT);
}

// A panel that floods its port with requests while the simulator hangs holds up its own
// connection only: on the other ports panels are still taken in and listed, and a panel that
// leaves with a request waiting is taken off the list; once the simulator answers again a panel
// that waited is answered, and so is a new request. A fourth port holds the link: a request that
// finds the link free is exchanged on its own port's thread, which would then read no flood.
TEST_F(PanelOverWine, AFlooderDuringAHangHoldsUpNoOtherPort) {
    auto sim = StartSim();
    std::vector<std::uint16_t> ports;
    const auto started = StartServer({pkEngine, pkPfd, pkSpeed, pkClock}, ports);
    ASSERT_FALSE(HasFailure());
    test::ChildProcess& server = *started;
    const std::uint16_t enginePort = ports[0], pfdPort = ports[1], speedPort = ports[2],
                        clockPort = ports[3];
    PanelClient holder("127.0.0.1", speedPort);
    PanelClient pfd("127.0.0.1", pfdPort);
    EXPECT_EQ(holder.Ask("0x110,2,6", 10s), "22136");
    EXPECT_EQ(pfd.Ask("0x100,4,1", 10s), "-5");
    Flooder flooder(enginePort, "0x1000,256,7", 60s);

    sim->Signal(SIGSTOP);
    siginfo_t info{};
    ASSERT_EQ(::waitid(P_PID, static_cast<id_t>(sim->Pid()), &info, WSTOPPED | WNOWAIT), 0);
    const std::size_t hangMark = server.Lines().size();
    // The link's tries last about twenty seconds in all; everything up to SIGCONT fits well
    // within them when nothing waits for the flood.
    holder.Send("0x110,2,6");
    ASSERT_TRUE(test::WaitPeerRead(holder.Fd(), 10s)) << "the server never read the request";
    flooder.Start();
    WaitUntilFloodStalls(flooder, server, 8s);

    // This one waits for the link behind the flood, and is answered once the simulator is back.
    pfd.Send("0x100,4,1");
    EXPECT_TRUE(test::WaitPeerRead(pfd.Fd(), 10s)) << "the server never read the request";
    for (const TPanelKind kind : {pkPfd, pkClock}) {
        const TPanelCatalogueRow& row = CatalogueRow(kind);
        SCOPED_TRACE(std::string(row.Section));
        const std::size_t mark = server.Lines().size();
        {
            PanelClient visitor("127.0.0.1", kind == pkPfd ? pfdPort : clockPort);
            EXPECT_TRUE(server.WaitForLine("row added: 127.0.0.1 " + std::string(row.ListCaption),
                                           mark, 10s))
                << "a connect waited for the flood\n"
                << OutputBesideFlood(server);
            // It leaves with a request waiting for the link.
            visitor.Send("0x100,4,1");
            EXPECT_TRUE(test::WaitPeerRead(visitor.Fd(), 10s))
                << "the server never read the request";
        }
        EXPECT_TRUE(server.WaitForLine("row removed: " + std::string(row.Tag), mark, 10s))
            << "a disconnect waited for the flood\n"
            << OutputBesideFlood(server);
    }
    EXPECT_GT(flooder.Sent(), 0u);
    flooder.Stop();
    EXPECT_EQ(pfd.ReadReply(0ms), std::nullopt);
    EXPECT_FALSE(server.WaitForLine("link: CONNECTING", hangMark, 0ms))
        << "the link was given up during the hang\n"
        << OutputBesideFlood(server);

    sim->Signal(SIGCONT);
    EXPECT_EQ(holder.ReadReply(30s), "22136");
    EXPECT_EQ(pfd.ReadReply(30s), "-5") << OutputBesideFlood(server);
    EXPECT_EQ(pfd.Ask("0x100,4,1", 10s), "-5") << OutputBesideFlood(server);
    server.Signal(SIGTERM);
    EXPECT_TRUE(server.WaitExit(30s).has_value()) << OutputBesideFlood(server);
}

// The live port of the Windows server, from Linux clients on 127.0.0.1: the link's state first,
// gets, a subscription pushed when another client's write changes the value in the simulator,
// writes read back through a panel port, the writes the rules refuse left undone, the status, and
// the same lines over a WebSocket, where a page of another site may read and never write.
TEST_F(PanelOverWine, TheLivePortServesLinesAndWebSocket) {
    auto sim = StartSim();
    const std::uint16_t livePort = test::FreeExclusivePort();
    std::vector<std::uint16_t> ports;
    const auto started = StartServer(
        {pkEngine}, ports,
        LiveSection(livePort, "WRITE=Y\nWRITEFROM=127.0.0.0/8\nWRITABLE=0x0330:2\n"), livePort);
    ASSERT_FALSE(HasFailure());
    test::ChildProcess& server = *started;
    ASSERT_TRUE(server.WaitForLine("live: listening on port " + std::to_string(livePort), 0, 0ms))
        << server.Output();
    const std::uint16_t enginePort = ports[0];

    test::LineClient writer(livePort);
    ASSERT_TRUE(writer.Connected());
    // The client speaks first; the link's state comes before the answer.
    ASSERT_TRUE(writer.Send("hello 1\n"));
    EXPECT_EQ(writer.Line(), "link CONNECTED");
    EXPECT_EQ(writer.Line(), "hello 1 kelvo-live 1 writes=yes");
    EXPECT_EQ(writer.Ask("get g1 0x100,4,1", "g1"), "val g1 -5");
    EXPECT_EQ(writer.Ask("get g2 0x0200,16,7", "g2"), "val g2 SENTINEL");
    const auto badSize = writer.Ask("get g3 0x0330,8,1", "g3");
    ASSERT_TRUE(badSize.has_value());
    EXPECT_EQ(badSize->rfind("err g3 size ", 0), 0u) << *badSize;

    // A second client subscribes; its first value comes at once, the changed one by itself.
    test::LineClient watcher(livePort);
    ASSERT_TRUE(watcher.Send("hello\n"));
    EXPECT_EQ(watcher.Line(), "link CONNECTED");
    const auto first = watcher.Ask("sub alt 0x0330,2,6 20", "alt");
    ASSERT_TRUE(first.has_value());
    const std::string written = *first == "val alt 16208" ? "16209" : "16208";
    EXPECT_EQ(writer.Ask("set s1 0x0330,2,6 " + written, "s1"), "ok s1");
    EXPECT_EQ(watcher.LineStarting("val alt ", 10s), "val alt " + written);
    EXPECT_EQ(PanelReads(enginePort, "0x0330,2,6"), written);
    EXPECT_TRUE(server.WaitForLine("live: write from 127.0.0.1", 0, 10s)) << server.Output();

    // Writes the rules or the value refuse: each is answered with its code, and the simulator
    // keeps what it had.
    struct TRefused {
        const char* request;
        const char* code;
    };
    const TRefused refused[] = {
        {"set r1 0x0332,2,6 4321", "not-writable"},  // beside the writable range
        {"set r2 0x0331,2,6 4321", "not-writable"},  // half inside it
        {"set r3 0x0330,2,6 70000", "value"},        // more than two bytes hold
    };
    const std::optional<std::string> beside = PanelReads(enginePort, "0x0332,2,6");
    ASSERT_TRUE(beside.has_value());
    for (const TRefused& r : refused) {
        SCOPED_TRACE(r.request);
        const std::string id = std::string(r.request).substr(4, 2);
        const auto answer = writer.Ask(r.request, id);
        ASSERT_TRUE(answer.has_value());
        EXPECT_EQ(answer->rfind("err " + id + " " + r.code + " ", 0), 0u) << *answer;
    }
    EXPECT_EQ(PanelReads(enginePort, "0x0330,2,6"), written);
    EXPECT_EQ(PanelReads(enginePort, "0x0332,2,6"), beside);
    EXPECT_TRUE(server.WaitForLine("live: write refused from 127.0.0.1", 0, 10s))
        << server.Output();

    // The status: the link, the panel connection open beside it, and this client's refusals.
    {
        PanelClient engine("127.0.0.1", enginePort);
        EXPECT_EQ(engine.Ask("0x100,4,1", 10s), "-5");
        const auto status = writer.Ask("status st", "st");
        ASSERT_TRUE(status.has_value());
        const std::string json = status->substr(std::string("status st ").size());
        for (const char* part :
             {"{\"server\":\"kelvo-live\",\"version\":1,", "\"link\":{\"state\":\"CONNECTED\"",
              "\"kind\":\"ENGINE\",\"address\":\"127.0.0.1\"",
              "{\"address\":\"127.0.0.1\",\"transport\":\"lines\",\"you\":true",
              "\"not-writable\":2", "\"value\":1"}) {
            EXPECT_NE(json.find(part), std::string::npos) << part << "\n" << json;
        }
        EXPECT_EQ(json.back(), '}') << json;
    }

    // The same lines over a WebSocket at /live: a page of this server may write, a page of
    // another site may read only.
    struct TPage {
        std::string origin;
        std::string writes;  // the hello's end
        std::string setAnswer;
    };
    const std::string own = "http://127.0.0.1:" + std::to_string(livePort);
    const TPage pages[] = {
        {own, "writes=yes", "ok w2"},
        {"http://elsewhere.example", "writes=no foreign-page ", "err w2 foreign-page "},
    };
    for (const TPage& page : pages) {
        SCOPED_TRACE(page.origin);
        const std::string before = *PanelReads(enginePort, "0x0330,2,6");
        const std::string next = before == "16210" ? "16211" : "16210";
        test::RawWebSocket ws(livePort);
        ASSERT_TRUE(ws.Connected());
        ASSERT_EQ(ws.Exchange(LiveUpgrade(livePort, page.origin)).rfind("HTTP/1.1 101 ", 0), 0u)
            << ws.Head();
        ASSERT_TRUE(ws.SendText("hello w1"));
        EXPECT_EQ(ws.ReadText(), "link CONNECTED");
        const auto hello = ws.ReadText();
        ASSERT_TRUE(hello.has_value());
        EXPECT_EQ(hello->rfind("hello w1 kelvo-live 1 " + page.writes, 0), 0u) << *hello;
        ASSERT_TRUE(ws.SendText("get w0 0x0330,2,6"));
        EXPECT_EQ(ws.ReadText(), "val w0 " + before);
        ASSERT_TRUE(ws.SendText("set w2 0x0330,2,6 " + next));
        const auto set = ws.ReadText();
        ASSERT_TRUE(set.has_value());
        EXPECT_EQ(set->rfind(page.setAnswer, 0), 0u) << *set;
        EXPECT_EQ(PanelReads(enginePort, "0x0330,2,6"),
                  page.setAnswer.rfind("ok", 0) == 0 ? next : before);
    }
}

// With writes off, as installed, a write is refused before it reaches the simulator; reading is
// unchanged.
TEST_F(PanelOverWine, TheLivePortRefusesWritesWhenTheyAreOff) {
    auto sim = StartSim();
    const std::uint16_t livePort = test::FreeExclusivePort();
    std::vector<std::uint16_t> ports;
    const auto started = StartServer(
        {pkEngine}, ports,
        LiveSection(livePort, "WRITE=N\nWRITEFROM=127.0.0.0/8\nWRITABLE=0x0330:2\n"), livePort);
    ASSERT_FALSE(HasFailure());
    const std::optional<std::string> before = PanelReads(ports[0], "0x0330,2,6");
    ASSERT_TRUE(before.has_value());

    test::LineClient client(livePort);
    ASSERT_TRUE(client.Send("hello 1\n"));
    EXPECT_EQ(client.Line(), "link CONNECTED");
    EXPECT_EQ(client.Line(),
              "hello 1 kelvo-live 1 writes=no writes-off writes to the simulator are off (WRITE=N "
              "in [LIVE])");
    EXPECT_EQ(client.Ask("set s 0x0330,2,6 " + std::string(*before == "1" ? "2" : "1"), "s"),
              "err s writes-off writes to the simulator are off (WRITE=N in [LIVE])");
    EXPECT_EQ(client.Ask("get g 0x0330,2,6", "g"), "val g " + *before);
    EXPECT_EQ(PanelReads(ports[0], "0x0330,2,6"), before);
    EXPECT_TRUE(started->WaitForLine("live: write refused from 127.0.0.1", 0, 10s))
        << started->Output();
}

// Another program holds the live port: the server says so in its trace and serves its panels.
TEST_F(PanelOverWine, ALivePortInUseLeavesThePanelsServing) {
    auto sim = StartSim();
    const std::uint16_t livePort = test::FreeExclusivePort();
    const test::Fd holder = test::HoldPort(livePort);
    ASSERT_GE(holder.Get(), 0) << "port " << livePort << " was taken meanwhile";
    std::vector<std::uint16_t> ports;
    const auto started =
        StartServer({pkEngine, pkClock}, ports, LiveSection(livePort, "WRITE=N\n"), livePort);
    ASSERT_FALSE(HasFailure());
    test::ChildProcess& server = *started;
    const auto refused =
        server.WaitForLine("live: cannot listen on port " + std::to_string(livePort), 0, 0ms);
    EXPECT_TRUE(refused.has_value()) << server.Output();
    EXPECT_FALSE(server.WaitForLine("live: listening", 0, 0ms)) << server.Output();
    EXPECT_EQ(PanelReads(ports[0], "0x100,4,1"), "-5");
    EXPECT_EQ(PanelReads(ports[1], "0x0200,16,7"), "SENTINEL");
}

}  // namespace
}  // namespace kelvo

namespace kelvo {
namespace {

using namespace std::chrono_literals;

// One HTTP request over loopback and everything the server sends until it closes; empty when it
// sends nothing within the deadline.
std::string HttpExchange(std::uint16_t port, const std::string& request) {
    test::Fd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_in address = test::Loopback(port);
    if (::connect(fd.Get(), reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        ::send(fd.Get(), request.data(), request.size(), MSG_NOSIGNAL) !=
            static_cast<ssize_t>(request.size())) {
        return {};
    }
    std::string answer;
    const auto deadline = std::chrono::steady_clock::now() + 30s;
    for (;;) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        pollfd wait{fd.Get(), POLLIN, 0};
        if (left.count() <= 0 || ::poll(&wait, 1, static_cast<int>(left.count())) <= 0) {
            return answer;
        }
        char chunk[4096];
        const ssize_t got = ::recv(fd.Get(), chunk, sizeof chunk, 0);
        if (got <= 0) {
            return answer;
        }
        answer.append(chunk, static_cast<std::size_t>(got));
    }
}

// The Windows server serves the pages beside its program on its live port: a Linux client's GET
// of / has the index, a foreign Host is refused. No simulator is needed for pages.
TEST_F(PanelOverWine, ServesItsPagesOnTheLivePort) {
    const std::uint16_t livePort = test::FreeExclusivePort();
    test::WriteFile(dir.File("KELVOServer.INI"),
                    "[ENGINE]\nENABLE=Y\nPORT=" + std::to_string(test::FreeExclusivePort()) +
                        "\n[LIVE]\nENABLE=Y\nPORT=" + std::to_string(livePort) + "\n");
    test::ChildProcess server(wineRun, std::vector<std::string>{prefix, serverProgram},
                              dir.Path().string(),
                              std::map<std::string, std::string>{{"KELVO_TRACE", "1"}});
    ASSERT_TRUE(server.WaitForLine("live: pages at http://", 0, 60s)) << server.Output();
    const std::string index = test::ReadFile(
        (std::filesystem::path(serverProgram).parent_path() / "pages" / "index.html").string());
    ASSERT_FALSE(index.empty()) << "no pages beside " << serverProgram;

    const std::string host = "127.0.0.1:" + std::to_string(livePort);
    const std::string page = HttpExchange(
        livePort, "GET / HTTP/1.1\r\nHost: " + host + "\r\nConnection: close\r\n\r\n");
    EXPECT_EQ(page.substr(0, 12), "HTTP/1.1 200") << page.substr(0, 200);
    ASSERT_GE(page.size(), index.size());
    EXPECT_EQ(page.substr(page.size() - index.size()), index);
    EXPECT_NE(page.find("Content-Security-Policy: "), std::string::npos);

    const std::string foreign = HttpExchange(
        livePort, "GET / HTTP/1.1\r\nHost: rebound.example\r\nConnection: close\r\n\r\n");
    EXPECT_EQ(foreign.substr(0, 12), "HTTP/1.1 421") << foreign.substr(0, 200);
}

}  // namespace
}  // namespace kelvo
