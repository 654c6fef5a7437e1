// The panel request service and the client list, driven without a display: real TCP servers on
// loopback, a real simulator stand-in in this process, panel clients on real sockets.
#include <gtest/gtest.h>

#include <sys/socket.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <clocale>
#include <cmath>
#include <cstring>
#include <functional>
#include <limits>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "app/UMainLinkKeeper.h"
#include "app/UMainPanelServices.h"
#include "net/ZnTcpIpcUdpServer.h"
#include "simlink/FPCuser.h"
#include "simlink/LinkBlock.h"
#include "tests/app/PanelRequestCases.h"
#include "tests/support/Ports.h"
#include "tests/support/Pump.h"
#include "tests/support/SimTesting.h"
#include "tests/support/Sockets.h"
#include "tools/kelvo-panel/PanelClient.h"
#include "tools/kelvo-sim/SimStandIn.h"

namespace kelvo {
namespace {

using namespace std::chrono_literals;
using test::PumpUntil;

// Main thread only, as a window: the keeper posts its changes there.
struct FakeLinkView : ILinkView {
    std::string caption = kLinkNotConnected;
    std::string title = kAppTitle;
    void SetLinkCaption(const std::string& c) override {
        EXPECT_TRUE(IsMainThread());
        caption = c;
    }
    void SetApplicationTitle(const std::string& t) override {
        EXPECT_TRUE(IsMainThread());
        title = t;
    }
};

struct FakeClientList : IClientListView {
    struct Row {
        std::string address, panelType, tag;
        bool operator==(const Row&) const = default;
    };
    std::vector<Row> rows;
    int RowCount() const override { return static_cast<int>(rows.size()); }
    void AppendRow(const std::string& a, const std::string& p, const std::string& t) override {
        EXPECT_TRUE(IsMainThread());
        rows.push_back({a, p, t});
    }
    std::string RowTag(int row) const override { return rows[static_cast<std::size_t>(row)].tag; }
    void DeleteRow(int row) override { rows.erase(rows.begin() + row); }
};

constexpr std::uint32_t kSentinelOffset = 0x0200;
const char* const kSentinelRequest = "0x0200,256,7";
const char* const kSentinelReply = "SENTINEL";

// One stand-in, one link, nine panel services; every kind listens on a port of its own.
class PanelServicesTest : public ::testing::Test {
  protected:
    void SetUp() override {
        for (auto& port : ports)
            port = test::FreePort();
        StartSim();
        link.FormCreate();
#ifdef KELVO_SANITIZED
        // The creation's wait for the first attempt can be too short under the sanitizers on a
        // loaded machine; the attempt's outcome is what matters here.
        ASSERT_TRUE(PumpUntil([&] { return !link.Opening(); }, 30s));
#endif
        ASSERT_TRUE(SimConnected);
    }

    void TearDown() override {
        link.Stop();  // an exchange that still hangs gives up
        services.reset();
        LinkClose();
        SimConnected = false;
    }

    // One tick of the retry timer, and the main thread's queue run until its attempt is over and
    // what it showed has arrived.
    void Tick() {
        link.TimerTick();
        ASSERT_TRUE(PumpUntil([&] { return !link.Opening(); }, 30s)) << "the attempt never ended";
        CheckSynchronize();
    }

    void StartSim() {
        sim = std::make_unique<sim::SimStandIn>();
        sim->Poke(kSentinelOffset, std::span(reinterpret_cast<const std::uint8_t*>(kSentinelReply),
                                             std::strlen(kSentinelReply) + 1));
    }

    // Starts the services and counts every data event each server has handled (also those whose
    // handler raised), once the reads-done event after it is over too: the requests read in one
    // step are exchanged there, so a test can tell when a request has been dealt with.
    void StartServices() {
        services = std::make_unique<TPanelServices>(
            list, link, [this](std::uint32_t kind) { return std::to_string(ports[kind]); });
        services->SetNetworkLog([this](const std::string& line) { networkLog.push_back(line); });
        services->SetUp();
        for (const auto& row : PanelCatalogue) {
            TZnTcpServer* server = services->Server(row.Kind);
            std::atomic<int>& read = readInStep[row.Kind];
            server->OnClientData = [this, &read, handler = server->OnClientData](
                                       const std::uint8_t* b, std::int32_t n, std::int32_t id) {
                ++inHandler;
                ++read;  // also when the handler raises
                handler(b, n, id);
            };
            server->OnReadsDone = [this, &read, handler = server->OnReadsDone] {
                // Counted once the step's requests have been dealt with, also when the handler
                // raised; the main thread's wait wakes at once.
                struct Count {
                    PanelServicesTest& test;
                    std::atomic<int>& read;
                    ~Count() {
                        const int n = read.exchange(0);
                        test.inHandler -= n;
                        test.handled += n;
                        PostToMainThread([] {});
                    }
                } count{*this, read};
                handler();
            };
        }
    }

    PanelClient Connect(TPanelKind kind, const std::string& from = "") {
        const std::size_t rows = list.rows.size();
        PanelClient client("127.0.0.1", ports[kind], from);
        EXPECT_TRUE(PumpUntil([&] { return list.rows.size() > rows; }));
        return client;
    }

    // Sends `bytes` as one receive's worth and waits until the server has handled it and what
    // it posted to the window has been shown.
    void SendHandled(PanelClient& client, const std::string& bytes) {
        const int before = handled;
        client.SendRaw(bytes);
        ASSERT_TRUE(PumpUntil([&] { return handled > before; })) << "request never handled";
        CheckSynchronize();
    }

    // The reply to `request`, or nothing when the server sends none. A sentinel request follows
    // it, so "no reply" is a fact, not a time-out: the next reply must be the sentinel's.
    std::optional<std::string> Exchange(PanelClient& client, const std::string& request) {
        SendHandled(client, request + '\0');
        return ReplyThenSentinel(client);
    }

    // What the client got for the request it sent last, or nothing: a sentinel request follows
    // and its reply must come next.
    std::optional<std::string> ReplyThenSentinel(PanelClient& client) {
        SendHandled(client, std::string(kSentinelRequest) + '\0');
        std::optional<std::string> first = client.ReadReply(5s);
        EXPECT_TRUE(first.has_value()) << "no reply even to the sentinel";
        if (!first || *first == kSentinelReply)
            return std::nullopt;
        EXPECT_EQ(client.ReadReply(5s), kSentinelReply);
        return first;
    }

