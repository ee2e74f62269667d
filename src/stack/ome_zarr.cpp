// SPDX-License-Identifier: MIT
#include "stack/ome_zarr.h"

#include "convert/calibration.h"
#include "many_files/json_log.h"
#include "many_files/paths.h"
#include "platform/folder.h"
#include "platform/input_file.h"
#include "stack/ome.h"
#include "stack/sha1.h"

#include <cstdio>

namespace {

std::string number(double value)
{
    char text[32];
    std::snprintf(text, sizeof text, "%.10g", value);
    return text;
}

// ImageJ's colours of a composite's first channels, then white.
const char *channel_colour(std::size_t channel)
{
    const char *colours[] = {"FF0000", "00FF00", "0000FF", "FFFFFF", "00FFFF", "FF00FF", "FFFF00"};
    return channel < 7 ? colours[channel] : "FFFFFF";
}

// A file of the store as text; false where it cannot be read.
bool read_text(const std::string &path, std::string &text)
{
    Input_File file;
    if (!open_input_file(path.c_str(), file))
        return false;
    text.resize(std::size_t(std::min<uint64_t>(file.stamp.size, uint64_t(1) << 24)));
    std::size_t got = read_input_at(file, reinterpret_cast<unsigned char *>(&text[0]), text.size(), 0);
    close_input_file(file);
    text.resize(got);
    return true;
}

constexpr char record_key[] = "\"inputs\":\"";

} // namespace

std::vector<Store_Axis> store_axes(const Stack_Run &run)
{
    const Run_Options &options = run.options;
    const Run_Options::Shape &shape = options.shape;
    if (!options.dimensions_given)
        return {{options.time_series ? 't' : 'z', run.frames.size()}};
    std::vector<Store_Axis> axes;
    const bool *has = options.dimensions.has;
    if (has[int(Axis::time)])
        axes.push_back({'t', shape.frames});
    if (has[int(Axis::channel)])
        axes.push_back({'c', shape.channels});
    if (has[int(Axis::z)])
        axes.push_back({'z', shape.slices});
    return axes;
}

void plane_coordinates(const Stack_Run &run, std::size_t index, uint64_t *at)
{
    const Run_Options::Shape &shape = run.options.shape;
    // The planes are channel fastest, then z, then time; a flat stack's on
    // its one axis.
    uint64_t channels = shape.channels ? shape.channels : 1, slices = shape.slices ? shape.slices : 1;
    std::size_t axis = 0;
    for (const Store_Axis &a : store_axes(run)) {
        if (!run.options.dimensions_given)
            at[axis] = index;
        else if (a.name == 'c')
            at[axis] = index % channels;
        else if (a.name == 'z')
            at[axis] = index / channels % slices;
        else
            at[axis] = index / (channels * slices);
        ++axis;
    }
}

std::string store_record(const Stack_Run &run)
{
    const Run_Options &options = run.options;
    const Output_Settings &s = options.settings;
    char settings[512];
    std::snprintf(settings, sizeof settings,
                  "OME-Zarr 0.4 of veltra-stack\nbits %d from %d to %d saturate %.9g pixel %llu/%llu z %llu/%llu "
                  "interval %.9g deflate %d level %d levels %u times %d %s",
                  s.bits, s.from, s.to, s.saturate, static_cast<unsigned long long>(s.pixel_size.numerator),
                  static_cast<unsigned long long>(s.pixel_size.denominator),
                  static_cast<unsigned long long>(s.z_step.numerator),
                  static_cast<unsigned long long>(s.z_step.denominator), s.interval, int(s.compression.deflate),
                  s.compression.level, options.levels, int(options.times), options.times_expression.c_str());
    std::string text = settings;
    for (const Store_Axis &axis : store_axes(run))
        text += std::string("\naxis ") + axis.name + " " + std::to_string(axis.size);
    for (const std::string &name : options.shape.channel_names)
        text += "\nchannel " + name;
    return sha1_hex(text + frame_identities(run));
}

