// The network server library over the real WinSock: client ids by slot, more connections than a
// default descriptor set holds, a reply that fails inside the data handler, a peer that resets,
// the reads of one step and a held connection. The clients are plain WinSock sockets of this
// process, on loopback; the events run on the server's threads, as in the program.
#include <gtest/gtest.h>

#include <chrono>
#include <exception>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "net/ZnTcpIpcUdpServer.h"
#include "net/ZnTcpIpcUdpStart.h"
#include "platform/core/SysUtils.h"
#include "platform/threads/MainThread.h"
#include "platform/winsock/WinSock.h"

namespace kelvo {
namespace {

using namespace std::chrono_literals;
constexpr auto kDeadline = 20s;

// What making a socket gave before anything in this program had started WinSock (0: it worked).
// Taken while the program's statics are made, before any test runs.
const int kSocketErrorBeforeStart = [] {
    const SOCKET s = winsock::socket(AF_INET, SOCK_STREAM, 0);
    if (s == INVALID_SOCKET)
        return winsock::WSAGetLastError();
    winsock::closesocket(s);
    return 0;
}();

// As a program entry does, before the first test.
class NetworkStarted : public ::testing::Environment {
  public:
    void SetUp() override { StartNetwork(); }
};
[[maybe_unused]] const auto* const kNetworkStarted =
    ::testing::AddGlobalTestEnvironment(new NetworkStarted);

// Runs queued main-thread calls until `done` holds or the deadline passes.
bool PumpUntil(const std::function<bool()>& done, std::chrono::milliseconds timeout = kDeadline) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
        CheckSynchronize();
        if (done())
            return true;
        const auto now = std::chrono::steady_clock::now();
        if (now >= deadline)
            return false;
        WaitForSynchronize(
            std::min(std::chrono::duration_cast<std::chrono::milliseconds>(deadline - now), 20ms));
    }
}

class Client {
  public:
    explicit Client(std::uint16_t port) : socket_(winsock::socket(AF_INET, SOCK_STREAM, 0)) {
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = winsock::inet_addr("127.0.0.1");
        address.sin_port = htons(port);
        connected_ =
            winsock::connect(socket_, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
    }
    ~Client() { Close(); }
    Client(const Client&) = delete;
    Client& operator=(const Client&) = delete;

    bool Connected() const { return connected_; }
    void Send(const std::string& bytes) {
        winsock::send(socket_, bytes.data(), static_cast<int>(bytes.size()), 0);
    }
    // Exactly `count` bytes, or what came before the deadline or the close.
    std::string Receive(std::size_t count) {
        std::string got;
        const auto deadline = std::chrono::steady_clock::now() + kDeadline;
        while (got.size() < count && std::chrono::steady_clock::now() < deadline) {
            if (winsock::WaitSocket(socket_, winsock::SocketWait::Read, 100000) <= 0)
                continue;
            char buffer[256];
            const int n = winsock::recv(
                socket_, buffer, static_cast<int>(std::min(sizeof buffer, count - got.size())), 0);
            if (n <= 0)
                break;
            got.append(buffer, static_cast<std::size_t>(n));
        }
        return got;
    }
    // Closes with a reset rather than an orderly close.
    void Reset() {
        linger hard{1, 0};
        ::setsockopt(socket_, SOL_SOCKET, SO_LINGER, reinterpret_cast<const char*>(&hard),
                     sizeof hard);
        Close();
    }
    void Close() {
        if (socket_ != INVALID_SOCKET) {
            winsock::closesocket(socket_);
            socket_ = INVALID_SOCKET;
        }
    }

  private:
    SOCKET socket_;
    bool connected_ = false;
};

class TestServer : public TZnTcpServer {
  public:
    ~TestServer() override { Destroy(); }
    std::uint16_t BoundPort() const {
        sockaddr_in address{};
        int length = sizeof address;
        ::getsockname(Listener->GetHandle(), reinterpret_cast<sockaddr*>(&address), &length);
        return ntohs(address.sin_port);
    }
    // Waits until the client ids' sockets have bytes for the server to read (what a client sends
    // reaches the server's socket a moment later). Only inside a handler on the connection thread.
    bool WaitUntilReadable(const std::vector<std::int32_t>& ids) const {
        for (std::int32_t id : ids) {
            const SOCKET handle = ConnThread->ActiveSockets->Items(id)->GetHandle();
            if (winsock::WaitSocket(handle, winsock::SocketWait::Read, 20'000'000) != 1)
                return false;
        }
        return true;
    }
};

using Events = std::vector<std::string>;

// Every record and every per-test hook is taken under the fixture's mutex (recursive: a failed
// reply raises the disconnect inside the data handler); each record wakes the test's main thread,
// which waits on it with a deadline, running the log texts the server posts to it meanwhile.
class NetWin32Test : public ::testing::Test {
  protected:
    void SetUp() override {
        server = std::make_unique<TestServer>();
        server->SetPort("0");
        server->OnClientConnect = [this](std::int32_t id) {
            Record("connect " + IntToStr(id), [&] { ++connectsSeen; });
        };
        server->OnClientDisconnect = [this](std::int32_t id) {
            Record("disconnect " + IntToStr(id), [] {});
        };
        server->OnClientData = [this](const std::uint8_t* buffer, std::int32_t length,
                                      std::int32_t id) {
            const std::string bytes(reinterpret_cast<const char*>(buffer),
                                    static_cast<std::size_t>(length));
            Record("data " + IntToStr(id) + " " + bytes, [&] {
                if (onData)
                    onData(bytes, id);
            });
        };
        server->OnReadsDone = [this] {
            std::lock_guard lock(mutex);
            if (recordReadsDone)
                Record("reads done", [] {});
        };
        server->OnLog = [this](const std::string& text) { logged.push_back(text); };
    }
    void TearDown() override {
        {
            std::lock_guard lock(mutex);
            onData = nullptr;
        }
        server.reset();
    }

