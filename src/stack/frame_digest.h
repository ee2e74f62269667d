// SPDX-License-Identifier: MIT
// A frame's bytes as a store's record keeps them: XXH64 (seed 0) of the
// file's header, comment and pixels, taken in pieces as they are read, and
// the chain of every frame's in order, which a watch extends by the frames
// it adds without reading those stored again.
#pragma once

#include "kavio/kavio_reader.h"

#include <cstddef>
#include <cstdint>
#include <string>

struct Frame_Digest {
    uint64_t lanes[4];
    uint64_t length = 0;
    unsigned char held[32]; // the bytes of a stripe not yet whole
};

void start_digest(Frame_Digest &digest);
void add_to_digest(Frame_Digest &digest, const unsigned char *bytes, std::size_t size);
uint64_t digest_value(const Frame_Digest &digest);

// The digest of a frame read whole: its header, comment and pixels.
uint64_t frame_bytes_digest(const Kavio_Frame &frame);

// The chain of the frames before, extended by one frame's digest: 40
// hexadecimal digits. The chain of no frame is empty.
std::string chained_digest(const std::string &before, uint64_t frame);
