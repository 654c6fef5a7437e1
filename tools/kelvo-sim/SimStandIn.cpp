#include "tools/kelvo-sim/SimStandIn.h"

#include <algorithm>
#include <ctime>
#include <thread>

#include "platform/core/SysUtils.h"
#include "simlink/LinkBlock.h"
#include "tools/kelvo-sim/SimFlight.h"

namespace kelvo::sim {

namespace {

using linkblock::kReadMarker;
using linkblock::LoadLE32;
constexpr std::size_t kRecentBlocks = 16;
constexpr std::uint32_t kClientVersionOffset = 0x330A;
// Bounds the log when a client writes its version in every exchange. Past it, clientVersion_ still
// follows the writes but no entry is added.
constexpr std::size_t kMaxClientVersionWrites = 1024;

}  // namespace

SimStandIn::SimStandIn(SimOptions options)
    : options_(std::move(options)),
      ipcMessage_(RegisterWindowMessageA(linkblock::kIpcName)),
      space_(kOffsetSpaceSize, 0),
      answer_(options_.answer) {
    PokeValue<std::uint32_t>(0x3304, options_.version);
    PokeValue<std::uint32_t>(0x3308, options_.kindWord);
    if (options_.flight) {
        // Before the presets, so that a preset picks another start for what the pilot sets.
        WriteStartingValues(space_);
    }
    for (const Preset& preset : options_.presets) {
        Poke(preset.offset, preset.bytes);
    }
    if (options_.flight) {
        flight_ = std::thread([this] { RunFlight(); });
    }
    try {
        host_ = std::make_unique<WindowHost>(
            options_.className,
            [this](UINT message, WPARAM wParam, LPARAM) { return OnMessage(message, wParam); });
    } catch (...) {
        {
            std::lock_guard lock(mutex_);
            stopping_ = true;
        }
        changed_.notify_all();
        if (flight_.joinable()) {
            flight_.join();
        }
        throw;
    }
}

SimStandIn::~SimStandIn() {
    // The host goes first, so that no message is being served while the rest is taken down. Only
    // then may this thread touch the mapping members in DetachMapping.
    host_.reset();
    {
        // Set under the lock, or the flight thread could test the flag, miss the notification and
        // sleep on until its next step.
        std::lock_guard lock(mutex_);
        stopping_ = true;
    }
    changed_.notify_all();
    if (flight_.joinable()) {
        flight_.join();
    }
    DetachMapping();
}

const std::string& SimStandIn::ClassName() const {
    return host_->ClassName();
}

const std::string& SimStandIn::Directory() const {
    return host_->Directory();
}

void SimStandIn::Poke(std::uint32_t offset, std::span<const std::uint8_t> bytes) {
    std::lock_guard lock(mutex_);
    // The sum is 64 bits wide so that it cannot wrap back into the space. Four bytes at 0xFFFE
    // store the first two and drop the others.
    for (std::size_t i = 0; i < bytes.size() && std::uint64_t{offset} + i < kOffsetSpaceSize; ++i) {
        space_[offset + i] = bytes[i];
    }
}

std::vector<std::uint8_t> SimStandIn::Peek(std::uint32_t offset, std::uint32_t size) const {
    std::vector<std::uint8_t> bytes(size, 0);
    // Offsets past the end are handled first because the unsigned subtraction would wrap. Four
    // bytes from 0xFFFE give inside = 2, and the other two stay zero.
    const std::uint64_t inside =
        offset >= kOffsetSpaceSize ? 0 : std::min<std::uint64_t>(size, kOffsetSpaceSize - offset);
    std::lock_guard lock(mutex_);
    if (inside > 0)
        std::copy_n(space_.begin() + offset, inside, bytes.begin());
    return bytes;
}

// An exchange that has already copied its answer in OnMessage keeps the old one; the next exchange
// uses the new one.
void SimStandIn::SetAnswer(std::optional<std::int64_t> answer) {
    std::lock_guard lock(mutex_);
    answer_ = answer;
}

// ServeBlock works with a copy, so the previous hook may still be running after this returns. An
// empty hook turns the calls off.
void SimStandIn::SetBlockHook(BlockHook hook) {
    std::lock_guard lock(mutex_);
    hook_ = std::move(hook);
}

std::uint64_t SimStandIn::Exchanges() const {
    std::lock_guard lock(mutex_);
    return exchanges_;
}

// count is the total since the start, not an increase; false means the time ran out. The counter
// rises before the block is served, so true does not yet mean that the exchange was answered.
bool SimStandIn::WaitForExchanges(std::uint64_t count, std::chrono::milliseconds timeout) const {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, timeout, [&] { return exchanges_ >= count; });
}

