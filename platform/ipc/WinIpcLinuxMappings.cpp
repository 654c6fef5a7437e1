// Linux implementation of the named mappings: a mapping is a file in the runtime directory (see
// WinIpc.h for the contract).
#include <fcntl.h>
#include <sys/file.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "platform/ipc/IpcRuntime.h"
#include "platform/ipc/WinIpc.h"
#include "platform/ipc/WinIpcLinuxState.h"

namespace kelvo {

using namespace ipclinux;

namespace {

constexpr std::uint64_t kMaxMappingSize = 256ULL << 20;

HANDLE AddMapping(std::unique_ptr<MappingObject> mapping) {
    State& state = GetState();
    std::lock_guard lock(state.mutex);
    const std::uintptr_t value = state.nextHandle;
    state.nextHandle += 4;
    state.mappings.emplace(value, std::move(mapping));
    return ToPointer<void>(value);
}

std::unique_ptr<MappingObject> MakeMapping(UniqueFd fd, const std::string& name, const DirPtr& dir,
                                           std::uint64_t size, bool writable) {
    auto mapping = std::make_unique<MappingObject>();
    mapping->fd = std::move(fd);
    mapping->name = name;
    mapping->dir = dir;
    mapping->size = size;
    mapping->writable = writable;
    return mapping;
}

// A handle for a mapping file that someone else created.
HANDLE AddOpenedMapping(UniqueFd fd, const std::string& name, const DirPtr& dir, std::uint64_t size,
                        bool writable) {
    return AddMapping(MakeMapping(std::move(fd), name, dir, size, writable));
}

// Creates the file under a private name and publishes it by rename, so that no other process
// ever sees it half made. Its space is reserved here: a file made only by ftruncate has holes, and
// on a full file system the first write through the view would end the process with SIGBUS.
// Called with the registry lock held.
std::unique_ptr<MappingObject> CreateMappingFile(const DirPtr& dir, const std::string& name,
                                                 std::uint64_t size) {
    const std::string temporary = "tmp.map." + std::to_string(::getpid());
    ::unlinkat(dir->Fd(), temporary.c_str(), 0);  // a leftover of an earlier process with our id
    UniqueFd fd(OpenIn(*dir, temporary, O_RDWR | O_CREAT | O_EXCL));
    if (!fd.Valid()) {
        return nullptr;
    }
    // The creator's shared lock tells every later creator that the name is taken.
    if (::fchmod(fd.Get(), 0600) != 0 ||
        ::posix_fallocate(fd.Get(), 0, static_cast<off_t>(size)) != 0 ||
        ::flock(fd.Get(), LOCK_SH | LOCK_NB) != 0 ||
        ::renameat(dir->Fd(), temporary.c_str(), dir->Fd(), name.c_str()) != 0) {
        ::unlinkat(dir->Fd(), temporary.c_str(), 0);
        return nullptr;
    }
    auto mapping = MakeMapping(std::move(fd), name, dir, size, true);
    mapping->creator = true;
    return mapping;
}

}  // namespace

// ---- Mappings --------------------------------------------------------------------------------

HANDLE CreateFileMappingA(HANDLE file, void* /*securityAttributes*/, DWORD protect,
                          DWORD maximumSizeHigh, DWORD maximumSizeLow, LPCSTR name) {
    const std::uint64_t size = (std::uint64_t{maximumSizeHigh} << 32) | maximumSizeLow;
    if (file != INVALID_HANDLE_VALUE || protect != PAGE_READWRITE || size == 0 ||
        size > kMaxMappingSize || name == nullptr || *name == '\0') {
        lastError = ERROR_INVALID_PARAMETER;
        return nullptr;
    }
    const DirPtr dir = CheckedRuntimeDir();
    if (!dir) {
        return nullptr;
    }
    const std::string fileName = ipc::MappingName(name);
    RegistryLock lock(*dir);
    if (!lock.Held()) {
        lastError = ERROR_ACCESS_DENIED;
        return nullptr;
    }
    UniqueFd existing(OpenIn(*dir, fileName, O_RDWR));
    if (existing.Valid()) {
        struct stat info {};
        if (::fstat(existing.Get(), &info) != 0 || !S_ISREG(info.st_mode)) {
            lastError = ERROR_ACCESS_DENIED;
            return nullptr;
        }
        if (::flock(existing.Get(), LOCK_EX | LOCK_NB) == 0) {
            // Its creator is gone without closing it: take the name over.
            ::unlinkat(dir->Fd(), fileName.c_str(), 0);
            lock.Changed();
        } else {
            HANDLE handle = AddOpenedMapping(std::move(existing), fileName, dir,
                                             static_cast<std::uint64_t>(info.st_size), true);
            lastError = ERROR_ALREADY_EXISTS;
            return handle;
        }
    } else if (errno != ENOENT) {
        lastError = ERROR_ACCESS_DENIED;  // a symbolic link or something else we will not use
        return nullptr;
    }
    std::unique_ptr<MappingObject> mapping = CreateMappingFile(dir, fileName, size);
    if (!mapping) {
        // Also a full file system: the space could not be reserved, and nothing is left behind.
        lastError = ERROR_ACCESS_DENIED;
        return nullptr;
    }
    lock.Changed();
    HANDLE handle = AddMapping(std::move(mapping));
    lastError = ERROR_SUCCESS;
    return handle;
}

HANDLE OpenFileMappingA(DWORD desiredAccess, BOOL /*inheritHandle*/, LPCSTR name) {
    if (name == nullptr || *name == '\0') {
        lastError = ERROR_INVALID_PARAMETER;
        return nullptr;
    }
    const DirPtr dir = CheckedRuntimeDir();
    if (!dir) {
        return nullptr;
    }
    const bool writable = (desiredAccess & FILE_MAP_WRITE) != 0;
    const std::string fileName = ipc::MappingName(name);
    UniqueFd fd(OpenIn(*dir, fileName, writable ? O_RDWR : O_RDONLY));
    if (!fd.Valid()) {
        lastError = errno == ENOENT ? ERROR_FILE_NOT_FOUND : ERROR_ACCESS_DENIED;
        return nullptr;
    }
    struct stat info {};
    if (::fstat(fd.Get(), &info) != 0 || !S_ISREG(info.st_mode) || info.st_uid != ::geteuid() ||
        info.st_size <= 0 || static_cast<std::uint64_t>(info.st_size) > kMaxMappingSize) {
        lastError = ERROR_ACCESS_DENIED;
        return nullptr;
    }
    HANDLE handle = AddOpenedMapping(std::move(fd), fileName, dir,
                                     static_cast<std::uint64_t>(info.st_size), writable);
    lastError = ERROR_SUCCESS;
    return handle;
}

LPVOID MapViewOfFile(HANDLE mapping, DWORD desiredAccess, DWORD offsetHigh, DWORD offsetLow,
                     SIZE_T bytes) {
    State& state = GetState();
    std::lock_guard lock(state.mutex);
    const auto found = state.mappings.find(FromPointer(mapping));
    if (found == state.mappings.end()) {
        lastError = ERROR_INVALID_HANDLE;
        return nullptr;
    }
    MappingObject& object = *found->second;
    const bool write = (desiredAccess & FILE_MAP_WRITE) != 0;
    if (write && !object.writable) {
        lastError = ERROR_ACCESS_DENIED;
        return nullptr;
    }
    struct stat info {};
    const std::size_t length = bytes == 0 ? object.size : bytes;
    // A file cut shorter than the view would fault on access instead of failing here.
    if (offsetHigh != 0 || offsetLow != 0 || length > object.size ||
        ::fstat(object.fd.Get(), &info) != 0 || static_cast<std::uint64_t>(info.st_size) < length) {
        lastError = ERROR_INVALID_PARAMETER;
        return nullptr;
    }
    void* base = ::mmap(nullptr, length, write ? PROT_READ | PROT_WRITE : PROT_READ, MAP_SHARED,
                        object.fd.Get(), 0);
    if (base == MAP_FAILED) {
        lastError = ERROR_NOT_ENOUGH_MEMORY;
        return nullptr;
    }
    state.views.emplace(base, length);
    lastError = ERROR_SUCCESS;
    return base;
}

BOOL UnmapViewOfFile(LPCVOID base) {
    State& state = GetState();
    std::lock_guard lock(state.mutex);
    const auto found = state.views.find(base);
    if (found == state.views.end()) {
        lastError = ERROR_INVALID_ADDRESS;
        return FALSE;
    }
    ::munmap(const_cast<void*>(base), found->second);
    state.views.erase(found);
    return TRUE;
}

BOOL CloseHandle(HANDLE handle) {
    std::unique_ptr<MappingObject> object;
    {
        State& state = GetState();
        std::lock_guard lock(state.mutex);
        const auto found = state.mappings.find(FromPointer(handle));
        if (found == state.mappings.end()) {
            lastError = ERROR_INVALID_HANDLE;
            return FALSE;
        }
        object = std::move(found->second);
        state.mappings.erase(found);
    }
    if (object->creator) {
        // Remove the name only while it is still ours; views made of it stay valid.
        RegistryLock lock(*object->dir);
        if (NameRefersTo(*object->dir, object->name, object->fd.Get())) {
            ::unlinkat(object->dir->Fd(), object->name.c_str(), 0);
            lock.Changed();
        }
        object->fd.Reset();
    }
    return TRUE;
}

SIZE_T ViewSize(LPCVOID base) {
    State& state = GetState();
    std::lock_guard lock(state.mutex);
    const auto found = state.views.find(base);
    return found == state.views.end() ? 0 : found->second;
}

bool MappingIsCurrent(HANDLE mapping) {
    State& state = GetState();
    std::lock_guard lock(state.mutex);
    const auto found = state.mappings.find(FromPointer(mapping));
    if (found == state.mappings.end()) {
        return false;
    }
    MappingObject& object = *found->second;
    const std::optional<std::uint64_t> changes = ReadChangeCounter(state, object.dir);
    if (changes && object.currentAt == changes) {
        return true;  // no name has changed since we last looked
    }
    if (!NameRefersTo(*object.dir, object.name, object.fd.Get())) {
        return false;
    }
    object.currentAt = changes;
    return true;
}

}  // namespace kelvo
