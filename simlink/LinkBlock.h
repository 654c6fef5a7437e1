// The request block in the link's shared memory: the wire format both sides of the link read and
// write, byte for byte. The link (FPCuser) builds it; the simulator stand-in serves it. Kept in one
// place so that the two can never drift apart.
//
// Records lie end to end from the block's first byte, without padding or alignment; every integer
// field is 32-bit little-endian. A 32-bit zero ends the block (a marker whose lowest byte is zero
// ends the walk).
//   read  (marker 1): marker, offset, size n, destination (32 bits), then n bytes of data
//   write (marker 2): marker, offset, size n, then the n bytes to write
#pragma once

#include <cstdint>

namespace kelvo::linkblock {

// The registered message's name, and the first part of the shared memory's name.
inline constexpr char kIpcName[] = "FsasmLib:IPC";

// Size of the shared memory, and the part of it that records and terminator may use.
inline constexpr std::uint32_t kMappingSize = 0x8000;
inline constexpr std::uint32_t kCapacity = 0x7F00;

inline constexpr std::uint32_t kReadMarker = 1;
inline constexpr std::uint32_t kWriteMarker = 2;
inline constexpr std::uint32_t kReadHeader = 16;
inline constexpr std::uint32_t kWriteHeader = 12;
inline constexpr std::uint32_t kTerminator = 4;

// Field positions inside a record's header.
inline constexpr std::uint32_t kMarkerAt = 0;
inline constexpr std::uint32_t kOffsetAt = 4;
inline constexpr std::uint32_t kSizeAt = 8;
inline constexpr std::uint32_t kDestinationAt = 12;

// Whether a marker ends the walk: only its lowest byte is looked at.
constexpr bool EndsBlock(std::uint32_t marker) {
    return (marker & 0xFF) == 0;
}

// Header length of a record by its marker; 0 for a marker that is neither a read nor a write.
constexpr std::uint32_t HeaderLength(std::uint32_t marker) {
    return marker == kReadMarker ? kReadHeader : marker == kWriteMarker ? kWriteHeader : 0;
}

inline std::uint32_t LoadLE32(const std::uint8_t* at) {
    return std::uint32_t{at[0]} | std::uint32_t{at[1]} << 8 | std::uint32_t{at[2]} << 16 |
           std::uint32_t{at[3]} << 24;
}

inline void StoreLE32(std::uint8_t* at, std::uint32_t value) {
    at[0] = static_cast<std::uint8_t>(value);
    at[1] = static_cast<std::uint8_t>(value >> 8);
    at[2] = static_cast<std::uint8_t>(value >> 16);
    at[3] = static_cast<std::uint8_t>(value >> 24);
}

static_assert(kCapacity + 256 == kMappingSize, "the last 256 bytes are never used");
static_assert(kReadHeader == kDestinationAt + 4 && kWriteHeader == kSizeAt + 4);

}  // namespace kelvo::linkblock
