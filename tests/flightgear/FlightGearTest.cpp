// kelvo-sim's FlightGear source in-process, against the fake property interface: conversions,
// the window following FlightGear, panel writes going back as `set`, and bad answers.
#include <gtest/gtest.h>

#include <cmath>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <set>

#include "platform/core/SysUtils.h"
#include "simlink/FPCuser.h"
#include "tests/support/FlightGearFake.h"
#include "tests/support/SimTesting.h"
#include "tools/kelvo-sim/SimFlight.h"
#include "tools/kelvo-sim/SimFlightGear.h"

namespace kelvo::sim {
namespace {

using namespace std::chrono_literals;

const FlightGearRow& Row(std::uint32_t offset) {
    for (const FlightGearRow& row : kFlightGearRows) {
        if (row.offset == offset) {
            return row;
        }
    }
    throw std::logic_error("no row");
}

std::uint64_t Raw(const std::vector<std::uint8_t>& bytes) {
    std::uint64_t value = 0;
    for (std::size_t i = bytes.size(); i-- > 0;) {
        value = value << 8 | bytes[i];
    }
    return value;
}

std::vector<std::uint8_t> Bytes(std::uint64_t raw, std::uint32_t size) {
    std::vector<std::uint8_t> bytes(size);
    for (std::uint32_t i = 0; i < size; ++i) {
        bytes[i] = static_cast<std::uint8_t>(raw >> (8 * i));
    }
    return bytes;
}

// Ends of ranges, rounding, wrapping and clamping: a fault here puts a wrong number on a panel.
TEST(FlightGearConversion, RowsEncodeAndDecodeBack) {
    struct Case {
        std::uint32_t offset;
        double value;
        std::uint64_t raw;
    };
    const Case cases[] = {
        {0x0238, -1, 23},                     // one second before midnight
        {0x0239, 3599.9, 59},                 // seconds are cut, not rounded
        {0x02BC, 1e12, 0x7FFFFFFF},           // held at the top of s32
        {0x02BC, -1e12, 0x80000000},          // and at its bottom
        {0x0330, -5, 0},                      // u16 does not wrap below zero
        {0x0330, 5000, 0xFFFF},               // nor above its top
        {0x0330, 1013.25, 16212},             // standard pressure
        {0x034C, 350, 0x0350},                // ADF in BCD
        {0x0350, 111.3, 0x1130},              // NAV in BCD without the leading 1
        {0x0350, 999, 0x9999},                // BCD held at four digits
        {0x034E, 123.45, 0x2345},             // COM like NAV
        {0x0352, 116.95, 0x1695},             // NAV 2 like NAV 1
        {0x0354, 7000, 0x7000},               // a squawk is four BCD digits
        {0x0570, -1000, 0xFFFFFECF33333333},  // -304.8 m x 2^32, rounded
        {0x0570, 1e30, 0x7FFFFFFFFFFFFFFF},
        {0x0578, 90, 0xC0000000},    // nose up is negative
        {0x057C, -180, 0x80000000},  // a half turn wraps onto the bottom of s32
        {0x0580, 360, 0},            // a full turn is north again
        {0x0580, -90, 0xC0000000},   // west
        {0x07CC, -90, 0xC000},       // the heading bug is a turn in 16 bits
        {0x0C4E, 359.6, 0},          // a course in whole degrees: 360 is north again
        {0x0C4E, -1, 359},           // and below zero
        {0x0898, 2700, 16384},       // 100 % RPM
        {0x08B8, 284, 16384},        // 140 degrees C
        {0x0C48, -2, 0x80},          // held at the bottom of s8
        {0x0C6A, 359.99, 65534},
    };
    for (const Case& c : cases) {
        const FlightGearRow& row = Row(c.offset);
        SCOPED_TRACE(std::string(row.property) + " = " + std::to_string(c.value));
        const std::optional<std::vector<std::uint8_t>> bytes = EncodeRow(row, c.value);
        ASSERT_TRUE(bytes.has_value());
        EXPECT_EQ(bytes->size(), RowSize(row));
        EXPECT_EQ(Raw(*bytes),
                  c.raw & (RowSize(row) == 8 ? ~0ull : (1ull << 8 * RowSize(row)) - 1));
    }
    // Values whose scaled form is infinite have no integer at all: refused, not cast.
    const std::pair<std::uint32_t, double> refused[] = {
        {0x0578, 1e305}, {0x0C6A, -1e307}, {0x02BC, 1e307}, {0x0570, -1e300}, {0x0350, 1e307},
    };
    for (const auto& [offset, value] : refused) {
        EXPECT_EQ(EncodeRow(Row(offset), value), std::nullopt) << Row(offset).property;
    }

    // Writes back: what a panel writes becomes the property value that encodes to it again.
    struct Back {
        std::uint32_t offset;
        std::uint64_t raw;
        std::optional<double> value;
    };
    const Back backs[] = {
        {0x0330, 16000, 1000.0},    {0x0350, 0x1130, 111.3},
        {0x034C, 0x1750, 1750.0},   {0x034C, 0x0A50, std::nullopt},  // not a BCD digit
        {0x0580, 0x40000000, 90.0}, {0x0578, 0xC0000000, 90.0},
        {0x0C48, 0x81, -1.0},       {0x0238, 12, std::nullopt},  // the clock is FlightGear's own
        {0x0354, 0x1200, 1200.0},   {0x07CC, 0x8000, 180.0},
        {0x0C4E, 400, 40.0},  // a course past a full turn goes to FlightGear as the same course
    };
    for (const Back& b : backs) {
        const FlightGearRow& row = Row(b.offset);
        SCOPED_TRACE(row.property);
        const std::optional<double> value = DecodeRow(row, Bytes(b.raw, RowSize(row)));
        ASSERT_EQ(value.has_value(), b.value.has_value());
        if (value) {
            EXPECT_NEAR(*value, *b.value, 1e-9);
        }
    }
    EXPECT_EQ(FormatPropertyValue(*DecodeRow(Row(0x0350), Bytes(0x1130, 2))), "111.3");
}

TEST(FlightGearConversion, PropertyValuesAndSourceText) {
    const std::pair<const char*, std::optional<double>> values[] = {
        {"12.5", 12.5},          {"-3e2", -300.0},        {"true", 1.0},
        {"false", 0.0},          {"", std::nullopt},      {"nan", std::nullopt},
        {"inf", std::nullopt},   {"1e999", std::nullopt}, {"0x10", std::nullopt},
        {"12abc", std::nullopt}, {" 1", std::nullopt},    {"-", std::nullopt},
    };
    for (const auto& [text, expected] : values) {
        EXPECT_EQ(ParsePropertyValue(text), expected) << '"' << text << '"';
    }

    const FlightGearOptions plain = ParseFlightGearSource("flightgear");
    EXPECT_EQ(plain.host, "127.0.0.1");
    EXPECT_EQ(plain.port, 5401);
    const FlightGearOptions full = ParseFlightGearSource("flightgear:sim.local:5500");
    EXPECT_EQ(full.host, "sim.local");
    EXPECT_EQ(full.port, 5500);
    EXPECT_EQ(ParseFlightGearSource("flightgear:10.0.0.2").port, 5401);
    for (const char* bad : {"flightgearx", "xplane", "flightgear:", "flightgear:h:0",
                            "flightgear:h:65536", "flightgear:h:12a", "flightgear:h:"}) {
        EXPECT_THROW(ParseFlightGearSource(bad), Exception) << bad;
    }
    EXPECT_THROW(ParseArguments({"--source", "flightgear", "--flight"}), Exception);
    EXPECT_THROW(ParseArguments({"--source", "xplane"}), Exception);
    EXPECT_EQ(ParseArguments({"--source", "flightgear:h:7"}).options.source, "flightgear:h:7");
}

class FlightGearTest : public ::testing::Test {
  protected:
    void SetUp() override {
        for (const FlightGearRow& row : kFlightGearRows) {
            fake_.SetProperty(row.property, "0");
        }
        fake_.SetProperty("/orientation/heading-deg", "90");
    }
    void TearDown() override { LinkClose(); }

