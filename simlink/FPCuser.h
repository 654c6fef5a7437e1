// The simulator link: the client of the simulator interface module's inter-process protocol.
//
// One process-wide link, the object TSimLink that SimLink() returns: its state, its lock, whether
// it is connected, and the exchange of a batch of reads and writes. Reads and writes are queued in
// a request block in shared memory and carried out together by one exchange. Nothing here raises
// or shows anything: every operation but LinkClose returns a Boolean and sets resultCode (0 on
// success). LinkOpen, LinkRead, LinkWrite, LinkProcess and LinkClose are thin calls onto it.
//
// Threads: the raw operations (Open, Read, Write, Process, Close and the free functions) are used
// by one thread at a time: the thread that opens a closed link while nothing else touches it (a
// closed link is not Connected, so nobody exchanges on it), then, under Lock(), whichever thread
// exchanges on the open link. Exchange takes Lock() itself. The lock (or the hand-over of an open's
// outcome) orders one thread's writes before the next one's use.
#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <mutex>
#include <span>
#include <utility>

#include "platform/ipc/WinIpc.h"
#include "simlink/LinkBlock.h"

namespace kelvo {

// Result codes: the one set every caller names them by. The numbers are fixed (they appear in
// traces and in the other side's documentation), so a new code takes the next free number.
inline constexpr std::uint32_t kLinkOk = 0;
// LinkOpen: the link was already open (left untouched).
inline constexpr std::uint32_t kLinkAlreadyOpen = 1;
// LinkOpen: no window of class "UIPCMAIN" nor "FS98MAIN".
inline constexpr std::uint32_t kLinkNoSimWindow = 2;
// LinkOpen: registering the message failed.
inline constexpr std::uint32_t kLinkRegisterMessageFailed = 3;
// LinkOpen: adding the global atom failed.
inline constexpr std::uint32_t kLinkAddAtomFailed = 4;
// LinkOpen: creating the mapping failed, or its name already existed.
inline constexpr std::uint32_t kLinkCreateMappingFailed = 5;
// LinkOpen: mapping the view failed.
inline constexpr std::uint32_t kLinkMapViewFailed = 6;
// LinkOpen: version check failed, window found as "UIPCMAIN".
inline constexpr std::uint32_t kLinkVersionRejected = 7;
// LinkOpen: the simulator kind differs from the one asked for.
inline constexpr std::uint32_t kLinkOtherSimKind = 8;
// The link is not open.
inline constexpr std::uint32_t kLinkNotOpen = 9;
// LinkProcess: nothing queued.
inline constexpr std::uint32_t kLinkNothingQueued = 10;
// LinkProcess: ten tries timed out without an error code.
inline constexpr std::uint32_t kLinkExchangeTimedOut = 11;
// LinkProcess: ten tries failed with an error code (the window is gone).
inline constexpr std::uint32_t kLinkExchangeWindowGone = 12;
// LinkProcess: the answer was not 1.
inline constexpr std::uint32_t kLinkExchangeRefused = 13;
// LinkOpen: as kLinkVersionRejected, window found as "FS98MAIN".
inline constexpr std::uint32_t kLinkVersionRejectedFallback = 14;
// LinkRead/LinkWrite: the record does not fit into the block.
inline constexpr std::uint32_t kLinkRecordDoesNotFit = 15;
// LinkProcess: the answered block is damaged: a marker other than 1 or 2, a record that runs past
// the block, or a read record whose size or count no longer matches what was queued. The walk
// stops there and no destination is written (the block is checked whole before any value is
// copied); the batch is gone, as with kLinkExchangeRefused. A terminator met before every queued
// read was found is such a block too.
inline constexpr std::uint32_t kLinkBlockDamaged = 16;
// LinkOpen: given up because the caller asked it to stop (the program is ending).
inline constexpr std::uint32_t kLinkOpenGivenUp = 17;

// Size of the shared memory, and the part of it that records and terminator may use.
inline constexpr std::uint32_t kLinkMappingSize = linkblock::kMappingSize;
inline constexpr std::uint32_t kLinkBlockCapacity = linkblock::kCapacity;

// The link's lock: a plain lock that a stop can also wait for with a deadline. Built on a mutex
// and a condition rather than a timed mutex, whose timed wait the thread checker cannot follow.
class TLinkLock {
  public:
    // The Lockable names, as the standard spells them.
    // NOLINTBEGIN(readability-identifier-naming)
    void lock();
    void unlock();
    // Takes the lock, waiting until `deadline` at most: false when it is still held then.
    bool try_lock_until(std::chrono::steady_clock::time_point deadline);
    // NOLINTEND(readability-identifier-naming)

  private:
    std::mutex mutex_;
    std::condition_variable released_;
    bool held_ = false;
};

// One record of a batch: a read of `size` bytes at `offset` into `data`, a write of `size` bytes
// from `data`, or nothing (a place in the batch that needs no room in the block).
enum class TLinkAccess : std::uint8_t { None, Read, Write };
struct TLinkRecord {
    TLinkAccess Access = TLinkAccess::None;
    std::uint32_t Offset = 0;
    std::uint32_t Size = 0;
    void* Data = nullptr;
};

// What one Exchange did: the records it took from the front of the batch (the rest did not fit the
// block and go with the next one), whether their exchange succeeded (a read's data is written only
// then), and the result code (kLinkOk, or why not).
struct TLinkOutcome {
    std::size_t Taken = 0;
    bool Exchanged = false;
    std::uint32_t ResultCode = 0;
};

class TSimLink {
  public:
    TSimLink();
    // Closes what the link still holds (the program's end).
    ~TSimLink();
    TSimLink(const TSimLink&) = delete;
    TSimLink& operator=(const TSimLink&) = delete;

