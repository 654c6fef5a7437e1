// The TCP server of the network library: a server thread that accepts connections and hands them
// to its connection thread (net/ZnTcpIpcUdpConnThread.h), which raises the server's client events.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include "net/ZnTcpIpcUdpBlockServer.h"
#include "net/ZnTcpIpcUdpConnThread.h"
#include "net/ZnTcpIpcUdpSocket.h"
#include "net/ZnTcpIpcUdpThread.h"

namespace kelvo {

// One client id: a connection was accepted (connect) or has closed (disconnect).
using TClientEvent = std::function<void(std::int32_t clientId)>;
// Bytes arrived from a client; `buffer` holds `length` bytes, valid until the handler returns.
using TClientDataEvent =
    std::function<void(const std::uint8_t* buffer, std::int32_t length, std::int32_t clientId)>;

// One TCP server on one port. The server thread waits on the listening socket and hands every
// accepted connection to the connection thread, which raises the three client events on the
// main thread (or, with EventsOnNetworkThreads, on the network threads themselves).
//
// Threads: everything public runs on the main thread (SendText, SendBuffer and the address and
// counting operations only inside this server's event handlers); Step and AcceptClient on the
// server thread; DoClientConnect, DoClientDisconnect and DoClientData on the connection thread
// (or the main thread for a disconnect that a failed send caused). With EventsOnNetworkThreads
// see there.
class TZnTcpServer : public TZnBaseThread {
  public:
    // Main thread: nothing listens yet; both threads exist, suspended.
    TZnTcpServer();
    // Main thread: ends the server thread, then the connection thread (closing every connection
    // without disconnect events), then closes the listening socket. Queued main-thread calls keep
    // running while it waits.
    ~TZnTcpServer() override;

    // Main thread: the port to listen on: digits or a service name, as given. Applied to the
    // listener at once while the server does not run (raising "Invalid port: " + text for an
    // unknown service), otherwise by the server thread at its next step.
    void SetPort(const std::string& text);
    // Main thread: listens and starts the server thread; does nothing once started. Raises the
    // listener's error ("Server-port not set", "Address already in use" ...) and then stays
    // suspended.
    void Start();

    // Main thread inside this server's event handlers (with EventsOnNetworkThreads any thread):
    // sends the bytes of `text` and one NUL byte. True when they were handed to the network.
    // Inside one of this server's waited-for events the bytes are sent at once (a failed send
    // closes the connection and raises OnClientDisconnect inside the call).
    bool SendText(const std::string& text, std::int32_t clientId);
    // As SendText, for `length` bytes as they are.
    virtual bool SendBuffer(const void* buffer, std::int32_t length, std::int32_t clientId);
    // Main thread inside this server's event handlers (with EventsOnNetworkThreads any thread):
    // the peer's address of the client id.
    virtual std::string GetClientAddress(std::int32_t clientId);
    // Main thread inside this server's event handlers: the open connections' addresses, ports
    // and count, as the connection thread's operations of the same names.
    virtual std::string GetConnectionAddress(std::int32_t ordinal);
    // As GetConnectionAddress.
    virtual std::string GetConnectionPort(std::int32_t ordinal);
    // As GetConnectionAddress.
    virtual std::int32_t GetConnectionCount();

    TClientEvent OnClientConnect;
    TClientEvent OnClientDisconnect;
    TClientDataEvent OnClientData;

    // The local interface address to listen on; empty (all interfaces) unless set before Start.
    std::string InterfaceAddress;

    // When set (before Start), no event waits for the main thread: OnClientConnect runs on the
    // server thread as soon as a connection is accepted (GetClientAddress answers for it there),
    // OnClientData and OnClientDisconnect on the connection thread. A handler must not block for
    // long and must hand what the window shows over to the main thread itself. SendText may then
    // be called from any thread: on the connection thread it sends at once (after the replies
    // handed over before it), elsewhere it hands the reply to the connection thread. Whatever a
    // handler raises, of any type, is reported through OnLog, and the thread goes on serving.
    // Log texts are posted to the main thread rather than waited for.
    bool EventsOnNetworkThreads = false;

