// The TCP server and its connection thread on real loopback clients. The test's main thread is
// the main thread: it pumps queued calls, so the client events run on it as in the program.
#include "net/ZnTcpIpcUdpServer.h"

#include <arpa/inet.h>
#include <dirent.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <csignal>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <iterator>
#include <memory>
#include <mutex>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "platform/core/SysUtils.h"
#include "platform/threads/MainThread.h"
#include "tests/support/Pump.h"

namespace kelvo {
namespace {

using namespace std::chrono_literals;
constexpr auto kDeadline = 20s;

bool PumpUntil(const std::function<bool()>& done) {
    return test::PumpUntil(done, kDeadline);
}

int OpenDescriptors() {
    int count = 0;
    if (DIR* dir = ::opendir("/proc/self/fd")) {
        while (::readdir(dir) != nullptr) {
            ++count;
        }
        ::closedir(dir);
    }
    return count;
}

// A panel program's end of a connection: a plain blocking socket.
class Client {
  public:
    explicit Client(std::uint16_t port) : fd_(::socket(AF_INET, SOCK_STREAM, 0)) {
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_port = htons(port);
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        connected_ = ::connect(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
    }
    ~Client() { Close(); }
    Client(const Client&) = delete;
    Client& operator=(const Client&) = delete;

    bool Connected() const { return connected_; }

    void Send(const std::string& bytes) {
        ASSERT_EQ(::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL),
                  static_cast<ssize_t>(bytes.size()))
            << std::strerror(errno);
    }

    // Waits for exactly `count` bytes (less when the server closes or the deadline passes),
    // serving queued calls meanwhile: the reply comes from a handler on this thread.
    std::string Receive(std::size_t count) {
        std::string bytes;
        const auto deadline = std::chrono::steady_clock::now() + kDeadline;
        while (bytes.size() < count && std::chrono::steady_clock::now() < deadline) {
            CheckSynchronize();
            pollfd p{fd_, POLLIN, 0};
            if (::poll(&p, 1, 5) <= 0) {
                continue;
            }
            char chunk[4096];
            const ssize_t got = ::recv(fd_, chunk, std::min(sizeof chunk, count - bytes.size()), 0);
            if (got <= 0) {
                break;
            }
            bytes.append(chunk, static_cast<std::size_t>(got));
        }
        return bytes;
    }

    // True when the server closes the connection (end of stream) within the deadline.
    bool WaitClosedByServer() {
        pollfd p{fd_, POLLIN, 0};
        if (::poll(&p, 1, static_cast<int>(std::chrono::milliseconds(kDeadline).count())) <= 0) {
            return false;
        }
        char byte;
        return ::recv(fd_, &byte, 1, 0) <= 0;
    }

    std::uint16_t LocalPort() const {
        sockaddr_in address{};
        socklen_t length = sizeof address;
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&address), &length);
        return ntohs(address.sin_port);
    }

    void Close() {
        if (fd_ >= 0) {
            ::close(fd_);
            fd_ = -1;
        }
    }

    // Closes with a reset instead of an orderly end.
    void Reset() {
        linger hard{1, 0};
        ::setsockopt(fd_, SOL_SOCKET, SO_LINGER, &hard, sizeof hard);
        Close();
    }

  private:
    int fd_;
    bool connected_ = false;
};

// A socket that counts its own end, to see when a slot's old socket is freed.
std::atomic<int> freedSockets{0};
class CountingSocket : public TZnIpSocket {
  public:
    using TZnIpSocket::TZnIpSocket;
    ~CountingSocket() override { ++freedSockets; }
};

// The server with a look at its insides for the tests: the bound port, the listening socket's
// identity at each step, the connection thread's state.
class TestServer : public TZnTcpServer {
  public:
    ~TestServer() override { Destroy(); }

    std::uint16_t BoundPort() const {
        sockaddr_in address{};
        socklen_t length = sizeof address;
        ::getsockname(static_cast<int>(Listener->GetHandle()),
                      reinterpret_cast<sockaddr*>(&address), &length);
        return ntohs(address.sin_port);
    }
    bool ConnThreadSuspended() const { return ConnThread->Suspended(); }
    // The receive buffers the server's sockets hold, in bytes. Only inside an event handler,
    // while the connection thread waits.
    std::int64_t BufferBytesHeld() const {
        std::int64_t bytes = 0;
        for (std::int32_t i = 0; i < ConnThread->ActiveSockets->Count(); ++i) {
            bytes += ConnThread->ActiveSockets->Items(i)->BufferSize();
        }
        return bytes;
    }
    std::uint64_t ConnWaitsTimedOut() const { return ConnThread->WaitsTimedOut(); }
    // Ends both threads as the destructor does, and leaves the object to look at.
    void EndThreads() {
        Destroy();
        ConnThread->Destroy();
    }

