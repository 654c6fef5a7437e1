// A stand-in for the simulator's interface module: hosts its window, answers the request message
// by serving the client's request block from a 64 KiB offset space, and optionally moves common
// instrument values with a flight model.
//
// Tests run it in-process; the kelvo-sim program wraps it for scripts and panel developers.
// Threads: the window's messages are served on the host's thread, the flight model on a thread of
// its own; every public member may be called from any thread.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstring>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <thread>
#include <type_traits>
#include <vector>

#include "platform/ipc/IpcWindowHost.h"
#include "platform/ipc/WinIpc.h"
#include "tools/kelvo-sim/SimOptions.h"

namespace kelvo::sim {

// A message for the benchmarks: the window opens and lets go of the mapping the atom in wParam
// names, as for an exchange, without serving its block, and answers 1 when it could. It measures
// the window's own share of an exchange, which the client's side cannot avoid.
inline constexpr UINT kAttachOnlyMessage = 0x0402;

class SimStandIn {
  public:
    // Called on the host's thread after a block was served and before the answer goes out, with
    // the number of the exchange (from 1) and the whole shared memory. Lets a test change values
    // between exchanges or damage the block.
    using BlockHook = std::function<void(std::uint64_t exchange, std::span<std::uint8_t> memory)>;

    // The window can be found once the constructor returns. Raises kelvo::Exception when the
    // window cannot be hosted (unsafe runtime directory, live host of the class, ...).
    explicit SimStandIn(SimOptions options = {});
    ~SimStandIn();

    SimStandIn(const SimStandIn&) = delete;
    SimStandIn& operator=(const SimStandIn&) = delete;

    const std::string& ClassName() const;
    const std::string& Directory() const;

    // The offset space; bytes beyond 0xFFFF are dropped on write and read as zero.
    void Poke(std::uint32_t offset, std::span<const std::uint8_t> bytes);
    std::vector<std::uint8_t> Peek(std::uint32_t offset, std::uint32_t size) const;

    template <class T>
    void PokeValue(std::uint32_t offset, T value) {
        static_assert(std::is_trivially_copyable_v<T>);
        std::uint8_t bytes[sizeof(T)];
        std::memcpy(bytes, &value, sizeof(T));  // the offset space is little-endian, as we are
        Poke(offset, bytes);
    }
    template <class T>
    T PeekValue(std::uint32_t offset) const {
        static_assert(std::is_trivially_copyable_v<T>);
        T value;
        const std::vector<std::uint8_t> bytes = Peek(offset, sizeof(T));
        std::memcpy(&value, bytes.data(), sizeof(T));
        return value;
    }

    // The answer after a served block; no value: the message is never answered.
    void SetAnswer(std::optional<std::int64_t> answer);
    void SetBlockHook(BlockHook hook);

    // Request messages received so far (served or not).
    std::uint64_t Exchanges() const;
    bool WaitForExchanges(std::uint64_t count, std::chrono::milliseconds timeout) const;

    // The last request blocks received (at most 16, oldest first), each as sent: from the start
    // of the shared memory up to and including the terminator.
    std::vector<std::vector<std::uint8_t>> RecentBlocks() const;

    // Every value a client wrote to 0x330A (its version), oldest first. Writes there are kept
    // apart from the offset space: the word at 0x3308 spans 0x330A and must keep reading 0xFADE
    // in its high half.
    std::vector<std::uint16_t> ClientVersionWrites() const;

    // Flight model steps made so far.
    std::uint64_t FlightTicks() const;
    bool WaitForFlightTicks(std::uint64_t count, std::chrono::milliseconds timeout) const;

  private:
    struct Record {
        std::uint32_t marker;
        std::uint32_t offset;
        std::uint32_t size;
        std::uint32_t data;  // position of the data area in the shared memory
    };

    std::optional<LRESULT> OnMessage(UINT message, WPARAM wParam);
    bool ServeBlock(WPARAM wParam, std::uint64_t exchange);
    std::optional<std::span<std::uint8_t>> AttachMapping(const char* name);
    void DetachMapping();
    void RunFlight();

    const SimOptions options_;
    const UINT ipcMessage_;

    mutable std::mutex mutex_;
    mutable std::condition_variable changed_;
    std::vector<std::uint8_t> space_;
    std::optional<std::int64_t> answer_;
    BlockHook hook_;
    std::uint64_t exchanges_ = 0;
    std::uint64_t flightTicks_ = 0;
    std::deque<std::vector<std::uint8_t>> recentBlocks_;
    std::uint8_t clientVersion_[2] = {0, 0};
    std::vector<std::uint16_t> clientVersionWrites_;
    bool stopping_ = false;

    // Host thread only: the client's mapping, kept open across messages while it stays current.
    std::string mappingName_;
    HANDLE mapping_ = nullptr;
    std::uint8_t* view_ = nullptr;
    std::size_t viewSize_ = 0;
    std::vector<Record> records_;

    std::thread flight_;
    std::unique_ptr<WindowHost> host_;  // last: stopped first, before what its thread uses
};

}  // namespace kelvo::sim