    void Start() {
        server->Start();
        port = server->BoundPort();
        ASSERT_NE(port, 0);
    }

    // Waits until `done`, looked at under the mutex, holds.
    bool WaitFor(const std::function<bool()>& done, std::chrono::milliseconds timeout = kDeadline) {
        return PumpUntil(
            [&] {
                std::lock_guard lock(mutex);
                return done();
            },
            timeout);
    }

    // Waits until the client id is free for the next connection: that comes just after its
    // disconnect event has run, and GetClientAddress raises from then on.
    bool WaitIdFree(std::int32_t id) {
        return PumpUntil([&] {
            try {
                server->GetClientAddress(id);
                return false;
            } catch (const Exception&) {
                return true;
            }
        });
    }

    Events Recorded() {
        std::lock_guard lock(mutex);
        return events;
    }

    // Under the mutex.
    std::size_t Count(const std::string& prefix) const {
        std::size_t n = 0;
        for (const std::string& e : events)
            n += e.rfind(prefix, 0) == 0 ? 1 : 0;
        return n;
    }

    // Connects `count` clients, never more than a few ahead of their connect events: Windows
    // refuses a connection beyond the small listen backlog outright. With `first`, each sends it
    // at once.
    std::vector<std::unique_ptr<Client>> ConnectMany(int count, const std::string& first = {}) {
        int before = 0;
        {
            std::lock_guard lock(mutex);
            before = connectsSeen;
        }
        std::vector<std::unique_ptr<Client>> clients;
        for (int i = 0; i < count; ++i) {
            if (!WaitFor([&] { return connectsSeen >= before + i - 4; }))
                break;
            clients.push_back(std::make_unique<Client>(port));
            if (!first.empty())
                clients.back()->Send(first);
        }
        EXPECT_TRUE(WaitFor([&] { return connectsSeen == before + count; }));
        return clients;
    }

    std::unique_ptr<TestServer> server;
    std::uint16_t port = 0;
    // Guards the records, the hooks and whatever the hooks write to.
    std::recursive_mutex mutex;
    Events events;
    int connectsSeen = 0;
    bool recordReadsDone = false;
    std::function<void(const std::string&, std::int32_t)> onData;
    // Main thread only: OnLog runs there.
    std::vector<std::string> logged;

