// SPDX-License-Identifier: MIT
// veltra-stack's rooms called in-process: the store's chunks, the 2 x 2 binning, the
// --dimensions pattern and its matching, the split into files, the files'
// names, the OME-XML and the store's attributes of one hyperstack.
#include "byte_order.h"
#include "coders/strict_inflate.h"
#include "json/json.h"
#include "many_files/channel_colours.h"
#include "many_files/dimension_pattern.h"
#include "stack/frame_digest.h"
#include "stack/ome.h"
#include "stack/ome_zarr.h"
#include "stack/stack_parts.h"
#include "test_support.h"
#include "zarr/binning.h"
#include "zarr/zarr_store.h"

#include <gtest/gtest.h>

#include <cmath>
#include <fstream>
#include <iterator>
#include <random>
#include <string>
#include <vector>

namespace {

// Each test builds a small input by hand, calls the library's functions directly and compares the
// result with a number worked out in the test or with a plain second computation of the same
// thing. The chunk test is the one that goes through the disk: it writes planes into a store in a
// scratch folder, finishes the store, then reads the chunk files back. The two tests of metadata
// share the Hyperstack fixture, which each builds anew, so no test depends on another. ASSERT
// stands where a later line would use a null pointer or a missing element, EXPECT where the test
// can go on.
TEST(Binning, TheRoundedMeanOfEachFourOddEdgesLeftOut)
{
    // 5 x 3: the last column and row have no four.
    const uint16_t samples[] = {1, 2, 3, 4, 100,   //
                                3, 4, 5, 7, 100,   //
                                9, 9, 9, 9, 9};
    uint16_t binned[2] = {};
    bin_by_mean(samples, 5, 3, binned);
    EXPECT_EQ(binned[0], 2);  // 10 / 4 = 2.5: half to even
    EXPECT_EQ(binned[1], 5);  // 19 / 4 = 4.75
    // Against the mean, rounded half to even, over random samples of the
    // whole 16-bit range (no sum overflows).
    std::mt19937 random(3);
    // 33 rows are odd as well, so the last row must be left out here too: 64 x 33 becomes 32 x 16.
    std::vector<uint16_t> plane(64 * 33), out(32 * 16);
    for (auto &s : plane)
        s = uint16_t(random());
    bin_by_mean(plane.data(), 64, 33, out.data());
    for (uint32_t y = 0; y < 16; ++y) {
        for (uint32_t x = 0; x < 32; ++x) {
            // The sum is taken in double, where four 16-bit samples add up exactly, and nearbyint
            // rounds half to even in the default rounding mode.
            double sum = double(plane[2 * y * 64 + 2 * x]) + plane[2 * y * 64 + 2 * x + 1] +
                         plane[(2 * y + 1) * 64 + 2 * x] + plane[(2 * y + 1) * 64 + 2 * x + 1];
            ASSERT_EQ(out[y * 32 + x], uint16_t(std::nearbyint(sum / 4))) << x << ", " << y;
        }
    }
}

std::vector<unsigned char> file_bytes(const std::string &path)
{
    // A file that cannot be opened gives an empty vector rather than an error, so a missing chunk
    // shows up as a failed comparison or a failed inflate below.
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// Planes of 6 x 4 at two outer coordinates, two levels, by one coder for
// all of them: each chunk under its key holds the plane's samples
// little-endian (and the 2 x 2 mean below), raw or one zlib stream as the
// readers inflate it; a coder of another level is refused.
TEST(ZarrChunks, EachPlaneInEveryLevelUnderItsKey)
{
    // A level of -1 asks for raw chunks. It comes first because the skip below leaves the whole
    // test, not just one turn of the loop: a build without compression has then still checked the
    // raw store.
    for (int level : {-1, huffman_level, 6}) {
        Scratch scratch;
        std::string path = scratch.path("s.zarr");
        Zarr_Store store;
        store.width = 6;
        store.height = 4;
        store.outer = {2, 3};
        store.levels = 2;
        bool zlib = level >= 0;
        store.compression.codec = zlib ? Chunk_Codec::zlib : Chunk_Codec::none;
        store.compression.level = zlib ? level : huffman_level;
        if (zlib && !deflate_built())
            GTEST_SKIP() << "this build has no compression";
        ASSERT_TRUE(open_zarr_store(path.c_str(), store));
        Zlib_Coder coder;
        ASSERT_TRUE(!zlib || open_zlib_coder(store.compression.level, coder));
        // One work buffer of the size the store asks for serves all the planes in turn, as does
        // the one coder.
        std::vector<unsigned char> work(zarr_work_size(store));
        std::vector<std::vector<unsigned char>> pixels;
        for (uint64_t plane = 0; plane < 6; ++plane) {
            std::vector<unsigned char> bytes(2 * 6 * 4);
            // Sample i of a plane is 1000 * plane + 7 * i, low byte first, so planes and positions
            // cannot be mistaken for each other. Sample 3 of plane 1 is 1021, stored as FD 03. The
            // largest is 5161, well within 16 bits.
            for (std::size_t i = 0; i < 24; ++i)
                bytes[2 * i] = uint8_t((1000 * plane + 7 * i) & 255), bytes[2 * i + 1] = uint8_t((1000 * plane + 7 * i) >> 8);
            const unsigned char *rows[4];
            // A row is 6 samples of 2 bytes, so rows start 12 bytes apart.
            for (int y = 0; y < 4; ++y)
                rows[y] = &bytes[12 * std::size_t(y)];
            // The outer sizes are 2 and 3 with the last running fastest: plane 4 lies at {1, 1}.
            uint64_t at[2] = {plane / 3, plane % 3};
            ASSERT_EQ(write_zarr_plane(store, at, Sample_Rows{rows, nullptr}, work.data(), coder), 0);
            pixels.push_back(bytes);
        }
        if (zlib) {
            Zlib_Coder other;
            // The coder is opened at a level that differs from the store's, whichever that is. The
            // rows given to it repeat the plane's first row four times, so a chunk written in
            // spite of the refusal would no longer equal pixels[0] when plane 0 is read back.
            ASSERT_TRUE(open_zlib_coder(store.compression.level == 6 ? 1 : 6, other));
            const unsigned char *rows[4] = {pixels[0].data(), pixels[0].data(), pixels[0].data(), pixels[0].data()};
            uint64_t at[2] = {0, 0};
            EXPECT_EQ(write_zarr_plane(store, at, Sample_Rows{rows, nullptr}, work.data(), other), ENOMEM);
        }
        ASSERT_TRUE(finish_zarr_store(path.c_str(), store, "{}\n"));
        Zlib_Inflater *inflater = new_zlib_inflater();
        for (uint64_t plane = 0; plane < 6; ++plane) {
            // The key names the outer coordinates, then row and column of the chunk. The last two
            // are 0 because a plane is one chunk. The level's number goes in front as a folder.
            std::string key = "/" + std::to_string(plane / 3) + "/" + std::to_string(plane % 3) + "/0/0";
            std::vector<unsigned char> top = file_bytes(path + "/0" + key), binned = file_bytes(path + "/1" + key);
            // 6 x 4 samples of two bytes make 48 bytes, and the 3 x 2 level below makes 12. The
            // inflater is told these exact sizes.
            std::vector<unsigned char> plain(48), small(12);
            if (zlib) {
                ASSERT_TRUE(zlib_inflate(inflater, top.data(), top.size(), plain.data(), plain.size())) << plane;
                ASSERT_TRUE(zlib_inflate(inflater, binned.data(), binned.size(), small.data(), small.size()));
            } else {
                // Raw chunks replace the buffers whole, so a chunk of the wrong length fails the
                // comparisons instead of being padded.
                plain = top;
                small = binned;
            }
            EXPECT_EQ(plain, pixels[plane]) << level << " " << plane;
            // 3 x 2 below: the top left four, 1000 p + 7 i for i 0, 1, 6, 7, average
            // 1000 p + 24.5, rounded half to even.
            ASSERT_EQ(small.size(), 12u);
            EXPECT_EQ(read_u16le(&small[0]), uint16_t(1000 * plane + 24)) << level << " " << plane;
        }
        free_zlib_inflater(inflater);
        Json_Value metadata;
        ASSERT_TRUE(read_zarr_metadata(path, "1/.zarray", metadata));
        // The outer sizes 2 and 3 stay as they are, only the plane shrinks: height 4 to 2 and
        // width 6 to 3, height first.
        EXPECT_EQ(zarr_array_shape(path, 1), (std::vector<uint64_t>{2, 3, 2, 3}));
        const Json_Value *compressor = json_member(metadata, "compressor");
        ASSERT_TRUE(compressor);
        // A raw store still has the member compressor, with the value null, so the assertion
        // before this holds for both kinds.
        EXPECT_EQ(compressor->kind == Json_Value::Kind::null, !zlib);
    }
}

// One name tried against one pattern. The time, z and channel are compared only where matches is
// true. A field the pattern lacks is expected as 0, or as an empty channel.
struct Match_Case {
    const char *pattern, *name;
    bool matches;
    uint64_t time, z;
    const char *channel;
};

TEST(DimensionPattern, EachNameToItsPlace)
{
    const Match_Case cases[] = {
        {"exp_{c}_z{z}_t{t}.kav", "exp_GFP_z02_t0010.kav", true, 10, 2, "GFP"},
        {"exp_{c}_z{z}_t{t}.kav", "exp_GFP-2_z1_t1.kav", true, 1, 1, "GFP-2"},
        {"exp_{c}_z{z}_t{t}.kav", "exp_GFP_z1_t1.tif", false, 0, 0, ""},
        {"*_t{t}.kav", "a_b_t7.kav", true, 7, 0, ""},
        {"t{t}{z}.kav", "t123.kav", true, 12, 3, ""}, // the first field takes the longest run that lets the rest match
        {"?_t{t}.kav", "\xc3\xa9_t1.kav", true, 1, 0, ""},   // one character of two bytes
        {"?_t{t}.kav", "\xe9_t1.kav", true, 1, 0, ""},       // one byte of a name that is not UTF-8
        {"?_t{t}.kav", "ab_t1.kav", false, 0, 0, ""},
        {"t{t}.kav", "t000000000000000000001.kav", true, 1, 0, ""}, // leading zeros do not count
        {"t{t}.kav", "t1234567890123456789.kav", false, 0, 0, ""},  // 19 digits are no index
        {"t{t}.kav", "t.kav", false, 0, 0, ""},
    };
    for (const Match_Case &c : cases) {
        Dimension_Pattern pattern;
        std::string error;
        ASSERT_TRUE(parse_dimension_pattern(c.pattern, pattern, error)) << c.pattern << ": " << error;
        Plane_Place place;
        // A mismatch stops the test here, because place means something only after a match.
        ASSERT_EQ(match_dimensions(pattern, c.name, place), c.matches) << c.pattern << " " << c.name;
        if (!c.matches)
            continue;
        EXPECT_EQ(place.index[int(Axis::time)], c.time) << c.name;
        EXPECT_EQ(place.index[int(Axis::z)], c.z) << c.name;
        EXPECT_EQ(place.channel, c.channel) << c.name;
    }
    // The messages are compared word for word, so a change to the parser's wording has to be made
    // here as well.
    const std::pair<const char *, const char *> refused[] = {
        {"exp_*.kav", "it has no field ({t}, {z}, {c} or {p})"},
        {"z{z}_{z}.kav", "{z} is in it twice"},
        {"z{x}.kav", "a '{' opens no field ({t}, {z}, {c} or {p})"},
    };
    for (const auto &r : refused) {
        Dimension_Pattern pattern;
        std::string error;
        EXPECT_FALSE(parse_dimension_pattern(r.first, pattern, error)) << r.first;
        EXPECT_EQ(error, r.second) << r.first;
    }
}

// Each channel's colour: as given (by its key), else its dye's, else
// ImageJ's of its place; --colors' value read or refused.
TEST(ChannelColours, GivenThenTheDyesThenImageJs)
{
    // The colours are 0xRRGGBB in the order of the names, not of the given text. In the last row
    // "02" finds channel "2" since all names are digits, and channel "1", given nothing, takes the
    // red of the first place. A null given stands for no --colors at all.
    struct Case {
        std::vector<std::string> names;
        const char *given;
        std::vector<uint32_t> colours;
    } cases[] = {
        {{"DAPI", "GFP"}, nullptr, {0x0000FF, 0x00FF00}},
        {{"Hoechst33342", "mCherry", "AF647", "brightfield"}, nullptr, {0x0000FF, 0xFF0000, 0xFF00FF, 0xFFFFFF}},
        {{"c1", "c2"}, nullptr, {0xFF0000, 0x00FF00}},
        {{"DAPI", "GFP"}, "GFP=magenta,DAPI=#00ffff", {0x00FFFF, 0xFF00FF}},
        {{"1", "2"}, "02=Gray", {0xFF0000, 0xFFFFFF}},
    };
    for (const Case &c : cases) {
        std::vector<Channel_Colour> given;
        // With a null given the parser is not called and the assertion holds, so the message never
        // prints a null pointer.
        ASSERT_TRUE(!c.given || parse_channel_colours(c.given, given)) << c.given;
        EXPECT_EQ(channel_colours(c.names, given), c.colours) << c.names[0];
        EXPECT_TRUE(unknown_colour_channels(c.names, given).empty());
    }
    std::vector<Channel_Colour> given;
    // In turn: no equals sign, no channel, an unknown colour name, five digits, a trailing comma,
    // and a letter that is no hex digit.
    for (const char *refused : {"DAPI", "=red", "DAPI=purple", "DAPI=12345", "DAPI=red,", "DAPI=0000fg"})
        EXPECT_FALSE(parse_channel_colours(refused, given)) << refused;
    ASSERT_TRUE(parse_channel_colours("Cy5=red", given));
    // A colour for a channel the run does not have still parses. It is reported by its name
    // afterwards.
    EXPECT_EQ(unknown_colour_channels({"DAPI"}, given), std::vector<std::string>{"Cy5"});
}

TEST(DimensionPattern, ChannelsKnownByNumberWhereAllAreDigits)
{
    EXPECT_TRUE(channels_are_numbers({"1", "02", "0"}));
    EXPECT_FALSE(channels_are_numbers({"1", "GFP"}));
    EXPECT_EQ(channel_key("01", true), "1");
    // Leading zeros go, but the last digit stays, so a name of zeros alone does not become empty.
    EXPECT_EQ(channel_key("000", true), "0");
    // 22 digits are more than 64 bits hold: the key has to be made from the text, not by way of a
    // number.
    EXPECT_EQ(channel_key("01234567890123456789012", true), "1234567890123456789012");
    EXPECT_EQ(channel_key("01", false), "01");
    // A name that is not all digits comes back unchanged even when numbers are asked for.
    EXPECT_EQ(channel_key("GFP", true), "GFP");
}

TEST(StackParts, FilesNamedAndSplitInWholeUnits)
{
    // The first file keeps the plain name and later ones get their number before the extension.
    // ".ome.tif" counts as one extension, and a dot in a folder's name is not taken for one.
    EXPECT_EQ(part_path("day1.tif", 0), "day1.tif");
    EXPECT_EQ(part_path("day1.tif", 2), "day1_2.tif");
    EXPECT_EQ(part_path("a.b/day1.ome.tif", 1), "a.b/day1_1.ome.tif");
    EXPECT_EQ(part_path("a.b/day1", 1), "a.b/day1_1");
    Run_Options options;
    Stack_Plan plan{"s.tif", flat_axes(10, false), 0, {}, {}, {}};
    Stack_Run run(options, plan);
    run.frames.resize(10);
    // 100 bytes of tags and 10 a frame.
    auto largest = [](uint32_t, uint32_t count) { return uint64_t(100 + 10 * count); };
    // A limit of 0 means no limit. Each call starts the split anew, so the count of parts does not
    // grow from one call to the next.
    ASSERT_TRUE(plan_parts(run, 0, 1, largest));
    EXPECT_EQ(run.parts.size(), 1u);
    ASSERT_TRUE(plan_parts(run, 200, 1, largest)); // the whole fits
    EXPECT_EQ(run.parts.size(), 1u);
    // (140 - 100) / 10 = 4 frames fit, which is two whole pairs. The 10 frames split into 4, 4 and
    // 2.
    ASSERT_TRUE(plan_parts(run, 140, 2, largest)); // 4 frames a file, in pairs
    ASSERT_EQ(run.parts.size(), 3u);
    EXPECT_EQ((std::vector<uint32_t>{run.parts[0].first, run.parts[1].first, run.parts[2].first}),
              (std::vector<uint32_t>{0, 4, 8}));
    EXPECT_EQ(run.parts[2].count, 2u);
    EXPECT_EQ(run.parts[1].path, "s_1.tif");
    // A single frame would fit with 110 bytes, but a unit of 2 needs 120 and may not be divided.
    EXPECT_FALSE(plan_parts(run, 115, 2, largest)); // a pair alone is too large
}

// A hyperstack of 2 channels x 3 z x 2 times, 1 s apart.
struct Hyperstack {
    Run_Options options;
    Stack_Plan plan;
    std::vector<Input_Item> items;
    Stack_Run run;
    // The run is made from options and plan before the body fills them in, and the tests then find
    // those later values in the run's output. So both must be declared before run and live as long
    // as it does.
    Hyperstack() : plan{"day1.zarr", {}, 0, {}, {}, {}}, items(12), run(options, plan)
    {
        // The attributes test expects this length as 0.65 micrometres a pixel at level 0.
        options.settings.pixel_size = Length{650, 1};
        options.levels = 2;
        Experiment_Axes &axes = plan.axes;
        axes.hyperstack = axes.timed = axes.has_channel = axes.has_z = true;
        axes.times = 2;
        axes.channels = 2;
        axes.slices = 3;
        axes.channel_names = {"DAPI", "GFP"};
        run.width = 8;
        run.height = 6;
        run.frames.resize(12);
        // Frame k is channel + 2 * (z + 3 * time): frame 7 is channel 1, z 0, time 1.
        for (std::size_t k = 0; k < 12; ++k) {
            items[k].input = "f" + std::to_string(k) + ".kav";
            // The frames point into items, so items must not be resized after this, and a copied
            // Hyperstack would still point into the first one.
            run.frames[k].item = &items[k];
            // The division is in whole numbers: frames 0 to 5 are at 0 s, frames 6 to 11 at 1 s.
            run.times.push_back(double(k / 6));
        }
    }
};

TEST(FrameDigest, XXH64InPiecesAsInOne)
{
    // XXH64's published values, then a frame's bytes in pieces of every
    // alignment against the same bytes whole.
    auto whole = [](const std::string &text) {
        Frame_Digest digest;
        start_digest(digest);
        add_to_digest(digest, reinterpret_cast<const unsigned char *>(text.data()), text.size());
        return digest_value(digest);
    };
    EXPECT_EQ(whole(""), 0xEF46DB3751D8E999ULL);
    EXPECT_EQ(whole("a"), 0xD24EC4F1A98C6E5BULL);
    EXPECT_EQ(whole("abc"), 0x44BC2CF5AD770999ULL);
    // These 39 bytes fill one 32-byte stripe of XXH64 and leave 7 over. The shorter texts above
    // never reach a full stripe.
    EXPECT_EQ(whole("Nobody inspects the spammish repetition"), 0xFBCEA83C8A378BF1ULL);
    std::mt19937 random(5);
    std::string bytes(1000, '\0');
    for (char &byte : bytes)
        byte = char(random());
    // 31, 32 and 33 lie around the stripe's 32 bytes, where leftover bytes must be carried from
    // one call to the next. 999 leaves a last piece of one byte.
    for (std::size_t piece : {1, 7, 31, 32, 33, 100, 999}) {
        Frame_Digest digest;
        start_digest(digest);
        for (std::size_t at = 0; at < bytes.size(); at += piece)
            add_to_digest(digest, reinterpret_cast<const unsigned char *>(bytes.data()) + at,
                          std::min(piece, bytes.size() - at));
        EXPECT_EQ(digest_value(digest), whole(bytes)) << piece;
    }
    // The chain follows the order of the frames.
    EXPECT_NE(chained_digest(chained_digest("", 1), 2), chained_digest(chained_digest("", 2), 1));
}

TEST(StoreAttributes, AxesScalesAndChannels)
{
    Hyperstack stack;
    Json_Value root;
    ASSERT_TRUE(parse_json(ome_zarr_attributes(stack.run, 1, "digest"), root));
    const Json_Value *multiscales = json_member(root, "multiscales");
    ASSERT_TRUE(multiscales && multiscales->values.size() == 1);
    const Json_Value &multiscale = multiscales->values[0];
    // Joined into one text, the order, names, types and units are checked in a single comparison.
    // An axis without a unit, as the channel's, leaves its last place empty.
    std::string axes;
    for (const Json_Value &axis : json_member(multiscale, "axes")->values)
        axes += json_member(axis, "name")->text + ":" + json_member(axis, "type")->text + ":" +
                (json_member(axis, "unit") ? json_member(axis, "unit")->text : "") + " ";
    EXPECT_EQ(axes, "t:time:second c:channel: z:space:micrometer y:space:micrometer x:space:micrometer ");
    const Json_Value *datasets = json_member(multiscale, "datasets");
    ASSERT_TRUE(datasets && datasets->values.size() == 2);
    for (std::size_t level = 0; level < 2; ++level) {
        // The scale follows the order of the axes, t c z y x, so value 0 is the time step and
        // value 4 the pixel's width: 0.65 at level 0, 1.3 at level 1.
        const Json_Value &scale =
            *json_member(json_member(datasets->values[level], "coordinateTransformations")->values[0], "scale");
        ASSERT_EQ(scale.values.size(), 5u);
        EXPECT_EQ(scale.values[0].number, 1);                      // a second between times
        EXPECT_DOUBLE_EQ(scale.values[4].number, 0.65 * double(1 << level)); // µm a pixel, twice at the next level
        EXPECT_EQ(json_member(datasets->values[level], "path")->text, std::to_string(level));
    }
    const Json_Value *channels = json_member(*json_member(root, "omero"), "channels");
    ASSERT_TRUE(channels && channels->values.size() == 2);
    EXPECT_EQ(json_member(channels->values[1], "label")->text, "GFP");
    EXPECT_EQ(json_member(*json_member(root, "veltra"), "inputs")->text, "digest");
    EXPECT_EQ(json_member(*json_member(root, "veltra"), "frames")->number, 12);
}

TEST(OmeXml, SizesAndEachPlanesPlace)
{
    Hyperstack stack;
    stack.options.format = Run_Options::Format::ome_tiff;
    std::string xml = ome_xml(stack.run, 1, 0);
    EXPECT_NE(xml.find("DimensionOrder=\"XYCZT\" Type=\"uint16\" SizeX=\"8\" SizeY=\"6\" SizeZ=\"3\" SizeC=\"2\" "
                       "SizeT=\"2\""),
              std::string::npos);
    EXPECT_NE(xml.find("TimeIncrement=\"1\" TimeIncrementUnit=\"s\""), std::string::npos);
    EXPECT_NE(xml.find("<Channel ID=\"Channel:0:1\" Name=\"GFP\""), std::string::npos);
    // Channel fastest, then z, then time.
    std::vector<std::string> places;
    // Each place is cut out from behind "<Plane ", 7 characters, up to " DeltaT", so the order of
    // the attributes matters to this test as well as their values.
    for (std::size_t at = xml.find("<Plane "); at != std::string::npos; at = xml.find("<Plane ", at + 1))
        places.push_back(xml.substr(at + 7, xml.find(" DeltaT", at) - at - 7));
    ASSERT_EQ(places.size(), 12u);
    EXPECT_EQ(places[0], "TheC=\"0\" TheZ=\"0\" TheT=\"0\"");
    EXPECT_EQ(places[1], "TheC=\"1\" TheZ=\"0\" TheT=\"0\"");
    EXPECT_EQ(places[2], "TheC=\"0\" TheZ=\"1\" TheT=\"0\"");
    EXPECT_EQ(places[7], "TheC=\"1\" TheZ=\"0\" TheT=\"1\"");
    // The time's index and its offset in seconds must stand in the same element: the second time
    // lies 1 s after the first.
    EXPECT_NE(xml.find("TheT=\"1\" DeltaT=\"1\" DeltaTUnit=\"s\""), std::string::npos);
}

} // namespace
