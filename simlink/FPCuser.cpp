#include "simlink/FPCuser.h"

#include <array>
#include <cstdio>
#include <cstring>

#include "simlink/LinkBlock.h"

namespace kelvo {

namespace {

using linkblock::kIpcName;
using linkblock::kReadHeader;
using linkblock::kReadMarker;
using linkblock::kTerminator;
using linkblock::kWriteHeader;
using linkblock::kWriteMarker;
using linkblock::LoadLE32;
using linkblock::StoreLE32;

constexpr char kPrimaryClass[] = "UIPCMAIN";
constexpr char kFallbackClass[] = "FS98MAIN";

constexpr std::uint32_t kOffsetVersion = 0x3304;
constexpr std::uint32_t kOffsetKind = 0x3308;
constexpr std::uint32_t kOffsetClientVersion = 0x330A;
constexpr std::uint32_t kMinimumVersion = 0x19980005;
constexpr std::uint32_t kKindSignature = 0xFADE;
constexpr int kVersionPasses = 5;
constexpr DWORD kPassSleepMs = 100;

constexpr int kSendTries = 10;
constexpr UINT kSendTimeoutMs = 2000;
constexpr DWORD kRetrySleepMs = 100;

bool Fail(std::uint32_t& resultCode, std::uint32_t code) {
    resultCode = code;
    return false;
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// TLinkLock

void TLinkLock::lock() {
    std::unique_lock guard(mutex_);
    released_.wait(guard, [this] { return !held_; });
    held_ = true;
}

void TLinkLock::unlock() {
    {
        std::lock_guard guard(mutex_);
        held_ = false;
    }
    // All: a stop that waits with a deadline may take a wake-up and give up.
    released_.notify_all();
}

bool TLinkLock::try_lock_until(std::chrono::steady_clock::time_point deadline) {
    std::unique_lock guard(mutex_);
    if (!released_.wait_until(guard, deadline, [this] { return !held_; })) {
        return false;
    }
    held_ = true;
    return true;
}

// ---------------------------------------------------------------------------------------------
// TSimLink

namespace {
// The one link of the process, closed when the program ends.
TSimLink theLink;
}  // namespace

TSimLink& SimLink() {
    return theLink;
}

HWND& SimWindow = theLink.SimWindow;
UINT& IpcMessage = theLink.IpcMessage;
ATOM& NameAtom = theLink.NameAtom;
HANDLE& MapHandle = theLink.MapHandle;
std::uint8_t*& BlockStart = theLink.BlockStart;
std::uint8_t*& NextRecord = theLink.NextRecord;
std::uint32_t& InterfaceVersion = theLink.InterfaceVersion;
std::uint32_t& SimKind = theLink.SimKind;
std::uint32_t& ClientVersion = theLink.ClientVersion;
std::atomic<bool>& SimConnected = theLink.ConnectedFlag();

TSimLink::TSimLink() = default;

TSimLink::~TSimLink() {
    Close();
}

// Whether a record of this header and data length still fits, formed in 64 bits so that no size
// can wrap around.
bool TSimLink::Fits(std::uint32_t header, std::uint32_t size) const {
    const std::uint64_t used = static_cast<std::uint64_t>(NextRecord - BlockStart);
    return used + kTerminator + header + size <= kLinkBlockCapacity;
}

// Checks the answered block from its start and records where each read's data lies. Stops at the
// first marker whose lowest byte is zero. False when the block is damaged, and also when that
// terminator comes before every queued read was met: the reads not met were never served, and
// copying only the others would hand the caller a batch that is half old values. Nothing outside
// the block's usable part is ever touched.
bool TSimLink::WalkAnsweredBlock(std::size_t queued, std::size_t& met) {
    std::uint64_t cursor = 0;
    met = 0;
    for (;;) {
        if (cursor + 4 > kLinkBlockCapacity) {
            return false;
        }
        const std::uint8_t* record = BlockStart + cursor;
        const std::uint32_t marker = LoadLE32(record);
        if (linkblock::EndsBlock(marker)) {
            return met == queued;
        }
        if (marker == kReadMarker) {
            if (cursor + kReadHeader > kLinkBlockCapacity || met == queued) {
                return false;
            }
            const std::uint32_t size = LoadLE32(record + linkblock::kSizeAt);
            if (size != queuedReads_[met].Size ||
                cursor + kReadHeader + size > kLinkBlockCapacity) {
                return false;
            }
            queuedReads_[met].DataOffset = static_cast<std::uint32_t>(cursor + kReadHeader);
            ++met;
            cursor += kReadHeader + size;
        } else if (marker == kWriteMarker) {
            if (cursor + kWriteHeader > kLinkBlockCapacity) {
                return false;
            }
            const std::uint32_t size = LoadLE32(record + linkblock::kSizeAt);
            if (cursor + kWriteHeader + size > kLinkBlockCapacity) {
                return false;
            }
            cursor += kWriteHeader + size;
        } else {
            return false;
        }
    }
}

bool TSimLink::Open(std::uint32_t requestedKind, std::uint32_t& resultCode,
                    const std::function<bool()>* stop) {
    if (BlockStart != nullptr) {
        return Fail(resultCode, kLinkAlreadyOpen);
    }
    InterfaceVersion = 0;
    SimKind = 0;

    bool fallbackClass = false;
    SimWindow = FindWindowExA(nullptr, nullptr, kPrimaryClass, nullptr);
    if (SimWindow == nullptr) {
        SimWindow = FindWindowExA(nullptr, nullptr, kFallbackClass, nullptr);
        fallbackClass = true;
    }
    if (SimWindow == nullptr) {
        return Fail(resultCode, kLinkNoSimWindow);
    }

    IpcMessage = RegisterWindowMessageA(kIpcName);
    if (IpcMessage == 0) {
        return Fail(resultCode, kLinkRegisterMessageFailed);
    }

    char name[64];
    std::snprintf(name, sizeof name, "%s:%X:%X", kIpcName,
                  static_cast<unsigned>(GetCurrentProcessId()), 1u);

    NameAtom = GlobalAddAtomA(name);
    if (NameAtom == 0) {
        Close();
        return Fail(resultCode, kLinkAddAtomFailed);
    }

    MapHandle = CreateFileMappingA(INVALID_HANDLE_VALUE, nullptr, PAGE_READWRITE, 0,
                                   kLinkMappingSize, name);
    if (MapHandle == nullptr || GetLastError() == ERROR_ALREADY_EXISTS) {
        Close();
        return Fail(resultCode, kLinkCreateMappingFailed);
    }

    BlockStart = static_cast<std::uint8_t*>(MapViewOfFile(MapHandle, FILE_MAP_WRITE, 0, 0, 0));
    if (BlockStart == nullptr) {
        Close();
        return Fail(resultCode, kLinkMapViewFailed);
    }
    NextRecord = BlockStart;
    queuedReadCount_ = 0;

    int passes = 0;
    while (passes < kVersionPasses && (InterfaceVersion == 0 || SimKind == 0)) {
        ++passes;
        const bool queued =
            Read(kOffsetVersion, 4, &InterfaceVersion, resultCode) &&
            Read(kOffsetKind, 4, &SimKind, resultCode) &&
            (passes > 1 || Write(kOffsetClientVersion, 2, &ClientVersion, resultCode));
        if (!queued || !Process(resultCode, stop)) {
            Close();
            return false;
        }
        Sleep(kPassSleepMs);
        if (stop != nullptr && (*stop)()) {
            Close();
            return Fail(resultCode, kLinkOpenGivenUp);
        }
    }

    if (InterfaceVersion < kMinimumVersion || (SimKind >> 16) != kKindSignature) {
        Close();
        return Fail(resultCode,
                    fallbackClass ? kLinkVersionRejectedFallback : kLinkVersionRejected);
    }
    SimKind &= 0xFFFF;
    if (requestedKind != 0 && requestedKind != SimKind) {
        Close();
        return Fail(resultCode, kLinkOtherSimKind);
    }
    resultCode = kLinkOk;
    return true;
}

void TSimLink::Close() {
    SimWindow = nullptr;
    IpcMessage = 0;
    NextRecord = nullptr;
    queuedReadCount_ = 0;
    if (NameAtom != 0) {
        GlobalDeleteAtom(NameAtom);
        NameAtom = 0;
    }
    if (BlockStart != nullptr) {
        UnmapViewOfFile(BlockStart);
        BlockStart = nullptr;
    }
    if (MapHandle != nullptr) {
        CloseHandle(MapHandle);
        MapHandle = nullptr;
    }
}

bool TSimLink::Read(std::uint32_t offset, std::uint32_t size, void* destination,
                    std::uint32_t& resultCode) {
    if (BlockStart == nullptr) {
        return Fail(resultCode, kLinkNotOpen);
    }
    if (!Fits(kReadHeader, size)) {
        return Fail(resultCode, kLinkRecordDoesNotFit);
    }
    StoreLE32(NextRecord + linkblock::kMarkerAt, kReadMarker);
    StoreLE32(NextRecord + linkblock::kOffsetAt, offset);
    StoreLE32(NextRecord + linkblock::kSizeAt, size);
    // The other side sees the address's low 32 bits, as wide as the field; the copy uses the list.
    StoreLE32(NextRecord + linkblock::kDestinationAt,
              static_cast<std::uint32_t>(reinterpret_cast<std::uintptr_t>(destination)));
    NextRecord += kReadHeader;
    queuedReads_[queuedReadCount_++] = QueuedRead{destination, size, 0};
    if (size > 0) {
        std::memset(NextRecord, 0, size);
        NextRecord += size;
    }
    resultCode = kLinkOk;
    return true;
}

bool TSimLink::Write(std::uint32_t offset, std::uint32_t size, const void* source,
                     std::uint32_t& resultCode) {
    if (BlockStart == nullptr) {
        return Fail(resultCode, kLinkNotOpen);
    }
    if (!Fits(kWriteHeader, size)) {
        return Fail(resultCode, kLinkRecordDoesNotFit);
    }
    StoreLE32(NextRecord + linkblock::kMarkerAt, kWriteMarker);
    StoreLE32(NextRecord + linkblock::kOffsetAt, offset);
    StoreLE32(NextRecord + linkblock::kSizeAt, size);
    NextRecord += kWriteHeader;
    if (size > 0) {
        std::memcpy(NextRecord, source, size);
        NextRecord += size;
    }
    resultCode = kLinkOk;
    return true;
}

bool TSimLink::Process(std::uint32_t& resultCode, const std::function<bool()>* giveUp) {
    if (BlockStart == nullptr) {
        return Fail(resultCode, kLinkNotOpen);
    }
    if (NextRecord == BlockStart) {
        return Fail(resultCode, kLinkNothingQueued);
    }
    StoreLE32(NextRecord, 0);
    NextRecord = BlockStart;
    const std::size_t reads = queuedReadCount_;
    queuedReadCount_ = 0;

    DWORD_PTR answer = 0;
    bool sent = false;
    for (int attempt = 0; attempt < kSendTries && !sent; ++attempt) {
        if (giveUp != nullptr && (*giveUp)()) {
            return Fail(resultCode, kLinkOpenGivenUp);
        }
        sent = SendMessageTimeoutA(SimWindow, IpcMessage, static_cast<WPARAM>(NameAtom), 0,
                                   SMTO_BLOCK, kSendTimeoutMs, &answer) != 0;
        if (!sent && giveUp != nullptr && (*giveUp)()) {
            return Fail(resultCode, kLinkOpenGivenUp);
        }
        if (!sent) {
            Sleep(kRetrySleepMs);
        }
    }
    if (!sent) {
        // A send that timed out leaves no error code on old systems and ERROR_TIMEOUT on current
        // ones (Wine too); any other code means the window is gone.
        const DWORD error = GetLastError();
        return Fail(resultCode, error == 0 || error == ERROR_TIMEOUT ? kLinkExchangeTimedOut
                                                                     : kLinkExchangeWindowGone);
    }
    if (answer != 1) {
        return Fail(resultCode, kLinkExchangeRefused);
    }

    std::size_t met = 0;
    if (!WalkAnsweredBlock(reads, met)) {
        return Fail(resultCode, kLinkBlockDamaged);
    }
    for (std::size_t i = 0; i < met; ++i) {
        const QueuedRead& read = queuedReads_[i];
        if (read.Destination != nullptr && read.Size != 0) {
            std::memcpy(read.Destination, BlockStart + read.DataOffset, read.Size);
        }
    }
    NextRecord = BlockStart;
    resultCode = kLinkOk;
    return true;
}

TLinkOutcome TSimLink::Exchange(std::span<const TLinkRecord> records,
                                const std::function<bool()>& stop) {
    std::lock_guard guard(lock_);
    TLinkOutcome outcome;
    if (!Connected()) {
        outcome.Taken = records.size();
        outcome.ResultCode = kLinkNotOpen;
        return outcome;
    }
    // A block left half filled by an earlier caller is started afresh.
    NextRecord = BlockStart;
    queuedReadCount_ = 0;
    bool queuedAny = false;
    std::uint32_t resultCode = kLinkOk;
    std::size_t taken = 0;
    for (; taken < records.size(); ++taken) {
        const TLinkRecord& record = records[taken];
        bool queued = true;
        if (record.Access == TLinkAccess::Read) {
            queued = Read(record.Offset, record.Size, record.Data, resultCode);
        } else if (record.Access == TLinkAccess::Write) {
            queued = Write(record.Offset, record.Size, record.Data, resultCode);
        } else {
            continue;
        }
        if (!queued) {
            break;  // the block is full: the rest goes with the next exchange
        }
        queuedAny = true;
    }
    if (taken == 0) {
        // Not even the first record fits an empty block: it can never be carried out. It is taken,
        // as failed, so that nobody waits for it for ever.
        outcome.Taken = 1;
        outcome.ResultCode = resultCode;
        return outcome;
    }
    outcome.Taken = taken;
    if (!queuedAny) {
        outcome.ResultCode = kLinkNothingQueued;
        return outcome;
    }
    outcome.Exchanged = Process(outcome.ResultCode, stop ? &stop : nullptr);
    if (!outcome.Exchanged && (outcome.ResultCode == kLinkExchangeTimedOut ||
                               outcome.ResultCode == kLinkExchangeWindowGone)) {
        // The simulator no longer answers or has gone: closed, and sought again by whoever opens
        // links, so a simulator that was restarted is found without restarting the server.
        Close();
        SetConnected(false);
        if (lost_) {
            lost_(outcome.ResultCode);
        }
    }
    return outcome;
}

void TSimLink::SetLostHandler(std::function<void(std::uint32_t resultCode)> lost) {
    std::lock_guard guard(lock_);
    lost_ = std::move(lost);
}

// ---------------------------------------------------------------------------------------------
// The operations under their given names

bool LinkOpen(std::uint32_t requestedKind, std::uint32_t& resultCode) {
    return theLink.Open(requestedKind, resultCode, nullptr);
}

bool LinkOpen(std::uint32_t requestedKind, std::uint32_t& resultCode,
              const std::function<bool()>& giveUp) {
    return theLink.Open(requestedKind, resultCode, giveUp ? &giveUp : nullptr);
}

void LinkClose() {
    theLink.Close();
}

bool LinkRead(std::uint32_t offset, std::uint32_t size, void* destination,
              std::uint32_t& resultCode) {
    return theLink.Read(offset, size, destination, resultCode);
}

bool LinkWrite(std::uint32_t offset, std::uint32_t size, const void* source,
               std::uint32_t& resultCode) {
    return theLink.Write(offset, size, source, resultCode);
}

bool LinkProcess(std::uint32_t& resultCode) {
    return theLink.Process(resultCode, nullptr);
}

bool LinkProcess(std::uint32_t& resultCode, const std::function<bool()>& giveUp) {
    return theLink.Process(resultCode, giveUp ? &giveUp : nullptr);
}

}  // namespace kelvo
