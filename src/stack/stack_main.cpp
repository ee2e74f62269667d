// SPDX-License-Identifier: MIT
// veltra-stack [OPTION]... OUTPUT INPUT...
//
// Converts Kavio frames of one size into one multi-page TIFF file, each page
// byte for byte the samples veltra stores for that frame. Exit statuses are
// decided here only.
#include "coders/blosc_coder.h"
#include "many_files/option_checks.h"
#include "many_files/options.h"
#include "platform/process.h"
#include "stack/stack_frames.h"
#include "stack/stack_grid.h"
#include "stack/stack_run.h"
#include "stack/store_watch.h"

#include <cstdio>
#include <new>

enum Stack_Status { stack_stored = 0, stack_failed = 1, stack_usage_error = 2 };

int main(int argc, char **argv)
{
    take_utf8_arguments(argc, argv);
    hold_standard_descriptors();
    ignore_write_signals();
    raise_open_file_limit();
    remove_outputs_on_termination();

    Run_Options options;
    Parsed parsed = parse_run_options(Program::stack, argc, argv, options);
    if (parsed != Parsed::run)
        return parsed == Parsed::answered ? stack_stored : stack_usage_error;
    if (!read_files_from(options))
        return stack_usage_error;
    // Blosc is the stores' alone, and so this program's to know.
    if (options.settings.blosc && !blosc_built()) {
        say_usage_error(options.name, "--compress blosc: this build has no Blosc (it was made without c-blosc)%s", "");
        return stack_usage_error;
    }
    // The run's own records (the frames' names, labels and messages) are
    // small; where even they cannot be had, the run ends (an unfinished
    // stack is dropped on the way).
    try {
        // A watch ends, Ctrl-C or not, with what it stored.
        if (options.watch) {
            note_interrupts();
            Watch_Totals watched = watch_store(options);
            return watched.usage_error ? stack_usage_error : watched.failed ? stack_failed : stack_stored;
        }
        std::vector<Input_Item> items;
        if (!collect_frames(options, items))
            return stack_usage_error;
        note_interrupts();
        // One stack, or with --dimensions a hyperstack for each position,
        // one after the other.
        std::vector<Stack_Position> positions;
        Arranged arranged = arrange_stacks(options, items, positions);
        if (arranged != Arranged::ok)
            return arranged == Arranged::usage_error ? stack_usage_error : stack_failed;
        bool all_stored = true;
        for (Stack_Position &position : positions) {
            Stack_Plan plan{position.stack_path, position.axes, 0, {}, {}, {}};
            Stack_Totals totals = run_stack(options, plan, position.items);
            std::vector<Input_Item>().swap(position.items);
            if (totals.interrupted_by)
                return 128 + totals.interrupted_by;
            if (totals.usage_error)
                return stack_usage_error;
            all_stored = all_stored && totals.stored && !totals.log_failed;
        }
        return all_stored ? stack_stored : stack_failed;
    } catch (const std::bad_alloc &) {
        std::fputs("veltra-stack: out of memory\n", stderr);
        return stack_failed;
    }
}
