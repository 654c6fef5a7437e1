// What the live port needs of the system that Asio does not say the same way on Linux and Windows:
// what LiveMachine.h says of the machine, how a listening address is claimed, and how long TCP waits
// before it gives up on a silent peer. LiveHost.cpp holds the POSIX side, LiveHostWin32.cpp the
// Windows one.
//
// Threads: any; each call works on its argument only.
#pragma once

// Boost 1.74's Asio uses std::exchange without including its header.
#include <utility>

#include <boost/asio/ip/tcp.hpp>

#include "live/LiveMachine.h"

namespace kelvo::live {

// Before bind: on Linux the address may be reused (a restart finds the port in TIME_WAIT); on
// Windows it is taken exclusively, so that no second program can bind over it.
void ClaimListenAddress(boost::asio::ip::tcp::acceptor& acceptor, boost::system::error_code& ec);

// An accepted socket: no delay for small lines, keep-alive probes that find a half-open peer
// within about a minute (30 s idle, then every 10 s, 3 tries where the system lets it be told).
void PrepareAcceptedSocket(boost::asio::ip::tcp::socket& socket);

}  // namespace kelvo::live
