// SPDX-License-Identifier: MIT
#include "batch/tracked_files.h"

#include <algorithm>
#include <cstring>

// Reduces a file's stamp to one number, so that whether it is handled is a single comparison, and
// packs paths and outputs into a text block addressed by offset. find_file searches by halves, so
// add_file must be called in path order. Pointers from find_file, path_of and output_of hold only
// until the next add_file, which may move both arrays.
uint64_t version_of(const File_Stamp &stamp)
{
    uint64_t hash = 14695981039346656037u;
    for (uint64_t field : {uint64_t(stamp.regular), stamp.device, stamp.inode, stamp.size, uint64_t(stamp.modified_s),
                           uint64_t(stamp.modified_ns), uint64_t(stamp.changed_s), uint64_t(stamp.changed_ns)}) {
        for (int byte = 0; byte < 8; ++byte)
            hash = (hash ^ ((field >> (8 * byte)) & 0xff)) * 1099511628211u;
    }
    // A hash of 0 becomes 1, so a record whose handled is still 0 is waited for whatever its
    // stamp.
    return hash ? hash : 1;
}

bool waited_for(const Tracked &file)
{
    return file.handled != version_of(file.stamp);
}

void handle(Tracked &file, const File_Stamp &version)
{
    // If version is older than file.stamp, the hashes differ and the file stays waited for.
    file.handled = version_of(version);
}

const char *path_of(const Tracked_Files &tracked, const Tracked &file)
{
    return tracked.text.data() + file.text;
}

const char *output_of(const Tracked_Files &tracked, const Tracked &file)
{
    // Skips the path and its NUL: with text 10 and path_size 5, the output starts at 16.
    return tracked.text.data() + file.text + file.path_size + 1;
}

Tracked *find_file(Tracked_Files &tracked, const std::string &path)
{
    auto before = [&](const Tracked &file, const std::string &key) {
        // Bytes compare as unsigned here, as in std::string's own order, by which scan sorts its
        // listing.
        return std::strcmp(path_of(tracked, file), key.c_str()) < 0;
    };
    auto at = std::lower_bound(tracked.files.begin(), tracked.files.end(), path, before);
    return at != tracked.files.end() && path == path_of(tracked, *at) ? &*at : nullptr;
}

void add_file(Tracked_Files &tracked, Tracked file, std::string_view path, std::string_view output)
{
    // Taken before the inserts, which may move the block: path and output must not point into it.
    file.text = tracked.text.size();
    file.path_size = path.size();
    tracked.text.insert(tracked.text.end(), path.begin(), path.end());
    tracked.text.push_back('\0');
    tracked.text.insert(tracked.text.end(), output.begin(), output.end());
    tracked.text.push_back('\0');
    tracked.files.push_back(file);
}
