// The main window under QtTest (offscreen): link state and titles, the client list, set-up
// failures and destruction, with a real simulator stand-in and real panel connections.
#include <QGroupBox>
#include <QHeaderView>
#include <QLabel>
#include <QMenu>
#include <QPushButton>
#include <QStatusBar>
#include <QTimer>
#include <QtTest>
#include <memory>
#include <optional>

#include "app/UMain.h"
#include "simlink/FPCuser.h"
#include "tests/support/Pump.h"
#include "tests/support/Sockets.h"
#include "tools/kelvo-panel/PanelClient.h"
#include "tools/kelvo-sim/SimStandIn.h"
#include "tools/kelvo-sim/SimTesting.h"

using namespace kelvo;
using namespace std::chrono_literals;

class MainWindowTest : public QObject {
    Q_OBJECT

  private:
    std::unique_ptr<sim::ScopedIpcDir> ipc_;
    // Indexed by panel kind and refilled before each test.
    std::array<std::uint16_t, kPanelKindCount> ports_{};
    std::vector<std::string> errors_;

    // Both callbacks capture this, so the window must not outlive the fixture. The tests hold it
    // in a local, which is gone before cleanup runs.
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
    // Runs once before the first test, so the hand-off is in place for each window the tests make.
    void initTestCase() { InstallMainThreadHandOff(); }
    void cleanupTestCase() { RemoveMainThreadHandOff(); }

    void init() {
        ipc_ = std::make_unique<sim::ScopedIpcDir>();
        for (auto& port : ports_)
            port = test::FreePort();
    }

    // A failed QCOMPARE returns from the test at once; QtTest still calls this, so the link never
    // stays open for the next test.
    void cleanup() {
        // The link is closed before the IPC directory it was opened under goes.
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
        // The hidden column holds the tag of the panel kind, such as "PFD", not a number of the
        // connection.
        QVERIFY(w->lstClients->isColumnHidden(2));
        QCOMPARE(w->btClose->text(), QString("CLOSE"));
        QCOMPARE(w->btClose->toolTip(), QString("Closes the program"));
        QCOMPARE(w->btSet->text(), QString("SETTINGS"));
        QCOMPARE(w->btSet->toolTip(), QString("Program settings"));
        QCOMPARE(w->fsTimer->interval(), 2000);
        QCOMPARE(w->Restore1->text(), QString("Restore"));
        QCOMPARE(w->Exit1->text(), QString("Exit"));
        QVERIFY(errors_.empty());
    }

    void simulatorPresentAtStart() {
        // Made before the window, which tries the link while it is being constructed; being
        // declared first, it is also destroyed last.
        sim::SimStandIn sim;
        auto w = MakeWindow();
        QCOMPARE(Caption(*w), QString("CONNECTED"));
        QCOMPARE(ApplicationTitle(), std::string("KELVO Server v1.0a"));
        QVERIFY(!w->fsTimer->isActive());
        QVERIFY(SimConnected);
    }

    void simulatorAbsentThenStarted() {
        auto w = MakeWindow();
        QCOMPARE(Caption(*w), QString("NOT CONNECTED"));
        QCOMPARE(ApplicationTitle(), std::string("KELVO Server v1.0a - Connecting..."));
        QVERIFY(w->fsTimer->isActive());
        QTRY_COMPARE_WITH_TIMEOUT(Caption(*w), QString("CONNECTING..."), 10000);
        QCOMPARE(ApplicationTitle(), std::string("KELVO Server v1.0a - Connecting..."));
        sim::SimStandIn sim;
        QTRY_COMPARE_WITH_TIMEOUT(Caption(*w), QString("CONNECTED"), 10000);
        QCOMPARE(ApplicationTitle(), std::string("KELVO Server v1.0a"));
        QVERIFY(!w->fsTimer->isActive());
    }

