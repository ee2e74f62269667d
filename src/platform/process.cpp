// SPDX-License-Identifier: MIT
#include "platform/process.h"

#include "platform/output_file.h"

#include <csignal>
#include <initializer_list>

#include <fcntl.h>
#include <sys/ioctl.h>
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
