// The integer syntax of requests and port texts against its plain reading; StrToInt and
// TryStrToInt must agree with each other too.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "fuzz/Reference.h"
#include "platform/core/SysUtils.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    std::int32_t value = 0;
    const bool ok = kelvo::TryStrToInt(text, value);
    const auto expected = kelvo::fuzz::RefInt(text);
    if (ok != expected.has_value() || (ok && value != *expected))
        std::abort();
    bool raised = false;
    try {
        if (kelvo::StrToInt(text) != value)
            std::abort();
    } catch (const kelvo::EConvertError&) {
        raised = true;
    }
    if (raised == ok)
        std::abort();
    return 0;
}
