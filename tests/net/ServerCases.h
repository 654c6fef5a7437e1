// What the TCP server's tests share on Linux and on Windows: a server on a free loopback port
// whose events are written down in order, a panel program's end of a connection, and waits with
// deadlines. The client side uses the WinSock names of platform/winsock, which are our layer over
// BSD sockets on Linux and the system's WinSock on Windows, so the same cases run on both.
//
// The client events run on the server's own threads, as in the program; the test's main thread
// is the main thread, to which the server posts its log texts.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "net/ZnTcpIpcUdpServer.h"
#include "platform/core/SysUtils.h"
#include "platform/threads/MainThread.h"
#include "platform/winsock/WinSock.h"
#include "tests/support/Pump.h"

namespace kelvo::test {

inline constexpr std::chrono::seconds kDeadline{20};
inline constexpr std::int64_t kDeadlineMicroseconds =
    std::chrono::duration_cast<std::chrono::microseconds>(kDeadline).count();

// The descriptors (Windows: handles) this process holds now. Each platform's test program gives
// its own count.
int OpenDescriptors();

// The system's own descriptor of a socket, for the calls the WinSock layer does not wrap
// (getsockname, setsockopt).
#ifdef _WIN32
inline ::SOCKET NativeSocket(SOCKET s) {
    return s;
}
#else
inline int NativeSocket(SOCKET s) {
    return static_cast<int>(s);
}
#endif

// Whether a connection to `address` (dotted IPv4) on `port` is taken: a listener's backlog takes
// it before the server accepts, and a port nobody listens on at that address refuses at once.
inline bool Connects(const char* address, std::uint16_t port) {
    const SOCKET s = winsock::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in target{};
    target.sin_family = AF_INET;
    target.sin_port = htons(port);
    target.sin_addr.s_addr = winsock::inet_addr(address);
    const bool taken =
        winsock::connect(s, reinterpret_cast<const sockaddr*>(&target), sizeof target) == 0;
    winsock::closesocket(s);
    return taken;
}

// A panel program's end of a connection: a plain blocking socket.
class Client {
  public:
    explicit Client(std::uint16_t port) : socket_(winsock::socket(AF_INET, SOCK_STREAM, 0)) {
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_port = htons(port);
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        connected_ = winsock::connect(socket_, reinterpret_cast<const sockaddr*>(&address),
                                      sizeof address) == 0;
    }
    ~Client() { Close(); }
    Client(const Client&) = delete;
    Client& operator=(const Client&) = delete;

    bool Connected() const { return connected_; }

    void Send(const std::string& bytes) {
        ASSERT_EQ(winsock::send(socket_, bytes.data(), static_cast<int>(bytes.size()), 0),
                  static_cast<int>(bytes.size()))
            << "WinSock error " << winsock::WSAGetLastError();
    }

    // Waits for exactly `count` bytes (less when the server closes or the deadline passes).
    std::string Receive(std::size_t count) {
        std::string bytes;
        const auto deadline = std::chrono::steady_clock::now() + kDeadline;
        while (bytes.size() < count) {
            const auto left = std::chrono::duration_cast<std::chrono::microseconds>(
                deadline - std::chrono::steady_clock::now());
            if (left.count() <= 0 ||
                winsock::WaitSocket(socket_, winsock::SocketWait::Read, left.count()) <= 0) {
                break;
            }
            char chunk[4096];
            const int got = winsock::recv(
                socket_, chunk, static_cast<int>(std::min(sizeof chunk, count - bytes.size())), 0);
            if (got <= 0) {
                break;
            }
            bytes.append(chunk, static_cast<std::size_t>(got));
        }
        return bytes;
    }

    // True when the server closes the connection (end of stream) within the deadline.
    bool WaitClosedByServer() {
        if (winsock::WaitSocket(socket_, winsock::SocketWait::Read, kDeadlineMicroseconds) <= 0) {
            return false;
        }
        char byte;
        return winsock::recv(socket_, &byte, 1, 0) <= 0;
    }

    std::uint16_t LocalPort() const {
        sockaddr_in address{};
        socklen_t length = sizeof address;
        ::getsockname(NativeSocket(socket_), reinterpret_cast<sockaddr*>(&address), &length);
        return ntohs(address.sin_port);
    }

    void Close() {
        if (socket_ != INVALID_SOCKET) {
            winsock::closesocket(socket_);
            socket_ = INVALID_SOCKET;
        }
    }

