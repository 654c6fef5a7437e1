// The panel author's tools against a running system: the built KELVOServer (offscreen) with all
// nine kinds on test ports, kelvo-sim as a real process with fixed values, and kelvo-panel,
// kelvo-cockpit, the documented C++ and Python clients and the run script as real programs.
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>

#include <array>
#include <fstream>
#include <memory>
#include <random>
#include <sstream>
#include <thread>

#include "settings/PanelCatalogue.h"
#include "tests/support/ChildProcess.h"
#include "tests/support/OwnNetwork.h"
#include "tests/support/Ports.h"
#include "tests/support/Pump.h"
#include "tests/support/SimTesting.h"
#include "tests/support/Sockets.h"
#include "tests/support/TempDir.h"

namespace kelvo {
namespace {

using namespace std::chrono_literals;

struct Outcome {
    int exitCode = -1;
    std::string output;  // standard output and error together
};

// Runs a program to its end (killed after the deadline) in `dir`.
Outcome RunProgram(const std::string& program, const std::vector<std::string>& args,
                   const std::string& dir = "/", std::map<std::string, std::string> env = {}) {
    test::ChildProcess child(program, args, dir, env);
    const auto code = child.WaitExit(60s);
    return {code.value_or(-1), child.Output()};
}

// The stand-in's fixed values: altitude 1234 m, QNH 16212 (1013.25 hPa), 110 kt, 50 % RPM.
const std::vector<std::string> kSimValues{"--set", "0x0574:s32=1234",  "--set", "0x0330:u16=16212",
                                          "--set", "0x02BC:s32=14080", "--set", "0x0898:s16=8192"};

// The nine kinds and the live port on free ports, the stand-in with fixed values, the server
// connected to it. Writes on the live port are off, as installed.
class RunningServer : public ::testing::Test {
  protected:
    // The live port's write rules in the settings file.
    virtual std::string LiveRules() const { return "WRITE=N\n"; }

    void SetUp() override {
        std::string ini;
        for (const auto& row : PanelCatalogue) {
            ports_[row.Kind] = test::FreePort();
            ini += "[" + std::string(row.Section) +
                   "]\nENABLE=" + (row.Kind == pkClock ? "N" : "Y") +
                   "\nPORT=" + std::to_string(ports_[row.Kind]) + "\n";
        }
        livePort_ = test::FreePort();
        ini += "[LIVE]\nENABLE=Y\nPORT=" + std::to_string(livePort_) + "\n" + LiveRules() +
               "[NETWORK]\nLISTEN=127.0.0.1\n";
        test::WriteFile(dir_.File("KELVOServer.INI"), ini);
        sim_ = std::make_unique<sim::SimProcess>(kSimValues, ipc_.Path());
        server_ = std::make_unique<test::ChildProcess>(
            KELVO_SERVER_PROGRAM, std::vector<std::string>{}, dir_.Path().string(),
            std::map<std::string, std::string>{{"QT_QPA_PLATFORM", "offscreen"},
                                               {"KELVO_TRACE", "1"},
                                               {"KELVO_IPC_DIR", ipc_.Path()}});
        ASSERT_TRUE(server_->WaitForLine("ready")) << server_->Output();
        ASSERT_TRUE(server_->WaitForLine("link: CONNECTED")) << server_->Output();
        ASSERT_TRUE(server_->WaitForLine("live: listening on port " + LivePort()))
            << server_->Output();
    }

    std::string Port(TPanelKind kind) const { return std::to_string(ports_[kind]); }
    std::string LivePort() const { return std::to_string(livePort_); }

