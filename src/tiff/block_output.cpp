// SPDX-License-Identifier: MIT
#include "tiff/block_output.h"

#include "messages.h"

#include <algorithm>
#include <cerrno>
#include <cstring>

// One page covers the bytes skipped to reach a page boundary, the other the block's shift within a
// page; each is at most 4095.
std::size_t buffer_size(std::size_t capacity)
{
    return capacity + 2 * page_size;
}

Block_Output start_output(Output_File &file, unsigned char *buffer, std::size_t capacity, bool failed)
{
    auto address = reinterpret_cast<std::uintptr_t>(buffer);
    // An address 100 past a boundary moves up 3996 bytes; the outer remainder keeps an aligned one
    // where it is.
    unsigned char *page = buffer + (page_size - address % page_size) % page_size;
    return Block_Output{file, page, capacity, page, 0, 0, failed, 0};
}

Block_Output gather_output(Output_File &none, unsigned char *buffer, std::size_t capacity)
{
    // Starting as failed keeps flush_range from ever writing to none.
    return start_output(none, buffer, capacity, true);
}

void move_to(Block_Output &out, uint64_t offset)
{
    // Offset 10000 puts the block 1808 bytes into the page. Bytes still gathered are not carried
    // along, so flush first.
    out.offset = offset;
    out.block = out.page + offset % page_size;
}

void flush_range(Block_Output &out, uint64_t from, uint64_t to)
{
    // After one failure nothing more is written, so error stays that of the first.
    if (to > from && !out.failed && !write_output_file(out.file, out.block + (from - out.offset), std::size_t(to - from), from)) {
        out.failed = true;
        out.error = errno;
    }
    move_to(out, to);
    out.used = 0;
}

void flush(Block_Output &out)
{
    flush_range(out, out.offset, out.offset + out.used);
}

unsigned char *reserve(Block_Output &out, std::size_t size)
{
    // A flush empties the block but does not enlarge it, hence the limit on size. The room must be
    // filled before the next flush.
    if (out.capacity - out.used < size)
        flush(out);
    unsigned char *room = out.block + out.used;
    out.used += size;
    return room;
}

void put_bytes(Block_Output &out, const unsigned char *data, uint64_t size)
{
    while (size > 0) {
        std::size_t part = std::size_t(std::min<uint64_t>(size, out.capacity));
        std::memcpy(reserve(out, part), data, part);
        data += part;
        size -= part;
    }
}

void put_zeros(Block_Output &out, uint64_t size)
{
    while (size > 0) {
        std::size_t part = std::size_t(std::min<uint64_t>(size, out.capacity));
        std::memset(reserve(out, part), 0, part);
        size -= part;
    }
}

bool not_stored(const char *path, const char *message, int error)
{
    say(stderr, "%s : %s\n", path, message);
    note_reason(error);
    return false;
}

bool store_output(Block_Output &out, Output_File &file, const char *path, Store_Check check)
{
    // The last bytes go out first, so that failed covers them and check is asked only about a
    // fully written file.
    flush(out);
    if (out.failed || (check.confirm && !check.confirm(check.context))) {
        discard_output_file(file);
        return not_stored(path, "file not stored.", out.error);
    }
    if (!commit_output_file(file))
        return not_stored(path, "file not stored.", errno);
    return true;
}
