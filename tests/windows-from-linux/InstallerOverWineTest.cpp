// The Windows installer and the portable zip as a user meets them, under Wine: a silent install
// into a folder of the test's own, the Start-menu entries and the Add/Remove Programs record, the
// installed server started through its Start-menu entry beside the installed stand-in and asked
// by a Linux panel client, then a silent uninstall. The packages and programs are named by the
// Windows build's suite through the environment.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <ostream>
#include <set>
#include <string>
#include <vector>

#include "settings/LiveSettings.h"
#include "settings/PanelCatalogue.h"
#include "tests/support/ChildProcess.h"
#include "tests/support/LineClient.h"
#include "tests/support/Pump.h"
#include "tests/support/TempDir.h"
#include "tools/kelvo-panel/PanelClient.h"

namespace kelvo {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

constexpr const char* kUninstallKey =
    "HKLM\\Software\\Microsoft\\Windows\\CurrentVersion\\Uninstall\\KELVO Server";
// The interface version the stand-in always serves: a request every link answers.
constexpr const char* kVersionRequest = "0x3304,4,5";
constexpr const char* kVersionReply = "429391877";

// Nothing listens on the port on this machine, on any address (connections of an earlier run
// that are still closing do not count).
bool PortFree(std::uint16_t port) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    const int one = 1;
    if (fd >= 0)
        ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_ANY);
    address.sin_port = htons(port);
    const bool free =
        fd >= 0 && ::bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0;
    if (fd >= 0)
        ::close(fd);
    return free;
}

std::string Env(const char* name) {
    const char* value = std::getenv(name);
    return value != nullptr ? value : "";
}

// A Linux path as Windows programs under Wine see it (drive Z: is the Linux root).
std::string WindowsPath(const fs::path& path) {
    std::string text = "Z:" + path.string();
    std::replace(text.begin(), text.end(), '/', '\\');
    return text;
}

std::string Lower(std::string text) {
    std::transform(text.begin(), text.end(), text.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return text;
}

std::string TrimLine(std::string line) {
    while (!line.empty() && (line.back() == '\r' || line.back() == ' '))
        line.pop_back();
    return line;
}

// What Wine's trace writes for a wide string (L"..." with \\ and \" escaped), read back.
std::string UnescapeTraced(const std::string& text) {
    std::string plain;
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] == '\\' && i + 1 < text.size()) {
            ++i;
        }
        plain += text[i];
    }
    return plain;
}

// The arguments of every netsh.exe of the system folder that a program started, in order, as
// Wine's process trace shows the command lines. netsh named any other way (a netsh.exe beside the
// installer, found first by a bare name) does not count.
std::vector<std::string> NetshCalls(const std::string& traced) {
    const std::string kCreate = "CreateProcessInternalW app (null) cmdline L\"";
    const std::string kNetsh = "\"c:\\windows\\system32\\netsh.exe\" ";
    std::vector<std::string> calls;
    for (std::size_t start = 0, end; (end = traced.find('\n', start)) != std::string::npos;
         start = end + 1) {
        const std::string line = TrimLine(traced.substr(start, end - start));
        const std::size_t at = line.find(kCreate);
        if (at == std::string::npos || line.back() != '"') {
            continue;
        }
        const std::size_t from = at + kCreate.size();
        const std::string commandLine = UnescapeTraced(line.substr(from, line.size() - 1 - from));
        if (Lower(commandLine).rfind(kNetsh, 0) == 0) {
            calls.push_back(commandLine.substr(kNetsh.size()));
        }
    }
    return calls;
}

// The calls among `calls` that begin with `verb` ("advfirewall firewall add rule "), lower case.
std::multiset<std::string> CallsOf(const std::vector<std::string>& calls, const std::string& verb) {
    std::multiset<std::string> found;
    for (const std::string& call : calls) {
        if (Lower(call).rfind(verb, 0) == 0) {
            found.insert(Lower(call));
        }
    }
    return found;
}

// What a shell link (.lnk) starts: the fields the shell uses to run it.
struct ShellLink {
    std::string target;  // the local path of the program
    std::string workingDir;
    std::string arguments;
};

