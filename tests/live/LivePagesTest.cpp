// The live port as a page server, over real loopback sockets and a real folder: which targets give
// which file (and nothing outside the folder, however the target is spelt, through a link least of
// all), the headers a page gets, the Host check for pages and the WebSocket alike, keep-alive within
// its bounds, and the bounds against slow and flooding clients while a well-behaved page is served.
// The faults these catch: a file outside the folder given out; a page served to a name rebound to
// this machine; a slow client holding its places for ever; a flood that keeps a page from loading.
#include <gtest/gtest.h>

// Boost 1.74's Asio uses std::exchange without including its header.
#include <utility>

#include <boost/asio.hpp>

#include <condition_variable>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "live/LiveOrigin.h"
#include "live/LivePages.h"
#include "live/LiveServer.h"
#include "tests/support/TempDir.h"

namespace kelvo::live {
namespace {

namespace asio = boost::asio;
using Tcp = asio::ip::tcp;
using ErrorCode = boost::system::error_code;

constexpr auto kDeadline = std::chrono::seconds(20);
constexpr int kShortLimitMs = 300;

// Knows only who was opened; a page fetch must never reach it.
class TOpenings : public ILiveHandler {
  public:
    void Opened(const TPeerInfo& peer) override {
        const std::lock_guard lock(lock_);
        opened_.push_back(peer);
        changed_.notify_all();
    }
    bool Message(std::uint64_t, std::string_view) override { return true; }
    void Refused(std::uint64_t, bool) override {}
    std::string TakeOutput(std::uint64_t, std::size_t) override { return {}; }
    void Closed(std::uint64_t, const std::string&) override {}

    // Test thread: waits for the n-th opening (from 1).
    std::optional<TPeerInfo> WaitOpened(std::size_t n) {
        std::unique_lock lock(lock_);
        if (!changed_.wait_for(lock, kDeadline, [&] { return opened_.size() >= n; })) {
            return std::nullopt;
        }
        return opened_[n - 1];
    }
    std::size_t Count() {
        const std::lock_guard lock(lock_);
        return opened_.size();
    }

  private:
    std::mutex lock_;
    std::condition_variable changed_;
    std::vector<TPeerInfo> opened_;
};

struct TResponse {
    std::string Status;  // "200", or empty when the server closed without an answer
    std::string Head;
    std::string Body;
    bool Has(const std::string& header) const { return Head.find(header) != std::string::npos; }
};

// A browser spoken for by hand: raw bytes out, answers read with a deadline.
class TRawClient {
  public:
    explicit TRawClient(std::uint16_t port, const std::string& from = "127.0.0.1") {
        socket_.open(Tcp::v4());
        socket_.bind(Tcp::endpoint(asio::ip::make_address(from), 0));
        socket_.connect(Tcp::endpoint(asio::ip::make_address("127.0.0.1"), port));
    }
    void Send(const std::string& bytes) { asio::write(socket_, asio::buffer(bytes)); }
    // One answer: its head, then as many body bytes as its Content-Length says (none for HEAD).
    TResponse Read(bool headOnly = false) {
        TResponse response;
        std::optional<ErrorCode> result;
        io_.restart();
        asio::async_read_until(socket_, asio::dynamic_buffer(buffer_), "\r\n\r\n",
                               [&](const ErrorCode& ec, std::size_t) { result = ec; });
        Run(result);
        const std::size_t end = buffer_.find("\r\n\r\n");
        if (end == std::string::npos) {
            return response;
        }
        response.Head = buffer_.substr(0, end + 2);
        buffer_.erase(0, end + 4);
        response.Status = response.Head.substr(9, 3);
        std::size_t length = 0;
        const std::size_t field = response.Head.find("Content-Length: ");
        if (field != std::string::npos && !headOnly) {
            length = std::stoul(response.Head.substr(field + 16));
        }
        if (buffer_.size() < length) {
            result.reset();
            io_.restart();
            asio::async_read(socket_, asio::dynamic_buffer(buffer_),
                             asio::transfer_exactly(length - buffer_.size()),
                             [&](const ErrorCode& ec, std::size_t) { result = ec; });
            Run(result);
        }
        response.Body = buffer_.substr(0, std::min(length, buffer_.size()));
        buffer_.erase(0, response.Body.size());
        return response;
    }
    // Whether the server ends the connection (reading and dropping what comes first).
    bool Ended() {
        std::optional<ErrorCode> result;
        io_.restart();
        asio::async_read(socket_, asio::dynamic_buffer(buffer_),
                         [&](const ErrorCode& ec, std::size_t) { result = ec; });
        Run(result);
        return result.has_value();
    }

