// SPDX-License-Identifier: MIT
#include "stack/ome_zarr.h"

#include "convert/calibration.h"
#include "json/json_writer.h"
#include "many_files/paths.h"
#include "platform/folder.h"
#include "stack/ome.h"
#include "stack/sha1.h"

#include <cstdio>

namespace {

// A channel's colour as omero gives it: RRGGBB.
std::string colour_text(uint32_t rgb)
{
    // Six digits and the closing zero fit the 8 bytes because the mask leaves 24 bits. A colour
    // with bits above them would otherwise print up to 8 digits and be cut. 0x00FF00 gives
    // "00FF00", leading zeros kept.
    char text[8];
    std::snprintf(text, sizeof text, "%06X", unsigned(rgb & 0xFFFFFF));
    return text;
}

// Each plane's time, seconds from the first frame's, as nested arrays over
// the axes before y and x (t, c, z as the store has them).
std::string plane_times(const Stack_Run &run)
{
    // The present axes' sizes, outermost first. They serve twice: to turn coordinates into an
    // offset, and to fold the flat list into nested arrays.
    std::vector<uint64_t> sizes;
    for (const Named_Axis &axis : present_axes(run.plan.axes))
        sizes.push_back(axis.size);
    std::vector<double> flat(run.times.size());
    for (std::size_t i = 0; i < run.times.size(); ++i) {
        // Frames come in the run's order, the array in the store's, so each time goes to the
        // offset its coordinates give. With t of 2 and c of 3, the plane at t 1, c 2 lands at (0 *
        // 2 + 1) * 3 + 2 = 5.
        std::vector<uint64_t> at = present_coordinates(run.plan.axes, i);
        uint64_t offset = 0;
        for (std::size_t d = 0; d < sizes.size(); ++d)
            offset = offset * sizes[d] + at[d];
        if (offset < flat.size())
            flat[offset] = run.times[i];
    }
    // The innermost axis's values a row, each outer axis an array of them.
    std::vector<std::string> rows;
    // With no outer axis at all, everything is a single row. The test for inner > 0 below keeps an
    // axis of size 0 from looping without end.
    std::size_t inner = sizes.empty() ? flat.size() : std::size_t(sizes.back());
    for (std::size_t at = 0; inner > 0 && at < flat.size(); at += inner)
        rows.push_back(json_numbers(std::vector<double>(flat.begin() + std::ptrdiff_t(at),
                                                        flat.begin() + std::ptrdiff_t(at + inner))));
    // Folds from the inside out: each pass groups the rows by the size of the next axis outward,
    // until the outermost has made one array of them all. Sizes 2, 3, 4 begin as 6 rows of 4,
    // become 2 arrays of 3 rows, then 1 array of 2. With a single axis the loop does not run, as
    // its one row is the answer.
    for (std::size_t d = sizes.size(); d-- > 1;) {
        std::vector<std::string> outer;
        for (std::size_t at = 0; at < rows.size(); at += std::size_t(sizes[d - 1])) {
            Json_Object array = json_array();
            for (std::size_t k = at; k < at + std::size_t(sizes[d - 1]) && k < rows.size(); ++k)
                add_json_item(array, rows[k]);
            outer.push_back(end_object(array));
        }
        rows = std::move(outer);
    }
    return rows.empty() ? "[]" : rows[0];
}

} // namespace

Chunk_Compression store_compression(const Output_Settings &settings)
{
    Chunk_Compression compression;
    // Blosc wins where both are asked for; deflate becomes zlib, and with neither the chunks are
    // stored as they are. The level and the blosc settings are copied whatever the codec.
    compression.codec = settings.blosc                ? Chunk_Codec::blosc
                        : settings.compression.deflate ? Chunk_Codec::zlib
                                                       : Chunk_Codec::none;
    compression.level = settings.compression.level;
    compression.blosc = settings.blosc_compression;
    return compression;
}

