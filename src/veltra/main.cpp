// SPDX-License-Identifier: MIT
// veltra input output from to bits
//
// Converts one Kavio image file into one TIFF file. Exit statuses are those
// of exit_status.h and are decided here only.
#include "veltra/arguments.h"
#include "convert/conversion.h"
#include "veltra/exit_status.h"
#include "kavio/kavio_reader.h"
#include "platform/process.h"

#include <cerrno>
#include <cstdio>
#include <cstring>

// The report must reach its reader: a standard output that cannot be
// written is a failure of the run, said on standard error.
static bool flush_standard_output()
{
    errno = 0;
    if (std::fflush(stdout) == 0 && !std::ferror(stdout))
        return true;
    std::fprintf(stderr, "veltra: standard output: %s\n", std::strerror(errno ? errno : EIO));
    return false;
}

static int run(int argc, char **argv)
{
    if (argc != 6) {
        std::fputs("usage : veltra input output from to bits", stderr);
        std::fputs("\n", stderr);
        return exit_failure;
    }
    const char *input = argv[1];
    const char *output = argv[2];

    Kavio_Frame frame;
    int result = read_kavio_file(input, frame);
    if (result != 0) {
        std::printf("something wrong -- return value is %d", result);
        return exit_read_failure;
    }

    Output_Settings settings;
    settings.from = parse_argument(argv[3]);
    settings.to = parse_argument(argv[4]);
    settings.bits = parse_argument(argv[5]);
    // veltra's own signals are handled where they come.
    Input_Check check{&frame, input, false, false, false};
    bool stored = run_conversion(frame, settings, output, Store_Check{may_store, &check});
    release_kavio_frame(frame);
    if (!stored)
        return exit_failure;

    std::printf("Store %s\n", output);
    return exit_stored;
}

int main(int argc, char **argv)
{
    take_utf8_arguments(argc, argv);
    hold_standard_descriptors();
    ignore_write_signals();
    remove_outputs_on_termination();

    int status = run(argc, argv);
    if (!flush_standard_output() && status == exit_stored)
        status = exit_failure;
    return status;
}
