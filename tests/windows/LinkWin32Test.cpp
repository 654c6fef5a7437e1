/*
 * Presets 31337 at 0x0100 in a simulator process, opens the link, requests that value, runs
 * LinkProcess and only then compares it, closing the link last.
 */
#include <gtest/gtest.h>

#include "simlink/FPCuser.h"
#include "tools/kelvo-sim/SimStandIn.h"
#include "tools/kelvo-sim/SimTestingWin32.h"

namespace kelvo {
namespace {

TEST(LinkWin32, OpensAgainstTheProgram) {
    sim::SimProcess process({"--set", "0x0100:u32=31337"});
    std::uint32_t code = 99;
    ASSERT_TRUE(LinkOpen(0, code)) << code;
    std::uint32_t value = 0;
    ASSERT_TRUE(LinkRead(0x0100, 4, &value, code));
    ASSERT_TRUE(LinkProcess(code)) << code;
    EXPECT_EQ(value, 31337u);
    LinkClose();
}

}  // namespace
}  // namespace kelvo
