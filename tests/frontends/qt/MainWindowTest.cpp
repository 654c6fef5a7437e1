// The main window under QtTest (offscreen): link state and titles, the client list, set-up
// failures and destruction, with a real simulator stand-in and real panel connections.
#include <QGroupBox>
#include <QHeaderView>
#include <QLabel>
#include <QMenu>
#include <QMessageBox>
#include <QPushButton>
#include <QSignalSpy>
#include <QStatusBar>
#include <QSystemTrayIcon>
#include <QTimer>
#include <QtTest>
#include <memory>
#include <optional>

#include "frontends/qt/UMain.h"
#include "frontends/qt/USetting.h"
#include "simlink/FPCuser.h"
#include "tests/support/ModalBox.h"
#include "tests/support/Ports.h"
#include "tests/support/Pump.h"
#include "tests/support/SimTesting.h"
#include "tests/support/Sockets.h"
#include "tools/kelvo-panel/PanelClient.h"
#include "tools/kelvo-sim/SimStandIn.h"

using namespace kelvo;
using namespace std::chrono_literals;

// The window's creation waits a fixed time for its first attempt at the link, which an answering
// simulator meets many times over in an optimised build. Under the sanitizers the attempt can take
// longer than that wait on a loaded machine; the window then shows the outcome when it comes, and
// that is what is checked there, with a wait of its own.
#ifdef KELVO_SANITIZED
#define VERIFY_FIRST_ATTEMPT(condition) QTRY_VERIFY_WITH_TIMEOUT(condition, 30000)
#else
#define VERIFY_FIRST_ATTEMPT(condition) QVERIFY(condition)
#endif

class MainWindowTest : public QObject {
    Q_OBJECT

  private:
    std::unique_ptr<sim::ScopedIpcDir> ipc_;
    std::array<std::uint16_t, kPanelKindCount> ports_{};
    std::vector<std::string> errors_;

    std::unique_ptr<TfrmMain> MakeWindow(bool enabled = true) {
        errors_.clear();
        return std::make_unique<TfrmMain>(
            [this, enabled](std::uint32_t kind) {
                return enabled ? std::to_string(ports_[kind]) : std::string();
            },
            [this](const std::string& message) { errors_.push_back(message); });
    }

    static QString Caption(TfrmMain& w) { return w.lbConn->text(); }

  private slots:
    void initTestCase() { InstallMainThreadHandOff(); }
    void cleanupTestCase() { RemoveMainThreadHandOff(); }

    void init() {
        ipc_ = std::make_unique<sim::ScopedIpcDir>();
        for (auto& port : ports_)
            port = test::FreePort();
    }

    void cleanup() {
        LinkClose();
        ipc_.reset();
    }

    void formLooksAsDesigned() {
        sim::SimStandIn sim;
        auto w = MakeWindow(false);
        QCOMPARE(w->windowTitle(), QString("KELVO Server v1.0a"));
        QCOMPARE(w->size(), QSize(289, 316));
        QCOMPARE(w->GroupBox1->title(), QString(" CONNECTION STATE "));
        QCOMPARE(w->Label1->text(), QString("FSUIPC   :"));
        QCOMPARE(w->Label2->text(), QString("CLIENTS"));
        QVERIFY(w->lbConn->font().bold());
        QCOMPARE(w->lstClients->geometry(), QRect(60, 42, 205, 161));
        QCOMPARE(w->lstClients->horizontalHeaderItem(0)->text(), QString("IP ADDRESS"));
        QCOMPARE(w->lstClients->horizontalHeaderItem(1)->text(), QString("PANEL TYPE"));
        QCOMPARE(w->lstClients->horizontalHeaderItem(2)->text(), QString("CLIENT ID"));
        QCOMPARE(w->lstClients->columnWidth(0), 100);
        QCOMPARE(w->lstClients->columnWidth(1), 101);
        QVERIFY(w->lstClients->isColumnHidden(2));
        QCOMPARE(w->btClose->text(), QString("CLOSE"));
        QCOMPARE(w->btClose->toolTip(), QString("Closes the program"));
        QCOMPARE(w->btSet->text(), QString("SETTINGS"));
        QCOMPARE(w->btSet->toolTip(), QString("Program settings"));
        QCOMPARE(w->Restore1->text(), QString("Restore"));
        QCOMPARE(w->Exit1->text(), QString("Exit"));
        QVERIFY(!w->Restore1->icon().isNull() && !w->Exit1->icon().isNull());
        QVERIFY(!w->btSet->icon().isNull() && !w->btClose->icon().isNull());
        QVERIFY(errors_.empty());
    }