    // Closes with a reset instead of an orderly end.
    void Reset() {
        linger hard{1, 0};
        ::setsockopt(NativeSocket(socket_), SOL_SOCKET, SO_LINGER,
                     reinterpret_cast<const char*>(&hard), sizeof hard);
        Close();
    }

  private:
    SOCKET socket_;
    bool connected_ = false;
};

// Sockets that count their own end, to see when a slot's old socket is freed.
inline std::atomic<int> freedSockets{0};
class CountingSocket : public TZnIpSocket {
  public:
    using TZnIpSocket::TZnIpSocket;
    ~CountingSocket() override { ++freedSockets; }
};

// The server with a look at its insides for the tests: the bound port, the listening socket at
// each step, the connection thread's state.
class TestServer : public TZnTcpServer {
  public:
    ~TestServer() override { Destroy(); }

    std::uint16_t BoundPort() const {
        sockaddr_in address{};
        socklen_t length = sizeof address;
        ::getsockname(NativeSocket(Listener->GetHandle()), reinterpret_cast<sockaddr*>(&address),
                      &length);
        return ntohs(address.sin_port);
    }
    bool ConnThreadSuspended() const { return ConnThread->Suspended(); }
    // Whether the server holds a listening socket at all, bound or not.
    bool HasListener() const { return Listener->GetHandle() != INVALID_SOCKET; }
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
    // The socket of the client id's connection on the server's side. Only inside a handler on
    // the connection thread; it stays valid while that connection is open.
    SOCKET HandleOf(std::int32_t id) const {
        return ConnThread->ActiveSockets->Items(id)->GetHandle();
    }
    // Waits until the client ids' sockets have bytes for the server to read: what a client sends
    // reaches the server's socket a moment later, not always before its send returns. Only
    // inside a handler on the connection thread.
    bool WaitUntilReadable(const std::vector<std::int32_t>& ids) const {
        return std::all_of(ids.begin(), ids.end(),
                           [this](std::int32_t id) { return WaitReadable(HandleOf(id)); });
    }
    static bool WaitReadable(SOCKET s) {
        return winsock::WaitSocket(s, winsock::SocketWait::Read, kDeadlineMicroseconds) == 1;
    }
    // Ends both threads as the destructor does, and leaves the object to look at.
    void EndThreads() {
        Destroy();
        ConnThread->Destroy();
    }

    // Set before Start: runs on the server thread at the start of each step, given the listening
    // socket.
    std::function<void(SOCKET listener)> onStep;
    // Set before Start: accepted connections get CountingSockets.
    bool countSockets = false;
    // The connection thread's timed-out waits when the last connection was accepted, before it
    // was handed over.
    std::atomic<std::uint64_t> connTimeoutsAtAccept{0};

  protected:
    void Step() override {
        if (onStep) {
            onStep(Listener->GetHandle());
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
};

using Events = std::vector<std::string>;

// A server on an ephemeral port whose events are written down as texts, in order. The events run
// on the server's threads: every record, and every per-test hook, is taken under the fixture's
// mutex (recursive: a failed reply raises the disconnect inside the data handler), and each record
// wakes the test's main thread, which waits on it with a deadline. Log texts come to the main
// thread as queued calls, so waiting pumps them.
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

    // Connects `count` clients, each sending `first` (when given) at once. At most a few
    // connections are ever waiting to be taken in, as the listening backlog is only 5: beyond it
    // Linux drops a connection request, to be retried by the client's kernel seconds later, and
    // Windows refuses it outright.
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

    // Runs the main thread's queued calls until `done` holds; false when the deadline passed.
    static bool PumpUntil(const std::function<bool()>& done) {
        return test::PumpUntil(done, kDeadline);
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
        return static_cast<std::size_t>(
            std::count_if(events.begin(), events.end(),
                          [&prefix](const std::string& e) { return e.rfind(prefix, 0) == 0; }));
    }

    // Replies to the client id until a reply fails, a thousand times at most; true when they all
    // went out. For a peer that has just reset: the reset reaches the server's socket a moment
    // later on some systems, so the first reply after it may still go out.
    bool SendUntilRefused(std::int32_t id) {
        bool sent = true;
        for (int i = 0; i < 1000 && sent; ++i) {
            sent = server->SendText("too late", id);
        }
        return sent;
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

}  // namespace kelvo::test
