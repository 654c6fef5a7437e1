/*
 * Turns a panel's request text into type code, offset and size, and the bytes read for it into the
 * reply text. DecodePanelRequest caps the size at PanelValueWidth, and FormatPanelValue reads the
 * value by the same code and kind, so both switches must agree on each code's width.
 */
#include "app/PanelRequest.h"

#include <bit>
#include <cstring>

#include "platform/core/SysUtils.h"

namespace kelvo {

namespace {

// Starts at the last, most significant byte and shifts it up as the lower ones follow: bytes 34 12
// with n = 2 give 0x1234. The result holds at most 8 bytes.
std::uint64_t LittleEndian(const std::uint8_t* bytes, std::size_t n) {
    std::uint64_t v = 0;
    for (std::size_t i = n; i-- > 0;) {
        v = (v << 8) | bytes[i];
    }
    return v;
}

}  // namespace

std::int32_t PanelValueWidth(int code, TPanelKind kind) {
    switch (code) {
        case 1:
            return 4;
        case 2:
            return 8;
        case 3:
            return 1;
        case 4:
            return 2;
        case 5:
            return 4;
        case 6:
            return CatalogueRow(kind).Code6Width;
        case 7:
            return static_cast<std::int32_t>(kPanelValueBytes);
        default:
            return 0;
    }
}

TPanelRequest DecodePanelRequest(std::string_view text, TPanelKind kind) {
    // The empty check must come first, since back() on an empty view is undefined.
    if (text.empty() || text.back() < '0' || text.back() > '9') {
        throw EConvertError(
            "'" + std::string(text.empty() ? std::string_view() : text.substr(text.size() - 1)) +
            "' is not a valid integer value");
    }
    TPanelRequest request;
    request.Code = text.back() - '0';

    const auto firstComma = text.find(',');
    if (firstComma == std::string_view::npos) {
        return request;
    }
    request.HasComma = true;
    request.Offset = static_cast<std::uint32_t>(StrToInt(text.substr(0, firstComma)));
    const auto secondComma = text.find(',', firstComma + 1);
    const std::string_view sizeText =
        secondComma == std::string_view::npos
            ? std::string_view()
            : text.substr(firstComma + 1, secondComma - firstComma - 1);
    const std::int32_t size = StrToInt(sizeText);
    // For a code without a reply, Size stays 0 although the size text was parsed. A size below the
    // width is accepted.
    if (request.Replies()) {
        if (size < 0 || size > PanelValueWidth(request.Code, kind)) {
            throw EConvertError("size " + IntToStr(size) + " does not fit type code " +
                                IntToStr(request.Code));
        }
        request.Size = static_cast<std::uint32_t>(size);
    }
    return request;
}

std::string FormatPanelValue(int code, TPanelKind kind, const std::uint8_t* value) {
    switch (code) {
        case 1:
            // Signed here, unsigned for code 5: bytes FF FF FF FF give -1 for code 1 and
            // 4294967295 for code 5.
            return IntToStr(static_cast<std::int32_t>(LittleEndian(value, 4)));
        case 2:
            return FloatToStr(std::bit_cast<double>(LittleEndian(value, 8)));
        case 3:
            return IntToStr(value[0]);
        case 4:
            return IntToStr(static_cast<std::int16_t>(LittleEndian(value, 2)));
        case 5:
            return IntToStr(static_cast<std::int64_t>(LittleEndian(value, 4)));
        case 6:
            return IntToStr(static_cast<std::int64_t>(
                LittleEndian(value, static_cast<std::size_t>(CatalogueRow(kind).Code6Width))));
        default: {
            // The text ends at the first zero byte or, when there is none, fills the whole buffer,
            // so no terminator is needed.
            const void* nul = std::memchr(value, 0, kPanelValueBytes);
            const std::size_t n =
                nul ? static_cast<std::size_t>(static_cast<const std::uint8_t*>(nul) - value)
                    : kPanelValueBytes;
            return Trim(std::string_view(reinterpret_cast<const char*>(value), n));
        }
    }
}

}  // namespace kelvo
