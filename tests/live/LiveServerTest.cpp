// The live port's transport over real loopback sockets: lines in with their ends stripped and
// their bounds kept, a paused peer's lines kept for Resume, WebSocket text frames both ways at
// /live and nothing of any other HTTP request read as lines, output pulled only as the socket
// takes it, the limits, the stall and greeting limits, and exactly one Closed for every peer,
// at Stop as well. The faults these catch: a lost, doubled, cut or reordered line; a form post's
// body taken as messages; a peer that never reads holding its output forever; a peer left without
// its Closed, or given a call after it.
#include <gtest/gtest.h>

// Boost 1.74's Asio uses std::exchange without including its header.
#include <utility>

#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>

#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "live/LiveServer.h"

namespace kelvo::live {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
using Tcp = asio::ip::tcp;
using ErrorCode = boost::system::error_code;

// Every wait's deadline: long enough for a loaded machine under a sanitizer, short of the test's
// CTest timeout.
constexpr auto kDeadline = std::chrono::seconds(20);
// The test limits for stalls and silent greetings, so that they are seen within the test.
constexpr int kShortLimitMs = 300;

enum class TCall { Opened, Message, Refused, Closed, Mark };

struct TEvent {
    explicit TEvent(TCall call, std::uint64_t peer = 0, std::string text = {}, bool binary = false)
        : Call(call), Peer(peer), Text(std::move(text)), Binary(binary) {}
    TCall Call;
    std::uint64_t Peer = 0;
    std::string Text;  // the message, or the reason of Closed
    bool Binary = false;
    TPeerInfo Info;
};

// Records every handler call; waits on them with a deadline. Calls arrive on the io thread, the
// waits and the output given come from the test's thread.
class TRecorder : public ILiveHandler {
  public:
    // Set before Start: whether Message goes on (false pauses the peer). Runs on the io thread.
    std::function<bool(std::uint64_t, std::string_view)> OnMessage;
    // Set before Start: TakeOutput gives full chunks for ever.
    bool Endless = false;

    void Opened(const TPeerInfo& peer) override {
        TEvent event(TCall::Opened, peer.Id);
        event.Info = peer;
        Record(std::move(event));
    }
    bool Message(std::uint64_t peer, std::string_view text) override {
        Record(TEvent(TCall::Message, peer, std::string(text)));
        return OnMessage ? OnMessage(peer, text) : true;
    }
    void Refused(std::uint64_t peer, bool binary) override {
        Record(TEvent(TCall::Refused, peer, {}, binary));
    }
    std::string TakeOutput(std::uint64_t peer, std::size_t budget) override {
        const std::lock_guard lock(lock_);
        if (closed_.count(peer) != 0) {
            ADD_FAILURE() << "TakeOutput after Closed for " << peer;
        }
        if (Endless) {
            std::string chunk;
            while (chunk.size() + 16 <= budget) {
                chunk += "value 1234567.0\n";
            }
            return chunk;
        }
        std::string& pending = output_[peer];
        std::size_t end = 0;
        while (end < pending.size()) {
            const std::size_t lineEnd = pending.find('\n', end);
            if (lineEnd == std::string::npos || (lineEnd + 1 > budget && end > 0)) {
                break;
            }
            end = lineEnd + 1;
        }
        std::string taken = pending.substr(0, end);
        pending.erase(0, end);
        return taken;
    }
    void Closed(std::uint64_t peer, const std::string& reason) override {
        Record(TEvent(TCall::Closed, peer, reason));
    }

    // Any thread: output for `peer`, taken by TakeOutput.
    void Give(std::uint64_t peer, const std::string& text) {
        const std::lock_guard lock(lock_);
        output_[peer] += text;
    }
    // Any thread: a mark among the calls (from a Post, to show what came before it).
    void Mark() { Record(TEvent(TCall::Mark)); }

