// SPDX-License-Identifier: MIT
// Preloaded: every allocation of VELTRA_FAIL_ALLOC_FROM bytes or more fails,
// from the heap and from mmap alike, as where a large block of memory cannot
// be had while small ones still can. Both names of mmap are defined, so the
// 64-bit offsets' renaming is left out here.
#undef _FILE_OFFSET_BITS
#include <cerrno>
#include <cstdlib>

#include <dlfcn.h>
#include <sys/mman.h>
#include <sys/types.h>

extern "C" void *__libc_malloc(size_t);

namespace {

bool refused(size_t size)
{
    static const char *from = std::getenv("VELTRA_FAIL_ALLOC_FROM");
    return from && size >= size_t(std::atoll(from));
}

} // namespace

extern "C" void *malloc(size_t size)
{
    if (refused(size)) {
        errno = ENOMEM;
        return nullptr;
    }
    return __libc_malloc(size);
}

extern "C" void *mmap64(void *address, size_t size, int protection, int flags, int fd, off_t offset)
{
    using Mmap = void *(*)(void *, size_t, int, int, int, off_t);
    // A file's pages are not memory this preload refuses.
    if (fd < 0 && refused(size)) {
        errno = ENOMEM;
        return MAP_FAILED;
    }
    static auto real = reinterpret_cast<Mmap>(dlsym(RTLD_NEXT, "mmap64"));
    return real(address, size, protection, flags, fd, offset);
}

extern "C" void *mmap(void *address, size_t size, int protection, int flags, int fd, off_t offset)
{
    return mmap64(address, size, protection, flags, fd, offset);
}
