// Arbitrary bytes as the simulator's answer to a batch of reads and writes. The link must never
// write outside a destination, and may report success only when the answered block holds every
// queued read, in order and with its size; then each destination holds exactly its record's data.
//
// The input's first bytes choose the batch; the rest replaces the shared memory after the stand-in
// has served the block and before it answers.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <span>
#include <vector>

#include "simlink/FPCuser.h"
#include "tests/support/SimTesting.h"
#include "tools/kelvo-sim/SimStandIn.h"

namespace {

using namespace kelvo;

constexpr std::uint8_t kUntouched = 0xA5;

struct Rig {
    sim::ScopedIpcDir dir;
    sim::SimStandIn sim;
    std::mutex mutex;
    std::vector<std::uint8_t> answer;  // what the hook writes over the block

    Rig() {
        sim.SetBlockHook([this](std::uint64_t, std::span<std::uint8_t> memory) {
            std::lock_guard lock(mutex);
            if (!answer.empty())
                std::memcpy(memory.data(), answer.data(), std::min(answer.size(), memory.size()));
        });
        std::uint32_t code = 0;
        if (!LinkOpen(0, code))
            std::abort();
    }
};

Rig& TheRig() {
    static Rig* rig = new Rig;  // lives to the end of the process; the link closes at exit
    return *rig;
}

std::uint32_t Le32(const std::uint8_t* p) {
    return p[0] | p[1] << 8 | p[2] << 16 | static_cast<std::uint32_t>(p[3]) << 24;
}

struct Read {
    std::uint32_t size;
    std::unique_ptr<std::uint8_t[]> destination;  // exactly `size` bytes: overruns are reported
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size < 2)
        return 0;
    Rig& rig = TheRig();

    // Batch: up to 8 records, each one byte: the low bit says write, the rest the size.
    const std::size_t records = data[0] % 9;
    if (size < 1 + records)
        return 0;
    std::vector<Read> reads;
    for (std::size_t i = 0; i < records; ++i) {
        const std::uint8_t b = data[1 + i];
        const std::uint32_t n = b >> 1;
        std::uint32_t code = 0;
        if (b & 1) {
            const std::uint8_t source[128] = {};
            if (!LinkWrite(0x4000 + static_cast<std::uint32_t>(i) * 128, n, source, code))
                std::abort();
        } else {
            Read read{n, std::make_unique<std::uint8_t[]>(n)};
            std::memset(read.destination.get(), kUntouched, n);
            if (!LinkRead(0x100 + static_cast<std::uint32_t>(i) * 128, n, read.destination.get(),
                          code))
                std::abort();
            reads.push_back(std::move(read));
        }
    }
    if (records == 0) {
        std::uint32_t code = 0;
        LinkRead(0x100, 0, nullptr, code);
        reads.push_back(Read{0, nullptr});
    }
    {
        std::lock_guard lock(rig.mutex);
        rig.answer.assign(data + 1 + records, data + size);
    }

    std::uint32_t code = 0;
    const bool ok = LinkProcess(code);
    if (!ok && code != kLinkBlockDamaged)
        std::abort();

    // The block as the link found it: the answer over what the stand-in left.
    std::vector<std::uint8_t> block(BlockStart, BlockStart + kLinkMappingSize);

    // A plain walk: records up to the first marker whose low byte is zero, every read queued met
    // in order with its size, nothing past the usable part of the block.
    std::size_t cursor = 0;
    std::size_t met = 0;
    std::vector<std::size_t> dataAt;
    bool valid = true;
    for (;;) {
        if (cursor + 4 > kLinkBlockCapacity) {
            valid = false;
            break;
        }
        const std::uint32_t marker = Le32(&block[cursor]);
        if ((marker & 0xFF) == 0)
            break;
        const std::size_t header = marker == 1 ? 16 : marker == 2 ? 12 : 0;
        if (header == 0 || cursor + header > kLinkBlockCapacity) {
            valid = false;
            break;
        }
        const std::uint32_t n = Le32(&block[cursor + 8]);
        if (cursor + header + n > kLinkBlockCapacity ||
            (marker == 1 && (met == reads.size() || n != reads[met].size))) {
            valid = false;
            break;
        }
        if (marker == 1) {
            dataAt.push_back(cursor + header);
            ++met;
        }
        cursor += header + n;
    }
    if (met != reads.size())
        valid = false;

    if (ok != valid)
        std::abort();
    for (std::size_t i = 0; i < reads.size(); ++i) {
        const Read& read = reads[i];
        for (std::uint32_t j = 0; j < read.size; ++j) {
            const std::uint8_t want = ok ? block[dataAt[i] + j] : kUntouched;
            if (read.destination[j] != want)
                std::abort();
        }
    }
    return 0;
}
