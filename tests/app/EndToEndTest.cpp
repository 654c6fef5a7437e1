// The whole system: the built KELVOServer program (offscreen) in a directory of its own with a
// settings file, kelvo-sim as a real process, panel clients on TCP.
#include <gtest/gtest.h>

#include <csignal>

#include "tests/support/ChildProcess.h"
#include "tests/support/Pump.h"
#include "tests/support/TempDir.h"
#include "tools/kelvo-panel/PanelClient.h"
#include "tools/kelvo-sim/SimTesting.h"

namespace kelvo {
namespace {

using namespace std::chrono_literals;

TEST(EndToEnd, PanelsGetValuesAndSurviveASimulatorRestart) {
    test::TempDir dir;
    sim::ScopedIpcDir ipc;
    const std::uint16_t enginePort = test::FreePort();
    const std::uint16_t clockPort = test::FreePort();
    test::WriteFile(dir.File("KELVOServer.INI"),
                    "[ENGINE]\nENABLE=Y\nPORT=" + std::to_string(enginePort) +
                        "\n[CLOCK]\nENABLE=Y\nPORT=" + std::to_string(clockPort) +
                        "\n[PFD]\nENABLE=N\nPORT=1\n");
    const std::vector<std::string> simArgs{"--set", "0x0100:s32=-77", "--set", "0x0200:str=KELVO"};
    auto simulator = std::make_unique<sim::SimProcess>(simArgs, ipc.Path());

    test::ChildProcess server(
        KELVO_SERVER_PROGRAM, {}, dir.Path().string(),
        {{"QT_QPA_PLATFORM", "offscreen"}, {"KELVO_TRACE", "1"}, {"KELVO_IPC_DIR", ipc.Path()}});
    ASSERT_TRUE(server.WaitForLine("ready")) << server.Output();
    ASSERT_TRUE(server.WaitForLine("link: CONNECTED")) << server.Output();

    PanelClient engine("127.0.0.1", enginePort);
    PanelClient clock("127.0.0.1", clockPort, "127.0.0.2");
    ASSERT_TRUE(server.WaitForLine("row added: 127.0.0.1 ENGINES PANEL")) << server.Output();
    ASSERT_TRUE(server.WaitForLine("row added: 127.0.0.2 CLOCK")) << server.Output();
    EXPECT_EQ(engine.Ask("0x100,4,1", 10s), "-77");
    EXPECT_EQ(engine.Ask("256,2,5", 10s), "65459");
    EXPECT_EQ(clock.Ask("0x200,16,7", 10s), "KELVO");
    // A malformed request gets no reply; with tracing on, its failure is shown.
    engine.Send("abc");
    ASSERT_TRUE(server.WaitForLine("net: ENGINE: Exception message: ")) << server.Output();

    // The simulator dies: no reply, the link is sought again, the panels stay connected.
    const std::size_t before = server.Lines().size();
    simulator->Signal(SIGKILL);
    ASSERT_TRUE(simulator->WaitExit(10s));
    EXPECT_EQ(engine.Ask("0x100,4,1", 5s), std::nullopt);
    ASSERT_TRUE(server.WaitForLine("link: CONNECTING...", before)) << server.Output();

    simulator = std::make_unique<sim::SimProcess>(std::vector<std::string>{"--set", "0x0100:s32=5"},
                                                  ipc.Path());
    const std::size_t lost = server.Lines().size();
    ASSERT_TRUE(server.WaitForLine("link: CONNECTED", lost)) << server.Output();
    EXPECT_EQ(engine.Ask("0x100,4,1", 10s), "5");

    { PanelClient gone = std::move(engine); }
    ASSERT_TRUE(server.WaitForLine("row removed: EP (1 rows)")) << server.Output();

    // SIGTERM closes the window: every port is released and the program ends normally.
    server.Signal(SIGTERM);
    EXPECT_EQ(server.WaitExit(30s), 0) << server.Output();
    EXPECT_TRUE(clock.WaitClosed(5s));
    EXPECT_THROW(PanelClient("127.0.0.1", clockPort), PanelClientError);
}

}  // namespace
}  // namespace kelvo
