// Window messages, global atoms and named shared memory with the Win32 names and meanings the
// simulator link is written against, plus the few calls the simulator's side needs.
//
// On Windows this header hands over to the real API. On Linux the calls are our own: every object
// lives in a private per-user runtime directory (see IpcRuntime.h). A window is a Unix-domain
// socket served by the process that hosts it, a registered message id is derived from its name, an
// atom is a line of a table file, a named mapping is a file mapped shared.
//
// Threads: every function may be called from any thread. Last-error values are per thread.
#pragma once

#ifdef _WIN32
#include <windows.h>

namespace kelvo {

// Not Win32; see the Linux declarations below.
SIZE_T ViewSize(LPCVOID base);
bool MappingIsCurrent(HANDLE mapping);

// Whether a mapping that the simulator's side holds open keeps its name in use after the creator
// closed it. On Windows it does, so a client that closes its link and opens it again would find
// its own name taken (code 5): the simulator's side must let a client's mapping go after every
// message.
inline constexpr bool kMappingHeldKeepsName = true;

}  // namespace kelvo

#else

#include <cstddef>
#include <cstdint>

namespace kelvo {

using BOOL = int;
using UINT = std::uint32_t;
using DWORD = std::uint32_t;
using ATOM = std::uint16_t;
using WPARAM = std::uintptr_t;
using LPARAM = std::intptr_t;
using LRESULT = std::intptr_t;
using DWORD_PTR = std::uintptr_t;
using PDWORD_PTR = DWORD_PTR*;
using SIZE_T = std::size_t;
using LPCSTR = const char*;
using LPSTR = char*;
using LPVOID = void*;
using LPCVOID = const void*;
using HANDLE = void*;
struct HWND__;
using HWND = HWND__*;

inline constexpr BOOL FALSE = 0;
inline constexpr BOOL TRUE = 1;

// A handle value with all bits set: "no file" for CreateFileMappingA (backed by the system).
inline HANDLE const INVALID_HANDLE_VALUE = reinterpret_cast<HANDLE>(~std::uintptr_t{0});

inline constexpr DWORD ERROR_SUCCESS = 0;
inline constexpr DWORD ERROR_FILE_NOT_FOUND = 2;
inline constexpr DWORD ERROR_PATH_NOT_FOUND = 3;
inline constexpr DWORD ERROR_ACCESS_DENIED = 5;
inline constexpr DWORD ERROR_INVALID_HANDLE = 6;
inline constexpr DWORD ERROR_NOT_ENOUGH_MEMORY = 8;
inline constexpr DWORD ERROR_INVALID_PARAMETER = 87;
inline constexpr DWORD ERROR_ALREADY_EXISTS = 183;
inline constexpr DWORD ERROR_INVALID_ADDRESS = 487;
inline constexpr DWORD ERROR_INVALID_WINDOW_HANDLE = 1400;
inline constexpr DWORD ERROR_TIMEOUT = 1460;  // never set here: a time-out leaves last error 0

inline constexpr DWORD PAGE_READONLY = 0x02;
inline constexpr DWORD PAGE_READWRITE = 0x04;
inline constexpr DWORD FILE_MAP_WRITE = 0x0002;
inline constexpr DWORD FILE_MAP_READ = 0x0004;
inline constexpr DWORD FILE_MAP_ALL_ACCESS = 0x000F001F;

inline constexpr UINT SMTO_NORMAL = 0x0000;
inline constexpr UINT SMTO_BLOCK = 0x0001;

DWORD GetLastError();
void SetLastError(DWORD errorCode);
DWORD GetCurrentProcessId();
void Sleep(DWORD milliseconds);

// Finds the live window of a class (matched without regard to case). Only top-level windows
// without a title are known here: parent, childAfter and windowName must be null. A window whose
// host has died, or that does not greet within a second, is not found. Null when none.
HWND FindWindowExA(HWND parent, HWND childAfter, LPCSTR className, LPCSTR windowName);

// Message id for a name, the same in every process (0xC000..0xFFFF, case-insensitive name);
// 0 for an empty name.
UINT RegisterWindowMessageA(LPCSTR name);

// Sends a message and waits for its answer. Returns non-zero with the answer in *result, or 0:
// with last error 0 when the window did not answer within timeoutMs, with a non-zero last error
// when the window is gone or the handle is not a window. An answer that arrives too late is
// dropped and never taken for a later message's answer. The calling thread only waits (as with
// SMTO_BLOCK, whatever the flags).
LRESULT SendMessageTimeoutA(HWND window, UINT message, WPARAM wParam, LPARAM lParam, UINT flags,
                            UINT timeoutMs, PDWORD_PTR result);

// Global string atoms (0xC000..0xFFFF), shared by every process of the runtime directory and
// reference counted per process; names are matched without regard to case, 1 to 255 bytes.
ATOM GlobalAddAtomA(LPCSTR name);
ATOM GlobalDeleteAtom(ATOM atom);  // 0 on success, the atom when it was not found
UINT GlobalGetAtomNameA(ATOM atom, LPSTR buffer, int size);  // length copied; 0 when unknown

// Named shared memory. Only system-backed mappings (file = INVALID_HANDLE_VALUE) with a name.
// When the name is held by a live creator, the existing mapping is returned with last error
// ERROR_ALREADY_EXISTS. The creator's CloseHandle removes the name; a name left by a creator that
// died is taken over by the next creator.
HANDLE CreateFileMappingA(HANDLE file, void* securityAttributes, DWORD protect,
                          DWORD maximumSizeHigh, DWORD maximumSizeLow, LPCSTR name);
HANDLE OpenFileMappingA(DWORD desiredAccess, BOOL inheritHandle, LPCSTR name);
LPVOID MapViewOfFile(HANDLE mapping, DWORD desiredAccess, DWORD offsetHigh, DWORD offsetLow,
                     SIZE_T bytes);  // only offset 0; 0 bytes maps the whole mapping
BOOL UnmapViewOfFile(LPCVOID base);
BOOL CloseHandle(HANDLE handle);

// Not Win32: the size of a view made by MapViewOfFile (0 when unknown), and whether an opened
// mapping is still the one its name refers to (false once its creator closed it or died and the
// name was taken over). The simulator side keeps a mapping open across messages with these.
SIZE_T ViewSize(LPCVOID base);
bool MappingIsCurrent(HANDLE mapping);
inline constexpr bool kMappingHeldKeepsName = false;  // the name goes with the creator's close

}  // namespace kelvo

#endif
