// KELVOServer-headless as a program: a port that cannot be listened on is reported, and the kinds
// set up before it go on serving, as in the window; [NETWORK] LISTEN puts every port on one address
// of the machine, and one that is not the machine's is reported with no port listening at all.
#include <gtest/gtest.h>

#include <sys/socket.h>

#include <csignal>
#include <map>
#include <string>

#include "tests/support/ChildProcess.h"
#include "tests/support/Ports.h"
#include "tests/support/Pump.h"
#include "tests/support/SimTesting.h"
#include "tests/support/Sockets.h"
#include "tests/support/TempDir.h"
#include "tools/kelvo-panel/PanelClient.h"

namespace kelvo {
namespace {

using namespace std::chrono_literals;

// ENGINE (the first kind) listens; PFD's port is held by another program, so its set-up fails;
// CLOCK comes after it and stays off. A server that ends on the failure closes ENGINE with it.
TEST(Headless, PortThatCannotListenIsReportedAndTheKindsBeforeItServe) {
    test::TempDir dir;
    sim::ScopedIpcDir ipc;
    const std::uint16_t enginePort = test::FreePort();
    const std::uint16_t pfdPort = test::FreePort();
    const std::uint16_t clockPort = test::FreePort();
    const test::Fd holder = test::HoldPort(pfdPort);
    ASSERT_GE(holder.Get(), 0);
    test::WriteFile(dir.File("KELVOServer.INI"),
                    "[ENGINE]\nENABLE=Y\nPORT=" + std::to_string(enginePort) +
                        "\n[PFD]\nENABLE=Y\nPORT=" + std::to_string(pfdPort) +
                        "\n[CLOCK]\nENABLE=Y\nPORT=" + std::to_string(clockPort) +
                        "\n[LIVE]\nENABLE=N\n");

    test::ChildProcess server(KELVO_HEADLESS_PROGRAM, {}, dir.Path().string(),
                              {{"KELVO_TRACE", "1"}, {"KELVO_IPC_DIR", ipc.Path()}});
    ASSERT_TRUE(server.WaitForLine("KELVOServer-headless: ")) << server.Output();
    ASSERT_TRUE(server.WaitForLine("error: ")) << server.Output();
    ASSERT_TRUE(server.WaitForLine("ready")) << server.Output();

    PanelClient engine("127.0.0.1", enginePort);
    EXPECT_TRUE(server.WaitForLine("row added: 127.0.0.1 ENGINES PANEL")) << server.Output();
    EXPECT_THROW(PanelClient("127.0.0.1", clockPort), PanelClientError);

    server.Signal(SIGTERM);
    EXPECT_EQ(server.WaitExit(30s), 0) << server.Output();
    EXPECT_TRUE(engine.WaitClosed(5s));
}

// Whether `address` (dotted IPv4) takes a connection on `port`.
bool Accepts(const char* address, std::uint16_t port) {
    const test::Fd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_in target{};
    target.sin_family = AF_INET;
    target.sin_port = htons(port);
    ::inet_pton(AF_INET, address, &target.sin_addr);
    return ::connect(fd.Get(), reinterpret_cast<const sockaddr*>(&target), sizeof target) == 0;
}

// A settings file with ENGINE (the first kind), CLOCK (the last) and the live port on free ports,
// and [NETWORK] LISTEN as given.
struct ListenServer {
    test::TempDir dir;
    sim::ScopedIpcDir ipc;
    std::uint16_t enginePort = test::FreePort();
    std::uint16_t clockPort = test::FreePort();
    std::uint16_t livePort = test::FreePort();

    explicit ListenServer(const std::string& listen) {
        test::WriteFile(dir.File("KELVOServer.INI"),
                        "[NETWORK]\nLISTEN=" + listen +
                            "\n[ENGINE]\nENABLE=Y\nPORT=" + std::to_string(enginePort) +
                            "\n[CLOCK]\nENABLE=Y\nPORT=" + std::to_string(clockPort) +
                            "\n[LIVE]\nENABLE=Y\nPORT=" + std::to_string(livePort) + "\n");
    }
    test::ChildProcess Run() const {
        return test::ChildProcess(KELVO_HEADLESS_PROGRAM, {}, dir.Path().string(),
                                  {{"KELVO_TRACE", "1"}, {"KELVO_IPC_DIR", ipc.Path()}});
    }
};

// LISTEN=127.0.0.1: the kinds' ports and the live port take connections there and refuse them on
// 127.0.0.2, which is this machine too (all of 127/8 is) but not the address asked for. Empty
// and 0.0.0.0 mean every address, as without the setting.
TEST(Headless, ListenPutsEveryPortOnTheOneAddress) {
    const struct {
        const char* listen;
        bool everywhere;
    } cases[] = {{"127.0.0.1", false}, {" 127.0.0.1 ", false}, {"", true}, {"0.0.0.0", true}};
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string("LISTEN=") + c.listen);
        const ListenServer settings(c.listen);
        test::ChildProcess server = settings.Run();
        ASSERT_TRUE(server.WaitForLine("live: listening on port")) << server.Output();
        ASSERT_TRUE(server.WaitForLine("ready")) << server.Output();
        EXPECT_FALSE(server.WaitForLine("error: ", 0, std::chrono::milliseconds(0)))
            << server.Output();
        for (const std::uint16_t port :
             {settings.enginePort, settings.clockPort, settings.livePort}) {
            SCOPED_TRACE(port);
            EXPECT_TRUE(Accepts("127.0.0.1", port));
            EXPECT_EQ(Accepts("127.0.0.2", port), c.everywhere);
        }
        server.Signal(SIGTERM);
        EXPECT_EQ(server.WaitExit(30s), 0) << server.Output();
    }
}

// A LISTEN that is not one of this machine's addresses, as written (a host name is not taken, nor
// an address of 127/8 that no interface has): said on standard error, naming the setting, and no
// port listens, neither the kinds' nor the live port, on any address. The server stays up, as
// after any set-up error.
TEST(Headless, ListenOnAnAddressNotOfThisMachineIsReportedAndNothingListens) {
    for (const char* listen : {"198.51.100.77", "127.0.0.2", "localhost", "::1", "10.1.2"}) {
        SCOPED_TRACE(listen);
        const ListenServer settings(listen);
        test::ChildProcess server = settings.Run();
        ASSERT_TRUE(server.WaitForLine(std::string("KELVOServer-headless: [NETWORK] LISTEN=") +
                                       listen + " is not an IPv4 address of this machine"))
            << server.Output();
        ASSERT_TRUE(server.WaitForLine("ready")) << server.Output();
        EXPECT_TRUE(server.WaitForLine("(its addresses: 127.0.0.1")) << server.Output();
        EXPECT_FALSE(server.WaitForLine("live: listening", 0, std::chrono::milliseconds(0)));
        for (const std::uint16_t port :
             {settings.enginePort, settings.clockPort, settings.livePort}) {
            SCOPED_TRACE(port);
            EXPECT_FALSE(Accepts("127.0.0.1", port));
            EXPECT_FALSE(Accepts("127.0.0.2", port));
        }
        server.Signal(SIGTERM);
        EXPECT_EQ(server.WaitExit(30s), 0) << server.Output();
    }
}

}  // namespace
}  // namespace kelvo
