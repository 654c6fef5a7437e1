// The network library over the real WinSock, in what only Windows has: WinSock started by the
// program alone, the wake-up pair of the network threads (a loopback connection here), and a peer
// that resets. The server cases that hold on Linux as well run in this program too, from
// tests/net/ServerCases.cpp.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <thread>
#include <vector>

#include "net/ZnTcpIpcUdpStart.h"
#include "platform/winsock/WinSock.h"
#include "tests/net/ServerCases.h"

namespace kelvo {

namespace test {

int OpenDescriptors() {
    DWORD handles = 0;
    ::GetProcessHandleCount(::GetCurrentProcess(), &handles);
    return static_cast<int>(handles);
}

}  // namespace test

namespace {

using test::ServerTest;

// What making a socket gave before anything in this program had started WinSock (0: it worked).
// Taken while the program's statics are made, before any test runs.
const int kSocketErrorBeforeStart = [] {
    const SOCKET s = winsock::socket(AF_INET, SOCK_STREAM, 0);
    if (s == INVALID_SOCKET) {
        return winsock::WSAGetLastError();
    }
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

// A peer that resets while idle is a disconnect, not the end of the process or of the server.
TEST_F(ServerTest, PeerResetIsADisconnect) {
    onData = [&](const std::string& bytes, std::int32_t id) { server->SendText(bytes, id); };
    Start();
    auto clients = ConnectMany(2);
    clients[0]->Reset();
    ASSERT_TRUE(WaitFor([&] { return Count("disconnect ") == 1; }));
    EXPECT_EQ(Recorded().back(), "disconnect 0");
    clients[1]->Send("ping");
    EXPECT_EQ(clients[1]->Receive(5), std::string("ping\0", 5));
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
    for (int i = 0; i < 1000; ++i) {
        wake.Signal();
    }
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
