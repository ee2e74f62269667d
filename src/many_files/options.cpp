// SPDX-License-Identifier: MIT
#include "many_files/options.h"

#include "many_files/comment_time.h"
#include "many_files/option_checks.h"
#include "many_files/option_values.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include <getopt.h>

namespace {

// Turns the command line of either program into Run_Options, and reads the input lists it names.
// One table of rows drives both parsing and help: getopt's tables are built from it, each option
// found is traced back to its row, and the row's function checks and stores the value. Conditions
// between options wait for options_agree after the last one is parsed, so the order on the command
// line does not matter to them. This name is shared state: parse_run_options sets it first,
// because the rows' functions report their errors under it. read_files_from comes after parsing,
// as it needs the final separator and the name for its messages.
const char *program_name = "veltra-batch";

// Returns false, as say_usage_error does, so that a row's function can end in "parsed ||
// usage_error(...)". The format must hold exactly one %s.
bool usage_error(const char *format, const char *value)
{
    return say_usage_error(program_name, format, value);
}

bool parse_window_end(const char *format, const char *text, int16_t &value)
{
    long n = 0;
    if (!parse_number(text, -32768, 32767, n))
        return usage_error(format, text);
    // The range asked of parse_number is that of 16 bits, so the cast loses nothing.
    value = int16_t(n);
    return true;
}

bool seconds(const char *text, double &value, const char *format)
{
    return parse_seconds(text, value) || usage_error(format, text);
}

constexpr const char *length_error = "needs a size from 0.01 nm to 1 m, of at most 9 digits, in nm, um, µm or mm, not '%s'";

bool length(const char *name, const char *text, Length &value)
{
    // The option's name is put in front of the shared text, giving "--z-step needs a size from
    // ...". The joined string lives until the call has returned, so passing its c_str() is fine.
    return parse_length(text, value) || usage_error((std::string(name) + " " + length_error).c_str(), text);
}

// A line of a list written on Windows ends in CR LF; a NUL-separated name
// is taken as it is.
void add_listed(Run_Options &options, std::string entry)
{
    if (!options.nul_separated && !entry.empty() && entry.back() == '\r')
        entry.pop_back();
    // Blank lines are dropped, and so is the empty piece left after a list's last separator.
    if (!entry.empty())
        options.listed.push_back(entry);
}

// Bits, so that a row's programs can be tested with &; both_programs is 1 | 2.
enum Programs : unsigned { batch_program = 1, stack_program = 2, both_programs = 3 };

// One option: its names, its argument as the help shows it (null: it takes
// none), the programs that take it, its help text (lines apart by '\n'; a
// stack's own where it differs), and what it does with its value: false
// after its usage error.
struct Option_Row {
    // Without the dashes, and a string literal, so getopt's table can hold the pointer itself.
    const char *name;
    char short_name; // 0: none
    const char *argument;
    // A mask of Programs bits. Rows outside the running program are left out of its help and
    // reported as unknown when used.
    unsigned programs;
    const char *help;
    // Null where the batch text serves both programs.
    const char *stack_help;
    // Gets a null value for an option without an argument. Flags return their own assignment,
    // which is true. It is null for help and version, which parse_run_options answers before it
    // would call it.
    bool (*apply)(const char *value, Run_Options &options);
};

// In the order --help lists them.
const Option_Row option_rows[] = {
    {"output", 'o', "DIR", batch_program,
     "store the TIFFs below DIR: a named folder as DIR/its name/...\n"
     "(its contents directly when named with a trailing slash),\n"
     "a listed path as DIR/that path, a named file as DIR/its name\n"
     "(default: each TIFF beside its input)",
     nullptr,
     [](const char *value, Run_Options &o) {
         o.output_folder = value;
         return !o.output_folder.empty() || usage_error("the output folder is empty%s", "");
     }},
    {"bits", 'b', "8|16", both_programs, "output depth (default 16)", nullptr,
     [](const char *value, Run_Options &o) {
         // Compared as text first, so atoi below only ever sees "8" or "16", and forms such as
         // "08" are refused.
         if (std::strcmp(value, "8") != 0 && std::strcmp(value, "16") != 0)
             return usage_error("--bits must be 8 or 16, not '%s'", value);
         o.settings.bits = int16_t(std::atoi(value));
         return true;
     }},
    {"from", 0, "N", both_programs, "the 8-bit window's low end, -32768 to 32767; below 0: the lowest", nullptr,
     [](const char *value, Run_Options &o) {
         return parse_window_end("--from needs a whole number from -32768 to 32767, not '%s'", value, o.settings.from);
     }},
    {"to", 0, "N", both_programs, "its high end; below 1: the highest (default: each image's range)",
     "its high end; below 1: the highest (default: the range of all\n"
     "the frames, one window for the whole stack)",
     [](const char *value, Run_Options &o) {
         return parse_window_end("--to needs a whole number from -32768 to 32767, not '%s'", value, o.settings.to);
     }},
    {"saturate", 0, "P", both_programs,
     "the automatic 8-bit window leaves P percent of the samples\n"
     "saturated, half at each end (ImageJ's Enhance Contrast: 0.35)",
     "the automatic window leaves P percent of all the frames'\n"
     "samples saturated, half at each end (ImageJ's Enhance\n"
     "Contrast: 0.35); at 16 bits, ImageJ's display range\n"
     "(default 0.35), no sample changed",
     [](const char *value, Run_Options &o) {
         return parse_percent(value, o.settings.saturate) ||
                usage_error("--saturate needs a percentage from 0 to below 100, not '%s'", value);
     }},
    {"pixel-size", 0, "S", both_programs,
     "a pixel's width and height: S nm, um (or µm) or mm; a bare\n"
     "number is in µm",
     nullptr, [](const char *value, Run_Options &o) { return length("--pixel-size", value, o.settings.pixel_size); }},
    {"magnification", 0, "X", both_programs,
     "the optics' magnification: the pixel stored is --pixel-size\n"
     "(the camera's) divided by X",
     nullptr,
     [](const char *value, Run_Options &o) {
         // Stored as a fraction, "2.5" as 25 over 10. The pixel size is not divided yet, since
         // --pixel-size may still follow; options_agree does it.
         return parse_magnification(value, o.magnification, o.magnification_scale) ||
                usage_error("--magnification needs a number from 0.01 to 1000, at most 2 places after the point, "
                            "not '%s'",
                            value);
     }},
    {"z-step", 0, "S", stack_program, "the distance between slices, as --pixel-size (which it needs)", nullptr,
     [](const char *value, Run_Options &o) { return length("--z-step", value, o.settings.z_step); }},
    {"interval", 0, "T", stack_program, "the seconds between frames, for a time series", nullptr,
     [](const char *value, Run_Options &o) {
         // parse_seconds takes 0, which is refused here because an interval of 0 means that none
         // was given.
         return (parse_seconds(value, o.settings.interval) && o.settings.interval > 0) ||
                usage_error("--interval needs seconds above 0, up to a year (31622400), not '%s'", value);
     }},
    {"keep-comment", 0, nullptr, both_programs, "store each frame's comment in its TIFF's description",
     "also store each frame's name and comment in ImageJ's Info",
     [](const char *, Run_Options &o) { return o.settings.keep_comment = true; }},
    {"compress", 0, "deflate[:LEVEL]", both_programs,
     "lossless deflate, LEVEL huffman (the default, our\n"
     "fastest) or 1 to 12 (smallest)",
     "lossless deflate, LEVEL huffman (the default, our\n"
     "fastest) or 1 to 12 (smallest); each frame's label\n"
     "then also goes into ImageJ's Info; for a store, also\n"
     "blosc[:CNAME][:LEVEL]: byte-shuffled Blosc, CNAME zstd\n"
     "(the default) or lz4, LEVEL 1 (the default) to 9",
     [](const char *value, Run_Options &o) {
         // o.program is already set when this runs, so the message can offer blosc to veltra-stack
         // alone. parse_compression itself takes blosc for both, and options_agree turns it down
         // where there is no store.
         return parse_compression(value, o.settings) ||
                usage_error(o.program == Program::stack
                                ? "--compress needs deflate[:LEVEL] with LEVEL huffman or from 1 to 12, or "
                                  "blosc[:CNAME][:LEVEL] with CNAME zstd or lz4 and LEVEL from 1 to 9, not '%s'"
                                : "--compress needs deflate or deflate:LEVEL with LEVEL huffman or from 1 to 12, not '%s'",
                            value);
     }},
    {"chunk", 0, "HxW", stack_program,
     "a store's chunks: tiles of H x W samples of each plane (a\n"
     "level smaller than a tile: one chunk); default: each plane\n"
     "whole up to 2048 x 2048, else 1024x1024 tiles",
     nullptr,
     [](const char *value, Run_Options &o) {
         // That the option was given is kept apart from its values, so that options_agree can
         // refuse it for a TIFF without knowing the defaults.
         o.chunk_given = true;
         return parse_chunk(value, o.settings.chunk_height, o.settings.chunk_width) ||
                usage_error("--chunk needs HxW, two whole numbers from 1 to 1073741824, not '%s'", value);
     }},
    {"predictor", 0, "horizontal", both_programs,
     "... after TIFF's horizontal predictor: smaller for smooth\n"
     "images, larger for noisy camera frames (none: the default)",
     nullptr,
     [](const char *value, Run_Options &o) {
         o.predictor_given = true;
         // parse_compression leaves the predictor alone, so --predictor may come before or after
         // --compress.
         o.settings.compression.predictor = std::strcmp(value, "horizontal") == 0;
         return std::strcmp(value, "none") == 0 || std::strcmp(value, "horizontal") == 0 ||
                usage_error("--predictor needs none or horizontal, not '%s'", value);
     }},
    {"imagej-layout", 0, nullptr, stack_program,
     "above 4 GiB, ImageJ's own layout (which ImageJ's File > Open\n"
     "reads) instead of a BigTIFF",
     nullptr, [](const char *, Run_Options &o) { return o.imagej_layout = true; }},
    {"dimensions", 0, "PATTERN", stack_program,
     "each frame's place from its file name: * and ? as the\n"
     "shell's, and {t}, {z}, {c}, {p} (time, z, channel, position)\n"
     "each a run of digits ({c} also a name): an ImageJ\n"
     "hyperstack, one per position ({p} in OUTPUT); frames named\n"
     "otherwise are other files",
     nullptr,
     [](const char *value, Run_Options &o) {
         std::string error;
         // dimensions_given becomes true only for a pattern that parsed, so later checks may read
         // the axes of the pattern once it is set.
         o.dimensions_given = parse_dimension_pattern(value, o.dimensions, error);
         return o.dimensions_given || usage_error(("--dimensions '%s': " + error).c_str(), value);
     }},
    {"channels", 0, "NAME,...", stack_program, "the channels' order ({c}); frames of others are other files",
     nullptr,
     [](const char *value, Run_Options &o) {
         // A second --channels replaces the first instead of adding to it.
         o.channels.clear();
         // Each round takes one name, up to the comma or the text's end. For "DAPI,GFP" the first
         // round ends at the comma, and ++at steps over it to "GFP". "DAPI," leaves an empty last
         // name, which is refused.
         for (const char *at = value;; ++at) {
             const char *end = std::strchr(at, ',');
             o.channels.emplace_back(at, end ? std::size_t(end - at) : std::strlen(at));
             if (o.channels.back().empty())
                 return usage_error("--channels needs names apart by commas, not '%s'", value);
             if (!end)
                 return true;
             at = end;
         }
     }},
    {"colors", 0, "NAME=COLOR,...", stack_program,
     "each channel's colour ({c}): COLOR red, green, blue, magenta,\n"
     "cyan, yellow, gray or RRGGBB; by default the dye's its name\n"
     "holds (DAPI blue, GFP green, mCherry red, Cy5 magenta, ...),\n"
     "else ImageJ's of its place",
     nullptr,
     [](const char *value, Run_Options &o) {
         return parse_channel_colours(value, o.colours) ||
                usage_error("--colors needs NAME=COLOR apart by commas, COLOR red, green, blue, magenta, cyan, "
                            "yellow, gray or RRGGBB, not '%s'", value);
     }},
    {"times", 0, "mtime|comment:RE", stack_program,
     "each frame's time: its modification time, or seconds (or an\n"
     "ISO 8601 date and time) from the first group of RE\n"
     "(ECMAScript) over its comment; in the log, in Info, and\n"
     "ImageJ's frame interval their median step",
     nullptr,
     [](const char *value, Run_Options &o) {
         const char prefix[] = "comment:";
         if (std::strcmp(value, "mtime") == 0) {
             o.times = Run_Options::Times::modified;
             return true;
         }
         // sizeof counts the prefix's closing NUL, so one is taken off to compare "comment:"
         // alone; the same 8 characters are skipped below to reach the expression.
         if (std::strncmp(value, prefix, sizeof prefix - 1) != 0)
             return usage_error("--times needs mtime or comment:REGEX, not '%s'", value);
         o.times = Run_Options::Times::comment;
         o.times_expression = value + sizeof prefix - 1;
         Time_Expression expression;
         std::string why;
         // Compiled here only to find a bad expression before any frame is read. The compiled form
         // is dropped at the end of this function, and the options keep the text.
         if (!compile_time_expression(o.times_expression, expression, why))
             return usage_error(("--times '%s': " + why).c_str(), value);
         return true;
     }},
    {"ome", 0, nullptr, stack_program,
     "an OME-TIFF (OUTPUT named *.ome.tif): OME-XML in the first\n"
     "page's description, every position in the one file",
     nullptr, [](const char *, Run_Options &o) { return o.ome_given = true; }},
    {"format", 0, "tiff|zarr", stack_program,
     "the output: a TIFF stack (the default), or an OME-Zarr store\n"
     "(the default for an OUTPUT ending in .zarr)",
     nullptr,
     [](const char *value, Run_Options &o) {
         // With this set, options_agree no longer derives the format from OUTPUT's name.
         o.format_given = true;
         o.format = std::strcmp(value, "zarr") == 0 ? Run_Options::Format::zarr : Run_Options::Format::tiff;
         return o.format == Run_Options::Format::zarr || std::strcmp(value, "tiff") == 0 ||
                usage_error("--format needs tiff or zarr, not '%s'", value);
     }},
    {"ngff", 0, "0.4|0.5", stack_program,
     "a Zarr store's form: NGFF 0.4 on Zarr 2 (the default, which\n"
     "every OME-Zarr reader opens), or NGFF 0.5 on Zarr 3 with\n"
     "its chunks in shards (a few files for many planes)",
     nullptr,
     [](const char *value, Run_Options &o) {
         o.ngff_given = true;
         // Any other text counts as 0.4 for a moment, but the comparison below then refuses it.
         o.settings.ngff_05 = std::strcmp(value, "0.5") == 0;
         return o.settings.ngff_05 || std::strcmp(value, "0.4") == 0 ||
                usage_error("--ngff needs 0.4 or 0.5, not '%s'", value);
     }},
    {"shard-planes", 0, "N", stack_program,
     "with --ngff 0.5, a shard of each level holds as many whole\n"
     "time points (or of the first axis) as N planes take, at\n"
     "least one (default 1000)",
     nullptr,
     [](const char *value, Run_Options &o) {
         return parse_count(value, o.settings.shard_planes) ||
                usage_error("--shard-planes needs a count from 1 to 100000, not '%s'", value);
     }},
    {"levels", 0, "N", stack_program,
     "a Zarr store's resolutions: the image, then each binned 2 x 2\n"
     "from the one above by the mean (default 1)",
     nullptr,
     [](const char *value, Run_Options &o) {
         long levels = 0;
         o.levels_given = true;
         // 0 marks a value that was refused, since a count that parses is at least 1.
         o.levels = parse_number(value, 1, 31, levels) ? uint32_t(levels) : 0;
         return o.levels > 0 || usage_error("--levels needs a count from 1 to 31, not '%s'", value);
     }},
    {"max-file-size", 0, "SIZE", stack_program,
     "split the stack between planes (a hyperstack between time\n"
     "points) into files of at most SIZE bytes each (k, M, G, T:\n"
     "powers of 1024): OUTPUT, then OUTPUT_1, OUTPUT_2, ...; with\n"
     "--ome one OME-TIFF set",
     nullptr,
     [](const char *value, Run_Options &o) {
         return parse_size(value, o.max_file_size) ||
                usage_error("--max-file-size needs bytes, or a number with k, M, G or T behind it, not '%s'", value);
     }},
    {"time-series", 't', nullptr, stack_program,
     "the frames are points in time (ImageJ's frames), not depths\n"
     "(its slices)",
     nullptr, [](const char *, Run_Options &o) { return o.time_series = true; }},
    {"jobs", 'j', "N", both_programs, "images converted at once (default: the usable processors)",
     "frames converted at once (default: the usable processors, at\n"
     "most 8 uncompressed)",
     [](const char *value, Run_Options &o) {
         return parse_count(value, o.jobs) || usage_error("--jobs needs a count from 1, not '%s'", value);
     }},
    {"force", 'f', nullptr, both_programs, "convert even where the TIFF is up to date",
     "replace a Zarr store made from other frames or settings",
     [](const char *, Run_Options &o) { return o.force = true; }},
    {"verify", 0, nullptr, both_programs,
     "read each TIFF judged up to date back whole (every strip\n"
     "inflated), its samples compared with the input's; one that\n"
     "differs is damaged and converted again",
     "read a store of --ngff 0.5 judged up to date back whole\n"
     "(every shard's index and chunk against its CRC-32C); a\n"
     "damaged one is stored again",
     [](const char *, Run_Options &o) { return o.verify = true; }},
    {"dry-run", 'n', nullptr, both_programs, "print what would be converted and why, and convert nothing",
     "print the frames in their order and the window, and store nothing",
     [](const char *, Run_Options &o) { return o.dry_run = true; }},
    {"files-from", 0, "F", both_programs, "read more inputs from F ('-' for standard input), one per line", nullptr,
     [](const char *value, Run_Options &o) {
         // Only the name is kept. The list is read after parsing, because a --null further along
         // the line still changes how it is split.
         o.files_from.push_back(value);
         return true;
     }},
    {"null", '0', nullptr, both_programs, "... or NUL-separated", nullptr,
     [](const char *, Run_Options &o) { return o.nul_separated = true; }},
    {"include", 0, "GLOB", both_programs, "in folders, take the files whose name matches GLOB (a GLOB with", nullptr,
     [](const char *value, Run_Options &o) {
         // --include and --exclude go into one list in the order given, as the first filter that
         // matches decides; two separate lists would lose that order.
         o.filters.push_back(Name_Filter{true, value});
         return true;
     }},
    {"exclude", 0, "GLOB", both_programs,
     "a '/' matches the path below the named folder); the first that\n"
     "matches decides; a file none matches is taken, but left out\n"
     "where only --include is given",
     nullptr,
     [](const char *value, Run_Options &o) {
         o.filters.push_back(Name_Filter{false, value});
         return true;
     }},
    {"shard", 0, "K/N", both_programs, "take only the K-th of every N Kavio inputs, in a stable order",
     "into a Zarr store, store only the K-th of every N planes; the\n"
     "last of the N runs to finish puts the store in place",
     [](const char *value, Run_Options &o) {
         // For example, "2/4" sets shard to 2 and shards to 4. A shards above 0 is what later
         // tells that --shard was given.
         return parse_shard(value, o.shard, o.shards) ||
                usage_error("--shard needs K/N with 1 <= K <= N, not '%s'", value);
     }},
    {"log", 0, "F", both_programs, "write one JSON object per line and input to F",
     "write one JSON object per line and frame, and one for the stack, to F",
     [](const char *value, Run_Options &o) {
         o.log_path = value;
         return true;
     }},
    {"quiet", 'q', nullptr, both_programs, "no progress and no summary", nullptr,
     [](const char *, Run_Options &o) { return o.quiet = true; }},
    {"watch", 0, nullptr, both_programs,
     "after converting, keep watching the folders and convert each\n"
     "Kavio file that appears or changes, once it is complete",
     "grow a Zarr store in time while the camera writes: each time\n"
     "point added once all its frames are complete", [](const char *, Run_Options &o) { return o.watch = true; }},
    {"settle", 0, "S", both_programs,
     "complete: as long as its header says, and unchanged for S\n"
     "seconds (default 2)",
     nullptr, [](const char *value, Run_Options &o) { return seconds(value, o.settle, "--settle needs seconds, up to a year (31622400), not '%s'"); }},
    {"give-up", 0, "S", both_programs, "report a file left short for S seconds (default 10 x settle)", nullptr,
     [](const char *value, Run_Options &o) { return seconds(value, o.give_up, "--give-up needs seconds, up to a year (31622400), not '%s'"); }},
    {"idle", 0, "S", both_programs, "stop watching after S seconds without a new complete file",
     "stop watching after S seconds without a new time point",
     [](const char *value, Run_Options &o) { return seconds(value, o.idle, "--idle needs seconds, up to a year (31622400), not '%s'"); }},
    {"poll", 0, "S", both_programs,
     "look at every watched file every S seconds (default 5), as\n"
     "only that sees what other hosts write to a share",
     nullptr,
     [](const char *value, Run_Options &o) {
         // The lower bound keeps a very small or zero value from making the watch look at the
         // files without a pause.
         return (parse_seconds(value, o.poll) && o.poll >= 0.1) ||
                usage_error("--poll needs seconds from 0.1, up to a year (31622400), not '%s'", value);
     }},
    {"help", 0, nullptr, both_programs, "show this help and exit", nullptr, nullptr},
    {"version", 0, nullptr, both_programs, "show the version and exit", nullptr, nullptr},
};

// Counted from the table itself, so a new row needs no other change to be parsed and listed.
constexpr std::size_t option_count = sizeof option_rows / sizeof option_rows[0];

// The help and the parser both ask this of a row, so they agree on which options a program has.
unsigned program_bit(Program program)
{
    return program == Program::stack ? stack_program : batch_program;
}

const char batch_head[] =
    "Usage: veltra-batch [OPTION]... INPUT...\n"
    "Convert Kavio image files, and the Kavio files in folders (searched\n"
    "recursively), into TIFF files, as veltra does one at a time.\n";

const char batch_foot[] =
    "A TIFF is up to date, and skipped, when it is newer than its input's\n"
    "modification and change times (or as new, and holding the very samples this\n"
    "run would store), and its size, header, description, strip arrays and\n"
    "directory are those this run would store for that input.\n"
    "\n"
    "Exit status: 0 when nothing failed, 1 when an input failed, 2 for a usage\n"
    "error, 128 + the signal when interrupted.\n";

const char stack_head[] =
    "Usage: veltra-stack [OPTION]... OUTPUT INPUT...\n"
    "Convert Kavio image files of one size, and the Kavio files in folders (searched\n"
    "recursively), into one multi-page TIFF file at OUTPUT that ImageJ, Fiji and\n"
    "tifffile open as a stack, each page as veltra converts that frame.\n";

const char stack_foot[] =
    "Files named on the command line or listed keep their order; the files found in a\n"
    "folder follow in natural order of their paths (frame_2 before frame_10). A frame\n"
    "that is damaged, or whose size is not that of most frames, stores nothing. Above\n"
    "4 GiB the stack is a BigTIFF, or with --imagej-layout in ImageJ's own layout.\n"
    "\n"
    "Exit status: 0 when the stack was stored, 1 when a frame or the stack failed,\n"
    "2 for a usage error, 128 + the signal when interrupted.\n";

// The help: each option the program takes, its names and argument in a
// column of 24 (or wider, then two spaces), its text beside them.
std::string usage_text(Program program)
{
    constexpr std::size_t column = 24;
    bool stack = program == Program::stack;
    std::string text = std::string(stack ? stack_head : batch_head) + "\n";
    for (const Option_Row &row : option_rows) {
        if (!(row.programs & program_bit(program)))
            continue;
        // Both forms are 8 characters long, so the long names line up whether or not there is a
        // short one.
        std::string names = row.short_name ? std::string("  -") + row.short_name + ", --" : std::string("      --");
        names += row.name;
        if (row.argument)
            names += std::string(" ") + row.argument;
        // Leaves at least two spaces before the text. "  -o, --output DIR" is 18 characters and
        // gets 6 more to reach column 24; "      --max-file-size SIZE" is 26, already past it, and
        // gets 2.
        names.append(names.size() + 2 > column ? 2 : column - names.size(), ' ');
        std::string help = stack && row.stack_help ? row.stack_help : row.help;
        // The <= lets the last line through, which has no newline behind it: end becomes the
        // text's size, and at = end + 1 then stops the loop. Lines after the first are indented by
        // blanks in place of the names.
        for (std::size_t at = 0, end; at <= help.size(); at = end + 1) {
            end = help.find('\n', at);
            end = end == std::string::npos ? help.size() : end;
            text += (at == 0 ? names : std::string(column, ' ')) + help.substr(at, end - at) + "\n";
        }
    }
    return text + "\n" + (stack ? stack_foot : batch_foot);
}

// getopt's value of a long option: its row's index past the characters.
constexpr int first_row_value = 256;

} // namespace

