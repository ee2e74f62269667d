// SPDX-License-Identifier: MIT
#include "many_files/inputs.h"

#include "many_files/glob.h"
#include "many_files/paths.h"
#include "kavio/kavio_reader.h"
#include "platform/folder.h"
#include "platform/process.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <map>
#include <set>
#include <tuple>
#include <utility>

namespace {

// The name with its extension replaced by ".tif", or ".tif" added when it
// has none; a leading dot starts no extension.
std::string tiff_name(const std::string &name)
{
    std::size_t dot = name.rfind('.');
    return (dot == std::string::npos || dot == 0 ? name : name.substr(0, dot)) + ".tif";
}

// Where a named folder's tree goes below -o, as cp -r and rsync place it:
// "day1" for exp/day1, nothing for exp/day1/ (its contents), ".", "..".
std::string folder_label(const std::string &path)
{
    std::string name = base_name(path);
    return name == "." || name == ".." ? std::string() : name;
}

// A listed path as it is kept below -o: without leading separators, a
// drive and "."; false when a ".." in it would lead out.
bool kept_path(const std::string &path, std::string &kept)
{
    kept.clear();
    std::vector<std::string> parts = path_parts(path);
    for (std::size_t i = 0; i < parts.size(); ++i) {
        if (parts[i] == "..")
            return false;
        bool drive = i == 0 && parts[i].size() == 2 && parts[i][1] == ':' && is_rooted(path);
        if (parts[i] != "." && !drive)
            kept = joined(kept, parts[i]);
    }
    return true;
}

// Whether a file found at relative (its path below the named folder) is
// taken: the first filter that matches decides, and no filter is a yes.
bool taken(const std::vector<Name_Filter> &filters, const std::string &relative)
{
    std::string name = base_name(relative);
    for (const Name_Filter &filter : filters) {
        bool by_path = filter.pattern.find('/') != std::string::npos;
        if (glob_matches(filter.pattern.c_str(), by_path ? relative.c_str() : name.c_str()))
            return filter.include;
    }
    return true;
}

const char *entry_reason(Entry_Kind kind)
{
    switch (kind) {
    case Entry_Kind::link_to_folder:
        return "a symbolic link to a folder, not followed";
    case Entry_Kind::broken_link:
        return "a symbolic link to nothing";
    case Entry_Kind::special:
        return "not a regular file";
    case Entry_Kind::too_long:
        return "path too long";
    case Entry_Kind::unexaminable:
        return "cannot be examined";
    case Entry_Kind::regular:
    case Entry_Kind::folder:
    case Entry_Kind::link_to_file:
        break;
    }
    return "";
}

struct Listing_Entry {
    std::string name;
    Entry_Kind kind;
    File_Stamp stamp; // where the listing gave one
};

void note_entry(void *context, const char *name, Entry_Kind kind, const File_Stamp *stamp)
{
    static_cast<std::vector<Listing_Entry> *>(context)->push_back(Listing_Entry{name, kind, stamp ? *stamp : File_Stamp{}});
}

struct Walk {
    const Batch_Options &options;
    std::vector<Batch_Item> &found;
    bool examine = true;                       // whether files are opened to see what they are
    std::vector<std::string> *folders = nullptr; // every folder walked, where asked
};

// relative: the folder's path below the named folder, "" or ending in '/'
// (which the filters match, whatever this system's separator);
// out_folder: where its TIFFs go, "" for beside their inputs.
void walk_folder(Walk &walk, const std::string &folder, const std::string &relative, const std::string &out_folder)
{
    std::vector<Listing_Entry> entries;
    if (walk.folders)
        walk.folders->push_back(folder);
    if (!list_folder(folder.c_str(), note_entry, &entries)) {
        Batch_Item item;
        item.input = folder;
        item.kind = Item_Kind::failed;
        item.reason = std::string("cannot read the folder: ") + std::strerror(errno);
        walk.found.push_back(item);
        // What was listed before it broke off is still accounted for.
    }
    for (const Listing_Entry &entry : entries) {
        std::string path = joined(folder, entry.name);
        std::string below = relative + entry.name;
        if (entry.kind == Entry_Kind::folder) {
            walk_folder(walk, path, below + "/", out_folder.empty() ? out_folder : joined(out_folder, entry.name));
            continue;
        }
        Batch_Item item;
        item.input = path;
        item.stamp = entry.stamp;
        if (entry.kind != Entry_Kind::regular && entry.kind != Entry_Kind::link_to_file) {
            item.kind = entry.kind == Entry_Kind::unexaminable ? Item_Kind::failed : Item_Kind::other;
            item.reason = entry_reason(entry.kind);
        } else if (!taken(walk.options.filters, below)) {
            item.kind = Item_Kind::other;
            item.reason = "excluded";
        } else if (walk.examine && kavio_magic(path) == Magic::other) {
            // Only what does not start as a Kavio file ("IM"): one cut short
            // or damaged, or one that cannot be opened, is tried, so that its
            // failure is said.
            item.kind = Item_Kind::other;
            item.reason = "not a Kavio file";
        } else {
            item.output = joined(out_folder.empty() ? folder_part(path) : out_folder, tiff_name(entry.name));
        }
        walk.found.push_back(std::move(item));
    }
}

bool refuse(const Batch_Options &options, const std::string &message)
{
    std::fprintf(stderr, "%s: %s; nothing converted\n", options.name, message.c_str());
    return false;
}

// Files and folders as named on the command line or listed in a file.
bool find_inputs(const Batch_Options &options, const std::string &input, bool listed, Walk &walk)
{
    const std::string &out = options.output_folder;
    std::string kept = base_name(input);
    if (listed && !out.empty() && !kept_path(input, kept))
        return refuse(options, input + " leads out of the output folder");
    if (is_folder(input.c_str())) {
        std::string label = listed ? kept : folder_label(input);
        std::size_t first = walk.found.size();
        walk_folder(walk, input, "", out.empty() ? out : joined(out, label));
        if (options.program == Program::stack)
            std::stable_sort(walk.found.begin() + std::ptrdiff_t(first), walk.found.end(),
                             [](const Batch_Item &a, const Batch_Item &b) { return natural_less(a.input, b.input); });
        return true;
    }
    Batch_Item item;
    item.input = input;
    item.output = out.empty() ? joined(folder_part(input), tiff_name(base_name(input)))
                              : joined(joined(out, folder_part(kept)), tiff_name(base_name(kept)));
    walk.found.push_back(item);
    return true;
}

using Identity = std::pair<uint64_t, uint64_t>;

// Named inputs first, then the listed ones, each folder's files after one
// another.
bool find_all(Walk &walk)
{
    const Batch_Options &options = walk.options;
    for (const std::string &input : options.inputs) {
        if (!find_inputs(options, input, false, walk))
            return false;
    }
    for (const std::string &input : options.listed) {
        if (!find_inputs(options, input, true, walk))
            return false;
    }
    return true;
}

} // namespace

