// SPDX-License-Identifier: MIT
// What the platform unit reports about the machine.
#include "platform/thread.h"
#include "platform/work_buffer.h"

#include <gtest/gtest.h>

#include <cstring>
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

// Buffers given back are handed out again, but only where they are large
// enough, and never to two holders at once: every byte asked for is the
// holder's own (a smaller buffer handed out again would fault, or show
// another holder's bytes).
TEST(WorkBuffers, EachHolderHasEveryByteItAskedFor)
{
    constexpr std::size_t mib = std::size_t(1) << 20;
    for (std::size_t first : {mib / 4, mib + 1, 3 * mib}) {
        Work_Buffer a = take_work_buffer(first);
        ASSERT_TRUE(a);
        std::memset(a.get(), 1, first);
        a.reset();
        for (std::size_t size : {mib, 5 * mib}) {
            Work_Buffer b = take_work_buffer(size), c = take_work_buffer(size);
            ASSERT_TRUE(b && c);
            std::memset(b.get(), 2, size);
            std::memset(c.get(), 3, size);
            EXPECT_EQ(b[size - 1], 2) << first << " then " << size;
            EXPECT_EQ(c[0], 3) << first << " then " << size;
        }
    }
}

} // namespace
