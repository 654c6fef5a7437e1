/*
 * Checks a single conversion: StrToInt turns the text "1" into the integer 1.
 */
#include "platform/core/SysUtils.h"

#include <gtest/gtest.h>

namespace kelvo {
namespace {

TEST(SysUtils, Placeholder) { EXPECT_EQ(StrToInt("1"), 1); }

}  // namespace
}  // namespace kelvo
