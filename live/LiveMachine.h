// What the live port asks of the machine, without any socket library in sight (the server's core
// includes it beside the network library's own WinSock names): its interface addresses, the
// process's descriptor limit, the program's folder. LiveHost.cpp holds the POSIX side,
// LiveHostWin32.cpp the Windows one.
//
// Threads: any.
#pragma once

#include <cstddef>
#include <filesystem>
#include <string>
#include <vector>

namespace kelvo::live {

// The addresses of the machine's interfaces (IPv4 and IPv6, as text); empty when the system
// cannot tell.
std::vector<std::string> MachineAddresses();

// The number of descriptors the process may hold (its soft limit); 0 where sockets are no
// descriptors of such a limit (Windows) or it cannot be read.
std::size_t DescriptorLimit();

// The folder the running program's file is in; empty when the system cannot tell.
std::filesystem::path ProgramFolder();

}  // namespace kelvo::live
