// The listening socket on loopback: activation and its failures, port and address changes,
// accepting, and the interface checks of the bind address. Every listener here binds 127.0.0.1
// on a port the kernel hands out.
#include "net/ZnTcpIpcUdpBlockServer.h"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <unistd.h>

#include <string>
#include <utility>
#include <vector>

#include "platform/core/SysUtils.h"
#include "platform/winsock/Adapters.h"
#include "platform/winsock/WinSock.h"
#include "tests/support/Errors.h"
#include "tests/support/Sockets.h"

namespace kelvo {
namespace {

using test::Fd;
using test::Loopback;
using test::MessageOf;

// Asks the kernel for the address actually bound, so a socket bound to port 0 shows the number it
// was given. The port comes back in network order, so callers pass it through ntohs. The structure
// starts zeroed, and a failed getsockname therefore reads as port 0.
sockaddr_in LocalAddressOf(int fd) {
    sockaddr_in address{};
    socklen_t length = sizeof address;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
    return address;
}

// Gives the port in host order, ready for ConnectTo. After ListenOnLoopback this is the way to
// learn the real port, since GetPort still answers "0".
std::uint16_t LocalPortOf(SOCKET s) {
    return ntohs(LocalAddressOf(static_cast<int>(s)).sin_port);
}

// A socket bound to 127.0.0.1 on a fresh port. Listening, it holds the port against others;
// not listening but sharing the port (SO_REUSEADDR), it keeps the port free for a listener of
// this test only.
class PortHolder {
  public:
    explicit PortHolder(bool listening) : fd_(::socket(AF_INET, SOCK_STREAM, 0)) {
        // The option has to be set before bind to count. Linux lets two sockets bind the same
        // address and port when both have it and neither is listening, so a later listener can
        // bind here and then listen.
        if (!listening) {
            const int on = 1;
            ::setsockopt(fd_.Get(), SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
        }
        sockaddr_in address = Loopback(0);
        // A constructor cannot use the ASSERT macros, which return from the function, so a failed
        // bind is recorded and construction goes on.
        EXPECT_EQ(::bind(fd_.Get(), reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
        // A listening socket makes another bind to its port fail even if the newcomer sets
        // SO_REUSEADDR. Nothing accepts from it, so a backlog of 1 is enough.
        if (listening) {
            EXPECT_EQ(::listen(fd_.Get(), 1), 0);
        }
    }
    std::uint16_t Port() const { return ntohs(LocalAddressOf(fd_.Get()).sin_port); }

  private:
    // The class has no destructor of its own: how long the port stays held rests on this member's
    // lifetime, and the tests end a holder's scope to give the port back.
    Fd fd_;
};

// A client connection to 127.0.0.1:port; -1 when refused.
int ConnectTo(std::uint16_t port) {
    // The kernel completes the handshake from the listener's backlog, so this blocking connect
    // returns before anyone calls Accept. That lets a test be client and server on a single
    // thread. On success the caller owns the descriptor.
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address = Loopback(port);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

// A listener on 127.0.0.1 with a port of the kernel's choosing.
void ListenOnLoopback(TZnBlockServer& server) {
    // Address and port come before activation, because activating without a port raises. The
    // address also keeps the listener off the other interfaces.
    server.SetAddress("127.0.0.1");
    server.SetPort("0");
    server.SetActive(true);
}

// Tests may replace the source the adapter list is read from, and that replacement outlives the
// listener it was made for. TearDown runs even after a failed ASSERT, so the next test starts
// without it.
class TZnBlockServerTest : public ::testing::Test {
  protected:
    void TearDown() override { winsock::SetAdapterSourceForTesting({}); }
};

TEST_F(TZnBlockServerTest, NewListenerIsClosedWithPlaceholderTexts) {
    TZnBlockServer server(nullptr);
    EXPECT_FALSE(server.GetActive());
    EXPECT_EQ(server.GetHandle(), INVALID_SOCKET);
    EXPECT_EQ(server.GetPort(), "<unset>");
    EXPECT_EQ(server.GetAddress(), "<unknown>");
    // The loopback entry counts as an interface, so there is at least one even on a machine with
    // no adapters.
    EXPECT_GE(server.InterfaceCount(), 1);
}

TEST_F(TZnBlockServerTest, ActivatingWithoutPortRaisesAndCreatesNothing) {
    TZnBlockServer server(nullptr);
    server.SetAddress("127.0.0.1");
    EXPECT_EQ(MessageOf([&] { server.SetActive(true); }), "Server-port not set");
    EXPECT_EQ(server.GetHandle(), INVALID_SOCKET);
    EXPECT_FALSE(server.GetActive());
}

TEST_F(TZnBlockServerTest, PortInUseFailsAndTheNextListenReusesTheDescriptor) {
    std::uint16_t port;
    {
        PortHolder other(true);
        port = other.Port();
        for (const char* address : {"127.0.0.1", ""}) {  // "" keeps all interfaces
            SCOPED_TRACE(address);
            TZnBlockServer server(nullptr);
            // SetAddress refuses an empty text, so the all-interfaces case leaves the address
            // unset instead of passing "".
            if (*address != '\0') {
                server.SetAddress(address);
            }
            server.SetPort(IntToStr(port));
            EXPECT_EQ(MessageOf([&] { server.SetActive(true); }), "Address already in use");
            EXPECT_FALSE(server.GetActive());
            EXPECT_NE(server.GetHandle(), INVALID_SOCKET);  // unbound, kept for the next try
            if (*address != '\0') {
                EXPECT_EQ(server.GetAddress(), "127.0.0.1");
                EXPECT_EQ(server.GetPort(), IntToStr(port));
            } else {
                // With no address chosen, the failed attempt has still replaced the "<unknown>"
                // placeholder with the machine's local address.
                EXPECT_EQ(server.GetAddress(), GetLocalAddress());
            }
        }
    }

    // Once the port is free, the same descriptor listens.
    PortHolder reserve(false);
    // Two ports are in play: the reserved one, which this listener can share, and one held by a
    // listening socket, which makes the first activation fail and leaves an unbound descriptor
    // behind.
    TZnBlockServer server(nullptr);
    server.SetAddress("127.0.0.1");
    server.SetPort(IntToStr(reserve.Port()));
    {
        PortHolder other(true);
        server.SetPort(IntToStr(other.Port()));
        EXPECT_THROW(server.SetActive(true), Exception);
    }
    const SOCKET kept = server.GetHandle();
    // After the failure the listener is inactive, so a new port text alone does not open it;
    // SetActive has to follow.
    server.SetPort(IntToStr(reserve.Port()));
    server.SetActive(true);
    EXPECT_TRUE(server.GetActive());
    EXPECT_EQ(server.GetHandle(), kept);
    EXPECT_EQ(LocalPortOf(kept), reserve.Port());
}

// The counter shows that OnDisconnect goes with a real close: it stays 0 when a closed listener is
// deactivated and becomes 1 when an open one is.
TEST_F(TZnBlockServerTest, ActivatingTwiceListensOnceAndDeactivatingCloses) {
    TZnBlockServer server(nullptr);
    int disconnects = 0;
    server.OnDisconnect = [&](TZnIpSocket*) {
        ++disconnects;
        return true;
    };
    server.SetActive(false);  // closed already: nothing
    EXPECT_EQ(disconnects, 0);

    ListenOnLoopback(server);
    const SOCKET first = server.GetHandle();
    const std::uint16_t port = LocalPortOf(first);
    // A second activation must keep the same handle. A new socket would get another port from the
    // kernel, since the port text is "0", and the connection below to the first port would fail.
    server.SetActive(true);
    EXPECT_EQ(server.GetHandle(), first);
    Fd client(ConnectTo(port));
    EXPECT_GE(client.Get(), 0);

    server.SetActive(false);
    EXPECT_FALSE(server.GetActive());
    EXPECT_EQ(server.GetHandle(), INVALID_SOCKET);
    EXPECT_EQ(disconnects, 1);
    // The port was read while the listener was open, as the handle is gone by now. ConnectTo gives
    // -1 here, so the wrapper holds no descriptor.
    Fd refused(ConnectTo(port));
    EXPECT_LT(refused.Get(), 0);
    // Texts survive closing.
    EXPECT_EQ(server.GetPort(), "0");
    EXPECT_EQ(server.GetAddress(), "127.0.0.1");
}

TEST_F(TZnBlockServerTest, LoopbackListenerAcceptsAndTheAdoptedSocketKnowsItsPeer) {
    TZnBlockServer server(nullptr);
    ListenOnLoopback(server);
    const sockaddr_in bound = LocalAddressOf(static_cast<int>(server.GetHandle()));
    EXPECT_EQ(bound.sin_addr.s_addr, htonl(INADDR_LOOPBACK));
    EXPECT_EQ(server.GetAddress(), "127.0.0.1");
    EXPECT_EQ(server.GetPort(), "0");  // the port asked for, not a peer's

    // Nothing has connected yet, so the listener is not readable; a pending connection is what
    // makes it so, and Accept is called after that has been seen.
    EXPECT_FALSE(server.CanRead(0));
    Fd client(ConnectTo(ntohs(bound.sin_port)));
    ASSERT_GE(client.Get(), 0);
    ASSERT_TRUE(server.CanRead(10));
    const SOCKET accepted = server.Accept();
    ASSERT_NE(accepted, INVALID_SOCKET);

    TZnIpSocket connection(nullptr);
    // A socket that adopts a handle reports the far end: its port is the client's own local port,
    // not the one the listener is bound to. The listener above reports its own settings instead.
    connection.SetHandle(accepted);
    EXPECT_EQ(connection.GetAddress(), "127.0.0.1");
    EXPECT_EQ(connection.GetPort(), IntToStr(ntohs(LocalAddressOf(client.Get()).sin_port)));
}

// Setting the port of an active listener takes effect at once, without another SetActive: the old
// port refuses, the new one accepts. Accepted connections have their own descriptors and are left
// alone.
TEST_F(TZnBlockServerTest, PortChangeWhileListeningMovesTheListenerOnly) {
    TZnBlockServer server(nullptr);
    ListenOnLoopback(server);
    const std::uint16_t oldPort = LocalPortOf(server.GetHandle());
    Fd client(ConnectTo(oldPort));
    ASSERT_GE(client.Get(), 0);
    ASSERT_TRUE(server.CanRead(10));
    TZnIpSocket connection(nullptr);
    connection.SetHandle(server.Accept());

    PortHolder reserve(false);
    server.SetPort(IntToStr(reserve.Port()));
    EXPECT_TRUE(server.GetActive());
    EXPECT_EQ(LocalPortOf(server.GetHandle()), reserve.Port());
    EXPECT_EQ(server.GetPort(), IntToStr(reserve.Port()));
    Fd onNewPort(ConnectTo(reserve.Port()));
    EXPECT_GE(onNewPort.Get(), 0);
    Fd onOldPort(ConnectTo(oldPort));
    EXPECT_LT(onOldPort.Get(), 0);

    // The connection accepted before the change still works.
    ASSERT_TRUE(connection.Send("ok", 2));
    // MSG_WAITALL makes the call wait for both bytes, so a split delivery cannot give 1 and fail
    // the check.
    char received[2];
    EXPECT_EQ(::recv(client.Get(), received, 2, MSG_WAITALL), 2);

    // A port text that fails leaves the listener closed.
    EXPECT_EQ(MessageOf([&] { server.SetPort("no-such-service"); }),
              "Invalid port: no-such-service");
    EXPECT_FALSE(server.GetActive());
    EXPECT_EQ(server.GetHandle(), INVALID_SOCKET);
}

TEST_F(TZnBlockServerTest, BindAddressMustBeAnInterfaceAddressExactly) {
    // Only the loopback entry, whatever adapters this machine has.
    winsock::SetAdapterSourceForTesting([] { return std::vector<winsock::AdapterDescription>{}; });
    const char* refused[] = {" 127.0.0.1", "127.0.0.1 ", "localhost", "127.0.0.5",
                             "12345",      "0.0.0.0",    "",          "   "};
    TZnBlockServer server(nullptr);
    ASSERT_EQ(server.InterfaceCount(), 1);
    for (const char* text : refused) {
        SCOPED_TRACE(text);
        EXPECT_EQ(MessageOf([&] { server.SetAddress(text); }),
                  std::string(text) + " is not a valid interface address");
        // A refused text leaves the earlier address in place, here still the placeholder.
        EXPECT_EQ(server.GetAddress(), "<unknown>");
    }
    server.SetAddress("127.0.0.1");
    EXPECT_EQ(server.GetAddress(), "127.0.0.1");
}

// The order of construction is the point: the first listener is made before the source is replaced
// and must not see the new adapter, while the second one does.
TEST_F(TZnBlockServerTest, AdapterAddressesComeFromTheSnapshotTakenAtCreation) {
    TZnBlockServer before(nullptr);
    winsock::SetAdapterSourceForTesting([] {
        return std::vector<winsock::AdapterDescription>{
            {"eth0", "Wired", {{"127.0.0.5", "255.0.0.0"}, {"127.0.0.6", "255.0.0.0"}}}};
    });
    TZnBlockServer after(nullptr);

    EXPECT_EQ(MessageOf([&] { before.SetAddress("127.0.0.6"); }),
              "127.0.0.6 is not a valid interface address");
    after.SetAddress("127.0.0.6");
    EXPECT_EQ(after.GetAddress(), "127.0.0.6");

    // Index 0 is the loopback entry and index 1 is eth0, so one adapter gives a count of 2.
    ASSERT_EQ(after.InterfaceCount(), 2);
    TAddrMaskList list;
    // The list is filled beforehand to show that GetInterfaceAddresses replaces its contents: eth0
    // has two addresses and the count is 2, not 3. The next call takes it from 2 down to 1.
    list.Add(std::make_unique<TAddrMask>(TAddrMask{"stale", "stale"}));
    after.GetInterfaceAddresses(1, list);
    ASSERT_EQ(list.Count(), 2);
    EXPECT_EQ(list.Items(0)->Address, "127.0.0.5");
    EXPECT_EQ(list.Items(1)->Address, "127.0.0.6");
    EXPECT_EQ(list.Items(1)->Mask, "255.0.0.0");
    after.GetInterfaceAddresses(0, list);
    ASSERT_EQ(list.Count(), 1);
    EXPECT_EQ(list.Items(0)->Address, "127.0.0.1");
    EXPECT_EQ(list.Items(0)->Mask, "255.0.0.0");
}

// The addresses a listener accepts, as the server's set-up lists them for a user: every address
// of every adapter after the loopback entry's, in order, but not the placeholder of an adapter
// that has none; each is one SetAddress takes, and the placeholder left out is none it should be
// offered.
TEST_F(TZnBlockServerTest, InterfaceAddressesAreTheBindAddressesOfANewSnapshot) {
    winsock::SetAdapterSourceForTesting([] {
        return std::vector<winsock::AdapterDescription>{
            {"eth0", "Wired", {{"127.0.0.5", "255.0.0.0"}, {"127.0.0.6", "255.255.0.0"}}},
            {"wlan0", "Unplugged", {{"0.0.0.0", "0.0.0.0"}}},
            {"eth1", "Second", {{"127.0.0.7", "255.255.255.0"}}}};
    });
    const std::vector<std::string> addresses = InterfaceAddresses();
    EXPECT_EQ(addresses,
              (std::vector<std::string>{"127.0.0.1", "127.0.0.5", "127.0.0.6", "127.0.0.7"}));
    // The listener takes its own snapshot when created, so it has to be made while the
    // three-adapter source is still set.
    TZnBlockServer server(nullptr);
    for (const std::string& address : addresses) {
        EXPECT_TRUE(server.IsInterfaceAddress(address)) << address;
    }
    EXPECT_FALSE(server.IsInterfaceAddress("127.0.0.8"));

    winsock::SetAdapterSourceForTesting([] { return std::vector<winsock::AdapterDescription>{}; });
    // Each call reads the adapters afresh, so the earlier four addresses shrink to the loopback
    // alone.
    EXPECT_EQ(InterfaceAddresses(), std::vector<std::string>{"127.0.0.1"});
}

TEST_F(TZnBlockServerTest, InterfaceIndexOutOfRangeNamesBothNumbers) {
    TZnBlockServer server(nullptr);
    const std::int32_t count = server.InterfaceCount();
    // Valid indexes run from 0 to count - 1, yet the message gives the count itself. With 2
    // interfaces, index 2 reads "Illegal interface index: 2, max known interfaces: 2".
    const std::string max = ", max known interfaces: " + IntToStr(count);
    TAddrMaskList list;
    for (std::int32_t index : {count, -1, count + 100, INT32_MIN}) {
        EXPECT_EQ(MessageOf([&] { server.GetInterfaceAddresses(index, list); }),
                  "Illegal interface index: " + IntToStr(index) + max);
    }
}

// There is no SetActive(false) here: leaving the scope while still listening must be enough to
// make the port refuse. The number is copied out first because the handle goes with the object.
TEST_F(TZnBlockServerTest, DestroyingTheListenerClosesItsPort) {
    std::uint16_t port;
    {
        TZnBlockServer server(nullptr);
        ListenOnLoopback(server);
        port = LocalPortOf(server.GetHandle());
    }
    Fd refused(ConnectTo(port));
    EXPECT_LT(refused.Get(), 0);
}

}  // namespace
}  // namespace kelvo