    // echoWait: long enough by default that no test sees it run out unless it means to.
    void Start(std::chrono::milliseconds echoWait = 60s) {
        FlightGearOptions options;
        options.port = fake_.Port();
        options.cycle = 5ms;
        options.stallLimit = 300ms;
        options.retry = 20ms;
        options.echoWait = echoWait;
        source_ = std::make_unique<SimFlightGear>(
            SimOptions{}, options,
            [this](const std::string& line) {
                {
                    std::lock_guard lock(mutex_);
                    problems_.push_back(line);
                }
                changed_.notify_all();
            },
            [](const std::string&) {});
    }

    bool WaitForProblem(const std::string& text, int count = 1,
                        std::chrono::milliseconds timeout = 10s) {
        std::unique_lock lock(mutex_);
        return changed_.wait_for(lock, timeout, [&] { return CountLocked(text) >= count; });
    }
    int CountProblems(const std::string& text) {
        std::lock_guard lock(mutex_);
        return CountLocked(text);
    }
    std::string Problems() {
        std::lock_guard lock(mutex_);
        std::string all;
        for (const std::string& line : problems_) {
            all += line + "\n";
        }
        return all;
    }

    // Waits, cycle by cycle, until the offset holds `bytes`.
    bool WaitForBytes(std::uint32_t offset, const std::vector<std::uint8_t>& bytes,
                      std::chrono::milliseconds timeout = 10s) {
        const auto deadline = std::chrono::steady_clock::now() + timeout;
        for (;;) {
            const std::uint64_t cycles = source_->Cycles();
            if (source_->Peek(offset, static_cast<std::uint32_t>(bytes.size())) == bytes) {
                return true;
            }
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                deadline - std::chrono::steady_clock::now());
            if (left.count() <= 0 || !source_->WaitForCycles(cycles + 1, left)) {
                return false;
            }
        }
    }

