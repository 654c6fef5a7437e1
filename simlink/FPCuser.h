// The simulator link: the client of the simulator interface module's inter-process protocol.
//
// One process-wide link, held in module-level state and driven by free functions. Reads and
// writes are queued in a request block in shared memory and carried out together by one
// exchange. Nothing here raises or shows anything: every operation but LinkClose returns a Boolean
// and sets resultCode (0 on success).
//
// Threads: one thread at a time, and the state has no lock of its own. The server's link keeper
// (app/UMainLink) decides who: the thread that opens a closed link while nothing else touches it,
// then, under the keeper's lock, whichever thread exchanges on the open link. That lock (or the
// hand-over of an open's outcome) orders one thread's writes before the next one's use.
#pragma once

#include <cstdint>
#include <functional>

#include "platform/ipc/WinIpc.h"
#include "simlink/LinkBlock.h"

namespace kelvo {

// Result codes.
//   0  success
//   1  LinkOpen: the link was already open (left untouched)
//   2  LinkOpen: no window of class "UIPCMAIN" nor "FS98MAIN"
//   3  LinkOpen: registering the message failed
//   4  LinkOpen: adding the global atom failed
//   5  LinkOpen: creating the mapping failed, or its name already existed
//   6  LinkOpen: mapping the view failed
//   7  LinkOpen: version check failed, window found as "UIPCMAIN"
//   8  LinkOpen: the simulator kind differs from the one asked for
//   9  the link is not open
//  10  LinkProcess: nothing queued
//  11  LinkProcess: ten tries timed out without an error code
//  12  LinkProcess: ten tries failed with an error code (the window is gone)
//  13  LinkProcess: the answer was not 1
//  14  LinkOpen: as 7, window found as "FS98MAIN"
//  15  LinkRead/LinkWrite: the record does not fit into the block
//  16  LinkProcess: the answered block is damaged: a marker other than 1 or 2, a record that runs
//      past the block, or a read record whose size or count no longer matches what was queued.
//      The walk stops there and no destination is written (the block is checked whole before any
//      value is copied); the batch is gone, as with 13. A terminator met before every queued
//      read was found is such a block too.
//  17  LinkOpen: given up because the caller asked it to stop (the program is ending)
inline constexpr std::uint32_t kLinkBlockDamaged = 16;
inline constexpr std::uint32_t kLinkNothingQueued = 10;
inline constexpr std::uint32_t kLinkRecordDoesNotFit = 15;
inline constexpr std::uint32_t kLinkOpenGivenUp = 17;

// Size of the shared memory, and the part of it that records and terminator may use.
inline constexpr std::uint32_t kLinkMappingSize = linkblock::kMappingSize;
inline constexpr std::uint32_t kLinkBlockCapacity = linkblock::kCapacity;

// Link state. Written only by this unit; readable for diagnostics and tests.
extern HWND SimWindow;
extern UINT IpcMessage;
extern ATOM NameAtom;
extern HANDLE MapHandle;
extern std::uint8_t* BlockStart;  // set exactly while the link is open
extern std::uint8_t* NextRecord;
extern std::uint32_t InterfaceVersion;
extern std::uint32_t SimKind;
extern std::uint32_t ClientVersion;

// Opens the link: finds the simulator's window, creates message, atom and shared memory, and
// queries the interface version (up to five passes, 100 ms each). requestedKind 0 accepts any
// simulator.
bool LinkOpen(std::uint32_t requestedKind, std::uint32_t& resultCode);

// As above, for an open on a worker thread that its owner may have to end early: giveUp is asked
// before every try of the open's exchanges and after every pass. Once it returns true the open
// closes what it made and fails with code 17, so an owner waits for at most about one try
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
// it returns true the exchange fails with code 17 and copies nothing; the link stays as it is.
bool LinkProcess(std::uint32_t& resultCode, const std::function<bool()>& giveUp);

}  // namespace kelvo
