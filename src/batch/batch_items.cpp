// SPDX-License-Identifier: MIT
#include "batch/batch_items.h"

#include "many_files/frames_by_name.h"
#include "many_files/paths.h"
#include "platform/folder.h"

#include <algorithm>
#include <cstdio>
#include <map>
#include <set>
#include <tuple>
#include <utility>

namespace {

// The name with its extension replaced by ".tif", or ".tif" added when it
// has none.
std::string tiff_name(const std::string &name)
{
    return name.substr(0, name.size() - extension_of(name).size()) + ".tif";
}

// Each input's TIFF: beside it, or below -o where cp -r would place it.
void name_outputs(const Run_Options &options, std::vector<Input_Item> &items)
{
    const std::string &out = options.output_folder;
    for (Input_Item &item : items) {
        if (item.kind != Item_Kind::convert)
            continue;
        const std::string &path = out.empty() ? item.input : item.placed;
        item.output = joined(out.empty() ? folder_part(path) : joined(out, folder_part(path)),
                             tiff_name(base_name(path)));
    }
}

bool refuse(const Run_Options &options, const std::string &message)
{
    std::fprintf(stderr, "%s: %s; nothing converted\n", options.name, message.c_str());
    return false;
}

using Identity = std::pair<uint64_t, uint64_t>;

} // namespace

bool collect_items(const Run_Options &options, std::vector<Input_Item> &items)
{
    std::string kept;
    for (const std::string &input : options.listed) {
        if (!options.output_folder.empty() && !kept_path(input, kept))
            return refuse(options, input + " leads out of the output folder");
    }
    hint_at_quoted_inputs(options);
    // A file both named and found is taken as named.
    std::vector<Input_Item> found;
    find_inputs(options, Walk_Rules{}, found);
    leave_out_misnamed(found);
    name_outputs(options, found);

    // Each input once per output: one file at two paths (hard links) that
    // give two outputs makes both; named twice for one output, it is
    // converted once.
    std::vector<Input_Item> unique;
    std::set<std::tuple<uint64_t, uint64_t, std::string>> converted;
    std::set<Identity> tried;
    std::set<std::string> seen_paths;
    for (Input_Item &item : found) {
        bool exists = stamp_path(item.input.c_str(), item.stamp);
        if (!exists || !item.stamp.regular)
            item.stamp.size = 0;
        Identity identity{item.stamp.device, item.stamp.inode};
        bool first = false;
        if (item.kind == Item_Kind::convert && exists) {
            first = converted.emplace(identity.first, identity.second, absolute_path(item.output)).second;
            tried.insert(identity);
        } else if (item.kind == Item_Kind::convert || !exists || tried.count(identity) == 0) {
            first = seen_paths.insert(item.input + '\0' + item.output).second;
        }
        if (first)
            unique.push_back(std::move(item));
    }
    std::stable_sort(unique.begin(), unique.end(),
                     [](const Input_Item &a, const Input_Item &b) { return a.input < b.input; });

    // Over the whole set, so that every shard refuses the same run.
    std::map<std::string, const Input_Item *> by_output;
    for (Input_Item &item : unique) {
        if (item.kind != Item_Kind::convert)
            continue;
        File_Stamp output_stamp;
        bool output_exists = item.stamp.regular && stamp_path(item.output.c_str(), output_stamp);
        if (output_exists && item.stamp.device == output_stamp.device && item.stamp.inode == output_stamp.inode)
            return refuse(options, item.input + " would be stored over itself as " + item.output);
        auto [at, inserted] = by_output.emplace(normalized_path(item.output), &item);
        if (!inserted)
            return refuse(options, at->second->input + " and " + item.input + " would both be stored as " + item.output);
    }

    // The Kavio inputs and the rest counted apart, so that the TIFFs one
    // shard stores beside its inputs never shift another's share; and those
    // TIFFs, found where they are stored, are this run's outputs, not other
    // files.
    std::size_t kavio_index = 0, other_index = 0;
    for (Input_Item &item : unique) {
        if (item.kind == Item_Kind::other && by_output.count(normalized_path(item.input)) != 0)
            continue;
        std::size_t &index = item.kind == Item_Kind::convert ? kavio_index : other_index;
        if (options.shards == 0 || index % options.shards == options.shard - 1)
            items.push_back(std::move(item));
        ++index;
    }
    return true;
}

void list_watched(const Run_Options &options, std::vector<Input_Item> &found, std::vector<std::string> &folders)
{
    Walk_Rules rules;
    rules.examine = false;
    rules.folders = &folders;
    find_inputs(options, rules, found);
    name_outputs(options, found);
}