    sim::ScopedIpcDir ipcDir;
    std::unique_ptr<sim::SimStandIn> sim;
    FakeLinkView view;
    TLinkKeeper link{view};
    FakeClientList list;
    std::array<std::uint16_t, kPanelKindCount> ports{};
    std::unique_ptr<TPanelServices> services;
    std::atomic<int> handled{0};
    std::atomic<int> inHandler{0};  // data events being handled right now
    std::array<std::atomic<int>, kPanelKindCount> readInStep{};  // per kind, until its reads-done
    std::vector<std::string> networkLog;
};

TEST_F(PanelServicesTest, RequestsAndReplies) {
    for (const test::PanelPreset& preset : test::PanelRequestPresets())
        sim->Poke(preset.offset, preset.bytes);
    StartServices();

    PanelClient engine = Connect(pkEngine);
    PanelClient pfd = Connect(pkPfd);
    PanelClient speed = Connect(pkSpeed);
    for (const test::PanelRequestCase& c : test::kPanelRequestCases) {
        SCOPED_TRACE(std::string("request '") + c.request + "' on " +
                     std::string(CatalogueRow(c.kind).Section));
        PanelClient& client = c.kind == pkEngine ? engine : c.kind == pkPfd ? pfd : speed;
        EXPECT_EQ(Exchange(client, c.request), c.reply);
    }
}

TEST_F(PanelServicesTest, OnlyTheFirstRequestOfOneReceiveIsAnswered) {
    sim->PokeValue<std::int32_t>(0x0100, 42);
    StartServices();
    PanelClient client = Connect(pkEngine);
    SendHandled(client, std::string("256,4,1\0", 8) + std::string("256,4,5\0", 8));
    SendHandled(client, std::string(kSentinelRequest) + '\0');
    EXPECT_EQ(client.ReadReply(5s), "42");
    EXPECT_EQ(client.ReadReply(5s), kSentinelReply);
}

TEST_F(PanelServicesTest, FloatRepliesUseTheLocalesSeparator) {
    const std::pair<double, const char*> values[] = {
        {0.0, "0"},
        {-2.5, "-2.5"},
        {1e15, "1E15"},
        {1.5e-5, "1.5E-5"},
        {0.0001, "0.0001"},
        {std::numeric_limits<double>::infinity(), "INF"},
        {-std::numeric_limits<double>::infinity(), "-INF"},
        {std::numeric_limits<double>::quiet_NaN(), "NAN"},
    };
    StartServices();
    PanelClient client = Connect(pkAltimeter);
    for (const auto& [value, text] : values) {
        SCOPED_TRACE(text);
        sim->PokeValue<double>(0x0120, value);
        EXPECT_EQ(Exchange(client, "0x120,8,2"), text);
    }
    const std::string saved = std::setlocale(LC_NUMERIC, nullptr);
    if (std::setlocale(LC_NUMERIC, "de_DE.UTF-8") == nullptr)
        GTEST_SKIP() << "no comma locale";
    sim->PokeValue<double>(0x0120, 0.5);
    EXPECT_EQ(Exchange(client, "0x120,8,2"), "0,5");
    std::setlocale(LC_NUMERIC, saved.c_str());
}

TEST_F(PanelServicesTest, NoReplyBeforeTheLinkOpensThenRepliesAfter) {
    sim.reset();
    LinkClose();
    link.FormCreate();
    ASSERT_FALSE(SimConnected);
    EXPECT_EQ(view.title, kAppTitleConnecting);
    EXPECT_TRUE(link.RetryTimerEnabled());
    StartServices();
    PanelClient client = Connect(pkClock);
    SendHandled(client, std::string("0x0200,256,7") + '\0');
    EXPECT_EQ(client.ReadReply(0ms), std::nullopt);

    Tick();  // no simulator yet
    EXPECT_EQ(view.caption, kLinkConnecting);
    EXPECT_TRUE(link.RetryTimerEnabled());
    StartSim();
    Tick();
    EXPECT_EQ(view.caption, kLinkConnected);
    EXPECT_EQ(view.title, kAppTitle);
    EXPECT_FALSE(link.RetryTimerEnabled());
    EXPECT_EQ(Exchange(client, "1"), "0");
}

// The simulator going away: no invented zero, the link is sought again, panels stay connected and
// are served again once the simulator is back.
TEST_F(PanelServicesTest, LostSimulatorIsSoughtAgainAndPanelsStay) {
    sim->PokeValue<std::int32_t>(0x0100, 7);
    StartServices();
    PanelClient client = Connect(pkEngine);
    EXPECT_EQ(Exchange(client, "256,4,1"), "7");

    sim->SetAnswer(0);  // an answer other than 1: no reply, but the link stays
    SendHandled(client, std::string("256,4,1") + '\0');
    EXPECT_EQ(client.ReadReply(0ms), std::nullopt);
    EXPECT_TRUE(SimConnected);
    sim->SetAnswer(1);

    sim.reset();  // the window is gone
    SendHandled(client, std::string("256,4,1") + '\0');
    EXPECT_EQ(client.ReadReply(0ms), std::nullopt);
    EXPECT_FALSE(SimConnected);
    EXPECT_EQ(view.caption, kLinkConnecting);
    EXPECT_EQ(view.title, kAppTitleConnecting);
    EXPECT_TRUE(link.RetryTimerEnabled());
    SendHandled(client, std::string("256,4,1") + '\0');  // while sought: no reply
    EXPECT_EQ(client.ReadReply(0ms), std::nullopt);

    StartSim();
    sim->PokeValue<std::int32_t>(0x0100, 8);
    Tick();
    EXPECT_TRUE(SimConnected);
    EXPECT_EQ(view.caption, kLinkConnected);
    EXPECT_EQ(Exchange(client, "256,4,1"), "8");
    EXPECT_EQ(list.rows.size(), 1u);
}

// A simulator side that ends its answer before the read it was sent: no value was read, so no
// reply goes out (not a zero), and the link stays open.
TEST_F(PanelServicesTest, AnswerWithAnEarlyTerminatorGetsNoReply) {
    sim->PokeValue<std::int32_t>(0x0100, 9);
    std::atomic<bool> damageNext{false};
    sim->SetBlockHook([&damageNext](std::uint64_t, std::span<std::uint8_t> block) {
        if (damageNext.exchange(false))
            std::memset(block.data(), 0, 4);
    });
    StartServices();
    PanelClient client = Connect(pkEngine);
    damageNext = true;
    EXPECT_EQ(Exchange(client, "256,4,1"), std::nullopt);
    EXPECT_TRUE(SimConnected);
    EXPECT_EQ(Exchange(client, "256,4,1"), "9");
}

// A simulator whose window exists but does not answer holds the attempt to open the link, not the
// main thread: the creation goes on after a short wait, panels are taken in and shown meanwhile,
// the attempt in progress succeeds once the simulator answers, and stopping ends an attempt that
// hangs.
TEST_F(PanelServicesTest, SimulatorThatHangsHoldsOnlyTheAttempt) {
    LinkClose();
    view = FakeLinkView{};
    sim->SetAnswer(std::nullopt);
    link.FormCreate();
    EXPECT_TRUE(link.Opening());
    EXPECT_FALSE(SimConnected);
    EXPECT_EQ(view.caption, kLinkNotConnected);
    EXPECT_EQ(view.title, kAppTitleConnecting);
    EXPECT_TRUE(link.RetryTimerEnabled());

    StartServices();
    PanelClient client = Connect(pkPfd);
    EXPECT_EQ(list.rows.size(), 1u);
    EXPECT_TRUE(link.Opening()) << "the panel was shown only after the attempt ended";
    link.TimerTick();  // a tick while the attempt runs starts no second one
    ASSERT_TRUE(PumpUntil([&] { return view.caption == kLinkConnecting; }));

    sim->SetAnswer(1);
    ASSERT_TRUE(PumpUntil([&] { return SimConnected.load(); }, 30s));
    ASSERT_TRUE(PumpUntil([&] { return view.caption == kLinkConnected; }));
    EXPECT_EQ(view.title, kAppTitle);
    EXPECT_FALSE(link.RetryTimerEnabled());
    EXPECT_EQ(Exchange(client, "1"), "0");

    // Stopping while an attempt hangs: it gives up, and nothing is shown afterwards.
    services.reset();
    LinkClose();
    sim->SetAnswer(std::nullopt);
    FakeLinkView otherView;
    TLinkKeeper other(otherView);
    other.FormCreate();
    ASSERT_TRUE(other.Opening());
    other.Stop();
    EXPECT_FALSE(other.Opening());
    EXPECT_EQ(BlockStart, nullptr) << "the abandoned attempt left the link half open";
    EXPECT_EQ(otherView.caption, kLinkNotConnected);
}

TEST_F(PanelServicesTest, ClientListRows) {
    StartServices();
    using Row = FakeClientList::Row;
    PanelClient a = Connect(pkEngine, "127.0.0.1");
    PanelClient b = Connect(pkEngine, "127.0.0.2");
    PanelClient ehsi = Connect(pkEhsi, "127.0.0.3");
    PanelClient clock = Connect(pkClock, "127.0.0.4");
    EXPECT_EQ(list.rows, (std::vector<Row>{{"127.0.0.1", "ENGINES PANEL", "EP"},
                                           {"127.0.0.2", "ENGINES PANEL", "EP"},
                                           {"127.0.0.3", "EHSI", "EHSI"},
                                           {"127.0.0.4", "CLOCK", "CLOCK"}}));

    // A disconnect removes the topmost row of its kind, whichever connection of the kind went.
    { PanelClient gone = std::move(b); }
    ASSERT_TRUE(PumpUntil([&] { return list.rows.size() == 3; }));
    EXPECT_EQ(list.rows, (std::vector<Row>{{"127.0.0.2", "ENGINES PANEL", "EP"},
                                           {"127.0.0.3", "EHSI", "EHSI"},
                                           {"127.0.0.4", "CLOCK", "CLOCK"}}));
    clock.Reset();  // kinds are never mixed: the EHSI row stays
    ASSERT_TRUE(PumpUntil([&] { return list.rows.size() == 2; }));
    EXPECT_EQ(list.rows[1], (Row{"127.0.0.3", "EHSI", "EHSI"}));
    PanelClient pfd = Connect(pkPfd, "127.0.0.5");  // appended at the end
    EXPECT_EQ(list.rows.back(), (Row{"127.0.0.5", "PFD PANEL", "PFD"}));

    // A disconnect of a kind without rows changes nothing; a padded tag still matches.
    list.rows.clear();
    list.rows.push_back({"x", "y", " VOR\t"});
    services->RemoveRow(pkClock);
    EXPECT_EQ(list.rows.size(), 1u);
    services->RemoveRow(pkVorAdf);
    EXPECT_TRUE(list.rows.empty());
}

TEST_F(PanelServicesTest, SetUpStopsAtAKindWhosePortIsHeld) {
    // Another program holds SPEED's port.
    const test::Fd holder = test::HoldPort(ports[pkSpeed]);
    ASSERT_GE(holder.Get(), 0);

    services = std::make_unique<TPanelServices>(
        list, link, [this](std::uint32_t kind) { return std::to_string(ports[kind]); });
    try {
        services->SetUp();
        FAIL() << "set-up went on past a held port";
    } catch (const Exception& e) {
        EXPECT_EQ(e.Message(), "Address already in use");
    }
    for (const auto& row : PanelCatalogue) {
        const bool reached = row.Kind <= pkSpeed;
        EXPECT_EQ(services->Server(row.Kind) != nullptr, reached) << row.Section;
        EXPECT_EQ(services->Decoder(row.Kind) != nullptr, reached) << row.Section;
    }
    EXPECT_NO_THROW(PanelClient("127.0.0.1", ports[pkEngine]));
    EXPECT_NO_THROW(PanelClient("127.0.0.1", ports[pkPfd]));
    EXPECT_THROW(PanelClient("127.0.0.1", ports[pkAltimeter]), PanelClientError);
}

TEST_F(PanelServicesTest, DisabledKindsGetAnIdleServer) {
    services = std::make_unique<TPanelServices>(list, link, [](std::uint32_t) { return " "; });
    services->SetUp();
    for (const auto& row : PanelCatalogue) {
        ASSERT_NE(services->Server(row.Kind), nullptr);
        EXPECT_THROW(PanelClient("127.0.0.1", ports[row.Kind]), PanelClientError);
    }
}

TEST_F(PanelServicesTest, DestructionClosesEverythingWithoutDisconnectEvents) {
    StartServices();
    PanelClient client = Connect(pkVertical);
    services.reset();
    EXPECT_EQ(list.rows.size(), 1u) << "a connection closed at shut-down raised an event";
    EXPECT_TRUE(client.WaitClosed(5s));
    for (const auto& row : PanelCatalogue) {
        EXPECT_THROW(PanelClient("127.0.0.1", ports[row.Kind]), PanelClientError);
    }
}

// A panel that keeps asking and never reads its replies is dropped as soon as a reply no longer
// fits: its row goes, the failure reaches the network log, and a panel on another port is
// answered all along. Waiting on the full socket would hold every panel for about a second per
// reply.
TEST_F(PanelServicesTest, PanelThatNeverReadsIsDroppedAndOthersGoOn) {
    const std::string text(255, 'R');
    sim->Poke(0x0300, std::span(reinterpret_cast<const std::uint8_t*>(text.c_str()), 256));
    sim->PokeValue<std::int32_t>(0x0100, 42);
    StartServices();
    PanelClient clock = Connect(pkClock);

    // A small receive buffer, set before connecting so that the window it offers matches it.
    const test::Fd silent(::socket(AF_INET, SOCK_STREAM, 0));
    const int small = 4096;
    ASSERT_EQ(::setsockopt(silent.Get(), SOL_SOCKET, SO_RCVBUF, &small, sizeof small), 0);
    const sockaddr_in address = test::Loopback(ports[pkEngine]);
    ASSERT_EQ(::connect(silent.Get(), reinterpret_cast<const sockaddr*>(&address), sizeof address),
              0);
    const auto engineRow = [&] {
        return std::any_of(list.rows.begin(), list.rows.end(),
                           [](const FakeClientList::Row& row) { return row.tag == "EP"; });
    };
    ASSERT_TRUE(PumpUntil(engineRow));

    // Until the server's send buffer (megabytes on loopback) is full: some thousands of
    // replies. The deadline only bounds a failure.
    const std::string request = std::string("0x300,256,7") + '\0';
    const auto deadline = std::chrono::steady_clock::now() + 60s;
    int asked = 0;
    while (engineRow() && std::chrono::steady_clock::now() < deadline) {
        const int before = handled;
        ASSERT_EQ(::send(silent.Get(), request.data(), request.size(), MSG_NOSIGNAL),
                  static_cast<ssize_t>(request.size()));
        // The reply that no longer fits is sent by the connection thread, which then closes the
        // connection; a request still on its way is then never read.
        ASSERT_TRUE(PumpUntil([&] { return handled > before || !engineRow(); }))
            << "after " << asked;
        if (++asked % 1024 == 0) {
            ASSERT_EQ(Exchange(clock, "0x100,4,1"), "42") << "after " << asked << " requests";
        }
    }
    EXPECT_FALSE(engineRow()) << "still listed after " << asked << " unread replies";
    // The row goes while the handler whose reply failed still runs; its count comes later and
    // would otherwise be taken for the clock's request.
    ASSERT_TRUE(PumpUntil([&] { return inHandler == 0; }));
    EXPECT_EQ(Exchange(clock, "0x100,4,1"), "42");
    EXPECT_EQ(list.rows.size(), 1u);
    EXPECT_EQ(networkLog, std::vector<std::string>{
                              "ENGINE: TcpSend went wrong, Message: Operation would block"});
}

// A panel that connects and resets at once: its address may no longer be readable when it is
// accepted. Its row is still added (without address), so the disconnect that follows takes away
// a row of its own kind and the list stays exact beside a real panel.
TEST_F(PanelServicesTest, ConnectAndResetPanelsLeaveTheListExact) {
    StartServices();
    PanelClient real = Connect(pkEngine);
    TZnTcpServer* server = services->Server(pkEngine);
    // Shared with the handlers, which also run while the services end after this body.
    struct Counts {
        std::atomic<int> connects{0};
        std::atomic<int> disconnects{0};
    };
    const auto counts = std::make_shared<Counts>();
    server->OnClientConnect = [counts, handler = server->OnClientConnect](std::int32_t id) {
        handler(id);
        ++counts->connects;
    };
    server->OnClientDisconnect = [counts, handler = server->OnClientDisconnect](std::int32_t id) {
        handler(id);
        ++counts->disconnects;
    };
    constexpr int kResets = 20;
    for (int i = 1; i <= kResets; ++i) {
        PanelClient("127.0.0.1", ports[pkEngine]).Reset();
        ASSERT_TRUE(PumpUntil([&] { return counts->connects == i && counts->disconnects == i; }));
    }
    CheckSynchronize();
    ASSERT_EQ(list.rows.size(), 1u);
    EXPECT_EQ(list.rows[0].tag, "EP");
    EXPECT_EQ(Exchange(real, "1"), "0");
}

// A handler that raises something other than the library's own exception, once: the failure is
// reported, the connection thread lives on, and its panels and the port are served as before.
TEST_F(PanelServicesTest, AForeignExceptionInAHandlerIsReportedAndServingGoesOn) {
    sim->PokeValue<std::int32_t>(0x0100, 31);
    StartServices();
    TZnTcpServer* server = services->Server(pkEngine);
    auto thrown = std::make_shared<std::atomic<bool>>(false);
    server->OnClientData = [thrown, handler = server->OnClientData](
                               const std::uint8_t* b, std::int32_t n, std::int32_t id) {
        if (!thrown->exchange(true))
            throw std::runtime_error("out of luck");
        handler(b, n, id);
    };
    PanelClient first = Connect(pkEngine);
    PanelClient second = Connect(pkEngine);
    first.Send("0x100,4,1");
    ASSERT_TRUE(PumpUntil([&] { return !networkLog.empty(); }));
    EXPECT_EQ(networkLog, std::vector<std::string>{"ENGINE: Exception message: out of luck"});
    EXPECT_EQ(Exchange(first, "0x100,4,1"), "31");
    EXPECT_EQ(Exchange(second, "0x100,4,1"), "31");
    PanelClient third = Connect(pkEngine);  // the port still takes panels in and serves them
    EXPECT_EQ(Exchange(third, "0x100,4,1"), "31");
    EXPECT_EQ(list.rows.size(), 3u);
}

// ---------------------------------------------------------------------------------------------
// Why a panel got nothing: each connection's figures, counted on the way without changing a reply.

// The figures of the connection of `kind` from `address`, if it has any.
std::optional<TPanelConnectionFigures> FiguresOf(TPanelServices& services, TPanelKind kind,
                                                 const std::string& address) {
    for (TPanelConnectionFigures& f : services.ConnectionFigures(1000)) {
        if (f.Kind == kind && f.Address == address)
            return f;
    }
    return std::nullopt;
}

// A table of requests on one connection, each followed by the sentinel (a good request): the
// replies are those of the protocol, every request is counted, every reply too, and each request
// left without one is counted as malformed with the decoder's own text, in the recent list. Then
// an exchange that fails, then the link lost: counted as such, with their texts. A second
// connection of the same kind keeps figures of its own, and its figures go with its disconnect.
TEST_F(PanelServicesTest, EachConnectionCountsWhyItsRequestsGotNoReply) {
    sim->PokeValue<std::int32_t>(0x0100, 7);
    StartServices();
    PanelClient client = Connect(pkAltimeter, "127.0.0.1");
    std::optional<PanelClient> other(Connect(pkAltimeter, "127.0.0.2"));
    struct Case {
        const char* request;
        std::optional<std::string> reply;
        const char* reason;  // nullptr: answered
    };
    const Case cases[] = {
        {"0x0100,4,1", "7", nullptr},
        {"1", "0", nullptr},
        {"0x0100,8,1", std::nullopt, "size 8 does not fit type code 1"},
        {"0x0100,-1,5", std::nullopt, "size -1 does not fit type code 5"},
        {"0x0100,4,0", std::nullopt, "type code 0 gets no reply"},
        {"0x0100,4,8", std::nullopt, "type code 8 gets no reply"},
        {"9", std::nullopt, "type code 9 gets no reply"},
        {"0x0100,4,x", std::nullopt, "'x' is not a valid integer value"},
        {"zz,4,1", std::nullopt, "'zz' is not a valid integer value"},
        {"", std::nullopt, "'' is not a valid integer value"},
        {"7", "", nullptr},
    };
    std::uint64_t requests = 0;
    std::uint64_t replies = 0;
    std::uint64_t malformed = 0;
    std::size_t raised = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string("request '") + c.request + "'");
        EXPECT_EQ(Exchange(client, c.request), c.reply);
        requests += 2;  // with the sentinel
        replies += c.reply ? 2 : 1;
        malformed += c.reason ? 1 : 0;
        const std::string reason = c.reason ? c.reason : "";
        raised += reason.find("gets no reply") == std::string::npos && c.reason ? 1 : 0;
        const std::optional<TPanelConnectionFigures> f =
            FiguresOf(*services, pkAltimeter, "127.0.0.1");
        ASSERT_TRUE(f.has_value());
        EXPECT_EQ(f->Requests, requests);
        EXPECT_EQ(f->Replies, replies);
        EXPECT_EQ(f->Malformed, malformed);
        EXPECT_EQ(f->LinkDown, 0u);
        EXPECT_EQ(f->ExchangeFailed, 0u);
        if (c.reason) {
            ASSERT_FALSE(f->Recent.empty());
            EXPECT_EQ(f->Recent.back().Text, c.request);
            EXPECT_EQ(f->Recent.back().Reason, c.reason);
        }
    }
    // The requests that raised are still reported through the servers' log, as before.
    CheckSynchronize();
    EXPECT_EQ(networkLog.size(), raised);

