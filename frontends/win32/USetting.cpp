/*
 * Builds the settings window once in Win32 calls and lends it to the rules object as its view.
 * Clicks travel from WindowProc through HandleMessage to rules_, which reads and changes the
 * controls through the ISettingsView methods at the end. The handle arrays filled by BuildForm,
 * indexed by panel kind, tie the two directions together, so the form must be built before the
 * rules touch the view. ShowModal runs a nested message loop for as long as shown_ is true;
 * closing only clears that flag, and the window stays alive for the next showing until the
 * destructor runs.
 */
#include "frontends/win32/USetting.h"

#include <commctrl.h>

#include <algorithm>

#include "frontends/win32/UControls.h"
#include "frontends/win32/ULook.h"
#include "settings/USettingLayout.h"

namespace kelvo::win32 {

namespace {

constexpr int kClientWidth = SettingDialogArea().Width;
constexpr int kClientHeight = SettingDialogArea().Height;
constexpr DWORD kStyle = WS_POPUP | WS_CAPTION | WS_SYSMENU;

// The flag is set only when registration succeeds, so a failed attempt is tried again by the next
// form. Later forms share the class, with the icon given by the first successful call.
void RegisterOnce(HINSTANCE instance, WNDPROC proc, HICON icon) {
    static bool registered = false;
    if (registered)
        return;
    WNDCLASSA cls{};
    cls.lpfnWndProc = proc;
    cls.hInstance = instance;
    cls.hIcon = icon;
    cls.hCursor = LoadCursor(nullptr, IDC_ARROW);
    // Win32 takes a system colour index plus one in place of a brush, which keeps index 0 distinct
    // from a null brush.
    cls.hbrBackground = reinterpret_cast<HBRUSH>(COLOR_BTNFACE + 1);
    cls.lpszClassName = kSettingsClass;
    registered = RegisterClassA(&cls) != 0;
}

}  // namespace

// The rules get a reference to this object before any window exists; they are usable as a view
// only after BuildForm has filled the handles. The class must be registered before BuildForm
// creates a window of it.
TfrmSet::TfrmSet(TApplication& app, HWND owner, std::function<std::string()> path)
    : app_(app), owner_(owner), rules_(*this, std::move(path)) {
    RegisterOnce(app.Instance(), WindowProc, app.Icon());
    BuildForm();
}

// The window goes first, while the members its last messages reach through HandleMessage are still
// alive and before the icons its buttons show are destroyed. The tooltip window is owned by it and
// goes with it.
TfrmSet::~TfrmSet() {
    if (handle_)
        DestroyWindow(handle_);
    if (saveIcon_)
        DestroyIcon(saveIcon_);
    if (cancelIcon_)
        DestroyIcon(cancelIcon_);
}

// Binds the window to its object: the `this` passed to CreateWindowExA arrives with WM_NCCREATE
// and is kept in the user data for later messages.
LRESULT CALLBACK TfrmSet::WindowProc(HWND window, UINT message, WPARAM wParam, LPARAM lParam) {
    if (message == WM_NCCREATE) {
        auto* create = reinterpret_cast<CREATESTRUCTA*>(lParam);
        SetWindowLongPtrA(window, GWLP_USERDATA,
                          reinterpret_cast<LONG_PTR>(create->lpCreateParams));
        // Set here rather than from CreateWindowExA's result, because HandleMessage already passes
        // handle_ on while that call is still running.
        static_cast<TfrmSet*>(create->lpCreateParams)->handle_ = window;
    }
    auto* self = reinterpret_cast<TfrmSet*>(GetWindowLongPtrA(window, GWLP_USERDATA));
    // Some messages, such as WM_GETMINMAXINFO, come before WM_NCCREATE, when no object is bound
    // yet.
    if (self == nullptr)
        return DefWindowProcA(window, message, wParam, lParam);
    return self->HandleMessage(message, wParam, lParam);
}

LRESULT TfrmSet::HandleMessage(UINT message, WPARAM wParam, LPARAM lParam) {
    switch (message) {
        case WM_COMMAND: {
            const int id = LOWORD(wParam);
            // Edits report through WM_COMMAND too, with non-zero codes such as EN_CHANGE; those go
            // to the default handling. BN_CLICKED is 0.
            if (HIWORD(wParam) != BN_CLICKED)
                break;
            if (id == kIdSetBtSet) {
                btSetClick();
                return 0;
            }
            if (id == kIdSetBtClose) {
                btCloseClick();
                return 0;
            }
            for (const auto& row : PanelCatalogue) {
                if (id == KindCheckId(row.Kind)) {
                    // An automatic check box has already flipped when its click arrives, so Ticked
                    // returns the new state here.
                    rules_.CheckBoxClick(row.Kind);
                    return 0;
                }
            }
            return 0;  // Enter and Esc as a dialog sends them: the form has no default buttons
        }
        case WM_CLOSE:
            // Not passed to DefWindowProcA, which would destroy the window and leave the stored
            // handles dangling.
            btCloseClick();
            return 0;
        default:
            break;
    }
    return DefWindowProcA(handle_, message, wParam, lParam);
}

HWND TfrmSet::AddControl(const char* cls, const char* text, DWORD style, int id, int left, int top,
                         int width, int height, DWORD exStyle) {
    return win32::AddControl(handle_, app_.Instance(), cls, text, style, id, left, top, width,
                             height, exStyle);
}

void TfrmSet::AddHint(HWND control, const char* text) {
    win32::AddHint(tooltips_, handle_, control, text);
}

void TfrmSet::BuildForm() {
    RECT frame{0, 0, kClientWidth, kClientHeight};
    // Grows the rectangle from client size to window size. Its left and top become negative, hence
    // the subtractions when the window is created.
    AdjustWindowRectEx(&frame, kStyle, FALSE, WS_EX_DLGMODALFRAME);
    CreateWindowExA(WS_EX_DLGMODALFRAME, kSettingsClass, kSettingsCaption, kStyle, CW_USEDEFAULT,
                    CW_USEDEFAULT, frame.right - frame.left, frame.bottom - frame.top, owner_,
                    nullptr, app_.Instance(), this);
    tooltips_ = CreateWindowExA(WS_EX_TOPMOST, TOOLTIPS_CLASSA, nullptr, WS_POPUP | TTS_ALWAYSTIP,
                                CW_USEDEFAULT, CW_USEDEFAULT, CW_USEDEFAULT, CW_USEDEFAULT, handle_,
                                nullptr, app_.Instance(), nullptr);

    // Controls are made in tab order: the kinds' boxes, each with its check box and then its
    // edit, and the buttons' box after the sixth kind.
    int placed = 0;
    for (const TKindPlace& place : kKindPlaces) {
        // Compares the count before the increment: with a value of 6, the test holds as the
        // seventh kind is reached, so the buttons come between the sixth and the seventh.
        if (placed++ == kButtonsAfter) {
            AddControl(WC_BUTTONA, "", BS_GROUPBOX, kIdGroupBox7, kButtonsBox.Left, kButtonsBox.Top,
                       kButtonsBox.Width, kButtonsBox.Height);
            // WS_GROUP starts a new arrow-key group here; CLOSE lacks it and so belongs to the
            // same group as SAVE.
            HWND save =
                AddControl(WC_BUTTONA, "SAVE", BS_PUSHBUTTON | WS_TABSTOP | WS_GROUP, kIdSetBtSet,
                           kButtonsBox.Left + kSaveButton.Left, kButtonsBox.Top + kSaveButton.Top,
                           kSaveButton.Width, kSaveButton.Height);
            HWND close =
                AddControl(WC_BUTTONA, "CLOSE", BS_PUSHBUTTON | WS_TABSTOP, kIdSetBtClose,
                           kButtonsBox.Left + kCloseButton.Left, kButtonsBox.Top + kCloseButton.Top,
                           kCloseButton.Width, kCloseButton.Height);
            // The icons stay owned by the form, since a button does not free an image set with
            // BM_SETIMAGE.
            saveIcon_ = PictureIcon(TPicture::Save, 24);
            cancelIcon_ = PictureIcon(TPicture::Cancel, 24);
            SendMessageA(save, BM_SETIMAGE, IMAGE_ICON, reinterpret_cast<LPARAM>(saveIcon_));
            SendMessageA(close, BM_SETIMAGE, IMAGE_ICON, reinterpret_cast<LPARAM>(cancelIcon_));
            AddHint(save, "Save settings");
            AddHint(close, "Closes the window");
        }
        const TPanelCatalogueRow& row = CatalogueRow(place.Kind);
        const std::string caption(row.GroupCaption);
        groups_[row.Kind] =
            AddControl(WC_BUTTONA, caption.c_str(), BS_GROUPBOX, KindGroupId(row.Kind), place.Left,
                       place.Top, kKindBoxWidth, kKindBoxHeight);
        checks_[row.Kind] =
            AddControl(WC_BUTTONA, "Enable", BS_AUTOCHECKBOX | WS_TABSTOP | WS_GROUP,
                       KindCheckId(row.Kind), place.Left + 16, place.Top + 23, 57, 17);
        HWND label = AddControl(WC_STATICA, "Port", SS_LEFT, KindLabelId(row.Kind), place.Left + 76,
                                place.Top + 25, 0, 0);
        // The label is created with no size and then made as wide as its text. A fresh device
        // context holds the system font, so the window font is selected for measuring and the old
        // one put back before release.
        HDC dc = GetDC(label);
        HGDIOBJ old = SelectObject(dc, WindowFont());
        SIZE extent{};
        GetTextExtentPoint32A(dc, "Port", 4, &extent);
        SelectObject(dc, old);
        ReleaseDC(label, dc);
        SetWindowPos(label, nullptr, 0, 0, extent.cx, 13, SWP_NOMOVE | SWP_NOZORDER);
        // Flat: a single line instead of the sunken 3-D edge.
        edits_[row.Kind] =
            AddControl(WC_EDITA, "", ES_AUTOHSCROLL | WS_TABSTOP | WS_BORDER, KindEditId(row.Kind),
                       place.Left + 100, place.Top + 23, 41, 19);
        // Five characters are enough for the highest port, 65535. The limit applies to typing, not
        // to text set by SetPortText.
        SendMessageA(edits_[row.Kind], EM_LIMITTEXT, 5, 0);
        // Ports start disabled, matching the unticked boxes, until the rules call SetPortEnabled.
        EnableWindow(edits_[row.Kind], FALSE);
    }
    // Along the bottom, placed here rather than by the bar itself.
    HWND status =
        AddControl(STATUSCLASSNAMEA, "", CCS_NORESIZE | CCS_NOPARENTALIGN, kIdSetStatusBar1, 0,
                   kClientHeight - kStatusBarHeight, kClientWidth, kStatusBarHeight);
    // These are right edges, not widths: the first part spans 0 to 80 and the second 80 to 130.
    const int parts[2] = {80, 130};
    SendMessageA(status, SB_SETPARTS, 2, reinterpret_cast<LPARAM>(parts));
}

void TfrmSet::ShowModal() {
    // Centred on the owner, as the dialog opens.
    RECT ownerRect{}, own{};
    GetWindowRect(owner_, &ownerRect);
    GetWindowRect(handle_, &own);
    const int width = own.right - own.left, height = own.bottom - own.top;
    // The midpoint of the owner less half the dialog: an owner from 100 to 900 and a width of 300
    // give (1000 - 300) / 2 = 350.
    int left = (ownerRect.left + ownerRect.right - width) / 2;
    int top = (ownerRect.top + ownerRect.bottom - height) / 2;
    RECT work{};
    SystemParametersInfoA(SPI_GETWORKAREA, 0, &work, 0);
    // The lower bound is applied last, so a dialog larger than the work area keeps its left and
    // top edges, and with them the caption, in view.
    left = std::max<int>(work.left, std::min<int>(left, work.right - width));
    top = std::max<int>(work.top, std::min<int>(top, work.bottom - height));
    SetWindowPos(handle_, HWND_TOP, left, top, 0, 0, SWP_NOSIZE);

    // EnableWindow returns non-zero if the window was already disabled. Remembering this keeps an
    // owner that was disabled beforehand from being enabled on the way out.
    const bool ownerWasEnabled = !EnableWindow(owner_, FALSE);
    shown_ = true;
    ShowWindow(handle_, SW_SHOW);
    Trace("settings shown");
    rules_.FormShow();
    MSG msg;
    while (shown_) {
        // The null window filter takes messages for every window of this thread, not just the
        // dialog's.
        const BOOL got = GetMessageA(&msg, nullptr, 0, 0);
        if (got == 0 || got == -1) {
            // The program is ending: leave the dialog and let the main loop see the request.
            PostQuitMessage(got == 0 ? static_cast<int>(msg.wParam) : 1);
            break;
        }
        // Handles Tab and the arrow keys, and dispatches what it accepts, so such a message must
        // not be dispatched a second time.
        if (IsDialogMessageA(handle_, &msg))
            continue;
        TranslateMessage(&msg);
        DispatchMessageA(&msg);
    }
    // The owner is enabled before the dialog hides, so the activation goes back to it.
    if (ownerWasEnabled)
        EnableWindow(owner_, TRUE);
    ShowWindow(handle_, SW_HIDE);
    // Still true when the loop was left by the break.
    shown_ = false;
    Trace("settings closed");
}

void TfrmSet::btSetClick() {
    rules_.Save();
}

// Runs inside a dispatched message; the loop in ShowModal sees the flag when that dispatch
// returns, and does the hiding itself.
void TfrmSet::btCloseClick() {
    shown_ = false;
}

bool TfrmSet::Ticked(TPanelKind kind) const {
    return SendMessageA(checks_[kind], BM_GETCHECK, 0, 0) == BST_CHECKED;
}

// BM_SETCHECK sends no BN_CLICKED, so this does not lead back into CheckBoxClick; the port's
// enabled state has to be set separately.
void TfrmSet::SetTicked(TPanelKind kind, bool ticked) {
    SendMessageA(checks_[kind], BM_SETCHECK, ticked ? BST_CHECKED : BST_UNCHECKED, 0);
}

void TfrmSet::SetPortEnabled(TPanelKind kind, bool enabled) {
    EnableWindow(edits_[kind], enabled ? TRUE : FALSE);
}

// Returns the raw text, unchecked and cut at 63 characters; an empty edit gives an empty string.
std::string TfrmSet::PortText(TPanelKind kind) const {
    char text[64] = {};
    GetWindowTextA(edits_[kind], text, sizeof text);
    return text;
}

void TfrmSet::SetPortText(TPanelKind kind, const std::string& text) {
    SetWindowTextA(edits_[kind], text.c_str());
}

// A disabled edit cannot take the keyboard focus, so the port has to be enabled first.
void TfrmSet::FocusPort(TPanelKind kind) {
    SetFocus(edits_[kind]);
}

void TfrmSet::FocusFirstGroup() {
    // The box itself takes the focus, so the dialog opens with no control marked; Tab goes on
    // from there to the first check box.
    SetFocus(groups_[pkEngine]);
}

// Blocks until the user answers, with the dialog disabled as the box's owner; the trace is written
// first so that it precedes the wait.
void TfrmSet::ShowInformation(const std::string& text) {
    Trace("information: " + text);
    MessageBoxA(handle_, text.c_str(), app_.Title().c_str(), MB_OK | MB_ICONINFORMATION);
}

void TfrmSet::ShowError(const std::string& text) {
    Trace("error: " + text);
    MessageBoxA(handle_, text.c_str(), app_.Title().c_str(), MB_OK | MB_ICONERROR);
}

}  // namespace kelvo::win32
