// kelvo-web's gateway against a running system: kelvo-sim as a real process with fixed values, the
// server without a window on test ports, the gateway in this process on a free port, and pages
// played by raw WebSocket clients, well-behaved and hostile.
#include <gtest/gtest.h>

#include <algorithm>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>

#include "tests/support/ChildProcess.h"
#include "tests/support/Ports.h"
#include "tests/support/Pump.h"
#include "tests/support/SimTesting.h"
#include "tests/support/TempDir.h"
#include "tests/web/RawWebSocket.h"
#include "web/WebGateway.h"
#include "web/WebOptions.h"

namespace kelvo {
namespace {

using namespace std::chrono_literals;
using test::RawWebSocket;

using test::FreePort;

const std::string kText(255, 'k');  // the longest text a reply carries

class WebGatewayTest : public ::testing::Test {
  protected:
    // The server serves every kind but CLOCK; the gateway thinks EHSI is on a port where nothing
    // listens.
    void StartAll(web::WebLimits limits = {}) {
        sim_ = std::make_unique<sim::SimProcess>(
            std::vector<std::string>{"--set", "0x02BC:s32=14080", "--set", "0x1000:str=" + kText},
            ipc_.Path());
        // A port found free may be taken by a test running beside this one before the server
        // binds it: then the server says so and ends, and it is started again on other ports.
        for (int attempt = 0; attempt < 5; ++attempt) {
            std::string ini;
            for (const auto& row : PanelCatalogue) {
                ini += "[" + std::string(row.Section) +
                       "]\nENABLE=" + (row.Kind == pkClock ? "N" : "Y") +
                       "\nPORT=" + std::to_string(FreePort()) + "\n";
            }
            ini += "[LIVE]\nENABLE=N\n";  // the live port is not what this test is about
            test::WriteFile(dir_.File("KELVOServer.INI"), ini);
            server_ = std::make_unique<test::ChildProcess>(
                KELVO_SERVER_PROGRAM, std::vector<std::string>{}, dir_.Path().string(),
                std::map<std::string, std::string>{{"KELVO_TRACE", "1"},
                                                   {"KELVO_IPC_DIR", ipc_.Path()}});
            // The line "ready" itself: "Address already in use" holds the word too.
            std::size_t from = 0;
            while (const auto line = server_->WaitForLine("ready", from)) {
                if (server_->Lines()[*line] == "ready")
                    break;
                from = *line + 1;
            }
            if (server_->Output().find("\nready\n") != std::string::npos)
                break;
            ASSERT_NE(server_->Output().find("Address already in use"), std::string::npos)
                << server_->Output();
        }
        ASSERT_NE(server_->Output().find("\nready\n"), std::string::npos) << server_->Output();
        ASSERT_TRUE(server_->WaitForLine("link: CONNECTED")) << server_->Output();

        web::WebOptions options;
        options.HttpAddress = "127.0.0.1";
        options.HttpPort = 0;
        options.Ports = web::PortsFromSettings(dir_.File("KELVOServer.INI"));
        unusedPort_ = FreePort();
        options.Ports[pkEhsi] = unusedPort_;
        options.PageDirectory = KELVO_WEB_PAGE_DIR;
        options.Show = web::InstrumentNames();
        options.Limits = limits;
        gateway_ = std::make_unique<web::WebGateway>(options, [this](const std::string& line) {
            std::lock_guard lock(mutex_);
            log_.push_back(line);
            logged_.notify_all();
        });
        port_ = gateway_->Listen();
        serving_ = std::thread([this] { gateway_->Run(); });
    }

    void TearDown() override {
        if (gateway_) {
            gateway_->Stop();
            serving_.join();
        }
    }

    bool WaitForLog(const std::string& text) {
        std::unique_lock lock(mutex_);
        return logged_.wait_for(lock, 30s, [&] {
            for (const auto& line : log_) {
                if (line.find(text) != std::string::npos)
                    return true;
            }
            return false;
        });
    }

    // A page that has read its config frame.
    std::unique_ptr<RawWebSocket> OpenPage(int receiveBuffer = 0) {
        auto page = std::make_unique<RawWebSocket>(port_, receiveBuffer);
        EXPECT_TRUE(page->Connected());
        EXPECT_EQ(page->Upgrade(), "HTTP/1.1 101 Switching Protocols");
        const auto config = page->ReadText();
        EXPECT_TRUE(config && config->starts_with("config show=")) << config.value_or("(none)");
        return page;
    }

