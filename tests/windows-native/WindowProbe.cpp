// kelvo-winprobe: looks at a running KELVOServer.exe from outside, through the Win32 calls any
// program can make (FindWindow, GetDlgItem, GetWindowText, IsWindowVisible, list-view messages
// with memory in the server's process, posted clicks and commands). The window tests under Wine
// run it once per question: kelvo-winprobe COMMAND [ARGS...]; it prints one line "=> ANSWER".
//
//   text ID | title | visible | rows | row N | ids | layout | listinfo | hints
//   post MESSAGE WPARAM LPARAM | click ID
//   box MS | boxpress ID                     (the message box of the server's main thread)
//   menukeys VK...                           (keys to the open tray menu)
//   dlg MS | dlgstate | dlgset KIND TEXT | dlgtype KIND TEXT | dlgclick ID
//   dlglayout | dlghints | dlgtaborder
//   shot FILE | dlgshot FILE                 (the window as the screen shows it, a PPM picture)
//
// The waits (box, dlg) look every few milliseconds until their deadline: a window of another
// process gives no event to wait on.
#include <windows.h>

#include <commctrl.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "frontends/win32/UControls.h"

namespace {

using namespace kelvo;
using namespace kelvo::win32;

HWND MainWindow() {
    return FindWindowA(kMainWindowClass, nullptr);
}

// GetWindowText reads a control of another process only from its caption record, which an edit
// does not keep up to date; a control is asked with WM_GETTEXT, which the system carries across.
std::string Text(HWND window) {
    char text[1024] = {};
    if (!window)
        return text;
    if (GetWindowLongPtrA(window, GWL_STYLE) & WS_CHILD) {
        DWORD_PTR copied = 0;
        SendMessageTimeoutA(window, WM_GETTEXT, sizeof text, reinterpret_cast<LPARAM>(text),
                            SMTO_ABORTIFHUNG, 5000, &copied);
    } else {
        GetWindowTextA(window, text, sizeof text);
    }
    return text;
}

struct TFound {
    HWND window = nullptr;
    const char* cls = nullptr;
};

BOOL CALLBACK FindByClass(HWND window, LPARAM param) {
    auto* found = reinterpret_cast<TFound*>(param);
    char cls[64] = {};
    GetClassNameA(window, cls, sizeof cls);
    if (std::strcmp(cls, found->cls) == 0 && IsWindowVisible(window)) {
        found->window = window;
        return FALSE;
    }
    return TRUE;
}

// A shown top-level window of the class on the server's main thread, waited for up to `ms`.
HWND WaitThreadWindow(const char* cls, int ms) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    for (;;) {
        if (HWND main = MainWindow()) {
            TFound found{nullptr, cls};
            EnumThreadWindows(GetWindowThreadProcessId(main, nullptr), FindByClass,
                              reinterpret_cast<LPARAM>(&found));
            if (found.window)
                return found.window;
        }
        if (std::chrono::steady_clock::now() >= deadline)
            return nullptr;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
}

// A block of memory in the process that owns a window, for the messages whose argument points to a
// record the control reads or fills: the record must live where the control runs.
class TRemote {
  public:
    TRemote(HWND window, SIZE_T size) {
        DWORD pid = 0;
        GetWindowThreadProcessId(window, &pid);
        process_ =
            OpenProcess(PROCESS_VM_OPERATION | PROCESS_VM_READ | PROCESS_VM_WRITE, FALSE, pid);
        if (process_)
            base_ = static_cast<char*>(
                VirtualAllocEx(process_, nullptr, size, MEM_COMMIT, PAGE_READWRITE));
    }
    ~TRemote() {
        if (base_)
            VirtualFreeEx(process_, base_, 0, MEM_RELEASE);
        if (process_)
            CloseHandle(process_);
    }
    TRemote(const TRemote&) = delete;
    TRemote& operator=(const TRemote&) = delete;

    bool Valid() const { return base_ != nullptr; }
    char* At(SIZE_T offset) const { return base_ + offset; }
    void Write(SIZE_T offset, const void* data, SIZE_T size) {
        WriteProcessMemory(process_, base_ + offset, data, size, nullptr);
    }
    void Read(SIZE_T offset, void* data, SIZE_T size) {
        ReadProcessMemory(process_, base_ + offset, data, size, nullptr);
    }
    std::string Text(SIZE_T offset, SIZE_T size) {
        std::vector<char> text(size + 1, '\0');
        Read(offset, text.data(), size);
        return text.data();
    }

