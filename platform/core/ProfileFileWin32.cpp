// Replacing a file in one step on Windows: write a new file beside it, then move it over the old
// one. MoveFileEx replaces in place (the rename of POSIX refuses an existing target on Windows).
#include <windows.h>

#include <cstdio>
#include <string>

#include "platform/core/ProfileFile.h"
#include "platform/core/SysUtils.h"

namespace kelvo {

namespace {

[[noreturn]] void RaiseWriteError(const std::string& path, DWORD error) {
    char text[64];
    std::snprintf(text, sizeof text, " (error %lu)", static_cast<unsigned long>(error));
    throw Exception("Unable to write to " + path + text);
}

}  // namespace

void ReplaceFileAtomically(const std::string& path, std::string_view content) {
    const std::string temp = path + ".new-" + std::to_string(GetCurrentProcessId()) + "-" +
                             std::to_string(GetCurrentThreadId());
    HANDLE file = CreateFileA(temp.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS,
                              FILE_ATTRIBUTE_NORMAL, nullptr);
    if (file == INVALID_HANDLE_VALUE) {
        RaiseWriteError(path, GetLastError());
    }
    DWORD error = ERROR_SUCCESS;
    const char* data = content.data();
    std::size_t left = content.size();
    while (left > 0 && error == ERROR_SUCCESS) {
        const DWORD chunk = left > 0x10000000 ? 0x10000000 : static_cast<DWORD>(left);
        DWORD written = 0;
        if (!WriteFile(file, data, chunk, &written, nullptr)) {
            error = GetLastError();
            break;
        }
        data += written;
        left -= written;
    }
    if (error == ERROR_SUCCESS && !FlushFileBuffers(file)) {
        error = GetLastError();
    }
    CloseHandle(file);
    if (error == ERROR_SUCCESS &&
        !MoveFileExA(temp.c_str(), path.c_str(),
                     MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH)) {
        error = GetLastError();
    }
    if (error != ERROR_SUCCESS) {
        DeleteFileA(temp.c_str());
        RaiseWriteError(path, error);
    }
}

}  // namespace kelvo
