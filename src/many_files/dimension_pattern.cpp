// SPDX-License-Identifier: MIT
#include "many_files/dimension_pattern.h"

#include "convert/text.h"
#include "many_files/inputs.h"
#include "many_files/paths.h"

#include <algorithm>
#include <cstring>

namespace {

// Splits a pattern into pieces, matches a name against them and fills in the place its fields
// give. parse_dimension_pattern makes one piece of each letter, wildcard or field, and
// match_dimensions starts match_from at the first piece and byte. That calls itself for the rest
// of the name and writes a field only once the rest has matched, so a failed try leaves nothing in
// the place. The order of Axis indexes has, index, the field letters and the axis names alike.
bool is_digit(char c)
{
    return c >= '0' && c <= '9';
}

bool is_number(const std::string &name)
{
    // all_of holds for an empty range, so the empty name is ruled out first.
    return !name.empty() && std::all_of(name.begin(), name.end(), is_digit);
}

bool is_name_char(char c)
{
    return is_digit(c) || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '-';
}

// The bytes of the character at `at`: a UTF-8 sequence where one stands
// there, else the one byte (a name of another encoding).
std::size_t character_size(const std::string &name, std::size_t at)
{
    unsigned char lead = static_cast<unsigned char>(name[at]);
    std::size_t size = lead >= 0xF0 ? 4 : lead >= 0xE0 ? 3 : lead >= 0xC0 ? 2 : 1;
    // The length is tested before the bytes are read. A Latin-1 0xE9 before "01" claims three
    // bytes, is no valid sequence, and counts as one.
    bool whole = size > 1 && at + size <= name.size() &&
                 is_valid_utf8(reinterpret_cast<const unsigned char *>(name.data()) + at, size);
    return whole ? size : 1;
}

struct Matching {
    const Dimension_Pattern &pattern;
    const std::string &name;
    Plane_Place &place;
};

// The pieces from `piece` on against the name from `at` on; a field takes
// the longest run that lets the rest match.
bool match_from(Matching &m, std::size_t piece, std::size_t at)
{
    const auto &pieces = m.pattern.pieces;
    // With the pieces used up the name must be too: a pattern matches a whole name, never just its
    // beginning.
    if (piece == pieces.size())
        return at == m.name.size();
    const Dimension_Pattern::Piece &p = pieces[piece];
    switch (p.kind) {
    case Dimension_Pattern::Piece::text:
        return at < m.name.size() && m.name[at] == p.letter && match_from(m, piece + 1, at + 1);
    case Dimension_Pattern::Piece::any_one:
        return at < m.name.size() && m.name[at] != '/' && match_from(m, piece + 1, at + character_size(m.name, at));
    case Dimension_Pattern::Piece::any_run:
        // Within one part of the path.
        for (std::size_t end = at; end <= m.name.size(); ++end) {
            // Shortest run first, the empty one included. The '/' is looked at after the try, so a
            // run may end right before one that the next piece matches.
            if (match_from(m, piece + 1, end))
                return true;
            if (end < m.name.size() && m.name[end] == '/')
                break;
        }
        return false;
    case Dimension_Pattern::Piece::field:
        break;
    }
    bool channel = p.axis == Axis::channel;
    std::size_t end = at;
    while (end < m.name.size() && (channel ? is_name_char(m.name[end]) : is_digit(m.name[end])))
        ++end;
    // A field takes at least one byte. With {p}{t} on "123", p tries "123", leaves t nothing, then
    // settles for "12" and t gets "3".
    for (; end > at; --end) {
        std::string run = m.name.substr(at, end - at);
        bool digits = run.find_first_not_of("0123456789") == std::string::npos;
        // Beyond 18 digits a number is no index any more.
        std::size_t significant = run.size() - std::min(run.find_first_not_of('0'), run.size());
        // "0042" has 2 significant digits, "000" none. Up to 18 fit in 64 bits, so stoull below
        // cannot overflow; a longer run is shortened and tried again.
        if (!channel && significant > 18)
            continue;
        if (!match_from(m, piece + 1, end))
            continue;
        int axis = int(p.axis);
        // A channel named "DAPI", or by too long a number, gets index 0: its text tells it apart.
        m.place.index[axis] = digits && significant <= 18 ? std::stoull(run) : 0;
        if (channel)
            m.place.channel = run;
        if (p.axis == Axis::position) {
            m.place.position_text = run;
            // A folder's name where a '/' follows in the path: the whole
            // of that part.
            std::size_t part_end = m.name.find('/', end), part_start = m.name.rfind('/', at);
            // For Pos{p} in "exp/Pos03/img_t1" the run is bytes 7 to 9, the slashes around it are
            // at 3 and 9, and the folder is "Pos03".
            part_start = part_start == std::string::npos ? 0 : part_start + 1;
            m.place.position_folder =
                part_end == std::string::npos ? std::string() : m.name.substr(part_start, part_end - part_start);
        }
        return true;
    }
    return false;
}

} // namespace

