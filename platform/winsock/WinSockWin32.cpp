// WinSock calls on Windows: the real WinSock 2 underneath, the same contract as over BSD sockets.
//
// Waits use WSAPoll rather than select. select on Windows takes at most FD_SETSIZE sockets (64
// unless rebuilt larger), copies the whole set in and out on every call and tests membership by a
// linear search, so a thread watching n connections pays n^2 per wake-up; WSAPoll takes any
// number, reports per socket, and keeps the code the same shape as the poll of the Linux build.
// (WSAPoll's known fault, a refused non-blocking connect never reported, does not touch us: the
// library connects blocking and only waits for reads, and for writes on connected sockets.)
#include <chrono>
#include <climits>
#include <cstring>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

#include "platform/winsock/WinSock.h"

namespace kelvo::winsock {

namespace {

int Fail(int error) {
    ::WSASetLastError(error);
    return SOCKET_ERROR;
}

// Waits of any length: WSAPoll takes whole milliseconds as an int. A signal cannot cut a wait
// short on Windows, so there is no going on with the time left.
INT TimeoutMs(std::int64_t timeoutMicroseconds) {
    if (timeoutMicroseconds < 0) {
        return -1;
    }
    const std::int64_t ms = (timeoutMicroseconds + 999) / 1000;
    return ms > INT_MAX ? INT_MAX : static_cast<INT>(ms);
}

int PollAll(std::span<WSAPOLLFD> fds, std::int64_t timeoutMicroseconds) {
    const int rc =
        ::WSAPoll(fds.data(), static_cast<ULONG>(fds.size()), TimeoutMs(timeoutMicroseconds));
    if (rc == SOCKET_ERROR) {
        return rc;
    }
    for (const WSAPOLLFD& fd : fds) {
        if ((fd.revents & POLLNVAL) != 0) {
            return Fail(WSAENOTSOCK);
        }
    }
    return rc;
}

// POLLHUP and POLLERR come whatever was asked; WSAPoll refuses POLLPRI and the like in events.
bool Ready(const WSAPOLLFD& fd) {
    return (fd.revents & (fd.events | POLLHUP | POLLERR)) != 0;
}

void TakeWake(std::span<const WSAPOLLFD> fds, bool watched, WakePair* wake, bool* woken) {
    if (watched && (fds.back().revents & (POLLRDNORM | POLLHUP | POLLERR)) != 0) {
        wake->Drain();
        if (woken != nullptr) {
            *woken = true;
        }
    }
}

bool Watchable(const WakePair* wake) {
    return wake != nullptr && wake->Valid();
}

}  // namespace

int WSAStartup(std::uint16_t requestedVersion, WSADATA* data) {
    // The system's own start-up and its answer: nothing here starts WinSock behind the program's
    // back, so a program that never started it (or whose start failed) finds out at its first
    // socket instead of running on half started.
    ::WSADATA system{};
    const int code = ::WSAStartup(requestedVersion, &system);
    if (code == 0 && data != nullptr) {
        data->wVersion = system.wVersion;
        data->wHighVersion = system.wHighVersion;
    }
    return code;
}

int WSAGetLastError() {
    return ::WSAGetLastError();
}

void WSASetLastError(int error) {
    ::WSASetLastError(error);
}

SOCKET socket(int family, int type, int protocol) {
    // Not inherited: a child process must not keep a port or a connection open.
    return ::WSASocketW(family, type, protocol, nullptr, 0, WSA_FLAG_NO_HANDLE_INHERIT);
}

int bind(SOCKET s, const sockaddr* address, int addressLength) {
    return ::bind(s, address, addressLength);
}

int listen(SOCKET s, int backlog) {
    return ::listen(s, backlog);
}

SOCKET accept(SOCKET s, sockaddr* address, int* addressLength) {
    return ::accept(s, address, addressLength);
}

int connect(SOCKET s, const sockaddr* address, int addressLength) {
    return ::connect(s, address, addressLength);
}

int send(SOCKET s, const char* data, int length, int flags) {
    if (length < 0) {
        return Fail(WSAEINVAL);
    }
    return ::send(s, data, length, flags);  // Windows has no SIGPIPE
}

int SendNoWait(SOCKET s, const char* data, int length) {
    if (length < 0) {
        return Fail(WSAEINVAL);
    }
    // WinSock has no MSG_DONTWAIT: the socket is non-blocking for this one send. The library
    // reads and writes each connection on one thread, so no other call of it sees the mode.
    u_long nonBlocking = 1;
    if (::ioctlsocket(s, FIONBIO, &nonBlocking) != 0) {
        return SOCKET_ERROR;
    }
    const int sent = ::send(s, data, length, 0);
    const int error = sent == SOCKET_ERROR ? ::WSAGetLastError() : 0;
    u_long blocking = 0;
    (void)::ioctlsocket(s, FIONBIO, &blocking);
    if (sent == SOCKET_ERROR) {
        ::WSASetLastError(error);  // the send's own error, whatever the switch back did
    }
    return sent;
}

int recv(SOCKET s, char* data, int length, int flags) {
    if (length < 0) {
        return Fail(WSAEINVAL);
    }
    return ::recv(s, data, length, flags);
}

int shutdown(SOCKET s, int how) {
    return ::shutdown(s, how);
}

int closesocket(SOCKET s) {
    return ::closesocket(s);
}

int ioctlsocket(SOCKET s, long command, u_long* argument) {
    if (argument == nullptr) {
        return Fail(WSAEFAULT);
    }
    if (command != static_cast<long>(FIONREAD)) {
        return Fail(WSAEINVAL);
    }
    return ::ioctlsocket(s, command, argument);
}

int getpeername(SOCKET s, sockaddr* address, int* addressLength) {
    if (addressLength == nullptr || *addressLength < 0) {
        return Fail(WSAEFAULT);
    }
    return ::getpeername(s, address, addressLength);
}

int gethostname(char* name, int nameLength) {
    if (name == nullptr || nameLength <= 0) {
        return Fail(WSAEFAULT);
    }
    if (::gethostname(name, nameLength) != 0) {
        return SOCKET_ERROR;
    }
    name[nameLength - 1] = '\0';
    return 0;
}

hostent* gethostbyname(const char* name) {
    if (name == nullptr) {
        Fail(WSAEFAULT);
        return nullptr;
    }
    // WinSock keeps the record per thread, as the layer promises.
    hostent* result = ::gethostbyname(name);
    if (result != nullptr && (result->h_addrtype != AF_INET || result->h_length != 4)) {
        Fail(WSANO_DATA);
        return nullptr;
    }
    return result;
}

servent* getservbyname(const char* name, const char* protocol) {
    if (name == nullptr) {
        Fail(WSAEFAULT);
        return nullptr;
    }
    return ::getservbyname(name, protocol);
}

std::uint32_t inet_addr(const char* text) {
    if (text == nullptr) {
        return INADDR_NONE;
    }
    return ::inet_addr(text);
}

char* inet_ntoa(in_addr address) {
    return ::inet_ntoa(address);  // a buffer of the calling thread
}

void PrepareListeningSocket(SOCKET s) {
    // SO_REUSEADDR on Windows would let a second server take the port over; exclusive use keeps
    // the port ours, and a restarted server can listen again while old connections linger.
    const BOOL on = TRUE;
    (void)::setsockopt(s, SOL_SOCKET, SO_EXCLUSIVEADDRUSE, reinterpret_cast<const char*>(&on),
                       sizeof on);
}

// Windows has no eventfd, and WSAPoll takes sockets only: the pair is a connected loopback TCP
// pair. Signal sends one byte unless one is already unread, so the bytes never pile up.
//
// Any local process can connect to the pair's listening port while it is open. So the writer is
// bound to its own address before it connects (exclusively, so nobody can share that address),
// and the reader is only the connection that comes from exactly that address; any other is closed
// and the next one taken. Should our own connection not come (a stranger filled the backlog and
// ours was refused), the pair is made again from a new port.
namespace {

constexpr int kPairAttempts = 3;
constexpr INT kPairWaitMs = 2000;

std::mutex wakePairHookMutex;
std::function<void(const sockaddr_in&)> wakePairHook;

SOCKET NewExclusiveSocket() {
    const SOCKET s =
        ::WSASocketW(AF_INET, SOCK_STREAM, IPPROTO_TCP, nullptr, 0, WSA_FLAG_NO_HANDLE_INHERIT);
    if (s != INVALID_SOCKET) {
        const BOOL on = TRUE;
        (void)::setsockopt(s, SOL_SOCKET, SO_EXCLUSIVEADDRUSE, reinterpret_cast<const char*>(&on),
                           sizeof on);
    }
    return s;
}

// Binds `s` to 127.0.0.1 on a port the system picks; the address it got, or false.
bool BindLoopback(SOCKET s, sockaddr_in& bound) {
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    int length = sizeof bound;
    return ::bind(s, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 &&
           ::getsockname(s, reinterpret_cast<sockaddr*>(&bound), &length) == 0;
}

bool SetNonBlocking(SOCKET s) {
    u_long nonBlocking = 1;
    return ::ioctlsocket(s, FIONBIO, &nonBlocking) == 0;
}

void CloseIfValid(SOCKET& s) {
    if (s != INVALID_SOCKET) {
        ::closesocket(s);
        s = INVALID_SOCKET;
    }
}

// Takes connections from `listener` until the one from `own` comes, closing every other; the
// reader end, or INVALID_SOCKET when ours has not come within the wait.
SOCKET AcceptOwn(SOCKET listener, const sockaddr_in& own) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(kPairWaitMs);
    for (;;) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) {
            return INVALID_SOCKET;
        }
        WSAPOLLFD fd{listener, POLLRDNORM, 0};
        if (::WSAPoll(&fd, 1, static_cast<INT>(left.count())) <= 0) {
            return INVALID_SOCKET;
        }
        sockaddr_in peer{};
        int peerLength = sizeof peer;
        SOCKET accepted = ::accept(listener, reinterpret_cast<sockaddr*>(&peer), &peerLength);
        if (accepted == INVALID_SOCKET) {
            if (::WSAGetLastError() == WSAEWOULDBLOCK) {
                continue;
            }
            return INVALID_SOCKET;
        }
        if (peer.sin_family == AF_INET && peer.sin_addr.s_addr == own.sin_addr.s_addr &&
            peer.sin_port == own.sin_port) {
            return accepted;
        }
        ::closesocket(accepted);  // someone else's
    }
}

}  // namespace

