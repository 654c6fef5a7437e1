// What the live port judges before the handler meets a connection: whether its first bytes are an
// HTTP request (a browser's form post must never be read as lines, a panel's line never taken for
// HTTP), and whether a WebSocket's Host and Origin show this server's own page (a page elsewhere,
// or a name that only resolves here, must not get to write).
#include <gtest/gtest.h>

#include <string>

#include "live/LiveOrigin.h"

namespace kelvo::live {
namespace {

// One row of the sniffing table: the bytes received so far and the verdict due at that point. Name
// only labels a failure.
struct TSniffCase {
    const char* Name;
    // A std::string rather than a char pointer, so a row can hold a NUL: the "binary" row passes
    // its length of 3, without which construction would stop at the leading NUL and leave an empty
    // string, whose verdict is Undecided.
    std::string Bytes;
    TFirstBytes Expected;
};

// Undecided stands while more bytes could still complete a request line; Lines is due once none
// could. "SUB ALT" may yet become a method and a target, but "SUB ALTITUDE\n" ends its line
// without an HTTP version. A lone CR at the end still waits for its LF, while CR followed by X is
// settled. The 17-letter method is refused although the rest of its line is well formed.
const TSniffCase kSniffCases[] = {
    {"request line with CRLF", "GET /live HTTP/1.1\r\n", TFirstBytes::Http},
    {"request line with LF", "GET / HTTP/1.0\n", TFirstBytes::Http},
    {"form post", "POST / HTTP/1.1\r\nHost: x\r\n", TFirstBytes::Http},
    {"nothing yet", "", TFirstBytes::Undecided},
    {"a method's first letter", "G", TFirstBytes::Undecided},
    {"request line without its end", "GET /live HTTP/1.1", TFirstBytes::Undecided},
    {"request line before its CR's LF", "GET /live HTTP/1.1\r", TFirstBytes::Undecided},
    {"capitals and a word", "SUB ALT", TFirstBytes::Undecided},
    {"a panel's line", "sub altitude\n", TFirstBytes::Lines},
    {"a panel's first byte", "s", TFirstBytes::Lines},
    {"a shouted line", "SUB ALTITUDE\n", TFirstBytes::Lines},
    {"lower-case method", "get / HTTP/1.1\r\n", TFirstBytes::Lines},
    {"two blanks", "GET  / HTTP/1.1\r\n", TFirstBytes::Lines},
    {"another protocol", "GET / HTTP/2.0\r\n", TFirstBytes::Lines},
    {"words after the version", "GET / HTTP/1.1 x\r\n", TFirstBytes::Lines},
    {"CR not before LF", "GET / HTTP/1.1\rX", TFirstBytes::Lines},
    {"control byte in the target", std::string("GET /\x01 HTTP/1.1\r\n"), TFirstBytes::Lines},
    {"binary", std::string("\0\x01\xff", 3), TFirstBytes::Lines},
    {"a method too long to be one", "ABCDEFGHIJKLMNOPQ / HTTP/1.1\r\n", TFirstBytes::Lines},
    {"a number first", "1 2 3\n", TFirstBytes::Lines},
};

TEST(LiveFirstBytes, TellHttpFromLines) {
    for (const TSniffCase& c : kSniffCases) {
        // EXPECT, not ASSERT, so one wrong row does not hide the verdicts on the rows after it.
        EXPECT_EQ(SniffFirstBytes(c.Bytes), c.Expected) << c.Name;
    }
}

// One WebSocket request as the judge sees it: the two headers and the port the server listens on.
struct TPageCase {
    const char* Name;
    const char* Host;
    const char* Origin;  // nullptr: no Origin header
    std::uint16_t Port;
    bool Expected;
};

// A fixed machine keeps the tables independent of where the test runs. The host name has capitals
// so that the rows spelling it "cockpit-pc" prove the comparison ignores case. The Host header
// test further down uses it too.
const TMachineNames kMachine{{"192.168.1.20", "10.0.0.5", "fe80::1"}, "Cockpit-PC"};

// To pass, Host must name this machine at the listening port and Origin, if sent, must be the http
// page of that same place. A missing port counts as 80, so plain "localhost" passes on 80 and
// fails on 3012. The 70000 row listens on 4464 because 70000 - 65536 = 4464: a parser that cut the
// number to 16 bits would wrongly accept it.
const TPageCase kPageCases[] = {
    {"no Origin: not a browser", "anything:1", nullptr, 3012, true},
    {"localhost", "localhost:3012", "http://localhost:3012", 3012, true},
    {"names in any case", "LOCALHOST:3012", "http://localhost:3012", 3012, true},
    {"loopback IPv4", "127.0.0.1:3012", "http://127.0.0.1:3012", 3012, true},
    {"all of 127/8", "127.5.6.7:3012", "http://127.5.6.7:3012", 3012, true},
    {"loopback IPv6", "[::1]:3012", "http://[::1]:3012", 3012, true},
    {"IPv4-mapped loopback", "[::ffff:127.0.0.1]:3012", "http://[::ffff:127.0.0.1]:3012", 3012,
     true},
    {"an interface", "192.168.1.20:3012", "http://192.168.1.20:3012", 3012, true},
    {"an IPv6 interface", "[fe80::1]:3012", "http://[fe80::1]:3012", 3012, true},
    {"the host name", "cockpit-pc:3012", "http://cockpit-pc:3012", 3012, true},
    {"the host name on the local link", "Cockpit-PC.local:3012", "http://cockpit-pc.LOCAL:3012",
     3012, true},
    {"no port means 80", "localhost", "http://localhost", 80, true},
    {"port 80 written out", "localhost:80", "http://localhost", 80, true},
    {"no port, other listener", "localhost", "http://localhost", 3012, false},
    {"another machine's address", "192.168.1.21:3012", "http://192.168.1.21:3012", 3012, false},
    {"a name resolved here by a foreign page", "evil.example:3012", "http://evil.example:3012",
     3012, false},
    {"a foreign page asking localhost", "localhost:3012", "http://evil.example", 3012, false},
    {"another port's page", "localhost:3012", "http://localhost:3013", 3012, false},
    {"another port altogether", "localhost:3013", "http://localhost:3013", 3012, false},
    {"https", "localhost:3012", "https://localhost:3012", 3012, false},
    {"opaque origin", "localhost:3012", "null", 3012, false},
    {"empty Origin", "localhost:3012", "", 3012, false},
    {"no Host", "", "http://localhost:3012", 3012, false},
    {"a path in the Origin", "localhost:3012", "http://localhost:3012/", 3012, false},
    {"a user part", "user@localhost:3012", "http://user@localhost:3012", 3012, false},
    {"the unspecified address", "0.0.0.0:3012", "http://0.0.0.0:3012", 3012, false},
    {"a trailing dot", "localhost.:3012", "http://localhost.:3012", 3012, false},
    {"IPv4 in brackets", "[127.0.0.1]:3012", "http://[127.0.0.1]:3012", 3012, false},
    {"a port out of range", "localhost:70000", "http://localhost:70000", 4464, false},
    {"a port that is no number", "localhost:30x2", "http://localhost:30x2", 3012, false},
};

TEST(LiveLocalPage, OnlyThisServersOwnPageMayWrite) {
    for (const TPageCase& c : kPageCases) {
        // A missing Origin and an empty one both arrive as empty text, so the separate flag
        // carries the difference: the first is accepted, the second refused.
        EXPECT_EQ(IsLocalPage(c.Host, c.Origin == nullptr ? "" : c.Origin, c.Origin != nullptr,
                              c.Port, kMachine),
                  c.Expected)
            << c.Name;
    }
}

// The machine's own reading: every address it reports and its own name count as this machine
// (a reader that returned the addresses in a form the judge cannot parse would refuse them all).
TEST(LiveLocalPage, TheMachinesOwnAddressesAndNameCount) {
    const TMachineNames machine = ThisMachine();
    // With an empty list the loop below would check nothing and still pass.
    ASSERT_FALSE(machine.Addresses.empty());
    for (const std::string& address : machine.Addresses) {
        // Drops an IPv6 zone: "fe80::1%eth0" becomes "fe80::1". Without a '%', find gives npos and
        // substr keeps the whole address.
        const std::string bare = address.substr(0, address.find('%'));
        const std::string host =
            (bare.find(':') != std::string::npos ? "[" + bare + "]" : bare) + ":3012";
        // Origin is built from the same host and the port agrees, so a refusal points to the
        // address itself.
        EXPECT_TRUE(IsLocalPage(host, "http://" + host, true, 3012, machine)) << host;
    }
    // An empty name would make the Host below just ":3012".
    ASSERT_FALSE(machine.HostName.empty());
    const std::string host = machine.HostName + ":3012";
    EXPECT_TRUE(IsLocalPage(host, "http://" + host, true, 3012, machine));
}

}  // namespace
}  // namespace kelvo::live

