// SPDX-License-Identifier: MIT
#include "many_files/frames_by_name.h"

#include "kavio/kavio_reader.h"
#include "many_files/paths.h"
#include "platform/folder.h"

#include <algorithm>
#include <map>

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

std::string not_named_as_frames(const std::string &extension)
{
    return "not named as the frames are (*" + extension + ")";
}

} // namespace

// The reader says what is wrong with a frame that can be opened; what
// cannot be read as a file fails with its reason.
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
            item.reason = not_named_as_frames(frames->second);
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

void leave_out_misnamed(std::vector<Input_Item> &items)
{
    std::map<std::size_t, std::string> extensions = frames_extensions(items);
    for (Input_Item &item : items) {
        auto frames = extensions.find(item.below);
        if (item.below == 0 || item.kind != Item_Kind::convert || frames == extensions.end() ||
            extension_of(base_name(item.input)) == frames->second)
            continue;
        if (!is_whole_kavio_file(item.input.c_str())) {
            item.kind = Item_Kind::other;
            item.reason = not_named_as_frames(frames->second);
        }
    }
}

std::string why_taken_as_frame(const Run_Options &options, const Input_Item &item)
{
    if (item.below == 0)
        return "";
    std::string name = base_name(item.input);
    return std::string(options.name) + ": " + item.input +
           " is taken as a frame: below a folder, every file named as most of its frames are (*" +
           extension_of(name) + ") is one; --exclude '" + name + "' leaves it out\n";
}
