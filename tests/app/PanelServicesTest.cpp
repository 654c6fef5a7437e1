// The panel request service and the client list, driven without a display: real TCP servers on
// loopback, a real simulator stand-in in this process, panel clients on real sockets.
#include <gtest/gtest.h>

#include <clocale>
#include <cmath>
#include <cstring>
#include <limits>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "app/UMainLink.h"
#include "app/UMainPanels.h"
#include "net/ZnTcpIpcUdpServer.h"
#include "simlink/FPCuser.h"
#include "tests/app/PanelRequestCases.h"
#include "tests/support/Pump.h"
#include "tests/support/Sockets.h"
#include "tools/kelvo-panel/PanelClient.h"
#include "tools/kelvo-sim/SimStandIn.h"
#include "tools/kelvo-sim/SimTesting.h"

namespace kelvo {
namespace {

using namespace std::chrono_literals;
using test::PumpUntil;

struct FakeLinkView : ILinkView {
    std::string caption = kLinkNotConnected;
    std::string title = kAppTitle;
    bool timer = true;
    void SetLinkCaption(const std::string& c) override { caption = c; }
    void SetApplicationTitle(const std::string& t) override { title = t; }
    void SetRetryTimerEnabled(bool enabled) override { timer = enabled; }
};

struct FakeClientList : IClientListView {
    struct Row {
        std::string address, panelType, tag;
        bool operator==(const Row&) const = default;
    };
    std::vector<Row> rows;
    int RowCount() const override { return static_cast<int>(rows.size()); }
    void AppendRow(const std::string& a, const std::string& p, const std::string& t) override {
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
        ASSERT_TRUE(SimConnected);
    }

    void TearDown() override {
        services.reset();
        LinkClose();
        SimConnected = false;
    }

    void StartSim() {
        sim = std::make_unique<sim::SimStandIn>();
        sim->Poke(kSentinelOffset, std::span(reinterpret_cast<const std::uint8_t*>(kSentinelReply),
                                             std::strlen(kSentinelReply) + 1));
    }

    // Starts the services and counts every data event each server has handled (also those whose
    // handler raised), so a test can tell when a request has been dealt with.
    void StartServices() {
        services = std::make_unique<TPanelServices>(
            list, link, [this](std::uint32_t kind) { return std::to_string(ports[kind]); });
        services->SetUp();
        for (const auto& row : PanelCatalogue) {
            TZnTcpServer* server = services->Server(row.Kind);
            server->OnClientData = [this, handler = server->OnClientData](
                                       const std::uint8_t* b, std::int32_t n, std::int32_t id) {
                ++handled;
                handler(b, n, id);
            };
        }
    }

    PanelClient Connect(TPanelKind kind, const std::string& from = "") {
        const std::size_t rows = list.rows.size();
        PanelClient client("127.0.0.1", ports[kind], from);
        EXPECT_TRUE(PumpUntil([&] { return list.rows.size() > rows; }));
        return client;
    }

    // Sends `bytes` as one receive's worth and waits until the server has handled it.
    void SendHandled(PanelClient& client, const std::string& bytes) {
        const int before = handled;
        client.SendRaw(bytes);
        ASSERT_TRUE(PumpUntil([&] { return handled > before; })) << "request never handled";
    }

    // The reply to `request`, or nothing when the server sends none. A sentinel request follows
    // it, so "no reply" is a fact, not a time-out: the next reply must be the sentinel's.
    std::optional<std::string> Exchange(PanelClient& client, const std::string& request) {
        SendHandled(client, request + '\0');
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
    int handled = 0;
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
    EXPECT_TRUE(view.timer);
    StartServices();
    PanelClient client = Connect(pkClock);
    SendHandled(client, std::string("0x0200,256,7") + '\0');
    EXPECT_EQ(client.ReadReply(0ms), std::nullopt);

    link.TimerTick();  // no simulator yet
    EXPECT_EQ(view.caption, kLinkConnecting);
    EXPECT_TRUE(view.timer);
    StartSim();
    link.TimerTick();
    EXPECT_EQ(view.caption, kLinkConnected);
    EXPECT_EQ(view.title, kAppTitle);
    EXPECT_FALSE(view.timer);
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
    EXPECT_TRUE(view.timer);
    SendHandled(client, std::string("256,4,1") + '\0');  // while sought: no reply
    EXPECT_EQ(client.ReadReply(0ms), std::nullopt);

    StartSim();
    sim->PokeValue<std::int32_t>(0x0100, 8);
    link.TimerTick();
    EXPECT_TRUE(SimConnected);
    EXPECT_EQ(view.caption, kLinkConnected);
    EXPECT_EQ(Exchange(client, "256,4,1"), "8");
    EXPECT_EQ(list.rows.size(), 1u);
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
    services->PanelClientDisconnect(pkClock, 0);
    EXPECT_EQ(list.rows.size(), 1u);
    services->PanelClientDisconnect(pkVorAdf, 0);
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

}  // namespace
}  // namespace kelvo
