// The stand-in's flight model: a slow climbing and descending standard-rate turn that moves the
// common instrument values, so a panel shows live values without a simulator.
#pragma once

#include <cstdint>
#include <ctime>
#include <span>

namespace kelvo::sim {

// One value the flight model writes (little-endian). The README lists the same table.
struct FlightValue {
    std::uint32_t offset;
    std::uint32_t size;
    const char* type;
    const char* meaning;
};

inline constexpr FlightValue kFlightValues[] = {
    {0x0238, 1, "u8", "clock hour (local time of the machine)"},
    {0x0239, 1, "u8", "clock minute"},
    {0x023A, 1, "u8", "clock second"},
    {0x02BC, 4, "s32", "indicated airspeed, knots x 128"},
    {0x02C8, 4, "s32", "vertical speed, metres per second x 256"},
    {0x0330, 2, "u16", "altimeter setting, hPa x 16 (1013.25 hPa)"},
    {0x034C, 2, "u16", "ADF 1 frequency, BCD (0x0350 = 350 kHz)"},
    {0x0350, 2, "u16", "NAV 1 frequency, BCD without the leading 1 (0x1080 = 110.80 MHz)"},
    {0x0570, 8, "s64", "altitude, metres x 2^32 (whole metres in the high 32 bits)"},
    {0x0578, 4, "s32", "pitch, degrees x 2^32 / 360, nose up negative"},
    {0x057C, 4, "s32", "bank, degrees x 2^32 / 360, right wing down negative"},
    {0x0580, 4, "u32", "heading, degrees x 2^32 / 360"},
    {0x0898, 2, "s16", "engine 1 RPM, 16384 = 100 %"},
    {0x08B8, 2, "s16", "engine 1 oil temperature, 16384 = 140 degrees C"},
    {0x08BA, 2, "s16", "engine 1 oil pressure, 16384 = 55 psi"},
    {0x0B7C, 4, "s32", "fuel, left main tank level, percent x 128 x 65536"},
    {0x0C48, 1, "s8", "NAV 1 course deviation needle, -127 (left) to 127 (right)"},
    {0x0C6A, 2, "u16", "ADF 1 relative bearing, degrees x 65536 / 360"},
};

inline constexpr int kFlightRateHz = 20;

// Writes every value of kFlightValues for the state `seconds` after the start, with the clock
// taken from `wallClock` (local time). space is the 64 KiB offset space.
void WriteFlightState(std::span<std::uint8_t> space, double seconds, std::time_t wallClock);

}  // namespace kelvo::sim
