// The link's version check by window class, kind word and requested kind: one table for the
// Linux and the Windows suites, since the rule is the same on both.
#pragma once

#include <cstdint>

#include "simlink/FPCuser.h"

namespace kelvo::test {

struct LinkOpenCase {
    const char* className;
    std::uint32_t version;
    std::uint32_t kindWord;
    std::uint32_t requestedKind;
    std::uint32_t expectedCode;
};

inline constexpr LinkOpenCase kLinkOpenCases[] = {
    {"UIPCMAIN", 0x19980004, 0xFADE0001, 0, kLinkVersionRejected},
    {"FS98MAIN", 0x19980004, 0xFADE0001, 0, kLinkVersionRejectedFallback},
    {"UIPCMAIN", 0x19980005, 0xFADE0001, 0, kLinkOk},
    {"FS98MAIN", 0x19980005, 0xFADE0001, 0, kLinkOk},
    {"UIPCMAIN", 0xFFFFFFFF, 0xFADE0001, 0, kLinkOk},
    {"UIPCMAIN", 0x19980005, 0xFADF0001, 0, kLinkVersionRejected},
    {"FS98MAIN", 0x19980005, 0x0000FADE, 0, kLinkVersionRejectedFallback},
    {"UIPCMAIN", 0x19980005, 0xFADE0000, 0, kLinkOk},
    {"UIPCMAIN", 0x19980005, 0xFADE0000, 5, kLinkOtherSimKind},
    {"UIPCMAIN", 0x19980005, 0xFADE0005, 5, kLinkOk},
};

}  // namespace kelvo::test
