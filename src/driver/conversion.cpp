/*
 * Turns a frame of 16-bit pixels into a TIFF of 16-bit or 8-bit samples, reporting the size, range
 * and window on standard output. run_conversion leads: it scans the frame for its range, fills in
 * the window ends left open, checks window and depth, has convert_samples build the tables, and
 * hands them with the description to write_tiff. The row table points into the frame's pixels, so
 * the frame must stay alive until the write is done.
 */
#include "driver/conversion.h"

#include "byte_order.h"

#include <cstdio>
#include <new>

Intensity_Range find_intensity_range(const Kavio_Frame &frame)
{
    uint16_t lowest = 32000;
    uint16_t highest = 0;
    int32_t n = kavio_pixel_count(frame.width, frame.height);
    for (int32_t i = 0; i < n; ++i) {
        uint16_t p = read_u16le(frame.pixels + 2 * std::size_t(i));
        highest = p > highest ? p : highest;
        lowest = p < lowest ? p : lowest;
    }
    return {lowest, highest};
}

uint16_t eight_bit_sample(uint16_t p, int16_t from, int16_t to)
{
    // Equal ends divide by zero: every sample is 0, and no infinity or NaN
    // is ever converted to an integer.
    if (to == from)
        return 0;
    double d = double(to) - double(from);
    // In a window from 100 to 300, p = 200 gives 127.5 and ends as 127. With to below from, d is
    // negative and the scale runs backwards: higher intensities give lower samples.
    double q = ((double(p) - double(from)) * 255.0) / d;
    if (q <= 0.0)
        return 0;
    if (q >= 255.0)
        return 255;
    return static_cast<uint16_t>(static_cast<int32_t>(q));
}

static bool fail(const char *message)
{
    std::fputs(message, stderr);
    std::fputs("\n", stderr);
    return false;
}

bool convert_samples(const Kavio_Frame &frame, int16_t bits, int16_t from, int16_t to, Converted_Samples &samples)
{
    // No copy of the image is made: 16-bit samples are the pixels themselves,
    // and 8-bit samples come from a table of every value's result.
    if (frame.height < 0)
        return fail("cell memory allocation error (1).");
    // A height of 0 still yields a non-null, empty table, so only a failed allocation is reported
    // below.
    samples.row_table.reset(new (std::nothrow) const unsigned char *[std::size_t(frame.height)]);
    if (!samples.row_table)
        return fail("cell memory allocation error (1).");
    std::size_t row_bytes = frame.width > 0 ? 2 * std::size_t(frame.width) : 0;
    for (int32_t y = 0; y < frame.height; ++y)
        samples.row_table[std::size_t(y)] = frame.pixels + row_bytes * std::size_t(y);

    if (bits == 8) {
        samples.map.reset(new (std::nothrow) uint16_t[65536]);
        if (!samples.map)
            return fail("cell memory allocation error (2).");
        // The counter is wider than the 16-bit values it runs through: a uint16_t would wrap to 0
        // after 65535 and the loop would never end.
        for (uint32_t p = 0; p < 65536; ++p)
            samples.map[p] = eight_bit_sample(uint16_t(p), from, to);
    }
    // rows only borrows the two tables, so samples must outlive every use of it.
    samples.rows = Sample_Rows{samples.row_table.get(), samples.map.get()};
    return true;
}

Description build_description(int16_t bits, int16_t from, int16_t to)
{
    Description description;
    if (bits == 16)
        std::snprintf(description.text, sizeof description.text, "14bit ZEFT file to 16bit TIFF file");
    else
        std::snprintf(description.text, sizeof description.text, "14bit ZEFT file to 8bit TIFF file, from %5d to %5d",
                      from, to);
    return description;
}

bool run_conversion(const Kavio_Frame &frame, int16_t from, int16_t to, int16_t bits, const char *output_path)
{
    Intensity_Range range = find_intensity_range(frame);
    if (from < 0)
        from = static_cast<int16_t>(range.lowest);
    // This comes after an open from is resolved, so it also stops an empty frame: its range is
    // 32000 to 0, and from = 32000 passes the highest.
    if (range.highest < from)
        return fail("too big number.(from)");
    if (to < 1)
        to = as_signed16(range.highest);
    // The depth is checked before the report and the write, so a wrong one prints nothing but its
    // message and leaves the output path untouched.
    if (bits != 8 && bits != 16)
        return fail("wrong bit number.select 8 or 16");

    std::printf("Image size:\n");
    std::printf("\t%d x %d\n", frame.width, frame.height);
    std::printf("MAX and min:\n");
    std::printf("\t%d to %d\n\n", range.highest, range.lowest);
    if (bits == 16) {
        std::printf("img file(14 bits) is converted into 16bits TIFF.\n");
    } else {
        std::printf("img file(14 bits) is converted into 8bits TIFF.\n");
        std::printf("from %d to %d\n", from, to);
    }

    Converted_Samples samples;
    if (!convert_samples(frame, bits, from, to, samples))
        return false;
    Description description = build_description(bits, from, to);
    return write_tiff(output_path, frame.width, frame.height, bits, samples.rows, description.text);
}
