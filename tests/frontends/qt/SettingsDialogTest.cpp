// The settings dialog under QtTest (offscreen): its form, the edits' limit on typing (and not on
// what the file holds), the check boxes, Esc, saving with the information box, and a failing save
// with the error box.
#include <QCheckBox>
#include <QGroupBox>
#include <QLabel>
#include <QLineEdit>
#include <QMessageBox>
#include <QPushButton>
#include <QStatusBar>
#include <QtTest>
#include <filesystem>
#include <memory>

#include "frontends/qt/USetting.h"
#include "tests/support/ModalBox.h"
#include "tests/support/TempDir.h"

using namespace kelvo;

namespace {

// Holds what a message box showed, copied while it is open so a test can compare it after the
// button has closed it. The defaults match no expected box: a handler that returned early leaves
// NoIcon and 0 buttons, which fail the icon and count checks.
struct BoxSeen {
    QString text;
    QMessageBox::Icon icon = QMessageBox::NoIcon;
    int buttons = 0;
};

// Reads the next message box and presses its first button.
std::shared_ptr<bool> ReadAndPress(BoxSeen& seen) {
    // The lambda writes through a reference, so the caller's BoxSeen has to live until the box has
    // been handled. Every caller arms this before clicking btSet and then waits for the returned
    // flag before it reads the fields.
    return test::OnNextModal([&seen](QWidget* modal) {
        auto* box = qobject_cast<QMessageBox*>(modal);
        // Inside the lambda a failed QVERIFY returns from the lambda only; the test itself goes on
        // to its next check.
        QVERIFY(box);
        // Copied before the click below, since pressing the button closes the box.
        seen = {box->text(), box->icon(), static_cast<int>(box->buttons().size())};
        box->buttons().first()->click();
    });
}

}  // namespace

// QtTest runs each private slot as a test, apart from init() and cleanup(), which it calls around
// every one of them. MakeDialog stays outside the slots section so that it is not run as a test.
class SettingsDialogTest : public QObject {
    Q_OBJECT

  private:
    std::unique_ptr<test::TempDir> dir_;
    // Names the settings file inside dir_. init() does not write it, so a test that needs given
    // contents writes them before it makes the dialog.
    std::string path_;

    std::unique_ptr<TfrmSet> MakeDialog() {
        // The dialog gets a function that returns the path, not the path itself. It has no parent,
        // so the returned pointer is its only owner; each test holds it as a local, and it is gone
        // before cleanup() drops the directory.
        return std::make_unique<TfrmSet>(nullptr, [this] { return path_; });
    }

  private slots:
    void init() {
        dir_ = std::make_unique<test::TempDir>();
        path_ = dir_->File("KELVOServer.INI");
    }
    void cleanup() { dir_.reset(); }

