// SPDX-License-Identifier: MIT
// Helper threads for work that needs little stack.
#pragma once

#include <pthread.h>

// Lives where it was started until joined: the thread reads it.
struct Thread {
    pthread_t handle;
    bool started = false;
    void (*work)(void *) = nullptr;
    void *context = nullptr;
};

// Runs work(context) on a thread of its own, with a small stack so that
// helpers cost little address space. False, with nothing started, when no
// thread can be had: the caller then does the work itself.
bool start_thread(Thread &thread, void (*work)(void *), void *context);

// Waits for a started thread to end; nothing for one that never started.
void join_thread(Thread &thread);

// The processors this process may run on (its affinity mask, as `taskset`
// or a batch scheduler sets it), at least 1: the machine's count would
// start threads that only wait for one another.
unsigned usable_processors();

// Tells this process that `workers` conversions run side by side in it, so
// that each starts helpers only for its share of the processors.
void share_processors(unsigned workers);

// The processors one conversion may count on for its helpers: the usable
// ones divided among the workers sharing them, at least 1.
unsigned processors_per_worker();
