// The live port's lines on their own: what each request parses to, the code and id every refusal
// carries, value texts, and the bytes a write puts into the simulator.
#include "app/LiveProtocol.h"

#include <gtest/gtest.h>

#include <bit>
#include <clocale>
#include <cstring>

namespace kelvo {
namespace {

struct ParseCase {
    const char* line;
    const char* refusalCode;  // nullptr: parses
    const char* id;
};

TEST(LiveProtocol, EveryLineParsesOrIsRefusedWithItsIdAndARule) {
    const ParseCase cases[] = {
        {"hello", nullptr, "-"},
        {"hello h1", nullptr, "h1"},
        {"status", nullptr, "-"},
        {"get 1 0x0330,2,6", nullptr, "1"},
        {"  get\t1   $330,2,6  ", nullptr, "1"},
        {"sub alt 0x0574,4,1", nullptr, "alt"},
        {"sub alt 0x0574,4,1 60", nullptr, "alt"},
        {"unsub alt", nullptr, "alt"},
        {"set 9 0x0330,2,6 16208", nullptr, "9"},
        {"set t 0x3000,16,7 two words", nullptr, "t"},
        {"", "empty", "-"},
        {"fly 1", "unknown", "1"},
        {"get 1", "syntax", "1"},
        {"get 1 0x0330,2,6 extra", "syntax", "1"},
        {"sub a 0x0330,2,6 20 more", "syntax", "a"},
        {"set 1 0x0330,2,6", "syntax", "1"},
        {"unsub", "syntax", "-"},
        {"hello a b", "syntax", "a"},
        {"get bad/id 0x0330,2,6", "id", "-"},
        {"get 123456789012345678901234567890123 0x0330,2,6", "id", "-"},
        {"get 1 0x0330", "malformed", "1"},
        {"get 1 0x0330,2", "malformed", "1"},
        {"get 1 zz,2,6", "malformed", "1"},
        {"get 1 0x0330,8,1", "size", "1"},
        {"get 1 0x0330,-1,1", "size", "1"},
        {"get 1 0x0330,0,1", "size", "1"},
        {"get 1 0x0330,2,9", "type", "1"},
        {"get 1 0x0330,2,0", "type", "1"},
        {"sub a 0x0330,2,6 0", "rate", "a"},
        {"sub a 0x0330,2,6 61", "rate", "a"},
        {"sub a 0x0330,2,6 fast", "rate", "a"},
        {"get 1 0x0330,2,6\x01", "binary", "-"},
        {"get 1 \xC3\xA9,2,6", "binary", "-"},
    };
    for (const ParseCase& c : cases) {
        SCOPED_TRACE(c.line);
        const TLiveParse parse = ParseLiveLine(c.line);
        if (c.refusalCode == nullptr) {
            ASSERT_TRUE(parse.Message.has_value())
                << (parse.Refusal ? parse.Refusal->Code + " " + parse.Refusal->Text : "");
            EXPECT_EQ(parse.Message->Id, c.id);
        } else {
            ASSERT_TRUE(parse.Refusal.has_value());
            EXPECT_EQ(parse.Refusal->Code, c.refusalCode) << parse.Refusal->Text;
            EXPECT_EQ(parse.Refusal->Id, c.id);
            EXPECT_FALSE(parse.Refusal->Text.empty());
        }
    }
}

TEST(LiveProtocol, NulInsideALineIsBinary) {
    const std::string line("get 1 \0,2,6", 11);
    const TLiveParse parse = ParseLiveLine(line);
    ASSERT_TRUE(parse.Refusal.has_value());
    EXPECT_EQ(parse.Refusal->Code, "binary");
}

TEST(LiveProtocol, RequestsDecodeAsAPanelRequestDoes) {
    const TLiveParse get = ParseLiveLine("get 1 $574,4,1");
    ASSERT_TRUE(get.Message);
    EXPECT_EQ(get.Message->Value.Offset, 0x574u);
    EXPECT_EQ(get.Message->Value.Size, 4u);
    EXPECT_EQ(get.Message->Value.Code, 1);

    const TLiveParse sub = ParseLiveLine("sub a 0x0580,4,6 7");
    ASSERT_TRUE(sub.Message);
    EXPECT_EQ(sub.Message->Hz, 7);
    EXPECT_EQ(ParseLiveLine("sub a 0x0580,4,6").Message->Hz, kLiveDefaultHz);

    const TLiveParse set = ParseLiveLine("set t 0x3000,16,7  two  words ");
    ASSERT_TRUE(set.Message);
    EXPECT_EQ(set.Message->SetText, "two  words");
}

TEST(LiveProtocol, ValuesAreFormattedAsPanelRepliesWithAPointAndUnsigned32ForCode6) {
    // A locale with a decimal comma must not reach the live port's texts.
    const char* previous = std::setlocale(LC_NUMERIC, "de_DE.UTF-8");
    std::uint8_t value[256] = {};
    const double half = -0.5;
    std::memcpy(value, &half, 8);
    EXPECT_EQ(FormatLiveValue(2, value), "-0.5");
    std::memset(value, 0, sizeof value);
    value[0] = 0xFF;
    value[1] = 0xFF;
    value[2] = 0xFF;
    value[3] = 0xFF;
    EXPECT_EQ(FormatLiveValue(6, value), "4294967295");
    EXPECT_EQ(FormatLiveValue(1, value), "-1");
    EXPECT_EQ(FormatLiveValue(4, value), "-1");
    EXPECT_EQ(FormatLiveValue(3, value), "255");
    std::memset(value, 0, sizeof value);
    std::memcpy(value, " ok\xE9\nline ", 10);
    EXPECT_EQ(FormatLiveValue(7, value), "ok??line");
    if (previous != nullptr) {
        std::setlocale(LC_NUMERIC, "C");
    }
}

struct WriteCase {
    const char* value;  // OFFSET,SIZE,TYPE
    const char* text;
    std::vector<std::uint8_t> bytes;  // empty: refused
    const char* refusal;
};

TEST(LiveProtocol, WritesFitTheirSizeOrAreRefusedSayingWhy) {
    const WriteCase cases[] = {
        {"0x0330,2,6", "16208", {0x50, 0x3F}, nullptr},
        {"0x0330,2,6", "0x3F50", {0x50, 0x3F}, nullptr},
        {"0x0330,2,6", "65535", {0xFF, 0xFF}, nullptr},
        {"0x0330,2,6", "65536", {}, "value"},
        {"0x0330,2,6", "-1", {}, "value"},
        {"0x0330,2,4", "-1", {0xFF, 0xFF}, nullptr},
        {"0x0330,2,4", "-32768", {0x00, 0x80}, nullptr},
        {"0x0330,2,4", "-32769", {}, "value"},
        {"0x0330,1,1", "-128", {0x80}, nullptr},
        {"0x0330,4,1", "-2147483648", {0x00, 0x00, 0x00, 0x80}, nullptr},
        {"0x0330,4,5", "4294967295", {0xFF, 0xFF, 0xFF, 0xFF}, nullptr},
        {"0x0330,1,3", "256", {}, "value"},
        {"0x0330,2,6", "12x", {}, "value"},
        {"0x0330,2,6", "1.5", {}, "value"},
        {"0x0330,2,6", "0x", {}, "value"},
        {"0x0330,8,2", "1013.25", {}, nullptr},
        {"0x0330,8,2", "1,5", {}, "value"},
        {"0x0330,8,2", "inf", {}, "value"},
        {"0x0330,4,2", "1", {}, "size"},
        {"0x3000,4,7", "abc", {'a', 'b', 'c', 0}, nullptr},
        {"0x3000,4,7", "abcd", {'a', 'b', 'c', 'd'}, nullptr},
        {"0x3000,4,7", "abcde", {}, "value"},
    };
    for (const WriteCase& c : cases) {
        SCOPED_TRACE(std::string(c.value) + " " + c.text);
        const TLiveParse parse = ParseLiveLine(std::string("set 1 ") + c.value + " " + c.text);
        ASSERT_TRUE(parse.Message);
        const TLiveWrite write = EncodeLiveWrite(parse.Message->Value, parse.Message->SetText);
        if (c.refusal != nullptr) {
            ASSERT_TRUE(write.Refusal.has_value());
            EXPECT_EQ(write.Refusal->Code, c.refusal);
            continue;
        }
        ASSERT_FALSE(write.Refusal.has_value()) << write.Refusal->Text;
        EXPECT_EQ(write.Bytes.size(), parse.Message->Value.Size);
        if (!c.bytes.empty()) {
            EXPECT_EQ(write.Bytes, c.bytes);
        }
    }
    const TLiveWrite qnh = EncodeLiveWrite(TLiveValue{0x0330, 8, 2}, "1013.25");
    double back = 0;
    std::memcpy(&back, qnh.Bytes.data(), 8);
    EXPECT_EQ(back, 1013.25);
}

TEST(LiveProtocol, AnswerLines) {
    EXPECT_EQ(LiveValueLine("alt", "312"), "val alt 312\n");
    EXPECT_EQ(LiveErrorLine(TLiveRefusal{"3", "size", "too big"}), "err 3 size too big\n");
}

}  // namespace
}  // namespace kelvo
