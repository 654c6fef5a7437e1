#include "net/ZnTcpIpcUdpSocket.h"

#include <algorithm>
#include <cstring>

#include "platform/core/SysUtils.h"

namespace kelvo {

namespace {

constexpr int kSockAddrSize = static_cast<int>(sizeof(sockaddr_in));
static_assert(sizeof(sockaddr_in) == 16, "the address record is the 16-byte IPv4 record");

constexpr std::int64_t kCanWriteMicroseconds = 10;

struct ErrorText {
    int Number;
    const char* Text;
};

constexpr ErrorText kErrorTexts[] = {
    {0, "No Error"},
    {10004, "Interrupted system call"},
    {10009, "Bad file number"},
    {10013, "Permission denied"},
    {10014, "Bad address"},
    {10022, "Invalid argument"},
    {10024, "Too many open files"},
    {10035, "Operation would block"},
    {10036, "Operation now in progress"},
    {10037, "Operation already in progress"},
    {10038, "Socket operation on non-socket"},
    {10039, "Destination address required"},
    {10040, "Message too long"},
    {10041, "Protocol wrong type for socket"},
    {10042, "Protocol not available"},
    {10043, "Protocol not supported"},
    {10044, "Socket type not supported"},
    {10045, "Operation not supported on socket"},
    {10046, "Protocol family not supported"},
    {10047, "Address family not supported by protocol family"},
    {10048, "Address already in use"},
    {10049, "Address not available"},
    {10050, "Network is down"},
    {10051, "Network is unreachable"},
    {10052, "Network dropped connection on reset"},
    {10053, "Connection aborted"},
    {10054, "Connection reset by peer"},
    {10055, "No buffer space available"},
    {10056, "Socket is already connected"},
    {10057, "Socket is not connected"},
    {10058, "Can't send after socket shutdown"},
    {10059, "Too many references: can't splice"},
    {10060, "Connection timed out"},
    {10061, "Connection refused"},
    {10062, "Too many levels of symbolic links"},
    {10063, "File name too long"},
    {10064, "Host is down"},
    {10065, "No route to host"},
    {10066, "Directory not empty"},
    {10067, "Too many processes"},
    {10068, "Too many users"},
    {10069, "Disc quota exceeded"},
    {10070, "Stale NFS file handle"},
    {10071, "Too many levels of remote in path"},
    {10091, "Network sub-system is unusable"},
    {10092, "WinSock DLL cannot support this application"},
    {10093, "WinSock not initialized"},
    {11001, "Host not found"},
    {11002, "Non-authoritative host not found"},
    {11003, "Non-recoverable error"},
    {11004, ""},
};

std::string TextForError(int number) {
    for (const ErrorText& entry : kErrorTexts) {
        if (entry.Number == number) {
            return entry.Text;
        }
    }
    return "Not a WinSock error";
}

// The error raised when a wait on a descriptor fails.
[[noreturn]] void RaiseSocketError(const TZnIpSocket& socket) {
    // The number is taken before any text is built, because GetErrorText reads the thread's last
    // error again and both must describe the same failure.
    const int number = winsock::WSAGetLastError();
    throw Exception("Socket error: " + IntToStr(number) + ", as text: " + socket.GetErrorText());
}

// Accepts ASCII digits only. "8080" passes, while "-1" or "80 81" does not and is looked up as a
// service name by SetPort.
bool IsNumeric(const std::string& text) {
    if (text.empty()) {
        return false;
    }
    for (char c : text) {
        if (c < '0' || c > '9') {
            return false;
        }
    }
    return true;
}

sockaddr* AsSockAddr(sockaddr_in& address) {
    return reinterpret_cast<sockaddr*>(&address);
}

}  // namespace

// A zero port and address mean "not chosen yet"; for a bind, address 0 stands for all interfaces.
// Zero reads the same in either byte order, so no conversion is needed.
TZnIpSocket::TZnIpSocket(TZnBaseThread* owner) : Owner(owner) {
    SockAddr.sin_family = AF_INET;
    SockAddr.sin_port = 0;
    SockAddr.sin_addr.s_addr = 0;
}

TZnIpSocket::~TZnIpSocket() {
    Close();
}

bool TZnIpSocket::CanWrite() {
    const int result =
        winsock::WaitSocket(Handle, winsock::SocketWait::Write, kCanWriteMicroseconds);
    if (result == SOCKET_ERROR) {
        RaiseSocketError(*this);
    }
    return result > 0;
}

void TZnIpSocket::Disconnect() {
    if (!Connected) {
        return;
    }
    // Closing comes before the event, so the handler finds the socket without a descriptor, and a
    // Disconnect called from inside the handler returns at once instead of raising the event
    // again.
    Close();
    if (OnDisconnect) {
        OnDisconnect(this);
    }
}

std::int32_t TZnIpSocket::Connect() {
    // Connected is left as it was, even on success. Send relies on that flag, which SetHandle
    // turns on when it adopts a descriptor.
    return winsock::connect(Handle, AsSockAddr(SockAddr), kSockAddrSize);
}

bool TZnIpSocket::Send(const void* data, std::int32_t length) {
    if (!Connected) {
        throw Exception("No connection established");
    }
    // Only what fits at once: replies go out on the thread that serves every panel, which must
    // never wait on one peer. A panel has at most one short reply outstanding, so a reply that
    // does not fit whole means the peer has left many unread; it is dropped as on a failed send
    // (a cut reply would only garble its stream).
    const int sent = winsock::SendNoWait(Handle, static_cast<const char*>(data), length);
    // Only a complete send counts: 30 of 50 bytes is a failure. A length of 0 can't pass this test
    // either, so it also ends in a disconnect.
    if (sent > 0 && sent == length) {
        return true;
    }
    // A partial send is no error to WinSock, so the last error could be an old, unrelated one.
    // Setting it here makes the log line below say "Operation would block".
    if (sent > 0) {
        winsock::WSASetLastError(winsock::WSAEWOULDBLOCK);
    }
    // Logged before disconnecting, since the shutdown and close could replace the last error that
    // the text comes from.
    Log("TcpSend went wrong, Message: " + GetErrorText());
    Disconnect();
    return false;
}

const std::uint8_t* TZnIpSocket::Receive(std::int32_t& size, bool& ok) {
    ok = false;
    if (!CanRead(1)) {
        return nullptr;
    }
    size = 0;
    winsock::u_long waiting = 0;
    // Asks how many bytes are waiting, so the buffer can be sized before the read. With 10000
    // waiting, three calls take 4096, 4096 and 1808.
    if (winsock::ioctlsocket(Handle, FIONREAD, &waiting) != 0) {
        Log("Ioctl went wrong, message: " + GetErrorText());
        return nullptr;
    }
    // A bounded piece; what is left stays waiting for the next receive.
    size = static_cast<std::int32_t>(
        std::min<winsock::u_long>(waiting, static_cast<winsock::u_long>(kMaxReceive)));
    // The old buffer goes first, so when nothing is waiting the function returns null rather than
    // the previous bytes.
    ReleaseBuffer();
    if (size > 0) {
        Buffer = std::make_unique<std::uint8_t[]>(static_cast<std::size_t>(size));
        BufferLength = size;
        size = winsock::recv(Handle, reinterpret_cast<char*>(Buffer.get()), size, 0);
        if (size < 0) {
            Log("TcpRcv went wrong, message: " + GetErrorText());
        }
    }
    ok = size > 0;
    return Buffer.get();
}

// The caller must have seen the descriptor readable: it is a blocking one, and recv would
// otherwise hold the thread until the peer sends or closes.
const std::uint8_t* TZnIpSocket::ReceiveReady(std::uint8_t* scratch, std::int32_t& size, bool& ok) {
    ReleaseBuffer();
    size = winsock::recv(Handle, reinterpret_cast<char*>(scratch), kMaxReceive, 0);
    ok = size > 0;
    if (!ok) {
        if (size < 0) {
            Log("TcpRcv went wrong, message: " + GetErrorText());
        }
        // Turns the -1 of a failed read into 0, so the caller never gets a negative length.
        size = 0;
        return nullptr;
    }
    // The copy below fills every byte, so the buffer is not zeroed first. A 40-byte request keeps
    // 40 bytes here, not the full scratch size.
    Buffer = std::make_unique_for_overwrite<std::uint8_t[]>(static_cast<std::size_t>(size));
    std::memcpy(Buffer.get(), scratch, static_cast<std::size_t>(size));
    BufferLength = size;
    return Buffer.get();
}

void TZnIpSocket::ReleaseBuffer() {
    Buffer.reset();
    BufferLength = 0;
}

bool TZnIpSocket::CanRead(std::int32_t timeoutSeconds) {
    return WaitRead(timeoutSeconds, nullptr, nullptr);
}

bool TZnIpSocket::CanRead(std::int32_t timeoutSeconds, winsock::WakePair& wake, bool& woken) {
    return WaitRead(timeoutSeconds, &wake, &woken);
}

bool TZnIpSocket::WaitRead(std::int32_t timeoutSeconds, winsock::WakePair* wake, bool* woken) {
    // Cleared before the descriptor check, so the early return below also leaves a defined value.
    if (woken != nullptr) {
        *woken = false;
    }
    if (Handle == INVALID_SOCKET) {
        return false;
    }
    // Widened to 64 bits before multiplying: 3000 seconds is 3000000000 microseconds, too large
    // for 32 bits. Any negative timeout becomes -1.
    const std::int64_t microseconds =
        timeoutSeconds < 0 ? -1 : static_cast<std::int64_t>(timeoutSeconds) * 1000000;
    const int result =
        winsock::WaitSocket(Handle, winsock::SocketWait::Read, microseconds, wake, woken);
    if (result == SOCKET_ERROR) {
        RaiseSocketError(*this);
    }
    return result > 0;
}

std::string TZnIpSocket::GetPort() {
    if (Handle == INVALID_SOCKET) {
        return PortText;
    }
    // Asking the peer overwrites SockAddr, so the port and address set earlier survive only in
    // PortText and AddressText.
    int length = kSockAddrSize;
    if (winsock::getpeername(Handle, AsSockAddr(SockAddr), &length) == SOCKET_ERROR) {
        throw Exception(GetErrorText());
    }
    return IntToStr(ntohs(SockAddr.sin_port));
}

void TZnIpSocket::SetPort(const std::string& text) {
    if (Connected) {
        Disconnect();
    }
    const std::string port = Trim(text);
    if (port.empty()) {
        return;
    }
    // For example, 70000 is stored as 70000 - 65536 = 4464, while PortText keeps "70000".
    if (IsNumeric(port)) {
        // A number above 65535 keeps its low 16 bits; a number beyond 32 bits raises the
        // conversion error.
        SockAddr.sin_port = htons(static_cast<std::uint16_t>(StrToInt(port)));
        PortText = port;
        return;
    }
    // No protocol is given, so the first service entry with this name matches. On failure the
    // earlier port stays, though a connection has already been closed above.
    const servent* service = winsock::getservbyname(port.c_str(), nullptr);
    if (service == nullptr) {
        throw Exception("Invalid port: " + port);
    }
    // s_port is already in network byte order, so it is stored without htons and converted back
    // only for the text.
    SockAddr.sin_port = static_cast<std::uint16_t>(service->s_port);
    PortText = IntToStr(ntohs(SockAddr.sin_port));
}

std::string TZnIpSocket::GetAddress() {
    if (Handle == INVALID_SOCKET) {
        return AddressText;
    }
    int length = kSockAddrSize;
    if (winsock::getpeername(Handle, AsSockAddr(SockAddr), &length) == SOCKET_ERROR) {
        throw Exception(GetErrorText());
    }
    return winsock::inet_ntoa(SockAddr.sin_addr);
}

void TZnIpSocket::SetAddress(const std::string& text) {
    if (Connected) {
        Disconnect();
    }
    const std::string address = Trim(text);
    if (address.empty()) {
        return;
    }
    // Resolved before anything is stored: if this raises, AddressText and SockAddr keep their
    // earlier values. A host name is kept as the dotted address it resolved to, not as the name.
    AddressText = ResolveAddress(address);
    SockAddr.sin_addr.s_addr = winsock::inet_addr(AddressText.c_str());
    SockAddr.sin_family = AF_INET;
}

std::int32_t TZnIpSocket::Close() {
    if (Handle == INVALID_SOCKET) {
        return -1;
    }
    (void)winsock::shutdown(Handle, SD_BOTH);
    // The members below are reset whatever closesocket returns, so a descriptor is closed once and
    // a second Close gives -1.
    const int result = winsock::closesocket(Handle);
    Connected = false;
    Handle = INVALID_SOCKET;
    return result;
}

std::string TZnIpSocket::GetErrorText() const {
    return TextForError(winsock::WSAGetLastError());
}

SOCKET TZnIpSocket::GetHandle() const {
    return Handle;
}

void TZnIpSocket::SetHandle(SOCKET descriptor) {
    if (Handle != INVALID_SOCKET) {
        Disconnect();
        // A descriptor that never got connected (a listener whose bind failed) is not left
        // behind open.
        Close();
    }
    // Any valid descriptor counts as connected from here on, without asking the network.
    if (descriptor != INVALID_SOCKET) {
        Handle = descriptor;
        Connected = true;
    }
}

std::string TZnIpSocket::GetName() const {
    return Owner != nullptr ? Owner->Name : Name;
}

void TZnIpSocket::SetName(const std::string& text) {
    if (Owner != nullptr) {
        Owner->Name = text;
    } else {
        Name = text;
    }
}

void TZnIpSocket::Log(const std::string& text) {
    if (Owner != nullptr) {
        Owner->Log(text);
    } else if (OnLog) {
        OnLog(text);
    }
}

std::string ResolveAddress(const std::string& text) {
    std::string address = Trim(text);
    if (address.empty()) {
        return address;
    }
    // INADDR_NONE means the text does not parse as an address, so it is tried as a host name.
    if (winsock::inet_addr(address.c_str()) == INADDR_NONE) {
        const hostent* host = winsock::gethostbyname(address.c_str());
        if (host == nullptr || host->h_addr_list == nullptr || host->h_addr_list[0] == nullptr) {
            throw Exception("Invalid address: " + address);
        }
        in_addr first{};
        // The entry is a plain byte pointer, so its four bytes are copied rather than read through
        // a cast, which would assume alignment.
        std::memcpy(&first, host->h_addr_list[0], sizeof first);
        return winsock::inet_ntoa(first);
    }
    // inet_addr also takes a bare 32-bit number; only dotted forms count as addresses here.
    if (address.find('.') == std::string::npos) {
        throw Exception("Invalid address: " + address);
    }
    return address;
}

}  // namespace kelvo