    // An answer other than 1: the exchange failed, the link stays.
    sim->SetAnswer(0);
    SendHandled(client, std::string("0x0100,4,1") + '\0');
    ASSERT_TRUE(PumpUntil(
        [&] { return FiguresOf(*services, pkAltimeter, "127.0.0.1")->ExchangeFailed == 1; }));
    sim->SetAnswer(1);
    EXPECT_EQ(ReplyThenSentinel(client), std::nullopt);
    // The window gone: that exchange fails too, and the link is down for the next request.
    sim.reset();
    SendHandled(client, std::string("0x0100,1,3") + '\0');
    ASSERT_TRUE(PumpUntil([&] { return !SimConnected; }));
    ASSERT_TRUE(PumpUntil(
        [&] { return FiguresOf(*services, pkAltimeter, "127.0.0.1")->ExchangeFailed == 2; }));
    SendHandled(client, std::string("0x0100,4,5") + '\0');
    const std::optional<TPanelConnectionFigures> f = FiguresOf(*services, pkAltimeter, "127.0.0.1");
    ASSERT_TRUE(f.has_value());
    EXPECT_EQ(f->Requests, requests + 4);
    EXPECT_EQ(f->Replies, replies + 1);
    EXPECT_EQ(f->Malformed, malformed);
    EXPECT_EQ(f->ExchangeFailed, 2u);
    EXPECT_EQ(f->LinkDown, 1u);
    ASSERT_EQ(f->Recent.size(), 8u);
    const std::vector<std::pair<std::string, std::string>> lastThree = {
        {"0x0100,4,1", "exchange failed"},
        {"0x0100,1,3", "exchange failed"},
        {"0x0100,4,5", "link down"},
    };
    for (std::size_t i = 0; i < lastThree.size(); ++i) {
        EXPECT_EQ(f->Recent[5 + i].Text, lastThree[i].first);
        EXPECT_EQ(f->Recent[5 + i].Reason, lastThree[i].second);
    }
    EXPECT_EQ(client.ReadReply(0ms), std::nullopt);

