// SPDX-License-Identifier: MIT
// --times comment:RE: a frame's time, the seconds the first group of an
// ECMAScript expression finds in its comment. A comment may be 65 535
// bytes: the search is one pass over it, its stack bounded by the
// expression's size and its time by the comment's length, whatever the
// comment holds, where the C++ library allows (libstdc++'s polynomial
// mode; not with back-references).
#pragma once

#include <memory>
#include <regex>
#include <string>

struct Time_Expression {
    std::unique_ptr<std::regex> search;
};

// False, with why in why, for no expression or one without a group.
bool compile_time_expression(const std::string &text, Time_Expression &expression, std::string &why);

// The seconds the expression finds in the comment; false where it finds
// none, or no finite number.
bool comment_time(const Time_Expression &expression, const std::string &comment, double &seconds);