Chunk_Tiles store_tiles(const Output_Settings &settings, int32_t width, int32_t height)
{
    // A chunk height of 0 means no tiles were asked for, and the default for this plane size is
    // taken. The width is not tested by itself, so the two have to be set together.
    Chunk_Tiles tiles = settings.chunk_height > 0 ? Chunk_Tiles{settings.chunk_height, settings.chunk_width}
                                                  : default_zarr_tiles(width, height);
    // Tiles as large as the plane are the whole plane.
    bool whole = tiles.height >= uint32_t(height) && tiles.width >= uint32_t(width);
    // An empty Chunk_Tiles stands for whole planes, and store_record() tests its height for that.
    // Both sides must cover the plane: tiles of 512 x 512 on a plane 512 high and 600 wide remain
    // tiles.
    return whole ? Chunk_Tiles{} : tiles;
}

uint32_t shard_span(const Output_Settings &settings, const std::vector<uint64_t> &outer)
{
    // The product of all the outer axes but the first is the number of planes one step of the
    // first brings. With 64 planes a shard and outer axes of 100, 3 and 5, a step is 15 planes and
    // a shard spans 64 / 15 = 4 steps, so 60 planes. Where one step alone is more than 64, the
    // division gives 0 and the span is raised to 1.
    uint64_t planes = settings.shard_planes > 0 ? settings.shard_planes : default_shard_planes, each = 1;
    for (std::size_t axis = 1; axis < outer.size(); ++axis)
        each *= outer[axis];
    return uint32_t(std::max<uint64_t>(1, planes / each));
}

std::string store_record(const Stack_Run &run, bool from_root, Frame_Time time)
{
    // The digest covers this text to the letter. Changing a word, a separator or the order of the
    // lines gives another record for the same frames and settings, so stores made before would no
    // longer match. A new setting that alters the bytes needs a line here, added only when it
    // differs from what older stores had.
    std::string text = "OME-Zarr 0.4 of veltra-stack\n" + settings_identity(run);
    // Chunks as every store had them before (none or zlib, whole planes)
    // add nothing: such a store stays up to date.
    const Output_Settings &settings = run.options.settings;
    // The tiles are taken after store_tiles() has settled them, not as the options spell them, so
    // asking for a tile larger than the plane gives the same record as asking for one exactly its
    // size.
    Chunk_Tiles tiles = store_tiles(settings, run.width, run.height);
    if (settings.blosc)
        text += std::string("\nblosc ") + blosc_name_text(settings.blosc_compression.name) + " " +
                std::to_string(settings.blosc_compression.level);
    if (tiles.height > 0)
        text += "\ntiles " + std::to_string(tiles.height) + "x" + std::to_string(tiles.width);
    std::vector<uint64_t> outer;
    for (const Named_Axis &axis : present_axes(run.plan.axes))
        outer.push_back(axis.size);
    // The span itself goes into the record rather than --shard-planes, so two values that give the
    // same shards give the same record. With 15 planes a step, 60 and 64 both span 4.
    if (settings.ngff_05)
        text += "\nNGFF 0.5, a shard across " + std::to_string(shard_span(settings, outer));
    for (const Named_Axis &axis : present_axes(run.plan.axes))
        text += std::string("\naxis ") + axis.name + " " + std::to_string(axis.size);
    for (const std::string &name : run.plan.axes.channel_names)
        text += "\nchannel " + name;
    return sha1_hex(text + frame_identities(run, from_root, time));
}

