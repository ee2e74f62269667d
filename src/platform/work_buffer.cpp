// SPDX-License-Identifier: MIT
#include "platform/work_buffer.h"

#include <cstdint>
#include <new>

#if !defined(_WIN32)
#include <sys/mman.h>
#endif
#if defined(__GLIBC__)
#include <malloc.h>
#endif

namespace {

#if defined(MADV_HUGEPAGE)
constexpr std::size_t huge_page = std::size_t(2) << 20;

// A mapping of whole huge pages on a huge-page boundary, which the kernel
// may back with huge pages once asked to; null when it cannot be had.
unsigned char *map_huge_pages(std::size_t rounded)
{
    // Mapped one huge page larger, then trimmed to the boundary.
    std::size_t reach = rounded + huge_page;
    void *area = mmap(nullptr, reach, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (area == MAP_FAILED)
        return nullptr;
    auto start = reinterpret_cast<std::uintptr_t>(area);
    std::uintptr_t aligned = (start + huge_page - 1) & ~std::uintptr_t(huge_page - 1);
    if (aligned > start)
        munmap(area, aligned - start);
    if (start + reach > aligned + rounded)
        munmap(reinterpret_cast<void *>(aligned + rounded), start + reach - (aligned + rounded));
    // Without huge pages the mapping still serves, in small pages.
    madvise(reinterpret_cast<void *>(aligned), rounded, MADV_HUGEPAGE);
    return reinterpret_cast<unsigned char *>(aligned);
}

// The mappings a thread gave back, kept for its next conversion: a batch of
// files would otherwise map, fault in and unmap fresh ones for each file,
// which cost more than the faults the huge pages spare. A writer takes at
// most two at a time.
struct Kept_Mapping {
    unsigned char *data = nullptr;
    std::size_t mapped = 0;
};

// Trivially destroyed: a thread-local destructor would be registered with
// memory the C library takes at the thread's first use, and where that
// cannot be had it aborts the process. Threads give theirs back on leaving.
struct Kept_Mappings {
    Kept_Mapping slot[2];
};

thread_local Kept_Mappings kept_mappings;
#endif

} // namespace

void release_kept_buffers()
{
#if defined(MADV_HUGEPAGE)
    for (Kept_Mapping &kept : kept_mappings.slot) {
        if (kept.data)
            munmap(kept.data, kept.mapped);
        kept = Kept_Mapping{};
    }
#endif
}

Work_Buffer take_work_buffer(std::size_t size)
{
#if defined(MADV_HUGEPAGE)
    if (size >= huge_page / 2) {
        std::size_t rounded = (size + huge_page - 1) / huge_page * huge_page;
        for (Kept_Mapping &kept : kept_mappings.slot) {
            if (kept.data && kept.mapped >= rounded) {
                Work_Buffer buffer(kept.data, Work_Buffer_Release{kept.mapped});
                kept = Kept_Mapping{};
                return buffer;
            }
        }
        if (unsigned char *data = map_huge_pages(rounded))
            return Work_Buffer(data, Work_Buffer_Release{rounded});
    }
#endif
    return Work_Buffer(new (std::nothrow) unsigned char[size], Work_Buffer_Release{0});
}

void Work_Buffer_Release::operator()(unsigned char *data) const
{
#if defined(MADV_HUGEPAGE)
    if (mapped > 0) {
        for (Kept_Mapping &kept : kept_mappings.slot) {
            if (!kept.data) {
                kept = Kept_Mapping{data, mapped};
                return;
            }
        }
        munmap(data, mapped);
        return;
    }
#endif
    delete[] data;
}

void release_free_memory()
{
#if defined(__GLIBC__)
    malloc_trim(0);
#endif
}
