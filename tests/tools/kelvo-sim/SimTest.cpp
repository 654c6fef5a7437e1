// The simulator stand-in: its command line, its handling of request blocks, its flight model and
// the kelvo-sim program.
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "platform/core/SysUtils.h"
#include "platform/ipc/IpcRuntime.h"
#include "platform/ipc/IpcWire.h"
#include "platform/ipc/WinIpc.h"
#include "simlink/FPCuser.h"
#include "tests/support/SimTesting.h"
#include "tools/kelvo-sim/SimFlight.h"
#include "tools/kelvo-sim/SimOptions.h"
#include "tools/kelvo-sim/SimStandIn.h"

namespace kelvo::sim {
namespace {

using namespace std::chrono_literals;
using Bytes = std::vector<std::uint8_t>;

TEST(SimOptionsTest, PresetsAreEncodedLittleEndian) {
    struct Case {
        const char* text;
        std::uint32_t offset;
        Bytes bytes;
    };
    // The expected bytes of these two numbers are copied from this machine's own representation
    // with memcpy, so the f32 and f64 rows compare against the host's byte order, while the
    // integer rows spell their bytes out.
    float oneAndAHalf = 1.5f;
    double minusTwo = -2.0;
    Bytes f32(4);
    Bytes f64(8);
    std::memcpy(f32.data(), &oneAndAHalf, 4);
    std::memcpy(f64.data(), &minusTwo, 8);
    // Integer rows sit at the limits of their types: s8=-128 is the single byte 80, and s16=-2 is
    // FE FF, low byte first. A text gains a zero byte, so even an empty one occupies one byte.
    // Offset 0xFFFF is the last that can hold a one-byte value.
    const Case cases[] = {
        {"0x0570:s64=-1", 0x0570, Bytes(8, 0xFF)},
        {"0x10:u8=255", 0x10, {0xFF}},
        {"0x10:s8=-128", 0x10, {0x80}},
        {"0x10:u16=0x1234", 0x10, {0x34, 0x12}},
        {"0x10:s16=-2", 0x10, {0xFE, 0xFF}},
        {"0x10:u32=4294967295", 0x10, {0xFF, 0xFF, 0xFF, 0xFF}},
        {"0x10:s32=-2147483648", 0x10, {0, 0, 0, 0x80}},
        {"0x10:u64=18446744073709551615", 0x10, Bytes(8, 0xFF)},
        {"0x10:f32=1.5", 0x10, f32},
        {"0x10:f64=-2", 0x10, f64},
        {"0x10:str=AB C", 0x10, {'A', 'B', ' ', 'C', 0}},
        {"0x10:str=", 0x10, {0}},
        {"0XFFFF:u8=1", 0xFFFF, {1}},
        {"0x10:str=\xC3\xA9\xFF", 0x10, {0xC3, 0xA9, 0xFF, 0}},  // bytes above 127 as they are
    };
    for (const Case& c : cases) {
        const Preset preset = ParsePreset(c.text);
        EXPECT_EQ(preset.offset, c.offset) << c.text;
        EXPECT_EQ(preset.bytes, c.bytes) << c.text;
    }
}

TEST(SimOptionsTest, BadPresetsAreRefused) {
    // Several rows miss by one step: u8 ends at 255, s8 at -128 and 127, and u16 at 0xFFFF would
    // need a second byte at 0x10000, beyond the space. The literal holding \xA0 is split from its
    // 1 because a hex escape takes every hex digit that follows it, and would otherwise read \xA01
    // as one character.
    for (const char* text :
         {"0570:u8=1", "0x:u8=1", "0x123456789:u8=1", "0x10:u8=256", "0x10:u8=-1", "0x10:s8=128",
          "0x10:s8=-129", "0x10:u64=18446744073709551616", "0x10:u8=", "0x10:u8=1x", "0x10:u9=1",
          "0x10:f64=abc", "0x10:f32= 1", "0x10u8=1", "0x10:u8", "0xFFFF:u16=1", "0x10000:u8=1",
          // Floating-point values beyond the type's range, as integers beyond theirs.
          "0x10:f64=1e400", "0x10:f64=-1e400", "0x10:f32=1e39", "0x10:f32=-3.5e38",
          // Bytes above 127 where a number is expected.
          "0x10:f64=\xA0"
          "1",
          "0x10:f32=\xFF", "0x10:u8=\xB9", "0x\xE0:u8=1", "0x10:\xE9=1"}) {
        EXPECT_THROW(ParsePreset(text), Exception) << text;
    }
    // The other side of the range rule: the largest finite values pass, an infinity that is
    // written out passes, and 1e-400, too small for a double, is no error although 1e400 is.
    for (const char* text : {"0x10:f64=1.7976931348623157e308", "0x10:f32=3.4028234e38",
                             "0x10:f64=inf", "0x10:f32=-inf", "0x10:f64=1e-400"}) {
        EXPECT_NO_THROW(ParsePreset(text)) << text;
    }
    // A values file with bytes above 127 in a comment and in a text; a line of such a byte
    // alone is no preset.
    const auto presets = ParseValuesText("# caf\xC3\xA9\n0x10:str=\xC3\xA9 # \xFF\n", "f");
    // A fatal check, because presets[0] below would be read out of bounds if the list were empty.
    ASSERT_EQ(presets.size(), 1u);
    EXPECT_EQ(presets[0].bytes, (Bytes{0xC3, 0xA9, 0}));
    EXPECT_THROW(ParseValuesText("\xA0\n", "f"), Exception);
}

TEST(SimOptionsTest, ValuesTextSkipsCommentsAndNamesTheBadLine) {
    const auto presets = ParseValuesText(
        "# instruments\n\n  0x0100:u16=7   # trailing comment\r\n0x0200:str=ok\n", "v.txt");
    ASSERT_EQ(presets.size(), 2u);
    EXPECT_EQ(presets[0].bytes, (Bytes{7, 0}));
    EXPECT_EQ(presets[1].bytes, (Bytes{'o', 'k', 0}));
    try {
        ParseValuesText("0x0100:u16=7\n\n0x0100:u16=70000\n", "v.txt");
        // Reached if the parser returns normally; without it a missing exception would let the
        // test pass in silence.
        ADD_FAILURE() << "accepted";
    } catch (const Exception& error) {
        EXPECT_NE(std::string(error.what()).find("v.txt line 3"), std::string::npos)
            << error.what();
    }
}

TEST(SimOptionsTest, CommandLine) {
    // The value of --answer starts with a dash and must still be taken as a value, not as another
    // option. The kind word is hexadecimal even without 0x. The two --set options stand apart to
    // show that presets gather in command-line order.
    const ParsedArguments parsed = ParseArguments(
        {"--class", "FS98MAIN", "--version", "0x19980004", "--kind-word", "FADE0007", "--answer",
         "-3", "--set", "0x0100:u8=1", "--flight", "--set", "0x0101:u8=2"});
    EXPECT_EQ(parsed.options.className, "FS98MAIN");
    EXPECT_EQ(parsed.options.version, 0x19980004u);
    EXPECT_EQ(parsed.options.kindWord, 0xFADE0007u);
    EXPECT_EQ(parsed.options.answer, -3);
    EXPECT_TRUE(parsed.options.flight);
    ASSERT_EQ(parsed.options.presets.size(), 2u);
    EXPECT_EQ(parsed.options.presets[1].offset, 0x0101u);
    // No answer at all is an empty optional, which differs from an answer of 0.
    EXPECT_FALSE(ParseArguments({"--no-answer"}).options.answer.has_value());

    const SimOptions defaults = ParseArguments({}).options;
    EXPECT_EQ(defaults.className, "UIPCMAIN");
    EXPECT_GE(defaults.version, 0x19980005u);
    // The check covers the upper half of the kind word; the lower 16 bits are left open.
    EXPECT_EQ(defaults.kindWord >> 16, 0xFADEu);
    EXPECT_EQ(defaults.answer, 1);
    EXPECT_FALSE(defaults.flight);

    // As a decimal number 123456789 would fit in 32 bits; as hexadecimal its nine digits need 33,
    // so it is refused. An empty class name counts as a fault just like a missing one.
    for (const std::vector<std::string>& bad :
         std::vector<std::vector<std::string>>{{"--class"},
                                               {"--class", ""},
                                               {"--version", "xyz"},
                                               {"--version", "123456789"},
                                               {"--answer", "one"},
                                               {"--set", "nonsense"},
                                               {"--values", "/no/such/file"},
                                               {"--frobnicate"},
                                               {"extra"}}) {
        EXPECT_THROW(ParseArguments(bad), Exception) << bad[0];
    }
}

TEST(SimOptionsTest, ExchangeCostIsWholeMicrosecondsWithinTenSeconds) {
    EXPECT_EQ(ParseArguments({}).options.exchangeCost.count(), 0);
    EXPECT_EQ(ParseArguments({"--exchange-cost", "1000"}).options.exchangeCost.count(), 1000);
    // Ten seconds are 10,000,000 microseconds. That limit itself is accepted, and the list below
    // starts failing one microsecond later, at 10000001.
    EXPECT_EQ(ParseArguments({"--exchange-cost", "10000000"}).options.exchangeCost.count(),
              10'000'000);
    for (const char* bad : {"-1", "1.5", "10000001", "", "1ms"}) {
        EXPECT_THROW(ParseArguments({"--exchange-cost", bad}), Exception) << bad;
    }
    EXPECT_THROW(ParseArguments({"--exchange-cost"}), Exception);
}

class StandInTest : public ::testing::Test {
  protected:
    ScopedIpcDir dir_;
};

// Request blocks sent by hand, as a faulty or hostile client would.
class HandMadeBlockTest : public StandInTest {
  protected:
    // Plays the client's part by hand. The atom and the file mapping carry the same name: the
    // message passes just the atom, and the receiver gets from its name to the shared memory. The
    // memory is 0x8000 bytes long, a size the limit cases below calculate with.
    void SetUp() override {
        sim_ = std::make_unique<SimStandIn>();
        window_ = FindWindowExA(nullptr, nullptr, "UIPCMAIN", nullptr);
        ASSERT_NE(window_, nullptr);
        atom_ = GlobalAddAtomA("hand made");
        mapping_ = CreateFileMappingA(INVALID_HANDLE_VALUE, nullptr, PAGE_READWRITE, 0, 0x8000,
                                      "hand made");
        block_ = static_cast<std::uint8_t*>(MapViewOfFile(mapping_, FILE_MAP_WRITE, 0, 0, 0));
        ASSERT_NE(block_, nullptr);
    }
    void TearDown() override {
        UnmapViewOfFile(block_);
        CloseHandle(mapping_);
        GlobalDeleteAtom(atom_);
    }
    // Copies bytes instead of writing through a cast pointer, because a record can start at an odd
    // place; one test puts a marker at 13.
    void Put(std::size_t at, std::uint32_t value) { std::memcpy(block_ + at, &value, 4); }
    std::uint32_t Get(std::size_t at) const {
        std::uint32_t value;
        std::memcpy(&value, block_ + at, 4);
        return value;
    }
    // Two results are kept apart here: the return value of SendMessageTimeoutA says whether the
    // message was answered within five seconds, and answer holds what was answered. It starts at
    // 99, which no test expects, so an answer that was not filled in shows up as a mismatch.
    DWORD_PTR Send(WPARAM wParam) {
        DWORD_PTR answer = 99;
        EXPECT_NE(SendMessageTimeoutA(window_, RegisterWindowMessageA("FsasmLib:IPC"), wParam, 0,
                                      SMTO_BLOCK, 5000, &answer),
                  0);
        return answer;
    }

