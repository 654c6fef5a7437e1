// KELVOServer-headless as a program: a port that cannot be listened on is reported, and the kinds
// set up before it go on serving, as in the window.
#include <gtest/gtest.h>

#include <csignal>
#include <map>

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

}  // namespace
}  // namespace kelvo
