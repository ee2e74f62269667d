// SPDX-License-Identifier: MIT
// The compressed frame's file, which write_frame_tiff and check_frame_tiff
// turn to for a compressed format.
#pragma once

#include "tiff/tiff_writer.h"

bool write_compressed_tiff(const char *path, int32_t width, int32_t height, const Sample_Rows &rows,
                           const Tiff_Format &format, Store_Check check);

Tiff_Check check_compressed_tiff(const Input_File &input, int32_t width, int32_t height, const Tiff_Format &format,
                                 const Sample_Rows *samples, bool inflated);