  private:
    void Run(std::optional<ErrorCode>& result) {
        io_.run_for(kDeadline);
        if (!result) {
            ErrorCode ignored;
            socket_.cancel(ignored);
            io_.restart();
            io_.run();
            ADD_FAILURE() << "no end of a read within the deadline";
        }
    }

    asio::io_context io_;
    Tcp::socket socket_{io_};
    std::string buffer_;
};

std::string Get(const std::string& target, const std::string& host, const char* method = "GET") {
    return std::string(method) + " " + target + " HTTP/1.1\r\nHost: " + host + "\r\n\r\n";
}

std::string Upgrade(const std::string& host) {
    return "GET /live HTTP/1.1\r\nHost: " + host +
           "\r\nConnection: Upgrade\r\nUpgrade: websocket\r\nSec-WebSocket-Version: 13\r\n"
           "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n\r\n";
}

class LivePagesTest : public ::testing::Test {
  protected:
    void SetUp() override {
        const auto write = [this](const std::string& name, const std::string& text) {
            test::WriteFile(pages_.File(name), text);
        };
        write("index.html", "<!doctype html><title>index</title>");
        write("gauge.html", "<!doctype html><title>gauge</title>");
        write("app.js", "console.log('app');");
        write("style.css", "body { color: black; }");
        write("icon.svg", "<svg xmlns='http://www.w3.org/2000/svg'/>");
        write("data.json", "{}");
        write("notes.txt", "not a page");
        write("big.js", std::string(kFileLimit + 1, 'x'));
        write("exact.js", std::string(kFileLimit, 'y'));
        write(".hidden.html", "hidden");
        std::filesystem::create_directory(pages_.Path() / "sub");
        test::WriteFile((pages_.Path() / "sub" / "inner.html").string(), "inner");
        test::WriteFile(outside_.File("secret.html"), "secret");
        std::filesystem::create_symlink(outside_.Path() / "secret.html",
                                        pages_.Path() / "link.html");
        std::filesystem::create_symlink(pages_.Path() / "app.js", pages_.Path() / "linkin.js");
        std::filesystem::create_directory_symlink(outside_.Path(), pages_.Path() / "out");
    }
    void StartServer(TLiveLimits limits = {}, bool withPages = true) {
        server_ = std::make_unique<TLiveServer>(handler_, limits);
        if (withPages) {
            server_->SetPages(pages_.Path());
        }
        server_->Start("127.0.0.1", 0);
        port_ = server_->Port();
        host_ = "127.0.0.1:" + std::to_string(port_);
    }
    void TearDown() override {
        if (server_) {
            server_->Stop();
        }
    }
    TResponse Fetch(const std::string& request, const std::string& from = "127.0.0.1") {
        TRawClient client(port_, from);
        client.Send(request);
        return client.Read(request.rfind("HEAD", 0) == 0);
    }

