// SPDX-License-Identifier: MIT
#include "stack/imagej.h"

#include "byte_order.h"
#include "convert/calibration.h"
#include "json/utf8.h"
#include "platform/output_file.h"

#include <algorithm>
#include <cstdio>
#include <cstring>

// Turns a stack's settings, axes and labels into the resolution, description and metadata tags
// ImageJ reads. Labels are gathered as raw bytes in blocks, the later full ones moved to a scratch
// file, and each label's UTF-16 length is counted as it is added. From those counts imagej_tags
// fixes the metadata's size before any label is encoded; fill_block then encodes piece by piece as
// a writer asks for bytes. Counting and encoding must agree unit for unit, or the counts no longer
// match the bytes. All labels of a range must be added before its tags are made.
Tiff_Resolution stack_resolution(const Output_Settings &settings)
{
    return length_given(settings.pixel_size) ? pixels_per_unit(1000, settings.pixel_size, 1) : Tiff_Resolution{};
}

std::string imagej_description(uint32_t images, int32_t min, int32_t max, const Output_Settings &settings,
                               const Experiment_Axes &axes)
{
    // Integral values in Java's notation, as ImageJ's own stacks show them;
    // a calibration as ImageJ writes it, its one unit for the three axes.
    char text[160];
    std::snprintf(text, sizeof text, "ImageJ=1.11a\nimages=%u\n", images);
    std::string description = text;
    // Without a hyperstack there is one axis, so it takes the count of all images.
    if (!axes.hyperstack) {
        std::snprintf(text, sizeof text, "%s=%u\n", axes.timed ? "frames" : "slices", images);
        description += text;
    } else {
        // An axis of one is left out, as ImageJ leaves it; its composite
        // view shows up to 7 channels.
        const std::pair<const char *, uint32_t> sizes[] = {
            {"channels", axes.channels}, {"slices", axes.slices}, {"frames", axes.times}};
        // Two channels, one slice and five frames give "channels=2" and "frames=5", with no line
        // for slices.
        for (const auto &axis : sizes) {
            std::snprintf(text, sizeof text, "%s=%u\n", axis.first, axis.second);
            description += axis.second > 1 ? text : "";
        }
        description += "hyperstack=true\n";
        if (axes.channels > 1)
            description += axes.channels <= 7 ? "mode=composite\n" : "mode=grayscale\n";
    }
    if (length_given(settings.pixel_size))
        description += "unit=micron\n";
    if (length_given(settings.z_step)) {
        std::snprintf(text, sizeof text, "spacing=%.10g\n", micrometres(settings.z_step));
        description += text;
    }
    if (settings.interval > 0) {
        std::snprintf(text, sizeof text, "finterval=%.10g\n", settings.interval);
        description += text;
    }
    // The ".0" is literal text behind an integer: a range of 0 to 4095 reads "min=0.0" and
    // "max=4095.0".
    std::snprintf(text, sizeof text, "loop=false\nmin=%d.0\nmax=%d.0\n", min, max);
    return description + text;
}

