// Linux implementation of the window, atom and mapping calls (see WinIpc.h for the contract).
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "platform/core/SysUtils.h"
#include "platform/ipc/IpcImmortal.h"
#include "platform/ipc/IpcRuntime.h"
#include "platform/ipc/IpcWire.h"
#include "platform/ipc/WinIpc.h"

namespace kelvo {

namespace {

using Clock = std::chrono::steady_clock;

constexpr ATOM kFirstStringAtom = 0xC000;
constexpr std::size_t kMaxAtomName = 255;
constexpr std::size_t kMaxAtomTableBytes = 8 << 20;  // far above 16384 names of 255 bytes
constexpr std::uint64_t kMaxMappingSize = 256ULL << 20;
constexpr int kHelloTimeoutMs = 1000;

thread_local DWORD lastError = ERROR_SUCCESS;

using DirPtr = std::shared_ptr<const ipc::RuntimeDirectory>;
using DirId = std::pair<dev_t, ino_t>;

DirId IdOf(const ipc::RuntimeDirectory& dir) {
    return {dir.Device(), dir.Inode()};
}

// Opens a file inside the runtime directory, never through a symbolic link.
int OpenIn(const ipc::RuntimeDirectory& dir, const std::string& name, int flags,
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

// The registry lock of a runtime directory, held for the life of the object.
class RegistryLock {
  public:
    explicit RegistryLock(const ipc::RuntimeDirectory& dir)
        : fd_(OpenIn(dir, ipc::kRegistryLockName, O_RDWR | O_CREAT)) {
        if (fd_.Valid()) {
            while (::flock(fd_.Get(), LOCK_EX) != 0 && errno == EINTR) {
            }
        }
    }
    bool Held() const { return fd_.Valid(); }

    // Tells every process that atoms or mapping names changed.
    void Changed() {
        if (std::uint64_t* counter = MapChangeCounter(fd_.Get())) {
            std::atomic_ref<std::uint64_t>(*counter).fetch_add(1, std::memory_order_release);
            ::munmap(counter, sizeof(std::uint64_t));
        }
    }

  private:
    UniqueFd fd_;
};

bool SameFile(const struct stat& a, const struct stat& b) {
    return a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

// Whether the name inside the directory is the file open on fd.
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

bool EqualNoCase(std::string_view a, std::string_view b) {
    return a.size() == b.size() && UpperCase(a) == UpperCase(b);
}

// ---- Atom table ------------------------------------------------------------------------------
// One line per atom: "C001 pid,pid,... name". A process appears once per reference it holds.
// Writers hold the registry lock and replace the file by rename, so readers need no lock and a
// reader that keeps the file open can tell a changed table by its inode.

struct AtomEntry {
    ATOM atom = 0;
    std::vector<pid_t> holders;
    std::string name;
};

std::vector<AtomEntry> ParseAtomTable(const std::string& text) {
    std::vector<AtomEntry> entries;
    std::size_t pos = 0;
    while (pos < text.size()) {
        std::size_t end = text.find('\n', pos);
        if (end == std::string::npos) {
            end = text.size();
        }
        const std::string_view line(text.data() + pos, end - pos);
        pos = end + 1;
        const std::size_t first = line.find(' ');
        const std::size_t second =
            first == std::string_view::npos ? first : line.find(' ', first + 1);
        if (second == std::string_view::npos || first != 4) {
            continue;  // not ours: skip rather than guess
        }
        AtomEntry entry;
        unsigned long atom = 0;
        try {
            atom = std::stoul(std::string(line.substr(0, 4)), nullptr, 16);
        } catch (...) {
            continue;
        }
        if (atom < kFirstStringAtom || atom > 0xFFFF) {
            continue;
        }
        entry.atom = static_cast<ATOM>(atom);
        std::string_view pids = line.substr(first + 1, second - first - 1);
        while (!pids.empty()) {
            const std::size_t comma = pids.find(',');
            std::int32_t pid = 0;
            if (TryStrToInt(pids.substr(0, comma), pid) && pid > 0) {
                entry.holders.push_back(pid);
            }
            pids = comma == std::string_view::npos ? std::string_view{} : pids.substr(comma + 1);
        }
        entry.name = std::string(line.substr(second + 1));
        if (!entry.holders.empty() && !entry.name.empty() && entry.name.size() <= kMaxAtomName) {
            entries.push_back(std::move(entry));
        }
    }
    return entries;
}

std::optional<std::string> ReadWholeFile(int fd, std::size_t limit) {
    std::string text;
    char buffer[8192];
    for (;;) {
        const ssize_t got = ::read(fd, buffer, sizeof buffer);
        if (got < 0 && errno == EINTR) {
            continue;
        }
        if (got < 0) {
            return std::nullopt;
        }
        if (got == 0) {
            return text;
        }
        if (text.size() + static_cast<std::size_t>(got) > limit) {
            return std::nullopt;
        }
        text.append(buffer, static_cast<std::size_t>(got));
    }
}

std::vector<AtomEntry> LoadAtomTable(const ipc::RuntimeDirectory& dir) {
    UniqueFd fd(OpenIn(dir, ipc::kAtomTableName, O_RDONLY));
    if (!fd.Valid()) {
        return {};
    }
    std::optional<std::string> text = ReadWholeFile(fd.Get(), kMaxAtomTableBytes);
    return text ? ParseAtomTable(*text) : std::vector<AtomEntry>{};
}

bool StoreAtomTable(const ipc::RuntimeDirectory& dir, const std::vector<AtomEntry>& entries) {
    std::string text;
    for (const AtomEntry& entry : entries) {
        char head[8];
        std::snprintf(head, sizeof head, "%04X ", static_cast<unsigned>(entry.atom));
        text += head;
        for (std::size_t i = 0; i < entry.holders.size(); ++i) {
            if (i > 0) {
                text += ',';
            }
            text += std::to_string(entry.holders[i]);
        }
        text += ' ';
        text += entry.name;
        text += '\n';
    }
    const std::string temporary =
        std::string(ipc::kAtomTableName) + ".new." + std::to_string(::getpid());
    UniqueFd fd(OpenIn(dir, temporary, O_WRONLY | O_CREAT | O_TRUNC));
    if (!fd.Valid()) {
        return false;
    }
    std::size_t done = 0;
    while (done < text.size()) {
        const ssize_t put = ::write(fd.Get(), text.data() + done, text.size() - done);
        if (put < 0 && errno == EINTR) {
            continue;
        }
        if (put <= 0) {
            ::unlinkat(dir.Fd(), temporary.c_str(), 0);
            return false;
        }
        done += static_cast<std::size_t>(put);
    }
    if (::renameat(dir.Fd(), temporary.c_str(), dir.Fd(), ipc::kAtomTableName) != 0) {
        ::unlinkat(dir.Fd(), temporary.c_str(), 0);
        return false;
    }
    return true;
}

bool ProcessLives(pid_t pid) {
    return ::kill(pid, 0) == 0 || errno == EPERM;
}

// References of processes that ended without deleting their atoms would pile up forever.
void DropDeadHolders(std::vector<AtomEntry>& entries) {
    for (AtomEntry& entry : entries) {
        std::erase_if(entry.holders, [](pid_t pid) { return !ProcessLives(pid); });
    }
    std::erase_if(entries, [](const AtomEntry& entry) { return entry.holders.empty(); });
}

// ---- Process-wide state ----------------------------------------------------------------------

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

State& GetState() {
    static ipc::Immortal<State> state;
    return *state;
}

// The directory's change counter; no value when it cannot be mapped (then nothing is trusted
// without a check). Called with the state's mutex held.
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

template <class T>
T* ToPointer(std::uintptr_t value) {
    return reinterpret_cast<T*>(value);
}

std::uintptr_t FromPointer(const void* pointer) {
    return reinterpret_cast<std::uintptr_t>(pointer);
}

// ---- Windows ---------------------------------------------------------------------------------

bool ConnectionGone(const WindowConnection& connection) {
    pollfd entry{connection.fd.Get(), POLLIN, 0};
    return ::poll(&entry, 1, 0) > 0 && (entry.revents & (POLLHUP | POLLERR | POLLNVAL)) != 0;
}

// Connects to a window's socket and waits for its greeting; a dead host refuses the connection.
std::optional<UniqueFd> ConnectWindow(const std::string& path) {
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    if (path.size() >= sizeof address.sun_path) {
        return std::nullopt;
    }
    std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
    UniqueFd fd(::socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
    if (!fd.Valid()) {
        return std::nullopt;
    }
    int rc;
    do {
        rc = ::connect(fd.Get(), reinterpret_cast<const sockaddr*>(&address), sizeof address);
    } while (rc != 0 && errno == EINTR);
    if (rc != 0) {
        return std::nullopt;
    }
    const Clock::time_point deadline = Clock::now() + std::chrono::milliseconds(kHelloTimeoutMs);
    for (;;) {
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
        pollfd entry{fd.Get(), POLLIN, 0};
        const int ready = ::poll(&entry, 1, static_cast<int>(std::max<long long>(0, left.count())));
        if (ready < 0 && errno == EINTR) {
            continue;
        }
        if (ready <= 0) {
            return std::nullopt;
        }
        ipcwire::Hello hello{};
        const ssize_t got = ::recv(fd.Get(), &hello, sizeof hello, MSG_DONTWAIT);
        if (got < 0 && (errno == EINTR || errno == EAGAIN)) {
            continue;
        }
        if (got != static_cast<ssize_t>(sizeof hello) || hello.magic != ipcwire::kHelloMagic) {
            return std::nullopt;
        }
        return fd;
    }
}

std::shared_ptr<WindowConnection> LookUpWindow(HWND window) {
    State& state = GetState();
    std::lock_guard lock(state.mutex);
    const auto found = state.windows.find(FromPointer(window));
    return found == state.windows.end() ? nullptr : found->second;
}

void ForgetWindow(HWND window) {
    State& state = GetState();
    std::lock_guard lock(state.mutex);
    state.windows.erase(FromPointer(window));
}

LRESULT WindowGone(HWND window, WindowConnection& connection) {
    connection.gone = true;
    ForgetWindow(window);
    lastError = ERROR_INVALID_WINDOW_HANDLE;
    return 0;
}

LRESULT TimedOut() {
    lastError = ERROR_SUCCESS;
    return 0;
}

timespec Remaining(Clock::time_point deadline) {
    const auto left = std::max(Clock::duration::zero(), deadline - Clock::now());
    const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(left);
    const auto nanos = std::chrono::duration_cast<std::chrono::nanoseconds>(left - seconds);
    return timespec{static_cast<time_t>(seconds.count()), static_cast<long>(nanos.count())};
}

// ---- Mappings --------------------------------------------------------------------------------

HANDLE AddMapping(std::unique_ptr<MappingObject> mapping) {
    State& state = GetState();
    std::lock_guard lock(state.mutex);
    const std::uintptr_t value = state.nextHandle;
    state.nextHandle += 4;
    state.mappings.emplace(value, std::move(mapping));
    return ToPointer<void>(value);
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
    auto mapping = std::make_unique<MappingObject>();
    mapping->fd = std::move(fd);
    mapping->name = name;
    mapping->dir = dir;
    mapping->size = size;
    mapping->writable = true;
    mapping->creator = true;
    return mapping;
}

}  // namespace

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

// ---- Windows and messages --------------------------------------------------------------------

UINT RegisterWindowMessageA(LPCSTR name) {
    if (name == nullptr || *name == '\0') {
        lastError = ERROR_INVALID_PARAMETER;
        return 0;
    }
    // FNV-1a over the upper-cased name: every process derives the same id without asking anyone.
    std::uint32_t hash = 2166136261u;
    for (const char c : UpperCase(name)) {
        hash ^= static_cast<unsigned char>(c);
        hash *= 16777619u;
    }
    return 0xC000u + (hash % 0x4000u);
}

HWND FindWindowExA(HWND parent, HWND childAfter, LPCSTR className, LPCSTR windowName) {
    if (parent != nullptr || childAfter != nullptr || className == nullptr || *className == '\0' ||
        windowName != nullptr) {
        lastError = ERROR_INVALID_PARAMETER;
        return nullptr;
    }
    const DirPtr dir = CheckedRuntimeDir();
    if (!dir) {
        return nullptr;
    }
    const std::string name = ipc::WindowSocketName(className);
    State& state = GetState();
    {
        std::lock_guard lock(state.mutex);
        for (auto it = state.windows.begin(); it != state.windows.end();) {
            if (IdOf(*it->second->dir) != IdOf(*dir) || it->second->name != name) {
                ++it;
            } else if (ConnectionGone(*it->second)) {
                it = state.windows.erase(it);
            } else {
                return ToPointer<HWND__>(it->first);
            }
        }
    }
    std::optional<UniqueFd> fd = ConnectWindow(dir->PathThrough(name));
    if (!fd) {
        lastError = ERROR_FILE_NOT_FOUND;
        return nullptr;
    }
    auto connection = std::make_shared<WindowConnection>(dir, name, std::move(*fd));
    std::lock_guard lock(state.mutex);
    const std::uintptr_t value = state.nextWindow;
    state.nextWindow += 0x10;
    state.windows.emplace(value, std::move(connection));
    return ToPointer<HWND__>(value);
}

LRESULT SendMessageTimeoutA(HWND window, UINT message, WPARAM wParam, LPARAM lParam, UINT /*flags*/,
                            UINT timeoutMs, PDWORD_PTR result) {
    const std::shared_ptr<WindowConnection> connection = LookUpWindow(window);
    if (!connection) {
        lastError = ERROR_INVALID_WINDOW_HANDLE;
        return 0;
    }
    std::lock_guard exchange(connection->exchange);
    if (connection->gone) {
        lastError = ERROR_INVALID_WINDOW_HANDLE;
        return 0;
    }
    const Clock::time_point deadline = Clock::now() + std::chrono::milliseconds(timeoutMs);
    const int fd = connection->fd.Get();
    const ipcwire::Message frame{++connection->sequence, message, 0,
                                 static_cast<std::uint64_t>(wParam),
                                 static_cast<std::int64_t>(lParam)};
    for (;;) {
        if (::send(fd, &frame, sizeof frame, MSG_NOSIGNAL | MSG_DONTWAIT) ==
            static_cast<ssize_t>(sizeof frame)) {
            break;
        }
        if (errno == EINTR) {
            continue;
        }
        if (errno != EAGAIN) {
            return WindowGone(window, *connection);
        }
        // The host has not taken our earlier messages yet: wait for room within the time-out.
        pollfd entry{fd, POLLOUT, 0};
        const timespec left = Remaining(deadline);
        const int ready = ::ppoll(&entry, 1, &left, nullptr);
        if (ready == 0) {
            return TimedOut();
        }
        if (ready > 0 && (entry.revents & (POLLHUP | POLLERR)) != 0) {
            return WindowGone(window, *connection);
        }
    }
    for (;;) {
        pollfd entry{fd, POLLIN, 0};
        const timespec left = Remaining(deadline);
        const int ready = ::ppoll(&entry, 1, &left, nullptr);
        if (ready < 0 && errno == EINTR) {
            continue;
        }
        if (ready == 0) {
            return TimedOut();
        }
        if (ready < 0) {
            return WindowGone(window, *connection);
        }
        ipcwire::Answer answer{};
        const ssize_t got = ::recv(fd, &answer, sizeof answer, MSG_DONTWAIT);
        if (got < 0 && (errno == EINTR || errno == EAGAIN)) {
            continue;
        }
        if (got <= 0) {
            return WindowGone(window, *connection);  // the host closed: it stopped or died
        }
        if (got != static_cast<ssize_t>(sizeof answer) || answer.sequence != frame.sequence) {
            continue;  // a late answer to a message we gave up on, or not an answer at all
        }
        if (result != nullptr) {
            *result = static_cast<DWORD_PTR>(answer.result);
        }
        lastError = ERROR_SUCCESS;
        return 1;
    }
}

// ---- Atoms -----------------------------------------------------------------------------------

ATOM GlobalAddAtomA(LPCSTR name) {
    if (name == nullptr) {
        lastError = ERROR_INVALID_PARAMETER;
        return 0;
    }
    const std::string_view text(name);
    if (text.empty() || text.size() > kMaxAtomName || text.find('\n') != std::string_view::npos) {
        lastError = ERROR_INVALID_PARAMETER;
        return 0;
    }
    const DirPtr dir = CheckedRuntimeDir();
    if (!dir) {
        return 0;
    }
    RegistryLock lock(*dir);
    if (!lock.Held()) {
        lastError = ERROR_ACCESS_DENIED;
        return 0;
    }
    std::vector<AtomEntry> entries = LoadAtomTable(*dir);
    DropDeadHolders(entries);
    const pid_t self = ::getpid();
    ATOM atom = 0;
    auto same = std::find_if(entries.begin(), entries.end(),
                             [&](const AtomEntry& entry) { return EqualNoCase(entry.name, text); });
    if (same != entries.end()) {
        same->holders.push_back(self);
        atom = same->atom;
    } else {
        // The lowest free number; the table is kept sorted by atom.
        std::uint32_t candidate = kFirstStringAtom;
        auto place = entries.begin();
        while (place != entries.end() && place->atom == candidate) {
            ++candidate;
            ++place;
        }
        if (candidate > 0xFFFF) {
            lastError = ERROR_NOT_ENOUGH_MEMORY;
            return 0;
        }
        atom = static_cast<ATOM>(candidate);
        entries.insert(place, AtomEntry{atom, {self}, std::string(text)});
    }
    if (!StoreAtomTable(*dir, entries)) {
        lastError = ERROR_ACCESS_DENIED;
        return 0;
    }
    lock.Changed();
    lastError = ERROR_SUCCESS;
    return atom;
}

ATOM GlobalDeleteAtom(ATOM atom) {
    const DirPtr dir = CheckedRuntimeDir();
    if (!dir) {
        return atom;
    }
    RegistryLock lock(*dir);
    std::vector<AtomEntry> entries = LoadAtomTable(*dir);
    auto entry = std::find_if(entries.begin(), entries.end(),
                              [&](const AtomEntry& e) { return e.atom == atom; });
    const pid_t self = ::getpid();
    if (!lock.Held() || entry == entries.end()) {
        lastError = ERROR_INVALID_HANDLE;
        return atom;
    }
    const auto mine = std::find(entry->holders.begin(), entry->holders.end(), self);
    if (mine == entry->holders.end()) {
        lastError = ERROR_INVALID_HANDLE;  // we hold no reference to it
        return atom;
    }
    entry->holders.erase(mine);
    if (entry->holders.empty()) {
        entries.erase(entry);
    }
    DropDeadHolders(entries);
    if (!StoreAtomTable(*dir, entries)) {
        lastError = ERROR_ACCESS_DENIED;
        return atom;
    }
    lock.Changed();
    lastError = ERROR_SUCCESS;
    return 0;
}

UINT GlobalGetAtomNameA(ATOM atom, LPSTR buffer, int size) {
    if (buffer == nullptr || size <= 0) {
        lastError = ERROR_INVALID_PARAMETER;
        return 0;
    }
    const DirPtr dir = CheckedRuntimeDir();
    if (!dir) {
        return 0;
    }
    State& state = GetState();
    std::lock_guard lock(state.mutex);
    AtomNameCache& cache = state.atomNames;
    // The simulator looks the atom up on every message: read the table again only when it was
    // replaced since we last read it.
    const std::optional<std::uint64_t> changes = ReadChangeCounter(state, dir);
    const bool sameDir = cache.dir && IdOf(*cache.dir) == IdOf(*dir);
    const bool unchanged = sameDir && changes && cache.checkedAt == changes;
    if (!unchanged && (!sameDir || !cache.pinned.Valid() ||
                       !NameRefersTo(*dir, ipc::kAtomTableName, cache.pinned.Get()))) {
        cache.names.clear();
        cache.dir = dir;
        cache.pinned.Reset(OpenIn(*dir, ipc::kAtomTableName, O_RDONLY));
        if (cache.pinned.Valid()) {
            if (std::optional<std::string> text =
                    ReadWholeFile(cache.pinned.Get(), kMaxAtomTableBytes)) {
                for (AtomEntry& entry : ParseAtomTable(*text)) {
                    cache.names.emplace(entry.atom, std::move(entry.name));
                }
            }
        }
    }
    cache.checkedAt = changes;
    const auto found = cache.names.find(atom);
    if (found == cache.names.end()) {
        lastError = ERROR_INVALID_HANDLE;
        return 0;
    }
    const std::size_t length = std::min(found->second.size(), static_cast<std::size_t>(size) - 1);
    std::memcpy(buffer, found->second.data(), length);
    buffer[length] = '\0';
    lastError = ERROR_SUCCESS;
    return static_cast<UINT>(length);
}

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
            auto mapping = std::make_unique<MappingObject>();
            mapping->fd = std::move(existing);
            mapping->name = fileName;
            mapping->dir = dir;
            mapping->size = static_cast<std::uint64_t>(info.st_size);
            mapping->writable = true;
            HANDLE handle = AddMapping(std::move(mapping));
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
    auto mapping = std::make_unique<MappingObject>();
    mapping->fd = std::move(fd);
    mapping->name = fileName;
    mapping->dir = dir;
    mapping->size = static_cast<std::uint64_t>(info.st_size);
    mapping->writable = writable;
    HANDLE handle = AddMapping(std::move(mapping));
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
