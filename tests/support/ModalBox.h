// QtTest helper: act on the next modal window (a message box, a dialog) while it runs its own event
// loop. The action runs inside that loop, so it may wait for events itself before it closes the
// window. Gives up at the deadline, so a box that never comes fails the test instead of hanging it.
#pragma once

#include <QApplication>
#include <QElapsedTimer>
#include <QPointer>
#include <QTimer>
#include <QWidget>
#include <functional>
#include <memory>

namespace kelvo::test {

// Returns a flag that turns true once the action has run.
inline std::shared_ptr<bool> OnNextModal(std::function<void(QWidget*)> action,
                                         int deadlineMs = 10000) {
    auto done = std::make_shared<bool>(false);
    auto timer = new QTimer(qApp);
    auto clock = std::make_shared<QElapsedTimer>();
    clock->start();
    timer->setInterval(5);
    QObject::connect(timer, &QTimer::timeout, timer,
                     [timer, clock, done, deadlineMs, action = std::move(action)] {
                         QWidget* modal = QApplication::activeModalWidget();
                         if (modal == nullptr || !modal->isVisible()) {
                             if (clock->elapsed() > deadlineMs)
                                 timer->deleteLater();
                             return;
                         }
                         timer->stop();
                         timer->deleteLater();
                         action(modal);
                         *done = true;
                     });
    timer->start();
    return done;
}

}  // namespace kelvo::test
