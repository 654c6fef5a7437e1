// The whole system: the built KELVOServer program (offscreen) in a directory of its own with a
// settings file, kelvo-sim as a real process, panel clients on TCP.
#include <gtest/gtest.h>

#include <sys/wait.h>

#include <csignal>
#include <map>
#include <memory>

#include "tests/support/ChildProcess.h"
#include "tests/support/Ports.h"
#include "tests/support/Pump.h"
#include "tests/support/SimTesting.h"
#include "tests/support/TempDir.h"
#include "tools/kelvo-panel/PanelClient.h"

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
                        "\n[PFD]\nENABLE=N\nPORT=1\n[LIVE]\nENABLE=N\n");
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

// The server in a directory of its own with the ENGINE and CLOCK kinds on fresh ports.
struct ServerSetUp {
    test::TempDir dir;
    std::uint16_t enginePort = test::FreePort();
    std::uint16_t clockPort = test::FreePort();
    ServerSetUp() {
        test::WriteFile(dir.File("KELVOServer.INI"),
                        "[ENGINE]\nENABLE=Y\nPORT=" + std::to_string(enginePort) +
                            "\n[CLOCK]\nENABLE=Y\nPORT=" + std::to_string(clockPort) +
                            "\n[LIVE]\nENABLE=N\n");
    }
    std::unique_ptr<test::ChildProcess> Start(const std::string& ipcDir) {
        return std::make_unique<test::ChildProcess>(
            KELVO_SERVER_PROGRAM, std::vector<std::string>{}, dir.Path().string(),
            std::map<std::string, std::string>{
                {"QT_QPA_PLATFORM", "offscreen"}, {"KELVO_TRACE", "1"}, {"KELVO_IPC_DIR", ipcDir}});
    }
};

// The simulator hangs (stopped) while the link is open. The request that meets it waits out its
// tries; after that the link is sought on a thread of its own, so a new panel is taken in and
// shown at once, and once the simulator answers again the link opens and panels are served. The
// deadlines here are far below the 20 s that one attempt used to hold the whole program.
TEST(EndToEnd, SimulatorThatHangsHoldsOnlyTheLink) {
    ServerSetUp setUp;
    sim::ScopedIpcDir ipc;
    sim::SimProcess simulator({"--set", "0x0100:s32=3"}, ipc.Path());
    auto server = setUp.Start(ipc.Path());
    ASSERT_TRUE(server->WaitForLine("link: CONNECTED")) << server->Output();
    ASSERT_TRUE(server->WaitForLine("ready")) << server->Output();
    PanelClient engine("127.0.0.1", setUp.enginePort);
    EXPECT_EQ(engine.Ask("0x100,4,1", 10s), "3");

    simulator.Signal(SIGSTOP);
    // kill() returns before the process has stopped; a request sent meanwhile would still be
    // answered. Wait for the stop itself (without reaping: the helper reaps at the end).
    siginfo_t info{};
    ASSERT_EQ(::waitid(P_PID, static_cast<id_t>(simulator.Pid()), &info, WSTOPPED | WNOWAIT), 0);
    const std::size_t stopped = server->Lines().size();
    engine.Send("0x100,4,1");
    // While that exchange waits out its tries, panels are still taken in and listed, and taken
    // off the list when they leave.
    {
        PanelClient early("127.0.0.1", setUp.clockPort, "127.0.0.3");
        EXPECT_TRUE(server->WaitForLine("row added: 127.0.0.3 CLOCK", stopped, 5s))
            << "a connect waited for the exchange\n"
            << server->Output();
    }
    EXPECT_TRUE(server->WaitForLine("row removed: CLOCK", stopped, 5s))
        << "a disconnect waited for the exchange\n"
        << server->Output();
    ASSERT_TRUE(server->WaitForLine("link: CONNECTING...", stopped, 60s)) << server->Output();

    const std::size_t seeking = server->Lines().size();
    PanelClient clock("127.0.0.1", setUp.clockPort, "127.0.0.2");
    EXPECT_TRUE(server->WaitForLine("row added: 127.0.0.2 CLOCK", seeking, 5s))
        << "a connect waited for the attempt\n"
        << server->Output();
    { PanelClient gone = std::move(clock); }
    EXPECT_TRUE(server->WaitForLine("row removed: CLOCK", seeking, 5s))
        << "a disconnect waited for the attempt\n"
        << server->Output();

    simulator.Signal(SIGCONT);
    ASSERT_TRUE(server->WaitForLine("link: CONNECTED", seeking, 30s)) << server->Output();
    EXPECT_EQ(engine.ReadReply(0ms), std::nullopt) << "the request that met the hang got a reply";
    EXPECT_EQ(engine.Ask("0x100,4,1", 10s), "3");

    server->Signal(SIGTERM);
    EXPECT_EQ(server->WaitExit(30s), 0) << server->Output();
}

