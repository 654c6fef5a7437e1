// The TCP server and its connection thread on real loopback clients. The client events run on the
// server's own threads, as in the program; the test's main thread is the main thread, to which
// the server posts its log texts.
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
#include <exception>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <iterator>
#include <memory>
#include <mutex>
#include <set>
#include <sstream>
#include <stdexcept>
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

    // Waits for exactly `count` bytes (less when the server closes or the deadline passes).
    std::string Receive(std::size_t count) {
        std::string bytes;
        const auto deadline = std::chrono::steady_clock::now() + kDeadline;
        while (bytes.size() < count) {
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                deadline - std::chrono::steady_clock::now());
            pollfd p{fd_, POLLIN, 0};
            if (left.count() <= 0 || ::poll(&p, 1, static_cast<int>(left.count())) <= 0) {
                break;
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
    // The receive buffers the server's sockets hold, in bytes. Only inside a data handler (on the
    // connection thread).
    std::int64_t BufferBytesHeld() const {
        std::int64_t bytes = 0;
        for (std::int32_t i = 0; i < ConnThread->ActiveSockets->Count(); ++i) {
            bytes += ConnThread->ActiveSockets->Items(i)->BufferSize();
        }
        return bytes;
    }
    std::uint64_t ConnWaitsTimedOut() const { return ConnThread->WaitsTimedOut(); }
    // The descriptor of the client id's connection on the server's side. Only inside a handler
    // on the connection thread; it stays valid while that connection is open.
    int HandleOf(std::int32_t id) const {
        return static_cast<int>(ConnThread->ActiveSockets->Items(id)->GetHandle());
    }
    // Waits until the client ids' sockets have bytes for the server to read: what a client sends
    // reaches the server's socket a moment later, not always before its send returns. Only
    // inside a handler on the connection thread.
    bool WaitUntilReadable(const std::vector<std::int32_t>& ids) const {
        for (std::int32_t id : ids) {
            if (!WaitReadable(HandleOf(id))) {
                return false;
            }
        }
        return true;
    }
    static bool WaitReadable(int fd) {
        pollfd p{fd, POLLIN, 0};
        return ::poll(&p, 1, static_cast<int>(std::chrono::milliseconds(kDeadline).count())) == 1;
    }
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
        const std::int32_t id = ConnThread->Reserve("127.0.0.1");
        if (OnClientConnect) {
            OnClientConnect(id);
        }
        ConnThread->AddPending(std::move(socket), id);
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

using Events = std::vector<std::string>;

// A started server on an ephemeral port whose events are written down as texts, in order. The
// events run on the server's threads: every record, and every per-test hook, is taken under the
// fixture's mutex (recursive: a failed reply raises the disconnect inside the data handler), and
// each record wakes the test's main thread, which waits on it with a deadline. Log texts come to
// the main thread as queued calls, so waiting pumps them.
class ServerTest : public ::testing::Test {
  protected:
    void SetUp() override {
        descriptorsBeforeServer = OpenDescriptors();
        server = std::make_unique<TestServer>();
        server->SetPort("0");
        server->OnClientConnect = [this](std::int32_t id) {
            Record("connect " + IntToStr(id), [&] {
                ++connectsSeen_;
                if (onConnect) {
                    onConnect(id);
                }
            });
        };
        server->OnClientDisconnect = [this](std::int32_t id) {
            Record("disconnect " + IntToStr(id), [&] {
                if (onDisconnect) {
                    onDisconnect(id);
                }
            });
        };
        server->OnClientData = [this](const std::uint8_t* buffer, std::int32_t length,
                                      std::int32_t id) {
            const std::string bytes(reinterpret_cast<const char*>(buffer),
                                    static_cast<std::size_t>(length));
            Record("data " + IntToStr(id) + " " + bytes, [&] {
                if (onData) {
                    onData(bytes, id);
                }
            });
        };
        server->OnReadsDone = [this] {
            std::lock_guard guard(mutex);
            if (recordReadsDone) {
                Record("reads done", [] {});
            }
        };
        server->OnLog = [this](const std::string& text) { logged.push_back(text); };
    }

    // The server goes before the records its handlers write to; the per-test hooks go first,
    // since they may refer to the test body's locals, which are gone by now.
    void TearDown() override {
        Unhook();
        server.reset();
    }

    // Takes the per-test hooks away. A test whose hooks refer to its locals and that may still
    // see events (the closes of its clients as they go, data in flight) calls it last, before
    // those locals go.
    void Unhook() {
        std::lock_guard guard(mutex);
        onConnect = nullptr;
        onDisconnect = nullptr;
        onData = nullptr;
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

    // Connects `count` clients, each sending `first` (when not empty) at once. At most a few
    // connections are ever waiting to be taken in, as the listening backlog is only 5: a flood
    // beyond it has its connection requests dropped and retried by the client's kernel seconds
    // later.
    std::vector<std::unique_ptr<Client>> ConnectMany(
        int count, const std::function<std::string(int)>& first = {}) {
        const int before = ConnectsSeen();
        std::vector<std::unique_ptr<Client>> clients;
        for (int i = 0; i < count; ++i) {
            if (!WaitFor([&] { return connectsSeen_ >= before + i - kInFlight; })) {
                break;
            }
            clients.push_back(Connect());
            if (first) {
                clients.back()->Send(first(i));
            }
        }
        EXPECT_TRUE(WaitFor([&] { return connectsSeen_ == before + count; }));
        return clients;
    }

    static constexpr int kInFlight = 4;

    // As ConnectMany, and waits until the connection thread has taken every one in (the connect
    // event comes before that, from the server thread): each client's first request, "in", has
    // had its data event.
    std::vector<std::unique_ptr<Client>> ConnectTakenIn(int count) {
        std::size_t before = 0;
        {
            std::lock_guard guard(mutex);
            before = Count("data ");
        }
        auto clients = ConnectMany(count, [](int) { return "in"; });
        EXPECT_TRUE(
            WaitFor([&] { return Count("data ") == before + static_cast<std::size_t>(count); }));
        return clients;
    }

    int ConnectsSeen() {
        std::lock_guard guard(mutex);
        return connectsSeen_;
    }

    // Waits until `done`, looked at under the mutex, holds; false when the deadline passed.
    bool WaitFor(const std::function<bool()>& done) {
        return PumpUntil([&] {
            std::lock_guard guard(mutex);
            return done();
        });
    }

    // As WaitFor, without running the main thread's queued calls.
    bool WaitQuiet(const std::function<bool()>& done) {
        std::unique_lock guard(mutex);
        return recorded_.wait_for(guard, kDeadline, done);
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

    bool WaitEvents(std::size_t count) {
        return WaitFor([&] { return events.size() >= count; });
    }

    Events Recorded() {
        std::lock_guard guard(mutex);
        return events;
    }

    // Under the mutex.
    std::size_t Count(const std::string& prefix) const {
        std::size_t n = 0;
        for (const std::string& e : events) {
            n += e.rfind(prefix, 0) == 0 ? 1 : 0;
        }
        return n;
    }

    int descriptorsBeforeServer = 0;
    std::unique_ptr<TestServer> server;
    std::uint16_t port = 0;
    // Guards the records and the hooks, and whatever the hooks write to.
    std::recursive_mutex mutex;
    Events events;
    bool recordReadsDone = false;
    std::function<void(std::int32_t)> onConnect;
    std::function<void(std::int32_t)> onDisconnect;
    std::function<void(const std::string&, std::int32_t)> onData;
    // Main thread only: OnLog runs there.
    std::vector<std::string> logged;
    int connectsSeen_ = 0;

  private:
    // A hook's exception goes on to the server once the waiting test has been woken.
    void Record(const std::string& text, const std::function<void()>& hook) {
        std::exception_ptr raised;
        {
            std::lock_guard guard(mutex);
            events.push_back(text);
            try {
                hook();
            } catch (...) {
                raised = std::current_exception();
            }
        }
        recorded_.notify_all();
        PostToMainThread([] {});  // wakes a pumping test at once
        if (raised) {
            std::rethrow_exception(raised);
        }
    }

    std::condition_variable_any recorded_;
};

TEST_F(ServerTest, ClientIdsAreSlotsWithTheLowestClosedOneReused) {
    std::string address;
    onConnect = [&](std::int32_t id) {
        if (id == 0) {
            address = server->GetClientAddress(id);
        }
    };
    Start();
    auto first = Connect();
    ASSERT_TRUE(WaitEvents(1));
    auto second = Connect();
    ASSERT_TRUE(WaitEvents(2));
    first->Close();
    ASSERT_TRUE(WaitEvents(3));
    ASSERT_TRUE(WaitIdFree(0));
    auto third = Connect();
    ASSERT_TRUE(WaitEvents(4));
    EXPECT_EQ(Recorded(), (Events{"connect 0", "connect 1", "disconnect 0", "connect 0"}));
    std::lock_guard guard(mutex);
    EXPECT_EQ(address, "127.0.0.1");
}

TEST_F(ServerTest, ConnectThenCloseGivesBothEventsWithOneId) {
    Start();
    Connect()->Close();
    ASSERT_TRUE(WaitEvents(2));
    EXPECT_EQ(Recorded(), (Events{"connect 0", "disconnect 0"}));
}

// The reply is the text and one NUL byte, sent from inside the data handler.
TEST_F(ServerTest, SendTextSendsTheTextAndOneNul) {
    std::vector<bool> sent;
    onData = [&](const std::string& bytes, std::int32_t id) {
        sent.push_back(server->SendText(bytes == "empty" ? "" : "1234", id));
    };
    Start();
    auto client = Connect();
    client->Send("empty");
    EXPECT_EQ(client->Receive(1), std::string(1, '\0'));
    client->Send("four");
    EXPECT_EQ(client->Receive(5), std::string("1234\0", 5));
    std::lock_guard guard(mutex);
    EXPECT_EQ(sent, (std::vector<bool>{true, true}));
}

// On the connection thread a closed slot and a slot number past the list raise their messages;
// the address of the client id is still known in its own disconnect event. From another thread
// the same replies are refused without a word.
TEST_F(ServerTest, SendTextToAClosedOrUnknownIdRaisesOrIsRefused) {
    std::vector<std::string> seen;
    onDisconnect = [&](std::int32_t id) {
        for (std::int32_t target : {id, 2 /* the number of slots */, -1}) {
            try {
                server->SendText("x", target);
                seen.push_back("sent");
            } catch (const Exception& error) {
                seen.push_back(error.Message());
            }
        }
        seen.push_back(server->GetClientAddress(id));
        try {
            server->GetClientAddress(2);
        } catch (const Exception& error) {
            seen.push_back(error.Message());
        }
    };
    Start();
    auto first = Connect();
    ASSERT_TRUE(WaitEvents(1));
    auto second = Connect();
    ASSERT_TRUE(WaitEvents(2));
    second->Close();
    ASSERT_TRUE(WaitEvents(3));
    for (std::int32_t target : {1, 2, -1}) {
        EXPECT_FALSE(server->SendText("x", target)) << target;
        EXPECT_FALSE(server->SendTextTo("x", target, 1)) << target;
    }
    std::lock_guard guard(mutex);
    EXPECT_EQ(seen, (std::vector<std::string>{
                        "Connection is closed for descr: 1",
                        "Invalid descriptor (out of bounds)",
                        "Invalid descriptor (out of bounds)",
                        "127.0.0.1",
                        "Invalid descriptor (out of bounds)",
                    }));
    Unhook();
}

// Nothing waits for the main thread: with it not pumping at all, a client is taken in, answered
// after handlers of every event that raised (of every type) and let go. What they raised is
// reported afterwards, through OnLog on the main thread, in order.
TEST_F(ServerTest, EventsNeverWaitForTheMainThreadAndRaisingHandlersAreReported) {
    onConnect = [](std::int32_t) { throw std::logic_error("connect broke"); };
    onData = [&](const std::string& bytes, std::int32_t id) {
        if (bytes == "exception") {
            throw Exception("data broke");
        }
        if (bytes == "std") {
            throw std::runtime_error("standard error");
        }
        if (bytes == "int") {
            throw 7;
        }
        server->SendText("ok", id);
    };
    onDisconnect = [](std::int32_t) { throw Exception("disconnect broke"); };
    std::atomic<int> readsDone{0};
    server->OnReadsDone = [&] {
        if (++readsDone == 1) {
            throw Exception("reads done broke");
        }
    };
    Start();
    auto client = Connect();
    std::size_t requests = 0;
    for (const char* request : {"exception", "std", "int"}) {
        client->Send(request);
        ++requests;
        // One request per receive: the next is sent once this one has had its event.
        ASSERT_TRUE(WaitQuiet([&] { return Count("data ") == requests; })) << request;
    }
    client->Send("again");
    EXPECT_EQ(client->Receive(3), std::string("ok\0", 3));
    client->Close();
    ASSERT_TRUE(WaitQuiet([&] { return Count("disconnect ") == 1; }));
    EXPECT_TRUE(logged.empty()) << "delivered before the main thread pumped";
    ASSERT_TRUE(PumpUntil([&] { return logged.size() == 6; }));
    EXPECT_EQ(logged, (std::vector<std::string>{
                          "Exception message: connect broke",
                          "Exception message: data broke",
                          "Exception message: reads done broke",
                          "Exception message: standard error",
                          "Exception message: unknown exception",
                          "Exception message: disconnect broke",
                      }));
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
    EXPECT_TRUE(Recorded().empty());
}

// Destruction closes open connections without disconnect events, and leaves no descriptor of
// the server's behind.
TEST_F(ServerTest, DestroyWithAClientConnected) {
    Start();
    auto client = Connect();
    ASSERT_TRUE(WaitEvents(1));
    server.reset();
    EXPECT_TRUE(client->WaitClosedByServer());
    EXPECT_EQ(Recorded(), Events{"connect 0"});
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
// Replies made on other threads go out through the connection thread: SendText to the client id's
// open connection, SendTextTo only to the connection its serial names (a later connection in the
// same slot gets nothing), and a reply sent on the connection thread goes after those handed over
// before it.
TEST_F(ServerTest, RepliesFromOtherThreadsAreHandedToTheConnectionThread) {
    std::uint64_t serial = 0;
    onData = [&](const std::string& bytes, std::int32_t id) {
        serial = server->ConnectionSerial(id);
        if (bytes == "both") {
            std::thread([&] { server->SendText("handed over", id); }).join();
            server->SendText("sent here", id);
        }
    };
    Start();
    auto first = Connect();
    first->Send("both");
    EXPECT_EQ(first->Receive(22), std::string("handed over\0sent here\0", 22));
    std::uint64_t firstSerial = 0;
    {
        std::lock_guard guard(mutex);
        firstSerial = serial;
    }
    ASSERT_NE(firstSerial, 0u);
    EXPECT_TRUE(server->SendText("any thread", 0));
    EXPECT_EQ(first->Receive(11), std::string("any thread\0", 11));
    EXPECT_TRUE(server->SendTextTo("its serial", 0, firstSerial));
    EXPECT_EQ(first->Receive(11), std::string("its serial\0", 11));

    first->Close();
    ASSERT_TRUE(WaitEvents(3));
    ASSERT_TRUE(WaitIdFree(0));
    auto next = Connect();
    next->Send("hello");
    ASSERT_TRUE(WaitEvents(5));
    EXPECT_EQ(Recorded().at(3), "connect 0");
    EXPECT_FALSE(server->SendTextTo("stale", 0, firstSerial));
    EXPECT_TRUE(server->SendText("fresh", 0));
    EXPECT_EQ(next->Receive(6), std::string("fresh\0", 6));
}

TEST_F(ServerTest, SendThenCloseGivesDataThenDisconnect) {
    Start();
    auto client = Connect();
    client->Send("last words");
    client->Close();
    ASSERT_TRUE(WaitEvents(3));
    EXPECT_EQ(Recorded(), (Events{"connect 0", "data 0 last words", "disconnect 0"}));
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
    {
        std::lock_guard guard(mutex);
        onConnect = [&](std::int32_t) { atConnect = server->ConnWaitsTimedOut(); };
        onData = [&](const std::string&, std::int32_t id) {
            atData = server->ConnWaitsTimedOut();
            server->SendText("ok", id);
        };
    }
    auto second = Connect();
    second->Send("first");
    EXPECT_EQ(second->Receive(3), std::string("ok\0", 3));
    EXPECT_EQ(Recorded(), (Events{"connect 0", "connect 1", "data 1 first"}));
    // Time-outs of the idle client's waits before the hand-over don't count; one after it
    // would be the new client waiting out the second.
    std::lock_guard guard(mutex);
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
    {
        std::lock_guard guard(mutex);
        onData = [&](const std::string&, std::int32_t id) { server->SendText("awake", id); };
    }
    auto next = Connect();
    next->Send("?");
    EXPECT_EQ(next->Receive(6), std::string("awake\0", 6));
    EXPECT_EQ(Recorded().at(4), "connect 0");
}

// A new connection in a closed slot frees the socket object that held it when it is taken in.
TEST_F(ServerTest, SlotReuseFreesTheOldSocket) {
    server->countSockets = true;
    Start();
    auto clients = ConnectMany(3);
    clients[1]->Close();
    ASSERT_TRUE(WaitEvents(4));
    ASSERT_TRUE(WaitIdFree(1));
    const int freedBefore = freedSockets.load();
    int freedAtData = -1;
    {
        std::lock_guard guard(mutex);
        onData = [&](const std::string&, std::int32_t) {
            freedAtData = freedSockets.load() - freedBefore;
        };
    }
    auto next = Connect();
    next->Send("in");
    ASSERT_TRUE(WaitEvents(6));
    EXPECT_EQ(Recorded().at(4), "connect 1");
    std::lock_guard guard(mutex);
    EXPECT_EQ(freedAtData, 1);
}

// Counting runs over open connections only: ids 0 and 2 open, 1 closed.
TEST_F(ServerTest, CountingByOrdinalSkipsClosedSlots) {
    Start();
    auto clients = ConnectTakenIn(3);
    std::vector<std::string> seen;
    {
        std::lock_guard guard(mutex);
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
    }
    clients[1]->Close();
    ASSERT_TRUE(WaitFor([&] { return Count("disconnect ") == 1; }));
    std::lock_guard guard(mutex);
    EXPECT_EQ(seen, (std::vector<std::string>{"2", "127.0.0.1", IntToStr(clients[2]->LocalPort()),
                                              "Invalid index (out of bounds)",
                                              "Invalid index (out of bounds)"}));
    Unhook();
}

// More connections than one descriptor set held: every one of them is read and answered.
TEST_F(ServerTest, MoreThan64ConnectionsAreAllServed) {
    constexpr int kClients = 70;
    onData = [&](const std::string& bytes, std::int32_t id) { server->SendText(bytes, id); };
    Start();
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
    {
        std::lock_guard guard(mutex);
        onData = [&](const std::string& bytes, std::int32_t id) {
            if (bytes == "reset me") {
                clients[0]->Reset();
                inside.push_back(server->SendText("too late", id) ? "sent" : "not sent");
                inside.push_back(events.back());
            } else {
                server->SendText("fine", id);
            }
        };
    }
    clients[0]->Send("reset me");
    ASSERT_TRUE(WaitFor([&] { return inside.size() == 2; }));
    ASSERT_TRUE(PumpUntil([&] { return !logged.empty(); }));
    EXPECT_EQ(logged,
              std::vector<std::string>{"TcpSend went wrong, Message: Connection reset by peer"});
    clients[1]->Send("still there?");
    EXPECT_EQ(clients[1]->Receive(5), std::string("fine\0", 5));
    std::lock_guard guard(mutex);
    EXPECT_EQ(inside, (std::vector<std::string>{"not sent", "disconnect 0"}));
    EXPECT_EQ(Count("disconnect "), 1u);
}

// Busy clients on one port, each asking again as soon as it is served, are served in turn: every
// round of as many events as there are clients reaches each of them once. Taking the lowest
// readable id alone would serve client 0 for ever.
TEST_F(ServerTest, BusyClientsAreServedInTurn) {
    constexpr int kClients = 64;
    constexpr std::size_t kRounds = 3;
    Start();
    auto clients = ConnectTakenIn(kClients);
    std::vector<std::int32_t> served;
    {
        std::lock_guard guard(mutex);
        onData = [&](const std::string& bytes, std::int32_t id) {
            if (bytes == "in") {
                return;
            }
            if (bytes == "go") {
                // Sent from inside the handler: every client is readable before the connection
                // thread looks again.
                std::vector<std::int32_t> ids;
                for (std::size_t i = 0; i < clients.size(); ++i) {
                    clients[i]->Send("busy");
                    ids.push_back(static_cast<std::int32_t>(i));
                }
                EXPECT_TRUE(server->WaitUntilReadable(ids));
                return;
            }
            served.push_back(id);
            if (served.size() < kRounds * kClients) {
                clients[static_cast<std::size_t>(id)]->Send("again");
                EXPECT_TRUE(server->WaitUntilReadable({id}));
            }
        };
    }
    clients[0]->Send("go");
    ASSERT_TRUE(WaitFor([&] { return served.size() >= kRounds * kClients; }));
    std::lock_guard guard(mutex);
    for (std::size_t round = 0; round < kRounds; ++round) {
        const auto first = served.begin() + static_cast<std::ptrdiff_t>(round * kClients);
        EXPECT_EQ(std::set<std::int32_t>(first, first + kClients).size(),
                  static_cast<std::size_t>(kClients))
            << "round " << round;
    }
    Unhook();
}

// Bursts from many connections are read a bounded piece at a time, and no socket keeps its
// receive buffer after its data event: neither while it stays open nor once it has closed.
TEST_F(ServerTest, BurstsAreReadInBoundedPiecesAndNoBufferOutlivesItsEvent) {
    constexpr int kClients = 40;
    constexpr std::size_t kBurst = 256 * 1024;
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
    Start();
    const std::string burst(kBurst, 'b');
    auto clients = ConnectMany(kClients);
    auto bursting = std::async(std::launch::async, [&] {
        for (auto& client : clients) {
            client->Send(burst);
        }
    });
    ASSERT_TRUE(WaitFor([&] {
        return bursting.wait_for(0s) == std::future_status::ready && total == kClients * kBurst;
    }));
    {
        std::lock_guard guard(mutex);
        EXPECT_LE(largest, kMaxReceive);
    }

    auto probe = Connect();
    probe->Send("probe");
    ASSERT_TRUE(WaitFor([&] { return heldAtProbe >= 0; }));
    {
        std::lock_guard guard(mutex);
        EXPECT_EQ(heldAtProbe, 0) << "held by open connections";
    }

    clients.clear();
    ASSERT_TRUE(
        WaitFor([&] { return Count("disconnect ") == static_cast<std::size_t>(kClients); }));
    {
        std::lock_guard guard(mutex);
        heldAtProbe = -1;
    }
    probe->Send("probe");
    ASSERT_TRUE(WaitFor([&] { return heldAtProbe >= 0; }));
    std::lock_guard guard(mutex);
    EXPECT_EQ(heldAtProbe, 0) << "held by closed connections";
}

// What the data handler of client 1 does in the step that finds clients 0, 1 and 2 readable.
enum class DuringTheStep { Nothing, ClosesClient2, HoldsClient0 };

class ReadsAllTest : public ServerTest, public ::testing::WithParamInterface<DuringTheStep> {};

// One step reads every socket its wait found readable, one data event each, in turn (the ids
// after the one read last, then round from the lowest), and then raises OnReadsDone once. A
// socket that an earlier handler of the step closed (a failed reply) or held is not read.
TEST_P(ReadsAllTest, OneStepReadsEveryReadableSocketInTurnThenReadsDoneOnce) {
    recordReadsDone = true;
    std::vector<std::unique_ptr<Client>> clients;
    std::uint64_t held = 0;
    onData = [&](const std::string& bytes, std::int32_t) {
        if (bytes == "go") {
            // Sent from inside the handler: all three are readable when the thread looks again.
            clients[2]->Send("from 2");
            clients[1]->Send("from 1");
            clients[0]->Send("from 0");
            EXPECT_TRUE(server->WaitUntilReadable({0, 1, 2}));
        } else if (bytes == "from 1" && GetParam() == DuringTheStep::ClosesClient2) {
            clients[2]->Reset();
            EXPECT_FALSE(server->SendText("too late", 2));
        } else if (bytes == "from 1" && GetParam() == DuringTheStep::HoldsClient0) {
            held = server->ConnectionSerial(0);
            server->HoldReading(0, held, true);
        }
    };
    Start();
    std::size_t start = 0;
    {
        auto connected = ConnectTakenIn(3);
        // The step that read the last "in" ends with its reads-done; then nothing is under way.
        ASSERT_TRUE(WaitFor([&] { return events.back() == "reads done"; }));
        std::lock_guard guard(mutex);
        clients = std::move(connected);
        start = events.size();
    }
    clients[0]->Send("go");
    Events expected{"data 0 go",     "reads done",    "data 1 from 1",
                    "data 2 from 2", "data 0 from 0", "reads done"};
    if (GetParam() == DuringTheStep::ClosesClient2) {
        expected[3] = "disconnect 2";
    }
    if (GetParam() == DuringTheStep::HoldsClient0) {
        expected.erase(expected.begin() + 4);
    }
    ASSERT_TRUE(WaitEvents(start + expected.size()));
    Events seen = Recorded();
    EXPECT_EQ(Events(seen.begin() + static_cast<std::ptrdiff_t>(start), seen.end()), expected);
    if (GetParam() == DuringTheStep::HoldsClient0) {
        std::uint64_t serial = 0;
        {
            std::lock_guard guard(mutex);
            serial = held;
        }
        server->HoldReading(0, serial, false);
        ASSERT_TRUE(WaitEvents(start + expected.size() + 2));
        seen = Recorded();
        EXPECT_EQ(Events(seen.end() - 2, seen.end()), (Events{"data 0 from 0", "reads done"}));
    }
}

INSTANTIATE_TEST_SUITE_P(, ReadsAllTest,
                         ::testing::Values(DuringTheStep::Nothing, DuringTheStep::ClosesClient2,
                                           DuringTheStep::HoldsClient0),
                         [](const ::testing::TestParamInfo<DuringTheStep>& param) {
                             switch (param.param) {
                                 case DuringTheStep::Nothing:
                                     return "Nothing";
                                 case DuringTheStep::ClosesClient2:
                                     return "ClosesClient2";
                                 case DuringTheStep::HoldsClient0:
                                     return "HoldsClient0";
                             }
                             return "";
                         });

// A connection held from its own data handler is not read while the other connection of the
// server is served, and its replies still go out; once released, the bytes it kept arrive.
TEST_F(ServerTest, HeldConnectionKeepsItsBytesWhileOthersAreServed) {
    std::uint64_t serial = 0;
    int heldHandle = -1;
    onData = [&](const std::string& bytes, std::int32_t id) {
        if (bytes == "hold me") {
            serial = server->ConnectionSerial(id);
            heldHandle = server->HandleOf(id);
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
    int handle = -1;
    {
        std::lock_guard guard(mutex);
        held = serial;
        handle = heldHandle;
    }
    // Client 0's bytes are with the server's socket before client 1's are sent: had they been
    // read, it would be no later than in the step that reads client 1.
    clients[0]->Send("kept back");
    ASSERT_TRUE(TestServer::WaitReadable(handle));
    clients[1]->Send("b");
    EXPECT_EQ(clients[1]->Receive(7), std::string("served\0", 7));
    EXPECT_TRUE(server->SendTextTo("still answered", 0, held));
    EXPECT_EQ(clients[0]->Receive(15), std::string("still answered\0", 15));
    {
        std::lock_guard guard(mutex);
        EXPECT_EQ(Count("data 0 "), 1u);
    }
    server->HoldReading(0, held, false);
    ASSERT_TRUE(WaitFor([&] { return Count("data 0 ") == 2; }));
    EXPECT_EQ(Recorded().back(), "data 0 kept back");
}

// A hold ends with its connection: one held from another thread that closes (found by the reply
// that fails, as a held socket is not watched) leaves the slot to a next connection unheld, and
// a hold with the closed connection's serial does nothing to the next one.
TEST_F(ServerTest, HoldEndsWithItsConnection) {
    std::uint64_t serial = 0;
    onData = [&](const std::string& bytes, std::int32_t id) {
        serial = server->ConnectionSerial(id);
        if (bytes == "echo") {
            server->SendText("echo", id);
        }
    };
    Start();
    auto first = Connect();
    first->Send("hi");
    ASSERT_TRUE(WaitFor([&] { return Count("data 0 ") == 1; }));
    std::uint64_t firstSerial = 0;
    {
        std::lock_guard guard(mutex);
        firstSerial = serial;
    }
    server->HoldReading(0, firstSerial, true);
    first->Reset();
    EXPECT_TRUE(server->SendTextTo("to nobody", 0, firstSerial));
    ASSERT_TRUE(WaitFor([&] { return Count("disconnect 0") == 1; }));
    ASSERT_TRUE(WaitIdFree(0));

    auto next = Connect();
    next->Send("taken in");
    ASSERT_TRUE(WaitFor([&] { return Count("data 0 ") == 2; }));
    server->HoldReading(0, firstSerial, true);
    next->Send("echo");
    EXPECT_EQ(next->Receive(5), std::string("echo\0", 5));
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
    std::string received;
    onData = [&](const std::string& bytes, std::int32_t) { received += bytes; };
    Start();
    auto client = Connect();
    std::string payload(4 << 20, '\0');
    for (std::size_t i = 0; i < payload.size(); ++i) {
        payload[i] = static_cast<char>('a' + i % 26);
    }
    auto sending = std::async(std::launch::async, [&] { client->Send(payload); });
    ASSERT_TRUE(WaitFor([&] { return received.size() >= payload.size(); }));
    sending.get();
    std::lock_guard guard(mutex);
    EXPECT_TRUE(received == payload);
}

// Clients that come and go in numbers, some sending first, some resetting: every one gets its
// connect and its disconnect, and no descriptor is left behind.
TEST_F(ServerTest, ChurnLeavesNoDescriptorBehind) {
    constexpr int kRounds = 200;
    Start();
    auto churn = std::async(std::launch::async, [this] {
        for (int i = 0; i < kRounds; ++i) {
            if (!WaitQuiet([&] { return ConnectsSeen() >= i - kInFlight; })) {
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
    ASSERT_TRUE(WaitFor([&] {
        return churn.wait_for(0s) == std::future_status::ready &&
               Count("disconnect ") == static_cast<std::size_t>(kRounds);
    }));
    {
        std::lock_guard guard(mutex);
        EXPECT_EQ(Count("connect "), static_cast<std::size_t>(kRounds));
    }
    server.reset();
    EXPECT_EQ(OpenDescriptors(), descriptorsBeforeServer);
}

}  // namespace
}  // namespace kelvo