    // Test thread: waits until `done` holds for the calls so far; false at the deadline.
    bool WaitFor(const std::function<bool(const std::vector<TEvent>&)>& done) {
        std::unique_lock lock(lock_);
        return changed_.wait_for(lock, kDeadline, [&] { return done(events_); });
    }
    std::vector<TEvent> Events() {
        const std::lock_guard lock(lock_);
        return events_;
    }
    // Waits for the n-th Opened (from 1) and gives its info.
    TPeerInfo WaitOpened(std::size_t n) {
        TPeerInfo info;
        const bool seen = WaitFor([&](const std::vector<TEvent>& events) {
            std::size_t count = 0;
            for (const TEvent& event : events) {
                if (event.Call == TCall::Opened && ++count == n) {
                    info = event.Info;
                    return true;
                }
            }
            return false;
        });
        EXPECT_TRUE(seen) << "no Opened #" << n;
        return info;
    }
    // Waits for Closed of `peer` and gives its reason.
    std::string WaitClosed(std::uint64_t peer) {
        std::string reason = "(none)";
        WaitFor([&](const std::vector<TEvent>& events) {
            for (const TEvent& event : events) {
                if (event.Call == TCall::Closed && event.Peer == peer) {
                    reason = event.Text;
                    return true;
                }
            }
            return false;
        });
        return reason;
    }
    // Waits until `peer` has had `count` messages and gives them.
    std::vector<std::string> WaitMessages(std::uint64_t peer, std::size_t count) {
        std::vector<std::string> messages;
        WaitFor([&](const std::vector<TEvent>& events) {
            messages = Of(events, peer, TCall::Message);
            return messages.size() >= count;
        });
        return messages;
    }
    static std::vector<std::string> Of(const std::vector<TEvent>& events, std::uint64_t peer,
                                       TCall call) {
        std::vector<std::string> texts;
        for (const TEvent& event : events) {
            if (event.Call == call && event.Peer == peer) {
                texts.push_back(event.Text);
            }
        }
        return texts;
    }

  private:
    void Record(TEvent event) {
        const std::lock_guard lock(lock_);
        if (event.Call != TCall::Mark) {
            if (closed_.count(event.Peer) != 0) {
                ADD_FAILURE() << "a call after Closed for " << event.Peer;
            }
            if (event.Call == TCall::Closed) {
                closed_.insert(event.Peer);
            }
        }
        events_.push_back(std::move(event));
        changed_.notify_all();
    }

    std::mutex lock_;
    std::condition_variable changed_;
    std::vector<TEvent> events_;
    std::map<std::uint64_t, std::string> output_;
    std::set<std::uint64_t> closed_;
};

// Runs one asynchronous step of a test client to its end or the deadline.
template <typename TBegin>
ErrorCode RunStep(asio::io_context& io, Tcp::socket& socket, TBegin begin) {
    std::optional<ErrorCode> result;
    io.restart();
    begin([&](const ErrorCode& ec, auto&&...) { result = ec; });
    io.run_for(kDeadline);
    if (!result) {
        ErrorCode ignored;
        socket.cancel(ignored);
        io.restart();
        io.run();
        ADD_FAILURE() << "a client step found no end within the deadline";
        return asio::error::timed_out;
    }
    return *result;
}

// A plain TCP client: a panel, or a browser spoken for by hand.
class TClient {
  public:
    // `receiveBuffer`: a small window, for a client that is not to read (0: the system's own).
    explicit TClient(std::uint16_t port, const std::string& from = "127.0.0.1",
                     int receiveBuffer = 0) {
        socket_.open(Tcp::v4());
        if (receiveBuffer > 0) {
            socket_.set_option(asio::socket_base::receive_buffer_size(receiveBuffer));
        }
        socket_.bind(Tcp::endpoint(asio::ip::make_address(from), 0));
        socket_.connect(Tcp::endpoint(asio::ip::make_address("127.0.0.1"), port));
    }
    void Send(std::string_view text) {
        asio::write(socket_, asio::buffer(text.data(), text.size()));
    }
    void EndSending() { socket_.shutdown(Tcp::socket::shutdown_send); }
    void Close() { socket_.close(); }
    // The next line without its LF; nullopt at the end of the stream.
    std::optional<std::string> ReadLine() {
        const ErrorCode ec = RunStep(io_, socket_, [&](auto done) {
            asio::async_read_until(socket_, asio::dynamic_buffer(buffer_), '\n', done);
        });
        const std::size_t end = buffer_.find('\n');
        if (ec || end == std::string::npos) {
            return std::nullopt;
        }
        std::string line = buffer_.substr(0, end);
        buffer_.erase(0, end + 1);
        return line;
    }
    // Everything up to the end of the stream.
    std::string ReadToEnd() {
        RunStep(io_, socket_,
                [&](auto done) { asio::async_read(socket_, asio::dynamic_buffer(buffer_), done); });
        return std::exchange(buffer_, {});
    }
    Tcp::socket& Socket() { return socket_; }

