// SPDX-License-Identifier: MIT
#include "many_files/channel_colours.h"

#include "many_files/dimension_pattern.h"

#include <cctype>
#include <cstring>

namespace {

// Chooses one RGB colour per channel from three sources in falling order: the colours given by the
// user, the dye found in the channel's name, and ImageJ's order by position. The user's value is
// parsed first into pairs of channel and colour, which are then matched to the channel names by
// key. The check for unknown channels uses the same keys, so a pair it reports is one that
// coloured no channel.
struct Named {
    const char *name;
    uint32_t rgb;
};

const Named colour_names[] = {{"red", 0xFF0000},     {"green", 0x00FF00}, {"blue", 0x0000FF},
                              {"magenta", 0xFF00FF}, {"cyan", 0x00FFFF},  {"yellow", 0xFFFF00},
                              {"gray", 0xFFFFFF},    {"grey", 0xFFFFFF},  {"white", 0xFFFFFF}};

// What a microscopist expects of the common dyes, by a part of the
// channel's name (any case).
const Named dyes[] = {{"dapi", 0x0000FF},  {"hoechst", 0x0000FF}, {"gfp", 0x00FF00},     {"fitc", 0x00FF00},
                      {"488", 0x00FF00},   {"mcherry", 0xFF0000}, {"rfp", 0xFF0000},     {"tritc", 0xFF0000},
                      {"cy3", 0xFF0000},   {"568", 0xFF0000},     {"cy5", 0xFF00FF},     {"647", 0xFF00FF}};

std::string lower(const std::string &text)
{
    std::string out = text;
    for (char &c : out)
        c = char(std::tolower(static_cast<unsigned char>(c)));
    return out;
}

bool parse_colour(const std::string &text, uint32_t &rgb)
{
    // Only the colour names need lower case; the hex digits are read from the original text and
    // taken in either case.
    std::string name = lower(text);
    for (const Named &named : colour_names) {
        if (name == named.name) {
            rgb = named.rgb;
            return true;
        }
    }
    std::string hex = !text.empty() && text[0] == '#' ? text.substr(1) : text;
    if (hex.size() != 6)
        return false;
    // Each digit shifts the value four bits to the left: "FF8000" ends as 0xFF8000. On a bad digit
    // rgb is left partly built, so it means something only when the result is true.
    rgb = 0;
    for (char c : hex) {
        if (!std::isxdigit(static_cast<unsigned char>(c)))
            return false;
        rgb = rgb << 4 | uint32_t(std::isdigit(static_cast<unsigned char>(c)) ? c - '0' : std::tolower(c) - 'a' + 10);
    }
    return true;
}

} // namespace

bool parse_channel_colours(const char *value, std::vector<Channel_Colour> &colours)
{
    colours.clear();
    // The step at the loop's end skips the comma that at was set to. An empty pair is refused, so
    // an empty value and a trailing comma both give false.
    for (const char *at = value;; ++at) {
        const char *end = std::strchr(at, ',');
        std::string pair(at, end ? std::size_t(end - at) : std::strlen(at));
        std::size_t equals = pair.find('=');
        Channel_Colour colour;
        // The first '=' divides the pair, so a channel's name can hold neither '=' nor a comma.
        if (equals == std::string::npos || equals == 0 || !parse_colour(pair.substr(equals + 1), colour.rgb))
            return false;
        colour.channel = pair.substr(0, equals);
        colours.push_back(colour);
        if (!end)
            return true;
        at = end;
    }
}

uint32_t imagej_channel_colour(std::size_t c)
{
    const uint32_t order[] = {0xFF0000, 0x00FF00, 0x0000FF, 0xFFFFFF, 0x00FFFF, 0xFF00FF, 0xFFFF00};
    // Positions from the eighth on are white: c = 7 gives 0xFFFFFF.
    return c < 7 ? order[c] : 0xFFFFFF;
}

std::vector<uint32_t> channel_colours(const std::vector<std::string> &names, const std::vector<Channel_Colour> &given)
{
    // Decided once from all the names, as keys can be compared only when both sides are made in
    // the same way.
    bool numbers = channels_are_numbers(names);
    std::vector<uint32_t> colours;
    for (std::size_t c = 0; c < names.size(); ++c) {
        uint32_t rgb = imagej_channel_colour(c);
        bool chosen = false;
        // The loop runs on after a match, so of two colours given for one channel the last one
        // counts.
        for (const Channel_Colour &colour : given) {
            if (channel_key(colour.channel, numbers) == channel_key(names[c], numbers)) {
                rgb = colour.rgb;
                chosen = true;
            }
        }
        std::string name = lower(names[c]);
        // A given colour skips this search. Otherwise the table's order decides, not the place in
        // the name: "GFP-DAPI" is blue because dapi stands first in the table.
        for (std::size_t d = 0; d < sizeof dyes / sizeof dyes[0] && !chosen; ++d) {
            if (name.find(dyes[d].name) != std::string::npos) {
                rgb = dyes[d].rgb;
                chosen = true;
            }
        }
        colours.push_back(rgb);
    }
    return colours;
}

std::vector<std::string> unknown_colour_channels(const std::vector<std::string> &names,
                                                 const std::vector<Channel_Colour> &given)
{
    bool numbers = channels_are_numbers(names);
    std::vector<std::string> unknown;
    for (const Channel_Colour &colour : given) {
        bool known = false;
        for (const std::string &name : names)
            known = known || channel_key(colour.channel, numbers) == channel_key(name, numbers);
        if (!known)
            unknown.push_back(colour.channel);
    }
    return unknown;
}