    // Waits, cycle by cycle, until FlightGear has received a `set` of `property`; its value text.
    std::optional<std::string> WaitForSetOf(const std::string& property,
                                            std::chrono::milliseconds timeout = 10s) {
        const std::string start = "set " + property + " ";
        const auto deadline = std::chrono::steady_clock::now() + timeout;
        for (;;) {
            const std::uint64_t cycles = source_->Cycles();
            for (const std::string& line : fake_.SetLines()) {
                if (line.starts_with(start)) {
                    return line.substr(start.size());
                }
            }
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                deadline - std::chrono::steady_clock::now());
            if (left.count() <= 0 || !source_->WaitForCycles(cycles + 1, left)) {
                return std::nullopt;
            }
        }
    }

    ScopedIpcDir dir_;
    FlightGearFake fake_;
    std::mutex mutex_;
    std::condition_variable changed_;
    std::vector<std::string> problems_;
    std::unique_ptr<SimFlightGear> source_;

  private:
    int CountLocked(const std::string& text) {
        int count = 0;
        for (const std::string& line : problems_) {
            count += line.find(text) != std::string::npos;
        }
        return count;
    }
};

const std::vector<std::uint8_t> kEast = {0, 0, 0, 0x40};  // 90 degrees as u32

// The window exists only while FlightGear answers, whether it quits or its connection resets.
TEST_F(FlightGearTest, WindowFollowsFlightGearAwayAndBack) {
    Start();
    ASSERT_TRUE(source_->WaitForHosting(true, 10s)) << Problems();
    EXPECT_TRUE(WaitForBytes(0x0580, kEast));
    for (const bool reset : {false, true}) {
        SCOPED_TRACE(reset ? "reset" : "quit");
        fake_.Stop(reset);
        ASSERT_TRUE(source_->WaitForHosting(false, 10s)) << Problems();
        EXPECT_EQ(source_->Peek(0x0580, 4), std::nullopt);
        ASSERT_TRUE(WaitForProblem("cannot connect to FlightGear", reset ? 2 : 1)) << Problems();
        fake_.SetProperty("/orientation/heading-deg", reset ? "270" : "180");
        fake_.Start();
        ASSERT_TRUE(source_->WaitForHosting(true, 10s)) << Problems();
        // The new window starts with FlightGear's values, not zeros.
        EXPECT_EQ(source_->Peek(0x0580, 4),
                  (std::vector<std::uint8_t>{0, 0, 0, std::uint8_t(reset ? 0xC0 : 0x80)}));
    }
    EXPECT_GE(CountProblems("closed the connection") + CountProblems("connection lost"), 2)
        << Problems();
    // Told once per outage, not at every attempt.
    EXPECT_EQ(CountProblems("cannot connect"), 2) << Problems();
}