namespace kelvo::live {
namespace {

// Every HTTP request's Host must be this machine, whatever port it names: a name that only
// resolves here (rebinding) is refused.
TEST(LiveHostHeader, NamesOfThisMachineOnly) {
    // No listening port here, since this check takes none.
    struct TCase {
        const char* Host;
        bool Expected;
    };
    // The port need not match a listener but must still be valid: 0 and 99999 are refused. Names
    // count as a whole, so "localhost.evil.example" gains nothing from its first label, and an
    // address followed by more labels is just a foreign name. Bare "::1" is refused where
    // "[::1]:3012" passes.
    const TCase cases[] = {
        {"localhost", true},
        {"LOCALHOST:3012", true},
        {"127.0.0.1:3012", true},
        {"127.8.9.10", true},
        {"[::1]:3012", true},
        {"192.168.1.20:3012", true},
        {"[fe80::1]", true},
        {"cockpit-pc:3012", true},
        {"Cockpit-PC.local", true},
        {"", false},
        {"evil.example", false},
        {"evil.example:3012", false},
        {"localhost.evil.example", false},
        {"cockpit-pc.evil.example", false},
        {"127.0.0.1.nip.io", false},
        {"192.168.1.21", false},
        {"0.0.0.0:3012", false},
        {"::1", false},
        {"user@localhost", false},
        {"localhost:0", false},
        {"localhost:99999", false},
        {"localhost/x", false},
    };
    for (const TCase& c : cases) {
        // The Host itself labels a failure, so the empty row reports with a blank label.
        EXPECT_EQ(HostIsThisMachine(c.Host, kMachine), c.Expected) << c.Host;
    }
}

}  // namespace
}  // namespace kelvo::live
