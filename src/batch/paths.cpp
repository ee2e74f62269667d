// SPDX-License-Identifier: MIT
#include "batch/paths.h"

#include "platform/folder.h"

namespace {

// Splits and joins paths purely as text, without asking the file system; the functions that cut at
// the last separator share this search, npos meaning none.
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

// Keeps the separator, so this followed by base_name gives the path back.
std::string folder_part(const std::string &path)
{
    std::size_t at = last_separator(path);
    return at == std::string::npos ? std::string() : path.substr(0, at + 1);
}

// "a/b" gives "a", but "/b" gives an empty string, just as "b" does.
std::string parent_of(const std::string &path)
{
    std::size_t at = last_separator(path);
    return at == std::string::npos || at == 0 ? std::string() : path.substr(0, at);
}

std::string joined(const std::string &folder, const std::string &name)
{
    // A separator put before the name here would make a relative name rooted.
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
            // Empty parts are dropped: "/a//b/" gives "a" and "b", the leading separator lost.
            parts.push_back(part);
            part.clear();
        }
    }
    if (!part.empty())
        parts.push_back(part);
    return parts;
}

bool is_rooted(const std::string &path)
{
    // With backslash as separator, "C:x" counts as rooted too.
    return (!path.empty() && is_path_separator(path[0])) || (path.size() > 1 && path[1] == ':' && path_separator == '\\');
}
