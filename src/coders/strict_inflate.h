// SPDX-License-Identifier: MIT
// Inflating zlib streams by zlib's own rules: a stream inflates here where
// zlib, the inflater of tifffile, ImageJ and libtiff, would take it.
#pragma once

#include <cstddef>

// Its Huffman tables: one for each thread that inflates.
struct Zlib_Inflater;

// Null where its memory cannot be had.
Zlib_Inflater *new_zlib_inflater();
void free_zlib_inflater(Zlib_Inflater *inflater);

// Whether the size bytes of data are one whole zlib stream of exactly
// expected bytes (inflated into out), by zlib's rules: its header, every
// code complete but where zlib allows a code of one symbol, no repeat or
// distance reaching outside the data, the Adler-32 right, and nothing
// behind it.
bool zlib_inflate(Zlib_Inflater *inflater, const unsigned char *data, std::size_t size, unsigned char *out,
                  std::size_t expected);
