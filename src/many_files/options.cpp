// SPDX-License-Identifier: MIT
#include "many_files/options.h"

#include "tiff/tiff_writer.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include <getopt.h>

namespace {

const char batch_usage[] =
    "Usage: veltra-batch [OPTION]... INPUT...\n"
    "Convert Kavio image files, and the Kavio files in folders (searched\n"
    "recursively), into TIFF files, as veltra does one at a time.\n"
    "\n"
    "  -o, --output DIR      store the TIFFs below DIR: a named folder as DIR/its name/...\n"
    "                        (its contents directly when named with a trailing slash),\n"
    "                        a listed path as DIR/that path, a named file as DIR/its name\n"
    "                        (default: each TIFF beside its input)\n"
    "  -b, --bits 8|16       output depth (default 16)\n"
    "      --from N          the 8-bit window's low end, -32768 to 32767; below 0: the lowest\n"
    "      --to N            its high end; below 1: the highest (default: each image's range)\n"
    "      --saturate P      the automatic 8-bit window leaves P percent of the samples\n"
    "                        saturated, half at each end (ImageJ's Enhance Contrast: 0.35)\n"
    "      --pixel-size S    a pixel's width and height: S nm, um (or µm) or mm; a bare\n"
    "                        number is in µm\n"
    "      --keep-comment    store each frame's comment in its TIFF's description\n"
    "      --compress deflate[:LEVEL]  lossless deflate, LEVEL huffman (the default, our\n"
    "                        fastest) or 1 to 12 (smallest), with the horizontal predictor\n"
    "      --predictor none  ... without it, for older ImageJ (1.53t)\n"
    "  -j, --jobs N          images converted at once (default: the usable processors)\n"
    "  -f, --force           convert even where the TIFF is up to date\n"
    "  -n, --dry-run         print what would be converted and why, and convert nothing\n"
    "      --files-from F    read more inputs from F ('-' for standard input), one per line\n"
    "  -0, --null            ... or NUL-separated\n"
    "      --include GLOB    in folders, take the files whose name matches GLOB (a GLOB with\n"
    "      --exclude GLOB    a '/' matches the path below the named folder); the first that\n"
    "                        matches decides, a file none matches is taken\n"
    "      --shard K/N       take only the K-th of every N Kavio inputs, in a stable order\n"
    "      --log F           write one JSON object per line and input to F\n"
    "  -q, --quiet           no progress and no summary\n"
    "      --watch           after converting, keep watching the folders and convert each\n"
    "                        Kavio file that appears or changes, once it is complete\n"
    "      --settle S        complete: as long as its header says, and unchanged for S\n"
    "                        seconds (default 2)\n"
    "      --give-up S       report a file left short for S seconds (default 10 x settle)\n"
    "      --idle S          stop watching after S seconds without a new complete file\n"
    "      --poll S          look at every watched file every S seconds (default 5), as\n"
    "                        only that sees what other hosts write to a share\n"
    "      --help            show this help and exit\n"
    "      --version         show the version and exit\n"
    "\n"
    "A TIFF is up to date, and skipped, when it is newer than its input's\n"
    "modification and change times (or as new, and holding the very samples this\n"
    "run would store), and its size, header, description and directory are those\n"
    "this run would store for that input.\n"
    "\n"
    "Exit status: 0 when nothing failed, 1 when an input failed, 2 for a usage\n"
    "error, 128 + the signal when interrupted.\n";

const char stack_usage[] =
    "Usage: veltra-stack [OPTION]... OUTPUT INPUT...\n"
    "Convert Kavio image files of one size, and the Kavio files in folders (searched\n"
    "recursively), into one multi-page TIFF file at OUTPUT that ImageJ, Fiji and\n"
    "tifffile open as a stack, each page as veltra converts that frame.\n"
    "\n"
    "  -b, --bits 8|16       output depth (default 16)\n"
    "      --from N          the 8-bit window's low end, -32768 to 32767; below 0: the lowest\n"
    "      --to N            its high end; below 1: the highest (default: the range of all\n"
    "                        the frames, one window for the whole stack)\n"
    "      --saturate P      the automatic window leaves P percent of all the frames'\n"
    "                        samples saturated, half at each end (ImageJ's Enhance\n"
    "                        Contrast: 0.35)\n"
    "      --pixel-size S    a pixel's width and height: S nm, um (or µm) or mm; a bare\n"
    "                        number is in µm\n"
    "      --z-step S        the distance between slices, as --pixel-size (which it needs)\n"
    "      --interval T      the seconds between frames, for a time series\n"
    "      --keep-comment    also store each frame's name and comment in ImageJ's Info\n"
    "      --compress deflate[:LEVEL]  lossless deflate, LEVEL huffman (the default, our\n"
    "                        fastest) or 1 to 12 (smallest), with the horizontal predictor;\n"
    "                        each frame's label then also goes into ImageJ's Info\n"
    "      --predictor none  ... without it, for older ImageJ (1.53t)\n"
    "      --imagej-layout   above 4 GiB, ImageJ's own layout (which ImageJ's File > Open\n"
    "                        reads) instead of a BigTIFF\n"
    "  -t, --time-series     the frames are points in time (ImageJ's frames), not depths\n"
    "                        (its slices)\n"
    "  -j, --jobs N          frames converted at once (default: the usable processors, at\n"
    "                        most 8 uncompressed)\n"
    "  -n, --dry-run         print the frames in their order and the window, and store nothing\n"
    "      --files-from F    read more inputs from F ('-' for standard input), one per line\n"
    "  -0, --null            ... or NUL-separated\n"
    "      --include GLOB    in folders, take the files whose name matches GLOB (a GLOB with\n"
    "      --exclude GLOB    a '/' matches the path below the named folder); the first that\n"
    "                        matches decides, a file none matches is taken\n"
    "      --log F           write one JSON object per line and frame, and one for the stack, to F\n"
    "  -q, --quiet           no progress and no summary\n"
    "      --help            show this help and exit\n"
    "      --version         show the version and exit\n"
    "\n"
    "Files named on the command line or listed keep their order; the files found in a\n"
    "folder follow in natural order of their paths (frame_2 before frame_10). A frame\n"
    "that is damaged, or whose size is not that of most frames, stores nothing. Above\n"
    "4 GiB the stack is a BigTIFF, or with --imagej-layout in ImageJ's own layout.\n"
    "\n"
    "Exit status: 0 when the stack was stored, 1 when a frame or the stack failed,\n"
    "2 for a usage error, 128 + the signal when interrupted.\n";

const char *program_name = "veltra-batch";

bool usage_error(const char *format, const char *value)
{
    std::fprintf(stderr, "%s: ", program_name);
    std::fprintf(stderr, format, value);
    std::fprintf(stderr, "\nTry '%s --help' for more information.\n", program_name);
    return false;
}

// A decimal integer from low to high, nothing else.
bool parse_number(const char *text, long low, long high, long &value)
{
    char *end = nullptr;
    errno = 0;
    long n = std::strtol(text, &end, 10);
    // strtol would also take leading blanks and a '+'.
    bool plain = text[0] == '-' || (text[0] >= '0' && text[0] <= '9');
    if (!plain || errno != 0 || end == text || *end != 0 || n < low || n > high)
        return false;
    value = n;
    return true;
}

bool parse_count(const char *text, unsigned &value)
{
    long n = 0;
    if (!parse_number(text, 1, 100000, n))
        return false;
    value = unsigned(n);
    return true;
}

bool parse_window_end(const char *format, const char *text, int16_t &value)
{
    long n = 0;
    if (!parse_number(text, -32768, 32767, n))
        return usage_error(format, text);
    value = int16_t(n);
    return true;
}

// A length: a decimal number above 0 with nm, um, µm or mm behind it (µm
// when none), kept exactly as nanometres: digits of 10^9 at most on either
// side of the point, so that the fraction and the resolutions made of it
// stay within 64 bits.
bool parse_length(const char *text, Length &length)
{
    uint64_t digits = 0, scale = 1;
    int count = 0, places = 0;
    bool point = false;
    const char *at = text;
    for (; (*at >= '0' && *at <= '9') || (*at == '.' && !point); ++at) {
        if (*at == '.') {
            point = true;
            continue;
        }
        if (++count > 9 || (point && ++places > 9))
            return false;
        digits = digits * 10 + uint64_t(*at - '0');
        scale *= point ? 10 : 1;
    }
    std::string unit(at);
    uint64_t nanometres = unit == "nm" ? 1 : unit == "mm" ? 1000000 : 1000;
    if (count == 0 || digits == 0 || !(unit.empty() || unit == "nm" || unit == "um" || unit == "\xc2\xb5m" ||
                                       unit == "mm"))
        return false;
    length.numerator = digits * nanometres;
    length.denominator = scale;
    return true;
}

// deflate or deflate:LEVEL, LEVEL huffman or from 1 to 12.
bool parse_compression(const char *text, int &level)
{
    long n = default_deflate_level;
    if (std::strncmp(text, "deflate", 7) != 0 || (text[7] != 0 && text[7] != ':'))
        return false;
    if (text[7] == ':' && std::strcmp(text + 8, "huffman") == 0)
        n = huffman_level;
    else if (text[7] == ':' && !parse_number(text + 8, 1, 12, n))
        return false;
    level = int(n);
    return true;
}

// A percentage from 0 to below 100.
bool parse_percent(const char *text, double &value)
{
    char *end = nullptr;
    double percent = std::strtod(text, &end);
    bool plain = (text[0] >= '0' && text[0] <= '9') || text[0] == '.';
    if (!plain || end == text || *end != 0 || !(percent >= 0 && percent < 100))
        return false;
    value = percent;
    return true;
}

// A number of seconds: a decimal fraction from 0 up to a year.
bool parse_seconds(const char *text, double &value)
{
    char *end = nullptr;
    errno = 0;
    double seconds = std::strtod(text, &end);
    bool plain = (text[0] >= '0' && text[0] <= '9') || text[0] == '.';
    if (!plain || errno != 0 || end == text || *end != 0 || !(seconds >= 0 && seconds <= 366 * 86400.0))
        return false;
    value = seconds;
    return true;
}

bool parse_shard(const char *text, Run_Options &options)
{
    const char *slash = std::strchr(text, '/');
    if (!slash)
        return false;
    std::string k(text, slash);
    return parse_count(k.c_str(), options.shard) && parse_count(slash + 1, options.shards) &&
           options.shard <= options.shards;
}

// A line of a list written on Windows ends in CR LF; a NUL-separated name
// is taken as it is.
void add_listed(Run_Options &options, std::string entry)
{
    if (!options.nul_separated && !entry.empty() && entry.back() == '\r')
        entry.pop_back();
    if (!entry.empty())
        options.listed.push_back(entry);
}

enum Long_Only {
    from_option = 256,
    to_option,
    files_from_option,
    include_option,
    exclude_option,
    shard_option,
    log_option,
    time_series_option,
    watch_option,
    settle_option,
    give_up_option,
    idle_option,
    poll_option,
    saturate_option,
    pixel_size_option,
    z_step_option,
    interval_option,
    keep_comment_option,
    imagej_layout_option,
    compress_option,
    predictor_option,
    help_option,
    version_option
};

} // namespace

