// SPDX-License-Identifier: MIT
#include "convert/calibration.h"

#include <algorithm>
#include <limits>
#include <utility>

namespace {

// The fraction nearest to numerator / denominator whose terms both fit 32
// bits: the continued fraction's last convergent within reach, or the
// semiconvergent between it and the one before where that is nearer.
void nearest_fraction(uint64_t numerator, uint64_t denominator, uint32_t &p, uint32_t &q)
{
    __extension__ typedef unsigned __int128 wide; // products of 64-bit terms
    constexpr uint64_t most = std::numeric_limits<uint32_t>::max();
    uint64_t p0 = 0, q0 = 1, p1 = 1, q1 = 0; // the convergents before the next
    uint64_t n = numerator, d = denominator;
    while (d != 0) {
        uint64_t a = n / d;
        wide p2 = wide(a) * p1 + p0, q2 = wide(a) * q1 + q0;
        if (p2 > most || q2 > most) {
            // The largest step toward the next convergent that stays within
            // reach, and whether it lands nearer than the last convergent.
            uint64_t t = std::min(p1 ? (most - p0) / p1 : a, q1 ? (most - q0) / q1 : a);
            uint64_t ps = t * p1 + p0, qs = t * q1 + q0;
            // |x - ps/qs| < |x - p1/q1| with x = numerator / denominator,
            // compared without division.
            auto distance = [&](uint64_t pp, uint64_t qq) {
                wide left = wide(numerator) * qq, right = wide(pp) * denominator;
                return std::pair<wide, wide>(left > right ? left - right : right - left, qq);
            };
            auto [ds, qs_] = distance(ps, qs);
            auto [d1, q1_] = distance(p1, q1);
            bool semi = t > 0 && qs != 0 && ds * q1_ < d1 * qs_;
            p = uint32_t(semi ? ps : p1);
            q = uint32_t(semi ? qs : q1);
            return;
        }
        p0 = p1;
        q0 = q1;
        p1 = uint64_t(p2);
        q1 = uint64_t(q2);
        uint64_t rest = n % d;
        n = d;
        d = rest;
    }
    p = uint32_t(p1);
    q = uint32_t(q1);
}

} // namespace

// nanometres_per_unit / the size, as a RATIONAL: exact where its terms fit
// 32 bits, else the nearest fraction whose terms do.
Tiff_Resolution pixels_per_unit(uint64_t nanometres_per_unit, const Length &size, uint16_t unit)
{
    uint32_t numerator = 1, denominator = 1;
    nearest_fraction(nanometres_per_unit * size.denominator, size.numerator, numerator, denominator);
    return Tiff_Resolution{numerator, denominator, unit};
}

bool frame_resolution(const Output_Settings &settings, Tiff_Resolution &resolution)
{
    if (!length_given(settings.pixel_size))
        return false;
    resolution = pixels_per_unit(10000000, settings.pixel_size, 3);
    return true;
}
