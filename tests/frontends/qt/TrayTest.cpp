// The notification icon for real: a private X server (Xvfb) with a small window manager that hosts
// a tray (jwm), both started and stopped by this test, and real mouse input through xdotool.
// Minimising hides the window behind the icon, a double click brings it back where it was, a right
// click opens the menu at the cursor, and its Exit ends the program's loop. Skips itself, saying
// why, only when those programs are not installed (scripts/deps.sh installs them).
#include <QAction>
#include <QMenu>
#include <QProcess>
#include <QScreen>
#include <QSignalSpy>
#include <QSystemTrayIcon>
#include <QWindow>
#include <QtTest>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <optional>

#include "frontends/qt/UMain.h"
#include "simlink/FPCuser.h"
#include "tests/support/ChildProcess.h"
#include "tests/support/SimTesting.h"
#include "tests/support/TempDir.h"

using namespace kelvo;

namespace {

constexpr int kSkipped = 77;

std::optional<std::string> Which(const std::string& name) {
    const char* path = std::getenv("PATH");
    std::string dirs = path ? path : "/usr/bin:/bin";
    std::size_t start = 0;
    while (start <= dirs.size()) {
        const std::size_t end = std::min(dirs.find(':', start), dirs.size());
        const std::filesystem::path candidate =
            std::filesystem::path(dirs.substr(start, end - start)) / name;
        if (::access(candidate.c_str(), X_OK) == 0)
            return candidate.string();
        start = end + 1;
    }
    return std::nullopt;
}

void XDo(const QStringList& args) {
    QCOMPARE(QProcess::execute(QStringLiteral("xdotool"), args), 0);
}

QStringList At(QPoint p) {
    return {QStringLiteral("mousemove"), QString::number(p.x()), QString::number(p.y())};
}

}  // namespace

class TrayTest : public QObject {
    Q_OBJECT

  private:
    std::unique_ptr<sim::ScopedIpcDir> ipc_;
    std::unique_ptr<TfrmMain> w_;

    // The icon's centre on the screen, once the tray has embedded it.
    QPoint IconCentre() {
        QSystemTrayIcon* icon = w_->TrayIcon();
        return icon ? icon->geometry().center() : QPoint();
    }

    // The tray reports the icon embedded by mapping the icon's window inside its strip (the
    // embedding protocol's notice, on which Qt maps it); before that the window lies unmapped at
    // the screen's origin and a click there reaches nothing. Clicks wait for this.
    bool IconEmbedded() {
        QSystemTrayIcon* icon = w_->TrayIcon();
        if (icon == nullptr)
            return false;
        const QRect place = icon->geometry();
        if (place.isEmpty() || place.topLeft() == QPoint(0, 0))
            return false;
        for (QWidget* widget : QApplication::topLevelWidgets()) {
            if (widget->objectName() == QStringLiteral("QSystemTrayIconSys"))
                return widget->windowHandle() != nullptr && widget->windowHandle()->isExposed();
        }
        return false;
    }

    bool HiddenBehindIcon() {
        return !w_->isVisible() && w_->TrayIcon() != nullptr &&
               !w_->TrayIcon()->geometry().isEmpty();
    }

    // The minimise request goes through the window manager, which drops it while it has not yet
    // taken the window (just shown) in; it is asked again until the window is hidden.
    bool Minimise() {
        if (!QTest::qWaitForWindowActive(w_.get()))
            return false;
        for (int attempt = 0; attempt < 10; ++attempt) {
            XDo({QStringLiteral("windowminimize"), QString::number(w_->winId())});
            if (QTest::qWaitFor([this] { return HiddenBehindIcon(); }, 2000))
                return true;
        }
        return false;
    }

  private slots:
    void initTestCase() {
        InstallMainThreadHandOff();
        ipc_ = std::make_unique<sim::ScopedIpcDir>();
        QTRY_VERIFY_WITH_TIMEOUT(QSystemTrayIcon::isSystemTrayAvailable(), 20000);
    }

    void cleanupTestCase() {
        w_.reset();
        LinkClose();
        ipc_.reset();
        RemoveMainThreadHandOff();
    }

