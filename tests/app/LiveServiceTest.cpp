// The live port's service over real loopback sockets, in front of the real scheduler and a fake
// link: an offset space in memory that a test can change, hold or make fail. What is checked is
// what a client sees: pushes and their rate, late joiners, the link lost and back, the write rules,
// the diagnostics, and hostile clients.
#include "app/LiveService.h"

#include <gtest/gtest.h>
#include <poll.h>
#include <sys/time.h>

#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>

#include <array>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "app/UMainLinkView.h"
#include "platform/core/ProcessLimits.h"
#include "simlink/FPCuser.h"
#include "tests/support/Sockets.h"

namespace kelvo {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// The simulator's offset space, served the way the link serves a batch: reads copy out, writes
// copy in. A gate holds exchanges; `fail` makes them fail.
class FakeLink {
  public:
    TLinkOutcome Exchange(std::span<const TLinkRecord> records) {
        std::unique_lock lock(mutex_);
        changed_.wait(lock, [&] { return !held_; });
        ++exchanges_;
        if (fail_) {
            changed_.notify_all();
            return TLinkOutcome{records.size(), false, 0};
        }
        for (const TLinkRecord& record : records) {
            if (record.Offset + record.Size > space_.size()) {
                continue;
            }
            if (record.Access == TLinkAccess::Write) {
                std::memcpy(space_.data() + record.Offset, record.Data, record.Size);
                writes_.push_back({record.Offset, record.Size});
            } else if (record.Access == TLinkAccess::Read) {
                std::memcpy(record.Data, space_.data() + record.Offset, record.Size);
            }
        }
        changed_.notify_all();
        return TLinkOutcome{records.size(), true, 0};
    }
    template <class T>
    void Put(std::uint32_t offset, T value) {
        std::lock_guard lock(mutex_);
        std::memcpy(space_.data() + offset, &value, sizeof value);
    }
    template <class T>
    T Get(std::uint32_t offset) {
        std::lock_guard lock(mutex_);
        T value;
        std::memcpy(&value, space_.data() + offset, sizeof value);
        return value;
    }
    void Hold(bool held) {
        std::lock_guard lock(mutex_);
        held_ = held;
        changed_.notify_all();
    }
    void Fail(bool fail) {
        std::lock_guard lock(mutex_);
        fail_ = fail;
    }
    std::size_t Writes() {
        std::lock_guard lock(mutex_);
        return writes_.size();
    }
    std::uint64_t Exchanges() {
        std::lock_guard lock(mutex_);
        return exchanges_;
    }

  private:
    std::mutex mutex_;
    std::condition_variable changed_;
    std::vector<std::uint8_t> space_ = std::vector<std::uint8_t>(0x10000);
    std::vector<std::pair<std::uint32_t, std::uint32_t>> writes_;
    std::uint64_t exchanges_ = 0;
    bool held_ = false;
    bool fail_ = false;
};

// A client of the lines transport with a deadline on every read.
class LineClient {
  public:
    explicit LineClient(std::uint16_t port) : fd_(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
        const sockaddr_in address = test::Loopback(port);
        connected_ =
            ::connect(fd_.Get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0;
    }
    bool Connected() const { return connected_; }
    void Send(const std::string& text) {
        ASSERT_EQ(::send(fd_.Get(), text.data(), text.size(), MSG_NOSIGNAL),
                  static_cast<ssize_t>(text.size()));
    }
    // The next line without its end; nothing at the deadline or at the end of the stream.
    std::optional<std::string> Line(std::chrono::milliseconds within = 10s) {
        const Clock::time_point deadline = Clock::now() + within;
        for (;;) {
            const auto end = buffer_.find('\n');
            if (end != std::string::npos) {
                std::string line = buffer_.substr(0, end);
                buffer_.erase(0, end + 1);
                return line;
            }
            const auto left = std::max<std::chrono::milliseconds::rep>(
                0, std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now())
                       .count());
            pollfd p{fd_.Get(), POLLIN, 0};
            if (::poll(&p, 1, static_cast<int>(left)) != 1) {
                return std::nullopt;
            }
            char chunk[4096];
            const ssize_t n = ::recv(fd_.Get(), chunk, sizeof chunk, 0);
            if (n <= 0) {
                return std::nullopt;
            }
            buffer_.append(chunk, static_cast<std::size_t>(n));
        }
    }
    // The next line that starts with `prefix`, skipping others (pushes of other values).
    std::optional<std::string> LineStarting(const std::string& prefix,
                                            std::chrono::milliseconds within = 10s) {
        const Clock::time_point deadline = Clock::now() + within;
        while (Clock::now() < deadline) {
            auto line = Line(std::chrono::duration_cast<std::chrono::milliseconds>(
                deadline - Clock::now() + 1ms));
            if (!line) {
                return std::nullopt;
            }
            if (line->rfind(prefix, 0) == 0) {
                return line;
            }
        }
        return std::nullopt;
    }
    int Fd() const { return fd_.Get(); }

