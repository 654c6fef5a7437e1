// The adapter records of GetAdaptersInfo, built from the adapter list of the platform (or of a
// test), the same on every platform.
#include <algorithm>
#include <cstring>
#include <mutex>
#include <new>

#include "platform/winsock/Adapters.h"

namespace kelvo::winsock {

namespace {

// Guards adapterSource only; it is held just long enough to copy or replace the function, not
// while the function runs.
std::mutex sourceMutex;
std::function<std::vector<AdapterDescription>()> adapterSource;

// Copies `text` into a fixed field, cut to fit and always NUL-terminated.
template <std::size_t N>
void CopyText(char (&field)[N], const std::string& text) {
    const std::size_t length = std::min(text.size(), N - 1);
    std::memcpy(field, text.data(), length);
    field[length] = '\0';
}

// Copies the source under the lock and calls the copy after releasing it, so a slow source holds
// up nobody and one that itself calls SetAdapterSourceForTesting does not deadlock on the
// non-recursive mutex.
std::vector<AdapterDescription> CurrentAdapters() {
    std::function<std::vector<AdapterDescription>()> source;
    {
        std::lock_guard guard(sourceMutex);
        source = adapterSource;
    }
    return source ? source() : ReadMachineAdapters();
}

}  // namespace

void SetAdapterSourceForTesting(std::function<std::vector<AdapterDescription>()> source) {
    std::lock_guard guard(sourceMutex);
    adapterSource = std::move(source);
}

std::uint32_t GetAdaptersInfo(IP_ADAPTER_INFO* adapterInfo, std::uint32_t* bufLen) {
    if (bufLen == nullptr) {
        return ERROR_INVALID_PARAMETER;
    }
    // Sizing and filling both use this one snapshot, so they agree within a call. A later call
    // takes a new one, so a caller that asked for the size first can still get
    // ERROR_BUFFER_OVERFLOW again if the list grew.
    std::vector<AdapterDescription> adapters = CurrentAdapters();
    if (adapters.empty()) {
        return ERROR_NO_DATA;
    }
    // Adapter records first, then the address entries beyond each adapter's first one.
    std::size_t extraAddresses = 0;
    for (const AdapterDescription& adapter : adapters) {
        if (adapter.addresses.size() > 1) {
            extraAddresses += adapter.addresses.size() - 1;
        }
    }
    // With 8-byte pointers a record takes 448 bytes and an address entry 40, so two adapters with
    // one and three addresses need 2 * 448 + 2 * 40 = 976.
    const std::size_t needed =
        adapters.size() * sizeof(IP_ADAPTER_INFO) + extraAddresses * sizeof(IP_ADDR_STRING);
    if (adapterInfo == nullptr || *bufLen < needed) {
        *bufLen = static_cast<std::uint32_t>(needed);
        return ERROR_BUFFER_OVERFLOW;
    }

    auto* base = reinterpret_cast<unsigned char*>(adapterInfo);
    std::memset(base, 0, needed);
    // Next free slot for an address entry; it starts right behind the last record and moves on
    // across all adapters.
    unsigned char* extra = base + adapters.size() * sizeof(IP_ADAPTER_INFO);
    IP_ADAPTER_INFO* previous = nullptr;
    for (std::size_t i = 0; i < adapters.size(); ++i) {
        const AdapterDescription& adapter = adapters[i];
        auto* record = new (base + i * sizeof(IP_ADAPTER_INFO)) IP_ADAPTER_INFO{};
        if (previous != nullptr) {
            previous->Next = record;
        }
        previous = record;
        CopyText(record->AdapterName, adapter.name);
        CopyText(record->Description, adapter.description);
        // While this is null the address goes into the entry embedded in the record; each later
        // one takes a slot from `extra`, which is why only size() - 1 entries per adapter were
        // counted above.
        IP_ADDR_STRING* last = nullptr;
        for (const AdapterAddress& address : adapter.addresses) {
            IP_ADDR_STRING* entry = &record->IpAddressList;
            if (last != nullptr) {
                entry = new (extra) IP_ADDR_STRING{};
                extra += sizeof(IP_ADDR_STRING);
                last->Next = entry;
            }
            CopyText(entry->IpAddress, address.address);
            CopyText(entry->IpMask, address.mask);
            last = entry;
        }
        // Reached only for an adapter whose address list is empty, which a test source may supply.
        if (last == nullptr) {
            CopyText(record->IpAddressList.IpAddress, "0.0.0.0");
            CopyText(record->IpAddressList.IpMask, "0.0.0.0");
        }
    }
    return ERROR_SUCCESS;
}

}  // namespace kelvo::winsock