// Reads the binary shell-link format: a 76-byte header with flags, an optional item-id list, the
// link information with the local path, then counted strings in a fixed order, each present by
// its flag. Nothing when the file is shorter than what it announces.
std::optional<ShellLink> ReadShellLink(const std::string& bytes) {
    enum : std::uint32_t {
        kHasIdList = 0x1,
        kHasLinkInfo = 0x2,
        kHasName = 0x4,
        kHasRelativePath = 0x8,
        kHasWorkingDir = 0x10,
        kHasArguments = 0x20,
        kIsUnicode = 0x80,
    };
    std::size_t at = 0;
    auto u16 = [&](std::size_t pos) -> std::optional<std::uint32_t> {
        if (pos + 2 > bytes.size())
            return std::nullopt;
        return static_cast<std::uint8_t>(bytes[pos]) |
               static_cast<std::uint32_t>(static_cast<std::uint8_t>(bytes[pos + 1])) << 8;
    };
    auto u32 = [&](std::size_t pos) -> std::optional<std::uint32_t> {
        auto low = u16(pos), high = u16(pos + 2);
        if (!low || !high)
            return std::nullopt;
        return *low | *high << 16;
    };
    const auto headerSize = u32(0), flags = u32(0x14);
    if (!headerSize || *headerSize != 0x4C || !flags)
        return std::nullopt;
    at = 0x4C;
    if (*flags & kHasIdList) {
        const auto size = u16(at);
        if (!size)
            return std::nullopt;
        at += 2 + *size;
    }
    ShellLink link;
    if (*flags & kHasLinkInfo) {
        const auto size = u32(at), infoFlags = u32(at + 8), pathOffset = u32(at + 16);
        if (!size || !infoFlags || !pathOffset || at + *size > bytes.size())
            return std::nullopt;
        if (*infoFlags & 1) {  // a local path is present
            const std::size_t start = at + *pathOffset;
            const std::size_t end = bytes.find('\0', start);
            if (start >= at + *size || end == std::string::npos || end > at + *size)
                return std::nullopt;
            link.target = bytes.substr(start, end - start);
        }
        at += *size;
    }
    const std::size_t unit = (*flags & kIsUnicode) ? 2 : 1;
    auto nextString = [&]() -> std::optional<std::string> {
        const auto count = u16(at);
        if (!count || at + 2 + *count * unit > bytes.size())
            return std::nullopt;
        std::string text;
        for (std::size_t i = 0; i < *count; ++i) {
            const char c = bytes[at + 2 + i * unit];
            const bool ascii = unit == 1 || bytes[at + 2 + i * unit + 1] == '\0';
            text += ascii ? c : '?';  // our paths are plain ASCII
        }
        at += 2 + *count * unit;
        // Wine counts the terminating NUL as well, Windows does not.
        while (!text.empty() && text.back() == '\0')
            text.pop_back();
        return text;
    };
    for (const std::uint32_t field : {kHasName, kHasRelativePath, kHasWorkingDir, kHasArguments}) {
        if ((*flags & field) == 0)
            continue;
        const auto text = nextString();
        if (!text)
            return std::nullopt;
        if (field == kHasWorkingDir)
            link.workingDir = *text;
        else if (field == kHasArguments)
            link.arguments = *text;
    }
    return link;
}

// The Linux process in which Wine runs the Windows program at `windowsPath` (Wine shows a
// program's Windows command line as the process's own), or 0 when there is none.
pid_t FindWineProcess(const std::string& windowsPath) {
    std::error_code ec;
    for (const auto& entry : fs::directory_iterator("/proc", ec)) {
        const std::string name = entry.path().filename().string();
        if (name.find_first_not_of("0123456789") != std::string::npos)
            continue;
        // Gone since it was listed: reads as empty.
        const std::string commandLine = test::ReadFile((entry.path() / "cmdline").string());
        if (Lower(commandLine).rfind(Lower(windowsPath), 0) == 0)
            return static_cast<pid_t>(std::stol(name));
    }
    return 0;
}

class InstallerOverWine : public ::testing::Test {
  protected:
    void SetUp() override {
        wineRun = Env("KELVO_WINE_RUN");
        prefix = Env("KELVO_WINEPREFIX");
        installer = Env("KELVO_WIN_INSTALLER");
        zip = Env("KELVO_WIN_ZIP");
        serverProgram = Env("KELVO_WIN_SERVER_PROGRAM");
        cmake = Env("KELVO_CMAKE");
        securityProbe = Env("KELVO_WIN_SECPROBE");
        if (wineRun.empty() || prefix.empty() || installer.empty() || zip.empty() ||
            serverProgram.empty() || cmake.empty() || securityProbe.empty())
            GTEST_SKIP() << "run by the Windows build's suite, which names the packages";
    }