    // The dialog is never shown here, so the boxes are expected unticked and the edits disabled
    // whatever the defaults for a missing file are.
    void formLooksAsDesigned() {
        auto d = MakeDialog();
        QCOMPARE(d->windowTitle(), QString("PROGRAM SETTINGS"));
        QCOMPARE(d->size(), QSize(329, 393));
        QVERIFY(!(d->windowFlags() & Qt::WindowMinimizeButtonHint));
        QVERIFY(!(d->windowFlags() & Qt::WindowMaximizeButtonHint));
        // Names one kind's controls by object name. The check box and the edit are searched for
        // inside their group, so a control that sits in the wrong group fails the test even if its
        // name is right.
        struct Kind {
            const char* group;
            const char* caption;
            QPoint place;
            const char* check;
            const char* edit;
        };
        // In tab order.
        const Kind kinds[] = {
            {"GroupBox1", " ENGINE PANEL ", {8, 8}, "cbEng", "edEngP"},
            {"GroupBox4", " ALTIMETER ", {168, 8}, "cbAlt", "edAltP"},
            {"GroupBox2", " PFD ", {8, 64}, "cbPFD", "edPFDP"},
            {"GroupBox5", " VARIOMETER ", {168, 64}, "cbVert", "edVertP"},
            {"GroupBox3", " SPEEDOMETER ", {8, 120}, "cbSpeed", "edSpeedP"},
            {"GroupBox6", " EHSI  ", {168, 120}, "cbEHSI", "edEHSIP"},
            {"GroupBox8", "OIL/FUEL PANEL ", {9, 175}, "cbOil", "edOil"},
            {"GroupBox9", "VOR/ADF PANEL ", {168, 175}, "cbVOR", "edVOR"},
            {"grClock", "CLOCK PANEL ", {8, 227}, "cbClock", "edClock"},
        };
        // Collects the expected tab order while the groups are checked: two entries for each of
        // the nine kinds plus the two buttons, 20 in all.
        std::vector<QWidget*> tabChain;
        for (const Kind& k : kinds) {
            auto* group = d->findChild<QGroupBox*>(k.group);
            QVERIFY2(group, k.group);
            QCOMPARE(group->title(), QString(k.caption));
            QCOMPARE(group->geometry(), QRect(k.place, QSize(153, 49)));
            auto* check = group->findChild<QCheckBox*>(k.check);
            auto* edit = group->findChild<QLineEdit*>(k.edit);
            auto* label = group->findChild<QLabel*>();
            QVERIFY(check && edit && label);
            QCOMPARE(check->text(), QString("Enable"));
            // The row leaves little room: the box ends at 16 + 57 = 73, the label starts at 76 and
            // has 24 pixels before the edit at 100, and the edit ends at 141 of the group's 153.
            QCOMPARE(check->geometry(), QRect(16, 23, 57, 17));
            QVERIFY(!check->isChecked());
            QCOMPARE(label->text(), QString("Port"));
            QCOMPARE(label->pos(), QPoint(76, 25));
            QCOMPARE(edit->geometry(), QRect(100, 23, 41, 19));
            QVERIFY(!edit->hasFrame());
            QVERIFY(!edit->isEnabled());
            // Every text fits its place in the window's font.
            QVERIFY(label->x() + label->fontMetrics().horizontalAdvance(label->text()) <= 100);
            QVERIFY(group->fontMetrics().horizontalAdvance(group->title()) < 153 - 16);
            QVERIFY(check->sizeHint().width() <= 57);
            // Five digits, the most that typing allows, have to fit in 37 of the edit's 41 pixels.
            QVERIFY(edit->fontMetrics().horizontalAdvance("99999") <= 41 - 4);
            tabChain.push_back(check);
            tabChain.push_back(edit);
            // Twelve entries are six kinds with a check box and an edit each, so SAVE and CLOSE
            // come after EHSI and before the oil/fuel, VOR/ADF and clock groups.
            if (tabChain.size() == 12) {
                tabChain.push_back(d->btSet);
                tabChain.push_back(d->btClose);
            }
        }
        // Compares the 19 neighbouring pairs; the step from the last edit back to the start is not
        // checked.
        for (std::size_t i = 0; i + 1 < tabChain.size(); ++i) {
            QWidget* next = tabChain[i]->nextInFocusChain();
            // The focus chain also holds widgets that Tab passes over, such as labels. Only the
            // focus policy is looked at, so the edits count although they are disabled here.
            while (!(next->focusPolicy() & Qt::TabFocus))
                next = next->nextInFocusChain();
            QCOMPARE(next, tabChain[i + 1]);
        }
        QCOMPARE(d->GroupBox7->geometry(), QRect(8, 280, 313, 81));
        QVERIFY(d->GroupBox7->title().isEmpty());
        QCOMPARE(d->btSet->text(), QString("SAVE"));
        QCOMPARE(d->btSet->toolTip(), QString("Save settings"));
        QCOMPARE(d->btSet->geometry(), QRect(11, 13, 97, 59));
        QCOMPARE(d->btClose->text(), QString("CLOSE"));
        QCOMPARE(d->btClose->toolTip(), QString("Closes the window"));
        QCOMPARE(d->btClose->geometry(), QRect(203, 13, 97, 59));
        QVERIFY(!d->btSet->icon().isNull() && !d->btClose->icon().isNull());
        // The bar starts at 376 and ends on the dialog's bottom edge, 15 pixels below the end of
        // GroupBox7 at 361.
        QCOMPARE(d->StatusBar1->geometry(), QRect(0, 393 - 17, 329, 17));
        QVERIFY(d->StatusBar1->currentMessage().isEmpty());
    }