std::string ome_zarr_attributes(const Stack_Run &run, double interval, const std::string &record)
{
    const Output_Settings &settings = run.options.settings;
    std::vector<Store_Axis> axes = store_axes(run);
    bool calibrated = length_given(settings.pixel_size);
    std::string axis_list = "[", scale_head;
    for (const Store_Axis &axis : axes) {
        axis_list += std::string(axis_list.size() > 1 ? ", " : "") + "{\"name\": \"" + axis.name + "\", \"type\": \"";
        if (axis.name == 't') {
            axis_list += std::string("time\"") + (interval > 0 ? ", \"unit\": \"second\"" : "") + "}";
            scale_head += number(interval > 0 ? interval : 1) + ", ";
        } else if (axis.name == 'c') {
            axis_list += "channel\"}";
            scale_head += "1, ";
        } else {
            axis_list += std::string("space\"") + (calibrated ? ", \"unit\": \"micrometer\"" : "") + "}";
            scale_head += number(length_given(settings.z_step) ? micrometres(settings.z_step) : 1) + ", ";
        }
    }
    for (const char *name : {"y", "x"})
        axis_list += std::string(", {\"name\": \"") + name + "\", \"type\": \"space\"" +
                     (calibrated ? ", \"unit\": \"micrometer\"" : "") + "}";
    axis_list += "]";
    double pixel = calibrated ? micrometres(settings.pixel_size) : 1;
    std::string datasets = "[";
    for (uint32_t level = 0; level < run.options.levels; ++level) {
        double size = pixel * double(uint64_t(1) << level);
        datasets += std::string(level ? ", " : "") + "{\"path\": \"" + std::to_string(level) +
                    "\", \"coordinateTransformations\": [{\"type\": \"scale\", \"scale\": [" + scale_head +
                    number(size) + ", " + number(size) + "]}]}";
    }
    datasets += "]";
    Json_Line method;
    add_text(method, "description", "each level the one above binned 2 x 2 by the mean, rounded half to even");
    add_text(method, "method", "veltra-stack");
    add_text(method, "version", VELTRA_VERSION);
    Json_Line multiscale;
    add_text(multiscale, "version", "0.4");
    add_text(multiscale, "name", base_name(run.options.stack_path));
    add_json(multiscale, "axes", axis_list);
    add_json(multiscale, "datasets", datasets);
    add_text(multiscale, "type", "mean");
    add_json(multiscale, "metadata", end_object(method));
    Json_Line root;
    add_json(root, "multiscales", "[" + end_object(multiscale) + "]");
    const std::vector<std::string> &names = run.options.shape.channel_names;
    if (!names.empty()) {
        std::string channels = "[";
        double most = settings.bits == 16 ? 65535 : 255;
        for (std::size_t c = 0; c < names.size(); ++c) {
            Json_Line channel;
            add_text(channel, "label", names[c]);
            add_text(channel, "color", channel_colour(c));
            add_json(channel, "active", "true");
            bool ranged = 2 * c + 1 < run.channel_ranges.size();
            Json_Line window;
            add_number(window, "start", ranged ? run.channel_ranges[2 * c] : 0);
            add_number(window, "end", ranged ? run.channel_ranges[2 * c + 1] : most);
            add_number(window, "min", 0);
            add_number(window, "max", most);
            add_json(channel, "window", end_object(window));
            channels += (c ? ", " : "") + end_object(channel);
        }
        Json_Line omero;
        add_json(omero, "channels", channels + "]");
        add_json(omero, "rdefs", names.size() > 1 ? "{\"model\": \"color\"}" : "{\"model\": \"greyscale\"}");
        add_json(root, "omero", end_object(omero));
    }
    Json_Line ours;
    add_text(ours, "inputs", record);
    add_json(root, "veltra", end_object(ours));
    return end_line(root);
}

Store_There store_there(const char *path, std::string &record)
{
    record.clear();
    File_Stamp stamp;
    if (!stamp_path(path, stamp) && !is_folder(path))
        return Store_There::nothing;
    std::string folder = path, attributes;
    if (!is_folder(path) || !stamp_path(joined(folder, ".zgroup").c_str(), stamp))
        return Store_There::other;
    if (read_text(joined(folder, ".zattrs"), attributes)) {
        std::size_t at = attributes.find(record_key);
        std::size_t end = at == std::string::npos ? at : attributes.find('"', at + sizeof record_key - 1);
        if (end != std::string::npos)
            record = attributes.substr(at + sizeof record_key - 1, end - at - (sizeof record_key - 1));
    }
    return Store_There::store;
}
