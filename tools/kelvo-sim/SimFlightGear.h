// The stand-in fed by FlightGear: its offset space takes the values of FlightGear's property tree,
// read over FlightGear's text property interface (`fgfs --telnet=PORT`), and the interface window
// is hosted only while FlightGear answers, so a server beside it sees the simulator come and go.
//
// One table maps each offset to a property and a conversion; adding an offset is one row.
//
// Threads: one thread of its own talks to FlightGear and owns the stand-in's lifetime; the
// stand-in's host thread queues panel writes to mapped offsets for it. Every public member may be
// called from any thread.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "tools/kelvo-sim/SimOptions.h"

namespace kelvo {
class StopSignal;
}

namespace kelvo::sim {

class SimStandIn;

// How a property's value becomes the offset's integer.
enum class FlightGearEncoding {
    Linear,   // value * scale + bias, rounded, held at the ends of the type's range
    Angle,    // value * scale, rounded, wrapped around the type's width (a full turn)
    Bcd,      // value * scale + bias, rounded, as binary-coded decimal digits
    Degrees,  // value * scale, rounded to a whole number and wrapped into 0 to 359 (a course)
    DayHour,  // seconds since local midnight -> hour, minute, second
    DayMinute,
    DaySecond,
};

struct FlightGearRow {
    std::uint32_t offset;
    const char* type;  // u8 s8 u16 s16 u32 s32 s64, little-endian
    const char* property;
    FlightGearEncoding encoding;
    double scale;
    double bias;
    bool writable;  // a panel's write to the offset is sent back to FlightGear as a `set`
    const char* meaning;
};

// The offsets the built-in flight model writes, from FlightGear's properties. docs/STAND-IN.md
// lists the same table. FlightGear's `nav`, `comm` and `engine` are its `nav[0]`, `comm[0]` and
// `engine[0]`.
inline constexpr double kFeet = 0.3048;
inline constexpr double kTurn32 = 4294967296.0 / 360.0;
inline constexpr double kOilTempScale = 16384.0 * 5 / (9 * 140);
inline constexpr FlightGearRow kFlightGearRows[] = {
    {0x0238, "u8", "/sim/time/local-day-seconds", FlightGearEncoding::DayHour, 1, 0, false,
     "clock hour (FlightGear's local time)"},
    {0x0239, "u8", "/sim/time/local-day-seconds", FlightGearEncoding::DayMinute, 1, 0, false,
     "clock minute"},
    {0x023A, "u8", "/sim/time/local-day-seconds", FlightGearEncoding::DaySecond, 1, 0, false,
     "clock second"},
    {0x02BC, "s32", "/instrumentation/airspeed-indicator/indicated-speed-kt",
     FlightGearEncoding::Linear, 128, 0, true, "indicated airspeed, knots x 128"},
    {0x02C8, "s32", "/velocities/vertical-speed-fps", FlightGearEncoding::Linear, kFeet * 256, 0,
     true, "vertical speed, metres per second x 256"},
    {0x0330, "u16", "/instrumentation/altimeter/setting-hpa", FlightGearEncoding::Linear, 16, 0,
     true, "altimeter setting, hPa x 16"},
    {0x034C, "u16", "/instrumentation/adf/frequencies/selected-khz", FlightGearEncoding::Bcd, 1, 0,
     true, "ADF 1 frequency, BCD (0x0350 = 350 kHz)"},
    {0x034E, "u16", "/instrumentation/comm/frequencies/selected-mhz", FlightGearEncoding::Bcd, 100,
     -10000, true, "COM 1 frequency, BCD without the leading 1 (0x2280 = 122.80 MHz)"},
    {0x0350, "u16", "/instrumentation/nav/frequencies/selected-mhz", FlightGearEncoding::Bcd, 100,
     -10000, true, "NAV 1 frequency, BCD without the leading 1 (0x1080 = 110.80 MHz)"},
    {0x0352, "u16", "/instrumentation/nav[1]/frequencies/selected-mhz", FlightGearEncoding::Bcd,
     100, -10000, true, "NAV 2 frequency, BCD without the leading 1 (0x1130 = 111.30 MHz)"},
    {0x0354, "u16", "/instrumentation/transponder/id-code", FlightGearEncoding::Bcd, 1, 0, true,
     "transponder code, BCD (0x7000 = squawk 7000)"},
    {0x0570, "s64", "/position/altitude-ft", FlightGearEncoding::Linear, kFeet * 4294967296.0, 0,
     true, "altitude, metres x 2^32"},
    {0x0578, "s32", "/orientation/pitch-deg", FlightGearEncoding::Angle, -kTurn32, 0, true,
     "pitch, degrees x 2^32 / 360, nose up negative"},
    {0x057C, "s32", "/orientation/roll-deg", FlightGearEncoding::Angle, -kTurn32, 0, true,
     "bank, degrees x 2^32 / 360, right wing down negative"},
    {0x0580, "u32", "/orientation/heading-deg", FlightGearEncoding::Angle, kTurn32, 0, true,
     "heading (true), degrees x 2^32 / 360"},
    {0x07CC, "u16", "/autopilot/settings/heading-bug-deg", FlightGearEncoding::Angle, 65536.0 / 360,
     0, true, "autopilot heading (the heading bug), degrees x 65536 / 360"},
    {0x0898, "s16", "/engines/engine/rpm", FlightGearEncoding::Linear, 16384.0 / 2700, 0, true,
     "engine 1 RPM, 16384 = 2700 RPM (100 %)"},
    {0x08B8, "s16", "/engines/engine/oil-temperature-degf", FlightGearEncoding::Linear,
     kOilTempScale, -32 * kOilTempScale, true, "engine 1 oil temperature, 16384 = 140 degrees C"},
    {0x08BA, "s16", "/engines/engine/oil-pressure-psi", FlightGearEncoding::Linear, 16384.0 / 55, 0,
     true, "engine 1 oil pressure, 16384 = 55 psi"},
    {0x0B7C, "s32", "/consumables/fuel/tank/level-norm", FlightGearEncoding::Linear,
     100.0 * 128 * 65536, 0, true, "fuel, left main tank level, percent x 128 x 65536"},
    {0x0C48, "s8", "/instrumentation/nav/heading-needle-deflection-norm",
     FlightGearEncoding::Linear, 127, 0, true,
     "NAV 1 course deviation needle, -127 (left) to 127 (right)"},
    {0x0C4E, "u16", "/instrumentation/nav/radials/selected-deg", FlightGearEncoding::Degrees, 1, 0,
     true, "NAV 1 OBS course, whole degrees"},
    {0x0C6A, "u16", "/instrumentation/adf/indicated-bearing-deg", FlightGearEncoding::Angle,
     65536.0 / 360, 0, true, "ADF 1 relative bearing, degrees x 65536 / 360"},
};

// Width in bytes of a row's type (1, 2, 4 or 8).
std::uint32_t RowSize(const FlightGearRow& row);

// The offset's bytes for a property value; nothing when the value scaled for the row is not
// finite (a number too large for the row, such as 1e305 degrees), which no integer stands for.
std::optional<std::vector<std::uint8_t>> EncodeRow(const FlightGearRow& row, double value);
// The property value for the offset's bytes (the reverse of EncodeRow, up to its rounding);
// nothing for rows that cannot be written back or BCD bytes with a digit above 9.
std::optional<double> DecodeRow(const FlightGearRow& row, std::span<const std::uint8_t> bytes);

// A property value as FlightGear prints it: a decimal number, or true/false. Nothing for any
// other text, including nan and infinities.
std::optional<double> ParsePropertyValue(std::string_view text);

// The value as text for a `set` line: enough digits to give the same double back.
std::string FormatPropertyValue(double value);

struct FlightGearOptions {
    std::string host = "127.0.0.1";
    std::uint16_t port = 5401;
    // A cycle (one batch of requests and its answers) starts at most this often.
    std::chrono::milliseconds cycle{25};
    // No complete answer for this long: FlightGear is taken as gone.
    std::chrono::milliseconds stallLimit{2000};
    // Wait between connection attempts.
    std::chrono::milliseconds retry{1000};
    // How long a panel's write stays in its offset while FlightGear still reports the value from
    // before it (a property FlightGear takes a frame or two late, or through its own logic); then
    // FlightGear's value is taken back, as it did not take the write.
    std::chrono::milliseconds echoWait{1000};
};

// "flightgear", "flightgear:HOST" or "flightgear:HOST:PORT". Raises kelvo::Exception.
FlightGearOptions ParseFlightGearSource(std::string_view text);

class SimFlightGear {
  public:
    // Problems (to standard error by default) and state changes (to standard output by default),
    // one line each without the newline.
    using Sink = std::function<void(const std::string& line)>;