    // The other connection counted nothing of this; it goes with its disconnect, and a snapshot
    // takes at most what it is asked for while counting every connection.
    const std::optional<TPanelConnectionFigures> quiet =
        FiguresOf(*services, pkAltimeter, "127.0.0.2");
    ASSERT_TRUE(quiet.has_value());
    EXPECT_EQ(quiet->Requests, 0u);
    EXPECT_TRUE(quiet->Recent.empty());
    std::size_t total = 0;
    EXPECT_EQ(services->ConnectionFigures(1, &total).size(), 1u);
    EXPECT_EQ(total, 2u);
    other.reset();
    ASSERT_TRUE(PumpUntil([&] { return list.rows.size() == 1; }));
    EXPECT_EQ(FiguresOf(*services, pkAltimeter, "127.0.0.2"), std::nullopt);
    EXPECT_EQ(services->ConnectionFigures(10, &total).size(), 1u);
    EXPECT_EQ(total, 1u);
}

// Many unanswered requests: the connection keeps the last eight, oldest first, each text cut at
// 64 bytes and shown printable, however long or odd the text was.
TEST_F(PanelServicesTest, TheRecentUnansweredAreTheLastEightCutAndPrintable) {
    StartServices();
    PanelClient client = Connect(pkEhsi, "127.0.0.3");
    std::vector<std::string> sent;
    for (int i = 0; i < 12; ++i)
        sent.push_back("no " + std::to_string(i) + "!");
    sent.push_back("\x01\xff\\" + std::string(100, 'A') + "9");
    for (const std::string& request : sent)
        EXPECT_EQ(Exchange(client, request), std::nullopt) << request;
    const std::optional<TPanelConnectionFigures> f = FiguresOf(*services, pkEhsi, "127.0.0.3");
    ASSERT_TRUE(f.has_value());
    EXPECT_EQ(f->Requests, 2 * sent.size());
    EXPECT_EQ(f->Replies, sent.size());
    EXPECT_EQ(f->Malformed, sent.size());
    ASSERT_EQ(f->Recent.size(), 8u);
    for (std::size_t i = 0; i < 7; ++i) {
        EXPECT_EQ(f->Recent[i].Text, sent[sent.size() - 8 + i]);
        EXPECT_EQ(f->Recent[i].Reason, "'!' is not a valid integer value");
    }
    EXPECT_EQ(f->Recent[7].Text, "\\x01\\xFF\\x5C" + std::string(61, 'A'));
    EXPECT_EQ(f->Recent[7].Reason, "type code 9 gets no reply");
}

