// The main window's command rules without a toolkit: the icon record, the system commands, the
// icon's mouse messages, the tray menu, the CLOSE question and the SETTINGS dialog's life.
#include "app/UMainShell.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

namespace kelvo {
namespace {

// Records every call as one word, so a test compares the whole sequence.
class FakeShell : public IShellView {
  public:
    // Call order matters here, since the tests compare the whole vector: an extra, missing or
    // swapped call fails just as a wrong one does. The plain getters leave no entry.
    std::vector<std::string> calls;
    std::string title = "KELVO Server v1.0a";
    // Decides the result of an add only; a delete succeeds whatever this says.
    bool trayAccepts = true;
    int rows = 0;
    TAnswer answer = TAnswer::Yes;
    // Starts true, so the first SETTINGS click finds a dialog ready. FreeSettingsDialog turns it
    // false and CreateSettingsDialog true again, which lets the code under test see the effect of
    // its own calls.
    bool dialogExists = true;
    std::string questionText;
    // Copies taken at the moment of each NotifyIcon call, so a later change to the shared
    // TrayIconData does not reach them.
    std::vector<TNotifyIconData> records;

    // Two distinct values, so that a handle and an icon put in each other's field would show up in
    // the record's checks.
    std::uint64_t WindowHandle() const override { return 0x1234; }
    std::uint64_t ApplicationIcon() const override { return 0x77; }
    std::string ApplicationTitle() const override { return title; }
    bool NotifyIcon(std::uint32_t message, const TNotifyIconData& data) override {
        // Any message but add and delete is logged as "?", which no expected sequence contains, so
        // it fails the comparison.
        calls.push_back(message == kNimAdd ? "add" : message == kNimDelete ? "delete" : "?");
        records.push_back(data);
        return message != kNimAdd || trayAccepts;
    }
    void HideWindow() override { calls.push_back("hide"); }
    void ShowWindow() override { calls.push_back("show"); }
    void CloseWindow() override { calls.push_back("close"); }
    void ShowError(const std::string& text) override { calls.push_back("error:" + text); }
    TAnswer AskQuestion(const std::string& text) override {
        questionText = text;
        calls.push_back("question");
        return answer;
    }
    void PopupMenuAtCursor() override { calls.push_back("menu"); }
    int ClientRowCount() const override { return rows; }
    bool HasSettingsDialog() const override { return dialogExists; }
    void CreateSettingsDialog() override {
        calls.push_back("create");
        dialogExists = true;
    }
    void ShowSettingsDialogModal() override { calls.push_back("modal"); }
    void FreeSettingsDialog() override {
        calls.push_back("free");
        dialogExists = false;
    }
};

using Calls = std::vector<std::string>;

TEST(WindowCommands, TrayRecordHoldsTheTitleOfTheMoment) {
    FakeShell view;
    TWindowCommands commands(view);
    // TrayIconData lives outside both the view and the commands, so it keeps what an earlier test
    // left in it. Clearing it makes the values below the work of this one minimise.
    TrayIconData = {};
    view.title = "KELVO Server v1.0a - Connecting...";
    ASSERT_TRUE(commands.SysCommand(kScMinimize));
    EXPECT_EQ(TrayIconData.cbSize, 488u);
    EXPECT_EQ(TrayIconData.hWnd, 0x1234u);
    EXPECT_EQ(TrayIconData.uID, 0u);
    EXPECT_EQ(TrayIconData.uFlags, 7u);
    EXPECT_EQ(TrayIconData.uCallbackMessage, 1025u);
    EXPECT_EQ(TrayIconData.hIcon, 0x77u);
    EXPECT_STREQ(TrayIconData.szTip, "KELVO Server v1.0a - Connecting...");
    ASSERT_EQ(view.records.size(), 1u);
    EXPECT_STREQ(view.records[0].szTip, TrayIconData.szTip);

    // The next minimise takes the title as it is then; no byte of the longer tip is left over.
    view.title = "KELVO Server v1.0a";
    commands.SysCommand(kScMinimize);
    EXPECT_STREQ(TrayIconData.szTip, "KELVO Server v1.0a");
    EXPECT_EQ(TrayIconData.szTip[sizeof TrayIconData.szTip - 1], '\0');

    // A title longer than the field is cut and still ends with its NUL.
    view.title = std::string(300, 'T');
    // Fills the record directly, without a notification to the view: of the 300 characters 127
    // stay, and the NUL follows them.
    commands.FillTrayIconData();
    EXPECT_EQ(std::strlen(TrayIconData.szTip), 127u);
}

TEST(WindowCommands, SystemCommands) {
    struct Case {
        const char* name;
        std::uint32_t command;
        bool trayAccepts;
        // What SysCommand must return. It is true even when the tray refuses the icon: the
        // minimise is used up by the error message, and with no "hide" in the calls the window
        // stays reachable.
        bool handled;
        Calls calls;
    };
    const Case cases[] = {
        {"minimise hides behind the icon", kScMinimize, true, true, {"add", "hide"}},
        {"minimise without a tray",
         kScMinimize,
         false,
         true,
         {"add", "error:Program icon to traybar failed."}},
        {"close asks nothing", kScClose, true, true, {"close"}},
        // Compared whole: a minimise with low bits set is somebody else's command.
        {"minimise with low bits", kScMinimize | 1, true, false, {}},
        {"maximise", 0xF030, true, false, {}},
        {"restore", 0xF120, true, false, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        FakeShell view;
        view.trayAccepts = c.trayAccepts;
        view.rows = 3;  // panels connected change nothing here
        TWindowCommands commands(view);
        EXPECT_EQ(commands.SysCommand(c.command), c.handled);
        EXPECT_EQ(view.calls, c.calls);
    }
}

TEST(WindowCommands, IconMouseMessagesAndTrayMenu) {
    struct Case {
        std::uint32_t message;
        Calls calls;
    };
    const Case cases[] = {
        {515, {"delete", "show"}},  // double click
        {516, {"menu"}},            // right button pressed
        {512, {}},                  // move
        {513, {}},                  // single left click: down
        {514, {}},                  // and up
        {517, {}},                  // right button released
        {518, {}},                  // right double click
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.message);
        FakeShell view;
        TWindowCommands commands(view);
        commands.TrayCallback(c.message);
        EXPECT_EQ(view.calls, c.calls);
    }

    FakeShell view;
    view.rows = 2;
    TWindowCommands commands(view);
    commands.SysCommand(kScMinimize);
    commands.Restore1Click();
    // The order is part of the rule: the icon is added before the window hides, and deleted before
    // the window shows again.
    EXPECT_EQ(view.calls, (Calls{"add", "hide", "delete", "show"}));
    ASSERT_EQ(view.records.size(), 2u);
    EXPECT_EQ(std::memcmp(&view.records[0], &view.records[1], sizeof(TNotifyIconData)), 0)
        << "the icon is removed with the record it was added with";
    view.calls.clear();
    commands.Exit1Click();  // no question even with panels connected
    EXPECT_EQ(view.calls, Calls{"close"});
}

TEST(WindowCommands, CloseButtonAsksOnlyWhilePanelsAreListed) {
    struct Case {
        const char* name;
        int rows;
        TAnswer answer;
        Calls calls;
    };
    // The answer No with zero rows proves that the question is skipped, as only "close" is logged.
    // Among the answers with rows listed, No alone keeps the program open; Other counts as
    // consent.
    const Case cases[] = {
        {"no rows", 0, TAnswer::No, {"close"}},
        {"rows, yes", 1, TAnswer::Yes, {"question", "close"}},
        {"rows, no", 1, TAnswer::No, {"question"}},
        {"rows, box closed otherwise", 4, TAnswer::Other, {"question", "close"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        FakeShell view;
        view.rows = c.rows;
        view.answer = c.answer;
        TWindowCommands commands(view);
        commands.btCloseClick();
        EXPECT_EQ(view.calls, c.calls);
    }
    FakeShell view;
    view.rows = 1;
    TWindowCommands(view).btCloseClick();
    // Compared byte for byte, with each break as 0x0A then 0x0D. The literal is split after each
    // break because a hex escape takes in every hex digit that follows: joined up, "\x0d" would
    // swallow the "c" of "closing" or the "D" of "Do".
    EXPECT_EQ(view.questionText,
              "Warning: one or more clients are still connected,\x0a\x0d"
              "closing the program may crash clients.\x0a\x0d\x0a\x0d"
              "Do you want to continue closing the program?");
}

TEST(WindowCommands, SettingsUsesTheFirstDialogThenMakesANewOneEachTime) {
    FakeShell view;
    TWindowCommands commands(view);
    // The first click shows the existing dialog and frees it. The second and third find none, so
    // each creates one, shows it and frees it again: two calls, then three, then three.
    commands.btSetClick();
    commands.btSetClick();
    commands.btSetClick();
    EXPECT_EQ(view.calls,
              (Calls{"modal", "free", "create", "modal", "free", "create", "modal", "free"}));
}

TEST(WindowCommands, DestroyRemovesTheIconShownOrNot) {
    FakeShell view;
    TWindowCommands commands(view);
    // No icon has been added yet, but the delete is still sent. The second FormDestroy, after a
    // minimise, sends the same single delete, so destruction does not depend on whether the icon
    // is showing.
    commands.FormDestroy();
    commands.SysCommand(kScMinimize);
    commands.FormDestroy();
    EXPECT_EQ(view.calls, (Calls{"delete", "add", "hide", "delete"}));
}

}  // namespace
}  // namespace kelvo