namespace {

// What the labels hold in memory before the full blocks go to a scratch
// file beside the stack: 20 000 frames of 4 KB comments held 80 MB.
constexpr std::size_t labels_held = std::size_t(4) << 20;
// Marks in spilled_at a block still in memory; no offset in a scratch file comes near it.
constexpr uint64_t in_memory = ~uint64_t(0);

// The UTF-16 units put_text puts for the text, counted without them.
uint64_t utf16_units(const unsigned char *bytes, std::size_t size, bool escape_newlines)
{
    // Must count as put_text encodes: 0xC3 0xA9 is one unit, a sequence of four bytes led by 0xF0
    // is two, and in text that is not UTF-8 each byte is one.
    uint64_t units = 0;
    if (!is_valid_utf8(bytes, size)) {
        units = size;
    } else {
        // A unit for each code point (each byte but the continuations), two
        // for those past U+FFFF (led by 0xF0 to 0xF4).
        for (std::size_t i = 0; i < size; ++i)
            units += (bytes[i] & 0xC0) != 0x80 ? (bytes[i] >= 0xF0 ? 2 : 1) : 0;
    }
    // An escaped newline becomes two characters, so each adds one unit to the one counted above.
    if (escape_newlines)
        units += uint64_t(std::count(bytes, bytes + size, '\n'));
    return units;
}

// A full block put in the scratch file, its memory given back; kept where
// no scratch file can be had or written (or a dry run names none).
void spill_block(Slice_Labels &labels, std::size_t block)
{
    std::string &bytes = labels.blocks[block];
    // held counts full blocks kept in memory, not the one being filled. With blocks close to 1
    // MiB, about the first four stay and later ones are spilled as they fill.
    labels.held += bytes.size();
    if (labels.held <= labels_held || labels.beside.empty() || labels.scratch_failed)
        return;
    uint64_t at = 0;
    // The file is opened at the first spill, and nothing is appended if that fails. A failure is
    // final: later blocks stay in memory, while those already spilled are still read from the
    // file.
    labels.scratch_failed = (labels.scratch.fd < 0 && !open_scratch_file(labels.beside.c_str(), labels.scratch)) ||
                            !append_scratch_file(labels.scratch, bytes.data(), bytes.size(), at);
    if (labels.scratch_failed)
        return;
    // The place is noted once the bytes are written, so a failed append leaves the block in memory
    // and marked so.
    labels.spilled_at[block] = at;
    labels.held -= bytes.size();
    // The swap gives back the capacity too. The empty string keeps its slot, as labels refer to
    // blocks by index.
    std::string().swap(bytes);
}

} // namespace

void add_slice_label(Slice_Labels &labels, const std::string &file_name, const unsigned char *comment,
                     std::size_t comment_length)
{
    std::size_t size = file_name.size() + comment_length;
    // A label never straddles two blocks, so one offset finds it. Appending within the reserved
    // capacity also spares the block a reallocation.
    if (labels.blocks.empty() || labels.blocks.back().capacity() - labels.blocks.back().size() < size) {
        if (!labels.blocks.empty())
            spill_block(labels, labels.blocks.size() - 1);
        labels.blocks.emplace_back();
        // A label longer than 1 MiB gets a block of its own length.
        labels.blocks.back().reserve(std::max(std::size_t(1) << 20, size));
        labels.spilled_at.push_back(in_memory);
    }
    std::string &block = labels.blocks.back();
    Slice_Labels::Label label;
    label.block = uint32_t(labels.blocks.size() - 1);
    label.at = uint32_t(block.size());
    label.name_size = uint32_t(file_name.size());
    label.comment_size = uint32_t(comment_length);
    const auto *name = reinterpret_cast<const unsigned char *>(file_name.data());
    // Counted while the bytes are at hand, so that imagej_tags need not read the scratch file.
    // Name and comment are judged UTF-8 or not separately, and the 1 is the newline between them:
    // "f1" with comment "ok" is 2 + 1 + 2 = 5 units.
    label.units = uint32_t(utf16_units(name, file_name.size(), true) +
                           (comment_length > 0 ? 1 + utf16_units(comment, comment_length, false) : 0));
    block.append(file_name).append(reinterpret_cast<const char *>(comment), comment_length);
    labels.labels.push_back(label);
}

const unsigned char *label_text(const Slice_Labels &labels, std::size_t index, std::string &held)
{
    const Slice_Labels::Label &label = labels.labels[index];
    uint64_t spilled = labels.spilled_at[label.block];
    // This pointer reaches into the block itself and lasts until the block is spilled or released;
    // the one returned below lasts until held is next changed.
    if (spilled == in_memory)
        return reinterpret_cast<const unsigned char *>(labels.blocks[label.block].data()) + label.at;
    held.resize(std::size_t(label.name_size) + label.comment_size);
    if (!read_scratch_file(labels.scratch, &held[0], held.size(), spilled + label.at))
        return nullptr;
    return reinterpret_cast<const unsigned char *>(held.data());
}

bool slice_comment(const Slice_Labels &labels, std::size_t index, std::string &comment)
{
    const Slice_Labels::Label &label = labels.labels[index];
    std::string held;
    const unsigned char *text = label_text(labels, index, held);
    // On a failed read, comment keeps what it had.
    if (text)
        comment.assign(reinterpret_cast<const char *>(text) + label.name_size, label.comment_size);
    return text != nullptr;
}

