// The descriptor limit the program raises at start.
#include "platform/core/ProcessLimits.h"

#include <gtest/gtest.h>
#include <sys/resource.h>

namespace kelvo {
namespace {

// A soft limit below the hard one is raised to it; at the hard limit it stays.
TEST(ProcessLimits, SoftDescriptorLimitIsRaisedToTheHardLimit) {
    rlimit limit{};
    ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &limit), 0);
    if (limit.rlim_max < 64) {
        GTEST_SKIP() << "hard descriptor limit too low to lower the soft one";
    }
    rlimit lowered = limit;
    lowered.rlim_cur = 32;
    ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &lowered), 0);

    const long long raised = RaiseDescriptorLimit();
    rlimit now{};
    ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &now), 0);
    EXPECT_EQ(now.rlim_cur, limit.rlim_max);
    EXPECT_EQ(now.rlim_max, limit.rlim_max);
    EXPECT_GE(raised, 64);
    EXPECT_EQ(RaiseDescriptorLimit(), raised);
}

}  // namespace
}  // namespace kelvo
