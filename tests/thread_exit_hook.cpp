// SPDX-License-Identifier: MIT
// Preloaded: a thread-local destructor's registration fails as it does
// where the C library cannot have the memory for it (glibc then aborts the
// process), so that a test shows no thread of the program registers one.
#include <cstdlib>

#include <unistd.h>

extern "C" int __cxa_thread_atexit_impl(void (*)(void *), void *, void *)
{
    static const char message[] = "Fatal glibc error: failed to register TLS destructor: out of memory\n";
    ssize_t ignored = write(2, message, sizeof message - 1);
    (void)ignored;
    std::abort();
}