void release_slice_labels(Slice_Labels &labels)
{
    // Closed while labels still has the handle, which the next line replaces. That line also
    // empties beside, so labels added later stay in memory until it is set again.
    close_scratch_file(labels.scratch);
    labels = Slice_Labels{};
}

namespace {

void put_utf16(std::vector<unsigned char> &out, uint32_t unit)
{
    unsigned char bytes[2];
    write_u16be(bytes, uint16_t(unit));
    out.insert(out.end(), bytes, bytes + 2);
}

void put_point(std::vector<unsigned char> &out, uint32_t point)
{
    if (point < 0x10000) {
        put_utf16(out, point);
    } else {
        // A surrogate pair: U+1F600 less 0x10000 is 0xF600, whose upper bits give 0xD83D and whose
        // lower ten give 0xDE00.
        put_utf16(out, 0xD800 + ((point - 0x10000) >> 10));
        put_utf16(out, 0xDC00 + ((point - 0x10000) & 0x3FF));
    }
}

// Text in UTF-16: its code points where it is UTF-8, else a byte each; a
// newline as the two characters "\n" where asked.
void put_text(std::vector<unsigned char> &out, const unsigned char *bytes, std::size_t size, bool escape_newlines)
{
    std::vector<uint32_t> points;
    // assign replaces whatever a failed decoding may have left in points.
    if (!decode_utf8(bytes, size, &points))
        points.assign(bytes, bytes + size);
    for (uint32_t point : points) {
        if (escape_newlines && point == '\n') {
            put_utf16(out, '\\');
            put_utf16(out, 'n');
        } else {
            put_point(out, point);
        }
    }
}

// False where the label could not be read back.
bool put_label(std::vector<unsigned char> &out, const Slice_Labels &labels, std::size_t index, std::string &held)
{
    const Slice_Labels::Label &label = labels.labels[index];
    const unsigned char *text = label_text(labels, index, held);
    if (!text)
        return false;
    put_text(out, text, label.name_size, true);
    if (label.comment_size > 0) {
        put_utf16(out, '\n');
        put_text(out, text + label.name_size, label.comment_size, false);
    }
    return true;
}

void put_tag(std::vector<unsigned char> &out, const char *four, uint32_t value)
{
    out.insert(out.end(), four, four + 4);
    unsigned char bytes[4];
    write_u32be(bytes, value);
    out.insert(out.end(), bytes, bytes + 4);
}

// A plane's lines in Info behind its label: its channel and its time,
// where known.
std::string plane_lines(const Label_Block &block, std::size_t index)
{
    std::string lines;
    // Counted from the stack's first frame, not the file's: with two names and first = 3, the
    // file's first plane takes the second name.
    if (block.channels && !block.channels->empty())
        lines += "\nchannel=" + (*block.channels)[(block.first + index) % block.channels->size()];
    if (block.times) {
        char text[64];
        std::snprintf(text, sizeof text, "\ntime=%.9g s", (*block.times)[block.first + index]);
        lines += text;
    }
    return lines;
}

// The block's next piece behind the labels, where one is left: the
// ranges, then the lookup tables (each 256 reds, greens, then blues).
void put_tail(Label_Block &block)
{
    // Left empty when no piece remains, which is how fill_block knows the end.
    block.part.clear();
    block.part_at = 0;
    if (block.ranges && !block.ranges_given) {
        for (double value : *block.ranges) {
            unsigned char bytes[8];
            uint64_t bits = 0;
            std::memcpy(&bits, &value, sizeof bits);
            write_u64be(bytes, bits);
            block.part.insert(block.part.end(), bytes, bytes + 8);
        }
        block.ranges_given = true;
    } else if (block.luts && !block.luts_given) {
        // Entry i is i scaled by the colour's component, rounded down: for 0xFF8000, green entry
        // 100 is 100 * 128 / 255 = 50.
        for (uint32_t rgb : *block.luts)
            for (int shift : {16, 8, 0})
                for (unsigned i = 0; i < 256; ++i)
                    block.part.push_back(static_cast<unsigned char>(i * (rgb >> shift & 0xFF) / 255));
        block.luts_given = true;
    }
}

// Hands out the block from its start, a label at a time.
std::size_t fill_block(void *context, unsigned char *buffer, std::size_t room)
{
    auto &block = *static_cast<Label_Block *>(context);
    std::size_t given = 0;
    std::size_t count = block.count;
    // With Info each label is encoded twice: pieces 0 to count - 1 are Info's, the rest the labels
    // proper.
    std::size_t pieces = block.info ? 2 * count : count;
    while (given < room) {
        if (block.part_at == block.part.size() && block.next == pieces)
            put_tail(block);
        if (block.part_at == block.part.size()) {
            if (block.next == pieces)
                break;
            block.part.clear();
            block.part_at = 0;
            bool info = block.info && block.next < count;
            // For three labels with Info, piece 4 is label 4 - 3 = 1 behind first.
            std::size_t label = block.first + (info ? block.next : block.next - (pieces - count));
            // A label that cannot be read back ends the fill short, and next still points at it.
            if (!put_label(block.part, *block.labels, label, block.held))
                break;
            if (info) {
                std::string lines = plane_lines(block, block.next);
                put_text(block.part, reinterpret_cast<const unsigned char *>(lines.data()), lines.size(), false);
                // These two newlines are the 2 that imagej_tags adds for each label in Info.
                put_utf16(block.part, '\n');
                put_utf16(block.part, '\n');
            }
            block.next += 1;
        }
        // A piece larger than the room left is handed out over several calls, part_at keeping the
        // place.
        std::size_t n = std::min(room - given, block.part.size() - block.part_at);
        std::memcpy(buffer + given, block.part.data() + block.part_at, n);
        block.part_at += n;
        given += n;
    }
    return given;
}

} // namespace

