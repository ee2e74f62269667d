// SPDX-License-Identifier: MIT
#include "stack/stack_frames.h"

#include "many_files/paths.h"
#include "platform/folder.h"

#include <cstdio>
#include <set>
#include <string>

namespace {

// A file found beside the frames and named as they are, that the filters
// took: a frame it should have been. The reader says what is wrong with one
// that can be opened; what cannot be read as a file fails with its reason.
void take_as_frames(std::vector<Input_Item> &items)
{
    std::set<std::string> extensions;
    for (const Input_Item &item : items) {
        if (item.kind == Item_Kind::convert)
            extensions.insert(extension_of(base_name(item.input)));
    }
    for (Input_Item &item : items) {
        if (item.kind != Item_Kind::other || !item.taken ||
            extensions.count(extension_of(base_name(item.input))) == 0)
            continue;
        // A file, or a link to nothing: what the reader says of it names it.
        bool tried = item.entry == Entry_Kind::regular || item.entry == Entry_Kind::link_to_file ||
                     item.entry == Entry_Kind::broken_link;
        item.kind = tried ? Item_Kind::convert : Item_Kind::failed;
        if (tried)
            item.reason.clear();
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
        if (stack_there && item.stamp.regular && item.stamp.device == stack.device && item.stamp.inode == stack.inode) {
            std::fprintf(stderr, "%s: %s would be stored over itself as %s; nothing converted\n", options.name,
                         item.input.c_str(), options.stack_path.c_str());
            return false;
        }
    }
    return true;
}
