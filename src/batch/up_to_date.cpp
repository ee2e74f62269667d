// SPDX-License-Identifier: MIT
#include "batch/up_to_date.h"

#include "convert/conversion.h"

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

// The input's last change of content as its times tell it: the later of
// its modification time and the change times of the links its path passes
// through (its own, a folder's, one in a chain), which pointing one at
// another (older) file moves on.
Moment last_content_change(const File_Stamp &input, const std::string &path)
{
    Moment latest{input.modified_s, input.modified_ns};
    Moment link;
    if (latest_link_change(path.c_str(), link.s, link.ns) && earlier(latest, link))
        latest = link;
    return latest;
}

Moment later(const Moment &a, const Moment &b)
{
    return earlier(a, b) ? b : a;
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

// What this run would store, as the TIFF there is judged against it.
Freshness judged(const Input_File &tiff, Tiff_Check check)
{
    switch (check) {
    case Tiff_Check::complete:
        return Freshness::up_to_date;
    case Tiff_Check::other_samples:
        return Freshness::input_newer;
    case Tiff_Check::cut_short:
        return Freshness::incomplete;
    case Tiff_Check::damaged:
        return Freshness::damaged;
    case Tiff_Check::differs:
        return Freshness::differs;
    case Tiff_Check::refused:
        return Freshness::not_judged;
    case Tiff_Check::other_head:
    case Tiff_Check::other_short_head:
        break;
    }
    return made_by_us(tiff)                        ? Freshness::settings_changed
           : check == Tiff_Check::other_short_head ? Freshness::incomplete
                                                   : Freshness::differs;
}

} // namespace

namespace {

Freshness judge_open(const Input_File &tiff, const Output_Settings &settings, const Input_Item &item,
                     const Kavio_Frame &frame, bool verify)
{
    const File_Stamp &input = frame.source, &output = tiff.stamp;
    Moment made{output.modified_s, output.modified_ns}, content = last_content_change(input, item.input);
    Moment changed = later(content, Moment{input.changed_s, input.changed_ns});
    if (!input.regular || !output.regular)
        return Freshness::not_judged;
    if (earlier(made, content))
        return Freshness::input_newer;
    // Only the change time is later than the TIFF: a chmod, a chgrp, a hard
    // link or a backup tool's touch; or new content with old times (cp -p,
    // rsync -a, tar x, mv of another file). Its samples tell, as in the
    // same tick.
    bool status_only = earlier(made, changed);
    Conversion_Record record;
    std::string description;
    if (!plan_conversion(frame, settings, record, description))
        return Freshness::not_judged;
    // Made in the same tick as the input's last change, the TIFF may be of
    // the input as it was before a rewrite within that tick (and older only
    // than its change time, of other content under old times): its samples
    // are compared with the frame's once they are read.
    bool same_tick = !earlier(changed, made);
    bool compared = (same_tick || verify) && frame.pixels;
    Converted_Samples samples;
    if (compared && !convert_samples(frame, settings.bits, record.from, record.to, samples))
        return Freshness::not_judged;
    Freshness freshness = judged(tiff, check_frame_tiff(tiff, frame.width, frame.height,
                                                        frame_format(settings, description),
                                                        compared ? &samples.rows : nullptr));
    // Older than the TIFF, the input is what it was made from: other
    // samples are the TIFF's damage.
    if (freshness == Freshness::input_newer && !same_tick)
        return Freshness::damaged;
    // Changed since by its change time, its pixels read and the TIFF not
    // what they make (another window found from them among it): the input
    // is newer.
    if (status_only && compared && freshness != Freshness::up_to_date && freshness != Freshness::not_judged)
        return Freshness::input_newer;
    return freshness == Freshness::up_to_date && same_tick && !compared ? Freshness::same_time : freshness;
}

} // namespace

Freshness judge_output(const Output_Settings &settings, const Input_Item &item, const Kavio_Frame &frame,
                       bool verify)
{
    Input_File tiff;
    if (!open_input_file(item.output.c_str(), tiff))
        return Freshness::missing;
    Freshness freshness = Freshness::not_judged;
    try {
        freshness = judge_open(tiff, settings, item, frame, verify);
    } catch (...) {
        close_input_file(tiff);
        throw;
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
    Kavio_Header header;
    bool whole = read_kavio_header(input, input.stamp.size, header) == Kavio_Start::whole && input.stamp.regular;
    close_input_file(input);
    if (!whole)
        return Freshness::not_judged;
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
    case Freshness::damaged:
        return "TIFF damaged";
    case Freshness::differs:
        return "TIFF differs";
    case Freshness::not_judged:
    case Freshness::same_time:
        break;
    }
    return "cannot be judged";
}
