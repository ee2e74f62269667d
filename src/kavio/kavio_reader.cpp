// SPDX-License-Identifier: MIT
// Kavio image file, little-endian throughout:
//
//   offset            size           field           meaning
//   0                 2              magic           "IM" (0x49 0x4D)
//   2                 2              comment_length  unsigned, bytes of comment
//   4                 2              width           signed, pixels per row
//   6                 2              height          signed, rows
//   8                 56             (rest)          not interpreted
//   64                comment_length comment         free text, no terminator
//   64+comment_length 2*width*height pixels          unsigned 16-bit, row-major
//
// The values carry 14-bit intensities but are taken as they are, 0 to 65535.
// Whatever follows the pixel block is never read.
#include "kavio/kavio_reader.h"

#include "byte_order.h"
#include "messages.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <new>

// Turns a Kavio file into a frame whose pixel and comment pointers refer to the file's own bytes,
// either mapped or read into the heap. Reading goes from the opened file through the 64 header
// bytes to one of those two stores, and decode_kavio then judges the bytes and fills the frame in
// both cases. The frame owns its store until release_kavio_frame. After the pixels have been used,
// and before that release, kavio_input_unchanged tells whether the file changed meanwhile. The
// whole-file checks read the header only and compare its claim with a size.
void decode_kavio_header(const unsigned char *bytes, Kavio_Header &header)
{
    header.magic[0] = bytes[0];
    header.magic[1] = bytes[1];
    header.comment_length = read_u16le(bytes + 2);
    header.width = as_signed16(read_u16le(bytes + 4));
    header.height = as_signed16(read_u16le(bytes + 6));
    std::memcpy(header.rest, bytes + 8, sizeof header.rest);
    // Only the 64 header bytes are known here; decode_kavio sets the pointer once it knows that
    // the comment is there.
    header.comment = nullptr;
}

int32_t kavio_pixel_count(int16_t width, int16_t height)
{
    // The largest product, -32768 times -32768, is 1073741824 and fits in 32 bits.
    return int32_t{width} * int32_t{height};
}

static int fail_in_file(const char *path, int code)
{
    say(stderr, "File name = %s\n", path);
    return code;
}

static bool is_kavio_magic(const Kavio_Header &header)
{
    return header.magic[0] == 'I' && header.magic[1] == 'M';
}

// Bytes of the file that a header describes: header, comment and pixels.
static std::size_t kavio_extent(const Kavio_Header &header)
{
    int32_t n = kavio_pixel_count(header.width, header.height);
    // A comment of 100 bytes and 512 by 512 pixels give 64 + 100 + 524288 = 524452 bytes. A
    // negative count adds nothing, so callers that must refuse it test the count themselves.
    return kavio_header_size + header.comment_length + (n > 0 ? 2 * std::size_t(n) : 0);
}

Kavio_Start read_kavio_header(Input_File &file, uint64_t size, Kavio_Header &header)
{
    unsigned char bytes[kavio_header_size] = {};
    std::size_t got = read_input_file(file, bytes, sizeof bytes);
    if (got < 2)
        return Kavio_Start::too_short;
    if (bytes[0] != 'I' || bytes[1] != 'M')
        return Kavio_Start::not_kavio;
    // The count of bytes read is tested first, so a partly filled header is never decoded.
    if (got < sizeof bytes || !is_whole_kavio_file(bytes, size))
        return Kavio_Start::cut_short;
    decode_kavio_header(bytes, header);
    return Kavio_Start::whole;
}

bool is_whole_kavio_file(const unsigned char *header_bytes, uint64_t size)
{
    Kavio_Header header;
    decode_kavio_header(header_bytes, header);
    // The sign has to be tested as well as the size: with a negative count the extent covers
    // header and comment alone, and a small file would pass.
    return is_kavio_magic(header) && kavio_pixel_count(header.width, header.height) >= 0 && size >= kavio_extent(header);
}

