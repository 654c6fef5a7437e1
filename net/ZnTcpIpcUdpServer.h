// The TCP server of the network library: a server thread that accepts connections and hands them
// to its connection thread (net/ZnTcpIpcUdpConnThread.h), which reads them.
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
// A step of the connection thread has read every socket it found readable.
using TReadsDoneEvent = std::function<void()>;

// One TCP server on one port. The server thread waits on the listening socket, gives every
// accepted connection its client id (the lowest free one), raises OnClientConnect itself and
// hands the connection to the connection thread, which raises OnClientData, OnReadsDone and
// OnClientDisconnect. No event waits for the main thread.
//
// Threads: construction, SetPort, Start, StopThreads and destruction on the main thread. The
// events run on the network threads: OnClientConnect on the server thread as soon as a connection
// is accepted (GetClientAddress answers for it there), the others on the connection thread. A
// handler must not block for long and hands what the window shows over to the main thread itself;
// whatever a handler raises, of any type, is reported through OnLog ("Exception message: " +
// text) and the thread goes on serving. Log texts are posted to the main thread, never waited for.
// SendText, SendBuffer, SendTextTo, HoldReading and GetClientAddress from any thread;
// ConnectionSerial and the counting operations on the connection thread, inside its events.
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
    // Main thread: listens (on InterfaceAddress alone when it is set) and starts the server
    // thread; does nothing once started. Raises the listener's error ("Server-port not set",
    // "10.0.0.9 is not a valid interface address", "Address already in use" ...) and then stays
    // suspended, listening nowhere.
    void Start();

    // Any thread: sends the bytes of `text` and one NUL byte. True when they were sent or handed
    // over. On the connection thread they are sent at once, after the replies handed over before
    // them (a failed send closes the connection and raises OnClientDisconnect inside the call;
    // a client id that names no open connection raises "Invalid descriptor (out of bounds)" or
    // "Connection is closed for descr: %d"). On any other thread the reply is handed to the
    // connection thread (false when the client id names no open connection).
    bool SendText(const std::string& text, std::int32_t clientId);
    // As SendText, for `length` bytes as they are.
    virtual bool SendBuffer(const void* buffer, std::int32_t length, std::int32_t clientId);
    // Any thread, from the connect event until the disconnect event has run: the peer's address
    // of the client id as it was accepted. Raises "Invalid descriptor (out of bounds)" otherwise.
    virtual std::string GetClientAddress(std::int32_t clientId);
    // Connection thread, inside this server's events: the open connections' addresses, ports
    // and count, as the connection thread's operations of the same names.
    virtual std::string GetConnectionAddress(std::int32_t ordinal);
    // As GetConnectionAddress.
    virtual std::string GetConnectionPort(std::int32_t ordinal);
    // As GetConnectionAddress.
    virtual std::int32_t GetConnectionCount();

    TClientEvent OnClientConnect;
    TClientEvent OnClientDisconnect;
    TClientDataEvent OnClientData;
    // Once after every step of the connection thread that raised at least one OnClientData, when
    // each socket that step found readable has been read: the data handlers may queue their
    // requests and this one serve them together.
    TReadsDoneEvent OnReadsDone;

    // The local interface address to listen on: empty (the default) for all interfaces, otherwise
    // exactly an address of one of the machine's interfaces (TZnBlockServer::SetAddress). Set on
    // the main thread before Start, which binds to it; the server thread only reads it.
    std::string InterfaceAddress;

    // Main thread: ends the server thread, then the connection thread, as the destructor does,
    // while the object stays. An owner of several servers whose handlers reach each other ends
    // every server's threads before it frees any of them. Idempotent.
    void StopThreads();

    // Connection thread (inside OnClientData): the serial number of the client id's current
    // connection, for SendTextTo and HoldReading.
    std::uint64_t ConnectionSerial(std::int32_t clientId) {
        return ConnThread->ConnectionSerial(clientId);
    }
    // Connection thread (inside OnClientDisconnect): the serial number of the connection that
    // closed.
    std::uint64_t ClosedConnectionSerial() const { return ConnThread->ClosedConnectionSerial(); }
    // Any thread: as SendText, but only to the connection `connection` names; a reply whose
    // connection has closed (its client id may name a later one by then) is dropped. False when
    // nothing was sent or queued.
    bool SendTextTo(const std::string& text, std::int32_t clientId, std::uint64_t connection);
    // Any thread, also under the caller's own lock: holds (or releases) the reading of the
    // connection `connection` names, as TZnConnThread::HoldReading. Never blocks for long and
    // raises no event.
    void HoldReading(std::int32_t clientId, std::uint64_t connection, bool hold) {
        ConnThread->HoldReading(clientId, connection, hold);
    }

    // Any thread: posted to the main thread (at once on the main thread itself).
    void Log(const std::string& text) override;

    // Connection thread: raises the disconnect event.
    void DoClientDisconnect(std::int32_t clientId);
    // Connection thread: raises the data event.
    void DoClientData(const std::uint8_t* buffer, std::int32_t length, std::int32_t clientId);
    // Connection thread: raises the reads-done event.
    void DoReadsDone();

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
    // Offers any exception that a handler raised to the log (called inside a catch block).
    void ReportCurrentException();
    // Server thread: after a failed accept, decides whether the next step backs off.
    void AcceptFailed();
    std::string WantedPort() const;

    mutable std::mutex portMutex_;
    std::string portText_;  // guarded by portMutex_: written on the main thread, read by Step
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