TEST_F(FlightGearTest, MissingPropertyStaysZeroAndIsToldOnce) {
    fake_.RemoveProperty("/engines/engine/rpm");
    fake_.SetProperty("/engines/engine/oil-pressure-psi", "55");
    Start();
    ASSERT_TRUE(source_->WaitForHosting(true, 10s)) << Problems();
    ASSERT_TRUE(source_->WaitForCycles(source_->Cycles() + 5, 10s));
    EXPECT_EQ(source_->Peek(0x0898, 2), (std::vector<std::uint8_t>{0, 0}));
    EXPECT_EQ(source_->Peek(0x08BA, 2), (std::vector<std::uint8_t>{0, 0x40}));
    EXPECT_EQ(CountProblems("/engines/engine/rpm"), 1) << Problems();
    EXPECT_EQ(CountProblems("no property /engines/engine/rpm; offset 0x0898 stays zero"), 1);
}

// A panel's write to a mapped offset reaches FlightGear as `set`, converted back; a write to an
// unmapped offset stays in the space; a write to the clock is not FlightGear's to take.
TEST_F(FlightGearTest, PanelWritesGoBackAsSet) {
    Start();
    ASSERT_TRUE(source_->WaitForHosting(true, 10s)) << Problems();
    std::uint32_t code = 0;
    ASSERT_TRUE(LinkOpen(0, code)) << code;
    const std::uint16_t qnh = 16000;
    const std::uint16_t nav = 0x1130;
    const std::int32_t unmapped = 77;
    const std::uint8_t hour = 12;
    ASSERT_TRUE(LinkWrite(0x0330, 2, &qnh, code));
    ASSERT_TRUE(LinkWrite(0x0350, 2, &nav, code));
    ASSERT_TRUE(LinkWrite(0x0100, 4, &unmapped, code));
    ASSERT_TRUE(LinkWrite(0x0238, 1, &hour, code));
    ASSERT_TRUE(LinkProcess(code)) << code;

    EXPECT_TRUE(fake_.WaitForSetLine("set /instrumentation/altimeter/setting-hpa 1000", 10s));
    EXPECT_TRUE(
        fake_.WaitForSetLine("set /instrumentation/nav/frequencies/selected-mhz 111.3", 10s));
    // FlightGear's own value comes back and stays.
    EXPECT_TRUE(WaitForBytes(0x0330, {0x80, 0x3E}));
    EXPECT_TRUE(WaitForBytes(0x0238, {0}));
    ASSERT_TRUE(source_->WaitForCycles(source_->Cycles() + 3, 10s));
    EXPECT_EQ(source_->Peek(0x0330, 2), (std::vector<std::uint8_t>{0x80, 0x3E}));
    EXPECT_EQ(source_->Peek(0x0350, 2), (std::vector<std::uint8_t>{0x30, 0x11}));

    std::int32_t read = 0;
    ASSERT_TRUE(LinkRead(0x0100, 4, &read, code));
    ASSERT_TRUE(LinkProcess(code));
    EXPECT_EQ(read, 77);
    EXPECT_EQ(fake_.SetLines().size(), 2u);
}