    // The raw operations behind LinkOpen, LinkClose, LinkRead, LinkWrite and LinkProcess, with
    // their meanings. Open and Close leave Connected alone.
    bool Open(std::uint32_t requestedKind, std::uint32_t& resultCode,
              const std::function<bool()>* giveUp);
    void Close();
    bool Read(std::uint32_t offset, std::uint32_t size, void* destination,
              std::uint32_t& resultCode);
    bool Write(std::uint32_t offset, std::uint32_t size, const void* source,
               std::uint32_t& resultCode);
    bool Process(std::uint32_t& resultCode, const std::function<bool()>* giveUp);

    // Held by the one thread that uses the open link. Any thread.
    TLinkLock& Lock() { return lock_; }
    // True while the open link is published for exchanges. Any thread; set under Lock().
    bool Connected() const { return connected_.load(); }
    constexpr std::atomic<bool>& ConnectedFlag() { return connected_; }
    void SetConnected(bool connected) { connected_.store(connected); }

    // Carries out the records from the front of `records` that fit one block in one exchange,
    // under Lock(). `stop` is asked before and after every try (see LinkProcess). A link that is
    // not connected takes every record and exchanges nothing (kLinkNotOpen); a batch without reads
    // or writes takes every record and sends nothing (kLinkNothingQueued). When the simulator no
    // longer answers or its window is gone, the link is closed, Connected cleared and the handler
    // of SetLostHandler called, still under Lock(). Any thread.
    TLinkOutcome Exchange(std::span<const TLinkRecord> records, const std::function<bool()>& stop);

    // Called under Lock() by the Exchange that lost the link, with its result code; empty clears
    // it. Takes Lock(), so it waits for an exchange in flight. Any thread.
    void SetLostHandler(std::function<void(std::uint32_t resultCode)> lost);

    // The link's state, written only by the operations above; readable for diagnostics and tests.
    HWND SimWindow = nullptr;
    UINT IpcMessage = 0;
    ATOM NameAtom = 0;
    HANDLE MapHandle = nullptr;
    std::uint8_t* BlockStart = nullptr;  // set exactly while the link is open
    std::uint8_t* NextRecord = nullptr;
    std::uint32_t InterfaceVersion = 0;
    std::uint32_t SimKind = 0;
    std::uint32_t ClientVersion = 1004;

  private:
    // The record's destination field is only 32 bits wide, too narrow for an address of a 64-bit
    // build. Each read's real destination and size are kept here, in queue order, and the copy
    // after the exchange takes them from here rather than from the shared block, which the other
    // side can write to. Every read takes at least 16 bytes of the block, which bounds the list.
    struct QueuedRead {
        void* Destination;
        std::uint32_t Size;
        std::uint32_t DataOffset;  // where the walk found the record's data area
    };
    static constexpr std::size_t kMaxReads =
        (linkblock::kCapacity - linkblock::kTerminator) / linkblock::kReadHeader;

    bool Fits(std::uint32_t header, std::uint32_t size) const;
    bool WalkAnsweredBlock(std::size_t queued, std::size_t& met);

    std::array<QueuedRead, kMaxReads> queuedReads_{};
    std::size_t queuedReadCount_ = 0;
    TLinkLock lock_;
    std::atomic<bool> connected_{false};
    std::function<void(std::uint32_t)> lost_;  // under lock_
};

// The process's link. Any thread.
TSimLink& SimLink();

// The link's state under the names it has always had: the fields of SimLink().
extern HWND& SimWindow;
extern UINT& IpcMessage;
extern ATOM& NameAtom;
extern HANDLE& MapHandle;
extern std::uint8_t*& BlockStart;
extern std::uint8_t*& NextRecord;
extern std::uint32_t& InterfaceVersion;
extern std::uint32_t& SimKind;
extern std::uint32_t& ClientVersion;
// SimLink()'s connected state under the server's name for it.
extern std::atomic<bool>& SimConnected;

// Opens the link: finds the simulator's window, creates message, atom and shared memory, and
// queries the interface version (up to five passes, 100 ms each). requestedKind 0 accepts any
// simulator.
bool LinkOpen(std::uint32_t requestedKind, std::uint32_t& resultCode);

// As above, for an open on a worker thread that its owner may have to end early: giveUp is asked
// before every try of the open's exchanges and after every pass. Once it returns true the open
// closes what it made and fails with kLinkOpenGivenUp, so an owner waits for at most about one try
// (2000 ms) however long the simulator takes.
bool LinkOpen(std::uint32_t requestedKind, std::uint32_t& resultCode,
              const std::function<bool()>& giveUp);

// Releases whatever the link holds; safe on a closed or half-opened link.
void LinkClose();

// Queues a read of size bytes at the simulator offset. After a successful LinkProcess exactly size
// bytes are copied to destination, which must stay valid and hold size bytes until then; a null
// destination is read but not copied.
bool LinkRead(std::uint32_t offset, std::uint32_t size, void* destination,
              std::uint32_t& resultCode);

// Queues a write of size bytes from source (copied at once) to the simulator offset.
bool LinkWrite(std::uint32_t offset, std::uint32_t size, const void* source,
               std::uint32_t& resultCode);

// Sends the queued batch in one message and copies the values read to their destinations.
bool LinkProcess(std::uint32_t& resultCode);

// As above, for an exchange that its owner may have to abandon (the program is ending while the
// simulator hangs): giveUp is asked before every try and once the try in flight has ended. Once
// it returns true the exchange fails with kLinkOpenGivenUp and copies nothing; the link stays as it
// is.
bool LinkProcess(std::uint32_t& resultCode, const std::function<bool()>& giveUp);

}  // namespace kelvo
