// SPDX-License-Identifier: MIT
#include "batch/up_to_date.h"

#include "driver/calibration.h"
#include "driver/conversion.h"

#include <cstring>
#include <vector>

namespace {

struct Moment {
    int64_t s = 0, ns = 0;
};

bool earlier(const Moment &a, const Moment &b)
{
    return a.s < b.s || (a.s == b.s && a.ns < b.ns);
}

// The input's last change as its times tell it: the later of its
// modification and change times, and a link's own change time, which
// pointing it at another (older) file moves on.
Moment last_change(const File_Stamp &input, const std::string &path)
{
    Moment latest{input.modified_s, input.modified_ns};
    Moment changed{input.changed_s, input.changed_ns};
    if (earlier(latest, changed))
        latest = changed;
    File_Stamp link;
    if (stamp_link(path.c_str(), link) && !link.regular && earlier(latest, Moment{link.changed_s, link.changed_ns}))
        latest = Moment{link.changed_s, link.changed_ns};
    return latest;
}

// Whether the TIFF's strips hold the samples this run would store for the
// frame (whose pixels are read).
bool samples_match(const Input_File &tiff, const Tiff_Frame &planned, const Kavio_Frame &frame,
                   const Output_Settings &settings, const Conversion_Record &record)
{
    Converted_Samples samples;
    return convert_samples(frame, settings.bits, record.from, record.to, samples) &&
           tiff_strips_hold(tiff, planned, samples.rows);
}

bool read_equals(const Input_File &file, const std::vector<unsigned char> &expected, uint64_t offset)
{
    std::vector<unsigned char> found(expected.size());
    return read_input_at(file, found.data(), found.size(), offset) == found.size() && found == expected;
}

// A TIFF of ours: our header, and our description where we put it.
bool made_by_us(const Input_File &tiff)
{
    static const char ours[] = "MM\0*";
    static const char description_start[] = "14bit ZEFT file to ";
    unsigned char head[8 + sizeof description_start - 1] = {};
    return read_input_at(tiff, head, sizeof head, 0) == sizeof head && std::memcmp(head, ours, 4) == 0 &&
           std::memcmp(head + 8, description_start, sizeof description_start - 1) == 0;
}

Freshness compare_bytes(const Input_File &tiff, const Tiff_Frame &planned)
{
    if (read_equals(tiff, planned.head, 0))
        return tiff.stamp.size == planned.file_size && read_equals(tiff, planned.tail, planned.tail_offset)
                   ? Freshness::up_to_date
               : tiff.stamp.size < planned.file_size ? Freshness::incomplete
                                                     : Freshness::differs;
    if (made_by_us(tiff))
        return Freshness::settings_changed;
    return tiff.stamp.size < planned.head.size() ? Freshness::incomplete : Freshness::differs;
}

// A compressed TIFF is what this run would store where its head (the
// settings it was made with among it) and its directory are, and it is
// whole, every strip inflating; given samples, where its strips hold them.
Freshness judge_compressed(const Input_File &tiff, const Kavio_Frame &frame, const Output_Settings &settings,
                           const std::string &description, const Tiff_Resolution *resolution,
                           const Sample_Rows *samples)
{
    switch (check_compressed_tiff(tiff, frame.width, frame.height, settings.bits, description.c_str(), resolution,
                                  frame_compression(settings), samples)) {
    case Compressed_Check::complete:
        return Freshness::up_to_date;
    case Compressed_Check::damaged:
        return Freshness::incomplete;
    case Compressed_Check::other_samples:
        return Freshness::input_newer;
    case Compressed_Check::other_head:
        break;
    }
    return made_by_us(tiff) ? Freshness::settings_changed : Freshness::differs;
}

} // namespace

Freshness judge_output(const Output_Settings &settings, const Input_Item &item, const Kavio_Frame &frame)
{
    Input_File tiff;
    if (!open_input_file(item.output.c_str(), tiff))
        return Freshness::missing;
    const File_Stamp &input = frame.source, &output = tiff.stamp;
    Moment made{output.modified_s, output.modified_ns}, changed = last_change(input, item.input);
    Freshness freshness = Freshness::not_judged;
    Conversion_Record record;
    std::string description;
    Tiff_Frame planned;
    Tiff_Resolution resolution;
    bool sized = frame_resolution(settings, resolution);
    if (!input.regular || !output.regular) {
        freshness = Freshness::not_judged;
    } else if (earlier(made, changed)) {
        freshness = Freshness::input_newer;
    } else if (settings.compress) {
        // Made in the same tick as the input's last change, the TIFF may be
        // of the input as it was before a rewrite within that tick: its
        // strips, inflated, are compared with the samples once they are read.
        bool same_tick = !earlier(changed, made);
        Converted_Samples samples;
        bool compared = same_tick && frame.pixels;
        if (plan_conversion(frame, settings, record, description) &&
            (!compared || convert_samples(frame, settings.bits, record.from, record.to, samples)))
            freshness = judge_compressed(tiff, frame, settings, description, sized ? &resolution : nullptr,
                                         compared ? &samples.rows : nullptr);
        if (freshness == Freshness::up_to_date && same_tick && !compared)
            freshness = Freshness::same_time;
    } else if (plan_conversion(frame, settings, record, description) &&
               plan_tiff_frame(frame.width, frame.height, settings.bits, description.c_str(),
                               sized ? &resolution : nullptr, planned)) {
        freshness = compare_bytes(tiff, planned);
        // Made in the same tick as the input's last change, the TIFF may be
        // of the input as it was before a rewrite within that tick.
        if (freshness == Freshness::up_to_date && !earlier(changed, made))
            freshness = !frame.pixels                                            ? Freshness::same_time
                        : samples_match(tiff, planned, frame, settings, record) ? Freshness::up_to_date
                                                                                : Freshness::input_newer;
    }
    close_input_file(tiff);
    return freshness;
}

bool judging_needs_pixels(const Output_Settings &settings)
{
    // The comment a description keeps comes with the frame, not its header.
    return !window_given(settings) || settings.from > 0 || settings.keep_comment;
}

Freshness judge_by_header(const Output_Settings &settings, const Input_Item &item)
{
    Input_File input;
    if (!open_input_file(item.input.c_str(), input))
        return Freshness::not_judged;
    unsigned char bytes[kavio_header_size];
    bool whole = read_input_file(input, bytes, sizeof bytes) == sizeof bytes && input.stamp.regular &&
                 is_whole_kavio_file(bytes, input.stamp.size);
    close_input_file(input);
    if (!whole)
        return Freshness::not_judged;
    Kavio_Header header;
    decode_kavio_header(bytes, header);
    Kavio_Frame frame;
    frame.width = header.width;
    frame.height = header.height;
    frame.source = input.stamp;
    return judge_output(settings, item, frame);
}

const char *freshness_text(Freshness freshness)
{
    switch (freshness) {
    case Freshness::missing:
        return "new";
    case Freshness::up_to_date:
        return "up to date";
    case Freshness::input_newer:
        return "input newer";
    case Freshness::settings_changed:
        return "settings changed";
    case Freshness::incomplete:
        return "TIFF incomplete";
    case Freshness::differs:
        return "TIFF differs";
    case Freshness::not_judged:
    case Freshness::same_time:
        break;
    }
    return "cannot be judged";
}