Magic kavio_magic(const std::string &path)
{
    Input_File file;
    if (!open_input_file(path.c_str(), file))
        return Magic::unopened;
    unsigned char magic[2] = {};
    bool kavio = read_input_file(file, magic, sizeof magic) == sizeof magic && magic[0] == 'I' && magic[1] == 'M';
    close_input_file(file);
    return kavio ? Magic::kavio : Magic::other;
}

bool collect_frames(const Batch_Options &options, std::vector<Batch_Item> &items)
{
    Walk walk{options, items};
    if (!find_all(walk))
        return false;
    File_Stamp stack;
    bool stack_there = stamp_path(options.stack_path.c_str(), stack) && stack.regular;
    for (Batch_Item &item : items) {
        if (!stamp_path(item.input.c_str(), item.stamp) || !item.stamp.regular)
            item.stamp.size = 0;
        item.output = item.kind == Item_Kind::convert ? options.stack_path : std::string();
        if (stack_there && item.stamp.regular && item.stamp.device == stack.device && item.stamp.inode == stack.inode)
            return refuse(options, item.input + " would be stored over itself as " + options.stack_path);
    }
    return true;
}

bool collect_items(const Batch_Options &options, std::vector<Batch_Item> &items)
{
    // A file both named and found is taken as named.
    std::vector<Batch_Item> found;
    Walk walk{options, found};
    if (!find_all(walk))
        return false;

    // Each input once per output: one file at two paths (hard links) that
    // give two outputs makes both; named twice for one output, it is
    // converted once.
    std::vector<Batch_Item> unique;
    std::set<std::tuple<uint64_t, uint64_t, std::string>> converted;
    std::set<Identity> tried;
    std::set<std::string> seen_paths;
    for (Batch_Item &item : found) {
        bool exists = stamp_path(item.input.c_str(), item.stamp);
        if (!exists || !item.stamp.regular)
            item.stamp.size = 0;
        Identity identity{item.stamp.device, item.stamp.inode};
        bool first = false;
        if (item.kind == Item_Kind::convert && exists) {
            first = converted.emplace(identity.first, identity.second, normalized_path(item.output)).second;
            tried.insert(identity);
        } else if (item.kind == Item_Kind::convert || !exists || tried.count(identity) == 0) {
            first = seen_paths.insert(item.input + '\0' + item.output).second;
        }
        if (first)
            unique.push_back(std::move(item));
    }
    std::stable_sort(unique.begin(), unique.end(),
                     [](const Batch_Item &a, const Batch_Item &b) { return a.input < b.input; });

    // Over the whole set, so that every shard refuses the same run.
    std::map<std::string, const Batch_Item *> by_output;
    for (Batch_Item &item : unique) {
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
    for (Batch_Item &item : unique) {
        if (item.kind == Item_Kind::other && by_output.count(normalized_path(item.input)) != 0)
            continue;
        std::size_t &index = item.kind == Item_Kind::convert ? kavio_index : other_index;
        if (options.shards == 0 || index % options.shards == options.shard - 1)
            items.push_back(std::move(item));
        ++index;
    }
    return true;
}

void list_watched(const Batch_Options &options, std::vector<Batch_Item> &found, std::vector<std::string> &folders)
{
    Walk walk{options, found, false, &folders};
    find_all(walk);
}

uint64_t image_memory_budget()
{
    unsigned long long memory = memory_limit();
    return memory > 0 ? memory / 2 : uint64_t(1) << 32;
}

bool worker_maps(uint64_t size)
{
    return size > (uint64_t(4) << 20);
}
