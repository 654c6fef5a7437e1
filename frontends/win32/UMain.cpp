/*
 * Builds the main window out of plain Win32 controls and turns its messages into calls on two
 * members: core_, which runs the simulator link and the panel servers, and commands_, which
 * decides what buttons, tray clicks and menu choices do. Both are handed this object as their
 * view, so captions, rows and boxes come back through its private overrides. WindowProc finds the
 * object behind a window handle and HandleMessage sorts the message. The controls must exist
 * before core_ starts, and core_ must stop before the window is destroyed. Connected clients are
 * not stored here: the list control itself holds them.
 */
#include "frontends/win32/UMain.h"

#include <commctrl.h>

#include <cstring>
#include <stdexcept>
#include <tuple>
#include <utility>

#include "frontends/win32/UControls.h"
#include "frontends/win32/ULook.h"
#include "frontends/win32/USetting.h"

namespace kelvo::win32 {

namespace {

// The heights stack without overlap: the first box ends at 8 + 210 = 218, the second runs from 220
// to 293, and the status bar starts at 316 - 19 = 297. A change to one means checking the others.
constexpr int kClientWidth = 289;
constexpr int kClientHeight = 316;
constexpr int kStatusHeight = 19;
// Single fixed border, system menu and minimise box only.
constexpr DWORD kStyle = WS_OVERLAPPED | WS_CAPTION | WS_SYSMENU | WS_MINIMIZEBOX;
// Places inside the two group boxes are given relative to them; the controls are the window's.
constexpr int kBox1Left = 8, kBox1Top = 8;
constexpr int kBox2Left = 8, kBox2Top = 220;

}  // namespace

// core_ and commands_ receive this object while it still has no window, so neither may call back
// before BuildForm has made the controls.
TfrmMain::TfrmMain(TApplication& app, TGetPanelPort getPanelPort)
    : app_(app),
      core_(static_cast<ILinkView&>(*this), static_cast<IClientListView&>(*this),
            std::move(getPanelPort)),
      commands_(*this) {
    BuildForm();
    // Comes last because starting the core can call back at once, for instance into ShowError,
    // which uses handle_ as the box's owner.
    FormCreate();
}

TfrmMain::~TfrmMain() {
    FormDestroy();
    // The dialog's window is owned by this one, and destroying an owner also destroys what it
    // owns. Freeing the dialog first lets it destroy its window while that handle is still valid.
    frmSet_.reset();
    if (handle_)
        DestroyWindow(handle_);
    // The child controls and the owned tooltip window went with the main window. The menu was
    // never attached to a window, so it must be destroyed separately.
    if (pMenu)
        DestroyMenu(pMenu);
    // Setting an image on a button does not hand over the icon, so these are still ours; they go
    // only after the controls that showed them.
    for (HICON icon : {linkPicture_, settingsIcon_, closeIcon_}) {
        if (icon)
            DestroyIcon(icon);
    }
    // DestroyMenu leaves the items' bitmaps alone, hence the separate release once the menu is
    // gone.
    for (HBITMAP bitmap : {restoreBitmap_, exitBitmap_}) {
        if (bitmap)
            DeleteObject(bitmap);
    }
}

LRESULT CALLBACK TfrmMain::WindowProc(HWND window, UINT message, WPARAM wParam, LPARAM lParam) {
    if (message == WM_NCCREATE) {
        auto* create = reinterpret_cast<CREATESTRUCTA*>(lParam);
        SetWindowLongPtrA(window, GWLP_USERDATA,
                          reinterpret_cast<LONG_PTR>(create->lpCreateParams));
        // Set here rather than from CreateWindowExA's result, because messages that arrive during
        // creation already need handle_ in HandleMessage.
        static_cast<TfrmMain*>(create->lpCreateParams)->handle_ = window;
    }
    auto* self = reinterpret_cast<TfrmMain*>(GetWindowLongPtrA(window, GWLP_USERDATA));
    // Windows sends some messages, such as WM_GETMINMAXINFO, before WM_NCCREATE, when no object is
    // attached yet.
    if (self == nullptr)
        return DefWindowProcA(window, message, wParam, lParam);
    return self->HandleMessage(message, wParam, lParam);
}

LRESULT TfrmMain::HandleMessage(UINT message, WPARAM wParam, LPARAM lParam) {
    switch (message) {
        case WM_SYSCOMMAND:
            // The command is compared whole: only the plain minimise and close commands are ours.
            if (commands_.SysCommand(static_cast<std::uint32_t>(wParam)))
                return 0;
            // Everything commands_ declines, such as moving the window, goes on to the default
            // handling below.
            break;
        case kTrayCallbackMessage:
            Trace("tray: mouse message " + std::to_string(static_cast<unsigned>(lParam)));
            commands_.TrayCallback(static_cast<std::uint32_t>(lParam));
            return 0;
        case WM_COMMAND:
            // Button clicks and tray menu choices both arrive here and are told apart by id alone,
            // so control ids and menu ids must not overlap.
            switch (LOWORD(wParam)) {
                case kIdBtClose:
                    commands_.btCloseClick();
                    return 0;
                case kIdBtSet:
                    commands_.btSetClick();
                    return 0;
                case kIdRestore1:
                    commands_.Restore1Click();
                    return 0;
                case kIdExit1:
                    commands_.Exit1Click();
                    return 0;
                default:
                    return 0;  // Enter and Esc as a dialog would send them: nothing
            }
        case WM_DRAWITEM: {
            const auto* item = reinterpret_cast<const DRAWITEMSTRUCT*>(lParam);
            if (item->CtlID == static_cast<UINT>(kIdImage1)) {
                DrawImage1(*item);
                return TRUE;
            }
            break;
        }
        // Kept from DefWindowProcA, which would destroy the window at once; CloseWindow only asks
        // the message loop to end.
        case WM_CLOSE:
            // Also what a close request from outside (a session's end, a task manager) sends.
            CloseWindow();
            return 0;
        default:
            break;
    }
    return DefWindowProcA(handle_, message, wParam, lParam);
}

// The win32:: prefix is needed: inside the class the plain name finds this method, not the shared
// helper.
HWND TfrmMain::AddControl(const char* cls, const char* text, DWORD style, int id, int left, int top,
                          int width, int height, DWORD exStyle) {
    return win32::AddControl(handle_, app_.Instance(), cls, text, style, id, left, top, width,
                             height, exStyle);
}

void TfrmMain::AddHint(HWND control, const char* text) {
    win32::AddHint(tooltips_, handle_, control, text);
}

// Makes the window hidden (kStyle has no WS_VISIBLE), then its controls, pictures and the tray
// menu. Order matters in places: the tooltip window has to exist before the first AddHint, and
// each control needs handle_ as its parent.
void TfrmMain::BuildForm() {
    WNDCLASSA cls{};
    cls.lpfnWndProc = WindowProc;
    cls.hInstance = app_.Instance();
    cls.hIcon = app_.Icon();
    cls.hCursor = LoadCursor(nullptr, IDC_ARROW);
    cls.hbrBackground = reinterpret_cast<HBRUSH>(COLOR_BTNFACE + 1);
    cls.lpszClassName = kMainWindowClass;
    RegisterClassA(&cls);

    // Centred on the desktop's work area.
    RECT frame{0, 0, kClientWidth, kClientHeight};
    // Grows the client size by border and caption. It must be given the same style as
    // CreateWindowExA, or the client area would not come out at 289 x 316.
    AdjustWindowRectEx(&frame, kStyle, FALSE, 0);
    const int width = frame.right - frame.left, height = frame.bottom - frame.top;
    // The work area need not start at 0. With a taskbar filling the left 60 pixels of a 1920 pixel
    // screen, a window 295 wide lands at 60 + (1860 - 295) / 2 = 842.
    RECT work{};
    SystemParametersInfoA(SPI_GETWORKAREA, 0, &work, 0);
    CreateWindowExA(0, kMainWindowClass, kAppTitle, kStyle,
                    work.left + (work.right - work.left - width) / 2,
                    work.top + (work.bottom - work.top - height) / 2, width, height, nullptr,
                    nullptr, app_.Instance(), this);
    // WindowProc fills handle_ on WM_NCCREATE, inside the call above; it is still null when
    // creation never got that far, as with an unregistered class.
    if (!handle_)
        throw std::runtime_error("the main window could not be made");
    SendMessageA(handle_, WM_SETICON, ICON_SMALL, reinterpret_cast<LPARAM>(app_.SmallIcon()));
    tooltips_ = CreateWindowExA(WS_EX_TOPMOST, TOOLTIPS_CLASSA, nullptr, WS_POPUP | TTS_ALWAYSTIP,
                                CW_USEDEFAULT, CW_USEDEFAULT, CW_USEDEFAULT, CW_USEDEFAULT, handle_,
                                nullptr, app_.Instance(), nullptr);

    // Along the bottom at its usual height, placed here rather than by the bar itself.
    StatusBar1 = AddControl(STATUSCLASSNAMEA, "", CCS_NORESIZE | CCS_NOPARENTALIGN, kIdStatusBar1,
                            0, kClientHeight - kStatusHeight, kClientWidth, kStatusHeight);
    // These are right edges, not widths: the first part spans 0 to 80, the second 80 to 130.
    const int parts[2] = {80, 130};
    SendMessageA(StatusBar1, SB_SETPARTS, 2, reinterpret_cast<LPARAM>(parts));

    AddControl(WC_BUTTONA, " CONNECTION STATE ", BS_GROUPBOX, kIdGroupBox1, kBox1Left, kBox1Top,
               273, 210);
    // The two labels size themselves to their text.
    for (const auto& [text, id, left, top] :
         {std::tuple{"FSUIPC   :", kIdLabel1, 8, 20}, std::tuple{"CLIENTS", kIdLabel2, 8, 39}}) {
        // A fresh device context carries the system's default font, so the window font is selected
        // before measuring; otherwise extent.cx would not match the text as drawn.
        HDC dc = GetDC(handle_);
        HGDIOBJ old = SelectObject(dc, WindowFont());
        SIZE extent{};
        GetTextExtentPoint32A(dc, text, static_cast<int>(std::strlen(text)), &extent);
        SelectObject(dc, old);
        ReleaseDC(handle_, dc);
        AddControl(WC_STATICA, text, SS_LEFT | SS_NOPREFIX, id, kBox1Left + left, kBox1Top + top,
                   extent.cx, 13);
    }
    lbConn = AddControl(WC_STATICA, kLinkNotConnected, SS_LEFT | SS_NOPREFIX, kIdLbConn,
                        kBox1Left + 63, kBox1Top + 21, 88, 13);
    // Replaces the font for this label only. FALSE skips the repaint, which a hidden window does
    // not need.
    SendMessageA(lbConn, WM_SETFONT, reinterpret_cast<WPARAM>(WindowFontBold()), FALSE);
    Image1 =
        AddControl(WC_STATICA, "", SS_OWNERDRAW, kIdImage1, kBox1Left + 222, kBox1Top + 6, 49, 41);
    // The picture is not given to the control: DrawImage1 paints it whenever WM_DRAWITEM arrives.
    linkPicture_ = PictureIcon(TPicture::Link, 40);

    // Report style with grid lines; read-only, headers that do not react, no tab stop.
    lstClients =
        AddControl(WC_LISTVIEWA, "", LVS_REPORT | LVS_SINGLESEL | LVS_NOSORTHEADER, kIdLstClients,
                   kBox1Left + 60, kBox1Top + 42, 205, 161, WS_EX_CLIENTEDGE);
    SendMessageA(lstClients, LVM_SETEXTENDEDLISTVIEWSTYLE, LVS_EX_GRIDLINES, LVS_EX_GRIDLINES);
    // The list is 205 wide and its sunken edge usually takes 2 on each side, so 100 + 101 = 201
    // fills it. The third column has width 0: it is invisible and carries the tag that RowTag
    // reads back.
    const std::tuple<const char*, int> columns[] = {
        {"IP ADDRESS", 100}, {"PANEL TYPE", 101}, {"CLIENT ID", 0}};
    int index = 0;
    for (const auto& [header, columnWidth] : columns) {
        LVCOLUMNA column{};
        column.mask = LVCF_TEXT | LVCF_WIDTH | LVCF_SUBITEM;
        column.pszText = const_cast<char*>(header);
        column.cx = columnWidth;
        // Ties the column to the subitem of the same number, which AppendRow and RowTag rely on: 0
        // address, 1 panel type, 2 tag.
        column.iSubItem = index;
        SendMessageA(lstClients, LVM_INSERTCOLUMNA, index, reinterpret_cast<LPARAM>(&column));
        ++index;
    }

    AddControl(WC_BUTTONA, "", BS_GROUPBOX, kIdGroupBox2, kBox2Left, kBox2Top, 273, 73);
    btSet = AddControl(WC_BUTTONA, "SETTINGS", BS_PUSHBUTTON | WS_TABSTOP, kIdBtSet, kBox2Left + 11,
                       kBox2Top + 10, 114, 59);
    btClose = AddControl(WC_BUTTONA, "CLOSE", BS_PUSHBUTTON | WS_TABSTOP, kIdBtClose,
                         kBox2Left + 147, kBox2Top + 10, 114, 57);
    settingsIcon_ = PictureIcon(TPicture::Settings, 32);
    closeIcon_ = PictureIcon(TPicture::Close, 32);
    SendMessageA(btSet, BM_SETIMAGE, IMAGE_ICON, reinterpret_cast<LPARAM>(settingsIcon_));
    SendMessageA(btClose, BM_SETIMAGE, IMAGE_ICON, reinterpret_cast<LPARAM>(closeIcon_));
    AddHint(btSet, "Program settings");
    AddHint(btClose, "Closes the program");

    pMenu = CreatePopupMenu();
    AppendMenuA(pMenu, MF_STRING, kIdRestore1, "Restore");
    AppendMenuA(pMenu, MF_STRING, kIdExit1, "Exit");
    restoreBitmap_ = PictureBitmap(TPicture::Restore, 16, true);
    exitBitmap_ = PictureBitmap(TPicture::Close, 16, true);
    for (const auto& [id, bitmap] :
         {std::pair{kIdRestore1, restoreBitmap_}, std::pair{kIdExit1, exitBitmap_}}) {
        MENUITEMINFOA info{};
        info.cbSize = sizeof info;
        // Only the bitmap is named in the mask, so the item's text and id stay as AppendMenuA set
        // them. FALSE below means lookup by command id, not by position.
        info.fMask = MIIM_BITMAP;
        info.hbmpItem = bitmap;
        SetMenuItemInfoA(pMenu, static_cast<UINT>(id), FALSE, &info);
    }
}

// Clears the background first, as the icon may have transparent parts, then centres it. In the 49
// x 41 control the offsets are (49 - 40) / 2 = 4 and (41 - 40) / 2 = 0.
void TfrmMain::DrawImage1(const DRAWITEMSTRUCT& item) const {
    const RECT& r = item.rcItem;
    FillRect(item.hDC, &r, GetSysColorBrush(COLOR_BTNFACE));
    const int side = 40;
    DrawIconEx(item.hDC, r.left + (r.right - r.left - side) / 2,
               r.top + (r.bottom - r.top - side) / 2, linkPicture_, side, side, 0, nullptr,
               DI_NORMAL);
}

void TfrmMain::Show() {
    ::ShowWindow(handle_, SW_SHOW);
    // Paints right away instead of waiting for the message loop to reach WM_PAINT.
    UpdateWindow(handle_);
    Trace("window shown");
}

void TfrmMain::FormCreate() {
    core_.Start([this](const std::string& message) { ShowError(message); });
}

void TfrmMain::FormDestroy() {
    // The core stops first, while commands_ and the controls it may still call are alive. After
    // StopServing this is a second Stop on the same core.
    core_.Stop();
    commands_.FormDestroy();
}

void TfrmMain::SetLinkCaption(const std::string& caption) {
    SetWindowTextA(lbConn, caption.c_str());
}

// The title goes to app_, from where the message boxes take their caption.
void TfrmMain::SetApplicationTitle(const std::string& title) {
    app_.SetTitle(title);
}

int TfrmMain::RowCount() const {
    return static_cast<int>(SendMessageA(lstClients, LVM_GETITEMCOUNT, 0, 0));
}

// Adds the row at the end: with three rows present, RowCount gives 3, the next free index. The
// insert sets only the address; the other two texts need an existing row and follow one by one.
void TfrmMain::AppendRow(const std::string& address, const std::string& panelType,
                         const std::string& tag) {
    LVITEMA item{};
    item.mask = LVIF_TEXT;
    item.iItem = RowCount();
    item.pszText = const_cast<char*>(address.c_str());
    const int row = static_cast<int>(
        SendMessageA(lstClients, LVM_INSERTITEMA, 0, reinterpret_cast<LPARAM>(&item)));
    int sub = 1;
    for (const std::string* text : {&panelType, &tag}) {
        LVITEMA cell{};
        cell.iSubItem = sub++;
        cell.pszText = const_cast<char*>(text->c_str());
        SendMessageA(lstClients, LVM_SETITEMTEXTA, row, reinterpret_cast<LPARAM>(&cell));
    }
}

// Reads the hidden third column. The buffer holds 255 characters and the terminator, so a longer
// tag would come back cut; being zeroed, it gives an empty string when nothing is copied.
std::string TfrmMain::RowTag(int row) const {
    char text[256] = {};
    LVITEMA cell{};
    cell.iSubItem = 2;
    cell.pszText = text;
    cell.cchTextMax = sizeof text;
    SendMessageA(lstClients, LVM_GETITEMTEXTA, row, reinterpret_cast<LPARAM>(&cell));
    return text;
}

// Rows below move up by one: after row 1 of 0, 1, 2 is deleted, the old row 2 is row 1. Indexes a
// caller noted earlier are then out of date.
void TfrmMain::DeleteRow(int row) {
    SendMessageA(lstClients, LVM_DELETEITEM, row, 0);
}

}  // namespace kelvo::win32
