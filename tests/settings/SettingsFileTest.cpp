#include "settings/SettingsFile.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <set>

#include "platform/core/ProfileFile.h"
#include "platform/core/SysUtils.h"
#include "tests/support/TempDir.h"

namespace kelvo {
namespace {

using test::ReadFile;
using test::TempDir;
using test::WriteFile;

// The two lists share the catalogue's order, which is not the order of the port numbers: PFD with
// 3005 stands before ALTIMETER with 3004.
TEST(PanelCatalogue, KindsSectionsPortsAndTags) {
    std::vector<std::string_view> sections, ports;
    std::set<std::string_view> tags;
    for (const auto& row : PanelCatalogue) {
        sections.push_back(row.Section);
        ports.push_back(row.DefaultPort);
        // A set drops duplicates, so its size reaches kPanelKindCount only if no two rows have the
        // same tag.
        tags.insert(row.Tag);
    }
    EXPECT_EQ(sections,
              (std::vector<std::string_view>{"ENGINE", "PFD", "SPEED", "ALTIMETER", "VERTICAL",
                                             "EHSI", "OILFUEL", "VORADF", "CLOCK"}));
    EXPECT_EQ(ports, (std::vector<std::string_view>{"3003", "3005", "3007", "3004", "3006", "3008",
                                                    "3009", "3010", "3011"}));
    EXPECT_EQ(tags.size(), kPanelKindCount) << "two kinds share a tag";
    EXPECT_EQ(CatalogueRow(pkEngine).Code6Width, 4);
    EXPECT_EQ(CatalogueRow(pkPfd).Code6Width, 4);
    EXPECT_EQ(CatalogueRow(pkClock).Code6Width, 2);
}

TEST(SettingsFile, PathIsTheCurrentDirectoryAskedAnew) {
    TempDir dir;
    auto old = std::filesystem::current_path();
    std::filesystem::current_path(dir.Path());
    EXPECT_EQ(SettingsFilePath(), dir.File("KELVOServer.INI"));
    // Put back before `dir` is destroyed and before other tests run in this process. The check
    // above is an EXPECT, so this line is reached even when it fails. The second check proves that
    // the path was not remembered from the first call.
    std::filesystem::current_path(old);
    EXPECT_EQ(SettingsFilePath(), (old / "KELVOServer.INI").string());
}

// The two reading paths differ on purpose; one table shows both for the same section.
TEST(SettingsFile, ReadingRulesOfStartAndDialog) {
    struct Case {
        const char* body;        // lines of the [PFD] section; nullptr: no section at all
        const char* serverPort;  // what the server start-up gets
        bool dialogEnabled;
        const char* dialogPort;
    };
    // The server start wants a capital Y, while the dialog takes either case; "Yes" enables in
    // neither. Blanks and quotes around a value are dropped by both. The dialog keeps the port of
    // a disabled kind, so ENABLE=N with PORT=4000 gives "" to the server and 4000 to the dialog.
    const Case cases[] = {
        {"ENABLE=Y\nPORT=4000\n", "4000", true, "4000"},
        {"ENABLE= Y \nPORT= 4000 \n", "4000", true, "4000"},
        {"ENABLE=\tY\r\nPORT=4000\r\n", "4000", true, "4000"},
        {"ENABLE=y\nPORT=4000\n", "", true, "4000"},
        {"ENABLE=Yes\nPORT=4000\n", "", false, "4000"},
        {"ENABLE=N\nPORT=4000\n", "", false, "4000"},
        {"ENABLE=Y\nPORT=\n", "", true, ""},           // present but empty: no default
        {"ENABLE=Y\n", "", true, "3005"},              // absent port: the dialog's default only
        {"PORT=4000\n", "", false, "4000"},            // absent enable reads as "N"
        {"enable=Y\nport=abc\n", "abc", true, "abc"},  // keys without case; port unchecked
        {"ENABLE=\"Y\"\nPORT=\"4000\"\n", "4000", true, "4000"},  // quotes are dropped
        {"ENABLE='y'\nPORT=' 4000 '\n", "", true, "4000"},
        {nullptr, "", false, "3005"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.body ? c.body : "(no section)");
        TempDir dir;
        const std::string path = dir.File("KELVOServer.INI");
        // The section is written as [pfd] to show that its name is matched without regard to case.
        // The enabled ENGINE section ahead of it would reveal a lookup that reads from the wrong
        // section.
        WriteFile(path, std::string("[ENGINE]\nENABLE=Y\nPORT=1\n") +
                            (c.body ? std::string("[pfd]\n") + c.body : ""));
        EXPECT_EQ(GetPanelPort(pkPfd, path), c.serverPort);
        TPanelSettings read = ReadPanelSettings(path);
        EXPECT_EQ(read[pkPfd].Enabled, c.dialogEnabled);
        EXPECT_EQ(read[pkPfd].Port, c.dialogPort);
        EXPECT_EQ(GetPanelPort(pkEngine, path), "1");  // other kinds unaffected
    }
}

TEST(SettingsFile, NoFileAndKindAboveEight) {
    TempDir dir;
    const std::string path = dir.File("KELVOServer.INI");
    // A missing file is not an error for either reader: the server gets no port, and the dialog
    // gets each kind disabled with its default port.
    TPanelSettings read = ReadPanelSettings(path);
    for (const auto& row : PanelCatalogue) {
        EXPECT_EQ(GetPanelPort(row.Kind, path), "");
        EXPECT_FALSE(read[row.Kind].Enabled);
        EXPECT_EQ(read[row.Kind].Port, row.DefaultPort);
    }
    // A file that enables the empty section still gives nothing for kind 9.
    WriteFile(path, "[]\nENABLE=Y\nPORT=5\n");
    // Kind 9 is one past the last catalogue row. It is looked up under the empty section name,
    // which this file enables, so the expected result is its port.
    EXPECT_EQ(GetPanelPort(9, path), "5");
    WriteFile(path, "[CLOCK]\nENABLE=Y\nPORT=5\n");
    // A number beyond the catalogue must not be clamped to the last kind: CLOCK is enabled with
    // port 5 here, yet kind 9 gets nothing.
    EXPECT_EQ(GetPanelPort(9, path), "");
    EXPECT_EQ(GetPanelPort(0xFFFFFFFFu, path), "");
}

// Enables the kinds with even numbers, so ENGINE is on, PFD is off, SPEED is on and so forth up to
// CLOCK. The expected file text in the save test depends on this pattern.
TPanelSettings Sample() {
    TPanelSettings s;
    for (const auto& row : PanelCatalogue) {
        s[row.Kind] = {row.Kind % 2 == 0, std::string(row.DefaultPort)};
    }
    s[pkSpeed].Port = " 70 ";   // trimmed when saved
    s[pkEhsi].Port = "";        // empty stays empty
    s[pkClock].Port = "abcde";  // not checked
    return s;
}

// What Sample() saves into a new file.
constexpr const char* kNineSections =
    "[ENGINE]\r\nENABLE=Y\r\nPORT=3003\r\n"
    "[PFD]\r\nENABLE=N\r\nPORT=3005\r\n"
    "[SPEED]\r\nENABLE=Y\r\nPORT=70\r\n"
    "[ALTIMETER]\r\nENABLE=N\r\nPORT=3004\r\n"
    "[VERTICAL]\r\nENABLE=Y\r\nPORT=3006\r\n"
    "[EHSI]\r\nENABLE=N\r\nPORT=\r\n"
    "[OILFUEL]\r\nENABLE=Y\r\nPORT=3009\r\n"
    "[VORADF]\r\nENABLE=N\r\nPORT=3010\r\n"
    "[CLOCK]\r\nENABLE=Y\r\nPORT=abcde\r\n";

// The same with LF line ends.
std::string Lf(std::string text) {
    for (auto at = text.find('\r'); at != std::string::npos; at = text.find('\r', at)) {
        text.erase(at, 1);
    }
    return text;
}

// Runs `save` with the rights of an ordinary user: root writes into read-only directories, so a
// test run as root drops them in a child process.
bool SaveFailsWithoutRights(const std::function<bool()>& save) {
    // `save` returns true when the save failed as expected, and this function passes that answer
    // on, through the exit code if a child is used.
    if (::geteuid() != 0)
        return save();
    // Dropping root cannot be undone, so it happens in a child and the test process keeps its
    // rights.
    pid_t child = ::fork();
    if (child == 0) {
        // The group goes first, because after setuid the process may no longer change it. If
        // either call fails, `save` is not run and the result is false.
        bool ok = ::setgid(65534) == 0 && ::setuid(65534) == 0 && save();
        ::_exit(ok ? 0 : 1);
    }
    int status = 0;
    ::waitpid(child, &status, 0);
    // Exit code 0 stands for true. A child ended by a signal counts as false.
    return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

// The dialog's first save, with no file before it: the nine sections alone, as they always were.
TEST(SettingsFile, SaveWithoutAFileWritesExactlyTheNineSections) {
    TempDir dir;
    const std::string path = dir.File("KELVOServer.INI");
    SavePanelSettings(Sample(), path);
    EXPECT_EQ(ReadFile(path), kNineSections);
    TPanelSettings expected = Sample();
    expected[pkSpeed].Port = "70";
    EXPECT_EQ(ReadPanelSettings(path), expected);
    EXPECT_EQ(GetPanelPort(pkSpeed, path), "70");
    EXPECT_EQ(GetPanelPort(pkPfd, path), "");
}

// A save from the dialog must not lose what the dialog does not show: the live port's section, the
// listening address's, a section of a later version, a key of a kind the dialog has no box for,
// comments, the order and the file's own line ends. Only the kinds' ENABLE and PORT change, where
// they stand.
TEST(SettingsFile, SaveKeepsWhatTheDialogDoesNotShow) {
    struct Case {
        const char* name;
        std::string old;
        std::string saved;  // what Sample() makes of it
    };
    const Case cases[] = {
        {"LF file, kinds out of order, some missing, other sections and keys",
         "; KELVO Server settings\n"
         "[LIVE]\nENABLE=Y\nPORT=3012\nWRITE=Y\nWRITEFROM=192.168.1.0/24\nWRITABLE=0x0330:2\n"
         "\n"
         "[ALTIMETER]\nport = 9999\nCOMMENT=kept\nenable=Y\n\n"
         "[FUTURE]\nKEY=value with = and ; inside\n"
         "[ENGINE]\n; the engine panel in the hangar\nENABLE=N\nPORT=1\nLOG=Y\n",
         "; KELVO Server settings\n"
         "[LIVE]\nENABLE=Y\nPORT=3012\nWRITE=Y\nWRITEFROM=192.168.1.0/24\nWRITABLE=0x0330:2\n"
         "\n"
         "[ALTIMETER]\nPORT=3004\nCOMMENT=kept\nENABLE=N\n\n"
         "[FUTURE]\nKEY=value with = and ; inside\n"
         "[ENGINE]\n; the engine panel in the hangar\nENABLE=Y\nPORT=3003\nLOG=Y\n"
         "[PFD]\nENABLE=N\nPORT=3005\n"
         "[SPEED]\nENABLE=Y\nPORT=70\n"
         "[VERTICAL]\nENABLE=Y\nPORT=3006\n"
         "[EHSI]\nENABLE=N\nPORT=\n"
         "[OILFUEL]\nENABLE=Y\nPORT=3009\n"
         "[VORADF]\nENABLE=N\nPORT=3010\n"
         "[CLOCK]\nENABLE=Y\nPORT=abcde\n"},
        {"CRLF file with the live section only", "[LIVE]\r\nPORT=3100\r\n",
         "[LIVE]\r\nPORT=3100\r\n" + std::string(kNineSections)},
        {"no line feed at the end", "[LIVE]\nPORT=3100", "[LIVE]\nPORT=3100\n" + Lf(kNineSections)},
        {"the listening address's section", "[NETWORK]\nLISTEN=192.168.1.20\n",
         "[NETWORK]\nLISTEN=192.168.1.20\n" + Lf(kNineSections)},
        {"the kinds' keys are there: nothing added", Lf(kNineSections) + "[LIVE]\nWRITE=N",
         Lf(kNineSections) + "[LIVE]\nWRITE=N"},
        {"a key missing in a kind's section goes after its last line, before the blank",
         "[CLOCK]\r\nENABLE=N\r\n\r\n[LIVE]\r\nENABLE=N\r\n",
         "[CLOCK]\r\nENABLE=Y\r\nPORT=abcde\r\n\r\n[LIVE]\r\nENABLE=N\r\n" +
             std::string(kNineSections).substr(0, std::string(kNineSections).find("[CLOCK]"))},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir dir;
        const std::string path = dir.File("KELVOServer.INI");
        WriteFile(path, c.old);
        SavePanelSettings(Sample(), path);
        EXPECT_EQ(ReadFile(path), c.saved);
        SavePanelSettings(Sample(), path);  // a second save of the same changes nothing
        EXPECT_EQ(ReadFile(path), c.saved);
    }
}

// A file that is there but cannot be read whole is left alone: writing the nine kinds in its place
// would lose everything else it holds.
TEST(SettingsFile, SaveRefusesAFileItCannotReadWhole) {
    {
        SCOPED_TRACE("larger than a settings file is read");
        TempDir dir;
        const std::string path = dir.File("KELVOServer.INI");
        const std::string old = "[LIVE]\nNOTE=" + std::string(kMaxProfileFileSize, 'x') + "\n";
        WriteFile(path, old);
        try {
            SavePanelSettings(Sample(), path);
            ADD_FAILURE() << "saved over a file it read only in part";
        } catch (const Exception& e) {
            EXPECT_NE(e.Message().find(path), std::string::npos) << e.Message();
        }
        EXPECT_EQ(ReadFile(path), old);
    }
    {
        SCOPED_TRACE("no right to read it");
        TempDir dir;
        const std::string path = dir.File("KELVOServer.INI");
        const std::string old = "[LIVE]\nWRITE=Y\n";
        WriteFile(path, old);
        ::chmod(path.c_str(), 0200);
        EXPECT_TRUE(SaveFailsWithoutRights([&] {
            try {
                SavePanelSettings(Sample(), path);
            } catch (const Exception& e) {
                return e.Message().find(path) != std::string::npos;
            }
            return false;
        }));
        ::chmod(path.c_str(), 0600);
        EXPECT_EQ(ReadFile(path), old);
    }
}

TEST(SettingsFile, FailedSaveLeavesTheOldFileByteForByte) {
    // Lower case "y", bare line feeds, a foreign section and no final line break: a save would
    // write none of these, so equality proves that the file was not rewritten.
    const std::string old = "[ENGINE]\nENABLE=y\nPORT=9\n[KEEP]\nME=1";
    {
        SCOPED_TRACE("read-only directory");
        TempDir dir;
        const std::string path = dir.File("KELVOServer.INI");
        WriteFile(path, old);
        ::chmod(path.c_str(), 0644);
        ::chmod(dir.Path().c_str(), 0555);
        // True needs both an Exception and the path in its message; a save that goes through
        // returns false. The file's owner may still write the file itself, so for an owner it is
        // the read-only directory alone that makes the save fail.
        EXPECT_TRUE(SaveFailsWithoutRights([&] {
            try {
                SavePanelSettings(Sample(), path);
            } catch (const Exception& e) {
                return e.Message().find(path) != std::string::npos;
            }
            return false;
        }));
        ::chmod(dir.Path().c_str(), 0700);
        EXPECT_EQ(ReadFile(path), old);
    }
    {
        SCOPED_TRACE("a directory where the file should be");
        TempDir dir;
        const std::string path = dir.File("KELVOServer.INI");
        std::filesystem::create_directory(path);
        WriteFile(path + "/inside", old);
        EXPECT_THROW(SavePanelSettings(Sample(), path), Exception);
        EXPECT_EQ(ReadFile(path + "/inside"), old);
        // The one entry is the directory at `path`. A temporary file left behind by the failed
        // save would make it two.
        EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir.Path()), {}), 1);
    }
}

}  // namespace
}  // namespace kelvo
