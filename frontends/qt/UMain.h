// The main window: the simulator link's state and the list of connected panels, drawn for the
// server's core (app/UServerCore.h), which it owns. Main thread only.
#pragma once

#include <QTableWidget>
#include <QWidget>
#include <functional>
#include <memory>
#include <string>

#include "app/UMainShell.h"
#include "app/UServerCore.h"

class QGroupBox;
class QLabel;
class QMenu;
class QPushButton;
class QStatusBar;
class QSystemTrayIcon;

namespace kelvo {

// Lets network threads hand their events to this (the main) thread through Qt's event loop: a
// queued call wakes the loop, which runs the queue, also inside modal dialogs. Call once, after the
// application object exists; RemoveMainThreadHandOff before it goes.
void InstallMainThreadHandOff();
void RemoveMainThreadHandOff();

// The application object's title ("KELVO Server v1.0a", with " - Connecting..." while the link is
// sought). The window's own caption never changes.
std::string ApplicationTitle();

class TfrmSet;

class TfrmMain : public QWidget, private ILinkView, private IClientListView, private IShellView {
    Q_OBJECT
  public:
    // Where an error that escapes the window's creation is shown; a modal error box by default.
    using TErrorBox = std::function<void(const std::string& message)>;

    explicit TfrmMain(TGetPanelPort getPanelPort = nullptr, TErrorBox errorBox = nullptr);
    ~TfrmMain() override;

    // Components, named as the form names them.
    QStatusBar* StatusBar1;
    QGroupBox* GroupBox1;
    QLabel* Label1;
    QLabel* Label2;
    QLabel* lbConn;
    QLabel* Image1;
    QTableWidget* lstClients;
    QGroupBox* GroupBox2;
    QPushButton* btClose;
    QPushButton* btSet;
    QMenu* pMenu;
    QAction* Restore1;
    QAction* Exit1;

    // The settings dialog made at program start; the SETTINGS button shows it first, then frees it
    // and makes a new one for each later click.
    void SetSettingsDialog(std::unique_ptr<TfrmSet> dialog);
    // The simulator link's keeper (its retries run on a thread of its own). Main thread.
    const TLinkKeeper& Link() const { return core_.Link(); }
    // The notification icon while it is shown, else nullptr.
    QSystemTrayIcon* TrayIcon() const;
    // The program's end, before the window goes: the servers and the link end, waiting at most
    // `grace` for a link try under way (see TServerCore::Stop). False when one was left behind.
    bool StopServing(std::chrono::milliseconds grace) { return core_.Stop(grace); }

  signals:
    // The window was closed: the program ends.
    void Closed();

  protected:
    void changeEvent(QEvent* event) override;
    void closeEvent(QCloseEvent* event) override;

  private:
    void FormCreate();
    void FormDestroy();
    void BuildForm();

    // ILinkView
    void SetLinkCaption(const std::string& caption) override;
    void SetApplicationTitle(const std::string& title) override;

    // IClientListView
    int RowCount() const override;
    void AppendRow(const std::string& address, const std::string& panelType,
                   const std::string& tag) override;
    std::string RowTag(int row) const override;
    void DeleteRow(int row) override;

    // IShellView (UMainCommands.cpp)
    void ConnectCommands();
    std::uint64_t WindowHandle() const override;
    std::uint64_t ApplicationIcon() const override;
    std::string ApplicationTitle() const override;
    bool NotifyIcon(std::uint32_t message, const TNotifyIconData& record) override;
    void HideWindow() override;
    void ShowWindow() override;
    void CloseWindow() override;
    void ShowError(const std::string& text) override;
    TAnswer AskQuestion(const std::string& text) override;
    void PopupMenuAtCursor() override;
    int ClientRowCount() const override;
    bool HasSettingsDialog() const override;
    void CreateSettingsDialog() override;
    void ShowSettingsDialogModal() override;
    void FreeSettingsDialog() override;

    TErrorBox errorBox_;
    TServerCore core_;
    TWindowCommands commands_;
    QSystemTrayIcon* trayIcon_ = nullptr;
    std::unique_ptr<TfrmSet> frmSet_;
    QPoint placeBeforeHide_;
};

// Ends the program's message loop when the main window closes (and only then: a window hidden
// behind its icon keeps the program running).
void EndProgramWithWindow(TfrmMain& frmMain);

}  // namespace kelvo
