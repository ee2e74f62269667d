// SPDX-License-Identifier: MIT
#include "stack/stack_frames.h"

#include "many_files/paths.h"
#include "platform/folder.h"

#include <algorithm>
#include <cstdio>
#include <map>
#include <string>

namespace {

// The extension most Kavio files below each folder named or listed have
// (of those tied, the first in order of the text): the frames'.
std::map<std::size_t, std::string> frames_extensions(const std::vector<Input_Item> &items)
{
    std::map<std::size_t, std::map<std::string, std::size_t>> counts;
    for (const Input_Item &item : items) {
        if (item.below != 0 && item.kind == Item_Kind::convert)
            counts[item.below][extension_of(base_name(item.input))] += 1;
    }
    std::map<std::size_t, std::string> extensions;
    for (const auto &folder : counts) {
        auto most = std::max_element(folder.second.begin(), folder.second.end(),
                                     [](const auto &a, const auto &b) { return a.second < b.second; });
        extensions[folder.first] = most->first;
    }
    return extensions;
}

// Below a folder, the frames are the files named as they are (their
// extension), that the filters took, whatever their first bytes: one that
// starts as a Kavio file but is named otherwise (lab notes beginning "IM")
// is another file; one named so that is no Kavio file is a frame it should
// have been. The reader says what is wrong with one that can be opened;
// what cannot be read as a file fails with its reason.
void take_as_frames(std::vector<Input_Item> &items)
{
    std::map<std::size_t, std::string> extensions = frames_extensions(items);
    for (Input_Item &item : items) {
        auto frames = extensions.find(item.below);
        if (item.below == 0 || !item.taken || frames == extensions.end())
            continue;
        bool named_so = extension_of(base_name(item.input)) == frames->second;
        if (item.kind == Item_Kind::convert && !named_so) {
            item.kind = Item_Kind::other;
            item.reason = "not named as the frames are (*" + frames->second + ")";
        } else if (item.kind == Item_Kind::other && named_so) {
            // A file, or a link to nothing: what the reader says of it names it.
            bool tried = item.entry == Entry_Kind::regular || item.entry == Entry_Kind::link_to_file ||
                         item.entry == Entry_Kind::broken_link;
            item.kind = tried ? Item_Kind::convert : Item_Kind::failed;
            if (tried)
                item.reason.clear();
        }
    }
}

} // namespace

bool collect_frames(const Run_Options &options, std::vector<Input_Item> &items)
{
    hint_at_quoted_inputs(options);
    Walk_Rules rules;
    rules.natural_order = true;
    find_inputs(options, rules, items);
    take_as_frames(items);
    File_Stamp stack;
    bool stack_there = stamp_path(options.stack_path.c_str(), stack) && stack.regular;
    for (Input_Item &item : items) {
        if (!stamp_path(item.input.c_str(), item.stamp) || !item.stamp.regular)
            item.stamp.size = 0;
        item.output = item.kind == Item_Kind::convert ? options.stack_path : std::string();
        // Only a frame is read: the stack beside its frames, another file,
        // is simply replaced.
        if (stack_there && item.kind == Item_Kind::convert && item.stamp.regular &&
            item.stamp.device == stack.device && item.stamp.inode == stack.inode) {
            std::fprintf(stderr, "%s: %s would be stored over itself as %s; nothing converted\n", options.name,
                         item.input.c_str(), options.stack_path.c_str());
            return false;
        }
    }
    return true;
}
