// SPDX-License-Identifier: MIT
// An image's strips compressed (deflate in zlib's format, by our own coder
// or libdeflate's levels), and compressed strips read back.
#pragma once

#include "platform/input_file.h"
#include "coders/zlib_coder.h"
#include "tiff/strips.h"
#include "tiff/tiff_writer.h"

#include <cstddef>
#include <cstdint>
#include <vector>

// Room for one compressed strip; 0 where no compressor can be had (or
// this build has none).
std::size_t compressed_strip_room(const Strip_Layout &strips, const Tiff_Compression &compression);

// The most bytes strips of these sizes take compressed, all together; 0 as
// above.
uint64_t most_compressed_bytes(const std::vector<uint64_t> &sizes, const Tiff_Compression &compression);

// Compresses every strip of the image (side by side in a large image) into
// data, room bytes for each, then packs them back to back from data on,
// each strip's size in sizes, the calling thread with its own coder where
// it has one (of compression's level), helpers with theirs. False when
// memory or a coder cannot be had, or this build has no compression.
bool compress_image_strips(int32_t width, int32_t height, int32_t bits, const Sample_Rows &rows,
                           const Tiff_Compression &compression, const Strip_Layout &strips, std::size_t room,
                           unsigned char *data, std::vector<uint64_t> &sizes, const Zlib_Coder *coder = nullptr);

// Whether every strip, read back to back from data_start with its size in
// sizes, inflates to exactly its rows' bytes by zlib's rules (as the
// readers would), and, given samples, to those samples' bytes.
enum class Inflated { whole, damaged, other_samples };
Inflated inflate_strips(const Input_File &file, uint64_t data_start, const Strip_Layout &strips, int32_t width,
                        int32_t height, int32_t bits, const Tiff_Compression &compression,
                        const std::vector<uint64_t> &sizes, const Sample_Rows *samples);