    // Starts the thread; returns at once. The window appears once FlightGear answers.
    SimFlightGear(SimOptions simOptions, FlightGearOptions options, Sink problems = {},
                  Sink states = {});
    ~SimFlightGear();
    SimFlightGear(const SimFlightGear&) = delete;
    SimFlightGear& operator=(const SimFlightGear&) = delete;

    const FlightGearOptions& Options() const { return options_; }

    // Whether the window is hosted now, and a wait for that to become `hosting`.
    bool Hosting() const;
    bool WaitForHosting(bool hosting, std::chrono::milliseconds timeout) const;

    // Cycles whose answers were taken into the offset space, over the program's life.
    std::uint64_t Cycles() const;
    bool WaitForCycles(std::uint64_t count, std::chrono::milliseconds timeout) const;

    // The offset space of the window hosted now; nothing while there is none.
    std::optional<std::vector<std::uint8_t>> Peek(std::uint32_t offset, std::uint32_t size) const;

  private:
    struct Connection;
    struct PendingWrite {
        std::size_t row;
        double value;
    };

    using Clock = std::chrono::steady_clock;
    // One batch's answers: per property its value (the last good one for a bad answer), whether
    // FlightGear lacks it, and whether any answer was a number.
    struct BatchValues {
        std::vector<std::optional<double>> values;
        std::vector<bool> missing;
        bool anyNumber = false;
    };

