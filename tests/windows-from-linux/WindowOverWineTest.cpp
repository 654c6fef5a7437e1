// The Windows front-end as a user meets it: KELVOServer.exe and kelvo-sim.exe run under Wine, the
// panel clients are the Linux ones on 127.0.0.1, and what the window shows is read from outside
// through plain Win32 calls (kelvo-winprobe.exe under the same Wine) and the server's trace. The
// programs are named by the Windows build's suite through the environment.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "settings/SettingsFile.h"
#include "tests/support/ChildProcess.h"
#include "tests/support/LineClient.h"
#include "tests/support/Ports.h"
#include "tests/support/TempDir.h"
#include "tools/kelvo-panel/PanelClient.h"

namespace kelvo {
namespace {

using namespace std::chrono_literals;

// The controls' identifiers and the messages, as the Win32 front-end and the system number them.
constexpr int kIdLbConn = 104, kIdBtClose = 108, kIdBtSet = 109;
constexpr int kIdSetBtSet = 342, kIdSetBtClose = 343;
constexpr int KindCheckId(TPanelKind kind) {
    return 310 + kind;
}
constexpr int kIdOk = 1, kIdYes = 6, kIdNo = 7;
constexpr const char* kWmSysCommand = "0x0112";
constexpr const char* kScMinimize = "0xF020";
constexpr const char* kTrayMessage = "0x0401";
constexpr const char* kWmClose = "0x0010";
const std::string kTitle = "KELVO Server v1.0a";
const std::string kTitleConnecting = "KELVO Server v1.0a - Connecting...";

std::string Env(const char* name) {
    const char* value = std::getenv(name);
    return value != nullptr ? value : "";
}

class WindowOverWine : public ::testing::Test {
  protected:
    void SetUp() override {
        wineRun = Env("KELVO_WINE_RUN");
        prefix = Env("KELVO_WINEPREFIX");
        simProgram = Env("KELVO_WIN_SIM");
        serverProgram = Env("KELVO_WIN_GUI");
        probeProgram = Env("KELVO_WIN_PROBE");
        if (wineRun.empty() || prefix.empty() || simProgram.empty() || serverProgram.empty() ||
            probeProgram.empty())
            GTEST_SKIP() << "run by the Windows build's suite, which names the programs";
    }

    void TearDown() override {
        if (server) {
            // Closed as the window's close command closes it: the program ends by itself.
            Probe({"post", kWmClose, "0", "0"});
            EXPECT_TRUE(server->WaitExit(60s)) << server->Output();
        }
    }

    std::unique_ptr<test::ChildProcess> StartSim() {
        auto sim = std::make_unique<test::ChildProcess>(
            wineRun, std::vector<std::string>{prefix, simProgram}, dir.Path().string(),
            std::map<std::string, std::string>{});
        EXPECT_TRUE(sim->WaitForLine("kelvo-sim ready", 0, 60s)) << sim->Output();
        return sim;
    }

    // The settings file with the engine kind enabled on a port of its own; the live port is
    // off, or on `livePort` on loopback when one is given.
    std::uint16_t EnableEngine(std::uint16_t livePort = 0) {
        std::uint16_t port = test::FreeExclusivePort();
        while (port == livePort)
            port = test::FreeExclusivePort();
        const std::string live = livePort == 0
                                     ? "[LIVE]\nENABLE=N\n"
                                     : "[NETWORK]\nLISTEN=127.0.0.1\n[LIVE]\nENABLE=Y\nPORT=" +
                                           std::to_string(livePort) + "\n";
        test::WriteFile(dir.File("KELVOServer.INI"),
                        "[ENGINE]\nENABLE=Y\nPORT=" + std::to_string(port) + "\n" + live);
        return port;
    }

    void StartServer() {
        server = std::make_unique<test::ChildProcess>(
            wineRun, std::vector<std::string>{prefix, serverProgram}, dir.Path().string(),
            std::map<std::string, std::string>{{"KELVO_TRACE", "1"}});
        ASSERT_TRUE(server->WaitForLine("ready", 0, 60s)) << server->Output();
        ASSERT_TRUE(Saw("window shown", 60s)) << server->Output();
    }

