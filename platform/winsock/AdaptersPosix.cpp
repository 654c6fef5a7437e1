// Adapter records from getifaddrs (Linux).
#include <arpa/inet.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>

#include <algorithm>
#include <cstring>
#include <memory>

#include "platform/winsock/Adapters.h"

namespace kelvo::winsock {

namespace {

std::string DottedText(const sockaddr* address) {
    char text[INET_ADDRSTRLEN] = "0.0.0.0";
    if (address != nullptr && address->sa_family == AF_INET) {
        sockaddr_in in{};
        std::memcpy(&in, address, sizeof in);
        if (::inet_ntop(AF_INET, &in.sin_addr, text, sizeof text) == nullptr) {
            std::strcpy(text, "0.0.0.0");
        }
    }
    return text;
}

}  // namespace

// Groups the flat getifaddrs list, which has one entry per interface and address, by interface
// name. A failed read returns an empty list, which GetAdaptersInfo reports as ERROR_NO_DATA.
std::vector<AdapterDescription> ReadMachineAdapters() {
    std::vector<AdapterDescription> adapters;
    ifaddrs* list = nullptr;
    if (::getifaddrs(&list) != 0) {
        return adapters;
    }
    // Frees the whole list on every way out, including an exception from a string or vector
    // allocation.
    std::unique_ptr<ifaddrs, decltype(&::freeifaddrs)> guard(list, &::freeifaddrs);
    // Interfaces in the order they first appear (every interface has a link-level entry first,
    // so this is interface order), each with its IPv4 addresses in the order listed.
    for (const ifaddrs* entry = list; entry != nullptr; entry = entry->ifa_next) {
        if (entry->ifa_name == nullptr || (entry->ifa_flags & IFF_LOOPBACK) != 0) {
            continue;
        }
        auto adapter =
            std::find_if(adapters.begin(), adapters.end(),
                         [&](const AdapterDescription& a) { return a.name == entry->ifa_name; });
        if (adapter == adapters.end()) {
            adapters.push_back(AdapterDescription{entry->ifa_name, entry->ifa_name, {}});
            // push_back may have moved the elements, so the iterator is taken afresh.
            adapter = adapters.end() - 1;
        }
        if (entry->ifa_addr != nullptr && entry->ifa_addr->sa_family == AF_INET) {
            adapter->addresses.push_back(
                AdapterAddress{DottedText(entry->ifa_addr), DottedText(entry->ifa_netmask)});
        }
    }
    // Runs after the whole list is read, because an interface's IPv4 entry can come long after its
    // first one; this keeps `addresses` never empty.
    for (AdapterDescription& adapter : adapters) {
        if (adapter.addresses.empty()) {
            adapter.addresses.push_back(AdapterAddress{"0.0.0.0", "0.0.0.0"});
        }
    }
    return adapters;
}

}  // namespace kelvo::winsock