  private:
    asio::io_context io_;
    Tcp::socket socket_{io_};
    std::string buffer_;
};

// A browser's WebSocket at `target`, with an Origin header when `origin` is given.
class TWsClient {
  public:
    TWsClient(std::uint16_t port, const std::string& target = "/live",
              std::optional<std::string> origin = std::nullopt)
        : host_("127.0.0.1:" + std::to_string(port)) {
        ws_.next_layer().connect(Tcp::endpoint(asio::ip::make_address("127.0.0.1"), port));
        if (origin) {
            ws_.set_option(
                websocket::stream_base::decorator([origin](websocket::request_type& request) {
                    request.set(beast::http::field::origin, *origin);
                }));
        }
        HandshakeError = RunStep(io_, ws_.next_layer(),
                                 [&](auto done) { ws_.async_handshake(host_, target, done); });
    }
    void Send(const std::string& text, bool binary = false) {
        ws_.binary(binary);
        const ErrorCode ec = RunStep(io_, ws_.next_layer(),
                                     [&](auto done) { ws_.async_write(asio::buffer(text), done); });
        EXPECT_FALSE(ec) << ec.message();
    }
    // The next text frame; nullopt when the server closed (CloseReason then says why).
    std::optional<std::string> Read() {
        beast::flat_buffer buffer;
        const ErrorCode ec =
            RunStep(io_, ws_.next_layer(), [&](auto done) { ws_.async_read(buffer, done); });
        if (ec) {
            CloseReason = std::string(ws_.reason().reason.c_str());
            return std::nullopt;
        }
        return beast::buffers_to_string(buffer.data());
    }
    const std::string& Host() const { return host_; }

    ErrorCode HandshakeError;
    std::string CloseReason;

  private:
    asio::io_context io_;
    websocket::stream<Tcp::socket> ws_{io_};
    std::string host_;
};

class LiveServerTest : public ::testing::Test {
  protected:
    void StartServer(TLiveLimits limits = {}) {
        server_ = std::make_unique<TLiveServer>(recorder_, limits);
        server_->Start("127.0.0.1", 0);
        port_ = server_->Port();
        ASSERT_NE(port_, 0);
    }
    void TearDown() override {
        if (server_) {
            server_->Stop();
        }
    }
    // Runs `call` on the io thread and waits until it has run.
    void OnIo(std::function<void()> call) {
        // Counted before the post, which may have run by the time the post returns.
        const std::size_t marks = MarksSoFar() + 1;
        server_->Post([this, call = std::move(call)] {
            call();
            recorder_.Mark();
        });
        ASSERT_TRUE(recorder_.WaitFor(
            [&](const std::vector<TEvent>& events) { return CountMarks(events) >= marks; }));
    }
    std::size_t MarksSoFar() { return CountMarks(recorder_.Events()); }
    static std::size_t CountMarks(const std::vector<TEvent>& events) {
        std::size_t marks = 0;
        for (const TEvent& event : events) {
            marks += event.Call == TCall::Mark ? 1 : 0;
        }
        return marks;
    }
    // A lines client that has been opened: it says `hello` first (the transport knows a lines
    // client by its first byte).
    std::uint64_t OpenLinesClient(TClient& client, std::size_t nth) {
        client.Send("hello\n");
        return recorder_.WaitOpened(nth).Id;
    }