  private:
    test::Fd fd_;
    bool connected_ = false;
    std::string buffer_;
};

struct Rules {
    bool write = true;
    bool from = true;
    bool range = true;
};

class LiveServiceTest : public ::testing::Test {
  protected:
    void SetUp() override {
        RaiseDescriptorLimit();
        SimLink().SetConnected(true);
    }
    void TearDown() override {
        if (service_) {
            service_->Stop();
        }
        service_.reset();
        if (scheduler_) {
            scheduler_->Close();
        }
        scheduler_.reset();
        SimLink().SetConnected(false);
    }

    void Start(Rules rules = {}, live::TLiveLimits limits = {}) {
        scheduler_ = std::make_unique<TLinkScheduler>(
            [this](std::span<const TLinkRecord> r) { return link_.Exchange(r); }, nullptr);
        scheduler_->Start();
        TLiveRules liveRules;
        liveRules.Write = rules.write;
        liveRules.FromAllowed = [from = rules.from](const std::string&) { return from; };
        liveRules.RangeWritable = [range = rules.range](std::uint32_t offset, std::uint32_t size) {
            return range && offset >= 0x0330 && offset + size <= 0x0332;
        };
        TLiveHooks hooks;
        hooks.Trace = [this](const std::string& line) {
            std::lock_guard lock(traceMutex_);
            trace_.push_back(line);
        };
        service_ = std::make_unique<TLiveService>(*scheduler_, std::move(liveRules), std::move(hooks),
                                                  limits);
        service_->Start("127.0.0.1", 0, true);
    }
    std::unique_ptr<LineClient> Client() {
        auto client = std::make_unique<LineClient>(service_->Port());
        EXPECT_TRUE(client->Connected());
        // A client speaks first; the link's state is the first line it gets.
        client->Send("hello c\n");
        EXPECT_EQ(client->Line(), "link CONNECTED");
        EXPECT_EQ(client->Line().value_or("").rfind("hello c kelvo-live 1 writes=", 0), 0u);
        return client;
    }
    bool Traced(const std::string& part) {
        std::lock_guard lock(traceMutex_);
        for (const auto& line : trace_) {
            if (line.find(part) != std::string::npos) {
                return true;
            }
        }
        return false;
    }

