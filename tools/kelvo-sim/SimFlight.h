// The stand-in's flight model: a slow climbing and descending standard-rate turn that moves the
// common instrument values, so a panel shows live values without a simulator.
//
// Threads: none of its own; the stand-in calls it from its constructor (the starting values,
// before any other thread runs) and from its flight thread (each tick, with the space locked).
#pragma once

#include <cstdint>
#include <ctime>
#include <span>

namespace kelvo::sim {

// Who changes a value. The model's values move at every tick. The pilot's are what a pilot dials
// in the cockpit (the altimeter's pressure setting, a bug, a course, a radio): a simulator keeps
// them as dialled, so the stand-in writes them once, with their starting value, and from then on
// only a client's write changes them. A knob on a panel turns them and they stay.
enum class SetBy { Model, Pilot };

// One value the flight model serves (little-endian). The README and docs/STAND-IN.md list the
// same table.
struct FlightValue {
    std::uint32_t offset;
    std::uint32_t size;
    const char* type;
    SetBy setBy;
    std::uint64_t start;  // the pilot's values: the raw value at the start; the model's: unused
    const char* meaning;
};

inline constexpr FlightValue kFlightValues[] = {
    {0x0238, 1, "u8", SetBy::Model, 0, "clock hour (local time of the machine)"},
    {0x0239, 1, "u8", SetBy::Model, 0, "clock minute"},
    {0x023A, 1, "u8", SetBy::Model, 0, "clock second"},
    {0x02BC, 4, "s32", SetBy::Model, 0, "indicated airspeed, knots x 128"},
    {0x02C8, 4, "s32", SetBy::Model, 0, "vertical speed, metres per second x 256"},
    {0x0330, 2, "u16", SetBy::Pilot, 16212, "altimeter setting, hPa x 16 (1013.25 hPa)"},
    {0x034C, 2, "u16", SetBy::Pilot, 0x0350, "ADF 1 frequency, BCD (0x0350 = 350 kHz)"},
    {0x034E, 2, "u16", SetBy::Pilot, 0x2280,
     "COM 1 frequency, BCD without the leading 1 (0x2280 = 122.80 MHz)"},
    {0x0350, 2, "u16", SetBy::Pilot, 0x1080,
     "NAV 1 frequency, BCD without the leading 1 (0x1080 = 110.80 MHz)"},
    {0x0352, 2, "u16", SetBy::Pilot, 0x1130,
     "NAV 2 frequency, BCD without the leading 1 (0x1130 = 111.30 MHz)"},
    {0x0354, 2, "u16", SetBy::Pilot, 0x7000, "transponder code, BCD (0x7000 = squawk 7000)"},
    {0x0570, 8, "s64", SetBy::Model, 0,
     "altitude, metres x 2^32 (whole metres in the high 32 bits)"},
    {0x0578, 4, "s32", SetBy::Model, 0, "pitch, degrees x 2^32 / 360, nose up negative"},
    {0x057C, 4, "s32", SetBy::Model, 0, "bank, degrees x 2^32 / 360, right wing down negative"},
    {0x0580, 4, "u32", SetBy::Model, 0, "heading, degrees x 2^32 / 360"},
    {0x07CC, 2, "u16", SetBy::Pilot, 0x4000,
     "autopilot heading (the heading bug), degrees x 65536 / 360 (0x4000 = 90 degrees)"},
    {0x0898, 2, "s16", SetBy::Model, 0, "engine 1 RPM, 16384 = 100 %"},
    {0x08B8, 2, "s16", SetBy::Model, 0, "engine 1 oil temperature, 16384 = 140 degrees C"},
    {0x08BA, 2, "s16", SetBy::Model, 0, "engine 1 oil pressure, 16384 = 55 psi"},
    {0x0B7C, 4, "s32", SetBy::Model, 0, "fuel, left main tank level, percent x 128 x 65536"},
    {0x0C48, 1, "s8", SetBy::Model, 0,
     "NAV 1 course deviation needle, -127 (left) to 127 (right), from the OBS course at 0x0C4E"},
    {0x0C4E, 2, "u16", SetBy::Pilot, 45, "NAV 1 OBS course, whole degrees (45)"},
    {0x0C6A, 2, "u16", SetBy::Model, 0, "ADF 1 relative bearing, degrees x 65536 / 360"},
};

inline constexpr int kFlightRateHz = 20;

// Writes the starting value of every value the pilot sets (SetBy::Pilot in kFlightValues); the
// stand-in does so once, before its presets, so a preset chooses another start.
void WriteStartingValues(std::span<std::uint8_t> space);

// Writes every value the model moves (SetBy::Model in kFlightValues) for the state `seconds`
// after the start, with the clock taken from `wallClock` (local time), and leaves the pilot's
// alone; what follows from them (the NAV needle from the course) is worked out from their current
// values. space is the 64 KiB offset space.
void WriteFlightState(std::span<std::uint8_t> space, double seconds, std::time_t wallClock);

}  // namespace kelvo::sim
