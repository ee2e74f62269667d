// SPDX-License-Identifier: MIT
#include "platform/input_file.h"

#include "platform/posix_stamp.h"
#include "platform/process.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstdint>
#include <climits>
#include <vector>
#include <string>
#include <cstring>

#include <fcntl.h>
#include <poll.h>
#include <sys/mman.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

bool same_stamp(const File_Stamp &a, const File_Stamp &b)
{
    return a.regular == b.regular && a.device == b.device && a.inode == b.inode && a.size == b.size &&
           a.modified_s == b.modified_s && a.modified_ns == b.modified_ns && a.changed_s == b.changed_s &&
           a.changed_ns == b.changed_ns;
}

namespace {

// The mappings a SIGBUS may hit, as the signal handler sees them: a file
// that shrinks under its mapping makes every read of the lost pages fault.
// The handler maps zero pages over the rest of the mapping, so the read goes
// on, and marks the slot; the owner then finds the input changed.
struct Mapping_Slot {
    std::atomic<bool> claimed{false};
    std::atomic<uintptr_t> begin{0}, end{0};
    std::atomic<bool> hit{false};
    std::atomic<uint64_t> device{0}, inode{0};
};

constexpr int slot_count = 64;
Mapping_Slot slots[slot_count];
uintptr_t page_size = 4096;
struct sigaction previous_action;

void on_sigbus(int signal_number, siginfo_t *info, void *)
{
    auto address = reinterpret_cast<uintptr_t>(info->si_addr);
    for (Mapping_Slot &slot : slots) {
        uintptr_t begin = slot.begin.load(), end = slot.end.load();
        if (address < begin || address >= end)
            continue;
        uintptr_t page = address & ~(page_size - 1);
        std::size_t length = (end - page + page_size - 1) & ~(page_size - 1);
        int saved_errno = errno;
        void *zeros = mmap(reinterpret_cast<void *>(page), length, PROT_READ, MAP_PRIVATE | MAP_ANONYMOUS | MAP_FIXED, -1, 0);
        errno = saved_errno;
        if (zeros == MAP_FAILED)
            break;
        slot.hit.store(true);
        return;
    }
    // Not a mapping of ours: what would have happened without this handler,
    // once the fault repeats or, for a signal that was sent, is raised again.
    sigaction(SIGBUS, &previous_action, nullptr);
    if (info->si_code <= 0)
        raise(signal_number);
}

bool install_sigbus_handler()
{
    long size = sysconf(_SC_PAGESIZE);
    if (size > 0)
        page_size = uintptr_t(size);
    struct sigaction action = {};
    action.sa_sigaction = on_sigbus;
    action.sa_flags = SA_SIGINFO;
    sigemptyset(&action.sa_mask);
    return sigaction(SIGBUS, &action, &previous_action) == 0;
}

int claim_slot()
{
    for (int i = 0; i < slot_count; ++i) {
        bool free_slot = false;
        if (slots[i].claimed.compare_exchange_strong(free_slot, true))
            return i;
    }
    return -1;
}

} // namespace

namespace {

// Waits until fd has bytes to read or its writer is gone, looking every
// tenth of a second for an interrupt; false once one came. A worker's
// wait on a pipe is never ended by a signal the main thread takes.
bool wait_readable(int fd)
{
    pollfd readable = {fd, POLLIN, 0};
    while (interrupt_signal() == 0) {
        if (poll(&readable, 1, 100) > 0)
            return true;
    }
    errno = EINTR;
    return false;
}

} // namespace