// The checks follow the file's layout, so the code returned names the first part that falls short.
// The frame is written only after the last check, and a failure leaves it as it was. Nothing is
// copied, so data must outlive the frame's use.
int decode_kavio(const unsigned char *data, std::size_t size, const char *path, Kavio_Frame &frame)
{
    if (size < kavio_header_size) {
        say(stderr, "EOF in %s (header)\n", path);
        return kavio_short_header;
    }
    Kavio_Header header;
    decode_kavio_header(data, header);
    if (!is_kavio_magic(header)) {
        say(stderr, "This is not Kavio image file.\n");
        return fail_in_file(path, kavio_not_kavio);
    }
    // Cannot wrap below zero, since a shorter input has already returned; the same holds for the
    // subtraction of the comment's length below.
    std::size_t left = size - kavio_header_size;
    if (left < header.comment_length) {
        say(stderr, "EOF found (comment)\n");
        return fail_in_file(path, kavio_short_comment);
    }
    header.comment = data + kavio_header_size;
    left -= header.comment_length;

    // A negative count describes no block that could be read: none of it was.
    int32_t n = kavio_pixel_count(header.width, header.height);
    // An odd last byte is no pixel: 7 bytes left hold 3 values.
    std::size_t whole_values = left / 2;
    if (n < 0 || whole_values < std::size_t(n)) {
        say(stderr, " Error reading %s at %d\n", path, n < 0 ? 0 : int(whole_values));
        return fail_in_file(path, kavio_short_pixels);
    }
    frame.width = header.width;
    frame.height = header.height;
    frame.pixels = header.comment + header.comment_length;
    frame.comment = header.comment;
    frame.comment_length = header.comment_length;
    return kavio_read;
}

// Reads the file's bytes behind the header into a heap buffer, growing it
// only as data arrives so that a header's claim alone never sizes it: a pipe
// that claims 2 GiB of pixels and sends 100 bytes costs 100 bytes.
static int read_into_buffer(const Input_File &file, const unsigned char *header_bytes, const Kavio_Header &header,
                            std::size_t size_hint, const char *path, Kavio_Frame &frame)
{
    std::size_t want = kavio_extent(header);
    // Header and comment come first, at most 64 + 65535 bytes, whatever number of pixels is
    // claimed.
    std::size_t capacity = kavio_header_size + header.comment_length;
    auto *buffer = static_cast<unsigned char *>(std::malloc(capacity));
    if (!buffer) {
        say(stderr, "Connot allocate memory (Kavio_Header.comment)\n");
        return fail_in_file(path, kavio_no_memory);
    }
    // The header has already been taken from the file, and a pipe cannot give it twice. Putting it
    // back in front lets decode_kavio see the file from its start.
    std::memcpy(buffer, header_bytes, kavio_header_size);
    std::size_t got = kavio_header_size + read_input_file(file, buffer + kavio_header_size, header.comment_length);

    // A buffer filled to the brim means that more may follow; a shorter read means that the data
    // has ended.
    while (got == capacity && capacity < want) {
        // With a known file size one step reaches the final capacity. Without one the buffer at
        // least doubles, to 1 MiB or more, but never beyond what the header describes.
        std::size_t grown = size_hint ? std::min(want, size_hint)
                                      : std::min(want, std::max<std::size_t>(2 * capacity, 1 << 20));
        // The file is no longer than the buffer, so growing would gain nothing and the loop would
        // not end.
        if (grown <= capacity)
            break;
        // A failed realloc leaves the old block allocated, so the result needs its own pointer for
        // the old block to be freed.
        auto *larger = static_cast<unsigned char *>(std::realloc(buffer, grown));
        if (!larger) {
            std::free(buffer);
            say(stderr, "Cannot allocate memory (Kavio_Frame.pixels)\n");
            return fail_in_file(path, kavio_no_memory);
        }
        buffer = larger;
        capacity = grown;
        got += read_input_file(file, buffer + got, capacity - got);
    }

    // Decoded only after the last realloc, which may move the block: the frame's pointers lead
    // into it.
    int result = decode_kavio(buffer, got, path, frame);
    if (result == 0)
        frame.buffer = buffer;
    else
        std::free(buffer);
    return result;
}