// Every exchange of the scheduler is in the link's figures, whoever's jobs it carries: the
// panels', another client's (the live port's), and a failed one as a failure.
TEST_F(PanelServicesTest, TheLinkFiguresCountEveryExchangeOfTheScheduler) {
    sim->PokeValue<std::int32_t>(0x0100, 12);
    StartServices();
    const TLinkFigures start = services->LinkFigures();
    PanelClient client = Connect(pkSpeed);
    EXPECT_EQ(Exchange(client, "0x0100,4,1"), "12");  // two exchanges, with the sentinel
    EXPECT_EQ(Exchange(client, "1"), "0");            // one: "1" reads nothing

    struct OtherClient : ILinkClient {
        std::atomic<int> done{0};
        std::atomic<bool> exchanged{false};
        std::atomic<std::int32_t> value{0};
        void JobDone(const TLinkJob& job, bool ok) override {
            std::int32_t v = 0;
            std::memcpy(&v, job.Value, sizeof v);
            value = v;
            exchanged = ok;
            ++done;
        }
        void HoldSource(const TLinkJob&, bool) noexcept override {}
    } other;
    TLinkJob job;
    job.Source = std::uint64_t{0xFF} << 56;  // no panel connection's
    job.Access = TLinkAccess::Read;
    job.Offset = 0x0100;
    job.Size = 4;
    ASSERT_TRUE(services->Scheduler().Submit(other, job));
    services->Scheduler().Flush();
    ASSERT_TRUE(PumpUntil([&] { return other.done == 1; }));
    EXPECT_TRUE(other.exchanged);
    EXPECT_EQ(other.value, 12);

    // A failed exchange, then the sentinel once the simulator answers again.
    sim->SetAnswer(0);
    SendHandled(client, std::string("0x0100,4,1") + '\0');
    ASSERT_TRUE(PumpUntil([&] { return services->LinkFigures().Failures > start.Failures; }));
    sim->SetAnswer(1);
    EXPECT_EQ(ReplyThenSentinel(client), std::nullopt);

    const TLinkFigures f = services->LinkFigures();
    EXPECT_EQ(f.Exchanges - start.Exchanges, 3u + 1u + 2u);
    EXPECT_EQ(f.Failures - start.Failures, 1u);
    EXPECT_GT(f.MedianUs, 0.0);
    EXPECT_GE(f.P99Us, f.MedianUs);
    EXPECT_GT(f.PerSecond, 0.0);
}