    FakeLink link_;
    std::unique_ptr<TLinkScheduler> scheduler_;
    std::unique_ptr<TLiveService> service_;
    std::mutex traceMutex_;
    std::vector<std::string> trace_;
};

TEST_F(LiveServiceTest, GetAnswersWithTheIdAndHelloSaysWhetherWritesAreAllowed) {
    link_.Put<std::int32_t>(0x0574, -12);
    link_.Put<double>(0x0600, 0.25);
    Start();
    auto client = Client();
    client->Send("get a 0x0574,4,1\nget b 0x0600,8,2\r\nhello h\n");
    // Each answer carries its request's id; one that needs no exchange may overtake the others.
    std::set<std::string> answers;
    for (int i = 0; i < 3; ++i) {
        answers.insert(client->Line().value_or("none"));
    }
    EXPECT_EQ(answers, (std::set<std::string>{"val a -12", "val b 0.25",
                                               "hello h kelvo-live 1 writes=yes"}));
}

TEST_F(LiveServiceTest, ASubscriptionPushesChangesOnlyAndAtMostItsRate) {
    link_.Put<std::uint16_t>(0x0330, 100);
    Start();
    auto fast = Client();
    auto slow = Client();
    fast->Send("sub f 0x0330,2,6 60\n");
    slow->Send("sub s 0x0330,2,6 5\n");
    EXPECT_EQ(fast->Line(), "val f 100");
    EXPECT_EQ(slow->Line(), "val s 100");
    // Nothing changes: nothing comes, however many ticks pass.
    const std::uint64_t ticks = service_->Ticks();
    while (service_->Ticks() < ticks + 6) {
        std::this_thread::yield();
    }
    EXPECT_EQ(fast->Line(100ms), std::nullopt);
    // A change reaches both; then a value that changes at every tick reaches the 5 Hz client at
    // most 5 times a second, and always as the newest value.
    link_.Put<std::uint16_t>(0x0330, 101);
    EXPECT_EQ(fast->Line(), "val f 101");
    EXPECT_EQ(slow->Line(), "val s 101");
    // Counted in ticks, whatever the machine's speed; the rate is judged against the time they
    // took.
    const Clock::time_point start = Clock::now();
    const std::uint64_t first = service_->Ticks();
    int slowValues = 0;
    std::uint16_t value = 101;
    std::string last;
    while (service_->Ticks() < first + 120) {
        link_.Put<std::uint16_t>(0x0330, ++value);
        const std::uint64_t now = service_->Ticks();
        while (service_->Ticks() == now) {
            std::this_thread::yield();
        }
        while (auto line = slow->Line(0ms)) {
            ++slowValues;
            last = *line;
        }
    }
    const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
    EXPECT_LE(slowValues, seconds * 5 + 2);
    EXPECT_GE(slowValues, 2);
    // Coalesced, not queued: the last one it got is the newest (or the one before it).
    const auto got = std::stoi(last.substr(last.rfind(' ') + 1));
    EXPECT_GE(got + 60 / 5 + 1, value);
}

TEST_F(LiveServiceTest, ALateJoinerGetsTheCurrentValueAtOnceWithoutAnExchange) {
    link_.Put<std::uint16_t>(0x0330, 7);
    Start();
    auto first = Client();
    first->Send("sub a 0x0330,2,6 20\n");
    EXPECT_EQ(first->Line(), "val a 7");
    link_.Hold(true);  // no exchange can finish from now on
    auto late = Client();
    late->Send("sub b 0x0330,2,6\n");
    EXPECT_EQ(late->Line(), "val b 7");
    link_.Hold(false);
}

TEST_F(LiveServiceTest, LinkLostMarksSubscriptionsStaleAndBackBringsValuesWithoutResubscribing) {
    link_.Put<std::uint16_t>(0x0330, 5);
    Start();
    auto client = Client();
    client->Send("sub a 0x0330,2,6 20\n");
    EXPECT_EQ(client->Line(), "val a 5");

    SimLink().SetConnected(false);
    service_->LinkState(kLinkConnecting);
    EXPECT_EQ(client->Line(), "link CONNECTING...");
    EXPECT_EQ(client->Line(), "stale a");
    client->Send("get g 0x0330,2,6\n");
    EXPECT_EQ(client->LineStarting("err g"), "err g link-down the simulator link is not open (CONNECTING...)");

    SimLink().SetConnected(true);
    service_->LinkState(kLinkConnected);
    EXPECT_EQ(client->Line(), "link CONNECTED");
    EXPECT_EQ(client->Line(), "val a 5");  // the same value: sent again, since it was stale
}

TEST_F(LiveServiceTest, AFailedExchangeMakesValuesStaleAndTheNextGoodOneFresh) {
    link_.Put<std::uint16_t>(0x0330, 9);
    Start();
    auto client = Client();
    client->Send("sub a 0x0330,2,6 60\n");
    EXPECT_EQ(client->Line(), "val a 9");
    link_.Fail(true);
    EXPECT_EQ(client->Line(), "stale a");
    client->Send("get g 0x0330,2,6\n");
    EXPECT_EQ(client->LineStarting("err g").value_or("").rfind("err g failed ", 0), 0u);
    link_.Fail(false);
    EXPECT_EQ(client->LineStarting("val a"), "val a 9");
}

struct WriteRuleCase {
    Rules rules;
    const char* line;
    const char* answer;  // the answer's start
    bool written;
};

TEST_F(LiveServiceTest, AWriteReachesTheSimulatorOnlyWhenEveryRuleAllowsIt) {
    const WriteRuleCase cases[] = {
        {{true, true, true}, "set 1 0x0330,2,6 16208", "ok 1", true},
        {{false, true, true}, "set 1 0x0330,2,6 16208", "err 1 writes-off ", false},
        {{true, false, true}, "set 1 0x0330,2,6 16208", "err 1 not-from-here ", false},
        {{true, true, false}, "set 1 0x0330,2,6 16208", "err 1 not-writable ", false},
        {{true, true, true}, "set 1 0x0331,2,6 1", "err 1 not-writable ", false},  // half outside
        {{true, true, true}, "set 1 0x0330,2,6 70000", "err 1 value ", false},
    };
    for (const WriteRuleCase& c : cases) {
        SCOPED_TRACE(c.line);
        TearDown();
        SetUp();
        link_.Put<std::uint16_t>(0x0330, 0);
        const std::size_t before = link_.Writes();
        Start(c.rules);
        auto client = Client();
        client->Send(std::string(c.line) + "\n");
        const auto answer = client->Line();
        ASSERT_TRUE(answer.has_value());
        EXPECT_EQ(answer->rfind(c.answer, 0), 0u) << *answer;
        EXPECT_EQ(link_.Writes() > before, c.written);
        if (c.written) {
            EXPECT_EQ(link_.Get<std::uint16_t>(0x0330), 16208);
            EXPECT_TRUE(Traced("live: write from 127.0.0.1: 0x0330,2,6 16208"));
        } else {
            EXPECT_EQ(link_.Get<std::uint16_t>(0x0330), 0);
            EXPECT_TRUE(Traced("live: write refused from 127.0.0.1"));
        }
    }
}

TEST_F(LiveServiceTest, StatusTellsWhyRequestsGotNoValue) {
    Start({false, true, true});
    auto client = Client();
    client->Send("get 1 0x0330,8,1\nfly\nset 2 0x0330,2,6 1\nstatus s\n");
    for (int i = 0; i < 3; ++i) {
        ASSERT_TRUE(client->LineStarting("err"));
    }
    const auto status = client->LineStarting("status s ");
    ASSERT_TRUE(status.has_value());
    for (const char* part : {"\"requests\":5", "\"size\":1", "\"unknown\":1", "\"writes-off\":1",
                             "\"text\":\"get 1 0x0330,8,1\"", "\"you\":true", "\"state\":\"CONNECTED\""}) {
        EXPECT_NE(status->find(part), std::string::npos) << part << " in " << *status;
    }
}

TEST_F(LiveServiceTest, HostileClientsGetABoundAndAReasonAndOthersAreStillServed) {
    link_.Put<std::uint16_t>(0x0330, 3);
    Start();
    auto hostile = Client();
    auto quiet = Client();

    // Thousands of subscriptions: the client's bound, then a refusal for each one more.
    std::string subs;
    for (int i = 0; i < 300; ++i) {
        subs += "sub s" + std::to_string(i) + " " + std::to_string(0x1000 + i) + ",1,3\n";
    }
    hostile->Send(subs);
    int refused = 0;
    for (int i = 0; i < 300; ++i) {
        const auto line = hostile->Line();
        ASSERT_TRUE(line.has_value());
        refused += line->find(" too-many ") != std::string::npos ? 1 : 0;
    }
    EXPECT_EQ(refused, 300 - static_cast<int>(TLiveService::kClientSubscriptions));

    // A flood of pipelined writes and reads: every one answered, in order.
    std::string flood;
    for (int i = 0; i < 2000; ++i) {
        flood += (i % 2 ? "get g" : "set w") + std::to_string(i) +
                 (i % 2 ? " 0x0330,2,6\n" : " 0x0330,2,6 3\n");
    }
    hostile->Send(flood);
    quiet->Send("get q 0x0330,2,6\n");
    EXPECT_EQ(quiet->Line(), "val q 3");
    for (int i = 0; i < 2000; ++i) {
        const auto line = hostile->LineStarting(i % 2 ? "val g" : "ok w");
        ASSERT_TRUE(line.has_value()) << i;
        EXPECT_EQ(*line, (i % 2 ? "val g" + std::to_string(i) + " 3" : "ok w" + std::to_string(i)));
    }

    // Over-long lines and binary bytes: refused, and the next line is served.
    hostile->Send(std::string(5000, 'x') + "\nget z\x01 0x0330,2,6\nget ok 0x0330,2,6\n");
    EXPECT_EQ(hostile->LineStarting("err").value_or("").rfind("err - too-long ", 0), 0u);
    EXPECT_EQ(hostile->LineStarting("err").value_or("").rfind("err - binary ", 0), 0u);
    EXPECT_EQ(hostile->LineStarting("val ok"), "val ok 3");
}

TEST_F(LiveServiceTest, ThousandsOfClientsAtOnceAreEachServed) {
    Start();
    std::vector<std::unique_ptr<LineClient>> clients;
    for (int i = 0; i < 1000; ++i) {
        clients.push_back(std::make_unique<LineClient>(service_->Port()));
        ASSERT_TRUE(clients.back()->Connected());
    }
    for (auto& client : clients) {
        client->Send("sub a 0x0330,2,6\n");
    }
    for (auto& client : clients) {
        EXPECT_EQ(client->Line(), "link CONNECTED");
        EXPECT_EQ(client->Line(), "val a 0");
    }
    EXPECT_EQ(service_->Clients(), 1000u);
}

// A browser's WebSocket at /live, with an Origin header when one is given; every read gives up
// after the socket's time-out.
class PageClient {
  public:
    PageClient(std::uint16_t port, const std::string& origin) {
        namespace websocket = boost::beast::websocket;
        ws_.next_layer().connect(boost::asio::ip::tcp::endpoint(
            boost::asio::ip::make_address("127.0.0.1"), port));
        const timeval limit{10, 0};
        ::setsockopt(ws_.next_layer().native_handle(), SOL_SOCKET, SO_RCVTIMEO, &limit,
                     sizeof limit);
        if (!origin.empty()) {
            ws_.set_option(websocket::stream_base::decorator(
                [origin](websocket::request_type& request) {
                    request.set(boost::beast::http::field::origin, origin);
                }));
        }
        ws_.handshake("127.0.0.1:" + std::to_string(port), "/live");
    }
    void Send(const std::string& text) { ws_.write(boost::asio::buffer(text)); }
    std::string Read() {
        boost::beast::flat_buffer buffer;
        boost::system::error_code error;
        ws_.read(buffer, error);
        return error ? "(" + error.message() + ")" : boost::beast::buffers_to_string(buffer.data());
    }

