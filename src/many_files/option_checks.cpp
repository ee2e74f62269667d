// SPDX-License-Identifier: MIT
#include "many_files/option_checks.h"

#include "convert/text.h"
#include "many_files/option_values.h"
#include "many_files/paths.h"
#include "tiff/tiff_writer.h"

#include <cstdio>
#include <string>

namespace {

// Checks a parsed set of options for combinations that contradict each other, and fills in what
// depends on several of them: the pixel size after magnification, and the output format.
// options_agree runs its checks in order and stops at the first that fails, with one message on
// stderr and false. The order counts: the format is settled from OUTPUT's name before the checks
// that ask for a store, and --ome replaces it only after a store has refused --ome. Messages are
// printf formats that take exactly one string, so those with nothing to show end in %s and pass an
// empty one.
bool usage_error(const Run_Options &options, const char *format, const char *value)
{
    return say_usage_error(options.name, format, value);
}

} // namespace

bool say_usage_error(const char *program, const char *format, const char *value)
{
    std::fprintf(stderr, "%s: ", program);
    std::fprintf(stderr, format, value);
    std::fprintf(stderr, "\nTry '%s --help' for more information.\n", program);
    return false;
}

// Call it once for a parsed run: it changes options, and a second call would divide the pixel size
// by the magnification again.
bool options_agree(Run_Options &options)
{
    bool stack = options.program == Program::stack;
    if (options.watch && (options.shards > 0 || options.dry_run)) {
        usage_error(options, "--watch cannot be given with %s", options.shards > 0 ? "--shard" : "--dry-run");
        return false;
    }
    // A magnification of 0 stands for none given, since parse_magnification refuses zero.
    if (options.magnification != 0 && !length_given(options.settings.pixel_size)) {
        usage_error(options, "--magnification needs --pixel-size%s", "");
        return false;
    }
    // divide_length rewrites the pixel size in place, so from here on it is the stored pixel's. A
    // camera pixel of 6.5 um is 65000/10 nm; at 40x it becomes 65000/400, reduced to 325/2, which
    // is 162.5 nm.
    if (options.magnification != 0 &&
        !divide_length(options.settings.pixel_size, options.magnification, options.magnification_scale)) {
        usage_error(options, "--magnification leaves a pixel outside 0.01 nm to 1 m%s", "");
        return false;
    }
    const Output_Settings &settings = options.settings;
    // The window --saturate finds is the automatic one; a 16-bit stack's
    // is its display range in ImageJ.
    bool display_range = stack && settings.bits == 16;
    // A saturate of 0 or more means it was given, while from below 0 and to below 1 leave those
    // ends automatic. A fixed end leaves no window to find.
    if (settings.saturate >= 0 && !display_range && (settings.bits != 8 || settings.from >= 0 || settings.to >= 1)) {
        usage_error(options, "--saturate finds the 8-bit window: it needs -b 8 and neither --from nor --to%s", "");
        return false;
    }
    // ImageJ has one unit for the three axes.
    if (length_given(settings.z_step) && !length_given(settings.pixel_size)) {
        usage_error(options, "--z-step needs --pixel-size%s", "");
        return false;
    }
    if (settings.compression.deflate && !deflate_built()) {
        usage_error(options, "--compress: this build has no compression (it was made without libdeflate)%s", "");
        return false;
    }
    // predictor_given is set by --predictor none as well, so that is refused here too without
    // deflate. Blosc turns deflate off and ends here in the same way.
    if (options.predictor_given && !settings.compression.deflate) {
        usage_error(options, "--predictor applies to --compress%s", "");
        return false;
    }
    // ImageJ reads images= frames back to back only where they are not
    // compressed.
    if (options.imagej_layout && options.ome_given) {
        usage_error(options, "--imagej-layout cannot be given with --ome%s", "");
        return false;
    }
    if (options.imagej_layout && settings.compression.deflate) {
        usage_error(options, "--imagej-layout cannot be given with --compress%s", "");
        return false;
    }
    // A --format given outright wins over the name. Trailing slashes are dropped first, so that
    // out.zarr/ is still taken for a store; the size test keeps a lone "/" from becoming empty.
    if (stack && !options.format_given) {
        std::string path = options.stack_path;
        while (path.size() > 1 && path.back() == '/')
            path.pop_back();
        options.format = ends_in(path, ".zarr") ? Run_Options::Format::zarr : Run_Options::Format::tiff;
    }
    bool zarr = options.format == Run_Options::Format::zarr;
    // Blosc is a Zarr codec: no TIFF reader of ImageJ's decodes it.
    if (settings.blosc && !zarr) {
        // parse_compression takes blosc whichever program runs, so this check serves both; the
        // value only completes the sentence to suit the program.
        usage_error(options, "--compress blosc is for a Zarr store%s: a TIFF's compression is deflate, which ImageJ "
                             "reads", stack ? " (an OUTPUT ending in .zarr, or --format zarr)" : " of veltra-stack's");
        return false;
    }
    if (stack && !zarr) {
        // The first of these that was given is named in the message; null means none was, and the
        // TIFF stack may go on.
        const char *only_zarr = options.levels_given ? "--levels"
                                : options.chunk_given ? "--chunk"
                                : options.ngff_given  ? "--ngff"
                                : options.force       ? "--force"
                                                      : nullptr;
        if (only_zarr) {
            usage_error(options, "%s applies to a Zarr store (an OUTPUT ending in .zarr, or --format zarr)", only_zarr);
            return false;
        }
    }
    if (stack && options.verify && !(zarr && settings.ngff_05)) {
        usage_error(options, "--verify reads back a store of --ngff 0.5, whose chunks carry their CRC-32C%s", "");
        return false;
    }
    // There is no need to ask for zarr again: --ngff without a store has been refused above.
    if (stack && settings.shard_planes > 0 && !settings.ngff_05) {
        usage_error(options, "--shard-planes applies to a store of --ngff 0.5, whose chunks are in shards%s", "");
        return false;
    }
    if (stack && options.shards > 0) {
        // The first reason that holds is the one reported, so the kind of output is settled before
        // the window. A window found from the samples would differ from shard to shard, which is
        // why it has to be fixed beforehand.
        const char *why = !zarr ? "--shard applies to a Zarr store (an OUTPUT ending in .zarr)"
                          : settings.saturate >= 0 ? "--saturate cannot be given with --shard: each shard sees only its own frames"
                          : !window_given(settings) ? "--shard at 8 bits needs --from and --to: each shard sees only its own frames"
                                                    : nullptr;
        if (why) {
            usage_error(options, "%s", why);
            return false;
        }
    }
    if (stack && options.watch) {
        // Time comes either from -t or from {t} in the pattern; the pattern's axes count only when
        // --dimensions was given.
        bool timed = options.time_series || (options.dimensions_given && options.dimensions.has[int(Axis::time)]);
        const char *why = !zarr ? "--watch grows a Zarr store (an OUTPUT ending in .zarr)"
                          : !timed ? "--watch grows a store in time: it needs -t, or {t} in --dimensions"
                          : options.dimensions.has[int(Axis::position)] ? "--watch grows one store: --dimensions without {p}"
                          : settings.saturate >= 0 ? "--saturate cannot be given with --watch: the frames come one by one"
                          : !window_given(settings) ? "--watch at 8 bits needs --from and --to: the frames come one by one"
                                                    : nullptr;
        if (why) {
            usage_error(options, "%s", why);
            return false;
        }
    }
    if (stack && zarr) {
        // --ome has to be refused here, before the format is set to OME-TIFF below, or it would
        // silently override the store.
        const char *not_zarr = options.predictor_given  ? "--predictor (Zarr's zlib codec has none)"
                               : options.ome_given      ? "--ome (an OME-Zarr store is OME's already)"
                               : options.max_file_size  ? "--max-file-size"
                               : options.imagej_layout  ? "--imagej-layout"
                               : settings.keep_comment  ? "--keep-comment"
                                                        : nullptr;
        if (not_zarr) {
            usage_error(options, "a Zarr store takes no %s", not_zarr);
            return false;
        }
    }
    const Dimension_Pattern &pattern = options.dimensions;
    bool with_positions = options.dimensions_given && pattern.has[int(Axis::position)];
    bool output_positions = options.stack_path.find("{p}") != std::string::npos;
    if (stack && options.ome_given)
        options.format = Run_Options::Format::ome_tiff;
    bool ome = options.format == Run_Options::Format::ome_tiff;
    if (stack && ome && !ends_in(options.stack_path, ".ome.tif") && !ends_in(options.stack_path, ".ome.tiff")) {
        usage_error(options, "--ome stores an OME-TIFF, whose name ends in .ome.tif, not '%s'", options.stack_path.c_str());
        return false;
    }
    // A set's files name each other in the XML, where a name that is not
    // UTF-8 cannot stand as it is.
    std::string output_name = base_name(options.stack_path);
    if (stack && ome && options.max_file_size > 0 &&
        !is_valid_utf8(reinterpret_cast<const unsigned char *>(output_name.data()), output_name.size())) {
        usage_error(options, "--ome with --max-file-size names each file in the XML: OUTPUT's name needs to be UTF-8, not "
                    "'%s'", output_name.c_str());
        return false;
    }
    if (stack && ome && output_positions) {
        usage_error(options, "--ome stores every position in the one file: OUTPUT needs no {p}%s", "");
        return false;
    }
    // {p} must stand in both places or in neither. With it only in the pattern, the positions'
    // files would share one name; with it only in OUTPUT, there would be no number to put there.
    // An OME-TIFF is left out, as it holds all positions.
    if (stack && options.dimensions_given && !ome && with_positions != output_positions) {
        usage_error(options, with_positions ? "--dimensions has {p}: OUTPUT needs {p}, where each position's number goes%s"
                                   : "OUTPUT has {p}, which needs {p} in --dimensions%s",
                    "");
        return false;
    }
    bool channels = options.dimensions_given && pattern.has[int(Axis::channel)];
    // Names and colours are matched to the channel axis, so without {c} they would have nothing to
    // apply to. When both were given, the message names --channels.
    if ((!options.channels.empty() || !options.colours.empty()) && !channels) {
        usage_error(options, !options.channels.empty() ? "--channels needs {c} in --dimensions%s"
                                                       : "--colors needs {c} in --dimensions%s",
                    "");
        return false;
    }
    if (options.dimensions_given && options.time_series) {
        usage_error(options, "-t cannot be given with --dimensions, whose {t} is the time%s", "");
        return false;
    }
    // The same test as for --watch, made again because an interval matters to runs that do not
    // watch.
    bool timed = options.time_series || (options.dimensions_given && pattern.has[int(Axis::time)]);
    if (settings.interval > 0 && !timed) {
        usage_error(options, "--interval is for a time series: it needs -t, or {t} in --dimensions%s", "");
        return false;
    }
    return true;
}