// The live port's clients in the list beside the panels: a live disconnect takes the topmost
// live row and leaves the panels' rows, a panel's disconnect leaves the live rows, and the list's
// own rules (AddRow, RemoveRow) take the live row kind too.
TEST_F(PanelServicesTest, LiveClientRowsShareTheListWithThePanels) {
    StartServices();
    using Row = FakeClientList::Row;
    PanelClient engine = Connect(pkEngine, "127.0.0.1");
    services->Rows().Added(kLiveRowKind, "127.0.0.8");
    services->Rows().Added(kLiveRowKind, "127.0.0.9");
    ASSERT_TRUE(PumpUntil([&] { return list.rows.size() == 3; }));
    EXPECT_EQ(list.rows, (std::vector<Row>{{"127.0.0.1", "ENGINES PANEL", "EP"},
                                           {"127.0.0.8", "LIVE CLIENT", "LV"},
                                           {"127.0.0.9", "LIVE CLIENT", "LV"}}));
    services->Rows().Removed(kLiveRowKind);
    ASSERT_TRUE(PumpUntil([&] { return list.rows.size() == 2; }));
    EXPECT_EQ(list.rows, (std::vector<Row>{{"127.0.0.1", "ENGINES PANEL", "EP"},
                                           {"127.0.0.9", "LIVE CLIENT", "LV"}}));
    engine.Reset();
    ASSERT_TRUE(PumpUntil([&] { return list.rows.size() == 1; }));
    EXPECT_EQ(list.rows[0], (Row{"127.0.0.9", "LIVE CLIENT", "LV"}));

    services->AddRow(kLiveRowKind, "127.0.0.10");
    services->AddRow(pkClock, "127.0.0.11");
    EXPECT_EQ(list.rows.back(), (Row{"127.0.0.11", "CLOCK", "CLOCK"}));
    services->RemoveRow(kLiveRowKind);
    EXPECT_EQ(list.rows, (std::vector<Row>{{"127.0.0.10", "LIVE CLIENT", "LV"},
                                           {"127.0.0.11", "CLOCK", "CLOCK"}}));
}

// ---------------------------------------------------------------------------------------------
// Requests that arrive while an exchange is in flight wait for it and share the next exchange.

class PanelBatchTest : public PanelServicesTest {
  protected:
    // The kind whose connection thread holds the link in the tests below; the panels of a batch
    // are on the other kinds, whose threads go on reading meanwhile.
    static constexpr TPanelKind kHolderKind = pkVorAdf;

    // Puts an exchange in flight that hangs (the simulator answers nothing), runs `send`, waits
    // until `count` requests wait for the link, then lets the simulator answer: the holder gets
    // its reply at the exchange's next try, and the waiting requests ride the exchange after it.
    void WhileLinkHeld(std::size_t count, const std::function<void()>& send) {
        PanelClient holder = Connect(kHolderKind);
        sim->SetAnswer(std::nullopt);
        const std::uint64_t before = sim->Exchanges();
        holder.Send(kSentinelRequest);
        ASSERT_TRUE(sim->WaitForExchanges(before + 1, 10s)) << "the holder's exchange never came";
        send();
        ASSERT_TRUE(PumpUntil([&] { return services->WaitingRequests() >= count; }))
            << "requests never waited: " << services->WaitingRequests();
        EXPECT_EQ(services->WaitingRequests(), count);
        sim->SetAnswer(1);
        EXPECT_EQ(holder.ReadReply(30s), kSentinelReply);
        // The waiting requests have been taken as one batch: a request sent from now on rides
        // an exchange of its own.
        ASSERT_TRUE(PumpUntil([&] { return services->WaitingRequests() == 0; }));
    }

    // Sends one request per client while the link is held: they form one batch.
    void SendTogether(std::vector<PanelClient>& clients, const std::vector<std::string>& requests) {
        WhileLinkHeld(clients.size(), [&] {
            for (std::size_t i = 0; i < clients.size(); ++i)
                clients[i].SendRaw(requests[i] + '\0');
        });
    }

    // Panels on every kind but the holder's, in turn.
    std::vector<PanelClient> ConnectMany(std::size_t count) {
        std::vector<PanelClient> clients;
        for (std::size_t i = 0; i < count; ++i) {
            std::size_t kind = i % (kPanelKindCount - 1);
            kind += kind >= kHolderKind ? 1 : 0;
            clients.push_back(Connect(static_cast<TPanelKind>(kind)));
        }
        return clients;
    }

    // The number of read records in a request block.
    static std::size_t CountReads(std::span<const std::uint8_t> block) {
        std::size_t reads = 0;
        for (std::size_t at = 0; at + linkblock::kReadHeader <= block.size();) {
            const std::uint32_t marker = linkblock::LoadLE32(block.data() + at);
            if (linkblock::EndsBlock(marker) || linkblock::HeaderLength(marker) == 0)
                break;
            reads += marker == linkblock::kReadMarker ? 1 : 0;
            at += linkblock::HeaderLength(marker) +
                  linkblock::LoadLE32(block.data() + at + linkblock::kSizeAt);
        }
        return reads;
    }

    // The number of reads in the last block the simulator was sent.
    std::size_t ReadsInLastBlock() {
        const std::vector<std::vector<std::uint8_t>> blocks = sim->RecentBlocks();
        return blocks.empty() ? 0 : CountReads(blocks.back());
    }
};

// Every reply of a batch equals the reply that the request gets when it is served alone,
// malformed requests and refused sizes included.
TEST_F(PanelBatchTest, MixedRequestsGetTheRepliesOfOneByOneServing) {
    sim->PokeValue<std::int32_t>(0x0100, -5);
    sim->PokeValue<double>(0x0108, -1.25);
    sim->PokeValue<std::uint32_t>(0x0110, 0xFEDCBA98u);
    const char text[] = "  batch text  ";
    sim->Poke(0x0120, std::span(reinterpret_cast<const std::uint8_t*>(text), sizeof text));
    const std::vector<std::string> requests = {
        "0x0100,4,1",  "$108,8,2",    "x110,1,3",   "0x0110,2,4", "0x0110,4,5", "0x0110,4,6",
        "0x0110,2,6",  "0x120,256,7", "0x0100,4,0", "0x0100,4,8", "0x0100,4,9", "0x0100,5,1",
        "0x0100,-1,1", "garbage",     "1",          "7",          "0x0100,4",   "0x0110,3,6",
        "100,4",       "0x0108,0,2",  "",
    };
    StartServices();
    std::vector<PanelClient> clients = ConnectMany(requests.size());

    std::vector<std::optional<std::string>> alone;
    std::size_t waiting = 0;
    std::size_t reads = 0;
    for (std::size_t i = 0; i < requests.size(); ++i) {
        alone.push_back(Exchange(clients[i], requests[i]));
        // Only what decodes to a reply waits; only what has a comma reads.
        if (alone.back().has_value()) {
            ++waiting;
            reads += requests[i].find(',') != std::string::npos ? 1 : 0;
        }
    }
    WhileLinkHeld(waiting, [&] {
        for (std::size_t i = 0; i < requests.size(); ++i)
            clients[i].Send(requests[i]);
    });
    // The first reply comes after the batch's exchange, and nothing was exchanged since.
    ASSERT_TRUE(alone[0].has_value());
    EXPECT_EQ(clients[0].ReadReply(5s), alone[0]);
    EXPECT_EQ(ReadsInLastBlock(), reads) << "the waiting requests were not one batch";
    EXPECT_EQ(ReplyThenSentinel(clients[0]), std::nullopt);
    for (std::size_t i = 1; i < requests.size(); ++i)
        EXPECT_EQ(ReplyThenSentinel(clients[i]), alone[i]) << "request '" << requests[i] << "'";
}

