// SPDX-License-Identifier: MIT
#include "many_files/comment_time.h"

#include "many_files/run_log.h"

#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>

namespace {

#if defined(__GLIBCXX__)
// Breadth first, each character once: no recursion per character, no
// backtracking.
constexpr auto bounded = std::regex_constants::__polynomial;
#else
// Other standard libraries get an empty flag, which changes nothing when it is combined with
// ECMAScript.
constexpr auto bounded = std::regex_constants::syntax_option_type{};
#endif

} // namespace

// Compiles the user's expression twice, once alone to judge it and once within the pattern that
// comment_time searches with. The new pattern is stored only when it has compiled, so a refused
// text leaves the expression as it was.
bool compile_time_expression(const std::string &text, Time_Expression &expression, std::string &why)
{
    try {
        // Checked alone first: a valid expression is whole inside the
        // group around it below ("a)|(b" would not be).
        std::regex alone(text, std::regex::ECMAScript | bounded);
        // Groups written (?:...) are not counted, so they do not satisfy this: comment_time needs
        // a first group that captures.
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

bool comment_time(const Time_Expression &expression, const std::string &comment, double &seconds,
                  std::string *date)
{
    std::smatch found;
    if (date)
        date->clear();
    // match_continuous pins the match to the comment's start, and the lazy run moves forward from
    // there. The first group can be unset although the whole matched, as in "a|(b)" on "a".
    if (!std::regex_search(comment, found, *expression.search, std::regex_constants::match_continuous) ||
        !found[1].matched)
        return false;
    std::string digits = found[1].str();
    char *end = nullptr;
    seconds = std::strtod(digits.c_str(), &end);
    // A plain number wins over a date, so "2024" is 2024 seconds and date stays empty. Text that
    // strtod reads only in part, such as "2024-03-05T14:07", goes on to iso_time.
    if (!digits.empty() && end == digits.c_str() + digits.size())
        return std::isfinite(seconds);
    std::string taken;
    bool dated = iso_time(digits, seconds, taken);
    if (dated && date)
        *date = taken;
    return dated;
}

namespace {

// Days from 1970-01-01 to a date of the proleptic Gregorian calendar.
int64_t days_from_1970(int64_t year, unsigned month, unsigned day)
{
    // Years are counted from March, so that a leap day falls at the end: January and February
    // belong to the year before.
    year -= month <= 2;
    int64_t era = (year >= 0 ? year : year - 399) / 400;
    unsigned of_era = unsigned(year - era * 400);
    // Days before the month, with March as 0: April gives 155 / 5 = 31 and May 308 / 5 = 61.
    unsigned of_year = (153 * (month > 2 ? month - 3 : month + 9) + 2) / 5 + day - 1;
    unsigned days = of_era * 365 + of_era / 4 - of_era / 100 + of_year;
    // An era is 400 years, or 146097 days. For 1970-01-01 the year is 1969, the era 4 and days
    // 135080, and 584388 + 135080 - 719468 = 0.
    return era * 146097 + int64_t(days) - 719468;
}

// The digits of text from at on, count of them exactly.
bool digits_at(const std::string &text, std::size_t at, std::size_t count, unsigned &value)
{
    value = 0;
    // Checked before any character is read, so callers may ask for digits beyond the end and
    // simply get false.
    if (at + count > text.size())
        return false;
    for (std::size_t i = at; i < at + count; ++i) {
        if (text[i] < '0' || text[i] > '9')
            return false;
        value = value * 10 + unsigned(text[i] - '0');
    }
    return true;
}

} // namespace

// Reads the text from left to right, with whole turning false at the first part that does not fit,
// then checks the ranges and computes. Seconds, fraction and zone may be left out; a date without
// a zone is counted as if it were UTC.
bool iso_time(const std::string &text, double &seconds, std::string &date)
{
    unsigned year = 0, month = 0, day = 0, hour = 0, minute = 0, second = 0;
    bool whole = digits_at(text, 0, 4, year) && text.size() > 4 && text[4] == '-' && digits_at(text, 5, 2, month) &&
                 text.size() > 7 && text[7] == '-' && digits_at(text, 8, 2, day) && text.size() > 10 &&
                 (text[10] == 'T' || text[10] == ' ') && digits_at(text, 11, 2, hour) && text.size() > 13 &&
                 text[13] == ':' && digits_at(text, 14, 2, minute);
    // The fixed part, as in "2024-03-05T14:07", is 16 characters long; at then moves past each
    // optional part found.
    std::size_t at = 16;
    if (whole && at < text.size() && text[at] == ':') {
        whole = digits_at(text, at + 1, 2, second);
        at += 3;
    }
    std::string fraction;
    if (whole && at < text.size() && (text[at] == '.' || text[at] == ',')) {
        std::size_t end = text.find_first_not_of("0123456789", at + 1);
        end = end == std::string::npos ? text.size() : end;
        fraction = text.substr(at + 1, end - at - 1);
        // A point or comma with no digit behind it is refused.
        whole = !fraction.empty();
        at = end;
    }
    // The zone: none, Z, or hours and minutes east of UTC.
    int64_t east = 0;
    bool zoned = whole && at < text.size();
    if (zoned && text[at] == 'Z') {
        whole = at + 1 == text.size();
    } else if (zoned) {
        unsigned hours = 0, minutes = 0;
        // Both +05:30 and +0530 are taken: the colon moves the minutes from offset 3 to 4 and the
        // end from 5 to 6. Hours alone do not pass.
        bool colon = at + 3 < text.size() && text[at + 3] == ':';
        whole = (text[at] == '+' || text[at] == '-') && digits_at(text, at + 1, 2, hours) &&
                digits_at(text, at + (colon ? 4 : 3), 2, minutes) && at + (colon ? 6 : 5) == text.size() &&
                hours <= 23 && minutes <= 59;
        // -05:30 gives -(5 * 60 + 30) * 60 = -19800, and subtracting it below makes the UTC time
        // later.
        east = (text[at] == '-' ? -1 : 1) * int64_t(hours * 60 + minutes) * 60;
    }
    static const unsigned month_days[] = {31, 29, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    bool leap = year % 4 == 0 && (year % 100 != 0 || year % 400 == 0);
    // The month's range is tested before it indexes the table, which lists 29 days for February;
    // the leap rule then refuses the 29th in common years. A second of 60 is refused too.
    if (!whole || year < 1 || month < 1 || month > 12 || day < 1 || day > month_days[month - 1] ||
        (month == 2 && day == 29 && !leap) || hour > 23 || minute > 59 || second > 59)
        return false;
    // 1970-01-02T00:00:10+01:00 gives 86400 + 10 - 3600 = 82810.
    int64_t since = days_from_1970(year, month, day) * 86400 + int64_t(hour) * 3600 + minute * 60 + second - east;
    // The whole seconds, then the fraction: the same sum the Python
    // reader makes.
    seconds = double(since) + (fraction.empty() ? 0.0 : std::strtod(("0." + fraction).c_str(), nullptr));
    std::string dot = fraction.empty() ? "" : "." + fraction;
    if (zoned) {
        date = utc_time(since);
        if (date.empty())
            return false;
        // The fraction goes in front of the last character of the UTC text, with a point even
        // where a comma was given.
        date.insert(date.size() - 1, dot);
    } else {
        // Without a zone the date keeps its own clock time in one form: "2024-03-05 14:07" becomes
        // "2024-03-05T14:07:00". That is 19 characters and a terminator, within the 24 bytes.
        char given[24];
        std::snprintf(given, sizeof given, "%04u-%02u-%02uT%02u:%02u:%02u", year, month, day, hour, minute, second);
        date = given + dot;
    }
    return true;
}
