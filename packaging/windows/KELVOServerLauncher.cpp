// KELVOServerLauncher: what the Start-menu entry "KELVO Server" starts.
//
// The server keeps its settings file, KELVOServer.INI, in its current directory, and the
// installation folder under Program Files is not writable for users. So the launcher makes the
// user's own folder, %LOCALAPPDATA%\KELVO Server, and starts the server there. The folder is
// looked up when a user starts it, not when the installer ran, so the one shortcut installed for
// all users gives each of them a folder of their own (a shortcut's start-in field is fixed at
// install time and names no folder that every user has).
//
// The server itself listens on no port without a settings file. So that a first start serves, the
// launcher writes one with all nine panel kinds enabled on their default ports, and the live
// port's section with its defaults (read only), when the user's folder has none; from then on the
// file is the user's (the SETTINGS dialog changes the kinds and keeps the rest).
//
// The launcher has no window. It waits for the server and ends with the server's exit code, and
// the server ends with it (a job that kills on close): whoever started the launcher holds the
// server's whole life, as with the server itself. Its arguments go to the server unchanged.
#include <shlobj.h>
#include <windows.h>

#include <string>

#include "settings/LiveSettings.h"
#include "settings/PanelCatalogue.h"

#ifndef KELVO_SERVER_PROGRAM
#error "KELVO_SERVER_PROGRAM names the server's file, beside the launcher"
#endif

