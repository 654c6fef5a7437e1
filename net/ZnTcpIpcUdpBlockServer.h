// The listening socket of a TCP server.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "net/ZnIPHelper.h"
#include "net/ZnTcpIpcUdpAddr.h"
#include "net/ZnTcpIpcUdpSocket.h"

namespace kelvo {

// A socket that binds to a port (on all interfaces unless an interface address is set), listens
// with a backlog of 5 and accepts connections one at a time, blocking. A bind address must be an
// address of one of the machine's interfaces as they were when the socket was made.
//
// Threads: the main thread creates it, sets its port and activates it before the server thread
// runs, and destroys it after that thread has ended; while active only the server thread uses it.
class TZnBlockServer : public TZnIpSocket {
  public:
    // No descriptor yet; takes the interface snapshot.
    explicit TZnBlockServer(TZnBaseThread* owner);
    ~TZnBlockServer() override;

    // The number of interfaces (the loopback entry and the adapters), at least 1.
    std::int32_t InterfaceCount() const;
    // Fills `list` with the address/mask pairs of interface `index`. Raises "Illegal interface
    // index: %d, max known interfaces: %d" outside 0 .. InterfaceCount()-1.
    void GetInterfaceAddresses(std::int32_t index, TAddrMaskList& list) const;

    // Creates (or reuses), binds and opens the listening descriptor. Raises "Server-port not
    // set" before any port was set, or the error text when socket, bind or listen fail (the
    // descriptor then stays for the next try and the socket is not active).
    void Listen();
    // True listens, false closes; nothing when already so.
    void SetActive(bool active);
    bool GetActive() const { return Connected; }
    // The next pending connection (blocks until there is one), or INVALID_SOCKET.
    SOCKET Accept();

    // The bound port, or PortText while not bound to one interface. Never asks a peer.
    std::string GetPort() override;
    // Takes the new port and listens again on it when the socket was listening.
    void SetPort(const std::string& text) override;
    // The bound interface address; AddressText without descriptor; the local host's address
    // when bound to all interfaces.
    std::string GetAddress() override;
    // Takes `text` only when it is exactly an address of one of the interfaces ("127.0.0.1"
    // always is), and listens again when the socket was listening. Raises "%s is not a valid
    // interface address" otherwise.
    void SetAddress(const std::string& text) override;

    // Whether `text` is exactly one of the addresses of the interfaces of this socket's snapshot.
    bool IsInterfaceAddress(const std::string& text) const;

  private:
    std::unique_ptr<TZnIPHelper> IPHelper;
};

// The addresses a listener may be bound to, from a snapshot of the interfaces taken now: the
// loopback entry's first, then each adapter's in the machine's order, without the "0.0.0.0" of an
// adapter that has no address. Any thread; what a server set up next would accept.
std::vector<std::string> InterfaceAddresses();

}  // namespace kelvo
