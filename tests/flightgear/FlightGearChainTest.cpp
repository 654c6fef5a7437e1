// The whole chain with FlightGear as the source: the fake property interface, kelvo-sim as a real
// process with --source flightgear, the built KELVOServer program (offscreen), and a panel.
#include <gtest/gtest.h>

#include <poll.h>

#include <algorithm>
#include <csignal>

#include "tests/support/ChildProcess.h"
#include "tests/support/FlightGearFake.h"
#include "tests/support/Ports.h"
#include "tests/support/Pump.h"
#include "tests/support/SimTesting.h"
#include "tests/support/Sockets.h"
#include "tests/support/TempDir.h"
#include "tools/kelvo-panel/PanelClient.h"
#include "tools/kelvo-sim/SimFlightGear.h"

namespace kelvo {
namespace {

using namespace std::chrono_literals;

// One request of a panel and the reply it must get, for the property values at each end.
struct ChainCase {
    const char* property;
    const char* low;
    const char* high;
    const char* request;  // offset,size,type (the ALTIMETER port: type 6 is u16)
    const char* lowReply;
    const char* highReply;
};

// Every mapped offset at both ends of its range, in the panel's own words: type 3 is u8 (so the
// s8 needle's -127 reads 129), 4 s16, 1 s32, 5 u32, 6 u16; the s64 altitude is read in halves.
const ChainCase kCases[] = {
    {"/sim/time/local-day-seconds", "0", "86399.9", "0x0238,1,3", "0", "23"},
    {"/sim/time/local-day-seconds", "0", "86399.9", "0x0239,1,3", "0", "59"},
    {"/sim/time/local-day-seconds", "0", "86399.9", "0x023A,1,3", "0", "59"},
    {"/instrumentation/airspeed-indicator/indicated-speed-kt", "0", "999.5", "0x02BC,4,1", "0",
     "127936"},
    {"/velocities/vertical-speed-fps", "-100", "100", "0x02C8,4,1", "-7803", "7803"},
    {"/instrumentation/altimeter/setting-hpa", "850", "1100", "0x0330,2,6", "13600", "17600"},
    {"/instrumentation/adf/frequencies/selected-khz", "190", "1799", "0x034C,2,6", "400", "6041"},
    {"/instrumentation/comm/frequencies/selected-mhz", "118.00", "136.97", "0x034E,2,6", "6144",
     "13975"},
    {"/instrumentation/nav/frequencies/selected-mhz", "108.00", "117.95", "0x0350,2,6", "2048",
     "6037"},
    {"/instrumentation/nav[1]/frequencies/selected-mhz", "108.00", "117.95", "0x0352,2,6", "2048",
     "6037"},
    {"/instrumentation/transponder/id-code", "0", "7777", "0x0354,2,6", "0", "30583"},
    {"/position/altitude-ft", "-1000", "60000", "0x0570,4,5", "858993459", "0"},
    {"/position/altitude-ft", "-1000", "60000", "0x0574,4,1", "-305", "18288"},
    {"/orientation/pitch-deg", "-90", "90", "0x0578,4,1", "1073741824", "-1073741824"},
    {"/orientation/roll-deg", "-179.99", "180", "0x057C,4,1", "2147364343", "-2147483648"},
    {"/orientation/heading-deg", "0", "359.99", "0x0580,4,5", "0", "4294847991"},
    {"/autopilot/settings/heading-bug-deg", "0", "359.99", "0x07CC,2,6", "0", "65534"},
    {"/engines/engine/rpm", "0", "2700", "0x0898,2,4", "0", "16384"},
    {"/engines/engine/oil-temperature-degf", "32", "284", "0x08B8,2,4", "0", "16384"},
    {"/engines/engine/oil-pressure-psi", "0", "55", "0x08BA,2,4", "0", "16384"},
    {"/consumables/fuel/tank/level-norm", "0", "1", "0x0B7C,4,1", "0", "838860800"},
    {"/instrumentation/nav/heading-needle-deflection-norm", "-1", "1", "0x0C48,1,3", "129", "127"},
    {"/instrumentation/nav/radials/selected-deg", "0", "359.4", "0x0C4E,2,6", "0", "359"},
    {"/instrumentation/adf/indicated-bearing-deg", "0", "359.99", "0x0C6A,2,6", "0", "65534"},
};

class FlightGearChainTest : public ::testing::Test {
  protected:
    void SetUp() override {
        for (const sim::FlightGearRow& row : sim::kFlightGearRows) {
            fake_.SetProperty(row.property, "0");
        }
        altimeterPort_ = test::FreePort();
        test::WriteFile(dir_.File("KELVOServer.INI"),
                        "[ALTIMETER]\nENABLE=Y\nPORT=" + std::to_string(altimeterPort_) +
                            "\n[LIVE]\nENABLE=N\n");
    }

