// The message of the Exception that `action` raises, for tables of expected error texts.
#pragma once

#include <functional>
#include <string>

#include "platform/core/SysUtils.h"

namespace kelvo::test {

inline std::string MessageOf(const std::function<void()>& action) {
    try {
        action();
    } catch (const Exception& error) {
        return error.Message();
    }
    return "(nothing raised)";
}

}  // namespace kelvo::test
