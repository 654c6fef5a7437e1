// A panel's received bytes in, the reply (or none) out, held against a plain reading of the
// protocol. The first input byte picks the panel kind; the simulator's offset space is a fixed
// pattern, so the value every read must see is known.
#include <bit>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>

#include "app/PanelRequest.h"
#include "fuzz/Reference.h"
#include "net/ZnDataExchange.h"
#include "platform/core/SysUtils.h"
#include "settings/PanelCatalogue.h"

namespace {

using namespace kelvo;

// Takes bits 13 to 20 of the 64-bit product, so offset 0 gives 0 and offset 1 gives 0xBB. Both
// sides of the comparison fetch their bytes here, and a changed formula changes the two alike.
std::uint8_t SpaceByte(std::uint64_t offset) {
    // Every byte value appears, NULs and blanks included, so texts end and trim at varied places.
    return static_cast<std::uint8_t>((offset * 2654435761u) >> 13);
}

// Folds the bytes from the highest index down, so the first byte ends up lowest: 34 12 with n = 2
// gives 0x1234. The result has room for eight bytes; n = 0 gives 0.
std::uint64_t Le(const std::uint8_t* bytes, int n) {
    std::uint64_t v = 0;
    for (int i = n - 1; i >= 0; --i)
        v = v << 8 | bytes[i];
    return v;
}

// The reply the rules give, or none.
std::optional<std::string> Expected(const std::string& text, TPanelKind kind) {
    // The last character alone carries the code, so it is checked before the rest is looked at.
    if (text.empty() || text.back() < '0' || text.back() > '9')
        return std::nullopt;
    const int code = text.back() - '0';
    if (code < 1 || code > 7)
        return std::nullopt;
    const int width = code == 1 || code == 5 ? 4
                      : code == 2            ? 8
                      : code == 3            ? 1
                      : code == 4            ? 2
                      : code == 6            ? CatalogueRow(kind).Code6Width
                                             : 256;
    // Zeroed because a text without a comma reads nothing and still gets a reply: "1" gives "0". A
    // size below the width leaves the upper bytes zero, so code 1 with size 2 is never negative.
    std::uint8_t value[256] = {};
    const std::size_t comma = text.find(',');
    if (comma != std::string::npos) {
        const auto offset = fuzz::RefInt(text.substr(0, comma));
        const std::size_t second = text.find(',', comma + 1);
        // One comma is not enough: "16,4" has no closed size field and gets no reply, while
        // "16,2,4" is offset 16, size 2, code 4.
        const auto size = second == std::string::npos
                              ? std::nullopt
                              : fuzz::RefInt(text.substr(comma + 1, second - comma - 1));
        if (!offset || !size || *size < 0 || *size > width)
            return std::nullopt;
        // A negative offset is taken as its unsigned 32-bit pattern, and the sum is 64 bits wide:
        // from offset -1 the second byte comes from 4294967296, not from 0.
        for (int i = 0; i < *size; ++i)
            value[i] =
                SpaceByte(static_cast<std::uint32_t>(*offset) + static_cast<std::uint64_t>(i));
    }
    switch (code) {
        // Signedness is what separates codes of equal width: four bytes of FF give "-1" for code 1
        // and "4294967295" for code 5.
        case 1:
            return std::to_string(static_cast<std::int32_t>(Le(value, 4)));
        case 3:
            return std::to_string(value[0]);
        case 4:
            return std::to_string(static_cast<std::int16_t>(Le(value, 2)));
        case 5:
        case 6:
            return std::to_string(Le(value, width));
        case 7: {
            // Cut at the first NUL before trimming, so blanks just ahead of the NUL go too.
            // Without a NUL, find gives npos and all 256 bytes stay.
            std::string s(reinterpret_cast<const char*>(value), 256);
            return fuzz::RefTrim(s.substr(0, s.find('\0')));
        }
        default:
            // Carries the raw bits as a decimal number, because the digits of a floating-point
            // reply are not predicted here.
            return "double:" + std::to_string(Le(value, 8));  // checked by value below
    }
}

bool SameDouble(const std::string& reply, std::uint64_t bits) {
    const double v = std::bit_cast<double>(bits);
    // Handled first, since a NaN compares unequal to everything and its sign shows only in the
    // sign bit.
    if (std::isnan(v))
        return reply == (std::signbit(v) ? "-NAN" : "NAN");
    if (std::isinf(v))
        return reply == (v < 0 ? "-INF" : "INF");
    // strtod also accepts spellings such as "inf" or hexadecimal, so the character set is
    // restricted before it is used.
    if (reply.find_first_not_of("0123456789.E+-") != std::string::npos)
        return false;
    // Rejects "1.50" and "1.0" but lets "10" pass, which has no point. Exponent forms are exempt
    // because their last zero belongs to the exponent.
    if (reply.size() > 1 && reply.back() == '0' && reply.find('.') != std::string::npos &&
        reply.find('E') == std::string::npos)
        return false;  // trailing zeros are dropped
    const double back = std::strtod(reply.c_str(), nullptr);
    // The relative tolerance below would shrink to nothing at zero; this comparison takes either
    // sign of zero.
    if (v == 0)
        return back == 0;
    // Rounding to 15 significant digits errs by at most 5e-15 of the value, which fits within this
    // bound.
    return std::fabs(back - v) <= std::fabs(v) * 1e-14;
}

}  // namespace

// For example, the text "16,2,4" after the kind byte reads the pattern bytes BC 78, which make
// 0x78BC, and both sides must answer "30908".
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0)
        return 0;
    const auto kind = static_cast<TPanelKind>(data[0] % kPanelKindCount);
    const std::uint8_t* buffer = data + 1;
    const auto length = static_cast<std::int32_t>(size - 1);

    std::string text;
    TZnDataExchange decoder;
    decoder.ReadString(buffer, length, text);
    // The input has no terminator of its own, so the length bound keeps strnlen inside it.
    const std::string plain(reinterpret_cast<const char*>(buffer),
                            strnlen(reinterpret_cast<const char*>(buffer), size - 1));
    if (text != plain)
        std::abort();

    std::optional<std::string> reply;
    // A conversion error counts as no reply, just like a request whose Replies() is false. Any
    // other exception leaves the function and ends the run.
    try {
        const TPanelRequest request = DecodePanelRequest(text, kind);
        if (request.Replies()) {
            std::uint8_t value[kPanelValueBytes] = {};
            if (request.Reads()) {
                // Must come before the loop, which would otherwise write past the end of value.
                if (request.Size > kPanelValueBytes)
                    std::abort();
                for (std::uint32_t i = 0; i < request.Size; ++i)
                    value[i] = SpaceByte(std::uint64_t{request.Offset} + i);
            }
            reply = FormatPanelValue(request.Code, kind, value);
        }
    } catch (const EConvertError&) {
    }

    const std::optional<std::string> expected = Expected(text, kind);
    if (reply.has_value() != expected.has_value())
        std::abort();
    if (!reply)
        return 0;
    if (expected->rfind("double:", 0) == 0) {
        if (!SameDouble(*reply, std::strtoull(expected->c_str() + 7, nullptr, 10)))
            std::abort();
    } else if (*reply != *expected) {
        std::abort();
    }
    return 0;
}
