// SPDX-License-Identifier: MIT
#include "many_files/inputs.h"

#include "kavio/kavio_reader.h"
#include "many_files/glob.h"
#include "many_files/paths.h"
#include "platform/folder.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <utility>

namespace {

// Where a named folder's tree goes below -o, as cp -r and rsync place it:
// "day1" for exp/day1, nothing for exp/day1/ (its contents), ".", "..".
std::string folder_label(const std::string &path)
{
    std::string name = base_name(path);
    return name == "." || name == ".." ? std::string() : name;
}

// Whether a file found at relative (its path below the named folder) is
// taken: the first filter that matches decides; where none does, a yes,
// but a no where every filter is an include (as find -name and rg -g take
// a lone pattern: what it names, nothing else).
bool taken(const std::vector<Name_Filter> &filters, const std::string &relative)
{
    std::string name = base_name(relative);
    bool only_includes = !filters.empty();
    for (const Name_Filter &filter : filters) {
        bool by_path = filter.pattern.find('/') != std::string::npos;
        if (glob_matches(filter.pattern.c_str(), by_path ? relative.c_str() : name.c_str()))
            return filter.include;
        only_includes = only_includes && filter.include;
    }
    return !only_includes;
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
    int error;        // why an entry cannot be examined
};

// A folder's listing, and the files of it known already.
struct Listing {
    const std::string &folder;
    const std::unordered_set<std::string> *known;
    std::vector<Listing_Entry> entries;
};

void note_entry(void *context, const char *name, Entry_Kind kind, const File_Stamp *stamp)
{
    // The listing tells of an entry it could not examine just after the
    // system said why.
    int error = kind == Entry_Kind::unexaminable ? errno : 0;
    static_cast<Listing *>(context)->entries.push_back(Listing_Entry{name, kind, stamp ? *stamp : File_Stamp{}, error});
}

// A file known already needs no stamp: its own was kept when it was found.
bool known_entry(void *context, const char *name)
{
    auto &listing = *static_cast<Listing *>(context);
    return listing.known->count(joined(listing.folder, name)) > 0;
}

struct Walk {
    const Run_Options &options;
    const Walk_Rules &rules;
    std::vector<Input_Item> &found;
    std::size_t folders = 0; // named or listed, walked so far
};

// relative: the folder's path below the named folder, "" or ending in '/'
// (which the filters match, whatever this system's separator); placed: the
// folder's own placement.
void walk_folder(Walk &walk, const std::string &folder, const std::string &relative, const std::string &placed)
{
    if (walk.rules.folders)
        walk.rules.folders->push_back(folder);
    Listing listing{folder, walk.rules.known, {}};
    if (!list_folder(folder.c_str(), note_entry, &listing, walk.rules.known ? known_entry : nullptr)) {
        Input_Item item;
        item.input = folder;
        item.kind = Item_Kind::failed;
        item.error = errno;
        item.reason = std::string("cannot read the folder: ") + std::strerror(errno);
        walk.found.push_back(item);
        // What was listed before it broke off is still accounted for.
    }
    for (const Listing_Entry &entry : listing.entries) {
        std::string path = joined(folder, entry.name);
        std::string below = relative + entry.name;
        if (entry.kind == Entry_Kind::folder) {
            walk_folder(walk, path, below + "/", joined(placed, entry.name));
            continue;
        }
        Input_Item item;
        item.input = path;
        item.below_folder = below;
        item.below = walk.folders;
        item.stamp = entry.stamp;
        item.taken = taken(walk.options.filters, below);
        item.entry = entry.kind;
        if (entry.kind != Entry_Kind::regular && entry.kind != Entry_Kind::link_to_file) {
            item.kind = entry.kind == Entry_Kind::unexaminable ? Item_Kind::failed : Item_Kind::other;
            item.reason = entry_reason(entry.kind);
            item.error = entry.error;
        } else if (!item.taken) {
            item.kind = Item_Kind::other;
            item.reason = "excluded";
        } else if (walk.rules.examine && !(walk.rules.known && walk.rules.known->count(path)) &&
                   kavio_magic(path) == Magic::other) {
            // Only what does not start as a Kavio file ("IM"): one cut short
            // or damaged, or one that cannot be opened, is tried, so that its
            // failure is said.
            item.kind = Item_Kind::other;
            item.reason = "not a Kavio file";
        } else {
            item.placed = joined(placed, entry.name);
        }
        walk.found.push_back(std::move(item));
    }
}

// found[first..] in natural order of their paths, which all begin with the
// prefix bytes of the folder named: compared from there on, in the same
// order (the prefix is a folder's whole name, no digit of it runs on into
// what follows), and moved once.
void sort_below(std::vector<Input_Item> &found, std::size_t first, std::size_t prefix)
{
    std::vector<std::string_view> names;
    names.reserve(found.size() - first);
    for (std::size_t i = first; i < found.size(); ++i)
        names.push_back(std::string_view(found[i].input).substr(prefix));
    std::vector<uint32_t> order(names.size());
    for (std::size_t i = 0; i < order.size(); ++i)
        order[i] = uint32_t(i);
    std::stable_sort(order.begin(), order.end(), [&](uint32_t a, uint32_t b) { return natural_less(names[a], names[b]); });
    std::vector<Input_Item> sorted;
    sorted.reserve(order.size());
    for (uint32_t i : order)
        sorted.push_back(std::move(found[first + i]));
    std::move(sorted.begin(), sorted.end(), found.begin() + std::ptrdiff_t(first));
}

// A file or folder as named on the command line or listed in a file: a
// named folder is placed as its own name (its contents, named with a
// trailing slash), a listed one as its path; a named file as its name.
void find_input(Walk &walk, const std::string &input, bool listed)
{
    std::string kept = base_name(input);
    if (listed)
        kept_path(input, kept);
    if (is_folder(input.c_str())) {
        std::size_t first = walk.found.size();
        walk.folders += 1;
        walk_folder(walk, input, "", listed ? kept : folder_label(input));
        if (walk.rules.natural_order)
            sort_below(walk.found, first, input.size());
        return;
    }
    Input_Item item;
    item.input = input;
    item.placed = kept;
    item.below_folder = base_name(input);
    walk.found.push_back(item);
}

} // namespace

void find_inputs(const Run_Options &options, const Walk_Rules &rules, std::vector<Input_Item> &found)
{
    Walk walk{options, rules, found};
    for (const std::string &input : options.inputs)
        find_input(walk, input, false);
    for (const std::string &input : options.listed)
        find_input(walk, input, true);
}

void hint_at_quoted_inputs(const Run_Options &options)
{
    // The folder "C:\data\My Scans\" arrives as C:\data\My Scans".
    for (const std::string &input : options.inputs) {
        File_Stamp stamp;
        if (!input.empty() && input.back() == '"' && !stamp_path(input.c_str(), stamp))
            std::fprintf(stderr,
                         "%s: %s ends in a quote and is not there: in cmd, a folder written as "
                         "\"C:\\data\\My Scans\\\" arrives so; write it without the last backslash\n",
                         options.name, input.c_str());
    }
}

Magic kavio_magic(const std::string &path)
{
    Input_File file;
    if (!open_input_file(path.c_str(), file))
        return Magic::unopened;
    Kavio_Header header;
    Kavio_Start start = read_kavio_header(file, file.stamp.size, header);
    bool kavio = start != Kavio_Start::too_short && start != Kavio_Start::not_kavio;
    close_input_file(file);
    return kavio ? Magic::kavio : Magic::other;
}
