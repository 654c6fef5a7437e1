// QtTest helper: act on the next modal window (a message box, a dialog) while it runs its own event
// loop. The action runs inside that loop, so it may wait for events itself before it closes the
// window. Watches for the window being shown and then queues the action, so the action runs once
// the window's own loop has started.
#pragma once

#include <QApplication>
#include <QDialog>
#include <QEvent>
#include <QPointer>
#include <functional>
#include <memory>

namespace kelvo::test {

class ModalWatcher : public QObject {
  public:
    ModalWatcher(std::function<void(QWidget*)> action, std::shared_ptr<bool> done)
        : action_(std::move(action)), done_(std::move(done)) {
        qApp->installEventFilter(this);
    }

  protected:
    bool eventFilter(QObject* object, QEvent* event) override {
        auto* dialog = qobject_cast<QDialog*>(object);
        if (event->type() == QEvent::Show && dialog != nullptr && dialog->isModal() && !fired_) {
            fired_ = true;
            qApp->removeEventFilter(this);
            QPointer<QDialog> target = dialog;
            QMetaObject::invokeMethod(
                this,
                [this, target] {
                    if (target)
                        action_(target);
                    *done_ = true;
                    deleteLater();
                },
                Qt::QueuedConnection);
        }
        return false;
    }

  private:
    std::function<void(QWidget*)> action_;
    std::shared_ptr<bool> done_;
    bool fired_ = false;
};

// Returns a flag that turns true once the action has run.
inline std::shared_ptr<bool> OnNextModal(std::function<void(QWidget*)> action) {
    auto done = std::make_shared<bool>(false);
    new ModalWatcher(std::move(action), done);  // frees itself after the action
    return done;
}

}  // namespace kelvo::test
