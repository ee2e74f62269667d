// SPDX-License-Identifier: MIT
#include "platform/process.h"

#include "platform/output_file.h"

#include <climits>
#include <csignal>
#include <cstdio>
#include <string>
#include <initializer_list>

#include <fcntl.h>
#include <sys/ioctl.h>
#include <sys/resource.h>
#include <unistd.h>

void take_utf8_arguments(int &, char **&)
{
}

void hold_standard_descriptors()
{
    // Checked in order, each closed one is the lowest free descriptor, so
    // open takes exactly that one.
    for (int fd = 0; fd <= 2; ++fd) {
        if (fcntl(fd, F_GETFD) == -1 && open("/dev/null", O_RDONLY) != fd)
            return;
    }
}

void ignore_write_signals()
{
    std::signal(SIGPIPE, SIG_IGN);
    std::signal(SIGXFSZ, SIG_IGN);
}

void raise_open_file_limit()
{
    rlimit limit{};
    if (getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur == limit.rlim_max)
        return;
    rlim_t most = limit.rlim_max;
#ifdef __APPLE__
    // macOS refuses more than OPEN_MAX for an unlimited hard limit.
    if (most > rlim_t(OPEN_MAX))
        most = OPEN_MAX;
#endif
    if (most > limit.rlim_cur) {
        limit.rlim_cur = most;
        setrlimit(RLIMIT_NOFILE, &limit);
    }
}

namespace {

volatile std::sig_atomic_t noted_interrupt = 0;

void on_termination(int signal_number)
{
    remove_unfinished_outputs();
    // The disposition is the default again (SA_RESETHAND), and the signal is
    // not blocked (SA_NODEFER): raising it ends the process with its status.
    raise(signal_number);
}

} // namespace

void remove_outputs_on_termination()
{
    struct sigaction action = {};
    action.sa_handler = on_termination;
    action.sa_flags = int(SA_RESETHAND | SA_NODEFER);
    sigemptyset(&action.sa_mask);
    for (int signal_number : {SIGINT, SIGTERM, SIGHUP}) {
        struct sigaction previous;
        // A signal the caller ignores stays ignored, as for nohup.
        if (sigaction(signal_number, nullptr, &previous) == 0 && previous.sa_handler != SIG_IGN)
            sigaction(signal_number, &action, nullptr);
    }
}

namespace {

void on_interrupt(int signal_number)
{
    noted_interrupt = signal_number;
    remove_outputs_on_termination();
}

} // namespace

void note_interrupts()
{
    struct sigaction action = {};
    action.sa_handler = on_interrupt;
    sigemptyset(&action.sa_mask);
    for (int signal_number : {SIGINT, SIGTERM, SIGHUP}) {
        struct sigaction previous;
        if (sigaction(signal_number, nullptr, &previous) == 0 && previous.sa_handler != SIG_IGN)
            sigaction(signal_number, &action, nullptr);
    }
}

int interrupt_signal()
{
    return int(noted_interrupt);
}

bool standard_error_is_terminal()
{
    return isatty(2) == 1;
}

unsigned terminal_columns()
{
    struct winsize size = {};
    return ioctl(2, TIOCGWINSZ, &size) == 0 ? size.ws_col : 0;
}

unsigned long long physical_memory()
{
    long pages = sysconf(_SC_PHYS_PAGES), page_size = sysconf(_SC_PAGESIZE);
    return pages > 0 && page_size > 0 ? (unsigned long long)(pages) * (unsigned long long)(page_size) : 0;
}

#ifdef __linux__
namespace {

// The number in a control group's limit file, or 0 for none ("max", a
// file that is not there).
unsigned long long read_limit(const std::string &path)
{
    std::FILE *file = std::fopen(path.c_str(), "re");
    if (!file)
        return 0;
    unsigned long long limit = 0;
    if (std::fscanf(file, "%llu", &limit) != 1)
        limit = 0;
    std::fclose(file);
    return limit;
}

// The lowest limit of the group at path and of each group above it: a
// parent's limit binds its children too.
unsigned long long lowest_limit(const std::string &root, std::string path, const char *file_name)
{
    unsigned long long lowest = 0;
    for (;;) {
        unsigned long long limit = read_limit(root + path + "/" + file_name);
        if (limit > 0 && (lowest == 0 || limit < lowest))
            lowest = limit;
        std::size_t slash = path.rfind('/');
        if (path.empty() || slash == std::string::npos)
            return lowest;
        path.erase(slash);
    }
}

} // namespace
#endif

unsigned long long memory_limit()
{
    unsigned long long limit = physical_memory();
#ifdef __linux__
    std::FILE *groups = std::fopen("/proc/self/cgroup", "re");
    if (!groups)
        return limit;
    char line[4096];
    while (std::fgets(line, sizeof line, groups)) {
        // "id:controllers:path"; version 2 has no controllers listed.
        std::string text(line);
        while (!text.empty() && text.back() == '\n')
            text.pop_back();
        std::size_t first = text.find(':'), second = first == std::string::npos ? first : text.find(':', first + 1);
        if (second == std::string::npos)
            continue;
        std::string controllers = text.substr(first + 1, second - first - 1), path = text.substr(second + 1);
        if (path == "/")
            path.clear();
        unsigned long long found = 0;
        if (controllers.empty()) {
            for (const char *root : {"/sys/fs/cgroup", "/sys/fs/cgroup/unified"}) {
                unsigned long long group = lowest_limit(root, path, "memory.max");
                if (group > 0 && (found == 0 || group < found))
                    found = group;
            }
        } else if (("," + controllers + ",").find(",memory,") != std::string::npos) {
            found = lowest_limit("/sys/fs/cgroup/memory", path, "memory.limit_in_bytes");
        }
        if (found > 0 && (limit == 0 || found < limit))
            limit = found;
    }
    std::fclose(groups);
#endif
    return limit;
}
