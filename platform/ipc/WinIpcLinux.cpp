// Linux implementation of the window, atom and mapping calls (see WinIpc.h for the contract):
// what they share, and the error, process and time calls. The atoms, windows and mappings are in
// WinIpcLinuxAtoms.cpp, WinIpcLinuxWindows.cpp and WinIpcLinuxMappings.cpp.
#include <fcntl.h>
#include <sys/file.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <thread>

#include "platform/core/SysUtils.h"
#include "platform/ipc/IpcImmortal.h"
#include "platform/ipc/IpcRuntime.h"
#include "platform/ipc/WinIpc.h"
#include "platform/ipc/WinIpcLinuxState.h"

namespace kelvo {

namespace ipclinux {

namespace {

// The registry file of a runtime directory holds a change counter in its first 8 bytes, raised
// by every change of the atom table or of the set of mapping names. A process that reads the same
// counter as before knows that what it cached about atoms and names still holds, without a system
// call: the simulator checks this on every message. Every change is made before the message that
// depends on it is sent, so the receiver never sees an old counter for it.
std::uint64_t* MapChangeCounter(int fd) {
    struct stat info {};
    if (::fstat(fd, &info) != 0 || (info.st_size < static_cast<off_t>(sizeof(std::uint64_t)) &&
                                    ::ftruncate(fd, sizeof(std::uint64_t)) != 0)) {
        return nullptr;
    }
    void* counter =
        ::mmap(nullptr, sizeof(std::uint64_t), PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
    return counter == MAP_FAILED ? nullptr : static_cast<std::uint64_t*>(counter);
}

bool SameFile(const struct stat& a, const struct stat& b) {
    return a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

}  // namespace

RegistryLock::RegistryLock(const ipc::RuntimeDirectory& dir)
    : fd_(OpenIn(dir, ipc::kRegistryLockName, O_RDWR | O_CREAT)) {
    if (fd_.Valid()) {
        while (::flock(fd_.Get(), LOCK_EX) != 0 && errno == EINTR) {
        }
    }
}

void RegistryLock::Changed() {
    if (std::uint64_t* counter = MapChangeCounter(fd_.Get())) {
        std::atomic_ref<std::uint64_t>(*counter).fetch_add(1, std::memory_order_release);
        ::munmap(counter, sizeof(std::uint64_t));
    }
}

bool NameRefersTo(const ipc::RuntimeDirectory& dir, const std::string& name, int fd) {
    struct stat atName {};
    struct stat open {};
    return ::fstatat(dir.Fd(), name.c_str(), &atName, AT_SYMLINK_NOFOLLOW) == 0 &&
           ::fstat(fd, &open) == 0 && open.st_nlink > 0 && SameFile(atName, open);
}

DirPtr CheckedRuntimeDir() {
    try {
        return ipc::OpenRuntimeDir();
    } catch (const Exception&) {
        lastError = ERROR_ACCESS_DENIED;
        return nullptr;
    }
}

State& GetState() {
    static ipc::Immortal<State> state;
    return *state;
}

std::optional<std::uint64_t> ReadChangeCounter(State& state, const DirPtr& dir) {
    State::ChangeCounter& entry = state.changeCounters[IdOf(*dir)];
    if (entry.counter != nullptr && entry.dir.lock() != dir) {
        ::munmap(entry.counter, sizeof(std::uint64_t));
        entry.counter = nullptr;
    }
    if (entry.counter == nullptr) {
        UniqueFd fd(OpenIn(*dir, ipc::kRegistryLockName, O_RDWR | O_CREAT));
        entry.counter = fd.Valid() ? MapChangeCounter(fd.Get()) : nullptr;
        if (entry.counter == nullptr) {
            return std::nullopt;
        }
        entry.dir = dir;
    }
    return std::atomic_ref<std::uint64_t>(*entry.counter).load(std::memory_order_acquire);
}

}  // namespace ipclinux

using namespace ipclinux;

// ---- Errors, process, time -------------------------------------------------------------------

DWORD GetLastError() {
    return lastError;
}

void SetLastError(DWORD errorCode) {
    lastError = errorCode;
}

DWORD GetCurrentProcessId() {
    return static_cast<DWORD>(::getpid());
}

void Sleep(DWORD milliseconds) {
    std::this_thread::sleep_for(std::chrono::milliseconds(milliseconds));
}

}  // namespace kelvo