    // Every text fits its place in the window's font (the fallback where Tahoma is missing): the
    // bold link captions in their 88-pixel label, a full address and each panel type in their
    // columns with the cell's margins, the labels before the controls beside them.
    void textsFitTheirPlaces() {
        auto w = MakeWindow(false);
        const QFontMetrics bold = w->lbConn->fontMetrics();
        for (const char* caption : {"NOT CONNECTED", "CONNECTING...", "CONNECTED"}) {
            QVERIFY2(bold.horizontalAdvance(caption) <= w->lbConn->width(), caption);
            QVERIFY(bold.height() <= w->lbConn->height());
        }
        const QFontMetrics cell = w->lstClients->fontMetrics();
        const int margins =
            2 * (w->lstClients->style()->pixelMetric(QStyle::PM_FocusFrameHMargin) + 1);
        QVERIFY(cell.horizontalAdvance("255.255.255.255") + margins <=
                w->lstClients->columnWidth(0));
        for (const auto& row : PanelCatalogue) {
            const QString caption =
                QString::fromLatin1(row.ListCaption.data(), row.ListCaption.size());
            QVERIFY2(cell.horizontalAdvance(caption) + margins <= w->lstClients->columnWidth(1),
                     qPrintable(caption));
        }
        QVERIFY(w->Label1->x() + w->Label1->fontMetrics().horizontalAdvance(w->Label1->text()) <
                w->lbConn->x());
        QVERIFY(w->Label2->x() + w->Label2->fontMetrics().horizontalAdvance(w->Label2->text()) <
                w->lstClients->x());
        for (QPushButton* button : {w->btSet, w->btClose})
            QVERIFY(button->sizeHint().width() <= button->width());
    }

    // A report-style list: about eight compact rows visible, headers on the left, and a click on a
    // row selects its caption cell only.
    void clientListLooksLikeAReportList() {
        sim::SimStandIn sim;
        auto w = MakeWindow();
        std::vector<std::unique_ptr<PanelClient>> panels;
        for (int i = 0; i < 3; ++i)
            panels.push_back(std::make_unique<PanelClient>("127.0.0.1", ports_[pkEhsi]));
        QTRY_COMPARE_WITH_TIMEOUT(w->lstClients->rowCount(), 3, 10000);
        const int rowHeight = w->lstClients->rowHeight(0);
        QVERIFY(w->lstClients->viewport()->height() / rowHeight >= 8);
        QVERIFY(w->lstClients->horizontalHeader()->defaultAlignment() & Qt::AlignLeft);
        w->show();
        QVERIFY(QTest::qWaitForWindowExposed(w.get()));
        const QRect typeCell = w->lstClients->visualRect(w->lstClients->model()->index(1, 1));
        QTest::mouseClick(w->lstClients->viewport(), Qt::LeftButton, {}, typeCell.center());
        const auto selected = w->lstClients->selectionModel()->selectedIndexes();
        QCOMPARE(selected.size(), 1);
        QCOMPARE(selected[0].row(), 1);
        QCOMPARE(selected[0].column(), 0);
    }

    // Offscreen there is no notification area: minimising shows the error box, and the window
    // stays shown, not minimised, without an icon.
    void minimiseWithoutTrayShowsTheError() {
        QVERIFY(!QSystemTrayIcon::isSystemTrayAvailable());
        auto w = MakeWindow(false);
        w->show();
        QVERIFY(QTest::qWaitForWindowExposed(w.get()));
        QString text;
        QMessageBox::Icon icon = QMessageBox::NoIcon;
        auto pressed = test::OnNextModal([&](QWidget* modal) {
            auto* box = qobject_cast<QMessageBox*>(modal);
            QVERIFY(box);
            text = box->text();
            icon = box->icon();
            box->button(QMessageBox::Ok)->click();
        });
        w->showMinimized();
        QTRY_VERIFY_WITH_TIMEOUT(*pressed, 10000);
        QCOMPARE(text, QString("Program icon to traybar failed."));
        QCOMPARE(icon, QMessageBox::Critical);
        QVERIFY(w->isVisible());
        QVERIFY(!w->isMinimized());
        QVERIFY(w->TrayIcon() == nullptr);
        QCOMPARE(TrayIconData.uCallbackMessage, 0x0401u);
        QCOMPARE(QByteArray(TrayIconData.szTip), QByteArray(ApplicationTitle().c_str()));
    }