    // Runs a Windows program under the test prefix to its end; its exit code, or nothing at the
    // deadline. `output` gets what it printed.
    std::optional<int> RunWine(const std::vector<std::string>& args, std::string* output = nullptr,
                               std::chrono::milliseconds timeout = 120s,
                               const std::map<std::string, std::string>& env = {}) {
        std::vector<std::string> all{prefix};
        all.insert(all.end(), args.begin(), args.end());
        test::ChildProcess child(wineRun, all, dir.Path().string(), env);
        const auto rc = child.WaitExit(timeout);
        if (output != nullptr)
            *output = child.Output();
        return rc;
    }

    // A Windows path of the test prefix or of the Linux root as a Linux path.
    fs::path LinuxPath(const std::string& windowsPath) const {
        std::string rest = windowsPath.size() > 2 ? windowsPath.substr(2) : "";
        std::replace(rest.begin(), rest.end(), '\\', '/');
        const std::string drive = Lower(windowsPath.substr(0, 2));
        if (drive == "z:")
            return rest;
        if (drive == "c:")
            return fs::path(prefix) / "drive_c" / rest.substr(1);
        ADD_FAILURE() << "no Linux path for " << windowsPath;
        return {};
    }

    // The values of the Add/Remove Programs record, or nothing when there is none.
    std::optional<std::map<std::string, std::string>> UninstallRecord() {
        std::string output;
        const auto rc = RunWine({"reg", "query", kUninstallKey}, &output);
        if (rc != 0)
            return std::nullopt;
        // Lines of "    NAME    TYPE    VALUE".
        std::map<std::string, std::string> values;
        std::size_t start = 0;
        for (std::size_t end; (end = output.find('\n', start)) != std::string::npos;
             start = end + 1) {
            const std::string line = TrimLine(output.substr(start, end - start));
            const std::size_t type = line.find("    REG_");
            if (line.rfind("    ", 0) != 0 || type == std::string::npos)
                continue;
            const std::size_t value = line.find("    ", type + 4);
            values[line.substr(4, type - 4)] =
                value == std::string::npos ? "" : line.substr(value + 4);
        }
        return values;
    }

    // Ends the launcher and tells whether the server it started, `serverPath`, ended with it. The
    // server is watched as the Linux process Wine runs it in; one that outlives its launcher is
    // ended here, so that the uninstaller may remove it.
    static bool ServerEndsWithItsLauncher(test::ChildProcess& launcher,
                                          const std::string& serverPath) {
        const pid_t serverPid = FindWineProcess(serverPath);
        const int serverEnd = static_cast<int>(::syscall(SYS_pidfd_open, serverPid, 0));
        EXPECT_GE(serverEnd, 0) << "no process runs " << serverPath;
        launcher.Signal(SIGKILL);
        EXPECT_TRUE(launcher.WaitExit(20s));
        if (serverEnd < 0)
            return false;
        pollfd end{serverEnd, POLLIN, 0};
        const bool ended = ::poll(&end, 1, 20000) == 1;
        ::close(serverEnd);
        if (!ended)
            ::kill(serverPid, SIGKILL);
        return ended;
    }

    // Whether the descriptor written as `sddl` gives the rights of the program-files folder: owned
    // by the administrators; an access list of its own, not taken from the folder above; users may
    // read and run; nobody but SYSTEM and the administrators may change anything, the rights
    // included. Read by the system's own parser (the probe). Failures name what is wrong.
    void ExpectProgramFilesRights(const std::string& sddl) {
        SCOPED_TRACE(sddl);
        std::string output;
        ASSERT_EQ(RunWine({WindowsPath(securityProbe), "--sddl", sddl}, &output), 0) << output;
        constexpr const char* kSystem = "S-1-5-18";
        constexpr const char* kAdministrators = "S-1-5-32-544";
        constexpr const char* kUsers = "S-1-5-32-545";
        // Write data, append, write extended attributes, delete within, write attributes,
        // delete, change the rights, take ownership, and the generic all and write.
        constexpr unsigned long kChange =
            0x2 | 0x4 | 0x10 | 0x40 | 0x100 | 0x10000 | 0x40000 | 0x80000 | 0x10000000 | 0x40000000;
        constexpr unsigned long kReadAndRun = 0x1200a9;
        constexpr unsigned long kFull = 0x1f01ff;
        bool isProtected = false;
        std::map<std::string, unsigned long> allowed;
        std::string owner;
        for (std::size_t start = 0, end; (end = output.find('\n', start)) != std::string::npos;
             start = end + 1) {
            const std::string line = TrimLine(output.substr(start, end - start));
            char word[16] = {}, sid[128] = {};
            unsigned long mask = 0;
            if (std::sscanf(line.c_str(), "%15s %127s %lx", word, sid, &mask) == 3 &&
                std::string(word) == "allow")
                allowed[sid] |= mask;
            else if (line.rfind("owner ", 0) == 0)
                owner = line.substr(6);
            else if (line == "protected 1")
                isProtected = true;
            else if (line == "no list")
                ADD_FAILURE() << "no access list: everyone may do everything";
        }
        EXPECT_TRUE(isProtected) << output;
        EXPECT_EQ(owner, kAdministrators) << output;
        for (const auto& [who, mask] : allowed) {
            if (who != kSystem && who != kAdministrators) {
                EXPECT_EQ(mask & kChange, 0ul) << who << " may change it\n" << output;
            }
        }
        EXPECT_EQ(allowed[kUsers] & kReadAndRun, kReadAndRun) << output;
        EXPECT_EQ(allowed[kAdministrators] & kFull, kFull) << output;
        EXPECT_EQ(allowed[kSystem] & kFull, kFull) << output;
    }

