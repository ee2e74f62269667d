// SPDX-License-Identifier: MIT
// Process setup on Windows: UTF-8 arguments and console, Ctrl-C.
#include "platform/process.h"

#include "platform/output_file.h"
#include "platform/windows/wide_path.h"

#include <csignal>
#include <string>
#include <vector>

#include <io.h>
#include <windows.h>

// Sets up signals, console output and arguments, and answers questions about the terminal and
// memory. Both signal modes go through install. The noting mode gives way to the removing one
// after its first signal, which noted_interrupt carries out of the handler to interrupt_signal.
void hold_standard_descriptors()
{
    // The console shows the UTF-8 paths of the messages as they are.
    SetConsoleOutputCP(CP_UTF8);
}

void ignore_write_signals()
{
    // Windows has no SIGPIPE or SIGXFSZ: writes fail and are reported.
}

void raise_open_file_limit()
{
    // Handles have no such limit on Windows.
}

namespace {

volatile std::sig_atomic_t noted_interrupt = 0;

void on_termination(int signal_number)
{
    remove_unfinished_outputs();
    // The default action must be back before the raise, or the signal would return to this handler
    // instead of ending the process.
    std::signal(signal_number, SIG_DFL);
    std::raise(signal_number);
}

void on_interrupt(int signal_number)
{
    noted_interrupt = signal_number;
    // The first signal is only noted; a second one removes the unfinished outputs and ends the
    // process.
    remove_outputs_on_termination();
}

void install(void (*handler)(int))
{
    for (int signal_number : {SIGINT, SIGTERM}) {
        // The earlier handler is learnt only by replacing it, so a signal that was ignored is set
        // back to ignored.
        void (*previous)(int) = std::signal(signal_number, handler);
        if (previous == SIG_IGN)
            std::signal(signal_number, SIG_IGN);
    }
}

} // namespace

void remove_outputs_on_termination()
{
    install(on_termination);
}

void note_interrupts()
{
    install(on_interrupt);
}

int interrupt_signal()
{
    return int(noted_interrupt);
}

bool standard_error_is_terminal()
{
    return _isatty(2) != 0;
}

unsigned terminal_columns()
{
    CONSOLE_SCREEN_BUFFER_INFO info;
    if (!GetConsoleScreenBufferInfo(GetStdHandle(STD_ERROR_HANDLE), &info))
        return 0;
    // Both edges are inclusive: columns 0 to 119 make 120.
    return unsigned(info.srWindow.Right - info.srWindow.Left + 1);
}

unsigned long long physical_memory()
{
    MEMORYSTATUSEX status = {};
    status.dwLength = sizeof status;
    return GlobalMemoryStatusEx(&status) ? status.ullTotalPhys : 0;
}

unsigned long long memory_limit()
{
    return physical_memory();
}

void take_utf8_arguments(int &argc, char **&argv)
{
    // Static, as argv points into both after the return.
    static std::vector<std::string> texts;
    static std::vector<char *> pointers;
    int count = 0;
    wchar_t **wide = CommandLineToArgvW(GetCommandLineW(), &count);
    if (!wide)
        return;
    texts.clear();
    for (int i = 0; i < count; ++i)
        texts.push_back(utf8_text(wide[i]));
    LocalFree(wide);
    pointers.clear();
    // Pointers are taken once texts is full, since growing it could move the strings.
    for (std::string &text : texts)
        pointers.push_back(&text[0]);
    pointers.push_back(nullptr);
    argc = count;
    argv = pointers.data();
}