    void showingReadsTheFileAndEditsTakeFiveCharacters() {
        // Three cases in one file: a quoted lower-case "y" counts as enabled, an empty PORT stays
        // empty, and the missing ENGINE section gives the default 3003 with the box unticked.
        test::WriteFile(path_, "[ALTIMETER]\nENABLE=\"y\"\nPORT=4004\n[PFD]\nENABLE=N\nPORT=\n");
        auto d = MakeDialog();
        d->show();
        // Waits for an active window, not just an exposed one, because focusWidget() is checked
        // below and only an active window has one.
        QVERIFY(QTest::qWaitForWindowActive(d.get()));
        QVERIFY(d->CheckBoxes[pkAltimeter]->isChecked());
        QVERIFY(d->PortEdits[pkAltimeter]->isEnabled());
        QCOMPARE(d->PortEdits[pkAltimeter]->text(), QString("4004"));
        QCOMPARE(d->PortEdits[pkPfd]->text(), QString(""));
        QCOMPARE(d->PortEdits[pkEngine]->text(), QString("3003"));
        QVERIFY(!d->PortEdits[pkEngine]->isEnabled());
        QCOMPARE(QApplication::focusWidget(), d->Groups[pkEngine]);

        // A click ticks the box: the edit is enabled and takes the focus; typing stops at five.
        QTest::mouseClick(d->CheckBoxes[pkClock], Qt::LeftButton);
        QVERIFY(d->PortEdits[pkClock]->isEnabled());
        QTRY_COMPARE(QApplication::focusWidget(), d->PortEdits[pkClock]);
        // Selecting the text makes the typing replace it. Of "1234567" the first five characters
        // go in, and 6 and 7 are refused.
        d->PortEdits[pkClock]->selectAll();
        QTest::keyClicks(d->PortEdits[pkClock], "1234567");
        QCOMPARE(d->PortEdits[pkClock]->text(), QString("12345"));
        // Unticked: disabled, the text stays.
        QTest::mouseClick(d->CheckBoxes[pkClock], Qt::LeftButton);
        QVERIFY(!d->PortEdits[pkClock]->isEnabled());
        QCOMPARE(d->PortEdits[pkClock]->text(), QString("12345"));
    }

    // The limit of five is for typing: ports that the file holds longer are shown whole and go
    // back byte for byte with any SAVE, even one made for another kind. A cut "telne" or "00300"
    // would have the next start listen on another port, or on none.
    void portsLongerThanTypingAllowsSurviveASave() {
        // The literal has to end after E9: a hex escape takes in every hex digit that follows it.
        const std::string odd = "30\xE9";  // no character of the local code page
        test::WriteFile(path_,
                        "[ENGINE]\nENABLE=Y\nPORT=telnet\n[PFD]\nENABLE=N\nPORT=003005\n"
                        "[SPEED]\nENABLE=Y\nPORT=123456\n[CLOCK]\nENABLE=Y\nPORT=" +
                            odd + "\n");
        auto d = MakeDialog();
        d->show();
        QVERIFY(QTest::qWaitForWindowExposed(d.get()));
        QCOMPARE(d->PortEdits[pkEngine]->text(), QString("telnet"));
        QCOMPARE(d->PortEdits[pkPfd]->text(), QString("003005"));

        // Typing does not lengthen a text already over the limit; shortening it is typing too,
        // and from there the limit holds again.
        QLineEdit* speed = d->PortEdits[pkSpeed];
        speed->setFocus();
        // Puts the cursor at the end with nothing selected; with a selection the typed 7 would
        // replace text instead of meeting the limit.
        speed->end(false);
        QTest::keyClicks(speed, "7");
        QCOMPARE(speed->text(), QString("123456"));
        // Backspace turns "123456" into "12345", which is exactly at the limit, so both 7 and 8
        // are refused.
        QTest::keyClick(speed, Qt::Key_Backspace);
        QTest::keyClicks(speed, "78");
        QCOMPARE(speed->text(), QString("12345"));

        // The file has no ALTIMETER section, so the save has to add one, with the default port
        // 3004.
        d->CheckBoxes[pkAltimeter]->click();  // the change the save is made for
        BoxSeen seen;
        auto pressed = ReadAndPress(seen);
        QTest::mouseClick(d->btSet, Qt::LeftButton);
        QTRY_VERIFY_WITH_TIMEOUT(*pressed, 10000);
        // The file keeps its own LF line ends.
        const std::string saved = test::ReadFile(path_);
        // Each entry is searched for as a whole, wherever it stands in the file. SPEED is left out
        // because its text was edited above. The std::string wrappers give all elements one type,
        // which a braced list in a range-for needs.
        for (const std::string& entry : {std::string("[ENGINE]\nENABLE=Y\nPORT=telnet\n"),
                                         std::string("[PFD]\nENABLE=N\nPORT=003005\n"),
                                         std::string("[ALTIMETER]\nENABLE=Y\nPORT=3004\n"),
                                         "[CLOCK]\nENABLE=Y\nPORT=" + odd + "\n"})
            QVERIFY2(saved.find(entry) != std::string::npos, saved.c_str());
    }