  private:
    void Record(const std::string& text, const std::function<void()>& hook) {
        std::exception_ptr raised;
        {
            std::lock_guard lock(mutex);
            events.push_back(text);
            try {
                hook();
            } catch (...) {
                raised = std::current_exception();
            }
        }
        PostToMainThread([] {});  // wakes the waiting test at once
        if (raised)
            std::rethrow_exception(raised);
    }
};

TEST_F(NetWin32Test, ClientIdsAreSlotsWithTheLowestClosedOneReused) {
    Start();
    auto first = std::make_unique<Client>(port);
    ASSERT_TRUE(WaitFor([&] { return events.size() == 1; }));
    auto second = std::make_unique<Client>(port);
    ASSERT_TRUE(WaitFor([&] { return events.size() == 2; }));
    first->Close();
    ASSERT_TRUE(WaitFor([&] { return events.size() == 3; }));
    ASSERT_TRUE(WaitIdFree(0));
    auto third = std::make_unique<Client>(port);
    ASSERT_TRUE(WaitFor([&] { return events.size() == 4; }));
    EXPECT_EQ(Recorded(), (Events{"connect 0", "connect 1", "disconnect 0", "connect 0"}));
}

// More connections than a default Windows descriptor set (64) holds: every one is answered, and
// the ones beyond 64 again later.
TEST_F(NetWin32Test, MoreThan64ConnectionsAreAllServed) {
    constexpr int kClients = 80;
    onData = [&](const std::string& bytes, std::int32_t id) { server->SendText(bytes, id); };
    Start();
    auto clients = ConnectMany(kClients);
    ASSERT_EQ(clients.size(), static_cast<std::size_t>(kClients));
    for (int round = 0; round < 2; ++round) {
        for (int i = kClients - 1; i >= 0; --i) {
            const std::string text = "client " + IntToStr(i);
            clients[static_cast<std::size_t>(i)]->Send(text);
            EXPECT_EQ(clients[static_cast<std::size_t>(i)]->Receive(text.size() + 1),
                      text + std::string(1, '\0'))
                << "round " << round;
        }
    }
}

// A reply to a client that has reset fails: the disconnect runs inside the data handler, once,
// and the server goes on serving the other client.
TEST_F(NetWin32Test, FailedReplyDisconnectsInsideTheHandler) {
    Start();
    auto clients = ConnectMany(2);
    std::vector<std::string> inside;
    {
        std::lock_guard lock(mutex);
        onData = [&](const std::string& bytes, std::int32_t id) {
            if (bytes == "reset me") {
                clients[0]->Reset();
                // The reset reaches the server's socket a moment later; a later send sees it.
                bool sent = true;
                for (int i = 0; i < 1000 && sent; ++i)
                    sent = server->SendText("too late", id);
                inside.push_back(sent ? "sent" : "not sent");
                inside.push_back(events.back());
            } else {
                server->SendText("fine", id);
            }
        };
    }
    clients[0]->Send("reset me");
    ASSERT_TRUE(WaitFor([&] { return inside.size() == 2; }));
    ASSERT_TRUE(PumpUntil([&] { return !logged.empty(); }));
    EXPECT_EQ(logged.front().rfind("TcpSend went wrong, Message: ", 0), 0u) << logged.front();
    clients[1]->Send("still there?");
    EXPECT_EQ(clients[1]->Receive(5), std::string("fine\0", 5));
    std::lock_guard lock(mutex);
    EXPECT_EQ(inside, (std::vector<std::string>{"not sent", "disconnect 0"}));
    EXPECT_EQ(Count("disconnect "), 1u);
}

// A peer that resets while idle is a disconnect, not the end of the process or of the server.
TEST_F(NetWin32Test, PeerResetIsADisconnect) {
    onData = [&](const std::string& bytes, std::int32_t id) { server->SendText(bytes, id); };
    Start();
    auto clients = ConnectMany(2);
    clients[0]->Reset();
    ASSERT_TRUE(WaitFor([&] { return Count("disconnect ") == 1; }));
    EXPECT_EQ(Recorded().back(), "disconnect 0");
    clients[1]->Send("ping");
    EXPECT_EQ(clients[1]->Receive(5), std::string("ping\0", 5));
}

// Three clients readable at one wait: one step reads each, in turn after the one read last, and
// raises OnReadsDone once after them.
TEST_F(NetWin32Test, OneStepReadsEveryReadableSocketInTurn) {
    recordReadsDone = true;
    std::vector<std::unique_ptr<Client>> clients;
    onData = [&](const std::string& bytes, std::int32_t) {
        if (bytes == "go") {
            clients[2]->Send("from 2");
            clients[1]->Send("from 1");
            clients[0]->Send("from 0");
            EXPECT_TRUE(server->WaitUntilReadable({0, 1, 2}));
        }
    };
    Start();
    std::size_t start = 0;
    {
        // Each sends "in" first: the connect event comes from the server thread before the
        // connection thread takes the socket in, its data event after. The step that read the
        // last one ends with its reads-done; then nothing is under way.
        auto connected = ConnectMany(3, "in");
        ASSERT_TRUE(WaitFor([&] { return Count("data ") == 3 && events.back() == "reads done"; }));
        std::lock_guard lock(mutex);
        clients = std::move(connected);
        start = events.size();
    }
    clients[0]->Send("go");
    ASSERT_TRUE(WaitFor([&] { return events.size() >= start + 6; }));
    const Events seen = Recorded();
    EXPECT_EQ(Events(seen.begin() + static_cast<std::ptrdiff_t>(start), seen.end()),
              (Events{"data 0 go", "reads done", "data 1 from 1", "data 2 from 2", "data 0 from 0",
                      "reads done"}));
}

// A held connection keeps its bytes while the other one is served and still gets its replies;
// released, its bytes arrive.
TEST_F(NetWin32Test, HeldConnectionKeepsItsBytesWhileOthersAreServed) {
    std::uint64_t serial = 0;
    onData = [&](const std::string& bytes, std::int32_t id) {
        if (bytes == "hold me") {
            serial = server->ConnectionSerial(id);
            server->HoldReading(id, serial, true);
        } else if (id == 1) {
            server->SendText("served", id);
        }
    };
    Start();
    auto clients = ConnectMany(2);
    clients[0]->Send("hold me");
    ASSERT_TRUE(WaitFor([&] { return Count("data 0 ") == 1; }));
    std::uint64_t held = 0;
    {
        std::lock_guard lock(mutex);
        held = serial;
    }
    clients[0]->Send("kept back");
    clients[1]->Send("b");
    EXPECT_EQ(clients[1]->Receive(7), std::string("served\0", 7));
    EXPECT_TRUE(server->SendTextTo("still answered", 0, held));
    EXPECT_EQ(clients[0]->Receive(15), std::string("still answered\0", 15));
    {
        std::lock_guard lock(mutex);
        EXPECT_EQ(Count("data 0 "), 1u);
    }
    server->HoldReading(0, held, false);
    ASSERT_TRUE(WaitFor([&] { return Count("data 0 ") == 2; }));
    EXPECT_EQ(Recorded().back(), "data 0 kept back");
}

// WinSock is started by the program, once, asking for 1.1 (StartNetwork), and by nothing else: a
// layer that started it by itself on first use would hide a program that never did, or whose
// start failed.
TEST(StartNetworkWin32, OnlyTheProgramStartsWinSock) {
    EXPECT_EQ(kSocketErrorBeforeStart, WSANOTINITIALISED);
    winsock::WSADATA data;
    ASSERT_EQ(winsock::WSAStartup(0x0101, &data), 0);
    EXPECT_EQ(data.wVersion, 0x0101);
    const SOCKET s = winsock::socket(AF_INET, SOCK_STREAM, 0);
    EXPECT_NE(s, INVALID_SOCKET);
    winsock::closesocket(s);
}

// The wake-up pair of the network threads: signals coalesce, a wait ends at once on a signal.
TEST(WakePairWin32, SignalEndsAWaitAndSignalsCoalesce) {
    winsock::WakePair wake;
    ASSERT_TRUE(wake.Valid());
    for (int i = 0; i < 1000; ++i)
        wake.Signal();
    bool woken = false;
    const SOCKET none[1] = {wake.ReadDescriptor()};
    bool readable[1] = {false};
    EXPECT_EQ(winsock::WaitReadable({}, {}, 10'000'000, &wake, &woken), 0);
    EXPECT_TRUE(woken);
    EXPECT_FALSE(wake.Drain()) << "a thousand signals were one";
    EXPECT_EQ(winsock::WaitReadable(none, readable, 0, nullptr, nullptr), 0)
        << "nothing left unread";
    std::thread signaller([&] { wake.Signal(); });
    EXPECT_EQ(winsock::WaitReadable({}, {}, 10'000'000, &wake, &woken), 0);
    EXPECT_TRUE(woken);
    signaller.join();
}

// Another local process that connects to the pair's port before the pair's own writer is turned
// away: the pair takes its own connection all the same, and the stranger's is closed. A pair that
// took (or gave up on) the first connection would wake nobody, and every wait would run out.
TEST(WakePairWin32, AStrangerThatConnectsFirstIsTurnedAway) {
    std::vector<SOCKET> strangers;
    winsock::SetWakePairListenHook([&strangers](const sockaddr_in& listening) {
        const SOCKET stranger = winsock::socket(AF_INET, SOCK_STREAM, 0);
        EXPECT_EQ(winsock::connect(stranger, reinterpret_cast<const sockaddr*>(&listening),
                                   sizeof listening),
                  0);
        strangers.push_back(stranger);
    });
    winsock::WakePair wake;
    winsock::SetWakePairListenHook(nullptr);
    ASSERT_EQ(strangers.size(), 1u);
    ASSERT_TRUE(wake.Valid());

    std::thread signaller([&] { wake.Signal(); });
    EXPECT_TRUE(wake.Wait(10'000'000));
    signaller.join();

    // The stranger's connection ends: its read gives the end of the stream or a reset.
    ASSERT_EQ(winsock::WaitSocket(strangers[0], winsock::SocketWait::Read, 10'000'000), 1);
    char byte = 0;
    EXPECT_LE(winsock::recv(strangers[0], &byte, 1, 0), 0);
    winsock::closesocket(strangers[0]);
}

}  // namespace
}  // namespace kelvo
