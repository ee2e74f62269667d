// SPDX-License-Identifier: MIT
#include "platform/hidden_name.h"

#include <atomic>
#include <cstdio>
#include <cstring>

// Makes the hidden name and recognises it again; both rely on the same layout of mark and six
// characters, so a change to one needs the other.
bool hidden_name_beside(const char *target, std::size_t folder_length, uint64_t entropy, char *name,
                        std::size_t room)
{
    static std::atomic<uint64_t> counter{0};
    // The counter makes x differ between calls given the same entropy.
    uint64_t x = entropy ^ (counter.fetch_add(1) + 1) * 0x9E3779B97F4A7C15u;
    x ^= x >> 31;
    x *= 0xBF58476D1CE4E5B9u;
    x ^= x >> 29;
    char suffix[hidden_mark_length + 7] = {};
    std::memcpy(suffix, hidden_mark, hidden_mark_length);
    for (std::size_t i = hidden_mark_length; i < hidden_mark_length + 6; ++i, x /= 36)
        suffix[i] = "abcdefghijklmnopqrstuvwxyz0123456789"[x % 36];
    // With folder_length 4, "out/a.tif" becomes "out/.a.tif.veltra-" and six characters, so
    // folder_length counts the separator.
    int n = std::snprintf(name, room, "%.*s.%.200s%s", int(folder_length), target, target + folder_length, suffix);
    return n > 0 && std::size_t(n) < room;
}

bool is_hidden_name_for(const char *name, const char *extension)
{
    std::size_t length = std::strlen(name), extension_length = std::strlen(extension);
    std::size_t suffix = hidden_mark_length + 6;
    // The length is tested before stepping back from the end: for ".tif" at least 1 + 4 + 14 = 19
    // characters.
    if (name[0] != '.' || length < 1 + extension_length + suffix ||
        std::strncmp(name + length - suffix, hidden_mark, hidden_mark_length) != 0)
        return false;
    for (std::size_t i = length - 6; i < length; ++i) {
        if (!((name[i] >= 'a' && name[i] <= 'z') || (name[i] >= '0' && name[i] <= '9')))
            return false;
    }
    return std::strncmp(name + length - suffix - extension_length, extension, extension_length) == 0;
}
