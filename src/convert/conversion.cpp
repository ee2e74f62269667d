// SPDX-License-Identifier: MIT
#include "convert/conversion.h"

#include "byte_order.h"
#include "cpu_dispatch.h"
#include "convert/calibration.h"
#include "convert/saturation.h"
#include "convert/text.h"
#include "messages.h"
#include "platform/process.h"
#include "platform/thread.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <new>

AVX2_CLONES static Intensity_Range range_of(const unsigned char *pixels, std::size_t count)
{
    uint16_t lowest = no_lowest_yet;
    uint16_t highest = 0;
    for (std::size_t i = 0; i < count; ++i) {
        uint16_t p = read_u16le(pixels + 2 * i);
        highest = p > highest ? p : highest;
        lowest = p < lowest ? p : lowest;
    }
    return {lowest, highest};
}

// Helper threads pay for themselves only on frames of more than a few MiB:
// below that, starting them costs more than they save, and where many
// conversions run side by side they only crowd one another.
static bool worth_helpers(std::size_t pixel_count)
{
    return pixel_count > (std::size_t(1) << 22) && processors_per_worker() > 1;
}

struct Search_Part {
    const unsigned char *pixels;
    std::size_t count;
    Intensity_Range found;
    Thread thread;
};

static void search_part(void *context)
{
    auto &part = *static_cast<Search_Part *>(context);
    part.found = range_of(part.pixels, part.count);
}

Intensity_Range range_of_pixels(const unsigned char *pixels, std::size_t count)
{
    return range_of(pixels, count);
}

Intensity_Range find_intensity_range(const Kavio_Frame &frame)
{
    int32_t n = kavio_pixel_count(frame.width, frame.height);
    std::size_t count = n > 0 ? std::size_t(n) : 0;
    // The first touch of a large mapped image costs page faults and memory
    // reads that one core works through slowly, so a large frame is searched
    // in parts at once. Where a thread cannot be started, its part is
    // searched here.
    constexpr unsigned max_parts = 8;
    std::size_t parts = worth_helpers(count) ? std::min(processors_per_worker(), max_parts) : 1;
    Search_Part part[max_parts];
    for (std::size_t i = 0; i < parts; ++i) {
        std::size_t begin = count * i / parts, end = count * (i + 1) / parts;
        part[i].pixels = frame.pixels + 2 * begin;
        part[i].count = end - begin;
    }
    for (std::size_t i = 1; i < parts; ++i) {
        if (!start_thread(part[i].thread, search_part, &part[i]))
            search_part(&part[i]);
    }
    search_part(&part[0]);

    Intensity_Range range = part[0].found;
    for (std::size_t i = 1; i < parts; ++i) {
        join_thread(part[i].thread);
        widen_range(range, part[i].found);
    }
    return range;
}

void widen_range(Intensity_Range &range, const Intensity_Range &more)
{
    range.lowest = std::min(range.lowest, more.lowest);
    range.highest = std::max(range.highest, more.highest);
}

uint16_t eight_bit_sample(uint16_t p, int16_t from, int16_t to)
{
    // Equal ends divide by zero: every sample is 0, and no infinity or NaN
    // is ever converted to an integer.
    if (to == from)
        return 0;
    double d = double(to) - double(from);
    double q = ((double(p) - double(from)) * 255.0) / d;
    if (q <= 0.0)
        return 0;
    if (q >= 255.0)
        return 255;
    return static_cast<uint16_t>(static_cast<int32_t>(q));
}

// The sample only rises or only falls with p, and beyond the ends of the
// window it has reached 0 or 255, so it stays at its value at the nearer end:
// only the values between from and to need a division.
static void fill_sample_map(uint8_t *map, int16_t from, int16_t to)
{
    int32_t low = std::clamp<int32_t>(std::min(from, to), 0, 65535);
    int32_t high = std::clamp<int32_t>(std::max(from, to), 0, 65535);
    for (int32_t p = low; p <= high; ++p)
        map[p] = static_cast<uint8_t>(eight_bit_sample(uint16_t(p), from, to));
    std::memset(map, map[low], std::size_t(low));
    std::memset(map + high + 1, map[high], std::size_t(65535 - high));
}

static bool fail(const char *message)
{
    say(stderr, "%s\n", message);
    return false;
}

