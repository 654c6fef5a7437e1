/*
 * Computes one moment of a repeating flight from the elapsed seconds and stores it as scaled
 * little-endian integers at fixed offsets. Nothing is carried from call to call, so moments can be
 * written in any order and the same arguments give the same bytes.
 */
#include "tools/kelvo-sim/SimFlight.h"

#include <cmath>
#include <numbers>

namespace kelvo::sim {

namespace {

// Writes the low `width` bytes, lowest first: 0x0350 in two bytes is 50 03. The caller keeps
// offset + width inside the space.
void Put(std::span<std::uint8_t> space, std::uint32_t offset, std::uint64_t value, int width) {
    for (int i = 0; i < width; ++i) {
        space[offset + static_cast<std::uint32_t>(i)] = static_cast<std::uint8_t>(value >> (8 * i));
    }
}

void PutSigned(std::span<std::uint8_t> space, std::uint32_t offset, double value, int width) {
    Put(space, offset, static_cast<std::uint64_t>(static_cast<std::int64_t>(std::llround(value))),
        width);
}

double Wave(double seconds, double period) {
    return std::sin(2 * std::numbers::pi * seconds / period);
}

// A full turn fills 32 bits, so 90 degrees is 0x40000000.
constexpr double kAngleUnit = 4294967296.0 / 360.0;

}  // namespace

void WriteFlightState(std::span<std::uint8_t> space, double seconds, std::time_t wallClock) {
    std::tm local{};
    localtime_r(&wallClock, &local);
    Put(space, 0x0238, static_cast<std::uint64_t>(local.tm_hour), 1);
    Put(space, 0x0239, static_cast<std::uint64_t>(local.tm_min), 1);
    Put(space, 0x023A, static_cast<std::uint64_t>(local.tm_sec), 1);

    // Altitude swings 150 m around 1000 m every two minutes; the vertical speed is its slope.
    constexpr double kClimbPeriod = 120;
    const double altitude = 1000 + 150 * Wave(seconds, kClimbPeriod);
    const double verticalSpeed = 150 * 2 * std::numbers::pi / kClimbPeriod *
                                 std::cos(2 * std::numbers::pi * seconds / kClimbPeriod);
    const double knots = 110 + 15 * Wave(seconds, 45);
    // Knots are turned into metres per second to match the vertical speed, which peaks near 7.85.
    const double pitch = std::atan2(verticalSpeed, knots * 0.514444) * 180 / std::numbers::pi;
    const double bank = 20 + 5 * Wave(seconds, 14);           // a right turn
    const double heading = std::fmod(90 + 3 * seconds, 360);  // standard rate: 3 degrees/s

    PutSigned(space, 0x02BC, knots * 128, 4);
    PutSigned(space, 0x02C8, verticalSpeed * 256, 4);
    Put(space, 0x0330, 16212, 2);
    Put(space, 0x034C, 0x0350, 2);
    Put(space, 0x0350, 0x1080, 2);
    PutSigned(space, 0x0570, altitude * 4294967296.0, 8);
    PutSigned(space, 0x0578, -pitch * kAngleUnit, 4);
    PutSigned(space, 0x057C, -bank * kAngleUnit, 4);
    Put(space, 0x0580, static_cast<std::uint64_t>(heading * kAngleUnit), 4);

    PutSigned(space, 0x0898, 16384 * (85 + 5 * Wave(seconds, 30)) / 100, 2);
    PutSigned(space, 0x08B8, 16384 * (85 + 5 * Wave(seconds, 300)) / 140, 2);
    PutSigned(space, 0x08BA, 16384 * (60 + 3 * Wave(seconds, 20)) / 55, 2);
    // Falls from 80 percent towards 20 and jumps back to 80 after 1200 seconds.
    PutSigned(space, 0x0B7C, (80 - std::fmod(seconds * 0.05, 60)) * 128 * 65536, 4);

    PutSigned(space, 0x0C48, 127 * Wave(seconds, 60), 1);
    // The added 360 keeps the result from going negative: heading 90 gives 315, stored as 57344.
    const double adfBearing = std::fmod(360 + 45 - heading, 360);  // station due north-east
    PutSigned(space, 0x0C6A, adfBearing * 65536 / 360, 2);
}

}  // namespace kelvo::sim
