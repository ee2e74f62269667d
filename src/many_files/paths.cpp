// SPDX-License-Identifier: MIT
#include "many_files/paths.h"

#include "platform/folder.h"

namespace {

// The index is tested before it is decremented, so the unsigned count stops at 0 instead of
// wrapping, and an empty path falls straight through to npos.
std::size_t last_separator(const std::string &path)
{
    for (std::size_t i = path.size(); i-- > 0;) {
        if (is_path_separator(path[i]))
            return i;
    }
    return std::string::npos;
}

} // namespace

std::string base_name(const std::string &path)
{
    std::size_t at = last_separator(path);
    return at == std::string::npos ? path : path.substr(at + 1);
}

std::string extension_of(const std::string &name)
{
    std::size_t dot = name.rfind('.');
    return dot == std::string::npos || dot == 0 ? std::string() : name.substr(dot);
}

bool ends_in(const std::string &name, const std::string &end)
{
    // Refusing equal lengths also keeps the subtraction below from going under zero.
    if (name.size() <= end.size())
        return false;
    for (std::size_t i = 0; i < end.size(); ++i) {
        char c = name[name.size() - end.size() + i];
        // Only A to Z in name are folded; a capital in end would never match.
        if ((c >= 'A' && c <= 'Z' ? char(c - 'A' + 'a') : c) != end[i])
            return false;
    }
    return true;
}

std::string folder_part(const std::string &path)
{
    std::size_t at = last_separator(path);
    return at == std::string::npos ? std::string() : path.substr(0, at + 1);
}

std::string parent_of(const std::string &path)
{
    std::size_t at = last_separator(path);
    // "/x" and "x" both give "" here; containing_folder tells them apart by the first character.
    return at == std::string::npos || at == 0 ? std::string() : path.substr(0, at);
}

std::string joined(const std::string &folder, const std::string &name)
{
    if (folder.empty())
        return name;
    return is_path_separator(folder.back()) ? folder + name : folder + path_separator + name;
}

std::vector<std::string> path_parts(const std::string &path)
{
    std::vector<std::string> parts;
    std::string part;
    for (char c : path) {
        if (!is_path_separator(c)) {
            part += c;
        } else if (!part.empty()) {
            // Runs of separators and a leading one leave no trace ("/a//b/" gives "a", "b"), so a
            // caller that cares about the root must look at path itself.
            parts.push_back(part);
            part.clear();
        }
    }
    if (!part.empty())
        parts.push_back(part);
    return parts;
}

bool kept_path(const std::string &path, std::string &kept)
{
    kept.clear();
    std::vector<std::string> parts = path_parts(path);
    for (std::size_t i = 0; i < parts.size(); ++i) {
        // Any ".." is refused, even in "a/../b"; kept then holds just the parts before it.
        if (parts[i] == "..")
            return false;
        // On Windows "C:\a\x" is kept as "a\x"; elsewhere "C:/a" is not rooted, and "C:" stays as
        // an ordinary folder name.
        bool drive = i == 0 && parts[i].size() == 2 && parts[i][1] == ':' && is_rooted(path);
        if (parts[i] != "." && !drive)
            kept = joined(kept, parts[i]);
    }
    return true;
}

std::string absolute_path(const std::string &path)
{
    return absolute_path(path, working_folder());
}

std::string absolute_path(const std::string &path, const std::string &working)
{
    // The result starts at the root only if working does.
    return normalized_path(is_rooted(path) ? path : joined(working, path));
}

bool is_rooted(const std::string &path)
{
    return (!path.empty() && is_path_separator(path[0])) || (path.size() > 1 && path[1] == ':' && path_separator == '\\');
}

bool natural_less(std::string_view a, std::string_view b)
{
    auto digit = [](char c) { return c >= '0' && c <= '9'; };
    std::size_t i = 0, j = 0;
    while (i < a.size() && j < b.size()) {
        if (digit(a[i]) && digit(b[j])) {
            std::size_t a_end = i, b_end = j;
            while (a_end < a.size() && digit(a[a_end]))
                ++a_end;
            while (b_end < b.size() && digit(b[b_end]))
                ++b_end;
            std::size_t a_start = i, b_start = j;
            // The last digit always stays, so "000" compares as "0".
            while (a_start + 1 < a_end && a[a_start] == '0')
                ++a_start;
            while (b_start + 1 < b_end && b[b_start] == '0')
                ++b_start;
            std::size_t a_length = a_end - a_start, b_length = b_end - b_start;
            // Without leading zeros the longer run is the larger number: "2" before "10". Runs of
            // one length compare as text, so no number is built that could overflow.
            if (a_length != b_length)
                return a_length < b_length;
            int order = a.compare(a_start, a_length, b, b_start, b_length);
            if (order != 0)
                return order < 0;
            // Each side skips its own run, as "007" and "7" are equal in value but not in length.
            i = a_end;
            j = b_end;
        } else if (a[i] != b[j]) {
            // Unsigned, so that bytes above 127 sort after ASCII even where char is signed.
            return static_cast<unsigned char>(a[i]) < static_cast<unsigned char>(b[j]);
        } else {
            ++i;
            ++j;
        }
    }
    // The name that ran out first comes first.
    if (i < a.size() || j < b.size())
        return i == a.size();
    // Reached only when all else ties: "a01b2" against "a1b1" was already decided by 2 and 1.
    return a < b;
}

std::string containing_folder(const std::string &path)
{
    std::string parent = parent_of(path);
    if (!parent.empty())
        return parent;
    return !path.empty() && is_path_separator(path[0]) ? std::string(1, path_separator) : ".";
}

std::string normalized_path(const std::string &path)
{
    std::vector<std::string> parts;
    for (const std::string &part : path_parts(path)) {
        // Works on the text alone: "a/b/../x" becomes "a/x", while leading ".." parts, with
        // nothing before them to cancel, are kept.
        if (part == ".." && !parts.empty() && parts.back() != "..")
            parts.pop_back();
        else if (part != ".")
            parts.push_back(part);
    }
    // path_parts dropped the leading separator, so it is put back; joined adds no second one after
    // it.
    std::string text = !path.empty() && is_path_separator(path[0]) ? std::string(1, path_separator) : "";
    for (const std::string &part : parts)
        text = joined(text, part);
    return text;
}
