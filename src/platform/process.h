// SPDX-License-Identifier: MIT
// What a run sets up before it does anything else, so that neither signals
// nor an odd start decide its outcome.
#pragma once

// Replaces argc and argv by the command line in UTF-8, where the system
// gives it otherwise (Windows); elsewhere they are left as they are.
void take_utf8_arguments(int &argc, char **&argv);

// Opens /dev/null read-only on each of descriptors 0, 1 and 2 that is
// closed. No file the program opens then takes their place, and writing a
// closed standard stream still fails as it would have.
void hold_standard_descriptors();

// Ignores SIGPIPE and SIGXFSZ, so that a write to a pipe without a reader or
// past the file-size limit fails and is reported instead of killing.
void ignore_write_signals();

// Raises the number of files the process may hold open to the most it is
// allowed (the hard limit): a stack split in many files holds each open
// until all are written, and macOS's soft limit of 256 is soon reached.
void raise_open_file_limit();

// On SIGINT, SIGTERM and SIGHUP, removes the hidden files of unfinished
// outputs, then ends as the signal would have ended the process.
void remove_outputs_on_termination();

// For a program that ends its work in order when asked: from now on SIGINT,
// SIGTERM and SIGHUP are only noted (see interrupt_signal); a second one removes the
// hidden files of unfinished outputs and ends the process at once.
void note_interrupts();

// The first SIGINT, SIGTERM or SIGHUP noted since note_interrupts, or 0.
int interrupt_signal();

// Whether standard error is a terminal, where a progress line may be redrawn.
bool standard_error_is_terminal();

// The width of the terminal on standard error now, or 0 when unknown: a line
// longer than that wraps, and its redraw would leave a line behind.
unsigned terminal_columns();

// The machine's physical memory in bytes, or 0 when unknown.
unsigned long long physical_memory();

// The memory this process may use: the physical memory, or the limit of its
// control group (and of the groups above it) where that is lower, as a
// container or a batch scheduler sets it (cgroup v2 memory.max, v1
// memory.limit_in_bytes); 0 when unknown.
unsigned long long memory_limit();
