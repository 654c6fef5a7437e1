// The live port's settings: the two lists as written by hand (blanks, IPv6 short forms, prefix
// edges, mapped IPv4, bad entries beside good ones), which clients and offsets they allow at the
// edges, and [LIVE] read from real files with its defaults. The faults they catch: a bad entry
// that widens what is allowed (a typo becoming "everyone" or "every offset"), an off-by-one at a
// range's end, a 32-bit sum that wraps, an IPv4 client that slips through as ::ffff:a.b.c.d.
#include "settings/LiveSettings.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <limits>

#include "tests/support/TempDir.h"

namespace kelvo {
namespace {

using test::TempDir;
using test::WriteFile;

std::string Joined(const std::vector<TAddressRange>& ranges) {
    std::string text;
    for (const TAddressRange& range : ranges) {
        text += (text.empty() ? "" : " ") + FormatAddressRange(range);
    }
    return text;
}

std::string Joined(const std::vector<TOffsetRange>& ranges) {
    std::string text;
    char entry[32];
    for (const TOffsetRange& range : ranges) {
        std::snprintf(entry, sizeof entry, "%s%X:%u", text.empty() ? "" : " ", range.Offset,
                      range.Length);
        text += entry;
    }
    return text;
}

TEST(LiveSettings, AddressListsParseWithBadEntriesLeftOut) {
    struct Case {
        const char* text;
        const char* ranges;  // as FormatAddressRange gives them
        std::size_t problems;
    };
    const Case cases[] = {
        {"127.0.0.0/8", "127.0.0.0/8", 0},
        {" 127.0.0.0/8 ,192.168.1.0/24,\t::1 ", "127.0.0.0/8 192.168.1.0/24 ::1/128", 0},
        {"", "", 0},
        {" , ,", "", 0},  // empty entries are nothing, not a problem
        {"10.1.2.3", "10.1.2.3/32", 0},
        {"10.1.2.3/24", "10.1.2.0/24", 0},  // host bits ignored
        {"10.1.2.3/7", "10.0.0.0/7", 0},
        {"0.0.0.0/0", "0.0.0.0/0", 0},
        {"10.0.0.1/32", "10.0.0.1/32", 0},
        {"10.0.0.1/33", "", 1},
        {"::/0", "::/0", 0},
        {"::1/128", "::1/128", 0},
        {"::1/129", "", 1},
        {"FE80::1/10", "fe80::/10", 0},
        {"2001:DB8::/32", "2001:db8::/32", 0},
        {"1:2:3:4:5:6:7:8", "1:2:3:4:5:6:7:8/128", 0},
        {"1:0:0:2:0:0:0:3", "1:0:0:2::3/128", 0},
        {"1:2:3:4:5:6:7::", "1:2:3:4:5:6:7:0/128", 0},
        {"::2:3:4:5:6:7:8", "0:2:3:4:5:6:7:8/128", 0},
        {"1:2:3:4:5:6:1.2.3.4", "1:2:3:4:5:6:102:304/128", 0},
        {"::1.2.3.4", "::102:304/128", 0},  // IPv4-compatible is plain IPv6
        // IPv4-mapped: the IPv4 range it names, as long as the prefix stays inside the mapped
        // block.
        {"::ffff:192.168.1.7", "192.168.1.7/32", 0},
        {"::FFFF:10.0.0.0/104", "10.0.0.0/8", 0},
        {"::ffff:0:0/96", "0.0.0.0/0", 0},
        {"::ffff:0:0/95", "::fffe:0:0/95", 0},
        // Bad entries, each alone and beside good ones.
        {"300.1.1.1", "", 1},
        {"1.2.3", "", 1},
        {"1.2.3.4.5", "", 1},
        {"01.2.3.4", "", 1},  // octal to some readers
        {"1.2.3.4/", "", 1},
        {"1.2.3.4/x", "", 1},
        {"1.2.3.4/-1", "", 1},
        {"1.2.3.4/+8", "", 1},
        {"1.2.3.4 /8", "", 1},
        {"localhost", "", 1},
        {"1::2::3", "", 1},
        {":::", "", 1},
        {":1::", "", 1},
        {"1:2:3:4:5:6:7:8:9", "", 1},
        {"1:2:3:4:5:6:7:8::", "", 1},
        {"1:2:3:4:5:6:7", "", 1},
        {"12345::", "", 1},
        {"g::1", "", 1},
        {"1.2.3.4::", "", 1},
        {"::1.2.3.4:5", "", 1},
        {"fe80::1%eth0", "", 1},  // a zone names no network
        {"10.0.0.0/8, bogus, ::1, 10.0.0.0/99", "10.0.0.0/8 ::1/128", 2},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        std::vector<std::string> problems;
        EXPECT_EQ(Joined(ParseAddressRanges(c.text, problems)), c.ranges);
        EXPECT_EQ(problems.size(), c.problems);
        for (const std::string& problem : problems) {
            EXPECT_NE(problem.find('\''), std::string::npos) << "names no entry: " << problem;
        }
    }
}

TEST(LiveSettings, AddressAllowedAtTheRangesEdges) {
    struct Case {
        const char* ranges;
        const char* address;
        bool allowed;
    };
    const Case cases[] = {
        {"127.0.0.0/8", "127.0.0.1", true},
        {"127.0.0.0/8", "127.255.255.255", true},
        {"127.0.0.0/8", "128.0.0.0", false},
        {"127.0.0.0/8", "126.255.255.255", false},
        {"127.0.0.0/8", "::ffff:127.0.0.1", true},  // a dual-stack socket's IPv4 client
        {"127.0.0.0/8", "::FFFF:7f00:1", true},
        {"127.0.0.0/8", "::1", false},
        {"127.0.0.0/8", "::127.0.0.1", false},  // IPv4-compatible is not IPv4
        {"127.0.0.0/8", "", false},
        {"127.0.0.0/8", "localhost", false},
        {"127.0.0.0/8", "127.0.0.1:5000", false},
        {"127.0.0.0/8", " 127.0.0.1", false},
        {"192.168.1.0/24", "192.168.1.255", true},
        {"192.168.1.0/24", "192.168.2.0", false},
        {"192.168.1.0/24", "192.168.0.255", false},
        {"10.0.0.0/7", "11.255.255.255", true},
        {"10.0.0.0/7", "12.0.0.0", false},
        {"10.0.0.0/7", "9.255.255.255", false},
        {"10.0.0.5/32", "10.0.0.5", true},
        {"10.0.0.5/32", "10.0.0.4", false},
        {"0.0.0.0/0", "8.8.8.8", true},
        {"0.0.0.0/0", "::ffff:8.8.8.8", true},
        {"0.0.0.0/0", "::1", false},
        {"::/0", "::1", true},
        {"::/0", "2001:db8::1", true},
        {"::/0", "10.0.0.1", false},         // IPv6 ranges never hold IPv4 clients...
        {"::/0", "::ffff:10.0.0.1", false},  // ...mapped ones neither
        {"::1", "::1", true},
        {"::1", "0:0:0:0:0:0:0:1", true},
        {"::1", "::2", false},
        {"::1", "127.0.0.1", false},
        {"fe80::/10", "fe80::1%eth0", true},
        {"fe80::/10", "febf:ffff::1", true},
        {"fe80::/10", "fec0::1", false},
        {"2001:db8::/127", "2001:db8::1", true},
        {"2001:db8::/127", "2001:db8::2", false},
        {"::ffff:10.0.0.0/104", "10.9.9.9", true},
        {"::ffff:10.0.0.0/104", "::ffff:10.9.9.9", true},
        {"", "127.0.0.1", false},
        {"bogus, 300.0.0.0/0", "1.2.3.4", false},  // bad entries allow nothing
        {"10.0.0.0/33, 192.168.1.0/24", "10.0.0.1", false},
        {"10.0.0.0/33, 192.168.1.0/24", "192.168.1.1", true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.ranges) + " / " + c.address);
        std::vector<std::string> problems;
        const auto ranges = ParseAddressRanges(c.ranges, problems);
        EXPECT_EQ(AddressAllowed(ranges, c.address), c.allowed);
        bool anyContains = false;
        for (const TAddressRange& range : ranges) {
            anyContains = anyContains || range.Contains(std::string_view(c.address));
        }
        // Contains by text agrees, but knows no zones.
        if (std::string_view(c.address).find('%') == std::string_view::npos) {
            EXPECT_EQ(anyContains, c.allowed);
        }
    }
    // The bytes form, as a transport holding a peer's address would ask it.
    std::vector<std::string> problems;
    const auto ranges = ParseAddressRanges("192.168.1.0/24", problems);
    ASSERT_EQ(ranges.size(), 1u);
    TIpAddress inside;
    inside.Bytes = {192, 168, 1, 77};
    EXPECT_TRUE(ranges[0].Contains(inside));
    inside.V6 = true;  // the same bytes as the start of an IPv6 address
    EXPECT_FALSE(ranges[0].Contains(inside));
}

TEST(LiveSettings, OffsetListsParseWithBadEntriesLeftOut) {
    struct Case {
        const char* text;
        const char* ranges;  // OFFSET in hexadecimal, LENGTH in decimal
        std::size_t problems;
    };
    const Case cases[] = {
        {"0x0330:2, 0x07CC:2", "330:2 7CC:2", 0},
        {"  0x0330 : 2 ,\t$07cc:2 ", "330:2 7CC:2", 0},
        {"x330:2, 816:2, 0X330:0x10, +816:+2", "330:2 330:2 330:16 330:2", 0},
        {"", "", 0},
        {", ,", "", 0},
        {"0:1", "0:1", 0},
        {"0xFFFFFFFF:1", "FFFFFFFF:1", 0},  // ends exactly at 2^32
        {"0xFFFFFFFE:2", "FFFFFFFE:2", 0},
        {"0:0xFFFFFFFF", "0:4294967295", 0},
        {"0:0x80000000", "0:2147483648", 0},
        {"0xFFFFFFFF:2", "", 1},  // past 2^32
        {"1:0xFFFFFFFF", "1:4294967295", 0},
        {"2:0xFFFFFFFF", "", 1},
        {"0x80000000:0x80000001", "", 1},
        {"0x0330", "", 1},
        {"0x0330:", "", 1},
        {":2", "", 1},
        {"0x0330:0", "", 1},
        {"0x0330:-2", "", 1},
        {"-1:2", "", 1},  // the panel protocol's -1 would be 0xFFFFFFFF: refused here
        {"0xZZ:2", "", 1},
        {"0x0330:2:3", "", 1},
        {"0x1FFFFFFFF:1", "", 1},
        {"2147483648:1", "", 1},
        {"0x0330 2", "", 1},
        {"0x0330:2, junk, 0x07CC:2, 5:0", "330:2 7CC:2", 2},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        std::vector<std::string> problems;
        EXPECT_EQ(Joined(ParseOffsetRanges(c.text, problems)), c.ranges);
        EXPECT_EQ(problems.size(), c.problems);
    }
}

// Each range stands alone: a write across the end of one into the next is refused even when the
// next starts right there. The list is not merged, so what a write may touch is always one line
// of the settings.
TEST(LiveSettings, WritableRangeIsTheWholeWriteInsideOneRange) {
    std::vector<std::string> problems;
    const auto ranges = ParseOffsetRanges("0x0330:2, 0x0332:2, 0x07CC:2, 0xFFFFFFFE:2", problems);
    ASSERT_TRUE(problems.empty());
    constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();
    struct Case {
        std::uint64_t offset;
        std::uint64_t length;
        bool writable;
        const char* why;
    };
    const Case cases[] = {
        {0x330, 2, true, "exact fit"},
        {0x330, 1, true, "the first byte"},
        {0x331, 1, true, "the last byte"},
        {0x332, 2, true, "the adjacent range on its own"},
        {0x331, 2, false, "across the two adjacent ranges"},
        {0x330, 4, false, "both adjacent ranges at once"},
        {0x32F, 2, false, "from one byte before"},
        {0x334, 1, false, "one past the adjacent range"},
        {0x7CC, 2, true, "exact fit of a range alone"},
        {0x7CC, 3, false, "one byte too long"},
        {0x7CB, 1, false, "the byte before"},
        {0x7CE, 1, false, "the byte after"},
        {0x330, 0, false, "nothing to write is no write"},
        {0xFFFFFFFE, 2, true, "the range that ends at 2^32"},
        {0xFFFFFFFF, 1, true, "the last offset there is"},
        {0xFFFFFFFF, 2, false, "past 2^32"},
        {0x100000000, 1, false, "an offset past 32 bits"},
        {0xFFFFFFFE, kMax, false, "offset + length wraps in 64 bits"},
        {kMax, 1, false, "the largest offset"},
        {kMax, kMax, false, "both the largest"},
        {0x331, kMax, false, "a length that wraps to below the range's end"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.why);
        EXPECT_EQ(WritableRange(ranges, c.offset, c.length), c.writable);
    }
    EXPECT_FALSE(WritableRange({}, 0, 1));
}

TEST(LiveSettings, MissingFileOrSectionGivesTheDefaults) {
    TempDir dir;
    const std::string path = dir.File("KELVOServer.INI");
    for (const char* body : {static_cast<const char*>(nullptr), "",
                             "[ENGINE]\nENABLE=Y\nPORT=3003\n", "[LIVE]\n", "[LIVEX]\nPORT=1\n"}) {
        SCOPED_TRACE(body ? body : "(no file)");
        if (body) {
            WriteFile(path, body);
        }
        const TLiveSettings live = ReadLiveSettings(path);
        EXPECT_TRUE(live.Enable);
        EXPECT_EQ(live.Port, 3012);
        EXPECT_FALSE(live.Write);
        EXPECT_EQ(Joined(live.WriteFrom), "127.0.0.0/8");
        EXPECT_TRUE(live.Writable.empty());
        EXPECT_EQ(live.Listen, "0.0.0.0");
        EXPECT_TRUE(live.Problems.empty()) << live.Problems.front();
    }
}

TEST(LiveSettings, ReadsTheSectionAndNamesEachProblemsKey) {
    struct Case {
        const char* body;  // the file
        bool enable;
        std::uint16_t port;
        bool write;
        const char* writeFrom;
        const char* writable;
        const char* listen;
        const char* problem;  // a text the one problem holds; nullptr: none
    };
    const Case cases[] = {
        {"[LIVE]\nENABLE=N\nPORT=4000\nWRITE=Y\nWRITEFROM=192.168.1.0/24, ::1\n"
         "WRITABLE=0x0330:2, 0x07CC:2\n",
         false, 4000, true, "192.168.1.0/24 ::1/128", "330:2 7CC:2", "0.0.0.0", nullptr},
        {"[live]\r\nenable= y \r\nwrite=\ty\r\nport= 3013 \r\n", true, 3013, true, "127.0.0.0/8",
         "", "0.0.0.0", nullptr},
        {"[LIVE]\nENABLE=yes\n", false, 3012, false, "127.0.0.0/8", "", "0.0.0.0",
         "[LIVE] ENABLE: 'yes'"},
        {"[LIVE]\nENABLE=\n", false, 3012, false, "127.0.0.0/8", "", "0.0.0.0", "[LIVE] ENABLE"},
        {"[LIVE]\nWRITE=1\n", true, 3012, false, "127.0.0.0/8", "", "0.0.0.0", "[LIVE] WRITE: '1'"},
        {"[LIVE]\nPORT=1\n", true, 1, false, "127.0.0.0/8", "", "0.0.0.0", nullptr},
        {"[LIVE]\nPORT=65535\n", true, 65535, false, "127.0.0.0/8", "", "0.0.0.0", nullptr},
        {"[LIVE]\nPORT=0\n", true, 3012, false, "127.0.0.0/8", "", "0.0.0.0", "[LIVE] PORT: '0'"},
        {"[LIVE]\nPORT=65536\n", true, 3012, false, "127.0.0.0/8", "", "0.0.0.0",
         "[LIVE] PORT: '65536'"},
        {"[LIVE]\nPORT=4294970308\n", true, 3012, false, "127.0.0.0/8", "", "0.0.0.0",
         "[LIVE] PORT"},  // 2^32 + 3012: no wrap to 3012 by luck
        {"[LIVE]\nPORT=-1\n", true, 3012, false, "127.0.0.0/8", "", "0.0.0.0", "[LIVE] PORT"},
        {"[LIVE]\nPORT=0x0BC4\n", true, 3012, false, "127.0.0.0/8", "", "0.0.0.0", "[LIVE] PORT"},
        {"[LIVE]\nPORT=\n", true, 3012, false, "127.0.0.0/8", "", "0.0.0.0", "[LIVE] PORT"},
        // A list that is there but empty allows nothing; a list whose entries are all bad allows
        // nothing either, and never falls back to the default.
        {"[LIVE]\nWRITE=Y\nWRITEFROM=\n", true, 3012, true, "", "", "0.0.0.0", nullptr},
        {"[LIVE]\nWRITE=Y\nWRITEFROM=127.0.0.l\n", true, 3012, true, "", "", "0.0.0.0",
         "[LIVE] WRITEFROM: '127.0.0.l'"},
        {"[LIVE]\nWRITABLE=0x0330:2, 0x07CC\n", true, 3012, false, "127.0.0.0/8", "330:2",
         "0.0.0.0", "[LIVE] WRITABLE: '0x07CC'"},
        {"[LIVE]\nWRITEFROM=\"10.0.0.0/8, ::1\"\n", true, 3012, false, "10.0.0.0/8 ::1/128", "",
         "0.0.0.0", nullptr},  // quotes are the file's, not the list's
        {"[NETWORK]\nLISTEN= 127.0.0.1 \n", true, 3012, false, "127.0.0.0/8", "", "127.0.0.1",
         nullptr},
        {"[NETWORK]\nLISTEN=\n[LIVE]\nPORT=3100\n", true, 3100, false, "127.0.0.0/8", "", "0.0.0.0",
         nullptr},
        {"[LIVE]\nLISTEN=127.0.0.1\n", true, 3012, false, "127.0.0.0/8", "", "0.0.0.0", nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.body);
        TempDir dir;
        const std::string path = dir.File("KELVOServer.INI");
        WriteFile(path, c.body);
        const TLiveSettings live = ReadLiveSettings(path);
        EXPECT_EQ(live.Enable, c.enable);
        EXPECT_EQ(live.Port, c.port);
        EXPECT_EQ(live.Write, c.write);
        EXPECT_EQ(Joined(live.WriteFrom), c.writeFrom);
        EXPECT_EQ(Joined(live.Writable), c.writable);
        EXPECT_EQ(live.Listen, c.listen);
        if (c.problem == nullptr) {
            EXPECT_TRUE(live.Problems.empty()) << live.Problems.front();
        } else {
            ASSERT_EQ(live.Problems.size(), 1u);
            EXPECT_NE(live.Problems[0].find(c.problem), std::string::npos) << live.Problems[0];
        }
    }
}

}  // namespace
}  // namespace kelvo