bool match_item_dimensions(const Dimension_Pattern &pattern, const Input_Item &item, Plane_Place &place)
{
    return match_dimensions(pattern, pattern.by_path ? item.below_folder : base_name(item.input), place);
}

bool channels_are_numbers(const std::vector<std::string> &names)
{
    // True for no names at all.
    return std::all_of(names.begin(), names.end(), is_number);
}

std::string channel_key(const std::string &name, bool numbers)
{
    if (!numbers || !is_number(name))
        return name;
    // Its number, of any length, as digits without leading zeros.
    std::size_t first = std::min(name.find_first_not_of('0'), name.size() - 1);
    // Stopping at the last byte keeps one zero of "000"; "01" gives "1". No conversion to an
    // integer, so no length overflows.
    return name.substr(first);
}

const char *axis_name(Axis axis)
{
    static const char *const names[axis_count] = {"t", "z", "c", "p"};
    return names[int(axis)];
}

bool parse_dimension_pattern(const std::string &text, Dimension_Pattern &pattern, std::string &error)
{
    pattern = Dimension_Pattern{};
    for (std::size_t i = 0; i < text.size(); ++i) {
        Dimension_Pattern::Piece piece;
        if (text[i] == '*' || text[i] == '?') {
            piece.kind = text[i] == '*' ? Dimension_Pattern::Piece::any_run : Dimension_Pattern::Piece::any_one;
        } else if (text[i] == '{') {
            const char *letters = "tzcp";
            // strchr would also find the terminator of letters, hence the test for a zero byte.
            const char *letter = i + 2 < text.size() && text[i + 2] == '}' && text[i + 1] != 0
                                     ? std::strchr(letters, text[i + 1])
                                     : nullptr;
            if (!letter) {
                error = "a '{' opens no field ({t}, {z}, {c} or {p})";
                return false;
            }
            piece.kind = Dimension_Pattern::Piece::field;
            // The letter's offset in "tzcp" is the Axis value: 'c' gives 2, channel.
            piece.axis = Axis(letter - letters);
            if (pattern.has[int(piece.axis)]) {
                error = std::string("{") + text[i + 1] + "} is in it twice";
                return false;
            }
            pattern.has[int(piece.axis)] = true;
            // The loop's own step passes the third character of the field.
            i += 2;
        } else if (text[i] == '/' && (i == 0 || text[i - 1] == '/')) {
            error = "a '/' begins it or follows another: it is matched against the path below the folder named";
            return false;
        } else {
            // Anything else stands for itself, a lone '}' too; a single '/' makes the whole
            // pattern match paths.
            pattern.by_path = pattern.by_path || text[i] == '/';
            piece.letter = text[i];
        }
        pattern.pieces.push_back(piece);
    }
    bool any = false;
    for (bool has : pattern.has)
        any = any || has;
    if (!any)
        error = "it has no field ({t}, {z}, {c} or {p})";
    return any;
}

bool match_dimensions(const Dimension_Pattern &pattern, const std::string &name, Plane_Place &place)
{
    // Cleared first, so nothing of an earlier frame stays when the name does not match.
    place = Plane_Place{};
    Matching m{pattern, name, place};
    return match_from(m, 0, 0);
}