    // The inode of the listening socket at the start of each step (server thread).
    std::vector<ino_t> ListenerAtStep() {
        std::lock_guard guard(stepsMutex_);
        return listenerAtStep_;
    }

    bool countSockets = false;
    // The connection thread's timed-out waits when the last connection was accepted, before it
    // was handed over.
    std::atomic<std::uint64_t> connTimeoutsAtAccept{0};

  protected:
    void Step() override {
        struct stat info {};
        if (::fstat(static_cast<int>(Listener->GetHandle()), &info) == 0) {
            std::lock_guard guard(stepsMutex_);
            listenerAtStep_.push_back(info.st_ino);
        }
        TZnTcpServer::Step();
    }

    void AcceptClient() override {
        connTimeoutsAtAccept = ConnThread->WaitsTimedOut();
        if (!countSockets) {
            TZnTcpServer::AcceptClient();
            return;
        }
        const SOCKET accepted = Listener->Accept();
        if (accepted == INVALID_SOCKET) {
            return;
        }
        auto socket = std::make_unique<CountingSocket>(this);
        socket->SetHandle(accepted);
        ConnThread->AddPending(std::move(socket));
        if (ConnThread->Suspended()) {
            ConnThread->Resume();
        }
    }

  private:
    std::mutex stepsMutex_;
    std::vector<ino_t> listenerAtStep_;
};

// An owning list frees a socket whenever it leaves (replaced, deleted, cleared, list gone),
// except when it is extracted; a list that does not own its sockets never frees one.
TEST(ZnConnRecListTest, OwningListFreesWhatLeavesIt) {
    const int start = freedSockets.load();
    const auto freed = [start] { return freedSockets.load() - start; };
    auto extracted = std::unique_ptr<TZnIpSocket>();
    {
        TZnConnRecList list(true);
        for (int i = 0; i < 4; ++i) {
            EXPECT_EQ(list.Add(std::make_unique<CountingSocket>(nullptr)), i);
        }
        list.SetItems(0, std::make_unique<CountingSocket>(nullptr));
        EXPECT_EQ(freed(), 1);
        list.Delete(1);
        EXPECT_EQ(freed(), 2);
        extracted = list.Extract(0);
        EXPECT_EQ(freed(), 2);
        EXPECT_EQ(list.Count(), 2);
        EXPECT_THROW(list.Items(2), Exception);
    }
    EXPECT_EQ(freed(), 4);
    extracted.reset();
    EXPECT_EQ(freed(), 5);

    // Lives on the stack: a list that freed it would crash here.
    CountingSocket kept(nullptr);
    {
        TZnConnRecList borrowed(false);
        borrowed.Add(std::unique_ptr<TZnIpSocket>(&kept));
        borrowed.Delete(0);
        borrowed.Add(std::unique_ptr<TZnIpSocket>(&kept));
    }
    EXPECT_EQ(freed(), 5);
}

// A started server on an ephemeral port whose events are written down as texts, in order.
class ServerTest : public ::testing::Test {
  protected:
    void SetUp() override {
        descriptorsBeforeServer = OpenDescriptors();
        server = std::make_unique<TestServer>();
        server->SetPort("0");
        server->OnClientConnect = [this](std::int32_t id) {
            events.push_back("connect " + IntToStr(id));
            {
                std::lock_guard guard(seenMutex_);
                ++connectsSeen_;
            }
            seenChanged_.notify_all();
            if (onConnect) {
                onConnect(id);
            }
        };
        server->OnClientDisconnect = [this](std::int32_t id) {
            events.push_back("disconnect " + IntToStr(id));
            if (onDisconnect) {
                onDisconnect(id);
            }
        };
        server->OnClientData = [this](const std::uint8_t* buffer, std::int32_t length,
                                      std::int32_t id) {
            const std::string bytes(reinterpret_cast<const char*>(buffer),
                                    static_cast<std::size_t>(length));
            events.push_back("data " + IntToStr(id) + " " + bytes);
            if (onData) {
                onData(bytes, id);
            }
        };
        server->OnLog = [this](const std::string& text) { logged.push_back(text); };
    }

    // The server goes before the records its handlers write to; the per-test hooks go first,
    // since they may refer to the test body's locals, which are gone by now.
    void TearDown() override {
        onConnect = nullptr;
        onDisconnect = nullptr;
        onData = nullptr;
        server.reset();
    }