namespace {

using kelvo::PanelCatalogue;
using kelvo::TPanelCatalogueRow;

constexpr const wchar_t* kFolderName = L"KELVO Server";
constexpr const wchar_t* kSettingsName = L"KELVOServer.INI";

// The system's text for an error code, without its line break.
std::wstring SystemMessage(DWORD code) {
    wchar_t* text = nullptr;
    const DWORD length = FormatMessageW(
        FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
        nullptr, code, 0, reinterpret_cast<wchar_t*>(&text), 0, nullptr);
    std::wstring message =
        length > 0 ? std::wstring(text, length) : L"error " + std::to_wstring(code);
    if (text != nullptr)
        LocalFree(text);
    while (!message.empty() && (message.back() == L'\n' || message.back() == L'\r'))
        message.pop_back();
    return message;
}

// Started from the Start menu there is nobody to read an error but the user: a message box. Started
// with an error output (a console, a script), the text goes there as well, in UTF-8.
int Fail(const std::wstring& what, DWORD code) {
    const std::wstring text =
        L"KELVO Server could not be started.\n\n" + what + L"\n" + SystemMessage(code);
    const HANDLE error = GetStdHandle(STD_ERROR_HANDLE);
    if (error != nullptr && error != INVALID_HANDLE_VALUE) {
        const std::wstring line =
            L"KELVOServerLauncher: " + what + L" " + SystemMessage(code) + L"\n";
        const int size = WideCharToMultiByte(
            CP_UTF8, 0, line.c_str(), static_cast<int>(line.size()), nullptr, 0, nullptr, nullptr);
        std::string bytes(static_cast<std::size_t>(size > 0 ? size : 0), '\0');
        if (size > 0 && WideCharToMultiByte(CP_UTF8, 0, line.c_str(), static_cast<int>(line.size()),
                                            bytes.data(), size, nullptr, nullptr) == size) {
            DWORD written = 0;
            WriteFile(error, bytes.data(), static_cast<DWORD>(bytes.size()), &written, nullptr);
        }
    }
    MessageBoxW(nullptr, text.c_str(), L"KELVO Server", MB_OK | MB_ICONERROR);
    return 1;
}

// The folder this program lies in, with a trailing backslash.
bool OwnFolder(std::wstring& folder) {
    std::wstring path(MAX_PATH, L'\0');
    for (;;) {
        const DWORD length =
            GetModuleFileNameW(nullptr, path.data(), static_cast<DWORD>(path.size()));
        if (length == 0)
            return false;
        if (length < path.size()) {
            path.resize(length);
            break;
        }
        path.resize(path.size() * 2);  // truncated: a longer path than MAX_PATH
    }
    folder = path.substr(0, path.find_last_of(L'\\') + 1);
    return true;
}

// The user's local application-data folder (not roaming: the settings name ports of this
// computer).
bool LocalAppData(std::wstring& folder) {
    wchar_t* path = nullptr;
    const bool found = SUCCEEDED(SHGetKnownFolderPath(FOLDERID_LocalAppData, 0, nullptr, &path));
    if (found)
        folder = path;
    CoTaskMemFree(path);
    return found;
}

// Every kind enabled on its default port, in the order of the kinds, then the live port with its
// defaults written out (so that a user sees which keys there are), with Windows line ends.
std::string DefaultSettings() {
    std::string text;
    for (const TPanelCatalogueRow& row : PanelCatalogue) {
        text += "[" + std::string(row.Section) +
                "]\r\nENABLE=Y\r\nPORT=" + std::string(row.DefaultPort) + "\r\n";
    }
    text += "[" + std::string(kelvo::kLiveSection) +
            "]\r\nENABLE=Y\r\nPORT=" + std::to_string(kelvo::kLiveDefaultPort) +
            "\r\nWRITE=N\r\nWRITEFROM=" + kelvo::kLiveDefaultWriteFrom + "\r\nWRITABLE=\r\n";
    return text;
}

// Writes the default settings file into the folder unless one is there. It is written under
// another name and moved into place, so that a start cut short never leaves half a file.
bool WriteDefaultSettings(const std::wstring& folder, DWORD& error) {
    const std::wstring path = folder + L"\\" + kSettingsName;
    if (GetFileAttributesW(path.c_str()) != INVALID_FILE_ATTRIBUTES)
        return true;
    const std::wstring part = path + L".new";
    const HANDLE file = CreateFileW(part.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS,
                                    FILE_ATTRIBUTE_NORMAL, nullptr);
    if (file == INVALID_HANDLE_VALUE) {
        error = GetLastError();
        return false;
    }
    const std::string text = DefaultSettings();
    DWORD written = 0;
    const bool wrote =
        WriteFile(file, text.data(), static_cast<DWORD>(text.size()), &written, nullptr) != FALSE &&
        written == text.size();
    error = GetLastError();
    CloseHandle(file);
    // Another start may have put its file in place meanwhile: that one is kept.
    if (!wrote || !MoveFileExW(part.c_str(), path.c_str(), 0)) {
        if (wrote)
            error = GetLastError();
        DeleteFileW(part.c_str());
        return GetFileAttributesW(path.c_str()) != INVALID_FILE_ATTRIBUTES;
    }
    return true;
}

// What follows the program's own name on the command line, as the C runtime splits it: a quoted
// name ends at the next quote, a plain one at the first blank.
std::wstring ArgumentsAfterProgramName(const wchar_t* commandLine) {
    const wchar_t* p = commandLine;
    if (*p == L'"') {
        ++p;
        while (*p != L'\0' && *p != L'"')
            ++p;
        if (*p == L'"')
            ++p;
    } else {
        while (*p != L'\0' && *p != L' ' && *p != L'\t')
            ++p;
    }
    return p;
}

// An inheritable copy of a standard handle, or none: a launcher started from a console or with
// redirected output passes it on, one started from the Start menu has none.
HANDLE InheritableStdHandle(DWORD which) {
    const HANDLE handle = GetStdHandle(which);
    HANDLE copy = nullptr;
    if (handle == nullptr || handle == INVALID_HANDLE_VALUE ||
        !DuplicateHandle(GetCurrentProcess(), handle, GetCurrentProcess(), &copy, 0, TRUE,
                         DUPLICATE_SAME_ACCESS))
        return nullptr;
    return copy;
}

int Run() {
    std::wstring programFolder;
    if (!OwnFolder(programFolder))
        return Fail(L"The launcher's own folder is unknown.", GetLastError());
    std::wstring userFolder;
    if (!LocalAppData(userFolder))
        return Fail(L"The local application data folder is unknown.", ERROR_PATH_NOT_FOUND);
    userFolder += L'\\';
    userFolder += kFolderName;
    if (!CreateDirectoryW(userFolder.c_str(), nullptr) && GetLastError() != ERROR_ALREADY_EXISTS)
        return Fail(L"Cannot make the folder " + userFolder + L".", GetLastError());
    DWORD settingsError = 0;
    if (!WriteDefaultSettings(userFolder, settingsError))
        return Fail(L"Cannot write the settings file in " + userFolder + L".", settingsError);

    const std::wstring server = programFolder + KELVO_SERVER_PROGRAM;
    std::wstring commandLine =
        L"\"" + server + L"\"" + ArgumentsAfterProgramName(GetCommandLineW());

    STARTUPINFOW startup{};
    startup.cb = sizeof startup;
    const HANDLE input = InheritableStdHandle(STD_INPUT_HANDLE);
    const HANDLE output = InheritableStdHandle(STD_OUTPUT_HANDLE);
    const HANDLE error = InheritableStdHandle(STD_ERROR_HANDLE);
    const bool passHandles = output != nullptr || error != nullptr;
    if (passHandles) {
        startup.dwFlags = STARTF_USESTDHANDLES;
        startup.hStdInput = input;
        startup.hStdOutput = output;
        startup.hStdError = error;
    }

    // The job ends the server when the launcher ends, however it ends. Where the launcher already
    // runs in a job that allows no other (Windows 7), the server simply runs without one.
    const HANDLE job = CreateJobObjectW(nullptr, nullptr);
    if (job != nullptr) {
        JOBOBJECT_EXTENDED_LIMIT_INFORMATION limits{};
        limits.BasicLimitInformation.LimitFlags = JOB_OBJECT_LIMIT_KILL_ON_JOB_CLOSE;
        SetInformationJobObject(job, JobObjectExtendedLimitInformation, &limits, sizeof limits);
    }

    PROCESS_INFORMATION process{};
    if (!CreateProcessW(server.c_str(), commandLine.data(), nullptr, nullptr,
                        passHandles ? TRUE : FALSE, CREATE_SUSPENDED, nullptr, userFolder.c_str(),
                        &startup, &process))
        return Fail(L"Cannot start " + server + L".", GetLastError());
    if (job != nullptr)
        AssignProcessToJobObject(job, process.hProcess);
    ResumeThread(process.hThread);
    CloseHandle(process.hThread);
    for (HANDLE handle : {input, output, error}) {
        if (handle != nullptr)
            CloseHandle(handle);
    }

    WaitForSingleObject(process.hProcess, INFINITE);
    DWORD exitCode = 1;
    GetExitCodeProcess(process.hProcess, &exitCode);
    CloseHandle(process.hProcess);
    return static_cast<int>(exitCode);
}

}  // namespace

int WINAPI WinMain(HINSTANCE, HINSTANCE, LPSTR, int) {
    return Run();
}