bool open_input_file(const char *path, Input_File &file)
{
    // A FIFO is opened without waiting for its writer, which is waited for
    // then as its bytes are.
    file.fd = open(path, O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    if (file.fd < 0)
        return false;
    struct stat status;
    bool known = fstat(file.fd, &status) == 0;
    bool fifo = known && S_ISFIFO(status.st_mode);
    if (known)
        file.stamp = stamp_of(status);
    // Until a writer comes, a read would find the end of the FIFO.
    if (fifo && !wait_readable(file.fd)) {
        close(file.fd);
        file.fd = -1;
        return false;
    }
    if (!fifo)
        fcntl(file.fd, F_SETFL, fcntl(file.fd, F_GETFL) & ~O_NONBLOCK);
    return true;
}

bool input_held_by_writer(const char *path)
{
    int fd = open(path, O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
    if (fd < 0)
        return false; // the conversion says why it cannot be read
    bool held = flock(fd, LOCK_SH | LOCK_NB) != 0 && errno == EWOULDBLOCK;
    struct flock lock = {};
    lock.l_type = F_RDLCK;
    lock.l_whence = SEEK_SET;
    held = held || (fcntl(fd, F_GETLK, &lock) == 0 && lock.l_type != F_UNLCK);
    close(fd);
    return held;
}

namespace {

// Reads until count bytes or the end: in order from where the file stands,
// or from offset on where one is given.
std::size_t read_fully(int fd, unsigned char *dst, std::size_t count, const uint64_t *offset)
{
    std::size_t got = 0;
    while (got < count) {
        std::size_t part = std::min<std::size_t>(count - got, std::size_t(1) << 30);
        ssize_t r = offset ? pread(fd, dst + got, part, off_t(*offset + got)) : read(fd, dst + got, part);
        if (r < 0 && errno == EINTR)
            continue;
        if (r < 0 && errno == EAGAIN && wait_readable(fd))
            continue;
        if (r <= 0)
            break;
        got += std::size_t(r);
    }
    return got;
}

} // namespace

std::size_t read_input_file(const Input_File &file, unsigned char *dst, std::size_t count)
{
    return read_fully(file.fd, dst, count, nullptr);
}

std::size_t read_input_at(const Input_File &file, unsigned char *dst, std::size_t count, uint64_t offset)
{
    return read_fully(file.fd, dst, count, &offset);
}

void close_input_file(Input_File &file)
{
    if (file.fd >= 0)
        close(file.fd);
    file.fd = -1;
}

bool map_input_file(const Input_File &file, std::size_t size, Input_Mapping &mapping)
{
    static const bool handler_installed = install_sigbus_handler();
    if (!handler_installed || size == 0)
        return false;
    int slot = claim_slot();
    if (slot < 0)
        return false;
    void *data = mmap(nullptr, size, PROT_READ, MAP_PRIVATE, file.fd, 0);
    if (data == MAP_FAILED) {
        slots[slot].claimed.store(false);
        return false;
    }
    slots[slot].hit.store(false);
    slots[slot].device.store(file.stamp.device);
    slots[slot].inode.store(file.stamp.inode);
    slots[slot].begin.store(reinterpret_cast<uintptr_t>(data));
    slots[slot].end.store(reinterpret_cast<uintptr_t>(data) + size);
    mapping.data = static_cast<const unsigned char *>(data);
    mapping.size = size;
    mapping.slot = slot;
    return true;
}

void unmap_input(Input_Mapping &mapping)
{
    if (mapping.slot >= 0) {
        Mapping_Slot &slot = slots[mapping.slot];
        slot.begin.store(0);
        slot.end.store(0);
        munmap(const_cast<unsigned char *>(mapping.data), mapping.size);
        slot.claimed.store(false);
    }
    mapping = Input_Mapping{};
}

bool input_mapping_hit(const Input_Mapping &mapping)
{
    return mapping.slot >= 0 && slots[mapping.slot].hit.load();
}

bool input_is_mapped(uint64_t device, uint64_t inode)
{
    for (const Mapping_Slot &slot : slots) {
        if (slot.end.load() != 0 && slot.device.load() == device && slot.inode.load() == inode)
            return true;
    }
    return false;
}

bool stamp_path(const char *path, File_Stamp &stamp)
{
    struct stat status;
    if (stat(path, &status) != 0)
        return false;
    stamp = stamp_of(status);
    return true;
}

bool stamp_link(const char *path, File_Stamp &stamp)
{
    struct stat status;
    if (lstat(path, &status) != 0)
        return false;
    stamp = stamp_of(status);
    return true;
}

namespace {

// The components of a path, '/' apart, pushed onto to_take from the last,
// so that the first is taken first from its back.
void push_components(const char *path, std::vector<std::string> &to_take)
{
    std::vector<std::string> parts;
    for (const char *at = path; *at;) {
        const char *end = std::strchr(at, '/');
        std::size_t size = end ? std::size_t(end - at) : std::strlen(at);
        parts.emplace_back(at, size);
        at += size + (end ? 1 : 0);
    }
    to_take.insert(to_take.end(), parts.rbegin(), parts.rend());
}

} // namespace

bool latest_link_change(const char *path, int64_t &seconds, int64_t &nanoseconds)
{
    // The path resolved a component at a time, as the kernel does: a link's
    // text takes its place, from the root where it is absolute.
    std::vector<std::string> resolved, left;
    bool absolute = path[0] == '/';
    push_components(path, left);
    bool found = false;
    constexpr int most_links = 40; // as Linux follows at most
    for (int links = 0; !left.empty();) {
        std::string part = left.back();
        left.pop_back();
        if (part.empty() || part == ".")
            continue;
        if (part == "..") {
            if (!resolved.empty() && resolved.back() != "..")
                resolved.pop_back();
            else if (!absolute)
                resolved.push_back(part);
            continue;
        }
        std::string prefix = absolute ? "/" : "";
        for (const std::string &name : resolved)
            prefix += name + "/";
        prefix += part;
        struct stat status;
        if (lstat(prefix.c_str(), &status) != 0)
            break;
        if (!S_ISLNK(status.st_mode)) {
            resolved.push_back(part);
            continue;
        }
        File_Stamp link = stamp_of(status);
        if (!found || link.changed_s > seconds || (link.changed_s == seconds && link.changed_ns > nanoseconds)) {
            seconds = link.changed_s;
            nanoseconds = link.changed_ns;
        }
        found = true;
        char text[PATH_MAX];
        ssize_t size = readlink(prefix.c_str(), text, sizeof text - 1);
        if (size <= 0 || ++links > most_links)
            break;
        text[size] = 0;
        if (text[0] == '/') {
            absolute = true;
            resolved.clear();
        }
        push_components(text, left);
    }
    return found;
}

bool file_unchanged(const char *path, const File_Stamp &stamp)
{
    if (!stamp.regular)
        return true;
    struct stat status;
    return stat(path, &status) == 0 && same_stamp(stamp_of(status), stamp);
}
