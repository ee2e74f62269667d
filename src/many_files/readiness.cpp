// SPDX-License-Identifier: MIT
#include "many_files/readiness.h"

#include "kavio/kavio_reader.h"
#include "platform/folder.h"
#include "platform/input_file.h"

Readiness file_readiness(const char *path, uint64_t size, double unchanged, double settle, double give_up)
{
    if (unchanged < settle)
        return Readiness::wait;
    Input_File input;
    File_Stamp stamp;
    if (!open_input_file(path, input))
        return input_held_by_writer(path) || unchanged < give_up || !stamp_path(path, stamp) ? Readiness::wait
                                                                                              : Readiness::report;
    Kavio_Header header;
    Kavio_Start start = read_kavio_header(input, size, header);
    close_input_file(input);
    // An empty file may be a frame about to be written.
    if (start == Kavio_Start::not_kavio || (start == Kavio_Start::too_short && unchanged >= give_up))
        return Readiness::not_kavio;
    if (start == Kavio_Start::whole && !input_held_by_writer(path))
        return Readiness::ready;
    // Short of its size, or held: reported once it has stayed so too long.
    return unchanged < give_up ? Readiness::wait : Readiness::report;
}