    // Esc leaves the dialog open, wherever the focus is; CLOSE closes it.
    void escapeDoesNotCloseTheDialog() {
        auto d = MakeDialog();
        d->show();
        QVERIFY(QTest::qWaitForWindowActive(d.get()));
        // Ticking the box enables the port edit; a disabled edit could not take the focus in the
        // loop.
        d->CheckBoxes[pkEngine]->click();
        for (QWidget* focus :
             {static_cast<QWidget*>(d->Groups[pkEngine]),
              static_cast<QWidget*>(d->PortEdits[pkEngine]), static_cast<QWidget*>(d->btSet)}) {
            focus->setFocus();
            QTest::keyClick(QApplication::focusWidget(), Qt::Key_Escape);
            QVERIFY(d->isVisible());
        }
        QTest::mouseClick(d->btClose, Qt::LeftButton);
        QVERIFY(!d->isVisible());
    }

    void saveShowsTheMessageAndTheDialogStaysOpen() {
        auto d = MakeDialog();
        d->show();
        QVERIFY(QTest::qWaitForWindowExposed(d.get()));
        d->CheckBoxes[pkEngine]->click();
        // The second round saves again from the same open dialog. BoxSeen is new in each round, so
        // values from the first box cannot satisfy the second round's checks.
        for (int round = 0; round < 2; ++round) {
            BoxSeen seen;
            auto pressed = ReadAndPress(seen);
            QTest::mouseClick(d->btSet, Qt::LeftButton);
            QTRY_VERIFY_WITH_TIMEOUT(*pressed, 10000);
            QCOMPARE(seen.text, QString("Settings succesfully saved."));
            QCOMPARE(seen.icon, QMessageBox::Information);
            QCOMPARE(seen.buttons, 1);
            QVERIFY(d->isVisible());
        }
        // The match at position 0 means the file begins with the ENGINE section. This test wrote
        // no file beforehand, and the new one gets CRLF line ends, unlike an existing LF file,
        // which keeps its own.
        QVERIFY(test::ReadFile(path_).find("[ENGINE]\r\nENABLE=Y\r\nPORT=3003\r\n") == 0);
        // KELVO_SCREENSHOT_DIR: where the picture of the dialog for the README is made.
        if (const char* shots = std::getenv("KELVO_SCREENSHOT_DIR"))
            d->grab().save(QString(shots) + "/settings-dialog.png");
        QTest::mouseClick(d->btClose, Qt::LeftButton);
        QVERIFY(!d->isVisible());
    }

    void failedSaveShowsTheErrorAndKeepsTheOldFile() {
        std::filesystem::create_directory(path_);  // nothing can replace a directory
        // The file inside keeps the directory from being empty, so a plain remove or rename cannot
        // clear it away, and its content shows at the end that it was left alone.
        test::WriteFile(path_ + "/inside", "keep");
        auto d = MakeDialog();
        d->show();
        QVERIFY(QTest::qWaitForWindowExposed(d.get()));
        BoxSeen seen;
        auto pressed = ReadAndPress(seen);
        QTest::mouseClick(d->btSet, Qt::LeftButton);
        QTRY_VERIFY_WITH_TIMEOUT(*pressed, 10000);
        QCOMPARE(seen.icon, QMessageBox::Critical);
        // Only the path is required in the message; the rest of the wording is left open, and a
        // failure prints the whole text.
        QVERIFY2(seen.text.contains(QString::fromStdString(path_)), qPrintable(seen.text));
        QVERIFY(d->isVisible());
        QCOMPARE(test::ReadFile(path_ + "/inside"), std::string("keep"));
        // The error box must be gone by now. The dialog itself may still be the active modal
        // widget.
        QVERIFY(QApplication::activeModalWidget() == nullptr ||
                QApplication::activeModalWidget() == d.get());
    }
};

// Supplies main() with a QApplication. The .moc include after it is needed because a class with
// Q_OBJECT is defined in this .cpp and not in a header.
QTEST_MAIN(SettingsDialogTest)
#include "SettingsDialogTest.moc"