std::string ome_zarr_attributes(const Stack_Run &run, double interval, const std::string &record)
{
    const Output_Settings &settings = run.options.settings;
    const Json_Layout spaced = Json_Layout::spaced;
    // Decides both the unit and the scale of y and x: without a pixel size they get no unit and a
    // scale of 1, so that pixels are not passed off as micrometres.
    bool calibrated = length_given(settings.pixel_size);
    // Each axis, and its scale at the image's own resolution.
    Json_Object axes = json_array();
    std::vector<double> scale;
    // Writes the axis and notes its scale in the same call, which keeps the two lists in one
    // order. The scales are matched to the axes by position alone, so an axis added by any other
    // way would shift those after it.
    auto add_axis = [&](char name, const char *type, const char *unit, double size) {
        Json_Object axis(spaced);
        add_text(axis, "name", std::string(1, name));
        add_text(axis, "type", type);
        if (unit)
            add_text(axis, "unit", unit);
        add_json_item(axes, end_object(axis));
        scale.push_back(size);
    };
    const char *micrometer = calibrated ? "micrometer" : nullptr;
    // The outer axes come first, in the order present_axes() gives, which is also the order of the
    // array's shape in store_shapes_agree(). A time series without an interval is still a time
    // axis, but with a scale of 1 and no unit.
    for (const Named_Axis &axis : present_axes(run.plan.axes)) {
        if (axis.name == 't')
            add_axis('t', "time", interval > 0 ? "second" : nullptr, interval > 0 ? interval : 1);
        else if (axis.name == 'c')
            add_axis('c', "channel", nullptr, 1);
        else
            add_axis(axis.name, "space", micrometer,
                     length_given(settings.z_step) ? micrometres(settings.z_step) : 1);
    }
    double pixel = calibrated ? micrometres(settings.pixel_size) : 1;
    // y and x have to be the last two added: the loop over the levels rewrites the last two
    // scales.
    add_axis('y', "space", micrometer, pixel);
    add_axis('x', "space", micrometer, pixel);
    Json_Object datasets = json_array();
    // The outer scales stay the same at every level, as binning is within the plane. A pixel of
    // 0.5 gives 0.5, 1 and 2 for levels 0, 1 and 2. Each is worked out from the base pixel, not
    // from the level before.
    for (uint32_t level = 0; level < run.options.levels; ++level) {
        // Each level's pixel twice the size of the one above's.
        scale[scale.size() - 2] = scale.back() = pixel * double(uint64_t(1) << level);
        Json_Object transformation(spaced), transformations = json_array(), dataset(spaced);
        add_text(transformation, "type", "scale");
        add_json(transformation, "scale", json_numbers(scale));
        add_json_item(transformations, end_object(transformation));
        add_text(dataset, "path", std::to_string(level));
        add_json(dataset, "coordinateTransformations", end_object(transformations));
        add_json_item(datasets, end_object(dataset));
    }
    Json_Object method(spaced);
    add_text(method, "description", "each level the one above binned 2 x 2 by the mean, rounded half to even");
    add_text(method, "method", "veltra-stack");
    add_text(method, "version", VELTRA_VERSION);
    // NGFF 0.5 names its version once, beside multiscales.
    bool zarr3 = settings.ngff_05;
    Json_Object multiscale(spaced), multiscales = json_array();
    if (!zarr3)
        add_text(multiscale, "version", "0.4");
    add_text(multiscale, "name", base_name(run.plan.path));
    add_json(multiscale, "axes", end_object(axes));
    add_json(multiscale, "datasets", end_object(datasets));
    add_text(multiscale, "type", "mean");
    add_json(multiscale, "metadata", end_object(method));
    add_json_item(multiscales, end_object(multiscale));
    Json_Object root(Json_Layout::indented), ome(spaced);
    // Where multiscales and omero go: straight into the attributes for 0.4, inside an "ome" object
    // for 0.5. The code below writes to image and need not know which. Our own "veltra" object
    // goes into root either way, so store_there() looks for it in one place.
    Json_Object &image = zarr3 ? ome : root;
    if (zarr3)
        add_text(ome, "version", "0.5");
    add_json(image, "multiscales", end_object(multiscales));
    const std::vector<std::string> &names = run.plan.axes.channel_names;
    if (!names.empty()) {
        Json_Object channels = json_array();
        // The largest value a sample can hold, which is the window's max, and its end too where no
        // range is known.
        double most = settings.bits == 16 ? 65535 : 255;
        for (std::size_t c = 0; c < names.size(); ++c) {
            Json_Object channel(spaced), window(spaced);
            add_text(channel, "label", names[c]);
            const std::vector<uint32_t> &colours = run.plan.axes.channel_colours;
            // A channel beyond the colours given takes ImageJ's colour for its place.
            add_text(channel, "color", colour_text(c < colours.size() ? colours[c] : imagej_channel_colour(c)));
            add_boolean(channel, "active", true);
            // The ranges lie in pairs, channel c's at 2c and 2c + 1, and both must be there.
            // Channel 1 needs entries 2 and 3, so a list of at least 4; otherwise the window is
            // the full range.
            bool ranged = 2 * c + 1 < run.channel_ranges.size();
            add_number(window, "start", ranged ? run.channel_ranges[2 * c] : 0);
            add_number(window, "end", ranged ? run.channel_ranges[2 * c + 1] : most);
            add_number(window, "min", 0);
            add_number(window, "max", most);
            add_json(channel, "window", end_object(window));
            add_json_item(channels, end_object(channel));
        }
        Json_Object omero(spaced), rdefs(spaced);
        add_json(omero, "channels", end_object(channels));
        add_text(rdefs, "model", names.size() > 1 ? "color" : "greyscale");
        add_json(omero, "rdefs", end_object(rdefs));
        add_json(image, "omero", end_object(omero));
    }
    // Comes after omero because end_object() closes the text: whatever belongs in "ome" has to be
    // added before this.
    if (zarr3)
        add_json(root, "ome", end_object(ome));
    Json_Object ours(spaced);
    add_text(ours, "inputs", record);
    // The record handed in is kept beside one reckoned here from modification times, so a store
    // can also be known by those when the change times no longer agree.
    add_text(ours, "modified", store_record(run, true, Frame_Time::modified));
    if (!run.frame_bytes.empty())
        add_text(ours, "bytes", run.frame_bytes);
    if (!run.times.empty())
        add_json(ours, "times", plane_times(run));
    // With "inputs", "modified" and "bytes", the names store_there() reads back. A rename here has
    // to be made there too, or the store reads as one without a record.
    add_number(ours, "frames", double(run.frames.size()));
    add_json(root, "veltra", end_object(ours));
    if (!zarr3)
        return end_line(root);
    // Zarr 3's group, the attributes in it.
    Json_Object group(Json_Layout::indented);
    // In Zarr 3 the attributes are a member of the group's own file, so root, already complete,
    // becomes that member here, where 0.4 returns it as a file of its own.
    add_number(group, "zarr_format", 3);
    add_text(group, "node_type", "group");
    add_json(group, "attributes", end_object(root));
    return end_line(group);
}