std::vector<std::vector<std::uint8_t>> SimStandIn::RecentBlocks() const {
    std::lock_guard lock(mutex_);
    return {recentBlocks_.begin(), recentBlocks_.end()};
}

std::vector<std::uint16_t> SimStandIn::ClientVersionWrites() const {
    std::lock_guard lock(mutex_);
    return clientVersionWrites_;
}

std::uint64_t SimStandIn::FlightTicks() const {
    std::lock_guard lock(mutex_);
    return flightTicks_;
}

bool SimStandIn::WaitForFlightTicks(std::uint64_t count, std::chrono::milliseconds timeout) const {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, timeout, [&] { return flightTicks_ >= count; });
}

std::optional<LRESULT> SimStandIn::OnMessage(UINT message, WPARAM wParam) {
    // The cost is waited out before the answer, whatever the message: the raw round trip that the
    // benchmarks compare with pays it too.
    const auto answerAt = std::chrono::steady_clock::now() + options_.exchangeCost;
    // Sleeps until a fixed moment, so the work already done is part of the cost: with a cost of 5
    // ms and 2 ms spent serving, 3 ms remain.
    const auto payCost = [&] {
        if (options_.exchangeCost.count() > 0) {
            std::this_thread::sleep_until(answerAt);
        }
    };
    if (message == kAttachOnlyMessage) {
        char name[256];
        const bool attached =
            wParam != 0 && wParam <= 0xFFFF &&
            GlobalGetAtomNameA(static_cast<ATOM>(wParam), name, sizeof name) != 0 &&
            AttachMapping(name).has_value();
        if (kMappingHeldKeepsName) {
            DetachMapping();
        }
        payCost();
        return attached ? 1 : 0;
    }
    if (message != ipcMessage_) {
        payCost();
        return 0;  // nothing else is expected here; answered at once, which is the raw round trip
    }
    std::optional<std::int64_t> answer;
    std::uint64_t exchange;
    {
        std::lock_guard lock(mutex_);
        exchange = ++exchanges_;
        answer = answer_;
    }
    changed_.notify_all();
    // Without an answer the block is neither served nor recorded, although the exchange has been
    // counted.
    if (!answer) {
        return std::nullopt;
    }
    const bool served = ServeBlock(wParam, exchange);
    if (kMappingHeldKeepsName) {
        DetachMapping();  // else the client could not make its mapping's name again
    }
    payCost();
    return served ? static_cast<LRESULT>(*answer) : 0;
}

// Reuses the open view only when the name matches and the mapping is still current; a client may
// have made a new mapping under the same name, and the old view would show stale memory. The
// returned span is valid until DetachMapping.
std::optional<std::span<std::uint8_t>> SimStandIn::AttachMapping(const char* name) {
    if (mapping_ != nullptr && mappingName_ == name && MappingIsCurrent(mapping_)) {
        return std::span<std::uint8_t>(view_, viewSize_);
    }
    DetachMapping();
    mapping_ = OpenFileMappingA(FILE_MAP_WRITE, FALSE, name);
    if (mapping_ == nullptr) {
        return std::nullopt;
    }
    // A length of 0 maps the whole object, whose size is not known in advance.
    view_ = static_cast<std::uint8_t*>(MapViewOfFile(mapping_, FILE_MAP_WRITE, 0, 0, 0));
    if (view_ == nullptr) {
        DetachMapping();
        return std::nullopt;
    }
    viewSize_ = ViewSize(view_);
    mappingName_ = name;
    return std::span<std::uint8_t>(view_, viewSize_);
}

// May be called in any state, including after a half-finished attach, since each member is tested
// and then reset.
void SimStandIn::DetachMapping() {
    if (view_ != nullptr) {
        UnmapViewOfFile(view_);
        view_ = nullptr;
    }
    if (mapping_ != nullptr) {
        CloseHandle(mapping_);
        mapping_ = nullptr;
    }
    viewSize_ = 0;
    mappingName_.clear();
}

