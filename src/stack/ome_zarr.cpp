// SPDX-License-Identifier: MIT
#include "stack/ome_zarr.h"

#include "convert/calibration.h"
#include "many_files/json_log.h"
#include "many_files/paths.h"
#include "platform/folder.h"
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

} // namespace

std::string store_record(const Stack_Run &run, bool from_root)
{
    std::string text = "OME-Zarr 0.4 of veltra-stack\n" + settings_identity(run);
    for (const Named_Axis &axis : present_axes(run.plan.axes))
        text += std::string("\naxis ") + axis.name + " " + std::to_string(axis.size);
    for (const std::string &name : run.plan.axes.channel_names)
        text += "\nchannel " + name;
    return sha1_hex(text + frame_identities(run, from_root));
}

std::string ome_zarr_attributes(const Stack_Run &run, double interval, const std::string &record)
{
    const Output_Settings &settings = run.options.settings;
    std::vector<Named_Axis> axes = present_axes(run.plan.axes);
    bool calibrated = length_given(settings.pixel_size);
    std::string axis_list = "[", scale_head;
    for (const Named_Axis &axis : axes) {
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
    add_text(multiscale, "name", base_name(run.plan.path));
    add_json(multiscale, "axes", axis_list);
    add_json(multiscale, "datasets", datasets);
    add_text(multiscale, "type", "mean");
    add_json(multiscale, "metadata", end_object(method));
    Json_Line root;
    add_json(root, "multiscales", "[" + end_object(multiscale) + "]");
    const std::vector<std::string> &names = run.plan.axes.channel_names;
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
    add_number(ours, "frames", double(run.frames.size()));
    add_json(root, "veltra", end_object(ours));
    return end_line(root);
}

Store_There store_there(const char *path, Stored_Record &stored)
{
    stored = Stored_Record{};
    File_Stamp stamp;
    if (!stamp_path(path, stamp) && !is_folder(path))
        return Store_There::nothing;
    std::string folder = path;
    if (!is_folder(path) || !stamp_path(joined(folder, ".zgroup").c_str(), stamp))
        return Store_There::other;
    Json_Value attributes;
    if (read_zarr_metadata(folder, ".zattrs", attributes)) {
        const Json_Value *ours = json_member(attributes, "veltra");
        const Json_Value *inputs = ours ? json_member(*ours, "inputs") : nullptr;
        const Json_Value *frames = ours ? json_member(*ours, "frames") : nullptr;
        if (inputs && inputs->kind == Json_Value::Kind::string)
            stored.record = inputs->text;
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
        shape.insert(shape.end(), {uint64_t(run.height) >> level, uint64_t(run.width) >> level});
        if (zarr_array_shape(path, level) != shape)
            return false;
    }
    return true;
}