std::string length_text(const Length &length)
{
    char text[64];
    // At most six significant digits, for people to read: the exact length stays in the fraction.
    // The two bytes are the micro sign in UTF-8.
    std::snprintf(text, sizeof text, "%.6g \xc2\xb5m", micrometres(length));
    return text;
}

// Answers with what the caller should do next: run, stop after help or version was printed, or
// stop after a usage error's message. On an error, options may be partly filled. It works through
// getopt's globals and program_name, so two calls must not overlap.
Parsed parse_run_options(Program program, int argc, char **argv, Run_Options &options)
{
    bool stack = program == Program::stack;
    options.program = program;
    // Set before any option is parsed, as every message below begins with it. Both names are
    // literals, so the pointers stay valid after the return.
    options.name = program_name = stack ? "veltra-stack" : "veltra-batch";
    // Every option of both programs is known, so that one the other program
    // takes is told apart from a mistyped one; the short ones are this
    // program's alone.
    std::vector<option> long_options;
    // The leading colon makes getopt_long return ':' for a missing value instead of '?', so the
    // two errors can have messages of their own.
    std::string short_options = ":";
    for (std::size_t i = 0; i < option_count; ++i) {
        const Option_Row &row = option_rows[i];
        // A long option returns 256 plus its row's index, which no character reaches: --bits, in
        // row 1, gives 257, while -b gives 'b'.
        long_options.push_back({row.name, row.argument ? required_argument : no_argument, nullptr,
                                first_row_value + int(i)});
        // A colon behind the letter tells getopt that it takes a value, so -o with its DIR adds
        // "o:" and -q adds "q".
        if (row.short_name && (row.programs & program_bit(program)))
            short_options += std::string(1, row.short_name) + (row.argument ? ":" : "");
    }
    // getopt_long finds the end of the table by this row of zeros.
    long_options.push_back({nullptr, 0, nullptr, 0});
    // Copied before the parsing, since getopt_long may reorder argv to bring the options to the
    // front.
    options.arguments.assign(argv, argv + argc);
    // Turns off getopt's own messages, so that errors are worded and prefixed only by usage_error.
    opterr = 0;
    // Starts the scan at the first argument, past the program's name.
    optind = 1;
    int c;
    bool ok = true;
    // The first option that fails ends the loop, so one message is shown even when several options
    // are wrong.
    while (ok && (c = getopt_long(argc, argv, short_options.c_str(), long_options.data(), nullptr)) != -1) {
        const Option_Row *row = nullptr;
        // Finds the row by index for a long option and by letter for a short one. Rows without a
        // letter hold 0, which is never returned here, and neither '?' nor ':' is a row's letter,
        // so for those two row stays null.
        for (std::size_t i = 0; i < option_count && !row; ++i)
            if (c == first_row_value + int(i) || (c < first_row_value && c == option_rows[i].short_name))
                row = &option_rows[i];
        // Tested ahead of the rest, so that an option of the other program is reported by its full
        // name and never applied.
        if (row && !(row->programs & program_bit(program))) {
            ok = usage_error("unknown option '%s'", (std::string("--") + row->name).c_str());
        } else if (row && std::strcmp(row->name, "help") == 0) {
            // Printed at once, to stdout: arguments after --help are not looked at, though a wrong
            // option ahead of it has already ended the loop.
            std::fputs(usage_text(program).c_str(), stdout);
            return Parsed::answered;
        } else if (row && std::strcmp(row->name, "version") == 0) {
            std::printf("%s %s\n", program_name, VELTRA_VERSION);
            return Parsed::answered;
        } else if (row) {
            // optarg points into argv, so a function that keeps the value for later has to copy it
            // or know that argv outlives the options.
            ok = row->apply(optarg, options);
        } else if (c == ':') {
            // After a missing value, optind has passed the last argument, so the one before it is
            // the option that lacks its value.
            ok = usage_error("option '%s' needs a value", argv[optind - 1]);
        } else {
            ok = usage_error("unknown option '%s'", argv[optind - 1]);
        }
    }
    if (!ok)
        return Parsed::usage_error;
    if (stack && optind < argc) {
        // The first argument that is no option is OUTPUT for veltra-stack; stepping optind past it
        // keeps it out of the inputs below. veltra-batch has no such argument, and all of them are
        // inputs.
        options.stack_path = argv[optind++];
        if (options.stack_path.empty()) {
            usage_error("the output is empty%s", "");
            return Parsed::usage_error;
        }
    }
    for (int i = optind; i < argc; ++i)
        options.inputs.push_back(argv[i]);
    // A list counts as input here although it has not been read yet, so one that turns out empty
    // still passes this check.
    if (options.inputs.empty() && options.files_from.empty()) {
        usage_error("no input given%s", "");
        return Parsed::usage_error;
    }
    // Must follow the whole loop: it compares options with each other and uses OUTPUT's name,
    // which was set just above.
    if (!options_agree(options))
        return Parsed::usage_error;
    // Below 0 means that --give-up was not given, as parse_seconds yields no negative number. It
    // is worked out here because --settle may come last; a settle of 2 seconds gives 20.
    if (options.give_up < 0)
        options.give_up = 10 * options.settle;
    return Parsed::run;
}

