#include "net/ZnDataExchange.h"

#include <gtest/gtest.h>

namespace kelvo {
namespace {

// The text ends at the first NUL or at the length, whichever comes first; never beyond.
TEST(ZnDataExchange, ReadStringStopsAtTheFirstNulOrTheLength) {
    struct Case {
        std::string bytes;
        std::int32_t length;
        std::string text;
    };
    const Case cases[] = {
        {std::string("100,4,1\0", 8), 8, "100,4,1"},
        {std::string("a\0b\0", 4), 4, "a"},
        {std::string("abc"), 3, "abc"},    // no NUL of its own
        {std::string("abcdef"), 2, "ab"},  // never past the length
        {std::string("\0abc", 4), 4, ""},
        {std::string("abc"), 0, ""},
        {std::string("abc"), -5, ""},
    };
    TZnDataExchange decoder;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        std::string text = "stale";
        const auto* buffer = reinterpret_cast<const std::uint8_t*>(c.bytes.data());
        EXPECT_EQ(decoder.ReadString(buffer, c.length, text), buffer + c.text.size() + 1);
        EXPECT_EQ(text, c.text);
    }
    const std::string two("ab\0cd\0", 6);
    std::int32_t remaining = 6;
    std::string text;
    const auto* next = decoder.ReadStringCounted(reinterpret_cast<const std::uint8_t*>(two.data()),
                                                 text, remaining);
    EXPECT_EQ(text, "ab");
    EXPECT_EQ(remaining, 3);
    decoder.ReadStringCounted(next, text, remaining);
    EXPECT_EQ(text, "cd");
    EXPECT_EQ(remaining, 0);
}

}  // namespace
}  // namespace kelvo
