// SPDX-License-Identifier: MIT
#include "many_files/comment_time.h"

#include <cmath>
#include <cstdlib>

namespace {

#if defined(__GLIBCXX__)
// Breadth first, each character once: no recursion per character, no
// backtracking.
constexpr auto bounded = std::regex_constants::__polynomial;
#else
constexpr auto bounded = std::regex_constants::syntax_option_type{};
#endif

} // namespace

bool compile_time_expression(const std::string &text, Time_Expression &expression, std::string &why)
{
    try {
        // Checked alone first: a valid expression is whole inside the
        // group around it below ("a)|(b" would not be).
        std::regex alone(text, std::regex::ECMAScript | bounded);
        if (alone.mark_count() == 0) {
            why = "the expression needs a group, (...), around the seconds";
            return false;
        }
        // The first match is the one that starts first: the lazy run in
        // front of it finds that in the same single pass.
        expression.search.reset(new std::regex("[\\s\\S]*?(?:" + text + ")", std::regex::ECMAScript | bounded));
        return true;
    } catch (const std::regex_error &error) {
        why = error.code() == std::regex_constants::error_complexity ? "no back-references (\\1) are taken"
                                                                       : "no regular expression (ECMAScript)";
        return false;
    }
}

bool comment_time(const Time_Expression &expression, const std::string &comment, double &seconds)
{
    std::smatch found;
    if (!std::regex_search(comment, found, *expression.search, std::regex_constants::match_continuous) ||
        !found[1].matched)
        return false;
    std::string digits = found[1].str();
    char *end = nullptr;
    seconds = std::strtod(digits.c_str(), &end);
    return !digits.empty() && end == digits.c_str() + digits.size() && std::isfinite(seconds);
}