    test::TempDir dir_;
    sim::ScopedIpcDir ipc_;
    std::array<std::uint16_t, kPanelKindCount> ports_{};
    std::uint16_t livePort_ = 0;
    std::unique_ptr<sim::SimProcess> sim_;
    std::unique_ptr<test::ChildProcess> server_;
};

TEST_F(RunningServer, KelvoPanelRepliesAndExitCodes) {
    struct Case {
        std::vector<std::string> args;
        int exitCode;
        std::string output;  // expected within the output
    };
    // Replies get a deadline far beyond any real wait (sanitizer builds on a loaded machine are
    // slow); only the request that must go unanswered has a short one.
    const std::string alt = Port(pkAltimeter);
    const std::string wait = "30000";
    const std::vector<Case> cases{
        {{"--port", alt, "--timeout", wait, "0x0574,4,1", "$330,2,6"}, 0, "1234\n16212\n"},
        {{"--port", alt, "--timeout", wait, "--repeat", "2", "0x0574,4,1"}, 0, "1234\n1234\n"},
        {{"--port", alt, "--timeout", "300", "0x0574,4,9"}, 1, "no reply\n"},
        {{"--port", Port(pkSpeed), "--timeout", wait, "--watch", "20", "--repeat", "3",
          "0x02BC,4,1", "0x0898,2,4"},
         0,
         "14080\t8192\n14080\t8192\n14080\t8192\n"},
        // CLOCK is disabled in the settings file: nothing listens on its port.
        {{"--port", Port(pkClock), "0x0574,4,1"},
         3,
         "connection refused at 127.0.0.1:" + Port(pkClock)},
        {{"--port", alt, "--kind", "pfd", "1,4,1"}, 2, "not both"},
        {{"--kind", "helicopter", "1,4,1"}, 2, "unknown panel kind"},
        {{"--port", alt}, 2, "no request"},
        {{"--port", "70000", "1,4,1"}, 2, "--port needs"},
        {{"--watch", "0", "--port", alt, "1,4,1"}, 2, "--watch needs"},
        {{"--help"}, 0, "Examples:"},
    };
    for (const Case& c : cases) {
        const Outcome run = RunProgram(KELVO_PANEL_PROGRAM, c.args);
        std::string joined;
        for (const auto& a : c.args)
            joined += a + " ";
        EXPECT_EQ(run.exitCode, c.exitCode) << joined << "\n" << run.output;
        EXPECT_NE(run.output.find(c.output), std::string::npos) << joined << "\n" << run.output;
    }
}

// The live commands' answers, refusals and exit codes against the real live port. Each case names
// the texts its output must hold: a get that printed another value's answer, a refusal taken for
// a value or a lost exit code would each show here.
TEST_F(RunningServer, KelvoPanelLiveCommandsAndExitCodes) {
    struct Case {
        std::vector<std::string> args;
        int exitCode;
        std::vector<std::string> outputs;  // each expected within the output
    };
    const std::string live = LivePort();
    const std::string wait = "30000";
    const std::vector<Case> cases{
        {{"--live", "--port", live, "--timeout", wait, "get", "0x0574,4,1", "$330,2,6"},
         0,
         {"1234\n16212\n"}},
        // One refused among answered ones: the others keep their places.
        {{"--live", "--port", live, "--timeout", wait, "get", "0x0574,4,1", "0x0330,8,1",
          "0x0330,2,6"},
         1,
         {"1234\nerror size ", "\n16212\n"}},
        {{"--live", "--port", live, "--timeout", wait, "get", "0x0330,2,0"}, 1, {"error type "}},
        // Without a terminal: one line a push, "VALUE TEXT", after the link's state.
        {{"--live", "--port", live, "sub", "0x0574,4,1", "0x0330,2,6", "--hz", "5", "--count", "2"},
         0,
         {"link CONNECTED\n", "0x0574,4,1 1234\n", "0x0330,2,6 16212\n"}},
        {{"--live", "--port", live, "sub", "0x0574,4,1", "0x0574,4,x"}, 1, {"error malformed "}},
        {{"--live", "--port", live, "--timeout", wait, "set", "0x0330,2,6", "16208"},
         1,
         {"error writes-off "}},
        {{"--live", "--port", live, "--timeout", wait, "status"},
         0,
         {"{\"server\":\"kelvo-live\",\"version\":1,", "\"you\":true"}},
        {{"--live", "--port", live, "--timeout", wait, "status", "--pretty"},
         0,
         {"{\n  \"server\": \"kelvo-live\",\n  \"version\": 1,\n"}},
        // CLOCK is disabled: nothing listens on its port.
        {{"--live", "--port", Port(pkClock), "status"},
         3,
         {"connection refused at 127.0.0.1:" + Port(pkClock)}},
        {{"--live", "--port", live}, 2, {"which live command"}},
        {{"--live", "--port", live, "fetch", "1,4,1"}, 2, {"unknown live command"}},
        {{"--live", "--port", live, "get"}, 2, {"get needs at least one value"}},
        {{"--live", "--port", live, "set", "0x0330,2,6"}, 2, {"set needs a value"}},
        {{"--live", "--kind", "altimeter", "get", "1,4,1"}, 2, {"--kind names a panel port"}},
        {{"--live", "--port", live, "sub", "1,4,1", "--hz", "61"}, 2, {"--hz needs"}},
        {{"--live", "--port", live, "get", "1,4,1", "--count", "1"}, 2, {"are for sub"}},
        {{"--live", "--port", live, "get", "1,4,1\nset 1 0x0330,2,6 1"}, 2, {"line end"}},
        {{"--live", "--help"}, 0, {"--live asks the live port"}},
    };
    for (const Case& c : cases) {
        const Outcome run = RunProgram(KELVO_PANEL_PROGRAM, c.args);
        std::string joined;
        for (const auto& a : c.args)
            joined += a + " ";
        EXPECT_EQ(run.exitCode, c.exitCode) << joined << "\n" << run.output;
        for (const std::string& output : c.outputs) {
            EXPECT_NE(run.output.find(output), std::string::npos)
                << joined << "\nmissing: " << output << "\n"
                << run.output;
        }
    }
}

// The live port with writes on for the QNH's two bytes only.
class WritableServer : public RunningServer {
  protected:
    std::string LiveRules() const override {
        return "WRITE=Y\nWRITEFROM=127.0.0.1\nWRITABLE=0x0330:2\n";
    }
};

// A write the rules allow reaches the simulator (the panel port and the live port read it back);
// one outside WRITABLE is refused and changes nothing.
TEST_F(WritableServer, KelvoPanelLiveSetWritesWhatTheRulesAllow) {
    const std::string live = LivePort();
    const std::string wait = "30000";
    struct Step {
        std::vector<std::string> args;
        int exitCode;
        std::string output;  // the output, or how it starts
    };
    const std::vector<Step> steps{
        {{"--live", "--port", live, "--timeout", wait, "set", "0x0330,2,6", "16208"}, 0, "ok\n"},
        {{"--port", Port(pkAltimeter), "--timeout", wait, "0x0330,2,6"}, 0, "16208\n"},
        {{"--live", "--port", live, "--timeout", wait, "get", "0x0330,2,6"}, 0, "16208\n"},
        // Its first byte is writable, the next three are not: refused as a whole.
        {{"--live", "--port", live, "--timeout", wait, "set", "0x0330,4,1", "5"},
         1,
         "error not-writable 0x0330,4,1 "},
        {{"--live", "--port", live, "--timeout", wait, "set", "0x0574,4,1", "5"},
         1,
         "error not-writable 0x0574,4,1 "},
        {{"--live", "--port", live, "--timeout", wait, "get", "0x0330,2,6", "0x0574,4,1"},
         0,
         "16208\n1234\n"},
    };
    for (const Step& step : steps) {
        const Outcome run = RunProgram(KELVO_PANEL_PROGRAM, step.args);
        std::string joined;
        for (const auto& a : step.args)
            joined += a + " ";
        EXPECT_EQ(run.exitCode, step.exitCode) << joined << "\n" << run.output;
        EXPECT_EQ(run.output.rfind(step.output, 0), 0u) << joined << "\n" << run.output;
    }

    // The Python client's --set-qnh, then its subscription shows the written value.
    test::ChildProcess py(KELVO_PYTHON,
                          {KELVO_EXAMPLE_LIVE_PY, "127.0.0.1", live, "600", "--set-qnh", "1012"},
                          "/", {});
    const auto written = py.WaitForLine("set QNH 1012.00 hPa: ok", 0, 30s);
    ASSERT_TRUE(written) << py.Output();
    EXPECT_TRUE(py.WaitForLine("QNH 1012.00 hPa", *written + 1, 30s)) << py.Output();
    py.Signal(SIGINT);
    EXPECT_TRUE(py.WaitForLine("status: link CONNECTED", 0, 30s)) << py.Output();
    EXPECT_EQ(py.WaitExit(30s), 0) << py.Output();
}

// Waits for a `link` line after `from` that shows the link other than CONNECTED; its index.
std::optional<std::size_t> WaitLinkNotConnected(test::ChildProcess& child, std::size_t from) {
    for (;;) {
        const auto at = child.WaitForLine("link ", from, 30s);
        if (!at || child.Lines()[*at].rfind("link CONNECTED", 0) != 0)
            return at;
        from = *at + 1;
    }
}

// The three subscribers (the documented Python and C++ clients, kelvo-panel's watch) show the
// values; when the stand-in goes they show the link lost and their values stale, and once a
// stand-in is back the values again without subscribing anew; Ctrl-C ends each in order (the
// clients print the server's status first). A client that missed a push, took a stale line for a
// value or never saw its value return fails here.
TEST_F(RunningServer, LiveClientsShowValuesTheLinkLostAndBack) {
    struct Subscriber {
        std::string name;
        std::unique_ptr<test::ChildProcess> child;
        std::vector<std::string> values;  // what shows the values
        std::string stale;                // what shows a stale altitude
        std::string end;                  // printed after Ctrl-C
    };
    const std::string live = LivePort();
    std::vector<Subscriber> subscribers;
    subscribers.push_back(
        {"live_client.py",
         std::make_unique<test::ChildProcess>(
             KELVO_PYTHON,
             std::vector<std::string>{KELVO_EXAMPLE_LIVE_PY, "127.0.0.1", live, "600"}, "/",
             std::map<std::string, std::string>{}),
         {"altitude 1234 m", "QNH 1013.25 hPa"},
         "stale alt",
         "status: link CONNECTED"});
    subscribers.push_back(
        {"live_client.cpp",
         std::make_unique<test::ChildProcess>(KELVO_EXAMPLE_LIVE_CPP,
                                              std::vector<std::string>{"127.0.0.1", live, "600"},
                                              "/", std::map<std::string, std::string>{}),
         {"altitude 1234 m", "QNH 1013.25 hPa"},
         "stale alt",
         "status: {\"server\":\"kelvo-live\""});
    subscribers.push_back(
        {"kelvo-panel --live sub",
         std::make_unique<test::ChildProcess>(
             KELVO_PANEL_PROGRAM,
             std::vector<std::string>{"--live", "--port", live, "sub", "0x0574,4,1", "0x0330,2,6"},
             "/", std::map<std::string, std::string>{}),
         {"0x0574,4,1 1234", "0x0330,2,6 16212"},
         "0x0574,4,1 stale",
         ""});

    for (auto& s : subscribers) {
        for (const auto& value : s.values) {
            ASSERT_TRUE(s.child->WaitForLine(value, 0, 30s)) << s.name << "\n" << s.child->Output();
        }
    }

    sim_.reset();  // the stand-in ends: the server's link to it fails
    std::vector<std::size_t> lost;
    for (auto& s : subscribers) {
        const auto stale = s.child->WaitForLine(s.stale, 0, 30s);
        ASSERT_TRUE(stale) << s.name << "\n" << s.child->Output();
        EXPECT_TRUE(WaitLinkNotConnected(*s.child, 0)) << s.name << "\n" << s.child->Output();
        lost.push_back(*stale);
    }

    sim_ = std::make_unique<sim::SimProcess>(kSimValues, ipc_.Path());
    for (std::size_t i = 0; i < subscribers.size(); ++i) {
        auto& s = subscribers[i];
        for (const auto& value : s.values) {
            EXPECT_TRUE(s.child->WaitForLine(value, lost[i] + 1, 60s)) << s.name << "\n"
                                                                       << s.child->Output();
        }
        EXPECT_TRUE(s.child->WaitForLine("link CONNECTED", lost[i] + 1, 30s)) << s.name << "\n"
                                                                              << s.child->Output();
    }

    for (auto& s : subscribers) {
        s.child->Signal(SIGINT);
        if (!s.end.empty()) {
            EXPECT_TRUE(s.child->WaitForLine(s.end, 0, 30s)) << s.name << "\n" << s.child->Output();
        }
        EXPECT_EQ(s.child->WaitExit(30s), 0) << s.name << "\n" << s.child->Output();
    }
}

TEST(KelvoPanel, KindStandsForItsDefaultPort) {
    // The refusal names the port the kind stands for. On a shared machine a server of someone's
    // own may listen on the default ports: the client runs in a network namespace of the test's
    // own where nothing does, when the test may make one.
    if (!test::EnterOwnNetwork())
        std::printf("no network namespace of its own: the default ports must be free here\n");
    for (const auto& [kind, port] :
         std::vector<std::pair<std::string, std::string>>{{"altimeter", "3004"},
                                                          {"VARIOMETER", "3006"},
                                                          {"oil-fuel", "3009"},
                                                          {"clock", "3011"}}) {
        const Outcome run =
            RunProgram(KELVO_PANEL_PROGRAM, {"--kind", kind, "--timeout", "200", "0x9999,4,9"});
        EXPECT_NE(run.output.find("127.0.0.1:" + port), std::string::npos) << kind << run.output;
    }
}

// Scripts write settings files from this list, so it is the catalogue, whole and in order.
TEST(KelvoPanel, KindsPrintsTheCatalogue) {
    std::string expected;
    for (const auto& row : PanelCatalogue)
        expected += std::string(row.Section) + " " + std::string(row.DefaultPort) + "\n";
    const Outcome run = RunProgram(KELVO_PANEL_PROGRAM, {"--kinds"});
    EXPECT_EQ(run.exitCode, 0);
    EXPECT_EQ(run.output, expected);
}

// A stand-in server that takes one connection, reads one request, sends `last` and then closes it
// in order or with a reset.
void ServeOnceAndHangUp(int listener, bool reset, const std::string& last) {
    const int fd = ::accept(listener, nullptr, nullptr);
    char buffer[64];
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, 10000) == 1)
        (void)::recv(fd, buffer, sizeof buffer, 0);
    if (!last.empty())
        (void)::send(fd, last.data(), last.size(), MSG_NOSIGNAL);
    if (reset) {
        linger hard{1, 0};
        ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &hard, sizeof hard);
    }
    ::close(fd);
}

