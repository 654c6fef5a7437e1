// What the live port judges of a connection before the handler meets it: whether its first bytes
// open an HTTP request (then it is a browser's, never a lines client's), and whether a WebSocket's
// Host and Origin show a page this server gave out on an address or name of this machine (a page
// from anywhere else may read the values, never write them).
//
// Threads: plain functions of their arguments, any thread; ThisMachine asks the system.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace kelvo::live {

enum class TFirstBytes {
    Undecided,  // the bytes so far may still become an HTTP request line
    Http,       // a whole request line: METHOD SP target SP HTTP/1.x, then the line's end
    Lines,      // no request line can start so: a lines client, from the first byte on
};

// Judges the first bytes a connection sent.
TFirstBytes SniffFirstBytes(std::string_view bytes);

// The names and addresses this machine answers to.
struct TMachineNames {
    std::vector<std::string> Addresses;  // its interfaces' addresses, as text
    std::string HostName;                // its host name, without ".local"
};

// The machine's interfaces and host name, read now.
TMachineNames ThisMachine();

// Whether an HTTP request's Host header ("name" or "name:port", "[v6]:port") names this machine,
// as IsLocalPage judges the name; any port. A request for another name reached this port only
// through a name that was made to point here (DNS rebinding): it is refused.
bool HostIsThisMachine(std::string_view host, const TMachineNames& machine);

// Whether a WebSocket request with these headers comes from a page of this server: no Origin at
// all (not a browser), or an Origin "http://H[:P]" equal to the Host, whose name is this machine
// (localhost, a loopback address, an interface's address, the host name or the host name with
// ".local", in any case) and whose port (80 when none is given) is `listenPort`.
bool IsLocalPage(std::string_view host, std::string_view origin, bool hasOrigin,
                 std::uint16_t listenPort, const TMachineNames& machine);

}  // namespace kelvo::live
