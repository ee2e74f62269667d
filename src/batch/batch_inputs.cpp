// SPDX-License-Identifier: MIT
#include "batch/batch_inputs.h"

#include "kavio/kavio_reader.h"
#include "platform/folder.h"

#include <algorithm>
#include <cstdio>
#include <map>
#include <set>
#include <utility>

namespace {

// The name with its extension replaced by ".tif", or ".tif" added when it
// has none; a leading dot starts no extension.
std::string tiff_name(const std::string &name)
{
    // Only the last dot counts: "a.b.x" becomes "a.b.tif", while ".scan", whose dot is at position
    // 0, becomes ".scan.tif". The name must come without its folders, or a dot in a folder's name
    // could be taken for the start of the extension.
    std::size_t dot = name.rfind('.');
    return (dot == std::string::npos || dot == 0 ? name : name.substr(0, dot)) + ".tif";
}

std::string base_name(const std::string &path)
{
    std::size_t slash = path.rfind('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

std::string folder_part(const std::string &path)
{
    std::size_t slash = path.rfind('/');
    // The slash is kept: "in/a.x" gives "in/". A path without one gives "", which joined() takes
    // as no folder at all.
    return slash == std::string::npos ? std::string() : path.substr(0, slash + 1);
}

std::string joined(const std::string &folder, const std::string &name)
{
    if (folder.empty())
        return name;
    return folder.back() == '/' ? folder + name : folder + "/" + name;
}

bool whole_kavio_file(const std::string &path)
{
    Input_File file;
    if (!open_input_file(path.c_str(), file))
        return false;
    unsigned char header[kavio_header_size];
    // The length is tested first, because a short read leaves part of header unset.
    bool whole = read_input_file(file, header, sizeof header) == sizeof header && file.stamp.regular &&
                 is_whole_kavio_file(header, file.stamp.size);
    close_input_file(file);
    return whole;
}

// A folder's files and folders: name, and whether it is a folder.
using Listing = std::vector<std::pair<std::string, bool>>;

void note_entry(void *context, const char *name, Entry_Kind kind)
{
    // context is the Listing that walk_folder hands to list_folder. Entries that are neither file
    // nor folder are dropped here and never become items.
    if (kind != Entry_Kind::other)
        static_cast<Listing *>(context)->emplace_back(name, kind == Entry_Kind::folder);
}

// relative: the folder's path below the input folder, "" or ending in '/'.
void walk_folder(const Batch_Options &options, std::vector<Batch_Item> &items, const std::string &folder,
                 const std::string &relative)
{
    Listing entries;
    // A folder that cannot be listed becomes one item without an output, and the walk goes on with
    // its siblings.
    if (!list_folder(folder.c_str(), note_entry, &entries)) {
        Batch_Item item;
        item.input = folder;
        item.kind = Item_Kind::unreadable;
        items.push_back(item);
        return;
    }
    for (const auto &[name, is_folder] : entries) {
        std::string path = joined(folder, name);
        if (is_folder) {
            // relative grows with the depth: below the input "in", the folder "in/a/b" is walked
            // with "a/b/".
            walk_folder(options, items, path, relative + name + "/");
            continue;
        }
        Batch_Item item;
        item.input = path;
        if (!whole_kavio_file(path)) {
            item.kind = Item_Kind::not_kavio;
        } else {
            // For "in/a/x.y" the TIFF is "in/a/x.tif" beside the input, or "out/a/x.tif" with the
            // output folder "out" and relative "a/".
            std::string out_folder = options.output_folder.empty() ? folder_part(path)
                                                                   : joined(options.output_folder, relative);
            item.output = joined(out_folder, tiff_name(name));
        }
        items.push_back(item);
    }
}

// As make judges: a TIFF modified in the same tick of the clock as its
// input is up to date, since coarse file times cannot tell them apart.
bool not_older(const File_Stamp &a, const File_Stamp &b)
{
    return a.modified_s > b.modified_s || (a.modified_s == b.modified_s && a.modified_ns >= b.modified_ns);
}

bool refuse(const std::string &message)
{
    std::fprintf(stderr, "veltra-batch: %s; nothing converted\n", message.c_str());
    return false;
}

} // namespace

// Works on the complete set: gather, drop duplicates, sort, check the outputs, and only then take
// the shard. items is added to at the very end, so a refusal leaves it as it was.
bool collect_items(const Batch_Options &options, std::vector<Batch_Item> &items)
{
    std::vector<Batch_Item> found;
    for (const std::string &input : options.inputs) {
        if (is_folder(input.c_str())) {
            walk_folder(options, found, input, "");
            continue;
        }
        Batch_Item item;
        item.input = input;
        std::string out_folder = options.output_folder.empty() ? folder_part(input) : options.output_folder;
        item.output = joined(out_folder, tiff_name(base_name(input)));
        found.push_back(item);
    }

    // Each file once, however often it was named or found.
    std::vector<Batch_Item> unique;
    std::set<std::pair<uint64_t, uint64_t>> seen_files;
    std::set<std::string> seen_paths;
    for (Batch_Item &item : found) {
        bool exists = stamp_path(item.input.c_str(), item.stamp);
        if (!exists || !item.stamp.regular)
            item.stamp.size = 0;
        // An existing file is known by device and inode, so two spellings of its path or two links
        // to it count once, and the first found wins. A missing one has no identity but its path.
        bool first = exists ? seen_files.insert({item.stamp.device, item.stamp.inode}).second
                            : seen_paths.insert(item.input).second;
        if (first)
            unique.push_back(std::move(item));
    }
    // The shards are cut by position, so separate processes must arrive at the same order to split
    // the set without gaps or overlaps.
    std::stable_sort(unique.begin(), unique.end(),
                     [](const Batch_Item &a, const Batch_Item &b) { return a.input < b.input; });

    // Over the whole set, so that every shard refuses the same run.
    std::map<std::string, const Batch_Item *> by_output;
    // by_output points into unique, which must not grow or be reordered while the map is in use.
    for (Batch_Item &item : unique) {
        if (item.kind != Item_Kind::convert)
            continue;
        File_Stamp output_stamp;
        bool output_exists = item.stamp.regular && stamp_path(item.output.c_str(), output_stamp);
        if (output_exists && item.stamp.device == output_stamp.device && item.stamp.inode == output_stamp.inode)
            return refuse(item.input + " would be stored over itself as " + item.output);
        auto [at, inserted] = by_output.emplace(item.output, &item);
        if (!inserted)
            return refuse(at->second->input + " and " + item.input + " would both be stored as " + item.output);
        // Judged after the output is entered in by_output, so an input that is up to date still
        // claims its name against the others.
        if (output_exists && !options.force && not_older(output_stamp, item.stamp))
            item.kind = Item_Kind::up_to_date;
    }

    for (std::size_t i = 0; i < unique.size(); ++i) {
        // shard counts from 1: with 3 shards, shard 2 takes positions 1, 4, 7 and so on. With
        // shards at 0 everything is taken.
        if (options.shards == 0 || i % options.shards == options.shard - 1)
            items.push_back(std::move(unique[i]));
    }
    return true;
}
