// The settings dialog's rules without a toolkit: what the boxes show after reading a file, the
// check boxes, saving, and what the next showing reads back. Real files in a private directory.
#include "settings/USettingRules.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <optional>
#include <vector>

#include "tests/support/TempDir.h"

namespace kelvo {
namespace {

using test::ReadFile;
using test::TempDir;
using test::WriteFile;

// The dialog's boxes as they start: unticked, edits disabled and empty.
class FakeDialog : public ISettingsView {
  public:
    // Keeps the tick and the enabled state of the edit apart, so a test can see when the rules
    // change one without the other. The defaulted comparison covers the three fields at once.
    struct Box {
        bool ticked = false;
        bool enabled = false;
        std::string text;
        bool operator==(const Box&) const = default;
    };
    std::array<Box, kPanelKindCount> boxes;
    // Empty until the rules ask for the focus, so "no request" differs from a request for the
    // first kind.
    std::optional<TPanelKind> focusedPort;
    bool groupFocused = false;
    // Messages are collected in order instead of being shown, so nothing waits for a button and a
    // test can count them.
    std::vector<std::string> infos, errors;

    bool Ticked(TPanelKind kind) const override { return boxes[kind].ticked; }
    // Only records the state. It neither enables the edit nor calls the click handler, so any such
    // effect seen in a test comes from the rules.
    void SetTicked(TPanelKind kind, bool ticked) override { boxes[kind].ticked = ticked; }
    void SetPortEnabled(TPanelKind kind, bool enabled) override { boxes[kind].enabled = enabled; }
    std::string PortText(TPanelKind kind) const override { return boxes[kind].text; }
    void SetPortText(TPanelKind kind, const std::string& text) override { boxes[kind].text = text; }
    void FocusPort(TPanelKind kind) override { focusedPort = kind; }
    void FocusFirstGroup() override { groupFocused = true; }
    void ShowInformation(const std::string& text) override { infos.push_back(text); }
    void ShowError(const std::string& text) override { errors.push_back(text); }
    // A click toggles the box, then the handler runs.
    void Click(TSettingsRules& rules, TPanelKind kind) {
        boxes[kind].ticked = !boxes[kind].ticked;
        rules.CheckBoxClick(kind);
    }
};
using Box = FakeDialog::Box;

// The order of the members matters: `path` is built from `dir`, and `rules` refers to `view`, so
// each has to be declared after what it uses. The lambda holds `this`, so a Fixture must not be
// copied or moved.
struct Fixture {
    TempDir dir;
    std::string path = dir.File("KELVOServer.INI");
    FakeDialog view;
    TSettingsRules rules{view, [this] { return path; }};
};

TEST(SettingsRules, ShowingReadsTheFileIntoTheBoxes) {
    struct Case {
        const char* name;
        std::optional<std::string> file;  // nothing: no file at all
        Box engine;                       // what the ENGINE box shows
    };
    // The tick and the enabled state go together in these results, while the port text is shown
    // either way. The junk case gives its length, 14, because the text holds zero bytes and would
    // otherwise end at the first of them.
    const Case cases[] = {
        {"no file", std::nullopt, {false, false, "3003"}},
        {"enabled", "[ENGINE]\nENABLE=Y\nPORT=4000\n", {true, true, "4000"}},
        {"lower case y counts", "[engine]\nenable= y \nport= 4000 \n", {true, true, "4000"}},
        {"quoted", "[ENGINE]\nENABLE=\"Y\"\nPORT=\"4000\"\n", {true, true, "4000"}},
        {"Yes is not Y", "[ENGINE]\nENABLE=Yes\nPORT=4000\n", {false, false, "4000"}},
        {"disabled keeps its port", "[ENGINE]\nENABLE=N\nPORT=12\n", {false, false, "12"}},
        {"empty port stays empty", "[ENGINE]\nENABLE=Y\nPORT=\n", {true, true, ""}},
        {"absent port gives the default", "[ENGINE]\nENABLE=Y\n", {true, true, "3003"}},
        {"port text unchecked", "[ENGINE]\nENABLE=Y\nPORT=ab\xff\n", {true, true, "ab\xff"}},
        {"junk", std::string("\x01\x02[[[=\n\0\0==]]\n", 14), {false, false, "3003"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // A new fixture for each case, since reading does not untick a box and a tick from an
        // earlier case would remain.
        Fixture f;
        if (c.file)
            WriteFile(f.path, *c.file);
        f.rules.FormShow();
        EXPECT_EQ(f.view.boxes[pkEngine], c.engine);
        // No case mentions CLOCK, so it has to show its default whatever the file holds for
        // ENGINE.
        EXPECT_EQ(f.view.boxes[pkClock], (Box{false, false, "3011"}));
        EXPECT_TRUE(f.view.groupFocused);
        // Matters only for the case without a file; where the case wrote one, the condition cannot
        // fail.
        EXPECT_FALSE(std::filesystem::exists(f.path) && !c.file) << "reading created the file";
    }
}

TEST(SettingsRules, UnreadableFilesReadAsNoFile) {
    Fixture f;
    std::filesystem::create_directory(f.path);  // a directory where the file should be
    // The read must not throw here; each kind ends up unticked with its default port, just as
    // without a file.
    f.rules.ReadPanelSettings();
    for (const auto& row : PanelCatalogue)
        EXPECT_EQ(f.view.boxes[row.Kind], (Box{false, false, std::string(row.DefaultPort)}));
}

TEST(SettingsRules, ReadingLeavesAKindThatIsNotEnabledAsItIs) {
    Fixture f;
    WriteFile(f.path, "[PFD]\nENABLE=N\nPORT=7\n");
    // Starts from a ticked box although the file says N. Reading replaces the text "old" with "7"
    // but takes neither the tick nor the enabled state away.
    f.view.boxes[pkPfd] = {true, true, "old"};
    f.rules.ReadPanelSettings();
    EXPECT_EQ(f.view.boxes[pkPfd], (Box{true, true, "7"}));
}

TEST(SettingsRules, CheckBoxesEnableAndFocusTheEditAndKeepItsText) {
    Fixture f;
    f.rules.FormShow();
    // There is no file, so SPEED starts unticked with its default 3007, and the click turns it on
    // without changing that text.
    f.view.Click(f.rules, pkSpeed);
    EXPECT_EQ(f.view.boxes[pkSpeed], (Box{true, true, "3007"}));
    EXPECT_EQ(f.view.focusedPort, pkSpeed);
    f.view.boxes[pkSpeed].text = "5000";
    // Cleared so that the check after the second click sees only what that click does: unticking
    // must not ask for the focus.
    f.view.focusedPort.reset();
    f.view.Click(f.rules, pkSpeed);
    EXPECT_EQ(f.view.boxes[pkSpeed], (Box{false, false, "5000"}));
    EXPECT_FALSE(f.view.focusedPort);

    // An unticked kind is saved with the port it shows, so 5000 is still there when the kind is
    // enabled again.
    ASSERT_TRUE(f.rules.Save());
    const std::string saved = ReadFile(f.path);
    EXPECT_NE(saved.find("[SPEED]\r\nENABLE=N\r\nPORT=5000\r\n"), std::string::npos) << saved;
}

TEST(SettingsRules, SaveWritesWhatIsShownAndTheNextShowingReadsItBack) {
    Fixture f;
    WriteFile(f.path, "[OTHER]\nX=1\n[ENGINE]\nENABLE=y\nPORT=1\n");
    f.rules.FormShow();
    f.view.Click(f.rules, pkEhsi);
    f.view.boxes[pkEhsi].text = "";        // enabled with an empty port
    f.view.boxes[pkClock].text = " 99x ";  // saved trimmed, otherwise as typed
    ASSERT_TRUE(f.rules.Save());
    // The section the dialog does not show stays where it was, and the file keeps its LF ends.
    const std::string first = ReadFile(f.path);
    EXPECT_EQ(first.find("[OTHER]\nX=1\n[ENGINE]\nENABLE=Y\nPORT=1\n"), 0u) << first;
    EXPECT_NE(first.find("[EHSI]\nENABLE=Y\nPORT=\n"), std::string::npos);
    EXPECT_NE(first.find("[CLOCK]\nENABLE=N\nPORT=99x\n"), std::string::npos);

    // Saving twice rewrites the file (a change in between shows) and shows the message twice.
    f.view.boxes[pkPfd].text = "6000";
    ASSERT_TRUE(f.rules.Save());
    EXPECT_EQ(f.view.infos, (std::vector<std::string>{"Settings succesfully saved.",
                                                      "Settings succesfully saved."}));
    EXPECT_NE(ReadFile(f.path).find("[PFD]\nENABLE=N\nPORT=6000\n"), std::string::npos);
    EXPECT_TRUE(f.view.errors.empty());

    // A new dialog shows exactly what the old one saved.
    FakeDialog again;
    TSettingsRules rules(again, [&] { return f.path; });
    rules.FormShow();
    for (const auto& row : PanelCatalogue) {
        SCOPED_TRACE(row.Section);
        Box expected = f.view.boxes[row.Kind];
        expected.text = row.Kind == pkClock ? "99x" : expected.text;
        EXPECT_EQ(again.boxes[row.Kind], expected);
    }
}

TEST(SettingsRules, FailedSaveShowsTheErrorAndKeepsTheOldFile) {
    Fixture f;
    std::filesystem::create_directory(f.path);
    WriteFile(f.path + "/inside", "keep");
    // Showing works even with a directory at the path and fills in the defaults; the trouble is
    // reported by the save.
    f.rules.FormShow();
    // The failure comes back as false together with a message in the view, not as an exception to
    // the caller.
    EXPECT_FALSE(f.rules.Save());
    // An ASSERT, because the next line reads errors[0], which must not be touched if the list is
    // empty.
    ASSERT_EQ(f.view.errors.size(), 1u);
    EXPECT_NE(f.view.errors[0].find(f.path), std::string::npos) << f.view.errors[0];
    // A failed save must not announce success as well.
    EXPECT_TRUE(f.view.infos.empty());
    EXPECT_EQ(ReadFile(f.path + "/inside"), "keep");
}

}  // namespace
}  // namespace kelvo