  private:
    boost::asio::io_context io_;
    boost::beast::websocket::stream<boost::asio::ip::tcp::socket> ws_{io_};
};

TEST_F(LiveServiceTest, APageOfAnotherSiteMayReadButNeverWrite) {
    link_.Put<std::uint16_t>(0x0330, 4);
    Start();
    const std::string own = "http://127.0.0.1:" + std::to_string(service_->Port());
    struct Case {
        std::string origin;  // empty: no Origin header, not a browser
        const char* setAnswer;
    };
    const Case cases[] = {
        {"", "ok w"},
        {own, "ok w"},
        {"http://attacker.example", "err w foreign-page "},
        {"null", "err w foreign-page "},  // a page opened from a file
        {own + "0", "err w foreign-page "},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.origin);
        PageClient page(service_->Port(), c.origin);
        page.Send("get r 0x0330,2,6");
        EXPECT_EQ(page.Read(), "link CONNECTED");
        EXPECT_EQ(page.Read(), "val r 4");
        const std::size_t before = link_.Writes();
        page.Send("set w 0x0330,2,6 4");
        EXPECT_EQ(page.Read().rfind(c.setAnswer, 0), 0u);
        if (std::string(c.setAnswer) == "ok w") {
            EXPECT_EQ(link_.Writes(), before + 1);
        } else {
            EXPECT_EQ(link_.Writes(), before);
        }
    }
}

}  // namespace
}  // namespace kelvo
