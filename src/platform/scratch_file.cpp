// SPDX-License-Identifier: MIT
// A scratch file's reads and writes, the same on every system.
#include "platform/input_file.h"
#include "platform/output_file.h"

bool append_scratch_file(Scratch_File &file, const void *data, std::size_t size, uint64_t &at)
{
    at = file.size;
    if (!write_descriptor_at(file.fd, static_cast<const unsigned char *>(data), size, at))
        return false;
    file.size += size;
    return true;
}

bool read_scratch_file(const Scratch_File &file, void *data, std::size_t size, uint64_t offset)
{
    Input_File view;
    view.fd = file.fd;
    return read_input_at(view, static_cast<unsigned char *>(data), size, offset) == size;
}
