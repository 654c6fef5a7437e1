// Arbitrary bytes as a client's request block, sent to the stand-in with the real message. The
// stand-in must answer 1 exactly when the block is well formed, and then change its offset space
// and fill the read records exactly as a plain reading of the records says; a damaged block
// changes nothing and is answered 0.
#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "simlink/FPCuser.h"
#include "tests/support/SimTesting.h"
#include "tools/kelvo-sim/SimOptions.h"
#include "tools/kelvo-sim/SimStandIn.h"

namespace {

using namespace kelvo;

constexpr std::uint32_t kClientVersion = 0x330A;

struct Rig {
    sim::ScopedIpcDir dir;
    sim::SimStandIn sim;
    Rig() {
        std::uint32_t code = 0;
        if (!LinkOpen(0, code))
            std::abort();
    }
};

Rig& TheRig() {
    static Rig* rig = new Rig;
    return *rig;
}

std::uint32_t Le32(const std::uint8_t* p) {
    return p[0] | p[1] << 8 | p[2] << 16 | static_cast<std::uint32_t>(p[3]) << 24;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    Rig& rig = TheRig();
    const std::size_t n = std::min<std::size_t>(size, kLinkMappingSize);
    std::memset(BlockStart, 0, kLinkMappingSize);
    std::memcpy(BlockStart, data, n);
    // Kept across runs: large buffers allocated afresh every run dominate the run time.
    static std::vector<std::uint8_t> block, expectBlock, expectSpace;
    block.assign(BlockStart, BlockStart + kLinkMappingSize);
    expectSpace = rig.sim.Peek(0, sim::kOffsetSpaceSize);

    // The plain reading: served in order, reads see the writes before them.
    bool valid = true;
    expectBlock = block;
    std::size_t cursor = 0;
    struct Rec {
        std::uint32_t marker, offset, size;
        std::size_t data;
    };
    static std::vector<Rec> recs;
    recs.clear();
    for (;;) {
        if (cursor + 4 > block.size()) {
            valid = false;
            break;
        }
        const std::uint32_t marker = Le32(&block[cursor]);
        if ((marker & 0xFF) == 0)
            break;
        const std::size_t header = marker == 1 ? 16 : marker == 2 ? 12 : 0;
        if (header == 0 || cursor + header > block.size()) {
            valid = false;
            break;
        }
        const std::uint32_t len = Le32(&block[cursor + 8]);
        if (cursor + header + len > block.size()) {
            valid = false;
            break;
        }
        recs.push_back(Rec{marker, Le32(&block[cursor + 4]), len, cursor + header});
        cursor += header + len;
    }
    if (valid) {
        for (const Rec& r : recs) {
            for (std::uint64_t i = 0; i < r.size; ++i) {
                const std::uint64_t at = std::uint64_t{r.offset} + i;
                if (r.marker == 1) {
                    expectBlock[r.data + i] = at < sim::kOffsetSpaceSize ? expectSpace[at] : 0;
                } else if (at < sim::kOffsetSpaceSize && at != kClientVersion &&
                           at != kClientVersion + 1) {
                    expectSpace[at] = block[r.data + i];
                }
            }
        }
    } else {
        expectBlock = block;
    }

    DWORD_PTR answer = 0;
    if (SendMessageTimeoutA(SimWindow, IpcMessage, NameAtom, 0, SMTO_BLOCK, 5000, &answer) == 0)
        std::abort();
    if (answer != (valid ? 1u : 0u))
        std::abort();
    if (!std::equal(expectBlock.begin(), expectBlock.end(), BlockStart))
        std::abort();
    if (rig.sim.Peek(0, sim::kOffsetSpaceSize) != expectSpace)
        std::abort();
    return 0;
}