void SetWakePairListenHook(std::function<void(const sockaddr_in& listening)> hook) {
    std::lock_guard lock(wakePairHookMutex);
    wakePairHook = std::move(hook);
}

WakePair::WakePair() {
    for (int attempt = 0; attempt < kPairAttempts && reader_ == INVALID_SOCKET; ++attempt) {
        SOCKET listener = NewExclusiveSocket();
        writer_ = NewExclusiveSocket();
        sockaddr_in listening{};
        sockaddr_in own{};
        if (listener != INVALID_SOCKET && writer_ != INVALID_SOCKET &&
            BindLoopback(listener, listening) && ::listen(listener, SOMAXCONN) == 0 &&
            SetNonBlocking(listener) && BindLoopback(writer_, own) && SetNonBlocking(writer_)) {
            {
                std::lock_guard lock(wakePairHookMutex);
                if (wakePairHook) {
                    wakePairHook(listening);
                }
            }
            const int connected =
                ::connect(writer_, reinterpret_cast<sockaddr*>(&listening), sizeof listening);
            if (connected == 0 || ::WSAGetLastError() == WSAEWOULDBLOCK) {
                reader_ = AcceptOwn(listener, own);
            }
        }
        CloseIfValid(listener);
        if (reader_ == INVALID_SOCKET) {
            CloseIfValid(writer_);
        }
    }
    if (reader_ == INVALID_SOCKET) {
        return;
    }
    SetNonBlocking(reader_);
    const BOOL noDelay = TRUE;
    (void)::setsockopt(writer_, IPPROTO_TCP, TCP_NODELAY, reinterpret_cast<const char*>(&noDelay),
                       sizeof noDelay);
}

