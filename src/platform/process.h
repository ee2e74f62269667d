// What a run sets up before it does anything else, so that neither signals
// nor an odd start decide its outcome.
#pragma once

// Opens /dev/null read-only on each of descriptors 0, 1 and 2 that is
// closed. No file the program opens then takes their place, and writing a
// closed standard stream still fails as it would have.
void hold_standard_descriptors();

// Ignores SIGPIPE and SIGXFSZ, so that a write to a pipe without a reader or
// past the file-size limit fails and is reported instead of killing.
void ignore_write_signals();

// On SIGINT, SIGTERM and SIGHUP, removes the hidden files of unfinished
// outputs, then ends as the signal would have ended the process.
void remove_outputs_on_termination();
