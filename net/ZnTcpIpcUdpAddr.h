// Address/mask pairs of a network interface, and the local host's address.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "platform/core/SysUtils.h"

namespace kelvo {

// A list index outside the list.
class EListError : public Exception {
  public:
    using Exception::Exception;
};

// One address of an interface with its network mask, both dotted texts.
struct TAddrMask {
    std::string Address;
    std::string Mask;
};

// The address/mask pairs of one interface, in the interface's order. Owns its records: a record
// that is deleted (one by one, by Clear, or with the list) is freed; an extracted one is handed
// back to the caller. Used by one thread at a time.
class TAddrMaskList {
  public:
    // Takes the record over; its index.
    std::int32_t Add(std::unique_ptr<TAddrMask> item);
    // The record at `index`; raises EListError outside 0 .. Count()-1.
    TAddrMask* Items(std::int32_t index) const;
    std::int32_t Count() const;
    void Delete(std::int32_t index);
    // Removes the record at `index` from the list without freeing it.
    std::unique_ptr<TAddrMask> Extract(std::int32_t index);
    void Clear();

  private:
    void CheckIndex(std::int32_t index) const;

    std::vector<std::unique_ptr<TAddrMask>> items_;
};

// The local host's first IPv4 address as a dotted text; "<NLF>" when the host name cannot be
// read, an empty text when the name does not resolve. Any thread.
std::string GetLocalAddress();

}  // namespace kelvo
