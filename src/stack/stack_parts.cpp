// SPDX-License-Identifier: MIT
#include "stack/stack_parts.h"

#include "many_files/paths.h"

#include <algorithm>

#include <utility>
#include <vector>

namespace {

using Split = std::vector<std::pair<uint32_t, uint32_t>>; // each file's first frame and count

// Rebuilds the list from nothing, so whatever an earlier round left in a part is gone.
void set_parts(Stack_Run &run, const Split &split)
{
    run.parts.clear();
    for (std::size_t k = 0; k < split.size(); ++k) {
        run.parts.emplace_back();
        run.parts.back().path = part_path(run.plan.path, k);
        run.parts.back().first = split[k].first;
        run.parts.back().count = split[k].second;
    }
}

} // namespace

std::string part_path(const std::string &path, std::size_t k)
{
    if (k == 0)
        return path;
    // Only a dot past the name's first character starts an extension: "a.b/stack" becomes
    // "a.b/stack_1", and ".hidden" becomes ".hidden_1".
    std::size_t name = path.size() - base_name(path).size();
    std::size_t dot = path.rfind('.');
    for (const std::string ome : {".ome.tif", ".ome.tiff"}) {
        if (ends_in(path, ome))
            dot = path.size() - ome.size();
    }
    if (dot == std::string::npos || dot <= name)
        dot = path.size();
    return path.substr(0, dot) + "_" + std::to_string(k) + path.substr(dot);
}

// The frame count must be a multiple of unit: a remainder smaller than one unit leaves high at 0
// and gives false.
bool plan_parts(Stack_Run &run, uint64_t most_bytes, uint32_t unit, const Largest_Part &largest)
{
    uint32_t frames = uint32_t(run.frames.size());
    Split split = {{0, frames}};
    set_parts(run, split);
    if (most_bytes == 0)
        return true;
    for (int round = 0; round < 8; ++round) {
        Split next;
        for (uint32_t first = 0; first < frames;) {
            // The most whole units from first that fit: sizes grow with
            // the frames.
            uint32_t low = 0, high = (frames - first) / unit;
            // The middle is rounded up, or low = 0 with high = 1 would never end. With 10 frames,
            // a unit of 2 and at most 3 units fitting, it tries 3, then 4, and takes frames 0 to
            // 5; the next part takes the other 4.
            while (low < high) {
                uint32_t middle = low + (high - low + 1) / 2;
                if (largest(first, middle * unit) <= most_bytes)
                    low = middle;
                else
                    high = middle - 1;
            }
            if (low == 0)
                return false;
            next.emplace_back(first, low * unit);
            first += low * unit;
        }
        if (next == split)
            return true;
        // Set before the next round, since largest measures against run.parts.
        split = next;
        set_parts(run, split);
    }
    // A split still changing after eight rounds is refused too.
    return false;
}

Stack_Part &part_of(Stack_Run &run, uint32_t index)
{
    // The first part starting after index is one too far. With parts starting at 0 and 6, index 5
    // finds the second and steps back to the first; index 6 finds the end and steps back to the
    // second. It needs a part starting at 0.
    auto after = std::upper_bound(run.parts.begin(), run.parts.end(), index,
                                  [](uint32_t at, const Stack_Part &part) { return at < part.first; });
    return *(after - 1);
}