Store_There store_there(const char *path, Stored_Record &stored)
{
    // Cleared first, so that a caller who passes the same record again does not see an earlier
    // store's values on any of the returns.
    stored = Stored_Record{};
    File_Stamp stamp;
    if (!stamp_path(path, stamp) && !is_folder(path))
        return Store_There::nothing;
    std::string folder = path;
    // A file, or a folder without a Zarr group's file, is something else, and is told apart from a
    // store before any attributes are read.
    if (!is_folder(path) || !zarr_group_file(folder))
        return Store_There::other;
    Json_Value attributes;
    // Attributes that cannot be read, or that lack "veltra", still leave this a store: the answer
    // is then store with empty records and 0 frames.
    if (read_zarr_attributes(folder, attributes)) {
        const Json_Value *ours = json_member(attributes, "veltra");
        // A member that is missing or is not a string leaves its text empty.
        auto text_of = [&](const char *name, std::string &text) {
            const Json_Value *value = ours ? json_member(*ours, name) : nullptr;
            if (value && value->kind == Json_Value::Kind::string)
                text = value->text;
        };
        text_of("inputs", stored.record);
        text_of("modified", stored.modified);
        text_of("bytes", stored.bytes);
        const Json_Value *frames = ours ? json_member(*ours, "frames") : nullptr;
        // The bounds come before the cast, since turning a negative or too large double into an
        // unsigned integer is undefined. Below 1e15 a double still holds each whole number
        // exactly.
        if (frames && frames->kind == Json_Value::Kind::number && frames->number >= 0 && frames->number < 1e15)
            stored.frames = uint64_t(frames->number);
    }
    return Store_There::store;
}

bool store_shapes_agree(const Stack_Run &run, const char *path)
{
    for (uint32_t level = 0; level < run.options.levels; ++level) {
        std::vector<uint64_t> shape;
        for (const Named_Axis &axis : present_axes(run.plan.axes))
            shape.push_back(axis.size);
        // Each level halves height and width, rounding down: a plane of 1001 x 600 is expected as
        // 500 x 300 at level 1 and 250 x 150 at level 2. The outer axes keep their size.
        shape.insert(shape.end(), {uint64_t(run.height) >> level, uint64_t(run.width) >> level});
        if (zarr_array_shape(path, level) != shape)
            return false;
    }
    return true;
}
