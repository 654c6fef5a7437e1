// The status's JSON: every byte that can come in (a panel's request text, an address) leaves as
// valid JSON, numbers keep their '.' under a comma locale, and the link's and panels' parts have
// the exact field names and nesting the live port's readers rely on.
#include <gtest/gtest.h>

#include <clocale>
#include <cmath>
#include <limits>
#include <string>

#include "app/StatusJson.h"

namespace kelvo {
namespace {

TEST(StatusJson, EscapesEveryByteThatIsNotPlainText) {
    struct Case {
        // A std::string and not a C string, because one input is a single zero byte: read as a C
        // string it would end at once and be the same case as the empty input.
        std::string in;
        std::string out;
    };
    const Case cases[] = {
        {"", ""},
        {"plain 0x0574,4,1", "plain 0x0574,4,1"},
        {"say \"hi\"", "say \\\"hi\\\""},
        {"C:\\dir", "C:\\\\dir"},
        {"/ stays", "/ stays"},
        {std::string("\0", 1), "\\u0000"},
        {"\n\r\t\b\f", "\\u000a\\u000d\\u0009\\u0008\\u000c"},
        {"\x1f\x20\x7e\x7f", "\\u001f ~\\u007f"},
        // Bytes from 0x80 up are escaped one by one, valid UTF-8 or not: the output is ASCII.
        {"\xc3\xa9", "\\u00c3\\u00a9"},
        {"\xff\x80", "\\u00ff\\u0080"},
    };
    for (const Case& c : cases) {
        // The message gives the input's length, since several inputs hold control or non-ASCII
        // bytes that would garble the test's output.
        EXPECT_EQ(JsonEscape(c.in), c.out) << "input of " << c.in.size() << " bytes";
        // The leading x must survive, which shows that the call appends to what is there and adds
        // the surrounding quotes itself.
        std::string quoted = "x";
        AppendJsonString(quoted, c.in);
        EXPECT_EQ(quoted, "x\"" + c.out + "\"");
    }
}

TEST(StatusJson, NumbersAreShortPointedAndValidUnderAnyLocale) {
    struct Case {
        double in;
        const char* out;
    };
    // At most three decimals are kept and trailing zeros go: 1234.56789 gives 1234.568, while
    // 0.0004 rounds to 0. Negative zero loses its sign, and infinity and NaN become null because
    // JSON has no number for them.
    const Case cases[] = {
        {0.0, "0"},
        {-0.0, "0"},
        {2.0, "2"},
        {12.5, "12.5"},
        {0.001, "0.001"},
        {0.0004, "0"},
        {1234.56789, "1234.568"},
        {-3.25, "-3.25"},
        {1e20, "1e+20"},
        {std::numeric_limits<double>::infinity(), "null"},
        {std::numeric_limits<double>::quiet_NaN(), "null"},
    };
    const auto check = [&] {
        for (const Case& c : cases) {
            std::string out;
            AppendJsonNumber(out, c.in);
            EXPECT_EQ(out, c.out) << "value " << c.in;
        }
        std::string out;
        // The largest 64-bit count must keep every digit; passed through a double it would round
        // up to 18446744073709551616.
        AppendJsonNumber(out, std::uint64_t{18446744073709551615u});
        EXPECT_EQ(out, "18446744073709551615");
    };
    check();
    // Copied into a string, because a later setlocale call may overwrite the text the returned
    // pointer refers to.
    const std::string saved = std::setlocale(LC_NUMERIC, nullptr);
    // A null result leaves the locale as it was, so skipping here needs no restore.
    if (std::setlocale(LC_NUMERIC, "de_DE.UTF-8") == nullptr) {
        GTEST_SKIP() << "no comma locale";
    }
    check();
    // The locale belongs to the whole process, so it is put back for the tests that run after this
    // one.
    std::setlocale(LC_NUMERIC, saved.c_str());
}

TEST(StatusJson, TheLinkPart) {
    TLinkFigures figures;
    figures.Exchanges = 1200;
    figures.Failures = 3;
    figures.PerSecond = 40.25;
    figures.MedianUs = 17.5;
    figures.P99Us = 250;
    std::string out;
    AppendLinkJson(out, "CONNECTED", figures);
    EXPECT_EQ(out, R"("link":{"state":"CONNECTED","exchanges":1200,"failures":3,"perSecond":40.25,)"
                   R"("medianUs":17.5,"p99Us":250})");
}

TEST(StatusJson, ThePanelsPart) {
    std::string out;
    AppendPanelsJson(out, {}, 0);
    EXPECT_EQ(out, R"("panels":{"total":0,"shown":[]})");

    TPanelConnectionFigures altimeter;
    altimeter.Kind = pkAltimeter;
    altimeter.Address = "127.0.0.1";
    altimeter.Requests = 10;
    altimeter.Replies = 6;
    altimeter.Malformed = 2;
    altimeter.LinkDown = 1;
    altimeter.ExchangeFailed = 1;
    // The second text holds a backslash followed by the plain characters x01, not a control byte,
    // so only its backslash and quotes get escaped.
    altimeter.Recent = {{"0x0100,8,1", "size 8 does not fit type code 1"},
                        {"say \"x\\x01\"", "link down"}};
    // Its counters and recent list stay unset, so the expected zeros and empty array come from the
    // defaults.
    TPanelConnectionFigures clock;
    clock.Kind = pkClock;
    clock.Address = "10.0.0.2";
    out.clear();
    // The total is passed separately and written as given: 5 here, with two panels shown.
    AppendPanelsJson(out, {altimeter, clock}, 5);
    EXPECT_EQ(out,
              R"("panels":{"total":5,"shown":[)"
              R"({"kind":"ALTIMETER","address":"127.0.0.1","requests":10,"replies":6,)"
              R"("unanswered":{"malformed":2,"linkDown":1,"exchangeFailed":1},)"
              R"("recent":[{"text":"0x0100,8,1","reason":"size 8 does not fit type code 1"},)"
              R"({"text":"say \"x\\x01\"","reason":"link down"}]},)"
              R"({"kind":"CLOCK","address":"10.0.0.2","requests":0,"replies":0,)"
              R"("unanswered":{"malformed":0,"linkDown":0,"exchangeFailed":0},"recent":[]}]})");
}

}  // namespace
}  // namespace kelvo
