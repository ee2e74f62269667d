// SPDX-License-Identifier: MIT
#include "many_files/glob.h"

namespace {

// Matches the set that starts after '[' against c; end is set past ']'.
// A set without its ']' is no set: false, with end null.
bool in_set(const char *set, char c, const char *&end)
{
    bool negated = *set == '!' || *set == '^';
    if (negated)
        ++set;
    bool found = false;
    const char *at = set;
    // The test for ']' follows the first member, so a ']' right behind '[' or the negation sign
    // belongs to the set: []a] holds ']' and 'a'.
    do {
        if (*at == 0) {
            end = nullptr;
            return false;
        }
        char low = *at, high = low;
        // A '-' just before the closing ']' stands for itself: [a-] holds 'a' and '-'.
        if (at[1] == '-' && at[2] != ']' && at[2] != 0) {
            high = at[2];
            at += 2;
        }
        found = found || (c >= low && c <= high);
        ++at;
    } while (*at != ']');
    end = at + 1;
    return found != negated;
}

} // namespace

bool glob_matches(const char *pattern, const char *text)
{
    for (;; ++pattern, ++text) {
        switch (*pattern) {
        case 0:
            return *text == 0;
        case '*': {
            bool any = pattern[1] == '*';
            const char *rest = pattern + (any ? 2 : 1);
            // Tries the rest of the pattern at each position, the empty run first. The recursive
            // call settles everything behind the star, so this loop always returns.
            for (const char *at = text;; ++at) {
                if (glob_matches(rest, at))
                    return true;
                if (*at == 0 || (*at == '/' && !any))
                    return false;
            }
        }
        case '?':
            if (*text == 0 || *text == '/')
                return false;
            break;
        case '[': {
            const char *end = nullptr;
            bool matched = *text != 0 && *text != '/' && in_set(pattern + 1, *text, end);
            // A null end means an unclosed set, or text at its end or at '/': the '[' is then
            // compared as a plain character.
            if (end) {
                if (!matched)
                    return false;
                // Stops on the ']' because the outer loop steps past it.
                pattern = end - 1;
                break;
            }
            if (*text != '[')
                return false;
            break;
        }
        case '\\':
            // A backslash that ends the pattern stands for itself.
            if (pattern[1] != 0)
                ++pattern;
            if (*text != *pattern)
                return false;
            break;
        default:
            if (*text != *pattern)
                return false;
            break;
        }
    }
}
