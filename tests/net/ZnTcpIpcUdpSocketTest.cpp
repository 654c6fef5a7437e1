// The socket wrapper on real loopback connections: its texts, port and address parsing, guarded
// send, exactly-sized receive, waits, descriptor life cycle and error words.
#include "net/ZnTcpIpcUdpSocket.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <future>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "platform/core/SysUtils.h"
#include "platform/winsock/WinSock.h"
#include "tests/support/Errors.h"
#include "tests/support/Sockets.h"

namespace kelvo {
namespace {

using test::Fd;
using test::Loopback;
using test::MessageOf;

// A connection on loopback: our socket adopts the accepted end, `peer` is the other end.
struct Connection {
    Fd peer;
    SOCKET accepted = INVALID_SOCKET;

    // `peerReceiveBuffer` > 0 makes the peer's receive buffer small, so that a peer that never
    // reads stops the flow soon.
    explicit Connection(int peerReceiveBuffer = 0) {
        Fd listener(::socket(AF_INET, SOCK_STREAM, 0));
        sockaddr_in address = Loopback(0);
        EXPECT_EQ(::bind(listener.Get(), reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
        EXPECT_EQ(::listen(listener.Get(), 1), 0);
        socklen_t length = sizeof address;
        ::getsockname(listener.Get(), reinterpret_cast<sockaddr*>(&address), &length);

        Fd client(::socket(AF_INET, SOCK_STREAM, 0));
        if (peerReceiveBuffer > 0) {
            ::setsockopt(client.Get(), SOL_SOCKET, SO_RCVBUF, &peerReceiveBuffer,
                         sizeof peerReceiveBuffer);
        }
        EXPECT_EQ(::connect(client.Get(), reinterpret_cast<sockaddr*>(&address), sizeof address),
                  0);
        const int fd = ::accept(listener.Get(), nullptr, nullptr);
        EXPECT_GE(fd, 0);
        accepted = static_cast<SOCKET>(fd);
        peer = std::move(client);
    }

    // The port the peer sends from.
    std::uint16_t PeerPort() const {
        sockaddr_in address{};
        socklen_t length = sizeof address;
        ::getsockname(peer.Get(), reinterpret_cast<sockaddr*>(&address), &length);
        return ntohs(address.sin_port);
    }

    // Closes the peer with a reset instead of an orderly close.
    void ResetPeer() {
        const linger abort{1, 0};
        ::setsockopt(peer.Get(), SOL_SOCKET, SO_LINGER, &abort, sizeof abort);
        peer.Reset();
    }
};

// Shows the address record that SetPort and SetAddress fill.
class ProbeSocket : public TZnIpSocket {
  public:
    using TZnIpSocket::TZnIpSocket;
    std::uint16_t RecordPort() const { return ntohs(SockAddr.sin_port); }
    std::string RecordAddress() const { return winsock::inet_ntoa(SockAddr.sin_addr); }
};

// An owner for sockets: a base thread that does nothing.
class IdleThread : public TZnBaseThread {
  public:
    ~IdleThread() override { Destroy(); }

  protected:
    void Step() override {}
};

TEST(ZnIpSocket, NewSocketHasNoDescriptorAndPlaceholderTexts) {
    TZnIpSocket socket(nullptr);
    EXPECT_EQ(socket.GetPort(), "<unset>");
    EXPECT_EQ(socket.GetAddress(), "<unknown>");
    EXPECT_EQ(socket.GetName(), "<_blocking_client>");
    EXPECT_EQ(socket.GetHandle(), INVALID_SOCKET);
    EXPECT_FALSE(socket.IsConnected());
    socket.SetName("panel");
    EXPECT_EQ(socket.GetName(), "panel");
}

TEST(ZnIpSocket, OwnedSocketUsesOwnersNameAndLog) {
    IdleThread owner;
    owner.Name = "PFD server";
    std::vector<std::string> ownerTexts;
    owner.OnLog = [&](const std::string& text) { ownerTexts.push_back(text); };

    TZnIpSocket socket(&owner);
    bool ownLogUsed = false;
    socket.OnLog = [&](const std::string&) { ownLogUsed = true; };
    EXPECT_EQ(socket.GetName(), "PFD server");
    socket.SetName("renamed");
    EXPECT_EQ(owner.Name, "renamed");

    // The test runs on the main thread, so the owner's OnLog runs before Log returns.
    socket.Log("status");
    EXPECT_EQ(ownerTexts, std::vector<std::string>{"status"});
    EXPECT_FALSE(ownLogUsed);
}

struct PortCase {
    const char* text;
    std::uint16_t port;    // stored in the address record
    const char* portText;  // what GetPort answers afterwards
};

TEST(ZnIpSocket, SetPortTakesNumbersAndServiceNames) {
    const PortCase cases[] = {
        {" 3005 ", 3005, "3005"},
        {"\t3005\r\n", 3005, "3005"},
        {"0080", 80, "0080"},
        {"http", 80, "80"},
        // Above 65535 only the low 16 bits reach the record; the text stays as given.
        {"70000", 70000 & 0xFFFF, "70000"},
    };
    for (const PortCase& c : cases) {
        SCOPED_TRACE(c.text);
        ProbeSocket socket(nullptr);
        socket.SetPort(c.text);
        EXPECT_EQ(socket.RecordPort(), c.port);
        EXPECT_EQ(socket.GetPort(), c.portText);
    }
}

TEST(ZnIpSocket, SetPortRefusesOtherTextsAndKeepsThePort) {
    const struct {
        const char* text;
        const char* message;
    } cases[] = {
        {"no-such-service", "Invalid port: no-such-service"},
        {" 30 05 ", "Invalid port: 30 05"},
        {"+80", "Invalid port: +80"},
        {"-1", "Invalid port: -1"},
        {"0x50", "Invalid port: 0x50"},
        {"80a", "Invalid port: 80a"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        ProbeSocket socket(nullptr);
        socket.SetPort("3005");
        EXPECT_EQ(MessageOf([&] { socket.SetPort(c.text); }), c.message);
        EXPECT_EQ(socket.GetPort(), "3005");
        EXPECT_EQ(socket.RecordPort(), 3005);
    }

    // Blanks only change nothing; digits beyond 32 bits fail in the integer conversion.
    ProbeSocket socket(nullptr);
    socket.SetPort("3005");
    socket.SetPort(" \t ");
    EXPECT_EQ(socket.GetPort(), "3005");
    EXPECT_THROW(socket.SetPort("4294967296"), EConvertError);
    EXPECT_THROW(socket.SetPort("99999999999999999999999"), EConvertError);
    EXPECT_EQ(socket.GetPort(), "3005");
    EXPECT_EQ(socket.RecordPort(), 3005);
}

TEST(ZnIpSocket, SetAddressTakesDottedAddressesAndHostNames) {
    const struct {
        const char* text;
        const char* addressText;
    } cases[] = {
        {"10.0.0.7", "10.0.0.7"},
        {"  10.0.0.7\t", "10.0.0.7"},
        {"localhost", "127.0.0.1"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        ProbeSocket socket(nullptr);
        socket.SetAddress(c.text);
        EXPECT_EQ(socket.GetAddress(), c.addressText);
        EXPECT_EQ(socket.RecordAddress(), c.addressText);
    }
}

TEST(ZnIpSocket, SetAddressRefusesNumbersWithoutDotAndUnknownHosts) {
    const struct {
        const char* text;
        const char* message;
    } cases[] = {
        {"12345", "Invalid address: 12345"},
        {" 2130706433 ", "Invalid address: 2130706433"},
        {"0x7f000001", "Invalid address: 0x7f000001"},
        {"no-such-host.invalid", "Invalid address: no-such-host.invalid"},
        {"1.2.3.4.5", "Invalid address: 1.2.3.4.5"},
        {"300.1.1.1", "Invalid address: 300.1.1.1"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        ProbeSocket socket(nullptr);
        socket.SetAddress("10.0.0.7");
        EXPECT_EQ(MessageOf([&] { socket.SetAddress(c.text); }), c.message);
        EXPECT_EQ(socket.GetAddress(), "10.0.0.7");
        EXPECT_EQ(socket.RecordAddress(), "10.0.0.7");
    }

    ProbeSocket socket(nullptr);
    socket.SetAddress("10.0.0.7");
    socket.SetAddress("   ");
    EXPECT_EQ(socket.GetAddress(), "10.0.0.7");
    EXPECT_EQ(ResolveAddress(" \t"), "");
}

TEST(ZnIpSocket, SendWithoutConnectionRaisesAndTouchesNothing) {
    TZnIpSocket socket(nullptr);
    const char byte = 'x';
    EXPECT_EQ(MessageOf([&] { socket.Send(&byte, 1); }), "No connection established");
    EXPECT_EQ(socket.GetHandle(), INVALID_SOCKET);
}

// A reply that cannot be handed over at once (the peer has left its earlier replies unread)
// closes the connection as a failed send does: the sending thread never waits on one peer.
TEST(ZnIpSocket, SendThatCannotBeHandedOverAtOnceDisconnects) {
    Connection connection(4096);
    TZnIpSocket socket(nullptr);
    socket.SetHandle(connection.accepted);
    std::vector<std::string> logged;
    socket.OnLog = [&](const std::string& text) { logged.push_back(text); };
    int disconnects = 0;
    socket.OnDisconnect = [&](TZnIpSocket*) {
        ++disconnects;
        return true;
    };

    // Fill both buffers without blocking; then nothing more fits.
    std::vector<char> chunk(64 * 1024, 'f');
    while (::send(static_cast<int>(socket.GetHandle()), chunk.data(), chunk.size(),
                  MSG_DONTWAIT | MSG_NOSIGNAL) > 0) {
    }
    ASSERT_TRUE(errno == EAGAIN || errno == EWOULDBLOCK);

    const char byte = 'x';
    EXPECT_FALSE(socket.Send(&byte, 1));
    EXPECT_EQ(logged,
              std::vector<std::string>{"TcpSend went wrong, Message: Operation would block"});
    EXPECT_EQ(disconnects, 1);
    EXPECT_FALSE(socket.IsConnected());
}

TEST(ZnIpSocket, SendToResetPeerLogsDisconnectsAndRaisesNoSignal) {
    // First the reset itself reaches the send; then, once a read has taken the reset, the send
    // meets a connection that is shut down (the case that raises SIGPIPE unless suppressed).
    const struct {
        bool readFirst;
        const char* logText;
    } cases[] = {
        {false, "TcpSend went wrong, Message: Connection reset by peer"},
        {true, "TcpSend went wrong, Message: Can't send after socket shutdown"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.logText);
        Connection connection;
        TZnIpSocket socket(nullptr);
        socket.SetHandle(connection.accepted);
        std::vector<std::string> logged;
        socket.OnLog = [&](const std::string& text) { logged.push_back(text); };
        int disconnects = 0;
        socket.OnDisconnect = [&](TZnIpSocket* sender) {
            EXPECT_EQ(sender, &socket);
            EXPECT_EQ(sender->GetHandle(), INVALID_SOCKET);
            ++disconnects;
            return true;
        };

        connection.ResetPeer();
        ASSERT_TRUE(socket.CanRead(10));
        if (c.readFirst) {
            char byte;
            ASSERT_LT(::recv(static_cast<int>(socket.GetHandle()), &byte, 1, 0), 0);
        }
        const char reply[] = "42";
        EXPECT_FALSE(socket.Send(reply, sizeof reply));
        EXPECT_EQ(logged, std::vector<std::string>{c.logText});
        EXPECT_EQ(disconnects, 1);
        EXPECT_FALSE(socket.IsConnected());
    }
}

TEST(ZnIpSocket, SendHandsBytesToThePeer) {
    Connection connection;
    TZnIpSocket socket(nullptr);
    socket.SetHandle(connection.accepted);
    const char reply[] = "1234";  // with its NUL: five bytes
    ASSERT_TRUE(socket.Send(reply, sizeof reply));
    char received[5] = {};
    ASSERT_EQ(::recv(connection.peer.Get(), received, sizeof received, MSG_WAITALL), 5);
    EXPECT_EQ(std::string(received, 5), std::string("1234\0", 5));
}

TEST(ZnIpSocket, ReceiveReturnsExactlyWhatIsWaiting) {
    Connection connection;
    TZnIpSocket socket(nullptr);
    socket.SetHandle(connection.accepted);
    ASSERT_EQ(::send(connection.peer.Get(), "abc", 3, 0), 3);
    ASSERT_TRUE(socket.CanRead(10));

    std::int32_t size = -7;
    bool ok = false;
    const std::uint8_t* data = socket.Receive(size, ok);
    EXPECT_TRUE(ok);
    ASSERT_EQ(size, 3);
    ASSERT_NE(data, nullptr);
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(data), 3), "abc");
}

// A burst is taken a bounded piece at a time, in order; the rest waits for the next receive.
// Releasing the buffer leaves the socket holding none.
TEST(ZnIpSocket, ReceiveTakesABoundedPieceAtATime) {
    Connection connection;
    TZnIpSocket socket(nullptr);
    socket.SetHandle(connection.accepted);
    std::string burst(100 * 1024, '\0');
    for (std::size_t i = 0; i < burst.size(); ++i) {
        burst[i] = static_cast<char>('a' + i % 26);
    }
    ASSERT_EQ(::send(connection.peer.Get(), burst.data(), burst.size(), 0),
              static_cast<ssize_t>(burst.size()));

    std::string received;
    std::int32_t largest = 0;
    while (received.size() < burst.size()) {
        std::int32_t size = 0;
        bool ok = false;
        const std::uint8_t* data = socket.Receive(size, ok);
        ASSERT_TRUE(ok);
        EXPECT_EQ(socket.BufferSize(), size);
        largest = std::max(largest, size);
        received.append(reinterpret_cast<const char*>(data), static_cast<std::size_t>(size));
    }
    EXPECT_TRUE(received == burst);
    EXPECT_LE(largest, kMaxReceive);
    socket.ReleaseBuffer();
    EXPECT_EQ(socket.BufferSize(), 0);
}

TEST(ZnIpSocket, ReceiveAfterPeerClosedGivesNothing) {
    Connection connection;
    TZnIpSocket socket(nullptr);
    socket.SetHandle(connection.accepted);
    int logged = 0;
    socket.OnLog = [&](const std::string&) { ++logged; };
    connection.peer.Reset();
    ASSERT_TRUE(socket.CanRead(10));

    std::int32_t size = -7;
    bool ok = true;
    EXPECT_EQ(socket.Receive(size, ok), nullptr);
    EXPECT_FALSE(ok);
    EXPECT_EQ(size, 0);
    EXPECT_EQ(logged, 0);
    EXPECT_TRUE(socket.IsConnected());  // the caller decides to disconnect
}

TEST(ZnIpSocket, CanReadWaitsLooksOrRefuses) {
    TZnIpSocket unopened(nullptr);
    EXPECT_FALSE(unopened.CanRead(-1));  // no descriptor: false at once, even without limit
    EXPECT_FALSE(unopened.CanRead(0));

    Connection connection;
    TZnIpSocket socket(nullptr);
    socket.SetHandle(connection.accepted);
    EXPECT_FALSE(socket.CanRead(0));

    // Without limit: returns once data arrives.
    auto waiting = std::async(std::launch::async, [&] { return socket.CanRead(-1); });
    ASSERT_EQ(::send(connection.peer.Get(), "z", 1, 0), 1);
    EXPECT_TRUE(waiting.get());
    EXPECT_TRUE(socket.CanRead(0));
}

TEST(ZnIpSocket, ConnectedSocketReportsItsPeer) {
    Connection connection;
    TZnIpSocket socket(nullptr);
    socket.SetPort("3005");
    socket.SetHandle(connection.accepted);
    EXPECT_EQ(socket.GetAddress(), "127.0.0.1");
    EXPECT_EQ(socket.GetPort(), IntToStr(connection.PeerPort()));
    socket.Disconnect();
    // The texts survive the connection.
    EXPECT_EQ(socket.GetPort(), "3005");
    EXPECT_EQ(socket.GetAddress(), "<unknown>");
}

TEST(ZnIpSocket, DescriptorLifeCycle) {
    TZnIpSocket socket(nullptr);
    int disconnects = 0;
    socket.OnDisconnect = [&](TZnIpSocket*) {
        ++disconnects;
        return false;
    };
    EXPECT_EQ(socket.Close(), -1);
    socket.Disconnect();
    EXPECT_EQ(disconnects, 0);

    // Adopting INVALID_SOCKET drops the current connection and leaves none.
    Connection first;
    socket.SetHandle(first.accepted);
    EXPECT_TRUE(socket.IsConnected());
    socket.SetHandle(INVALID_SOCKET);
    EXPECT_EQ(disconnects, 1);
    EXPECT_EQ(socket.GetHandle(), INVALID_SOCKET);
    EXPECT_FALSE(socket.IsConnected());

    // Close raises no event; the setters disconnect first.
    Connection second;
    socket.SetHandle(second.accepted);
    EXPECT_EQ(socket.Close(), 0);
    EXPECT_EQ(disconnects, 1);
    Connection third;
    socket.SetHandle(third.accepted);
    socket.SetPort("3006");
    EXPECT_EQ(disconnects, 2);
    Connection fourth;
    socket.SetHandle(fourth.accepted);
    socket.SetAddress("10.0.0.8");
    EXPECT_EQ(disconnects, 3);
    EXPECT_EQ(socket.GetHandle(), INVALID_SOCKET);
}

TEST(ZnIpSocket, ErrorTextTable) {
    const struct {
        int number;
        const char* text;
    } cases[] = {
        {0, "No Error"},
        {10004, "Interrupted system call"},
        {10048, "Address already in use"},
        {10054, "Connection reset by peer"},
        {10058, "Can't send after socket shutdown"},
        {10061, "Connection refused"},
        {10071, "Too many levels of remote in path"},
        {10091, "Network sub-system is unusable"},
        {10093, "WinSock not initialized"},
        {11001, "Host not found"},
        {11004, ""},
        {10072, "Not a WinSock error"},
        {12345, "Not a WinSock error"},
        {-1, "Not a WinSock error"},
    };
    TZnIpSocket socket(nullptr);
    for (const auto& c : cases) {
        winsock::WSASetLastError(c.number);
        EXPECT_EQ(socket.GetErrorText(), c.text) << c.number;
    }
}

TEST(WinSockLayer, ErrnoBecomesWinSockNumbers) {
    EXPECT_EQ(winsock::ErrnoToWinSockError(ECONNRESET), 10054);
    EXPECT_EQ(winsock::ErrnoToWinSockError(EADDRINUSE), 10048);
    EXPECT_EQ(winsock::ErrnoToWinSockError(ECONNREFUSED), 10061);
    EXPECT_EQ(winsock::ErrnoToWinSockError(EWOULDBLOCK), 10035);
    EXPECT_EQ(winsock::ErrnoToWinSockError(ENOTSOCK), 10038);

    // A real failure sets the calling thread's number, and only that thread's.
    Fd probe(::socket(AF_INET, SOCK_STREAM, 0));
    sockaddr_in address = Loopback(0);
    ::bind(probe.Get(), reinterpret_cast<sockaddr*>(&address), sizeof address);
    socklen_t length = sizeof address;
    ::getsockname(probe.Get(), reinterpret_cast<sockaddr*>(&address), &length);
    // Nothing listens on the probe's port.
    const SOCKET s = winsock::socket(AF_INET, SOCK_STREAM, 0);
    ASSERT_NE(s, INVALID_SOCKET);
    EXPECT_EQ(winsock::connect(s, reinterpret_cast<sockaddr*>(&address), sizeof address),
              SOCKET_ERROR);
    EXPECT_EQ(winsock::WSAGetLastError(), 10061);
    std::thread([] { EXPECT_EQ(winsock::WSAGetLastError(), 0); }).join();
    winsock::closesocket(s);
}

TEST(WinSockLayer, WaitsWorkForDescriptorsAbove1023) {
    // Move a connection's descriptor above the range an fd_set can hold.
    Connection connection;
    const int high = ::fcntl(static_cast<int>(connection.accepted), F_DUPFD_CLOEXEC, 2000);
    if (high < 0) {
        GTEST_SKIP() << "descriptor limit too low for this check";
    }
    ::close(static_cast<int>(connection.accepted));
    TZnIpSocket socket(nullptr);
    socket.SetHandle(static_cast<SOCKET>(high));
    EXPECT_FALSE(socket.CanRead(0));
    ASSERT_EQ(::send(connection.peer.Get(), "q", 1, 0), 1);
    EXPECT_TRUE(socket.CanRead(10));
    EXPECT_TRUE(socket.CanWrite());
}

// A wake pair ends a wait without counting as a ready socket; signals before a wait coalesce
// into one, which the wait drains; a socket that is ready as well is still reported.
TEST(WinSockLayer, WakePairEndsWaitsAndCoalesces) {
    constexpr std::int64_t kLong = 20 * 1000000;  // a failure shows as this running out
    Connection connection;
    const SOCKET sockets[] = {connection.accepted};
    bool readable[1] = {true};
    bool woken = false;
    winsock::WakePair wake;
    ASSERT_TRUE(wake.Valid());

    // Nothing signalled: a look finds nothing.
    EXPECT_EQ(winsock::WaitReadable(sockets, readable, 0, &wake, &woken), 0);
    EXPECT_FALSE(woken);

    // Three signals, one wake-up; the next look finds nothing left.
    for (int i = 0; i < 3; ++i) {
        wake.Signal();
    }
    EXPECT_EQ(winsock::WaitReadable(sockets, readable, kLong, &wake, &woken), 0);
    EXPECT_TRUE(woken);
    EXPECT_FALSE(readable[0]);
    EXPECT_EQ(winsock::WaitReadable(sockets, readable, 0, &wake, &woken), 0);
    EXPECT_FALSE(woken);

    // From another thread, while the wait runs (or just before it starts).
    auto waiting = std::async(std::launch::async, [&] {
        bool byThread = false;
        TZnIpSocket socket(nullptr);
        socket.SetHandle(connection.accepted);
        const bool canRead = socket.CanRead(20, wake, byThread);
        (void)socket.Close();
        return std::make_pair(canRead, byThread);
    });
    wake.Signal();
    EXPECT_EQ(waiting.get(), std::make_pair(false, true));

    // Data and a signal together: both reported, the signal drained.
    Connection second;
    const SOCKET busy[] = {second.accepted};
    ASSERT_EQ(::send(second.peer.Get(), "d", 1, 0), 1);
    wake.Signal();
    EXPECT_EQ(winsock::WaitReadable(busy, readable, kLong, &wake, &woken), 1);
    EXPECT_TRUE(readable[0]);
    EXPECT_TRUE(woken);
    EXPECT_FALSE(wake.Drain());
    wake.Signal();
    EXPECT_TRUE(wake.Drain());
    winsock::closesocket(second.accepted);
}

// The pair's descriptor goes with it.
TEST(WinSockLayer, WakePairClosesItsDescriptor) {
    int fd = -1;
    {
        winsock::WakePair wake;
        fd = wake.ReadDescriptor();
        ASSERT_GE(fd, 0);
        EXPECT_NE(::fcntl(fd, F_GETFD), -1);
    }
    EXPECT_EQ(::fcntl(fd, F_GETFD), -1);
}

TEST(WinSockLayer, WaitOnClosedDescriptorIsASocketError) {
    Connection connection;
    TZnIpSocket socket(nullptr);
    socket.SetHandle(connection.accepted);
    ::close(static_cast<int>(connection.accepted));  // behind the socket's back
    EXPECT_EQ(MessageOf([&] { socket.CanRead(0); }),
              "Socket error: 10038, as text: Socket operation on non-socket");
    socket.SetHandle(INVALID_SOCKET);  // the descriptor is gone already; Close just fails
}

}  // namespace
}  // namespace kelvo
