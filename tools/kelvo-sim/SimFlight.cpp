#include "tools/kelvo-sim/SimFlight.h"

#include <algorithm>
#include <cassert>
#include <cmath>
#include <numbers>

namespace kelvo::sim {

namespace {

const FlightValue* FindValue(std::uint32_t offset) {
    for (const FlightValue& value : kFlightValues) {
        if (value.offset == offset) {
            return &value;
        }
    }
    return nullptr;
}

void Store(std::span<std::uint8_t> space, std::uint32_t offset, std::uint64_t value, int width) {
    for (int i = 0; i < width; ++i) {
        space[offset + static_cast<std::uint32_t>(i)] = static_cast<std::uint8_t>(value >> (8 * i));
    }
}

// The model writes only what the table gives it: a value marked as the pilot's there is never
// overwritten here, whatever the code below still computes.
void Put(std::span<std::uint8_t> space, std::uint32_t offset, std::uint64_t value, int width) {
    [[maybe_unused]] const FlightValue* row = FindValue(offset);
    assert(row != nullptr && row->setBy == SetBy::Model &&
           row->size == static_cast<std::uint32_t>(width));
    Store(space, offset, value, width);
}

void PutSigned(std::span<std::uint8_t> space, std::uint32_t offset, double value, int width) {
    Put(space, offset, static_cast<std::uint64_t>(static_cast<std::int64_t>(std::llround(value))),
        width);
}

// A pilot's value as it stands now (unsigned, little-endian).
std::uint64_t Current(std::span<const std::uint8_t> space, std::uint32_t offset) {
    [[maybe_unused]] const FlightValue* row = FindValue(offset);
    assert(row != nullptr && row->setBy == SetBy::Pilot);
    std::uint64_t value = 0;
    for (std::uint32_t i = row->size; i-- > 0;) {
        value = value << 8 | space[offset + i];
    }
    return value;
}

double Wave(double seconds, double period) {
    return std::sin(2 * std::numbers::pi * seconds / period);
}

// A full turn fills 32 bits, so 90 degrees is 0x40000000.
constexpr double kAngleUnit = 4294967296.0 / 360.0;

}  // namespace

void WriteStartingValues(std::span<std::uint8_t> space) {
    for (const FlightValue& value : kFlightValues) {
        if (value.setBy == SetBy::Pilot) {
            Store(space, value.offset, value.start, static_cast<int>(value.size));
        }
    }
}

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
    const double pitch = std::atan2(verticalSpeed, knots * 0.514444) * 180 / std::numbers::pi;
    const double bank = 20 + 5 * Wave(seconds, 14);           // a right turn
    const double heading = std::fmod(90 + 3 * seconds, 360);  // standard rate: 3 degrees/s

    PutSigned(space, 0x02BC, knots * 128, 4);
    PutSigned(space, 0x02C8, verticalSpeed * 256, 4);
    PutSigned(space, 0x0570, altitude * 4294967296.0, 8);
    PutSigned(space, 0x0578, -pitch * kAngleUnit, 4);
    PutSigned(space, 0x057C, -bank * kAngleUnit, 4);
    Put(space, 0x0580, static_cast<std::uint64_t>(heading * kAngleUnit), 4);

    PutSigned(space, 0x0898, 16384 * (85 + 5 * Wave(seconds, 30)) / 100, 2);
    PutSigned(space, 0x08B8, 16384 * (85 + 5 * Wave(seconds, 300)) / 140, 2);
    PutSigned(space, 0x08BA, 16384 * (60 + 3 * Wave(seconds, 20)) / 55, 2);
    PutSigned(space, 0x0B7C, (80 - std::fmod(seconds * 0.05, 60)) * 128 * 65536, 4);

    // The VOR lies north-east, its bearing swinging 10 degrees either side as the turn drifts.
    // The needle shows it against the course the pilot set, full scale at 10 degrees off, right
    // when the station lies right of the course; the starting course of 45 swings it end to end.
    const double vorBearing = 45 + 10 * Wave(seconds, 60);
    const double course = static_cast<double>(Current(space, 0x0C4E));
    const double offCourse = std::remainder(vorBearing - course, 360);
    PutSigned(space, 0x0C48, 127 * std::clamp(offCourse / 10, -1.0, 1.0), 1);
    const double adfBearing = std::fmod(360 + 45 - heading, 360);  // station due north-east
    PutSigned(space, 0x0C6A, adfBearing * 65536 / 360, 2);
}

}  // namespace kelvo::sim