// SIGTERM while an exchange hangs: the exchange is given up after its current try and the
// program ends.
TEST(EndToEnd, ShutDownDuringAHungExchange) {
    ServerSetUp setUp;
    sim::ScopedIpcDir ipc;
    sim::SimProcess simulator({"--set", "0x0100:s32=3"}, ipc.Path());
    auto server = setUp.Start(ipc.Path());
    ASSERT_TRUE(server->WaitForLine("link: CONNECTED")) << server->Output();
    ASSERT_TRUE(server->WaitForLine("ready")) << server->Output();
    PanelClient engine("127.0.0.1", setUp.enginePort);
    EXPECT_EQ(engine.Ask("0x100,4,1", 10s), "3");

    simulator.Signal(SIGSTOP);
    siginfo_t info{};
    ASSERT_EQ(::waitid(P_PID, static_cast<id_t>(simulator.Pid()), &info, WSTOPPED | WNOWAIT), 0);
    const std::size_t stopped = server->Lines().size();
    engine.Send("0x100,4,1");
    // A row shown after the request was sent: the server has read it by then or reads it next.
    PanelClient clock("127.0.0.1", setUp.clockPort, "127.0.0.2");
    ASSERT_TRUE(server->WaitForLine("row added: 127.0.0.2 CLOCK", stopped, 5s)) << server->Output();
    server->Signal(SIGTERM);
    EXPECT_EQ(server->WaitExit(10s), 0) << "shut-down waited out the exchange\n"
                                        << server->Output();
    EXPECT_TRUE(engine.WaitClosed(5s));
    simulator.Signal(SIGCONT);
}

// A simulator whose window never answers from the start: the ports listen at once, the window
// seeks the link ("CONNECTING..."), and SIGTERM ends the program while an attempt hangs, within
// about one try of its exchange.
TEST(EndToEnd, SimulatorThatNeverAnswersLeavesPortsAndShutDownFree) {
    ServerSetUp setUp;
    sim::ScopedIpcDir ipc;
    sim::SimProcess simulator({"--no-answer"}, ipc.Path());
    auto server = setUp.Start(ipc.Path());
    ASSERT_TRUE(server->WaitForLine("ready", 0, 10s)) << server->Output();
    PanelClient engine("127.0.0.1", setUp.enginePort);
    EXPECT_TRUE(server->WaitForLine("row added: 127.0.0.1 ENGINES PANEL", 0, 5s))
        << server->Output();
    ASSERT_TRUE(server->WaitForLine("link: CONNECTING...", 0, 10s)) << server->Output();
    EXPECT_EQ(engine.Ask("0x100,4,1", 500ms), std::nullopt);

    server->Signal(SIGTERM);
    EXPECT_EQ(server->WaitExit(10s), 0) << "shut-down waited for the attempt\n" << server->Output();
    EXPECT_TRUE(engine.WaitClosed(5s));
}

}  // namespace
}  // namespace kelvo
