// SPDX-License-Identifier: MIT
// --times comment:RE's search, called in-process: the match ECMAScript
// finds first, over comments as long as a frame may hold.
#include "many_files/comment_time.h"

#include <gtest/gtest.h>

#include <string>

namespace {

// When found is false, seconds is never compared, so the 0 in those rows is only a filler.
struct Time_Case {
    const char *expression;
    std::string comment;
    bool found;
    double seconds;
};

TEST(CommentTime, TheFirstMatchAsECMAScriptFindsIt)
{
    // Every character of this run matches [0-9.] and \d. A pattern that needs an s or x after the
    // digits can therefore fail only after trying the run from its many starting points, and
    // (\d+)+ adds countless ways to split it. A search that backtracks naively would not finish
    // these rows.
    const std::string long_run(65000, '1');
    // The lazy row expects 1 and not 1.5, because +? with nothing after it stops at the first
    // digit. In the alternation row t=3 wins over u=5 by coming earlier in the comment.
    const Time_Case cases[] = {
        {"time=([0-9.]+)s", "a time=1.5s b time=2s", true, 1.5},
        {"time=([0-9.]+?)", "time=1.5s", true, 1},
        {"t=(\\d+)|u=(\\d+)", "t=3 u=5", true, 3},
        {"^T(\\d+)", "T12 T13", true, 12},
        {"^T(\\d+)", "x T12", false, 0},
        {"(\\d+)$", "1 2 34", true, 34},
        {".*time=([0-9.]+)s", long_run + "time=3s", true, 3},
        {"([0-9.]+)s", long_run, false, 0},
        {"(\\d+)+x", long_run, false, 0},
        {"time=([^ ]+)", "time=n/a", false, 0},
        {"t=([0-9e]+)", "t=1e999", false, 0}, // no finite number
    };
    for (const Time_Case &c : cases) {
        Time_Expression expression;
        std::string why;
        ASSERT_TRUE(compile_time_expression(c.expression, expression, why)) << c.expression << ": " << why;
        // No row expects -1, so a search that reports success without writing seconds fails the
        // comparison below.
        double seconds = -1;
        EXPECT_EQ(comment_time(expression, c.comment, seconds), c.found) << c.expression;
        if (c.found) {
            EXPECT_EQ(seconds, c.seconds) << c.expression;
        }
    }
}

TEST(CommentTime, DatesAndTimesAsCamerasWriteThem)
{
    // 2026-03-01T12:00:00Z is 1772366400 s from 1970.
    const struct {
        const char *text;
        bool taken;
        double seconds;
        // The expected date is moved to UTC when a zone is given: 00:30 at +01:00 becomes 23:30Z
        // on the day before. Fraction digits are kept as written (.250), and a comma becomes a
        // point.
        const char *date;
    } cases[] = {
        {"2026-03-01T12:00:00Z", true, 1772366400, "2026-03-01T12:00:00Z"},
        {"2026-03-01T12:00:03.250Z", true, 1772366403.25, "2026-03-01T12:00:03.250Z"},
        {"2026-03-01 13:30:00+01:30", true, 1772366400, "2026-03-01T12:00:00Z"},
        {"2026-03-01T07:00:00-0500", true, 1772366400, "2026-03-01T12:00:00Z"},
        {"2026-03-01T00:30:00+01:00", true, 1772321400, "2026-02-28T23:30:00Z"},
        {"2026-03-01T12:00", true, 1772366400, "2026-03-01T12:00:00"}, // its own clock: no zone
        {"2026-03-01T12:00:00,5", true, 1772366400.5, "2026-03-01T12:00:00.5"},
        {"2024-02-29T00:00:00Z", true, 1709164800, "2024-02-29T00:00:00Z"},
        {"1969-12-31T23:59:59Z", true, -1, "1969-12-31T23:59:59Z"},
        {"2026-02-29T00:00:00Z", false, 0, ""},
        {"2026-13-01T00:00:00Z", false, 0, ""},
        {"2026-03-01T24:00:00Z", false, 0, ""},
        {"2026-03-01T12:00:60Z", false, 0, ""},
        {"2026-03-01T12:00:00.Z", false, 0, ""},
        {"2026-03-01T12:00:00+1", false, 0, ""},
        {"2026-03-01T12:00:00Zulu", false, 0, ""},
        {"2026-03-01", false, 0, ""},
        {"26-03-01T12:00:00Z", false, 0, ""},
        {"0000-03-01T12:00:00Z", false, 0, ""}, // no year 0, as Python has none
    };
    // One compiled expression serves every row; its group takes all up to the semicolon, spaces
    // included.
    Time_Expression expression;
    std::string why;
    ASSERT_TRUE(compile_time_expression("taken=([^;]+)", expression, why)) << why;
    for (const auto &c : cases) {
        double seconds = 0;
        // The marker matches no expected date, so the refused rows also show that the date is
        // emptied on failure.
        std::string date = "left";
        EXPECT_EQ(comment_time(expression, std::string("x; taken=") + c.text + "; y", seconds, &date), c.taken)
            << c.text;
        EXPECT_EQ(date, c.date) << c.text;
        if (c.taken) {
            // Exact equality holds because the fractions used, .25 and .5, have exact binary
            // forms.
            EXPECT_EQ(seconds, c.seconds) << c.text;
        }
    }
    // Seconds give no date.
    std::string date = "left";
    double seconds = 0;
    // Compiling again into the same object must replace the earlier expression.
    ASSERT_TRUE(compile_time_expression("t=([0-9.]+)", expression, why));
    EXPECT_TRUE(comment_time(expression, "t=2.5", seconds, &date));
    EXPECT_EQ(date, "");
}

TEST(CommentTime, WhatIsRefused)
{
    const std::pair<const char *, const char *> cases[] = {
        {"time=.*s", "the expression needs a group, (...), around the seconds"},
        {"(", "no regular expression (ECMAScript)"},
        {"a)|(b", "no regular expression (ECMAScript)"}, // whole only inside the group around it
        {"(a)\\1", "no back-references (\\1) are taken"},
    };
    for (const auto &c : cases) {
        Time_Expression expression;
        std::string why;
        EXPECT_FALSE(compile_time_expression(c.first, expression, why)) << c.first;
        // The reason is compared whole, so rewording a message means changing this table too.
        EXPECT_EQ(why, c.second) << c.first;
    }
}

} // namespace
