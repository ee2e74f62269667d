// SPDX-License-Identifier: MIT
// --times comment:RE: a frame's time, the seconds (or the ISO 8601 date
// and time) the first group of an ECMAScript expression finds in its
// comment. A comment may be 65 535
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
// none, no finite number and no date and time. Where the group holds a
// date and time, seconds are from 1970 and date is that time as OME-XML
// gives one: in UTC with a Z where the comment names its zone, else as the
// comment gives it (its differences taken as UTC's); else date is empty.
bool comment_time(const Time_Expression &expression, const std::string &comment, double &seconds,
                  std::string *date = nullptr);

// A date and time as cameras write them, ISO 8601's extended form:
// YYYY-MM-DD, T or a space, HH:MM[:SS[.fraction]], then Z, +HH:MM, -HH:MM,
// +HHMM, -HHMM or no zone; as comment_time gives it.
bool iso_time(const std::string &text, double &seconds, std::string &date);
