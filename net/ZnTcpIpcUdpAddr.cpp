/*
 * Keeps an owning, bounds-checked list of address records and looks up the local host's own
 * address. Items, Delete and Extract go through CheckIndex before they touch the vector, so a bad
 * index raises and leaves the list unchanged.
 */
#include "net/ZnTcpIpcUdpAddr.h"

#include <cstring>

#include "platform/winsock/WinSock.h"

namespace kelvo {

namespace {

constexpr int kHostNameBufferSize = 200;

}  // namespace

std::int32_t TAddrMaskList::Add(std::unique_ptr<TAddrMask> item) {
    items_.push_back(std::move(item));
    return static_cast<std::int32_t>(items_.size() - 1);
}

TAddrMask* TAddrMaskList::Items(std::int32_t index) const {
    CheckIndex(index);
    return items_[static_cast<std::size_t>(index)].get();
}

std::int32_t TAddrMaskList::Count() const {
    return static_cast<std::int32_t>(items_.size());
}

void TAddrMaskList::Delete(std::int32_t index) {
    CheckIndex(index);
    // Later records move down by one, so indexes held by a caller shift.
    items_.erase(items_.begin() + index);
}

std::unique_ptr<TAddrMask> TAddrMaskList::Extract(std::int32_t index) {
    CheckIndex(index);
    // Ownership moves out first; the erase then destroys only an empty pointer.
    std::unique_ptr<TAddrMask> item = std::move(items_[static_cast<std::size_t>(index)]);
    items_.erase(items_.begin() + index);
    return item;
}

void TAddrMaskList::Clear() {
    items_.clear();
}

void TAddrMaskList::CheckIndex(std::int32_t index) const {
    // An empty list refuses every index, 0 included.
    if (index < 0 || index >= Count()) {
        throw EListError("List index out of bounds (" + IntToStr(index) + ")");
    }
}

std::string GetLocalAddress() {
    char name[kHostNameBufferSize] = {};
    if (winsock::gethostname(name, kHostNameBufferSize) == SOCKET_ERROR) {
        return "<NLF>";
    }
    const hostent* host = winsock::gethostbyname(name);
    if (host == nullptr || host->h_addr_list == nullptr || host->h_addr_list[0] == nullptr) {
        return "";
    }
    in_addr first{};
    // The host entry holds raw address bytes behind a char pointer, so they are copied rather than
    // read through a cast.
    std::memcpy(&first, host->h_addr_list[0], sizeof first);
    return winsock::inet_ntoa(first);
}

}  // namespace kelvo
