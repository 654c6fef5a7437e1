// The WinSock 1.1 names the network library is written against, built over BSD sockets.
//
// Types and constants (SOCKET, INVALID_SOCKET, SOCKET_ERROR, SD_BOTH) live in namespace kelvo, so
// that library code uses them unqualified exactly as on Windows; the calls live in
// kelvo::winsock and are called qualified (winsock::send ...), so they never mix with the BSD
// functions of the same names.
//
// Every call that fails sets the calling thread's last error to a WinSock error number (errno and
// h_errno are translated: ECONNRESET gives 10054 and so on), which WSAGetLastError returns until
// the next failure on that thread. Look-ups (gethostbyname, getservbyname, inet_ntoa) return
// records that belong to the calling thread and stay valid until its next look-up of the same
// kind. All calls are safe from any thread.
//
// A Windows build calls the real WinSock 2 underneath (see WinSockWin32.cpp): there the types,
// INVALID_SOCKET, SOCKET_ERROR, SD_BOTH and the WSAE... numbers are the system's own, and only the
// calls and the waits below are ours.
#pragma once

#ifdef _WIN32
#include <winsock2.h>
#include <ws2tcpip.h>
#else
#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#endif

#include <atomic>
#include <cstdint>
#include <functional>
#include <span>

#ifdef _WIN32
// The system headers give the WinSock error numbers as macros, which a qualified name
// (winsock::WSAEMFILE) cannot reach. The ones the layer and its callers name are taken over here
// as constants of the same names and values, so that code reads the same on both systems.
namespace kelvo::winsock::system_error_numbers {
inline constexpr int kWSAEINTR = WSAEINTR;
inline constexpr int kWSAEFAULT = WSAEFAULT;
inline constexpr int kWSAEINVAL = WSAEINVAL;
inline constexpr int kWSAEMFILE = WSAEMFILE;
inline constexpr int kWSAEWOULDBLOCK = WSAEWOULDBLOCK;
inline constexpr int kWSAENOTSOCK = WSAENOTSOCK;
inline constexpr int kWSAENOBUFS = WSAENOBUFS;
inline constexpr int kWSAVERNOTSUPPORTED = WSAVERNOTSUPPORTED;
inline constexpr int kWSAHOST_NOT_FOUND = WSAHOST_NOT_FOUND;
inline constexpr int kWSATRY_AGAIN = WSATRY_AGAIN;
inline constexpr int kWSANO_RECOVERY = WSANO_RECOVERY;
inline constexpr int kWSANO_DATA = WSANO_DATA;
}  // namespace kelvo::winsock::system_error_numbers
#undef WSAEINTR
#undef WSAEFAULT
#undef WSAEINVAL
#undef WSAEMFILE
#undef WSAEWOULDBLOCK
#undef WSAENOTSOCK
#undef WSAENOBUFS
#undef WSAVERNOTSUPPORTED
#undef WSAHOST_NOT_FOUND
#undef WSATRY_AGAIN
#undef WSANO_RECOVERY
#undef WSANO_DATA
#endif

