// The main window's commands as the Qt front-end carries them out: the notification icon, the
// minimise request, the tray menu, CLOSE and SETTINGS. What they decide is TWindowCommands.
#include <QAction>
#include <QApplication>
#include <QCloseEvent>
#include <QCursor>
#include <QMenu>
#include <QMessageBox>
#include <QPushButton>
#include <QSystemTrayIcon>
#include <QTableWidget>

#include "frontends/qt/ULook.h"
#include "frontends/qt/UMain.h"
#include "frontends/qt/USetting.h"

namespace kelvo {

namespace {

// The icon's activations as the mouse messages the icon's callback carries.
std::uint32_t MouseMessage(QSystemTrayIcon::ActivationReason reason) {
    switch (reason) {
        case QSystemTrayIcon::DoubleClick:
            return kWmLButtonDblClk;
        case QSystemTrayIcon::Context:
            return kWmRButtonDown;
        case QSystemTrayIcon::Trigger:
            return kWmLButtonUp;
        default:
            return kWmMouseMove;
    }
}

}  // namespace

void EndProgramWithWindow(TfrmMain& frmMain) {
    QApplication::setQuitOnLastWindowClosed(false);
    QObject::connect(&frmMain, &TfrmMain::Closed, qApp, &QCoreApplication::quit,
                     Qt::QueuedConnection);
}

void TfrmMain::ConnectCommands() {
    connect(btClose, &QPushButton::clicked, this, [this] { commands_.btCloseClick(); });
    connect(btSet, &QPushButton::clicked, this, [this] { commands_.btSetClick(); });
    connect(Restore1, &QAction::triggered, this, [this] { commands_.Restore1Click(); });
    connect(Exit1, &QAction::triggered, this, [this] { commands_.Exit1Click(); });
}

void TfrmMain::SetSettingsDialog(std::unique_ptr<TfrmSet> dialog) {
    frmSet_ = std::move(dialog);
}

QSystemTrayIcon* TfrmMain::TrayIcon() const {
    return trayIcon_ && trayIcon_->isVisible() ? trayIcon_ : nullptr;
}

void TfrmMain::changeEvent(QEvent* event) {
    QWidget::changeEvent(event);
    if (event->type() != QEvent::WindowStateChange || !(windowState() & Qt::WindowMinimized)) {
        return;
    }
    // The window system has minimised the window already; undo that, then hide it behind the
    // icon or leave it shown, once this event is over (the error box runs an event loop).
    setWindowState(windowState() & ~Qt::WindowMinimized);
    QMetaObject::invokeMethod(
        this, [this] { commands_.SysCommand(kScMinimize); }, Qt::QueuedConnection);
}

void TfrmMain::closeEvent(QCloseEvent* event) {
    // The close box, Alt+F4, Exit and CLOSE all end here; none asks anything more.
    QWidget::closeEvent(event);
    Trace("closed");
    emit Closed();
}

std::uint64_t TfrmMain::WindowHandle() const {
    return static_cast<std::uint64_t>(winId());
}

std::uint64_t TfrmMain::ApplicationIcon() const {
    return static_cast<std::uint64_t>(QApplication::windowIcon().cacheKey());
}

std::string TfrmMain::ApplicationTitle() const {
    return kelvo::ApplicationTitle();
}

bool TfrmMain::NotifyIcon(std::uint32_t message, const TNotifyIconData& record) {
    if (message == kNimDelete) {
        if (!trayIcon_ || !trayIcon_->isVisible()) {
            return false;
        }
        trayIcon_->hide();
        Trace("tray: icon removed");
        return true;
    }
    // A tray icon object claims to be visible even with no tray host; ask for the host instead.
    if (!QSystemTrayIcon::isSystemTrayAvailable()) {
        return false;
    }
    if (!trayIcon_) {
        trayIcon_ = new QSystemTrayIcon(this);
        connect(trayIcon_, &QSystemTrayIcon::activated, this,
                [this](QSystemTrayIcon::ActivationReason reason) {
                    Trace("tray: mouse message " + std::to_string(MouseMessage(reason)));
                    commands_.TrayCallback(MouseMessage(reason));
                });
    }
    trayIcon_->setIcon(kelvo::ApplicationIcon());
    trayIcon_->setToolTip(QString::fromLocal8Bit(record.szTip));
    trayIcon_->show();
    Trace(std::string("tray: icon shown, tip ") + record.szTip);
    return true;
}

void TfrmMain::HideWindow() {
    placeBeforeHide_ = pos();
    hide();
    Trace("window hidden");
}

void TfrmMain::ShowWindow() {
    // Back where it was: a window manager may place a window anew when it is mapped again.
    show();
    move(placeBeforeHide_);
    raise();
    activateWindow();
    Trace("window shown");
}

void TfrmMain::CloseWindow() {
    close();
}

void TfrmMain::ShowError(const std::string& text) {
    core_.TraceError(text);
    QMessageBox::critical(this, QString::fromStdString(ApplicationTitle()),
                          QString::fromLocal8Bit(text.c_str()), QMessageBox::Ok);
}

TAnswer TfrmMain::AskQuestion(const std::string& text) {
    const auto answer = QMessageBox::question(this, QString::fromStdString(ApplicationTitle()),
                                              QString::fromLocal8Bit(text.c_str()),
                                              QMessageBox::Yes | QMessageBox::No);
    return answer == QMessageBox::Yes  ? TAnswer::Yes
           : answer == QMessageBox::No ? TAnswer::No
                                       : TAnswer::Other;
}

void TfrmMain::PopupMenuAtCursor() {
    const QPoint at = QCursor::pos();
    pMenu->popup(at);
    Trace("menu at " + std::to_string(at.x()) + "," + std::to_string(at.y()));
}

int TfrmMain::ClientRowCount() const {
    return lstClients->rowCount();
}

bool TfrmMain::HasSettingsDialog() const {
    return frmSet_ != nullptr;
}

void TfrmMain::CreateSettingsDialog() {
    frmSet_ = std::make_unique<TfrmSet>(this);
}

void TfrmMain::ShowSettingsDialogModal() {
    frmSet_->exec();
}

void TfrmMain::FreeSettingsDialog() {
    frmSet_.reset();
}

}  // namespace kelvo
