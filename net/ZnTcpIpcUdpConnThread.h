// The connection thread of a TCP server, which takes in the connections the server thread
// accepts, gives each a client id, reads what arrives and raises the server's client events; and
// the socket list it keeps them in.
#pragma once

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "net/ZnTcpIpcUdpSocket.h"
#include "net/ZnTcpIpcUdpThread.h"
#include "platform/winsock/WinSock.h"

namespace kelvo {

class TZnTcpServer;

// A list of sockets by index. When OwnsObjects is set, a socket that leaves the list (deleted,
// replaced by writing its index, cleared, or the list destroyed) is freed, which closes its
// descriptor without OnDisconnect; Extract takes one out without freeing it. A list that does not
// own its sockets only forgets them: their owner keeps them.
class TZnConnRecList {
  public:
    explicit TZnConnRecList(bool ownsObjects);
    ~TZnConnRecList();

    TZnConnRecList(const TZnConnRecList&) = delete;
    TZnConnRecList& operator=(const TZnConnRecList&) = delete;

    const bool OwnsObjects;

    // Appends; returns the new index.
    std::int32_t Add(std::unique_ptr<TZnIpSocket> socket);
    std::int32_t Count() const { return static_cast<std::int32_t>(items_.size()); }
    // The socket at `index`; raises "List index out of bounds (%d)" outside 0 .. Count()-1.
    TZnIpSocket* Items(std::int32_t index) const;
    // Puts `socket` at `index`; the socket that was there leaves the list.
    void SetItems(std::int32_t index, std::unique_ptr<TZnIpSocket> socket);
    void Delete(std::int32_t index);
    // Takes the socket at `index` out (the list gets shorter) and hands it to the caller.
    std::unique_ptr<TZnIpSocket> Extract(std::int32_t index);
    // Every socket leaves, from the last index to the first.
    void Clear();

  private:
    void CheckIndex(std::int32_t index) const;
    // An item has left the list as deleted: freed when the list owns it, else forgotten.
    void Notify(std::unique_ptr<TZnIpSocket>& item);

    std::vector<std::unique_ptr<TZnIpSocket>> items_;
};

// The connection thread of one server. Takes the sockets that the server thread hands over into
// the lowest closed slot (the slot index is the client id), watches every open socket with one
// wait of at most a second per step, reads one readable socket per step, taken in turn (the next
// client id after the one served last, round to the lowest), and
// raises the server's events through itself, waiting while the main thread runs them. Sleeps
// while nothing is open and nothing is handed over.
//
// Threads: Step runs on this thread. AddPending on the server thread (which then resumes this
// thread when Suspended). The operations by client id and by ordinal on the main thread, only
// inside the server's event handlers (this thread then waits and touches no socket).
// SocketClosed on this thread, or on the main thread when a send inside a handler failed.
//
// Lock guards PendingSockets, every change of membership of ActiveSockets and each receive; the
// main thread never takes it.
//
// With the server's EventsOnNetworkThreads, the server thread gives each accepted socket its
// client id (Reserve) and raises the connect event itself; this thread raises the data and
// disconnect events on itself and waits for nobody. Replies may then be handed over from any
// thread (QueueReply).
class TZnConnThread : public TZnBaseThread {
  public:
    // Server's thread (its constructor). `server` (not owned, may be null: events and texts are
    // then dropped).
    explicit TZnConnThread(TZnTcpServer* server);
    // Server's thread (its destructor): ends the thread, then frees every socket without events.
    ~TZnConnThread() override;

    // Server thread: queues an accepted socket for taking in, and cuts short the wait of a step
    // under way, so that the next step takes it in at once. `clientId` is the slot that Reserve
    // gave it, or -1 for the lowest closed slot when it is taken in.
    void AddPending(std::unique_ptr<TZnIpSocket> socket, std::int32_t clientId = -1);

    // Server thread: the lowest client id that no connection holds or waits for, kept with the
    // peer's address until the connection closes. Pair with AddPending.
    std::int32_t Reserve(const std::string& address);
    // The address kept by Reserve. Any thread.
    std::string ReservedAddress(std::int32_t clientId) const;
    // This thread: the serial number of the slot's connection, 0 when it is closed.
    std::uint64_t Connection(std::int32_t clientId);

    // "Handler threads" below: the main thread inside one of the server's waited-for events, or
    // this thread inside the events it raises itself.

