// SPDX-License-Identifier: MIT
// A pattern that tells a frame's place in an experiment from its file name,
// or with a '/' from its path below the folder named (a folder per
// position: 'Pos{p}/img_t{t}.kav'): the shell's * and ? (one character: a
// UTF-8 sequence, else one byte; neither crosses a '/', and ** is no more
// than *), and the fields {t}, {z}, {c} and {p} (time, focus, channel,
// position). A field is a run of digits, whatever its padding, of at most
// 18 beyond its leading zeros; {c} may also be a name of letters, digits
// and '-'.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

enum class Axis { time, z, channel, position };
constexpr int axis_count = 4;

struct Dimension_Pattern {
    struct Piece {
        enum Kind { text, any_run, any_one, field } kind = text;
        char letter = 0; // of text
        Axis axis = Axis::time; // of a field
    };
    std::vector<Piece> pieces;
    bool has[axis_count] = {};
    bool by_path = false; // it has a '/'
};

// A frame's place: its number on each axis of the pattern (a channel's
// name where it is not digits).
struct Plane_Place {
    uint64_t index[axis_count] = {};
    std::string channel;
    std::string position_text; // the position's digits as the name has them
    std::string position_folder; // ... and the folder's name they are in, where the path's folder gives them
};

// False, with what is wrong in error, for a pattern with no field, a field
// twice or a brace that opens no field.
bool parse_dimension_pattern(const std::string &text, Dimension_Pattern &pattern, std::string &error);

// Whether the file name (the path below the folder named, where the
// pattern is by_path) matches the pattern, its place then in place.
bool match_dimensions(const Dimension_Pattern &pattern, const std::string &name, Plane_Place &place);
// ... of a listed file: its name, or its path below the folder named.
struct Input_Item;
bool match_item_dimensions(const Dimension_Pattern &pattern, const Input_Item &item, Plane_Place &place);

const char *axis_name(Axis axis);

// Whether every one of the channels' names is digits: then each is known by
// its number (c1 and c01 are one channel, and so is --channels 1).
bool channels_are_numbers(const std::vector<std::string> &names);
// The key a channel of that name is known by, frames and --channels alike.
std::string channel_key(const std::string &name, bool numbers);
