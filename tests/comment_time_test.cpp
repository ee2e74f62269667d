// SPDX-License-Identifier: MIT
// --times comment:RE's search, called in-process: the match ECMAScript
// finds first, over comments as long as a frame may hold.
#include "many_files/comment_time.h"

#include <gtest/gtest.h>

#include <string>

namespace {

struct Time_Case {
    const char *expression;
    std::string comment;
    bool found;
    double seconds;
};

TEST(CommentTime, TheFirstMatchAsECMAScriptFindsIt)
{
    const std::string long_run(65000, '1');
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
        double seconds = -1;
        EXPECT_EQ(comment_time(expression, c.comment, seconds), c.found) << c.expression;
        if (c.found) {
            EXPECT_EQ(seconds, c.seconds) << c.expression;
        }
    }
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
        EXPECT_EQ(why, c.second) << c.first;
    }
}

} // namespace