    test::TempDir dir_;
    sim::ScopedIpcDir ipc_;
    std::unique_ptr<sim::SimProcess> sim_;
    std::unique_ptr<test::ChildProcess> server_;
    std::unique_ptr<web::WebGateway> gateway_;
    std::thread serving_;
    std::uint16_t port_ = 0;
    std::uint16_t unusedPort_ = 0;
    std::mutex mutex_;
    std::condition_variable logged_;
    std::vector<std::string> log_;
};

TEST_F(WebGatewayTest, RelaysEachRequestToItsKindsPort) {
    ASSERT_NO_FATAL_FAILURE(StartAll());
    auto page = OpenPage();
    const std::vector<std::pair<std::string, std::string>> cases{
        {"1 SPEED 0x02BC,4,1", "1 ok 14080"},
        {"2 speed $2BC,4,1", "2 ok 14080"},  // kinds in any case, requests as the server takes them
        {"3 ALTIMETER 0x1000,256,7", "3 ok " + kText},
        // No reply from the server: the page hears so, and the kind is served again afterwards
        // (on a new connection: the old one is out of step).
        {"4 ALTIMETER 0x3304,4,9", "4 none"},
        {"5 ALTIMETER 0x3304,4,5", "5 ok 429391877"},
        {"6 CLOCK 0x02BC,4,1", "6 down not enabled in the settings"},
        {"7 EHSI 0x02BC,4,1", "7 down refused at 127.0.0.1:" + std::to_string(unusedPort_)},
        {"8 HELICOPTER 1,4,1", "8 bad unknown panel kind"},
        {"8 SPEED", "8 bad no request"},
        {"x SPEED 1,4,1", "- bad a request starts with a number of 1 to 9 digits"},
        {"1234567890 SPEED 1,4,1", "- bad a request starts with a number of 1 to 9 digits"},
    };
    for (const auto& [frame, reply] : cases) {
        ASSERT_TRUE(page->SendText(frame));
        EXPECT_EQ(page->ReadText().value_or("(nothing)"), reply) << frame;
    }
}

TEST_F(WebGatewayTest, RequestsOfOnePageAreInFlightTogether) {
    ASSERT_NO_FATAL_FAILURE(StartAll());
    auto page = OpenPage();
    // Four requests the server never answers hold four connections of the kind until the
    // deadline; the fifth, on the same kind, is answered meanwhile only if it gets a connection
    // of its own, and another kind is served on its own connections.
    std::string burst;
    for (int i = 1; i <= 3; ++i)
        burst += RawWebSocket::Frame(1, std::to_string(i) + " ALTIMETER 0x3304,4,9");
    burst += RawWebSocket::Frame(1, "4 ALTIMETER 0x02BC,4,1");
    burst += RawWebSocket::Frame(1, "5 SPEED 0x02BC,4,1");
    ASSERT_TRUE(page->SendRaw(burst));
    std::vector<std::string> replies;
    for (int i = 0; i < 5; ++i)
        replies.push_back(page->ReadText().value_or("(nothing)"));
    // The answered ones come before any of the unanswered ones' deadlines.
    std::sort(replies.begin(), replies.begin() + 2);
    EXPECT_EQ(replies[0], "4 ok 14080");
    EXPECT_EQ(replies[1], "5 ok 14080");
    std::sort(replies.begin() + 2, replies.end());
    EXPECT_EQ(std::vector<std::string>(replies.begin() + 2, replies.end()),
              (std::vector<std::string>{"1 none", "2 none", "3 none"}));
}

// Each hostile page is closed with a code and, for the gateway's own limits, a reason; a
// well-behaved page open all along is served before and after each.
TEST_F(WebGatewayTest, HostilePagesAreClosedWithAReasonWhileOthersAreServed) {
    web::WebLimits limits;
    limits.MaxOutgoingBytes = 4096;
    ASSERT_NO_FATAL_FAILURE(StartAll(limits));
    auto good = OpenPage();
    int round = 0;
    auto goodPageServed = [&] {
        const std::string id = std::to_string(++round);
        return good->SendText(id + " SPEED 0x02BC,4,1") &&
               good->ReadText().value_or("") == id + " ok 14080";
    };
    ASSERT_TRUE(goodPageServed());

    // Sends `first`, then `more` over and over until the gateway's close frame comes (answers to
    // pings on the way are read and passed over). The close frame, once read, is kept here.
    std::optional<test::WsFrame> closeRead;
    auto keepSending = [&closeRead](RawWebSocket& page, const std::string& first,
                                    const std::string& more) {
        if (!page.SendRaw(first))
            return;
        std::string chunk;
        for (int i = 0; i < 256; ++i)
            chunk += more;
        const auto end = std::chrono::steady_clock::now() + 30s;
        while (std::chrono::steady_clock::now() < end) {
            while (page.Readable()) {
                const auto frame = page.Read();
                if (!frame)
                    return;  // the connection ended
                if (frame->opcode == 8) {
                    closeRead = frame;
                    return;
                }
            }
            if (!page.SendRaw(chunk))
                return;
        }
    };
    std::string flood;
    for (int i = 1; i <= 3000; ++i)
        flood += RawWebSocket::Frame(1, std::to_string(i) + " ALTIMETER 0x3304,4,9");
    std::string slowReading;
    for (int i = 1; i <= 250; ++i)
        slowReading += RawWebSocket::Frame(1, std::to_string(i) + " ALTIMETER 0x1000,256,7");

    struct Case {
        const char* what;
        std::function<void(RawWebSocket&)> act;
        int code;
        std::string reason;  // empty: the library's own close, the code says it
        int receiveBuffer = 0;
    };
    const std::vector<Case> cases{
        {"oversized frame",
         [](RawWebSocket& p) { p.SendRaw(RawWebSocket::Frame(1, std::string(64 * 1024, 'a'))); },
         1009, ""},
        {"fragments that grow and never end",
         [&](RawWebSocket& p) {
             keepSending(p, RawWebSocket::Frame(1, "1 SPEED", false),
                         RawWebSocket::Frame(0, std::string(100, 'x'), false));
         },
         1009, ""},
        {"empty fragments that never end",
         [&](RawWebSocket& p) {
             keepSending(p, RawWebSocket::Frame(1, "1 SPEED", false),
                         RawWebSocket::Frame(0, "", false));
         },
         1008, "too much data without a complete frame"},
        {"pings in place of frames",
         [&](RawWebSocket& p) { keepSending(p, "", RawWebSocket::Frame(9, "are you there")); },
         1008, "too much data without a complete frame"},
        {"binary frame",
         [](RawWebSocket& p) {
             p.SendRaw(RawWebSocket::Frame(2, std::string("\x01\xFF\x00garbage", 10)));
         },
         1003, "binary frames are not accepted"},
        {"bytes that are no frame",
         [](RawWebSocket& p) {
             p.SendRaw(std::string("\xFF\xFE\x12\x34 garbage that is no frame"));
         },
         1002, ""},
        {"unmasked frame",
         [](RawWebSocket& p) { p.SendRaw(RawWebSocket::Frame(1, "1 SPEED 1,4,1", true, false)); },
         1002, ""},
        {"thousands of requests without reading the answers",
         [&](RawWebSocket& p) { p.SendRaw(flood); }, 1008, "too many requests waiting for replies"},
        {"slow reader",
         [&](RawWebSocket& p) {
             p.SendRaw(slowReading);
             // Nothing is read until the gateway has given up on this page.
             EXPECT_TRUE(WaitForLog("reader too slow"));
         },
         1008, "reader too slow", 4096},
    };
    for (const Case& c : cases) {
        auto hostile = OpenPage(c.receiveBuffer);
        closeRead.reset();
        c.act(*hostile);
        const auto close = closeRead ? closeRead : hostile->ReadClose();
        ASSERT_TRUE(close) << c.what << ": no close frame";
        EXPECT_EQ(close->CloseCode(), c.code) << c.what;
        if (!c.reason.empty()) {
            EXPECT_EQ(close->CloseReason(), c.reason) << c.what;
        }
        EXPECT_TRUE(goodPageServed()) << "after " << c.what;
    }
}

TEST_F(WebGatewayTest, ManyPagesAtOnce) {
    // Hundreds of connections and requests at once keep the server busy for a while (a full
    // listening queue drops connection requests until the client sends them again): nothing is
    // given up on here.
    web::WebLimits limits;
    limits.ReplyDeadline = 60s;
    limits.ConnectDeadline = 60s;
    ASSERT_NO_FATAL_FAILURE(StartAll(limits));
    const char* kinds[] = {"ENGINE", "PFD", "SPEED", "ALTIMETER", "VERTICAL"};
    std::vector<std::unique_ptr<RawWebSocket>> pages;
    for (int i = 0; i < 32; ++i)
        pages.push_back(OpenPage());
    // Every page asks a round of ten at once, then all of them read their answers.
    for (auto& page : pages) {
        std::string round;
        for (int r = 0; r < 10; ++r)
            round += RawWebSocket::Frame(1, std::to_string(r) + " " + kinds[r % 5] + " 0x02BC,4,1");
        ASSERT_TRUE(page->SendRaw(round));
    }
    for (auto& page : pages) {
        std::vector<std::string> replies;
        for (int r = 0; r < 10; ++r)
            replies.push_back(page->ReadText().value_or("(nothing)"));
        std::sort(replies.begin(), replies.end());
        for (int r = 0; r < 10; ++r)
            EXPECT_EQ(replies[static_cast<std::size_t>(r)], std::to_string(r) + " ok 14080");
    }
}

TEST_F(WebGatewayTest, HttpServesThePageAndNothingElse) {
    web::WebLimits limits;
    limits.MaxPages = 1;
    ASSERT_NO_FATAL_FAILURE(StartAll(limits));
    struct Case {
        std::string request;
        std::string status;
    };
    const std::string v = " HTTP/1.1\r\nHost: 127.0.0.1\r\n";
    const std::vector<Case> cases{
        {"GET /" + v + "\r\n", "HTTP/1.1 200 OK"},
        {"GET /kelvo-web.js?v=2" + v + "\r\n", "HTTP/1.1 200 OK"},
        {"HEAD /kelvo-web.css" + v + "\r\n", "HTTP/1.1 200 OK"},
        {"GET /../CMakeLists.txt" + v + "\r\n", "HTTP/1.1 404 Not Found"},
        {"GET /etc/passwd" + v + "\r\n", "HTTP/1.1 404 Not Found"},
        {"POST /" + v + "Content-Length: 2\r\n\r\nhi", "HTTP/1.1 405 Method Not Allowed"},
        {"GET /" + v + "X-Big: " + std::string(16 * 1024, 'x') + "\r\n\r\n",
         "HTTP/1.1 400 Bad Request"},
        {"this is not HTTP\r\n\r\n", "HTTP/1.1 400 Bad Request"},
        {"GET /other" + v +
             "Upgrade: websocket\r\nConnection: Upgrade\r\nSec-WebSocket-Key: "
             "dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n\r\n",
         "HTTP/1.1 404 Not Found"},
    };
    for (const Case& c : cases) {
        RawWebSocket client(port_);
        EXPECT_EQ(client.Exchange(c.request), c.status) << c.request.substr(0, 60);
    }
    RawWebSocket index(port_);
    index.Exchange("GET /" + v + "\r\n");
    EXPECT_NE(index.Head().find("text/html"), std::string::npos);
    EXPECT_NE(index.Body(100).find("kelvo-web.js"), std::string::npos);

    // Beyond the number of pages the gateway serves, a page is turned away until one goes.
    auto first = OpenPage();
    RawWebSocket second(port_);
    EXPECT_EQ(second.Upgrade(), "HTTP/1.1 503 Service Unavailable");
    first.reset();
    ASSERT_TRUE(WaitForLog("left"));
    RawWebSocket third(port_);
    const std::string status = third.Upgrade();
    EXPECT_EQ(status, "HTTP/1.1 101 Switching Protocols");
}

TEST(WebOptions, CommandLine) {
    test::TempDir dir;
    test::WriteFile(dir.File("KELVOServer.INI"),
                    "[SPEED]\nENABLE=Y\nPORT=4007\n[PFD]\nENABLE=N\nPORT=4005\n");
    const std::string ini = dir.File("KELVOServer.INI");
    struct Case {
        std::vector<std::string> args;
        std::string error;  // part of the fault's text; empty: parsed
        std::vector<std::string> show;
    };
    const std::vector<std::string> all = web::InstrumentNames();
    const std::vector<Case> cases{
        {{}, "", all},
        {{"--show", "link,attitude,link"}, "", {"link", "attitude"}},
        {{"--show", "attitude,compass"}, "unknown instrument 'compass'", {}},
        {{"--show", ""}, "unknown instrument ''", {}},
        {{"--http-port", "70000"}, "--http-port needs a number from 0 to 65535", {}},
        {{"--rate", "0"}, "--rate needs", {}},
        {{"--settings", dir.File("missing.INI")}, "no settings file", {}},
        {{"--host"}, "missing value: --host", {}},
        {{"--colour", "red"}, "unknown argument: --colour", {}},
    };
    for (const Case& c : cases) {
        std::string joined;
        for (const auto& a : c.args)
            joined += a + " ";
        try {
            const auto parsed = web::ParseWebArguments(c.args, "");
            EXPECT_TRUE(c.error.empty()) << joined;
            EXPECT_EQ(parsed.Options.Show, c.show) << joined;
            EXPECT_EQ(parsed.Options.Ports, web::DefaultPorts()) << joined;
        } catch (const std::exception& e) {
            EXPECT_NE(std::string(e.what()).find(c.error), std::string::npos)
                << joined << ": " << e.what();
            EXPECT_FALSE(c.error.empty()) << joined << ": " << e.what();
        }
    }
    // The server's own rule: only enabled kinds with a port; the rest are not asked at all.
    const auto parsed = web::ParseWebArguments({"--settings", ini}, "");
    std::array<std::uint16_t, kPanelKindCount> expected{};
    expected[pkSpeed] = 4007;
    EXPECT_EQ(parsed.Options.Ports, expected);
    EXPECT_EQ(web::DefaultPorts()[pkEngine], 3003);
    EXPECT_EQ(web::DefaultPorts()[pkClock], 3011);
}

}  // namespace
}  // namespace kelvo
