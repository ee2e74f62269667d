// SPDX-License-Identifier: MIT
#include "platform/thread.h"

#include "platform/work_buffer.h"

#include <atomic>
#include <cstddef>

#if defined(_WIN32)
#include <windows.h>
#else
#include <unistd.h>
#endif
#ifdef __linux__
#include <sched.h>
#endif

namespace {

// Enough for the helpers' few frames, also under the sanitizers.
constexpr std::size_t helper_stack_size = std::size_t(256) << 10;

// Passed to pthread_create by start_thread, with the Thread itself as the record.
void *run(void *record)
{
    auto *thread = static_cast<Thread *>(record);
    thread->work(thread->context);
    // Kept buffers are thread-local and have no destructor, so without this call their mappings
    // would outlive the thread.
    release_kept_buffers();
    return nullptr;
}

} // namespace

bool start_thread(Thread &thread, void (*work)(void *), void *context)
{
    // Set before pthread_create, since the new thread may read both at once.
    thread.work = work;
    thread.context = context;
    pthread_attr_t attributes;
    if (pthread_attr_init(&attributes) != 0)
        return false;
    pthread_attr_setstacksize(&attributes, helper_stack_size);
    thread.started = pthread_create(&thread.handle, &attributes, run, &thread) == 0;
    pthread_attr_destroy(&attributes);
    return thread.started;
}

void join_thread(Thread &thread)
{
    if (thread.started)
        pthread_join(thread.handle, nullptr);
    // Cleared so that a second call does nothing: joining the same pthread twice is undefined.
    thread.started = false;
}

unsigned usable_processors()
{
#ifdef __linux__
    cpu_set_t mask;
    // A failed call or an empty mask falls through to the count of online processors below.
    if (sched_getaffinity(0, sizeof mask, &mask) == 0 && CPU_COUNT(&mask) > 0)
        return unsigned(CPU_COUNT(&mask));
#endif
#if defined(_WIN32)
    DWORD_PTR process_mask = 0, system_mask = 0;
    unsigned count = 0;
    // Each step clears the lowest set bit, so the loop runs once per allowed processor: binary
    // 1011 becomes 1010, 1000, then 0, and count is 3.
    if (GetProcessAffinityMask(GetCurrentProcess(), &process_mask, &system_mask))
        for (; process_mask; process_mask &= process_mask - 1)
            ++count;
    return count > 0 ? count : 1;
#else
    long online = sysconf(_SC_NPROCESSORS_ONLN);
    return online > 0 ? unsigned(online) : 1;
#endif
}

namespace {

// Never 0, as share_processors stores at least 1, so the division below is defined.
std::atomic<unsigned> sharing_workers{1};

} // namespace

void share_processors(unsigned workers)
{
    sharing_workers = workers > 0 ? workers : 1;
}

unsigned processors_per_worker()
{
    // With 8 processors and 3 workers the share is 2; with 2 processors and 4 workers it is 0,
    // raised to 1.
    unsigned share = usable_processors() / sharing_workers.load();
    return share > 0 ? share : 1;
}
