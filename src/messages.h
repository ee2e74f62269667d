// SPDX-License-Identifier: MIT
// The messages of the reader, the writer and the conversion. Each is said on
// the stream named where it is raised, unless the thread saying it gathers
// its messages: the workers of veltra-batch and veltra-stack keep them for
// their logs.
#pragma once

#include <cstdarg>
#include <cstddef>
#include <cstdio>

// A thread's gathered messages, one after another, cut short when full.
struct Message_Log {
    char text[1024] = {};
    std::size_t length = 0;
    int reason = 0; // the system's error behind the first message that had one
};

inline thread_local Message_Log *gathered_messages = nullptr;

// From now on this thread's messages go into log; nullptr sends them to
// their streams again.
inline void gather_messages(Message_Log *log)
{
    gathered_messages = log;
}

#if defined(__GNUC__)
__attribute__((format(printf, 2, 3)))
#endif
inline void say(std::FILE *stream, const char *format, ...)
{
    std::va_list arguments;
    va_start(arguments, format);
    if (Message_Log *log = gathered_messages) {
        std::size_t room = sizeof log->text - log->length;
        int n = room > 1 ? std::vsnprintf(log->text + log->length, room, format, arguments) : 0;
        if (n > 0)
            log->length += std::size_t(n) < room ? std::size_t(n) : room - 1;
    } else {
        std::vfprintf(stream, format, arguments);
    }
    va_end(arguments);
}

// Keeps the system's error (an errno value) behind a message just said, for
// a thread that gathers its messages; the message itself stays as it is.
inline void note_reason(int error)
{
    if (Message_Log *log = gathered_messages; log && error != 0 && log->reason == 0)
        log->reason = error;
}