// A panel's write to each writable offset, the property FlightGear must get and its value there.
struct WriteCase {
    std::uint32_t offset;
    std::uint64_t raw;  // the offset's bytes, little-endian, as many as its type has
    const char* property;
    double value;
};
const WriteCase kWriteCases[] = {
    {0x02BC, 15360, "/instrumentation/airspeed-indicator/indicated-speed-kt", 120},
    {0x02C8, 780, "/velocities/vertical-speed-fps", 9.99630905511811},
    {0x0330, 16000, "/instrumentation/altimeter/setting-hpa", 1000},
    {0x034C, 0x0385, "/instrumentation/adf/frequencies/selected-khz", 385},
    {0x034E, 0x2345, "/instrumentation/comm/frequencies/selected-mhz", 123.45},
    {0x0350, 0x1130, "/instrumentation/nav/frequencies/selected-mhz", 111.3},
    {0x0352, 0x1695, "/instrumentation/nav[1]/frequencies/selected-mhz", 116.95},
    {0x0354, 0x1200, "/instrumentation/transponder/id-code", 1200},
    {0x0570, std::uint64_t{1524} << 32, "/position/altitude-ft", 5000},
    {0x0578, 0xE0000000, "/orientation/pitch-deg", 45},  // nose up
    {0x057C, 0x10000000, "/orientation/roll-deg", -22.5},
    {0x0580, 0xA0000000, "/orientation/heading-deg", 225},
    {0x07CC, 0xC000, "/autopilot/settings/heading-bug-deg", 270},
    {0x0898, 8192, "/engines/engine/rpm", 1350},
    {0x08B8, 8192, "/engines/engine/oil-temperature-degf", 158},  // 70 degrees C
    {0x08BA, 8192, "/engines/engine/oil-pressure-psi", 27.5},
    {0x0B7C, 419430400, "/consumables/fuel/tank/level-norm", 0.5},
    {0x0C48, 0x81, "/instrumentation/nav/heading-needle-deflection-norm", -1},
    {0x0C4E, 123, "/instrumentation/nav/radials/selected-deg", 123},
    {0x0C6A, 0x4000, "/instrumentation/adf/indicated-bearing-deg", 90},
};

// The cases that are set by the pilot in the built-in flight model: the knobs of a cockpit.
std::vector<WriteCase> PilotCases() {
    std::vector<WriteCase> pilot;
    for (const WriteCase& c : kWriteCases) {
        for (const FlightValue& value : kFlightValues) {
            if (value.offset == c.offset && value.setBy == SetBy::Pilot) {
                pilot.push_back(c);
            }
        }
    }
    return pilot;
}

// Every writable offset becomes a `set` of the right property with the right value, and reading
// the offset afterwards, once FlightGear's answers carry the write, gives the written bytes back.
// Every value the built-in flight model leaves to the pilot is writable here too.
TEST_F(FlightGearTest, EveryWritableOffsetIsSetInFlightGearAndReadsBack) {
    std::set<std::uint32_t> writable;
    for (const FlightGearRow& row : kFlightGearRows) {
        if (row.writable) {
            writable.insert(row.offset);
        }
    }
    std::set<std::uint32_t> tested;
    for (const WriteCase& c : kWriteCases) {
        tested.insert(c.offset);
        EXPECT_EQ(Row(c.offset).property, std::string(c.property)) << std::hex << c.offset;
    }
    EXPECT_EQ(tested, writable);
    EXPECT_EQ(PilotCases().size(), 8u) << "a pilot's value FlightGear cannot be told";

    Start();
    ASSERT_TRUE(source_->WaitForHosting(true, 10s)) << Problems();
    std::uint32_t code = 0;
    ASSERT_TRUE(LinkOpen(0, code)) << code;
    for (const WriteCase& c : kWriteCases) {
        ASSERT_TRUE(LinkWrite(c.offset, RowSize(Row(c.offset)), &c.raw, code));
    }
    ASSERT_TRUE(LinkProcess(code)) << code;
    for (const WriteCase& c : kWriteCases) {
        SCOPED_TRACE(c.property);
        const std::optional<std::string> text = WaitForSetOf(c.property);
        ASSERT_TRUE(text.has_value()) << Problems();
        const std::optional<double> value = ParsePropertyValue(*text);
        ASSERT_TRUE(value.has_value()) << *text;
        EXPECT_NEAR(*value, c.value, 1e-9 * std::max(1.0, std::abs(c.value))) << *text;
    }
    EXPECT_EQ(fake_.SetLines().size(), std::size(kWriteCases));

    // FlightGear's answers now carry the writes: the offsets give the written bytes back.
    ASSERT_TRUE(source_->WaitForCycles(source_->Cycles() + 3, 10s));
    std::uint64_t read[std::size(kWriteCases)] = {};
    for (std::size_t i = 0; i < std::size(kWriteCases); ++i) {
        ASSERT_TRUE(
            LinkRead(kWriteCases[i].offset, RowSize(Row(kWriteCases[i].offset)), &read[i], code));
    }
    ASSERT_TRUE(LinkProcess(code)) << code;
    for (std::size_t i = 0; i < std::size(kWriteCases); ++i) {
        EXPECT_EQ(read[i], kWriteCases[i].raw) << kWriteCases[i].property;
    }
}