WakePair::~WakePair() {
    if (reader_ != INVALID_SOCKET) {
        ::closesocket(reader_);
    }
    if (writer_ != INVALID_SOCKET) {
        ::closesocket(writer_);
    }
}

void WakePair::Signal() {
    if (!Valid() || pending_.exchange(true)) {
        return;
    }
    const char one = 1;
    ::send(writer_, &one, 1, 0);  // non-blocking; a full buffer is readable already
}

bool WakePair::Drain() {
    if (!Valid()) {
        return false;
    }
    // Read first, clear after: a Signal in between finds the flag still set and sends nothing,
    // and the caller, which looks at what it was woken for after the Drain, sees its change.
    // Clearing first could leave the flag set with its byte already read, and no later Signal
    // would ever send again.
    char bytes[64];
    while (::recv(reader_, bytes, sizeof bytes, 0) > 0) {
    }
    return pending_.exchange(false);
}

bool WakePair::Wait(std::int64_t timeoutMicroseconds) {
    if (!Valid()) {
        std::this_thread::sleep_for(std::chrono::microseconds(timeoutMicroseconds));
        return false;
    }
    WSAPOLLFD fd{reader_, POLLRDNORM, 0};
    return PollAll(std::span(&fd, 1), timeoutMicroseconds) > 0 && Drain();
}

