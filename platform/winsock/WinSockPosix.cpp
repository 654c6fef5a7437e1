// WinSock calls over BSD sockets (Linux).
#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <climits>
#include <cstring>
#include <thread>
#include <vector>

#include "platform/winsock/WinSock.h"

namespace kelvo::winsock {

namespace {

// Major version in the low byte, minor in the high byte. WSAStartup reports this same value for
// every request it accepts.
constexpr std::uint16_t kVersion11 = 0x0101;

// Written when a call fails and left alone when one succeeds, so it means something only right
// after a failure and on the thread that made the call.
thread_local int lastError = 0;

// Records handed out by the look-ups; one set per thread, as WinSock keeps them.
struct HostLookup {
    // The pointers inside the record lead into `storage`, so the two must live and be replaced
    // together.
    hostent entry{};
    std::vector<char> storage;
};
struct ServiceLookup {
    servent entry{};
    std::vector<char> storage;
};
// A returned record stays valid until the same thread makes its next look-up of that kind; a
// caller that needs it longer must copy what it points to.
thread_local HostLookup hostLookup;
thread_local ServiceLookup serviceLookup;
thread_local char dottedText[INET_ADDRSTRLEN];

// Look-up records never need more than this; a larger need means something is wrong.
constexpr std::size_t kMaxLookupStorage = 1 << 20;

// Call it straight after the failed system call: anything run in between may overwrite errno.
void SetErrnoError() {
    lastError = ErrnoToWinSockError(errno);
}

// The return value lets a wrapper record the error and leave in one statement; the look-ups, which
// return pointers, ignore it.
int Fail(int error) {
    lastError = error;
    return SOCKET_ERROR;
}

// A descriptor that a POSIX call can take, or -1.
int Fd(SOCKET s) {
    // Plain narrowing could turn a bad value into somebody's open descriptor: 2^32 + 3, where
    // SOCKET is wide enough to hold it, would become 3. With -1 the kernel answers EBADF, which
    // callers see as 10009.
    return s > static_cast<SOCKET>(INT_MAX) ? -1 : static_cast<int>(s);
}

int HostErrorToWinSockError(int hostError) {
    switch (hostError) {
        case HOST_NOT_FOUND:
            return WSAHOST_NOT_FOUND;
        case TRY_AGAIN:
            return WSATRY_AGAIN;
        case NO_RECOVERY:
            return WSANO_RECOVERY;
        case NO_DATA:
            return WSANO_DATA;
        // Also takes codes that are no resolver answer, such as the one for an internal failure,
        // so a failed look-up does not end up with error 0.
        default:
            return WSANO_RECOVERY;
    }
}

short PollEvents(SocketWait what) {
    return what == SocketWait::Read ? POLLIN : POLLOUT;
}

// poll over `fds`, going on after a signal with the time that is left.
int PollAll(std::span<pollfd> fds, std::int64_t timeoutMicroseconds) {
    using Clock = std::chrono::steady_clock;
    // A negative timeout waits without end. The deadline is then not used, and the 0 below just
    // keeps its arithmetic valid.
    const bool unlimited = timeoutMicroseconds < 0;
    // Fixed once, before the loop, so repeated signals cannot stretch the wait; the steady clock
    // keeps changes of the system time out of it.
    const auto deadline =
        Clock::now() + std::chrono::microseconds(unlimited ? 0 : timeoutMicroseconds);
    for (;;) {
        timespec limit{};
        if (!unlimited) {
            const auto left =
                std::chrono::duration_cast<std::chrono::nanoseconds>(deadline - Clock::now());
            // After a signal the deadline may already have passed. ppoll rejects a negative time,
            // so it becomes 0: one last look without waiting.
            const std::int64_t ns = left.count() > 0 ? left.count() : 0;
            // 2,500,000 microseconds left gives 2 seconds and 500,000,000 nanoseconds; ppoll wants
            // the second part below one billion.
            limit.tv_sec = static_cast<time_t>(ns / 1000000000);
            limit.tv_nsec = static_cast<long>(ns % 1000000000);
        }
        // ppoll rather than poll because it takes nanoseconds: a wait of 300 microseconds need not
        // be rounded to a whole millisecond. The last null leaves the signal mask as it is.
        const int rc = ::ppoll(fds.data(), fds.size(), unlimited ? nullptr : &limit, nullptr);
        if (rc >= 0) {
            for (const pollfd& fd : fds) {
                // ppoll counts a descriptor that is not open as ready. One such entry fails the
                // whole wait, even when others have data.
                if ((fd.revents & POLLNVAL) != 0) {
                    return Fail(WSAENOTSOCK);
                }
            }
            return rc;
        }
        if (errno != EINTR) {
            SetErrnoError();
            return SOCKET_ERROR;
        }
    }
}

// The kernel reports POLLHUP and POLLERR whether asked for or not. They count as ready because the
// next recv or send then returns at once with the end of the stream or the error.
bool Ready(const pollfd& fd) {
    return (fd.revents & (fd.events | POLLHUP | POLLERR)) != 0;
}

}  // namespace

// The error comes back as the return value and is not stored for WSAGetLastError.
int WSAStartup(std::uint16_t requestedVersion, WSADATA* data) {
    const unsigned major = requestedVersion & 0xFFu;
    const unsigned minor = (requestedVersion >> 8) & 0xFFu;
    // Anything below 1.1 is refused: 0x0001 is major 1, minor 0, and fails. 0x0002 is version 2.0;
    // it passes and is answered with 1.1.
    if (major < 1 || (major == 1 && minor < 1)) {
        return WSAVERNOTSUPPORTED;
    }
    if (data != nullptr) {
        data->wVersion = kVersion11;
        data->wHighVersion = kVersion11;
    }
    return 0;
}

int WSAGetLastError() {
    return lastError;
}

void WSASetLastError(int error) {
    lastError = error;
}

// Translates to the numeric codes WinSock programs compare against. Each wrapper that reports
// errno goes through here by way of SetErrnoError.
int ErrnoToWinSockError(int errnoValue) {
    switch (errnoValue) {
        case 0:
            return 0;
        case EINTR:
            return 10004;
        case EBADF:
            return 10009;
        case EACCES:
        case EPERM:
            return 10013;
        case EFAULT:
            return 10014;
        case EINVAL:
            return 10022;
        case EMFILE:
        case ENFILE:
            return 10024;
        // On Linux EAGAIN has the same value, so this also covers a full or empty buffer on a
        // non-blocking call; a separate case for it would not compile.
        case EWOULDBLOCK:
            return 10035;
        case EINPROGRESS:
            return 10036;
        case EALREADY:
            return 10037;
        case ENOTSOCK:
            return 10038;
        case EDESTADDRREQ:
            return 10039;
        case EMSGSIZE:
            return 10040;
        case EPROTOTYPE:
            return 10041;
        case ENOPROTOOPT:
            return 10042;
        case EPROTONOSUPPORT:
            return 10043;
        case ESOCKTNOSUPPORT:
            return 10044;
        case EOPNOTSUPP:
            return 10045;
        case EPFNOSUPPORT:
            return 10046;
        case EAFNOSUPPORT:
            return 10047;
        case EADDRINUSE:
            return 10048;
        case EADDRNOTAVAIL:
            return 10049;
        case ENETDOWN:
            return 10050;
        case ENETUNREACH:
            return 10051;
        case ENETRESET:
            return 10052;
        case ECONNABORTED:
            return 10053;
        case ECONNRESET:
            return 10054;
        case ENOBUFS:
        case ENOMEM:
            return 10055;
        case EISCONN:
            return 10056;
        case ENOTCONN:
            return 10057;
        case ESHUTDOWN:
        case EPIPE:  // writing after the connection was shut down (by us or by a reset)
            return 10058;
        case ETOOMANYREFS:
            return 10059;
        case ETIMEDOUT:
            return 10060;
        case ECONNREFUSED:
            return 10061;
        case ELOOP:
            return 10062;
        case ENAMETOOLONG:
            return 10063;
        case EHOSTDOWN:
            return 10064;
        case EHOSTUNREACH:
            return 10065;
        case ENOTEMPTY:
            return 10066;
        case EUSERS:
            return 10068;
        case EDQUOT:
            return 10069;
        case ESTALE:
            return 10070;
        case EREMOTE:
            return 10071;
        // Errors without a counterpart pass through unchanged; being small numbers, they stay
        // distinct from the codes above.
        default:
            return errnoValue;
    }
}

SOCKET socket(int family, int type, int protocol) {
    // Close-on-exec: a child process must not keep a port or a connection open.
    const int fd = ::socket(family, type | SOCK_CLOEXEC, protocol);
    if (fd < 0) {
        SetErrnoError();
        return INVALID_SOCKET;
    }
    return static_cast<SOCKET>(fd);
}

int bind(SOCKET s, const sockaddr* address, int addressLength) {
    // socklen_t is unsigned, so a negative length would turn into a huge one.
    if (addressLength < 0) {
        return Fail(WSAEFAULT);
    }
    if (::bind(Fd(s), address, static_cast<socklen_t>(addressLength)) != 0) {
        SetErrnoError();
        return SOCKET_ERROR;
    }
    return 0;
}

int listen(SOCKET s, int backlog) {
    if (::listen(Fd(s), backlog) != 0) {
        SetErrnoError();
        return SOCKET_ERROR;
    }
    return 0;
}

SOCKET accept(SOCKET s, sockaddr* address, int* addressLength) {
    // Goes in as the size of the caller's buffer and comes back as the length of the peer's
    // address, which can be larger than the buffer if the address was cut. A null `addressLength`
    // means the caller wants no address, and `address` is then ignored.
    socklen_t length =
        addressLength != nullptr && *addressLength > 0 ? static_cast<socklen_t>(*addressLength) : 0;
    int fd;
    do {
        // The new descriptor does not inherit close-on-exec from the listening one, so it is asked
        // for again here.
        fd = ::accept4(Fd(s), addressLength != nullptr ? address : nullptr,
                       addressLength != nullptr ? &length : nullptr, SOCK_CLOEXEC);
    } while (fd < 0 && errno == EINTR);
    if (fd < 0) {
        SetErrnoError();
        return INVALID_SOCKET;
    }
    if (addressLength != nullptr) {
        *addressLength = static_cast<int>(length);
    }
    return static_cast<SOCKET>(fd);
}

int connect(SOCKET s, const sockaddr* address, int addressLength) {
    if (addressLength < 0) {
        return Fail(WSAEFAULT);
    }
    // Made once, unlike accept, send and recv: after a signal the attempt may go on in the
    // background, so the caller gets 10004 instead of a second connect.
    if (::connect(Fd(s), address, static_cast<socklen_t>(addressLength)) != 0) {
        SetErrnoError();
        return SOCKET_ERROR;
    }
    return 0;
}

int send(SOCKET s, const char* data, int length, int flags) {
    // A negative length would become an enormous size_t in the call below.
    if (length < 0) {
        return Fail(WSAEINVAL);
    }
    ssize_t sent;
    do {
        // Without MSG_NOSIGNAL, sending on a broken connection raises SIGPIPE, which ends the
        // process by default; with it the call fails with EPIPE, reported as 10058. The result may
        // be less than `length`, and the caller must send the rest.
        sent = ::send(Fd(s), data, static_cast<std::size_t>(length), flags | MSG_NOSIGNAL);
    } while (sent < 0 && errno == EINTR);
    if (sent < 0) {
        SetErrnoError();
        return SOCKET_ERROR;
    }
    return static_cast<int>(sent);
}

// The flag holds for this one call and leaves the socket's mode alone. A full send buffer gives
// SOCKET_ERROR with 10035; a nearly full one may take part of the data.
int SendNoWait(SOCKET s, const char* data, int length) {
    return send(s, data, length, MSG_DONTWAIT);
}

// For a stream socket, 0 for a non-zero `length` means the peer has finished sending; it is not an
// error and leaves the last error as it was.
int recv(SOCKET s, char* data, int length, int flags) {
    if (length < 0) {
        return Fail(WSAEINVAL);
    }
    ssize_t received;
    do {
        received = ::recv(Fd(s), data, static_cast<std::size_t>(length), flags);
    } while (received < 0 && errno == EINTR);
    if (received < 0) {
        SetErrnoError();
        return SOCKET_ERROR;
    }
    return static_cast<int>(received);
}

int shutdown(SOCKET s, int how) {
    // 0 closes the receiving side and 1 the sending side; any other value closes both.
    int posixHow = SHUT_RDWR;
    if (how == 0) {
        posixHow = SHUT_RD;
    } else if (how == 1) {
        posixHow = SHUT_WR;
    }
    if (::shutdown(Fd(s), posixHow) != 0) {
        SetErrnoError();
        return SOCKET_ERROR;
    }
    return 0;
}

int closesocket(SOCKET s) {
    // On Linux the descriptor is released even when close reports an error; never retry it.
    if (::close(Fd(s)) != 0 && errno != EINTR) {
        SetErrnoError();
        return SOCKET_ERROR;
    }
    return 0;
}

int ioctlsocket(SOCKET s, long command, u_long* argument) {
    if (argument == nullptr) {
        return Fail(WSAEFAULT);
    }
    // No other command reaches the kernel, so this cannot switch a socket to non-blocking.
    if (command != static_cast<long>(FIONREAD)) {
        return Fail(WSAEINVAL);
    }
    // The kernel writes an int here. Where u_long is wider, handing it `argument` directly would
    // leave part of the caller's value unset.
    int waiting = 0;
    if (::ioctl(Fd(s), FIONREAD, &waiting) != 0) {
        SetErrnoError();
        return SOCKET_ERROR;
    }
    *argument = static_cast<u_long>(waiting);
    return 0;
}

int getpeername(SOCKET s, sockaddr* address, int* addressLength) {
    if (addressLength == nullptr || *addressLength < 0) {
        return Fail(WSAEFAULT);
    }
    // In: the room at `address`; out: the real length, stored only on success.
    auto length = static_cast<socklen_t>(*addressLength);
    if (::getpeername(Fd(s), address, &length) != 0) {
        SetErrnoError();
        return SOCKET_ERROR;
    }
    *addressLength = static_cast<int>(length);
    return 0;
}

int gethostname(char* name, int nameLength) {
    // A length of at least 1 is also what keeps the terminator written below inside the buffer.
    if (name == nullptr || nameLength <= 0) {
        return Fail(WSAEFAULT);
    }
    if (::gethostname(name, static_cast<std::size_t>(nameLength)) != 0) {
        SetErrnoError();
        return SOCKET_ERROR;
    }
    // POSIX does not promise a terminator when the name is cut to fit.
    name[nameLength - 1] = '\0';
    return 0;
}

hostent* gethostbyname(const char* name) {
    if (name == nullptr) {
        Fail(WSAEFAULT);
        return nullptr;
    }
    HostLookup& lookup = hostLookup;
    // Allocated on the thread's first look-up and kept at its largest size for later ones.
    if (lookup.storage.empty()) {
        lookup.storage.resize(1024);
    }
    for (;;) {
        hostent* result = nullptr;
        int hostError = 0;
        const int rc = ::gethostbyname_r(name, &lookup.entry, lookup.storage.data(),
                                         lookup.storage.size(), &result, &hostError);
        // ERANGE means the buffer was too small. It doubles from 1024 bytes and reaches the limit
        // of 1,048,576 after ten steps; ERANGE at that size falls through to the failure below.
        if (rc == ERANGE && lookup.storage.size() < kMaxLookupStorage) {
            lookup.storage.resize(lookup.storage.size() * 2);
            continue;
        }
        if (rc != 0 || result == nullptr) {
            // The resolver's own code explains a look-up that ran and found nothing, and is also
            // used when the buffer limit was reached. Any other non-zero return is reported as
            // WSANO_RECOVERY.
            Fail(rc != 0 && rc != ERANGE ? HostErrorToWinSockError(NO_RECOVERY)
                                         : HostErrorToWinSockError(hostError));
            return nullptr;
        }
        // Callers can rely on each address in the list being four bytes of IPv4.
        if (result->h_addrtype != AF_INET || result->h_length != 4) {
            Fail(WSANO_DATA);
            return nullptr;
        }
        return result;
    }
}

// Grows its buffer the same way as gethostbyname. A null `protocol` matches a service under any
// protocol.
servent* getservbyname(const char* name, const char* protocol) {
    if (name == nullptr) {
        Fail(WSAEFAULT);
        return nullptr;
    }
    ServiceLookup& lookup = serviceLookup;
    if (lookup.storage.empty()) {
        lookup.storage.resize(1024);
    }
    for (;;) {
        servent* result = nullptr;
        const int rc = ::getservbyname_r(name, protocol, &lookup.entry, lookup.storage.data(),
                                         lookup.storage.size(), &result);
        if (rc == ERANGE && lookup.storage.size() < kMaxLookupStorage) {
            lookup.storage.resize(lookup.storage.size() * 2);
            continue;
        }
        // There is no resolver code here to tell failures apart, so an unknown service and a
        // failed look-up both give WSANO_DATA.
        if (rc != 0 || result == nullptr) {
            Fail(WSANO_DATA);
            return nullptr;
        }
        return result;
    }
}

std::uint32_t inet_addr(const char* text) {
    if (text == nullptr) {
        return INADDR_NONE;
    }
    return ::inet_addr(text);
}

// The next call on the same thread overwrites the text, so two calls in one expression would both
// show the same address.
char* inet_ntoa(in_addr address) {
    if (::inet_ntop(AF_INET, &address, dottedText, sizeof dottedText) == nullptr) {
        dottedText[0] = '\0';
    }
    return dottedText;
}

// Takes effect only if called before bind.
void PrepareListeningSocket(SOCKET s) {
    const int on = 1;
    // Best effort: without it the server still listens, it only has to wait out TIME_WAIT.
    (void)::setsockopt(Fd(s), SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
}

// One eventfd serves as both ends of the pair. If it cannot be made, `fd_` is negative and the
// other methods check for that. Non-blocking mode lets Drain return at once when there is no
// signal.
WakePair::WakePair() : fd_(::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC)) {}

WakePair::~WakePair() {
    if (fd_ >= 0) {
        ::close(fd_);
    }
}

// Adds 1 to the counter, so the signal is kept even if nobody is waiting yet. Several signals
// before a Drain merge into one wake-up.
void WakePair::Signal() {
    if (fd_ < 0) {
        return;
    }
    const std::uint64_t one = 1;
    // Non-blocking: the only failure left is a counter at its limit, which is signalled anyway.
    ssize_t written;
    do {
        written = ::write(fd_, &one, sizeof one);
    } while (written < 0 && errno == EINTR);
}

// True if there was a signal since the last Drain. With the counter at 0 the read fails with
// EAGAIN, which gives false.
bool WakePair::Drain() {
    if (fd_ < 0) {
        return false;
    }
    std::uint64_t count = 0;
    ssize_t got;
    do {
        got = ::read(fd_, &count, sizeof count);  // reads the counter and sets it to 0
    } while (got < 0 && errno == EINTR);
    return got == static_cast<ssize_t>(sizeof count) && count > 0;
}

bool WakePair::Wait(std::int64_t timeoutMicroseconds) {
    // Without a descriptor there is nothing to wake the thread, so it sleeps for the whole time.
    if (fd_ < 0) {
        std::this_thread::sleep_for(std::chrono::microseconds(timeoutMicroseconds));
        return false;
    }
    pollfd fd{fd_, POLLIN, 0};
    // Drain has the last word: if another thread took the signal after the poll, this returns
    // false.
    return PollAll(std::span(&fd, 1), timeoutMicroseconds) > 0 && Drain();
}

namespace {

// After a wait that found something, `fds` ending with the wake pair's entry when `watched`:
// drains the pair when the wait saw it signalled.
void TakeWake(std::span<const pollfd> fds, bool watched, WakePair* wake, bool* woken) {
    // The wake entry must be the last one; `watched` is tested first because otherwise the last
    // entry is a socket, or there is none.
    if (watched && (fds.back().revents & POLLIN) != 0) {
        // Drained even when the caller passes no `woken`; a counter left above 0 would end each
        // later wait at once.
        wake->Drain();
        if (woken != nullptr) {
            *woken = true;
        }
    }
}

// A pair whose descriptor could not be made is treated like no pair, and the wait goes on without
// it.
bool Watchable(const WakePair* wake) {
    return wake != nullptr && wake->Valid();
}

}  // namespace

// Returns 1 when the socket is ready, SOCKET_ERROR on failure, and 0 either on timeout or when
// just the wake pair fired; `woken` tells those two apart.
int WaitSocket(SOCKET s, SocketWait what, std::int64_t timeoutMicroseconds, WakePair* wake,
               bool* woken) {
    if (woken != nullptr) {
        *woken = false;
    }
    const int fd = Fd(s);
    // ppoll skips negative descriptors, so a bad socket would otherwise look like a timeout.
    if (fd < 0) {
        return Fail(WSAENOTSOCK);
    }
    const bool watched = Watchable(wake);
    pollfd fds[2] = {pollfd{fd, PollEvents(what), 0},
                     pollfd{watched ? wake->ReadDescriptor() : -1, POLLIN, 0}};
    const std::span<pollfd> used(fds, watched ? 2 : 1);
    const int rc = PollAll(used, timeoutMicroseconds);
    if (rc <= 0) {
        return rc;
    }
    TakeWake(used, watched, wake, woken);
    // Looks at the socket's own entry, because a positive `rc` may come from the wake pair alone.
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
    thread_local std::vector<pollfd> fds;
    // Room for the sockets and the wake entry, so the push_back below does not reallocate. The
    // resize then drops the wake entry left by the previous call.
    fds.reserve(sockets.size() + 1);
    fds.resize(sockets.size());
    for (std::size_t i = 0; i < sockets.size(); ++i) {
        const int fd = Fd(sockets[i]);
        if (fd < 0) {
            return Fail(WSAENOTSOCK);
        }
        fds[i] = pollfd{fd, POLLIN, 0};
        // Cleared before the wait, so a timeout leaves every watched socket marked as not
        // readable.
        readable[i] = false;
    }
    const bool watched = Watchable(wake);
    if (watched) {
        fds.push_back(pollfd{wake->ReadDescriptor(), POLLIN, 0});
    }
    // With no sockets and no wake pair the list is empty, and ppoll simply waits out the time.
    const int rc = PollAll(fds, timeoutMicroseconds);
    if (rc <= 0) {
        return rc;
    }
    TakeWake(fds, watched, wake, woken);
    int count = 0;
    // Counts afresh instead of returning `rc`, which includes the wake entry: with one of two
    // sockets readable and the pair signalled, `rc` is 2 but the result is 1.
    for (std::size_t i = 0; i < sockets.size(); ++i) {
        readable[i] = Ready(fds[i]);
        count += readable[i] ? 1 : 0;
    }
    return count;
}

}  // namespace kelvo::winsock