// Serves one request block. The whole block is checked before anything is served, so a block
// with a record that runs past the memory or an unknown marker changes nothing and is answered 0.
bool SimStandIn::ServeBlock(WPARAM wParam, std::uint64_t exchange) {
    // An atom is a 16-bit value and 0 is none, so a larger wParam must not be cut down to some
    // other atom.
    if (wParam == 0 || wParam > 0xFFFF) {
        return false;
    }
    char name[256];
    if (GlobalGetAtomNameA(static_cast<ATOM>(wParam), name, sizeof name) == 0) {
        return false;
    }
    const std::optional<std::span<std::uint8_t>> memory = AttachMapping(name);
    if (!memory) {
        return false;
    }
    std::uint8_t* const block = memory->data();
    const std::uint64_t size = memory->size();

    // Positions and sizes are taken once; the client could change the block while we serve it.
    records_.clear();
    // 64 bits wide, so adding a record's 32-bit length cannot wrap past the checks against size.
    std::uint64_t cursor = 0;
    for (;;) {
        if (cursor + 4 > size) {
            return false;  // no terminator inside the memory
        }
        const std::uint32_t marker = LoadLE32(block + cursor);
        if (linkblock::EndsBlock(marker)) {
            break;
        }
        const std::uint64_t header = linkblock::HeaderLength(marker);
        if (header == 0 || cursor + header > size) {
            return false;
        }
        const std::uint32_t length = LoadLE32(block + cursor + linkblock::kSizeAt);
        if (cursor + header + length > size) {
            return false;
        }
        records_.push_back(Record{marker, LoadLE32(block + cursor + linkblock::kOffsetAt), length,
                                  static_cast<std::uint32_t>(cursor + header)});
        cursor += header + length;
    }
    const std::size_t used = static_cast<std::size_t>(cursor) + linkblock::kTerminator;

    BlockHook hook;
    {
        std::lock_guard lock(mutex_);
        // Copied before serving, because reads overwrite their data areas in the same memory.
        recentBlocks_.emplace_back(block, block + used);
        if (recentBlocks_.size() > kRecentBlocks) {
            recentBlocks_.pop_front();
        }
        // Records are served in order under one lock: a read sees what an earlier write in the
        // block stored, and the flight model cannot step in between.
        for (const Record& record : records_) {
            const std::uint64_t inside =
                record.offset >= kOffsetSpaceSize
                    ? 0
                    : std::min<std::uint64_t>(record.size, kOffsetSpaceSize - record.offset);
            std::uint8_t* data = block + record.data;
            if (record.marker == kReadMarker) {
                if (inside > 0) {
                    std::memcpy(data, space_.data() + record.offset, inside);
                }
                // Clears the part of a read that lies beyond the space; otherwise the client would
                // get its own old bytes back.
                std::fill(data + inside, data + record.size, std::uint8_t{0});
            } else if (record.offset <= kClientVersionOffset + 1 &&
                       std::uint64_t{record.offset} + inside > kClientVersionOffset) {
                // The write touches 0x330A or 0x330B, so it is split byte by byte. Four bytes at
                // 0x3308 put the first two into the space and the last two into clientVersion_.
                for (std::uint64_t i = 0; i < inside; ++i) {
                    const std::uint64_t at = record.offset + i;
                    if (at == kClientVersionOffset || at == kClientVersionOffset + 1) {
                        clientVersion_[at - kClientVersionOffset] = data[i];
                    } else {
                        space_[at] = data[i];
                    }
                }
                if (clientVersionWrites_.size() < kMaxClientVersionWrites) {
                    clientVersionWrites_.push_back(
                        static_cast<std::uint16_t>(clientVersion_[0] | clientVersion_[1] << 8));
                }
            } else if (inside > 0) {
                std::memcpy(space_.data() + record.offset, data, inside);
            }
        }
        // Called after the lock is released, as a hook that calls Poke or SetAnswer would
        // otherwise deadlock on mutex_.
        hook = hook_;
    }
    if (hook) {
        hook(exchange, *memory);
    }
    return true;
}

// Makes the first step at once and holds the mutex except while waiting, so each step appears
// whole to readers.
void SimStandIn::RunFlight() {
    using Clock = std::chrono::steady_clock;
    const Clock::time_point start = Clock::now();
    Clock::time_point next = start;
    std::unique_lock lock(mutex_);
    while (!stopping_) {
        const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
        WriteFlightState(space_, seconds, std::time(nullptr));
        ++flightTicks_;
        changed_.notify_all();
        // Advances from the planned time, not from now, so delays do not add up; a late step is
        // followed by the next without a wait.
        next += std::chrono::milliseconds(1000 / kFlightRateHz);
        // Exchanges notify changed_ too; the predicate keeps them from starting a step early.
        changed_.wait_until(lock, next, [this] { return stopping_; });
    }
}

}  // namespace kelvo::sim