Parsed parse_run_options(Program program, int argc, char **argv, Run_Options &options)
{
    bool stack = program == Program::stack;
    options.program = program;
    options.name = program_name = stack ? "veltra-stack" : "veltra-batch";
    static const option long_options[] = {
        {"output", required_argument, nullptr, 'o'},   {"bits", required_argument, nullptr, 'b'},
        {"from", required_argument, nullptr, from_option}, {"to", required_argument, nullptr, to_option},
        {"jobs", required_argument, nullptr, 'j'},     {"force", no_argument, nullptr, 'f'},
        {"dry-run", no_argument, nullptr, 'n'},        {"files-from", required_argument, nullptr, files_from_option},
        {"null", no_argument, nullptr, '0'},           {"shard", required_argument, nullptr, shard_option},
        {"include", required_argument, nullptr, include_option},
        {"exclude", required_argument, nullptr, exclude_option},
        {"log", required_argument, nullptr, log_option}, {"quiet", no_argument, nullptr, 'q'},
        {"help", no_argument, nullptr, help_option},   {"version", no_argument, nullptr, version_option},
        {"time-series", no_argument, nullptr, 't'},    {"watch", no_argument, nullptr, watch_option},
        {"settle", required_argument, nullptr, settle_option},
        {"give-up", required_argument, nullptr, give_up_option},
        {"idle", required_argument, nullptr, idle_option}, {"poll", required_argument, nullptr, poll_option},
        {"saturate", required_argument, nullptr, saturate_option},
        {"pixel-size", required_argument, nullptr, pixel_size_option},
        {"z-step", required_argument, nullptr, z_step_option},
        {"interval", required_argument, nullptr, interval_option},
        {"keep-comment", no_argument, nullptr, keep_comment_option},
        {"imagej-layout", no_argument, nullptr, imagej_layout_option},
        {"compress", required_argument, nullptr, compress_option},
        {"predictor", required_argument, nullptr, predictor_option},
        {nullptr, 0, nullptr, 0}};
    // Each program's own options are unknown to the other.
    auto other_programs = [stack](int c) {
        bool batch_only = c == 'o' || c == 'f' || c == shard_option || c == watch_option || c == settle_option ||
                          c == give_up_option || c == idle_option || c == poll_option;
        bool stack_only = c == 't' || c == z_step_option || c == interval_option || c == imagej_layout_option;
        return stack ? batch_only : stack_only;
    };
    options.arguments.assign(argv, argv + argc);
    opterr = 0;
    optind = 1;
    int c;
    int index = -1;
    bool ok = true;
    while (ok && (c = getopt_long(argc, argv, stack ? ":b:j:tn0q" : ":o:b:j:fn0q", long_options, &index)) != -1) {
        if (other_programs(c)) {
            std::string name = std::string("--") + long_options[index].name;
            ok = usage_error("unknown option '%s'", name.c_str());
            break;
        }
        index = -1;
        switch (c) {
        case 'o':
            options.output_folder = optarg;
            ok = !options.output_folder.empty() || usage_error("the output folder is empty%s", "");
            break;
        case 'b':
            if (std::strcmp(optarg, "8") == 0 || std::strcmp(optarg, "16") == 0)
                options.settings.bits = int16_t(std::atoi(optarg));
            else
                ok = usage_error("--bits must be 8 or 16, not '%s'", optarg);
            break;
        case from_option:
            ok = parse_window_end("--from needs a whole number from -32768 to 32767, not '%s'", optarg, options.settings.from);
            break;
        case to_option:
            ok = parse_window_end("--to needs a whole number from -32768 to 32767, not '%s'", optarg, options.settings.to);
            break;
        case include_option:
        case exclude_option:
            options.filters.push_back(Name_Filter{c == include_option, optarg});
            break;
        case 'j':
            ok = parse_count(optarg, options.jobs) || usage_error("--jobs needs a count from 1, not '%s'", optarg);
            break;
        case 'f':
            options.force = true;
            break;
        case 'n':
            options.dry_run = true;
            break;
        case files_from_option:
            options.files_from.push_back(optarg);
            break;
        case '0':
            options.nul_separated = true;
            break;
        case shard_option:
            ok = parse_shard(optarg, options) || usage_error("--shard needs K/N with 1 <= K <= N, not '%s'", optarg);
            break;
        case log_option:
            options.log_path = optarg;
            break;
        case 'q':
            options.quiet = true;
            break;
        case 't':
            options.time_series = true;
            break;
        case watch_option:
            options.watch = true;
            break;
        case settle_option:
            ok = parse_seconds(optarg, options.settle) || usage_error("--settle needs seconds, not '%s'", optarg);
            break;
        case give_up_option:
            ok = parse_seconds(optarg, options.give_up) || usage_error("--give-up needs seconds, not '%s'", optarg);
            break;
        case idle_option:
            ok = parse_seconds(optarg, options.idle) || usage_error("--idle needs seconds, not '%s'", optarg);
            break;
        case poll_option:
            ok = (parse_seconds(optarg, options.poll) && options.poll >= 0.1) ||
                 usage_error("--poll needs seconds from 0.1, not '%s'", optarg);
            break;
        case saturate_option:
            ok = parse_percent(optarg, options.settings.saturate) ||
                 usage_error("--saturate needs a percentage from 0 to below 100, not '%s'", optarg);
            break;
        case pixel_size_option:
            ok = parse_length(optarg, options.settings.pixel_size) ||
                 usage_error("--pixel-size needs a size above 0, of at most 9 digits on each side of the point, in nm, um, µm or mm, not '%s'", optarg);
            break;
        case z_step_option:
            ok = parse_length(optarg, options.settings.z_step) ||
                 usage_error("--z-step needs a size above 0, of at most 9 digits on each side of the point, in nm, um, µm or mm, not '%s'", optarg);
            break;
        case interval_option:
            ok = (parse_seconds(optarg, options.settings.interval) && options.settings.interval > 0) ||
                 usage_error("--interval needs seconds above 0, not '%s'", optarg);
            break;
        case keep_comment_option:
            options.settings.keep_comment = true;
            break;
        case imagej_layout_option:
            options.imagej_layout = true;
            break;
        case compress_option:
            ok = parse_compression(optarg, options.settings.compression.level) ||
                 usage_error("--compress needs deflate or deflate:LEVEL with LEVEL huffman or from 1 to 12, not '%s'",
                             optarg);
            options.settings.compression.deflate = ok;
            break;
        case predictor_option:
            ok = std::strcmp(optarg, "none") == 0 || std::strcmp(optarg, "horizontal") == 0 ||
                 usage_error("--predictor needs none or horizontal, not '%s'", optarg);
            options.settings.compression.predictor = std::strcmp(optarg, "none") != 0;
            break;
        case help_option:
            std::fputs(stack ? stack_usage : batch_usage, stdout);
            return Parsed::answered;
        case version_option:
            std::printf("%s %s\n", program_name, VELTRA_VERSION);
            return Parsed::answered;
        case ':':
            ok = usage_error("option '%s' needs a value", argv[optind - 1]);
            break;
        default:
            ok = usage_error("unknown option '%s'", argv[optind - 1]);
            break;
        }
    }
    if (!ok)
        return Parsed::usage_error;
    if (stack && optind < argc) {
        options.stack_path = argv[optind++];
        if (options.stack_path.empty()) {
            usage_error("the output is empty%s", "");
            return Parsed::usage_error;
        }
    }
    for (int i = optind; i < argc; ++i)
        options.inputs.push_back(argv[i]);
    if (options.inputs.empty() && options.files_from.empty()) {
        usage_error("no input given%s", "");
        return Parsed::usage_error;
    }
    if (options.watch && (options.shards > 0 || options.dry_run)) {
        usage_error("--watch cannot be given with %s", options.shards > 0 ? "--shard" : "--dry-run");
        return Parsed::usage_error;
    }
    const Output_Settings &settings = options.settings;
    // The window --saturate finds is the automatic one.
    if (settings.saturate >= 0 && (settings.bits != 8 || settings.from >= 0 || settings.to >= 1)) {
        usage_error("--saturate finds the 8-bit window: it needs -b 8 and neither --from nor --to%s", "");
        return Parsed::usage_error;
    }
    // ImageJ has one unit for the three axes.
    if (length_given(settings.z_step) && !length_given(settings.pixel_size)) {
        usage_error("--z-step needs --pixel-size%s", "");
        return Parsed::usage_error;
    }
    if (settings.compression.deflate && !deflate_available()) {
        usage_error("--compress: this build has no compression (it was made without libdeflate)%s", "");
        return Parsed::usage_error;
    }
    if (!settings.compression.predictor && !settings.compression.deflate) {
        usage_error("--predictor applies to --compress%s", "");
        return Parsed::usage_error;
    }
    // ImageJ reads images= frames back to back only where they are not
    // compressed.
    if (options.imagej_layout && settings.compression.deflate) {
        usage_error("--imagej-layout cannot be given with --compress%s", "");
        return Parsed::usage_error;
    }
    if (settings.interval > 0 && !options.time_series) {
        usage_error("--interval is for a time series: it needs -t%s", "");
        return Parsed::usage_error;
    }
    if (options.give_up < 0)
        options.give_up = 10 * options.settle;
    return Parsed::run;
}

bool read_files_from(Run_Options &options)
{
    for (const std::string &name : options.files_from) {
        bool standard_input = name == "-";
        std::FILE *file = standard_input ? stdin : std::fopen(name.c_str(), "rb");
        if (!file) {
            std::fprintf(stderr, "%s: %s: %s\n", options.name, name.c_str(), std::strerror(errno));
            return false;
        }
        char separator = options.nul_separated ? '\0' : '\n';
        std::string entry;
        for (int c; (c = std::getc(file)) != EOF;) {
            if (char(c) != separator) {
                entry += char(c);
                continue;
            }
            add_listed(options, entry);
            entry.clear();
        }
        add_listed(options, entry);
        bool failed = std::ferror(file) != 0;
        if (!standard_input)
            std::fclose(file);
        if (failed) {
            std::fprintf(stderr, "%s: %s: read error\n", options.name, name.c_str());
            return false;
        }
    }
    return true;
}