  private:
    HANDLE process_ = nullptr;
    char* base_ = nullptr;
};

constexpr SIZE_T kTextSize = 256;

// A cell of the server's list view.
std::string ListCell(HWND list, int row, int column) {
    TRemote remote(list, sizeof(LVITEMA) + kTextSize);
    if (!remote.Valid())
        return "<no memory>";
    LVITEMA item{};
    item.iSubItem = column;
    item.pszText = remote.At(sizeof(LVITEMA));
    item.cchTextMax = kTextSize;
    remote.Write(0, &item, sizeof item);
    SendMessageA(list, LVM_GETITEMTEXTA, row, reinterpret_cast<LPARAM>(remote.At(0)));
    return remote.Text(sizeof(LVITEMA), kTextSize - 1);
}

// The list view's columns (widths and headers), its grid lines and report style, the status bar's
// panels (right edges) and the hints of the main window's buttons.
std::string ListInfo(HWND main) {
    HWND list = GetDlgItem(main, kIdLstClients);
    std::string widths, headers;
    for (int column = 0; column < 3; ++column) {
        widths +=
            (column ? "," : "") + std::to_string(SendMessageA(list, LVM_GETCOLUMNWIDTH, column, 0));
        TRemote remote(list, sizeof(LVCOLUMNA) + kTextSize);
        LVCOLUMNA col{};
        col.mask = LVCF_TEXT;
        col.pszText = remote.At(sizeof(LVCOLUMNA));
        col.cchTextMax = kTextSize;
        remote.Write(0, &col, sizeof col);
        SendMessageA(list, LVM_GETCOLUMNA, column, reinterpret_cast<LPARAM>(remote.At(0)));
        headers += (column ? "|" : "") + remote.Text(sizeof(LVCOLUMNA), kTextSize - 1);
    }
    const auto ex = SendMessageA(list, LVM_GETEXTENDEDLISTVIEWSTYLE, 0, 0);
    const auto style = GetWindowLongPtrA(list, GWL_STYLE);
    std::string info = "cols=" + widths + " headers=" + headers +
                       " grid=" + std::to_string((ex & LVS_EX_GRIDLINES) ? 1 : 0) +
                       " report=" + std::to_string((style & LVS_TYPEMASK) == LVS_REPORT) +
                       " nosort=" + std::to_string((style & LVS_NOSORTHEADER) ? 1 : 0) +
                       " tabstop=" + std::to_string((style & WS_TABSTOP) ? 1 : 0);
    HWND status = GetDlgItem(main, kIdStatusBar1);
    TRemote parts(status, 4 * sizeof(int));
    const int count = static_cast<int>(
        SendMessageA(status, SB_GETPARTS, 4, reinterpret_cast<LPARAM>(parts.At(0))));
    int edges[4] = {};
    parts.Read(0, edges, sizeof edges);
    info += " parts=";
    for (int i = 0; i < count && i < 4; ++i)
        info += (i ? "," : "") + std::to_string(edges[i]);
    return info;
}

// The hints a window's tooltip control holds for its controls: "ID:text" each.
std::string Hints(HWND owner) {
    struct TSearch {
        HWND owner;
        std::vector<HWND> tips;
    } search{owner, {}};
    EnumThreadWindows(
        GetWindowThreadProcessId(owner, nullptr),
        [](HWND window, LPARAM param) -> BOOL {
            auto* s = reinterpret_cast<TSearch*>(param);
            char cls[64] = {};
            GetClassNameA(window, cls, sizeof cls);
            if (std::strcmp(cls, TOOLTIPS_CLASSA) == 0 && GetWindow(window, GW_OWNER) == s->owner)
                s->tips.push_back(window);
            return TRUE;
        },
        reinterpret_cast<LPARAM>(&search));
    std::string hints;
    for (HWND tip : search.tips) {
        const int count = static_cast<int>(SendMessageA(tip, TTM_GETTOOLCOUNT, 0, 0));
        for (int i = 0; i < count; ++i) {
            TRemote remote(tip, sizeof(TTTOOLINFOA) + kTextSize);
            TTTOOLINFOA tool{};
            tool.cbSize = sizeof tool;
            tool.lpszText = remote.At(sizeof(TTTOOLINFOA));
            remote.Write(0, &tool, sizeof tool);
            SendMessageA(tip, TTM_ENUMTOOLSA, i, reinterpret_cast<LPARAM>(remote.At(0)));
            remote.Read(0, &tool, sizeof tool);
            hints += (hints.empty() ? "" : ",") +
                     std::to_string(GetDlgCtrlID(reinterpret_cast<HWND>(tool.uId))) + ":" +
                     remote.Text(sizeof(TTTOOLINFOA), kTextSize - 1);
        }
    }
    return hints;
}

// The window's client size, whether it has minimise, maximise and sizing frame, and each control
// in creation order: "ID@left,top,width,height'text'" with the place in the window's client area.
std::string Layout(HWND window) {
    RECT client{};
    GetClientRect(window, &client);
    const auto style = GetWindowLongPtrA(window, GWL_STYLE);
    std::string layout = "client=" + std::to_string(client.right) + "," +
                         std::to_string(client.bottom) +
                         " min=" + std::to_string((style & WS_MINIMIZEBOX) ? 1 : 0) +
                         " max=" + std::to_string((style & WS_MAXIMIZEBOX) ? 1 : 0) +
                         " sizing=" + std::to_string((style & WS_THICKFRAME) ? 1 : 0);
    for (HWND child = GetWindow(window, GW_CHILD); child; child = GetWindow(child, GW_HWNDNEXT)) {
        RECT r{};
        GetWindowRect(child, &r);
        MapWindowPoints(nullptr, window, reinterpret_cast<POINT*>(&r), 2);
        layout += ";" + std::to_string(GetDlgCtrlID(child)) + "@" + std::to_string(r.left) + "," +
                  std::to_string(r.top) + "," + std::to_string(r.right - r.left) + "," +
                  std::to_string(r.bottom - r.top) + "'" + Text(child) + "'";
    }
    return layout;
}

// The dialog's tab stops in order, from the first.
std::string TabOrder(HWND dlg) {
    std::string order;
    HWND first = GetNextDlgTabItem(dlg, nullptr, FALSE);
    HWND at = first;
    for (int i = 0; at && i < 64; ++i) {
        order += (order.empty() ? "" : ",") + std::to_string(GetDlgCtrlID(at));
        at = GetNextDlgTabItem(dlg, at, FALSE);
        if (at == first)
            break;
    }
    return order;
}

// The window as the screen shows it, frame included, written as a binary PPM picture.
std::string Shot(HWND window, const std::string& file) {
    RECT r{};
    GetWindowRect(window, &r);
    const int width = r.right - r.left, height = r.bottom - r.top;
    HDC screen = GetDC(nullptr);
    HDC memory = CreateCompatibleDC(screen);
    BITMAPINFO info{};
    info.bmiHeader.biSize = sizeof info.bmiHeader;
    info.bmiHeader.biWidth = width;
    info.bmiHeader.biHeight = -height;
    info.bmiHeader.biPlanes = 1;
    info.bmiHeader.biBitCount = 32;
    void* bits = nullptr;
    HBITMAP bitmap = CreateDIBSection(screen, &info, DIB_RGB_COLORS, &bits, nullptr, 0);
    HGDIOBJ old = SelectObject(memory, bitmap);
    BitBlt(memory, 0, 0, width, height, screen, r.left, r.top, SRCCOPY | CAPTUREBLT);
    GdiFlush();
    std::string result = "<cannot write>";
    if (FILE* out = std::fopen(file.c_str(), "wb")) {
        std::fprintf(out, "P6\n%d %d\n255\n", width, height);
        const auto* pixels = static_cast<const std::uint32_t*>(bits);
        for (int i = 0; i < width * height; ++i) {
            const unsigned char rgb[3] = {static_cast<unsigned char>(pixels[i] >> 16),
                                          static_cast<unsigned char>(pixels[i] >> 8),
                                          static_cast<unsigned char>(pixels[i])};
            std::fwrite(rgb, 1, 3, out);
        }
        std::fclose(out);
        result = std::to_string(width) + "x" + std::to_string(height);
    }
    SelectObject(memory, old);
    DeleteObject(bitmap);
    DeleteDC(memory);
    ReleaseDC(nullptr, screen);
    return result;
}

std::string Run(const std::vector<std::string>& a) {
    const std::string& cmd = a[0];
    HWND main = MainWindow();
    auto arg = [&a](std::size_t i) { return i < a.size() ? a[i] : std::string(); };
    auto num = [&arg](std::size_t i) { return std::strtol(arg(i).c_str(), nullptr, 0); };
    if (cmd == "title")
        return Text(FindWindowA(kApplicationClass, nullptr));
    if (!main)
        return "<no window>";
    if (cmd == "text")
        return Text(GetDlgItem(main, static_cast<int>(num(1))));
    if (cmd == "visible")
        return IsWindowVisible(main) ? "1" : "0";
    if (cmd == "rows")
        return std::to_string(
            SendMessageA(GetDlgItem(main, kIdLstClients), LVM_GETITEMCOUNT, 0, 0));
    if (cmd == "row") {
        HWND list = GetDlgItem(main, kIdLstClients);
        const int row = static_cast<int>(num(1));
        return ListCell(list, row, 0) + "|" + ListCell(list, row, 1) + "|" + ListCell(list, row, 2);
    }
    if (cmd == "shot")
        return Shot(main, arg(1));
    if (cmd == "layout")
        return Layout(main);
    if (cmd == "listinfo")
        return ListInfo(main);
    if (cmd == "hints")
        return Hints(main);
    if (cmd == "ids") {
        DWORD pid = 0;
        const DWORD tid = GetWindowThreadProcessId(main, &pid);
        return std::to_string(pid) + " " + std::to_string(tid);
    }
    if (cmd == "post")
        return PostMessageA(main, static_cast<UINT>(num(1)), static_cast<WPARAM>(num(2)),
                            static_cast<LPARAM>(num(3)))
                   ? "ok"
                   : "failed";
    if (cmd == "click")
        return PostMessageA(GetDlgItem(main, static_cast<int>(num(1))), BM_CLICK, 0, 0) ? "ok"
                                                                                        : "failed";
    if (cmd == "box") {
        HWND box = WaitThreadWindow("#32770", static_cast<int>(num(1)));
        // The message text is the box's static control 0xFFFF.
        return box ? Text(box) + "|" + Text(GetDlgItem(box, 0xFFFF)) : "<none>";
    }
    if (cmd == "boxpress") {
        HWND box = WaitThreadWindow("#32770", 5000);
        HWND button = box ? GetDlgItem(box, static_cast<int>(num(1))) : nullptr;
        return button && PostMessageA(button, BM_CLICK, 0, 0) ? "ok" : "<none>";
    }
    if (cmd == "menukeys") {
        // The tray menu's window; its loop takes the keys from the thread's queue.
        HWND menu = WaitThreadWindow("#32768", 5000);
        if (!menu)
            return "<none>";
        for (std::size_t i = 1; i < a.size(); ++i)
            PostMessageA(menu, WM_KEYDOWN, static_cast<WPARAM>(num(i)), 0);
        return "ok";
    }
    if (cmd == "dlg") {
        HWND dlg = WaitThreadWindow(kSettingsClass, static_cast<int>(num(1)));
        return dlg ? Text(dlg) : "<none>";
    }
    HWND dlg = WaitThreadWindow(kSettingsClass, 5000);
    if (!dlg)
        return "<no dialog>";
    if (cmd == "dlgstate") {
        // Per kind in catalogue order: Y or N for the check box, then the edit's text and + or -
        // for whether the edit is enabled.
        std::string state;
        for (const auto& row : PanelCatalogue) {
            const bool ticked = SendMessageA(GetDlgItem(dlg, KindCheckId(row.Kind)), BM_GETCHECK, 0,
                                             0) == BST_CHECKED;
            HWND edit = GetDlgItem(dlg, KindEditId(row.Kind));
            state += std::string(state.empty() ? "" : " ") + (ticked ? "Y" : "N") + ":" +
                     Text(edit) + ":" + (IsWindowEnabled(edit) ? "+" : "-");
        }
        return state;
    }
    if (cmd == "dlgset") {
        HWND edit = GetDlgItem(dlg, KindEditId(static_cast<TPanelKind>(num(1))));
        const std::string text = arg(2);
        SendMessageA(edit, WM_SETTEXT, 0, reinterpret_cast<LPARAM>(text.c_str()));
        return Text(edit);
    }
    if (cmd == "dlgtype") {
        // Typed as the keyboard would: character messages, which the edit's length limit sees.
        HWND edit = GetDlgItem(dlg, KindEditId(static_cast<TPanelKind>(num(1))));
        for (char c : arg(2)) {
            DWORD_PTR result = 0;
            SendMessageTimeoutA(edit, WM_CHAR, static_cast<unsigned char>(c), 1, SMTO_ABORTIFHUNG,
                                5000, &result);
        }
        return Text(edit);
    }
    if (cmd == "dlglayout")
        return Layout(dlg);
    if (cmd == "dlghints")
        return Hints(dlg);
    if (cmd == "dlgtaborder")
        return TabOrder(dlg);
    if (cmd == "dlgshot")
        return Shot(dlg, arg(1));
    if (cmd == "dlgclick")
        return PostMessageA(GetDlgItem(dlg, static_cast<int>(num(1))), BM_CLICK, 0, 0) ? "ok"
                                                                                       : "failed";
    return "<unknown command>";
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 2) {
        std::fprintf(stderr, "usage: kelvo-winprobe COMMAND [ARGS...]\n");
        return 2;
    }
    std::vector<std::string> args(argv + 1, argv + argc);
    // One line whatever the answer holds: line breaks and backslashes are escaped.
    std::string line;
    for (char c : Run(args)) {
        if (c == '\n')
            line += "\\n";
        else if (c == '\r')
            line += "\\r";
        else if (c == '\\')
            line += "\\\\";
        else
            line += c;
    }
    std::printf("=> %s\n", line.c_str());
    std::fflush(stdout);
    return 0;
}