    // Waits for a trace line printed after the last one seen, and moves past it.
    bool Saw(const std::string& text, std::chrono::milliseconds timeout = 30s) {
        const auto at = server->WaitForLine(text, seen, timeout);
        if (at)
            seen = *at + 1;
        return at.has_value();
    }

    std::string Probe(const std::vector<std::string>& args) {
        std::vector<std::string> all{prefix, probeProgram};
        all.insert(all.end(), args.begin(), args.end());
        test::ChildProcess probe(wineRun, all, dir.Path().string(), {});
        if (!probe.WaitExit(60s))
            return "<probe hung>";
        for (std::string line : probe.Lines()) {
            // Wine's console may end the line with a carriage return.
            if (!line.empty() && line.back() == '\r')
                line.pop_back();
            if (line.rfind("=> ", 0) == 0)
                return line.substr(3);
        }
        return "<no answer: " + probe.Output() + ">";
    }
    std::string Caption() { return Probe({"text", std::to_string(kIdLbConn)}); }

    test::TempDir dir;
    std::string wineRun, prefix, simProgram, serverProgram, probeProgram;
    std::unique_ptr<test::ChildProcess> server;
    std::size_t seen = 0;
};

// The probe's layout answer: "client=... min=. max=. sizing=." then
// ";ID@left,top,width,height'text'" per control in creation order.
std::vector<std::string> Split(const std::string& text, char by) {
    std::vector<std::string> parts;
    std::size_t from = 0;
    for (std::size_t at; (at = text.find(by, from)) != std::string::npos; from = at + 1)
        parts.push_back(text.substr(from, at - from));
    parts.push_back(text.substr(from));
    return parts;
}

// Both windows as designed: sizes and places, texts, title-bar buttons, the list's columns and
// grid, the status bars' panels, the hints and the dialog's tab order, read from outside.
TEST_F(WindowOverWine, WindowsAsDesigned) {
    // No kind in the file, so the dialog shows every default; the live port, on by default on a
    // port every server would share, is off.
    test::WriteFile(dir.File("KELVOServer.INI"), "[LIVE]\nENABLE=N\n");
    StartServer();
    std::vector<std::string> main = Split(Probe({"layout"}), ';');
    ASSERT_EQ(main.size(), 11u) << Probe({"layout"});
    EXPECT_EQ(main[0], "client=289,316 min=1 max=0 sizing=0");
    // The link caption's text depends on how far the link attempts are; its place does not.
    EXPECT_EQ(main[5].substr(0, main[5].find('\'')), "104@71,29,88,13");
    main.erase(main.begin() + 5);
    const std::vector<std::string> expectedMain = {
        "client=289,316 min=1 max=0 sizing=0",
        "100@0,297,289,19''",
        "101@8,8,273,210' CONNECTION STATE '",
        // Left and top as designed; a label's width follows its text in the font.
        "102@16,28,",
        "103@16,47,",
        "105@230,14,49,41''",
        "106@68,50,205,161''",
        "107@8,220,273,73''",
        "109@19,230,114,59'SETTINGS'",
        "108@155,230,114,57'CLOSE'",
    };
    for (std::size_t i = 0; i < expectedMain.size(); ++i)
        EXPECT_EQ(main[i].substr(0, expectedMain[i].size()), expectedMain[i]) << i;
    EXPECT_NE(main[3].find("'FSUIPC   :'"), std::string::npos) << main[3];
    EXPECT_NE(main[4].find("'CLIENTS'"), std::string::npos) << main[4];
    EXPECT_EQ(Probe({"listinfo"}),
              "cols=100,101,0 headers=IP ADDRESS|PANEL TYPE|CLIENT ID grid=1 report=1 nosort=1 "
              "tabstop=0 parts=80,130");
    EXPECT_EQ(Probe({"hints"}), "109:Program settings,108:Closes the program");

    ASSERT_EQ(Probe({"click", std::to_string(kIdBtSet)}), "ok");
    ASSERT_TRUE(Saw("settings shown")) << server->Output();
    EXPECT_EQ(Probe({"dlg", "10000"}), "PROGRAM SETTINGS");
    const std::vector<std::string> dialog = Split(Probe({"dlglayout"}), ';');
    std::vector<std::string> expectedDialog = {"client=329,393 min=0 max=0 sizing=0"};
    struct TBox {
        TPanelKind kind;
        int left, top;
    };
    // The kinds' boxes in tab order, the buttons' box after the sixth; within a box the check box
    // at 16,23, the label at 76,25 and the edit at 100,23.
    const TBox boxes[] = {{pkEngine, 8, 8},      {pkAltimeter, 168, 8}, {pkPfd, 8, 64},
                          {pkVertical, 168, 64}, {pkSpeed, 8, 120},     {pkEhsi, 168, 120},
                          {pkOilFuel, 9, 175},   {pkVorAdf, 168, 175},  {pkClock, 8, 227}};
    auto at = [](int id, int left, int top, int width, int height) {
        return std::to_string(id) + "@" + std::to_string(left) + "," + std::to_string(top) + "," +
               std::to_string(width) + "," + std::to_string(height) + "'";
    };
    int placed = 0;
    for (const TBox& box : boxes) {
        if (placed++ == 6) {
            expectedDialog.push_back(at(341, 8, 280, 313, 81) + "'");
            expectedDialog.push_back(at(kIdSetBtSet, 19, 293, 97, 59) + "SAVE'");
            expectedDialog.push_back(at(kIdSetBtClose, 211, 293, 97, 59) + "CLOSE'");
        }
        const TPanelCatalogueRow& row = CatalogueRow(box.kind);
        expectedDialog.push_back(at(300 + box.kind, box.left, box.top, 153, 49) +
                                 std::string(row.GroupCaption) + "'");
        expectedDialog.push_back(at(KindCheckId(box.kind), box.left + 16, box.top + 23, 57, 17) +
                                 "Enable'");
        expectedDialog.push_back(std::to_string(320 + box.kind) + "@" +
                                 std::to_string(box.left + 76) + "," +
                                 std::to_string(box.top + 25) + ",");
        // No settings file: the default port, in a disabled edit.
        expectedDialog.push_back(at(330 + box.kind, box.left + 100, box.top + 23, 41, 19) +
                                 std::string(row.DefaultPort) + "'");
    }
    expectedDialog.push_back(at(340, 0, 376, 329, 17) + "'");
    ASSERT_EQ(dialog.size(), expectedDialog.size()) << Probe({"dlglayout"});
    for (std::size_t i = 0; i < expectedDialog.size(); ++i)
        EXPECT_EQ(dialog[i].substr(0, expectedDialog[i].size()), expectedDialog[i]) << i;
    EXPECT_EQ(Probe({"dlghints"}), "342:Save settings,343:Closes the window");
    // Check boxes in the boxes' order, the buttons after the sixth; the edits are disabled.
    EXPECT_EQ(Probe({"dlgtaborder"}), "310,313,311,314,312,315,342,343,316,317,318");
    ASSERT_EQ(Probe({"dlgclick", std::to_string(kIdSetBtClose)}), "ok");
    ASSERT_TRUE(Saw("settings closed")) << server->Output();
}

// The link caption and the application title follow the simulator; the list follows the panels
// and the live port's clients.
TEST_F(WindowOverWine, LinkStateAndClientList) {
    const std::uint16_t livePort = test::FreeExclusivePort();
    const std::uint16_t port = EnableEngine(livePort);
    auto sim = StartSim();
    StartServer();
    // Found by the window's creation, before the window is shown.
    ASSERT_TRUE(server->WaitForLine("link: CONNECTED", 0, 30s)) << server->Output();
    EXPECT_EQ(Caption(), "CONNECTED");
    EXPECT_EQ(Probe({"title"}), kTitle);
    EXPECT_EQ(Probe({"rows"}), "0");

    {
        PanelClient panel("127.0.0.1", port);
        ASSERT_TRUE(Saw("row added: 127.0.0.1 ENGINES PANEL (1 rows)")) << server->Output();
        EXPECT_EQ(Probe({"rows"}), "1");
        EXPECT_EQ(Probe({"row", "0"}), "127.0.0.1|ENGINES PANEL|EP");
    }
    ASSERT_TRUE(Saw("row removed: EP (0 rows)")) << server->Output();
    EXPECT_EQ(Probe({"rows"}), "0");

    // The window's server has the live port: a client is served and listed while it stays.
    {
        test::LineClient live(livePort);
        ASSERT_TRUE(live.Connected());
        ASSERT_TRUE(live.Send("hello\n"));
        EXPECT_EQ(live.Line(), "link CONNECTED");
        EXPECT_EQ(live.Ask("get g 0x3304,4,6", "g"), "val g 429391877");
        ASSERT_TRUE(Saw("row added: 127.0.0.1 LIVE CLIENT (1 rows)")) << server->Output();
        EXPECT_EQ(Probe({"row", "0"}), "127.0.0.1|LIVE CLIENT|LV");
    }
    ASSERT_TRUE(Saw("row removed: LV (0 rows)")) << server->Output();
    EXPECT_EQ(Probe({"rows"}), "0");

    // The simulator dies: the next request fails, and the link is sought again.
    sim->Signal(SIGKILL);
    ASSERT_TRUE(sim->WaitExit(20s));
    PanelClient panel("127.0.0.1", port);
    panel.Ask("0x100,4,1", 5s);
    ASSERT_TRUE(Saw("link: CONNECTING...")) << server->Output();
    EXPECT_EQ(Caption(), "CONNECTING...");
    EXPECT_EQ(Probe({"title"}), kTitleConnecting);

    sim = StartSim();
    ASSERT_TRUE(Saw("link: CONNECTED")) << server->Output();
    EXPECT_EQ(Caption(), "CONNECTED");
    EXPECT_EQ(Probe({"title"}), kTitle);
}

// Minimise hides the window behind the icon, or (no notification area) shows the error box and
// leaves the window shown; the icon's double click brings the window back.
TEST_F(WindowOverWine, MinimiseToTheIconAndBack) {
    const std::uint16_t port = EnableEngine();
    StartServer();
    ASSERT_EQ(Probe({"title"}), kTitleConnecting);
    ASSERT_EQ(Probe({"visible"}), "1");
    ASSERT_EQ(Probe({"post", kWmSysCommand, kScMinimize, "0"}), "ok");
    const auto hidden = server->WaitForLine("window hidden", seen, 30s);
    const auto failed = server->WaitForLine("error: Program icon to traybar failed.", seen, 1s);
    ASSERT_TRUE(hidden || failed) << server->Output();
    if (hidden) {
        std::printf("[ case     ] the notification area took the icon: window hidden\n");
        EXPECT_TRUE(server->WaitForLine("tray: icon shown, tip " + kTitleConnecting, seen, 1s));
        EXPECT_EQ(Probe({"visible"}), "0");
        seen = *hidden + 1;
        ASSERT_EQ(Probe({"post", kTrayMessage, "0", "515"}), "ok");
        ASSERT_TRUE(Saw("tray: icon removed")) << server->Output();
        ASSERT_TRUE(Saw("window shown")) << server->Output();
        EXPECT_EQ(Probe({"visible"}), "1");

        // Again, and back through the icon's menu (right button): its first item, Restore.
        ASSERT_EQ(Probe({"post", kWmSysCommand, kScMinimize, "0"}), "ok");
        ASSERT_TRUE(Saw("window hidden")) << server->Output();
        ASSERT_EQ(Probe({"post", kTrayMessage, "0", "516"}), "ok");
        ASSERT_TRUE(Saw("menu at ")) << server->Output();
        {
            // The menu runs its own message loop; panel events are still served under it.
            PanelClient panel("127.0.0.1", port);
            ASSERT_TRUE(Saw("row added: 127.0.0.1 ENGINES PANEL (1 rows)")) << server->Output();
        }
        ASSERT_TRUE(Saw("row removed: EP (0 rows)")) << server->Output();
        ASSERT_EQ(Probe({"menukeys", "0x28", "0x0D"}), "ok");  // down, Enter
        ASSERT_TRUE(Saw("tray: icon removed")) << server->Output();
        ASSERT_TRUE(Saw("window shown")) << server->Output();
    } else {
        std::printf("[ case     ] no notification area under this Wine: the error box came\n");
        EXPECT_EQ(Probe({"box", "10000"}), kTitleConnecting + "|Program icon to traybar failed.");
        // Never minimised: still shown behind its box.
        EXPECT_EQ(Probe({"visible"}), "1");
        ASSERT_EQ(Probe({"boxpress", std::to_string(kIdOk)}), "ok");
        seen = *failed + 1;
        // The double click with no icon shown still shows the window (the removal fails quietly).
        ASSERT_EQ(Probe({"post", kTrayMessage, "0", "515"}), "ok");
        ASSERT_TRUE(Saw("window shown")) << server->Output();
    }
    EXPECT_EQ(Probe({"visible"}), "1");
    // Other mouse messages of the icon do nothing.
    ASSERT_EQ(Probe({"post", kTrayMessage, "0", "514"}), "ok");
    ASSERT_TRUE(Saw("tray: mouse message 514")) << server->Output();
    EXPECT_EQ(Probe({"visible"}), "1");
}

// CLOSE while a panel is listed asks; No keeps the program and its panel service running, Yes
// ends it.
TEST_F(WindowOverWine, CloseWithARowAsksAndNoKeepsRunning) {
    const std::uint16_t port = EnableEngine();
    StartServer();
    PanelClient panel("127.0.0.1", port);
    ASSERT_TRUE(Saw("row added: 127.0.0.1 ENGINES PANEL (1 rows)")) << server->Output();
    ASSERT_EQ(Probe({"click", std::to_string(kIdBtClose)}), "ok");
    ASSERT_TRUE(Saw("question asked")) << server->Output();
    const std::string box = Probe({"box", "10000"});
    // The probe writes the box's line breaks as \n and \r.
    EXPECT_EQ(box, kTitleConnecting +
                       "|Warning: one or more clients are still connected,\\n\\r"
                       "closing the program may crash clients.\\n\\r\\n\\r"
                       "Do you want to continue closing the program?");
    {
        // The box runs its own message loop; panel events are still served under it.
        PanelClient second("127.0.0.1", port);
        ASSERT_TRUE(Saw("row added: 127.0.0.1 ENGINES PANEL (2 rows)")) << server->Output();
    }
    ASSERT_TRUE(Saw("row removed: EP (1 rows)")) << server->Output();
    ASSERT_EQ(Probe({"boxpress", std::to_string(kIdNo)}), "ok");
    ASSERT_TRUE(Saw("answer: No")) << server->Output();
    EXPECT_FALSE(server->WaitExit(1s)) << "the program ended although No was answered";
    EXPECT_EQ(Probe({"visible"}), "1");
    EXPECT_EQ(Probe({"rows"}), "1");
    // Still serving after the box: another panel is listed.
    PanelClient third("127.0.0.1", port);
    ASSERT_TRUE(Saw("row added: 127.0.0.1 ENGINES PANEL (2 rows)")) << server->Output();

    // Yes ends the program, panels still connected.
    ASSERT_EQ(Probe({"click", std::to_string(kIdBtClose)}), "ok");
    ASSERT_TRUE(Saw("question asked")) << server->Output();
    ASSERT_EQ(Probe({"boxpress", std::to_string(kIdYes)}), "ok");
    ASSERT_TRUE(Saw("answer: Yes")) << server->Output();
    ASSERT_TRUE(Saw("closed")) << server->Output();
    EXPECT_EQ(server->WaitExit(60s), 0) << server->Output();
    server.reset();
}

// The dialog saves what it shows; a save that cannot write leaves the old file as it was.
TEST_F(WindowOverWine, SettingsDialogSavesWhatItShows) {
    // The clock kind serves on a port of its own while the dialog is open.
    const std::uint16_t clockPort = test::FreeExclusivePort();
    test::WriteFile(dir.File("KELVOServer.INI"),
                    "[ENGINE]\nENABLE=N\nPORT=4100\n[PFD]\nENABLE=y\nPORT= 4101 \n"
                    "[EXTRA]\nKEY=kept by a save\n[CLOCK]\nENABLE=Y\nPORT=" +
                        std::to_string(clockPort) + "\n[LIVE]\nENABLE=N\n");
    StartServer();
    ASSERT_EQ(Probe({"click", std::to_string(kIdBtSet)}), "ok");
    ASSERT_TRUE(Saw("settings shown")) << server->Output();
    {
        // The dialog runs its own message loop; panel events are still served under it.
        PanelClient clock("127.0.0.1", clockPort);
        ASSERT_TRUE(Saw("row added: 127.0.0.1 CLOCK (1 rows)")) << server->Output();
    }
    ASSERT_TRUE(Saw("row removed: CLOCK (0 rows)")) << server->Output();
    // Engine as written, PFD enabled through "y" and trimmed, the rest unticked with their
    // default ports in disabled edits.
    EXPECT_EQ(Probe({"dlgstate"}),
              "N:4100:- Y:4101:+ N:3007:- N:3004:- N:3006:- N:3008:- N:3009:- N:3010:- Y:" +
                  std::to_string(clockPort) + ":+");

    // Tick SPEED (its edit is enabled) and type a port into it, five characters at most; give
    // the unticked engine another port.
    ASSERT_EQ(Probe({"dlgclick", std::to_string(KindCheckId(pkSpeed))}), "ok");
    ASSERT_EQ(Probe({"dlgset", std::to_string(pkSpeed), ""}), "");
    ASSERT_EQ(Probe({"dlgtype", std::to_string(pkSpeed), "444455"}), "44445");
    ASSERT_EQ(Probe({"dlgset", std::to_string(pkEngine), "4242"}), "4242");
    const std::string shown = Probe({"dlgstate"});
    EXPECT_EQ(shown, "N:4242:- Y:4101:+ Y:44445:+ N:3004:- N:3006:- N:3008:- N:3009:- N:3010:- Y:" +
                         std::to_string(clockPort) + ":+");
    ASSERT_EQ(Probe({"dlgclick", std::to_string(kIdSetBtSet)}), "ok");
    ASSERT_TRUE(Saw("information: Settings succesfully saved.")) << server->Output();
    EXPECT_EQ(Probe({"box", "10000"}), kTitleConnecting + "|Settings succesfully saved.");
    ASSERT_EQ(Probe({"boxpress", std::to_string(kIdOk)}), "ok");
    const std::string saved = test::ReadFile(dir.File("KELVOServer.INI"));
    const TPanelSettings read = ReadPanelSettings(dir.File("KELVOServer.INI"));
    std::string fromFile;
    for (const auto& row : PanelCatalogue) {
        const bool on = read[row.Kind].Enabled;
        fromFile += std::string(fromFile.empty() ? "" : " ") + (on ? "Y" : "N") + ":" +
                    read[row.Kind].Port + ":" + (on ? "+" : "-");
    }
    EXPECT_EQ(fromFile, shown);
    // What the dialog does not show stays where it was.
    EXPECT_NE(saved.find("\n[EXTRA]\nKEY=kept by a save\n[CLOCK]\n"), std::string::npos) << saved;

    // A directory where the save writes its new file: the save fails, the old file stays.
    const std::string ids = Probe({"ids"});
    const std::string pid = ids.substr(0, ids.find(' ')), tid = ids.substr(ids.find(' ') + 1);
    std::filesystem::create_directory(dir.File("KELVOServer.INI.new-" + pid + "-" + tid));
    ASSERT_EQ(Probe({"dlgclick", std::to_string(KindCheckId(pkSpeed))}), "ok");
    ASSERT_EQ(Probe({"dlgclick", std::to_string(kIdSetBtSet)}), "ok");
    ASSERT_TRUE(Saw("error: Unable to write to ")) << server->Output();
    const std::string error = Probe({"box", "10000"});
    EXPECT_NE(error.find("KELVOServer.INI"), std::string::npos) << error;
    ASSERT_EQ(Probe({"boxpress", std::to_string(kIdOk)}), "ok");
    EXPECT_EQ(test::ReadFile(dir.File("KELVOServer.INI")), saved);

    // CLOSE; a new dialog reads the file afresh and shows what was saved.
    ASSERT_EQ(Probe({"dlgclick", std::to_string(kIdSetBtClose)}), "ok");
    ASSERT_TRUE(Saw("settings closed")) << server->Output();
    ASSERT_EQ(Probe({"click", std::to_string(kIdBtSet)}), "ok");
    ASSERT_TRUE(Saw("settings shown")) << server->Output();
    EXPECT_EQ(Probe({"dlgstate"}), shown);
    ASSERT_EQ(Probe({"dlgclick", std::to_string(kIdSetBtClose)}), "ok");
    ASSERT_TRUE(Saw("settings closed")) << server->Output();
}

}  // namespace
}  // namespace kelvo