    void Start() {
        server->Start();
        port = server->BoundPort();
        ASSERT_NE(port, 0);
    }

    std::unique_ptr<Client> Connect() {
        auto client = std::make_unique<Client>(port);
        EXPECT_TRUE(client->Connected());
        return client;
    }

    // Connects `count` clients from another thread while this one serves the events; each
    // sends `first` (when not empty) at once. At most a few connections are ever waiting to be
    // taken in, as the listening backlog is only 5: a flood beyond it has its connection
    // requests dropped and retried by the client's kernel seconds later.
    std::vector<std::unique_ptr<Client>> ConnectMany(
        int count, const std::function<std::string(int)>& first = {}) {
        const int before = ConnectsSeen();
        auto connecting = std::async(std::launch::async, [this, count, before, first] {
            std::vector<std::unique_ptr<Client>> clients;
            for (int i = 0; i < count; ++i) {
                if (!WaitConnectsSeen(before + i - kInFlight)) {
                    break;
                }
                clients.push_back(std::make_unique<Client>(port));
                if (first) {
                    clients.back()->Send(first(i));
                }
            }
            return clients;
        });
        EXPECT_TRUE(PumpUntil([&] {
            return connecting.wait_for(0s) == std::future_status::ready &&
                   ConnectsSeen() == before + count;
        }));
        return connecting.get();
    }

    static constexpr int kInFlight = 4;

    // Connect events so far; read by connecting threads.
    int ConnectsSeen() {
        std::lock_guard guard(seenMutex_);
        return connectsSeen_;
    }
    bool WaitConnectsSeen(int count) {
        std::unique_lock guard(seenMutex_);
        return seenChanged_.wait_for(guard, kDeadline, [&] { return connectsSeen_ >= count; });
    }

    std::size_t Count(const std::string& prefix) const {
        std::size_t n = 0;
        for (const std::string& e : events) {
            n += e.rfind(prefix, 0) == 0 ? 1 : 0;
        }
        return n;
    }

    bool WaitEvents(std::size_t count) {
        return PumpUntil([this, count] { return events.size() >= count; });
    }

    int descriptorsBeforeServer = 0;
    std::unique_ptr<TestServer> server;
    std::uint16_t port = 0;
    std::vector<std::string> events;
    std::vector<std::string> logged;
    std::function<void(std::int32_t)> onConnect;
    std::function<void(std::int32_t)> onDisconnect;
    std::function<void(const std::string&, std::int32_t)> onData;

  private:
    std::mutex seenMutex_;
    std::condition_variable seenChanged_;
    int connectsSeen_ = 0;
};

using Events = std::vector<std::string>;

TEST_F(ServerTest, ClientIdsAreSlotsWithTheLowestClosedOneReused) {
    Start();
    std::string address;
    onConnect = [&](std::int32_t id) {
        if (id == 0) {
            address = server->GetClientAddress(id);
        }
    };
    auto first = Connect();
    ASSERT_TRUE(WaitEvents(1));
    auto second = Connect();
    ASSERT_TRUE(WaitEvents(2));
    first->Close();
    ASSERT_TRUE(WaitEvents(3));
    auto third = Connect();
    ASSERT_TRUE(WaitEvents(4));
    EXPECT_EQ(events, (Events{"connect 0", "connect 1", "disconnect 0", "connect 0"}));
    EXPECT_EQ(address, "127.0.0.1");
}

TEST_F(ServerTest, ConnectThenCloseGivesBothEventsWithOneId) {
    Start();
    Connect()->Close();
    ASSERT_TRUE(WaitEvents(2));
    EXPECT_EQ(events, (Events{"connect 0", "disconnect 0"}));
}

// The reply is the text and one NUL byte, sent from inside the data handler.
TEST_F(ServerTest, SendTextSendsTheTextAndOneNul) {
    Start();
    std::vector<bool> sent;
    onData = [&](const std::string& bytes, std::int32_t id) {
        sent.push_back(server->SendText(bytes == "empty" ? "" : "1234", id));
    };
    auto client = Connect();
    client->Send("empty");
    EXPECT_EQ(client->Receive(1), std::string(1, '\0'));
    client->Send("four");
    EXPECT_EQ(client->Receive(5), std::string("1234\0", 5));
    EXPECT_EQ(sent, (std::vector<bool>{true, true}));
}