Stack_Tags imagej_tags(const std::string &description, const Slice_Labels &labels, std::size_t first,
                       std::size_t count, bool with_info, Label_Block &block, const std::vector<double> *times,
                       const std::vector<std::string> *channels, const std::vector<double> *ranges,
                       const std::vector<uint32_t> *luts)
{
    Stack_Tags tags;
    tags.description = description;
    if (first + count > labels.labels.size() || count == 0)
        return tags;
    // The block's head first, then Info and the labels, each counted as it
    // is encoded.
    block = Label_Block{};
    block.labels = &labels;
    block.first = first;
    block.count = count;
    block.info = with_info;
    block.times = times;
    block.channels = channels;
    // An empty list is treated as none, so the later tests of the pointer cover both.
    block.ranges = ranges && !ranges->empty() ? ranges : nullptr;
    block.luts = luts && !luts->empty() ? luts : nullptr;
    // The head is put in part at once, so fill_block hands it out before it encodes any label.
    block.part = {'I', 'J', 'I', 'J'};
    if (with_info)
        put_tag(block.part, "info", 1);
    put_tag(block.part, "labl", uint32_t(count));
    if (block.ranges)
        put_tag(block.part, "rang", 1);
    if (block.luts)
        put_tag(block.part, "luts", uint32_t(block.luts->size()));
    // The first count is the head's own bytes: 4 for "IJIJ" and 8 for each tag, so 20 with Info
    // and labels alone.
    tags.metadata_counts.push_back(uint32_t(block.part.size()));
    uint64_t size = block.part.size(), info_units = 0;
    for (std::size_t i = 0; i < count; ++i) {
        uint64_t units = labels.labels[first + i].units;
        tags.metadata_counts.push_back(uint32_t(2 * units));
        size += 2 * units;
        std::string lines = plane_lines(block, i);
        info_units += units + utf16_units(reinterpret_cast<const unsigned char *>(lines.data()), lines.size(), false) + 2;
    }
    if (with_info) {
        // Info's total is known after the loop, but its count belongs right behind the head's,
        // before the labels'.
        tags.metadata_counts.insert(tags.metadata_counts.begin() + 1, uint32_t(2 * info_units));
        size += 2 * info_units;
    }
    if (block.ranges) {
        // All ranges share one count, whereas each lookup table below has its own of 3 * 256
        // bytes.
        tags.metadata_counts.push_back(uint32_t(8 * block.ranges->size()));
        size += 8 * block.ranges->size();
    }
    for (std::size_t k = 0; block.luts && k < block.luts->size(); ++k) {
        tags.metadata_counts.push_back(768);
        size += 768;
    }
    // The source keeps block's address, so block must not be moved, refilled or reused before the
    // metadata is written.
    tags.metadata = Byte_Source{size, fill_block, &block};
    return tags;
}
