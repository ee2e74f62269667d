// SPDX-License-Identifier: MIT
// veltra-batch [OPTION]... INPUT...
//
// Converts many Kavio files, and the Kavio files in folders, into TIFF files
// that are byte for byte those veltra stores. Exit statuses are decided here
// only.
#include "batch/batch_items.h"
#include "batch/batch_run.h"
#include "batch/watch.h"
#include "many_files/options.h"
#include "platform/process.h"

enum Batch_Status { batch_done = 0, batch_input_failed = 1, batch_usage_error = 2 };

int main(int argc, char **argv)
{
    take_utf8_arguments(argc, argv);
    hold_standard_descriptors();
    ignore_write_signals();
    remove_outputs_on_termination();

    Run_Options options;
    Parsed parsed = parse_run_options(Program::batch, argc, argv, options);
    if (parsed != Parsed::run)
        return parsed == Parsed::answered ? batch_done : batch_usage_error;
    if (!read_files_from(options))
        return batch_usage_error;
    std::vector<Input_Item> items;
    if (!collect_items(options, items))
        return batch_usage_error;

    note_interrupts();
    Batch_Totals totals = options.watch ? watch_folders(options, items) : run_batch(options, items);
    if (totals.interrupted_by)
        return 128 + totals.interrupted_by;
    return totals.failed > 0 || totals.log_failed ? batch_input_failed : batch_done;
}
