// SPDX-License-Identifier: MIT
// What the platform unit reports about the machine.
#include "platform/thread.h"

#include <gtest/gtest.h>

#include <sched.h>

namespace {

// The processors a process may use are those of its affinity mask, as
// `taskset` or a batch scheduler sets it, not those of the machine.
TEST(UsableProcessors, FollowTheAffinityMask)
{
    cpu_set_t allowed;
    ASSERT_EQ(sched_getaffinity(0, sizeof allowed, &allowed), 0);
    EXPECT_EQ(usable_processors(), unsigned(CPU_COUNT(&allowed)));
    cpu_set_t narrowed;
    CPU_ZERO(&narrowed);
    for (int cpu = 0, kept = 0; cpu < CPU_SETSIZE && kept < 2; ++cpu) {
        if (CPU_ISSET(cpu, &allowed)) {
            CPU_SET(cpu, &narrowed);
            ++kept;
            ASSERT_EQ(sched_setaffinity(0, sizeof narrowed, &narrowed), 0);
            EXPECT_EQ(usable_processors(), unsigned(kept));
        }
    }
    ASSERT_EQ(sched_setaffinity(0, sizeof allowed, &allowed), 0);
}

// Workers side by side share the processors for their helpers, and each may
// always count on one.
TEST(UsableProcessors, SharedAmongWorkers)
{
    unsigned all = usable_processors();
    EXPECT_EQ(processors_per_worker(), all);
    share_processors(2);
    EXPECT_EQ(processors_per_worker(), all / 2 > 0 ? all / 2 : 1);
    share_processors(all + 1);
    EXPECT_EQ(processors_per_worker(), 1u);
    share_processors(1);
}

} // namespace
