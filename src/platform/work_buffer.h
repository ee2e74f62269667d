// SPDX-License-Identifier: MIT
// Buffers that a conversion fills and soon gives back, often of a MiB or more.
#pragma once

#include <cstddef>
#include <memory>

struct Work_Buffer_Release {
    std::size_t mapped = 0; // the size of a mapping of its own, or 0 for the heap
    void operator()(unsigned char *data) const;
};

using Work_Buffer = std::unique_ptr<unsigned char[], Work_Buffer_Release>;

// At least size bytes, or null when there is no memory for them.
//
// Fresh memory costs a page fault at the first touch of each page, and on
// a virtual machine each fault is dear: a buffer of half a huge page or more
// is therefore taken in whole huge pages where the system offers them.
Work_Buffer take_work_buffer(std::size_t size);

// Gives back the buffers this thread keeps for its next conversion; every
// thread of start_thread's does so as it ends.
void release_kept_buffers();

// Gives the system back the free memory the heap holds (as after a long
// list is dropped), where the C library can.
void release_free_memory();
