#include "live/LiveOrigin.h"

// Boost 1.74's Asio uses std::exchange without including its header.
#include <utility>

#include <boost/asio/ip/address.hpp>
#include <boost/asio/ip/host_name.hpp>

#include <algorithm>
#include <cctype>
#include <optional>

#include "live/LiveHost.h"

namespace kelvo::live {

namespace {

namespace ip = boost::asio::ip;

// Methods are short upper-case tokens; a longer run of capitals is a lines client shouting.
constexpr std::size_t kMethodLimit = 16;
constexpr std::string_view kVersionPrefix = "HTTP/1.";

bool IsUpper(char c) {
    return c >= 'A' && c <= 'Z';
}

// A visible character of a request target (no blank, no control character).
bool IsTargetChar(char c) {
    const auto byte = static_cast<unsigned char>(c);
    return byte > 0x20 && byte != 0x7f;
}

std::string Lower(std::string_view text) {
    std::string result(text);
    std::transform(result.begin(), result.end(), result.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return result;
}

bool EqualNoCase(std::string_view a, std::string_view b) {
    return a.size() == b.size() && Lower(a) == Lower(b);
}

struct TAuthority {
    std::string Name;  // without the brackets of an IPv6 address
    bool Bracketed = false;
    std::uint16_t Port = 80;
};

// "name", "name:port", "[v6]" or "[v6]:port"; nothing else (no user part, no path, an IPv6 address
// only in brackets, a port of digits in 1..65535).
std::optional<TAuthority> ParseAuthority(std::string_view text) {
    TAuthority result;
    std::string_view rest;
    if (!text.empty() && text.front() == '[') {
        const auto close = text.find(']');
        if (close == std::string_view::npos || close == 1) {
            return std::nullopt;
        }
        result.Name = std::string(text.substr(1, close - 1));
        result.Bracketed = true;
        rest = text.substr(close + 1);
    } else {
        const auto colon = text.find(':');
        result.Name = std::string(text.substr(0, colon));
        rest = colon == std::string_view::npos ? std::string_view{} : text.substr(colon);
    }
    if (result.Name.empty() || result.Name.find_first_of("/@?# \t") != std::string::npos) {
        return std::nullopt;
    }
    if (rest.empty()) {
        return result;
    }
    if (rest.front() != ':' || rest.size() < 2 || rest.size() > 6) {
        return std::nullopt;
    }
    unsigned port = 0;
    for (const char c : rest.substr(1)) {
        if (c < '0' || c > '9') {
            return std::nullopt;
        }
        port = port * 10 + static_cast<unsigned>(c - '0');
    }
    if (port == 0 || port > 65535) {
        return std::nullopt;
    }
    result.Port = static_cast<std::uint16_t>(port);
    return result;
}

// An address as one form for comparing: IPv4-mapped IPv6 as IPv4, no IPv6 scope.
std::optional<ip::address> ParseAddress(const std::string& text) {
    boost::system::error_code ec;
    // A scoped link-local address ("fe80::1%eth0") names the same interface address as without.
    ip::address address = ip::make_address(text.substr(0, text.find('%')), ec);
    if (ec) {
        return std::nullopt;
    }
    if (address.is_v6()) {
        const ip::address_v6 v6 = address.to_v6();
        if (v6.is_v4_mapped()) {
            return ip::address(ip::make_address_v4(ip::v4_mapped, v6));
        }
        return ip::address(ip::address_v6(v6.to_bytes()));
    }
    return address;
}

bool AuthorityIsThisMachine(const TAuthority& authority, const TMachineNames& machine) {
    const std::string name = Lower(authority.Name);
    if (!authority.Bracketed && name == "localhost") {
        return true;
    }
    const std::optional<ip::address> address = ParseAddress(name);
    // Brackets hold an IPv6 address and nothing else (without them a name has no colon, so it is
    // never an IPv6 address).
    if (authority.Bracketed) {
        boost::system::error_code ec;
        ip::make_address_v6(name.substr(0, name.find('%')), ec);
        if (ec) {
            return false;
        }
    }
    if (address) {
        if (address->is_loopback()) {
            return true;
        }
        if (address->is_unspecified()) {
            return false;
        }
        return std::any_of(machine.Addresses.begin(), machine.Addresses.end(),
                           [&](const std::string& own) { return ParseAddress(own) == address; });
    }
    if (machine.HostName.empty()) {
        return false;
    }
    return EqualNoCase(name, machine.HostName) || EqualNoCase(name, machine.HostName + ".local");
}

}  // namespace

TFirstBytes SniffFirstBytes(std::string_view bytes) {
    std::size_t at = 0;
    const auto atEnd = [&] { return at == bytes.size(); };
    while (!atEnd() && IsUpper(bytes[at])) {
        if (++at > kMethodLimit) {
            return TFirstBytes::Lines;
        }
    }
    if (atEnd()) {
        return TFirstBytes::Undecided;
    }
    if (at == 0 || bytes[at] != ' ') {
        return TFirstBytes::Lines;
    }
    ++at;
    const std::size_t targetStart = at;
    while (!atEnd() && IsTargetChar(bytes[at])) {
        ++at;
    }
    if (atEnd()) {
        return TFirstBytes::Undecided;
    }
    if (at == targetStart || bytes[at] != ' ') {
        return TFirstBytes::Lines;
    }
    ++at;
    for (const char expected : kVersionPrefix) {
        if (atEnd()) {
            return TFirstBytes::Undecided;
        }
        if (bytes[at++] != expected) {
            return TFirstBytes::Lines;
        }
    }
    if (atEnd()) {
        return TFirstBytes::Undecided;
    }
    if (bytes[at] < '0' || bytes[at] > '9') {
        return TFirstBytes::Lines;
    }
    ++at;
    if (!atEnd() && bytes[at] == '\r') {
        ++at;
    }
    if (atEnd()) {
        return TFirstBytes::Undecided;
    }
    return bytes[at] == '\n' ? TFirstBytes::Http : TFirstBytes::Lines;
}

TMachineNames ThisMachine() {
    TMachineNames names;
    names.Addresses = MachineAddresses();
    boost::system::error_code ec;
    names.HostName = ip::host_name(ec);
    if (ec) {
        names.HostName.clear();
    }
    return names;
}

bool HostIsThisMachine(std::string_view host, const TMachineNames& machine) {
    const std::optional<TAuthority> authority = ParseAuthority(host);
    return authority && AuthorityIsThisMachine(*authority, machine);
}

bool IsLocalPage(std::string_view host, std::string_view origin, bool hasOrigin,
                 std::uint16_t listenPort, const TMachineNames& machine) {
    if (!hasOrigin) {
        return true;
    }
    constexpr std::string_view kScheme = "http://";
    if (origin.size() <= kScheme.size() ||
        !EqualNoCase(origin.substr(0, kScheme.size()), kScheme)) {
        return false;
    }
    const std::optional<TAuthority> fromOrigin = ParseAuthority(origin.substr(kScheme.size()));
    const std::optional<TAuthority> fromHost = ParseAuthority(host);
    if (!fromOrigin || !fromHost) {
        return false;
    }
    // The page must have been loaded from the very address the socket was asked for: a page
    // elsewhere that names this machine in its request still shows its own Origin.
    if (!EqualNoCase(fromOrigin->Name, fromHost->Name) ||
        fromOrigin->Bracketed != fromHost->Bracketed || fromOrigin->Port != fromHost->Port) {
        return false;
    }
    return fromHost->Port == listenPort && AuthorityIsThisMachine(*fromHost, machine);
}

}  // namespace kelvo::live