    test::TempDir dir;
    std::string wineRun, prefix, installer, zip, serverProgram, cmake, securityProbe;
};

TEST_F(InstallerOverWine, InstallsSilentlyServesThroughItsStartMenuEntryAndUninstalls) {
    // Installed as `setup.exe /S /D=...` typed at a command prompt: /D= comes unquoted even with
    // spaces, which only a command line written whole gives (Wine would quote the argument).
    // The installer is run from the test's folder, whose path has no space.
    const fs::path installDir = dir.Path() / "Program Files" / "KELVO Server";
    fs::copy_file(installer, dir.Path() / "KELVOServer-setup.exe");
    const std::string installCommand =
        WindowsPath(dir.Path() / "KELVOServer-setup.exe") + " /S /D=" + WindowsPath(installDir);
    // The folder is not below Program Files, so nothing but the installer gives it those rights.
    // Wine keeps no rights on files (it maps them onto the Unix mode and makes them up again from
    // it when asked), so what the installer set is read from Wine's trace of the calls that set
    // it: the descriptor's text, and the folder it went to with owner, list and protection.
    std::string output;
    ASSERT_EQ(RunWine({"cmd", "/c", installCommand}, &output, 120s,
                      {{"KELVO_WINEDEBUG", "trace+advapi,trace+security"}}),
              0)
        << output;
    std::string folderTraced = WindowsPath(installDir);
    for (std::size_t at = 0; (at = folderTraced.find('\\', at)) != std::string::npos; at += 2)
        folderTraced.insert(at, "\\");
    const std::string kConvert = "ConvertStringSecurityDescriptorToSecurityDescriptorW L\"";
    const std::string kSet = "SetNamedSecurityInfoW L\"" + folderTraced + "\" ";
    std::string sddl;
    bool folderSet = false;
    for (std::size_t start = 0, end; (end = output.find('\n', start)) != std::string::npos;
         start = end + 1) {
        const std::string line = output.substr(start, end - start);
        if (const std::size_t at = line.find(kConvert); at != std::string::npos) {
            const std::size_t from = at + kConvert.size();
            sddl = line.substr(from, line.find('"', from) - from);
        } else if (const std::size_t set = line.find(kSet); set != std::string::npos) {
            int type = 0;
            long information = 0;
            // A file object; owner, access list and its protection.
            folderSet =
                std::sscanf(line.c_str() + set + kSet.size(), "%d %ld", &type, &information) == 2 &&
                type == 1 &&
                (static_cast<unsigned long>(information) & 0x80000005ul) == 0x80000005ul;
        }
    }
    EXPECT_TRUE(folderSet) << "the installer set no rights on its folder";
    ExpectProgramFilesRights(sddl);

    const std::set<std::string> programs{serverProgram,   "KELVOServer-headless.exe",
                                         "kelvo-sim.exe", "KELVOServerLauncher.exe",
                                         "Uninstall.exe", "README.txt",
                                         "pages/index.html"};
    for (const std::string& name : programs)
        EXPECT_TRUE(fs::is_regular_file(installDir / name)) << name;

    const auto record = UninstallRecord();
    ASSERT_TRUE(record.has_value()) << "no uninstall record";
    const std::string uninstaller = WindowsPath(installDir / "Uninstall.exe");
    EXPECT_EQ(record->at("DisplayName"), "KELVO Server");
    EXPECT_FALSE(record->at("DisplayVersion").empty());
    EXPECT_EQ(Lower(record->at("InstallLocation")), Lower(WindowsPath(installDir)));
    EXPECT_EQ(Lower(record->at("UninstallString")), Lower("\"" + uninstaller + "\""));
    EXPECT_EQ(Lower(record->at("QuietUninstallString")), Lower("\"" + uninstaller + "\" /S"));

    // The entries of the all-users Start menu.
    const fs::path menu = fs::path(prefix) /
                          "drive_c/ProgramData/Microsoft/Windows/Start Menu/"
                          "Programs/KELVO Server";
    const auto serverLink = ReadShellLink(test::ReadFile((menu / "KELVO Server.lnk").string()));
    const auto simLink =
        ReadShellLink(test::ReadFile((menu / "KELVO Simulator Stand-in.lnk").string()));
    ASSERT_TRUE(serverLink.has_value() && simLink.has_value()) << "Start-menu entries missing";
    EXPECT_EQ(Lower(serverLink->target),
              Lower(WindowsPath(installDir / "KELVOServerLauncher.exe")));
    EXPECT_EQ(Lower(simLink->target), Lower(WindowsPath(installDir / "kelvo-sim.exe")));

    // The installing user's own folder, made by the installer; the server's settings go there.
    ASSERT_EQ(RunWine({"cmd", "/c", "echo %LOCALAPPDATA%"}, &output), 0) << output;
    std::string localAppData;  // the line that holds a path; Wine may print notes beside it
    for (std::size_t start = 0, end; (end = output.find('\n', start)) != std::string::npos;
         start = end + 1) {
        const std::string line = TrimLine(output.substr(start, end - start));
        if (line.size() > 3 && line[1] == ':' && line[2] == '\\')
            localAppData = line;
    }
    ASSERT_FALSE(localAppData.empty()) << output;
    const fs::path userFolder = LinuxPath(localAppData) / "KELVO Server";
    ASSERT_TRUE(fs::is_directory(userFolder)) << userFolder;

    // Both entries started as the shell starts them: the program with the entry's arguments, in
    // the entry's start-in folder.
    auto startEntry = [&](const ShellLink& link, const std::map<std::string, std::string>& env) {
        std::vector<std::string> args{prefix, link.target};
        if (!link.arguments.empty())
            args.push_back(link.arguments);
        return std::make_unique<test::ChildProcess>(wineRun, args,
                                                    LinuxPath(link.workingDir).string(), env);
    };
    const std::string serverPath = WindowsPath(installDir / serverProgram);

    // A first start serves on the default ports, the live port's among them; a server of
    // someone else's there would answer in its place.
    std::vector<std::uint16_t> defaultPorts{kLiveDefaultPort};
    for (const auto& row : PanelCatalogue)
        defaultPorts.push_back(static_cast<std::uint16_t>(std::stoi(std::string(row.DefaultPort))));
    for (const std::uint16_t port : defaultPorts) {
        ASSERT_TRUE(PortFree(port)) << "another program holds the default port " << port
                                    << " on this machine; the first start cannot be checked";
    }

    // Any other user has no folder until the first start: the launcher makes it, with a settings
    // file that enables every kind on its default port.
    fs::remove_all(userFolder);
    {
        auto firstStart = startEntry(*serverLink, {{"KELVO_TRACE", "1"}});
        ASSERT_TRUE(firstStart->WaitForLine("ready", 0, 60s)) << firstStart->Output();
        EXPECT_TRUE(fs::is_directory(userFolder)) << "the launcher made no folder";
        EXPECT_TRUE(ServerEndsWithItsLauncher(*firstStart, serverPath))
            << "the server outlived its launcher";
    }
    const std::string settings = test::ReadFile((userFolder / "KELVOServer.INI").string());
    for (const auto& row : PanelCatalogue) {
        EXPECT_NE(settings.find("[" + std::string(row.Section) +
                                "]\r\nENABLE=Y\r\nPORT=" + std::string(row.DefaultPort) + "\r\n"),
                  std::string::npos)
            << settings;
    }
    // The live port's section with its defaults, read only.
    EXPECT_NE(settings.find("\r\n[LIVE]\r\nENABLE=Y\r\nPORT=3012\r\nWRITE=N\r\n"
                            "WRITEFROM=127.0.0.0/8\r\nWRITABLE=\r\n"),
              std::string::npos)
        << settings;

    // The server's only settings file is the one in the user's folder, so a server that listens
    // on a default port runs there.
    const auto port =
        static_cast<std::uint16_t>(std::stoi(std::string(CatalogueRow(pkEngine).DefaultPort)));
    EXPECT_EQ(simLink->arguments, "--flight");
    auto sim = startEntry(*simLink, {});
    ASSERT_TRUE(sim->WaitForLine("kelvo-sim ready", 0, 60s)) << sim->Output();
    auto server = startEntry(*serverLink, {{"KELVO_TRACE", "1"}});
    ASSERT_TRUE(server->WaitForLine("ready", 0, 60s)) << server->Output();
    ASSERT_TRUE(server->WaitForLine("link: CONNECTED", 0, 30s)) << server->Output();
    {
        PanelClient engine("127.0.0.1", port);
        EXPECT_EQ(engine.Ask(kVersionRequest, 10s), kVersionReply);
    }
    // The live port as installed: on its default port, reading, never writing.
    {
        ASSERT_TRUE(server->WaitForLine("live: listening on port 3012", 0, 0ms))
            << server->Output();
        test::LineClient live(kLiveDefaultPort);
        ASSERT_TRUE(live.Connected());
        ASSERT_TRUE(live.Send("hello 1\n"));
        EXPECT_EQ(live.Line(), "link CONNECTED");
        EXPECT_EQ(live.Line(),
                  "hello 1 kelvo-live 1 writes=no writes-off writes to the "
                  "simulator are off (WRITE=N in [LIVE])");
        EXPECT_EQ(live.Ask("get v 0x3304,4,6", "v"), std::string("val v ") + kVersionReply);
    }
    EXPECT_FALSE(fs::exists(installDir / "KELVOServer.INI"));
    // The panel and the live client gone first: Wine keeps a connected socket of a killed
    // program open (and the program's entry with it) when a read was pending on it.
    ASSERT_TRUE(
        server->WaitForLine("row removed: " + std::string(CatalogueRow(pkEngine).Tag), 0, 20s))
        << server->Output();
    ASSERT_TRUE(server->WaitForLine("row removed: LV", 0, 20s)) << server->Output();

    EXPECT_TRUE(ServerEndsWithItsLauncher(*server, serverPath))
        << "the server outlived its launcher";
    sim->Signal(SIGKILL);
    ASSERT_TRUE(sim->WaitExit(20s));

    // Silent uninstall. The uninstaller runs on as a copy of itself (it cannot remove its own
    // file otherwise), which holds the output until it is done: wait for the output's end.
    {
        test::ChildProcess uninstall(wineRun, {prefix, uninstaller, "/S"}, dir.Path().string(), {});
        ASSERT_EQ(uninstall.WaitExit(60s), 0) << uninstall.Output();
        // No line holds a line break: this waits until the output ends or the deadline passes.
        uninstall.WaitForLine("\n", 0, 120s);
    }
    EXPECT_FALSE(fs::exists(installDir)) << "installed files left behind";
    EXPECT_FALSE(fs::exists(menu)) << "Start-menu entries left behind";
    EXPECT_FALSE(UninstallRecord().has_value()) << "uninstall record left behind";
    // The user's settings are the user's: they stay for a later installation.
    EXPECT_TRUE(fs::exists(userFolder / "KELVOServer.INI"));
    fs::remove(userFolder / "KELVOServer.INI");
}

