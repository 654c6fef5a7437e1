// Installation: `cmake --install` into a scratch root puts everything in its place, and the Debian
// package built by CPack declares the Debian packages the programs need, unpacks into another
// scratch root, and its programs run from there: the launcher's first start writes the user's
// settings file with every kind on its default port and starts the server in the user's own
// directory, which serves a value that the installed stand-in holds; a later start keeps the
// user's file. The user unit starts the server without a window from the user's settings file
// and stops it cleanly.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <filesystem>
#include <map>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "settings/PanelCatalogue.h"
#include "tests/support/ChildProcess.h"
#include "tests/support/OwnNetwork.h"
#include "tests/support/Ports.h"
#include "tests/support/Pump.h"
#include "tests/support/SimTesting.h"
#include "tests/support/TempDir.h"

namespace kelvo {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

struct Outcome {
    int exitCode = -1;
    std::string output;
};

Outcome RunProgram(const std::string& program, const std::vector<std::string>& args,
                   const std::map<std::string, std::string>& env = {}) {
    test::ChildProcess child(program, args, "/", env);
    const auto code = child.WaitExit(240s);
    return {code.value_or(-1), child.Output()};
}

TEST(Install, CmakeInstallPutsEverythingInItsPlace) {
    test::TempDir scratch;
    const Outcome install =
        RunProgram(KELVO_CMAKE, {"--install", KELVO_BUILD_DIR, "--prefix", "/usr"},
                   {{"DESTDIR", scratch.File("root")}});
    ASSERT_EQ(install.exitCode, 0) << install.output;
    const fs::path usr = scratch.Path() / "root/usr";
    for (const char* file :
         {"bin/KELVOServer", "bin/KELVOServer-headless", "bin/kelvo-server", "bin/kelvo-sim",
          "bin/kelvo-panel", "bin/kelvo-cockpit", "share/kelvo-server/pages/index.html",
          "share/applications/kelvo-server.desktop",
          "share/icons/hicolor/scalable/apps/kelvo-server.svg",
          "share/doc/kelvo-server/PROTOCOL.md",
          "share/doc/kelvo-server/examples/panel_client.py"}) {
        EXPECT_TRUE(fs::exists(usr / file)) << file << "\n" << install.output;
    }
    // The installed README and documents link to each other and to their pictures: every link
    // that is no web address names a file installed beside them.
    const fs::path doc = usr / "share/doc/kelvo-server";
    std::vector<fs::path> documents{doc / "README.md"};
    for (const auto& file : fs::directory_iterator(doc / "docs")) {
        if (file.path().extension() == ".md") {
            documents.push_back(file.path());
        }
    }
    ASSERT_GT(documents.size(), 5u) << install.output;
    const std::regex link(R"(\]\(([^)#\s]+)[^)]*\))");
    int links = 0;
    for (const fs::path& document : documents) {
        const std::string text = test::ReadFile(document.string());
        for (auto it = std::sregex_iterator(text.begin(), text.end(), link);
             it != std::sregex_iterator(); ++it) {
            const std::string target = (*it)[1];
            if (target.find("://") != std::string::npos || target.rfind("mailto:", 0) == 0) {
                continue;
            }
            ++links;
            EXPECT_TRUE(fs::exists(document.parent_path() / target))
                << document.filename() << " links " << target;
        }
    }
    EXPECT_GT(links, 20);

    const std::string entry =
        test::ReadFile((usr / "share/applications/kelvo-server.desktop").string());
    EXPECT_NE(entry.find("\nExec=kelvo-server\n"), std::string::npos) << entry;
    EXPECT_NE(entry.find("\nIcon=kelvo-server\n"), std::string::npos) << entry;
    if (fs::exists("/usr/bin/desktop-file-validate")) {
        const Outcome check =
            RunProgram("/usr/bin/desktop-file-validate",
                       {(usr / "share/applications/kelvo-server.desktop").string()});
        EXPECT_EQ(check.exitCode, 0) << check.output;
    }
}

bool PortFree(std::uint16_t port) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    const int one = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_ANY);
    address.sin_port = htons(port);
    const bool free = ::bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0;
    ::close(fd);
    return free;
}

std::uint16_t DefaultPort(TPanelKind kind) {
    return static_cast<std::uint16_t>(std::stoi(std::string(CatalogueRow(kind).DefaultPort)));
}

