// What the Linux window, atom and mapping calls share: the runtime directory's registry lock and
// change counter, and the process-wide state. Private to platform/ipc.
#pragma once

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>

#include "platform/ipc/IpcRuntime.h"
#include "platform/ipc/WinIpc.h"

namespace kelvo::ipclinux {

using Clock = std::chrono::steady_clock;

// What GetLastError answers on this thread.
inline thread_local DWORD lastError = ERROR_SUCCESS;

using DirPtr = std::shared_ptr<const ipc::RuntimeDirectory>;
using DirId = std::pair<dev_t, ino_t>;

inline DirId IdOf(const ipc::RuntimeDirectory& dir) {
    return {dir.Device(), dir.Inode()};
}

// Opens a file inside the runtime directory, never through a symbolic link.
inline int OpenIn(const ipc::RuntimeDirectory& dir, const std::string& name, int flags,
                  mode_t mode = 0600) {
    return ::openat(dir.Fd(), name.c_str(), flags | O_NOFOLLOW | O_CLOEXEC, mode);
}

// Owns one descriptor.
class UniqueFd {
  public:
    UniqueFd() = default;
    explicit UniqueFd(int fd) : fd_(fd) {}
    UniqueFd(UniqueFd&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
    UniqueFd& operator=(UniqueFd&& other) noexcept {
        if (this != &other) {
            Reset(std::exchange(other.fd_, -1));
        }
        return *this;
    }
    ~UniqueFd() { Reset(); }
    int Get() const { return fd_; }
    bool Valid() const { return fd_ >= 0; }
    void Reset(int fd = -1) {
        if (fd_ >= 0) {
            ::close(fd_);
        }
        fd_ = fd;
    }

  private:
    int fd_ = -1;
};

// The registry lock of a runtime directory, held for the life of the object.
class RegistryLock {
  public:
    explicit RegistryLock(const ipc::RuntimeDirectory& dir);
    bool Held() const { return fd_.Valid(); }

    // Tells every process that atoms or mapping names changed.
    void Changed();

  private:
    UniqueFd fd_;
};

// Whether the name inside the directory is the file open on fd.
bool NameRefersTo(const ipc::RuntimeDirectory& dir, const std::string& name, int fd);

// The runtime directory, or null with lastError set when it cannot be used.
DirPtr CheckedRuntimeDir();

struct WindowConnection {
    WindowConnection(DirPtr directory, std::string socketName, UniqueFd socketFd)
        : dir(std::move(directory)), name(std::move(socketName)), fd(std::move(socketFd)) {}
    const DirPtr dir;  // held, so that no other directory can take its identity meanwhile
    const std::string name;
    const UniqueFd fd;
    std::mutex exchange;  // one message at a time per window, like a blocked sender
    std::uint64_t sequence = 0;
    bool gone = false;
};

struct MappingObject {
    UniqueFd fd;
    std::string name;
    DirPtr dir;
    std::uint64_t size = 0;
    bool writable = false;
    bool creator = false;
    std::optional<std::uint64_t> currentAt;  // change counter when last found current
};

struct AtomNameCache {
    DirPtr dir;
    std::optional<std::uint64_t> checkedAt;  // change counter when last checked
    UniqueFd pinned;  // keeps the table's inode from being reused while we trust the cache
    std::map<ATOM, std::string> names;
};

// What this process holds, behind one mutex: the windows found, the mappings and views opened,
// the atom names read and the change counters mapped.
struct State {
    std::mutex mutex;
    std::map<std::uintptr_t, std::shared_ptr<WindowConnection>> windows;
    std::uintptr_t nextWindow = 0x10000;
    std::map<std::uintptr_t, std::unique_ptr<MappingObject>> mappings;
    std::uintptr_t nextHandle = 4;
    std::map<const void*, std::size_t> views;
    AtomNameCache atomNames;
    // By directory. The directory that an entry was mapped for is remembered: one that was
    // removed can leave its identity to a new one, which must not read the old counter.
    struct ChangeCounter {
        std::weak_ptr<const ipc::RuntimeDirectory> dir;
        std::uint64_t* counter = nullptr;
    };
    std::map<DirId, ChangeCounter> changeCounters;
};

State& GetState();

// The directory's change counter; no value when it cannot be mapped (then nothing is trusted
// without a check). Called with the state's mutex held.
std::optional<std::uint64_t> ReadChangeCounter(State& state, const DirPtr& dir);

template <class T>
T* ToPointer(std::uintptr_t value) {
    return reinterpret_cast<T*>(value);
}

inline std::uintptr_t FromPointer(const void* pointer) {
    return reinterpret_cast<std::uintptr_t>(pointer);
}

}  // namespace kelvo::ipclinux