// A panel that sends before its replies came gets them in the order it asked, also when the
// first of them waits for the link and the last reads nothing.
TEST_F(PanelBatchTest, RepliesOnAConnectionKeepTheRequestOrder) {
    for (std::int32_t i = 0; i < 3; ++i)
        sim->PokeValue<std::int32_t>(0x0100 + 4 * static_cast<std::uint32_t>(i), 100 + i);
    StartServices();
    PanelClient client = Connect(pkPfd);
    // Each request waits before the next is sent, so each is a receive of its own.
    WhileLinkHeld(4, [&] {
        for (std::size_t i = 0; i < 3; ++i) {
            client.Send("0x" + std::to_string(100 + 4 * i) + ",4,1");
            ASSERT_TRUE(PumpUntil([&] { return services->WaitingRequests() == i + 1; }));
        }
        client.Send("1");
    });
    for (int i = 0; i < 3; ++i)
        EXPECT_EQ(client.ReadReply(5s), std::to_string(100 + i));
    EXPECT_EQ(client.ReadReply(5s), "0");
}

// More reads than one block holds: the batch is split, and every request is answered.
TEST_F(PanelBatchTest, ABatchLargerThanTheBlockIsSplit) {
    constexpr std::size_t kPanels = 150;  // a 256-byte read takes 272 of the block's 32512 bytes
    for (std::size_t i = 0; i < kPanels; ++i) {
        const std::string value = "value " + std::to_string(i);
        sim->Poke(
            0x1000 + static_cast<std::uint32_t>(i) * 0x100,
            std::span(reinterpret_cast<const std::uint8_t*>(value.c_str()), value.size() + 1));
    }
    StartServices();
    std::vector<PanelClient> clients = ConnectMany(kPanels);
    std::vector<std::string> requests;
    for (std::size_t i = 0; i < kPanels; ++i)
        requests.push_back(std::to_string(0x1000 + i * 0x100) + ",256,7");
    SendTogether(clients, requests);
    for (std::size_t i = 0; i < kPanels; ++i)
        EXPECT_EQ(clients[i].ReadReply(5s), "value " + std::to_string(i));
    EXPECT_EQ(ReadsInLastBlock(), kPanels - (kLinkBlockCapacity - 4) / (16 + 256));
}

// An exchange that fails answers none of its reads, while the requests in it that read nothing
// ("1", "7") get the zero value they get alone; the link stays open (a damaged answer) and
// requests after it are answered.
TEST_F(PanelBatchTest, AFailingExchangeAnswersNoneOfItsReads) {
    sim->PokeValue<std::int32_t>(0x0100, 7);
    StartServices();
    std::vector<PanelClient> clients = ConnectMany(8);
    const std::vector<std::string> requests = {"0x0100,4,1", "1", "0x0100,4,1", "7",
                                               "0x0100,4,1", "1", "7",          "0x0100,4,1"};
    const std::vector<std::optional<std::string>> expected = {
        std::nullopt, "0", std::nullopt, "", std::nullopt, "0", "", std::nullopt};
    // Only the batch's block (more than one read) is damaged: its answer ends at once.
    sim->SetBlockHook([](std::uint64_t, std::span<std::uint8_t> block) {
        if (CountReads(block) > 1)
            std::memset(block.data(), 0, 4);
    });
    SendTogether(clients, requests);
    for (std::size_t i = 0; i < clients.size(); ++i)
        EXPECT_EQ(ReplyThenSentinel(clients[i]), expected[i]) << "request '" << requests[i] << "'";
    EXPECT_TRUE(SimConnected);
}

// The simulator's window goes while requests wait for an exchange that hangs: the exchange fails,
// the link is sought again, none of the waiting reads is answered (a request without a read gets
// its zero value), and everything is answered once the simulator is back.
TEST_F(PanelBatchTest, RequestsWaitingWhenTheLinkIsLostGetNoReply) {
    sim->PokeValue<std::int32_t>(0x0100, 7);
    StartServices();
    std::vector<PanelClient> clients = ConnectMany(6);
    PanelClient holder = Connect(kHolderKind);
    sim->SetAnswer(std::nullopt);
    const std::uint64_t before = sim->Exchanges();
    holder.Send(kSentinelRequest);
    ASSERT_TRUE(sim->WaitForExchanges(before + 1, 10s));
    for (std::size_t i = 0; i < clients.size(); ++i)
        clients[i].Send(i == 2 ? "1" : "0x0100,4,1");
    ASSERT_TRUE(PumpUntil([&] { return services->WaitingRequests() == clients.size(); }));
    sim.reset();  // the window is gone: the next try fails at once
    ASSERT_TRUE(PumpUntil([&] { return !SimConnected && services->WaitingRequests() == 0; }));
    ASSERT_TRUE(PumpUntil([&] { return view.caption == kLinkConnecting; }));
    EXPECT_EQ(view.title, kAppTitleConnecting);
    EXPECT_EQ(clients[2].ReadReply(5s), "0");

    StartSim();
    sim->PokeValue<std::int32_t>(0x0100, 8);
    Tick();
    ASSERT_TRUE(SimConnected);
    EXPECT_EQ(holder.ReadReply(0ms), std::nullopt);
    for (PanelClient& client : clients)
        EXPECT_EQ(Exchange(client, "0x0100,4,1"), "8") << "a reply of the failed batch came late";
}

// A panel that leaves while its request waits: no crash, and the next panel that gets its
// client id never sees the reply.
TEST_F(PanelBatchTest, APanelLeavingWhileItsRequestWaitsGetsNoReply) {
    sim->PokeValue<std::int32_t>(0x0100, 42);
    StartServices();
    PanelClient leaving = Connect(pkEngine);
    std::optional<PanelClient> next;
    // The request is dropped with its connection: nothing waits by the time the link is free.
    WhileLinkHeld(0, [&] {
        leaving.Send("0x0100,4,1");
        ASSERT_TRUE(PumpUntil([&] { return services->WaitingRequests() == 1; }));
        { PanelClient gone = std::move(leaving); }
        ASSERT_TRUE(PumpUntil([&] { return list.rows.size() == 1; }));  // the holder's
        next.emplace(Connect(pkEngine));                                // takes client id 0 again
    });
    EXPECT_EQ(ReplyThenSentinel(*next), std::nullopt);
}

