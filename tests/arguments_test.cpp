// SPDX-License-Identifier: MIT
#include "veltra/arguments.h"

#include <gtest/gtest.h>

// Feeds parse_argument a table of argument texts and compares each result with the 16-bit value
// expected for it. Every row runs as its own test of the parameterized fixture, and PrintTo has
// GoogleTest name a row by its quoted text.
struct Argument_Case {
    const char *text;
    int16_t value;
};

void PrintTo(const Argument_Case &c, std::ostream *os)
{
    *os << '"' << c.text << '"';
}

class Argument : public testing::TestWithParam<Argument_Case> {};

TEST_P(Argument, ParsesLikeAtoiThenKeepsTheLow16Bits)
{
    EXPECT_EQ(parse_argument(GetParam().text), GetParam().value);
}

// The number is held within a 32-bit int before its low 16 bits are kept: 4294967296 becomes
// 2147483647, whose low half 0xFFFF reads as -1, where cutting alone would give 0. Numbers inside
// that range just wrap, 70000 - 65536 = 4464.
INSTANTIATE_TEST_SUITE_P(Table, Argument,
                         testing::Values(Argument_Case{"8", 8}, Argument_Case{"16", 16}, Argument_Case{"-1", -1},
                                         Argument_Case{"+12", 12}, Argument_Case{"  \t\n42", 42},
                                         Argument_Case{"\v7", 7}, Argument_Case{"\f7", 7}, Argument_Case{"\r7", 7},
                                         Argument_Case{"12abc", 12}, Argument_Case{"abc", 0}, Argument_Case{"", 0},
                                         Argument_Case{"0x10", 0}, Argument_Case{"010", 10}, Argument_Case{"-", 0},
                                         Argument_Case{"--5", 0}, Argument_Case{"+-5", 0}, Argument_Case{" - 5", 0},
                                         Argument_Case{"32767", 32767}, Argument_Case{"32768", -32768},
                                         Argument_Case{"65535", -1}, Argument_Case{"65544", 8},
                                         Argument_Case{"70000", 4464}, Argument_Case{"-70000", -4464},
                                         Argument_Case{"2147483647", -1}, Argument_Case{"4294967296", -1},
                                         Argument_Case{"99999999999999999999999", -1},
                                         Argument_Case{"-2147483648", 0}, Argument_Case{"-99999999999999999999", 0},
                                         Argument_Case{"-2147483647", 1}));
