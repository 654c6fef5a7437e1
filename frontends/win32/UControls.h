// The window classes and control identifiers of the Windows front-end. They are the windows' own
// Win32 names (what FindWindow and GetDlgItem see), so tools and tests outside the process can
// find the controls the way any Win32 program finds another's.
#pragma once

#include "settings/PanelCatalogue.h"

namespace kelvo::win32 {

inline constexpr const char* kApplicationClass = "TApplication";
inline constexpr const char* kMainWindowClass = "TfrmMain";
inline constexpr const char* kSettingsClass = "TfrmSet";
inline constexpr const char* kSettingsCaption = "PROGRAM SETTINGS";

// Main window.
inline constexpr int kIdStatusBar1 = 100;
inline constexpr int kIdGroupBox1 = 101;
inline constexpr int kIdLabel1 = 102;
inline constexpr int kIdLabel2 = 103;
inline constexpr int kIdLbConn = 104;
inline constexpr int kIdImage1 = 105;
inline constexpr int kIdLstClients = 106;
inline constexpr int kIdGroupBox2 = 107;
inline constexpr int kIdBtClose = 108;
inline constexpr int kIdBtSet = 109;
// Tray menu.
inline constexpr int kIdRestore1 = 201;
inline constexpr int kIdExit1 = 202;

// Settings dialog: one block of identifiers per panel kind, by kind.
inline constexpr int KindGroupId(TPanelKind kind) {
    return 300 + kind;
}
inline constexpr int KindCheckId(TPanelKind kind) {
    return 310 + kind;
}
inline constexpr int KindLabelId(TPanelKind kind) {
    return 320 + kind;
}
inline constexpr int KindEditId(TPanelKind kind) {
    return 330 + kind;
}
inline constexpr int kIdSetStatusBar1 = 340;
inline constexpr int kIdGroupBox7 = 341;
inline constexpr int kIdSetBtSet = 342;
inline constexpr int kIdSetBtClose = 343;

}  // namespace kelvo::win32
