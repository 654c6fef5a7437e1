/*
 * Builds pieces of JSON by appending to the caller's string, so one buffer grows through a whole
 * message. Keys and text values both go through AppendJsonString and its escaping, and numbers
 * through the two AppendJsonNumber overloads. The link and panels parts are bare "key":{...}
 * members: the caller supplies the enclosing braces and the comma between them.
 */
#include "app/StatusJson.h"

#include <charconv>
#include <cmath>
#include <system_error>

namespace kelvo {

namespace {

void AppendEscaped(std::string& out, std::string_view text) {
    static constexpr char kHex[] = "0123456789abcdef";
    for (const char ch : text) {
        // Where char is signed, a byte from 0x80 up would be negative and its shifted value would
        // index before the start of kHex.
        const auto byte = static_cast<unsigned char>(ch);
        if (byte == '"' || byte == '\\') {
            out += '\\';
            out += ch;
        } else if (byte < 0x20 || byte >= 0x7F) {
            out += "\\u00";
            out += kHex[byte >> 4];
            out += kHex[byte & 0xF];
        } else {
            out += ch;
        }
    }
}

void AppendKey(std::string& out, std::string_view key) {
    AppendJsonString(out, key);
    out += ':';
}

void AppendField(std::string& out, std::string_view key, std::uint64_t value) {
    AppendKey(out, key);
    AppendJsonNumber(out, value);
}

}  // namespace

std::string JsonEscape(std::string_view text) {
    std::string out;
    // Only a lower bound: an escaped byte grows to two or six characters, and the string then
    // reallocates as needed.
    out.reserve(text.size());
    AppendEscaped(out, text);
    return out;
}

void AppendJsonString(std::string& out, std::string_view text) {
    out += '"';
    AppendEscaped(out, text);
    out += '"';
}

void AppendJsonNumber(std::string& out, std::uint64_t value) {
    // The largest 64-bit value has 20 digits, so the conversion cannot run out of room and its
    // error needs no check.
    char digits[24];
    const auto [end, error] = std::to_chars(std::begin(digits), std::end(digits), value);
    out.append(digits, end);
}

void AppendJsonNumber(std::string& out, double value) {
    if (!std::isfinite(value)) {
        out += "null";
        return;
    }
    // Three decimals say enough of a rate or a duration in microseconds; the shortest form that
    // reads back as the rounded value keeps "2" from becoming "2.000".
    // From 2^52 on a double holds no fraction anyway, and scaling it would only add error.
    constexpr double kWhole = 4503599627370496.0;
    // 12.3456 is scaled to 12345.6, rounded to 12346 and divided back to 12.346.
    double rounded = std::abs(value) < kWhole ? std::round(value * 1000.0) / 1000.0 : value;
    // A small negative such as -0.0004 rounds to -0.0, which compares equal to 0 and is replaced
    // by the positive zero.
    if (rounded == 0) {
        rounded = 0;  // no "-0"
    }
    char digits[32];
    const auto [end, error] = std::to_chars(std::begin(digits), std::end(digits), rounded);
    if (error != std::errc()) {
        out += "null";
        return;
    }
    // to_chars writes no terminating zero, so the end pointer sets the length.
    out.append(digits, end);
}

void AppendLinkJson(std::string& out, const std::string& state, const TLinkFigures& figures) {
    AppendKey(out, "link");
    out += '{';
    AppendKey(out, "state");
    AppendJsonString(out, state);
    out += ',';
    AppendField(out, "exchanges", figures.Exchanges);
    out += ',';
    AppendField(out, "failures", figures.Failures);
    out += ',';
    AppendKey(out, "perSecond");
    AppendJsonNumber(out, figures.PerSecond);
    out += ',';
    AppendKey(out, "medianUs");
    AppendJsonNumber(out, figures.MedianUs);
    out += ',';
    AppendKey(out, "p99Us");
    AppendJsonNumber(out, figures.P99Us);
    out += '}';
}

// The total is passed separately because the list may hold fewer connections than there are; an
// empty list still gives a valid "shown":[].
void AppendPanelsJson(std::string& out, const std::vector<TPanelConnectionFigures>& shown,
                      std::size_t total) {
    AppendKey(out, "panels");
    out += '{';
    AppendField(out, "total", total);
    out += ',';
    AppendKey(out, "shown");
    out += '[';
    for (std::size_t i = 0; i < shown.size(); ++i) {
        const TPanelConnectionFigures& f = shown[i];
        // The comma goes before each entry but the first, as JSON allows none after the last.
        if (i > 0) {
            out += ',';
        }
        out += '{';
        AppendKey(out, "kind");
        AppendJsonString(out, CatalogueRow(f.Kind).Section);
        out += ',';
        AppendKey(out, "address");
        AppendJsonString(out, f.Address);
        out += ',';
        AppendField(out, "requests", f.Requests);
        out += ',';
        AppendField(out, "replies", f.Replies);
        out += ',';
        AppendKey(out, "unanswered");
        out += '{';
        AppendField(out, "malformed", f.Malformed);
        out += ',';
        AppendField(out, "linkDown", f.LinkDown);
        out += ',';
        AppendField(out, "exchangeFailed", f.ExchangeFailed);
        out += "},";
        AppendKey(out, "recent");
        out += '[';
        for (std::size_t r = 0; r < f.Recent.size(); ++r) {
            if (r > 0) {
                out += ',';
            }
            out += '{';
            AppendKey(out, "text");
            // The request text is written as it was kept, so quotes or control bytes in it rely on
            // the escaping here.
            AppendJsonString(out, f.Recent[r].Text);
            out += ',';
            AppendKey(out, "reason");
            AppendJsonString(out, f.Recent[r].Reason);
            out += '}';
        }
        // Closes the recent array and then this connection's object; the line after the loop
        // closes the shown array and the panels object.
        out += "]}";
    }
    out += "]}";
}

}  // namespace kelvo
