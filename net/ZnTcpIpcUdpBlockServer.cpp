#include "net/ZnTcpIpcUdpBlockServer.h"

#include <cstring>

#include "platform/core/SysUtils.h"

namespace kelvo {

namespace {

constexpr int kListenBacklog = 5;

// Bounded by the field's size, so a field filled to its last byte without a NUL is still read
// correctly.
std::string FieldText(const char* field, std::size_t size) {
    return std::string(field, ::strnlen(field, size));
}

// The address/mask pairs of one entry of the snapshot, in its order.
void FillAddresses(const IP_ADAPTER_INFO& adapter, TAddrMaskList& list) {
    list.Clear();
    for (const IP_ADDR_STRING* entry = &adapter.IpAddressList; entry != nullptr;
         entry = entry->Next) {
        auto pair = std::make_unique<TAddrMask>();
        pair->Address = FieldText(entry->IpAddress, sizeof entry->IpAddress);
        pair->Mask = FieldText(entry->IpMask, sizeof entry->IpMask);
        list.Add(std::move(pair));
    }
}

}  // namespace

TZnBlockServer::TZnBlockServer(TZnBaseThread* owner)
    : TZnIpSocket(owner), IPHelper(std::make_unique<TZnIPHelper>()) {}

TZnBlockServer::~TZnBlockServer() {
    IPHelper.reset();
}

std::int32_t TZnBlockServer::InterfaceCount() const {
    return IPHelper->Count();
}

void TZnBlockServer::GetInterfaceAddresses(std::int32_t index, TAddrMaskList& list) const {
    if (index < 0 || index >= InterfaceCount()) {
        throw Exception("Illegal interface index: " + IntToStr(index) +
                        ", max known interfaces: " + IntToStr(InterfaceCount()));
    }
    FillAddresses(*IPHelper->GetAdapter(index), list);
}

bool TZnBlockServer::IsInterfaceAddress(const std::string& text) const {
    TAddrMaskList list;
    for (std::int32_t index = 0; index < InterfaceCount(); ++index) {
        GetInterfaceAddresses(index, list);
        for (std::int32_t entry = 0; entry < list.Count(); ++entry) {
            if (text == list.Items(entry)->Address) {
                return true;
            }
        }
    }
    return false;
}

void TZnBlockServer::Listen() {
    if (PortText == "<unset>") {
        throw Exception("Server-port not set");
    }
    // A socket that already exists is reused and skips the preparation, which is done once,
    // between creation and bind.
    if (Handle == INVALID_SOCKET) {
        Handle = winsock::socket(AF_INET, SOCK_STREAM, 0);
        if (Handle == INVALID_SOCKET) {
            throw Exception(GetErrorText());
        }
        winsock::PrepareListeningSocket(Handle);
    }
    if (winsock::bind(Handle, reinterpret_cast<const sockaddr*>(&SockAddr),
                      static_cast<int>(sizeof SockAddr)) != 0) {
        throw Exception(GetErrorText());
    }
    if (winsock::listen(Handle, kListenBacklog) != 0) {
        throw Exception(GetErrorText());
    }
    // Set last, so a failed bind or listen does not mark the server as listening.
    Connected = true;
}

void TZnBlockServer::SetActive(bool active) {
    // Asking for the current state does nothing, so a second activation does not bind again.
    if (active == Connected) {
        return;
    }
    if (active) {
        Listen();
    } else {
        Disconnect();
    }
}

SOCKET TZnBlockServer::Accept() {
    sockaddr_in peer{};
    int length = static_cast<int>(sizeof peer);
    return winsock::accept(Handle, reinterpret_cast<sockaddr*>(&peer), &length);
}

std::string TZnBlockServer::GetPort() {
    // The port is taken from SockAddr, converted from network byte order, only with an open socket
    // and a specific address; otherwise the configured text is returned.
    if (Handle != INVALID_SOCKET && SockAddr.sin_addr.s_addr != 0) {
        return IntToStr(ntohs(SockAddr.sin_port));
    }
    return PortText;
}

void TZnBlockServer::SetPort(const std::string& text) {
    // Noted before the base setter runs, so the choice to listen again rests on the state at the
    // time of the call.
    const bool wasListening = Connected;
    TZnIpSocket::SetPort(text);
    if (wasListening) {
        Listen();
    }
}

std::string TZnBlockServer::GetAddress() {
    if (Handle == INVALID_SOCKET) {
        return AddressText;
    }
    // An all-zero address means every interface and names none, so the local host's address is
    // reported instead.
    if (SockAddr.sin_addr.s_addr != 0) {
        return winsock::inet_ntoa(SockAddr.sin_addr);
    }
    return GetLocalAddress();
}

void TZnBlockServer::SetAddress(const std::string& text) {
    if (!IsInterfaceAddress(text)) {
        throw Exception(text + " is not a valid interface address");
    }
    const bool wasListening = Connected;
    TZnIpSocket::SetAddress(text);
    if (wasListening) {
        Listen();
    }
}

std::vector<std::string> InterfaceAddresses() {
    const TZnIPHelper snapshot;
    std::vector<std::string> addresses;
    TAddrMaskList list;
    for (std::int32_t index = 0; index < snapshot.Count(); ++index) {
        FillAddresses(*snapshot.GetAdapter(index), list);
        for (std::int32_t entry = 0; entry < list.Count(); ++entry) {
            const std::string& address = list.Items(entry)->Address;
            if (address != "0.0.0.0" && !address.empty()) {
                addresses.push_back(address);
            }
        }
    }
    return addresses;
}

}  // namespace kelvo
