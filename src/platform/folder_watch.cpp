// SPDX-License-Identifier: MIT
#include "platform/folder_watch.h"

#include "platform/process.h"

#include <cerrno>
#include <chrono>
#include <thread>

#include <unistd.h>

#if defined(__linux__)
#include <poll.h>
#include <sys/inotify.h>
#include <sys/vfs.h>
#endif

void open_folder_watch(Folder_Watch &watch)
{
#if defined(__linux__)
    watch.fd = inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
#else
    watch.fd = -1;
#endif
}

bool watch_folder(Folder_Watch &watch, const char *path)
{
#if defined(__linux__)
    // What a writer does to a file ends in one of these: created, written
    // and closed, moved into place, grown.
    constexpr uint32_t events = IN_CREATE | IN_CLOSE_WRITE | IN_MOVED_TO | IN_MODIFY | IN_ATTRIB | IN_DELETE;
    return watch.fd >= 0 && inotify_add_watch(watch.fd, path, events) >= 0;
#else
    (void)watch;
    (void)path;
    return false;
#endif
}

bool notices_every_change(const char *path)
{
#if defined(__linux__)
    // The local file systems (statfs's magic numbers), where inotify sees
    // every write: ext2 to ext4, XFS, Btrfs, F2FS, tmpfs.
    struct statfs about;
    if (statfs(path, &about) != 0)
        return false;
    switch (static_cast<unsigned long>(about.f_type)) {
    case 0xEF53UL:
    case 0x58465342UL:
    case 0x9123683EUL:
    case 0xF2F52010UL:
    case 0x01021994UL:
        return true;
    default:
        return false;
    }
#else
    (void)path;
    return false;
#endif
}

bool wait_for_change(Folder_Watch &watch, double seconds)
{
    auto end = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
#if defined(__linux__)
    if (watch.fd >= 0) {
        pollfd waiting = {watch.fd, POLLIN, 0};
        int result = poll(&waiting, 1, int(seconds * 1000 + 0.5));
        if (result <= 0)
            return false; // the time is up, or a signal came
        // The notices themselves say nothing the next poll will not find.
        alignas(inotify_event) char events[16384];
        while (read(watch.fd, events, sizeof events) > 0) {
        }
        return true;
    }
#else
    (void)watch;
#endif
    // Slices short enough that a signal ends the wait at once.
    while (interrupt_signal() == 0 && std::chrono::steady_clock::now() < end)
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    return false;
}

void close_folder_watch(Folder_Watch &watch)
{
    if (watch.fd >= 0)
        close(watch.fd);
    watch.fd = -1;
}
