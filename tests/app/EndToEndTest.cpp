// The whole system: the built KELVOServer program (offscreen) in a directory of its own with a
// settings file, kelvo-sim as a real process, panel clients on TCP.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <csignal>
#include <ctime>
#include <fstream>
#include <iterator>
#include <sstream>
#include <thread>

#include "tests/support/ChildProcess.h"
#include "tests/support/Pump.h"
#include "tests/support/Sockets.h"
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


// CPU seconds (user + system) that process `pid` has used so far.
double CpuSeconds(pid_t pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
    std::string stat((std::istreambuf_iterator<char>(in)), {});
    // Fields after the command name (which may hold blanks) start after its closing parenthesis.
    std::istringstream fields(stat.substr(stat.rfind(')') + 2));
    std::string field;
    long ticks = 0;
    for (int i = 3; i <= 15 && fields >> field; ++i) {
        if (i == 14 || i == 15)
            ticks += std::stol(field);
    }
    return static_cast<double>(ticks) / static_cast<double>(::sysconf(_SC_CLK_TCK));
}

// A connect flood against a server that has few descriptors: accepting fails for lack of them,
// which the trace shows; the server does not spin meanwhile, and serves again once the flood has
// gone.
TEST(EndToEnd, DescriptorFloodNeitherSpinsNorStopsTheServer) {
    test::TempDir dir;
    sim::ScopedIpcDir ipc;
    const std::uint16_t enginePort = test::FreePort();
    test::WriteFile(dir.File("KELVOServer.INI"),
                    "[ENGINE]\nENABLE=Y\nPORT=" + std::to_string(enginePort) + "\n");
    sim::SimProcess simulator({"--set", "0x0100:s32=-77"}, ipc.Path());

    // The limit holds for the hard limit too, so the server cannot raise it away; idle, the
    // server uses about thirty descriptors.
    test::ChildProcess server("/bin/sh",
                              {"-c", std::string("ulimit -n 48 && exec ") + KELVO_SERVER_PROGRAM},
                              dir.Path().string(),
                              {{"QT_QPA_PLATFORM", "offscreen"},
                               {"KELVO_TRACE", "1"},
                               {"KELVO_IPC_DIR", ipc.Path()}});
    ASSERT_TRUE(server.WaitForLine("link: CONNECTED")) << server.Output();
    ASSERT_TRUE(server.WaitForLine("ready")) << server.Output();

    // Connections that are never closed by their side, opened without waiting on each.
    std::vector<test::Fd> flood;
    for (int i = 0; i < 60; ++i) {
        test::Fd fd(::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0));
        const sockaddr_in address = test::Loopback(enginePort);
        (void)::connect(fd.Get(), reinterpret_cast<const sockaddr*>(&address), sizeof address);
        flood.push_back(std::move(fd));
    }
    ASSERT_TRUE(server.WaitForLine("net: ENGINE: Accept went wrong, message: Too many open files"))
        << server.Output();

    // An observation window, not a wait for an event, measured beside a thread that spins as a
    // server retrying the pending connection at once would: on a loaded machine both get the
    // same share of it.
    std::atomic<bool> spinning{true};
    double spinnerSeconds = 0;
    std::thread spinner([&] {
        while (spinning.load(std::memory_order_relaxed)) {
        }
        timespec used{};
        ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &used);
        spinnerSeconds = static_cast<double>(used.tv_sec) + used.tv_nsec / 1e9;
    });
    const double before = CpuSeconds(server.Pid());
    std::this_thread::sleep_for(2s);
    const double used = CpuSeconds(server.Pid()) - before;
    spinning = false;
    spinner.join();
    EXPECT_LT(used, 0.2 * spinnerSeconds)
        << "server CPU seconds " << used << " beside a spinning thread's " << spinnerSeconds;

    const std::size_t flooded = server.Lines().size();
    flood.clear();
    PanelClient panel("127.0.0.1", enginePort, "127.0.0.2");
    ASSERT_TRUE(server.WaitForLine("row added: 127.0.0.2 ENGINES PANEL", flooded))
        << server.Output();
    EXPECT_EQ(panel.Ask("0x100,4,1", 10s), "-77");

    server.Signal(SIGTERM);
    EXPECT_EQ(server.WaitExit(30s), 0) << server.Output();
}

}  // namespace
}  // namespace kelvo
