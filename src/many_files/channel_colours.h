// SPDX-License-Identifier: MIT
// The colour each channel is shown in, the same in ImageJ's composite, the
// OME-XML and a store's omero: as --colors gives it, else as the dye in its
// name calls for, else ImageJ's own colour of a channel in its place.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

// --colors NAME=COLOR: COLOR as 0xRRGGBB.
struct Channel_Colour {
    std::string channel;
    uint32_t rgb = 0;
};

// --colors' value, NAME=COLOR apart by commas, each COLOR a name (red,
// green, blue, magenta, cyan, yellow, gray or grey, white) or six hex
// digits (RRGGBB, a # before them or not); false where it is not so.
bool parse_channel_colours(const char *value, std::vector<Channel_Colour> &colours);

// ImageJ's colour of a composite's channel c (from 0) where its file names
// none: red, green, blue, gray, cyan, magenta, yellow, then gray.
uint32_t imagej_channel_colour(std::size_t c);

// Each channel's colour, the channels named so (in order): the one given
// (a channel known by its key, as --channels knows it), else the dye's its
// name holds (DAPI and Hoechst blue; GFP, FITC and 488 green; mCherry, RFP,
// TRITC, Cy3 and 568 red; Cy5 and 647 magenta), else ImageJ's in its place.
std::vector<uint32_t> channel_colours(const std::vector<std::string> &names, const std::vector<Channel_Colour> &given);

// The given colours whose channel is none of names'; empty where each is one.
std::vector<std::string> unknown_colour_channels(const std::vector<std::string> &names,
                                                 const std::vector<Channel_Colour> &given);
