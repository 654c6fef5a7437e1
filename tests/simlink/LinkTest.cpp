// The simulator link (FPCuser) against the real stand-in, in-process or as a program.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <numeric>
#include <string>
#include <vector>

#include "platform/ipc/IpcRuntime.h"
#include "simlink/FPCuser.h"
#include "tests/simlink/LinkOpenCases.h"
#include "tests/support/SimTesting.h"
#include "tools/kelvo-sim/SimStandIn.h"

namespace kelvo {
namespace {

using namespace std::chrono_literals;
using sim::SimOptions;
using sim::SimStandIn;

constexpr std::uint32_t kFill = 0xAAAAAAAA;

// The copy takes four bytes in host order, so the result is the little-endian value on a
// little-endian host. The caller makes sure that at + 4 lies within the bytes, since nothing here
// checks it.
std::uint32_t LE32(const std::vector<std::uint8_t>& bytes, std::size_t at) {
    std::uint32_t value;
    std::memcpy(&value, bytes.data() + at, 4);
    return value;
}

class LinkTest : public ::testing::Test {
  protected:
    void TearDown() override {
        LinkClose();
        sim_.reset();
    }

    SimStandIn& StartSim(SimOptions options = {}) {
        sim_.reset();
        sim_ = std::make_unique<SimStandIn>(std::move(options));
        return *sim_;
    }

    // For tests that need an open link and accept any kind (0). A failed ASSERT leaves this helper
    // and not the calling test, which then runs on with a closed link.
    void Open() {
        // 99 is not a code any of these tests expects, so a call that forgets to set its code is
        // noticed.
        std::uint32_t code = 99;
        ASSERT_TRUE(LinkOpen(0, code)) << "code " << code;
    }

    // Names of the mapping files and the atoms held now.
    std::vector<std::string> MappingFiles() const {
        std::vector<std::string> maps;
        for (const std::string& entry : dir_.Entries()) {
            if (entry.starts_with("map.")) {
                maps.push_back(entry);
            }
        }
        return maps;
    }
    // True when the table has no bytes or does not exist yet. For a missing file file_size returns
    // the largest value and sets error, which is read after the call because || evaluates its left
    // side first.
    bool AtomTableEmpty() const {
        std::error_code error;
        return std::filesystem::file_size(ipc::AtomTablePath(dir_.Path()), error) == 0 || error;
    }

