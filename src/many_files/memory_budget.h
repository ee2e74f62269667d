// SPDX-License-Identifier: MIT
// How much memory the images a run over many files holds at once may take.
#pragma once

#include <cstdint>

// What a conversion holds besides its image: the writers' buffers, which
// its thread keeps for the next one (see platform/work_buffer.h).
constexpr uint64_t conversion_overhead = uint64_t(4) << 20;

// The memory the images held at once may take: half of what the process may
// use, or 4 GiB where that is not known.
uint64_t image_memory_budget();

// The workers that may run at once: those wanted, but no more than can each
// hold per_job bytes within budget; at least one.
unsigned jobs_within(uint64_t budget, uint64_t per_job, unsigned wanted);

// Whether a worker maps an input of this size, or reads it into the heap:
// many workers mapping and unmapping small files in one process wait on
// one another for its address space, while the heap's memory each worker
// reuses. Large files are faster mapped.
bool worker_maps(uint64_t size);