// Inside the handlers: a closed slot and a slot number past the list raise their messages.
TEST_F(ServerTest, SendTextToAClosedOrUnknownIdRaises) {
    Start();
    std::vector<std::string> errors;
    const auto tryBoth = [&](std::int32_t id) {
        for (std::int32_t target : {id, 2 /* the number of slots */, -1}) {
            try {
                server->SendText("x", target);
                errors.push_back("sent");
            } catch (const Exception& error) {
                errors.push_back(error.Message());
            }
        }
        try {
            server->GetClientAddress(id);
        } catch (const Exception& error) {
            errors.push_back(error.Message());
        }
    };
    onDisconnect = tryBoth;
    auto first = Connect();
    ASSERT_TRUE(WaitEvents(1));
    auto second = Connect();
    ASSERT_TRUE(WaitEvents(2));
    second->Close();
    ASSERT_TRUE(WaitEvents(3));
    EXPECT_EQ(errors, (std::vector<std::string>{
                          "Connection is closed for descr: 1",
                          "Invalid descriptor (out of bounds)",
                          "Invalid descriptor (out of bounds)",
                          "Connection is closed for descr: 1",
                      }));
}

// A handler's exception goes to OnLog (when assigned) and the server carries on.
TEST_F(ServerTest, RaisingHandlerDoesNotStopTheServer) {
    Start();
    onData = [&](const std::string& bytes, std::int32_t id) {
        if (bytes == "fail") {
            throw Exception("handler broke");
        }
        server->SendText("ok", id);
    };
    auto client = Connect();
    client->Send("fail");
    ASSERT_TRUE(PumpUntil([&] { return !logged.empty(); }));
    EXPECT_EQ(logged, std::vector<std::string>{"Exception message: handler broke"});
    server->OnLog = nullptr;
    client->Send("fail");
    ASSERT_TRUE(WaitEvents(3));
    client->Send("again");
    EXPECT_EQ(client->Receive(3), std::string("ok\0", 3));
}

TEST_F(ServerTest, StartTwiceAndStartWithoutPort) {
    Start();
    server->Start();  // already running: nothing
    auto client = Connect();
    ASSERT_TRUE(WaitEvents(1));

    TestServer unset;
    try {
        unset.Start();
        ADD_FAILURE() << "no exception";
    } catch (const Exception& error) {
        EXPECT_EQ(error.Message(), "Server-port not set");
    }
    EXPECT_TRUE(unset.Suspended());
}

