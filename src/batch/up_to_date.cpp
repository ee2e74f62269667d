// SPDX-License-Identifier: MIT
#include "batch/up_to_date.h"

#include "driver/conversion.h"

#include <cstring>
#include <vector>

namespace {

// As make judges: a TIFF modified in the same tick of the clock as its
// input is not older, since coarse file times cannot tell them apart.
bool not_older(int64_t a_s, int64_t a_ns, int64_t b_s, int64_t b_ns)
{
    return a_s > b_s || (a_s == b_s && a_ns >= b_ns);
}

bool read_equals(const Input_File &file, const std::vector<unsigned char> &expected, uint64_t offset)
{
    std::vector<unsigned char> found(expected.size());
    return read_input_at(file, found.data(), found.size(), offset) == found.size() && found == expected;
}

Freshness compare_bytes(const Input_File &tiff, const Tiff_Frame &planned)
{
    if (read_equals(tiff, planned.head, 0))
        return tiff.stamp.size == planned.file_size && read_equals(tiff, planned.tail, planned.tail_offset)
                   ? Freshness::up_to_date
               : tiff.stamp.size < planned.file_size ? Freshness::incomplete
                                                     : Freshness::differs;
    static const char ours[] = "MM\0*";
    static const char description_start[] = "14bit ZEFT file to ";
    unsigned char head[8 + sizeof description_start - 1] = {};
    bool from_us = read_input_at(tiff, head, sizeof head, 0) == sizeof head && std::memcmp(head, ours, 4) == 0 &&
                   std::memcmp(head + 8, description_start, sizeof description_start - 1) == 0;
    if (from_us)
        return Freshness::settings_changed;
    return tiff.stamp.size < planned.head.size() ? Freshness::incomplete : Freshness::differs;
}

} // namespace

Freshness judge_output(const Output_Settings &settings, const Input_Item &item, const Kavio_Frame &frame)
{
    Input_File tiff;
    if (!open_input_file(item.output.c_str(), tiff))
        return Freshness::missing;
    const File_Stamp &input = frame.source, &output = tiff.stamp;
    Freshness freshness = Freshness::not_judged;
    Conversion_Record record;
    Description description;
    Tiff_Frame planned;
    if (!input.regular || !output.regular) {
        freshness = Freshness::not_judged;
    } else if (!not_older(output.modified_s, output.modified_ns, input.modified_s, input.modified_ns) ||
               !not_older(output.modified_s, output.modified_ns, input.changed_s, input.changed_ns)) {
        freshness = Freshness::input_newer;
    } else if (plan_conversion(frame, settings, record, description) &&
               plan_tiff_frame(frame.width, frame.height, settings.bits, description.text, planned)) {
        freshness = compare_bytes(tiff, planned);
    }
    close_input_file(tiff);
    return freshness;
}

bool judging_needs_pixels(const Output_Settings &settings)
{
    return !window_given(settings) || settings.from > 0;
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
        break;
    }
    return "cannot be judged";
}
