// The simulator link over the real Win32 window messages, atoms and mappings, against kelvo-sim.exe
// as a real process and, where the test must see the request block itself, against the stand-in
// library in this process (its window on a thread of its own).
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <numeric>
#include <string>
#include <vector>

#include "simlink/FPCuser.h"
#include "tests/simlink/LinkOpenCases.h"
#include "tests/support/SimTestingWin32.h"
#include "tools/kelvo-sim/SimStandIn.h"

namespace kelvo {
namespace {

using namespace std::chrono_literals;
using sim::SimOptions;
using sim::SimProcess;
using sim::SimStandIn;

// ReadU32 puts this in its result before the exchange, so getting it back means that nothing was
// delivered.
constexpr std::uint32_t kFill = 0xAAAAAAAA;

std::string Hex(std::uint32_t value) {
    // Eight digits and the closing zero are the most a 32-bit value needs, so 16 bytes cannot
    // overflow.
    char text[16];
    std::snprintf(text, sizeof text, "%X", static_cast<unsigned>(value));
    return text;
}

class LinkWin32Test : public ::testing::Test {
  protected:
    // This also runs after a test whose open failed or that closed the link itself, so LinkClose
    // has to accept a link that is already closed.
    void TearDown() override { LinkClose(); }

    static void Open() {
        // The tests start from 99, which is not a code they expect, so a call that leaves the code
        // unset shows up.
        std::uint32_t code = 99;
        ASSERT_TRUE(LinkOpen(0, code)) << "code " << code;
    }
    // LinkRead only queues the request; the value arrives during LinkProcess, so the local must
    // outlive that call. LinkProcess's result is left to the caller, through `code`, because one
    // test wants the exchange to fail.
    static std::uint32_t ReadU32(std::uint32_t offset, std::uint32_t& code) {
        std::uint32_t value = kFill;
        EXPECT_TRUE(LinkRead(offset, 4, &value, code));
        LinkProcess(code);
        return value;
    }
};

TEST_F(LinkWin32Test, WithoutSimulatorOpenFailsWithCode2) {
    std::uint32_t code = 99;
    EXPECT_FALSE(LinkOpen(0, code));
    EXPECT_EQ(code, kLinkNoSimWindow);
    EXPECT_EQ(BlockStart, nullptr);
}

// The version query, window class by window class, against the stand-in's library in this process.
TEST_F(LinkWin32Test, OpenChecksVersionAndKind) {
    for (const test::LinkOpenCase& c : test::kLinkOpenCases) {
        SCOPED_TRACE(std::string(c.className) + " version " + Hex(c.version) + " kind word " +
                     Hex(c.kindWord));
        SimOptions options;
        options.className = c.className;
        options.version = c.version;
        options.kindWord = c.kindWord;
        SimStandIn sim(options);
        std::uint32_t code = 99;
        EXPECT_EQ(LinkOpen(c.requestedKind, code), c.expectedCode == kLinkOk);
        EXPECT_EQ(code, c.expectedCode);
        if (c.expectedCode == kLinkOk) {
            EXPECT_EQ(InterfaceVersion, c.version);
            // Only the low 16 bits count as the kind: a kind word of 0x12340002 would have to give
            // 2.
            EXPECT_EQ(SimKind, c.kindWord & 0xFFFF);
        } else {
            EXPECT_EQ(BlockStart, nullptr) << "a failed open leaves the link closed";
        }
        LinkClose();
    }
}

TEST_F(LinkWin32Test, FirstPassSendsTheExact58ByteBlock) {
    SimStandIn sim;
    Open();
    const std::vector<std::vector<std::uint8_t>> blocks = sim.RecentBlocks();
    ASSERT_EQ(blocks.size(), 1u) << "both values arrived in the first pass";
    const auto versionAddress =
        static_cast<std::uint32_t>(reinterpret_cast<std::uintptr_t>(&InterfaceVersion));
    const auto kindAddress = static_cast<std::uint32_t>(reinterpret_cast<std::uintptr_t>(&SimKind));
    // Two reads, one write and an end mark: 20 + 20 + 14 + 4 = 58 bytes. A read is its type 1,
    // offset, size, destination address and room for the answer; a write is its type 2, offset,
    // size and the data itself, with no address. 0xEC, 0x03 is 1004, low byte first. The write to
    // 0x330A lands in the upper half of the four bytes read at 0x3308.
    std::vector<std::uint8_t> expected = {
        0x01, 0, 0, 0, 0x04, 0x33, 0, 0, 0x04, 0, 0, 0, 0,    0,    0, 0, 0, 0, 0, 0,  //
        0x01, 0, 0, 0, 0x08, 0x33, 0, 0, 0x04, 0, 0, 0, 0,    0,    0, 0, 0, 0, 0, 0,  //
        0x02, 0, 0, 0, 0x0A, 0x33, 0, 0, 0x02, 0, 0, 0, 0xEC, 0x03,                    //
        0,    0, 0, 0};
    // The addresses differ from run to run, so they are filled in here: byte 12 of the first
    // record, and 20 + 12 = 32 for the second.
    std::memcpy(expected.data() + 12, &versionAddress, 4);
    std::memcpy(expected.data() + 32, &kindAddress, 4);
    EXPECT_EQ(blocks[0], expected);
    EXPECT_EQ(sim.ClientVersionWrites(), std::vector<std::uint16_t>{1004});
}

TEST_F(LinkWin32Test, CapacityBoundaries) {
    SimStandIn sim;
    std::vector<std::uint8_t> pattern(0x8000);
    // The bytes count up from 7 and wrap to 0 at index 249, so data shifted by a few bytes does
    // not compare equal.
    std::iota(pattern.begin(), pattern.end(), std::uint8_t{7});
    sim.Poke(0x4000, pattern);
    Open();
    // A record shares the block with its own header (16 bytes for a read, 12 for a write) and the
    // 4-byte end mark.
    constexpr std::uint32_t kLargestRead = kLinkBlockCapacity - 16 - 4;
    constexpr std::uint32_t kLargestWrite = kLinkBlockCapacity - 12 - 4;
    std::uint32_t code = 99;

    // The extra last byte is a guard that must still be 0xEE after the largest read.
    std::vector<std::uint8_t> big(kLargestRead + 1, 0xEE);
    EXPECT_FALSE(LinkRead(0, kLargestRead + 1, big.data(), code));
    EXPECT_EQ(code, kLinkRecordDoesNotFit);
    EXPECT_FALSE(LinkWrite(0, kLargestWrite + 1, big.data(), code));
    EXPECT_EQ(code, kLinkRecordDoesNotFit);
    // In 32 bits, 0xFFFFFFFF + 16 + 4 comes to 19, which would seem to fit if the sum were
    // compared with the capacity.
    EXPECT_FALSE(LinkRead(0, 0xFFFFFFFF, big.data(), code)) << "no wrap-around";
    EXPECT_EQ(code, kLinkRecordDoesNotFit);

    // This read fills the block exactly, so it is accepted only if the refused records above left
    // nothing queued.
    ASSERT_TRUE(LinkRead(0x4000, kLargestRead, big.data(), code));
    ASSERT_TRUE(LinkProcess(code)) << code;
    EXPECT_TRUE(std::equal(big.begin(), big.end() - 1, pattern.begin()));
    EXPECT_EQ(big.back(), 0xEE) << "not one byte more than asked";

    std::vector<std::uint8_t> data(kLargestWrite, 0x42);
    // The largest write needs the whole block too, so this also shows that LinkProcess emptied it.
    ASSERT_TRUE(LinkWrite(0x8000, kLargestWrite, data.data(), code));
    ASSERT_TRUE(LinkProcess(code)) << code;
    EXPECT_EQ(sim.Peek(0x8000, kLargestWrite), data);
}

// Windows keeps a mapping's name while anyone holds it open: the stand-in lets the client's
// mapping go after every message, or a link closed and opened again would get
// kLinkCreateMappingFailed.
TEST_F(LinkWin32Test, LinkOpensAgainAfterCloseAgainstTheSameStandIn) {
    SimProcess process({"--set", "0x0100:u32=31337"});
    for (int round = 0; round < 3; ++round) {
        Open();
        std::uint32_t code = 99;
        EXPECT_EQ(ReadU32(0x0100, code), 31337u);
        EXPECT_EQ(code, kLinkOk);
        LinkClose();
    }
}

TEST_F(LinkWin32Test, AnswerOtherThanOneGivesCode13) {
    SimProcess process({"--answer", "2"});
    std::uint32_t code = 99;
    // LinkOpen makes an exchange of its own, so the wrong answer already fails the open and no
    // read is needed.
    EXPECT_FALSE(LinkOpen(0, code));
    EXPECT_EQ(code, kLinkExchangeRefused);
    EXPECT_EQ(BlockStart, nullptr);
}

TEST_F(LinkWin32Test, NoAnswerGivesCode11AfterTenTries) {
    SimProcess process({"--no-answer"});
    std::uint32_t code = 99;
    EXPECT_FALSE(LinkOpen(0, code));
    EXPECT_EQ(code, kLinkExchangeTimedOut);
}

// The program dies while the link is open: kLinkExchangeWindowGone, the link stays open until
// closed, and a new program is found by the next open.
TEST_F(LinkWin32Test, ProgramKilledGivesCode12AndARestartIsFound) {
    auto process = std::make_unique<SimProcess>(std::vector<std::string>{"--set", "0x0100:u32=1"});
    Open();
    std::uint32_t code = 99;
    EXPECT_EQ(ReadU32(0x0100, code), 1u);

    process->Kill();
    // Until the process is really over its window could still answer, and the next read would
    // succeed.
    ASSERT_TRUE(process->WaitExit(20s));
    // Queueing still works with the program gone; the failure comes from the exchange, and the
    // destination keeps its fill.
    EXPECT_EQ(ReadU32(0x0100, code), kFill);
    EXPECT_EQ(code, kLinkExchangeWindowGone);
    EXPECT_NE(BlockStart, nullptr) << "a failed exchange leaves the link open";

    LinkClose();
    // The new process starts before the old object is destroyed, which works because the old
    // program has already exited. The value 2 instead of 1 proves that the answer comes from the
    // new one.
    process = std::make_unique<SimProcess>(std::vector<std::string>{"--set", "0x0100:u32=2"});
    Open();
    EXPECT_EQ(ReadU32(0x0100, code), 2u);
    EXPECT_EQ(code, kLinkOk);
}

// The class decides between codes 7 and 14, against the program.
TEST_F(LinkWin32Test, ProgramWithLowVersionGivesCode7Or14ByClass) {
    for (const char* className : {"UIPCMAIN", "FS98MAIN"}) {
        SimProcess process({"--class", className, "--version", "19980004"});
        std::uint32_t code = 99;
        EXPECT_FALSE(LinkOpen(0, code));
        EXPECT_EQ(code, std::string(className) == "UIPCMAIN" ? kLinkVersionRejected
                                                             : kLinkVersionRejectedFallback)
            << className;
    }
}

TEST(KelvoSimWin32, CommandLineAndReadyLine) {
    {
        SimProcess process({"--class", "FS98MAIN", "--flight"});
        EXPECT_EQ(process.ReadyLine(),
                  "kelvo-sim ready: class FS98MAIN, directory WinSta0\\Default, flight model on");
    }
    const sim::ProcessResult bad = SimProcess::Run({"--answer"});
    EXPECT_EQ(bad.exitCode, 2);
    EXPECT_NE(bad.err.find("usage"), std::string::npos) << bad.err;

    // A second stand-in of the same class is refused while the first lives.
    SimProcess first({});
    // Both run with default options and so share a class. Exit code 1 means the class is taken, 2
    // a bad command line.
    const sim::ProcessResult second = SimProcess::Run({});
    EXPECT_EQ(second.exitCode, 1);
    EXPECT_NE(second.err.find("already hosted"), std::string::npos) << second.err;
}

}  // namespace
}  // namespace kelvo