// Call it after parse_run_options has returned run. Entries are added to options.listed in the
// order of the lists and of their lines. After false, that may hold only a part of them, so the
// run should not go on with it.
bool read_files_from(Run_Options &options)
{
    for (const std::string &name : options.files_from) {
        bool standard_input = name == "-";
        // Opened as binary, so that names keep their exact bytes; add_listed takes off the CR of a
        // Windows line end.
        std::FILE *file = standard_input ? stdin : std::fopen(name.c_str(), "rb");
        if (!file) {
            std::fprintf(stderr, "%s: %s: %s\n", options.name, name.c_str(), std::strerror(errno));
            return false;
        }
        char separator = options.nul_separated ? '\0' : '\n';
        std::string entry;
        // c is an int so that EOF stays distinct from a byte of 0xFF, which may well occur in a
        // file name.
        for (int c; (c = std::getc(file)) != EOF;) {
            if (char(c) != separator) {
                entry += char(c);
                continue;
            }
            add_listed(options, entry);
            entry.clear();
        }
        // The last entry may have no separator behind it. Where it had one, entry is empty by now
        // and nothing is added.
        add_listed(options, entry);
        // getc returns EOF for an error as it does for the end, so the two are told apart here,
        // and before fclose, after which the stream may not be used.
        bool failed = std::ferror(file) != 0;
        // Standard input was not opened here and stays open.
        if (!standard_input)
            std::fclose(file);
        if (failed) {
            std::fprintf(stderr, "%s: %s: read error\n", options.name, name.c_str());
            return false;
        }
    }
    return true;
}