    TRecorder recorder_;
    std::unique_ptr<TLiveServer> server_;
    std::uint16_t port_ = 0;
};

TEST_F(LiveServerTest, LinesArriveWithoutTheirEndsAsSentAcrossWrites) {
    StartServer();
    TClient client(port_);
    // One byte is enough to know a panel: Opened comes before any line is whole.
    client.Send("a");
    const TPeerInfo info = recorder_.WaitOpened(1);
    EXPECT_EQ(info.Transport, TTransport::Lines);
    EXPECT_EQ(info.Address, "127.0.0.1");
    EXPECT_NE(info.Id, 0U);
    client.Send("lpha\nbeta\r\n\ngam");
    client.Send("ma\r");
    client.Send("\nlast without end");
    client.EndSending();
    EXPECT_EQ(recorder_.WaitClosed(info.Id), "closed by peer");
    const std::vector<std::string> expected{"alpha", "beta", "", "gamma", "last without end"};
    EXPECT_EQ(TRecorder::Of(recorder_.Events(), info.Id, TCall::Message), expected);
    EXPECT_EQ(server_->Connections(), 0U);
}

TEST_F(LiveServerTest, BytesArriveAsSentForTheHandlerToJudge) {
    StartServer();
    TClient client(port_);
    const std::string bytes("\0\x01\xff\xfe text\t\x7f", 11);
    client.Send(bytes + "\n");
    const TPeerInfo info = recorder_.WaitOpened(1);
    EXPECT_EQ(recorder_.WaitMessages(info.Id, 1), std::vector<std::string>{bytes});
}

// A line over the limit is refused once, however long it is and however it arrives, and the line
// after it is whole; a line of exactly the limit is a line.
TEST_F(LiveServerTest, OverLongLinesAreRefusedOnceAndTheNextLineArrives) {
    struct TCase {
        const char* Name;
        std::size_t Length;
        const char* End;
        bool Refused;
    };
    const TCase cases[] = {
        {"the limit, CRLF", kLineLimit, "\r\n", false},
        {"the limit, LF", kLineLimit, "\n", false},
        {"one over", kLineLimit + 1, "\n", true},
        {"one over, CRLF", kLineLimit + 1, "\r\n", true},
        {"many reads long", 5 * TLiveServer::kReadChunk + 7, "\n", true},
    };
    StartServer();
    std::size_t nth = 0;
    for (const TCase& c : cases) {
        TClient client(port_);
        const std::uint64_t peer = OpenLinesClient(client, ++nth);
        const std::string line(c.Length, 'x');
        // In pieces, so that the bound is kept across reads and not only within one.
        for (std::size_t at = 0; at < line.size(); at += 1000) {
            client.Send(line.substr(at, 1000));
        }
        client.Send(std::string(c.End) + "next\n");
        const std::vector<std::string> messages = recorder_.WaitMessages(peer, 2);
        const auto events = recorder_.Events();
        const std::vector<std::string> expected =
            c.Refused ? std::vector<std::string>{"hello", "next"}
                      : std::vector<std::string>{"hello", line, "next"};
        if (c.Refused) {
            EXPECT_EQ(messages, expected) << c.Name;
        } else {
            EXPECT_EQ(recorder_.WaitMessages(peer, 3), expected) << c.Name;
        }
        EXPECT_EQ(TRecorder::Of(recorder_.Events(), peer, TCall::Refused).size(),
                  c.Refused ? 1U : 0U)
            << c.Name;
    }
}

// Message returning false holds the peer's lines: none is lost or given twice, and Resume gives
// the rest in order, pausing again where the handler says so.
TEST_F(LiveServerTest, PausedPeerKeepsItsLinesUntilResume) {
    recorder_.OnMessage = [](std::uint64_t, std::string_view text) {
        return text != "one" && text != "three";
    };
    StartServer();
    TClient client(port_);
    client.Send("one\ntwo\nthree\nfour\n");
    const std::uint64_t peer = recorder_.WaitOpened(1).Id;
    recorder_.WaitMessages(peer, 1);
    // Whatever the io thread still had to do with the bytes, it has done before the mark.
    OnIo([] {});
    EXPECT_EQ(TRecorder::Of(recorder_.Events(), peer, TCall::Message),
              std::vector<std::string>{"one"});
    OnIo([&] { server_->Resume(peer); });
    recorder_.WaitMessages(peer, 3);
    OnIo([] {});
    EXPECT_EQ(TRecorder::Of(recorder_.Events(), peer, TCall::Message),
              (std::vector<std::string>{"one", "two", "three"}));
    // More from the peer waits behind the kept line.
    client.Send("five\n");
    OnIo([&] { server_->Resume(peer); });
    EXPECT_EQ(recorder_.WaitMessages(peer, 5),
              (std::vector<std::string>{"one", "two", "three", "four", "five"}));
}

TEST_F(LiveServerTest, WebSocketAtLiveCarriesTextFramesBothWays) {
    StartServer();
    TWsClient ws(port_);
    ASSERT_FALSE(ws.HandshakeError) << ws.HandshakeError.message();
    const TPeerInfo info = recorder_.WaitOpened(1);
    EXPECT_EQ(info.Transport, TTransport::WebSocket);
    EXPECT_EQ(info.Host, ws.Host());
    EXPECT_EQ(info.Origin, "");
    EXPECT_TRUE(info.LocalPage);
    ws.Send("hello");
    ws.Send("with its end\r\n");
    ws.Send("sub a\n");
    EXPECT_EQ(recorder_.WaitMessages(info.Id, 3),
              (std::vector<std::string>{"hello", "with its end", "sub a"}));

    recorder_.Give(info.Id, "alt 1200\nspd 140\n");
    OnIo([&] { server_->Wake(info.Id); });
    EXPECT_EQ(ws.Read(), "alt 1200");
    EXPECT_EQ(ws.Read(), "spd 140");

    recorder_.Give(info.Id, "last\n");
    OnIo([&] { server_->Close(info.Id, "kicked"); });
    EXPECT_EQ(ws.Read(), "last");
    EXPECT_EQ(ws.Read(), "bye kicked");
    EXPECT_EQ(ws.Read(), std::nullopt);
    EXPECT_EQ(ws.CloseReason, "kicked");
    EXPECT_EQ(recorder_.WaitClosed(info.Id), "kicked");
}

TEST_F(LiveServerTest, BinaryAndOverLongFramesAreRefused) {
    StartServer();
    TWsClient ws(port_);
    ASSERT_FALSE(ws.HandshakeError);
    const std::uint64_t peer = recorder_.WaitOpened(1).Id;
    ws.Send("bin", true);
    ws.Send(std::string(kLineLimit + 1, 'x'));
    ws.Send("ok");
    EXPECT_EQ(recorder_.WaitMessages(peer, 1), std::vector<std::string>{"ok"});
    std::vector<bool> refusals;
    for (const TEvent& event : recorder_.Events()) {
        if (event.Call == TCall::Refused) {
            refusals.push_back(event.Binary);
        }
    }
    EXPECT_EQ(refusals, (std::vector<bool>{true, false}));
}

// The Origin reaches the handler as sent, and a page from elsewhere is told apart from this
// server's own.
TEST_F(LiveServerTest, OriginShowsWhoseThePageIs) {
    StartServer();
    const std::string own = "http://127.0.0.1:" + std::to_string(port_);
    TWsClient ownPage(port_, "/live", own);
    ASSERT_FALSE(ownPage.HandshakeError);
    const TPeerInfo ownInfo = recorder_.WaitOpened(1);
    EXPECT_EQ(ownInfo.Origin, own);
    EXPECT_TRUE(ownInfo.LocalPage);
    TWsClient foreign(port_, "/live", std::string("http://evil.example"));
    ASSERT_FALSE(foreign.HandshakeError);
    const TPeerInfo foreignInfo = recorder_.WaitOpened(2);
    EXPECT_EQ(foreignInfo.Origin, "http://evil.example");
    EXPECT_FALSE(foreignInfo.LocalPage);
}

// Any HTTP but a WebSocket at /live is answered and closed; no byte of it, a form post's body
// least of all, reaches the handler.
TEST_F(LiveServerTest, OtherHttpRequestsAreAnsweredAndNeverReadAsLines) {
    struct TCase {
        const char* Name;
        std::string Request;
        const char* Status;
    };
    const std::string form = "sub altitude\nset gear 1\n";
    const TCase cases[] = {
        {"the root", "GET / HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n", "404"},
        {"/live without an upgrade", "GET /live HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n", "404"},
        {"a form post of lines",
         "POST / HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/x-www-form-urlencoded\r\n"
         "Content-Length: " +
             std::to_string(form.size()) + "\r\n\r\n" + form,
         "404"},
        {"an upgrade elsewhere",
         "GET /other HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: Upgrade\r\nUpgrade: websocket\r\n"
         "Sec-WebSocket-Version: 13\r\nSec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n\r\n",
         "404"},
        {"a broken header", "GET / HTTP/1.1\r\nno colon here\r\n\r\n", "400"},
        {"a head over its bound",
         "GET / HTTP/1.1\r\nX-Long: " + std::string(9000, 'y') + "\r\n\r\n", "400"},
    };
    StartServer();
    for (const TCase& c : cases) {
        TClient client(port_);
        client.Send(c.Request);
        const std::string answer = client.ReadToEnd();
        EXPECT_EQ(answer.substr(0, 12), std::string("HTTP/1.1 ") + c.Status) << c.Name;
        EXPECT_NE(answer.find("Connection: close"), std::string::npos) << c.Name;
    }
    OnIo([] {});
    for (const TEvent& event : recorder_.Events()) {
        EXPECT_EQ(event.Call, TCall::Mark) << "the handler met an HTTP request";
    }
}

// One more than the limits is told so and closed without the handler meeting it; a place that
// comes free is taken again.
TEST_F(LiveServerTest, LimitsPerAddressAndInAll) {
    TLiveLimits limits;
    limits.Clients = 3;
    limits.ClientsPerAddress = 2;
    StartServer(limits);
    TClient first(port_);
    const std::uint64_t firstPeer = OpenLinesClient(first, 1);
    TClient second(port_);
    OpenLinesClient(second, 2);
    EXPECT_EQ(server_->Connections(), 2U);

    TClient thirdOfOne(port_);
    EXPECT_EQ(thirdOfOne.ReadToEnd(), "bye too many clients\n");
    TClient otherAddress(port_, "127.0.0.2");
    EXPECT_EQ(OpenLinesClient(otherAddress, 3) != 0, true);
    TClient overAll(port_, "127.0.0.2");
    EXPECT_EQ(overAll.ReadToEnd(), "bye too many clients\n");
    EXPECT_EQ(server_->Connections(), 3U);

    first.Close();
    EXPECT_EQ(recorder_.WaitClosed(firstPeer), "closed by peer");
    TClient again(port_);
    OpenLinesClient(again, 4);
    OnIo([] {});
    std::size_t opened = 0;
    for (const TEvent& event : recorder_.Events()) {
        opened += event.Call == TCall::Opened ? 1 : 0;
    }
    EXPECT_EQ(opened, 4U);
}

// However few places there are (a small total, or few descriptors), one address leaves a quarter
// of them to the others: a flood from one address never keeps a new visitor out.
TEST_F(LiveServerTest, OneAddressLeavesPlacesForOthers) {
    TLiveLimits limits;
    limits.Clients = 8;
    limits.ClientsPerAddress = 8;
    StartServer(limits);
    std::vector<std::unique_ptr<TClient>> flood;
    for (std::uint64_t i = 1; i <= 6; ++i) {
        flood.push_back(std::make_unique<TClient>(port_));
        OpenLinesClient(*flood.back(), i);
    }
    TClient seventh(port_);
    EXPECT_EQ(seventh.ReadToEnd(), "bye too many clients\n");
    TClient visitor(port_, "127.0.0.2");
    EXPECT_NE(OpenLinesClient(visitor, 7), 0U);
}

// A client that never reads while the handler always has more is closed, not buffered for.
TEST_F(LiveServerTest, ClientThatNeverReadsIsClosedNotReading) {
    recorder_.Endless = true;
    TLiveLimits limits;
    limits.StallLimitMs = kShortLimitMs;
    StartServer(limits);
    TClient lines(port_, "127.0.0.1", 4096);
    const std::uint64_t linesPeer = OpenLinesClient(lines, 1);
    TWsClient ws(port_);
    ASSERT_FALSE(ws.HandshakeError);
    const std::uint64_t wsPeer = recorder_.WaitOpened(2).Id;
    OnIo([&] {
        server_->Wake(linesPeer);
        server_->Wake(wsPeer);
    });
    EXPECT_EQ(recorder_.WaitClosed(linesPeer), "not reading");
    EXPECT_EQ(recorder_.WaitClosed(wsPeer), "not reading");
}

// Connections that never finish saying what they are do not stay; a lines client that has
// spoken stays however quiet it is then.
TEST_F(LiveServerTest, SilentGreetingsAreClosed) {
    TLiveLimits limits;
    limits.GreetingLimitMs = kShortLimitMs;
    StartServer(limits);
    const char* greetings[] = {"", "GET /live HTTP/1.1",
                               "GET /live HTTP/1.1\r\nHost: 127.0.0.1\r\n"};
    TClient panel(port_);
    const std::uint64_t panelPeer = OpenLinesClient(panel, 1);
    for (const char* greeting : greetings) {
        TClient client(port_);
        client.Send(greeting);
        EXPECT_EQ(client.ReadToEnd(), "") << greeting;
    }
    // The panel, quiet all along, is still there.
    panel.Send("still here\n");
    EXPECT_EQ(recorder_.WaitMessages(panelPeer, 2),
              (std::vector<std::string>{"hello", "still here"}));
    OnIo([] {});
    for (const TEvent& event : recorder_.Events()) {
        EXPECT_TRUE(event.Peer == panelPeer || event.Call == TCall::Mark);
    }
}

// Output given from another thread is woken through Post and arrives whole and in order, many
// chunks of it.
TEST_F(LiveServerTest, OutputWokenFromAnotherThreadArrivesWholeInOrder) {
    StartServer();
    TClient client(port_);
    const std::uint64_t peer = OpenLinesClient(client, 1);
    constexpr int kLines = 20000;
    std::thread giver([&] {
        for (int i = 0; i < kLines; ++i) {
            recorder_.Give(peer, "line " + std::to_string(i) + "\n");
            if (i % 1000 == 999) {
                server_->Post([this, peer] { server_->Wake(peer); });
            }
        }
    });
    for (int i = 0; i < kLines; ++i) {
        const std::optional<std::string> line = client.ReadLine();
        ASSERT_EQ(line, "line " + std::to_string(i));
    }
    giver.join();
}

TEST_F(LiveServerTest, CloseSendsWhatIsPendingThenBye) {
    StartServer();
    TClient client(port_);
    const std::uint64_t peer = OpenLinesClient(client, 1);
    recorder_.Give(peer, "x 1\ny 2\n");
    OnIo([&] {
        server_->Wake(peer);
        server_->Close(peer, "kicked");
        // A second close of the same peer changes nothing.
        server_->Close(peer, "again");
    });
    EXPECT_EQ(client.ReadToEnd(), "x 1\ny 2\nbye kicked\n");
    EXPECT_EQ(recorder_.WaitClosed(peer), "kicked");
}

// Stop closes every peer once with "server stopping", from the owner's thread or from a handler
// on the io thread (which must not wait for itself), and a second Stop changes nothing.
TEST(LiveServerStop, ClosesEveryPeerOnce) {
    for (const bool fromHandler : {false, true}) {
        TRecorder recorder;
        TLiveServer server(recorder);
        recorder.OnMessage = [&](std::uint64_t, std::string_view text) {
            if (text == "stop") {
                server.Stop();
                return false;
            }
            return true;
        };
        server.Start("127.0.0.1", 0);
        TClient a(server.Port());
        a.Send("hello\n");
        const std::uint64_t peerA = recorder.WaitOpened(1).Id;
        TClient b(server.Port());
        b.Send("hello\n");
        const std::uint64_t peerB = recorder.WaitOpened(2).Id;
        TWsClient ws(server.Port());
        ASSERT_FALSE(ws.HandshakeError);
        const std::uint64_t peerWs = recorder.WaitOpened(3).Id;
        if (fromHandler) {
            a.Send("stop\n");
        } else {
            server.Stop();
        }
        for (const std::uint64_t peer : {peerA, peerB, peerWs}) {
            EXPECT_EQ(recorder.WaitClosed(peer), "server stopping") << fromHandler;
        }
        server.Stop();
        server.Stop();
        EXPECT_EQ(server.Connections(), 0U);
        EXPECT_EQ(b.ReadToEnd(), "bye server stopping\n");
        EXPECT_EQ(ws.Read(), "bye server stopping");
        // Posted once stopped: dropped, not run on a thread that has gone.
        server.Post([&] { recorder.Mark(); });
    }
}

TEST_F(LiveServerTest, PortInUseIsSaid) {
    StartServer();
    TRecorder other;
    TLiveServer second(other);
    try {
        second.Start("127.0.0.1", port_);
        ADD_FAILURE() << "a second server listens on the same port";
    } catch (const std::runtime_error& error) {
        EXPECT_EQ(std::string(error.what())
                      .rfind("cannot listen on port " + std::to_string(port_) + ": ", 0),
                  0U)
            << error.what();
    }
}

}  // namespace
}  // namespace kelvo::live
