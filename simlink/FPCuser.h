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
