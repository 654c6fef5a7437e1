#include "platform/core/ProfileFile.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>

#include "tests/support/TempDir.h"

namespace kelvo {
namespace {

using test::ReadFile;
using test::TempDir;
using test::WriteFile;

TEST(ProfileFile, ReadsWithProfileRulesFromMessyFiles) {
    const std::string messy =
        "junk before any section\r\n"
        "KEY=outside\r\n"
        "[Engine]\r\n"
        "no equals sign here\r\n"
        "  Port = 3003 \r\n"  // blanks around the name are ignored; the value is as written
        "port=9999\r\n"       // a duplicate key: the first one wins
        "Name=caf\xe9\r\n"
        "[engine]\r\n"  // a duplicate section: the first one wins
        "Other=1\r\n"
        "[  PFD  ]\n"  // LF line end in the same file
        "Enable=Y\n"
        "Long=" +
        std::string(100000, 'x') +
        "\n"
        "[QUOTES]\n"
        "Double=\"Y\"\n"
        "Single= '3005' \n"  // blanks around the quotes do not keep them
        "Inner=\" a b \"\n"  // what is inside stays as written
        "Empty=\"\"\n"
        "Lone=\"\n"
        "Mixed=\"Y'\n"
        "Open=\"Y\n"
        "Middle=a\"b\"\n"
        "[CLOCK]\n"
        "Last=no newline at the end";
    ProfileDocument doc = ProfileDocument::Parse(messy);
    struct Case {
        const char* section;
        const char* key;
        std::optional<std::string> value;
    };
    const Case cases[] = {
        {"ENGINE", "PORT", " 3003 "},
        {"engine", "port", " 3003 "},
        {"ENGINE", "NAME", "caf\xe9"},
        {"ENGINE", "OTHER", std::nullopt},
        {"ENGINE", "KEY", std::nullopt},
        {"PFD", "ENABLE", "Y"},
        {"PFD", "LONG", std::string(100000, 'x')},
        {"CLOCK", "LAST", "no newline at the end"},
        {"QUOTES", "DOUBLE", "Y"},
        {"QUOTES", "SINGLE", "3005"},
        {"QUOTES", "INNER", " a b "},
        {"QUOTES", "EMPTY", ""},
        {"QUOTES", "LONE", "\""},
        {"QUOTES", "MIXED", "\"Y'"},
        {"QUOTES", "OPEN", "\"Y"},
        {"QUOTES", "MIDDLE", "a\"b\""},
        {"MISSING", "PORT", std::nullopt},
        {"", "KEY", std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.section) + "/" + c.key);
        EXPECT_EQ(doc.Get(c.section, c.key), c.value);
    }
}

TEST(ProfileFile, MissingOrUnreadableFileGivesTheDefault) {
    TempDir dir;
    EXPECT_EQ(ReadProfileString(dir.File("absent.ini"), "S", "K", "dflt"), "dflt");
    // A directory where the file should be reads as absent.
    EXPECT_EQ(ReadProfileString(dir.Path().string(), "S", "K", "dflt"), "dflt");
    WriteFile(dir.File("locked.ini"), "[S]\nK=v\n");
    ::chmod(dir.File("locked.ini").c_str(), 0);
    if (::geteuid() != 0) {  // root reads it anyway
        EXPECT_EQ(ReadProfileString(dir.File("locked.ini"), "S", "K", "dflt"), "dflt");
    }
    EXPECT_FALSE(std::filesystem::exists(dir.File("absent.ini")));  // reading never creates
}

TEST(ProfileFile, WriteKeepsEveryOtherLineAndTheFilesLineEnd) {
    TempDir dir;
    const std::string path = dir.File("a.ini");
    WriteFile(path, "; comment\n[A]\nx=1\n\n[B]\ny=2\n");
    WriteProfileString(path, "a", "X", "10");  // replaces, names matched without case
    WriteProfileString(path, "A", "z", "3");   // appended at the end of its section
    WriteProfileString(path, "C", "w", "4");   // new section at the end
    EXPECT_EQ(ReadFile(path), "; comment\n[A]\nX=10\nz=3\n\n[B]\ny=2\n[C]\nw=4\n");

    const std::string fresh = dir.File("new.ini");
    WriteProfileString(fresh, "S", "K", "v");
    EXPECT_EQ(ReadFile(fresh), "[S]\r\nK=v\r\n");
    EXPECT_EQ(ReadProfileString(fresh, "s", "k", ""), "v");
}

// A change of one key must leave every other byte as it was: a file edited by hand may mix line
// ends, lack the last line feed or carry a stray carriage return, and a save that normalised them
// would rewrite lines nobody changed.
TEST(ProfileFile, LinesKeepTheirOwnLineEnds) {
    struct Case {
        const char* name;
        std::string text;
        std::string afterSet;  // after Set("A", "x", "9")
    };
    const Case cases[] = {
        {"mixed line ends", "[A]\r\nx=1\ny=2\r\n[B]\nz=3\n", "[A]\r\nx=9\ny=2\r\n[B]\nz=3\n"},
        {"no line feed at the end, key changed in place", "[A]\nx=1", "[A]\nx=9"},
        {"no line feed at the end, key added after it", "[A]\ny=1", "[A]\ny=1\nx=9\n"},
        {"a carriage return as the last byte", "[A]\r\nx=1\r", "[A]\r\nx=9\r"},
        {"a carriage return as the last byte, key added", "[A]\r\ny=1\r", "[A]\r\ny=1\r\nx=9\r\n"},
        {"a stray carriage return before a line end", "[A]\r\nq='Y'\r\r\nx=1\r\n",
         "[A]\r\nq='Y'\r\r\nx=9\r\n"},
        {"a section added after a last line without line feed", "[B]\r\nz=3",
         "[B]\r\nz=3\r\n[A]\r\nx=9\r\n"},
        {"empty lines at the end", "[A]\nx=1\n\n\n", "[A]\nx=9\n\n\n"},
        {"nothing at all", "", "[A]\r\nx=9\r\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ProfileDocument doc = ProfileDocument::Parse(c.text);
        EXPECT_EQ(doc.Serialize(), c.text);
        doc.Set("A", "x", "9");
        EXPECT_EQ(doc.Serialize(), c.afterSet);
    }
    // The stray carriage return does not hide the quotes.
    EXPECT_EQ(ProfileDocument::Parse("[A]\r\nq='Y'\r\r\n").Get("A", "q"), "Y");
}

TEST(ProfileFile, FailedReplaceLeavesTheOldFileAndNoTemporary) {
    TempDir dir;
    // The target is a directory: the rename fails.
    const std::string target = dir.File("target");
    std::filesystem::create_directory(target);
    try {
        ReplaceFileAtomically(target, "new");
        FAIL() << "no error raised";
    } catch (const Exception& e) {
        EXPECT_NE(e.Message().find(target), std::string::npos) << e.Message();
    }
    EXPECT_TRUE(std::filesystem::is_directory(target));
    size_t entries = 0;
    for ([[maybe_unused]] auto& e : std::filesystem::directory_iterator(dir.Path()))
        ++entries;
    EXPECT_EQ(entries, 1u) << "a temporary file was left behind";
}

}  // namespace
}  // namespace kelvo
