// Program entry of the Windows front-end: the application object, the main window, the settings
// dialog, the message loop. No arguments are read.
#include <windows.h>

#include <commctrl.h>

#include <atomic>
#include <memory>

#include "app/UMainLinkView.h"
#include "frontends/win32/UApplication.h"
#include "frontends/win32/UMain.h"
#include "frontends/win32/USetting.h"
#include "platform/core/ProcessLimits.h"
#include "platform/core/StopSignal.h"
#include "platform/core/SysUtils.h"

int main() {
    using namespace kelvo;
    using namespace kelvo::win32;
    RaiseDescriptorLimit();
    INITCOMMONCONTROLSEX controls{sizeof controls, ICC_WIN95_CLASSES | ICC_BAR_CLASSES |
                                                       ICC_LISTVIEW_CLASSES | ICC_STANDARD_CLASSES};
    InitCommonControlsEx(&controls);

    // Ctrl+C, a console's close or the session's end close the main window as its close command
    // does, so the servers end and the ports are released. The request comes on a thread of its
    // own, from which posting is safe; made before any other thread starts.
    static std::atomic<HWND> closeTarget{nullptr};
    StopSignal stop([] {
        if (HWND window = closeTarget.load())
            PostMessageA(window, WM_CLOSE, 0, 0);
    });

    int rc = 0;
    {
        TApplication app(GetModuleHandleA(nullptr));
        app.SetTitle(kAppTitle);
        // The main window's core starts WinSock before the window exists: a program that cannot
        // start it says so and ends.
        std::unique_ptr<TfrmMain> frmMain;
        try {
            frmMain = std::make_unique<TfrmMain>(app);
        } catch (const Exception& error) {
            MessageBoxA(nullptr, error.what(), kAppTitle, MB_OK | MB_ICONERROR);
            return 1;
        }
        // Made after the main window, hidden until the SETTINGS button shows it.
        frmMain->SetSettingsDialog(std::make_unique<TfrmSet>(app, frmMain->Handle()));
        closeTarget = frmMain->Handle();
        frmMain->Show();
        rc = app.Run(frmMain->Handle());
        closeTarget = nullptr;
        // A link try that the simulator leaves unanswered is not waited out.
        if (!frmMain->StopServing(kStopGrace))
            EndProgramNow(rc);
        frmMain.reset();
    }
    return rc;
}