// Both the panel requests and the live commands: a closed connection is told from a reset one, and
// the live port's last word (its bye line) is shown.
TEST(KelvoPanel, ClosedAndResetConnectionsAreToldApart) {
    struct Case {
        std::vector<std::string> args;  // before --port PORT
        bool reset;
        std::string last;  // what the server sends before it hangs up
        std::string output;
    };
    const std::vector<Case> cases{
        {{"1,4,1"}, false, "", "closed the connection"},
        {{"1,4,1"}, true, "", "reset the connection"},
        {{"--live", "get", "1,4,1"}, false, "", "closed the connection"},
        {{"--live", "get", "1,4,1"}, true, "", "reset the connection"},
        {{"--live", "sub", "1,4,1"},
         false,
         "link CONNECTED\nbye not reading\n",
         "closed the connection: bye not reading"},
    };
    for (const Case& c : cases) {
        test::Fd listener(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
        const int on = 1;  // as servers do: the port is this test's reservation
        ::setsockopt(listener.Get(), SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
        const std::uint16_t port = test::FreePort();
        const sockaddr_in address = test::Loopback(port);
        ASSERT_EQ(
            ::bind(listener.Get(), reinterpret_cast<const sockaddr*>(&address), sizeof address), 0);
        ASSERT_EQ(::listen(listener.Get(), 1), 0);
        std::thread server(ServeOnceAndHangUp, listener.Get(), c.reset, c.last);
        std::vector<std::string> args = c.args;
        args.insert(args.end(), {"--port", std::to_string(port)});
        const Outcome run = RunProgram(KELVO_PANEL_PROGRAM, args);
        server.join();
        EXPECT_EQ(run.exitCode, 4) << c.args[0] << "\n" << run.output;
        EXPECT_NE(run.output.find(c.output), std::string::npos) << c.args[0] << "\n" << run.output;
    }
}

TEST_F(RunningServer, DocumentedClientsRunAndMatchTheDocument) {
    const Outcome cpp =
        RunProgram(KELVO_EXAMPLE_CPP, {"127.0.0.1", Port(pkAltimeter), "1", "30000"});
    EXPECT_EQ(cpp.exitCode, 0) << cpp.output;
    EXPECT_EQ(cpp.output, "altitude 1234 m, QNH 1013.25 hPa\n");

    const Outcome py =
        RunProgram(KELVO_PYTHON, {KELVO_EXAMPLE_PY, "127.0.0.1", Port(pkSpeed), "1", "30"});
    EXPECT_EQ(py.exitCode, 0) << py.output;
    EXPECT_EQ(py.output, "airspeed 110.0 kt\n");

    // The document shows the tested files as they are.
    const std::string document = test::ReadFile(KELVO_PROTOCOL_DOC);
    for (const char* file : {KELVO_EXAMPLE_CPP_SOURCE, KELVO_EXAMPLE_PY, KELVO_EXAMPLE_LIVE_PY,
                             KELVO_EXAMPLE_LIVE_CPP_SOURCE, KELVO_EXAMPLE_LIVE_PAGE}) {
        const std::string text = test::ReadFile(file);
        ASSERT_FALSE(text.empty()) << file;
        EXPECT_NE(document.find(text), std::string::npos) << file << " differs from PROTOCOL.md";
    }
}

// Without a terminal (a pipe, a log) each line is one round, readable and within 80 columns: the
// simulator's clock, the link, a value from each of four kinds' ports.
TEST_F(RunningServer, CockpitPrintsAFewLinesWithoutATerminal) {
    const Outcome run = RunProgram(
        KELVO_COCKPIT_PROGRAM,
        {"--settings", dir_.File("KELVOServer.INI"), "--lines", "2", "--timeout", "30000"});
    EXPECT_EQ(run.exitCode, 0) << run.output;
    std::istringstream lines(run.output);
    std::string line;
    int count = 0;
    while (std::getline(lines, line)) {
        ++count;
        EXPECT_EQ(line.rfind("--:--:-- CONNECTED ", 0), 0u) << line;  // CLOCK is disabled
        EXPECT_NE(line.find("alt 1234 m"), std::string::npos) << line;
        EXPECT_NE(line.find("ias 110 kt"), std::string::npos) << line;
        EXPECT_NE(line.find("rpm 50.0 %"), std::string::npos) << line;
        EXPECT_LT(line.size(), 80u) << line;
    }
    EXPECT_EQ(count, 2) << run.output;
}

// --lines 0, as the run script asks when its output is no terminal: a line a second until
// stopped, and a stop by signal is an ordinary end (exit code 0) after a whole last line.
TEST_F(RunningServer, CockpitWithoutALineCountPrintsUntilStopped) {
    test::ChildProcess cockpit(
        KELVO_COCKPIT_PROGRAM,
        {"--settings", dir_.File("KELVOServer.INI"), "--lines", "0", "--timeout", "30000"},
        dir_.Path().string(), {});
    const auto first = cockpit.WaitForLine("CONNECTED", 0, 60s);
    ASSERT_TRUE(first) << cockpit.Output();
    ASSERT_TRUE(cockpit.WaitForLine("CONNECTED", *first + 3, 60s)) << cockpit.Output();
    cockpit.Signal(SIGINT);
    EXPECT_EQ(cockpit.WaitExit(30s), 0) << cockpit.Output();
    const std::string output = cockpit.Output();
    EXPECT_EQ(output.back(), '\n') << output;
    for (const std::string& line : cockpit.Lines()) {
        EXPECT_LT(line.size(), 80u) << line;
    }
}

TEST(KelvoCockpit, ServerAwayIsShownNotWaitedFor) {
    test::TempDir dir;
    test::WriteFile(dir.File("KELVOServer.INI"),
                    "[ALTIMETER]\nENABLE=Y\nPORT=" + std::to_string(test::FreePort()) + "\n");
    const Outcome run =
        RunProgram(KELVO_COCKPIT_PROGRAM,
                   {"--settings", dir.File("KELVOServer.INI"), "--lines", "1", "--wait", "0"});
    EXPECT_EQ(run.exitCode, 1) << run.output;
    EXPECT_NE(run.output.find("link SERVER NOT REACHABLE"), std::string::npos) << run.output;
}

// Ten consecutive ports (the nine kinds and the instrument page), reserved for this test as
// FreePort does, below the kernel's ephemeral range so that no client socket takes one.
std::uint16_t FreePortBase() {
    std::random_device random;
    std::uniform_int_distribution<int> pick(20000, 31990);
    for (int attempt = 0; attempt < 50; ++attempt) {
        const auto base = static_cast<std::uint16_t>(pick(random));
        bool free = true;
        for (int p = base; p < base + 10 && free; ++p)
            free = test::ReservePort(static_cast<std::uint16_t>(p));
        if (free)
            return base;
    }
    throw std::runtime_error("no ten free ports in a row");
}

// Stops the script the way a user does when a check fails half-way, so that its trap ends the
// stand-in and the server too (killing the script alone would leave them running).
struct StopScriptAtEnd {
    test::ChildProcess& script;
    ~StopScriptAtEnd() {
        if (!script.WaitExit(std::chrono::milliseconds(0))) {
            script.Signal(SIGTERM);
            script.WaitExit(30s);
        }
    }
};

TEST(RunScript, CockpitShowsValuesSettingsAreKeptAndSignalStopsAll) {
    const std::string base = std::to_string(FreePortBase());
    const std::string rundir = std::string(KELVO_BUILD_DIR) + "/run-" + base;
    std::filesystem::remove_all(rundir);
    const std::string settings = rundir + "/KELVOServer.INI";
    // A reply deadline far beyond any real wait: sanitizer builds on a loaded machine are slow.
    const std::map<std::string, std::string> env{{"KELVO_PORT_BASE", base},
                                                 {"KELVO_COCKPIT_TIMEOUT_MS", "30000"},
                                                 {"QT_QPA_PLATFORM", "offscreen"}};
    {
        test::ChildProcess run("/bin/bash", {KELVO_RUN_SCRIPT, KELVO_BUILD_DIR}, "/", env);
        const StopScriptAtEnd stopper{run};
        ASSERT_TRUE(run.WaitForLine("New settings file", 0, 30s)) << run.Output();
        // The ports as the server has them, in port order: ENGINE first, CLOCK last.
        const auto ports = run.WaitForLine("Panel ports:", 0, 30s);
        ASSERT_TRUE(ports) << run.Output();
        ASSERT_TRUE(run.WaitForLine("Ctrl-C", *ports, 30s)) << run.Output();  // after the list
        ASSERT_GT(run.Lines().size(), *ports + 9) << run.Output();
        for (std::size_t i = 1; i < 9; ++i) {
            const auto portOf = [&run](std::size_t line) {
                return std::stoi(run.Lines()[line].substr(12));
            };
            EXPECT_EQ(portOf(*ports + i + 1), portOf(*ports + i) + 1) << run.Output();
        }
        const auto first = run.WaitForLine(" CONNECTED  alt ", 0, 60s);
        ASSERT_TRUE(first) << run.Output();
        EXPECT_NE(run.Lines()[*first].find(" m "), std::string::npos) << run.Output();
        // One line a second, on and on, without a terminal too.
        ASSERT_TRUE(run.WaitForLine(" CONNECTED  alt ", *first + 2, 30s)) << run.Output();
        run.Signal(SIGTERM);
        EXPECT_EQ(run.WaitExit(30s), 0) << run.Output();
        EXPECT_NE(run.Output().find("Stopped."), std::string::npos);
    }
    // Everything has ended: the ports are free again.
    EXPECT_GE(test::HoldPort(static_cast<std::uint16_t>(std::stoi(base) + 1)).Get(), 0);

    // Every kind enabled, each as far from the base as its default port is from the lowest one.
    std::string text = test::ReadFile(settings);
    std::string expected;
    for (const auto& row : PanelCatalogue)
        expected +=
            "[" + std::string(row.Section) + "]\nENABLE=Y\nPORT=" +
            std::to_string(std::stoi(base) + std::stoi(std::string(row.DefaultPort)) - 3003) + "\n";
    // The live port after the instrument page's (base + 9), read only.
    expected += "[LIVE]\nENABLE=Y\nPORT=" + std::to_string(std::stoi(base) + 10) +
                "\nWRITE=N\nWRITEFROM=127.0.0.0/8\nWRITABLE=\n";
    EXPECT_EQ(text, expected);

    // What the settings dialog would save: the altimeter off. The next run keeps it.
    const auto at = text.find("[ALTIMETER]\nENABLE=Y");
    ASSERT_NE(at, std::string::npos) << text;
    text.replace(at, 20, "[ALTIMETER]\nENABLE=N");
    test::WriteFile(settings, text);
    {
        test::ChildProcess run("/bin/bash", {KELVO_RUN_SCRIPT, KELVO_BUILD_DIR}, "/", env);
        const StopScriptAtEnd stopper{run};
        ASSERT_TRUE(run.WaitForLine("Settings kept from the last run", 0, 30s)) << run.Output();
        const auto first = run.WaitForLine(" CONNECTED  alt ", 0, 60s);
        ASSERT_TRUE(first) << run.Output();
        EXPECT_NE(run.Lines()[*first].find("alt --"), std::string::npos) << run.Output();
        run.Signal(SIGTERM);
        EXPECT_EQ(run.WaitExit(30s), 0) << run.Output();
    }
    EXPECT_EQ(test::ReadFile(settings), text);
    std::filesystem::remove_all(rundir);
}

}  // namespace
}  // namespace kelvo
