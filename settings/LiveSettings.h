// The live port's settings: section [LIVE] of the settings file (whether the port runs, its port,
// whether clients may write and, if so, from which networks and into which offsets), and the
// address to listen on from [NETWORK] LISTEN.
//
//   [LIVE]
//   ENABLE=Y                          Y runs the live port (the default), anything else does not
//   PORT=3012                         1 to 65535 (the default 3012)
//   WRITE=N                           Y lets clients write (the default N: read only)
//   WRITEFROM=127.0.0.0/8, ::1        addresses or address/prefix pairs writes may come from
//   WRITABLE=0x0330:2, 0x07CC:2       OFFSET:LENGTH ranges writes may touch (the default: none)
//
// Writing is allowed only as far as all three say so: WRITE=Y, the client's address inside one
// WRITEFROM range, and the whole write inside one WRITABLE range. A setting that cannot be read
// never allows more: a bad entry of a list is left out (the rest of the list stays), a key that is
// there but empty is an empty list, and each such thing is described in Problems for the log.
//
// ReadLiveSettings reads the file afresh at every call and is called from the main thread, as
// every access to the settings file is. The parsing and matching functions are pure and may be
// called from any thread (the live port's io thread asks AddressAllowed and WritableRange).
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kelvo {

inline constexpr const char* kLiveSection = "LIVE";
inline constexpr std::uint16_t kLiveDefaultPort = 3012;
inline constexpr const char* kLiveDefaultWriteFrom = "127.0.0.0/8";
inline constexpr const char* kDefaultListenAddress = "0.0.0.0";

// An IPv4 address (its four bytes first, the rest zero) or an IPv6 address.
struct TIpAddress {
    bool V6 = false;
    std::array<std::uint8_t, 16> Bytes{};
    bool operator==(const TIpAddress&) const = default;
};

// Dotted IPv4 text (four decimal numbers 0 to 255; a leading zero, which some readers take for
// octal, is refused) or IPv6 text (RFC 4291: eight groups, one "::", a dotted IPv4 tail). An
// IPv4-mapped IPv6 address ("::ffff:192.168.1.20") gives the IPv4 address, as that is the client
// a dual-stack socket reports that way. Nothing when the text is neither; no blanks, no zone.
std::optional<TIpAddress> ParseIpAddress(std::string_view text);

// A network: an address and how many of its leading bits count. IPv4 and IPv6 ranges are apart:
// an IPv6 range (even "::/0") never holds an IPv4 client, mapped or not; a range written as an
// IPv4-mapped IPv6 network of prefix 96 or more is read as the IPv4 range it names.
struct TAddressRange {
    TIpAddress Network;             // with the bits past the prefix cleared
    std::uint8_t PrefixLength = 0;  // 0 to 32 for IPv4, 0 to 128 for IPv6

    bool Contains(const TIpAddress& address) const;
    // The address as text (ParseIpAddress's syntax); false for text that is no address.
    bool Contains(std::string_view address) const;
    bool operator==(const TAddressRange&) const = default;
};

// The range as "address/prefix", IPv6 in its short form ("192.168.1.0/24", "fe80::/10").
std::string FormatAddressRange(const TAddressRange& range);

// A run of offsets of the simulator's memory: [Offset, Offset + Length), never past 2^32.
struct TOffsetRange {
    std::uint32_t Offset = 0;
    std::uint32_t Length = 0;  // at least 1

    std::uint64_t End() const { return std::uint64_t{Offset} + Length; }
    bool operator==(const TOffsetRange&) const = default;
};

// A comma-separated list of addresses ("::1": that address alone) and address/prefix pairs
// ("192.168.1.0/24"; bits past the prefix are ignored), blanks around entries allowed. Empty
// entries are passed over; a bad one (no address, a prefix that is not a number or longer than
// the address) is left out and described in `problems`.
std::vector<TAddressRange> ParseAddressRanges(std::string_view text,
                                              std::vector<std::string>& problems);

// A comma-separated list of OFFSET:LENGTH pairs, blanks allowed around entries and numbers. Both
// in the panel protocol's integer syntax (StrToInt: decimal, or hexadecimal after "0x", "$" or
// "x"); a hexadecimal offset may use all 32 bits, a '-' is refused. Empty entries are passed
// over; a bad one (a number that is not one, a length below 1, a range past 2^32) is left out and
// described in `problems`. Ranges are kept as written: neither merged nor sorted.
std::vector<TOffsetRange> ParseOffsetRanges(std::string_view text,
                                            std::vector<std::string>& problems);

// Whether the whole of [offset, offset + length) lies inside one of the ranges. A write that runs
// over the end of one range into the next, even an adjacent one, is refused: each range is a
// value the owner allowed, and a write across two is no write of either (list one range that
// covers both to allow it). A length of 0 is never writable. Computed in 64 bits: no sum wraps.
bool WritableRange(const std::vector<TOffsetRange>& ranges, std::uint64_t offset,
                   std::uint64_t length);

// Whether the client at `address` (ParseIpAddress's syntax; an IPv6 zone such as "%eth0" is
// ignored) is inside one of the ranges. Text that is no address is never allowed.
bool AddressAllowed(const std::vector<TAddressRange>& ranges, std::string_view address);

// The live port's settings as read, with what could not be read described in Problems (each a
// line for the log, naming the key).
struct TLiveSettings {
    bool Enable = true;
    std::uint16_t Port = kLiveDefaultPort;
    bool Write = false;
    std::vector<TAddressRange> WriteFrom;  // the default: 127.0.0.0/8
    std::vector<TOffsetRange> Writable;    // the default: none
    std::string Listen = kDefaultListenAddress;
    std::vector<std::string> Problems;
};

// Reads [LIVE] and [NETWORK] LISTEN from the settings file at `path`; a missing file, section or
// key gives the defaults above. Values are trimmed; ENABLE and WRITE are on only for "Y", in
// either case ("y" too), and a value other than Y or N is a Problem. A PORT that is not a decimal
// number from 1 to 65535 gives 3012 and a Problem. LISTEN is taken as written (trimmed, the
// default when empty); the live port's start reports an address it cannot listen on.
// Main thread.
TLiveSettings ReadLiveSettings(const std::string& path);

}  // namespace kelvo