// A FlightGear that takes a `set` late (a frame or two, or through its own logic) still answers
// the value from before the write meanwhile. That must not take the panel's value back: a knob
// would jump back and forth. Once FlightGear has the value, its own changes show again.
TEST_F(FlightGearTest, WriteStaysWhileFlightGearHasNotTakenIt) {
    std::mutex mutex;
    std::vector<std::string> deferred;
    fake_.SetResponder([&](const std::string& line) -> std::optional<std::string> {
        if (!line.starts_with("set ")) {
            return std::nullopt;
        }
        std::lock_guard lock(mutex);
        deferred.push_back(line.substr(4));
        return std::string();  // not taken yet; nothing to answer in data mode
    });
    Start();
    ASSERT_TRUE(source_->WaitForHosting(true, 10s)) << Problems();
    const std::vector<WriteCase> cases = PilotCases();
    std::uint32_t code = 0;
    ASSERT_TRUE(LinkOpen(0, code)) << code;
    for (const WriteCase& c : cases) {
        ASSERT_TRUE(LinkWrite(c.offset, RowSize(Row(c.offset)), &c.raw, code));
    }
    ASSERT_TRUE(LinkProcess(code)) << code;
    for (const WriteCase& c : cases) {
        ASSERT_TRUE(WaitForSetOf(c.property).has_value()) << c.property;
    }

    const auto expectWritten = [&](const char* when) {
        SCOPED_TRACE(when);
        ASSERT_TRUE(source_->WaitForCycles(source_->Cycles() + 3, 10s));
        for (const WriteCase& c : cases) {
            EXPECT_EQ(source_->Peek(c.offset, RowSize(Row(c.offset))),
                      Bytes(c.raw, RowSize(Row(c.offset))))
                << c.property;
        }
    };
    expectWritten("FlightGear still answers the old values");

    fake_.SetResponder({});
    {
        std::lock_guard lock(mutex);
        for (const std::string& set : deferred) {
            const std::size_t blank = set.find(' ');
            fake_.SetProperty(set.substr(0, blank), set.substr(blank + 1));
        }
    }
    expectWritten("FlightGear took them");

    // The pilot turns the knob in FlightGear: the offset follows.
    fake_.SetProperty("/instrumentation/altimeter/setting-hpa", "1013.25");
    EXPECT_TRUE(WaitForBytes(0x0330, {0x54, 0x3F}));  // 16212
}

// A write FlightGear never takes (it keeps answering the value from before) gives way to
// FlightGear's value, so the offset does not show what the simulator does not have.
TEST_F(FlightGearTest, WriteFlightGearDoesNotTakeGivesWayToItsValue) {
    fake_.SetProperty("/instrumentation/altimeter/setting-hpa", "1013.25");
    fake_.SetResponder([](const std::string& line) -> std::optional<std::string> {
        if (line.starts_with("set ")) {
            return std::string();
        }
        return std::nullopt;
    });
    Start(50ms);
    ASSERT_TRUE(source_->WaitForHosting(true, 10s)) << Problems();
    ASSERT_TRUE(WaitForBytes(0x0330, {0x54, 0x3F}));
    std::uint32_t code = 0;
    ASSERT_TRUE(LinkOpen(0, code)) << code;
    const std::uint16_t qnh = 16000;
    ASSERT_TRUE(LinkWrite(0x0330, 2, &qnh, code));
    ASSERT_TRUE(LinkProcess(code)) << code;
    ASSERT_TRUE(fake_.WaitForSetLine("set /instrumentation/altimeter/setting-hpa 1000", 10s));
    EXPECT_TRUE(WaitForBytes(0x0330, {0x54, 0x3F}));
}