static int read_open_file(const Input_File &file, const char *path, bool may_map, Kavio_Frame &frame)
{
    unsigned char header_bytes[kavio_header_size];
    std::size_t got = read_input_file(file, header_bytes, kavio_header_size);
    if (got < kavio_header_size)
        return decode_kavio(header_bytes, got, path, frame);
    Kavio_Header header;
    decode_kavio_header(header_bytes, header);
    // Another kind of file is refused here, with decode_kavio writing the message, before its
    // meaningless sizes can lead to a mapping or an allocation.
    if (!is_kavio_magic(header))
        return decode_kavio(header_bytes, got, path, frame);

    // Zero stands for an unknown size: it rules out mapping below and makes read_into_buffer grow
    // step by step.
    std::size_t file_size = file.stamp.regular ? std::size_t(file.stamp.size) : 0;
    Input_Mapping mapping;
    if (may_map && file_size >= kavio_header_size &&
        map_input_file(file, std::min(kavio_extent(header), file_size), mapping)) {
        // A file shorter than its header claims is mapped as far as it goes, and decode_kavio
        // reports what is short.
        int result = decode_kavio(mapping.data, mapping.size, path, frame);
        if (result == 0)
            frame.mapping = mapping;
        else
            unmap_input(mapping);
        return result;
    }
    // Pipes, devices, and files that cannot be mapped are read.
    return read_into_buffer(file, header_bytes, header, file_size, path, frame);
}

int read_kavio_file(const char *path, Kavio_Frame &frame, bool may_map)
{
    Input_File file;
    if (!open_input_file(path, file)) {
        say(stdout, "can not open %s for input\n", path);
        return kavio_unopened;
    }
    // Taken from the stamp of the opened file before any pixel is read, since it decides whether
    // mapping is allowed at all.
    bool compared = stamp_may_hide_a_rewrite(file.stamp);
    int result = read_open_file(file, path, may_map && !compared, frame);
    close_input_file(file);
    if (result == 0) {
        frame.source = file.stamp;
        // The later comparison needs a private copy of the bytes, hence the condition on the heap
        // buffer.
        frame.compared_when_used = compared && frame.buffer;
    }
    return result;
}

// Whether the file at path still holds the frame's bytes as they were read.
static bool same_bytes(const Kavio_Frame &frame, const char *path)
{
    Input_File file;
    if (!open_input_file(path, file))
        return false;
    std::size_t pixel_bytes = 2 * std::size_t(std::max(0, kavio_pixel_count(frame.width, frame.height)));
    // The span runs from the header's first byte to the last pixel: pixels - buffer is 64 plus the
    // comment's length. Bytes behind the pixels are not compared.
    std::size_t size = std::size_t(frame.pixels - frame.buffer) + pixel_bytes;
    constexpr std::size_t block = std::size_t(1) << 20;
    std::unique_ptr<unsigned char[]> found(new (std::nothrow) unsigned char[block]);
    // Without memory for the block nothing can be compared, and the answer is then false, as for a
    // changed file.
    bool same = found != nullptr;
    for (std::size_t at = 0; same && at < size; at += block) {
        std::size_t part = std::min(block, size - at);
        // A short read means the file has been truncated, and it counts as a difference before
        // memcmp looks at the block.
        same = read_input_at(file, found.get(), part, at) == part && std::memcmp(found.get(), frame.buffer + at, part) == 0;
    }
    close_input_file(file);
    return same;
}

bool kavio_input_unchanged(const Kavio_Frame &frame, const char *path)
{
    // The byte comparison reads the file again, so it comes last and only for frames marked for
    // it.
    if (!input_mapping_hit(frame.mapping) && file_unchanged(path, frame.source) &&
        (!frame.compared_when_used || same_bytes(frame, path)))
        return true;
    say(stderr, "%s : %s\n", path, "input changed during conversion.");
    return false;
}

void release_kavio_frame(Kavio_Frame &frame)
{
    unmap_input(frame.mapping);
    std::free(frame.buffer);
    // Resetting the frame clears the pixel and comment pointers too, which would otherwise lead
    // into released memory.
    frame = Kavio_Frame{};
}

void say_reader_result(int result)
{
    say(stderr, "something wrong -- return value is %d\n", result);
}

bool is_whole_kavio_file(const char *path, const uint64_t *size)
{
    Input_File file;
    if (!open_input_file(path, file))
        return false;
    Kavio_Header header;
    // A caller's size replaces the current one, so the header is judged against the file as it was
    // last seen.
    bool whole = read_kavio_header(file, size ? *size : file.stamp.size, header) == Kavio_Start::whole;
    close_input_file(file);
    return whole;
}
