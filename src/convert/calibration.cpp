// SPDX-License-Identifier: MIT
#include "convert/calibration.h"

#include <limits>

namespace {

uint64_t common_divisor(uint64_t a, uint64_t b)
{
    while (b != 0) {
        uint64_t rest = a % b;
        a = b;
        b = rest;
    }
    return a;
}

} // namespace

// nanometres_per_unit / the size, as a RATIONAL: exact where its terms fit
// 32 bits, else halved together until they do.
Tiff_Resolution pixels_per_unit(uint64_t nanometres_per_unit, const Length &size, uint16_t unit)
{
    uint64_t numerator = nanometres_per_unit * size.denominator, denominator = size.numerator;
    uint64_t divisor = common_divisor(numerator, denominator);
    numerator /= divisor;
    denominator /= divisor;
    constexpr uint64_t most = std::numeric_limits<uint32_t>::max();
    while (numerator > most || denominator > most) {
        numerator = (numerator + 1) / 2;
        denominator = (denominator + 1) / 2;
    }
    return Tiff_Resolution{uint32_t(numerator), uint32_t(denominator), unit};
}

bool frame_resolution(const Output_Settings &settings, Tiff_Resolution &resolution)
{
    if (!length_given(settings.pixel_size))
        return false;
    resolution = pixels_per_unit(10000000, settings.pixel_size, 3);
    return true;
}