TEST(Install, DebianPackageDeclaresItsDependenciesAndItsServerRuns) {
    test::TempDir scratch;
    const Outcome pack = RunProgram(
        KELVO_CPACK, {"-G", "DEB", "--config", std::string(KELVO_BUILD_DIR) + "/CPackConfig.cmake",
                      "-B", scratch.File("pkg")});
    ASSERT_EQ(pack.exitCode, 0) << pack.output;
    std::string deb;
    for (const auto& entry : fs::directory_iterator(scratch.Path() / "pkg")) {
        if (entry.path().extension() == ".deb")
            deb = entry.path().string();
    }
    ASSERT_FALSE(deb.empty()) << pack.output;

    const Outcome depends = RunProgram(KELVO_DPKG_DEB, {"-f", deb, "Depends"});
    ASSERT_EQ(depends.exitCode, 0) << depends.output;
    for (const char* package : {"libc6", "libstdc++6", "libqt6widgets6", "libqt6core6"})
        EXPECT_NE(depends.output.find(package), std::string::npos) << depends.output;

    const std::string root = scratch.File("root");
    const Outcome unpack = RunProgram(KELVO_DPKG_DEB, {"-x", deb, root});
    ASSERT_EQ(unpack.exitCode, 0) << unpack.output;
    // The user unit names the launcher where the package puts it, not where CPack staged it.
    const std::string unit =
        test::ReadFile(root + "/usr/lib/systemd/user/kelvo-server-headless.service");
    EXPECT_NE(unit.find("\nExecStart=/usr/bin/kelvo-server --headless\n"), std::string::npos)
        << unit;

    // The first start serves on the default ports, which a server of this machine's user may
    // hold: in a network namespace of the test's own where it can make one, else they must be
    // free.
    if (!test::EnterOwnNetwork()) {
        for (const auto& row : PanelCatalogue)
            ASSERT_TRUE(PortFree(DefaultPort(row.Kind)))
                << "another program holds the default port " << row.DefaultPort
                << " on this machine; the first start cannot be checked";
    }

    // A user who never started it: no directory of theirs yet.
    const std::string config = scratch.File("home/.config");
    const std::string settings = config + "/kelvo-server/KELVOServer.INI";

    sim::ScopedIpcDir ipc;
    const std::map<std::string, std::string> env{{"KELVO_IPC_DIR", ipc.Path()},
                                                 {"HOME", scratch.File("home")},
                                                 {"XDG_CONFIG_HOME", config},
                                                 {"QT_QPA_PLATFORM", "offscreen"},
                                                 {"KELVO_TRACE", "1"}};
    test::ChildProcess simulator(root + "/usr/bin/kelvo-sim", {"--set", "0x0574:s32=4321"}, "/",
                                 env);
    ASSERT_TRUE(simulator.WaitForLine("kelvo-sim ready")) << simulator.Output();
    auto askInstalled = [&](std::uint16_t port) {
        test::ChildProcess server(root + "/usr/bin/kelvo-server", {}, "/", env);
        EXPECT_TRUE(server.WaitForLine("ready")) << server.Output();
        EXPECT_TRUE(server.WaitForLine("link: CONNECTED")) << server.Output();
        const Outcome ask =
            RunProgram(root + "/usr/bin/kelvo-panel",
                       {"--port", std::to_string(port), "--timeout", "30000", "0x0574,4,1"});
        EXPECT_EQ(ask.exitCode, 0) << ask.output;
        EXPECT_EQ(ask.output, "4321\n");
        server.Signal(SIGTERM);
        EXPECT_EQ(server.WaitExit(30s), 0) << server.Output();
    };

    // The first start writes every kind, enabled on its default port, and serves there; the live
    // port's section follows with its defaults, read only.
    askInstalled(DefaultPort(pkAltimeter));
    const std::string written = test::ReadFile(settings);
    for (const auto& row : PanelCatalogue) {
        EXPECT_NE(written.find("[" + std::string(row.Section) +
                               "]\nENABLE=Y\nPORT=" + std::string(row.DefaultPort) + "\n"),
                  std::string::npos)
            << written;
    }
    EXPECT_NE(written.find("\n[LIVE]\nENABLE=Y\nPORT=3012\nWRITE=N\nWRITEFROM=127.0.0.0/8\n"
                           "WRITABLE=\n"),
              std::string::npos)
        << written;

    // From then on the file is the user's: a later start serves what it says and leaves it be.
    const std::uint16_t port = test::FreePort();
    const std::string own = "[ALTIMETER]\nENABLE=Y\nPORT=" + std::to_string(port) + "\n";
    test::WriteFile(settings, own);
    askInstalled(port);
    EXPECT_EQ(test::ReadFile(settings), own);

    simulator.Signal(SIGTERM);
    EXPECT_EQ(simulator.WaitExit(30s), 0) << simulator.Output();
}

// A unit file's settings, "Section.Key" to value (the last one given wins, as in systemd).
std::map<std::string, std::string> ReadUnit(const std::string& text) {
    std::map<std::string, std::string> values;
    std::istringstream lines(text);
    std::string section;
    for (std::string line; std::getline(lines, line);) {
        if (line.empty() || line[0] == '#' || line[0] == ';') {
            continue;
        }
        if (line.front() == '[' && line.back() == ']') {
            section = line.substr(1, line.size() - 2);
        } else if (const std::size_t eq = line.find('='); eq != std::string::npos) {
            values[section + "." + line.substr(0, eq)] = line.substr(eq + 1);
        }
    }
    return values;
}

