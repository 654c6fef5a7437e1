/*
 * Builds a numbered list of network interfaces by joining a handmade loopback record to the chain
 * that GetAdaptersInfo fills in. The constructor does all the querying and counting; GetAdapter
 * then only walks the chain.
 */
#include "net/ZnIPHelper.h"

#include <cstring>
#include <new>

namespace kelvo {

namespace {

template <std::size_t N>
void SetText(char (&field)[N], const char* text) {
    // strncpy adds no terminator when the text fills the space, hence the explicit one in the last
    // place.
    std::strncpy(field, text, N - 1);
    field[N - 1] = '\0';
}

}  // namespace

TZnIPHelper::TZnIPHelper() : Loopback(std::make_unique<IP_ADAPTER_INFO>()) {
    SetText(Loopback->AdapterName, "Loopback");
    SetText(Loopback->Description, "Dummy Loopback interface");
    Loopback->DhcpEnabled = 0;
    Loopback->IpAddressList.Next = nullptr;
    SetText(Loopback->IpAddressList.IpAddress, "127.0.0.1");
    SetText(Loopback->IpAddressList.IpMask, "255.0.0.0");

    // With no buffer, this call only asks for the size. Any other outcome leaves the chain null
    // and the count at 1.
    if (winsock::GetAdaptersInfo(nullptr, &BufLen) == winsock::ERROR_BUFFER_OVERFLOW &&
        BufLen >= sizeof(IP_ADAPTER_INFO)) {
        adapterBuffer_ = std::make_unique<std::byte[]>(BufLen);
        // Zero-filled: should the second call fail (an adapter came in between), the buffer
        // reads as one adapter with empty texts and no next record.
        AdapterInfo = new (adapterBuffer_.get()) IP_ADAPTER_INFO{};
        (void)winsock::GetAdaptersInfo(AdapterInfo, &BufLen);
    }
    for (const IP_ADAPTER_INFO* adapter = AdapterInfo; adapter != nullptr;
         adapter = adapter->Next) {
        ++count_;
    }
}

TZnIPHelper::~TZnIPHelper() = default;

const IP_ADAPTER_INFO* TZnIPHelper::GetAdapter(std::int32_t index) const {
    if (index < 0 || index >= count_) {
        index = count_ - 1;
    }
    if (index == 0) {
        return Loopback.get();
    }
    const IP_ADAPTER_INFO* adapter = AdapterInfo;
    // The chain's head is entry 1, so entry 3 is two steps along.
    for (std::int32_t step = 1; step < index; ++step) {
        adapter = adapter->Next;
    }
    return adapter;
}

}  // namespace kelvo
