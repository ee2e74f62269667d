// SPDX-License-Identifier: MIT
// The command lines of the programs over many files: veltra-batch and
// veltra-stack share all but a few options.
#pragma once

#include "convert/output_settings.h"
#include "many_files/channel_colours.h"
#include "many_files/dimension_pattern.h"

#include <cstdint>
#include <string>
#include <vector>

// An --include or --exclude, in the order given.
struct Name_Filter {
    bool include;
    std::string pattern;
};

enum class Program { batch, stack };

struct Run_Options {
    Program program = Program::batch;
    const char *name = "veltra-batch";   // the program's, for its messages
    std::vector<std::string> arguments;  // the command line as given, for the log
    std::vector<std::string> inputs;     // files and folders named on the command line
    std::vector<std::string> listed;     // those read from the files of files_from
    std::string output_folder;           // empty: each TIFF beside its input
    Output_Settings settings;            // what decides the bytes stored
    unsigned jobs = 0;                   // 0: the processors this process may use
    bool force = false, dry_run = false, quiet = false, nul_separated = false;
    bool verify = false;                 // outputs judged up to date read back whole: TIFFs, stores of NGFF 0.5
    bool predictor_given = false;        // --predictor, which applies to --compress only
    uint64_t magnification = 0, magnification_scale = 1; // --magnification, numerator / denominator; 0: none
    std::vector<std::string> files_from; // '-' is standard input
    std::vector<Name_Filter> filters;    // which files found in folders are taken
    unsigned shard = 0, shards = 0;      // take the shard-th of every `shards` inputs; 0 when not asked
    std::string log_path;
    bool watch = false;                  // --watch: then keep converting what appears (veltra-stack: into a store)
    double settle = 2, give_up = -1;     // seconds; give_up below 0: 10 x settle
    double idle = -1;                    // end after this many seconds without a new complete file; below 0: never
    double poll = 5;                     // every file looked at this often, notice or not
    std::string stack_path;              // veltra-stack: the stack stored
    bool time_series = false;            // veltra-stack: the frames are times, not depths
    bool imagej_layout = false;          // veltra-stack: above 4 GiB, ImageJ's own layout, not a BigTIFF
    // veltra-stack --dimensions: each frame's place from its name, the
    // channels' order where given, and the shape of the hyperstack stored
    // (0 channels: a flat stack).
    bool dimensions_given = false;
    Dimension_Pattern dimensions;
    std::vector<std::string> channels;
    std::vector<Channel_Colour> colours; // --colors
    // veltra-stack --times: each frame's time from its modification time,
    // or from the first group of times_expression over its comment.
    enum class Times { none, modified, comment } times = Times::none;
    std::string times_expression;
    // veltra-stack: what OUTPUT is: a TIFF stack, an OME-TIFF (--ome, every
    // position in it) or an OME-Zarr store (--format zarr, or OUTPUT named
    // so), with its resolutions; the options as given decide it.
    enum class Format { tiff, ome_tiff, zarr } format = Format::tiff;
    bool ome_given = false, format_given = false;
    uint64_t max_file_size = 0; // veltra-stack: each file at most this many bytes, the stack split so; 0: no limit
    uint32_t levels = 1;
    bool levels_given = false;
    bool chunk_given = false;            // --chunk, which applies to a store only
    bool ngff_given = false;             // --ngff, likewise
};

// Whether veltra-stack stores an OME-Zarr store, an OME-TIFF.
inline bool makes_store(const Run_Options &options)
{
    return options.format == Run_Options::Format::zarr;
}
inline bool makes_ome_tiff(const Run_Options &options)
{
    return options.format == Run_Options::Format::ome_tiff;
}

// A length as -n shows it: "0.1625 µm".
std::string length_text(const Length &length);

enum class Parsed { run, answered, usage_error };

// Parses argv for program; `answered` after --help or --version (printed),
// usage_error after its message.
Parsed parse_run_options(Program program, int argc, char **argv, Run_Options &options);

// Adds the inputs named in the files of options.files_from to
// options.listed; false, with a message, when one cannot be read.
bool read_files_from(Run_Options &options);
