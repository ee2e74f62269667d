// SPDX-License-Identifier: MIT
#include "stack/stack_frames.h"

#include "many_files/frames_by_name.h"
#include "many_files/paths.h"
#include "platform/folder.h"

#include <cstdio>
#include <string>

bool collect_frames(const Run_Options &options, std::vector<Input_Item> &items,
                    const std::unordered_set<std::string> *known, std::vector<std::string> *folders)
{
    hint_at_quoted_inputs(options);
    Walk_Rules rules;
    rules.natural_order = true;
    rules.known = known;
    rules.folders = folders;
    find_inputs(options, rules, items);
    // Needs the whole list, so it follows find_inputs(); the loop below then goes by the kinds it
    // leaves.
    take_as_frames(items);
    File_Stamp stack;
    // Only a regular file already at the stack's path can be one of the frames.
    bool stack_there = stamp_path(options.stack_path.c_str(), stack) && stack.regular;
    for (Input_Item &item : items) {
        item.output = item.kind == Item_Kind::convert ? options.stack_path : std::string();
        // A frame known already keeps the stamp it was found with.
        if (known && known->count(item.input))
            continue;
        // What cannot be stamped or is no regular file counts as 0 bytes, but stays in the list.
        if (!stamp_path(item.input.c_str(), item.stamp) || !item.stamp.regular)
            item.stamp.size = 0;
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
