// SPDX-License-Identifier: MIT
#include "many_files/memory_budget.h"

#include "platform/process.h"

#include <algorithm>

// Turns the process's memory limit into a budget, and a budget into a worker count by whole
// division, so per_job must not be zero.
uint64_t image_memory_budget()
{
    unsigned long long memory = memory_limit();
    return memory > 0 ? memory / 2 : uint64_t(1) << 32;
}

bool worker_maps(uint64_t size)
{
    return size > (uint64_t(4) << 20);
}

unsigned jobs_within(uint64_t budget, uint64_t per_job, unsigned wanted)
{
    return unsigned(std::min<uint64_t>(wanted, std::max<uint64_t>(1, budget / per_job)));
}