// While an exchange hangs, the window, the ports and the client list go on: panels are taken in
// and listed, panels that leave are taken off the list in order, requests wait and get no reply
// while it hangs; once the simulator answers again every waiting request is answered.
TEST_F(PanelBatchTest, AHungExchangeHoldsOnlyTheLink) {
    sim->PokeValue<std::int32_t>(0x0100, 5);
    StartServices();
    using Row = FakeClientList::Row;
    PanelClient holder = Connect(kHolderKind, "127.0.0.1");
    PanelClient early = Connect(pkEngine, "127.0.0.2");
    sim->SetAnswer(std::nullopt);
    const std::uint64_t before = sim->Exchanges();
    holder.Send(kSentinelRequest);
    ASSERT_TRUE(sim->WaitForExchanges(before + 1, 10s));

    // A panel on the holder's own port is taken in and listed too.
    PanelClient sameKind = Connect(kHolderKind, "127.0.0.3");
    PanelClient pfd = Connect(pkPfd, "127.0.0.4");
    { PanelClient gone = std::move(early); }
    ASSERT_TRUE(PumpUntil([&] { return list.rows.size() == 3; }));
    PanelClient clock = Connect(pkClock, "127.0.0.5");
    EXPECT_EQ(list.rows, (std::vector<Row>{{"127.0.0.1", "VOR/ADF", "VOR"},
                                           {"127.0.0.3", "VOR/ADF", "VOR"},
                                           {"127.0.0.4", "PFD PANEL", "PFD"},
                                           {"127.0.0.5", "CLOCK", "CLOCK"}}));
    pfd.Send("0x0100,4,1");
    clock.Send("0x0100,4,1");
    ASSERT_TRUE(PumpUntil([&] { return services->WaitingRequests() == 2; }));
    sameKind.Send("0x0100,4,1");  // read once the holder's thread is back
    EXPECT_EQ(pfd.ReadReply(0ms), std::nullopt);
    EXPECT_EQ(clock.ReadReply(0ms), std::nullopt);
    EXPECT_EQ(holder.ReadReply(0ms), std::nullopt);
    EXPECT_FALSE(link.RetryTimerEnabled());

    sim->SetAnswer(1);
    EXPECT_EQ(holder.ReadReply(30s), kSentinelReply);
    EXPECT_EQ(pfd.ReadReply(10s), "5");
    EXPECT_EQ(clock.ReadReply(10s), "5");
    EXPECT_EQ(sameKind.ReadReply(10s), "5");
    EXPECT_TRUE(SimConnected);
}

// A panel that sends request after request without waiting for replies, on the port of a panel
// that behaves: once it has kSourceBound requests waiting it is no longer read (its bytes wait in
// the kernel), while the same port's thread goes on reading the other panel, and nobody waits for
// room. Once everything it had waiting is answered it is read again; every reply is exact.
TEST_F(PanelBatchTest, APipeliningPanelIsHeldAtItsBoundWhileItsPortServesTheOthers) {
    sim->PokeValue<std::int32_t>(0x0100, 11);
    sim->PokeValue<std::int32_t>(0x0104, 22);
    StartServices();
    PanelClient flooder = Connect(pkEngine);
    PanelClient honest = Connect(pkEngine);
    const std::size_t bound = TLinkScheduler::kSourceBound;
    int beforeHonest = 0;
    WhileLinkHeld(bound + 1, [&] {
        // One receive each: each request is read before the next is sent.
        for (std::size_t i = 0; i < bound; ++i) {
            flooder.Send("0x0100,4,1");
            ASSERT_TRUE(PumpUntil([&] { return services->WaitingRequests() == i + 1; }));
        }
        // Held now: these stay in the kernel, however the thread's waits fall.
        for (int i = 0; i < 5; ++i)
            flooder.Send("0x0100,4,1");
        beforeHonest = handled;
        honest.Send("0x0104,4,1");
        ASSERT_TRUE(PumpUntil([&] { return handled > beforeHonest; }));
        EXPECT_EQ(handled, beforeHonest + 1) << "the held panel was read beside the other one";
    });
    EXPECT_EQ(honest.ReadReply(10s), "22");
    // Its bound's worth of replies, then at least one more for what waited in the kernel (the
    // five requests may come in fewer receives, each answered once).
    for (std::size_t i = 0; i < bound + 1; ++i)
        ASSERT_EQ(flooder.ReadReply(10s), "11") << "reply " << i;
    EXPECT_EQ(Exchange(honest, "0x0104,4,1"), "22");
}

// Shut-down while an exchange hangs: a stop with a deadline leaves the try under way behind and
// frees nothing (the program then ends without it); a stop without one waits the try out, then
// the exchange gives up, the services end, the link closes.
TEST_F(PanelBatchTest, ShutDownDuringAHungExchange) {
    StartServices();
    PanelClient holder = Connect(kHolderKind);
    PanelClient waiting = Connect(pkEngine);
    sim->SetAnswer(std::nullopt);
    const std::uint64_t before = sim->Exchanges();
    holder.Send(kSentinelRequest);
    ASSERT_TRUE(sim->WaitForExchanges(before + 1, 10s));
    // The try has just begun and lasts two seconds.
    EXPECT_FALSE(link.Stop(std::chrono::steady_clock::now()));
    EXPECT_TRUE(link.Stopping());
    waiting.Send("0x0100,4,1");
    ASSERT_TRUE(PumpUntil([&] { return services->WaitingRequests() == 1; }));
    link.Stop();
    services.reset();
    LinkClose();
    EXPECT_EQ(BlockStart, nullptr);
    EXPECT_TRUE(holder.WaitClosed(5s));
    EXPECT_TRUE(waiting.WaitClosed(5s));
}

// Many panels on every port at once, each asking for a value of its own, while the link is
// contended all the time: every reply is the one its request asked for.
TEST_F(PanelBatchTest, ManyPanelsAtOnceGetExactRepliesInOrder) {
    constexpr std::size_t kPanels = 36;
    constexpr int kRounds = 150;
    for (std::size_t i = 0; i < kPanels; ++i) {
        sim->PokeValue<std::int32_t>(0x2000 + 8 * static_cast<std::uint32_t>(i),
                                     static_cast<std::int32_t>(1000 + i));
        sim->PokeValue<std::int32_t>(0x2004 + 8 * static_cast<std::uint32_t>(i),
                                     -static_cast<std::int32_t>(1000 + i));
    }
    StartServices();
    std::vector<PanelClient> clients;
    for (std::size_t i = 0; i < kPanels; ++i)
        clients.push_back(Connect(static_cast<TPanelKind>(i % kPanelKindCount)));
    std::vector<std::string> failures(kPanels);
    std::vector<std::thread> threads;
    for (std::size_t i = 0; i < kPanels; ++i) {
        threads.emplace_back([&, i] {
            for (int round = 0; round < kRounds && failures[i].empty(); ++round) {
                // Alternate between two values, and now and then one that reads nothing.
                const int pick = round % 3;
                const std::string request =
                    pick == 2
                        ? std::string("1")
                        : std::to_string(0x2000 + 8 * i + 4 * static_cast<std::size_t>(pick)) +
                              ",4,1";
                const std::string want =
                    pick == 2 ? "0"
                              : std::to_string((pick == 0 ? 1 : -1) * static_cast<int>(1000 + i));
                clients[i].Send(request);
                const std::optional<std::string> got = clients[i].ReadReply(30s);
                if (got != want)
                    failures[i] = "round " + std::to_string(round) + ": '" + request + "' got '" +
                                  got.value_or("(nothing)") + "'";
            }
        });
    }
    for (std::thread& thread : threads)
        thread.join();
    for (std::size_t i = 0; i < kPanels; ++i)
        EXPECT_EQ(failures[i], "") << "panel " << i;
}

}  // namespace
}  // namespace kelvo
