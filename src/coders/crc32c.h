// SPDX-License-Identifier: MIT
// CRC-32C (Castagnoli), as Zarr 3's crc32c codec and a shard's index carry
// it: reflected, initial value and final xor 0xFFFFFFFF.
#pragma once

#include <cstddef>
#include <cstdint>

// The CRC-32C of size bytes of data, going on from crc (0 for the first
// piece): by the processor's own instruction where it has one (SSE 4.2),
// else by tables, the same numbers.
uint32_t crc32c(const unsigned char *data, std::size_t size, uint32_t crc = 0);

// ... by the tables, whatever the processor.
uint32_t crc32c_portable(const unsigned char *data, std::size_t size, uint32_t crc = 0);
