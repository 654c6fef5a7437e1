// Linux implementation of the window calls: a window is a host's socket in the runtime
// directory, and a message one exchange on it (see WinIpc.h for the contract).
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "platform/core/SysUtils.h"
#include "platform/ipc/IpcRuntime.h"
#include "platform/ipc/IpcWire.h"
#include "platform/ipc/WinIpc.h"
#include "platform/ipc/WinIpcLinuxState.h"

namespace kelvo {

using namespace ipclinux;

namespace {

// Finds a host by connecting to a Unix socket named after the window class, and carries each
// message over it as one request and one matching answer. FindWindowExA puts the connection in
// state.windows under a made-up handle, SendMessageTimeoutA looks it up there, and a broken
// exchange takes it out again. The state mutex guards that table and is not held while connecting
// or exchanging; each connection's own mutex keeps its messages in turn. Failures return zero or
// null, with the reason in lastError.
constexpr int kHelloTimeoutMs = 1000;

bool ConnectionGone(const WindowConnection& connection) {
    // The zero timeout makes this a mere look, so it can run under the state mutex. Unread data
    // alone (POLLIN) does not count as gone: it may be a late answer.
    pollfd entry{connection.fd.Get(), POLLIN, 0};
    return ::poll(&entry, 1, 0) > 0 && (entry.revents & (POLLHUP | POLLERR | POLLNVAL)) != 0;
}

// Connects to a window's socket and waits for its greeting; a dead host refuses the connection.
std::optional<UniqueFd> ConnectWindow(const std::string& path) {
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    // The terminating zero must fit too: with Linux's 108-byte sun_path, 107 characters pass and
    // 108 are refused.
    if (path.size() >= sizeof address.sun_path) {
        return std::nullopt;
    }
    std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
    // SOCK_SEQPACKET keeps message boundaries, so one recv takes one whole greeting or answer.
    // Non-blocking mode keeps connect from hanging on a host whose backlog is full.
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
    // One deadline covers the whole wait, so retries after a signal do not extend it.
    const Clock::time_point deadline = Clock::now() + std::chrono::milliseconds(kHelloTimeoutMs);
    for (;;) {
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
        pollfd entry{fd.Get(), POLLIN, 0};
        // Clamped because poll takes a negative timeout as "wait for ever".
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

// Returns a shared owner, so the connection outlives its removal from the table by another thread.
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

// Called with connection.exchange held, which guards the flag. Senders already queued on that
// mutex hold the connection itself, so erasing the handle would not stop them; the flag does.
LRESULT WindowGone(HWND window, WindowConnection& connection) {
    connection.gone = true;
    ForgetWindow(window);
    lastError = ERROR_INVALID_WINDOW_HANDLE;
    return 0;
}

// ERROR_SUCCESS with a zero return tells a time-out from a lost window. The connection stays
// usable.
LRESULT TimedOut() {
    lastError = ERROR_SUCCESS;
    return 0;
}

// Never negative, since ppoll rejects a negative time. For example, 1500 ms left becomes 1 s and
// 500000000 ns.
timespec Remaining(Clock::time_point deadline) {
    const auto left = std::max(Clock::duration::zero(), deadline - Clock::now());
    const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(left);
    const auto nanos = std::chrono::duration_cast<std::chrono::nanoseconds>(left - seconds);
    return timespec{static_cast<time_t>(seconds.count()), static_cast<long>(nanos.count())};
}

}  // namespace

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
    // Folds the hash into 0xC000 to 0xFFFF: 0x12345 leaves 0x2345 and gives 0xE345. Different
    // names can share an id.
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
                // Dropped from the table only; a sender still using the connection keeps it alive.
                it = state.windows.erase(it);
            } else {
                return ToPointer<HWND__>(it->first);
            }
        }
    }
    // Done without the state mutex, because the greeting can take up to kHelloTimeoutMs and would
    // hold up every other call.
    std::optional<UniqueFd> fd = ConnectWindow(dir->PathThrough(name));
    if (!fd) {
        lastError = ERROR_FILE_NOT_FOUND;
        return nullptr;
    }
    auto connection = std::make_shared<WindowConnection>(dir, name, std::move(*fd));
    std::lock_guard lock(state.mutex);
    const std::uintptr_t value = state.nextWindow;
    // Values only move forward (0x10000, 0x10010, ...), so a stale handle does not come to mean a
    // newer connection.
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
    // Counted from when the exchange is ours; time spent queued behind another sender is not
    // included.
    const Clock::time_point deadline = Clock::now() + std::chrono::milliseconds(timeoutMs);
    const int fd = connection->fd.Get();
    const ipcwire::Message frame{++connection->sequence, message, 0,
                                 static_cast<std::uint64_t>(wParam),
                                 static_cast<std::int64_t>(lParam)};
    for (;;) {
        // MSG_NOSIGNAL turns a closed peer into an error here instead of a SIGPIPE that could end
        // the process.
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
        // The message has already been sent, so the host may still act on it after this time-out.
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
        // If message 5 timed out and 6 is now waiting, the answer to 5 arrives first and is
        // dropped; the wait for 6 goes on under the same deadline.
        if (got != static_cast<ssize_t>(sizeof answer) || answer.sequence != frame.sequence) {
            continue;  // a late answer to a message we gave up on, or not an answer at all
        }
        // Written only on success, so the caller's value is untouched after a time-out or a lost
        // window.
        if (result != nullptr) {
            *result = static_cast<DWORD_PTR>(answer.result);
        }
        lastError = ERROR_SUCCESS;
        return 1;
    }
}

}  // namespace kelvo
