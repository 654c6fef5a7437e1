// Frames on a window's socket (SOCK_SEQPACKET, so one frame per send). Both ends run on the same
// machine and build, so the structures travel in native layout.
//
// On connect the host sends one Hello. Every Message then gets at most one Answer that repeats the
// message's sequence number, so a client that gave up on a message can drop its late answer.
#pragma once

#include <cstdint>

namespace kelvo::ipcwire {

inline constexpr std::uint64_t kHelloMagic = 0x314E5720564C454BULL;  // "KELV WN1"

struct Hello {
    std::uint64_t magic;
    std::uint64_t hostPid;
};

struct Message {
    std::uint64_t sequence;
    std::uint32_t message;
    std::uint32_t reserved;
    std::uint64_t wParam;
    std::int64_t lParam;
};

struct Answer {
    std::uint64_t sequence;
    std::int64_t result;
};

static_assert(sizeof(Hello) == 16);
static_assert(sizeof(Message) == 32);
static_assert(sizeof(Answer) == 16);

}  // namespace kelvo::ipcwire