    void StartAll() {
        simulator_ = std::make_unique<sim::SimProcess>(
            std::vector<std::string>{"--source",
                                     "flightgear:127.0.0.1:" + std::to_string(fake_.Port())},
            ipc_.Path());
        server_ = std::make_unique<test::ChildProcess>(
            KELVO_SERVER_PROGRAM, std::vector<std::string>{}, dir_.Path().string(),
            std::map<std::string, std::string>{{"QT_QPA_PLATFORM", "offscreen"},
                                               {"KELVO_TRACE", "1"},
                                               {"KELVO_IPC_DIR", ipc_.Path()}});
        ASSERT_TRUE(server_->WaitForLine("ready")) << server_->Output();
        ASSERT_TRUE(server_->WaitForLine("link: CONNECTED")) << server_->Output();
        panel_ = std::make_unique<PanelClient>("127.0.0.1", altimeterPort_);
    }

    // Asks until the reply is `expected` (FlightGear's values arrive within a cycle or two).
    std::string AskFor(const std::string& request, const std::string& expected) {
        const auto deadline = std::chrono::steady_clock::now() + 10s;
        std::optional<std::string> reply;
        do {
            reply = panel_->Ask(request, 5s);
        } while (reply != expected && std::chrono::steady_clock::now() < deadline);
        return reply.value_or("(no reply)");
    }

