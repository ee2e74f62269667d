// SPDX-License-Identifier: MIT
// Windows tells nothing here: a watcher polls alone.
#include "platform/folder_watch.h"

#include "platform/process.h"

#include <chrono>
#include <thread>

// Reports that no change notices are to be had, so that wait_for_change is a plain sleep that ends
// when the time is up or an interrupt is noted.
void open_folder_watch(Folder_Watch &watch)
{
    watch.fd = -1;
}

bool watch_folder(Folder_Watch &, const char *)
{
    return false;
}

bool notices_every_change(const char *)
{
    return false;
}

bool wait_for_change(Folder_Watch &, double seconds)
{
    auto end = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
    // The short sleeps bound how long an interrupt goes unnoticed.
    while (interrupt_signal() == 0 && std::chrono::steady_clock::now() < end)
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    return false;
}

void close_folder_watch(Folder_Watch &)
{
}
