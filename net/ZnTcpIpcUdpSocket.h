// One blocking IPv4 TCP socket of the network library.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "net/ZnTcpIpcUdpThread.h"
#include "platform/winsock/WinSock.h"

namespace kelvo {

class TZnIpSocket;

// The most bytes one receive takes. A panel's request is a few dozen bytes; a peer that sends
// more has the rest read by the following receives, so a burst never sizes a buffer.
inline constexpr std::int32_t kMaxReceive = 4096;

// Raised by Disconnect after the descriptor is closed; the result is not used by the socket.
using TSocketDisconnectEvent = std::function<bool(TZnIpSocket* sender)>;

// A blocking stream socket with its descriptor, its address record, the port and address as
// texts and a receive buffer. The socket is never switched to non-blocking mode: every receive
// and send is preceded by a wait on its descriptor.
//
// Threads: no lock of its own; its users decide. An accepted connection is created by the server
// thread and then received from, sent to and closed by the connection thread alone (replies made
// elsewhere are handed to that thread); a listening socket is used by the main thread while it is
// not active and by the server thread while it is. No method is bound to one thread: each runs on
// whichever thread holds the socket at the time.
class TZnIpSocket {
  public:
    // `owner` (not owned, may be null): the server whose Name and Log the socket uses.
    explicit TZnIpSocket(TZnBaseThread* owner);
    // Closes the descriptor (without OnDisconnect) and frees the buffer.
    virtual ~TZnIpSocket();

    TZnIpSocket(const TZnIpSocket&) = delete;
    TZnIpSocket& operator=(const TZnIpSocket&) = delete;

    // True when the descriptor can be written without blocking (a 10 microsecond look).
    // Raises "Socket error: %d, as text: %s" when the wait fails.
    virtual bool CanWrite();

    // When connected: closes the descriptor, then raises OnDisconnect. Otherwise nothing.
    void Disconnect();
    // connect on the existing descriptor with SockAddr: 0 or SOCKET_ERROR. Creates nothing.
    std::int32_t Connect();
    // Hands `length` bytes to the descriptor, never waiting for room. Raises "No connection
    // established" when not connected. When they do not all fit at once (the peer has left too
    // much unread: "Operation would block"), or the send fails, it is logged ("TcpSend went
    // wrong, Message: %s") and the socket disconnects; the result is then false.
    bool Send(const void* data, std::int32_t length);
    // Reads what is waiting, at most kMaxReceive bytes (after waiting up to one second for it),
    // into a new buffer of exactly that size and returns it, `size` bytes, valid until the next
    // Receive, ReleaseBuffer or the socket's end. `ok` is true when at least one byte came.
    // Readable with nothing waiting means the peer has closed: null, `ok` false. Failures of the
    // count query and of the read are logged, not raised.
    const std::uint8_t* Receive(std::int32_t& size, bool& ok);
    // As Receive, for a descriptor that a wait has just found readable, with one system call
    // instead of three: no wait and no count query. The bytes are read into `scratch` (room for
    // kMaxReceive bytes, the caller's, reused) and kept in a new buffer of exactly their size.
    // A read of nothing means the peer has closed.
    const std::uint8_t* ReceiveReady(std::uint8_t* scratch, std::int32_t& size, bool& ok);
    // True when the descriptor is readable within `timeoutSeconds` (below 0: no limit; 0: a
    // look). False at once without descriptor. Raises "Socket error: %d, as text: %s".
    bool CanRead(std::int32_t timeoutSeconds);
    // The same wait, also ended by a signal of `wake`: false then, with `woken` set (and the
    // signal drained). `woken` is false after every other outcome.
    bool CanRead(std::int32_t timeoutSeconds, winsock::WakePair& wake, bool& woken);
    // PortText without descriptor; otherwise the peer's port (raises the error text when the
    // peer cannot be asked).
    virtual std::string GetPort();
    // Disconnects, then takes a port number or a service name (blanks around it removed; an
    // empty text changes nothing). Raises "Invalid port: " + text for an unknown service.
    virtual void SetPort(const std::string& text);
    // AddressText without descriptor; otherwise the peer's dotted address.
    virtual std::string GetAddress();
    // Disconnects, then takes a dotted address or a host name (see ResolveAddress; an empty
    // text changes nothing).
    virtual void SetAddress(const std::string& text);
    // Shuts down and closes the descriptor: the result of closesocket, or -1 without
    // descriptor. Raises no event.
    std::int32_t Close();

    // Words for the calling thread's last WinSock error.
    std::string GetErrorText() const;
    SOCKET GetHandle() const;
    // Adopts an accepted descriptor (disconnecting a current one first); INVALID_SOCKET leaves
    // the socket without descriptor.
    void SetHandle(SOCKET descriptor);
    // The owner's Name when there is an owner, else the socket's own.
    std::string GetName() const;
    void SetName(const std::string& text);

    // To the owner's Log when there is an owner, else to OnLog when assigned, else dropped.
    void Log(const std::string& text);

    bool IsConnected() const { return Connected; }
    // The bytes of the receive buffer the socket holds (0 when it holds none).
    std::int32_t BufferSize() const { return BufferLength; }
    // Frees the receive buffer; what Receive returned last is no longer valid.
    void ReleaseBuffer();

    // Status and error texts of a socket without owner.
    TLogEvent OnLog;
    TSocketDisconnectEvent OnDisconnect;

  protected:
    std::string Name = "<_blocking_client>";
    SOCKET Handle = INVALID_SOCKET;
    // A connected stream, or for the listening socket, listening.
    bool Connected = false;
    // Bind and connect address; overwritten by the peer's address when the peer is asked.
    sockaddr_in SockAddr{};
    std::string PortText = "<unset>";
    std::string AddressText = "<unknown>";
    std::unique_ptr<std::uint8_t[]> Buffer;
    std::int32_t BufferLength = 0;
    TZnBaseThread* const Owner;

  private:
    bool WaitRead(std::int32_t timeoutSeconds, winsock::WakePair* wake, bool* woken);
};

// The address a text names, as a dotted text: a dotted IPv4 address unchanged, or a host name's
// first address. Blanks around the text are removed; an empty text gives an empty result.
// Raises "Invalid address: " + text when the host is unknown or the text is a number without a
// dot (such as "12345").
std::string ResolveAddress(const std::string& text);

}  // namespace kelvo
