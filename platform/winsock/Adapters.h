// The machine's network adapters as the adapter-info records of the IP helper interface: one
// record per adapter, each with a chain of IPv4 address/mask texts. Filled from getifaddrs (on
// Windows from the system's GetAdaptersInfo).
//
// Only the members the network library reads are present. The loopback interface is not listed
// (the library keeps its own loopback entry), and an adapter without an IPv4 address has one
// entry "0.0.0.0" / "0.0.0.0", as the IP helper lists a disconnected adapter.
//
// Safe from any thread.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace kelvo::winsock {

// A Windows unit that has the system's headers already has these as macros of the same values.
#if !defined(_WIN32) || !defined(ERROR_SUCCESS)
inline constexpr std::uint32_t ERROR_SUCCESS = 0;
inline constexpr std::uint32_t ERROR_INVALID_PARAMETER = 87;
inline constexpr std::uint32_t ERROR_BUFFER_OVERFLOW = 111;
inline constexpr std::uint32_t ERROR_NO_DATA = 232;
#endif

inline constexpr std::size_t kAdapterNameSize = 260;
inline constexpr std::size_t kAdapterDescriptionSize = 132;
inline constexpr std::size_t kAddressTextSize = 16;

// One IPv4 address of an adapter: dotted texts, NUL-terminated.
struct IP_ADDR_STRING {
    IP_ADDR_STRING* Next;  // next address of the same adapter, or null
    char IpAddress[kAddressTextSize];
    char IpMask[kAddressTextSize];
};

struct IP_ADAPTER_INFO {
    IP_ADAPTER_INFO* Next;  // next adapter, or null
    char AdapterName[kAdapterNameSize];
    char Description[kAdapterDescriptionSize];
    std::uint32_t DhcpEnabled;
    IP_ADDR_STRING IpAddressList;  // the first address; the rest hang off its Next
};

// Fills the buffer at `adapterInfo` (`*bufLen` bytes, aligned for the records) with one record per
// adapter, chained in the machine's order; the records and their address chains all lie inside
// the buffer. Returns ERROR_SUCCESS; ERROR_BUFFER_OVERFLOW with `*bufLen` set to the size needed
// when the buffer is missing or too small (nothing is written then); ERROR_NO_DATA when the
// machine has no adapter (or the list cannot be read); ERROR_INVALID_PARAMETER when `bufLen` is
// null.
std::uint32_t GetAdaptersInfo(IP_ADAPTER_INFO* adapterInfo, std::uint32_t* bufLen);

// An adapter as the layer reads it from the machine.
struct AdapterAddress {
    std::string address;
    std::string mask;
};
struct AdapterDescription {
    std::string name;
    std::string description;
    std::vector<AdapterAddress> addresses;  // never empty
};

// The machine's adapters in interface order, loopback left out.
std::vector<AdapterDescription> ReadMachineAdapters();

// Lets tests give GetAdaptersInfo a list of their own (called once per GetAdaptersInfo call); an
// empty function goes back to the machine's list.
void SetAdapterSourceForTesting(std::function<std::vector<AdapterDescription>()> source);

}  // namespace kelvo::winsock
