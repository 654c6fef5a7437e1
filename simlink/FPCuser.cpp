#include "simlink/FPCuser.h"

#include <array>
#include <cstdio>
#include <cstring>

#include "simlink/LinkBlock.h"

namespace kelvo {

HWND SimWindow = nullptr;
UINT IpcMessage = 0;
ATOM NameAtom = 0;
HANDLE MapHandle = nullptr;
std::uint8_t* BlockStart = nullptr;
std::uint8_t* NextRecord = nullptr;
std::uint32_t InterfaceVersion = 0;
std::uint32_t SimKind = 0;
std::uint32_t ClientVersion = 1004;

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

// The record's destination field is only 32 bits wide, too narrow for an address of a 64-bit
// build. Each read's real destination and size are kept here, in queue order, and the copy after
// the exchange takes them from here rather than from the shared block, which the other side can
// write to. Every read takes at least 16 bytes of the block, which bounds the list.
struct QueuedRead {
    void* destination;
    std::uint32_t size;
    std::uint32_t dataOffset;  // where the walk found the record's data area
};
constexpr std::size_t kMaxReads = (kLinkBlockCapacity - kTerminator) / kReadHeader;
std::array<QueuedRead, kMaxReads> queuedReads;
std::size_t queuedReadCount = 0;

bool Fail(std::uint32_t& resultCode, std::uint32_t code) {
    resultCode = code;
    return false;
}

// Whether a record of this header and data length still fits, formed in 64 bits so that no size
// can wrap around.
bool Fits(std::uint32_t header, std::uint32_t size) {
    const std::uint64_t used = static_cast<std::uint64_t>(NextRecord - BlockStart);
    return used + kTerminator + header + size <= kLinkBlockCapacity;
}

// Checks the answered block from its start and records where each read's data lies. Stops at the
// first marker whose lowest byte is zero. False when the block is damaged, and also when that
// terminator comes before every queued read was met: the reads not met were never served, and
// copying only the others would hand the caller a batch that is half old values. Nothing outside
// the block's usable part is ever touched.
bool WalkAnsweredBlock(std::size_t queued, std::size_t& met) {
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
            if (size != queuedReads[met].size || cursor + kReadHeader + size > kLinkBlockCapacity) {
                return false;
            }
            queuedReads[met].dataOffset = static_cast<std::uint32_t>(cursor + kReadHeader);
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

// Runs LinkClose when the program ends.
struct Finalization {
    Finalization() = default;
    Finalization(const Finalization&) = delete;
    Finalization& operator=(const Finalization&) = delete;
    ~Finalization() { LinkClose(); }
};
Finalization finalization;

// The exchange of LinkProcess; an open on a worker passes giveUp, asked before every try.
bool Exchange(std::uint32_t& resultCode, const std::function<bool()>* giveUp);

}  // namespace

bool LinkOpen(std::uint32_t requestedKind, std::uint32_t& resultCode) {
    return LinkOpen(requestedKind, resultCode, nullptr);
}

bool LinkOpen(std::uint32_t requestedKind, std::uint32_t& resultCode,
              const std::function<bool()>& giveUp) {
    const std::function<bool()>* const stop = giveUp ? &giveUp : nullptr;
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
        LinkClose();
        return Fail(resultCode, kLinkAddAtomFailed);
    }

    MapHandle = CreateFileMappingA(INVALID_HANDLE_VALUE, nullptr, PAGE_READWRITE, 0,
                                   kLinkMappingSize, name);
    if (MapHandle == nullptr || GetLastError() == ERROR_ALREADY_EXISTS) {
        LinkClose();
        return Fail(resultCode, kLinkCreateMappingFailed);
    }

    BlockStart = static_cast<std::uint8_t*>(MapViewOfFile(MapHandle, FILE_MAP_WRITE, 0, 0, 0));
    if (BlockStart == nullptr) {
        LinkClose();
        return Fail(resultCode, kLinkMapViewFailed);
    }
    NextRecord = BlockStart;
    queuedReadCount = 0;

    int passes = 0;
    while (passes < kVersionPasses && (InterfaceVersion == 0 || SimKind == 0)) {
        ++passes;
        const bool queued =
            LinkRead(kOffsetVersion, 4, &InterfaceVersion, resultCode) &&
            LinkRead(kOffsetKind, 4, &SimKind, resultCode) &&
            (passes > 1 || LinkWrite(kOffsetClientVersion, 2, &ClientVersion, resultCode));
        if (!queued || !Exchange(resultCode, stop)) {
            LinkClose();
            return false;
        }
        Sleep(kPassSleepMs);
        if (stop != nullptr && (*stop)()) {
            LinkClose();
            return Fail(resultCode, kLinkOpenGivenUp);
        }
    }

    if (InterfaceVersion < kMinimumVersion || (SimKind >> 16) != kKindSignature) {
        LinkClose();
        return Fail(resultCode,
                    fallbackClass ? kLinkVersionRejectedFallback : kLinkVersionRejected);
    }
    SimKind &= 0xFFFF;
    if (requestedKind != 0 && requestedKind != SimKind) {
        LinkClose();
        return Fail(resultCode, kLinkOtherSimKind);
    }
    resultCode = kLinkOk;
    return true;
}

void LinkClose() {
    SimWindow = nullptr;
    IpcMessage = 0;
    NextRecord = nullptr;
    queuedReadCount = 0;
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

bool LinkRead(std::uint32_t offset, std::uint32_t size, void* destination,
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
    queuedReads[queuedReadCount++] = QueuedRead{destination, size, 0};
    if (size > 0) {
        std::memset(NextRecord, 0, size);
        NextRecord += size;
    }
    resultCode = kLinkOk;
    return true;
}

bool LinkWrite(std::uint32_t offset, std::uint32_t size, const void* source,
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

bool LinkProcess(std::uint32_t& resultCode) {
    return Exchange(resultCode, nullptr);
}

bool LinkProcess(std::uint32_t& resultCode, const std::function<bool()>& giveUp) {
    return Exchange(resultCode, giveUp ? &giveUp : nullptr);
}

namespace {

bool Exchange(std::uint32_t& resultCode, const std::function<bool()>* giveUp) {
    if (BlockStart == nullptr) {
        return Fail(resultCode, kLinkNotOpen);
    }
    if (NextRecord == BlockStart) {
        return Fail(resultCode, kLinkNothingQueued);
    }
    StoreLE32(NextRecord, 0);
    NextRecord = BlockStart;
    const std::size_t reads = queuedReadCount;
    queuedReadCount = 0;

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
        const QueuedRead& read = queuedReads[i];
        if (read.destination != nullptr && read.size != 0) {
            std::memcpy(read.destination, BlockStart + read.dataOffset, read.size);
        }
    }
    NextRecord = BlockStart;
    resultCode = kLinkOk;
    return true;
}

}  // namespace

}  // namespace kelvo