// A port held by another program: Start raises and the server thread stays suspended.
TEST_F(ServerTest, PortHeldElsewhereMakesStartRaise) {
    const int holder = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    ASSERT_EQ(::bind(holder, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    ASSERT_EQ(::listen(holder, 1), 0);
    socklen_t length = sizeof address;
    ::getsockname(holder, reinterpret_cast<sockaddr*>(&address), &length);
    server->SetPort(IntToStr(ntohs(address.sin_port)));
    try {
        server->Start();
        ADD_FAILURE() << "no exception";
    } catch (const Exception& error) {
        EXPECT_EQ(error.Message(), "Address already in use");
    }
    EXPECT_TRUE(server->Suspended());
    ::close(holder);
}

// A port text that the listener reports in another form (blanks around it) never matches, so
// every step opens the listening socket anew.
TEST_F(ServerTest, PortTextInAnotherFormReopensTheListenerEveryStep) {
    server->SetPort(" 0 ");
    server->Start();  // the listener is the server thread's from now on: no look at its port
    ASSERT_TRUE(PumpUntil([&] { return server->ListenerAtStep().size() >= 3; }));
    const std::vector<ino_t> seen = server->ListenerAtStep();
    EXPECT_EQ(std::set<ino_t>(seen.begin(), seen.begin() + 3).size(), 3u);
}

TEST_F(ServerTest, DestroyNeverStartedServer) {
    server.reset();  // runs its thread briefly and ends
    EXPECT_TRUE(events.empty());
}

// Destruction closes open connections without disconnect events, and leaves no descriptor of
// the server's behind.
TEST_F(ServerTest, DestroyWithAClientConnected) {
    Start();
    auto client = Connect();
    ASSERT_TRUE(WaitEvents(1));
    server.reset();
    EXPECT_TRUE(client->WaitClosedByServer());
    EXPECT_EQ(events, Events{"connect 0"});
    client.reset();
    EXPECT_EQ(OpenDescriptors(), descriptorsBeforeServer);
}

// Destroying a server whose threads both wait (on the listening socket, on an idle connection)
// cuts both waits short: neither runs into its one-second limit. A natural time-out could only
// slip in within the microseconds between reading the counts and the terminate request.
TEST_F(ServerTest, DestroyCutsShortTheWaitsOfBothThreads) {
    Start();
    auto client = Connect();
    ASSERT_TRUE(WaitEvents(1));
    const std::uint64_t serverTimeouts = server->WaitsTimedOut();
    const std::uint64_t connTimeouts = server->ConnWaitsTimedOut();
    server->EndThreads();
    EXPECT_EQ(server->WaitsTimedOut(), serverTimeouts);
    EXPECT_EQ(server->ConnWaitsTimedOut(), connTimeouts);
    EXPECT_EQ(server->LogText(), "ended");
}

// The connection thread waits in a data event when the main thread starts destroying the
// server: the destruction's wait runs the event, so nothing locks up.
TEST_F(ServerTest, DestroyWhileAnEventWaitsForTheMainThread) {
    Start();
    bool replied = false;
    TestServer* serving = server.get();  // server.reset() empties the pointer before it waits
    onData = [&](const std::string&, std::int32_t id) { replied = serving->SendText("bye", id); };
    auto client = Connect();
    ASSERT_TRUE(WaitEvents(1));
    client->Send("hi");
    ASSERT_TRUE(WaitForSynchronize(kDeadline));
    server.reset();  // no pumping before: only the destruction's wait serves the event
    EXPECT_EQ(events, (Events{"connect 0", "data 0 hi"}));
    EXPECT_TRUE(replied);
    EXPECT_EQ(client->Receive(4), std::string("bye\0", 4));
}

// Two clients with data waiting at once are served one per step, in turn: after client 0 has been
// served, client 1 comes before client 0 again.
TEST_F(ServerTest, TwoClientsSendingAtOnceAreServedInTurn) {
    Start();
    auto clients = ConnectMany(2);
    std::unique_ptr<Client>* byId[2] = {&clients[0], &clients[1]};
    onData = [&](const std::string& bytes, std::int32_t) {
        if (bytes == "go") {
            // The connection thread waits for this handler: both arrive before it looks again.
            (*byId[1])->Send("from 1");
            (*byId[0])->Send("from 0");
        }
    };
    (*byId[0])->Send("go");
    ASSERT_TRUE(WaitEvents(5));
    EXPECT_EQ(Events(events.begin() + 2, events.end()),
              (Events{"data 0 go", "data 1 from 1", "data 0 from 0"}));
}

TEST_F(ServerTest, SendThenCloseGivesDataThenDisconnect) {
    Start();
    auto client = Connect();
    client->Send("last words");
    client->Close();
    ASSERT_TRUE(WaitEvents(3));
    EXPECT_EQ(events, (Events{"connect 0", "data 0 last words", "disconnect 0"}));
}

// A client that connects while the only other one is silent is taken in at once and its first
// request read at once: the hand-over cuts short the connection thread's wait instead of leaving
// the new socket until that wait runs out.
TEST_F(ServerTest, ConnectBesideAnIdleClientIsServedWithoutWaitingOut) {
    Start();
    auto idle = Connect();
    ASSERT_TRUE(WaitEvents(1));
    std::uint64_t atConnect = 0;
    std::uint64_t atData = 0;
    onConnect = [&](std::int32_t) { atConnect = server->ConnWaitsTimedOut(); };
    onData = [&](const std::string&, std::int32_t id) {
        atData = server->ConnWaitsTimedOut();
        server->SendText("ok", id);
    };
    auto second = Connect();
    second->Send("first");
    EXPECT_EQ(second->Receive(3), std::string("ok\0", 3));
    EXPECT_EQ(events, (Events{"connect 0", "connect 1", "data 1 first"}));
    // Time-outs of the idle client's waits before the hand-over don't count; one after it
    // would be the new client waiting out the second.
    EXPECT_EQ(atConnect, server->connTimeoutsAtAccept.load());
    EXPECT_EQ(atData, server->connTimeoutsAtAccept.load());
}

// When the last client has gone the connection thread sleeps; the next connection wakes it and
// takes the lowest closed slot.
TEST_F(ServerTest, LastClientLeavesThenANewOneWakesTheThread) {
    Start();
    auto clients = ConnectMany(2);
    clients[1]->Close();
    clients[0]->Close();
    ASSERT_TRUE(WaitEvents(4));
    ASSERT_TRUE(PumpUntil([&] { return server->ConnThreadSuspended(); }));
    onData = [&](const std::string&, std::int32_t id) { server->SendText("awake", id); };
    auto next = Connect();
    next->Send("?");
    EXPECT_EQ(next->Receive(6), std::string("awake\0", 6));
    EXPECT_EQ(events.at(4), "connect 0");
}

// A new connection in a closed slot frees the socket object that held it, before its connect.
TEST_F(ServerTest, SlotReuseFreesTheOldSocket) {
    server->countSockets = true;
    Start();
    auto clients = ConnectMany(3);
    clients[1]->Close();
    ASSERT_TRUE(WaitEvents(4));
    const int freedBefore = freedSockets.load();
    int freedAtConnect = -1;
    onConnect = [&](std::int32_t) { freedAtConnect = freedSockets.load() - freedBefore; };
    auto next = Connect();
    ASSERT_TRUE(WaitEvents(5));
    EXPECT_EQ(events.back(), "connect 1");
    EXPECT_EQ(freedAtConnect, 1);
}

// Counting runs over open connections only: ids 0 and 2 open, 1 closed.
TEST_F(ServerTest, CountingByOrdinalSkipsClosedSlots) {
    Start();
    auto clients = ConnectMany(3);
    std::vector<std::string> seen;
    onDisconnect = [&](std::int32_t) {
        seen.push_back(IntToStr(server->GetConnectionCount()));
        seen.push_back(server->GetConnectionAddress(1));
        seen.push_back(server->GetConnectionPort(1));
        for (std::int32_t ordinal : {2, -1}) {
            try {
                server->GetConnectionPort(ordinal);
            } catch (const Exception& error) {
                seen.push_back(error.Message());
            }
        }
    };
    clients[1]->Close();
    ASSERT_TRUE(WaitEvents(4));
    EXPECT_EQ(seen, (std::vector<std::string>{"2", "127.0.0.1", IntToStr(clients[2]->LocalPort()),
                                              "Invalid index (out of bounds)",
                                              "Invalid index (out of bounds)"}));
}

// More connections than one descriptor set held: every one of them is read and answered.
TEST_F(ServerTest, MoreThan64ConnectionsAreAllServed) {
    constexpr int kClients = 70;
    Start();
    onData = [&](const std::string& bytes, std::int32_t id) { server->SendText(bytes, id); };
    auto clients = ConnectMany(kClients, [](int i) { return "client " + IntToStr(i); });
    ASSERT_EQ(clients.size(), static_cast<std::size_t>(kClients));
    for (int i = 0; i < kClients; ++i) {
        const std::string text = "client " + IntToStr(i);
        EXPECT_EQ(clients[static_cast<std::size_t>(i)]->Receive(text.size() + 1),
                  text + std::string(1, '\0'))
            << "client " << i;
    }
    // The ones beyond the first 64 are read again later, not just once.
    for (int i = kClients - 1; i >= 60; --i) {
        clients[static_cast<std::size_t>(i)]->Send("again");
        EXPECT_EQ(clients[static_cast<std::size_t>(i)]->Receive(6), std::string("again\0", 6));
    }
}

// A reply to a client that has reset fails: the connection is closed and its disconnect event
// runs inside the data handler, once; the server goes on serving others.
TEST_F(ServerTest, FailedReplyDisconnectsInsideTheHandler) {
    Start();
    auto clients = ConnectMany(2);
    std::vector<std::string> inside;
    onData = [&](const std::string& bytes, std::int32_t id) {
        if (bytes == "reset me") {
            clients[0]->Reset();
            inside.push_back(server->SendText("too late", id) ? "sent" : "not sent");
            inside.push_back(events.back());
        } else {
            server->SendText("fine", id);
        }
    };
    clients[0]->Send("reset me");
    ASSERT_TRUE(PumpUntil([&] { return inside.size() == 2; }));
    EXPECT_EQ(inside, (std::vector<std::string>{"not sent", "disconnect 0"}));
    EXPECT_EQ(logged,
              std::vector<std::string>{"TcpSend went wrong, Message: Connection reset by peer"});
    clients[1]->Send("still there?");
    EXPECT_EQ(clients[1]->Receive(5), std::string("fine\0", 5));
    EXPECT_EQ(Count("disconnect "), 1u);
}

// Busy clients on one port, each asking again as soon as it is served, are served in turn: every
// round of as many events as there are clients reaches each of them once. Taking the lowest
// readable id first would serve client 0 for ever.
TEST_F(ServerTest, BusyClientsAreServedInTurn) {
    constexpr int kClients = 64;
    constexpr std::size_t kRounds = 3;
    Start();
    auto clients = ConnectMany(kClients);
    std::vector<std::int32_t> served;
    onData = [&](const std::string& bytes, std::int32_t id) {
        if (bytes == "go") {
            // The connection thread waits for this handler: every client is readable before it
            // looks again.
            for (auto& client : clients) {
                client->Send("busy");
            }
            return;
        }
        served.push_back(id);
        if (served.size() < kRounds * kClients) {
            clients[static_cast<std::size_t>(id)]->Send("again");
        }
    };
    clients[0]->Send("go");
    ASSERT_TRUE(PumpUntil([&] { return served.size() >= kRounds * kClients; }));
    for (std::size_t round = 0; round < kRounds; ++round) {
        const auto first = served.begin() + static_cast<std::ptrdiff_t>(round * kClients);
        EXPECT_EQ(std::set<std::int32_t>(first, first + kClients).size(),
                  static_cast<std::size_t>(kClients))
            << "round " << round;
    }
}

// Bursts from many connections are read a bounded piece at a time, and no socket keeps its
// receive buffer after its data event: neither while it stays open nor once it has closed.
TEST_F(ServerTest, BurstsAreReadInBoundedPiecesAndNoBufferOutlivesItsEvent) {
    constexpr int kClients = 40;
    constexpr std::size_t kBurst = 256 * 1024;
    Start();
    std::size_t total = 0;
    std::int32_t largest = 0;
    std::int64_t heldAtProbe = -1;
    onData = [&](const std::string& bytes, std::int32_t) {
        if (bytes == "probe") {
            heldAtProbe = server->BufferBytesHeld() - static_cast<std::int64_t>(bytes.size());
            return;
        }
        total += bytes.size();
        largest = std::max(largest, static_cast<std::int32_t>(bytes.size()));
    };
    const std::string burst(kBurst, 'b');
    auto clients = ConnectMany(kClients);
    auto bursting = std::async(std::launch::async, [&] {
        for (auto& client : clients) {
            client->Send(burst);
        }
    });
    ASSERT_TRUE(PumpUntil([&] {
        return bursting.wait_for(0s) == std::future_status::ready && total == kClients * kBurst;
    }));
    EXPECT_LE(largest, kMaxReceive);

    auto probe = Connect();
    probe->Send("probe");
    ASSERT_TRUE(PumpUntil([&] { return heldAtProbe >= 0; }));
    EXPECT_EQ(heldAtProbe, 0) << "held by open connections";

    clients.clear();
    ASSERT_TRUE(
        PumpUntil([&] { return Count("disconnect ") == static_cast<std::size_t>(kClients); }));
    heldAtProbe = -1;
    probe->Send("probe");
    ASSERT_TRUE(PumpUntil([&] { return heldAtProbe >= 0; }));
    EXPECT_EQ(heldAtProbe, 0) << "held by closed connections";
}

// CPU seconds (user + system) that process `pid` has used so far.
double CpuSeconds(pid_t pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
    const std::string stat((std::istreambuf_iterator<char>(in)), {});
    // The fields after the command name (which may hold blanks) start after its parenthesis;
    // user and system time are the 14th and 15th.
    std::istringstream fields(stat.substr(stat.rfind(')') + 2));
    std::string field;
    long ticks = 0;
    for (int i = 3; i <= 15 && fields >> field; ++i) {
        if (i >= 14) {
            ticks += std::stol(field);
        }
    }
    return static_cast<double>(ticks) / static_cast<double>(::sysconf(_SC_CLK_TCK));
}

std::size_t DescriptorsOf(pid_t pid) {
    const auto dir = std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/fd");
    return static_cast<std::size_t>(std::distance(dir, std::filesystem::directory_iterator()));
}

// An echo server in a child process (forked while this process has one thread) whose descriptor
// limit, hard limit included, leaves room for three more connections. Its port comes back
// through a pipe; it serves until it is killed.
pid_t StartStarvedEchoServer(std::uint16_t& port) {
    int pipeFds[2];
    if (::pipe(pipeFds) != 0) {
        return -1;
    }
    const pid_t child = ::fork();
    if (child != 0) {
        ::close(pipeFds[1]);
        if (::read(pipeFds[0], &port, sizeof port) != static_cast<ssize_t>(sizeof port)) {
            port = 0;
        }
        ::close(pipeFds[0]);
        return child;
    }
    ::close(pipeFds[0]);
    SetMainThread();
    TestServer server;
    server.SetPort("0");
    server.OnClientData = [&](const std::uint8_t* buffer, std::int32_t length, std::int32_t id) {
        server.SendText(
            std::string(reinterpret_cast<const char*>(buffer), static_cast<std::size_t>(length)),
            id);
    };
    server.Start();
    const rlimit few{DescriptorsOf(::getpid()) + 3, DescriptorsOf(::getpid()) + 3};
    const std::uint16_t bound = server.BoundPort();
    if (::setrlimit(RLIMIT_NOFILE, &few) != 0 ||
        ::write(pipeFds[1], &bound, sizeof bound) != static_cast<ssize_t>(sizeof bound)) {
        ::_exit(1);
    }
    for (;;) {
        WaitForSynchronize(1s);
        CheckSynchronize();
    }
}

// A connect flood against a server that is out of descriptors: accepting fails, the server
// thread backs off instead of retrying the pending connection at once (its CPU is measured
// beside a spinning thread of this process, which such a retry loop would match on any machine
// load), and once the flood has gone it serves again.
TEST(ServerUnderDescriptorFlood, BacksOffAndServesAgain) {
#if defined(__SANITIZE_ADDRESS__)
    // The undefined-behaviour checks read the process's memory map to judge an object's type;
    // with every descriptor taken they cannot, report a false type error and start a symbolizer,
    // which takes the descriptors the server is waiting for.
    GTEST_SKIP() << "the sanitizer runtime needs descriptors that this test takes away";
#endif
    std::uint16_t port = 0;
    const pid_t child = StartStarvedEchoServer(port);
    ASSERT_GT(child, 0);
    const auto reap = [child] {
        ::kill(child, SIGKILL);
        ::waitpid(child, nullptr, 0);
    };
    if (port == 0) {
        reap();
        FAIL() << "the child server did not start";
    }
    const std::size_t idle = DescriptorsOf(child);

    // Connections whose side never closes, opened without waiting on each: the server takes
    // three, the next ones wait in its listening queue.
    std::vector<int> flood;
    for (int i = 0; i < 20; ++i) {
        const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_port = htons(port);
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        (void)::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
        flood.push_back(fd);
    }
    EXPECT_TRUE(PumpUntil([&] { return DescriptorsOf(child) >= idle + 3; }));

    // An observation window, not a wait for an event.
    std::atomic<bool> spinning{true};
    double spinnerSeconds = 0;
    std::thread spinner([&] {
        while (spinning.load(std::memory_order_relaxed)) {
        }
        timespec used{};
        ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &used);
        spinnerSeconds = static_cast<double>(used.tv_sec) + static_cast<double>(used.tv_nsec) / 1e9;
    });
    const double before = CpuSeconds(child);
    std::this_thread::sleep_for(2s);
    const double used = CpuSeconds(child) - before;
    spinning = false;
    spinner.join();
    EXPECT_LT(used, 0.2 * spinnerSeconds)
        << "server CPU seconds " << used << " beside a spinning thread's " << spinnerSeconds;

    for (int fd : flood) {
        ::close(fd);
    }
    {
        Client client(port);
        EXPECT_TRUE(client.Connected());
        client.Send("again");
        EXPECT_EQ(client.Receive(6), std::string("again\0", 6));
    }
    reap();
}

// A large payload arrives whole and in order, in as many data events as it takes.
TEST_F(ServerTest, LargePayloadArrivesWholeAndInOrder) {
    Start();
    std::string received;
    onData = [&](const std::string& bytes, std::int32_t) { received += bytes; };
    auto client = Connect();
    std::string payload(4 << 20, '\0');
    for (std::size_t i = 0; i < payload.size(); ++i) {
        payload[i] = static_cast<char>('a' + i % 26);
    }
    auto sending = std::async(std::launch::async, [&] { client->Send(payload); });
    ASSERT_TRUE(PumpUntil([&] { return received.size() >= payload.size(); }));
    sending.get();
    EXPECT_TRUE(received == payload);
}

// Clients that come and go in numbers, some sending first, some resetting: every one gets its
// connect and its disconnect, and no descriptor is left behind.
TEST_F(ServerTest, ChurnLeavesNoDescriptorBehind) {
    constexpr int kRounds = 200;
    Start();
    auto churn = std::async(std::launch::async, [this] {
        for (int i = 0; i < kRounds; ++i) {
            if (!WaitConnectsSeen(i - kInFlight)) {
                return;
            }
            Client client(port);
            if (i % 3 == 1) {
                client.Send("request,4,1");
            }
            if (i % 3 == 2) {
                client.Reset();
            }
        }
    });
    ASSERT_TRUE(PumpUntil([&] {
        return churn.wait_for(0s) == std::future_status::ready &&
               Count("disconnect ") == static_cast<std::size_t>(kRounds);
    }));
    EXPECT_EQ(Count("connect "), static_cast<std::size_t>(kRounds));
    server.reset();
    EXPECT_EQ(OpenDescriptors(), descriptorsBeforeServer);
}

}  // namespace
}  // namespace kelvo
