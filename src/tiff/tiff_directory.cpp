// SPDX-License-Identifier: MIT
#include "tiff/tiff_directory.h"

#include "byte_order.h"

#include <algorithm>
#include <cstring>

namespace {

unsigned type_size(Field_Type type)
{
    switch (type) {
    case short_type:
        return 2;
    case long_type:
        return 4;
    case rational_type:
    case long8_type:
        return 8;
    case byte_type:
    case ascii:
        break;
    }
    return 1;
}

// The width of an entry's value field; an entry's count and the next directory's offset have this
// same width, so other sizes here build on it.
unsigned field_size(bool big)
{
    return big ? 8 : 4;
}

uint64_t value_size(const Tiff_Entry &entry)
{
    return entry.count * type_size(entry.type);
}

// A directory: the entry count, the entries, the next directory's offset.
uint64_t count_size(bool big)
{
    return big ? 8 : 2;
}

// Tag and type take 2 bytes each, then come count and field: 2 + 2 + 4 + 4 = 12, or 2 + 2 + 8 + 8
// = 20 in a BigTIFF.
uint64_t entry_size(bool big)
{
    return big ? 20 : 12;
}

// Decides between value and offset for both the layout and the writing, so the two agree. Two
// SHORTs fit a classic field; a RATIONAL's 8 bytes fit only a BigTIFF's. A source's bytes stay
// outside whatever their size.
bool in_field(const Tiff_Entry &entry, bool big)
{
    return !entry.source && value_size(entry) <= field_size(big);
}

void put_number(unsigned char *at, Field_Type type, uint64_t value)
{
    if (type == short_type)
        write_u16be(at, uint16_t(value));
    else if (type == long8_type)
        write_u64be(at, value);
    else
        write_u32be(at, uint32_t(value));
}

// The entries whose values lie outside their fields, in the order listed.
template <typename Directory, typename Visit>
void for_values(Directory &directory, std::initializer_list<Tag> order, bool big, Visit visit)
{
    // Follows the caller's order, not the directory's. Placing and writing both walk through here,
    // so the same list gives matching offsets.
    for (Tag tag : order) {
        auto *entry = find_entry(directory, tag);
        if (entry && !in_field(*entry, big))
            visit(*entry);
    }
}

Tiff_Entry empty_entry(Tag tag, Field_Type type)
{
    Tiff_Entry entry;
    entry.tag = tag;
    entry.type = type;
    return entry;
}

} // namespace

void add_entry(Tiff_Directory &directory, Tiff_Entry entry)
{
    // Stops at the first greater tag, so an entry whose tag is already present goes behind the
    // earlier one, and find_entry keeps returning that earlier one.
    auto later = std::find_if(directory.begin(), directory.end(),
                              [&](const Tiff_Entry &other) { return other.tag > entry.tag; });
    directory.insert(later, std::move(entry));
}

Tiff_Entry number_entry(Tag tag, Field_Type type, uint64_t value)
{
    return numbers_entry(tag, type, {value});
}

Tiff_Entry numbers_entry(Tag tag, Field_Type type, const std::vector<uint64_t> &values)
{
    Tiff_Entry entry = empty_entry(tag, type);
    set_numbers(entry, values);
    return entry;
}

void set_numbers(Tiff_Entry &entry, const std::vector<uint64_t> &values)
{
    // The count comes first because value_size reads it: three SHORTs give count 3, 6 bytes of
    // room, and numbers at 0, 2 and 4. Once values are placed, a different count would shift the
    // room that later offsets rely on.
    entry.count = values.size();
    entry.value.resize(std::size_t(value_size(entry)));
    unsigned size = type_size(entry.type);
    for (std::size_t i = 0; i < values.size(); ++i)
        put_number(entry.value.data() + i * size, entry.type, values[i]);
}

Tiff_Entry text_entry(Tag tag, const std::string &text)
{
    Tiff_Entry entry = empty_entry(tag, ascii);
    entry.value.assign(text.begin(), text.end());
    // The closing zero is counted: "abc" has count 4 and still fits a classic field, while "abcd"
    // has 5 and lies outside it.
    entry.value.push_back(0);
    entry.count = entry.value.size();
    return entry;
}

Tiff_Entry rational_entry(Tag tag, uint32_t numerator, uint32_t denominator)
{
    Tiff_Entry entry = empty_entry(tag, rational_type);
    entry.count = 1;
    entry.value.resize(8);
    write_u32be(entry.value.data(), numerator);
    write_u32be(entry.value.data() + 4, denominator);
    return entry;
}

Tiff_Entry source_entry(Tag tag, Field_Type type, const Byte_Source &source)
{
    Tiff_Entry entry = empty_entry(tag, type);
    entry.count = source.size / type_size(type);
    // Only the address is kept, so the source must outlive the entry until its values are written.
    entry.source = &source;
    return entry;
}