bool convert_samples(const Kavio_Frame &frame, int16_t bits, int16_t from, int16_t to, Converted_Samples &samples)
{
    // No copy of the image is made: 16-bit samples are the pixels themselves,
    // and 8-bit samples come from a table of every value's result.
    if (frame.height < 0)
        return fail("cell memory allocation error (1).");
    samples.row_table.reset(new (std::nothrow) const unsigned char *[std::size_t(frame.height)]);
    if (!samples.row_table)
        return fail("cell memory allocation error (1).");
    std::size_t row_bytes = frame.width > 0 ? 2 * std::size_t(frame.width) : 0;
    for (int32_t y = 0; y < frame.height; ++y)
        samples.row_table[std::size_t(y)] = frame.pixels + row_bytes * std::size_t(y);

    if (bits == 8) {
        samples.map.reset(new (std::nothrow) uint8_t[65536]);
        if (!samples.map)
            return fail("cell memory allocation error (2).");
        fill_sample_map(samples.map.get(), from, to);
    }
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

// A frame's own TIFF's description: veltra's, and with --keep-comment the
// frame's comment on the lines behind it, in UTF-8 (a NUL, which would end
// the text, left out).
static std::string frame_description(const Output_Settings &settings, const Kavio_Frame &frame, int16_t from,
                                     int16_t to)
{
    std::string text = build_description(settings.bits, from, to).text;
    if (settings.keep_comment && frame.comment_length > 0) {
        std::string comment = as_utf8(frame.comment, frame.comment_length);
        comment.erase(std::remove(comment.begin(), comment.end(), '\0'), comment.end());
        text += "\n" + comment;
    }
    return text;
}

Tiff_Format frame_format(const Output_Settings &settings, const std::string &description)
{
    Tiff_Format format;
    format.bits = settings.bits;
    format.description = description.c_str();
    format.has_resolution = frame_resolution(settings, format.resolution);
    format.compression = settings.compression;
    return format;
}

// Stores the frame's samples as the settings ask.
static bool store_tiff(const char *output_path, const Kavio_Frame &frame, const Output_Settings &settings,
                       const Sample_Rows &rows, const std::string &description, Store_Check check)
{
    return write_frame_tiff(output_path, frame.width, frame.height, rows, frame_format(settings, description), check);
}

static void print_report(const Kavio_Frame &frame, Intensity_Range range, int16_t bits, int16_t from, int16_t to)
{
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
}

static bool convert_and_store(const Kavio_Frame &frame, int16_t from, int16_t to, const Output_Settings &settings,
                              const char *output_path, Store_Check check)
{
    Converted_Samples samples;
    if (!convert_samples(frame, settings.bits, from, to, samples))
        return false;
    return store_tiff(output_path, frame, settings, samples.rows, frame_description(settings, frame, from, to),
                      check);
}

// The range of the rows the writer has encoded so far, gathered block by
// block as the writer's threads take them.
struct Range_Of_Encoded {
    const Kavio_Frame &frame;
    std::atomic<uint16_t> lowest{no_lowest_yet};
    std::atomic<uint16_t> highest{0};
    std::atomic<int32_t> rows{0};
};

static void observe_rows(void *context, int32_t first_row, int32_t end_row)
{
    auto &seen = *static_cast<Range_Of_Encoded *>(context);
    std::size_t row_pixels = std::size_t(seen.frame.width);
    Intensity_Range part =
        range_of(seen.frame.pixels + 2 * row_pixels * std::size_t(first_row), row_pixels * std::size_t(end_row - first_row));
    uint16_t lowest = seen.lowest.load();
    while (part.lowest < lowest && !seen.lowest.compare_exchange_weak(lowest, part.lowest)) {
    }
    uint16_t highest = seen.highest.load();
    while (part.highest > highest && !seen.highest.compare_exchange_weak(highest, part.highest)) {
    }
    seen.rows += end_row - first_row;
}

// Where the window does not depend on the range, the range is found while
// the writer encodes the rows, which spares a pass over the image. A write
// that stopped early leaves the rest to a search of its own.
template <typename Store>
static bool store_while_searching(const Kavio_Frame &frame, int16_t bits, int16_t from, int16_t to,
                                  Intensity_Range &range, Store store)
{
    Range_Of_Encoded seen{frame};
    Converted_Samples samples;
    bool stored = convert_samples(frame, bits, from, to, samples);
    if (stored) {
        samples.rows.observer = Row_Observer{observe_rows, &seen};
        stored = store(samples.rows);
    }
    range = {seen.lowest, seen.highest};
    if (seen.rows != frame.height)
        range = find_intensity_range(frame);
    return stored;
}

// Whether some intensity reaches `from`. Most frames show one in their first
// pixels, so the search stops at the first block that holds one.
static bool reaches(const Kavio_Frame &frame, int16_t from)
{
    std::size_t count = std::size_t(frame.width) * std::size_t(frame.height);
    constexpr std::size_t block = std::size_t(1) << 16;
    for (std::size_t begin = 0; begin < count; begin += block) {
        if (range_of(frame.pixels + 2 * begin, std::min(block, count - begin)).highest >= from)
            return true;
    }
    return false;
}

// A `from` below 0 is the lowest intensity, a `to` below 1 the highest.
static void resolve_window(Conversion_Record &record, int16_t from, int16_t to)
{
    record.from = from < 0 ? static_cast<int16_t>(record.range.lowest) : from;
    record.to = to < 1 ? as_signed16(record.range.highest) : to;
}

// The automatic window of a frame, with --saturate the one that leaves that
// share of its samples saturated; false after the message when the
// histogram's memory cannot be had.
static bool resolve_frame_window(const Kavio_Frame &frame, const Output_Settings &settings, Conversion_Record &record)
{
    resolve_window(record, settings.from, settings.to);
    if (settings.saturate < 0)
        return true;
    std::unique_ptr<uint64_t[]> histogram = new_histogram();
    if (!histogram)
        return fail("cell memory allocation error (1).");
    add_to_histogram(frame.pixels, std::size_t(frame.width) * std::size_t(frame.height), histogram.get());
    return saturated_window_ends(histogram.get(), settings.saturate, record.from, record.to);
}

bool plan_conversion(const Kavio_Frame &frame, const Output_Settings &settings, Conversion_Record &record,
                     std::string &description)
{
    const int16_t bits = settings.bits, from = settings.from, to = settings.to;
    if (bits != 8 && bits != 16)
        return false;
    if (window_given(settings)) {
        // As run_conversion judges such a window: without the whole range.
        if (frame.width <= 0 || frame.height <= 0 || (from > 0 && !reaches(frame, from)))
            return false;
        record.from = from;
        record.to = to;
    } else {
        record.range = find_intensity_range(frame);
        if (!resolve_frame_window(frame, settings, record) || record.range.highest < record.from)
            return false;
    }
    description = frame_description(settings, frame, record.from, record.to);
    return true;
}

bool run_conversion(const Kavio_Frame &frame, const Output_Settings &settings, const char *output_path,
                    Store_Check check, Conversion_Record *record)
{
    const int16_t bits = settings.bits, from = settings.from, to = settings.to;
    Conversion_Record kept;
    Conversion_Record &r = record ? *record : kept;
    // 16-bit samples are the pixels whatever the window, and an 8-bit window
    // given whole needs nothing of the range: then only `from` must be checked
    // before the first byte, and a `from` of 0 or below never exceeds the
    // highest intensity of a frame with pixels.
    if (window_given(settings) && frame.width > 0 && frame.height > 0 && (from <= 0 || reaches(frame, from))) {
        std::string description = frame_description(settings, frame, from, to);
        bool stored = store_while_searching(frame, bits, from, to, r.range, [&](const Sample_Rows &rows) {
            return store_tiff(output_path, frame, settings, rows, description, check);
        });
        resolve_window(r, from, to);
        if (!record)
            print_report(frame, r.range, bits, r.from, r.to);
        return stored;
    }

    r.range = find_intensity_range(frame);
    if (!resolve_frame_window(frame, settings, r))
        return false;
    if (r.range.highest < r.from)
        return fail("too big number.(from)");
    if (bits != 8 && bits != 16)
        return fail("wrong bit number.select 8 or 16");
    if (!record)
        print_report(frame, r.range, bits, r.from, r.to);
    return convert_and_store(frame, r.from, r.to, settings, output_path, check);
}

bool resolve_stack_window(const Output_Settings &settings, Conversion_Record &record)
{
    resolve_window(record, settings.from, settings.to);
    if (settings.bits != 8 && settings.bits != 16)
        return fail("wrong bit number.select 8 or 16");
    if (record.range.highest < record.from)
        return fail("too big number.(from)");
    return true;
}

Into_Output convert_plane(const Kavio_Frame &frame, const Output_Settings &settings, const Conversion_Record &window,
                          const Plane_Output &output, Intensity_Range &range)
{
    int error = 0;
    bool converted = store_while_searching(frame, settings.bits, window.from, window.to, range, [&](const Sample_Rows &rows) {
        error = output.write(output.context, rows);
        return error == 0;
    });
    if (converted)
        return Into_Output::written;
    if (error == ECANCELED)
        return Into_Output::given_up;
    if (error == 0)
        return Into_Output::failed;
    say(stderr, "%s : file not stored.\n", output.path);
    note_reason(error);
    return Into_Output::output_failed;
}

bool may_store(void *context)
{
    auto &check = *static_cast<Input_Check *>(context);
    if (check.interrupts && interrupt_signal() != 0) {
        check.interrupted = true;
        say(stderr, "interrupted\n");
        return false;
    }
    check.changed = check.frame && !kavio_input_unchanged(*check.frame, check.path);
    return !check.changed;
}
