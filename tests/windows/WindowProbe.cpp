// kelvo-winprobe: looks at a running KELVOServer.exe from outside, through the Win32 calls any
// program can make (FindWindow, GetDlgItem, GetWindowText, IsWindowVisible, list-view messages
// with memory in the server's process, posted clicks and commands). The window tests under Wine
// run it once per question: kelvo-winprobe COMMAND [ARGS...]; it prints one line "=> ANSWER".
//
//   text ID | title | visible | rows | row N | ids
//   post MESSAGE WPARAM LPARAM | click ID
//   box MS | boxpress ID                     (the message box of the server's main thread)
//   menukeys VK...                           (keys to the open tray menu)
//   dlg MS | dlgstate | dlgset KIND TEXT | dlgtype KIND TEXT | dlgclick ID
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

// A cell of the server's list view: the item record and the text buffer live in the server's
// process, as the list view reads and writes them there.
std::string ListCell(HWND list, int row, int column) {
    DWORD pid = 0;
    GetWindowThreadProcessId(list, &pid);
    HANDLE process =
        OpenProcess(PROCESS_VM_OPERATION | PROCESS_VM_READ | PROCESS_VM_WRITE, FALSE, pid);
    if (!process)
        return "<no access>";
    const SIZE_T textSize = 256;
    auto* remote = static_cast<char*>(
        VirtualAllocEx(process, nullptr, sizeof(LVITEMA) + textSize, MEM_COMMIT, PAGE_READWRITE));
    std::string result = "<no memory>";
    if (remote) {
        LVITEMA item{};
        item.iSubItem = column;
        item.pszText = remote + sizeof(LVITEMA);
        item.cchTextMax = textSize;
        WriteProcessMemory(process, remote, &item, sizeof item, nullptr);
        SendMessageA(list, LVM_GETITEMTEXTA, row, reinterpret_cast<LPARAM>(remote));
        char text[textSize] = {};
        ReadProcessMemory(process, remote + sizeof(LVITEMA), text, textSize - 1, nullptr);
        result = text;
        VirtualFreeEx(process, remote, 0, MEM_RELEASE);
    }
    CloseHandle(process);
    return result;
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