    // Handler threads. Raises "Invalid descriptor (out of bounds)" when `clientId` names no slot,
    // and "Connection is closed for descr: %d" when the slot's connection is closed.
    void CheckClientId(std::int32_t clientId) const;
    // Handler threads: sends at once; a failed send closes the connection.
    bool SendBuffer(const void* buffer, std::int32_t length, std::int32_t clientId);
    // Handler threads: the peer's address of the slot's open connection.
    std::string GetClientAddress(std::int32_t clientId);
    // Handler threads: the open connections numbered 0, 1, 2 ... in client-id order; raises
    // "Invalid index (out of bounds)" when `ordinal` names none.
    std::string GetConnectionAddress(std::int32_t ordinal);
    // Handler threads: the peer's port of the open connection `ordinal`.
    std::string GetConnectionPort(std::int32_t ordinal);
    // Handler threads: the open connections.
    std::int32_t GetConnectionCount() const;
    // Handler threads: the lowest slot holding this very socket, or -1.
    std::int32_t IndexOfSocket(const TZnIpSocket* socket) const;

    // This thread, or the main thread when a send inside a handler failed: every taken-in
    // socket's OnDisconnect. Raises the disconnect event for its client id, then asks for sleep
    // after this step when nothing is open and nothing is pending (the result).
    bool SocketClosed(TZnIpSocket* socket);
    // This thread: raises the data event of a receive.
    void DoClientData(const std::uint8_t* buffer, std::int32_t length, std::int32_t clientId);

    // Any thread but this one (with EventsOnNetworkThreads, or through SendTextTo): hands a reply
    // to this thread, which sends it at its next step (woken at once), in the order handed over. A
    // reply for a connection that closes before it goes out is dropped, and so is one for a
    // connection other than `connection` when that is not 0. False, and nothing queued, when the
    // client id names no open connection (or not that one).
    bool QueueReply(const void* buffer, std::int32_t length, std::int32_t clientId,
                    std::uint64_t connection = 0);
    // This thread: sends the replies handed over by QueueReply; a reply that fails closes its
    // connection.
    void SendQueuedReplies();

    // Any thread: passed to the server's Log; dropped without server.
    void Log(const std::string& text) override;

    const std::unique_ptr<TZnConnRecList> ActiveSockets;
    const std::unique_ptr<TZnConnRecList> PendingSockets;
    TZnTcpServer* const Server;

  protected:
    void Step() override;
    // Sleeps only when, looked at under Lock, nothing was handed over meanwhile and nothing is
    // open; a hand-over from then on finds the thread Suspended and resumes it.
    void SleepAfterStep() override;
    // A terminate request ends the step's wait at once.
    void WakeUp() override;
    // Closes every connection without events and has the server stop listening, so the port
    // refuses new panels rather than take them in for nobody.
    void EndedByError() override;

  private:
    void AdoptPending();
    // The next client id in turn whose socket is readable within a second, or -1 (and `anyOpen`
    // false when there was nothing to watch).
    std::int32_t WaitReadable(bool& anyOpen);
    bool AnyOpen() const;

    // PendingSockets' length, readable without Lock (the main thread may not take Lock).
    std::atomic<std::int32_t> pendingCount_{0};
    // What a receive reads into before it is kept in the socket's own buffer of its size.
    std::array<std::uint8_t, kMaxReceive> scratch_{};
    // Reused by every wait, so a step allocates nothing while the set of sockets stays the same.
    std::vector<SOCKET> watched_;
    std::vector<std::int32_t> watchedIds_;
    std::unique_ptr<bool[]> readable_;
    std::size_t readableCapacity_ = 0;
    // Watched by every wait beside the sockets: a hand-over or a terminate request signals it.
    winsock::WakePair wake_;
    // The client id served last; the next step serves the next readable one after it.
    std::int32_t lastServed_ = -1;

    // Replies handed over from the main thread. Each slot's connection has a serial number (0
    // while the slot is closed), so a reply never reaches a later connection of the same slot.
    struct QueuedReply {
        std::int32_t clientId;
        std::uint64_t connection;
        std::vector<std::uint8_t> bytes;
    };
    std::mutex outboxMutex_;
    std::vector<QueuedReply> outbox_;
    std::vector<std::uint64_t> slotConnection_;
    std::uint64_t lastConnection_ = 0;

    // Under Lock: the client ids given by Reserve (true until the connection's disconnect event
    // has run), their addresses, and the ids of PendingSockets in the same order.
    std::vector<bool> slotTaken_;
    std::vector<std::string> slotAddress_;
    std::vector<std::int32_t> pendingIds_;
};

}  // namespace kelvo
