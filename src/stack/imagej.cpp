// SPDX-License-Identifier: MIT
#include "stack/imagej.h"

#include "byte_order.h"
#include "many_files/json_log.h"

#include <cstdio>

std::string imagej_description(uint32_t images, bool time_series, int32_t min, int32_t max)
{
    // Integral values in Java's notation, as ImageJ's own stacks show them.
    char text[160];
    std::snprintf(text, sizeof text, "ImageJ=1.11a\nimages=%u\n%s=%u\nloop=false\nmin=%d.0\nmax=%d.0\n", images,
                  time_series ? "frames" : "slices", images, min, max);
    return text;
}

std::string slice_label(const std::string &file_name, const unsigned char *comment, std::size_t comment_length)
{
    // The first line is the name: a newline in it is shown as "\n", so
    // that name and comment stay apart.
    std::string label;
    for (char c : file_name)
        label += c == '\n' ? std::string("\\n") : std::string(1, c);
    if (comment_length > 0)
        label.append("\n").append(reinterpret_cast<const char *>(comment), comment_length);
    return label;
}

namespace {

// The code points of text: UTF-8 where it is valid, else a byte each.
std::vector<uint32_t> code_points(const std::string &text)
{
    const auto *bytes = reinterpret_cast<const unsigned char *>(text.data());
    std::vector<uint32_t> points;
    if (!decode_utf8(bytes, text.size(), &points))
        points.assign(bytes, bytes + text.size());
    return points;
}

void put_utf16(std::vector<unsigned char> &out, uint32_t unit)
{
    unsigned char bytes[2];
    write_u16be(bytes, uint16_t(unit));
    out.insert(out.end(), bytes, bytes + 2);
}

void put_tag(std::vector<unsigned char> &out, const char *four, uint32_t value)
{
    out.insert(out.end(), four, four + 4);
    unsigned char bytes[4];
    write_u32be(bytes, value);
    out.insert(out.end(), bytes, bytes + 4);
}

} // namespace

Stack_Tags imagej_tags(const std::string &description, const std::vector<std::string> &labels)
{
    Stack_Tags tags;
    tags.description = description;
    if (labels.empty())
        return tags;
    std::vector<unsigned char> &block = tags.metadata;
    block.insert(block.end(), {'I', 'J', 'I', 'J'});
    put_tag(block, "labl", uint32_t(labels.size()));
    tags.metadata_counts.push_back(uint32_t(block.size()));
    for (const std::string &label : labels) {
        std::size_t start = block.size();
        for (uint32_t point : code_points(label)) {
            if (point < 0x10000) {
                put_utf16(block, point);
            } else {
                put_utf16(block, 0xD800 + ((point - 0x10000) >> 10));
                put_utf16(block, 0xDC00 + ((point - 0x10000) & 0x3FF));
            }
        }
        tags.metadata_counts.push_back(uint32_t(block.size() - start));
    }
    return tags;
}