    // Main thread: ends the server thread, then the connection thread, as the destructor does,
    // while the object stays. An owner of several servers whose handlers reach each other ends
    // every server's threads before it frees any of them. Idempotent.
    void StopThreads();

    // EventsOnNetworkThreads, connection thread (inside OnClientData): the serial number of the
    // client id's current connection, for SendTextTo.
    std::uint64_t Connection(std::int32_t clientId) { return ConnThread->Connection(clientId); }
    // EventsOnNetworkThreads, any thread: as SendText, but only to the connection `connection`
    // names; a reply whose connection has closed (its client id may name a later one by then) is
    // dropped. False when nothing was sent or queued.
    bool SendTextTo(const std::string& text, std::int32_t clientId, std::uint64_t connection);

    // Any thread: posted to the main thread with EventsOnNetworkThreads; as the base class
    // otherwise.
    void Log(const std::string& text) override;

    // Connection thread: raises the connect event on the main thread and waits for it.
    void DoClientConnect(std::int32_t clientId);
    // Connection thread (or the main thread for a disconnect that a failed send caused): raises
    // the disconnect event, on the main thread and waited for unless EventsOnNetworkThreads.
    void DoClientDisconnect(std::int32_t clientId);
    // Connection thread: raises the data event, on the main thread and waited for unless
    // EventsOnNetworkThreads.
    void DoClientData(const std::uint8_t* buffer, std::int32_t length, std::int32_t clientId);

  protected:
    // Server thread: one wait on the listening socket, and the accept it allows.
    void Step() override;
    // Server thread: takes one connection and hands it to the connection thread.
    virtual void AcceptClient();
    // A terminate request ends the wait on the listening socket at once.
    void WakeUp() override;
    // The server thread is gone: the listener closes, so the port refuses panels.
    void EndedByError() override;

    const std::unique_ptr<TZnBlockServer> Listener;
    const std::unique_ptr<TZnConnThread> ConnThread;

  private:
    friend class TZnConnThread;
    // Connection thread, after it failed: the server thread closes the listener at its next step.
    void StopListening();
    // Runs a handler on the calling network thread, reporting what it raises.
    void RunHandler(const std::function<void()>& handler);
    // Raises an event on the main thread and waits for it.
    void RaiseAndWait(const std::function<void()>& method);
    void SyncClientConnect();
    void SyncClientDisconnect();
    void SyncClientData();
    // Offers a handler's exception to OnLog (main thread).
    void ReportHandlerError(const Exception& error);
    // Offers any exception that a handler raised to the log (called inside a catch block).
    void ReportCurrentException();
    // Server thread: after a failed accept, decides whether the next step backs off.
    void AcceptFailed();
    std::string WantedPort() const;

    mutable std::mutex portMutex_;
    std::string PortText;  // guarded by portMutex_: written on the main thread, read by Step
    // Each event kind has its own parameters, so a disconnect raised inside a data handler (a
    // failed reply) leaves the data event's untouched.
    std::int32_t ConnectId = -1;
    std::int32_t DisconnectId = -1;
    std::int32_t DataId = -1;
    std::int32_t DataLength = 0;
    const std::uint8_t* DataBuffer = nullptr;
    // Cleared when the server is gone; log texts posted to the main thread that run later find
    // it so.
    std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
    // Watched beside the listening socket; signalled by a terminate request.
    winsock::WakePair wake_;
    // Server thread only: accepting failed for lack of descriptors (or buffers); the next step
    // waits before it tries again.
    bool backOff_ = false;
    // Set by a connection thread that failed; the server thread then stops listening.
    std::atomic<bool> stopListening_{false};
};

}  // namespace kelvo
