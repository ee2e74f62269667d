// SPDX-License-Identifier: MIT
#include "platform/durability.h"

#include <atomic>
#include <cstdio>
#include <cstring>

#include <fcntl.h>
#include <sys/stat.h>
#ifdef __linux__
#include <sys/sysmacros.h>
#include <sys/vfs.h>
#endif

#ifdef __linux__
namespace {

// Whether the mount of this device is ext4 with its journal ordered after
// the data (data=ordered or data=journal) and write barriers on: the
// defaults.
bool ext4_orders_after_data(dev_t device)
{
    std::FILE *mounts = std::fopen("/proc/self/mountinfo", "re");
    if (!mounts)
        return false;
    char line[4096];
    bool ordered = false;
    while (std::fgets(line, sizeof line, mounts)) {
        unsigned major_number = 0, minor_number = 0;
        if (std::sscanf(line, "%*s %*s %u:%u", &major_number, &minor_number) != 2 ||
            major_number != major(device) || minor_number != minor(device))
            continue;
        const char *fields = std::strstr(line, " - ");
        char type[32] = {}, options[2048] = {};
        if (!fields || std::sscanf(fields, " - %31s %*s %2047s", type, options) != 2)
            break;
        ordered = std::strcmp(type, "ext4") == 0 && !std::strstr(options, "data=writeback") &&
                  !std::strstr(options, "nobarrier") && !std::strstr(options, "barrier=0");
        break;
    }
    std::fclose(mounts);
    return ordered;
}

} // namespace

// Whether, over an old file, waiting for the new file's own writes is
// enough for a power failure to leave the old file or the whole new one,
// with no fsync and its journal commit. On tmpfs nothing survives a power
// failure. On ext4 a write ends (its pages leave writeback) only once the
// blocks it filled are marked written in the running transaction, and
// transactions commit in order, each after a cache flush: the rename,
// made later, commits with or after them, never before.
bool renaming_is_ordered(int fd)
{
    struct statfs fs;
    if (fstatfs(fd, &fs) != 0)
        return false;
    constexpr long tmpfs_magic = 0x01021994, ext4_magic = 0xEF53;
    if (long(fs.f_type) == tmpfs_magic)
        return true;
    struct stat status;
    if (long(fs.f_type) != ext4_magic || fstat(fd, &status) != 0)
        return false;
    // One answer per device, kept: reading the mount table costs more than
    // a small conversion.
    static std::atomic<uint64_t> known_device{0};
    static std::atomic<int> known_answer{0};
    uint64_t device = uint64_t(status.st_dev) + 1;
    if (known_device.load() == device)
        return known_answer.load() != 0;
    bool ordered = ext4_orders_after_data(status.st_dev);
    known_answer = ordered ? 1 : 0;
    known_device = device;
    return ordered;
}

// Starts writing out the range's pages (all of the file for a size of 0)
// and, when asked, waits until every one of them is written.
bool write_back(int fd, uint64_t offset, uint64_t size, bool wait)
{
    unsigned flags = SYNC_FILE_RANGE_WRITE | (wait ? SYNC_FILE_RANGE_WAIT_BEFORE | SYNC_FILE_RANGE_WAIT_AFTER : 0u);
    return sync_file_range(fd, off_t(offset), off_t(size), flags) == 0;
}
#else
bool renaming_is_ordered(int)
{
    return false;
}

bool write_back(int, uint64_t, uint64_t, bool)
{
    return false;
}
#endif

