// A snapshot of the machine's network interfaces, taken once, with a built-in loopback entry in
// front of the adapters.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>

#include "platform/winsock/Adapters.h"

namespace kelvo {

using winsock::IP_ADAPTER_INFO;
using winsock::IP_ADDR_STRING;

// Entry 0 is the loopback entry ("127.0.0.1" / "255.0.0.0"); entries 1 .. Count()-1 are the
// machine's adapters in the platform's order, as they were when the object was made (the snapshot
// is never refreshed). Read-only after construction; used by one thread at a time.
class TZnIPHelper {
  public:
    // Takes the snapshot; raises nothing. Without readable adapters only the loopback entry is
    // there.
    TZnIPHelper();
    ~TZnIPHelper();

    TZnIPHelper(const TZnIPHelper&) = delete;
    TZnIPHelper& operator=(const TZnIPHelper&) = delete;

    // The number of entries, at least 1.
    std::int32_t Count() const { return count_; }

    // Entry `index`; an index outside 0 .. Count()-1 gives the last entry. The record lives as
    // long as this object.
    const IP_ADAPTER_INFO* GetAdapter(std::int32_t index) const;

  private:
    std::unique_ptr<std::byte[]> adapterBuffer_;  // storage of the AdapterInfo chain
    IP_ADAPTER_INFO* AdapterInfo = nullptr;
    std::uint32_t BufLen = 0;
    std::int32_t count_ = 1;
    std::unique_ptr<IP_ADAPTER_INFO> Loopback;
};

}  // namespace kelvo
