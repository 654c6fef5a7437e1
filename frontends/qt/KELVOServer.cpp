// Program entry: the application object, the main window, the message loop. No arguments are read.
#include <unistd.h>
#include <QApplication>
#include <QSocketNotifier>
#include <csignal>
#include <cstdlib>

#include "frontends/qt/ULook.h"
#include "frontends/qt/UMain.h"
#include "frontends/qt/USetting.h"
#include "platform/core/ProcessLimits.h"

namespace {

// SIGINT and SIGTERM close the main window as its close command does, so the servers end and
// their ports are released: a self-pipe turns the signal into an event of the loop.
int signalPipe[2] = {-1, -1};

void OnSignal(int) {
    const char byte = 1;
    [[maybe_unused]] ssize_t n = ::write(signalPipe[1], &byte, 1);
}

}  // namespace

int main(int argc, char** argv) {
    kelvo::RaiseDescriptorLimit();
    // Without a display and without a chosen platform Qt would abort; run without a window then.
    if (std::getenv("DISPLAY") == nullptr && std::getenv("WAYLAND_DISPLAY") == nullptr &&
        std::getenv("QT_QPA_PLATFORM") == nullptr) {
        ::setenv("QT_QPA_PLATFORM", "offscreen", 1);
    }
    QApplication app(argc, argv);
    QApplication::setApplicationName(QString::fromLatin1(kelvo::kAppTitle));
    QApplication::setWindowIcon(kelvo::ApplicationIcon());
    kelvo::InstallMainThreadHandOff();

    // The handlers go in before the main window starts the servers: panels are answered from the
    // moment the ports listen, so a stop request may come before the window is finished. A signal
    // that comes meanwhile waits in the pipe and closes the window once the loop runs.
    const bool signalsCaught = ::pipe(signalPipe) == 0;
    if (signalsCaught) {
        std::signal(SIGINT, OnSignal);
        std::signal(SIGTERM, OnSignal);
    }
    int rc = 0;
    {
        kelvo::TfrmMain frmMain;
        // Made after the main window, hidden until the SETTINGS button shows it.
        frmMain.SetSettingsDialog(std::make_unique<kelvo::TfrmSet>(&frmMain));
        kelvo::EndProgramWithWindow(frmMain);
        if (signalsCaught) {
            auto* notifier = new QSocketNotifier(signalPipe[0], QSocketNotifier::Read, &frmMain);
            QObject::connect(notifier, &QSocketNotifier::activated, &frmMain,
                             [&frmMain] { frmMain.close(); });
        }
        frmMain.show();
        rc = QApplication::exec();
        // A link try that the simulator leaves unanswered is not waited out.
        if (!frmMain.StopServing(kelvo::kStopGrace)) {
            kelvo::EndProgramNow(rc);
        }
    }
    kelvo::RemoveMainThreadHandOff();
    return rc;
}