// The installer's choices and the folders it meets, one row each: a folder the user chose that
// already holds files (and a `web` folder of their own) gets a "KELVO Server" folder inside it,
// only that one gets the installer's rights, and the uninstaller takes away what the installer made
// and nothing else, also inside its own folder; the firewall rules (on unless left out) are added
// for each program that listens with the arguments that let in TCP from private and domain
// networks only, and removed again; the Startup entry (off unless chosen) starts the launcher.
struct ChoiceCase {
    const char* name;
    const char* switches;  // before /D=
    bool folderHoldsFiles;
    bool firewall;
    bool startup;
};

constexpr ChoiceCase kChoices[] = {
    {"UsedFolderWithStartup", "/S /STARTUP", true, true, true},
    {"NewFolderWithoutFirewall", "/S /NOFIREWALL", false, false, false},
};

// Named in the test's listing by its name, not its bytes.
void PrintTo(const ChoiceCase& c, std::ostream* out) {
    *out << c.name;
}

class InstallerChoicesOverWine : public InstallerOverWine,
                                 public ::testing::WithParamInterface<ChoiceCase> {};

TEST_P(InstallerChoicesOverWine, ChangesNothingItDidNotMakeAndUndoesWhatItMade) {
    const ChoiceCase& c = GetParam();
    const fs::path chosen = dir.Path() / "Tools";
    const fs::path installDir = c.folderHoldsFiles ? chosen / "KELVO Server" : chosen;
    const fs::path startupLink = fs::path(prefix) /
                                 "drive_c/ProgramData/Microsoft/Windows/Start Menu/Programs/"
                                 "StartUp/KELVO Server.lnk";
    ASSERT_FALSE(fs::exists(startupLink)) << "an earlier run left a Startup entry";

    // The user's own files, and what the system says of their rights before.
    const std::vector<fs::path> own{chosen / "notes.txt", chosen / "web" / "index.html"};
    auto rightsOf = [&](const fs::path& path) {
        std::string output;
        EXPECT_EQ(RunWine({WindowsPath(securityProbe), WindowsPath(path)}, &output), 0) << output;
        std::string lines;  // Wine may print notes of its own beside the probe's lines
        for (std::size_t start = 0, end; (end = output.find('\n', start)) != std::string::npos;
             start = end + 1) {
            const std::string line = TrimLine(output.substr(start, end - start));
            if (line.rfind("owner ", 0) == 0 || line.rfind("protected ", 0) == 0 ||
                line.rfind("allow ", 0) == 0 || line.rfind("deny ", 0) == 0 || line == "no list")
                lines += line + "\n";
        }
        return lines;
    };
    std::map<fs::path, std::pair<std::string, fs::perms>> before;
    if (c.folderHoldsFiles) {
        for (const fs::path& file : own) {
            fs::create_directories(file.parent_path());
            test::WriteFile(file.string(), "the user's own " + file.filename().string());
        }
        for (const fs::path& path : {own[0], own[1], chosen, chosen / "web"})
            before[path] = {rightsOf(path), fs::status(path).permissions()};
    }

    fs::copy_file(installer, dir.Path() / "KELVOServer-setup.exe");
    const std::string installCommand = WindowsPath(dir.Path() / "KELVOServer-setup.exe") + " " +
                                       c.switches + " /D=" + WindowsPath(chosen);
    std::string output;
    ASSERT_EQ(RunWine({"cmd", "/c", installCommand}, &output, 120s,
                      {{"KELVO_WINEDEBUG", "trace+process,trace+advapi"}}),
              0)
        << output;
    ASSERT_TRUE(fs::is_regular_file(installDir / "Uninstall.exe")) << installDir;
    ASSERT_TRUE(fs::is_regular_file(installDir / "pages" / "index.html"));

    // Rights were set on the installation's folder and on nothing else (Wine makes the rights up
    // from the Unix mode when asked, so the probe's lines and the mode are what can differ).
    const std::string kSet = "SetNamedSecurityInfoW L\"";
    int setsOnOurs = 0;
    for (std::size_t at = 0; (at = output.find(kSet, at)) != std::string::npos; ++at) {
        const std::size_t from = at + kSet.size();
        const std::size_t to = output.find("\" ", from);
        const std::string target = Lower(UnescapeTraced(output.substr(from, to - from)));
        EXPECT_EQ(target, Lower(WindowsPath(installDir))) << "rights set on " << target;
        setsOnOurs += target == Lower(WindowsPath(installDir)) ? 1 : 0;
    }
    EXPECT_EQ(setsOnOurs, 1);
    for (const auto& [path, was] : before) {
        EXPECT_EQ(rightsOf(path), was.first) << path;
        EXPECT_EQ(fs::status(path).permissions(), was.second) << path;
    }

    // Firewall rules: one for each program that listens, by its path, TCP in, private and domain.
    std::multiset<std::string> rules;
    std::multiset<std::string> removals;
    std::set<std::string> listeners{serverProgram, "KELVOServer-headless.exe"};
    for (const std::string& program : listeners) {
        const std::string path = WindowsPath(installDir / program);
        rules.insert(
            Lower("advfirewall firewall add rule name=\"KELVO Server\" dir=in "
                  "action=allow program=\"" +
                  path + "\" protocol=tcp profile=private,domain enable=yes"));
        removals.insert(
            Lower("advfirewall firewall delete rule name=\"KELVO Server\" dir=in program=\"" +
                  path + "\""));
    }
    const auto installCalls = NetshCalls(output);
    EXPECT_EQ(CallsOf(installCalls, "advfirewall firewall add rule "),
              c.firewall ? rules : std::multiset<std::string>{})
        << output;

    if (c.startup) {
        const auto link = ReadShellLink(test::ReadFile(startupLink.string()));
        ASSERT_TRUE(link.has_value()) << "no Startup entry";
        EXPECT_EQ(Lower(link->target), Lower(WindowsPath(installDir / "KELVOServerLauncher.exe")));
    } else {
        EXPECT_FALSE(fs::exists(startupLink)) << "a Startup entry nobody chose";
    }

    // Files the user puts into the installation afterwards are theirs as well.
    const std::vector<fs::path> addedLater{installDir / "my-panel.cfg",
                                           installDir / "pages" / "my-page.html"};
    for (const fs::path& file : addedLater)
        test::WriteFile(file.string(), "added by the user");

    const std::string uninstaller = WindowsPath(installDir / "Uninstall.exe");
    std::string uninstallOutput;
    {
        test::ChildProcess uninstall(wineRun, {prefix, uninstaller, "/S"}, dir.Path().string(),
                                     {{"KELVO_WINEDEBUG", "trace+process"}});
        ASSERT_EQ(uninstall.WaitExit(60s), 0) << uninstall.Output();
        // The copy it runs on as holds the output open until it is done: wait for its end.
        uninstall.WaitForLine("\n", 0, 120s);
        uninstallOutput = uninstall.Output();
    }
    EXPECT_EQ(CallsOf(NetshCalls(uninstallOutput), "advfirewall firewall delete rule "), removals)
        << uninstallOutput;
    EXPECT_FALSE(fs::exists(startupLink)) << "the Startup entry left behind";
    EXPECT_FALSE(UninstallRecord().has_value()) << "uninstall record left behind";
    for (const std::string& name :
         {serverProgram, std::string("KELVOServer-headless.exe"), std::string("kelvo-sim.exe"),
          std::string("KELVOServerLauncher.exe"), std::string("README.txt"),
          std::string("Uninstall.exe"), std::string("pages/index.html")})
        EXPECT_FALSE(fs::exists(installDir / name)) << name << " left behind";
    for (const fs::path& file : addedLater)
        EXPECT_EQ(test::ReadFile(file.string()), "added by the user") << file;
    for (const fs::path& file : own) {
        if (c.folderHoldsFiles) {
            EXPECT_EQ(test::ReadFile(file.string()), "the user's own " + file.filename().string())
                << file;
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Choices, InstallerChoicesOverWine, ::testing::ValuesIn(kChoices),
                         [](const auto& testCase) { return std::string(testCase.param.name); });

TEST_F(InstallerOverWine, PortableZipHoldsTheProgramsInOneFolder) {
    test::ChildProcess unzip(cmake, {"-E", "tar", "xf", zip}, dir.Path().string(), {});
    ASSERT_EQ(unzip.WaitExit(60s), 0) << unzip.Output();
    std::set<std::string> found;
    for (const auto& entry : fs::recursive_directory_iterator(dir.Path()))
        if (entry.is_regular_file())
            found.insert(fs::relative(entry.path(), dir.Path()).generic_string());
    const std::string folder = fs::path(zip).stem().string() + "/";
    std::set<std::string> expected{folder + serverProgram, folder + "KELVOServer-headless.exe",
                                   folder + "kelvo-sim.exe", folder + "README.txt"};
    // The pages are whatever the pages' folder holds; an index at least.
    EXPECT_EQ(found.count(folder + "pages/index.html"), 1U);
    for (const std::string& name : found) {
        if (name.rfind(folder + "pages/", 0) == 0) {
            expected.insert(name);
        }
    }
    EXPECT_EQ(found, expected);
    // Read on Windows: Notepad of older versions needs CR LF.
    const std::string readme = test::ReadFile((dir.Path() / folder / "README.txt").string());
    ASSERT_NE(readme.find("KELVOServer.INI"), std::string::npos);
    // It shows the live port's section as the launcher writes it.
    EXPECT_NE(readme.find("    [LIVE]\r\n    ENABLE=Y\r\n    PORT=3012\r\n    WRITE=N\r\n"
                          "    WRITEFROM=127.0.0.0/8\r\n    WRITABLE=\r\n"),
              std::string::npos)
        << readme;
    for (std::size_t at = readme.find('\n'); at != std::string::npos;
         at = readme.find('\n', at + 1))
        ASSERT_TRUE(at > 0 && readme[at - 1] == '\r') << "a bare line feed at byte " << at;
}

}  // namespace
}  // namespace kelvo