    sim::ScopedIpcDir dir_;
    std::unique_ptr<SimStandIn> sim_;
};

// The empty directory shows that a missing window is noticed before any atom or mapping is made.
TEST_F(LinkTest, WithoutSimulatorOpenFailsAtOnceAndCreatesNothing) {
    std::uint32_t code = 99;
    EXPECT_FALSE(LinkOpen(0, code));
    EXPECT_EQ(code, kLinkNoSimWindow);
    EXPECT_EQ(BlockStart, nullptr);
    EXPECT_TRUE(dir_.Entries().empty());
}

// Read, write and process each have to check for an open link themselves. The code is set back to
// 99 between the calls, or a code left from the previous one would pass for the next.
TEST_F(LinkTest, OperationsOnAClosedLinkReportCode9) {
    LinkClose();  // closing a closed link does nothing
    std::uint32_t value = kFill;
    std::uint32_t code = 99;
    EXPECT_FALSE(LinkRead(0x3304, 4, &value, code));
    EXPECT_EQ(code, kLinkNotOpen);
    code = 99;
    EXPECT_FALSE(LinkWrite(0x3304, 4, &value, code));
    EXPECT_EQ(code, kLinkNotOpen);
    code = 99;
    EXPECT_FALSE(LinkProcess(code));
    EXPECT_EQ(code, kLinkNotOpen);
    EXPECT_EQ(value, kFill);
}

// The version check by window class, kind word and requested kind.
TEST_F(LinkTest, OpenChecksVersionAndKind) {
    for (const test::LinkOpenCase& c : test::kLinkOpenCases) {
        // The trace prints both words in decimal: version 0x19980005 appears as 429391877.
        SCOPED_TRACE(std::string(c.className) + " version " + std::to_string(c.version) +
                     " kind word " + std::to_string(c.kindWord));
        SimOptions options;
        options.className = c.className;
        options.version = c.version;
        options.kindWord = c.kindWord;
        StartSim(options);
        std::uint32_t code = 99;
        // Requested kind 0 accepts whatever kind the simulator reports, while 5 needs the low half
        // of the kind word to be 5: 0xFADE0005 passes and 0xFADE0000 gives kLinkOtherSimKind.
        EXPECT_EQ(LinkOpen(c.requestedKind, code), c.expectedCode == kLinkOk);
        EXPECT_EQ(code, c.expectedCode);
        if (c.expectedCode == kLinkOk) {
            EXPECT_NE(BlockStart, nullptr);
            EXPECT_EQ(InterfaceVersion, c.version);
            // The upper half of the kind word carries the signature and is masked off: 0xFADE0001
            // becomes kind 1.
            EXPECT_EQ(SimKind, c.kindWord & 0xFFFF) << "the signature is cleared";
            EXPECT_EQ(MappingFiles().size(), 1u);
            // Needed before the next row, whose LinkOpen would otherwise stop at kLinkAlreadyOpen.
            // The checks below then hold for both branches: neither a closed link nor a refused
            // open leaves a mapping or an atom.
            LinkClose();
        } else {
            EXPECT_EQ(BlockStart, nullptr) << "a failed open leaves the link closed";
        }
        EXPECT_TRUE(MappingFiles().empty());
        EXPECT_TRUE(AtomTableEmpty());
    }
}

// The preferred window gets a version that is too low, so the outcome tells which window was
// asked. kLinkVersionRejected belongs to UIPCMAIN, and the zero exchanges of the other show that a
// refusal does not make the open go on to FS98MAIN.
TEST_F(LinkTest, UipcmainIsPreferredWhenBothWindowsExist) {
    SimOptions fs98;
    fs98.className = "FS98MAIN";
    SimStandIn other(fs98);
    SimOptions uipc;
    uipc.version = 0x19980004;
    StartSim(uipc);
    std::uint32_t code = 99;
    EXPECT_FALSE(LinkOpen(0, code));
    EXPECT_EQ(code, kLinkVersionRejected);
    EXPECT_EQ(other.Exchanges(), 0u);
}

// Pins the layout byte for byte. A read is a 16 byte header (marker 1, offset, size, destination
// address) and room for its data; a write is a 12 byte header (marker 2, offset, size) and its
// data; a zero word ends the block. Two 4 byte reads, one 2 byte write and the terminator give 20
// + 20 + 14 + 4 = 58.
TEST_F(LinkTest, FirstPassSendsTheExact58ByteBlock) {
    StartSim();
    Open();
    const std::vector<std::vector<std::uint8_t>> blocks = sim_->RecentBlocks();
    ASSERT_EQ(blocks.size(), 1u) << "both values arrived in the first pass";
    // The address field has 32 bits, so on a 64-bit build it carries just the low half of the
    // pointer.
    const std::uint32_t versionAddress =
        static_cast<std::uint32_t>(reinterpret_cast<std::uintptr_t>(&InterfaceVersion));
    const std::uint32_t kindAddress =
        static_cast<std::uint32_t>(reinterpret_cast<std::uintptr_t>(&SimKind));
    // The room for read data goes out as zeros, and 0xEC 0x03 is 1004, the client version. The
    // address fields at 12 and 32 are known only at run time and are filled in below.
    std::vector<std::uint8_t> expected = {
        0x01, 0, 0, 0, 0x04, 0x33, 0, 0, 0x04, 0, 0, 0, 0,    0,    0, 0, 0, 0, 0, 0,  //
        0x01, 0, 0, 0, 0x08, 0x33, 0, 0, 0x04, 0, 0, 0, 0,    0,    0, 0, 0, 0, 0, 0,  //
        0x02, 0, 0, 0, 0x0A, 0x33, 0, 0, 0x02, 0, 0, 0, 0xEC, 0x03,                    //
        0,    0, 0, 0};
    std::memcpy(expected.data() + 12, &versionAddress, 4);
    std::memcpy(expected.data() + 32, &kindAddress, 4);
    EXPECT_EQ(blocks[0], expected);
    EXPECT_EQ(sim_->ClientVersionWrites(), std::vector<std::uint16_t>{1004});
    EXPECT_EQ(sim_->PeekValue<std::uint16_t>(0x330A), 0xFADE) << "the kind word is intact";
}

// A version of 0 counts as not arrived yet and makes the open ask again. The hook supplies it
// during the second exchange, so there are three blocks: the first with the write, the other two
// with 20 + 20 + 4 = 44 bytes.
TEST_F(LinkTest, LaterPassesReadAgainWithoutWritingTheClientVersion) {
    SimOptions options;
    options.version = 0;
    SimStandIn& sim = StartSim(options);
    sim.SetBlockHook([&sim](std::uint64_t exchange, std::span<std::uint8_t>) {
        if (exchange == 2) {
            sim.PokeValue<std::uint32_t>(0x3304, 0x19980005);  // seen by the third pass
        }
    });
    Open();
    const auto blocks = sim.RecentBlocks();
    ASSERT_EQ(blocks.size(), 3u);
    for (std::size_t i = 1; i < blocks.size(); ++i) {
        ASSERT_EQ(blocks[i].size(), 44u) << "two reads and the terminator";
        EXPECT_EQ(LE32(blocks[i], 0), 1u);
        EXPECT_EQ(LE32(blocks[i], 4), 0x3304u);
        EXPECT_EQ(LE32(blocks[i], 20), 1u);
        EXPECT_EQ(LE32(blocks[i], 24), 0x3308u);
    }
    EXPECT_EQ(sim.ClientVersionWrites(), std::vector<std::uint16_t>{1004});
}

// Every pass is answered here, but the version stays 0. That is a different limit from the ten
// tries for a message without an answer, and it ends in the same code as a version that is too
// low.
TEST_F(LinkTest, OpenGivesUpAfterFivePasses) {
    for (const char* className : {"UIPCMAIN", "FS98MAIN"}) {
        SimOptions options;
        options.className = className;
        options.version = 0;
        StartSim(options);
        std::uint32_t code = 99;
        EXPECT_FALSE(LinkOpen(0, code));
        EXPECT_EQ(code, std::string(className) == "UIPCMAIN" ? kLinkVersionRejected
                                                             : kLinkVersionRejectedFallback);
        EXPECT_EQ(sim_->Exchanges(), 5u);
    }
}

// A failure of the exchange itself comes through as its own code and is not turned into a version
// code. The mapping made for the attempt is removed again.
TEST_F(LinkTest, OpenReportsTheExchangeCodes) {
    SimOptions options;
    options.answer = 0;
    StartSim(options);
    std::uint32_t code = 99;
    EXPECT_FALSE(LinkOpen(0, code));
    EXPECT_EQ(code, kLinkExchangeRefused);
    EXPECT_EQ(BlockStart, nullptr);
    EXPECT_TRUE(MappingFiles().empty());
}

TEST_F(LinkTest, MappingNameInUseGivesCode5AndLeavesItAlone) {
    StartSim();
    char name[64];
    // Must match the name the link builds for itself: the process id in upper case hexadecimal,
    // then 1.
    std::snprintf(name, sizeof name, "FsasmLib:IPC:%X:1",
                  static_cast<unsigned>(GetCurrentProcessId()));
    // Creating a mapping under a name in use normally yields a handle to the existing one, so the
    // link has to tell that case apart and refuse it. This handle stays open during the attempt,
    // because closing it removes the file.
    HANDLE other =
        CreateFileMappingA(INVALID_HANDLE_VALUE, nullptr, PAGE_READWRITE, 0, 0x8000, name);
    ASSERT_NE(other, nullptr);
    std::uint32_t code = 99;
    EXPECT_FALSE(LinkOpen(0, code));
    EXPECT_EQ(code, kLinkCreateMappingFailed);
    EXPECT_EQ(MapHandle, nullptr);
    EXPECT_EQ(MappingFiles().size(), 1u) << "the other holder's mapping stays";
    EXPECT_TRUE(AtomTableEmpty());
    CloseHandle(other);
    EXPECT_TRUE(MappingFiles().empty());
}

// The refused open must not reset the globals of the link that is already open; the read
// afterwards goes through that same link.
TEST_F(LinkTest, SecondOpenReportsCode1AndLeavesTheLinkUsable) {
    StartSim().PokeValue<std::uint32_t>(0x0100, 4242);
    Open();
    std::uint32_t code = 99;
    EXPECT_FALSE(LinkOpen(0, code));
    EXPECT_EQ(code, kLinkAlreadyOpen);
    std::uint32_t value = 0;
    ASSERT_TRUE(LinkRead(0x0100, 4, &value, code));
    ASSERT_TRUE(LinkProcess(code));
    EXPECT_EQ(value, 4242u);
}

TEST_F(LinkTest, OpenLinkHoldsAPrivateMappingThatCloseRemoves) {
    StartSim();
    Open();
    char name[64];
    // The same name as the mapping object, with the prefix its file has in the IPC directory.
    std::snprintf(name, sizeof name, "map.FsasmLib:IPC:%X:1",
                  static_cast<unsigned>(GetCurrentProcessId()));
    ASSERT_EQ(MappingFiles(), std::vector<std::string>{name});
    struct stat info {};
    ASSERT_EQ(stat((dir_.Path() + "/" + name).c_str(), &info), 0);
    // Readable and writable by the owner alone, since the block carries the program's data between
    // processes.
    EXPECT_EQ(info.st_mode & 0777, 0600u);
    EXPECT_EQ(info.st_size, 0x8000);
    EXPECT_FALSE(AtomTableEmpty());
    LinkClose();
    EXPECT_TRUE(MappingFiles().empty());
    EXPECT_TRUE(AtomTableEmpty());
    EXPECT_EQ(SimWindow, nullptr);
    EXPECT_EQ(NameAtom, 0);
    EXPECT_EQ(MapHandle, nullptr);
}

TEST_F(LinkTest, EmptyBatchIsNotSent) {
    StartSim();
    Open();
    const std::uint64_t before = sim_->Exchanges();
    std::uint32_t code = 99;
    EXPECT_FALSE(LinkProcess(code));
    EXPECT_EQ(code, kLinkNothingQueued);
    EXPECT_EQ(sim_->Exchanges(), before);
}

// Reads and writes of one batch are carried out in queue order.
TEST_F(LinkTest, BatchIsServedInQueueOrder) {
    SimStandIn& sim = StartSim();
    sim.PokeValue<std::uint32_t>(0x0100, 111);
    sim.PokeValue<std::uint32_t>(0x0200, 222);
    Open();
    std::uint32_t code = 99;
    std::uint32_t same = kFill;
    std::uint32_t afterWrite = kFill;
    std::uint32_t untouched = kFill;
    std::uint32_t sized = kFill;
    const std::uint32_t five = 5;
    // Both reads share one destination. Results are copied back in queue order, so 111 is
    // overwritten by 222.
    ASSERT_TRUE(LinkRead(0x0100, 4, &same, code));
    ASSERT_TRUE(LinkRead(0x0200, 4, &same, code));
    ASSERT_TRUE(LinkRead(0x0100, 0, &untouched, code));  // takes room, copies nothing
    ASSERT_TRUE(LinkRead(0x0100, 4, nullptr, code));     // served, copied nowhere
    ASSERT_TRUE(LinkWrite(0x0300, 4, &five, code));
    // The write to 0x0300 stands before this read in the same batch, so the read already sees 5.
    ASSERT_TRUE(LinkRead(0x0300, 4, &afterWrite, code));
    ASSERT_TRUE(LinkRead(0x0200, 2, &sized, code));  // exactly n bytes are copied
    ASSERT_TRUE(LinkProcess(code));
    EXPECT_EQ(code, kLinkOk);
    EXPECT_EQ(same, 222u) << "the later read of one destination wins";
    EXPECT_EQ(untouched, kFill);
    EXPECT_EQ(afterWrite, 5u);
    // Two bytes of 222 replace the low half of the filler: 0xAAAAAAAA becomes 0xAAAA00DE.
    EXPECT_EQ(sized, 0xAAAA0000u | 222u);
    // After a processed batch the next record goes to the start of the block again.
    EXPECT_EQ(NextRecord, BlockStart);
}

TEST_F(LinkTest, CapacityBoundaries) {
    SimStandIn& sim = StartSim();
    std::vector<std::uint8_t> pattern(0x8000);
    // Counts up from 7 and wraps after 255, so data copied from a shifted offset does not match.
    std::iota(pattern.begin(), pattern.end(), std::uint8_t{7});
    sim.Poke(0x4000, pattern);
    Open();
    // A record has to leave room for the 4 byte terminator besides its own header, which is 16
    // bytes for a read and 12 for a write.
    constexpr std::uint32_t kLargestRead = kLinkBlockCapacity - 16 - 4;
    constexpr std::uint32_t kLargestWrite = kLinkBlockCapacity - 12 - 4;
    std::uint32_t code = 99;

    // One byte longer than the largest read; the last 0xEE must survive it.
    std::vector<std::uint8_t> big(kLargestRead + 1, 0xEE);
    EXPECT_FALSE(LinkRead(0, kLargestRead + 1, big.data(), code));
    EXPECT_EQ(code, kLinkRecordDoesNotFit);
    // In 32 bits 0xFFFFFFFF + 16 + 4 wraps to 19 and would seem to fit. The write below wraps
    // likewise: 0xFFFFFFF5 + 12 is 1. The size has to be compared without such a sum.
    EXPECT_FALSE(LinkRead(0, 0xFFFFFFFF, big.data(), code)) << "no wrap-around";
    EXPECT_EQ(code, kLinkRecordDoesNotFit);
    EXPECT_FALSE(LinkWrite(0, kLargestWrite + 1, big.data(), code));
    EXPECT_EQ(code, kLinkRecordDoesNotFit);
    EXPECT_FALSE(LinkWrite(0, 0xFFFFFFF5, big.data(), code));
    EXPECT_EQ(code, kLinkRecordDoesNotFit);
    EXPECT_EQ(NextRecord, BlockStart) << "refused records queue nothing";

    ASSERT_TRUE(LinkRead(0x4000, kLargestRead, big.data(), code));
    ASSERT_TRUE(LinkProcess(code));
    EXPECT_TRUE(std::equal(big.begin(), big.end() - 1, pattern.begin()));
    EXPECT_EQ(big.back(), 0xEE) << "not one byte more than asked";

    std::vector<std::uint8_t> data(kLargestWrite, 0x42);
    ASSERT_TRUE(LinkWrite(0x8000, kLargestWrite, data.data(), code));
    ASSERT_TRUE(LinkProcess(code));
    EXPECT_EQ(sim.Peek(0x8000, kLargestWrite), data);

    // Records queued before a refused one stay and are sent.
    std::uint32_t first = kFill;
    ASSERT_TRUE(LinkRead(0x4010, 4, &first, code));
    // This size fits an empty block, as shown above, but the queued read already takes 20 bytes.
    EXPECT_FALSE(LinkRead(0, kLargestRead, big.data(), code));
    EXPECT_EQ(code, kLinkRecordDoesNotFit);
    ASSERT_TRUE(LinkProcess(code));
    std::uint32_t expected;
    // The pattern was placed at 0x4000, so 0x4010 holds its bytes from index 16: 0x17, 0x18, 0x19,
    // 0x1A.
    std::memcpy(&expected, pattern.data() + 0x10, 4);
    EXPECT_EQ(first, expected);
}

// A failed exchange writes no destination, and the next batch starts afresh.
TEST_F(LinkTest, AnswerOtherThanOneGivesCode13) {
    SimStandIn& sim = StartSim();
    sim.PokeValue<std::uint32_t>(0x0100, 1234);
    Open();
    sim.SetAnswer(0);
    std::uint32_t value = kFill;
    std::uint32_t code = 99;
    ASSERT_TRUE(LinkRead(0x0100, 4, &value, code));
    EXPECT_FALSE(LinkProcess(code));
    EXPECT_EQ(code, kLinkExchangeRefused);
    EXPECT_EQ(value, kFill);
    EXPECT_EQ(NextRecord, BlockStart);

    sim.SetAnswer(1);
    ASSERT_TRUE(LinkRead(0x0100, 4, &value, code));
    ASSERT_TRUE(LinkProcess(code));
    EXPECT_EQ(value, 1234u);
    // 16 + 4 + 4 = 24 bytes, one read and the terminator. With the refused read still queued it
    // would be 44.
    EXPECT_EQ(sim.RecentBlocks().back().size(), 24u) << "only the new read was sent";
}

TEST_F(LinkTest, WindowGoneGivesCode12AndTheLinkStaysOpen) {
    StartSim();
    Open();
    sim_.reset();
    std::uint32_t value = kFill;
    std::uint32_t code = 99;
    // Queuing works without a window, because a read is just placed in the link's own block; the
    // loss shows when the batch is sent.
    ASSERT_TRUE(LinkRead(0x3304, 4, &value, code));
    EXPECT_FALSE(LinkProcess(code));
    EXPECT_EQ(code, kLinkExchangeWindowGone);
    EXPECT_EQ(value, kFill);
    EXPECT_NE(BlockStart, nullptr);
}

TEST_F(LinkTest, NoAnswerGivesCode11AfterTenTries) {
    SimStandIn& sim = StartSim();
    Open();
    const std::uint64_t before = sim.Exchanges();
    sim.SetAnswer(std::nullopt);
    std::uint32_t value = kFill;
    std::uint32_t code = 99;
    ASSERT_TRUE(LinkRead(0x3304, 4, &value, code));
    EXPECT_FALSE(LinkProcess(code));
    EXPECT_EQ(code, kLinkExchangeTimedOut);
    EXPECT_EQ(value, kFill);
    EXPECT_EQ(sim.Exchanges() - before, 10u);

    sim.SetAnswer(1);  // the ten unanswered messages leave nothing behind for the next one
    ASSERT_TRUE(LinkRead(0x3304, 4, &value, code));
    ASSERT_TRUE(LinkProcess(code));
    EXPECT_EQ(value, sim::kDefaultVersion);
}

// A stand-in that changes the block before answering: the walk stays inside the block and no
// destination is written.
TEST_F(LinkTest, DamagedAnswerGivesCode16) {
    struct Case {
        const char* what;
        std::function<void(std::span<std::uint8_t>)> damage;
    };
    // The span is passed by value but refers to the block itself, so the copy changes what the
    // link will read. Some fields lie at unaligned offsets, such as 34 and 54, hence memcpy.
    auto put = [](std::span<std::uint8_t> block, std::size_t at, std::uint32_t value) {
        std::memcpy(block.data() + at, &value, 4);
    };
    // The batch: read 4 at 0, write 2 at 20, read 4 at 34, terminator at 54.
    const Case cases[] = {
        {"unknown marker", [&](auto block) { put(block, 20, 3); }},
        {"marker with high bytes", [&](auto block) { put(block, 0, 0x0101); }},
        {"read grown", [&](auto block) { put(block, 8, 5000); }},
        {"read shrunk", [&](auto block) { put(block, 8, 0); }},
        {"write past the block", [&](auto block) { put(block, 28, 0xFFFFFFF0); }},
        {"extra read",
         [&](auto block) {
             put(block, 54, 1);
             put(block, 62, 0);
         }},
        {"no terminator",
         [&](auto block) {
             put(block, 28, kLinkBlockCapacity - 20 - 12);  // the write now ends the block
         }},
    };
    SimStandIn& sim = StartSim();
    sim.PokeValue<std::uint32_t>(0x0100, 77);
    Open();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        sim.SetBlockHook([&](std::uint64_t, std::span<std::uint8_t> block) { c.damage(block); });
        std::uint32_t first = kFill;
        std::uint32_t second = kFill;
        const std::uint16_t written = 9;
        std::uint32_t code = 99;
        ASSERT_TRUE(LinkRead(0x0100, 4, &first, code));
        ASSERT_TRUE(LinkWrite(0x0200, 2, &written, code));
        ASSERT_TRUE(LinkRead(0x0100, 4, &second, code));
        EXPECT_FALSE(LinkProcess(code));
        EXPECT_EQ(code, kLinkBlockDamaged);
        // In several cases the first read is intact. It is still not copied, so the whole block
        // has to be checked before the first destination is written.
        EXPECT_EQ(first, kFill);
        EXPECT_EQ(second, kFill);
        EXPECT_EQ(NextRecord, BlockStart);
    }
    // The hook refers to the loop's case and must not run after the loop. The batch below then
    // shows that damaged answers leave the link usable.
    sim.SetBlockHook(nullptr);
    std::uint32_t value = 0;
    std::uint32_t code = 99;
    ASSERT_TRUE(LinkRead(0x0100, 4, &value, code));
    ASSERT_TRUE(LinkProcess(code));
    EXPECT_EQ(value, 77u);
}

// A terminator met before every queued read was found: the block is damaged, and the reads it
// did reach are not copied either (a panel would otherwise get a value that was never read).
TEST_F(LinkTest, EarlyTerminatorIsADamagedBlock) {
    SimStandIn& sim = StartSim();
    sim.PokeValue<std::uint32_t>(0x0100, 77);
    Open();
    // Each read takes 20 bytes, so 0 is the marker of the first read and 20 that of the second.
    // With 20 the first record is complete and its value still must not be delivered.
    for (const std::size_t at : {std::size_t{0}, std::size_t{20}}) {
        SCOPED_TRACE("terminator at " + std::to_string(at));
        sim.SetBlockHook([at](std::uint64_t, std::span<std::uint8_t> block) {
            std::memset(block.data() + at, 0, 4);
        });
        std::uint32_t first = kFill;
        std::uint32_t second = kFill;
        std::uint32_t code = 99;
        ASSERT_TRUE(LinkRead(0x0100, 4, &first, code));
        ASSERT_TRUE(LinkRead(0x0100, 4, &second, code));
        EXPECT_FALSE(LinkProcess(code));
        EXPECT_EQ(code, kLinkBlockDamaged);
        EXPECT_EQ(first, kFill);
        EXPECT_EQ(second, kFill);
        EXPECT_EQ(NextRecord, BlockStart);
    }
}

// An open whose owner has to end it (the program is closing) while the simulator does not answer:
// it gives up before its next try and leaves nothing behind.
TEST_F(LinkTest, OpenGivesUpWhenAskedToStop) {
    SimOptions options;
    options.answer.reset();
    SimStandIn& sim = StartSim(options);
    std::uint32_t code = 99;
    // The condition is false before the first try and true once one message has arrived. Without
    // it the open would go on to its later tries.
    EXPECT_FALSE(LinkOpen(0, code, [&sim] { return sim.Exchanges() >= 1; }));
    EXPECT_EQ(code, kLinkOpenGivenUp);
    EXPECT_EQ(sim.Exchanges(), 1u) << "no try after the request to stop";
    EXPECT_EQ(BlockStart, nullptr);
    EXPECT_TRUE(MappingFiles().empty());
    EXPECT_TRUE(AtomTableEmpty());

    sim.SetAnswer(1);  // never asked to stop: as LinkOpen
    EXPECT_TRUE(LinkOpen(0, code, [] { return false; }));
    EXPECT_EQ(code, kLinkOk);
}

// A runtime directory on a file system without room for the shared memory: the mapping is
// refused when it is made (kLinkCreateMappingFailed), rather than the first write through it ending
// the process with SIGBUS, and neither the mapping's file nor the atom stays behind.
TEST_F(LinkTest, FullFileSystemRefusesTheMappingAndLeavesNothing) {
    const std::string small = dir_.Path() + "/small";
    ASSERT_EQ(mkdir(small.c_str(), 0700), 0);
    if (mount("tmpfs", small.c_str(), "tmpfs", MS_NOSUID | MS_NODEV, "size=64k,mode=0700") != 0) {
        GTEST_SKIP() << "cannot mount a small tmpfs here (" << std::strerror(errno)
                     << "); it needs root or CAP_SYS_ADMIN";
    }
    struct Unmount {
        std::string path;
        ~Unmount() { umount2(path.c_str(), MNT_DETACH); }
    } unmount{small};
    setenv("KELVO_IPC_DIR", small.c_str(), 1);
    StartSim().PokeValue<std::uint32_t>(0x0100, 606);

    // Leave four pages: room for the atom table, not for the 32 KiB of shared memory.
    struct statvfs space {};
    ASSERT_EQ(statvfs(small.c_str(), &space), 0);
    const off_t room = static_cast<off_t>(space.f_bavail * space.f_frsize);
    const std::string filler = small + "/filler";
    {
        const int fd = open(filler.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
        ASSERT_GE(fd, 0);
        // posix_fallocate reserves real blocks, where a file merely set to this length would be
        // sparse and leave the space free. It returns the error number instead of setting errno.
        ASSERT_EQ(posix_fallocate(fd, 0, room - 16384), 0);
        close(fd);
    }
    auto entries = [&] {
        std::vector<std::string> names;
        for (const auto& entry : std::filesystem::directory_iterator(small)) {
            names.push_back(entry.path().filename().string());
        }
        std::sort(names.begin(), names.end());
        return names;
    };
    const std::vector<std::string> before = entries();

    std::uint32_t code = 99;
    EXPECT_FALSE(LinkOpen(0, code));
    EXPECT_EQ(code, kLinkCreateMappingFailed);
    EXPECT_EQ(BlockStart, nullptr);
    EXPECT_EQ(NameAtom, 0);
    std::vector<std::string> after = entries();
    std::erase_if(after, [](const std::string& name) {
        return name == "atoms" || name == "registry.lock";  // made by the atom, kept empty
    });
    EXPECT_EQ(after, before) << "a mapping or its temporary file stayed";
    std::error_code error;
    // Stricter than AtomTableEmpty: a missing file gives the largest value and fails here. The
    // table must exist and be empty, which shows that the atom was added and then taken back.
    EXPECT_EQ(std::filesystem::file_size(small + "/atoms", error), 0u) << "the atom stayed";

    // With room again the same directory works.
    ASSERT_EQ(unlink(filler.c_str()), 0);
    Open();
    std::uint32_t value = 0;
    ASSERT_TRUE(LinkRead(0x0100, 4, &value, code));
    ASSERT_TRUE(LinkProcess(code));
    EXPECT_EQ(value, 606u);
    // Both let go of the directory before Unmount runs at the end of this body, which is earlier
    // than TearDown.
    LinkClose();
    sim_.reset();
}

// The stand-in as a separate process: killed while the link is open, then started again.
TEST_F(LinkTest, SimulatorProcessKilledWhileOpen) {
    // LinkOpen does not wait for a window to appear, so the test relies on the constructor
    // returning once the program is ready.
    auto process = std::make_unique<sim::SimProcess>(
        std::vector<std::string>{"--set", "0x0100:u32=31337"}, dir_.Path());
    Open();
    std::uint32_t value = 0;
    std::uint32_t code = 99;
    ASSERT_TRUE(LinkRead(0x0100, 4, &value, code));
    ASSERT_TRUE(LinkProcess(code));
    EXPECT_EQ(value, 31337u);

    // SIGKILL gives the program no chance to remove its window, so the link has to notice the dead
    // process by itself. The exit status follows the shell's rule: 128 + 9 = 137.
    process->Signal(SIGKILL);
    ASSERT_EQ(process->WaitExit(20s), 128 + SIGKILL);
    value = kFill;
    ASSERT_TRUE(LinkRead(0x0100, 4, &value, code));
    EXPECT_FALSE(LinkProcess(code));
    EXPECT_EQ(code, kLinkExchangeWindowGone);
    EXPECT_EQ(value, kFill);
    EXPECT_NE(BlockStart, nullptr) << "a failed exchange leaves the link open";

    // The open link belongs to the window of the dead process and does not move to a new one, so
    // it is closed and opened again.
    LinkClose();
    process = std::make_unique<sim::SimProcess>(
        std::vector<std::string>{"--set", "0x0100:u32=4711"}, dir_.Path());
    Open();
    ASSERT_TRUE(LinkRead(0x0100, 4, &value, code));
    ASSERT_TRUE(LinkProcess(code));
    EXPECT_EQ(value, 4711u);
}

// The code depends on both options reaching the program: the other class would give
// kLinkVersionRejected, and the default version would let the open succeed.
TEST_F(LinkTest, ProgramWithFallbackClassAndLowVersionGivesCode14) {
    sim::SimProcess process({"--class", "FS98MAIN", "--version", "19980004"}, dir_.Path());
    std::uint32_t code = 99;
    EXPECT_FALSE(LinkOpen(0, code));
    EXPECT_EQ(code, kLinkVersionRejectedFallback);
}

}  // namespace
}  // namespace kelvo
