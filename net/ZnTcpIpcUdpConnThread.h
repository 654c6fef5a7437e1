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
// the slots their client ids name (Reserve gave them), watches every open socket that is not held
// with one wait of at most a second per step, and reads every socket that wait found readable,
// taken in turn (first the readable client ids after the one served last, then round from the
// lowest). Each receive is one data event; after a step that raised at least one, the server's
// reads-done event follows once. Sleeps while nothing is open and nothing is handed over.
//
// Threads: Step runs on this thread, and so do the data, reads-done and disconnect events it
// raises: it waits for no other thread. Reserve and AddPending on the server thread (which then
// resumes this thread when Suspended). The operations by client id and by ordinal, SendBuffer and
// SocketClosed on this thread (inside the events it raises). QueueReply and HoldReading from any
// thread: they take only the outbox mutex, never for long, and raise nothing.
//
// Lock guards PendingSockets, the reservations and every change of membership of ActiveSockets;
// only this thread touches the sockets in ActiveSockets, so a receive or a send needs no lock.
class TZnConnThread : public TZnBaseThread {
  public:
    // Server's thread (its constructor). `server` (not owned, may be null: events and texts are
    // then dropped).
    explicit TZnConnThread(TZnTcpServer* server);
    // Server's thread (its destructor): ends the thread, then frees every socket without events.
    ~TZnConnThread() override;

    // Server thread: queues an accepted socket for taking in, and cuts short the wait of a step
    // under way, so that the next step takes it in at once. `clientId` is the slot that Reserve
    // gave it.
    void AddPending(std::unique_ptr<TZnIpSocket> socket, std::int32_t clientId);

    // Server thread: the lowest client id that no connection holds or waits for, kept with the
    // peer's address until the connection closes. Pair with AddPending.
    std::int32_t Reserve(const std::string& address);
    // The address kept by Reserve. Any thread.
    std::string ReservedAddress(std::int32_t clientId) const;
    // This thread: the serial number of the slot's connection, 0 when it is closed.
    std::uint64_t ConnectionSerial(std::int32_t clientId);
    // This thread, inside the disconnect event: the serial number the closed connection had
    // (ConnectionSerial gives 0 for it by then); 0 elsewhere.
    std::uint64_t ClosedConnectionSerial() const { return closedConnectionSerial_; }

    // Any thread: while `hold` is set, the connection `connection` names (its serial number, as
    // ConnectionSerial gives it) is neither watched nor read: its bytes stay with the system, whose
    // flow control slows the peer. Its queued replies still go out. Releasing wakes this thread,
    // so the next wait watches the socket again at once. Bytes taken in before the hold are still
    // delivered. A serial that no longer names the slot's connection changes nothing; a new
    // connection in the slot starts unheld. Takes only the outbox mutex and raises no event, so a
    // caller may hold its own lock.
    void HoldReading(std::int32_t clientId, std::uint64_t connection, bool hold);

    // This thread. Raises "Invalid descriptor (out of bounds)" when `clientId` names no slot,
    // and "Connection is closed for descr: %d" when the slot's connection is closed.
    void CheckClientId(std::int32_t clientId) const;
    // This thread: sends at once; a failed send closes the connection.
    bool SendBuffer(const void* buffer, std::int32_t length, std::int32_t clientId);
    // This thread: the peer's address of the slot's open connection.
    std::string GetClientAddress(std::int32_t clientId);
    // This thread: the open connections numbered 0, 1, 2 ... in client-id order; raises
    // "Invalid index (out of bounds)" when `ordinal` names none.
    std::string GetConnectionAddress(std::int32_t ordinal);
    // This thread: the peer's port of the open connection `ordinal`.
    std::string GetConnectionPort(std::int32_t ordinal);
    // This thread: the open connections.
    std::int32_t GetConnectionCount() const;
    // This thread: the lowest slot holding this very socket, or -1.
    std::int32_t IndexOfSocket(const TZnIpSocket* socket) const;

    // This thread: every taken-in socket's OnDisconnect (also when a send inside a handler
    // failed). Raises the disconnect event for its client id, then asks for sleep
    // after this step when nothing is open and nothing is pending (the result).
    bool SocketClosed(TZnIpSocket* socket);
    // This thread: raises the data event of a receive.
    void DoClientData(const std::uint8_t* buffer, std::int32_t length, std::int32_t clientId);

    // Any thread but this one: hands a reply to this thread, which sends it at its next step (woken
    // at once), in the order handed over. A reply for a connection that closes before it goes out
    // is dropped, and so is one for a connection other than `connection` when that is not 0. False,
    // and nothing queued, when the client id names no open connection (or not that one).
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
    // A socket that a step's wait watched, with the connection its slot held then: a slot whose
    // connection changed during the step (closed by a failed reply, or held) is not read.
    struct WatchedSlot {
        std::int32_t ClientId;
        TZnIpSocket* Socket;
        std::uint64_t Connection;
    };

    void AdoptPending();
    // Waits up to a second on the open sockets that are not held and puts the readable ones into
    // turn_, in turn; `anyOpen` false when no socket is open (held ones count as open).
    void WaitReadable(bool& anyOpen);
    // One receive from a socket the wait found readable, its data event, and its close when the
    // peer has gone. True when a data event was raised.
    bool ReadSlot(const WatchedSlot& slot);
    bool AnyOpen() const;

    // PendingSockets' length, readable without Lock: a step that finds it 0 takes no lock.
    std::atomic<std::int32_t> pendingCount_{0};
    // What a receive reads into before it is kept in the socket's own buffer of its size.
    std::array<std::uint8_t, kMaxReceive> scratch_{};
    // Reused by every wait, so a step allocates nothing while the set of sockets stays the same.
    std::vector<SOCKET> watched_;
    std::vector<WatchedSlot> watchedSlots_;
    std::vector<std::size_t> turn_;  // indexes of watchedSlots_ found readable, in turn
    std::unique_ptr<bool[]> readable_;
    std::size_t readableCapacity_ = 0;
    // Watched by every wait beside the sockets: a hand-over, a reply, a release or a terminate
    // request signals it.
    winsock::WakePair wake_;
    // The client id read last; the next step starts with the readable ones after it.
    std::int32_t lastServed_ = -1;
    // The connection whose disconnect event runs now (this thread only).
    std::uint64_t closedConnectionSerial_ = 0;

    // Under outboxMutex_: replies handed over from other threads, and each slot's connection with
    // its serial number (0 while the slot is closed), so that neither a reply nor a hold ever
    // reaches a later connection of the same slot; and whether the slot's connection is held.
    struct QueuedReply {
        std::int32_t ClientId;
        std::uint64_t Connection;
        std::vector<std::uint8_t> Bytes;
    };
    std::mutex outboxMutex_;
    std::vector<QueuedReply> outbox_;
    std::vector<std::uint64_t> slotConnection_;
    std::vector<bool> slotHeld_;
    std::uint64_t lastConnection_ = 0;

    // Under Lock: the client ids given by Reserve (true until the connection's disconnect event
    // has run), their addresses, and the ids of PendingSockets in the same order.
    std::vector<bool> slotTaken_;
    std::vector<std::string> slotAddress_;
    std::vector<std::int32_t> pendingIds_;
};

}  // namespace kelvo
