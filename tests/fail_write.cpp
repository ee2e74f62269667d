// SPDX-License-Identifier: MIT
// Preloaded into a run to make one write fail as a bad disk block would:
// every pwrite whose range holds the byte at offset VELTRA_FAIL_WRITE_AT of
// its file fails with EIO; every other write goes through. The programs are
// built with 64-bit file offsets, so their pwrite is pwrite64.
#include <cerrno>
#include <cstdlib>

#include <dlfcn.h>
#include <sys/types.h>
#include <unistd.h>

namespace {

using Pwrite = ssize_t (*)(int, const void *, size_t, off_t);

bool hits(size_t count, off_t offset)
{
    const char *at = std::getenv("VELTRA_FAIL_WRITE_AT");
    if (!at)
        return false;
    long long bad = std::atoll(at);
    return offset <= bad && bad < offset + off_t(count);
}

ssize_t forward(const char *name, int fd, const void *data, size_t count, off_t offset)
{
    if (hits(count, offset)) {
        errno = EIO;
        return -1;
    }
    auto real = reinterpret_cast<Pwrite>(dlsym(RTLD_NEXT, name));
    return real(fd, data, count, offset);
}

} // namespace

extern "C" ssize_t pwrite64(int fd, const void *data, size_t count, off_t offset)
{
    return forward("pwrite64", fd, data, count, offset);
}
