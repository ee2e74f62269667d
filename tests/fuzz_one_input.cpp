// SPDX-License-Identifier: MIT
#include "fuzz_one_input.h"

#include "byte_order.h"
#include "convert/conversion.h"
#include "kavio/kavio_reader.h"
#include "tiff/tiff_writer.h"

void fuzz_one_input(const uint8_t *data, std::size_t size)
{
    Kavio_Frame frame;
    if (decode_kavio(data, size, "input", frame) != 0)
        return;
    // The header's uninterpreted bytes choose the arguments, so that the
    // fuzzer steers them along with the pixels.
    Output_Settings settings;
    settings.from = as_signed16(read_u16le(data + 8));
    settings.to = as_signed16(read_u16le(data + 10));
    settings.bits = (data[12] & 1) ? 8 : data[12] == 2 ? 12 : 16;
    run_conversion(frame, settings, "/dev/null");

    // Every other depth, straight through the writer.
    int32_t depth = data[13] % 18;
    Converted_Samples samples;
    if (convert_samples(frame, 16, 0, 0, samples))
        write_tiff("/dev/null", frame.width, frame.height, depth, samples.rows, (data[14] & 1) ? "abc" : nullptr);
}