// The user unit as the user's service manager would run it: its ExecStart, split as systemd
// splits a command without quotes, with the installed program found in the scratch root, in an
// environment such as the manager gives (HOME, no working directory of its own). It must serve
// from the user's own settings file, not write another, and end with 0 on SIGTERM, the stop the
// manager sends; without a user session here the manager itself cannot be asked.
TEST(Install, UserUnitServesFromTheUsersSettingsAndStopsCleanlyOnSigterm) {
    test::TempDir scratch;
    const Outcome install =
        RunProgram(KELVO_CMAKE, {"--install", KELVO_BUILD_DIR, "--prefix", "/usr"},
                   {{"DESTDIR", scratch.File("root")}});
    ASSERT_EQ(install.exitCode, 0) << install.output;
    const fs::path root = scratch.Path() / "root";
    const fs::path unitPath = root / "usr/lib/systemd/user/kelvo-server-headless.service";
    const std::string unitText = test::ReadFile(unitPath.string());
    ASSERT_FALSE(unitText.empty()) << "no user unit installed\n" << install.output;
    auto unit = ReadUnit(unitText);
    EXPECT_EQ(unit["Service.Restart"], "on-failure");
    EXPECT_EQ(unit["Install.WantedBy"], "default.target");
    EXPECT_TRUE(unit["Service.KillSignal"].empty() || unit["Service.KillSignal"] == "SIGTERM")
        << unit["Service.KillSignal"];

    std::vector<std::string> command;
    {
        std::string execStart = unit["Service.ExecStart"];
        // systemd's prefixes (-, @, :, +, !) change how it runs the command, not what.
        execStart.erase(0, execStart.find_first_not_of("-@:+!"));
        std::istringstream words(execStart);
        for (std::string word; words >> word;) {
            command.push_back(word);
        }
    }
    ASSERT_FALSE(command.empty()) << unitText;
    ASSERT_EQ(command[0].rfind("/usr/", 0), 0u) << "not the installed program: " << command[0];
    const std::string program = (root / command[0].substr(1)).string();
    ASSERT_TRUE(fs::exists(program)) << program;

    // The unit's own check, on a copy whose program is the one in the scratch root.
    if (fs::exists("/usr/bin/systemd-analyze")) {
        std::string mapped = unitText;
        const std::string from = "ExecStart=" + command[0];
        mapped.replace(mapped.find(from), from.size(), "ExecStart=" + program);
        fs::create_directories(scratch.Path() / "verify");
        test::WriteFile(scratch.File("verify/kelvo-server-headless.service"), mapped);
        const Outcome verify =
            RunProgram("/usr/bin/systemd-analyze",
                       {"verify", scratch.File("verify/kelvo-server-headless.service")});
        EXPECT_EQ(verify.exitCode, 0) << verify.output;
        EXPECT_EQ(verify.output, "") << verify.output;
    }

    // The user's own settings file, in the directory the launcher uses: one kind on a free port.
    const std::string home = scratch.File("home");
    const std::string settings = home + "/.config/kelvo-server/KELVOServer.INI";
    const std::uint16_t port = test::FreePort();
    const std::string own = "[ALTIMETER]\nENABLE=Y\nPORT=" + std::to_string(port) + "\n";
    fs::create_directories(fs::path(settings).parent_path());
    test::WriteFile(settings, own);
    // Else the launcher's first start would serve on the default ports of this machine.
    ASSERT_EQ(test::ReadFile(settings), own);

    sim::ScopedIpcDir ipc;
    const std::map<std::string, std::string> env{{"KELVO_IPC_DIR", ipc.Path()},
                                                 {"HOME", home},
                                                 {"XDG_CONFIG_HOME", home + "/.config"},
                                                 {"KELVO_TRACE", "1"}};
    test::ChildProcess simulator(root.string() + "/usr/bin/kelvo-sim", {"--set", "0x0574:s32=4321"},
                                 "/", env);
    ASSERT_TRUE(simulator.WaitForLine("kelvo-sim ready")) << simulator.Output();
    {
        test::ChildProcess server(program, {command.begin() + 1, command.end()}, "/", env);
        ASSERT_TRUE(server.WaitForLine("ready")) << server.Output();
        ASSERT_TRUE(server.WaitForLine("link: CONNECTED")) << server.Output();
        const Outcome ask =
            RunProgram(root.string() + "/usr/bin/kelvo-panel",
                       {"--port", std::to_string(port), "--timeout", "30000", "0x0574,4,1"});
        EXPECT_EQ(ask.exitCode, 0) << ask.output;
        EXPECT_EQ(ask.output, "4321\n");
        // The launcher ran the program without a window in its own place.
        EXPECT_EQ(fs::read_symlink("/proc/" + std::to_string(server.Pid()) + "/exe").filename(),
                  "KELVOServer-headless");
        server.Signal(SIGTERM);
        EXPECT_EQ(server.WaitExit(30s), 0) << server.Output();
    }
    EXPECT_EQ(test::ReadFile(settings), own);
    EXPECT_TRUE(PortFree(port)) << "the port stays held after the stop";

    simulator.Signal(SIGTERM);
    EXPECT_EQ(simulator.WaitExit(30s), 0) << simulator.Output();
}

}  // namespace
}  // namespace kelvo
