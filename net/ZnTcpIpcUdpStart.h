// The start-up of the platform's socket layer, which every program that serves panels runs first.
#pragma once

#include <cstdint>
#include <functional>

namespace kelvo {

// Starts the platform's socket layer, asking for version 1.1. Raises "WSAStartup error #%d"
// with the platform's code when that fails. A program calls it first thing, before any window or
// socket exists, and ends on the error; a failure raised from a static initialiser could not be
// shown. Calling it again is harmless.
void StartNetwork();

// The same with the start-up routine given (argument: the requested version word, result: 0 or
// an error code). Lets the failure path be exercised on a platform whose start-up never fails.
void StartNetwork(const std::function<int(std::uint16_t requestedVersion)>& startup);

}  // namespace kelvo