int WaitSocket(SOCKET s, SocketWait what, std::int64_t timeoutMicroseconds, WakePair* wake,
               bool* woken) {
    if (woken != nullptr) {
        *woken = false;
    }
    if (s == INVALID_SOCKET) {
        return Fail(WSAENOTSOCK);
    }
    const bool watched = Watchable(wake);
    WSAPOLLFD fds[2] = {
        WSAPOLLFD{s, static_cast<SHORT>(what == SocketWait::Read ? POLLRDNORM : POLLWRNORM), 0},
        WSAPOLLFD{watched ? wake->ReadDescriptor() : INVALID_SOCKET, POLLRDNORM, 0}};
    const std::span<WSAPOLLFD> used(fds, watched ? 2 : 1);
    const int rc = PollAll(used, timeoutMicroseconds);
    if (rc <= 0) {
        return rc;
    }
    TakeWake(used, watched, wake, woken);
    return Ready(fds[0]) ? 1 : 0;
}

int WaitReadable(std::span<const SOCKET> sockets, std::span<bool> readable,
                 std::int64_t timeoutMicroseconds, WakePair* wake, bool* woken) {
    if (woken != nullptr) {
        *woken = false;
    }
    if (readable.size() < sockets.size()) {
        return Fail(WSAEFAULT);
    }
    // Kept per thread: a connection thread waits on every step, and the list only grows to the
    // most connections it has watched.
    thread_local std::vector<WSAPOLLFD> fds;
    fds.clear();
    fds.reserve(sockets.size() + 1);
    for (std::size_t i = 0; i < sockets.size(); ++i) {
        if (sockets[i] == INVALID_SOCKET) {
            return Fail(WSAENOTSOCK);
        }
        fds.push_back(WSAPOLLFD{sockets[i], POLLRDNORM, 0});
        readable[i] = false;
    }
    const bool watched = Watchable(wake);
    if (watched) {
        fds.push_back(WSAPOLLFD{wake->ReadDescriptor(), POLLRDNORM, 0});
    }
    if (fds.empty()) {
        // WSAPoll refuses an empty set; nothing to watch is a plain wait.
        Sleep(static_cast<DWORD>(TimeoutMs(timeoutMicroseconds)));
        return 0;
    }
    const int rc = PollAll(fds, timeoutMicroseconds);
    if (rc <= 0) {
        return rc;
    }
    TakeWake(fds, watched, wake, woken);
    int count = 0;
    for (std::size_t i = 0; i < sockets.size(); ++i) {
        readable[i] = Ready(fds[i]);
        count += readable[i] ? 1 : 0;
    }
    return count;
}

}  // namespace kelvo::winsock