    test::TempDir dir_;
    sim::ScopedIpcDir ipc_;
    sim::FlightGearFake fake_;
    std::uint16_t altimeterPort_ = 0;
    std::unique_ptr<sim::SimProcess> simulator_;
    std::unique_ptr<test::ChildProcess> server_;
    std::unique_ptr<PanelClient> panel_;
};

TEST_F(FlightGearChainTest, EveryMappedOffsetAtBothEndsReachesThePanel) {
    for (const ChainCase& c : kCases) {
        fake_.SetProperty(c.property, c.low);
    }
    ASSERT_NO_FATAL_FAILURE(StartAll());
    for (const ChainCase& c : kCases) {
        EXPECT_EQ(AskFor(c.request, c.lowReply), c.lowReply) << c.property << " = " << c.low;
    }
    for (const ChainCase& c : kCases) {
        fake_.SetProperty(c.property, c.high);
    }
    for (const ChainCase& c : kCases) {
        EXPECT_EQ(AskFor(c.request, c.highReply), c.highReply) << c.property << " = " << c.high;
    }
}

// FlightGear quits: the window goes, the server shows CONNECTING... and the panel gets no reply;
// FlightGear comes back: both recover by themselves.
TEST_F(FlightGearChainTest, ServerFollowsFlightGearAwayAndBack) {
    fake_.SetProperty("/engines/engine/rpm", "2700");
    ASSERT_NO_FATAL_FAILURE(StartAll());
    EXPECT_EQ(AskFor("0x0898,2,4", "16384"), "16384");

    const std::size_t before = server_->Lines().size();
    fake_.Stop();
    // The server finds the window gone at the panel's next request.
    EXPECT_EQ(AskFor("0x0898,2,4", "(no reply)"), "(no reply)");
    ASSERT_TRUE(server_->WaitForLine("link: CONNECTING...", before)) << server_->Output();

    fake_.SetProperty("/engines/engine/rpm", "1350");
    const std::size_t lost = server_->Lines().size();
    fake_.Start();
    ASSERT_TRUE(server_->WaitForLine("link: CONNECTED", lost, 30s)) << server_->Output();
    EXPECT_EQ(AskFor("0x0898,2,4", "8192"), "8192");

    // What went on was told on standard error, and the stand-in still stops cleanly.
    simulator_->Signal(SIGTERM);
    EXPECT_EQ(simulator_->WaitExit(10s), 0);
    EXPECT_NE(simulator_->Errors().find("closed the connection"), std::string::npos)
        << simulator_->Errors();
}

// A pilot's knob on a live client: writes the user allows reach FlightGear as property settings,
// and read back as set.
TEST_F(FlightGearChainTest, LiveWritesBecomeFlightGearsPropertySettings) {
    const std::uint16_t livePort = test::FreePort();
    test::WriteFile(dir_.File("KELVOServer.INI"),
                    "[ALTIMETER]\nENABLE=Y\nPORT=" + std::to_string(altimeterPort_) +
                        "\n[LIVE]\nENABLE=Y\nPORT=" + std::to_string(livePort) +
                        "\nWRITE=Y\nWRITEFROM=127.0.0.0/8\nWRITABLE=0x0330:2, 0x07CC:2\n");
    ASSERT_NO_FATAL_FAILURE(StartAll());
    ASSERT_TRUE(server_->WaitForLine("live: listening on port")) << server_->Output();

    test::Fd live(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    const sockaddr_in address = test::Loopback(livePort);
    ASSERT_EQ(::connect(live.Get(), reinterpret_cast<const sockaddr*>(&address), sizeof address),
              0);
    const std::string sets =
        "set q 0x0330,2,6 16000\nset h 0x07CC,2,6 16384\nset x 0x0C4E,2,6 90\n";
    ASSERT_EQ(::send(live.Get(), sets.data(), sets.size(), MSG_NOSIGNAL),
              static_cast<ssize_t>(sets.size()));
    std::string answers;
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    while (std::count(answers.begin(), answers.end(), '\n') < 4 &&
           std::chrono::steady_clock::now() < deadline) {
        pollfd p{live.Get(), POLLIN, 0};
        char chunk[1024];
        if (::poll(&p, 1, 1000) == 1) {
            const ssize_t n = ::recv(live.Get(), chunk, sizeof chunk, 0);
            ASSERT_GT(n, 0);
            answers.append(chunk, static_cast<std::size_t>(n));
        }
    }
    EXPECT_NE(answers.find("ok q\n"), std::string::npos) << answers;
    EXPECT_NE(answers.find("ok h\n"), std::string::npos) << answers;
    // The course is not among the ranges the user allowed: FlightGear never hears of it.
    EXPECT_NE(answers.find("err x not-writable "), std::string::npos) << answers;

    EXPECT_TRUE(fake_.WaitForSetLine("set /instrumentation/altimeter/setting-hpa 1000", 10s));
    EXPECT_TRUE(fake_.WaitForSetLine("set /autopilot/settings/heading-bug-deg 90", 10s));
    EXPECT_EQ(AskFor("0x0330,2,6", "16000"), "16000");
    for (const std::string& line : fake_.SetLines()) {
        EXPECT_EQ(line.find("radials"), std::string::npos) << line;
    }
    EXPECT_TRUE(server_->WaitForLine("live: write refused from 127.0.0.1: 0x0C4E,2,6 90"))
        << server_->Output();
}

}  // namespace
}  // namespace kelvo