    // While the question is open the main thread still serves panels: a panel that goes removes its
    // row, and the answer still decides.
    void closeQuestionWhilePanelsComeAndGo() {
        sim::SimStandIn sim;
        for (const bool yes : {false, true}) {
            auto w = MakeWindow();
            QSignalSpy closed(w.get(), &TfrmMain::Closed);
            auto panel = std::make_unique<PanelClient>("127.0.0.1", ports_[pkClock]);
            QTRY_COMPARE_WITH_TIMEOUT(w->lstClients->rowCount(), 1, 10000);
            QString text;
            auto answered = test::OnNextModal([&](QWidget* modal) {
                auto* box = qobject_cast<QMessageBox*>(modal);
                QVERIFY(box);
                text = box->text();
                panel.reset();
                QTRY_COMPARE_WITH_TIMEOUT(w->lstClients->rowCount(), 0, 10000);
                box->button(yes ? QMessageBox::Yes : QMessageBox::No)->click();
            });
            w->btClose->click();
            QTRY_VERIFY_WITH_TIMEOUT(*answered, 10000);
            QCOMPARE(text.toStdString(), std::string(kCloseQuestion));
            QCOMPARE(closed.count(), yes ? 1 : 0);
        }
        // With no rows there is no question.
        auto w = MakeWindow();
        QSignalSpy closed(w.get(), &TfrmMain::Closed);
        w->btClose->click();
        QCOMPARE(closed.count(), 1);
        QVERIFY(QApplication::activeModalWidget() == nullptr);
    }

    void exitAndCloseBoxAskNothing() {
        sim::SimStandIn sim;
        auto w = MakeWindow();
        PanelClient panel("127.0.0.1", ports_[pkPfd]);
        QTRY_COMPARE_WITH_TIMEOUT(w->lstClients->rowCount(), 1, 10000);
        QSignalSpy closed(w.get(), &TfrmMain::Closed);
        w->show();
        w->Exit1->trigger();
        QCOMPARE(closed.count(), 1);
        w->show();
        w->close();  // the close box and Alt+F4 arrive as this close request
        QCOMPARE(closed.count(), 2);
        QVERIFY(QApplication::activeModalWidget() == nullptr);
    }

    // The first click shows the dialog made at start, the second a new one; each is freed when
    // it closes.
    void settingsTwiceMakesTwoDialogs() {
        auto w = MakeWindow(false);
        auto first = std::make_unique<TfrmSet>(w.get());
        QPointer<TfrmSet> firstSeen = first.get();
        w->SetSettingsDialog(std::move(first));
        std::vector<QPointer<QWidget>> shown;
        int freed = 0;
        for (int click = 0; click < 2; ++click) {
            auto closedIt = test::OnNextModal([&](QWidget* modal) {
                if (shown.empty())
                    QCOMPARE(modal, static_cast<QWidget*>(firstSeen.data()));
                else
                    QVERIFY(shown[0].isNull());  // the first was freed before this one was made
                connect(modal, &QObject::destroyed, [&freed] { ++freed; });
                shown.push_back(modal);
                QVERIFY(qobject_cast<TfrmSet*>(modal));
                QVERIFY(modal->isVisible());
                static_cast<TfrmSet*>(modal)->btClose->click();
            });
            w->btSet->click();
            QVERIFY(*closedIt);
        }
        QCOMPARE(shown.size(), std::size_t(2));
        QCOMPARE(freed, 2);
        QVERIFY(firstSeen.isNull());
    }

    void simulatorPresentAtStart() {
        sim::SimStandIn sim;
        auto w = MakeWindow();
        VERIFY_FIRST_ATTEMPT(Caption(*w) == QString("CONNECTED"));
        QCOMPARE(ApplicationTitle(), std::string("KELVO Server v1.0a"));
        QVERIFY(!w->Link().RetryTimerEnabled());
        QVERIFY(SimConnected);
    }

    void simulatorAbsentThenStarted() {
        auto w = MakeWindow();
        QCOMPARE(Caption(*w), QString("NOT CONNECTED"));
        QCOMPARE(ApplicationTitle(), std::string("KELVO Server v1.0a - Connecting..."));
        QVERIFY(w->Link().RetryTimerEnabled());
        QTRY_COMPARE_WITH_TIMEOUT(Caption(*w), QString("CONNECTING..."), 10000);
        QCOMPARE(ApplicationTitle(), std::string("KELVO Server v1.0a - Connecting..."));
        sim::SimStandIn sim;
        QTRY_COMPARE_WITH_TIMEOUT(Caption(*w), QString("CONNECTED"), 10000);
        QCOMPARE(ApplicationTitle(), std::string("KELVO Server v1.0a"));
        QVERIFY(!w->Link().RetryTimerEnabled());
    }