namespace kelvo {

#ifdef _WIN32
using SOCKET = ::SOCKET;
#else
// A socket descriptor; INVALID_SOCKET (all bits set) means "none".
using SOCKET = std::uint32_t;
inline constexpr SOCKET INVALID_SOCKET = ~SOCKET{0};
inline constexpr int SOCKET_ERROR = -1;
inline constexpr int SD_BOTH = 2;
#endif

namespace winsock {

using u_long = unsigned long;

#ifdef _WIN32
inline constexpr int WSAEINTR = system_error_numbers::kWSAEINTR;
inline constexpr int WSAEFAULT = system_error_numbers::kWSAEFAULT;
inline constexpr int WSAEINVAL = system_error_numbers::kWSAEINVAL;
inline constexpr int WSAEMFILE = system_error_numbers::kWSAEMFILE;
inline constexpr int WSAEWOULDBLOCK = system_error_numbers::kWSAEWOULDBLOCK;
inline constexpr int WSAENOTSOCK = system_error_numbers::kWSAENOTSOCK;
inline constexpr int WSAENOBUFS = system_error_numbers::kWSAENOBUFS;
inline constexpr int WSAVERNOTSUPPORTED = system_error_numbers::kWSAVERNOTSUPPORTED;
inline constexpr int WSAHOST_NOT_FOUND = system_error_numbers::kWSAHOST_NOT_FOUND;
inline constexpr int WSATRY_AGAIN = system_error_numbers::kWSATRY_AGAIN;
inline constexpr int WSANO_RECOVERY = system_error_numbers::kWSANO_RECOVERY;
inline constexpr int WSANO_DATA = system_error_numbers::kWSANO_DATA;
#else
// WinSock error numbers the layer produces itself (the others come from errno).
inline constexpr int WSAEINTR = 10004;
inline constexpr int WSAEFAULT = 10014;
inline constexpr int WSAEINVAL = 10022;
inline constexpr int WSAEMFILE = 10024;
inline constexpr int WSAEWOULDBLOCK = 10035;
inline constexpr int WSAENOTSOCK = 10038;
inline constexpr int WSAENOBUFS = 10055;
inline constexpr int WSAVERNOTSUPPORTED = 10092;
inline constexpr int WSAHOST_NOT_FOUND = 11001;
inline constexpr int WSATRY_AGAIN = 11002;
inline constexpr int WSANO_RECOVERY = 11003;
inline constexpr int WSANO_DATA = 11004;
#endif

// What WSAStartup reports back: the version the layer will use and the highest it supports.
struct WSADATA {
    std::uint16_t wVersion = 0;
    std::uint16_t wHighVersion = 0;
};

// Starts the socket layer once for the process; the program calls it before any other call of
// the layer (StartNetwork does). Over BSD sockets nothing needs starting: the layer offers
// version 1.1 and accepts any request from 1.1 on. On Windows it is the system's WSAStartup with
// the version asked for, and nothing else ever starts WinSock. Fills `data` (may be null).
// Returns 0, or the error (WSAVERNOTSUPPORTED below 1.1 here).
int WSAStartup(std::uint16_t requestedVersion, WSADATA* data);

int WSAGetLastError();
void WSASetLastError(int error);

#ifndef _WIN32
// The WinSock number for an errno value; a value without a WinSock counterpart is returned as it
// is (and so reads as "Not a WinSock error").
int ErrnoToWinSockError(int errnoValue);
#endif

SOCKET socket(int family, int type, int protocol);
int bind(SOCKET s, const sockaddr* address, int addressLength);
int listen(SOCKET s, int backlog);
// Blocks until a connection is pending; INVALID_SOCKET on failure.
SOCKET accept(SOCKET s, sockaddr* address, int* addressLength);
int connect(SOCKET s, const sockaddr* address, int addressLength);
// Never raises SIGPIPE: a send to a peer that has gone fails with an error number instead.
int send(SOCKET s, const char* data, int length, int flags);
// Hands over what fits into the socket's send buffer at once and never waits for room (a
// blocking socket stays blocking for everything else): the count taken, which may be less than
// `length`, or SOCKET_ERROR with WSAEWOULDBLOCK when nothing fits. Never raises SIGPIPE. (Over
// WinSock: the socket is switched to non-blocking mode around the send.)
int SendNoWait(SOCKET s, const char* data, int length);
int recv(SOCKET s, char* data, int length, int flags);
int shutdown(SOCKET s, int how);
int closesocket(SOCKET s);
// Supports FIONREAD (the number of bytes waiting to be read).
int ioctlsocket(SOCKET s, long command, u_long* argument);
int getpeername(SOCKET s, sockaddr* address, int* addressLength);
int gethostname(char* name, int nameLength);
// IPv4 addresses of a host name (or of a dotted address text); null when nothing is found.
hostent* gethostbyname(const char* name);
// A service by name; `protocol` null means any protocol. Null when there is no such service.
servent* getservbyname(const char* name, const char* protocol);
// The address of a text in the forms a.b.c.d, a.b.c, a.b or a (network byte order), or
// INADDR_NONE when the text is no address.
std::uint32_t inet_addr(const char* text);
// Dotted decimal text of an address.
char* inet_ntoa(in_addr address);

// Sets up a new descriptor for listening so that a restarted server can listen again on a port
// whose old connections linger in TIME_WAIT, as a server can on Windows: SO_REUSEADDR on Linux
// (on Windows that option lets two sockets share a port and must not be set).
void PrepareListeningSocket(SOCKET s);

// Lets one thread cut short another thread's wait on its sockets: the waiting thread passes the
// pair to WaitSocket or WaitReadable, which then also return as soon as the pair is signalled.
//
// On Linux it is one eventfd, whose counter makes signals coalesce by itself. A Windows build,
// whose select takes sockets only, makes it a connected loopback TCP pair (127.0.0.1, ephemeral
// port, both ends non-blocking): Signal sends one byte unless an atomic flag says one is already
// unread, Drain receives what is there and then clears the flag, so the writer never blocks and
// the unread bytes never pile up. The reader is only ever the writer's own connection: another
// local process that connects to the pair's port first is turned away.
//
// Threads: Signal from any thread; waits and Drain on the one thread that owns the wait.
class WakePair {
  public:
    // Never raises. When the process has no descriptor left the pair is not Valid: Signal does
    // nothing and a wait that includes it runs to its limit, as one without it would.
    WakePair();
    ~WakePair();
    WakePair(const WakePair&) = delete;
    WakePair& operator=(const WakePair&) = delete;