    std::unique_ptr<SimStandIn> sim_;
    HWND window_ = nullptr;
    ATOM atom_ = 0;
    HANDLE mapping_ = nullptr;
    std::uint8_t* block_ = nullptr;
};

TEST_F(HandMadeBlockTest, OffsetsBeyondTheSpaceReadZeroAndDropWrites) {
    // The space ends at 0xFFFF. The value 0x0A0B0C0D lies in memory as 0D 0C 0B 0A, so the write
    // at 0xFFFE lands its first two bytes and drops the others.
    sim_->Poke(0xFFFC, Bytes{1, 2, 3, 4});
    // write 4 at 0xFFFE, read 4 at 0xFFFE, read 4 at 0xFFFFFFFF
    Put(0, 2), Put(4, 0xFFFE), Put(8, 4), Put(12, 0x0A0B0C0D);
    // A read record has a header of 16 bytes with its data behind it, a write record one of 12.
    // The write fills 0 to 15, so the reads start at 16 and 36, their data at 32 and 52, and the
    // ending marker 0 is at 56. Records are served in order: the first read already sees 0D 0C,
    // followed by two zeros. For the second, 0xFFFFFFFF + 4 wraps to 3 in 32 bits and must not
    // reach the low offsets.
    Put(16, 1), Put(20, 0xFFFE), Put(24, 4), Put(28, 0), Put(32, 0xEEEEEEEE);
    Put(36, 1), Put(40, 0xFFFFFFFF), Put(44, 4), Put(48, 0), Put(52, 0xEEEEEEEE);
    Put(56, 0);
    EXPECT_EQ(Send(atom_), 1u);
    EXPECT_EQ(sim_->Peek(0xFFFC, 4), (Bytes{1, 2, 0x0D, 0x0C}));
    EXPECT_EQ(Get(32), 0x0C0Du);
    EXPECT_EQ(Get(52), 0u);
}

TEST_F(HandMadeBlockTest, BadBlocksAreAnsweredZeroAndChangeNothing) {
    // The record under test starts at 16, and a write's data at 28. Size 0xFFFFFFF8 makes a 32-bit
    // end wrap to 20, which looks valid. Size 0x8000 - 30 ends the data two bytes before the end,
    // too few for a four-byte marker. Size 0x8000 - 28 ends it exactly at the end, with no marker
    // after it.
    struct Case {
        const char* what;
        std::function<void()> build;
    };
    // Each block starts with a valid write of 4 bytes to 0x0100, which must not be applied.
    const Case cases[] = {
        {"unknown marker", [&] { Put(16, 9); }},
        {"read past the memory", [&] { Put(16, 1), Put(20, 0), Put(24, 0x7FFFFFFF); }},
        {"write past the memory", [&] { Put(16, 2), Put(20, 0), Put(24, 0xFFFFFFF8); }},
        {"no room for a marker", [&] { Put(16, 2), Put(24, 0x8000 - 16 - 12 - 2); }},
        {"no terminator", [&] { Put(16, 2), Put(24, 0x8000 - 16 - 12); }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // Clears what the previous case left behind; the zeros also act as the ending marker
        // wherever a case writes nothing.
        std::memset(block_, 0, 0x8000);
        Put(0, 2), Put(4, 0x0100), Put(8, 4), Put(12, 0x55);
        c.build();
        EXPECT_EQ(Send(atom_), 0u);
        // Zero here shows that the whole block is checked before anything is applied: the valid
        // first write would have left 0x55.
        EXPECT_EQ(sim_->Peek(0x0100, 1), Bytes{0});
    }
    // A header that would straddle the end of the memory.
    std::memset(block_, 0, 0x8000);
    // The record ends at 12 + 0x8000 - 20 = 0x7FF8. The marker 1 found there fits, but the 16-byte
    // header of a read does not fit in the remaining 8 bytes.
    Put(0, 2), Put(8, 0x8000 - 12 - 8);  // the next record starts 8 bytes before the end
    Put(0x8000 - 8, 1);
    EXPECT_EQ(Send(atom_), 0u);

    EXPECT_EQ(Send(0), 0u) << "no atom";
    // Cut to 16 bits, 0x1C000 would become 0xC000, which lies in the range of string atoms, so the
    // full value has to be judged.
    EXPECT_EQ(Send(0x1C000), 0u) << "not an atom";
    EXPECT_EQ(Send(0xFFFF), 0u) << "an atom nobody added";
    // This atom does have a name, but no mapping goes by it, so the lookup fails one step later
    // than in the cases above.
    const ATOM orphan = GlobalAddAtomA("no such mapping");
    EXPECT_EQ(Send(orphan), 0u);
    GlobalDeleteAtom(orphan);

    // A one-byte write ends at 13, so the next marker covers bytes 13 to 16. This call clears the
    // first three of them; byte 16 is still zero from the full clearing above.
    std::memset(block_, 0, 16);
    Put(0, 2), Put(4, 0x0100), Put(8, 1), block_[12] = 0x55;
    EXPECT_EQ(Send(atom_), 1u) << "the stand-in still serves a good block";
    EXPECT_EQ(sim_->Peek(0x0100, 1), Bytes{0x55});
}

TEST_F(HandMadeBlockTest, ConfiguredAnswerIsGivenAfterServing) {
    // The configured answer replaces the usual 1 but not the work: the byte written must still
    // arrive.
    sim_->SetAnswer(42);
    Put(0, 2), Put(4, 0x0100), Put(8, 1), block_[12] = 0x66, Put(13, 0);
    EXPECT_EQ(Send(atom_), 42u);
    EXPECT_EQ(sim_->Peek(0x0100, 1), Bytes{0x66});
}

TEST_F(StandInTest, FlightModelMovesTheDocumentedValues) {
    SimOptions options;
    options.flight = true;
    // This offset must keep its text through all the ticks, which shows that the model leaves
    // presets outside its own values alone.
    options.presets.push_back(ParsePreset("0x4000:str=kept"));
    SimStandIn sim(options);
    ASSERT_TRUE(sim.WaitForFlightTicks(2, 10s));
    // The snapshots are taken before the tick count is read, so at least five ticks lie between
    // them and the later comparison, however slowly this thread runs.
    const Bytes heading = sim.Peek(0x0580, 4);
    const Bytes adfBearing = sim.Peek(0x0C6A, 2);
    const std::uint64_t ticks = sim.FlightTicks();
    ASSERT_TRUE(sim.WaitForFlightTicks(ticks + 5, 10s));

    // Whole units of altitude are in the upper 32 bits and the fraction in the lower ones, hence
    // the shifted limits.
    const auto altitude = sim.PeekValue<std::int64_t>(0x0570);
    EXPECT_GT(altitude, std::int64_t{800} << 32);
    EXPECT_LT(altitude, std::int64_t{1200} << 32);
    // The raw value is 128 times the speed: 14080, for example, stands for 110 knots.
    const auto knots = sim.PeekValue<std::int32_t>(0x02BC) / 128;
    EXPECT_GT(knots, 80);
    EXPECT_LT(knots, 140);
    EXPECT_LT(sim.PeekValue<std::uint8_t>(0x0238), 24);
    EXPECT_LT(sim.PeekValue<std::uint8_t>(0x0239), 60);
    EXPECT_NE(sim.Peek(0x0580, 4), heading) << "the heading turns";
    EXPECT_NE(sim.Peek(0x0C6A, 2), adfBearing) << "the ADF bearing follows it";
    EXPECT_EQ(sim.Peek(0x4000, 5), (Bytes{'k', 'e', 'p', 't', 0}));
    for (const FlightValue& value : kFlightValues) {
        // The values at 0x0238 and 0x0239, bounded above by 24 and 60, can rightly be zero, and
        // 0x023A is passed over with them. Every other entry of the table must have been given a
        // value that is not zero.
        if (value.offset != 0x0239 && value.offset != 0x023A && value.offset != 0x0238) {
            EXPECT_NE(sim.Peek(value.offset, value.size), Bytes(value.size, 0))
                << std::hex << value.offset;
        }
    }
}

// What a pilot sets (the altimeter's pressure, the radios, the transponder, the heading bug, the
// course) is the pilot's: a panel's write through the link stays while the flight model goes on
// moving the rest (a model that wrote every value at each tick undid it within 50 ms); a preset
// picks another start. A write to one of the model's values is still the model's to overwrite.
TEST_F(StandInTest, PilotSetValuesKeepWhatAPanelWrote) {
    struct Case {
        std::uint32_t offset;
        std::uint16_t written;
        const char* what;
    };
    // The pressure is in sixteenths of a hectopascal: 16000 / 16 = 1000. The radio digits are
    // readable in hexadecimal, with the leading 1 of a COM or NAV frequency left out, so 0x2345
    // means 123.45. A full circle is 65536 for the heading bug: 0xC000 is 49152, three quarters,
    // or 270 degrees. The course is in plain degrees.
    const Case cases[] = {
        {0x0330, 16000, "altimeter setting 1000 hPa"}, {0x034C, 0x0385, "ADF 1 385 kHz"},
        {0x034E, 0x2345, "COM 1 123.45 MHz"},          {0x0350, 0x1130, "NAV 1 111.30 MHz"},
        {0x0352, 0x1695, "NAV 2 116.95 MHz"},          {0x0354, 0x1200, "squawk 1200"},
        {0x07CC, 0xC000, "heading bug 270 degrees"},   {0x0C4E, 100, "OBS course 100 degrees"},
    };
    // These are exactly the values the table gives the pilot.
    std::set<std::uint32_t> pilots;
    for (const FlightValue& value : kFlightValues) {
        if (value.setBy == SetBy::Pilot) {
            // The writes and reads below move two bytes per value, so a pilot value of another
            // size would need changes there.
            EXPECT_EQ(value.size, 2u) << std::hex << value.offset;
            pilots.insert(value.offset);
        }
    }
    std::set<std::uint32_t> written;
    for (const Case& c : cases) {
        written.insert(c.offset);
    }
    // Comparing whole sets fails in both directions: when the table gains a pilot value that has
    // no case here, and when a case names an offset the table does not give the pilot.
    EXPECT_EQ(written, pilots);

    SimOptions options;
    options.flight = true;
    options.presets.push_back(ParsePreset("0x0352:u16=0x1175"));  // NAV 2 starts at 111.75 MHz
    SimStandIn sim(options);
    ASSERT_TRUE(sim.WaitForFlightTicks(2, 10s));
    // Before any panel writes, each pilot value must hold its start from the table, except the one
    // with a preset, which must hold the preset.
    for (const FlightValue& value : kFlightValues) {
        if (value.setBy == SetBy::Pilot) {
            EXPECT_EQ(sim.PeekValue<std::uint16_t>(value.offset),
                      value.offset == 0x0352 ? 0x1175 : value.start)
                << std::hex << value.offset;
        }
    }

    std::uint32_t code = 0;
    ASSERT_TRUE(LinkOpen(0, code)) << code;
    for (const Case& c : cases) {
        ASSERT_TRUE(LinkWrite(c.offset, 2, &c.written, code)) << c.what;
    }
    // An altitude of zero goes to a value that belongs to the model; the check further down finds
    // it back above 800 because later ticks overwrote it.
    const std::int64_t ground = 0;
    ASSERT_TRUE(LinkWrite(0x0570, 8, &ground, code));
    ASSERT_TRUE(LinkProcess(code)) << code;
    // Taken after the writes went through, so the change seen later comes from ticks that ran
    // after them.
    const auto heading = sim.PeekValue<std::uint32_t>(0x0580);
    ASSERT_TRUE(sim.WaitForFlightTicks(sim.FlightTicks() + 5, 10s));

    // The variables given to LinkRead stay in scope until LinkProcess has run, and are compared
    // only after that.
    std::uint16_t read[std::size(cases)] = {};
    for (std::size_t i = 0; i < std::size(cases); ++i) {
        ASSERT_TRUE(LinkRead(cases[i].offset, 2, &read[i], code));
    }
    std::uint32_t headingNow = 0;
    std::int64_t altitude = 0;
    std::int8_t needle = 0;
    ASSERT_TRUE(LinkRead(0x0580, 4, &headingNow, code));
    ASSERT_TRUE(LinkRead(0x0570, 8, &altitude, code));
    ASSERT_TRUE(LinkRead(0x0C48, 1, &needle, code));
    ASSERT_TRUE(LinkProcess(code)) << code;
    LinkClose();
    for (std::size_t i = 0; i < std::size(cases); ++i) {
        EXPECT_EQ(read[i], cases[i].written) << cases[i].what;
    }
    EXPECT_NE(headingNow, heading) << "the flight goes on";
    EXPECT_GT(altitude, std::int64_t{800} << 32) << "the altitude is the model's";
    // The needle follows the course as written: 100 degrees lies 45 to 65 degrees right of the
    // VOR's bearing, so the needle stays full left.
    EXPECT_EQ(needle, -127);
}

TEST_F(StandInTest, ProgramServesPresetsFromCommandLineAndFile) {
    const std::string valuesFile = dir_.Path() + "/values.txt";
    // The stream is a temporary, destroyed at the end of this statement, so the file is flushed
    // and closed before the program starts to read it.
    std::ofstream(valuesFile) << "# test values\n0x0200:s16=-5\n0x0210:str=KELVO # name\n";
    SimProcess process(
        {"--values", valuesFile, "--set", "0x0100:f64=2.5", "--set", "0x0200:s16=-6"}, dir_.Path());
    EXPECT_NE(process.ReadyLine().find("class UIPCMAIN"), std::string::npos);
    std::uint32_t code = 99;
    ASSERT_TRUE(LinkOpen(0, code));
    double number = 0;
    std::int16_t small = 0;
    // Five letters and the zero byte that a text preset adds, which EXPECT_STREQ needs to find the
    // end.
    char text[6] = {};
    ASSERT_TRUE(LinkRead(0x0100, 8, &number, code));
    ASSERT_TRUE(LinkRead(0x0200, 2, &small, code));
    ASSERT_TRUE(LinkRead(0x0210, 6, text, code));
    ASSERT_TRUE(LinkProcess(code));
    LinkClose();
    EXPECT_EQ(number, 2.5);
    EXPECT_EQ(small, -6) << "later presets win";
    EXPECT_STREQ(text, "KELVO");
}

TEST_F(StandInTest, ProgramStopsCleanlyOnSignals) {
    for (int signalNumber : {SIGTERM, SIGINT}) {
        SimProcess process({"--flight"}, dir_.Path());
        // Makes the check for an empty directory below meaningful: there was something to remove.
        EXPECT_FALSE(dir_.Entries().empty());
        process.Signal(signalNumber);
        // An exit code of 0 means the program ended by itself after the signal.
        EXPECT_EQ(process.WaitExit(20s), 0) << signalNumber;
        EXPECT_TRUE(dir_.Entries().empty()) << "socket and lock file removed";
    }
}

TEST_F(StandInTest, ProgramRefusesBadArgumentsWithUsage) {
    for (const std::vector<std::string>& args : std::vector<std::vector<std::string>>{
             {"--bogus"}, {"--set", "0x10:u8=300"}, {"--answer"}, {"--values", "/no/such"}}) {
        const ProcessResult result = SimProcess::Run(args, dir_.Path());
        // Exit code 2 stands for bad arguments, with the usage on the error stream and nothing on
        // the output. The tests below expect 1 where the arguments are good but the program cannot
        // host its window. Help that was asked for goes to the output with code 0.
        EXPECT_EQ(result.exitCode, 2) << args[0];
        EXPECT_NE(result.err.find("usage: kelvo-sim"), std::string::npos) << result.err;
        EXPECT_TRUE(result.out.empty());
    }
    const ProcessResult help = SimProcess::Run({"--help"}, dir_.Path());
    EXPECT_EQ(help.exitCode, 0);
    EXPECT_NE(help.out.find("--kind-word"), std::string::npos);
}

TEST_F(StandInTest, SecondProgramOfTheSameClassIsRefused) {
    SimProcess first({}, dir_.Path());
    const ProcessResult second = SimProcess::Run({}, dir_.Path());
    EXPECT_EQ(second.exitCode, 1);
    EXPECT_NE(second.err.find("already hosted by a live process"), std::string::npos) << second.err;
    // The unknown option makes this run end by itself with code 2 instead of going on to serve
    // under the other class.
    const ProcessResult other = SimProcess::Run({"--class", "FS98MAIN", "--bogus"}, dir_.Path());
    EXPECT_EQ(other.exitCode, 2);
}

TEST_F(StandInTest, ProgramRefusesAnUnsafeRuntimeDirectory) {
    const std::string open = dir_.Path() + "/open";
    ASSERT_EQ(mkdir(open.c_str(), 0755), 0);
    // The mode given to mkdir is reduced by the umask; with 077 the directory would come out as
    // 0700. Setting it again gives exactly 0755, open to group and others, which the program must
    // refuse.
    ASSERT_EQ(chmod(open.c_str(), 0755), 0);
    const ProcessResult result = SimProcess::Run({}, open);
    EXPECT_EQ(result.exitCode, 1);
    EXPECT_NE(result.err.find("Refusing the IPC runtime directory"), std::string::npos)
        << result.err;
}

// CPU time (user and system) a process has used so far, in seconds.
double CpuSeconds(pid_t pid) {
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
    // The process name is in parentheses and may itself hold spaces or parentheses, so the text is
    // cut after the last one. The first value is then field 3, and field n is at index n - 3: 14
    // at 11 and 15 at 12. Both count clock ticks; at 100 per second, 25 ticks are 0.25 seconds.
    std::istringstream fields(text.substr(text.rfind(')') + 2));
    std::vector<std::string> values;
    for (std::string value; fields >> value;) {
        values.push_back(value);
    }
    // After the name: state is field 3, utime 14, stime 15.
    return static_cast<double>(std::stoull(values.at(11)) + std::stoull(values.at(12))) /
           static_cast<double>(sysconf(_SC_CLK_TCK));
}

// kelvo-sim out of descriptors while clients queue at its window: accepting fails, and the
// listening socket stays readable. It must leave the clients waiting rather than spin on it, and
// greet them once descriptors are free again.
TEST_F(StandInTest, ProgramOutOfDescriptorsDoesNotSpin) {
    SimProcess process({}, dir_.Path());
    const pid_t pid = process.Pid();
    std::set<int> open;
    for (const auto& entry :
         std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/fd")) {
        open.insert(std::stoi(entry.path().filename().string()));
    }
    // A new descriptor gets the lowest free number, and that number must be below the limit. With
    // 0 to 6 open the lowest free is 7, and a limit of 7 makes the next accept fail while the open
    // ones keep working.
    int lowestFree = 0;
    while (open.count(lowestFree) != 0) {
        ++lowestFree;
    }
    rlimit original{};
    ASSERT_EQ(prlimit(pid, RLIMIT_NOFILE, nullptr, &original), 0);
    // Only the soft limit is lowered. The hard one stays as it was, so the soft limit can be
    // raised again below without privileges.
    const rlimit lowered{static_cast<rlim_t>(lowestFree), original.rlim_max};
    ASSERT_EQ(prlimit(pid, RLIMIT_NOFILE, &lowered, nullptr), 0);

    const std::string path = ipc::WindowSocketPath(dir_.Path(), "UIPCMAIN");
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
    std::vector<int> clients;
    for (int i = 0; i < 4; ++i) {
        // The limit was set on the other process, so this one can still open sockets. A packet
        // socket keeps message boundaries, which lets one recv below take a whole greeting.
        const int fd = socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
        ASSERT_GE(fd, 0);
        clients.push_back(fd);
        // Connecting succeeds without an accept, because the kernel queues the connection at the
        // listening socket.
        ASSERT_EQ(connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address), 0);
    }
    const double before = CpuSeconds(pid);
    // This wait is also the measuring period: no exit within a second is the expected result. A
    // loop spinning on the readable socket would use close to a full second of CPU, far above the
    // limit of 0.25.
    EXPECT_EQ(process.WaitExit(1000ms), std::nullopt) << "the program ended";
    EXPECT_LT(CpuSeconds(pid) - before, 0.25) << "seconds of CPU in one second of waiting";

    ASSERT_EQ(prlimit(pid, RLIMIT_NOFILE, &original, nullptr), 0);
    for (const int fd : clients) {
        pollfd entry{fd, POLLIN, 0};
        EXPECT_EQ(poll(&entry, 1, 10000), 1) << "a waiting client was never greeted";
        ipcwire::Hello hello{};
        // MSG_DONTWAIT keeps the test from hanging here if the poll above timed out, since that
        // check does not end the test.
        EXPECT_EQ(recv(fd, &hello, sizeof hello, MSG_DONTWAIT), static_cast<ssize_t>(sizeof hello));
        EXPECT_EQ(hello.magic, ipcwire::kHelloMagic);
        close(fd);
    }
}

}  // namespace
}  // namespace kelvo::sim