    test::TempDir pages_;
    test::TempDir outside_;
    TOpenings handler_;
    std::unique_ptr<TLiveServer> server_;
    std::uint16_t port_ = 0;
    std::string host_;
};

// Each target names one file of the folder or none; no spelling reaches a file outside it.
TEST_F(LivePagesTest, TargetsMapToFilesOfTheFolderOnly) {
    struct TCase {
        const char* Target;
        const char* Status;
        std::string Body;  // checked for a 200
        const char* Type = nullptr;
    };
    const TCase cases[] = {
        {"/", "200", "<!doctype html><title>index</title>", "text/html"},
        {"/gauge", "200", "<!doctype html><title>gauge</title>", "text/html"},
        {"/gauge.html", "200", "<!doctype html><title>gauge</title>", "text/html"},
        {"/app.js", "200", "console.log('app');", "text/javascript"},
        {"/app.js?v=2", "200", "console.log('app');", "text/javascript"},
        {"/style.css", "200", "body { color: black; }", "text/css"},
        {"/icon.svg", "200", "<svg xmlns='http://www.w3.org/2000/svg'/>", "image/svg+xml"},
        {"/data.json", "200", "{}", "application/json"},
        {"/linkin.js", "200", "console.log('app');", "text/javascript"},
        {"/exact.js", "200", std::string(kFileLimit, 'y'), "text/javascript"},
        {"/big.js", "413", ""},
        {"/missing", "404", ""},
        {"/missing.js", "404", ""},
        {"/index", "200", "<!doctype html><title>index</title>", "text/html"},
        {"/../secret.html", "404", ""},
        {"/%2e%2e/secret.html", "404", ""},
        {"/%2E%2E%2Fsecret.html", "404", ""},
        {"/..%2fsecret.html", "404", ""},
        {"/..\\secret.html", "404", ""},
        {"/link.html", "404", ""},
        {"/link", "404", ""},
        {"/out/secret.html", "404", ""},
        {"/sub/inner.html", "404", ""},
        {"/sub", "404", ""},
        {"/notes.txt", "404", ""},
        {"/APP.JS", "404", ""},
        {"/index.HTML", "404", ""},
        {"/app.js.bak", "404", ""},
        {"/.hidden.html", "404", ""},
        {"//etc/passwd", "404", ""},
        {"/index.html/", "404", ""},
        {"/%69ndex.html", "404", ""},
        {"http://127.0.0.1/index.html", "404", ""},
    };
    StartServer();
    for (const TCase& c : cases) {
        const TResponse response = Fetch(Get(c.Target, host_));
        EXPECT_EQ(response.Status, c.Status) << c.Target;
        if (std::string(c.Status) == "200") {
            EXPECT_EQ(response.Body, c.Body) << c.Target;
            EXPECT_TRUE(response.Has(std::string("Content-Type: ") + c.Type)) << c.Target;
        } else {
            EXPECT_EQ(response.Body.find("secret"), std::string::npos) << c.Target;
        }
    }
    EXPECT_EQ(handler_.Count(), 0U) << "a page fetch reached the handler";
}

// A page is told not to be cached or sniffed and may run only its own scripts and talk only to
// this port; HEAD gives the same head without the body.
TEST_F(LivePagesTest, PagesCarryTheirHeadersAndHeadHasNoBody) {
    StartServer();
    const TResponse page = Fetch(Get("/", host_));
    ASSERT_EQ(page.Status, "200");
    EXPECT_TRUE(page.Has("Cache-Control: no-cache"));
    EXPECT_TRUE(page.Has("X-Content-Type-Options: nosniff"));
    EXPECT_TRUE(page.Has("Content-Security-Policy: default-src 'none'; script-src 'self';"));
    EXPECT_TRUE(page.Has("connect-src 'self' ws: wss:"));
    EXPECT_FALSE(page.Has("unsafe-inline"));

    TRawClient client(port_);
    client.Send(Get("/", host_, "HEAD"));
    const TResponse head = client.Read(true);
    ASSERT_EQ(head.Status, "200");
    EXPECT_TRUE(head.Has("Content-Length: " + std::to_string(page.Body.size())));
    // The next bytes are the next answer's, not a body.
    client.Send(Get("/app.js", host_));
    const TResponse next = client.Read();
    EXPECT_EQ(next.Status, "200");
    EXPECT_EQ(next.Body, "console.log('app');");
}

// Without a folder there are no pages: everything but /live stays 404 as before.
TEST_F(LivePagesTest, NoFolderServesNothing) {
    StartServer({}, false);
    EXPECT_EQ(Fetch(Get("/", host_)).Status, "404");
    EXPECT_EQ(Fetch(Get("/index.html", host_)).Status, "404");
    EXPECT_TRUE(server_->Pages().empty());
}

// Pages and the WebSocket alike answer only to this machine's names and addresses.
TEST_F(LivePagesTest, HostMustBeThisMachineForPagesAndTheWebSocket) {
    StartServer();
    const std::string port = std::to_string(port_);
    std::vector<std::string> own = {"127.0.0.1:" + port, "localhost:" + port, "localhost",
                                    "[::1]:" + port, "LocalHost:" + port};
    const TMachineNames machine = ThisMachine();
    if (!machine.HostName.empty()) {
        own.push_back(machine.HostName + ":" + port);
    }
    for (const std::string& address : machine.Addresses) {
        if (address.find(':') == std::string::npos) {
            own.push_back(address + ":" + port);
        }
    }
    const std::vector<std::string> foreign = {"evil.example:" + port, "rebind.example",
                                              "127.0.0.1.evil.example:" + port, "0.0.0.0:" + port,
                                              "localhost.:" + port};
    std::size_t opened = 0;
    for (const std::string& host : own) {
        EXPECT_EQ(Fetch(Get("/", host)).Status, "200") << host;
        TRawClient ws(port_);
        ws.Send(Upgrade(host));
        EXPECT_EQ(ws.Read(true).Status, "101") << host;
        EXPECT_TRUE(handler_.WaitOpened(++opened).has_value()) << host;
    }
    for (const std::string& host : foreign) {
        const TResponse page = Fetch(Get("/", host));
        EXPECT_EQ(page.Status, "421") << host;
        EXPECT_EQ(page.Body.find("index"), std::string::npos) << host;
        EXPECT_EQ(Fetch(Upgrade(host)).Status, "421") << host;
    }
    EXPECT_EQ(Fetch("GET / HTTP/1.1\r\n\r\n").Status, "421") << "no Host at all";
    EXPECT_EQ(Fetch("GET / HTTP/1.0\r\n\r\n").Status, "421") << "HTTP/1.0 without Host";
    EXPECT_EQ(handler_.Count(), opened);
}

// A kept-alive connection serves requests up to its bound, then says close and ends.
TEST_F(LivePagesTest, KeepAliveIsBoundedInRequests) {
    TLiveLimits limits;
    limits.KeepAliveRequests = 3;
    StartServer(limits);
    TRawClient client(port_);
    for (int i = 1; i <= 3; ++i) {
        client.Send(Get("/app.js", host_));
        const TResponse response = client.Read();
        ASSERT_EQ(response.Status, "200") << i;
        EXPECT_EQ(response.Has("Connection: close"), i == 3) << i;
    }
    EXPECT_TRUE(client.Ended());
}

// A head begun and not finished, or a kept-alive connection left idle, goes at the head limit;
// a connection that has said nothing yet (a quiet lines client) is held to the longer greeting.
TEST_F(LivePagesTest, SlowHeadsAndIdleConnectionsAreClosed) {
    TLiveLimits limits;
    limits.HeadLimitMs = kShortLimitMs;
    StartServer(limits);
    TRawClient quiet(port_);
    TRawClient slow(port_);
    slow.Send("GET / HTTP/1.1\r\nHost: " + host_ + "\r\n");
    TRawClient idle(port_);
    idle.Send(Get("/", host_));
    EXPECT_EQ(idle.Read().Status, "200");
    EXPECT_TRUE(slow.Ended());
    EXPECT_TRUE(idle.Ended());
    // Accepted before either of them, and still there.
    quiet.Send("hello\n");
    EXPECT_TRUE(handler_.WaitOpened(1).has_value());
}

// Of one address only so many heads may be pending; one more is closed at once, while another
// address is served.
TEST_F(LivePagesTest, PendingHeadsAreCappedPerAddress) {
    TLiveLimits limits;
    limits.PendingHeadsPerAddress = 3;
    StartServer(limits);
    std::vector<std::unique_ptr<TRawClient>> pending;
    for (int i = 0; i < 3; ++i) {
        pending.push_back(std::make_unique<TRawClient>(port_));
        pending.back()->Send("GET / HTTP/1.1\r\n");
    }
    TRawClient oneMore(port_);
    oneMore.Send(Get("/", host_));
    const TResponse refused = oneMore.Read();
    EXPECT_EQ(refused.Status, "") << "a fourth pending head was served";
    EXPECT_EQ(Fetch(Get("/", host_), "127.0.0.2").Status, "200");
    // A pending head that finishes frees its place (a kept-alive one would take it again for
    // its next request).
    pending.front()->Send("Host: " + host_ + "\r\nConnection: close\r\n\r\n");
    EXPECT_EQ(pending.front()->Read().Status, "200");
    EXPECT_EQ(Fetch(Get("/", host_)).Status, "200");
}

// One address floods the port with unfinished heads, garbage and oversized heads; a page from
// another address still loads and opens its WebSocket.
TEST_F(LivePagesTest, WellBehavedPageIsServedDuringAFlood) {
    StartServer();
    std::vector<std::unique_ptr<TRawClient>> flood;
    for (int i = 0; i < 64; ++i) {
        try {
            flood.push_back(std::make_unique<TRawClient>(port_, "127.0.0.3"));
            switch (i % 3) {
                case 0:
                    flood.back()->Send("GET / HTTP/1.1\r\nHost: " + host_ + "\r\nX-Slow: ");
                    break;
                case 1:
                    flood.back()->Send("GET /" + std::string(6000, 'a'));
                    break;
                default:
                    flood.back()->Send("GET / HTTP/1.1\r\nX: " + std::string(9000, 'b') +
                                       "\r\n\r\n");
                    break;
            }
        } catch (const boost::system::system_error&) {
            // Closed at once by the cap before the bytes went: what the cap is for.
            continue;
        }
    }
    const TResponse page = Fetch(Get("/", host_));
    EXPECT_EQ(page.Status, "200");
    EXPECT_EQ(page.Body, "<!doctype html><title>index</title>");
    EXPECT_EQ(Fetch(Get("/app.js", host_)).Status, "200");
    TRawClient ws(port_);
    ws.Send(Upgrade(host_));
    EXPECT_EQ(ws.Read(true).Status, "101");
    const std::optional<TPeerInfo> info = handler_.WaitOpened(1);
    ASSERT_TRUE(info.has_value());
    EXPECT_EQ(info->Address, "127.0.0.1");
}

// The descriptors kept for the panel ports bound the live port's connections.
TEST_F(LivePagesTest, ClientsStayWithinTheDescriptors) {
    StartServer();
    EXPECT_GT(server_->ClientLimit(), 0U);
    EXPECT_LE(server_->ClientLimit(), TLiveLimits{}.Clients);
}

}  // namespace
}  // namespace kelvo::live