    void simulatorLostThenBack() {
        auto sim = std::make_unique<sim::SimStandIn>();
        // 0x100 is 256, the offset the panel asks for below: "256,4,1" reads these four bytes as
        // an integer and gets "11".
        sim->PokeValue<std::int32_t>(0x100, 11);
        auto w = MakeWindow();
        PanelClient panel("127.0.0.1", ports_[pkPfd]);
        QTRY_COMPARE_WITH_TIMEOUT(w->lstClients->rowCount(), 1, 10000);
        QCOMPARE(w->lstClients->item(0, 0)->text(), QString("127.0.0.1"));
        QCOMPARE(w->lstClients->item(0, 1)->text(), QString("PFD PANEL"));
        QCOMPARE(w->lstClients->item(0, 2)->text(), QString("PFD"));

        // QTRY evaluates its condition once more after it held, so the reply is kept.
        std::optional<std::string> reply;
        auto replied = [&] {
            // A wait of 0 ms keeps the poll from blocking the event loop.
            if (!reply)
                reply = panel.ReadReply(0ms);
            return reply.has_value();
        };
        panel.Send("256,4,1");
        QTRY_VERIFY_WITH_TIMEOUT(replied(), 10000);
        QCOMPARE(*reply, std::string("11"));

        sim.reset();
        // The retry timer is off while connected; it is this request's failed exchange that
        // reveals the loss.
        panel.Send("256,4,1");
        QTRY_COMPARE_WITH_TIMEOUT(Caption(*w), QString("CONNECTING..."), 10000);
        QCOMPARE(ApplicationTitle(), std::string("KELVO Server v1.0a - Connecting..."));
        QVERIFY(w->fsTimer->isActive());
        QVERIFY(!SimConnected);

        sim = std::make_unique<sim::SimStandIn>();
        // A value other than 11, so a stale reply can't pass for a new one.
        sim->PokeValue<std::int32_t>(0x100, 12);
        QTRY_COMPARE_WITH_TIMEOUT(Caption(*w), QString("CONNECTED"), 10000);
        QCOMPARE(ApplicationTitle(), std::string("KELVO Server v1.0a"));
        // Checked before the next request is sent, so a reply found here could only belong to the
        // failed one.
        QCOMPARE(panel.ReadReply(0ms), std::nullopt);  // the failed request got no reply
        // Without this, replied() would hold at once with the old "11".
        reply.reset();
        panel.Send("256,4,1");
        QTRY_VERIFY_WITH_TIMEOUT(replied(), 10000);
        QCOMPARE(*reply, std::string("12"));
        // The panel stayed connected throughout, so its row is neither lost nor doubled.
        QCOMPARE(w->lstClients->rowCount(), 1);
    }

    void heldPortStopsTheSetUpButTheWindowOpens() {
        sim::SimStandIn sim;
        // Taken before the window exists, since the ports are opened during its construction.
        const test::Fd holder = test::HoldPort(ports_[pkEhsi]);
        QVERIFY(holder.Get() >= 0);
        auto w = MakeWindow();
        // One message only: set-up ends at the first port it can't open.
        QCOMPARE(errors_, std::vector<std::string>{"Address already in use"});
        QCOMPARE(Caption(*w), QString("CONNECTED"));
        // This kind comes after the held one in set-up order, so nothing listens on its port; the
        // vertical panel's comes earlier and still serves.
        QVERIFY_THROWS_EXCEPTION(PanelClientError, PanelClient("127.0.0.1", ports_[pkOilFuel]));
        PanelClient vertical("127.0.0.1", ports_[pkVertical]);
        QTRY_COMPARE_WITH_TIMEOUT(w->lstClients->rowCount(), 1, 10000);
    }

    void destructionFreesEverything() {
        sim::SimStandIn sim;
        auto w = MakeWindow();
        PanelClient engine("127.0.0.1", ports_[pkEngine]);
        PanelClient clock("127.0.0.1", ports_[pkClock]);
        // Both panels must be listed first, so that destruction meets accepted connections.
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
        // Covers the kinds without a panel too: no listening socket may remain.
        for (std::uint16_t port : ports_) {
            QVERIFY_THROWS_EXCEPTION(PanelClientError, PanelClient("127.0.0.1", port));
        }
    }
};

// Supplies main with the application object that widgets need, then runs the private slots as
// tests.
QTEST_MAIN(MainWindowTest)
#include "MainWindowTest.moc"