    void minimiseRestoreMenuAndExit() {
        // No simulator: the tip carries the "Connecting..." title.
        w_ = std::make_unique<TfrmMain>([](std::uint32_t) { return std::string(); },
                                        [](const std::string& message) { QFAIL(message.c_str()); });
        EndProgramWithWindow(*w_);
        w_->show();
        QVERIFY(QTest::qWaitForWindowExposed(w_.get()));

        // Where the window was when it was hidden. The manager may still move a window it has
        // just framed (once it has told its frame), so a place taken at first sight can be stale.
        QVERIFY(Minimise());
        const QPoint place = w_->pos();
        QCOMPARE(w_->TrayIcon()->toolTip(), QString("KELVO Server v1.0a - Connecting..."));
        QVERIFY(!w_->isMinimized());

        // A single click does nothing; a double click restores the window where it was.
        QTRY_VERIFY_WITH_TIMEOUT(IconEmbedded(), 20000);
        QSignalSpy activations(w_->TrayIcon(), &QSystemTrayIcon::activated);
        XDo(At(IconCentre()) << QStringLiteral("click") << QStringLiteral("1"));
        QTRY_VERIFY_WITH_TIMEOUT(!activations.isEmpty(), 20000);
        QVERIFY(HiddenBehindIcon());
        XDo(At(IconCentre()) << QStringLiteral("click") << QStringLiteral("--repeat")
                             << QStringLiteral("2") << QStringLiteral("--delay")
                             << QStringLiteral("80") << QStringLiteral("1"));
        QTRY_VERIFY_WITH_TIMEOUT(w_->isVisible() && w_->TrayIcon() == nullptr, 20000);
        QTRY_COMPARE_WITH_TIMEOUT(w_->pos(), place, 10000);

        // A right click opens the menu at the cursor.
        QVERIFY(Minimise());
        QTRY_VERIFY_WITH_TIMEOUT(IconEmbedded(), 20000);
        const QPoint icon = IconCentre();
        XDo(At(icon) << QStringLiteral("click") << QStringLiteral("3"));
        QTRY_VERIFY_WITH_TIMEOUT(w_->pMenu->isVisible(), 20000);
        const QRect menu = w_->pMenu->geometry();
        // At the cursor as far as the screen lets it: the tray below is kept clear.
        const QRect free = QGuiApplication::primaryScreen()->availableGeometry();
        const QPoint corner(icon.x(), std::min(icon.y(), free.bottom()));
        QVERIFY2(menu.adjusted(-2, -2, 2, 2).contains(corner),
                 qPrintable(QStringLiteral(
                                "the menu (%1,%2 %3x%4) opens with a corner at the cursor (%5,%6)")
                                .arg(menu.x())
                                .arg(menu.y())
                                .arg(menu.width())
                                .arg(menu.height())
                                .arg(icon.x())
                                .arg(icon.y())));
        if (const char* shots = std::getenv("KELVO_SCREENSHOT_DIR")) {
            QVERIFY(QTest::qWaitForWindowExposed(w_->pMenu));
            const QRect area = menu.united(QRect(icon - QPoint(60, 20), QSize(120, 40)))
                                   .adjusted(-40, -20, 40, 10)
                                   .intersected(QGuiApplication::primaryScreen()->geometry());
            QGuiApplication::primaryScreen()
                ->grabWindow(0, area.x(), area.y(), area.width(), area.height())
                .save(QString(shots) + "/tray-menu.png");
        }

        // Exit ends the program's message loop without a question.
        const QPoint exit = w_->pMenu->mapToGlobal(w_->pMenu->actionGeometry(w_->Exit1).center());
        QTimer::singleShot(
            0, [exit] { XDo(At(exit) << QStringLiteral("click") << QStringLiteral("1")); });
        QTimer::singleShot(20000, [] { QCoreApplication::exit(1); });
        QCOMPARE(QCoreApplication::exec(), 0);
        QVERIFY(!w_->isVisible());
        w_.reset();  // the window's destruction removes the icon
    }
};

// The X platform plugin opens the system's D-Bus library, which keeps a buffer for the life of the
// process; under the leak checker that is not ours to report.
extern "C" const char* __lsan_default_suppressions() {
    return "leak:libdbus-1.so\n";
}

int main(int argc, char** argv) {
    for (const char* program : {"Xvfb", "jwm", "xdotool"}) {
        if (!Which(program)) {
            std::printf("SKIPPED: %s is not installed (scripts/deps.sh installs it)\n", program);
            return kSkipped;
        }
    }
    test::TempDir dir;
    // A private display: the server picks a free number and prints it.
    test::ChildProcess xvfb(*Which("Xvfb"),
                            {"-displayfd", "1", "-screen", "0", "800x600x24", "-nolisten", "tcp"},
                            dir.Path().string(), {});
    std::string display;
    for (std::size_t from = 0; display.empty();) {
        auto line = xvfb.WaitForLine("", from);
        if (!line) {
            std::printf("Xvfb did not start:\n%s\n", xvfb.Output().c_str());
            return 1;
        }
        const std::string& text = xvfb.Lines()[*line];
        if (!text.empty() && text.find_first_not_of("0123456789") == std::string::npos)
            display = ":" + text;
        from = *line + 1;
    }
    // jwm with only what the test needs: a tray with its dock for the icons, at the bottom.
    test::WriteFile(
        dir.File("jwmrc"),
        "<?xml version=\"1.0\"?>\n<JWM>\n"
        "<Tray x=\"0\" y=\"-1\" height=\"32\" autohide=\"off\"><TaskList/><Dock/></Tray>\n"
        "</JWM>\n");
    ::setenv("DISPLAY", display.c_str(), 1);
    ::setenv("QT_QPA_PLATFORM", "xcb", 1);
    ::unsetenv("DBUS_SESSION_BUS_ADDRESS");  // the icon goes to the X tray, not to a bus
    ::unsetenv("WAYLAND_DISPLAY");
    test::ChildProcess jwm(*Which("jwm"), {"-display", display, "-f", dir.File("jwmrc")},
                           dir.Path().string(), {});
    int rc = 0;
    {
        QApplication app(argc, argv);
        TrayTest test;
        rc = QTest::qExec(&test, argc, argv);
    }
    jwm.Signal(SIGTERM);
    jwm.WaitExit(std::chrono::seconds(10));
    xvfb.Signal(SIGTERM);
    xvfb.WaitExit(std::chrono::seconds(10));
    return rc;
}

#include "TrayTest.moc"