    // The thread: connects, talks, and after a loss waits the retry time and connects again.
    void Run();
    // Resolves and connects within the stall limit; the problem's text, or empty when connected.
    std::string Connect(Connection& connection);
    std::string Where() const;
    // Tells a problem of this connection once under `key`.
    void Once(Connection& connection, const std::string& key, const std::string& line);
    // Ends the connection for `why` (closing the window): false, RunConnection's result.
    bool Lost(Connection& connection, const std::string& why);
    // Until the socket is ready for `events`; false at the deadline or when the stop wakes us.
    bool WaitReady(const Connection& connection, short events, Clock::time_point deadline) const;
    // Sends all of `text` by the deadline; an error text when it could not.
    std::string SendAll(const Connection& connection, const std::string& text,
                        Clock::time_point deadline) const;

    // One cycle per call below, in order. A phase that ends the connection returns
    // RunConnection's result; nothing while the cycle goes on.
    bool RunConnection(Connection& connection);
    // Drops what came unasked, then sends the queued writes and one get per property.
    std::optional<bool> AskBatch(Connection& connection, Clock::time_point deadline);
    // One answer line per property.
    std::optional<bool> ReadAnswers(Connection& connection, Clock::time_point deadline,
                                    std::vector<std::string>& answers);
    // Each answer as a value, missing, or refused (telling why once).
    BatchValues JudgeAnswers(Connection& connection, const std::vector<std::string>& answers,
                             std::vector<std::optional<double>>& lastGood);
    // The rows to write into the offset space. A row with a panel's write queued keeps its value,
    // and so does a row whose write was sent while FlightGear still reports the value from before
    // the write (up to echoWait).
    std::vector<Preset> RowsToShow(Connection& connection, const BatchValues& batch);
    // The first batch brings the window up with the rows in place; later ones write them.
    std::optional<bool> ShowRows(Connection& connection, std::vector<Preset> rows, bool first);
    // Counts the cycle and waits for the next one's time.
    void EndCycle(Clock::time_point& next);
    void OnBlock(std::span<std::uint8_t> memory);
    void SetStandIn(std::unique_ptr<SimStandIn> standIn);
    void Problem(const std::string& line);
    void State(const std::string& line);
    bool Stopping() const;
    // The offsets (as hex, blank-separated) of the property's rows that refuse `value`; empty
    // when every row takes it.
    std::string RowsRefusing(std::size_t property, double value) const;

    const SimOptions simOptions_;
    const FlightGearOptions options_;
    const Sink problems_;
    const Sink states_;

    // The unique property paths, and for each row the index of its path.
    std::vector<std::string> properties_;
    std::vector<std::size_t> rowProperty_;

    mutable std::mutex mutex_;  // the stand-in pointer, the counters, the stop flag
    mutable std::condition_variable changed_;
    std::unique_ptr<SimStandIn> standIn_;
    std::uint64_t cycles_ = 0;
    bool stopping_ = false;

    // Panel writes to mapped offsets, queued by the host thread for the next cycle. A row with a
    // write queued is not overwritten by answers that left FlightGear before the write arrived.
    std::mutex writesMutex_;
    std::vector<PendingWrite> writes_;

    int wakeFd_ = -1;  // eventfd: cuts the thread's waits short on stop
    std::thread thread_;
};

// The kelvo-sim program with --source: prints its ready line, runs until `stop` is requested, and
// returns the exit code.
int RunFlightGearSource(const SimOptions& options, StopSignal& stop);

}  // namespace kelvo::sim
