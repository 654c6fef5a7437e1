// The machine's adapters on Windows, read with the system's own GetAdaptersInfo and handed on as
// the layer's records (whose address texts are plain arrays, as the network library reads them).
#include "platform/winsock/Adapters.h"

#include <iphlpapi.h>
#include <winsock2.h>

#include <memory>

namespace kelvo::winsock {

std::vector<AdapterDescription> ReadMachineAdapters() {
    std::vector<AdapterDescription> adapters;
    ULONG size = 0;
    std::unique_ptr<unsigned char[]> buffer;
    // The list can grow between the size query and the read; a few tries settle it.
    for (int attempt = 0; attempt < 4; ++attempt) {
        auto* first = reinterpret_cast<::IP_ADAPTER_INFO*>(buffer.get());
        const ULONG rc = ::GetAdaptersInfo(first, &size);
        if (rc == ERROR_BUFFER_OVERFLOW) {
            buffer = std::make_unique<unsigned char[]>(size);
            continue;
        }
        if (rc != ERROR_SUCCESS) {
            return adapters;  // ERROR_NO_DATA: no adapter at all
        }
        for (const ::IP_ADAPTER_INFO* adapter = first; adapter != nullptr;
             adapter = adapter->Next) {
            AdapterDescription description{adapter->AdapterName, adapter->Description, {}};
            for (const ::IP_ADDR_STRING* address = &adapter->IpAddressList; address != nullptr;
                 address = address->Next) {
                description.addresses.push_back(
                    AdapterAddress{address->IpAddress.String, address->IpMask.String});
            }
            if (description.addresses.empty()) {
                description.addresses.push_back(AdapterAddress{"0.0.0.0", "0.0.0.0"});
            }
            adapters.push_back(std::move(description));
        }
        return adapters;
    }
    return adapters;
}

}  // namespace kelvo::winsock