    void simulatorLostThenBack() {
        auto sim = std::make_unique<sim::SimStandIn>();
        sim->PokeValue<std::int32_t>(0x100, 11);
        auto w = MakeWindow();
        VERIFY_FIRST_ATTEMPT(Caption(*w) == QString("CONNECTED"));
        PanelClient panel("127.0.0.1", ports_[pkPfd]);
        QTRY_COMPARE_WITH_TIMEOUT(w->lstClients->rowCount(), 1, 10000);
        QCOMPARE(w->lstClients->item(0, 0)->text(), QString("127.0.0.1"));
        QCOMPARE(w->lstClients->item(0, 1)->text(), QString("PFD PANEL"));
        QCOMPARE(w->lstClients->item(0, 2)->text(), QString("PFD"));

        // QTRY evaluates its condition once more after it held, so the reply is kept.
        std::optional<std::string> reply;
        auto replied = [&] {
            if (!reply)
                reply = panel.ReadReply(0ms);
            return reply.has_value();
        };
        panel.Send("256,4,1");
        QTRY_VERIFY_WITH_TIMEOUT(replied(), 10000);
        QCOMPARE(*reply, std::string("11"));

        sim.reset();
        panel.Send("256,4,1");
        QTRY_COMPARE_WITH_TIMEOUT(Caption(*w), QString("CONNECTING..."), 10000);
        QCOMPARE(ApplicationTitle(), std::string("KELVO Server v1.0a - Connecting..."));
        QVERIFY(w->Link().RetryTimerEnabled());
        QVERIFY(!SimConnected);

        sim = std::make_unique<sim::SimStandIn>();
        sim->PokeValue<std::int32_t>(0x100, 12);
        QTRY_COMPARE_WITH_TIMEOUT(Caption(*w), QString("CONNECTED"), 10000);
        QCOMPARE(ApplicationTitle(), std::string("KELVO Server v1.0a"));
        QCOMPARE(panel.ReadReply(0ms), std::nullopt);  // the failed request got no reply
        reply.reset();
        panel.Send("256,4,1");
        QTRY_VERIFY_WITH_TIMEOUT(replied(), 10000);
        QCOMPARE(*reply, std::string("12"));
        QCOMPARE(w->lstClients->rowCount(), 1);
    }

    void heldPortStopsTheSetUpButTheWindowOpens() {
        sim::SimStandIn sim;
        const test::Fd holder = test::HoldPort(ports_[pkEhsi]);
        QVERIFY(holder.Get() >= 0);
        auto w = MakeWindow();
        QCOMPARE(errors_, std::vector<std::string>{"Address already in use"});
        VERIFY_FIRST_ATTEMPT(Caption(*w) == QString("CONNECTED"));
        QVERIFY_THROWS_EXCEPTION(PanelClientError, PanelClient("127.0.0.1", ports_[pkOilFuel]));
        PanelClient vertical("127.0.0.1", ports_[pkVertical]);
        QTRY_COMPARE_WITH_TIMEOUT(w->lstClients->rowCount(), 1, 10000);
    }

    void destructionFreesEverything() {
        sim::SimStandIn sim;
        auto w = MakeWindow();
        PanelClient engine("127.0.0.1", ports_[pkEngine]);
        PanelClient clock("127.0.0.1", ports_[pkClock]);
        QTRY_COMPARE_WITH_TIMEOUT(w->lstClients->rowCount(), 2, 10000);
        // KELVO_SCREENSHOT_DIR: where the picture of the window for the README is made.
        if (const char* dir = std::getenv("KELVO_SCREENSHOT_DIR")) {
            w->show();
            QVERIFY(QTest::qWaitForWindowExposed(w.get()));
            w->grab().save(QString(dir) + "/main-window.png");
        }
        w.reset();
        QVERIFY(engine.WaitClosed(5s));
        QVERIFY(clock.WaitClosed(5s));
        for (std::uint16_t port : ports_) {
            QVERIFY_THROWS_EXCEPTION(PanelClientError, PanelClient("127.0.0.1", port));
        }
    }
};

QTEST_MAIN(MainWindowTest)
#include "MainWindowTest.moc"