Tiff_Entry *find_entry(Tiff_Directory &directory, Tag tag)
{
    auto found = std::find_if(directory.begin(), directory.end(), [&](const Tiff_Entry &e) { return e.tag == tag; });
    return found == directory.end() ? nullptr : &*found;
}

const Tiff_Entry *find_entry(const Tiff_Directory &directory, Tag tag)
{
    // The cast just reuses the search above, which changes nothing.
    return find_entry(const_cast<Tiff_Directory &>(directory), tag);
}

Field_Type offset_type(bool big)
{
    return big ? long8_type : long_type;
}

uint64_t directory_size(const Tiff_Directory &directory, bool big)
{
    return count_size(big) + entry_size(big) * uint64_t(directory.size()) + field_size(big);
}

uint64_t field_offset(uint64_t directory_at, std::size_t index, bool big)
{
    // The 4 skips tag and type, and field_size skips the count. For a classic directory at 8,
    // entry 1 has its field at 8 + 2 + 12 + 4 + 4 = 30.
    return directory_at + count_size(big) + entry_size(big) * uint64_t(index) + 4 + field_size(big);
}

uint64_t value_room(const Tiff_Entry &entry, bool big)
{
    uint64_t size = value_size(entry);
    // An odd size gains one byte, 5 becoming 6, so values placed from an even offset all start at
    // even ones.
    return in_field(entry, big) ? 0 : size + (size & 1);
}

uint64_t place_values(Tiff_Directory &directory, std::initializer_list<Tag> order, uint64_t at, bool big)
{
    for_values(directory, order, big, [&](Tiff_Entry &entry) {
        entry.at = at;
        at += value_room(entry, big);
    });
    return at;
}

// Does not look at the entries' places: the output must already stand at the offset given to
// place_values, with the same order and big.
bool put_values(Block_Output &out, const Tiff_Directory &directory, std::initializer_list<Tag> order, bool big)
{
    bool whole = true;
    for_values(directory, order, big, [&](const Tiff_Entry &entry) {
        uint64_t size = value_size(entry);
        if (!entry.source) {
            put_bytes(out, entry.value.data(), size);
        } else {
            // Made as it goes out, in parts that a block holds.
            constexpr std::size_t part = std::size_t(64) << 10;
            // A source of 150000 bytes goes out as 65536, 65536 and 18928. After a short fill no
            // source is asked again, so the bytes that follow no longer match their places and the
            // output is unusable.
            for (uint64_t left = size; left > 0 && whole;) {
                std::size_t want = std::size_t(std::min<uint64_t>(left, part));
                whole = entry.source->fill(entry.source->context, reserve(out, want), want) == want;
                left -= want;
            }
        }
        // The padding byte that value_room counted.
        put_zeros(out, size & 1);
    });
    return whole;
}

// Copies places without comparing values, so from must be placed already and its values must equal
// these.
void share_values(Tiff_Directory &directory, const Tiff_Directory &from, std::initializer_list<Tag> tags)
{
    for (Tag tag : tags) {
        Tiff_Entry *entry = find_entry(directory, tag);
        const Tiff_Entry *placed = find_entry(from, tag);
        if (entry && placed)
            entry->at = placed->at;
    }
}

void put_directory(Block_Output &out, const Tiff_Directory &directory, bool big, uint64_t next)
{
    if (big)
        write_u64be(reserve(out, 8), directory.size());
    else
        write_u16be(reserve(out, 2), uint16_t(directory.size()));
    for (const Tiff_Entry &entry : directory) {
        unsigned char *field = reserve(out, std::size_t(entry_size(big)));
        write_u16be(field, entry.tag);
        write_u16be(field + 2, entry.type);
        if (big)
            write_u64be(field + 4, entry.count);
        else
            write_u32be(field + 4, uint32_t(entry.count));
        // Past tag, type and count.
        field += big ? 12 : 8;
        // A value shorter than the field sits at its start with zeros behind it: a SHORT of 1 in a
        // classic field is 00 01 00 00.
        std::memset(field, 0, field_size(big));
        if (in_field(entry, big))
            std::memcpy(field, entry.value.data(), entry.value.size());
        else
            put_number(field, offset_type(big), entry.at);
    }
    // The offset type is as wide as the field, so this fills the reserved bytes exactly; a classic
    // file keeps just the low 32 bits, so its offsets must fit them.
    put_number(reserve(out, field_size(big)), offset_type(big), next);
}

uint64_t tiff_header_size(bool big)
{
    return big ? 16 : 8;
}

void put_tiff_header(Block_Output &out, bool big, uint64_t first_directory)
{
    unsigned char *header = reserve(out, std::size_t(tiff_header_size(big)));
    // "MM" declares big-endian numbers, which the write_ calls here and in the entries produce.
    header[0] = 'M';
    header[1] = 'M';
    if (big) {
        write_u16be(header + 2, 43);
        write_u16be(header + 4, 8);
        write_u16be(header + 6, 0);
        write_u64be(header + 8, first_directory);
    } else {
        write_u16be(header + 2, 42);
        write_u32be(header + 4, uint32_t(first_directory));
    }
}