// Bad answers: a value that is not a number, or one too large for its offset, keeps the last
// good one; an error answer reads as a
// missing property; a line no property could fill ends the connection, and the window with it,
// until FlightGear answers properly again.
TEST_F(FlightGearTest, MalformedAnswers) {
    struct Case {
        const char* name;
        std::string answer;
        bool windowStays;
        const char* problem;
        std::vector<std::uint8_t> heading;  // while the bad answer lasts (when the window stays)
    };
    const Case cases[] = {
        {"text", "ninety\r\n", true, "is \"ninety\", not a number", kEast},
        {"nan", "nan\r\n", true, "not a number", kEast},
        {"too large", "1e305\r\n", true, "is \"1e305\", out of range for offset 0x0580", kEast},
        {"error",
         "-ERR node not found\r\n",
         true,
         "no property /orientation/heading-deg",
         {0, 0, 0, 0}},
        {"endless line", std::string(5000, 'x'), false, "line longer than 1024", {}},
        {"long line", std::string(2000, '7') + "\r\n", false, "line longer than 1024", {}},
    };
    Start();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_TRUE(source_->WaitForHosting(true, 10s)) << Problems();
        // A good answer that differs from the last one: the property is known good again.
        fake_.SetProperty("/orientation/heading-deg", "180");
        ASSERT_TRUE(WaitForBytes(0x0580, {0, 0, 0, 0x80}));
        fake_.SetProperty("/orientation/heading-deg", "90");
        ASSERT_TRUE(WaitForBytes(0x0580, kEast));
        const int before = CountProblems(c.problem);
        fake_.SetResponder([&c](const std::string& line) -> std::optional<std::string> {
            if (line == "get /orientation/heading-deg") {
                return c.answer;
            }
            return std::nullopt;
        });
        ASSERT_TRUE(WaitForProblem(c.problem, before + 1)) << Problems();
        if (c.windowStays) {
            EXPECT_TRUE(WaitForBytes(0x0580, c.heading));
            ASSERT_TRUE(source_->WaitForCycles(source_->Cycles() + 3, 10s));
            EXPECT_TRUE(source_->Hosting());
            EXPECT_EQ(CountProblems(c.problem), before + 1) << Problems();  // once, not per cycle
            // Other values still move meanwhile.
            fake_.SetProperty("/engines/engine/rpm", "2700");
            EXPECT_TRUE(WaitForBytes(0x0898, {0, 0x40}));
            fake_.SetProperty("/engines/engine/rpm", "0");
        } else {
            EXPECT_TRUE(source_->WaitForHosting(false, 10s));
        }
        fake_.SetResponder({});
    }
    ASSERT_TRUE(source_->WaitForHosting(true, 10s)) << Problems();
    EXPECT_TRUE(WaitForBytes(0x0580, kEast));
}

// A FlightGear that stops answering, and a peer that is something else entirely.
TEST_F(FlightGearTest, StalledOrForeignPeer) {
    Start();
    ASSERT_TRUE(source_->WaitForHosting(true, 10s)) << Problems();
    fake_.SetStalled(true);
    ASSERT_TRUE(WaitForProblem("stopped answering (nothing for 300 ms)")) << Problems();
    EXPECT_TRUE(source_->WaitForHosting(false, 10s));
    fake_.SetStalled(false);
    ASSERT_TRUE(source_->WaitForHosting(true, 10s)) << Problems();

    fake_.SetResponder([](const std::string&) -> std::optional<std::string> {
        return "HTTP/1.1 400 Bad Request\r\n";
    });
    const std::uint64_t accepted = fake_.Accepted();
    fake_.Stop(true);
    fake_.Start();
    ASSERT_TRUE(
        WaitForProblem("does not answer like FlightGear's property interface (first "
                       "answer \"HTTP/1.1 400 Bad Request\")"))
        << Problems();
    ASSERT_TRUE(fake_.WaitForAccepted(accepted + 3, 10s));  // tried again, and again
    EXPECT_FALSE(source_->Hosting());
    // Told once while it stays the same, not at every attempt.
    EXPECT_EQ(CountProblems("does not answer like"), 1) << Problems();
}

}  // namespace
}  // namespace kelvo::sim
