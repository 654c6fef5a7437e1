// Free loopback ports for the servers that tests, the soak and the benchmarks start: in
// 20000..31999, below the kernel's range for outgoing connections (32768 and up), so that no
// client socket of a program running beside them is given one; picked at random, so that runs in
// parallel rarely try the same one.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace kelvo::test {

// A loopback port for a server of this project on Linux, reserved for the rest of this process:
// the probing socket stays bound (not listening) and allows address reuse, so another probe, which
// binds exclusively, passes the port over, while a server that binds with address reuse, as every
// Linux server here does, still listens on it. Without the reservation, a test beside this one
// could take the port in the seconds a server under a sanitizer needs before it binds, and one of
// the two servers would find it in use.
std::uint16_t FreePort();

// Reserves `port` as FreePort does; false when a socket holds it.
bool ReservePort(std::uint16_t port);

// A port that is free right now, not reserved: for a server that binds exclusively (a Windows
// program under Wine), which a reservation would keep out, and for programs whose own open
// sockets are counted.
std::uint16_t FreeExclusivePort();

// `count` distinct ports as FreeExclusivePort finds them.
std::vector<std::uint16_t> FreeExclusivePorts(std::size_t count);

}  // namespace kelvo::test