    // Makes the pair readable until the next Drain. Never blocks; several signals before a
    // Drain count as one.
    void Signal();
    // Clears the pair; true when it had been signalled since the last Drain.
    bool Drain();
    // Waits up to `timeoutMicroseconds` for a signal, which it drains: true when one came. A pair
    // that is not Valid waits out the time.
    bool Wait(std::int64_t timeoutMicroseconds);
#ifdef _WIN32
    bool Valid() const {
        return reader_ != INVALID_SOCKET;
    }
    // The socket a wait watches for readability.
    SOCKET ReadDescriptor() const {
        return reader_;
    }

  private:
    SOCKET reader_ = INVALID_SOCKET;
    SOCKET writer_ = INVALID_SOCKET;
    std::atomic<bool> pending_{false};
#else
    bool Valid() const {
        return fd_ >= 0;
    }
    // The descriptor a wait watches for readability.
    int ReadDescriptor() const {
        return fd_;
    }

  private:
    int fd_;
#endif
};

#ifdef _WIN32
// For tests: called with the listening address while a pair is made, after its listen and before
// its writer connects, where another process could connect first. Null removes it.
void SetWakePairListenHook(std::function<void(const sockaddr_in& listening)> hook);
#endif

// Waiting for one or more descriptors. Built on poll (WSAPoll on Windows), so descriptors of any
// value and any number of them work.
// `timeoutMicroseconds` below 0 waits without limit. A hang-up or a pending error counts as ready
// (the next read or write reports it). The result is the number of ready descriptors, 0 on
// time-out, or SOCKET_ERROR (WSAENOTSOCK for a descriptor that is none or not open).
//
// `wake` (may be null) is watched as well: a signal ends the wait at once. A signal seen by the
// wait is drained and reported in `woken` (may be null; false otherwise). It is not counted in
// the result, so a wait that only the signal ended gives 0.
enum class SocketWait { Read, Write };
int WaitSocket(SOCKET s, SocketWait what, std::int64_t timeoutMicroseconds,
               WakePair* wake = nullptr, bool* woken = nullptr);
// Marks in `readable` (same length as `sockets`) each descriptor that can be read.
int WaitReadable(std::span<const SOCKET> sockets, std::span<bool> readable,
                 std::int64_t timeoutMicroseconds, WakePair* wake = nullptr, bool* woken = nullptr);

}  // namespace winsock
}  // namespace kelvo
